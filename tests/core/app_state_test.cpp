// The account state store: buffering, account switches, the metrics cache, merges and replaces,
// the applied flags, the diagnostic lines and the JSON sent to the window.
#include "trading/app_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brisklot {
namespace {

// Debug lines are part of the behaviour under test; the switch is read once per process, so it
// is set before any test runs.
const bool kDebugOn = [] {
    // The last argument makes setenv replace a value already in the environment, so the expected
    // lines do not depend on the caller's shell.
    setenv("BRISKLOT_DEBUG", "1", 1);
    return true;
}();

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Account account(const std::string& id) {
    return Account{id, {}, true, {}, {}, {}};
}

Order order(const std::string& id) {
    Order o;
    o.order_id = id;
    return o;
}

// Without an instrument id the position gets no key at all, so the symbol lookup has nothing to go
// by. A symbol given here must survive that lookup.
Position position(const std::string& uid, OptText instrument_id = {}, OptText symbol = {}) {
    Position p;
    p.uid = uid;
    if (instrument_id)
        p.position_key = PositionKey{instrument_id, {}};
    p.symbol = std::move(symbol);
    return p;
}

ShortLocateRequest locate(const std::string& id) {
    ShortLocateRequest request;
    request.id = id;
    return request;
}

// Buying power is derived from equity, which gives the diagnostic line a second number to show:
// equity 250.5 gives 1002.0. Fields not set here print as None.
AccountMetrics metrics(double equity) {
    AccountMetrics m;
    m.equity = equity;
    m.stock_buying_power = equity * 4;
    return m;
}

std::vector<std::string> order_ids(const AppState& state) {
    std::vector<std::string> ids;
    for (const auto& o : state.orders)
        ids.push_back(o.order_id.value_or("?"));
    return ids;
}

std::vector<std::string> position_uids(const AppState& state) {
    std::vector<std::string> ids;
    for (const auto& p : state.positions)
        ids.push_back(p.uid.value_or("?"));
    return ids;
}

// A store with accounts A and B, A current, with orders, positions and A's metrics.
class StateWithA : public ::testing::Test {
protected:
    // The accounts have to come first. Until an account is current, lists that name one are
    // buffered and apply_update returns false, which would fail the checks here. B is known but
    // gets no lists and no metrics.
    void SetUp() override {
        ASSERT_TRUE(kDebugOn);
        EXPECT_TRUE(
            apply_update(state, update::Accounts{account("A"), {account("A"), account("B")}}));
        EXPECT_TRUE(apply_update(state, update::Orders{"A", {order("o1")}}));
        EXPECT_TRUE(apply_update(state, update::Positions{"A", {position("p1")}}));
        EXPECT_TRUE(apply_update(state, update::AccountMetrics{"A", metrics(100)}));
    }

    // Applies an update and returns the diagnostic lines it wrote.
    std::string lines_of(StateUpdate update, bool expected_flag) {
        ::testing::internal::CaptureStderr();
        // The text is taken out before the flag is checked, so a wrong flag prints the lines that
        // explain it, and the capture is closed before the next one starts.
        bool flag = apply_update(state, std::move(update));
        std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(flag, expected_flag) << lines;
        return lines;
    }

    AppState state;
};

TEST(AppStateNew, StartsEmptyAndDisconnected) {
    AppState state;
    EXPECT_FALSE(state.current_account);
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.status, "Disconnected");
    EXPECT_EQ(to_json_text(state),
              R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
              R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected",)"
              R"("short_locate_requests":[]})");
}

TEST_F(StateWithA, ListsOfAnotherAccountAreDropped) {
    // With an account current, a list naming another one is turned away without a diagnostic line.
    // That differs from the time before an account is current, when such a list waits in a buffer.
    EXPECT_EQ(lines_of(update::Orders{"B", {order("x")}}, false), "");
    EXPECT_EQ(lines_of(update::Positions{"B", {position("x")}}, false), "");
    EXPECT_THAT(order_ids(state), ElementsAre("o1"));
    EXPECT_THAT(position_uids(state), ElementsAre("p1"));

    // An empty account id is taken to mean the current account. The list replaces the old one
    // whole, so o1 is gone, and an empty list, as for the positions below, clears what was there.
    EXPECT_TRUE(apply_update(state, update::Orders{"", {order("o2"), order("o3")}}));
    EXPECT_THAT(order_ids(state), ElementsAre("o2", "o3"));
    EXPECT_TRUE(apply_update(state, update::Positions{"A", {}}));
    EXPECT_TRUE(state.positions.empty());
}

