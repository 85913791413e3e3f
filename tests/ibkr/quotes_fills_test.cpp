// The IBKR connector's quotes and the day's fills: tick mapping and execution times as tables,
// fills grouped into orders with their position effect, the order stream keeping to the current
// account, and against the simulated gateway (in this process, over real 127.0.0.1 sockets):
// quotes subscribed once, moving, cancelled on disconnect and requested again after a reconnect,
// the delayed fall-back, and the day's fills through connect, the stream, get_orders and
// request_order_history.
#include "ibkr/connector.hpp"
#include "ibkr/executions.hpp"
#include "ibkr/market_data.hpp"
#include "ibkr/session.hpp"
#include "order_requests.hpp"
#include "recording_gateway.hpp"
#include "tws/client.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <thread>

namespace brisklot::ibkr {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing_support::order_request;

// 2026-12-15 (EST, UTC-5) and 2026-06-15 (EDT, UTC-4) at 09:31:02 New York time.
constexpr std::int64_t kWinter = 1797345062000; // 14:31:02Z
constexpr std::int64_t kSummer = 1781530262000; // 13:31:02Z

// ---- ticks ----

TEST(IbkrQuotes, TickMapping) {
    using tws::TickGeneric;
    using tws::TickPrice;
    using tws::TickSize;
    using tws::TickString;
    namespace t = tws::tick;
    struct Case {
        const char* name;
        tws::MarketEvent event;
        OptNumber bid, ask, last;
        OptInt timestamp;
        bool update = true;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases{
        {"bid", TickPrice{1, t::kBid, 187.12, 300.0, 1}, 187.12, {}, {}, {}},
        {"no bid", TickPrice{1, t::kBid, -1, 0.0, 0}, none, {}, {}, {}},
        {"no ask", TickPrice{1, t::kAsk, -1, 0.0, 0}, {}, none, {}, {}},
        {"a zero bid is a price", TickPrice{1, t::kBid, 0, 0.0, 0}, 0.0, {}, {}, {}},
        {"ask", TickPrice{1, t::kAsk, 187.14, 200.0, 1}, {}, 187.14, {}, {}},
        {"last", TickPrice{1, t::kLast, 187.13, 100.0, 0}, {}, {}, 187.13, {}},
        {"delayed bid", TickPrice{1, t::kDelayedBid, 186.5, 1.0, 0}, 186.5, {}, {}, {}},
        {"delayed ask", TickPrice{1, t::kDelayedAsk, 186.6, 1.0, 0}, {}, 186.6, {}, {}},
        {"delayed last", TickPrice{1, t::kDelayedLast, 186.55, 1.0, 0}, {}, {}, 186.55, {}},
        {"last time", TickString{1, t::kLastTimestamp, "1797345062"}, {}, {}, {}, kWinter},
        {"delayed last time",
         TickString{1, t::kDelayedLastTimestamp, "1797345062"},
         {},
         {},
         {},
         kWinter},
        {"unreadable time", TickString{1, t::kLastTimestamp, "soon"}, {}, {}, {}, {}, false},
        {"bid size only", TickSize{1, t::kBidSize, 500.0}, {}, {}, {}, {}, false},
        {"delayed volume", TickSize{1, t::kDelayedVolume, 1e6}, {}, {}, {}, {}, false},
        {"high", TickPrice{1, t::kHigh, 190, 0.0, 0}, {}, {}, {}, {}, false},
        {"close", TickPrice{1, t::kDelayedClose, 185, 0.0, 0}, {}, {}, {}, {}, false},
        {"halted", TickGeneric{1, t::kHalted, 1}, {}, {}, {}, {}, false},
        {"data type", tws::MarketDataType{1, 3}, {}, {}, {}, {}, false},
        {"request parameters", tws::TickReqParams{1, 0.01, "9c0001", 3}, {}, {}, {}, {}, false},
    };
    auto same = [](OptNumber a, OptNumber b) {
        return a.has_value() == b.has_value() &&
               (!a || (std::isnan(*a) ? std::isnan(*b) : *a == *b));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto quote = map_tick("AAPL", c.event);
        ASSERT_EQ(quote.has_value(), c.update);
        if (!quote)
            continue;
        EXPECT_EQ(quote->symbol, "AAPL");
        EXPECT_TRUE(same(quote->bid, c.bid));
        EXPECT_TRUE(same(quote->ask, c.ask));
        EXPECT_TRUE(same(quote->last, c.last));
        EXPECT_EQ(quote->timestamp, c.timestamp);
    }

    // "No bid" replaces the stored bid and reaches the page as null; the ask stays.
    AppState state;
    apply_update(state,
                 update::PriceUpdate{*map_tick("AAPL", TickPrice{1, t::kBid, 187.1, {}, 0})});
    apply_update(state,
                 update::PriceUpdate{*map_tick("AAPL", TickPrice{1, t::kAsk, 187.2, {}, 0})});
    apply_update(state, update::PriceUpdate{*map_tick("AAPL", TickPrice{1, t::kBid, -1, {}, 0})});
    std::string json;
    JsonWriter out(json);
    write_json(out, state);
    EXPECT_THAT(json, HasSubstr(R"("AAPL":{"symbol":"AAPL","bid":null,"ask":187.2,"last":null)"));
}

// A LAST price with its size is a print; one without waits for the LAST_SIZE that follows.
TEST(IbkrQuotes, LastTicksMakePrints) {
    namespace t = tws::tick;
    using tws::TickPrice;
    using tws::TickSize;
    std::vector<tws::MarketEvent> ticks = {
        TickPrice{1, t::kBid, 187.1, 300.0, 0},      // no print
        TickPrice{1, t::kLast, 187.13, 200.0, 0},    // 187.13 x 200
        TickSize{1, t::kLastSize, 200.0},            // the same size said again: none
        TickPrice{1, t::kDelayedLast, 187.2, {}, 0}, // waits
        TickSize{1, t::kBidSize, 9.0},               // not its size
        TickSize{1, t::kDelayedLastSize, 50.0},      // 187.2 x 50
        TickPrice{1, t::kLast, -1, 100.0, 0},        // no last trade: none
        TickSize{1, t::kLastSize, 10.0},             // nothing waiting: none
        TickPrice{1, t::kLast, 187.3, {}, 0},        // waits, then replaced
        TickPrice{1, t::kLast, 187.4, 1.0, 0},       // 187.4 x 1
    };
    std::optional<double> pending;
    std::vector<TradePrint> prints;
    for (const auto& tick : ticks)
        if (auto p = map_print("AAPL", tick, pending, 42))
            prints.push_back(*p);
    EXPECT_EQ(prints, (std::vector<TradePrint>{{"AAPL", 187.13, 200.0, 42},
                                               {"AAPL", 187.2, 50.0, 42},
                                               {"AAPL", 187.4, 1.0, 42}}));
    EXPECT_FALSE(pending);
}

// ---- execution times ----

TEST(IbkrFills, ExecutionTimesAndTheDaysStart) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    };
    for (const auto& c : std::vector<Case>{
             {"20261215 09:31:02 US/Eastern", kWinter},
             {"20260615 09:31:02 US/Eastern", kSummer},
             {"20261215 09:31:02 America/New_York", kWinter},
             {"20261215  09:31:02", kWinter}, // no zone: New York
             {" 20261215 09:31:02 ", kWinter},
             {"20261215 08:31:02 US/Central", kWinter},
             {"20261215 14:31:02 UTC", kWinter},
             {"", std::nullopt},
             {"2026121509:31:02", std::nullopt},
             {"20261315 09:31:02", std::nullopt},
             {"20260230 09:31:02", std::nullopt},
             {"20261215 25:31:02", std::nullopt},
             {"20261215 09-31-02", std::nullopt},
             {"2026x215 09:31:02", std::nullopt},
             {"20261215 09:31:02 Mars/Olympus", std::nullopt},
         })
        EXPECT_EQ(parse_execution_time(c.text), c.millis) << c.text;

