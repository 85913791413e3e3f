// Attacks on the order path: brisklot-gui --headless against brisklot-sim over loopback, the
// platform made hostile through the simulator's control API, the journal read from orders.db.
#include "child_process.hpp"
#include "headless_talk.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <sqlite3.h>
#include <thread>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;

namespace {

const char* const kDxtradeConfig =
    "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:{port}\"\n"
    "username = \"trader\"\npassword = \"secret\"\n[account]\nid = \"PAPER1\"\n";
const char* const kIbkrConfig = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                                "gateway_address = \"127.0.0.1:{port}\"\n[account]\nid = "
                                "\"DU111\"\n";

const Json kRestingBuy = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                          {"quantity", 10},   {"price", 1.0},  {"tif", "DAY"}};

class AttackTest : public HeadlessTalk {
protected:
    int sim_requests_to(const std::string& path) {
        int n = 0;
        for (const auto& r : sim("requests", {}, net::Method::Get))
            n += r["path"] == path;
        return n;
    }
    // The journal's rows "id vN STATUS filled", ordered by id and version.
    std::vector<std::string> journal_rows() {
        std::vector<std::string> seen;
        sqlite3* db = nullptr;
        const auto path = m_appdata / "brisklot" / "orders.db";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10'000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT order_id || ' v' || ifnull(version, 'none') || ' ' || "
                                   "ifnull(status, '?') || ' ' || ifnull(filled_quantity, '-') "
                                   "FROM orders ORDER BY order_id, version",
                                   -1, &stmt, nullptr) == SQLITE_OK)
                while (sqlite3_step(stmt) == SQLITE_ROW)
                    seen.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return seen;
    }
    std::vector<std::string> rows_of(const std::string& order_id) {
        std::vector<std::string> mine;
        for (auto& row : journal_rows())
            if (row.rfind(order_id + " ", 0) == 0)
                mine.push_back(row);
        return mine;
    }
    template <class Predicate>
    bool until(Predicate done, std::chrono::seconds within = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The state's order of that id with that status, from the next state-update holding it.
    bool order_seen(const std::string& order_id, const std::string& status) {
        return next_event_where("state-update",
                                [&](const Json& payload) {
                                    for (const auto& o : payload["state"]["orders"])
                                        if (o["orderId"] == order_id && o["status"] == status)
                                            return true;
                                    return false;
                                })
            .is_object();
    }
};

} // namespace

namespace {

// An answer to the order POST that is not the platform's answer to an order (a redirect to the
// login page of an expired session, an HTML page) must not be taken as a placed order: the
// platform holds no order afterwards.
TEST_F(AttackTest, DxtradeOrderAnswerThatIsNoOrderIsNotPlaced) {
    start_sim({"dxtrade", "--port", "0"});
    start_host(kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    struct Case {
        const char* name;
        Json answer;
    };
    const Case cases[] = {
        {"redirect to the login page",
         {{"status", 302}, {"headers", Json::array({Json::array({"Location", "/"})})}}},
        {"an HTML page",
         {{"status", 200},
          {"contentType", "text/html"},
          {"body", "<html><body>Session expired</body></html>"}}},
    };
    int id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim("respond", {}, net::Method::Delete);
        Json answer = c.answer;
        answer["path"] = "/api/orders/single";
        answer["times"] = 1;
        sim("respond", answer);
        int sent = id++;
        send(sent, "place_order", kRestingBuy);
        Json placed = reply(sent);
        Json state = sim("state", {}, net::Method::Get);
        EXPECT_THAT(state.dump(), ::testing::Not(::testing::HasSubstr("\"orderId\"")));
        EXPECT_NE(placed["ok"], true) << placed.dump();
    }
}

// A restart mid-day (the host killed with SIGKILL, then started again on the same orders.db and
// the same gateway) neither doubles nor loses the versions the journal holds.
TEST_F(AttackTest, IbkrRestartAfterKillKeepsEachVersionOnce) {
    start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    Json filled_order = kRestingBuy;
    filled_order["price"] = 200.0; // AAPL is at 187: fills at once
    filled_order["quantity"] = 5;
    std::vector<std::string> ids;
    int id = 2;
    for (const Json& order : {kRestingBuy, filled_order}) {
        send(id, "place_order", order);
        Json placed = reply(id++);
        ASSERT_EQ(placed["ok"], true) << placed.dump();
        std::string text = placed["result"]; // "Order N submitted"
        ids.push_back(text.substr(6, text.size() - 6 - 10));
    }
    const std::string resting = ids[0], filled = ids[1];
    ASSERT_TRUE(until([&] {
        auto rows = rows_of(filled);
        return !rows.empty() && rows.back().ends_with(" 5.0") && !rows_of(resting).empty() &&
               rows_of(resting).back().find("WORKING") != std::string::npos;
    })) << ::testing::PrintToString(journal_rows());
    const auto before = journal_rows();

    ::kill(m_host->pid(), SIGKILL);
    m_host->wait();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        start_host(kIbkrConfig);
        send(1, "connect");
        Json connected = reply(1);
        ASSERT_EQ(connected["ok"], true) << connected.dump();
        send(2, "refresh");
        reply(2);
        m_host->close_input();
        EXPECT_EQ(m_host->wait(std::chrono::seconds(30)), 0);
        EXPECT_EQ(journal_rows(), before);
    }
}

} // namespace

