// The IBKR connector: the TWS -> record mappings and order building as tables, and connect,
// the operations, disconnect and the background threads against the simulated gateway (run in
// this process, over real 127.0.0.1 sockets).
#include "ibkr/connector.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/session.hpp"
#include "order_requests.hpp"
#include "recording_gateway.hpp"
#include "tws/gateway.hpp"
#include "tws/gateway_wire.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklot::ibkr {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing_support::order_request;

// Both hints start with a space and an em dash because connect_error_text puts them directly after
// the client's own words. The tests match them as the very end of the error text, so a changed
// character in either place shows up as a failure.
const std::string kNotRunningHint = " \u2014 is TWS/Gateway running and accepting API connections?";
const std::string kRejectedHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";

// ---- mappings ----

TEST(IbkrMapping, StatusTypeAndSecurityNames) {
    // The last two rows fix what happens outside the known names: the status comes back unchanged.
    // PendingCancel therefore reaches the record under its own name, and because case counts,
    // "submitted" stays as it is and does not become WORKING.
    for (auto [tws, mapped] :
         std::vector<std::pair<std::string, std::string>>{{"ApiPending", "PENDING"},
                                                          {"PendingSubmit", "PENDING"},
                                                          {"PreSubmitted", "PENDING"},
                                                          {"Submitted", "WORKING"},
                                                          {"Filled", "FILLED"},
                                                          {"Cancelled", "CANCELLED"},
                                                          {"ApiCancelled", "CANCELLED"},
                                                          {"Inactive", "REJECTED"},
                                                          {"PendingCancel", "PendingCancel"},
                                                          {"submitted", "submitted"}})
        EXPECT_EQ(map_order_status(tws), mapped) << tws;
    EXPECT_EQ(map_order_type("MKT"), "MARKET");
    EXPECT_EQ(map_order_type("LMT"), "LIMIT");
    EXPECT_EQ(map_order_type("STP"), "STOP");
    EXPECT_EQ(map_order_type("STP LMT"), "STOP_LIMIT");
    // Unlike the four types above, a trailing order keeps the gateway's own word.
    EXPECT_EQ(map_order_type("TRAIL"), "TRAIL");
    EXPECT_EQ(security_type_name("STK"), "Stock");
    EXPECT_EQ(security_type_name("FOP"), "FuturesOption");
    EXPECT_EQ(security_type_name("CASH"), "ForexPair");
    EXPECT_EQ(security_type_name("FUND"), "MutualFund");
    // A code without a name is not dropped or replaced by an empty string. It comes back wrapped,
    // with the quotes as part of the text, so the original code can still be read.
    EXPECT_EQ(security_type_name("XYZ"), "Other(\"XYZ\")");
}

// Builds a sell of 50 AAPL at a limit of 187.25 for DU111; only the id, the time in force and the
// order state's status vary. Only the outer order_id is set, not the one inside the order, so the
// "42" expected below has to come from the outer one.
tws::OpenOrder open_order(int id, std::string tif, std::string status = "Submitted") {
    tws::OpenOrder o;
    o.order_id = id;
    o.contract = tws::stock_contract("AAPL");
    o.order.action = "SELL";
    o.order.total_quantity = 50;
    o.order.order_type = "LMT";
    o.order.lmt_price = 187.25;
    o.order.tif = std::move(tif);
    o.order.account = "DU111";
    o.state.status = std::move(status);
    return o;
}

TEST(IbkrMapping, OpenOrderWithAndWithoutStatus) {
    // With a null status the order state's own status is mapped, here PreSubmitted to PENDING. The
    // three fill figures stay nullopt instead of 0, which keeps "not known yet" apart from
    // "nothing filled".
    auto before = map_open_order(open_order(42, "GTC", "PreSubmitted"), nullptr);
    EXPECT_EQ(before.order_id, "42");
    EXPECT_EQ(before.order_chain_id, "42");
    EXPECT_EQ(before.account, "DU111");
    EXPECT_EQ(before.instrument, "AAPL");
    EXPECT_EQ(before.order_type, "LIMIT");
    EXPECT_EQ(before.side, "SELL");
    EXPECT_EQ(before.status, "PENDING");
    EXPECT_EQ(before.tif, "GTC");
    EXPECT_EQ(before.time_in_force, "GTC");
    EXPECT_EQ(before.quantity, 50);
    EXPECT_EQ(before.limit_price, 187.25);
    EXPECT_EQ(before.filled_quantity, std::nullopt);
    EXPECT_EQ(before.remaining_quantity, std::nullopt);
    EXPECT_EQ(before.average_price, std::nullopt);

    // The helper leaves the order state at "Submitted", so the FILLED expected here can only come
    // from the status message: when one is passed, it wins over the order state. Its first figures
    // are the filled quantity, the remaining quantity and the average price, here 50, 0 and 187.3.
    tws::OrderStatus filled{42, "Filled", 50, 0, 187.3, 1, 0, 187.3, 0, "", 0};
    auto after = map_open_order(open_order(42, "GTC"), &filled);
    EXPECT_EQ(after.status, "FILLED");
    EXPECT_EQ(after.filled_quantity, 50);
    EXPECT_EQ(after.remaining_quantity, 0);
    EXPECT_EQ(after.average_price, 187.3);

    // An order with nothing filled reports an average price of 0. That must become nullopt, or the
    // record would claim a fill at a price of zero.
    tws::OrderStatus unfilled{42, "Submitted", 0, 50, 0, 1, 0, 0, 0, "", 0};
    EXPECT_EQ(map_open_order(open_order(42, "GTC"), &unfilled).average_price, std::nullopt);
    // FOK and OPG are shown as DAY, while GTD, IOC and DAY keep their names. This concerns
    // incoming orders only: build_order sends a fill-or-kill out as "FOK", so the two directions
    // are not mirror images.
    for (auto [tif, mapped] : std::vector<std::pair<std::string, std::string>>{
             {"FOK", "DAY"}, {"OPG", "DAY"}, {"GTD", "GTD"}, {"IOC", "IOC"}, {"DAY", "DAY"}})
        EXPECT_EQ(map_open_order(open_order(1, tif), nullptr).tif, mapped) << tif;
    auto buy = open_order(1, "DAY");
    buy.order.action = "BUY";
    EXPECT_EQ(map_open_order(buy, nullptr).side, "BUY");
}