    // 00:00 New York time: of the same New York day at 00:30 and at 23:30 there.
    constexpr std::int64_t hour = 3600 * 1000;
    const std::int64_t midnight_winter = kWinter - (9 * hour + 31 * 60 * 1000 + 2000);
    EXPECT_EQ(new_york_day_start_millis(midnight_winter + hour / 2), midnight_winter);
    EXPECT_EQ(new_york_day_start_millis(midnight_winter + 23 * hour + hour / 2), midnight_winter);
    EXPECT_EQ(execution_filter_time(midnight_winter), "20261215-05:00:00");
    EXPECT_EQ(execution_filter_time(kSummer), "20260615-13:31:02");
}

// ---- fills into orders ----

tws::ExecutionData execution(std::string exec_id, int order_id, std::string account,
                             std::string symbol, std::string side, double shares, double price,
                             std::int64_t millis) {
    tws::ExecutionData e;
    e.order_id = order_id;
    e.contract = tws::stock_contract(std::move(symbol));
    auto& x = e.execution;
    x.exec_id = std::move(exec_id);
    x.account = std::move(account);
    x.side = std::move(side);
    x.shares = shares;
    x.price = price;
    x.perm_id = 1000 + order_id;
    x.time = execution_filter_time(millis); // "yyyymmdd-hh:mm:ss": rewritten below
    x.time[8] = ' ';
    x.time += " UTC";
    return e;
}

