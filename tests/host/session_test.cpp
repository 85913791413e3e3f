// The broker session with a fake connector: connect and its events, the live-account check of
// switch_account, the event pump (debug lines, locate events, stopping), the refresh window and
// the one journal of the process across sessions.
#include "host_fixture.hpp"
#include "util/debug_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <gmock/gmock.h>
#include <memory>
#include <sqlite3.h>
#include <thread>

using namespace brisklot;
using namespace brisklot::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Debug lines are part of what these tests check; the switch is read once per process.
const bool kDebugOn = [] {
    return ::setenv("BRISKLOT_DEBUG", "1", 1) == 0;
}();

class SessionTest : public HostFixture {};

// 2026-12-15 00:00 America/New_York (EST, UTC-5) = 05:00Z.
constexpr std::int64_t kDec15MidnightNy = 1'765'774'800'000;
constexpr std::int64_t kHour = 3'600'000;

TEST_F(SessionTest, ConnectWithoutConfigFailsAndEmitsNothing) {
    auto done = host.connect();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No config loaded. Press Escape to configure.");
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(connected_with);
}

TEST_F(SessionTest, ConnectFailureLeavesHostStateUntouched) {
    *host_state.config.lock() = test_config();
    connect_error = BrokerError::http("Couldn't connect to server");
    auto done = host.connect();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Connection failed: HTTP error: Couldn't connect to server");
    EXPECT_FALSE(host_state.connected);
    EXPECT_FALSE(*host_state.broker.lock());
    EXPECT_FALSE(*host_state.state.lock());
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(SessionTest, ConnectorIsChosenByBrokerType) {
    Config config = test_config();
    config.broker.broker_type = "ibkr";
    bool ibkr_called = false;
    ConnectorTable table{{"ibkr",
                          [&](const Config&) -> ConnectResult {
                              ibkr_called = true;
                              return Err(BrokerError::config("IBKR client disconnected"));
                          }},
                         {"dxtrade", [](const Config&) -> ConnectResult {
                              return Err(BrokerError::config("wrong connector"));
                          }}};
    HostState state(config);
    Host other(state, sink, pool, table);
    auto done = other.connect();
    ASSERT_FALSE(done);
    EXPECT_TRUE(ibkr_called);
    EXPECT_EQ(done.error(), "Connection failed: config error: IBKR client disconnected");
}

TEST_F(SessionTest, ConnectorThatThrowsIsATaskJoinError) {
    HostState state(test_config());
    Host other(state, sink, pool, {{"dxtrade", [](const Config&) -> ConnectResult {
                                        throw std::runtime_error("boom");
                                    }}});
    auto done = other.connect();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Task join error: task panicked: boom");
    EXPECT_FALSE(*state.broker.lock());
}

TEST_F(SessionTest, ConnectEmitsStatusThenInitialStateThenRefresh) {
    next_state.orders = {order("old")};
    broker->orders_result = [] {
        return BrokerResult<std::optional<std::vector<Order>>>(
            std::vector<Order>{order("o1"), order("o2")});
    };
    connect_session();
    ASSERT_TRUE(sink.wait_for(5)); // each state with orders is followed by its order-history

    auto events = sink.events();
    EXPECT_EQ(events[0].name, "connection-status");
    EXPECT_EQ(events[0].text, R"({"connected":true,"account":"A1","status":"Connected"})");
    EXPECT_EQ(events[1].name, "state-update");
    ASSERT_EQ(events[1].payload["state"]["orders"].size(), 1u);
    EXPECT_EQ(events[1].payload["state"]["orders"][0]["orderId"], "old");
    EXPECT_EQ(events[2].name, "order-history");
    EXPECT_EQ(events[2].payload["account"], "A1");
    EXPECT_EQ(events[2].payload["orders"][0]["orderId"], "old");
    EXPECT_EQ(events[3].name, "state-update");
    EXPECT_EQ(events[3].payload["state"]["orders"].size(), 2u);
    EXPECT_EQ(events[4].name, "order-history");
    EXPECT_EQ(events[4].payload["orders"].size(), 2u);
    EXPECT_TRUE(host_state.connected);

    // The connect's orders, then the refresh's, went to the journal, next to config.toml.
    EXPECT_EQ(journal_path, appdata() / "brisklot" / "orders.db");
    for (std::size_t size : {1u, 2u}) {
        auto message = journal_messages.try_recv();
        ASSERT_TRUE(message);
        auto* batch = std::get_if<JournalBatch>(&*message);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->account_id, "A1");
        EXPECT_EQ(batch->orders.size(), size);
    }

    // Orders from the stream are journaled and shown.
    updates.send(update::Orders{"A1", {order("o3")}});
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& seen) {
        return std::count_if(seen.begin(), seen.end(),
                             [](const Event& e) { return e.name == "state-update"; }) >= 3;
    }));
    EXPECT_EQ(sink.named("state-update")[2].payload["state"]["orders"][0]["orderId"], "o3");
    auto message = journal_messages.try_recv();
    ASSERT_TRUE(message && std::holds_alternative<JournalBatch>(*message));
}