TEST(IbkrMapping, PositionSummaryInstrumentAndSuggestion) {
    tws::PositionData p;
    p.account = "DU111";
    p.contract = tws::stock_contract("XYZ");
    p.contract.con_id = 77;
    p.position = -100;
    p.avg_cost = 5;
    // The uid joins account and contract id, giving "DU111-77". For a short position the quantity
    // keeps its sign but the cost does not: 100 shares at an average cost of 5 give a cost of 500,
    // while cost_basis stays the per-share 5.
    auto position = map_position(p);
    EXPECT_EQ(position.uid, "DU111-77");
    EXPECT_EQ(position.position_key, (PositionKey{"77", "XYZ"}));
    EXPECT_EQ(position.quantity, -100);
    EXPECT_EQ(position.cost, 500);
    EXPECT_EQ(position.cost_basis, 5);
    EXPECT_EQ(position.symbol, "XYZ");

    // Entries that all belong to another account give nullopt, not a record of empty fields, so a
    // caller can tell "no summary for this account" from "a summary without figures". pnl_metrics
    // takes the same optional as its first argument.
    std::vector<tws::AccountSummary> entries{{1, "U9", "NetLiquidation", "10", "USD"}};
    EXPECT_EQ(metrics_from_summary(entries, "DU111"), std::nullopt);
    entries.push_back({1, "DU111", "NetLiquidation", "1012345.67", "USD"});
    entries.push_back({1, "DU111", "AccountType", "INDIVIDUAL", ""});
    // The same tag arrives twice with different currencies. The entries are taken in order, so
    // 13.5 replaces 12.5, and swapping these two lines would change the expected open P&L. The
    // AccountType entry before them has a value that is not a number and must not disturb the
    // rest.
    entries.push_back({1, "DU111", "UnrealizedPnL", "12.5", "BASE"});
    entries.push_back({1, "DU111", "UnrealizedPnL", "13.5", "USD"}); // later one wins
    entries.push_back({1, "DU111", "BuyingPower", "4000", "USD"});
    auto metrics = metrics_from_summary(entries, "DU111");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->net_liquidation, 1012345.67);
    EXPECT_EQ(metrics->open_pl, 13.5);
    EXPECT_EQ(metrics->stock_buying_power, 4000);
    // Tags that were not among the entries stay nullopt; they are not filled with zero.
    EXPECT_EQ(metrics->available_funds, std::nullopt);
    EXPECT_EQ(metrics->day_net_pl, std::nullopt);

    tws::ContractDetails d;
    d.contract = tws::stock_contract("AAPL");
    d.contract.con_id = 265598;
    d.long_name = "APPLE INC";
    d.min_tick = 0.01;
    // The gateway separates sessions with a bare semicolon; the record puts a space after it, so
    // "A;B" becomes "A; B".
    d.trading_hours = "A;B";
    auto instrument = map_instrument(d);
    EXPECT_EQ(instrument.id, "265598");
    EXPECT_EQ(instrument.description, "APPLE INC");
    EXPECT_EQ(instrument.instrument_type, "Stock");
    EXPECT_EQ(instrument.currency, "USD");
    EXPECT_EQ(instrument.price_increment, 0.01);
    EXPECT_EQ(instrument.multiplier, std::nullopt);
    EXPECT_EQ(instrument.trading_hours, "A; B");
    // The multiplier arrives as text and is turned into a number, "100" into 100. For the tick
    // size and the trading hours, 0 and the empty string mean "not given", so both must become
    // nullopt and not a price increment of zero or a blank list of hours.
    d.contract.multiplier = "100";
    d.min_tick = 0;
    d.trading_hours = "";
    instrument = map_instrument(d);
    EXPECT_EQ(instrument.multiplier, 100);
    EXPECT_EQ(instrument.price_increment, std::nullopt);
    EXPECT_EQ(instrument.trading_hours, std::nullopt);

    // No description is set on this contract, and the third member of the suggestion is then
    // nullopt, not an empty string.
    tws::ContractDescription c;
    c.contract = tws::stock_contract("AAP");
    c.contract.con_id = 36285627;
    auto suggestion = map_suggestion(c);
    EXPECT_EQ(suggestion, (SymbolSuggestion{"36285627", "AAP", std::nullopt, "Stock"}));
}

