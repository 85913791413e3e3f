// brisklot-gui --headless as a child process: the JSON-lines contract, bad input, start-up
// configuration, the debug switch and how the process ends.
#include "child_process.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Runs the real host executable as a child process and checks what it says on standard output and
// standard error and how it exits. Each test gets its own scratch directory, handed to the child
// as APPDATA, so a config.toml written before start is the one that host finds. Most tests then go
// through call, which sends one JSON line and waits for one reply, so requests made that way
// follow one another strictly. Tests that care about events, or about many requests in flight,
// read the child's lines themselves.
class HeadlessTest : public ::testing::Test {
protected:
    // Removed rather than blanked: DebugSwitch expects an empty BRISKLOT_DEBUG to turn logging on,
    // and its "off" case needs the variable absent.
    HeadlessTest() { ::unsetenv("BRISKLOT_DEBUG"); }

    // `--no-headless` is a word for this helper alone: it keeps `--headless` off the command line
    // and is filtered out before the child sees it.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> flags = {},
                                        std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv{BRISKLOT_GUI_EXE};
        if (std::find(flags.begin(), flags.end(), "--no-headless") == flags.end())
            argv.push_back("--headless");
        for (auto& f : flags)
            if (f != "--no-headless")
                argv.push_back(f);
        // emplace leaves an existing key alone, so a caller that passes its own APPDATA or
        // BRISKLOT_KEYRING in `env` wins over these defaults.
        env.emplace("APPDATA", m_appdata.path().string());
        env.emplace("BRISKLOT_KEYRING", "memory");
        return std::make_unique<ChildProcess>(argv, env);
    }

    // Call it before start, as the tests do, so that the text is in place when the host comes up.
    void write_config(const std::string& text) { write_file(config_path(), text); }
    std::filesystem::path config_path() const { return m_appdata / "brisklot" / "config.toml"; }

    // The reply to `request`; events the host emits meanwhile (a failure's message-log line) are
    // passed over.
    static Json call(ChildProcess& child, const std::string& request) {
        child.write(request + "\n");
        while (auto line = child.read_line()) {
            Json message = Json::parse(*line);
            // A reply is told from an event by the missing `event` key; its id is not compared
            // with the request. With two requests outstanding, the first reply to arrive would be
            // returned for either.
            if (!message.contains("event"))
                return message;
        }
        // A null value means the child's output gave no further line; a caller can tell it from a
        // reply with is_object().
        return Json();
    }

    // Belongs to the fixture object, so several children started in one test share the same
    // directory and configuration.
    ScratchDir m_appdata;
};

// One child serves the whole table, so a bad line that stopped the host or drew a second reply
// would also show up as failures in the cases after it.
TEST_F(HeadlessTest, RepliesEchoIdsAndBadInputKeepsTheHostServing) {
    auto child = start();
    struct Case {
        std::string request;
        Json id;
        bool ok;
        std::string text; // result dump, or the start of the error
    };
    // The ids cover integer, string and fraction, which come back unchanged, and null where no
    // usable id could be read. The long line is 9 * 1024 * 1024 = 9437184 bytes, above the limit
    // of 8388608; the request with id 10 after it shows that the host picks up again at the next
    // line.
    const std::vector<Case> cases = {
        {R"({"id": 7, "cmd": "get_warnings"})", 7, true, "[]"},
        {R"({"id": "req-1", "cmd": "get_warnings", "args": {}})", "req-1", true, "[]"},
        {R"({"id": 2.5, "cmd": "get_hotkeys"})", 2.5, true, "[]"},
        {"this is not json", nullptr, false, "invalid request: not JSON: "},
        {R"([1, 2])", nullptr, false, "invalid request: expected a JSON object"},
        {R"({"cmd": "get_version"})", nullptr, false, "invalid request: `id` must be"},
        {R"({"id": {"a": 1}, "cmd": "get_version"})", nullptr, false,
         "invalid request: `id` must be"},
        {R"({"id": 3, "cmd": 42})", 3, false, "invalid request: `cmd` must be a string"},
        {R"({"id": 4, "cmd": "launch_rockets"})", 4, false, "unknown command `launch_rockets`"},
        {R"({"id": 5, "cmd": "place_order", "args": {"symbol": 1}})", 5, false,
         "invalid args `symbol` for command `place_order`: expected a string, got an integer"},
        {R"({"id": 6, "cmd": "get_state", "args": "x"})", 6, false,
         "invalid args for command `get_state`"},
        {R"({"id": 8, "id": 9, "cmd": "get_version"})", nullptr, false,
         "invalid request: not JSON: "},
        {std::string(9 * 1024 * 1024, 'x'), nullptr, false,
         "invalid request: line longer than 8388608 bytes"},
        {R"({"id": 10, "cmd": "get_state"})", 10, true,
         R"({"account":null,"connected":false,"state":null})"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters so that a failure does not print the 9 MiB request.
        SCOPED_TRACE(c.request.substr(0, 80));
        Json reply = call(*child, c.request);
        ASSERT_TRUE(reply.is_object()) << "no reply";
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["ok"], c.ok);
        if (c.ok)
            EXPECT_EQ(reply["result"].dump(), c.text);
        else
            EXPECT_THAT(reply["error"].get<std::string>(), StartsWith(c.text));
    }
    // Blank lines are ignored; end of input ends the process.
    child->write("\n   \n");
    // Input is closed only after the blank lines, so the empty read after the exit also proves
    // that they drew no reply.
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->read_line(), std::nullopt);
}