TEST(AppStateBuffering, ListsWaitForTheirAccount) {
    AppState state;
    // No account is current yet, so the flag is false: nothing shown has changed. p2 carries
    // instrument id 7 and no symbol, for the lookup further down.
    EXPECT_FALSE(
        apply_update(state, update::Positions{"X", {position("p1"), position("p2", "7")}}));
    EXPECT_FALSE(apply_update(state, update::Positions{"Y", {position("y1")}}));
    EXPECT_FALSE(apply_update(state, update::Orders{"X", {order("old")}}));
    EXPECT_FALSE(apply_update(state, update::Orders{"X", {order("new")}})); // replaces "old"
    EXPECT_TRUE(state.positions.empty());
    // The size counts accounts, X and Y, not the three positions held for them.
    EXPECT_EQ(state.buffered_positions.size(), 2u);

    // Lists without an account id are applied even with no current account.
    EXPECT_TRUE(apply_update(state, update::Orders{"", {order("free")}}));
    EXPECT_THAT(order_ids(state), ElementsAre("free"));

    // The instrument lookup fills the buffered position's symbol when it is released.
    Instrument instrument;
    instrument.id = "7";
    instrument.symbol = "AAPL";
    EXPECT_TRUE(apply_update(state, update::Instruments{{instrument}}));

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(apply_update(state, update::Accounts{account("X"), {account("X"), account("Y")}}));
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // X has two buffered positions but one buffered order, because a later list for the same
    // account replaces the earlier one. Positions are released before orders, and no metrics had
    // arrived for X.
    EXPECT_EQ(lines, "[state] ACCOUNTS: old_current=None new_current=Some(\"X\") available=2\n"
                     "[state] Account changed \u2014 metrics_cached=false\n"
                     "[state] Applying 2 buffered positions for account X\n"
                     "[state] Applying 1 buffered orders for account X\n");
    EXPECT_THAT(position_uids(state), ElementsAre("p1", "p2"));
    EXPECT_EQ(state.positions[1].symbol, "AAPL");
    EXPECT_EQ(state.positions[0].symbol, std::nullopt);
    EXPECT_THAT(order_ids(state), ElementsAre("new"));
    EXPECT_TRUE(state.buffered_positions.empty());
    EXPECT_TRUE(state.buffered_orders.empty());

    // Y's list was dropped with the buffers: switching to Y shows nothing of it.
    EXPECT_TRUE(apply_update(state, update::AccountSwitched{"Y"}));
    EXPECT_TRUE(state.positions.empty());
}

TEST(AppStateBuffering, AccountsWithoutCurrentEmptiesBuffers) {
    AppState state;
    EXPECT_FALSE(apply_update(state, update::Orders{"X", {order("o")}}));
    // X is among the available accounts but is not current, so its buffered orders are dropped,
    // not kept for a later switch.
    EXPECT_TRUE(apply_update(state, update::Accounts{std::nullopt, {account("X")}}));
    EXPECT_TRUE(state.buffered_orders.empty());
    EXPECT_TRUE(state.orders.empty());
}

TEST_F(StateWithA, MetricsOfAnotherAccountAreCachedForTheSwitch) {
    // Metrics for an account that is not current go into the per-account cache and leave the shown
    // ones at 100. The flag is false and the line with the values is left out.
    std::string lines = lines_of(update::AccountMetrics{"B", metrics(200)}, false);
    EXPECT_EQ(lines, "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"A\") matches=false\n");
    EXPECT_EQ(state.metrics->equity, 100.0);

    // The switch shows B's cached 200 at once. A's orders and positions are cleared, as nothing of
    // B's has arrived to replace them.
    lines = lines_of(update::AccountSwitched{"B"}, true);
    EXPECT_EQ(lines, "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
                     "[state] Switched to account B, same=false, metrics_cached=true\n");
    EXPECT_EQ(state.current_account->id, "B");
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 200.0);
    EXPECT_TRUE(state.orders.empty());
    EXPECT_TRUE(state.positions.empty());

    // B is current now, so the new values are logged, shown and cached by the same update. Equity
    // 250.5 comes with a buying power of 1002.0.
    lines = lines_of(update::AccountMetrics{"B", metrics(250.5)}, true);
    EXPECT_EQ(lines, "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"B\") matches=true\n"
                     "[state] Metrics values: equity=Some(250.5) bp=Some(1002.0) openPl=None "
                     "dayRpl=None\n");
    EXPECT_EQ(state.metrics->equity, 250.5);
    EXPECT_EQ(state.metrics_by_account.at("B").equity, 250.5);
}