TEST(IbkrOrders, BuildOrderAndParseOrderId) {
    // Symbol and quantity are fixed at AAPL and 10, so each case below differs only in side, kind,
    // price and time in force.
    auto request = [](OrderSide side, OrderKind kind, std::optional<double> price,
                      TimeInForce tif) {
        return order_request("AAPL", side, kind, 10, price, tif);
    };
    auto sell =
        build_order(request(OrderSide::Sell, OrderKind::Limit, 5.5, TimeInForce::Ioc), "DU1");
    ASSERT_TRUE(sell.ok());
    EXPECT_EQ(sell->action, "SELL");
    EXPECT_EQ(sell->order_type, "LMT");
    EXPECT_EQ(sell->lmt_price, 5.5);
    EXPECT_EQ(sell->tif, "IOC");
    EXPECT_EQ(sell->account, "DU1");
    // The request carries a price of 5.5 although it is a market order. build_order must leave it
    // out, so that no limit price goes to the gateway with an order that has none.
    auto market =
        build_order(request(OrderSide::Buy, OrderKind::Market, 5.5, TimeInForce::Gtc), "DU1");
    ASSERT_TRUE(market.ok());
    EXPECT_EQ(market->action, "BUY");
    EXPECT_EQ(market->lmt_price, std::nullopt);
    EXPECT_EQ(market->tif, "GTC");
    // A fill-or-kill stays one: it is never sent as a day order.
    EXPECT_EQ(
        build_order(request(OrderSide::Buy, OrderKind::Market, {}, TimeInForce::Fok), "DU1")->tif,
        "FOK");
    // A limit order without a price is refused while the order is being built. The disconnect test
    // relies on the same check: there this text still comes back, ahead of the error about the
    // missing client.
    auto no_price = build_order(
        request(OrderSide::Buy, OrderKind::Limit, std::nullopt, TimeInForce::Day), "DU1");
    ASSERT_FALSE(no_price.ok());
    EXPECT_EQ(no_price.error().detail(), "Limit price required for LIMIT orders");
    // The price is given, so the refusal is about the kind alone. Stop orders can be shown when
    // the gateway reports them, since map_order_type knows "STP", but they cannot be placed from
    // here.
    auto stop = build_order(request(OrderSide::Buy, OrderKind::Stop, 5.0, TimeInForce::Day), "DU1");
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().detail(), "Unsupported order type: STOP");

    // An id is an optional sign followed by digits whose value fits 32 bits. Both ends of the
    // range are accepted, 2147483647 and -2147483648, and the list of bad texts below holds their
    // next neighbours, 2147483648 and -2147483649.
    EXPECT_EQ(parse_order_id("42"), 42);
    EXPECT_EQ(parse_order_id("+42"), 42);
    EXPECT_EQ(parse_order_id("-7"), -7);
    EXPECT_EQ(parse_order_id("2147483647"), 2147483647);
    EXPECT_EQ(parse_order_id("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parse_order_id("000000000042"), 42); // leading zeros are still a 32-bit value
    // Nothing is trimmed or read in part: a blank, a lone sign or a trailing letter refuses the
    // whole text. The last entry has more digits than a 64-bit integer can hold, so an overflow
    // must end in nullopt and not in a wrapped value that could name another order.
    for (const char* bad : {"", "+", "-", "4 2", "2147483648", "-2147483649", "42x", " 42",
                            "99999999999999999999999"})
        EXPECT_EQ(parse_order_id(bad), std::nullopt) << bad;
}

TEST(IbkrStreams, OrderCacheSendsOneOrderPerMessage) {
    // The cache has to remember both halves of an order by id, since the open order and its status
    // may arrive in either order. on_event answers with a record when it has an open order to map,
    // and with nullopt otherwise.
    OrderStreamCache cache;
    tws::OrderStatus early{42, "Submitted", 10, 40, 187.2, 1, 0, 187.2, 0, "", 0};
    // A status for an order never seen as an open order sends nothing...
    EXPECT_EQ(cache.on_event(early), std::nullopt);
    // ...and the open order, when it comes, carries that status.
    auto first = cache.on_event(open_order(42, "GTC", "PreSubmitted"));
    // The open order itself says PreSubmitted, which alone would map to PENDING. WORKING and the
    // 10 filled shares show that the remembered "Submitted" status was used.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "WORKING");
    EXPECT_EQ(first->filled_quantity, 10);
    EXPECT_EQ(first->average_price, 187.2);
    // Another open order before its status: the order state's status, no figures.
    auto other = cache.on_event(open_order(43, "DAY", "PreSubmitted"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, "PENDING");
    EXPECT_EQ(other->remaining_quantity, std::nullopt);
    // The next status re-sends the cached open order with the new figures.
    tws::OrderStatus filled{43, "Filled", 50, 0, 187.3, 2, 0, 187.3, 0, "", 0};
    // The status message carries no symbol, side or price. A full record can be sent only because
    // open order 43 was cached by the call above.
    auto again = cache.on_event(filled);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->order_id, "43");
    EXPECT_EQ(again->status, "FILLED");
    EXPECT_EQ(again->remaining_quantity, 0);
    // Order 43 is in the cache, yet an error message that names it produces no record: on_event
    // does not turn errors into order updates.
    EXPECT_EQ(cache.on_event(tws::ErrorMessage{43, 202, "Order Canceled - reason:", ""}),
              std::nullopt);
}

TEST(IbkrStreams, PnlMetrics) {
    // A summary with nothing for the account: only the P&L fields.
    tws::Pnl old_server{1, 25.5, 20.0, std::nullopt}; // no realized P&L before version 135
    // The two missing figures are treated differently. A missing realized P&L becomes 0.0 as the
    // day's closed P&L, while a missing unrealized P&L, checked further down, leaves open_pl
    // empty.
    auto only_pnl = pnl_metrics(std::nullopt, old_server);
    AccountMetrics expected;
    expected.open_pl = 20.0;
    expected.day_closed_pl = 0.0;
    expected.day_net_pl = 25.5;
    EXPECT_EQ(only_pnl, expected);
    AccountMetrics summary;
    summary.net_liquidation = 1000;
    summary.open_pl = 99; // replaced by the message's, even when the message has none
    summary.settled_funds = 5;
    tws::Pnl no_unrealized{1, 1.0, std::nullopt, 2.0};
    // The merge takes over chosen fields of the summary, not the whole of it: net_liquidation 1000
    // is kept, settled_funds 5 is not. A summary field that should survive P&L messages needs a
    // place in pnl_metrics, not only in metrics_from_summary.
    auto merged = pnl_metrics(summary, no_unrealized);
    EXPECT_EQ(merged.net_liquidation, 1000);
    EXPECT_EQ(merged.open_pl, std::nullopt);
    EXPECT_EQ(merged.day_closed_pl, 2.0);
    EXPECT_EQ(merged.day_net_pl, 1.0);
    EXPECT_EQ(merged.settled_funds, std::nullopt);
}

TEST(IbkrConnectErrors, HintFollowsTheKindOfTheClientsError) {
    using Kind = tws::ClientError::Kind;
    // This first case fixes the complete sentence: address, client id in brackets, the client's
    // words, then the hint. The following ones look only at the hint: Refused and Unreachable ask
    // whether the gateway is running, Closed and Reset say that it may have rejected the
    // connection.
    EXPECT_EQ(connect_error_text("127.0.0.1:4002", 2001,
                                 {Kind::Refused, "Connection refused (os error 111)"}),
              "Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): Connection "
              "refused (os error 111) \u2014 is TWS/Gateway running and accepting API "
              "connections?");
    EXPECT_THAT(connect_error_text("a:1", 1, {Kind::Closed, "failed to fill whole buffer: x"}),
                HasSubstr("\u2014 TWS/Gateway may have rejected the connection (duplicate "
                          "client_id, or handshake failed). Check that TWS is running and API "
                          "connections are enabled."));
    EXPECT_THAT(connect_error_text("a:1", 1, {Kind::Reset, "connection reset by the gateway"}),
                HasSubstr("may have rejected"));
    EXPECT_THAT(connect_error_text("a:1", 1, {Kind::Unreachable, "No connection: no address"}),
                HasSubstr("is TWS/Gateway running"));
    // Neither a time-out, nor a broken answer, nor any other failure gets a hint, whatever
    // their words.
    for (auto kind : {Kind::Timeout, Kind::Protocol, Kind::Io})
        EXPECT_EQ(connect_error_text("a:1", 1, {kind, "Connection refused, reset"}),
                  "Failed to connect to TWS/Gateway at a:1 (client_id=1): Connection refused, "
                  "reset");
}

// ---- against the simulated gateway ----

// The recording gateway with the connector's configuration for it.
class Gateway : public testing_support::RecordingGateway {
public:
    // The parameters are in the opposite order to the base class, which takes the script first.
    // Without a script the gateway answers from its built-in book, with accounts DU111 and U222
    // and resting orders such as 42; many tests below depend on those contents.
    explicit Gateway(sim::TwsGatewayOptions options = {}, const std::string& script = {})
        : RecordingGateway(script, std::move(options)) {}

    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // The client id 7 is only a base: the connector adds the number of connects made so far in
    // this process, so the id actually sent depends on which tests ran before. Live accounts are
    // refused unless a test passes allow_live = true.
    Config config(std::optional<std::string> account = {}, bool allow_live = false) const {
        Config c;
        c.broker.broker_type = "ibkr";
        c.broker.gateway_address = address();
        c.broker.client_id = 7;
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }
};

// A script line sending one message, fields joined by '|'.
std::string send_line(const tws::Fields& fields) {
    // The fields {"62", "1"} become "send 62|1" and a newline. The separator goes in front of
    // every field but the first, so there is none at the end. A field must not contain '|' or a
    // newline itself, as the script could not tell them from its own separators.
    std::string line = "send ";
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "|" : "") + fields[i];
    return line + "\n";
}

// A 127.0.0.1 port that was bound and released: nothing listens on it.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. listen is
    // never called, so after the close a connect to that port is refused at once instead of
    // waiting for a time-out.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The chosen port is known only after the bind, so getsockname reads it back into the same
    // structure. The length goes in as the size of the buffer and comes out as the size of the
    // address.
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket structure holds the port in network byte order; the address text needs the
    // host's.
    return ntohs(addr.sin_port);
}

// Returns only the lines that end in a newline; text after the last newline is left out, so "a\nb"
// gives just "a". An empty line is kept as an empty string. The tests compare whole lines with the
// result, without their newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The operations return results with different value types. Reducing each to an optional error
// lets one table hold all of them as the same kind of function; nullopt stands for success.
template <class R>
std::optional<BrokerError> error_of(const R& result) {
    if (result.ok())
        return std::nullopt;
    return result.error();
}