TEST_F(HeadlessTest, ConcurrentRequestsAllAnswered) {
    auto child = start();
    std::string batch;
    for (int i = 0; i < 50; ++i)
        batch += fmt::format(R"({{"id": {}, "cmd": "{}"}})"
                             "\n",
                             i, i % 2 ? "get_version" : "get_state");
    // All 50 requests go out before any reply is read. The replies may come in any order, which is
    // why the ids are collected in a set.
    child->write(batch);
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) {
        auto line = child->read_line();
        ASSERT_TRUE(line);
        Json reply = Json::parse(*line); // whole lines, never interleaved
        EXPECT_TRUE(reply["ok"].get<bool>());
        seen.insert(reply["id"].get<int>());
    }
    // 50 replies with 50 distinct ids: no request was answered twice in place of another.
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(HeadlessTest, NoConfigMeansConnectFailsAndNothingIsEmitted) {
    // The table header lacks its closing bracket, which makes the whole file invalid TOML.
    // get_config still answers, with an empty base_url.
    write_config("[broker\nbroker_type = \"dxtrade\"\n"); // not TOML: unreadable
    auto child = start();
    Json reply = call(*child, R"({"id": 1, "cmd": "connect"})");
    EXPECT_EQ(reply["error"], "No config loaded. Press Escape to configure.");
    reply = call(*child, R"({"id": 2, "cmd": "get_config"})");
    EXPECT_EQ(reply["result"]["broker_type"], "dxtrade");
    EXPECT_EQ(reply["result"]["base_url"], "");
    // close_window answers, then the process ends.
    reply = call(*child, R"({"id": 3, "cmd": "close_window"})");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->read_line(), std::nullopt); // no event was ever written
}

TEST_F(HeadlessTest, StartUpMovesCredentialsOutOfTheFile) {
    write_config("[broker]\nbase_url = \"https://dx.example\"\nusername = \"trader\"\n"
                 "password = \"pw\"\n[account]\nid = \"A1\"\n");
    auto child = start();
    Json reply = call(*child, R"({"id": 1, "cmd": "get_config"})");
    EXPECT_EQ(reply["result"]["username"], "trader");
    // The password never comes back in the reply; password_stored is what tells the page that one
    // exists.
    EXPECT_EQ(reply["result"]["password"], "");
    EXPECT_EQ(reply["result"]["password_stored"], true);
    EXPECT_EQ(reply["result"]["base_url"], "https://dx.example");
    EXPECT_EQ(reply["result"]["account_id"], "A1");
    std::ifstream in(config_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The search is for the value alone: the key name `password` does not contain the letters
    // "pw", so it cannot trip this check.
    EXPECT_THAT(text, Not(HasSubstr("pw")));

    // A connector failure reaches the page as "Connection failed: {}".
    reply = call(*child, R"({"id": 2, "cmd": "connect"})");
    // The `.example` domain is reserved and does not resolve, so connecting fails without any
    // server being involved.
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("Connection failed: "));
    reply = call(*child, R"({"id": 3, "cmd": "get_state"})");
    EXPECT_EQ(reply["result"]["connected"], false);
}

TEST_F(HeadlessTest, SaveConfigEmitsHotkeysUpdated) {
    auto child = start();
    child->write(
        R"({"id": 1, "cmd": "save_config", "args": {"config": {"broker_type": "dxtrade",)"
        R"("base_url": "http://127.0.0.1:9", "username": "u", "password": "p",)"
        R"("gateway_address": "", "client_id": null, "account_id": "", "allow_live": false}}})"
        "\n");
    // Read directly because call would drop the event. The order is part of the check: the event
    // comes first, then the reply.
    Json first = Json::parse(child->read_line().value());
    Json second = Json::parse(child->read_line().value());
    EXPECT_EQ(first, Json::parse(R"({"event": "hotkeys-updated", "payload": null})"));
    EXPECT_EQ(second, Json::parse(R"({"id": 1, "ok": true, "result": null})"));
    EXPECT_TRUE(std::filesystem::exists(config_path()));
}