Position position(std::string symbol, double quantity) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    return p;
}

std::vector<std::string> ids_of(const std::vector<Order>& orders) {
    std::vector<std::string> out;
    for (const auto& o : orders)
        out.push_back(o.order_id.value_or("?"));
    return out;
}

const Order* find_order(const std::vector<Order>& orders, const std::string& id) {
    for (const auto& o : orders)
        if (o.order_id == id)
            return &o;
    return nullptr;
}

std::string effect(const Order& o) {
    return o.legs && !o.legs->empty() ? o.legs->front().position_effect.value_or("?") : "none";
}

TEST(IbkrFills, GroupedByOrderWithTheirPositionEffect) {
    const std::int64_t t = kWinter;
    const std::int64_t minute = 60 * 1000;
    FillBook book;
    // Now: AAPL 70 (so it started the day flat), MSFT -20 (flat), SPY -30 (flat), and TSLA 10
    // held overnight.
    const std::vector<Position> now{position("AAPL", 70), position("MSFT", -20),
                                    position("SPY", -30), position("TSLA", 10)};
    book.reset(
        {
            execution("a1", 1, "DU1", "AAPL", "BOT", 60, 185.40, t),
            execution("a2", 1, "DU1", "AAPL", "BOT", 40, 185.65, t + minute),
            execution("m1", 3, "DU1", "MSFT", "SLD", 20, 410.25, t + 2 * minute),
            execution("a3", 2, "DU1", "AAPL", "SLD", 30, 186.00, t + 3 * minute),
            execution("s1", 4, "DU1", "SPY", "BOT", 50, 469.80, t + 4 * minute),
            // Through zero: 50 closed, 30 opened short; the order counts as closing.
            execution("s2", 5, "DU1", "SPY", "SLD", 80, 470.30, t + 5 * minute),
            execution("other", 9, "U2", "TSLA", "BOT", 5, 240.10, t),
            execution("a2", 1, "DU1", "AAPL", "BOT", 40, 185.65, t + minute), // a repeat
        },
        "DU1", &now);
    // A live fill: selling the overnight TSLA closes it.
    EXPECT_TRUE(book.add(execution("t1", 6, "DU1", "TSLA", "SLD", 10, 241, t + 6 * minute)));
    EXPECT_FALSE(book.add(execution("t1", 6, "DU1", "TSLA", "SLD", 10, 241, t + 6 * minute)));

    auto orders = book.orders("DU1");
    struct Expected {
        std::string id, side, effect;
        double filled, average;
        std::int64_t last_fill;
    };
    const std::vector<Expected> expected{
        {"1", "BUY", "OPENING", 100, 185.5, t + minute},
        {"3", "SELL", "OPENING", 20, 410.25, t + 2 * minute},
        {"2", "SELL", "CLOSING", 30, 186.0, t + 3 * minute},
        {"4", "BUY", "OPENING", 50, 469.8, t + 4 * minute},
        {"5", "SELL", "CLOSING", 80, 470.3, t + 5 * minute},
        {"6", "SELL", "CLOSING", 10, 241, t + 6 * minute},
    };
    ASSERT_EQ(orders.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& o = orders[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(o.account, "DU1");
        EXPECT_EQ(o.order_id, e.id);
        EXPECT_EQ(o.order_chain_id, e.id);
        EXPECT_EQ(o.status, "FILLED");
        EXPECT_EQ(o.side, e.side);
        EXPECT_EQ(o.quantity, e.filled);
        EXPECT_EQ(o.filled_quantity, e.filled);
        EXPECT_EQ(o.remaining_quantity, 0.0);
        ASSERT_TRUE(o.average_price);
        EXPECT_NEAR(*o.average_price, e.average, 1e-9);
        EXPECT_EQ(o.transaction_time, format_time_millis(e.last_fill));
        EXPECT_EQ(effect(o), e.effect);
        EXPECT_EQ(o.legs->front().instrument, o.instrument);
    }
    EXPECT_EQ(book.orders("U2").size(), 1u);
    EXPECT_EQ(book.order("DU1", 9), std::nullopt); // U2's order
    EXPECT_EQ(book.order("DU1", 2)->filled_quantity, 30);

    // An open order keeps its own figures and gains the time of its last fill and its effect.
    Order working;
    working.account = "DU1";
    working.order_id = "2";
    working.order_chain_id = "2";
    working.status = "WORKING";
    working.quantity = 50;
    working.filled_quantity = 30;
    working.remaining_quantity = 20;
    working.average_price = 186.0;
    Order elsewhere = working;
    elsewhere.account = "U2";
    elsewhere.order_id = "77";
    Order untouched = working;
    untouched.order_id = "8";
    auto listed = account_orders({elsewhere, working, untouched}, book, "DU1");
    // Newest first; U2's open order is not listed, order 2 only once, in its fill's place.
    EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"6", "5", "4", "2", "3", "1", "8"}));
    ASSERT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed[3].status, "WORKING");
    EXPECT_EQ(listed[3].filled_quantity, 30);
    EXPECT_EQ(listed[3].remaining_quantity, 20);
    EXPECT_EQ(listed[3].transaction_time, format_time_millis(t + 3 * minute));
    EXPECT_EQ(effect(listed[3]), "CLOSING");
    EXPECT_EQ(listed.back(), untouched); // no fills, no time: as it came, last

    // A later fetch from t + 5 minutes that lists only the TSLA fill: the fills it should have
    // listed stay (order 5's crossed it), older ones go; without positions the starts stay.
    book.reset({execution("t1", 6, "DU1", "TSLA", "SLD", 10, 241, t + 6 * minute)}, "DU1", nullptr,
               t + 5 * minute);
    auto refetched = book.orders("DU1");
    ASSERT_EQ(refetched.size(), 2u);
    EXPECT_EQ(refetched[0].order_id, "5");
    EXPECT_EQ(refetched[1].order_id, "6");
    EXPECT_EQ(effect(refetched[1]), "CLOSING");
}

