// The TWS API Client against the simulated gateway over real 127.0.0.1 sockets: handshake,
// managed accounts, positions, open orders (also an OPEN_ORDER before its status), placement and
// cancellation, search and contract details, P&L, market data (ticks, cancel, the delayed
// fallback, an unknown symbol), the day's executions, and the failures: refused port, a gateway
// that drops or resets the connection during the handshake or in the middle of a message, a
// hostile frame length, undecodable messages in a live stream.
#include "recording_gateway.hpp"
#include "tws/client.hpp"
#include "tws/gateway.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklot::tws {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string data_path(const std::string& name) {
    return std::string(BRISKLOT_TEST_DATA) + "/tws/" + name;
}

// The recording gateway with a client's connect.
class Gateway : public testing_support::RecordingGateway {
public:
    using RecordingGateway::RecordingGateway;

    Result<std::shared_ptr<Client>, ClientError> connect(int client_id = 7,
                                                         ConnectOptions options = {}) {
        return Client::connect("127.0.0.1", port(), client_id, options);
    }
    std::shared_ptr<Client> must_connect(int client_id = 7) {
        auto client = connect(client_id);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().text);
        return client.ok() ? *client : nullptr;
    }
};

const std::string kStart = "handshake\nwelcome\n";

// Waits for the next event of a stream (bounded, so a fault fails instead of hanging).
template <class T>
std::optional<T> next_event(Subscription<T>& s) {
    return s.next_for(10s);
}

TEST(TwsClient, HandshakeAndManagedAccounts) {
    Gateway gateway;
    auto client = gateway.must_connect(2001);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), 176);
    EXPECT_FALSE(client->connection_time().empty());
    EXPECT_EQ(client->startup_accounts(), (std::vector<std::string>{"DU111", "U222"}));
    auto accounts = client->managed_accounts();
    ASSERT_TRUE(accounts.ok()) << accounts.error();
    EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "U222"}));
    // Order ids continue from the gateway's next valid id, one per call.
    EXPECT_EQ(client->next_order_id(), 1000);
    EXPECT_EQ(client->next_order_id(), 1001);
    EXPECT_NE(client->next_request_id(), client->next_request_id());
    // START_API carried our client id.
    auto start = gateway.received(out::kStartApi);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], (Fields{"71", "2", "2001", ""}));
}

TEST(TwsClient, PositionsOfEveryAccount) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto positions = client->positions();
    ASSERT_TRUE(positions.ok()) << positions.error();
    ASSERT_EQ(positions->size(), 4u);
    EXPECT_EQ((*positions)[0].account, "DU111");
    EXPECT_EQ((*positions)[0].contract.symbol, "AAPL");
    EXPECT_EQ((*positions)[0].position, 100);
    EXPECT_EQ((*positions)[1].position, -20);
    EXPECT_EQ((*positions)[3].account, "U222");
    EXPECT_EQ((*positions)[3].contract.sec_type, "OPT");
    EXPECT_EQ((*positions)[3].contract.strike, 200.0);
    // Concurrent callers each get the whole list.
    auto other = std::async(std::launch::async, [&] { return client->positions(); });
    auto again = client->positions();
    auto parallel = other.get();
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(parallel.ok());
    EXPECT_EQ(again->size(), 4u);
    EXPECT_EQ(parallel->size(), 4u);
}

TEST(TwsClient, OpenOrdersComeWithTheirStatuses) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto orders = client->all_open_orders();
    ASSERT_TRUE(orders.ok()) << orders.error();
    ASSERT_EQ(orders->size(), 4u);
    auto& first = std::get<OpenOrder>((*orders)[0]);
    EXPECT_EQ(first.order_id, 42);
    EXPECT_EQ(first.order.lmt_price, 187.25);
    EXPECT_EQ(first.order.account, "DU111");
    EXPECT_EQ(std::get<OrderStatus>((*orders)[1]).order_id, 42);
    EXPECT_EQ(std::get<OpenOrder>((*orders)[2]).order.account, "U222");
}