TEST(IbkrConnect, BuildsTheInitialState) {
    Gateway gateway;
    // No account is configured, so the first managed account, DU111, becomes the current one. The
    // gateway is declared before the connection and therefore outlives it when the test ends.
    auto first = connect(gateway.config());
    ASSERT_TRUE(first.ok()) << first.error().display();
    auto& state = first->state;
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "DU111");
    // Whether an account is paper or live is decided per account: DU111 counts as paper, U222 does
    // not. The live account guard in the next test works on the same distinction.
    EXPECT_EQ(state.current_account->paper_money, true);
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[1].id, "U222");
    EXPECT_EQ(state.accounts[1].paper_money, false);
    EXPECT_EQ(state.accounts[1].currency, "USD");
    // Only DU111's positions; DU111's orders newest first: the open one (first seen now), then
    // those filled earlier today (U222's open order and fills stay out).
    ASSERT_EQ(state.positions.size(), 2u);
    EXPECT_EQ(state.positions[0].symbol, "AAPL");
    EXPECT_EQ(state.positions[1].quantity, -20);
    std::vector<std::string> ids;
    // A missing id becomes "?", so it shows up in the comparison as a wrong entry and is not read
    // from an empty optional.
    for (const auto& o : state.orders)
        ids.push_back(o.order_id.value_or("?"));
    EXPECT_EQ(ids, (std::vector<std::string>{"42", "41", "40", "39", "38"}));
    EXPECT_EQ(state.orders[0].status, "WORKING");
    // Each OPEN_ORDER comes before its ORDER_STATUS, so the fetch maps it without figures.
    EXPECT_EQ(state.orders[0].remaining_quantity, std::nullopt);
    ASSERT_TRUE(state.metrics);
    EXPECT_TRUE(state.metrics->net_liquidation);
    EXPECT_EQ(first->client->broker_name(), "ibkr");
    first->client->disconnect();
}

TEST(IbkrConnect, AccountChoiceAndLiveGuard) {
    // Each row fills either chosen or refused. The loop looks at refused alone: if it has text,
    // the connect must fail with exactly that text, otherwise it must succeed with the chosen
    // account.
    struct Case {
        std::vector<std::string> managed;
        std::optional<std::string> configured;
        bool allow_live;
        std::string chosen;  // when the connect succeeds
        std::string refused; // the guard's display text when it does not
    };
    const std::string kU222Refused = "live account guard: account U222 is not a paper account "
                                     "(paperMoney=Some(false)). Set allow_live = true to trade on "
                                     "live accounts.";
    // The choice comes first and the guard judges its result. An id that is not managed falls back
    // to the first account, so U999 ends at DU111. In the last row nothing is configured and the
    // first account, U333, is live: the connect is refused, although a paper account, DU444, comes
    // second.
    for (const auto& c : std::vector<Case>{
             {{"DU111", "U222"}, std::nullopt, false, "DU111", ""},
             {{"DU111", "U222"}, "U222", false, "", kU222Refused},
             {{"DU111", "U222"}, "U222", true, "U222", ""},
             {{"DU111", "U222"}, "U999", false, "DU111", ""}, // not managed: ignored
             {{"DU111", "DU222"}, "DU222", false, "DU222", ""},
             {{"DU111", "DU222"}, "du222", false, "DU111", ""}, // byte for byte, no message
             {{"U333", "DU444"},
              std::nullopt,
              false,
              "",
              "live account guard: account U333 is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts."},
         }) {
        SCOPED_TRACE(c.configured.value_or("(none)") + (c.allow_live ? " live" : " guarded"));
        sim::TwsGatewayOptions options;
        options.accounts = c.managed;
        Gateway gateway(options);
        // The capture covers the connect alone and is ended before the first assertion. GoogleTest
        // allows one stderr capture at a time, so a return from the test with it still open would
        // disturb the next test that starts one.
        testing::internal::CaptureStderr();
        auto result = connect(gateway.config(c.configured, c.allow_live));
        auto log = testing::internal::GetCapturedStderr();
        if (!c.refused.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind(), BrokerError::Kind::LiveAccountGuard);
            EXPECT_EQ(result.error().paper_money(), false);
            EXPECT_EQ(result.error().display(), c.refused);
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().display();
        ASSERT_TRUE(result->state.current_account);
        EXPECT_EQ(result->state.current_account->id, c.chosen);
        // The state lists every managed account in the gateway's order, whichever one was chosen;
        // configuring an account does not narrow the list.
        ASSERT_EQ(result->state.accounts.size(), c.managed.size());
        for (std::size_t i = 0; i < c.managed.size(); ++i)
            EXPECT_EQ(result->state.accounts[i].id, c.managed[i]);
        if (c.configured) {
            // The configured id does not appear in the log in any of the successful rows, neither
            // when it was used, like U222, nor when it was passed over, like U999 and du222.
            EXPECT_THAT(log, Not(HasSubstr(*c.configured)));
        }
        result->client->disconnect();
    }
}

TEST(IbkrConnect, RefusedOrRejectedConnectionsCarryTheirHint) {
    struct Case {
        std::string script; // empty: nothing listens
        std::string client_text;
        std::string hint;
    };
    // The rows differ in how far the connection gets. Those without "handshake" break before a
    // version is agreed, the later ones during start-up. The last one fails on the version itself,
    // which is neither a gateway that is not running nor a rejected client, so it carries no hint.
    for (const auto& c : std::vector<Case>{
             {"", "Connection refused (os error 111)", kNotRunningHint},
             {"drop\n", "failed to fill whole buffer", kRejectedHint},
             {"sleep 100\nreset\n", "connection reset", kRejectedHint},
             {"handshake\nsleep 100\nreset\n", "connection reset by the gateway during start-up",
              kRejectedHint},
             // A duplicate client id, whichever is tried: the gateway says why, then closes.
             {"handshake\n"
              "send 4|2|-1|326|Unable to connect as the client id is already in use. Retry with "
              "a unique client id.|\ndrop\n",
              "TWS error 326: Unable to connect", kRejectedHint},
             // An older gateway forced onto us: v130 is not negotiable, so it is refused whole.
             {"handshake 130\nwelcome\nserve\n",
              "handshake failed: server version 130 is outside v176..176", ""},
         }) {
        SCOPED_TRACE(c.script);
        // The gateway is optional because the first row must have none. The address then points to
        // a port without a listener, and it is replaced only when a script starts a gateway.
        std::optional<Gateway> gateway;
        std::string address = "127.0.0.1:" + std::to_string(closed_port());
        if (!c.script.empty()) {
            gateway.emplace(sim::TwsGatewayOptions{}, c.script);
            address = gateway->address();
        }
        Config config;
        config.broker.gateway_address = address;
        auto result = connect(config);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), BrokerError::Kind::Config);
        const auto& text = result.error().detail();
        // The check stops at "client_id=" because the number grows with each connect of the
        // process and so depends on the tests run before. The exact ids are checked in
        // client_id_test.cpp, which runs on its own.
        EXPECT_THAT(text,
                    StartsWith("Failed to connect to TWS/Gateway at " + address + " (client_id="));
        EXPECT_THAT(text, HasSubstr("): " + c.client_text));
        // Without a hint the client's text must be the end of the message, which also proves that
        // nothing was appended. With a hint, the client's text may go on before it, as in the row
        // for error 326.
        if (c.hint.empty())
            EXPECT_THAT(text, EndsWith(c.client_text));
        else
            EXPECT_THAT(text, EndsWith(c.hint));
    }
}