TEST(IbkrFills, OrderStreamSendsTheAccountsWholeListWithFills) {
    auto book = std::make_shared<FillBook>();
    auto memory = std::make_shared<OrderMemory>();
    OrderStream stream(book, memory);
    auto open = [](int id, std::string account) {
        tws::OpenOrder o;
        o.order_id = id;
        o.contract = tws::stock_contract("AAPL");
        o.order.action = "BUY";
        o.order.total_quantity = 10;
        o.order.order_type = "MKT";
        o.order.account = std::move(account);
        o.state.status = "Submitted";
        return o;
    };
    // The orders fetched at connect are in every list the stream sends.
    Order fetched;
    fetched.order_id = "3";
    fetched.account = "DU1";
    fetched.status = "WORKING";
    memory->open_orders_fetched({fetched});

    auto orders = stream.on_event(open(5, "DU1"), "DU1");
    ASSERT_TRUE(orders);
    EXPECT_EQ(ids_of(*orders), (std::vector<std::string>{"5", "3"}));
    EXPECT_EQ(find_order(*orders, "5")->status, "WORKING");
    // Two orders changing one after the other: the second update still carries the first
    // change, so the newest update alone shows both.
    orders = stream.on_event(open(6, "DU1"), "DU1");
    tws::OrderStatus filled{5, "Filled", 10, 0, 187.5, 1005, 0, 187.5, 0, "", 0};
    orders = stream.on_event(filled, "DU1");
    ASSERT_TRUE(orders);
    EXPECT_EQ(ids_of(*orders), (std::vector<std::string>{"6", "5", "3"}));
    EXPECT_EQ(find_order(*orders, "5")->status, "FILLED");
    EXPECT_FALSE(find_order(*orders, "5")->legs); // no fill known yet
    auto fill = execution("f5", 5, "DU1", "AAPL", "BOT", 10, 187.5, kWinter);
    orders = stream.on_event(fill, "DU1");
    ASSERT_TRUE(orders);
    const Order* five = find_order(*orders, "5");
    EXPECT_EQ(five->order_type, "MARKET"); // still the open order's record
    EXPECT_EQ(five->transaction_time, format_time_millis(kWinter));
    EXPECT_EQ(effect(*five), "OPENING");
    EXPECT_EQ(stream.on_event(fill, "DU1"), std::nullopt); // the same execution again

    // A fill of an order never seen open: the order made of its fills joins the list.
    orders = stream.on_event(execution("f7", 7, "DU1", "MSFT", "SLD", 3, 400, kWinter), "DU1");
    ASSERT_TRUE(orders);
    // Newest first: the open orders as first seen (now), then the fills of an earlier day; of
    // one second, the later one first.
    EXPECT_EQ(ids_of(*orders), (std::vector<std::string>{"6", "3", "7", "5"}));
    EXPECT_EQ(find_order(*orders, "7")->side, "SELL");

    // Another account's open order, status and fill send nothing and join no list.
    EXPECT_EQ(stream.on_event(open(8, "U2"), "DU1"), std::nullopt);
    EXPECT_EQ(stream.on_event(tws::OrderStatus{8, "Filled", 10, 0, 1, 1, 0, 1, 0, "", 0}, "DU1"),
              std::nullopt);
    EXPECT_EQ(stream.on_event(execution("f8", 8, "U2", "AAPL", "BOT", 10, 1, kWinter), "DU1"),
              std::nullopt);
    // After a switch to that account, its list is sent, without DU1's orders.
    orders = stream.on_event(open(8, "U2"), "U2");
    ASSERT_TRUE(orders);
    EXPECT_EQ(ids_of(*orders), (std::vector<std::string>{"8"}));
    // An order without an account (a single-account login) is the current account's.
    orders = stream.on_event(open(9, ""), "DU1");
    ASSERT_TRUE(orders);
    EXPECT_TRUE(find_order(*orders, "9"));
    EXPECT_EQ(stream.on_event(tws::ErrorMessage{5, 202, "Order Canceled - reason:", ""}, "DU1"),
              std::nullopt);

    // A later fetch: still-open orders it no longer lists are gone, finished ones stay.
    memory->open_orders_fetched({});
    EXPECT_EQ(ids_of(account_orders(memory->all(), *book, "DU1")),
              (std::vector<std::string>{"7", "5"}));
}