TEST(TwsClient, OpenOrderBeforeItsStatusKeepsArrivalOrder) {
    auto plain = data_path("open_order_plain.bin");
    Gateway gateway(kStart +
                    "expect 16\n"
                    "send-file " +
                    plain +
                    "\n"
                    "send 3|42|PreSubmitted|0|50|0|1888888888|0|0|0||0\n"
                    "send 3|77|Submitted|0|1|0|5|0|0|0||0\n"
                    "send 53|1\n"
                    "serve\n");
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto orders = client->all_open_orders();
    ASSERT_TRUE(orders.ok()) << orders.error();
    ASSERT_EQ(orders->size(), 3u);
    EXPECT_EQ(std::get<OpenOrder>((*orders)[0]).state.status, "Submitted");
    EXPECT_EQ(std::get<OrderStatus>((*orders)[1]).status, "PreSubmitted");
    EXPECT_EQ(std::get<OrderStatus>((*orders)[2]).order_id, 77);
}

// A status that changes while an open-orders request runs is live news: the request lists it and
// the order-update stream gets it too, so the stream never misses a fill it happened to overlap.
TEST(TwsClient, OrderMessagesDuringAnOpenOrdersRequestReachTheStream) {
    Gateway gateway(kStart + "expect 16\n"
                             "send 3|77|Filled|1|0|187.5|5|0|187.5|0||0\n"
                             "send 53|1\n"
                             "serve\n");
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    ASSERT_TRUE(updates.ok());
    auto orders = client->all_open_orders();
    ASSERT_TRUE(orders.ok()) << orders.error();
    ASSERT_EQ(orders->size(), 1u);
    auto live = next_event(*updates);
    ASSERT_TRUE(live);
    auto* status = std::get_if<OrderStatus>(&*live);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->order_id, 77);
    EXPECT_EQ(status->status, "Filled");
}

// The position subscription is cancelled after each end marker, so nothing the gateway sends
// later lands in the next request.
TEST(TwsClient, PositionsAreCancelledAfterTheirEndMarker) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->positions().ok());
    ASSERT_TRUE(client->positions().ok());
    ASSERT_TRUE(client->current_time().ok()); // the gateway has read everything sent before
    EXPECT_EQ(gateway.received(out::kReqPositions).size(), 2u);
    EXPECT_EQ(gateway.received(out::kCancelPositions),
              (std::vector<Fields>{encode_cancel_positions(), encode_cancel_positions()}));
}

TEST(TwsClient, PlaceOrderThenCancelIt) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    ASSERT_TRUE(updates.ok());

    Order limit;
    limit.action = "BUY";
    limit.total_quantity = 1;
    limit.order_type = "LMT";
    limit.lmt_price = 10;
    limit.tif = "DAY";
    limit.account = "DU111";
    auto id = client->place_order(stock_contract("AAPL"), limit);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, 1000);

    auto open = next_event(*updates);
    ASSERT_TRUE(open);
    ASSERT_TRUE(std::holds_alternative<OpenOrder>(*open));
    EXPECT_EQ(std::get<OpenOrder>(*open).order_id, 1000);
    EXPECT_EQ(std::get<OpenOrder>(*open).state.status, "Submitted");
    auto status = next_event(*updates);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<OrderStatus>(*status).remaining, 1);

    // The gateway received exactly the fields of a v176 PLACE_ORDER.
    auto placed = gateway.received(out::kPlaceOrder);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0], encode_place_order(1000, stock_contract("AAPL"), limit));

    auto cancel = client->cancel_order(*id);
    ASSERT_TRUE(cancel.ok()) << cancel.error();
    std::vector<std::string> seen;
    while (auto event = next_event(*cancel))
        if (auto* s = std::get_if<OrderStatus>(&*event))
            seen.push_back(s->status);
    EXPECT_EQ(seen, (std::vector<std::string>{"Cancelled"}));
    EXPECT_TRUE(cancel->ended());
    EXPECT_EQ(cancel->error(), "");
    // The live stream saw the cancel too, then the 202 notice.
    auto cancelled = next_event(*updates);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(std::get<OrderStatus>(*cancelled).status, "Cancelled");
    auto notice = next_event(*updates);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<ErrorMessage>(*notice).code, 202);
}