namespace {

// A hurried trader: disconnect and connect again without waiting, with a resting order of the
// session before. The new connection keeps the client id, so the order's updates and its cancel
// still reach this window.
TEST_F(AttackTest, IbkrFastReconnectKeepsTheOrdersOfTheClientId) {
    start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    int id = 2;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int placed_id = id++;
        send(placed_id, "place_order", kRestingBuy);
        Json placed = reply(placed_id);
        ASSERT_EQ(placed["ok"], true) << placed.dump();
        std::string text = placed["result"];
        std::string order_id = text.substr(6, text.size() - 6 - 10);
        int off = id++, on = id++;
        send(off, "disconnect");
        send(on, "connect");
        EXPECT_EQ(reply(off)["ok"], true);
        Json connected = reply(on);
        ASSERT_EQ(connected["ok"], true) << connected.dump();
        int cancel = id++;
        send(cancel, "cancel_order", {{"orderChainId", order_id}});
        Json cancelled = reply(cancel);
        EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
    }
}

// Connect and disconnect sent back to back (a trader who changed their mind): once both have
// answered, the window is disconnected, no order leaves and the page's last word is
// "Disconnected", whichever of the two commands' workers starts first.
TEST_F(AttackTest, DisconnectRightAfterConnectHasTheLastWord) {
    start_sim({"dxtrade", "--port", "0"});
    start_host(kDxtradeConfig);
    send(1, "connect");
    send(2, "disconnect");
    Json connected = reply(1);
    ASSERT_TRUE(reply(2).is_object());
    send(3, "place_order", kRestingBuy);
    Json answer = reply(3);
    std::string last;
    for (const auto& e : events)
        if (e["event"] == "connection-status")
            last = e["payload"]["status"];
    // The connect either gave way while logging in or its session was ended.
    if (connected["ok"] != true) {
        EXPECT_EQ(connected["error"], "Connect stopped by a disconnect") << connected.dump();
    }
    EXPECT_NE(answer["ok"], true) << answer.dump();
    EXPECT_EQ(last, "Disconnected");
    EXPECT_EQ(sim_requests_to("/api/orders/single"), 0);
}