// ---- against the simulated gateway ----

class Gateway : public testing_support::RecordingGateway {
public:
    explicit Gateway(sim::TwsGatewayOptions options = {})
        : RecordingGateway({}, std::move(options)) {}
    Config config() const {
        Config c;
        c.broker.broker_type = "ibkr";
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(port());
        c.broker.client_id = 17;
        c.account.id = "DU111";
        return c;
    }
    // Requests of that id received so far, once at least `count` arrived (bounded wait: the
    // gateway reads on its own thread).
    std::vector<tws::Fields> wait_for(int msg_id, std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        auto got = received(msg_id);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            got = received(msg_id);
        }
        return got;
    }
};

// The next update of type T that `wanted` accepts; others are passed over.
template <class T, class Wanted>
std::optional<T> next_update(UpdateFeed& feed, Wanted wanted) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        RecvStatus status;
        auto update = feed.updates.recv_for(500ms, status);
        if (status == RecvStatus::Closed)
            return std::nullopt;
        if (!update)
            continue;
        if (auto* u = std::get_if<T>(&*update); u && wanted(*u))
            return *u;
    }
    return std::nullopt;
}

auto price_of(std::string symbol, double last) {
    return [symbol, last](const update::PriceUpdate& u) {
        return u.quote.symbol == symbol && u.quote.last == last;
    };
}