// Every message is numbered as it arrives, whichever stream takes it: a positions answer is
// dated by its end marker, so one asked before the fill is older than the fill's messages and
// one asked after it is newer, and reflects it.
TEST(TwsClient, MarketOrderFillsAndMovesThePosition) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    ASSERT_TRUE(updates.ok());
    auto before = client->position_snapshot();
    ASSERT_TRUE(before.ok());
    Order market;
    market.action = "BUY";
    market.total_quantity = 10;
    market.order_type = "MKT";
    market.account = "DU111";
    auto id = client->place_order(stock_contract("TSLA"), market);
    ASSERT_TRUE(id.ok());
    std::vector<std::string> statuses;
    std::vector<std::uint64_t> arrivals;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
        auto event = updates->next_arrived_for(100ms);
        if (!event)
            continue;
        arrivals.push_back(event->arrival);
        if (auto* s = std::get_if<OrderStatus>(&event->value)) {
            statuses.push_back(s->status);
            if (s->status == "Filled") {
                EXPECT_EQ(s->filled, 10);
                EXPECT_GT(s->avg_fill_price, 0);
            }
        } else if (auto* e = std::get_if<ExecutionData>(&event->value)) {
            EXPECT_EQ(e->execution.shares, 10);
            break;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Submitted", "Filled"}));
    ASSERT_FALSE(arrivals.empty());
    EXPECT_TRUE(std::is_sorted(arrivals.begin(), arrivals.end()));
    EXPECT_LT(before->arrival, arrivals.front());
    auto after = client->position_snapshot();
    ASSERT_TRUE(after.ok());
    EXPECT_GT(after->arrival, arrivals.back());
    bool found = false;
    for (const auto& p : after->positions)
        if (p.account == "DU111" && p.contract.symbol == "TSLA")
            found = p.position == 10;
    EXPECT_TRUE(found);
}

TEST(TwsClient, CancelOfAnUnknownOrderEndsWithTheGatewaysError) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto cancel = client->cancel_order(4242);
    ASSERT_TRUE(cancel.ok());
    auto event = next_event(*cancel);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<ErrorMessage>(*event).code, 10147);
    EXPECT_FALSE(next_event(*cancel));
    EXPECT_TRUE(cancel->ended());
}

TEST(TwsClient, AccountSummarySearchAndContractDetails) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto summary = client->account_summary("All", "NetLiquidation,AccountType,$LEDGER:ALL");
    ASSERT_TRUE(summary.ok()) << summary.error();
    int net_liq = 0, unrealized = 0;
    for (const auto& e : *summary) {
        net_liq += e.tag == "NetLiquidation";
        unrealized += e.tag == "UnrealizedPnL";
        if (e.tag == "AccountType") {
            EXPECT_EQ(e.currency, "");
        }
    }
    EXPECT_EQ(net_liq, 2);    // one per account
    EXPECT_EQ(unrealized, 4); // BASE and USD per account
    auto found = client->matching_symbols("AAP");
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].contract.symbol, "AAPL");
    EXPECT_EQ((*found)[0].contract.description, "APPLE INC");
    EXPECT_EQ((*found)[1].contract.symbol, "AAP");
    auto none = client->matching_symbols("ZZZZQ");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // The summary subscription was cancelled after its end marker (the gateway has read it by
    // now: it answered the searches sent after it).
    EXPECT_EQ(gateway.received(out::kCancelAccountSummary).size(), 1u);

    auto details = client->contract_details(stock_contract("AAPL"));
    ASSERT_TRUE(details.ok()) << details.error();
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    EXPECT_EQ((*details)[0].min_tick, 0.01);
    auto missing = client->contract_details(stock_contract("NOPE"));
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("200"));
    EXPECT_TRUE(client->is_connected());
}