// The initial fetch on a scripted gateway: positions of two accounts (one of them flat), an open
// order ahead of its status (PendingCancel, FOK) and a status ahead of its open order.
TEST(IbkrConnect, InitialFetchKeepsTheChosenAccountsPositionsAndMapsOrders) {
    namespace w = sim::tws_wire;
    auto position = [](std::string account, std::string symbol, long long con_id, double qty,
                       double avg) {
        tws::PositionData p;
        p.account = std::move(account);
        p.contract = tws::stock_contract(std::move(symbol));
        p.contract.con_id = con_id;
        p.contract.exchange.clear();
        p.position = qty;
        p.avg_cost = avg;
        return w::encode_position(p);
    };
    // Sets the id both outside and inside the order, so the encoder finds it wherever it reads it.
    // The layout of the message depends on the server version; 176 has to match the version the
    // gateway agrees on in its handshake, or the client would read the fields wrongly.
    auto order = [](int id, std::string tif, std::string state) {
        tws::OpenOrder o;
        o.order_id = id;
        o.contract = tws::stock_contract("AAPL");
        o.contract.con_id = 265598;
        o.order.order_id = id;
        o.order.action = "BUY";
        o.order.total_quantity = 50;
        o.order.order_type = "LMT";
        o.order.lmt_price = 187.25;
        o.order.tif = std::move(tif);
        o.order.account = "DU111";
        o.state.status = std::move(state);
        return w::encode_open_order(176, o);
    };
    // Each "expect" waits for a request before its answer goes out: 17 for the managed accounts,
    // 61 for the positions, 16 for the open orders. This ties the script to the order in which
    // connect asks, so a changed order there needs a changed script here. "serve" then leaves the
    // remaining requests to the normal gateway.
    std::string script =
        "handshake\nwelcome\nexpect 17\n" +
        send_line(w::encode_managed_accounts({"DU111", "U222"})) + "expect 61\n" +
        send_line(position("DU111", "AAPL", 265598, 100, 185.5)) +
        send_line(position("U222", "TSLA", 76792991, 5, 240.1)) +
        send_line(position("DU111", "MSFT", 272093, 0, 410.25)) +
        send_line(position("DU111", "XYZ", 77, -100, 5)) + send_line(w::encode_position_end()) +
        "expect 16\n" + send_line(order(7, "FOK", "PendingCancel")) +
        send_line(w::encode_order_status(
            176, {7, "PendingCancel", 10, 40, 187.2, 1, 0, 187.2, 0, "", 0})) +
        send_line(w::encode_order_status(176, {8, "Filled", 50, 0, 187.3, 2, 0, 187.3, 0, "", 0})) +
        send_line(order(8, "DAY", "Submitted")) + send_line(w::encode_open_order_end()) + "serve\n";
    Gateway gateway({}, script);
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    const auto& state = connected->state;

    ASSERT_EQ(state.positions.size(), 2u); // U222's and the flat MSFT are dropped
    EXPECT_EQ(state.positions[0].uid, "DU111-265598");
    EXPECT_EQ(state.positions[0].quantity, 100);
    EXPECT_EQ(state.positions[1].uid, "DU111-77");
    EXPECT_EQ(state.positions[1].quantity, -100);
    EXPECT_EQ(state.positions[1].cost, 500);
    EXPECT_EQ(state.positions[1].cost_basis, 5);

    // The two open orders, then the day's fills of DU111 that the gateway's "serve" answered.
    ASSERT_EQ(state.orders.size(), 6u);
    // Returns a reference into the state's list. If the id is missing, the failure is recorded and
    // the first order is returned, so there is still something valid to refer to; the size check
    // above guarantees that a first order exists.
    auto by_id = [&](const char* id) -> const Order& {
        for (const auto& o : state.orders)
            if (o.order_id == id)
                return o;
        ADD_FAILURE() << "no order " << id;
        return state.orders[0];
    };
    // The status sent right after this order says 10 filled and 40 remaining, but none of it
    // appears: the initial fetch maps an open order once, when it arrives, and does not go back to
    // it. The requested FOK shows as DAY in both time-in-force fields.
    const auto& early = by_id("7"); // mapped before its status arrived
    EXPECT_EQ(early.status, "PendingCancel");
    EXPECT_EQ(early.tif, "DAY");
    EXPECT_EQ(early.time_in_force, "DAY");
    EXPECT_EQ(early.filled_quantity, std::nullopt);
    EXPECT_EQ(early.remaining_quantity, std::nullopt);
    EXPECT_EQ(early.average_price, std::nullopt);
    // The order state says Submitted, so FILLED and the figures prove that the status which came
    // first was kept and used.
    const auto& late = by_id("8"); // its status was cached first
    EXPECT_EQ(late.status, "FILLED");
    EXPECT_EQ(late.filled_quantity, 50);
    EXPECT_EQ(late.remaining_quantity, 0);
    EXPECT_EQ(late.average_price, 187.3);
    connected->client->disconnect();
}

// Bad input from the gateway during connect: a clear error, or the message skipped and the
// connect going on; never a crash, and no wait beyond the client's own.
TEST(IbkrConnect, HostileGatewayDuringConnect) {
    // The rows that get past the account list share this beginning: wait for request 17, then name
    // the two accounts. The length-prefix row breaks off earlier and does without it.
    const std::string managed =
        "expect 17\n" + send_line(sim::tws_wire::encode_managed_accounts({"DU111", "U222"}));
    struct Case {
        std::string name;
        std::string script;
        std::string error; // empty: the connect succeeds
    };
    // In the first row the AAPL position has "lots" as its quantity and cannot be decoded, so only
    // MSFT with -20 is left. In the second, the prefix 7f ff ff ff reads as 2147483647, above the
    // limit of 16777216, and is refused before a body of that size is awaited. The last two lose
    // the connection while positions are awaited, yet the error names the order stream, the step
    // at which connect gives up.
    for (const auto& c : std::vector<Case>{
             {"undecodable and unknown messages are skipped",
              "handshake\nwelcome\nsend 5|not-a-number\nsend 999|1|whatever\nsend 94|x|y\n" +
                  managed +
                  "expect 61\n"
                  "send 61|3|DU111|265598|AAPL|STK||0||||USD|AAPL|NMS|lots|185.5\n"
                  "send 61|3|DU111|272093|MSFT|STK||0||||USD|MSFT|NMS|-20|410.25\n"
                  "send 62|1\nserve\n",
              ""},
             {"a length prefix of 2 GB", "handshake\nwelcome\nexpect 17\nraw 7f ff ff ff 00 00\n",
              "Failed to get managed accounts: connection closed: message length 2147483647 "
              "exceeds the limit of 16777216 bytes"},
             {"dropped in the middle of a message",
              "handshake\nwelcome\n" + managed +
                  "expect 61\npartial 61|3|DU111|265598|AAPL|STK||0||||USD|AAPL|NMS|100|185.5\n",
              "Failed to start order update stream: not connected: failed to fill whole buffer"},
             {"reset while answering", "handshake\nwelcome\n" + managed + "expect 61\nreset\n",
              "Failed to start order update stream: not connected: connection reset"},
         }) {
        SCOPED_TRACE(c.name);
        Gateway gateway({}, c.script);
        auto result = connect(gateway.config());
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().display();
            ASSERT_EQ(result->state.positions.size(), 1u);
            EXPECT_EQ(result->state.positions[0].symbol, "MSFT");
            // The gateway's own book from "serve": DU111's open order and its 4 filled today.
            EXPECT_EQ(result->state.orders.size(), 5u);
            result->client->disconnect();
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), BrokerError::Kind::Config);
        EXPECT_THAT(result.error().detail(), StartsWith(c.error));
    }
}