TEST_F(StateWithA, MetricsWithoutAccountIdApplyButAreNotCached) {
    // An empty id applies to the current view but names no cache slot. The cache for A keeps 100,
    // so the shown 5 lasts until metrics are next taken from the cache.
    EXPECT_TRUE(apply_update(state, update::AccountMetrics{"", metrics(5)}));
    EXPECT_EQ(state.metrics->equity, 5.0);
    EXPECT_EQ(state.metrics_by_account.count(""), 0u);
    EXPECT_EQ(state.metrics_by_account.at("A").equity, 100.0);
}

TEST_F(StateWithA, SwitchToTheCurrentAccountKeepsListsAndReloadsMetrics) {
    state.metrics = metrics(1); // not what the cache holds
    // A switch to the account already shown still reloads the metrics from the cache, here from 1
    // back to 100, but leaves the lists alone.
    EXPECT_EQ(lines_of(update::AccountSwitched{"A"}, true),
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=A\n"
              "[state] Switched to account A, same=true, metrics_cached=true\n");
    EXPECT_EQ(state.metrics->equity, 100.0);
    EXPECT_THAT(order_ids(state), ElementsAre("o1"));
    EXPECT_THAT(position_uids(state), ElementsAre("p1"));

    state.metrics_by_account.clear();
    EXPECT_TRUE(apply_update(state, update::AccountSwitched{"A"}));
    EXPECT_FALSE(state.metrics);
    EXPECT_THAT(order_ids(state), ElementsAre("o1"));
}

TEST_F(StateWithA, SwitchToAnUnknownAccountChangesNothing) {
    const std::string before = to_json_text(state);
    // The first line is written before the account is looked up, so a failed switch logs both.
    EXPECT_EQ(lines_of(update::AccountSwitched{"Z"}, false),
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n");
    EXPECT_EQ(to_json_text(state), before);
}

TEST_F(StateWithA, AccountsWithoutCurrentClearsTheAccountPicture) {
    // Going from A to no account counts as a change. metrics_cached is false although A's metrics
    // had arrived, as there is no new account to look them up for.
    EXPECT_EQ(lines_of(update::Accounts{std::nullopt, {account("A")}}, true),
              "[state] ACCOUNTS: old_current=Some(\"A\") new_current=None available=1\n"
              "[state] Account changed \u2014 metrics_cached=false\n");
    EXPECT_FALSE(state.current_account);
    EXPECT_FALSE(state.metrics);
    EXPECT_TRUE(state.orders.empty());
    EXPECT_TRUE(state.positions.empty());
    EXPECT_EQ(state.accounts.size(), 1u);
    EXPECT_THAT(to_json_text(state), HasSubstr(R"("current_account":null)"));
}

TEST_F(StateWithA, AccountsWithTheSameCurrentKeepsListsAndReplacesAccounts) {
    Account renamed = account("A");
    renamed.account_code = "CODE";
    // Accounts are compared by id, so a new code for A is no account change: the second line is
    // missing and the lists and metrics stay, yet the current account is replaced by the newer
    // record.
    EXPECT_EQ(lines_of(update::Accounts{renamed, {renamed}}, true),
              "[state] ACCOUNTS: old_current=Some(\"A\") new_current=Some(\"A\") available=1\n");
    EXPECT_EQ(state.current_account->account_code, "CODE");
    EXPECT_EQ(state.accounts.size(), 1u);
    EXPECT_THAT(order_ids(state), ElementsAre("o1"));
    EXPECT_EQ(state.metrics->equity, 100.0);
}

TEST_F(StateWithA, AccountsWithANewCurrentTakesCachedMetrics) {
    EXPECT_FALSE(apply_update(state, update::AccountMetrics{"B", metrics(7)}));
    EXPECT_THAT(lines_of(update::Accounts{account("B"), {account("A"), account("B")}}, true),
                HasSubstr("[state] Account changed \u2014 metrics_cached=true\n"));
    EXPECT_EQ(state.metrics->equity, 7.0);
    EXPECT_TRUE(state.orders.empty());
}

TEST(AppStatePositions, SymbolsAreFilledFromInstruments) {
    AppState state;
    Instrument no_symbol;
    no_symbol.id = "9";
    Instrument msft;
    msft.id = "8";
    msft.symbol = "MSFT";
    EXPECT_TRUE(apply_update(state, update::Instruments{{no_symbol, msft}}));
    // Five cases, in order: an instrument with a symbol (8 gives MSFT), a position's own symbol
    // that wins over the lookup, an unknown instrument id, a position without a key, and an
    // instrument that has no symbol itself. The last three stay without a symbol.
    EXPECT_TRUE(apply_update(
        state, update::Positions{"",
                                 {position("a", "8"), position("b", "8", "KEEP"),
                                  position("c", "404"), position("d"), position("e", "9")}}));
    EXPECT_EQ(state.positions[0].symbol, "MSFT");
    EXPECT_EQ(state.positions[1].symbol, "KEEP");
    EXPECT_EQ(state.positions[2].symbol, std::nullopt);
    EXPECT_EQ(state.positions[3].symbol, std::nullopt);
    EXPECT_EQ(state.positions[4].symbol, std::nullopt);
}

TEST(AppStateInstruments, ReplaceBySymbolOrAppend) {
    AppState state;
    auto make = [](OptText symbol, const std::string& id) {
        Instrument i;
        i.symbol = std::move(symbol);
        i.id = id;
        i.additional_fields = AdditionalFields{{"EASY_TO_BORROW", "true"}};
        return i;
    };
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(apply_update(state, update::Instruments{{make("AAPL", "1"), make({}, "2")}}));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"EASY_TO_BORROW\": "
        "\"true\"})\n"
        "[state] INSTRUMENT sym=None additionalFields=Some({\"EASY_TO_BORROW\": \"true\"})\n");
    // The store holds 1 (AAPL) and 2 (no symbol). Two missing symbols count as the same, so 3
    // takes the place of 2. MSFT is new, so 4 is appended, and 5 replaces 1 in place. The result
    // is 5, 3, 4.
    EXPECT_TRUE(apply_update(
        state, update::Instruments{{make({}, "3"), make("MSFT", "4"), make("AAPL", "5")}}));
    ASSERT_EQ(state.instruments.size(), 3u);
    EXPECT_EQ(state.instruments[0].id, "5");
    EXPECT_EQ(state.instruments[1].id, "3");
    EXPECT_EQ(state.instruments[2].id, "4");
    // An empty list returns true yet removes nothing, because instruments are merged, whereas an
    // empty list of orders or positions replaces.
    EXPECT_TRUE(apply_update(state, update::Instruments{{}}));
    EXPECT_EQ(state.instruments.size(), 3u);
}