TEST(IbkrQuotesLive, SubscribedOnceMovingCancelledOnDisconnectAndAgainAfterReconnect) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;
    // Asked before the stream starts: the first quotes wait for it.
    ASSERT_TRUE(client->subscribe_quotes({"AAPL"}).ok());
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    auto live = next_update<update::QuoteFeedStatus>(
        *feed, [](const auto& s) { return s.symbol == "AAPL"; });
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->delayed);
    EXPECT_EQ(live->reason, std::nullopt);
    auto bid = next_update<update::PriceUpdate>(*feed, [](const auto& u) { return u.quote.bid; });
    ASSERT_TRUE(bid);
    EXPECT_EQ(bid->quote.bid, 186.99);
    EXPECT_EQ(bid->quote.ask, std::nullopt); // one tick, one field

    // However often the page asks, one contract lookup and one request per symbol.
    ASSERT_TRUE(client->subscribe_quotes({"AAPL", "MSFT", "AAPL"}).ok());
    ASSERT_TRUE(client->subscribe_quotes({"MSFT"}).ok());
    gateway.gateway().set_price("AAPL", 190.5);
    EXPECT_TRUE(next_update<update::PriceUpdate>(*feed, price_of("AAPL", 190.5)));
    gateway.gateway().set_price("MSFT", 401.25);
    EXPECT_TRUE(next_update<update::PriceUpdate>(*feed, price_of("MSFT", 401.25)));
    auto requests = gateway.received(tws::out::kReqMktData);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0][4], "AAPL");
    EXPECT_EQ(requests[0][3], "265598"); // by the contract id the lookup gave
    EXPECT_EQ(requests[1][4], "MSFT");
    EXPECT_EQ(gateway.received(tws::out::kReqContractData).size(), 2u);

    // An unknown symbol is said, not failed; asking again tries again.
    ASSERT_TRUE(client->subscribe_quotes({"NOPE"}).ok());
    auto unknown = next_update<update::QuoteFeedStatus>(
        *feed, [](const auto& s) { return s.symbol == "NOPE"; });
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->delayed);
    EXPECT_THAT(unknown->reason.value_or(""), HasSubstr("No quotes for NOPE: "));
    EXPECT_THAT(unknown->reason.value_or(""), HasSubstr("200"));

    // Disconnect cancels both requests; later asks send nothing.
    client->disconnect();
    auto cancels = gateway.wait_for(tws::out::kCancelMktData, 2);
    ASSERT_EQ(cancels.size(), 2u);
    std::set<std::string> cancelled{cancels[0][2], cancels[1][2]};
    EXPECT_EQ(cancelled, (std::set<std::string>{requests[0][2], requests[1][2]}));
    EXPECT_TRUE(client->subscribe_quotes({"TSLA"}).ok());

    // A new connection knows nothing of the old requests: the symbol is requested again.
    auto again = connect(gateway.config());
    ASSERT_TRUE(again.ok());
    auto feed2 = std::move(*again->stream).start();
    ASSERT_TRUE(feed2);
    ASSERT_TRUE(again->client->subscribe_quotes({"AAPL"}).ok());
    gateway.gateway().set_price("AAPL", 191);
    EXPECT_TRUE(next_update<update::PriceUpdate>(*feed2, price_of("AAPL", 191)));
    EXPECT_EQ(gateway.received(tws::out::kReqMktData).size(), 3u);
    again->client->disconnect();
}

