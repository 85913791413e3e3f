// The whole host against the simulators: brisklot-gui --headless as a tool drives it, the real
// connectors over loopback sockets (DXtrade skipped while its connector is not built in).
#include "child_process.hpp"
#include "headless_talk.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"
#include "trading/fifo_pnl.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sqlite3.h>
#include <thread>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;
using ::testing::HasSubstr;

namespace {

// The journal's order_latency rows (times only), oldest command first.
std::vector<std::map<std::string, std::optional<std::int64_t>>>
query_latency(const std::filesystem::path& db_path) {
    std::vector<std::map<std::string, std::optional<std::int64_t>>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT key_ms, received_ms, sent_ms, ack_ms, filled_ms FROM "
                           "order_latency ORDER BY received_ms, rowid",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::map<std::string, std::optional<std::int64_t>> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                row[sqlite3_column_name(stmt, i)] =
                    sqlite3_column_type(stmt, i) == SQLITE_NULL
                        ? std::nullopt
                        : std::optional<std::int64_t>(sqlite3_column_int64(stmt, i));
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The column names of the journal's orders table, comma-separated.
std::string orders_columns(const std::filesystem::path& db_path) {
    std::string names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('orders')", -1, &stmt,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names += (names.empty() ? "" : ",") +
                         std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
}

// The host's configuration for each simulator; {port} is the simulator's.
const char* const kDxtradeConfig =
    "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:{port}\"\n"
    "username = \"trader\"\npassword = \"secret\"\n[account]\nid = \"PAPER1\"\n";
const char* const kIbkrConfig = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                                "gateway_address = \"127.0.0.1:{port}\"\n";

class SimIntegrationTest : public HeadlessTalk {
protected:
    // Starts the simulator, writes the configuration (`{port}` replaced by the simulator's port)
    // and starts the host on it.
    void start(std::vector<std::string> sim_args, std::string config) {
        start_sim(std::move(sim_args));
        start_host(std::move(config));
    }
    // The DXtrade simulator live with a slow trickle of quotes, and the host connected to it
    // (command id 1).
    void connect_live_dxtrade() {
        start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
               "secret", "--accounts", "PAPER1:paper", "--quote-rate", "20"},
              kDxtradeConfig);
        send(1, "connect");
        Json connected = reply(1);
        ASSERT_EQ(connected["ok"], true) << connected.dump();
    }
    // The next connection-status whose status begins with `prefix`.
    Json next_status(const std::string& prefix,
                     std::chrono::seconds within = std::chrono::seconds(30)) {
        return next_event_where(
            "connection-status",
            [&](const Json& payload) {
                return payload["status"].get<std::string>().rfind(prefix, 0) == 0;
            },
            within);
    }
    // A fault of the TWS simulator, waited for until the simulator says it is in force.
    void signal_sim(int signal) {
        ::kill(m_sim->pid(), signal);
        ASSERT_TRUE(m_sim->read_line()) << "the simulator did not say the fault is in force";
    }
};

TEST_F(SimIntegrationTest, ConnectTradeAndDisconnect) {
    start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper,LIVE1:live", "--quote-rate", "20"},
          kDxtradeConfig);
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

// Every argument the host cannot read as an order is refused with a text that says why, before
// anything reaches the platform: no pre-check, no order.
TEST_F(SimIntegrationTest, InvalidOrderArgumentsNeverReachThePlatform) {
    start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper", "--quote-rate", "20"},
          kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    ASSERT_TRUE(next_event_where("state-update", [](const Json& payload) {
                    return !payload["state"]["positions"].empty();
                }).is_object());

    auto order = [](Json changes) {
        Json args{{"symbol", "AAPL"}, {"side", "BUY"},   {"orderType", "LIMIT"},
                  {"quantity", 10},   {"price", 187.25}, {"tif", "DAY"}};
        for (auto& [key, value] : changes.items())
            args[key] = value;
        return args;
    };
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases{
        {"place_order", order({{"side", "sell"}}), "Invalid side 'sell': expected BUY or SELL"},
        {"place_order", order({{"side", "SHORT"}}), "Invalid side 'SHORT': expected BUY or SELL"},
        {"place_order", order({{"orderType", "limit"}}),
         "Invalid order type 'limit': expected MARKET, LIMIT, STOP or STOP_LIMIT"},
        {"place_order", order({{"tif", "GTD"}}),
         "Invalid time in force 'GTD': expected DAY, GTC, IOC or FOK"},
        {"place_order", order({{"quantity", 0}}), "Invalid quantity 0: expected a number above 0"},
        {"place_order", order({{"quantity", -5}}),
         "Invalid quantity -5: expected a number above 0"},
        {"place_order", order({{"price", nullptr}}), "A LIMIT order needs a price"},
        {"place_order", order({{"orderType", "STOP"}, {"price", nullptr}}),
         "A STOP order needs a price"},
        {"place_order", order({{"orderType", "STOP_LIMIT"}, {"price", 0}}),
         "Invalid price 0: expected a number above 0"},
        {"place_order", order({{"price", -1.5}}), "Invalid price -1.5: expected a number above 0"},
        {"place_order", order({{"symbol", " "}}), "Invalid symbol ' ': expected a symbol"},
        {"close_symbol_position",
         {{"symbol", "AAPL"}, {"fraction", 1}, {"price", -2}},
         "Invalid price -2: expected a number above 0"},
    };
    int id = 10;
    for (const auto& c : cases) {
        send(++id, c.cmd, c.args);
        Json refused = reply(id);
        EXPECT_EQ(refused["ok"], false) << c.args.dump();
        EXPECT_EQ(refused.value("error", ""), c.error) << c.args.dump();
    }

    net::HttpClient http;
    auto order_requests = [&] {
        auto log = http.get(sim_base + "/__sim/requests", {});
        EXPECT_TRUE(log) << log.error().reply_text();
        int n = 0;
        for (const auto& r : Json::parse(log ? log->body : "[]"))
            if (r["path"] == "/api/orders/single" ||
                r["path"] == "/api/prospectiveMetrics/orders/single")
                ++n;
        return n;
    };
    EXPECT_EQ(order_requests(), 0);
    // A market order's price is no price at all: it goes out.
    send(++id, "place_order", order({{"orderType", "MARKET"}, {"price", -3}}));
    EXPECT_EQ(reply(id)["ok"], true);
    EXPECT_EQ(order_requests(), 2);
}

// A reply that is not valid UTF-8 is still the platform's yes: the order is reported placed, the
// bad bytes replaced. A refusal with such bytes reaches the page as text as well.
TEST_F(SimIntegrationTest, DxtradeReplyBytesReachThePageAsText) {
    start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper", "--quote-rate", "20"},
          kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    net::HttpClient http;
    auto respond = [&](int status, const char* hex) {
        auto set = http.post(
            sim_base + "/__sim/respond", {},
            Json{{"path", "/api/orders/single"}, {"status", status}, {"bodyHex", hex}, {"times", 1}}
                .dump());
        ASSERT_TRUE(set) << set.error().reply_text();
    };
    const Json order{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                     {"quantity", 1},    {"price", 1.0},  {"tif", "DAY"}};
    respond(200, "6f6b2063616fe9"); // "ok cao" and a lone 0xE9
    send(2, "place_order", order);
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    EXPECT_EQ(placed["result"], "ok cao\uFFFD");
    respond(400, "6e6f20ff"); // "no " and 0xFF
    send(3, "place_order", order);
    Json refused = reply(3);
    ASSERT_EQ(refused["ok"], false);
    // A refusal is told in words; its bytes go to the log.
    EXPECT_EQ(refused["error"], "Order refused: the platform answered 400 (Bad Request)");
    // and the message log gets the whole story: where the answer came from and what it said.
    Json story = next_event("message-log");
    ASSERT_TRUE(story.is_object());
    const std::string told = story["payload"]["text"];
    EXPECT_NE(told.find("/api/orders/single"), std::string::npos) << told;
    EXPECT_NE(told.find("400"), std::string::npos) << told;
}