TEST(AppStatePrices, QuotesMergeIntoThePreviousOne) {
    AppState state;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(apply_update(state, update::PriceUpdate{PriceQuote{"AAPL", 1.0, 2.0, {}, 10}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.0) ask=Some(2.0) last=None\n");
    // Empty fields leave the stored values alone: bid 1.0, ask 2.0 and time 10 stay while last
    // becomes 1.5. The update after this one moves the bid and the time and nothing else.
    EXPECT_TRUE(apply_update(state, update::PriceUpdate{PriceQuote{"AAPL", {}, {}, 1.5, {}}}));
    EXPECT_EQ(state.prices.at("AAPL"), (PriceQuote{"AAPL", 1.0, 2.0, 1.5, 10}));
    EXPECT_TRUE(apply_update(state, update::PriceUpdate{PriceQuote{"AAPL", 1.1, {}, {}, 11}}));
    EXPECT_EQ(state.prices.at("AAPL"), (PriceQuote{"AAPL", 1.1, 2.0, 1.5, 11}));
    EXPECT_TRUE(apply_update(state, update::PriceUpdate{PriceQuote{"MSFT", {}, {}, {}, {}}}));
    EXPECT_EQ(state.prices.at("MSFT"), (PriceQuote{"MSFT", {}, {}, {}, {}}));
    EXPECT_EQ(state.prices.size(), 2u);
}

TEST(AppStateLocates, ReplaceInPlaceOrAppend) {
    AppState state;
    auto request = [](const std::string& id, ShortLocateStatus status) {
        return ShortLocateRequest{id, "AAPL", 100, "D", status, std::nullopt, ""};
    };
    EXPECT_TRUE(
        apply_update(state, update::ShortLocateUpdate{request("L1", ShortLocateStatus::Pending)}));
    EXPECT_TRUE(
        apply_update(state, update::ShortLocateUpdate{request("L2", ShortLocateStatus::Pending)}));
    ::testing::internal::CaptureStderr();
    // Requests are matched by id. L1 changes status and stays in front of L2, so the order follows
    // the first arrival.
    EXPECT_TRUE(
        apply_update(state, update::ShortLocateUpdate{request("L1", ShortLocateStatus::Quoted)}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=AAPL status=Quoted\n");
    ASSERT_EQ(state.short_locate_requests.size(), 2u);
    EXPECT_EQ(state.short_locate_requests[0].id, "L1");
    EXPECT_EQ(state.short_locate_requests[0].status, ShortLocateStatus::Quoted);
    EXPECT_EQ(state.short_locate_requests[1].id, "L2");
}

TEST(AppStateFlags, HeartbeatAndDestinationsAskForNoRedraw) {
    AppState state;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(apply_update(state, update::Heartbeat{}));
    // False means that no redraw is needed, not that nothing changed: the destinations are stored
    // all the same, as the last check shows. The heartbeat leaves no line in the captured text.
    EXPECT_FALSE(apply_update(state, update::ShortLocateDestinations{{"A", "B"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[state] SHORT_LOCATE_DESTINATIONS: [\"A\", \"B\"]\n");
    EXPECT_THAT(state.short_locate_destinations, ElementsAre("A", "B"));
}

TEST(IsForCurrentAccount, Rule) {
    AppState state;
    // With no current account the rule lets both ids through, while apply_update still buffers
    // lists that name an account. A caller cannot take true here to mean that a list would be
    // applied.
    EXPECT_TRUE(is_for_current_account(state, "X"));
    EXPECT_TRUE(is_for_current_account(state, ""));
    state.current_account = account("A");
    EXPECT_TRUE(is_for_current_account(state, "A"));
    EXPECT_TRUE(is_for_current_account(state, ""));
    // The comparison is exact: letter case and trailing blanks count.
    EXPECT_FALSE(is_for_current_account(state, "a"));
    EXPECT_FALSE(is_for_current_account(state, "A "));
}

TEST_F(StateWithA, JsonHasTheTenFieldsInOrder) {
    EXPECT_TRUE(apply_update(state, update::PriceUpdate{PriceQuote{"AAPL", 1.0, {}, {}, {}}}));
    EXPECT_TRUE(apply_update(state, update::ShortLocateUpdate{locate("L")}));
    EXPECT_FALSE(apply_update(state, update::ShortLocateDestinations{{"D"}}));
    state.connected = true;
    state.status = "Connected";
    auto parsed = parse_json(to_json_text(state));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Objects of the reader are sorted; check the order in the text itself.
    const std::string text = to_json_text(state);
    std::size_t at = 0;
    for (const char* key :
         {"current_account", "accounts", "metrics", "positions", "orders", "instruments", "prices",
          "connected", "status", "short_locate_requests"}) {
        // The search starts at the previous match, so a key that comes too early in the text is
        // not found and the test stops. contains() then confirms the key at the top level, as the
        // text search would accept a nested one too.
        at = text.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_TRUE(parsed->contains(key)) << key;
    }
    // The count is exact, so a field added to the JSON fails here until the test is changed with
    // it.
    EXPECT_EQ(parsed->size(), 10u);
    EXPECT_EQ((*parsed)["current_account"]["id"], "A");
    EXPECT_EQ((*parsed)["metrics"]["equity"], 100.0);
    // The order has nothing but an id, yet 23 fields arrive: unset fields are written, not left
    // out.
    EXPECT_EQ((*parsed)["orders"][0].size(), 23u);
    EXPECT_EQ((*parsed)["prices"]["AAPL"]["bid"], 1.0);
    EXPECT_EQ((*parsed)["connected"], true);
    EXPECT_EQ((*parsed)["short_locate_requests"][0]["status"], "PENDING");
    EXPECT_EQ(text.find("buffered"), std::string::npos);
    EXPECT_EQ(text.find("short_locate_destinations"), std::string::npos);
}

// The text written from kept parts equals the text written from scratch after every kind of
// update, and only the parts an update changed are copied and written anew.
TEST(StateText, KeptPartsMatchTheWholeTextAfterEveryUpdate) {
    using P = StatePart;
    // One update in a running sequence, with the parts it should make stale. The list has to be in
    // StatePart order, because write_kept gathers the parts by index.
    struct Step {
        const char* name;
        StateUpdate update;
        std::vector<StatePart> copied;
    };
    PriceQuote quote{"AAPL", 1.5, 1.6, {}, 1000};
    PriceQuote trade{"AAPL", {}, {}, 1.55, 1001};
    PriceQuote msft{"MSFT", 2.0, {}, {}, {}};
    ShortLocateRequest quoted = locate("L1");
    quoted.status = ShortLocateStatus::Quoted;
    Instrument aapl;
    aapl.id = "100";
    aapl.symbol = "AAPL";
    // Runs on from one state and one StateText, as the host does.
    const std::vector<Step> steps = {
        {"orders before any account: buffered", update::Orders{"A", {order("o0")}}, {}},
        {"accounts: A current, buffer released",
         update::Accounts{account("A"), {account("A"), account("B")}},
         {P::Accounts, P::Metrics, P::Positions, P::Orders}},
        {"metrics of A", update::AccountMetrics{"A", metrics(100)}, {P::Metrics}},
        {"metrics of B: cached only", update::AccountMetrics{"B", metrics(200)}, {}},
        {"instruments", update::Instruments{{aapl}}, {P::Instruments}},
        {"positions of A",
         update::Positions{"A", {position("p1", std::string("100"))}},
         {P::Positions}},
        {"orders of A", update::Orders{"A", {order("o1"), order("o2")}}, {P::Orders}},
        {"orders of B: dropped", update::Orders{"B", {order("x")}}, {}},
        {"first quote", update::PriceUpdate{quote}, {P::Prices}},
        {"trade merges", update::PriceUpdate{trade}, {P::Prices}},
        {"second symbol", update::PriceUpdate{msft}, {P::Prices}},
        {"a zero bid", update::PriceUpdate{PriceQuote{"MSFT", 0.0, {}, {}, {}}}, {P::Prices}},
        {"a negative zero bid: equal value, other text",
         update::PriceUpdate{PriceQuote{"MSFT", -0.0, {}, {}, {}}},
         {P::Prices}},
        {"a third symbol", update::PriceUpdate{PriceQuote{"TSLA", 3.0, {}, {}, {}}}, {P::Prices}},
        {"locate appended", update::ShortLocateUpdate{locate("L1")}, {P::Locates}},
        {"locate replaced", update::ShortLocateUpdate{quoted}, {P::Locates}},
        {"destinations: not sent", update::ShortLocateDestinations{{"D"}}, {}},
        {"heartbeat", update::Heartbeat{}, {}},
        {"switch to the same account", update::AccountSwitched{"A"}, {P::Accounts, P::Metrics}},
        {"switch to an unknown account", update::AccountSwitched{"Z"}, {}},
        {"switch to B",
         update::AccountSwitched{"B"},
         {P::Accounts, P::Metrics, P::Positions, P::Orders}},
        {"accounts with the same current",
         update::Accounts{account("B"), {account("A"), account("B"), account("C")}},
         {P::Accounts}},
        {"accounts without current",
         update::Accounts{std::nullopt, {account("A")}},
         {P::Accounts, P::Metrics, P::Positions, P::Orders}},
    };
    AppState state;
    StateText kept;
    std::vector<StatePart> copied;
    // Copying and writing are two steps: copy_stale takes the parts whose kept text is out of date
    // and sets their revisions, then write uses up the copy and appends the full text. The copied
    // parts are noted in between, since the copy is moved into write.
    auto write_kept = [&](const AppState& from) {
        StateText::Copy copy = kept.copy_stale(from);
        copied.clear();
        for (std::size_t i = 0; i < kStatePartCount; ++i)
            if (copy.revisions[i])
                copied.push_back(static_cast<StatePart>(i));
        std::string text = "prefix:"; // appended, not overwritten
        kept.write(std::move(copy), text);
        EXPECT_EQ(text.rfind("prefix:", 0), 0u);
        return text.substr(7);
    };
    const std::vector<StatePart> all = {P::Accounts,    P::Metrics, P::Positions, P::Orders,
                                        P::Instruments, P::Prices,  P::Locates};
    EXPECT_EQ(write_kept(state), to_json_text(state));
    EXPECT_EQ(copied, all);
    // The steps depend on each other. Metrics cached for B early on are what the later switch to B
    // shows, and the buffered o0 is released by the first accounts update. A step put in between
    // can change what the following ones should copy.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ::testing::internal::CaptureStderr();
        (void)apply_update(state, step.update);
        ::testing::internal::GetCapturedStderr();
        // This catches a part that changed without its text being renewed. The negative zero is
        // such a trap: it equals the stored zero but its text differs, so a comparison by value
        // would keep the wrong text.
        EXPECT_EQ(write_kept(state), to_json_text(state));
        // This catches the opposite, a part renewed for nothing. A switch to the same account
        // still counts for accounts and metrics, even where the values come out equal.
        EXPECT_EQ(copied, step.copied);
        EXPECT_EQ(kept.last_size(), to_json_text(state).size());
    }

    // The two fields written every time follow the state without a counter.
    state.connected = true;
    state.status = "Connected";
    EXPECT_EQ(write_kept(state), to_json_text(state));

    // Another store (the next session's) never gets text kept for this one; a copy of a store
    // needs nothing written anew, and going back to the first store rewrites it whole.
    AppState next;
    EXPECT_EQ(write_kept(next), to_json_text(next));
    EXPECT_EQ(copied, all);
    apply_update(next, update::PriceUpdate{msft});
    EXPECT_EQ(write_kept(next), to_json_text(next));
    EXPECT_EQ(copied, std::vector<StatePart>{P::Prices});
    const AppState copy_of_next = next;
    // A copied AppState carries along what copy_stale compares, so the kept text serves for it as
    // well.
    EXPECT_EQ(write_kept(copy_of_next), to_json_text(next));
    EXPECT_TRUE(copied.empty());
    // Text is kept for one store at a time. next took the place of state, so returning to state
    // copies the seven parts again, although it has not changed since its last write.
    EXPECT_EQ(write_kept(state), to_json_text(state));
    EXPECT_EQ(copied, all);
}

TEST(StateUpdateDebugForm, EveryVariant) {
    // These texts must match in full. Missing values print as None and present ones as Some(...),
    // strings are quoted, and a whole-number price keeps its decimal point, as in 1.0.
    const std::pair<StateUpdate, const char*> cases[] = {
        {update::Heartbeat{}, "Heartbeat"},
        {update::AccountSwitched{"A"}, R"(AccountSwitched { account_id: "A" })"},
        {update::Orders{"A", {}}, R"(Orders { account_id: "A", orders: [] })"},
        {update::Positions{"", {}}, R"(Positions { account_id: "", positions: [] })"},
        {update::Instruments{{}}, "Instruments([])"},
        {update::PriceUpdate{PriceQuote{"AAPL", 1.0, {}, {}, {}}},
         R"(PriceUpdate(PriceQuote { symbol: "AAPL", bid: Some(1.0), ask: None, last: None, timestamp: None }))"},
        {update::ShortLocateDestinations{{"A", "B"}}, R"(ShortLocateDestinations(["A", "B"]))"},
        {update::QuoteFeedStatus{"AAPL", true, std::nullopt},
         R"(QuoteFeedStatus { symbol: "AAPL", delayed: true, reason: None })"},
        {update::QuoteFeedStatus{"X", false, "No quotes for X: none"},
         R"(QuoteFeedStatus { symbol: "X", delayed: false, reason: Some("No quotes for X: none") })"},
        {update::Accounts{std::nullopt, {Account{"X", {}, {}, {}, {}, {}}}},
         R"(Accounts { current_account: None, available_accounts: [Account { id: "X", account_code: None, paper_money: None, cash_type: None, trade_asset_types: None, currency: None }] })"},
    };
    for (const auto& [update, text] : cases)
        EXPECT_EQ(debug_form(update), text);
    // For updates whose contents have many fields, the start alone is fixed: rfind at position 0
    // returns 0 for a matching prefix. Fields further on are not checked here.
    EXPECT_EQ(
        debug_form(StateUpdate{update::AccountMetrics{"A", {}}})
            .rfind(
                R"(AccountMetrics { account_id: "A", metrics: AccountMetrics { available_funds: None, )",
                0),
        0u);
    EXPECT_EQ(
        debug_form(StateUpdate{update::Orders{"A", {order("1")}}})
            .rfind(
                R"(Orders { account_id: "A", orders: [Order { account: None, order_id: Some("1"), )",
                0),
        0u);
    EXPECT_EQ(debug_form(StateUpdate{update::ShortLocateUpdate{locate("L")}})
                  .rfind(R"(ShortLocateUpdate(ShortLocateRequest { id: "L", )", 0),
              0u);
}

// Each list a peer can grow keeps its newest entries up to its bound: one past it drops the
// oldest, with a debug line, and an update of a kept entry drops nothing.
TEST(AppStateBounds, OldestEntryGoesPastTheBound) {
    // One kind of bounded list, described by functions so that the same checks run for prices,
    // instruments and locates. Entry i has the key "S" followed by i in each of them.
    struct Case {
        const char* name;
        std::size_t bound;
        std::function<StateUpdate(std::size_t)> make; // the update adding entry i
        // The updates filling the bound, entries 0 .. bound-1 in order.
        std::function<std::vector<StateUpdate>(std::size_t)> fill;
        std::function<std::vector<std::string>(const AppState&)> keys;
        const char* debug_tag;
    };
    const std::vector<Case> cases = {
        {"prices",
         kMaxPrices,
         [](std::size_t i) {
             return update::PriceUpdate{PriceQuote{"S" + std::to_string(i), 1.0, {}, {}, {}}};
         },
         {},
         [](const AppState& state) {
             std::vector<std::string> keys;
             for (const auto& [symbol, quote] : state.prices)
                 keys.push_back(symbol);
             return keys;
         },
         "[state] PRICES over"},
        {"instruments", kMaxInstruments,
         [](std::size_t i) {
             Instrument instrument;
             instrument.symbol = "S" + std::to_string(i);
             return update::Instruments{{instrument}};
         },
         [](std::size_t count) {
             // One long list, as a platform sends its instruments.
             update::Instruments all;
             for (std::size_t i = 0; i < count; ++i) {
                 Instrument instrument;
                 instrument.symbol = "S" + std::to_string(i);
                 all.instruments.push_back(std::move(instrument));
             }
             return std::vector<StateUpdate>{std::move(all)};
         },
         [](const AppState& state) {
             std::vector<std::string> keys;
             for (const auto& instrument : state.instruments)
                 keys.push_back(instrument.symbol.value_or(""));
             return keys;
         },
         "[state] INSTRUMENTS over"},
        {"locates",
         kMaxShortLocateRequests,
         [](std::size_t i) { return update::ShortLocateUpdate{locate("S" + std::to_string(i))}; },
         {},
         [](const AppState& state) {
             std::vector<std::string> keys;
             for (const auto& request : state.short_locate_requests)
                 keys.push_back(request.id);
             return keys;
         },
         "[state] SHORT_LOCATE_REQUESTS over"},
    };
    // Taken by value because an empty fill is replaced below, and cases is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Kinds without a fill of their own send one update per entry. The lambda refers to this
        // iteration's c, so it must not be kept beyond the loop body.
        if (!c.fill)
            c.fill = [&](std::size_t count) {
                std::vector<StateUpdate> updates;
                for (std::size_t i = 0; i < count; ++i)
                    updates.push_back(c.make(i));
                return updates;
            };
        AppState state;
        ::testing::internal::CaptureStderr();
        for (auto& update : c.fill(c.bound))
            apply_update(state, std::move(update));
        apply_update(state, c.make(0)); // an update of a kept entry
        const std::string quiet = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.keys(state).size(), c.bound);
        EXPECT_THAT(quiet, ::testing::Not(HasSubstr(c.debug_tag)));

        ::testing::internal::CaptureStderr();
        // Entry number c.bound is one too many. With a bound of 3 the list holds S0 to S2, S3
        // comes in and S0 goes, leaving S1 to S3. S0 goes even though it was updated last, so age
        // counts from the first arrival.
        apply_update(state, c.make(c.bound));
        const std::string lines = ::testing::internal::GetCapturedStderr();
        auto keys = c.keys(state);
        EXPECT_EQ(keys.size(), c.bound);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "S0"), 0);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "S1"), 1);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "S" + std::to_string(c.bound)), 1);
        EXPECT_THAT(lines, HasSubstr(c.debug_tag));
    }
}

} // namespace
} // namespace brisklot

