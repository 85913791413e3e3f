// The DXtrade password stays inside the host: brisklot-gui --headless logs in to brisklot-sim
// with the password from its credential store while nothing it writes carries it, and the
// process cannot be dumped or attached to.
#include "headless_talk.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace brisklot;
using namespace brisklot::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class SecretsTest : public HeadlessTalk {
protected:
    // The kernel shows the files under /proc/<pid> of an undumpable process as root's: seen only
    // when the host runs as another user, so a test run by root starts it as nobody.
    void run_host_as_another_user() {
        if (::geteuid() != 0)
            return;
        host_prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--"};
        std::filesystem::create_directories(m_appdata / "brisklot");
        for (const auto& folder : {m_appdata.path(), m_appdata / "brisklot"})
            std::filesystem::permissions(folder, std::filesystem::perms::all);
    }
    std::string proc_file(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(m_host->pid()) + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(SecretsTest, ThePasswordNeverLeavesTheHost) {
    const std::string password = "pw-Zq81-never-shown";
    start_sim({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
               password, "--accounts", "PAPER1:paper", "--quote-rate", "20"});
    // Start-up moves the password from the file into the store.
    run_host_as_another_user();
    start_host("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:{port}\"\n"
               "username = \"trader\"\npassword = \"" +
               password + "\"\n[account]\nid = \"PAPER1\"\n");

    send(1, "get_config");
    Json shown = reply(1)["result"];
    EXPECT_EQ(shown["username"], "trader");
    EXPECT_EQ(shown["password"], "");
    EXPECT_EQ(shown["password_stored"], true);
    // Answered, so main has run its first lines: the process is not dumpable (its /proc entries
    // are root's though it runs as another user) and writes no core file.
    struct stat entry {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(m_host->pid()) + "/status").c_str(), &entry), 0);
    EXPECT_THAT(proc_file("status"), Not(HasSubstr("Uid:\t0\t")));
    EXPECT_EQ(entry.st_uid, 0u);
    EXPECT_THAT(proc_file("limits"), ::testing::ContainsRegex("Max core file size +0 +0 "));

    // Saved without retyping it, the stored password still logs in.
    shown["password"] = "";
    shown.erase("password_stored");
    send(2, "save_config", {{"config", shown}});
    EXPECT_EQ(reply(2)["ok"], true);
    send(3, "connect");
    Json connected = reply(3);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    int id = 4;
    for (const char* cmd :
         {"get_config", "get_state", "get_warnings", "get_hotkeys", "disconnect"}) {
        send(id, cmd);
        EXPECT_EQ(reply(id)["ok"], true) << cmd;
        ++id;
    }
    m_host->close_input();
    while (auto line = m_host->read_line(std::chrono::seconds(20)))
        events.push_back(Json::parse(*line));
    EXPECT_EQ(m_host->wait(), 0);

    std::string written;
    for (const auto& [reply_id, message] : m_replies)
        written += message.dump() + "\n";
    for (const auto& message : events)
        written += message.dump() + "\n";
    EXPECT_THAT(written, HasSubstr("state-update")); // the session really ran
    EXPECT_THAT(written, Not(HasSubstr(password)));
    EXPECT_THAT(m_host->read_all_stderr(), Not(HasSubstr(password)));
    EXPECT_THAT(testing_support::read_file(m_appdata / "brisklot/config.toml"),
                Not(HasSubstr(password)));
}

} // namespace