// Without live data the symbol is asked for once more as delayed data; the page hears which.
TEST(IbkrQuotesLive, DelayedFallbackOncePerSymbol) {
    using MarketData = sim::TwsGatewayOptions::MarketData;
    struct Case {
        MarketData entitlement;
        bool delayed;
        const char* reason; // empty: none
    };
    for (const auto& c : {Case{MarketData::Delayed, true, ""},
                          Case{MarketData::None, false, "not enabled. (error 10168)"}}) {
        sim::TwsGatewayOptions options;
        options.market_data = c.entitlement;
        Gateway gateway(options);
        auto connected = connect(gateway.config());
        ASSERT_TRUE(connected.ok());
        auto feed = std::move(*connected->stream).start();
        ASSERT_TRUE(feed);
        ASSERT_TRUE(connected->client->subscribe_quotes({"AAPL"}).ok());
        auto status = next_update<update::QuoteFeedStatus>(*feed, [](const auto&) { return true; });
        ASSERT_TRUE(status);
        EXPECT_EQ(status->symbol, "AAPL");
        EXPECT_EQ(status->delayed, c.delayed);
        if (*c.reason) {
            EXPECT_THAT(status->reason.value_or(""), HasSubstr(c.reason));
        } else {
            EXPECT_EQ(status->reason, std::nullopt);
            EXPECT_TRUE(next_update<update::PriceUpdate>(*feed, price_of("AAPL", 187)));
            gateway.gateway().set_price("AAPL", 188);
            EXPECT_TRUE(next_update<update::PriceUpdate>(*feed, price_of("AAPL", 188)));
        }
        // One delayed-data request and one retry, whatever the answer.
        auto types = gateway.wait_for(tws::out::kReqMarketDataType, 1);
        ASSERT_EQ(types.size(), 1u);
        EXPECT_EQ(types[0], tws::encode_req_market_data_type(3));
        EXPECT_EQ(gateway.received(tws::out::kReqMktData).size(), 2u);
        connected->client->disconnect();
    }
}