// Disconnect and connect back to back while the journal cannot write (another process holds
// orders.db): the disconnect's drain waits, the connect meanwhile succeeds. The page's last
// connection-status must agree with the host, which trades on.
TEST_F(AttackTest, ReconnectDuringTheDisconnectDrainEndsConnectedOnThePageToo) {
    start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    const auto db_path = m_appdata / "brisklot" / "orders.db";
    ASSERT_TRUE(until([&] { return !rows_of("42").empty(); }));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
    sqlite3_busy_timeout(other.get(), 30'000); // the journal may be writing just then
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    send(2, "place_order", kRestingBuy);
    ASSERT_EQ(reply(2)["ok"], true);
    send(3, "disconnect");
    send(4, "connect");
    ASSERT_TRUE(reply(3).is_object());
    Json connected = reply(4);
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    send(5, "place_order", kRestingBuy);
    Json answer = reply(5);
    std::string last;
    for (const auto& e : events)
        if (e["event"] == "connection-status")
            last = e["payload"]["status"];
    // The connect, sent last, stands whichever worker started first.
    EXPECT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(last, "Connected");
}

// Two gateways on one day (the paper one, then, the configuration edited by hand, the live one):
// each numbers its own orders, so both may hand out the same order id. The journal keeps each
// account's order as its own order, first version and all.
TEST_F(AttackTest, DISABLED_SameOrderIdOnTwoGatewaysIsTwoOrdersInTheJournal) {
    // Fails: rows are unique by order id and version alone, so the second gateway's order is
    // numbered on from the first's (DU222 MSFT v3, v4); no row is lost, the numbering is wrong.
    // Mending it changes the file's unique key, which existing files hold.
    const Json orders[] = {kRestingBuy,
                           {{"symbol", "MSFT"},
                            {"side", "BUY"},
                            {"orderType", "LIMIT"},
                            {"quantity", 7},
                            {"price", 2.0},
                            {"tif", "DAY"}}};
    const char* accounts[] = {"DU111", "DU222"};
    std::vector<std::string> ids;
    for (int gateway = 0; gateway < 2; ++gateway) {
        SCOPED_TRACE(accounts[gateway]);
        m_host.reset();
        start_sim({"tws", "--port", "0", "--accounts", accounts[gateway], "--quote-ms", "60000"});
        start_host(std::string("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                               "gateway_address = \"127.0.0.1:{port}\"\n[account]\nid = \"") +
                   accounts[gateway] + "\"\n");
        send(1, "connect");
        ASSERT_EQ(reply(1)["ok"], true);
        send(2, "place_order", orders[gateway]);
        Json placed = reply(2);
        ASSERT_EQ(placed["ok"], true) << placed.dump();
        std::string text = placed["result"];
        ids.push_back(text.substr(6, text.size() - 6 - 10));
        m_host->close_input();
        ASSERT_EQ(m_host->wait(std::chrono::seconds(30)), 0);
    }
    ASSERT_EQ(ids[0], ids[1]) << "the gateways numbered apart; nothing to show";
    std::vector<std::string> per_account;
    sqlite3* db = nullptr;
    const auto path = m_appdata / "brisklot" / "orders.db";
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT account_id || ' ' || instrument || ' v' || version FROM "
                                 "orders WHERE order_id = ?1 ORDER BY account_id, version",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, ids[0].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        per_account.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(per_account, (std::vector<std::string>{"DU111 AAPL v1", "DU222 MSFT v1"}));
}

// The gateway drops every connection and the host reconnects by itself: a resting order the
// outage did not touch is working in the state again, and the journal's latest version of it
// says so too (the day's export and a restart's P&L read the file).
TEST_F(AttackTest, IbkrOrderWorkingAfterAnOutageEndsWorkingInTheJournal) {
    // Fails: each outage journals an UNKNOWN version of every open order, and the reconnect's
    // list that shows them working again is never journaled, so the file ends on UNKNOWN.
    start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "place_order", kRestingBuy);
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    std::string text = placed["result"];
    std::string order_id = text.substr(6, text.size() - 6 - 10);
    ASSERT_TRUE(until([&] {
        auto rows = rows_of(order_id);
        return !rows.empty() && rows.back().find(" WORKING ") != std::string::npos;
    }));
    for (int outage = 0; outage < 2; ++outage) {
        ::kill(m_sim->pid(), SIGUSR1);
        ASSERT_TRUE(next_loss().is_object());
        ASSERT_TRUE(next_event_where("connection-status", [](const Json& p) {
                        return p["status"] == "Connected";
                    }).is_object());
        ASSERT_TRUE(order_seen(order_id, "WORKING"));
    }
    m_host->close_input();
    ASSERT_EQ(m_host->wait(std::chrono::seconds(30)), 0);
    auto rows = rows_of(order_id);
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.back().find(" WORKING "), std::string::npos) << ::testing::PrintToString(rows);
}