// A journal that cannot save tells the page; closing the window waits for the journal's drain,
// which leaves the journal running.
TEST_F(SessionTest, JournalWarningsReachThePageAndCloseDrainsTheJournal) {
    connect_session();
    while (journal_messages.try_recv()) {
    }
    ASSERT_TRUE(journal_warn);
    journal_warn("Order journal: disk I/O error");
    auto warnings = sink.named("journal-warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, R"({"message":"Order journal: disk I/O error"})");

    // The journal answers the drain once done; close_window waits for that, not for its 3 s.
    auto before = answering_drain([this] { run_ok("close_window"); });
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(*host_state.journal.lock());
}

// A disconnect drains the journal and keeps it: the next connect uses the same one.
TEST_F(SessionTest, DisconnectDrainsJournalClearsBrokerAndKeepsState) {
    connect_session();
    while (journal_messages.try_recv()) {
    }
    sink.clear();
    EXPECT_TRUE(disconnect_host().empty());
    EXPECT_THAT(broker->recorded(), ::testing::Contains("disconnect"));
    EXPECT_FALSE(*host_state.broker.lock());
    EXPECT_FALSE(host_state.connected);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, R"({"connected":false,"account":null,"status":"Disconnected"})");
    EXPECT_TRUE(*host_state.journal.lock());
    journal_path.clear();

    Json state = run_ok("get_state");
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["account"], "A1");
    EXPECT_EQ(state["state"]["current_account"]["id"], "A1");
    EXPECT_EQ(current_account_id(*host_state.state.lock()), "A1");

    connect_session();
    EXPECT_TRUE(journal_path.empty()) << "a second journal was started";
    updates.send(update::Orders{"A1", {order("after")}});
    RecvStatus status;
    auto message = journal_messages.recv_for(std::chrono::seconds(10), status);
    ASSERT_TRUE(message && std::holds_alternative<JournalBatch>(*message));
}

TEST_F(SessionTest, DisconnectWithoutSessionStillReportsDisconnected) {
    disconnect_host();
    auto events = sink.named("connection-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["connected"], false);
    EXPECT_EQ(current_account_id(*host_state.state.lock()), std::nullopt);
}

TEST_F(SessionTest, SwitchAccountBeforeAnySession) {
    *host_state.config.lock() = test_config(true);
    EXPECT_EQ(host.switch_account("X").error(), "Not connected");
    *host_state.config.lock() = test_config(false);
    EXPECT_EQ(host.switch_account("X").error(),
              "Blocked: X is a live account (enable Allow Live Accounts in config)");
}

TEST_F(SessionTest, SwitchAccountLiveCheck) {
    struct Case {
        const char* target;
        bool allow_live;
        bool allowed;
    };
    for (Case c : {Case{"A1", false, true}, Case{"L1", false, false}, Case{"L1", true, true},
                   Case{"MISSING", false, false}, Case{"MISSING", true, true}}) {
        SCOPED_TRACE(std::string(c.target) + (c.allow_live ? " allow_live" : ""));
        if (!*host_state.broker.lock())
            connect_session();
        *host_state.config.lock() = test_config(c.allow_live);
        sink.clear();
        auto done = host.switch_account(c.target);
        if (c.allowed) {
            ASSERT_TRUE(done) << done.error();
            auto status = sink.named("connection-status");
            ASSERT_EQ(status.size(), 1u);
            EXPECT_EQ(status[0].payload["account"], c.target);
            EXPECT_EQ(sink.events().back().name, "state-update"); // the refresh
            EXPECT_THAT(broker->recorded(),
                        ::testing::Contains(std::string("switch_account ") + c.target));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), fmt::format("Blocked: {} is a live account (enable Allow Live "
                                                "Accounts in config)",
                                                c.target));
            EXPECT_TRUE(sink.events().empty());
        }
    }
}

TEST_F(SessionTest, SwitchRefusedByBroker) {
    connect_session();
    broker->switch_result = [] {
        return BrokerStatus(Err(BrokerError::http("HTTP 403")));
    };
    testing::internal::CaptureStderr();
    auto done = host.switch_account("A1");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Switch failed: HTTP error: HTTP 403");
    EXPECT_THAT(err, HasSubstr("[gui-switch] switch_account called: target=A1\n"));
    EXPECT_THAT(err, HasSubstr("[gui-switch] switch failed: HTTP error: HTTP 403\n"));
}