TEST(IbkrFillsLive, TheDaysFillsAtConnectOnTheStreamAndAfterARefresh) {
    Gateway gateway;
    auto connected = connect(gateway.config());
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;

    // At connect: DU111's open order, then its four orders filled today, each with its effect.
    const auto& initial = connected->state.orders;
    EXPECT_EQ(ids_of(initial), (std::vector<std::string>{"42", "41", "40", "39", "38"}));
    EXPECT_EQ(find_order(initial, "38")->filled_quantity, 100);
    EXPECT_NEAR(*find_order(initial, "38")->average_price, 185.5, 1e-9);
    EXPECT_EQ(effect(*find_order(initial, "40")), "OPENING");
    EXPECT_EQ(effect(*find_order(initial, "41")), "CLOSING");
    auto executions = gateway.received(tws::out::kReqExecutions);
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0][4], "DU111"); // acctCode
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_EQ(executions[0][5], execution_filter_time(*new_york_day_start_millis(now)));

    // A fill during the session comes through the order stream with its fill...
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    auto placed = client->place_order(order_request("TSLA", OrderSide::Buy, OrderKind::Market, 7));
    ASSERT_TRUE(placed.ok());
    auto filled = next_update<update::Orders>(*feed, [](const update::Orders& u) {
        auto* o = find_order(u.orders, "1000");
        return o && o->legs;
    });
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU111");
    const Order* mine = find_order(filled->orders, "1000");
    EXPECT_EQ(mine->status, "FILLED");
    EXPECT_TRUE(mine->transaction_time);
    EXPECT_EQ(effect(*mine), "OPENING");

    // ...and stays among the orders a refresh fetches, beside the open ones, never U222's.
    auto fetched = client->get_orders();
    ASSERT_TRUE(fetched.ok() && fetched.value());
    const std::vector<Order>& orders = *fetched.value();
    const std::vector<std::string> day{"1000", "42", "41", "40", "39", "38"};
    EXPECT_EQ(ids_of(orders), day);
    // The order's own record as the stream saw it, completed with its fill.
    EXPECT_EQ(find_order(orders, "1000")->order_type, "MARKET");
    EXPECT_TRUE(find_order(orders, "1000")->legs);

    // Another client changes U222's and DU111's resting orders: only DU111's reach the stream.
    auto other = tws::Client::connect("127.0.0.1", gateway.port(), 99);
    ASSERT_TRUE(other.ok());
    tws::Order change;
    change.action = "BUY";
    change.total_quantity = 11;
    change.order_type = "LMT";
    change.lmt_price = 199;
    change.tif = "DAY";
    change.account = "U222";
    ASSERT_TRUE((*other)->place_order(43, tws::stock_contract("TSLA"), change).ok());
    change.action = "SELL";
    change.total_quantity = 49;
    change.lmt_price = 250;
    change.account = "DU111";
    ASSERT_TRUE((*other)->place_order(42, tws::stock_contract("AAPL"), change).ok());
    auto changed = next_update<update::Orders>(*feed, [](const update::Orders& u) {
        for (const auto& o : u.orders)
            if (o.order_id == "43" || o.quantity == 49)
                return true;
        return false;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(ids_of(changed->orders), day);

    // The history request fetches the day again and sends the whole list through the stream.
    ASSERT_TRUE(client->request_order_history(*new_york_day_start_millis(now), now).ok());
    auto history = next_update<update::Orders>(
        *feed, [](const update::Orders& u) { return u.orders.size() > 1; });
    ASSERT_TRUE(history);
    EXPECT_EQ(history->account_id, "DU111");
    EXPECT_EQ(ids_of(history->orders), day);
    EXPECT_EQ(gateway.received(tws::out::kReqExecutions).size(), 2u);
    client->disconnect();
}

// The orders table's rows: a fill carries its order's type and limit, a working order the time
// it was first seen, newest first; after a reconnect (a new session of the same process) the
// fill, now known from the day's executions only, still carries them, and the working order
// keeps its time.
TEST(IbkrFillsLive, FillsKeepTypeAndLimitWorkingOrdersATimeNewestFirst) {
    Gateway gateway;
    std::string working_id, filled_id, working_time;
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        auto connected = connect(gateway.config());
        ASSERT_TRUE(connected.ok()) << connected.error().display();
        auto client = connected->client;
        std::vector<Order> orders = connected->state.orders;
        if (session == 0) {
            auto feed = std::move(*connected->stream).start();
            ASSERT_TRUE(feed);
            auto filled = client->place_order(
                order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 3, 900.0));
            ASSERT_TRUE(filled.ok()) << filled.error().display();
            auto working = client->place_order(
                order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 2, 1.25));
            ASSERT_TRUE(working.ok()) << working.error().display();
            auto update = next_update<update::Orders>(*feed, [](const update::Orders& u) {
                bool fill = false, rest = false;
                for (const auto& o : u.orders) {
                    fill |= o.limit_price == 900.0 && o.status == "FILLED" && o.legs;
                    rest |= o.limit_price == 1.25 && o.status == "WORKING";
                }
                return fill && rest;
            });
            ASSERT_TRUE(update);
            orders = update->orders;
        }
        // Newest first: the two orders of this test, then the fills of earlier in the day.
        ASSERT_GE(orders.size(), 3u);
        const Order* fill = nullptr;
        const Order* rest = nullptr;
        for (std::size_t i = 0; i < 2; ++i)
            (orders[i].limit_price == 1.25 ? rest : fill) = &orders[i];
        ASSERT_TRUE(fill && rest);
        for (std::size_t i = 1; i < orders.size(); ++i) {
            auto time = [](const Order& o) {
                return o.transaction_time ? *o.transaction_time : o.issue_time.value_or("");
            };
            EXPECT_GE(time(orders[i - 1]), time(orders[i])) << i;
        }
        EXPECT_EQ(fill->status, "FILLED");
        EXPECT_EQ(fill->order_type, "LIMIT");
        EXPECT_EQ(fill->limit_price, 900.0);
        EXPECT_TRUE(fill->transaction_time);
        EXPECT_EQ(rest->status, "WORKING");
        EXPECT_EQ(rest->order_type, "LIMIT");
        ASSERT_TRUE(rest->issue_time);
        if (session == 0) {
            filled_id = fill->order_id.value_or("");
            working_id = rest->order_id.value_or("");
            working_time = *rest->issue_time;
        } else {
            EXPECT_EQ(fill->order_id, filled_id);
            EXPECT_EQ(rest->order_id, working_id);
            EXPECT_EQ(rest->issue_time, working_time);
        }
        client->disconnect();
    }
}

} // namespace
} // namespace brisklot::ibkr