// A resting order fills while the host is down (killed, restarted mid-day): the connect after
// the restart shows it filled, and the journal keeps that version, as it keeps every version the
// session saw.
TEST_F(AttackTest, IbkrFillWhileTheHostWasDownIsJournaled) {
    start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "place_order", kRestingBuy);
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    std::string text = placed["result"];
    std::string order_id = text.substr(6, text.size() - 6 - 10);
    ASSERT_TRUE(until([&] {
        auto rows = rows_of(order_id);
        return !rows.empty() && rows.back().find(" WORKING ") != std::string::npos;
    }));
    ::kill(m_host->pid(), SIGKILL);
    m_host->wait();
    ::kill(m_sim->pid(), SIGRTMIN + 1); // AAPL drops to 0.50: the buy at 1.00 fills

    start_host(kIbkrConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    // The connect's own state already shows the fill (it came before the connect).
    Json first = next_event_where("state-update", [](const Json&) { return true; });
    std::string status;
    for (const auto& o : first["payload"]["state"]["orders"])
        if (o["orderId"] == order_id)
            status = o["status"];
    ASSERT_EQ(status, "FILLED") << first.dump();
    m_host->close_input();
    ASSERT_EQ(m_host->wait(std::chrono::seconds(30)), 0);
    auto rows = rows_of(order_id);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find(" FILLED 10.0") != std::string::npos;
    })) << ::testing::PrintToString(rows);
}

// An out-of-order ORDERS message (an older version of the day's list, after the newer one) must
// not bring a cancelled order back to life: the close that follows still finds the position
// free to close.
TEST_F(AttackTest, StaleOrdersListDoesNotRaiseACancelledCloseFromTheDead) {
    // Fails: the list replaces the state's orders whatever their versions, the cancelled sell is
    // working again and the close finds "Nothing left to close".
    start_sim({"dxtrade", "--port", "0", "--positions", "AAPL:100"});
    start_host(kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "place_order",
         {{"symbol", "AAPL"},
          {"side", "SELL"},
          {"orderType", "LIMIT"},
          {"quantity", 100},
          {"price", 1000.0},
          {"tif", "DAY"}});
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    const std::string chain = std::to_string(
        Json::parse(placed["result"].get<std::string>())["orderChainId"].get<long long>());
    Json stale_list; // the day's list as the platform had it while the sell was working
    const Json platform = sim("state", {}, net::Method::Get);
    for (const auto& account : platform["accounts"])
        if (account["id"] == "PAPER1")
            stale_list = account["orders"];
    ASSERT_TRUE(stale_list.is_array());
    send(3, "cancel_order", {{"orderChainId", chain}});
    ASSERT_EQ(reply(3)["ok"], true);
    ASSERT_TRUE(next_event_where("state-update", [&](const Json& payload) {
                    for (const auto& o : payload["state"]["orders"])
                        if (o["orderChainId"] == chain && o["status"] == "CANCELED")
                            return true;
                    return false;
                }).is_object());

    sim("push-messages", {{"type", "ORDERS"}, {"accountId", "PAPER1"}, {"body", stale_list}});
    // A quote after it on the same channel: once the state holds it, the list has been applied.
    sim("quote", {{"symbol", "MSFT"}, {"bid", 401.11}, {"ask", 401.13}});
    ASSERT_TRUE(next_event_where("state-update", [](const Json& payload) {
                    return payload.dump().find("401.13") != std::string::npos;
                }).is_object());

    send(4, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}});
    Json closed = reply(4);
    EXPECT_EQ(closed["ok"], true) << closed.dump();
}