TEST_F(HeadlessTest, DebugSwitch) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::map<std::string, std::string> env;
        bool debug;
    };
    const Case cases[] = {
        {"--debug", {"--debug"}, {}, true},
        {"-d", {"-d"}, {}, true},
        {"empty BRISKLOT_DEBUG", {}, {{"BRISKLOT_DEBUG", ""}}, true},
        {"off", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(c.flags, c.env);
        // Sent for its log line only; the reply is not looked at.
        call(*child, R"({"id": 1, "cmd": "switch_account", "args": {"accountId": "X"}})");
        Json reply = call(*child, R"({"id": 2, "cmd": "place_order", "args": {"symbol": "AAPL",)"
                                  R"("side": "BUY", "orderType": "LIMIT", "quantity": 100,)"
                                  R"("price": 187.25, "tif": "DAY"}})");
        // The order is refused, yet its log lines are still expected when debugging is on: they
        // are written whether or not a session exists.
        EXPECT_EQ(reply["error"], "Not connected");
        child->close_input();
        ASSERT_EQ(child->wait(), 0);
        // Read after the child has exited, so the "off" case cannot pass merely because a line had
        // not been written yet.
        std::string err = child->read_all_stderr();
        const char* lines[] = {
            "[gui-switch] switch_account called: target=X\n",
            "[order] place_order: symbol=AAPL side=BUY type=LIMIT qty=100 price=Some(187.25) "
            "tif=DAY\n",
            "[order] instrument_id=None position_effect=None\n",
        };
        for (const char* line : lines) {
            if (c.debug)
                EXPECT_THAT(err, HasSubstr(line));
            else
                EXPECT_THAT(err, Not(HasSubstr(line)));
        }
    }
}

TEST_F(HeadlessTest, CommandLine) {
    auto help = start({"--help"});
    EXPECT_EQ(help->wait(), 0);
    std::string out;
    while (auto line = help->read_line(std::chrono::seconds(5)))
        out += *line + "\n";
    EXPECT_THAT(out, HasSubstr("Halvorn Trader GUI"));
    EXPECT_THAT(out, HasSubstr("-d,--debug"));
    EXPECT_THAT(out, HasSubstr("Enable debug logging to stderr"));

    auto version = start({"--version"});
    EXPECT_EQ(version->wait(), 0);
    auto shown = version->read_line(std::chrono::seconds(5));
    ASSERT_TRUE(shown);
    // MatchesRegex has to match the whole line, hence the escaped dots and parentheses. The
    // version number is also spelled out in VersionIsTheCommit, so a version change touches both
    // tests.
    EXPECT_THAT(*shown, ::testing::MatchesRegex("brisklot-gui 0\\.5\\.43 \\(.+\\)"));

    auto bad = start({"--bogus"});
    auto status = bad->wait();
    // Checked first, since the next line dereferences the optional.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
}

// The version text names the commit the host was built from, as git names it in the source tree.
TEST_F(HeadlessTest, VersionIsTheCommit) {
    std::string commit;
    if (FILE* git =
            ::popen("git -C '" BRISKLOT_SOURCE_DIR "' rev-parse --short HEAD 2>/dev/null", "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, git))
            commit += buffer;
        // A failed git command discards whatever was read, which leads to the skip below instead
        // of a comparison with partial output.
        if (::pclose(git) != 0)
            commit.clear();
    }
    // Strips git's trailing newline. The cast matters because std::isspace is undefined for
    // negative char values.
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back())))
        commit.pop_back();
    if (commit.empty())
        GTEST_SKIP() << "the source tree is not a git checkout";

    auto child = start();
    Json reply = call(*child, R"({"id": 1, "cmd": "get_version"})");
    const std::string text = reply["result"].get<std::string>();
    // Git is asked when the test runs, while the host carries the commit it was built from, so a
    // host not rebuilt since the last commit fails here. The second form is for a build from a
    // tree with uncommitted changes.
    EXPECT_TRUE(text == "0.5.43 (" + commit + ")" || text == "0.5.43 (" + commit + " modified)")
        << text << " / " << commit;

    // The command line and the get_version command must give the same text.
    auto version = start({"--version"});
    EXPECT_EQ(version->wait(), 0);
    EXPECT_EQ(version->read_line(std::chrono::seconds(5)), "brisklot-gui " + text);
}

} // namespace