TEST(IbkrSessionOps, OrdersSearchDetailsAndDisconnect) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;

    auto placed = client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 3,
                                                    10.5, TimeInForce::Gtc, "OPENING", "1"));
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    EXPECT_EQ(*placed, "Order 1000 submitted");
    // The sign is accepted on input but not echoed: the answer names the order by its parsed
    // number, 1000.
    auto cancelled = client->cancel_order("DU111", "+1000");
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(*cancelled, "Order 1000 cancelled");
    // The gateway has read the order by now: it answered the cancel sent after it.
    auto sent = gateway.received(tws::out::kPlaceOrder);
    ASSERT_EQ(sent.size(), 1u);
    // The comparison covers the complete encoded message, and every member not set here keeps its
    // default. If build_order starts to fill another field that is sent, this check fails, which
    // is intended: it shows any change in what goes to the gateway.
    tws::Order expected;
    expected.action = "BUY";
    expected.total_quantity = 3;
    expected.order_type = "LMT";
    expected.lmt_price = 10.5;
    expected.tif = "GTC";
    expected.account = "DU111";
    EXPECT_EQ(sent[0], tws::encode_place_order(1000, tws::stock_contract("AAPL"), expected));

    auto invalid = client->cancel_order("DU111", "4 2");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().detail(), "Invalid order ID: 4 2");

    auto suggestions = client->suggest_symbols("AAP");
    ASSERT_TRUE(suggestions.ok());
    ASSERT_EQ(suggestions->size(), 2u);
    EXPECT_EQ((*suggestions)[0], (SymbolSuggestion{"265598", "AAPL", "APPLE INC", "Stock"}));
    // A search without a match is a success with an empty list. Asking for the details of one
    // symbol is different: "NOPE" below gives a NotFound error, because there is no record to
    // return.
    auto none = client->suggest_symbols("QQQQZ");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    auto info = client->get_instrument_info("AAPL");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->description, "APPLE INC");
    EXPECT_EQ(info->trading_hours, "20240102:0400-20240102:2000; 20240103:0400-20240103:2000");
    EXPECT_EQ(info->multiplier, std::nullopt);
    auto missing = client->get_instrument_info("NOPE");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), BrokerError::Kind::NotFound);
    EXPECT_EQ(missing.error().detail(), "No contract found for NOPE");

    // Closing by position id is not carried out; the error names the operation to use instead.
    EXPECT_EQ(client->close_position("P1", "AAPL").error().detail(),
              "Use close_symbol_position for AAPL instead");
    auto locate = client->request_short_locate("AAPL", 100, "X");
    ASSERT_FALSE(locate.ok());
    EXPECT_EQ(locate.error().kind(), BrokerError::Kind::Http);
    EXPECT_EQ(locate.error().detail(), "Short locate not supported");

    // The fetched list goes through the stream, so the answer itself is "none".
    EXPECT_TRUE(client->switch_account("ZZZ").ok());
    // There are two layers here: the outer result says whether the fetch worked, the inner
    // optional whether the list is part of the answer. A success with nullopt must be read as
    // "wait for the stream", never as "no positions".
    auto positions = client->get_positions();
    ASSERT_TRUE(positions.ok());
    EXPECT_EQ(positions.value(), std::nullopt);

    client->disconnect();
}

// What the gateway says about an order is what the trader hears: a refusal by error message
// alone is a REJECTED order carrying the text, and a cancel answers with its real outcome.
TEST(IbkrOrders, RefusalsAndCancelOutcomes) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    // start is called on a moved stream and so uses it up; the updates are read from the returned
    // feed. The client is held separately and stays usable for orders while the feed runs.
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);

    // The gateway knows no such stock: error 200 alone, no status ever.
    auto placed =
        client->place_order(order_request("NOPE", OrderSide::Buy, OrderKind::Limit, 5, 1.0));
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().kind(), BrokerError::Kind::Config);
    EXPECT_EQ(placed.error().display(),
              "Order refused: No security definition has been found for the request (200)");
    std::optional<Order> rejected;
    RecvStatus status = RecvStatus::Timeout;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop ends when the order is found, at the deadline, or when the channel is closed.
    // Receiving in slices of 500 ms lets it look at the deadline regularly. The status is checked
    // as well as the id, so an update that shows order 1000 in another state does not end the
    // search.
    while (!rejected && std::chrono::steady_clock::now() < deadline &&
           status != RecvStatus::Closed) {
        auto update = feed->updates.recv_for(500ms, status);
        if (auto* o = update ? std::get_if<update::Orders>(&*update) : nullptr)
            for (const auto& order : o->orders)
                if (order.order_id == "1000" && order.status == "REJECTED")
                    rejected = order;
    }
    ASSERT_TRUE(rejected) << "the refused order never arrived as REJECTED";
    // The record carries the gateway's text alone, whereas the error returned by place_order puts
    // "Order refused: " before it and the code "(200)" after it.
    EXPECT_EQ(rejected->action_code, "No security definition has been found for the request");
    EXPECT_EQ(rejected->instrument, "NOPE");
    EXPECT_EQ(rejected->quantity, 5);
    EXPECT_EQ(rejected->final_status, true);

    struct Case {
        std::string name;
        // This is a function so that the order is placed when its row is reached, not while the
        // table is being built. Each cancel then follows directly after the order it belongs to.
        std::function<std::string()> order_id; // places what the case needs
        std::string expected;                  // the error's text; empty: success
    };
    auto place = [&](OrderKind kind, std::optional<double> price) {
        auto r = client->place_order(order_request("TSLA", OrderSide::Buy, kind, 1, price));
        EXPECT_TRUE(r.ok());
        std::string text = r.ok() ? *r : "Order 0 submitted";
        // Cuts the id out of the answer by dropping "Order " with 6 characters and " submitted"
        // with 10. "Order 1001 submitted" has 20, which leaves 4: "1001". If the placement failed,
        // the substitute text above yields "0", so the subtraction cannot go below zero.
        return text.substr(6, text.size() - 6 - 10);
    };
    // The limit of 1.0 is meant to leave a buy of TSLA resting, so it can be cancelled; the market
    // order is filled before its cancel arrives. "illed" leaves out the first letter so that both
    // "Filled" and "filled" match.
    const std::vector<Case> cases{
        {"resting", [&] { return place(OrderKind::Limit, 1.0); }, ""},
        {"unknown", [] { return std::string("555"); },
         "Cancel refused: OrderId 555 that needs to be cancelled is not found. (10147)"},
        {"filled", [&] { return place(OrderKind::Market, std::nullopt); }, "illed"},
    };
    for (const auto& c : cases) {
        std::string id = c.order_id();
        auto cancelled = client->cancel_order("DU111", id);
        if (c.expected.empty()) {
            ASSERT_TRUE(cancelled.ok()) << c.name << ": " << cancelled.error().detail();
            EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
        } else {
            ASSERT_FALSE(cancelled.ok()) << c.name;
            EXPECT_THAT(cancelled.error().display(), HasSubstr(c.expected)) << c.name;
            EXPECT_THAT(cancelled.error().display(), HasSubstr(id)) << c.name;
        }
    }
    // Nothing answers within the cancel's time-out.
    gateway.gateway().set_silent_cancels(true);
    // Only cancels are silenced, so placing still works. A cancel without an answer may or may not
    // have taken effect, which is why the error kind is OutcomeUnknown and not a refusal: the text
    // asks for a look at the orders before another try.
    std::string resting = place(OrderKind::Limit, 1.0);
    auto silent = client->cancel_order("DU111", resting);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind(), BrokerError::Kind::OutcomeUnknown);
    EXPECT_EQ(silent.error().display(), "Order outcome unknown: no answer to the cancel of order " +
                                            resting + " \u2014 check the orders before retrying");
    client->disconnect();
}