TEST_F(SessionTest, PumpDebugLinesAndLocateEvents) {
    connect_session();
    sink.clear();
    testing::internal::CaptureStderr();
    updates.send(update::Heartbeat{});
    updates.send(update::ShortLocateDestinations{{"LOCATE", "MS"}});
    ShortLocateRequest request;
    request.id = "L-1";
    request.symbol = "GME";
    request.requested_quantity = 100;
    updates.send(update::ShortLocateUpdate{request});
    // A description longer than 200 characters is cut.
    updates.send(update::Instruments{{instrument("1", "AAPL", std::string(300, 'x'))}});
    // The last two may share one state-update, when the pump finds both waiting. The changed
    // instruments are told by their borrow status (AAPL's has no such field) after it.
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& events) {
        return events.size() >= 2 && events.back().name == "borrow-status" &&
               events.back().payload.dump() == R"({"statuses":{"AAPL":null}})" &&
               events[events.size() - 2].payload["state"]["instruments"].size() == 1;
    }));
    std::string err = testing::internal::GetCapturedStderr();

    auto events = sink.events();
    events.pop_back();
    ASSERT_GE(events.size(), 3u);
    ASSERT_LE(events.size(), 4u);
    EXPECT_EQ(events[0].name, "short-locate-destinations");
    EXPECT_EQ(events[0].payload.dump(), R"(["LOCATE","MS"])");
    EXPECT_EQ(events[1].name, "short-locate-update");
    EXPECT_EQ(events[1].payload["id"], "L-1");
    EXPECT_EQ(events[2].name, "state-update");
    EXPECT_EQ(events[2].payload["state"]["short_locate_requests"][0]["id"], "L-1");

    EXPECT_THAT(err, HasSubstr("[gui-ws] event=Heartbeat applied=false "
                               "account_before=Some(\"A1\") account_after=Some(\"A1\")\n"));
    EXPECT_THAT(err, HasSubstr("[gui-ws] event=ShortLocateDestinations([\"LOCATE\", \"MS\"]) "
                               "applied=false"));
    EXPECT_THAT(err, HasSubstr("[gui-ws] emitting state-update: account=Some(\"A1\") "
                               "metrics=false positions=0 orders=0\n"));
    auto at = err.find("[gui-ws] event=Instruments");
    ASSERT_NE(at, std::string::npos);
    auto start = at + std::string("[gui-ws] event=").size();
    auto end = err.find(" applied=true", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start, 200u);
}