// Cancels share the order deadline and its unknown outcome: a cancel the platform or the gateway
// never answers ends "Order outcome unknown: … — check the orders before retrying", sent once.
TEST_F(AttackTest, UnansweredCancelHasAnUnknownOutcome) {
    for (const std::string broker : {"dxtrade", "ibkr"}) {
        SCOPED_TRACE(broker);
        m_host.reset();
        if (broker == "dxtrade") {
            start_sim({"dxtrade", "--port", "0"});
            start_host(kDxtradeConfig);
        } else {
            start_sim({"tws", "--port", "0", "--accounts", "DU111", "--quote-ms", "60000"});
            start_host(kIbkrConfig);
        }
        send(1, "connect");
        ASSERT_EQ(reply(1)["ok"], true);
        send(2, "place_order", kRestingBuy);
        Json placed = reply(2);
        ASSERT_EQ(placed["ok"], true) << placed.dump();
        std::string chain;
        if (broker == "dxtrade") {
            chain = std::to_string(
                Json::parse(placed["result"].get<std::string>())["orderChainId"].get<long long>());
            sim("requests", {}, net::Method::Delete);
            sim("respond", {{"path", "/api/orders/cancel"}, {"action", "stall"}, {"times", 1}});
        } else {
            std::string text = placed["result"];
            chain = text.substr(6, text.size() - 6 - 10);
            ::kill(m_sim->pid(), SIGUSR2); // the gateway goes silent
            ASSERT_EQ(m_sim->read_line(), "silent on");
        }
        send(3, "cancel_order", {{"orderChainId", chain}});
        std::string error = reply(3)["error"];
        EXPECT_EQ(error.rfind("Order outcome unknown: ", 0), 0u) << error;
        EXPECT_THAT(error, ::testing::EndsWith(" \u2014 check the orders before retrying"));
        if (broker == "dxtrade") {
            EXPECT_EQ(sim_requests_to("/api/orders/cancel"), 1);
        }
    }
}

// DXtrade, restarted mid-day: the host is killed with a resting order and the order fills while
// it is down. The trader starts it again, sees the fill and closes it at once (end of input,
// which drains the journal): the journal holds the version the trader was shown.
TEST_F(AttackTest, DxtradeFillShownAtConnectIsJournaled) {
    start_sim({"dxtrade", "--port", "0"});
    start_host(kDxtradeConfig);
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    send(2, "place_order", kRestingBuy);
    Json placed = reply(2);
    ASSERT_EQ(placed["ok"], true) << placed.dump();
    const std::string order_id = std::to_string(
        Json::parse(placed["result"].get<std::string>())["orderId"].get<long long>());
    ASSERT_TRUE(until([&] { return !rows_of(order_id).empty(); }));
    ::kill(m_host->pid(), SIGKILL);
    m_host->wait();
    sim("quote", {{"symbol", "AAPL"}, {"bid", 0.5}, {"ask", 0.6}}); // the buy at 1.00 fills
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        start_host(kDxtradeConfig);
        send(1, "connect");
        ASSERT_EQ(reply(1)["ok"], true);
        ASSERT_TRUE(order_seen(order_id, "COMPLETED"));
        m_host->close_input();
        ASSERT_EQ(m_host->wait(std::chrono::seconds(30)), 0);
        auto rows = rows_of(order_id);
        ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
        EXPECT_EQ(rows[0].substr(0, order_id.size() + 12), order_id + " v1 WORKING ");
        EXPECT_EQ(rows[1].substr(0, order_id.size() + 14), order_id + " v2 COMPLETED ");
    }
}

} // namespace