// The platform pushes positions and orders only when they change: a refresh must not blank them.
TEST_F(SimIntegrationTest, DxtradeRefreshKeepsThePushedLists) {
    start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper", "--quote-rate", "20", "--day-orders", "3"},
          kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    auto listed = [](const Json& state) {
        return std::make_pair(state["positions"].size(), state["orders"].size());
    };
    Json pushed = next_event_where("state-update", [](const Json& payload) {
        return !payload["state"]["positions"].empty() && !payload["state"]["orders"].empty();
    });
    ASSERT_TRUE(pushed.is_object());
    auto before = listed(pushed["payload"]["state"]);
    for (int id = 2; id < 5; id += 2) {
        send(id, "refresh");
        EXPECT_EQ(reply(id)["ok"], true);
        send(id + 1, "get_state");
        Json state = reply(id + 1)["result"]["state"];
        EXPECT_EQ(listed(state).first, before.first);
        EXPECT_GE(listed(state).second, before.second);
    }
}

// A burst of quotes far faster than one whole state per quote can be written: the host's
// output ends with the burst's last quote of every symbol.
TEST_F(SimIntegrationTest, QuoteBurstEndsWithItsLastQuotes) {
    // Live mode only so that its trickle of quotes ends the connector's first read at once;
    // the burst's symbols are not in the simulator's catalogue, so nothing else moves them.
    ASSERT_NO_FATAL_FAILURE(connect_live_dxtrade());

    // 10,000 quotes in 10 push frames, each message in Atmosphere's size-tracked form.
    constexpr int kSymbols = 20;
    constexpr int kTicks = 500;
    constexpr int kPerFrame = 1'000;
    auto symbol = [](int s) {
        return fmt::format("Q{:02}", s);
    };
    net::HttpClient http;
    std::string frame;
    int in_frame = 0;
    for (int tick = 0; tick < kTicks; ++tick) {
        for (int s = 0; s < kSymbols; ++s) {
            std::string message =
                fmt::format(R"({{"type":"QUOTE","accountId":null,"body":[{{"symbol":"{}","bid":{},)"
                            R"("ask":{}.5,"markPrice":{},"date":{}}}]}})",
                            symbol(s), tick, tick, tick, 1'700'000'000'000 + tick);
            frame += fmt::format("{}{}|{}", frame.empty() ? "" : "|", message.size(), message);
            if (++in_frame == kPerFrame) {
                auto pushed = http.post(sim_base + "/__sim/push", {}, std::exchange(frame, {}));
                ASSERT_TRUE(pushed) << pushed.error().reply_text();
                in_frame = 0;
            }
        }
    }

    auto shows_last_quotes = [&](const Json& payload) {
        const Json& prices = payload["state"]["prices"];
        for (int s = 0; s < kSymbols; ++s) {
            auto quote = prices.find(symbol(s));
            if (quote == prices.end() || (*quote)["bid"] != double(kTicks - 1) ||
                (*quote)["ask"] != kTicks - 0.5)
                return false;
        }
        return true;
    };
    Json shown = next_event_where("state-update", shows_last_quotes);
    ASSERT_TRUE(shown.is_object()) << "the burst's last quotes never reached the output";
    // Nothing after it shows anything older: every state written before the reply to a later
    // command, and the state that command reads, still show the last quotes.
    send(2, "get_state");
    Json state = reply(2);
    for (const auto& e : events) {
        if (e["event"] == "state-update") {
            EXPECT_TRUE(shows_last_quotes(e["payload"]));
        }
    }
    EXPECT_TRUE(shows_last_quotes(state["result"]));
}

// A burst of TRADE messages read while nobody reads the host's output: the prints come out
// in batches (trade-prints events, far fewer than prints) holding every print in order, each
// told against the quote of its own moment.
TEST_F(SimIntegrationTest, TradeBurstArrivesAsBatchesOfEveryPrintInOrder) {
    ASSERT_NO_FATAL_FAILURE(connect_live_dxtrade());
    // The page's tape shows one symbol; only its prints are sent.
    send(2, "watch_prints", {{"symbol", "tp1"}});
    ASSERT_EQ(reply(2)["ok"], true);

    // Two frames on a symbol nothing else moves, each a quote then 1,000 trades whose quantity
    // counts up. The second quote moves the market away: the same prices are then at the bid.
    constexpr int kPerFrame = 1'000;
    const double prices[] = {10.02, 10.0, 10.01, 10.05};
    const char* const at_first_quote[] = {"ask", "bid", "between", "ask"};
    auto message = [](const std::string& json) {
        return fmt::format("{}|{}|", json.size(), json);
    };
    net::HttpClient http;
    int quantity = 0;
    for (double bid : {10.0, 20.0}) {
        std::string frame = message(fmt::format(
            R"({{"type":"QUOTE","accountId":null,"body":[{{"symbol":"TP1","bid":{},"ask":{},)"
            R"("markPrice":{},"date":1}}]}})",
            bid, bid + 0.02, bid + 0.01));
        for (int i = 0; i < kPerFrame; ++i) {
            ++quantity;
            frame += message(fmt::format(
                R"({{"type":"TRADE","accountId":null,"body":[{{"symbol":"TP1","last":{},)"
                R"("volume":{},"quantity":{},"time":{},"lastDirection":1}}]}})",
                prices[quantity % 4], quantity * 10, quantity, 1'700'000'000'000 + quantity));
        }
        auto pushed = http.post(sim_base + "/__sim/push", {}, frame);
        ASSERT_TRUE(pushed) << pushed.error().reply_text();
    }
    // Nobody reads for a while: what the host emits meanwhile waits in its outgoing queue.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    int seen = 0;
    int batches = 0;
    while (seen < 2 * kPerFrame) {
        Json e = next_event_where("trade-prints",
                                  [](const Json& payload) { return payload["symbol"] == "TP1"; });
        ASSERT_TRUE(e.is_object()) << "prints missing after " << seen;
        ++batches;
        for (const Json& p : e["payload"]["prints"]) {
            ++seen;
            ASSERT_EQ(p["size"], seen) << "a print missing or out of order";
            EXPECT_EQ(p["time"], 1'700'000'000'000 + seen);
            EXPECT_EQ(p["price"], prices[seen % 4]);
            EXPECT_EQ(p["side"], seen <= kPerFrame ? at_first_quote[seen % 4] : "bid") << seen;
        }
    }
    EXPECT_EQ(seen, 2 * kPerFrame);
    EXPECT_LT(batches, seen / 10) << "prints were not batched";
}

// The IBKR connector against the simulated TWS gateway: the same commands and events, the
// gateway's book arriving as state, an order placed and cancelled through the order stream.
TEST_F(SimIntegrationTest, IbkrConnectPlaceCancelAndDisconnect) {
    // Prices hold still (one step a minute): a step would fill the seeded order 42 on a slow
    // machine before the book is read.
    start({"tws", "--port", "0", "--accounts", "DU111,U222", "--live", "--quote-ms", "60000"},
          "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
          "gateway_address = \"127.0.0.1:{port}\"\n"
          "[account]\nid = \"DU111\"\n");
    send(1, "connect");
    Json connected = reply(1);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "connection-status");
    EXPECT_EQ(events[0]["payload"]["account"], "DU111");
    ASSERT_EQ(events[1]["event"], "state-update");

    // The gateway's book for DU111: its positions, its open order, its account summary.
    const Json& initial = events[1]["payload"]["state"];
    EXPECT_EQ(initial["current_account"]["id"], "DU111");
    std::map<std::string, double> positions;
    for (const auto& p : initial["positions"])
        positions[p["symbol"]] = p["quantity"];
    EXPECT_EQ(positions, (std::map<std::string, double>{{"AAPL", 100}, {"MSFT", -20}}));
    ASSERT_FALSE(initial["orders"].empty());
    EXPECT_EQ(initial["orders"][0]["orderId"], "42");
    EXPECT_EQ(initial["orders"][0]["status"], "WORKING");
    EXPECT_TRUE(initial["metrics"].is_object());

    // P&L from the gateway's stream keeps the metrics moving.
    Json pnl = next_event("state-update");
    EXPECT_TRUE(pnl["payload"]["state"]["metrics"].is_object());

    send(2, "place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", 5},
          {"price", 1.0},
          {"tif", "DAY"}});
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    std::string text = placed["result"];
    ASSERT_THAT(text, ::testing::MatchesRegex("Order [0-9]+ submitted"));
    std::string order_id = text.substr(6, text.size() - 6 - 10);

    auto order_with_status = [&](const std::string& status) {
        return [&, status](const Json& payload) {
            for (const auto& o : payload["state"]["orders"])
                if (o["orderId"] == order_id && o["status"] == status)
                    return true;
            return false;
        };
    };
    Json working = next_event_where("state-update", order_with_status("WORKING"));
    ASSERT_TRUE(working.is_object()) << "the placed order never arrived as WORKING";

    send(3, "cancel_order", {{"orderChainId", order_id}});
    Json cancelled = reply(3);
    EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
    EXPECT_TRUE(next_event_where("state-update", order_with_status("CANCELLED")).is_object())
        << "the cancellation never arrived";

    send(4, "disconnect");
    EXPECT_EQ(reply(4)["ok"], true);
    send(5, "place_order",
         {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}});
    EXPECT_EQ(reply(5)["ok"], false);
    send(6, "get_state");
    Json state = reply(6);
    EXPECT_EQ(state["result"]["connected"], false);
    EXPECT_EQ(state["result"]["account"], "DU111");
}