// A burst already waiting when the pump starts, with a sink slow to take each state: every
// update is handled, in order, but the page gets a handful of whole states, not one per quote.
// Lists folded into one state-update still reach the page: each replaces the state's list, and
// the order-history that follows the batch carries every order they held, the latest version of
// each (an older copy arriving late changes nothing), and nothing twice.
TEST_F(SessionTest, FoldedOrderListsAllReachTheOrderHistory) {
    auto version = [](std::string id, int v, std::string status) {
        Order o = order(std::move(id));
        o.version = v;
        o.status = std::move(status);
        return o;
    };
    waiting_at_start = {
        update::Orders{"A1", {version("a", 1, "WORKING")}},
        update::Orders{"A1", {version("b", 1, "WORKING")}},
        update::Orders{"A1", {version("a", 2, "FILLED"), order("c")}},
        update::Orders{"A1", {version("a", 1, "WORKING")}}, // an older copy, late
        update::Orders{"OTHER", {order("x")}},              // another account's list
    };
    connect_session();
    // Order id → its statuses in the order-history events, in order.
    auto history_of = [](const std::vector<Event>& events) {
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto& e : events)
            if (e.name == "order-history")
                for (const auto& o : e.payload["orders"])
                    seen[o["orderId"]].push_back(o["status"].is_null() ? "" : o["status"]);
        return seen;
    };
    ASSERT_TRUE(sink.wait_until([&](const std::vector<Event>& events) {
        return history_of(events).size() == 3 &&
               std::count_if(events.begin(), events.end(),
                             [](const Event& e) { return e.name == "state-update"; }) >= 3;
    }));
    auto seen = history_of(sink.events());
    EXPECT_EQ(seen["a"], (std::vector<std::string>{"FILLED"}));
    EXPECT_EQ(seen["b"], (std::vector<std::string>{"WORKING"}));
    EXPECT_EQ(seen["c"], (std::vector<std::string>{""}));
    EXPECT_FALSE(seen.contains("x"));
    // The state shows the last list only; a page loaded now gets the whole history.
    auto states = sink.named("state-update");
    EXPECT_EQ(states.back().payload["state"]["orders"].size(), 1u);
    Json all = run_ok("get_order_history");
    EXPECT_EQ(all["account"], "A1");
    std::vector<std::string> ids;
    for (const auto& o : all["orders"])
        ids.push_back(o["orderId"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SessionTest, WaitingBurstIsAppliedInOrderAndShownInFewStates) {
    constexpr int kQuotes = 50'000;
    constexpr int kSymbols = 100;
    auto symbol = [](int i) {
        return fmt::format("S{:03}", i % kSymbols);
    };
    auto locate = [](const char* id, ShortLocateStatus status) {
        ShortLocateRequest request;
        request.id = id;
        request.symbol = "GME";
        request.status = status;
        return request;
    };
    for (int i = 0; i < kQuotes; ++i) {
        switch (i) {
        case 5'000:
            waiting_at_start.push_back(
                update::ShortLocateUpdate{locate("L1", ShortLocateStatus::Pending)});
            break;
        case 10'000:
            waiting_at_start.push_back(update::Orders{"A1", {order("o1")}});
            break;
        case 20'000:
            waiting_at_start.push_back(update::ShortLocateDestinations{{"LOCATE"}});
            waiting_at_start.push_back(update::Heartbeat{});
            break;
        case 25'000:
            waiting_at_start.push_back(
                update::ShortLocateUpdate{locate("L1", ShortLocateStatus::Quoted)});
            break;
        case 30'000:
            waiting_at_start.push_back(update::Orders{"", {order("o2"), order("o3")}});
            break;
        case 45'000:
            waiting_at_start.push_back(
                update::ShortLocateUpdate{locate("L2", ShortLocateStatus::Pending)});
            break;
        }
        // Bids count up, so the last bid of a symbol is the highest it had.
        waiting_at_start.push_back(update::PriceUpdate{
            PriceQuote{symbol(i), double(i), double(i) + 0.5, std::nullopt, std::nullopt}});
    }
    sink.state_update_delay = std::chrono::milliseconds(1);
    testing::internal::CaptureStderr(); // two debug lines per update
    connect_session();
    // The stream closes once drained, which ends the pump (as a lost connection); the
    // disconnect then keeps the host from bringing the session back.
    updates.reset();
    auto lost = [](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [](const Event& e) {
            return e.name == "connection-status" && e.payload["connected"] == false;
        });
    };
    // Draining takes as long as the slow sink makes it: wait in rounds.
    for (int round = 0; round < 30 && !sink.wait_until(lost); ++round) {
    }
    std::vector<JournalMessage> journal_sent = disconnect_host();
    host.wait_for_pumps();
    (void)testing::internal::GetCapturedStderr();

    auto events = sink.events();
    std::vector<std::size_t> states;
    std::vector<Event> locates;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "state-update")
            states.push_back(i);
        else if (events[i].name.starts_with("short-locate"))
            locates.push_back(events[i]);
    }
    // Connect's two (initial state, refresh) and the pump's: far fewer than one per update.
    EXPECT_LE(states.size(), 20u);

    const Json& last = events[states.back()].payload["state"];
    ASSERT_EQ(last["prices"].size(), std::size_t(kSymbols));
    for (int s = 0; s < kSymbols; ++s) {
        const int last_tick = kQuotes - kSymbols + s;
        EXPECT_EQ(last["prices"][symbol(s)]["bid"], double(last_tick)) << symbol(s);
        EXPECT_EQ(last["prices"][symbol(s)]["ask"], double(last_tick) + 0.5) << symbol(s);
    }
    ASSERT_EQ(last["orders"].size(), 2u);
    EXPECT_EQ(last["orders"][0]["orderId"], "o2");
    ASSERT_EQ(last["short_locate_requests"].size(), 2u);
    EXPECT_EQ(last["short_locate_requests"][0]["status"], "QUOTED");
    EXPECT_EQ(last["short_locate_requests"][1]["id"], "L2");

    // Every locate event, in the order of the updates, each before any state that shows it.
    ASSERT_EQ(locates.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"short-locate-update", "PENDING"},
        {"short-locate-destinations", ""},
        {"short-locate-update", "QUOTED"},
        {"short-locate-update", "PENDING"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(locates[i].name, expected[i].first) << i;
        if (!expected[i].second.empty()) {
            EXPECT_EQ(locates[i].payload["status"], expected[i].second) << i;
        }
    }
    auto first_state_with = [&](const std::string& id, const std::string& status) {
        for (std::size_t at : states)
            for (const auto& r : events[at].payload["state"]["short_locate_requests"])
                if (r["id"] == id && r["status"] == status)
                    return at;
        return events.size();
    };
    auto event_index = [&](const std::string& id, const std::string& status) {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].name == "short-locate-update" && events[i].payload["id"] == id &&
                events[i].payload["status"] == status)
                return i;
        return events.size();
    };
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"L1", "PENDING"}, {"L1", "QUOTED"}, {"L2", "PENDING"}};
    for (const auto& [id, status] : shown)
        EXPECT_LT(event_index(id, status), first_state_with(id, status)) << id << " " << status;

    // Every order list went to the journal, in order.
    std::vector<std::pair<std::string, std::size_t>> journaled;
    for (const auto& message : journal_sent)
        if (auto* batch = std::get_if<JournalBatch>(&message))
            journaled.emplace_back(batch->account_id, batch->orders.size());
    EXPECT_EQ(journaled, (std::vector<std::pair<std::string, std::size_t>>{{"A1", 1u}, {"", 2u}}));
}

