// The whole host against the DXtrade simulator: brisklot-gui --headless as a tool drives it,
// the real connector over loopback sockets. Skipped while the connector is not built in.
#include "child_process.hpp"
#include "json.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::test;
using ::testing::HasSubstr;

namespace {

class SimIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brisklot-simhost-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_appdata = pattern;
        m_sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{BRISKLOT_SIM, "dxtrade", "--mode", "live", "--port", "0",
                                     "--username", "trader", "--password", "secret", "--accounts",
                                     "PAPER1:paper,LIVE1:live", "--quote-rate", "20"},
            std::map<std::string, std::string>{});
        auto port = m_sim->read_line();
        ASSERT_TRUE(port) << "the simulator did not report its port";
        std::filesystem::create_directories(m_appdata / "brisklot");
        std::ofstream(m_appdata / "brisklot" / "config.toml")
            << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:" << *port
            << "\"\nusername = \"trader\"\npassword = \"secret\"\n[account]\nid = \"PAPER1\"\n";
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string>{BRISKLOT_GUI_EXE, "--headless"},
            std::map<std::string, std::string>{{"APPDATA", m_appdata.string()},
                                               {"BRISKLOT_KEYRING", "memory"}});
    }
    void TearDown() override {
        m_host.reset();
        m_sim.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_appdata, ec);
    }

    void send(int id, const std::string& cmd, const Json& args = Json::object()) {
        m_host->write(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    }
    // The reply to `id`; events read on the way are kept.
    Json reply(int id) {
        while (auto line = m_host->read_line(std::chrono::seconds(30))) {
            Json message = Json::parse(*line);
            if (message.contains("event"))
                events.push_back(message);
            else if (message["id"] == id)
                return message;
        }
        return Json();
    }
    // The next event of that name (events already read first).
    Json next_event(const std::string& name) {
        for (auto it = events.begin(); it != events.end(); ++it) {
            if ((*it)["event"] == name) {
                Json e = *it;
                events.erase(it);
                return e;
            }
        }
        while (auto line = m_host->read_line(std::chrono::seconds(30))) {
            Json message = Json::parse(*line);
            if (message["event"] == name)
                return message;
        }
        return Json();
    }

    std::vector<Json> events;
    std::filesystem::path m_appdata;
    std::unique_ptr<ChildProcess> m_sim;
    std::unique_ptr<ChildProcess> m_host;
};

TEST_F(SimIntegrationTest, ConnectTradeAndDisconnect) {
    send(1, "connect");
    Json connected = reply(1);
    if (!connected.value("ok", false) &&
        connected.value("error", "").find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "the DXtrade connector is not built in yet";
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "connection-status");
    EXPECT_EQ(events[0]["payload"]["account"], "PAPER1");
    EXPECT_EQ(events[1]["event"], "state-update");

    // Live quotes keep coming as state-update events.
    send(2, "subscribe_quotes", {{"symbols", {"AAPL"}}});
    EXPECT_EQ(reply(2)["ok"], true);
    Json update = next_event("state-update");
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update["payload"]["state"]["current_account"]["id"], "PAPER1");

    send(3, "search_symbol", {{"query", "aapl"}});
    Json found = reply(3);
    ASSERT_EQ(found["ok"], true) << found.dump();
    EXPECT_EQ(found["result"]["symbol"], "AAPL");

    send(4, "place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", 10},
          {"price", 1.0},
          {"tif", "DAY"}});
    Json placed = reply(4);
    EXPECT_EQ(placed["ok"], true) << placed.dump();

    send(5, "switch_account", {{"accountId", "LIVE1"}});
    EXPECT_THAT(reply(5)["error"].get<std::string>(),
                HasSubstr("Blocked: LIVE1 is a live account"));

    send(6, "disconnect");
    EXPECT_EQ(reply(6)["ok"], true);
    send(7, "get_state");
    Json state = reply(7);
    EXPECT_EQ(state["result"]["connected"], false);
    EXPECT_EQ(state["result"]["account"], "PAPER1");
}

} // namespace