// IBKR quotes and the day's fills end to end: the gateway's fills of the day in the first state
// (another account's open order absent), quotes moving in the state after subscribe_quotes, an
// order filled during the session still there after a refresh.
TEST_F(SimIntegrationTest, IbkrQuotesAndTheDaysFills) {
    start({"tws", "--port", "0", "--accounts", "DU111,U222", "--live", "--quote-ms", "100"},
          "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
          "gateway_address = \"127.0.0.1:{port}\"\n"
          "[account]\nid = \"DU111\"\n");
    send(1, "connect");
    Json connected = reply(1);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(events[1]["event"], "state-update");
    std::map<std::string, Json> initial;
    for (const auto& o : events[1]["payload"]["state"]["orders"])
        initial[o["orderId"]] = o;
    for (const char* id : {"38", "39", "40", "41"}) {
        ASSERT_TRUE(initial.contains(id)) << id;
        EXPECT_EQ(initial[id]["status"], "FILLED") << id;
        EXPECT_TRUE(initial[id]["transactionTime"].is_string()) << id;
    }
    EXPECT_EQ(initial["41"]["legs"][0]["positionEffect"], "CLOSING");
    EXPECT_FALSE(initial.contains("43")) << "U222's open order";
    EXPECT_FALSE(initial.contains("37")) << "U222's fill";

    send(2, "subscribe_quotes", {{"symbols", {"AAPL"}}});
    EXPECT_EQ(reply(2)["ok"], true);
    Json feed = next_event("quote-feed-status");
    EXPECT_EQ(feed["payload"], (Json{{"symbol", "AAPL"}, {"delayed", false}, {"reason", nullptr}}));
    std::set<double> lasts;
    while (lasts.size() < 3) {
        Json update = next_event_where("state-update", [](const Json& payload) {
            const Json& prices = payload["state"]["prices"];
            return prices.contains("AAPL") && prices["AAPL"]["last"].is_number() &&
                   prices["AAPL"]["bid"].is_number() && prices["AAPL"]["ask"].is_number();
        });
        ASSERT_TRUE(update.is_object()) << "the quote stopped moving";
        lasts.insert(update["payload"]["state"]["prices"]["AAPL"]["last"].get<double>());
    }

    send(3, "place_order",
         {{"symbol", "TSLA"},
          {"side", "BUY"},
          {"orderType", "MARKET"},
          {"quantity", 5},
          {"price", nullptr},
          {"tif", "DAY"}});
    Json placed = reply(3);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    std::string text = placed["result"];
    std::string order_id = text.substr(6, text.size() - 6 - 10);
    auto has_filled = [&](const Json& payload) {
        for (const auto& o : payload["state"]["orders"])
            if (o["orderId"] == order_id && o["status"] == "FILLED" && o["legs"].is_array())
                return true;
        return false;
    };
    ASSERT_TRUE(next_event_where("state-update", has_filled).is_object());
    send(4, "refresh");
    EXPECT_EQ(reply(4)["ok"], true);
    Json refreshed = next_event_where("state-update", [&](const Json& payload) {
        return payload["state"]["orders"].size() > 1 && has_filled(payload);
    });
    ASSERT_TRUE(refreshed.is_object()) << "the filled order left the orders after a refresh";
    for (const auto& o : refreshed["payload"]["state"]["orders"])
        EXPECT_EQ(o["account"], "DU111") << o.dump();

    send(5, "disconnect");
    EXPECT_EQ(reply(5)["ok"], true);
}

// An account without live market data: the quotes come delayed, and the page is told so.
TEST_F(SimIntegrationTest, IbkrDelayedQuotesAreSaid) {
    start({"tws", "--port", "0", "--live", "--quote-ms", "100", "--market-data", "delayed"},
          "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
          "gateway_address = \"127.0.0.1:{port}\"\n");
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    // The open positions' symbols are asked by the host itself and said the same way.
    send(4, "get_state");
    std::set<std::string> wanted{"MSFT"};
    Json state = reply(4);
    for (const auto& position : state["result"]["state"]["positions"])
        if (position["quantity"] != 0.0)
            wanted.insert(position["symbol"].get<std::string>());
    EXPECT_GT(wanted.size(), 1u) << "the gateway has open positions";
    send(2, "subscribe_quotes", {{"symbols", {"MSFT"}}});
    EXPECT_EQ(reply(2)["ok"], true);
    std::map<std::string, Json> feeds;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t seen = 0; feeds.size() < wanted.size();) {
        std::optional<Json> message;
        if (seen < events.size())
            message = events[seen++];
        else if (!(message = next_message(deadline)))
            break;
        if ((*message)["event"] == "quote-feed-status")
            feeds[(*message)["payload"]["symbol"].get<std::string>()] = (*message)["payload"];
    }
    events.clear();
    for (const auto& symbol : wanted)
        EXPECT_EQ(feeds[symbol], (Json{{"symbol", symbol}, {"delayed", true}, {"reason", nullptr}}))
            << symbol;
    Json quoted = next_event_where("state-update", [](const Json& payload) {
        return payload["state"]["prices"].contains("MSFT");
    });
    ASSERT_TRUE(quoted.is_object());
    send(3, "disconnect");
    EXPECT_EQ(reply(3)["ok"], true);
}

// ---- a dead feed is never shown as live ----

const Json kOrder = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                     {"quantity", 10},   {"price", 1.0},  {"tif", "DAY"}};

// The platform goes away and comes back on the same port: the loss is said at once, orders are
// refused meanwhile, and the session comes back by itself with a fresh login, a fresh state and
// the page's quotes asked for again.
TEST_F(SimIntegrationTest, DxtradePlatformGoneIsLostThenReconnected) {
    start({"dxtrade", "--mode", "live", "--port", "0"}, kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "subscribe_quotes", {{"symbols", {"TSLA"}}});
    ASSERT_EQ(reply(2)["ok"], true);

    sim("outage", {{"ms", 2500}});
    Json lost = next_loss(std::chrono::seconds(2));
    ASSERT_TRUE(lost.is_object()) << "no loss said within 2 s";
    EXPECT_EQ(lost["payload"]["connected"], false);
    EXPECT_EQ(lost["payload"]["account"], "PAPER1");
    Json marked = next_event("state-update");
    EXPECT_EQ(marked["payload"]["state"]["connected"], false);
    EXPECT_EQ(marked["payload"]["state"]["status"], lost["payload"]["status"]);

    send(3, "place_order", kOrder);
    EXPECT_EQ(reply(3)["error"], "Not connected: connection lost, reconnecting");

    EXPECT_TRUE(next_status("Reconnecting (attempt 1)").is_object());
    Json back = next_status("Connected");
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["payload"]["connected"], true);
    Json fresh = next_event("state-update");
    EXPECT_EQ(fresh["payload"]["state"]["connected"], true);

    // Two logins, and TSLA asked for again on the new session.
    auto quotes_asked = [&] {
        int logins = 0;
        bool tsla_again = false;
        for (const auto& r : sim("requests", {}, net::Method::Get)) {
            if (r["path"] == "/api/auth/login")
                ++logins;
            if (logins == 2 && r["path"] == "/api/marketdata" &&
                r["body"].get<std::string>().find("TSLA") != std::string::npos)
                tsla_again = true;
        }
        return logins == 2 && tsla_again;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!quotes_asked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(quotes_asked());

    send(4, "place_order", kOrder);
    EXPECT_EQ(reply(4)["ok"], true) << m_replies[4].dump();
}