TEST(TwsClient, PnlStreamEndsWhenTheClientIsReleased) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto pnl = client->pnl("DU111", "");
    ASSERT_TRUE(pnl.ok());
    auto first = next_event(*pnl);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->daily_pnl.has_value());
    EXPECT_TRUE(first->unrealized_pnl.has_value());
    EXPECT_TRUE(first->realized_pnl.has_value());
    // A thread blocked on the stream wakes when the last client reference goes.
    auto waiter = std::async(std::launch::async, [&] { return pnl->next(); });
    std::this_thread::sleep_for(50ms);
    client.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_THAT(pnl->error(), HasSubstr("client released"));
}

// ---- market data ----

// The market-data events of one ticker, up to (and including) the first that `last` accepts.
template <class Last>
std::vector<MarketEvent> events_until(Subscription<MarketEvent>& s, int ticker, Last last) {
    std::vector<MarketEvent> out;
    while (auto event = next_event(s)) {
        int id = std::visit(
            [](const auto& m) {
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, MarketDataType>)
                    return m.req_id;
                else if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ErrorMessage>)
                    return m.id;
                else
                    return m.ticker_id;
            },
            *event);
        if (id != ticker)
            continue;
        out.push_back(*event);
        if (last(*event))
            break;
    }
    return out;
}

bool is_timestamp(const MarketEvent& e) {
    auto* s = std::get_if<TickString>(&e);
    return s &&
           (s->tick_type == tick::kLastTimestamp || s->tick_type == tick::kDelayedLastTimestamp);
}

std::map<int, double> prices_of(const std::vector<MarketEvent>& events) {
    std::map<int, double> out;
    for (const auto& e : events)
        if (auto* p = std::get_if<TickPrice>(&e))
            out[p->tick_type] = p->price;
    return out;
}

TEST(TwsClientMarketData, SubscribeTickAndCancel) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto stream = client->market_data();
    ASSERT_TRUE(stream.ok());
    auto aapl = stock_contract("AAPL");
    aapl.con_id = 265598;
    auto ticker = client->request_market_data(aapl);
    ASSERT_TRUE(ticker.ok()) << ticker.error();

    // The first answer: the request's parameters, that the data is live, then the ticks.
    auto first = events_until(*stream, *ticker, [](const MarketEvent& e) {
        return std::holds_alternative<TickGeneric>(e);
    });
    ASSERT_EQ(gateway.received(out::kReqMktData).size(), 1u);
    EXPECT_EQ(gateway.received(out::kReqMktData)[0], encode_req_mkt_data(*ticker, aapl));
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(std::get<TickReqParams>(first[0]).min_tick, 0.01);
    EXPECT_EQ(std::get<MarketDataType>(first[1]).market_data_type, market_data_type::kLive);
    EXPECT_EQ(
        prices_of(first),
        (std::map<int, double>{{tick::kBid, 186.99}, {tick::kAsk, 187.01}, {tick::kLast, 187}}));
    for (const auto& e : first)
        if (auto* p = std::get_if<TickPrice>(&e)) {
            EXPECT_GT(p->size.value_or(0), 0) << p->tick_type;
        }
    EXPECT_EQ(std::get<TickGeneric>(first.back()).tick_type, tick::kHalted);
    EXPECT_EQ(std::get<TickGeneric>(first.back()).value, 0);

    // A price move ticks again.
    ASSERT_TRUE(gateway.gateway().set_price("AAPL", 190));
    auto moved = events_until(*stream, *ticker, is_timestamp);
    EXPECT_EQ(
        prices_of(moved),
        (std::map<int, double>{{tick::kBid, 189.99}, {tick::kAsk, 190.01}, {tick::kLast, 190}}));

    // After the cancel nothing more of AAPL arrives: MSFT's ticks, sent after AAPL's next move,
    // come first.
    ASSERT_TRUE(client->cancel_market_data(*ticker).ok());
    auto msft = client->request_market_data(stock_contract("MSFT"));
    ASSERT_TRUE(msft.ok());
    events_until(*stream, *msft, is_timestamp);
    gateway.gateway().set_price("AAPL", 191);
    gateway.gateway().set_price("MSFT", 401);
    while (auto event = next_event(*stream)) {
        if (auto* p = std::get_if<TickPrice>(&*event)) {
            ASSERT_EQ(p->ticker_id, *msft) << "a tick of the cancelled request";
            if (p->tick_type == tick::kLast && p->price == 401)
                break;
        }
    }
    ASSERT_EQ(gateway.received(out::kCancelMktData).size(), 1u);
    EXPECT_EQ(gateway.received(out::kCancelMktData)[0], encode_cancel_mkt_data(*ticker));

    // An unknown symbol: the gateway's error, addressed to the request.
    auto unknown = client->request_market_data(stock_contract("NOPE"));
    ASSERT_TRUE(unknown.ok());
    auto refused = events_until(*stream, *unknown, [](const MarketEvent&) { return true; });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<ErrorMessage>(refused[0]).code, 200);
    EXPECT_TRUE(client->is_connected());
}