namespace brisklot {
namespace {

// Where a print traded against the quote of its moment, and the batch's JSON.
TEST(TradePrints, SideAgainstTheQuoteAndPayload) {
    struct Case {
        const char* name;
        double price;
        std::optional<PriceQuote> quote;
        PrintSide side;
    };
    const PriceQuote q{"AAPL", 10.0, 10.02, 10.01, {}};
    // The ask wins over the bid, so a locked quote at 10.0 gives Ask. A price at or above the ask
    // needs no bid to be placed. Below the ask, a missing bid leaves it open whether the print was
    // at the bid or between, so the side is Unknown. NaN counts as missing: comparisons with it
    // are false, so without that rule 9.0 could pass for Between.
    const Case cases[] = {
        {"at the ask", 10.02, q, PrintSide::Ask},
        {"above the ask", 10.05, q, PrintSide::Ask},
        {"at the bid", 10.0, q, PrintSide::Bid},
        {"below the bid", 9.9, q, PrintSide::Bid},
        {"between", 10.01, q, PrintSide::Between},
        {"no quote", 10.01, std::nullopt, PrintSide::Unknown},
        {"ask only, below it", 10.0, PriceQuote{"AAPL", {}, 10.02, {}, {}}, PrintSide::Unknown},
        {"ask only, at it", 10.02, PriceQuote{"AAPL", {}, 10.02, {}, {}}, PrintSide::Ask},
        {"bid gone (NaN)", 9.0, PriceQuote{"AAPL", std::nan(""), 10.02, {}, {}},
         PrintSide::Unknown},
        {"locked quote", 10.0, PriceQuote{"AAPL", 10.0, 10.0, {}, {}}, PrintSide::Ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_print(c.price, c.quote ? &*c.quote : nullptr), c.side);
    }
    // The symbol is written once for the batch and its quote mark is escaped. A price of 2 becomes
    // 2.0, while a size of 100.0 becomes 100. A missing size and an unknown side are null.
    EXPECT_EQ(trade_prints_payload("A\"B",
                                   {{TradePrint{"A\"B", 1.5, 100.0, 7}, PrintSide::Bid},
                                    {TradePrint{"A\"B", 2, std::nullopt, 8}, PrintSide::Unknown}}),
              R"({"symbol":"A\"B","prints":[{"time":7,"price":1.5,"size":100,"side":"bid"},)"
              R"({"time":8,"price":2.0,"size":null,"side":null}]})");
}

} // namespace
} // namespace brisklot