// After a switch the state follows the new account: it becomes current, and its positions,
// orders and money figures arrive; the P&L stream moves to it.
TEST(IbkrStreams, ASwitchBringsTheNewAccountsData) {
    Gateway gateway;
    // U222 is a live account, hence allow_live = true. No account is configured, so the session
    // still begins on DU111 and the switch is a real change.
    auto connected = connect(gateway.config({}, true));
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    ASSERT_TRUE(client->switch_account("U222").ok());

    // The updates are applied to a copy of the state from connect, which still holds DU111's
    // lists. The checks after the loop therefore show that the old account's entries were replaced
    // and not just joined by new ones.
    AppState state = connected->state;
    bool pnl_moved = false;
    RecvStatus status = RecvStatus::Timeout;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto has = [&](const std::string& symbol) {
        return std::any_of(state.positions.begin(), state.positions.end(),
                           [&](const Position& p) { return p.symbol == symbol; });
    };
    // Positions, orders and P&L come on separate streams, so the loop waits for each of them.
    auto has_order = [&](const std::string& id) {
        return std::any_of(state.orders.begin(), state.orders.end(),
                           [&](const Order& o) { return o.order_id == id; });
    };
    while (std::chrono::steady_clock::now() < deadline && status != RecvStatus::Closed &&
           !(pnl_moved && has("TSLA") && has_order("43"))) {
        auto update = feed->updates.recv_for(500ms, status);
        if (!update)
            continue;
        // Metrics of DU111 may still be waiting in the channel, so the account is compared too. A
        // net P&L for the day is required because an account summary alone does not bring one.
        // This look has to come before apply_update, which takes the update by move.
        if (auto* m = std::get_if<update::AccountMetrics>(&*update);
            m && m->account_id == "U222" && m->metrics.day_net_pl)
            pnl_moved = true;
        (void)apply_update(state, std::move(*update));
    }
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "U222");
    EXPECT_EQ(state.current_account->paper_money, false);
    EXPECT_TRUE(has("TSLA"));
    EXPECT_FALSE(has("MSFT")); // DU111's
    std::vector<std::string> ids;
    for (const auto& o : state.orders)
        ids.push_back(o.order_id.value_or("?"));
    EXPECT_THAT(ids, ::testing::Contains("43"));
    EXPECT_THAT(ids, ::testing::Not(::testing::Contains("42")));
    ASSERT_TRUE(state.metrics);
    EXPECT_TRUE(pnl_moved);
    auto pnl_requests = gateway.received(tws::out::kReqPnl);
    // One request at the start for DU111 and one after the switch; a third would mean that the
    // stream was restarted without need. Field 2 of the request is the account.
    ASSERT_EQ(pnl_requests.size(), 2u);
    EXPECT_EQ(pnl_requests[1][2], "U222");
    client->disconnect();
}

// A fetch that fails is not an empty account: get_positions and get_orders fail, and the
// polling thread sends nothing, so the state keeps the last lists. (A gone gateway is also a lost
// connection, which may end the session first; either way no list is emptied.)
TEST(IbkrStreams, AFailedPollKeepsTheLastList) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    // A fetch that worked: its list comes through the stream.
    auto positions = client->get_positions();
    ASSERT_TRUE(positions.ok());
    EXPECT_EQ(positions.value(), std::nullopt);
    // This first wait shows that a successful fetch does arrive as a Positions update. Without it,
    // the absence of such an update later would prove nothing about failed fetches.
    RecvStatus status = RecvStatus::Timeout;
    std::optional<update::Positions> fetched;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !fetched && std::chrono::steady_clock::now() < until && status != RecvStatus::Closed;) {
        auto update = feed->updates.recv_for(500ms, status);
        if (update && std::holds_alternative<update::Positions>(*update))
            fetched = std::get<update::Positions>(*update);
    }
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->positions.size(), 2u);

    testing::internal::CaptureStderr();
    gateway.gateway().stop(); // every fetch now fails
    // Which text comes back depends on what is noticed first: the failing fetch or the lost
    // connection, which ends the session. All three are right; what matters is that the call fails
    // and does not answer with an empty list.
    const std::vector<std::string> failures = {
        "Failed to fetch positions", "Failed to fetch open orders", "IBKR client disconnected"};
    auto after = client->get_positions();
    ASSERT_FALSE(after.ok());
    EXPECT_THAT(failures, ::testing::Contains(after.error().detail()));
    auto orders = client->get_orders();
    ASSERT_FALSE(orders.ok());
    EXPECT_THAT(failures, ::testing::Contains(orders.error().detail()));
    // The first poll comes 10 s after start; past it, no Positions update has arrived.
    bool emptied = false;
    // Waiting 12 s spans the first poll at 10 s, whenever after the start this point is reached.
    // If the channel closes earlier, no further update can come and the loop may end.
    auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until && status != RecvStatus::Closed) {
        auto update = feed->updates.recv_for(500ms, status);
        if (update && std::holds_alternative<update::Positions>(*update))
            emptied = true;
    }
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(emptied) << log;
    client->disconnect();
}

TEST(IbkrSessionOps, CancelOrderReadsA32BitId) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    // Order 42 rests in the gateway's book; "+42" cancels it like "42" would.
    auto cancelled = client->cancel_order("DU111", "+42");
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().display();
    EXPECT_EQ(*cancelled, "Order 42 cancelled");
    // "0x2A" would be 42 in hexadecimal, the order cancelled just above, but only decimal digits
    // are read. The error repeats the text as it was given, so for the empty id it ends right
    // after the colon and the blank.
    for (const char* bad : {"4 2", "", "2147483648", "-2147483649", "+", "0x2A"}) {
        auto refused = client->cancel_order("DU111", bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().kind(), BrokerError::Kind::Config);
        EXPECT_EQ(refused.error().detail(), std::string("Invalid order ID: ") + bad);
    }
    // Only the valid one reached the gateway.
    auto sent = gateway.received(tws::out::kCancelOrder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], tws::encode_cancel_order(42));
    client->disconnect();
}