// An account without live market data: the gateway refuses the live request; after asking for
// delayed data it either streams delayed ticks (10167) or refuses again (10168).
TEST(TwsClientMarketData, DelayedFallbackAndNoData) {
    using MarketData = sim::TwsGatewayOptions::MarketData;
    struct Case {
        MarketData entitlement;
        int delayed_code;
        bool ticks;
    };
    for (const auto& c :
         {Case{MarketData::Delayed, 10167, true}, Case{MarketData::None, 10168, false}}) {
        sim::TwsGatewayOptions options;
        options.market_data = c.entitlement;
        Gateway gateway({}, options);
        auto client = gateway.must_connect();
        ASSERT_TRUE(client);
        auto stream = client->market_data();
        ASSERT_TRUE(stream.ok());
        auto live = client->request_market_data(stock_contract("AAPL"));
        ASSERT_TRUE(live.ok());
        auto refused = events_until(*stream, *live, [](const MarketEvent&) { return true; });
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(std::get<ErrorMessage>(refused[0]).code, 354);

        ASSERT_TRUE(client->request_market_data_type(market_data_type::kDelayed).ok());
        auto delayed = client->request_market_data(stock_contract("AAPL"));
        ASSERT_TRUE(delayed.ok());
        auto answer = events_until(
            *stream, *delayed, [&](const MarketEvent& e) { return !c.ticks || is_timestamp(e); });
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(std::get<ErrorMessage>(answer[0]).code, c.delayed_code);
        if (!c.ticks) {
            EXPECT_EQ(answer.size(), 1u);
            continue;
        }
        EXPECT_EQ(std::get<MarketDataType>(answer.at(2)).market_data_type,
                  market_data_type::kDelayed);
        EXPECT_EQ(prices_of(answer), (std::map<int, double>{{tick::kDelayedBid, 186.99},
                                                            {tick::kDelayedAsk, 187.01},
                                                            {tick::kDelayedLast, 187}}));
        // 10167 did not end the request: a move ticks again.
        gateway.gateway().set_price("AAPL", 188);
        auto moved = events_until(*stream, *delayed, is_timestamp);
        EXPECT_EQ(prices_of(moved)[tick::kDelayedLast], 188);
    }
}

// ---- executions ----