TEST_F(SessionTest, UpdateForAnotherAccountIsNotEmitted) {
    connect_session();
    sink.clear();
    updates.send(update::Orders{"B9", {order("x")}});
    updates.send(update::PriceUpdate{PriceQuote{"AAPL", 1.0, 2.0, std::nullopt, std::nullopt}});
    ASSERT_TRUE(sink.wait_for(1));
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload["state"]["orders"].empty());
    EXPECT_EQ(events[0].payload["state"]["prices"]["AAPL"]["bid"], 1.0);
}

TEST_F(SessionTest, PumpEndsAtNextUpdateAfterDisconnect) {
    connect_session();
    disconnect_host();
    sink.clear();
    updates.send(update::Orders{"A1", {order("late")}});
    host.wait_for_pumps();
    EXPECT_TRUE(sink.named("state-update").empty());
    EXPECT_TRUE((*host_state.state.lock())->orders.empty());
}

TEST_F(SessionTest, PumpEndsOnSilentStreamAfterDisconnect) {
    connect_session();
    disconnect_host();
    host.wait_for_pumps(); // the stream stays open: only the stop flag ends the pump
    SUCCEED();
}

TEST_F(SessionTest, OldPumpNeverFeedsTheNextSession) {
    connect_session();
    Sender<StateUpdate> old_updates = updates;
    disconnect_host();
    connect_session(); // within the old pump's wait
    sink.clear();
    updates.send(update::Orders{"A1", {order("fresh")}});
    ASSERT_TRUE(sink.wait_for(1));
    old_updates.send(update::Orders{"A1", {order("stale")}});
    old_updates.reset();
    disconnect_host();
    updates.reset();
    host.wait_for_pumps();
    auto state = *host_state.state.lock();
    ASSERT_EQ(state->orders.size(), 1u);
    EXPECT_EQ(state->orders[0].order_id, "fresh");
    for (const auto& e : sink.named("state-update"))
        EXPECT_EQ(e.payload.dump().find("stale"), std::string::npos);
}