TEST(IbkrSessionOps, EveryGatewayOperationFailsAfterDisconnect) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    // The stream was never started, so no background thread writes an exit line and the log can be
    // compared as a whole. The two calls give two lines each: the flag is set again, but the
    // second call finds the client already gone.
    testing::internal::CaptureStderr();
    client->disconnect();
    client->disconnect(); // harmless
    auto log = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[ibkr] disconnect: setting shutdown flag",
                       "[ibkr] disconnect: client dropped, subscriptions will unblock",
                       "[ibkr] disconnect: setting shutdown flag",
                       "[ibkr] disconnect: client already gone",
                   }));

    // Each entry wraps a call with arguments that would be valid in a live session. The only
    // reason left to fail is the missing client, so the same kind and text can be expected from
    // every one of them.
    std::vector<std::pair<std::string, std::function<std::optional<BrokerError>()>>> operations{
        {"get_positions",
         [&] {
             return error_of(client->get_positions());
         }},
        {"get_orders",
         [&] {
             return error_of(client->get_orders());
         }},
        {"place_order",
         [&] {
             return error_of(
                 client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Market, 1)));
         }},
        {"cancel_order",
         [&] {
             return error_of(client->cancel_order("DU111", "42"));
         }},
        {"suggest_symbols",
         [&] {
             return error_of(client->suggest_symbols("AAP"));
         }},
        {"get_instrument_info",
         [&] {
             return error_of(client->get_instrument_info("AAPL"));
         }},
    };
    for (const auto& [name, call] : operations) {
        auto error = call();
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->kind(), BrokerError::Kind::Config) << name;
        EXPECT_EQ(error->detail(), "IBKR client disconnected") << name;
    }
    // The checks that come before the client still answer first.
    EXPECT_EQ(client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 1))
                  .error()
                  .detail(),
              "Limit price required for LIMIT orders");
    EXPECT_EQ(client->cancel_order("DU111", "x").error().detail(), "Invalid order ID: x");
    // What never talks to the gateway still works.
    EXPECT_TRUE(client->switch_account("DU222").ok());
    EXPECT_TRUE(client->subscribe_quotes({"AAPL"}).ok());
    EXPECT_TRUE(client->request_order_history(0, 1).ok());
    EXPECT_EQ(client->broker_name(), "ibkr");
    // Nothing went out after the disconnect.
    EXPECT_TRUE(gateway.received(tws::out::kCancelOrder).empty());
    EXPECT_TRUE(gateway.received(tws::out::kPlaceOrder).empty());
}

TEST(IbkrStreams, OrdersPnlPositionsThenShutdown) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok());
    auto client = connected->client;
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    ASSERT_TRUE(
        client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 2, 10.0)).ok());

    // Orders, metrics and positions come from separate threads in no fixed sequence, so each has
    // its own flag and the loop runs until all three are set.
    bool saw_order = false, saw_metrics = false, saw_positions = false;
    RecvStatus status;
    // The first position poll comes 10 s after the start, so this test normally takes at least
    // that long. The 30 s leave room for it; a deadline near 10 s would make the positions check
    // fail by chance.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(saw_order && saw_metrics && saw_positions) &&
           std::chrono::steady_clock::now() < deadline) {
        auto update = feed->updates.recv_for(1000ms, status);
        if (!update)
            continue;
        if (auto* o = std::get_if<update::Orders>(&*update)) {
            // The account's whole list: the new order beside the one resting since connect.
            std::vector<std::string> ids;
            for (const auto& order : o->orders)
                ids.push_back(order.order_id.value_or("?"));
            EXPECT_THAT(ids, ::testing::IsSupersetOf({"42", "1000"}));
            saw_order = true;
        } else if (auto* m = std::get_if<update::AccountMetrics>(&*update)) {
            EXPECT_EQ(m->account_id, "DU111");
            // The day's figures come from the P&L message and net_liquidation from the account
            // summary. Finding them in one update shows that pnl_metrics joined the two before
            // sending.
            EXPECT_TRUE(m->metrics.day_net_pl);
            EXPECT_TRUE(m->metrics.day_closed_pl);
            EXPECT_TRUE(m->metrics.net_liquidation);
            saw_metrics = true;
        } else if (auto* p = std::get_if<update::Positions>(&*update)) {
            EXPECT_EQ(p->account_id, "DU111");
            EXPECT_EQ(p->positions.size(), 2u);
            saw_positions = true;
        }
    }
    EXPECT_TRUE(saw_order);
    EXPECT_TRUE(saw_metrics);
    EXPECT_TRUE(saw_positions);

    // After disconnect every thread ends, each with its exit line, and the channel closes (each
    // thread drops its sender after writing the line).
    testing::internal::CaptureStderr();
    client->disconnect();
    bool closed = false;
    deadline = std::chrono::steady_clock::now() + 30s;
    // Updates still in the channel are taken out and ignored until recv_for reports Closed. The
    // log is read only after that: a closed channel means that every thread has dropped its sender
    // and so has already written its line.
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        (void)feed->updates.recv_for(1000ms, status);
        closed = status == RecvStatus::Closed;
    }
    auto log = lines_of(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(closed);
    for (const char* line :
         {"[ibkr] disconnect: setting shutdown flag",
          "[ibkr] disconnect: client dropped, subscriptions will unblock",
          "[ibkr] position polling thread exited", "[ibkr] order stream thread exited",
          "[ibkr] P&L stream thread exited"})
        EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
}

// A gateway older than 135 sends P&L without realized P&L. Ours never negotiates below 176 (the
// connect refuses it), so the decoder's version gate is where this shows: the message decoded at
// v130 has none, and the metrics then carry 0.0 as the day's closed P&L.
TEST(IbkrStreams, PnlWithoutRealizedPnlGivesZeroClosedPl) {
    // The fields are the message type 94, the request id 9002, the day's P&L and the unrealized
    // P&L. The second argument is the server version that decides how many fields to expect: at
    // 130 the message ends here, at 176 a fifth field with the realized P&L follows.
    auto decoded = tws::decode_message(tws::join_fields({"94", "9002", "123.45", "2345.67"}), 130);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const auto& pnl = std::get<tws::Pnl>(*decoded);
    EXPECT_EQ(pnl.realized_pnl, std::nullopt);
    auto metrics = pnl_metrics(std::nullopt, pnl);
    EXPECT_EQ(metrics.day_closed_pl, 0.0);
    EXPECT_EQ(metrics.open_pl, 2345.67);
    EXPECT_EQ(metrics.day_net_pl, 123.45);
    // The same message at v176 carries its realized P&L through.
    auto current =
        tws::decode_message(tws::join_fields({"94", "9002", "123.45", "2345.67", "-7.5"}), 176);
    ASSERT_TRUE(current.ok());
    // A loss must keep its sign, and the 0.0 is used only when the field is absent.
    EXPECT_EQ(pnl_metrics(std::nullopt, std::get<tws::Pnl>(*current)).day_closed_pl, -7.5);
}

} // namespace
} // namespace brisklot::ibkr