TEST(TwsClientExecutions, TheDaysFillsByFilterAndLiveOnes) {
    Gateway gateway;
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto all = client->executions({});
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all->size(), 6u);
    EXPECT_EQ((*all)[0].order_id, 38);
    EXPECT_EQ((*all)[0].execution.side, "BOT");
    EXPECT_EQ((*all)[1].execution.cum_qty, 100);
    EXPECT_EQ((*all)[1].execution.avg_price, 185.5);
    EXPECT_THAT((*all)[0].execution.time, ::testing::EndsWith(" US/Eastern"));
    EXPECT_NE((*all)[0].req_id, -1); // the answer carries its request id

    struct Case {
        ExecutionFilter filter;
        std::vector<int> orders;
    };
    for (const auto& c : std::vector<Case>{
             {{0, "DU111", "", "", "", "", ""}, {38, 38, 39, 40, 41}},
             {{0, "", "", "SPY", "STK", "", "SELL"}, {41}},
             {{0, "U222", "", "", "", "", "BOT"}, {37}},
             {{0, "", "20991231-00:00:00", "", "", "", ""}, {}},
             {{0, "", "20000101-00:00:00", "TSLA", "", "", ""}, {37}},
             {{5, "", "", "", "", "", ""}, {}},
         }) {
        auto found = client->executions(c.filter);
        ASSERT_TRUE(found.ok());
        std::vector<int> ids;
        for (const auto& e : *found)
            ids.push_back(e.order_id);
        EXPECT_EQ(ids, c.orders) << c.filter.account << c.filter.symbol << c.filter.time;
    }

    // A fill during the session comes live on the order stream and joins the day's list.
    auto updates = client->order_updates();
    ASSERT_TRUE(updates.ok());
    Order market;
    market.action = "SELL";
    market.total_quantity = 10;
    market.order_type = "MKT";
    market.account = "DU111";
    auto id = client->place_order(stock_contract("AAPL"), market);
    ASSERT_TRUE(id.ok());
    std::optional<ExecutionData> live;
    while (auto event = next_event(*updates))
        if (auto* e = std::get_if<ExecutionData>(&*event)) {
            live = *e;
            break;
        }
    ASSERT_TRUE(live);
    EXPECT_EQ(live->req_id, -1);
    EXPECT_EQ(live->order_id, *id);
    EXPECT_EQ(live->execution.side, "SLD");
    EXPECT_EQ(live->execution.shares, 10);
    EXPECT_EQ(live->execution.account, "DU111");
    auto after = client->executions({0, "DU111", "", "AAPL", "", "", ""});
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 3u);
    EXPECT_EQ(after->back().execution.exec_id, live->execution.exec_id);
}

// A positions request that finds one on its way takes that one's answer: a gateway that does not
// answer positions costs one wait, not one per caller.
TEST(TwsClient, APositionsRequestOnItsWayIsShared) {
    Gateway gateway;
    gateway.gateway().set_silent_positions(true);
    ConnectOptions options;
    options.request_timeout = 5s;
    auto connected = gateway.connect(7, options);
    ASSERT_TRUE(connected.ok()) << connected.error().text;
    auto client = *connected;
    auto first = std::async(std::launch::async, [&] { return client->position_snapshot(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (gateway.received(out::kReqPositions).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gateway.received(out::kReqPositions).size(), 1u);
    auto second = client->position_snapshot();
    EXPECT_FALSE(second.ok());
    EXPECT_FALSE(first.get().ok());
    EXPECT_EQ(gateway.received(out::kReqPositions).size(), 1u);
}

// ---- failures ----

TEST(TwsClientFailures, RefusedPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd); // bound, never listened: nothing accepts on this port now
    auto client = Client::connect("127.0.0.1", ntohs(addr.sin_port), 1);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("Connection refused"));
    EXPECT_EQ(client.error().kind, ClientError::Kind::Refused);
}

TEST(TwsClientFailures, GatewayClosingDuringTheHandshake) {
    struct Case {
        std::string script;
        std::string expected;
        ClientError::Kind kind;
    };
    for (const auto& c : std::vector<Case>{
             {"drop\n", "fill whole buffer", ClientError::Kind::Closed},
             {"sleep 100\nreset\n", "connection reset", ClientError::Kind::Reset},
             {"handshake\ndrop\n", "fill whole buffer", ClientError::Kind::Closed},
             // A duplicate client id: the gateway says why, then closes; a kind of its own, so
             // that the caller can try another id.
             {"handshake\nsend 4|2|-1|326|Unable to connect as the client id is already in "
              "use. Retry with a unique client id.|\ndrop\n",
              "TWS error 326: Unable to connect", ClientError::Kind::IdInUse},
             {"handshake\nsleep 100\nreset\n", "connection reset", ClientError::Kind::Reset},
         }) {
        Gateway gateway(c.script);
        auto client = gateway.connect();
        ASSERT_FALSE(client.ok()) << c.script;
        EXPECT_THAT(client.error().text, HasSubstr(c.expected)) << c.script;
        EXPECT_EQ(client.error().kind, c.kind) << c.script;
        if (c.script.find("326") != std::string::npos) {
            EXPECT_THAT(client.error().text, HasSubstr("326"));
        }
    }
}

TEST(TwsClientFailures, ServerVersionOutsideOurRange) {
    // A gateway that only goes up to 175 cannot meet v176..176 and closes the connection.
    sim::TwsGatewayOptions old;
    old.server_version = 175;
    Gateway gateway({}, old);
    auto client = gateway.connect();
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("fill whole buffer"));
    EXPECT_EQ(client.error().kind, ClientError::Kind::Closed);
    // One that answers with a version we did not offer is refused by the client.
    Gateway forced("handshake 163\nwelcome\nserve\n");
    auto refused = forced.connect();
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text, HasSubstr("server version 163 is outside v176..176"));
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Protocol);
}