TEST(NewYorkMidnight, StartOfTheNewYorkDay) {
    struct Case {
        const char* name;
        std::int64_t now;
        std::int64_t midnight;
    };
    // 2026-07-01 00:00 EDT (UTC-4) = 04:00Z.
    constexpr std::int64_t kJul1MidnightNy = 1'782'878'400'000;
    for (Case c : {Case{"00:30 EST", kDec15MidnightNy + kHour / 2, kDec15MidnightNy},
                   Case{"23:30 EST (next UTC day)", kDec15MidnightNy + 23 * kHour + kHour / 2,
                        kDec15MidnightNy},
                   Case{"00:00 exactly", kDec15MidnightNy, kDec15MidnightNy},
                   Case{"00:30 EDT", kJul1MidnightNy + kHour / 2, kJul1MidnightNy},
                   Case{"23:59 EDT", kJul1MidnightNy + 24 * kHour - 60'000, kJul1MidnightNy}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(new_york_midnight_millis(c.now), c.midnight);
    }
}

TEST_F(SessionTest, RefreshAsksHistoryFromNewYorkMidnight) {
    connect_session();
    for (std::int64_t now :
         {kDec15MidnightNy + kHour / 2, kDec15MidnightNy + 23 * kHour + kHour / 2}) {
        now_millis = now;
        {
            std::lock_guard lock(broker->mutex);
            broker->history_requests.clear();
        }
        host.refresh();
        std::lock_guard lock(broker->mutex);
        ASSERT_EQ(broker->history_requests.size(), 1u);
        EXPECT_EQ(broker->history_requests[0].first, kDec15MidnightNy);
        EXPECT_EQ(broker->history_requests[0].second, now);
    }
}

TEST_F(SessionTest, RefreshKeepsWhatSucceeded) {
    connect_session();
    (void)apply_update(**host_state.state.lock(), update::Positions{"A1", {position("OLD", 1)}});
    broker->positions_result = [] {
        return BrokerResult<std::optional<std::vector<Position>>>(
            Err(BrokerError::http("positions down")));
    };
    broker->orders_result = [] {
        return BrokerResult<std::optional<std::vector<Order>>>(std::vector<Order>{});
    };
    sink.clear();
    testing::internal::CaptureStderr();
    auto outcome = host.refresh();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.text, "Refresh incomplete: positions not answered");
    EXPECT_THAT(err, HasSubstr("[refresh] get_positions failed: HTTP error: positions down\n"));
    auto events = sink.named("state-update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["state"]["positions"].size(), 1u); // not replaced
    EXPECT_TRUE(events[0].payload["state"]["orders"].empty());     // replaced by the empty list
    // An empty list is not journaled.
    EXPECT_FALSE(journal_messages.try_recv());
    // The command says what was missing.
    EXPECT_EQ(run_error("refresh"), "Refresh incomplete: positions not answered");
}

// A connector whose lists come only through its stream (DXtrade's push channel sends them when
// they change) leaves them as they are: a refresh never blanks them.
TEST_F(SessionTest, RefreshLeavesListsTheConnectorDoesNotFetch) {
    connect_session();
    {
        auto state = host_state.state.lock();
        (void)apply_update(**state, update::Positions{"A1", {position("AAPL", 100)}});
        (void)apply_update(**state, update::Orders{"A1", {order("o1")}});
    }
    broker->positions_result = [] {
        return BrokerResult<std::optional<std::vector<Position>>>(std::nullopt);
    };
    broker->orders_result = [] {
        return BrokerResult<std::optional<std::vector<Order>>>(std::nullopt);
    };
    sink.clear();
    testing::internal::CaptureStderr();
    host.refresh();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("[refresh]")));
    auto events = sink.named("state-update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["state"]["positions"].size(), 1u);
    EXPECT_EQ(events[0].payload["state"]["orders"].size(), 1u);
    EXPECT_FALSE(journal_messages.try_recv());
}

TEST_F(SessionTest, RefreshWithoutSessionEmitsNothing) {
    host.refresh();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(run_ok("refresh"), Json());
}

// A stream that ends without a disconnect is a lost connection: said, refused meanwhile, and
// brought back with the page's quote subscriptions.
TEST_F(SessionTest, StreamEndingByItselfIsALossThenAReconnect) {
    connect_session();
    run_ok("subscribe_quotes", {{"symbols", {"AAPL", "MSFT"}}});
    sink.clear();
    updates.reset();
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& events) {
        return events.size() >= 2 && events[1].name == "state-update";
    }));
    auto events = sink.events();
    EXPECT_EQ(events[0].text, "{\"connected\":false,\"account\":\"A1\",\"status\":"
                              "\"Connection lost: the update stream ended\"}");
    EXPECT_EQ(events[1].payload["state"]["connected"], false);
    EXPECT_EQ(events[1].payload["state"]["status"], "Connection lost: the update stream ended");
    EXPECT_EQ(run_error("place_order", {{"symbol", "AAPL"},
                                        {"side", "BUY"},
                                        {"orderType", "MARKET"},
                                        {"quantity", 1},
                                        {"tif", "DAY"}}),
              "Not connected: connection lost, reconnecting");
    EXPECT_TRUE(broker->placed.empty());

    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [](const Event& e) {
            return e.name == "connection-status" && e.payload["connected"] == true;
        });
    }));
    std::vector<std::string> statuses;
    for (const auto& e : sink.named("connection-status"))
        statuses.push_back(e.payload["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connection lost: the update stream ended",
                                                  "Reconnecting (attempt 1)\u2026", "Connected"}));
    auto subscribed = [&] {
        auto calls = broker->recorded();
        return std::count(calls.begin(), calls.end(), "subscribe_quotes AAPL MSFT");
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (subscribed() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(subscribed(), 2);
}

// A disconnect that lands while a reconnect is installing itself (the page slow to take the
// "Connected") has the last word: the page's last connection-status is the disconnected one, no
// state after it looks live, and the host has no broker.
TEST_F(SessionTest, DisconnectDuringTheReconnectHasTheLastWord) {
    connect_session();
    std::atomic<bool> armed{false};
    std::thread disconnecting;
    sink.before_record = [&](std::string_view event, const Json& payload) {
        if (event != kConnectionStatusEvent)
            return;
        if (payload["status"] == "Reconnecting (attempt 1)\u2026") {
            armed = true;
        } else if (payload["connected"] == true && armed.exchange(false)) {
            disconnecting = std::thread([this] { host.disconnect(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    updates.reset(); // the stream ends by itself: a loss, then the reconnect
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [](const Event& e) {
            return e.name == "connection-status" && e.payload["status"] == "Disconnected";
        });
    }));
    disconnecting.join();
    host.wait_for_pumps(); // the reconnect ran on the lost session's pump: nothing emits now
    sink.before_record = nullptr;

    auto events = sink.events();
    auto last_status = std::find_if(events.rbegin(), events.rend(),
                                    [](const Event& e) { return e.name == "connection-status"; });
    ASSERT_NE(last_status, events.rend());
    EXPECT_EQ(last_status->payload["status"], "Disconnected");
    for (auto e = events.rbegin(); e != last_status; ++e) {
        if (e->name == "state-update") {
            EXPECT_NE(e->payload["state"]["connected"], true) << e->text;
        }
    }
    EXPECT_FALSE(host.take_broker());
    EXPECT_FALSE(host_state.connected.load());
}

// The refresh's fetch outlives the session: what it brings is dropped and nothing is emitted.
TEST_F(SessionTest, RefreshFinishingAfterDisconnectEmitsNothing) {
    connect_session();
    std::promise<void> fetching, release;
    auto released = release.get_future().share();
    broker->positions_result = [&fetching, released] {
        fetching.set_value();
        released.wait();
        return BrokerResult<std::optional<std::vector<Position>>>(
            std::vector<Position>{position("LATE", 1)});
    };
    std::thread refreshing([&] { host.refresh(); });
    fetching.get_future().wait();
    disconnect_host();
    sink.clear();
    release.set_value();
    refreshing.join();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE((*host_state.state.lock())->positions.empty());
}

} // namespace

namespace {

Order filled(std::string id, std::string side, std::string effect, double quantity, double price) {
    Order o = order(std::move(id));
    o.order_chain_id = o.order_id;
    o.instrument = "AAPL";
    o.side = std::move(side);
    o.status = "FILLED";
    o.filled_quantity = quantity;
    o.average_price = price;
    o.transaction_time = "2026-12-15T15:00:00Z";
    o.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", std::move(effect), {}, {}, {}, {}, {}, {}}};
    return o;
}

} // namespace

// The day's P&L starts from the journal: a lot bought in an earlier session of the day is there
// for a close in this one. An open position gets its quotes asked for once; it is valued lot by
// lot when the day's lots explain it, at its average cost when they do not.
TEST_F(SessionTest, DaysPnlStartsFromTheJournalAndFollowsTheStream) {
    {
        auto [sender, receiver] = make_channel<JournalMessage>();
        sender.send(JournalBatch{"A1", {filled("j1", "BUY", "OPENING", 10, 100.0)}});
        sender.send(JournalBatch{"L1", {filled("x1", "BUY", "OPENING", 10, 50.0)}});
        sender.send(JournalStop{});
        ASSERT_TRUE(run_order_journal(appdata() / "brisklot" / "orders.db", std::move(receiver)));
    }
    now_millis = system_now_millis(); // the journal stamped its rows now
    Position aapl = position("AAPL", 10.0);
    aapl.cost_basis = 100.0;
    next_state.positions = {aapl};
    next_state.prices["AAPL"] = PriceQuote{"AAPL", 100.9, 101.1, 101.0, {}};
    broker->positions_result = [] {
        return BrokerResult<std::optional<std::vector<Position>>>(std::nullopt);
    };
    connect_session();

    auto pnl_where = [&](const std::string& event,
                         const std::function<bool(const Json&)>& wanted) -> Json {
        Json found;
        sink.wait_until([&](const std::vector<Event>& seen) {
            for (const auto& e : seen)
                if (e.name == event && wanted(e.payload))
                    found = e.payload;
            return !found.is_null();
        });
        return found;
    };
    // The journal's lot explains the position: (101 − 100) × 10.
    Json first = pnl_where("pnl-update", [](const Json&) { return true; });
    ASSERT_FALSE(first.is_null()) << "no pnl-update at connect";
    EXPECT_EQ(first["account"], "A1");
    EXPECT_EQ(first["total_realized"], 0.0);
    Json first_positions = pnl_where("position-pnl", [](const Json&) { return true; });
    ASSERT_FALSE(first_positions.is_null()) << "no position-pnl at connect";
    EXPECT_EQ(first_positions["account"], "A1");
    EXPECT_EQ(first_positions["positions"][0]["unrealized"], 10.0);
    auto subscribed = [&] {
        std::lock_guard lock(broker->mutex);
        return std::count(broker->calls.begin(), broker->calls.end(), "subscribe_quotes AAPL");
    };
    // Asked on a worker, without holding up the session: polled.
    for (int i = 0; i < 200 && subscribed() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(subscribed(), 1);

    // 4 sold at 102 against the journal's lot; 6 left, valued lot by lot.
    aapl.quantity = 6.0;
    updates.send(update::Orders{"A1", {filled("c1", "SELL", "CLOSING", -4, 102.0)}});
    updates.send(update::Positions{"A1", {aapl}});
    Json closed = pnl_where("pnl-update", [](const Json& p) { return p["orders"].contains("c1"); });
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["orders"]["c1"], 8.0);
    EXPECT_EQ(closed["total_realized"], 8.0);
    EXPECT_EQ(closed["symbols"], Json::parse(R"([{"symbol":"AAPL","realized":8.0,"trades":2}])"));
    Json valued = pnl_where("position-pnl",
                            [](const Json& p) { return p["positions"][0]["quantity"] == 6.0; });
    EXPECT_EQ(valued["positions"][0]["unrealized"], 6.0);

    // A position the day's lots do not explain (carried in) is valued at its average cost.
    aapl.quantity = 16.0;
    updates.send(update::Positions{"A1", {aapl}});
    Json carried = pnl_where("position-pnl",
                             [](const Json& p) { return p["positions"][0]["quantity"] == 16.0; });
    EXPECT_EQ(carried["positions"][0]["unrealized"], 16.0);
    EXPECT_EQ(carried["total_unrealized"], 16.0);
    EXPECT_EQ(subscribed(), 1) << "a symbol already asked for is not asked again";
    // get_pnl answers with both parts in one object.
    Json whole = closed;
    whole.update(carried);
    EXPECT_EQ(Json::parse(run_text("get_pnl")), whole);
}

// The real journal on the scratch folder: a file another program keeps locked through a
// disconnect and a reconnect loses nothing and writes each version of an order once when freed.
// Orders without a version (as IBKR's) are numbered by the journal.
TEST_F(SessionTest, ABusyJournalAcrossDisconnectAndReconnectWritesEveryVersionOnce) {
    host.set_journal_starter([](const std::filesystem::path& path, JournalWarning warn) {
        return start_order_journal(path, std::move(warn));
    });
    auto unversioned = [](std::string id, std::string status) {
        Order o = order(std::move(id));
        o.version = std::nullopt;
        o.status = std::move(status);
        return o;
    };
    broker->orders_result = [] {
        return BrokerResult<std::optional<std::vector<Order>>>(std::vector<Order>{});
    };
    connect_session();
    const auto path = appdata() / "brisklot" / "orders.db";

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
    sqlite3_busy_timeout(other.get(), 30'000);
    auto exec = [&](const char* sql) {
        ASSERT_EQ(sqlite3_exec(other.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(other.get());
    };
    auto rows = [&] {
        std::vector<std::string> seen;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(other.get(),
                               "SELECT order_id || ' v' || version || ' ' || status FROM orders "
                               "ORDER BY order_id, version",
                               -1, &stmt, nullptr) != SQLITE_OK)
            return seen; // no table yet
        while (sqlite3_step(stmt) == SQLITE_ROW)
            seen.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return seen;
    };
    // The file is read again until it shows what is expected (bounded).
    auto file_shows = [&](const std::vector<std::string>& expected) {
        for (int i = 0; i < 3000 && rows() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return rows() == expected;
    };
    // Written while the file is free.
    updates.send(update::Orders{"A1", {unversioned("o1", "WORKING")}});
    ASSERT_TRUE(file_shows({"o1 v1 WORKING"}));

    exec("BEGIN IMMEDIATE;");
    updates.send(
        update::Orders{"A1", {unversioned("o1", "WORKING"), unversioned("o2", "WORKING")}});
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& seen) {
        return std::count_if(seen.begin(), seen.end(),
                             [](const Event& e) { return e.name == "journal-warning"; }) == 1;
    }));
    // The disconnect waits its while, then names what is still waiting, and keeps it.
    testing::internal::CaptureStderr();
    host.disconnect();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[order-logger] not written yet: orders o1, o2;")) << log;

    connect_session();
    updates.send(
        update::Orders{"A1", {unversioned("o1", "COMPLETED"), unversioned("o2", "WORKING")}});
    updates.send(
        update::Orders{"A1", {unversioned("o1", "COMPLETED"), unversioned("o2", "CANCELED")}});
    // Both lists are in the state before the file is freed.
    ASSERT_TRUE(sink.wait_until([](const std::vector<Event>& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const Event& e) {
            return e.name == "state-update" && e.text.find("CANCELED") != std::string::npos;
        });
    }));
    exec("COMMIT;");

    const std::vector<std::string> expected = {"o1 v1 WORKING", "o1 v2 COMPLETED", "o2 v1 WORKING",
                                               "o2 v2 CANCELED"};
    ASSERT_TRUE(file_shows(expected)) << ::testing::PrintToString(rows());
}