// A disconnect during the waits between attempts ends them: no attempt follows it.
TEST_F(SimIntegrationTest, DisconnectStopsTheReconnectAttempts) {
    start({"dxtrade", "--port", "0"}, kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    sim("outage", {{"ms", 600000}});
    ASSERT_TRUE(next_status("Reconnecting (attempt 1)").is_object());
    send(2, "disconnect");
    ASSERT_EQ(reply(2)["ok"], true);
    EXPECT_TRUE(next_status("Disconnected").is_object());
    // Attempt 2 would have come 2 s after attempt 1.
    EXPECT_FALSE(next_status("Reconnecting", std::chrono::seconds(5)).is_object());
    send(3, "place_order", kOrder);
    EXPECT_EQ(reply(3)["error"], "Not connected");
}

// A channel that stays open but sends nothing, pongs included, is found by the pings.
TEST_F(SimIntegrationTest, DxtradeHalfOpenChannelIsLost) {
    start({"dxtrade", "--port", "0"}, kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    ASSERT_EQ(sim("half-open")["frozen"], 1);
    Json lost = next_loss(std::chrono::seconds(25));
    ASSERT_TRUE(lost.is_object()) << "no loss said within 25 s";
    EXPECT_THAT(lost["payload"]["status"].get<std::string>(),
                HasSubstr("Connection to the platform lost (timed out)"));
    EXPECT_TRUE(next_status("Connected").is_object());
}

// The gateway drops the connection: said at once, then the session's client id gets in again.
TEST_F(SimIntegrationTest, IbkrDroppedConnectionIsLostThenReconnected) {
    start({"tws", "--port", "0"}, kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    signal_sim(SIGUSR1);
    Json lost = next_loss(std::chrono::seconds(2));
    ASSERT_TRUE(lost.is_object()) << "no loss said within 2 s";
    EXPECT_EQ(lost["payload"]["account"], "DU111");
    Json back = next_status("Connected");
    ASSERT_TRUE(back.is_object());
    Json fresh = next_event("state-update");
    EXPECT_EQ(fresh["payload"]["state"]["connected"], true);
    EXPECT_FALSE(fresh["payload"]["state"]["positions"].empty());
}

// A gateway that keeps the socket open and answers nothing fails the time check.
TEST_F(SimIntegrationTest, IbkrSilentGatewayIsLost) {
    start({"tws", "--port", "0"}, kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    signal_sim(SIGUSR2);
    Json lost = next_loss(std::chrono::seconds(25));
    ASSERT_TRUE(lost.is_object()) << "no loss said within 25 s";
    EXPECT_THAT(lost["payload"]["status"].get<std::string>(),
                HasSubstr("Connection to the platform lost (timed out)"));
    signal_sim(SIGUSR2);
    EXPECT_TRUE(next_status("Connected").is_object());
}

// An order placed as the gateway goes silent: in the orders table at once as pending, its outcome
// unknown when no answer comes, still listed through the loss, and after the reconnect it shows
// what the gateway did with it.
TEST_F(SimIntegrationTest, IbkrOrderBeforeASilenceStaysListedAndComesBackTrue) {
    start({"tws", "--port", "0"}, kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    signal_sim(SIGUSR2);
    send(2, "place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", 5},
          {"price", 1.0},
          {"tif", "DAY"}});
    auto order_where = [](const std::string& field, const std::string& value) {
        return [field, value](const Json& payload) {
            for (const auto& o : payload["state"]["orders"])
                if (o["instrument"] == "AAPL" && o["side"] == "BUY" && o[field] == value)
                    return true;
            return false;
        };
    };
    Json pending = next_event_where("state-update", order_where("status", "PENDING_NEW"));
    ASSERT_TRUE(pending.is_object()) << "the order never showed as pending";
    Json unknown = reply(2);
    EXPECT_EQ(unknown["ok"], false);
    std::string error = unknown["error"];
    EXPECT_EQ(error.rfind("Order outcome unknown: ", 0), 0u) << error;
    EXPECT_THAT(error, ::testing::EndsWith(" \u2014 check the orders before retrying"));
    Json lost = next_loss(std::chrono::seconds(25));
    ASSERT_TRUE(lost.is_object()) << "no loss said within 25 s";
    send(3, "get_state");
    Json during = reply(3);
    bool listed = false;
    for (const auto& o : during["result"]["state"]["orders"])
        listed = listed || (o["instrument"] == "AAPL" && o["status"] == "UNKNOWN");
    EXPECT_TRUE(listed) << during.dump();
    signal_sim(SIGUSR2);
    ASSERT_TRUE(next_status("Connected").is_object());
    EXPECT_TRUE(next_event_where("state-update", order_where("status", "WORKING")).is_object())
        << "the order's true status never arrived after the reconnect";
}

// A gateway that answers everything but positions: the refresh asks once, ends when that request
// gives up, and names what it did not get.
TEST_F(SimIntegrationTest, IbkrRefreshWithUnansweredPositionsIsIncomplete) {
    start({"tws", "--port", "0"}, kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    signal_sim(SIGRTMIN);
    send(2, "refresh");
    Json refreshed = reply(2, std::chrono::seconds(120));
    ASSERT_TRUE(refreshed.is_object()) << "the refresh did not end";
    EXPECT_EQ(refreshed["ok"], false);
    EXPECT_EQ(refreshed["error"], "Refresh incomplete: positions not answered");
}

// An order the platform read and never answered (stalled, or the connection closed under it)
// has an unknown outcome: said so, and sent once only.
TEST_F(SimIntegrationTest, UnansweredOrderHasAnUnknownOutcomeAndIsSentOnce) {
    start({"dxtrade", "--port", "0"}, kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    int id = 2;
    for (const char* action : {"stall", "drop"}) {
        SCOPED_TRACE(action);
        sim("requests", {}, net::Method::Delete);
        sim("respond", {{"path", "/api/orders/single"}, {"action", action}, {"times", 1}});
        send(id, "place_order", kOrder);
        std::string error = reply(id++)["error"];
        EXPECT_EQ(error.rfind("Order outcome unknown: ", 0), 0u) << error;
        EXPECT_THAT(error, ::testing::EndsWith(" \u2014 check the orders before retrying"));
        int orders = 0;
        for (const auto& r : sim("requests", {}, net::Method::Get))
            orders += r["path"] == "/api/orders/single";
        EXPECT_EQ(orders, 1);
    }
}

// Every order command has one deadline: the margin pre-check gets only what the order can spare
// and never holds it up, and no order request starts once the session is lost.
TEST_F(SimIntegrationTest, OrderDeadlineCoversThePreCheckAndTheSession) {
    start({"dxtrade", "--port", "0"}, kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    const std::string precheck = "/api/prospectiveMetrics/orders/single";
    const std::string order = "/api/orders/single";
    struct Case {
        const char* name;
        std::string stalled;
        bool lose_session; // the push channel closes while the pre-check hangs
        std::string answer_starts;
        int order_requests;
    };
    const Case cases[] = {
        {"pre-check stalled", precheck, false, "", 1},
        {"order stalled", order, false, "Order outcome unknown: ", 1},
        {"pre-check stalled, session lost", precheck, true, "Order not sent: ", 0},
    };
    int id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim("requests", {}, net::Method::Delete);
        sim("respond", {{"path", c.stalled}, {"action", "stall"}, {"times", 1}});
        int sent = id++;
        send(sent, "place_order", kOrder);
        if (c.lose_session) {
            auto seen = [&](const std::string& path) {
                for (const auto& r : sim("requests", {}, net::Method::Get))
                    if (r["path"] == path)
                        return true;
                return false;
            };
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!seen(precheck) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(seen(precheck));
            sim("close-channels");
            ASSERT_TRUE(next_loss().is_object());
        }
        Json answer = reply(sent);
        if (c.answer_starts.empty()) {
            EXPECT_EQ(answer["ok"], true) << answer.dump();
        } else {
            std::string error = answer["error"];
            EXPECT_EQ(error.rfind(c.answer_starts, 0), 0u) << error;
        }
        int orders = 0;
        for (const auto& r : sim("requests", {}, net::Method::Get))
            orders += r["path"] == order;
        EXPECT_EQ(orders, c.order_requests);
    }
}

} // namespace

// The limits are checked before anything leaves: an order over one is refused with the limit's
// name and value, and the platform never hears of it. Orders that pass get a latency row each in
// orders.db, with times in the order they happened.
TEST_F(SimIntegrationTest, LimitsRefuseBeforeSendingAndEveryOrderGetsLatencyRow) {
    start({"dxtrade", "--mode", "live", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper", "--quote-rate", "0"},
          std::string(kDxtradeConfig) + "[risk]\nmax_order_shares = 100\n");
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "get_risk");
    Json risk = reply(2);
    EXPECT_EQ(risk["result"]["limits"]["max_order_shares"], 100.0) << risk.dump();
    EXPECT_EQ(risk["result"]["limits"]["max_daily_loss"], nullptr);
    sim("quote", {{"symbol", "AAPL"}, {"bid", 187.0}, {"ask", 187.1}});
    sim("requests", {}, net::Method::Delete);

    auto order = [](double quantity, const char* type, Json price) {
        return Json{{"symbol", "AAPL"},     {"side", "BUY"},  {"orderType", type},
                    {"quantity", quantity}, {"price", price}, {"tif", "DAY"}};
    };
    send(3, "place_order", order(101, "LIMIT", 1.0));
    EXPECT_EQ(reply(3).value("error", ""), "Order of 101 shares exceeds max_order_shares 100");
    int sent = 0;
    for (const auto& r : sim("requests", {}, net::Method::Get))
        if (r["path"].get<std::string>().rfind("/api/orders", 0) == 0 ||
            r["path"].get<std::string>().find("/orders/single") != std::string::npos)
            ++sent;
    EXPECT_EQ(sent, 0);

    // One that works (far from the quote) and one that fills at once, each with its key press.
    auto key_time = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() -
               5;
    };
    Json working = order(100, "LIMIT", 1.0);
    working["keyTime"] = key_time();
    send(5, "place_order", working);
    ASSERT_EQ(reply(5)["ok"], true) << reply(5).dump();
    Json filled = order(10, "MARKET", nullptr);
    filled["keyTime"] = key_time();
    send(6, "place_order", filled);
    ASSERT_EQ(reply(6)["ok"], true) << reply(6).dump();

    // The page hears of each acknowledgement, with today's figures.
    Json fill_event = next_event_where("order-latency", [](const Json& p) {
        return p["row"]["filledMs"].is_number() && p["row"]["keyMs"].is_number();
    });
    ASSERT_TRUE(fill_event.is_object());
    EXPECT_GE(fill_event["payload"]["summary"]["count"].get<int>(), 1);
    EXPECT_TRUE(fill_event["payload"]["summary"]["p50_ms"].is_number());

    // The journal's rows: both orders acknowledged, the market order filled, times ordered.
    const auto db = m_appdata / "brisklot/orders.db";
    std::vector<std::map<std::string, std::optional<std::int64_t>>> rows;
    for (int attempt = 0; attempt < 100; ++attempt) {
        rows = query_latency(db);
        if (rows.size() == 2 && rows[0]["ack_ms"] && rows[1]["filled_ms"])
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(rows.size(), 2u);
    for (auto& row : rows) {
        ASSERT_TRUE(row["key_ms"] && row["received_ms"] && row["sent_ms"] && row["ack_ms"]);
        EXPECT_LE(*row["received_ms"], *row["sent_ms"]);
        EXPECT_LE(*row["sent_ms"], *row["ack_ms"]);
        if (row["filled_ms"]) {
            EXPECT_LE(*row["ack_ms"], *row["filled_ms"]);
        }
    }
    EXPECT_FALSE(rows[0]["filled_ms"]);
    EXPECT_TRUE(rows[1]["filled_ms"]);

    // The orders table is untouched by all this: the same columns as ever.
    EXPECT_EQ(orders_columns(db),
              "id,logged_at,account_id,order_id,order_chain_id,version,instrument,side,"
              "order_type,status,final_status,quantity,limit_price,average_price,"
              "filled_quantity,tif,issue_time,transaction_time,raw_json");
}

// The day's P&L reaches the page as pnl-update: its figures are the FIFO matching of the orders
// the state shows. An open position is valued at its last price in position-pnl, and a position
// that opens gets its quotes asked for by the host itself.
TEST_F(SimIntegrationTest, PnlUpdateMatchesTheStateOrdersAndValuesPositions) {
    start({"dxtrade", "--mode", "scripted", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper"},
          kDxtradeConfig);
    send(1, "connect");
    Json connected = reply(1);
    if (!connected.value("ok", false) &&
        connected.value("error", "").find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "the DXtrade connector is not built in yet";
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    sim("quote", {{"symbol", "AAPL"}, {"bid", 100.0}, {"ask", 100.02}, {"last", 100.01}});
    sim("requests", {}, net::Method::Delete);

    auto market = [](const char* side) {
        return Json{{"symbol", "AAPL"}, {"side", side},     {"orderType", "MARKET"},
                    {"quantity", 10},   {"price", nullptr}, {"tif", "DAY"}};
    };
    send(2, "place_order", market("BUY"));
    ASSERT_EQ(reply(2)["ok"], true);
    // Bought 10 at the ask; the host asks AAPL's quotes for the position on its own.
    Json opened = next_event_where("position-pnl", [](const Json& p) {
        return !p["positions"].empty() && p["positions"][0]["unrealized"].is_number();
    });
    ASSERT_TRUE(opened.is_object()) << "no pnl-update valued the new position";
    EXPECT_EQ(opened["payload"]["account"], "PAPER1");
    EXPECT_EQ(opened["payload"]["positions"][0]["symbol"], "AAPL");
    EXPECT_DOUBLE_EQ(opened["payload"]["positions"][0]["quantity"].get<double>(), 10.0);
    EXPECT_NEAR(opened["payload"]["positions"][0]["last"].get<double>(), 100.01, 1e-9);
    EXPECT_NEAR(opened["payload"]["positions"][0]["unrealized"].get<double>(), -0.1, 1e-9);
    bool asked = false;
    for (const auto& r : sim("requests", {}, net::Method::Get))
        asked = asked || (r["path"] == "/api/marketdata" &&
                          r["body"].get<std::string>().find("AAPL") != std::string::npos);
    EXPECT_TRUE(asked) << "the open position's quotes were never asked for";

    // A new last price moves the position's figures.
    sim("quote", {{"symbol", "AAPL"}, {"bid", 101.0}, {"ask", 101.02}, {"last", 101.5}});
    Json moved = next_event_where("position-pnl", [](const Json& p) {
        return !p["positions"].empty() && p["positions"][0]["last"] == 101.5;
    });
    ASSERT_TRUE(moved.is_object());
    EXPECT_NEAR(moved["payload"]["positions"][0]["unrealized"].get<double>(), 14.8, 1e-9);

    send(3, "place_order", market("SELL"));
    ASSERT_EQ(reply(3)["ok"], true);
    Json closed =
        next_event_where("pnl-update", [](const Json& p) { return !p["orders"].empty(); });
    ASSERT_TRUE(closed.is_object()) << "the closing sale never got its P&L";
    const Json& pnl = closed["payload"];
    EXPECT_NEAR(pnl["total_realized"].get<double>(), 9.8, 1e-9); // 10 × (101.00 − 100.02)
    ASSERT_EQ(pnl["symbols"].size(), 1u);
    EXPECT_EQ(pnl["symbols"][0]["symbol"], "AAPL");
    EXPECT_EQ(pnl["symbols"][0]["trades"], 2);
    ASSERT_EQ(pnl["curve"].size(), 1u);

    // The same figures from the orders the page was shown.
    send(4, "get_state");
    auto orders = read_orders(reply(4)["result"]["state"]["orders"]);
    ASSERT_TRUE(orders.ok());
    FifoBook book;
    for (const auto& o : *orders)
        book.add(o);
    FifoResult want = book.compute();
    ASSERT_EQ(pnl["orders"].size(), want.order_pnl.size());
    for (const auto& [key, value] : want.order_pnl)
        EXPECT_NEAR(pnl["orders"][key].get<double>(), value, 1e-9) << key;
    EXPECT_NEAR(pnl["total_realized"].get<double>(), want.total_realized, 1e-9);

    send(5, "get_pnl");
    Json whole = reply(5)["result"];
    EXPECT_EQ(whole["total_realized"], pnl["total_realized"]);
    EXPECT_TRUE(whole["positions"].is_array()) << "get_pnl gives the positions' part too";
}

// Once the day's P&L (the host's FIFO figures with open positions at their last price) is at the
// daily loss limit, only orders that make a position smaller go out, until the next New York
// day: a recovery does not reopen trading, and a reversal past flat is refused.
TEST_F(SimIntegrationTest, AfterTheDailyLossOnlyReducingOrdersLeave) {
    start({"dxtrade", "--mode", "scripted", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper"},
          std::string(kDxtradeConfig) + "[risk]\nmax_daily_loss = 500\n");
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    sim("quote", {{"symbol", "TSLA"}, {"bid", 245.0}, {"ask", 245.1}, {"last", 245.05}});
    auto order = [](const char* side, double quantity, double price) {
        return Json{{"symbol", "TSLA"},     {"side", side},   {"orderType", "LIMIT"},
                    {"quantity", quantity}, {"price", price}, {"tif", "DAY"}};
    };
    send(2, "place_order", order("BUY", 100, 245.1));
    ASSERT_EQ(reply(2)["ok"], true) << reply(2).dump();
    ASSERT_TRUE(next_event_where("state-update", [](const Json& p) {
                    for (const auto& pos : p["state"]["positions"])
                        if (pos["symbol"] == "TSLA" && pos["quantity"] == 100)
                            return true;
                    return false;
                }).is_object());

    // 100 shares bought at 245.10, now at 239: 610 lost.
    sim("quote", {{"symbol", "TSLA"}, {"bid", 239.0}, {"ask", 239.1}, {"last", 239.0}});
    Json reached =
        next_event_where("risk-status", [](const Json& p) { return p["loss_reached"] == true; });
    ASSERT_TRUE(reached.is_object());
    EXPECT_NEAR(reached["payload"]["day_pnl"].get<double>(), -610.0, 1e-6);
    sim("requests", {}, net::Method::Delete);

    const std::string refusal = "Day loss reached max_daily_loss 500: only orders that reduce a "
                                "position are allowed until the next New York day";
    send(3, "place_order", order("BUY", 10, 239.1));
    EXPECT_EQ(reply(3).value("error", ""), refusal);
    send(4, "place_order", order("SELL", 150, 239.0)); // past flat into a short
    EXPECT_EQ(reply(4).value("error", ""), refusal);
    send(5, "place_order", order("SELL", 50, 239.0));
    EXPECT_EQ(reply(5)["ok"], true) << reply(5).dump();
    // Back above the limit: still only reductions today.
    sim("quote", {{"symbol", "TSLA"}, {"bid", 250.0}, {"ask", 250.1}, {"last", 250.0}});
    send(6, "get_risk");
    EXPECT_EQ(reply(6)["result"]["loss_reached"], true);
    send(7, "place_order", order("BUY", 1, 250.1));
    EXPECT_EQ(reply(7).value("error", ""), refusal);

    int sent = 0;
    for (const auto& r : sim("requests", {}, net::Method::Get))
        if (r["path"] == "/api/orders/single")
            ++sent;
    EXPECT_EQ(sent, 1);
}

// The IBKR path: the gateway's day of fills gives the realized figures the state's orders give,
// and every open position gets its quotes asked for by the host and a last price.
TEST_F(SimIntegrationTest, IbkrPnlUpdateValuesEveryOpenPosition) {
    start({"tws", "--port", "0", "--accounts", "DU111", "--live", "--quote-ms", "100"},
          "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
          "gateway_address = \"127.0.0.1:{port}\"\n"
          "[account]\nid = \"DU111\"\n");
    send(1, "connect");
    Json connected = reply(1);
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    Json valued = next_event_where("position-pnl", [](const Json& p) {
        bool open = false;
        for (const auto& position : p["positions"]) {
            if (position["quantity"] == 0.0)
                continue;
            open = true;
            if (!position["last"].is_number() || !position["unrealized"].is_number())
                return false;
        }
        return open;
    });
    ASSERT_TRUE(valued.is_object()) << "the open positions were never valued";

    send(2, "get_state");
    auto orders = read_orders(reply(2)["result"]["state"]["orders"]);
    ASSERT_TRUE(orders.ok());
    FifoBook book;
    for (const auto& o : *orders)
        book.add(o);
    send(3, "get_pnl");
    Json pnl = reply(3)["result"];
    EXPECT_NEAR(pnl["total_realized"].get<double>(), book.compute().total_realized, 1e-9);
    EXPECT_EQ(pnl["orders"].size(), book.compute().order_pnl.size());
}

// ---- closes and limits that hold ----

class ClosesAndLimitsTest : public SimIntegrationTest {
protected:
    // The scripted DXtrade platform holding `positions` ("AAPL:100"), quoted, and the host
    // connected to it with `risk` as its [risk] table.
    void connect_dxtrade(const std::string& positions, const std::string& risk = "") {
        std::vector<std::string> args = {"dxtrade", "--mode",     "scripted",    "--port",
                                         "0",       "--username", "trader",      "--password",
                                         "secret",  "--accounts", "PAPER1:paper"};
        if (!positions.empty())
            args.insert(args.end(), {"--positions", positions});
        start(args, std::string(kDxtradeConfig) + (risk.empty() ? "" : "[risk]\n" + risk));
        sim("quote", {{"symbol", "AAPL"}, {"bid", 10.0}, {"ask", 10.02}, {"last", 10.01}});
        sim("quote", {{"symbol", "MSFT"}, {"bid", 400.0}, {"ask", 400.1}, {"last", 400.05}});
        send(1, "connect");
        ASSERT_EQ(reply(1)["ok"], true) << reply(1).dump();
    }
    // The host ended and started afresh on the same folder and platform with `config` written
    // (the platform's port put in), then connected: a restart mid-day.
    void restart_host(std::string config) {
        m_host.reset();
        config.replace(config.find("{port}"), 6, sim_base.substr(sim_base.rfind(':') + 1));
        write_file(m_appdata / "brisklot/config.toml", config);
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string>{BRISKLOT_GUI_EXE, "--headless"},
            std::map<std::string, std::string>{{"APPDATA", m_appdata.path().string()},
                                               {"BRISKLOT_KEYRING", "memory"}});
        m_replies.clear();
        events.clear();
        send(1, "connect");
        ASSERT_EQ(reply(1)["ok"], true) << reply(1).dump();
    }
    // The platform's own position.
    double platform_position(const std::string& symbol) {
        Json state = sim("state", {}, net::Method::Get);
        for (const auto& p : state["accounts"][0]["positions"])
            if (p["symbol"] == symbol)
                return p["quantity"].get<double>();
        return 0;
    }
    int orders_sent() {
        int sent = 0;
        Json requests = sim("requests", {}, net::Method::Get);
        for (const auto& r : requests)
            if (r["path"] == "/api/orders/single" || r["path"] == "/api/positions/close")
                ++sent;
        return sent;
    }
    // Waits until the host's state shows `symbol` at `quantity` (0: no position).
    bool host_holds(const std::string& symbol, double quantity) {
        auto holds = [&](const Json& state) {
            for (const auto& p : state["positions"])
                if (p["symbol"] == symbol)
                    return p["quantity"] == quantity;
            return quantity == 0;
        };
        send(900, "get_state");
        if (holds(reply(900)["result"]["state"]))
            return true;
        return next_event_where("state-update", [&](const Json& p) { return holds(p["state"]); })
            .is_object();
    }
    static Json close(const char* symbol, std::optional<double> price = std::nullopt,
                      double fraction = 1) {
        return Json{
            {"symbol", symbol}, {"fraction", fraction}, {"price", price ? Json(*price) : Json()}};
    }
    static Json limit(const char* symbol, const char* side, double quantity, double price) {
        return Json{{"symbol", symbol},     {"side", side},   {"orderType", "LIMIT"},
                    {"quantity", quantity}, {"price", price}, {"tif", "DAY"}};
    }
};

// Two closes sent as fast as the command path allows, and a close while a close works, with
// marketable and resting prices and with the platform's positions lagging its fills: one close
// leaves, the position ends flat and never changes sign.
TEST_F(ClosesAndLimitsTest, AClosesNeverDoublesNorReverses) {
    struct Case {
        const char* name;
        std::optional<double> price;
        int position_delay_ms;
        const char* later; // what a later close hears (else nothing left)
    };
    const char* const nothing_left = "Nothing left to close: 100 AAPL already closing";
    const Case cases[] = {
        // The fill and the flat position come in one frame, before or after the next close.
        {"market", std::nullopt, 0, "No position found for AAPL"},
        {"resting limit", 10.5, 0, nothing_left},
        {"market, positions late", std::nullopt, 1500, nothing_left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_replies.clear();
        events.clear();
        connect_dxtrade("AAPL:100");
        sim("config", {{"positionDelayMs", c.position_delay_ms}});
        sim("requests", {}, net::Method::Delete);
        send(2, "close_symbol_position", close("AAPL", c.price));
        send(3, "close_symbol_position", close("aapl", c.price));
        // Commands run side by side: either may be the one that goes.
        std::multiset<std::string> answers = {reply(2).value("error", ""),
                                              reply(3).value("error", "")};
        EXPECT_EQ(answers, (std::multiset<std::string>{"", nothing_left}));
        // Once the first is listed (working, or filled with the position not caught up yet),
        // a close still finds nothing left.
        send(4, "close_symbol_position", close("AAPL", c.price));
        auto later = ::testing::AnyOf(std::string(c.later), std::string(nothing_left));
        EXPECT_THAT(reply(4).value("error", ""), later);
        send(5, "close_position", {{"positionCode", "AAPL"}, {"symbol", "AAPL"}});
        EXPECT_THAT(reply(5).value("error", ""), later);
        if (c.price) // the market comes up to the resting close
            sim("quote", {{"symbol", "AAPL"}, {"bid", 10.6}, {"ask", 10.62}, {"last", 10.6}});
        EXPECT_TRUE(host_holds("AAPL", 0));
        EXPECT_EQ(platform_position("AAPL"), 0);
        EXPECT_EQ(orders_sent(), 1);
    }
}

// The limits count what is working, compare symbols as the host spells them, and never trap a
// trader in a position.
TEST_F(ClosesAndLimitsTest, LimitsCountWorkingOrdersAndNeverTrap) {
    connect_dxtrade("AAPL:101", "max_order_shares = 3\nmax_position_shares = 5\n"
                                "max_order_notional = 100\n");
    send(2, "place_order", limit("msft", "BUY", 3, 1.0)); // rests far below the market
    EXPECT_EQ(reply(2)["ok"], true) << reply(2).dump();
    send(3, "place_order", limit(" msft", "BUY", 3, 1.0));
    EXPECT_EQ(reply(3).value("error", ""),
              "Position of 6 shares would exceed max_position_shares 5");
    // 101 held: a close of all of it passes the share and notional limits, at market.
    send(4, "close_symbol_position", close("AAPL"));
    EXPECT_EQ(reply(4)["ok"], true) << reply(4).dump();
    EXPECT_TRUE(host_holds("AAPL", 0));
    EXPECT_EQ(platform_position("AAPL"), 0);
}

// The loss lock-out and the limits in force are the day's, not the process's: a restart keeps
// the lock-out, a limit loosened by hand in the file waits for the next day, a tighter one
// applies at once.
TEST_F(ClosesAndLimitsTest, RestartsAndHandEditsKeepTheDaysLimits) {
    connect_dxtrade("", "max_daily_loss = 500\n");
    sim("quote", {{"symbol", "TSLA"}, {"bid", 245.0}, {"ask", 245.1}, {"last", 245.05}});
    send(2, "place_order", limit("TSLA", "BUY", 100, 245.1));
    ASSERT_EQ(reply(2)["ok"], true) << reply(2).dump();
    ASSERT_TRUE(host_holds("TSLA", 100));
    sim("quote", {{"symbol", "TSLA"}, {"bid", 239.0}, {"ask", 239.1}, {"last", 239.0}});
    ASSERT_TRUE(next_event_where("risk-status", [](const Json& p) {
                    return p["loss_reached"] == true;
                }).is_object());
    // Recovered, and the host restarted with the file loosened by hand and a new limit.
    sim("quote", {{"symbol", "TSLA"}, {"bid", 250.0}, {"ask", 250.1}, {"last", 250.0}});
    restart_host(std::string(kDxtradeConfig) +
                 "[risk]\nmax_daily_loss = 5000\nmax_order_shares = 10\n");
    const std::string lockout = "Day loss reached max_daily_loss 500: only orders that reduce a "
                                "position are allowed until the next New York day";
    send(3, "place_order", limit("TSLA", "BUY", 1, 250.1));
    EXPECT_EQ(reply(3).value("error", ""), lockout);
    send(4, "place_order", limit("TSLA", "BUY", 20, 250.1));
    EXPECT_EQ(reply(4).value("error", ""), "Order of 20 shares exceeds max_order_shares 10");
    send(5, "close_symbol_position", close("TSLA", 250.0, 0.5));
    EXPECT_EQ(reply(5)["ok"], true) << reply(5).dump();
    send(6, "get_risk");
    Json risk = reply(6)["result"];
    EXPECT_EQ(risk["limits"]["max_daily_loss"], 500.0) << risk.dump();
    EXPECT_EQ(risk["limits"]["max_order_shares"], 10.0);
    EXPECT_EQ(risk["pending"]["max_daily_loss"], 5000.0);
    EXPECT_EQ(risk["loss_reached"], true);
}

// A position without a price leaves the day's P&L unknown: shown as unknown, and with a loss
// limit set only reductions pass until it is known.
TEST_F(ClosesAndLimitsTest, UnknownPnlRefusesAddingOnly) {
    start({"dxtrade", "--mode", "scripted", "--port", "0", "--username", "trader", "--password",
           "secret", "--accounts", "PAPER1:paper", "--positions", "GME:100"},
          std::string(kDxtradeConfig) + "[risk]\nmax_daily_loss = 500\n");
    sim("respond", {{"path", "/api/marketdata"}, {"status", 500}, {"body", "{}"}});
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true) << reply(1).dump();
    Json unknown = next_event_where("position-pnl",
                                    [](const Json& p) { return p["total_unrealized"].is_null(); });
    ASSERT_TRUE(unknown.is_object());
    send(2, "place_order", limit("MSFT", "BUY", 1, 1.0));
    EXPECT_EQ(reply(2).value("error", ""), "Day P&L unknown: no price for GME");
    send(3, "get_risk");
    EXPECT_EQ(reply(3)["result"]["day_pnl"], nullptr);
    EXPECT_EQ(reply(3)["result"]["unpriced"], Json::array({"GME"}));
    send(4, "place_order", limit("GME", "SELL", 10, 1000.0));
    EXPECT_EQ(reply(4)["ok"], true) << reply(4).dump();
}

// On IBKR too: a double-click's second close finds nothing left, and the position never goes
// short, however the gateway orders its status, execution and position messages. The gateway's
// book already holds a resting SELL 50 AAPL: a close takes only the other 50.
TEST_F(ClosesAndLimitsTest, IbkrSecondCloseFindsNothingLeft) {
    start({"tws", "--port", "0", "--accounts", "DU111"}, kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true) << reply(1).dump();
    send(2, "close_symbol_position", close("AAPL"));
    send(3, "close_symbol_position", close("AAPL"));
    std::multiset<std::string> answers = {reply(2).value("error", ""), reply(3).value("error", "")};
    // The second hears of the first in flight, or of the position it already made.
    EXPECT_EQ(answers.count(""), 1u);
    EXPECT_THAT(*answers.rbegin(),
                ::testing::AnyOf(std::string("Nothing left to close: 100 AAPL already closing"),
                                 std::string("Nothing left to close: 50 AAPL already closing")));
    EXPECT_TRUE(host_holds("AAPL", 50));
    send(4, "close_symbol_position", close("AAPL"));
    EXPECT_EQ(reply(4).value("error", ""), "Nothing left to close: 50 AAPL already closing");
}

// ---- the order path as attacked: each of these once broke it ----

// Commands by their own ids, and waits on what the state shows.
class OrderPathTest : public ClosesAndLimitsTest {
protected:
    // One command and its reply, under an id of its own.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        int id = ++m_next_id;
        send(id, cmd, args);
        return reply(id);
    }
    // Waits until the host's state satisfies `wanted` (the current one, else a later update).
    template <class Predicate>
    bool state_shows(Predicate wanted) {
        if (wanted(call("get_state")["result"]["state"]))
            return true;
        return next_event_where("state-update", [&](const Json& p) { return wanted(p["state"]); })
            .is_object();
    }
    static auto order_in(const std::string& id, std::set<std::string> statuses) {
        return [id, statuses](const Json& state) {
            for (const auto& o : state["orders"])
                if (o["orderId"] == id && statuses.contains(o.value("status", "")))
                    return true;
            return false;
        };
    }
    static std::string order_id_of(const Json& placed) {
        Json reply = Json::parse(placed.value("result", "{}"));
        return reply.contains("orderId") ? reply["orderId"].dump() : std::string();
    }
    static Json market(const char* symbol, const char* side, double quantity) {
        return Json{{"symbol", symbol},     {"side", side},     {"orderType", "MARKET"},
                    {"quantity", quantity}, {"price", nullptr}, {"tif", "DAY"}};
    }
    int m_next_id = 1000;
};

// A resting close counts once, whether the platform's ORDERS push or its answer naming the order
// comes first (a race that a few rounds meet): half closing shows 50, and the other half can
// still be closed.
TEST_F(OrderPathTest, AListedCloseCountsOnce) {
    connect_dxtrade("AAPL:100");
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        Json half = call("close_symbol_position", close("AAPL", 50.0, 0.5)); // rests
        ASSERT_EQ(half["ok"], true) << half.dump();
        std::string id = order_id_of(half);
        ASSERT_TRUE(state_shows(order_in(id, {"WORKING"})));
        EXPECT_EQ(call("get_position_closing")["result"]["symbols"]["AAPL"], 50.0);
        Json other = call("close_symbol_position", close("AAPL", 50.0, 0.5));
        EXPECT_EQ(other["ok"], true) << other.dump();
        for (const std::string& working : {id, order_id_of(other)}) {
            if (working.empty())
                continue;
            ASSERT_EQ(call("cancel_order", {{"orderChainId", working}})["ok"], true);
            ASSERT_TRUE(state_shows(order_in(working, {"CANCELED", "CANCELLED"})));
        }
    }
}

// An option of the TWS gateway's second account is named by its label ("AAPL 16 Jan 26 200 C").
// The page sends a close with the symbol upper-cased: the host takes the account's spelling, so
// the option is closed and sold by its contract.
TEST_F(OrderPathTest, IbkrOptionClosesAndSellsByItsContract) {
    start({"tws", "--port", "0", "--accounts", "DU111,U222"},
          std::string(kIbkrConfig) + "[account]\nid = \"U222\"\nallow_live = true\n");
    ASSERT_EQ(call("connect")["ok"], true);
    const std::string label = "AAPL 16 Jan 26 200 C";
    auto option_held = [&](double quantity) {
        return [&, quantity](const Json& state) {
            for (const auto& p : state["positions"])
                if (p["symbol"] == label)
                    return p["quantity"] == quantity;
            return quantity == 0;
        };
    };
    ASSERT_TRUE(state_shows(option_held(2)));
    // As the Close button and the close keys send it (positions.js upper-cases the symbol).
    Json half = call("close_symbol_position",
                     {{"symbol", "AAPL 16 JAN 26 200 C"}, {"fraction", 0.5}, {"price", nullptr}});
    EXPECT_EQ(half["ok"], true) << half.dump();
    EXPECT_TRUE(state_shows(option_held(1)));
    Json sell = call("place_order", market(label.c_str(), "SELL", 1));
    ASSERT_EQ(sell["ok"], true) << sell.dump();
    std::string id = sell["result"].get<std::string>().substr(6);
    id = id.substr(0, id.find(' '));
    EXPECT_TRUE(state_shows(order_in(id, {"FILLED", "REJECTED"})));
    EXPECT_TRUE(state_shows(order_in(id, {"FILLED"}))) << "the sell of the option was refused";
}

// End of input drains the journal before the process ends: an order seen while another program
// held the file locked is written once the lock goes, before the exit. Every IBKR order (no
// version of its own) is written once per version, however often the gateway repeats it.
TEST_F(SimIntegrationTest, IbkrEndOfInputDrainsTheJournal) {
    start({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"},
          "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
          "gateway_address = \"127.0.0.1:{port}\"\n[account]\nid = \"DU111\"\n");
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    const auto db_path = m_appdata / "brisklot" / "orders.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
    sqlite3_busy_timeout(other.get(), 30'000);
    auto rows = [&] {
        std::vector<std::string> seen;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(other.get(),
                               "SELECT order_id || ' v' || ifnull(version, 'none') || ' ' || "
                               "status FROM orders ORDER BY order_id, version",
                               -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                seen.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return seen;
    };
    auto has = [&](const std::string& row) {
        auto seen = rows();
        return std::find(seen.begin(), seen.end(), row) != seen.end();
    };
    for (int i = 0; i < 3000 && !has("42 v1 WORKING"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has("42 v1 WORKING")) << ::testing::PrintToString(rows());

    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    send(2, "place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", 5},
          {"price", 1.0},
          {"tif", "DAY"}});
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    std::string text = placed["result"];
    std::string order_id = text.substr(6, text.size() - 6 - 10);
    ASSERT_TRUE(next_event_where("state-update", [&](const Json& payload) {
                    for (const auto& o : payload["state"]["orders"])
                        if (o["orderId"] == order_id && o["status"] == "WORKING")
                            return true;
                    return false;
                }).is_object());
    // The book read again repeats both orders: no new version.
    send(3, "refresh");
    ASSERT_EQ(reply(3)["ok"], true);

    m_host->close_input();
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(m_host->wait(), 0);
    // The order's two versions: listed as sent, then working.
    auto all = rows();
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [&](const std::string& row) { return row.rfind(order_id + " ", 0) == 0; }),
        2)
        << ::testing::PrintToString(all);
    EXPECT_TRUE(has(order_id + " v1 PENDING_NEW")) << ::testing::PrintToString(all);
    EXPECT_TRUE(has(order_id + " v2 WORKING")) << ::testing::PrintToString(all);
    // The seeded order 42 has one version however often the book was read; no row lacks one.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& row) { return row.rfind("42 ", 0) == 0; }),
              1)
        << ::testing::PrintToString(all);
    for (const auto& row : all)
        EXPECT_EQ(row.find(" vnone "), std::string::npos) << row;
}