TEST(TwsClientFailures, DroppedMidMessageWakesEveryWaiter) {
    Gateway gateway(kStart + "expect 61\n"
                             "send 61|3|DU111|265598|AAPL|STK||0||||USD|AAPL|NMS|100|185.5\n"
                             "partial 61|3|DU111|272093|MSFT|STK||0||||USD|MSFT|NMS|-20|410.25\n");
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto updates = client->order_updates();
    ASSERT_TRUE(updates.ok());
    auto positions = client->positions();
    ASSERT_FALSE(positions.ok());
    EXPECT_THAT(positions.error(), HasSubstr("fill whole buffer"));
    // The live stream ended as well, and later requests fail at once.
    EXPECT_FALSE(next_event(*updates));
    EXPECT_TRUE(updates->ended());
    EXPECT_THAT(updates->error(), HasSubstr("connection closed"));
    EXPECT_FALSE(client->is_connected());
    auto later = client->all_open_orders();
    ASSERT_FALSE(later.ok());
    EXPECT_THAT(later.error(), HasSubstr("not connected"));
    EXPECT_FALSE(client->place_order(stock_contract("AAPL"), Order{}).ok());
}

TEST(TwsClientFailures, OversizedFrameClosesTheConnection) {
    Gateway gateway(kStart + "expect 61\nraw 7f ff ff ff 00 00\nsleep 2000\n");
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto positions = client->positions();
    ASSERT_FALSE(positions.ok());
    EXPECT_THAT(positions.error(), HasSubstr("exceeds the limit"));
}

TEST(TwsClientFailures, UndecodableMessagesAreSkippedAndTheStreamGoesOn) {
    Gateway gateway(kStart + "send 5|not-a-number\n"
                             "send 999|1|whatever\n"
                             "send 94|x|y\n"
                             "send 4|2|-1|2104|Market data farm connection is OK:usfarm|\n"
                             "serve\n");
    auto client = gateway.must_connect();
    ASSERT_TRUE(client);
    auto positions = client->positions();
    ASSERT_TRUE(positions.ok()) << positions.error();
    EXPECT_EQ(positions->size(), 4u);
    EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientFailures, SilentGatewayTimesOut) {
    Gateway gateway("sleep 1500\n");
    ConnectOptions quick;
    quick.connect_timeout = 300ms;
    auto client = gateway.connect(1, quick);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().text, HasSubstr("timed out"));
    EXPECT_EQ(client.error().kind, ClientError::Kind::Timeout);
}

} // namespace
} // namespace brisklot::tws
