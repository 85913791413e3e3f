// IBKR orders answered by the gateway over the simulated gateway: the pending row, the unknown
// outcome of a frozen gateway and its true status after the reconnect, the client id kept across
// connects (another one only after error 326), which order errors reject, and the one positions
// request of a refresh.
#include "ibkr/connector.hpp"
#include "order_requests.hpp"
#include "recording_gateway.hpp"
#include "tws/messages.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace brisklot::ibkr {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing_support::order_request;

Config config_for(std::uint16_t port, int client_id) {
    Config c;
    c.broker.broker_type = "ibkr";
    c.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
    c.broker.client_id = client_id;
    return c;
}

// The first order list of the feed in which `id` satisfies `wanted`, within 20 s; the broker's
// notices on the way go to `notices`.
std::optional<std::vector<Order>> orders_until(UpdateFeed& feed, const std::string& id,
                                               const std::function<bool(const Order&)>& wanted,
                                               std::vector<std::string>* notices = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    RecvStatus status = RecvStatus::Timeout;
    while (std::chrono::steady_clock::now() < deadline && status != RecvStatus::Closed) {
        auto update = feed.updates.recv_for(200ms, status);
        if (auto* notice = update ? std::get_if<update::BrokerNotice>(&*update) : nullptr;
            notice && notices)
            notices->push_back(notice->text);
        auto* orders = update ? std::get_if<update::Orders>(&*update) : nullptr;
        if (!orders)
            continue;
        for (const auto& o : orders->orders)
            if (o.order_id == id && wanted(o))
                return orders->orders;
    }
    return std::nullopt;
}

std::optional<Order> find_order(const std::vector<Order>& orders, const std::string& id) {
    for (const auto& o : orders)
        if (o.order_id == id)
            return o;
    return std::nullopt;
}

// Until the gateway has seen every connection end (a client id is free again).
bool until_no_connections(sim::TwsGateway& gateway) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (gateway.open_connections() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<int> client_ids(testing_support::RecordingGateway& gateway) {
    std::vector<int> ids;
    for (const auto& start : gateway.received(tws::out::kStartApi))
        ids.push_back(std::stoi(start[2]));
    return ids;
}

// The gateway freezes with the order's bytes in it: the row is there at once as pending, the
// command ends "outcome unknown" and the row says so; after the reconnect (same client id) the
// row shows what the gateway did with it, and the order can be cancelled.
TEST(IbkrOrderAnswers, FrozenGatewayLeavesTheOutcomeUnknownUntilTheReconnect) {
    testing_support::RecordingGateway gateway;
    Config config = config_for(gateway.port(), 31);
    auto connected = connect(config);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    auto client = connected->client;

    gateway.gateway().set_silent(true);
    auto placing = std::async(std::launch::async, [&] {
        return client->place_order(
            order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 10, 1.0));
    });
    auto pending =
        orders_until(*feed, "1000", [](const Order& o) { return o.status == "PENDING_NEW"; });
    ASSERT_TRUE(pending) << "no pending row while the gateway is frozen";
    EXPECT_EQ(find_order(*pending, "1000")->action_code, "Sent, awaiting the gateway");
    EXPECT_EQ(find_order(*pending, "1000")->instrument, "AAPL");

    auto placed = placing.get();
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().kind(), BrokerError::Kind::OutcomeUnknown);
    EXPECT_THAT(placed.error().display(), StartsWith("Order outcome unknown: "));
    EXPECT_THAT(placed.error().display(), EndsWith(" \u2014 check the orders before retrying"));
    auto unknown =
        orders_until(*feed, "1000", [](const Order& o) { return o.status == "UNKNOWN"; });
    ASSERT_TRUE(unknown) << "the row never said its fate is unknown";
    EXPECT_THAT(find_order(*unknown, "1000")->action_code.value_or(""),
                ContainsRegex("^Status unknown since [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$"));

    // The host drops the dead session and connects again once the gateway answers.
    client->disconnect();
    client.reset();
    ASSERT_TRUE(until_no_connections(gateway.gateway()));
    gateway.gateway().set_silent(false);
    auto again = connect(config);
    ASSERT_TRUE(again.ok()) << again.error().display();
    auto order = find_order(again->state.orders, "1000");
    ASSERT_TRUE(order) << "the order from before the outage is gone";
    EXPECT_EQ(order->status, "WORKING");
    EXPECT_EQ(client_ids(gateway), (std::vector<int>{31, 31}));
    auto cancelled = again->client->cancel_order("DU111", "1000");
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().detail();
    EXPECT_EQ(*cancelled, "Order 1000 cancelled");
    again->client->disconnect();
}

// A gateway that goes away ends the stream in the trader's words, the same as DXtrade's; the
// gateway's own account is for the log.
TEST(IbkrOrderAnswers, ALostGatewayIsSaidInTheTradersWords) {
    testing_support::RecordingGateway gateway;
    auto connected = connect(config_for(gateway.port(), 32));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    gateway.gateway().drop_connections();
    RecvStatus status = RecvStatus::Timeout;
    for (int i = 0; i < 100 && status != RecvStatus::Closed; ++i)
        feed->updates.recv_for(std::chrono::seconds(5), status);
    ASSERT_EQ(status, RecvStatus::Closed);
    EXPECT_EQ(feed->end->reason(), "Connection to the platform lost (closed by the platform)");
    connected->client->disconnect();
}

// The client id stays the session's across connects; only a gateway that keeps saying the id is
// in use (326) gets another, said in the log, and the orders of one id are not the other's to
// cancel.
TEST(IbkrOrderAnswers, ClientIdKeptAcrossConnectsAnotherOnlyWhenInUse) {
    testing_support::RecordingGateway gateway;
    Config config = config_for(gateway.port(), 41);
    auto first = connect(config);
    ASSERT_TRUE(first.ok()) << first.error().display();
    first->client->disconnect();
    first->client.reset();
    ASSERT_TRUE(until_no_connections(gateway.gateway()));
    auto second = connect(config);
    ASSERT_TRUE(second.ok()) << second.error().display();
    auto placed = second->client->place_order(
        order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 10, 1.0));
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    EXPECT_EQ(*placed, "Order 1000 submitted");

    testing::internal::CaptureStderr();
    auto third = connect(config); // while the second holds 41
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third.ok()) << third.error().display();
    EXPECT_THAT(log, HasSubstr("[ibkr] client_id=41 is in use at the gateway (326: "));
    EXPECT_THAT(log, HasSubstr("connecting with client_id=42\n"));
    // 41 is asked again for a moment (it could be this process's own connection, closing), then
    // 42 is taken.
    auto ids = client_ids(gateway);
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids.back(), 42);
    ids.pop_back();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 41), static_cast<long>(ids.size()));
    // The trader is told too, through the session's stream.
    auto third_feed = std::move(*third->stream).start();
    ASSERT_TRUE(third_feed);
    RecvStatus status = RecvStatus::Timeout;
    std::optional<std::string> notice;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !notice && status != RecvStatus::Closed && std::chrono::steady_clock::now() < until;) {
        auto update = third_feed->updates.recv_for(200ms, status);
        if (auto* n = update ? std::get_if<update::BrokerNotice>(&*update) : nullptr)
            notice = n->text;
    }
    EXPECT_EQ(notice, "Client id 41 is in use at the gateway; connected as client id 42: orders "
                      "placed under 41 cannot be cancelled from this window");

    auto foreign = third->client->cancel_order("DU111", "1000");
    ASSERT_FALSE(foreign.ok());
    EXPECT_THAT(foreign.error().detail(), HasSubstr("that needs to be cancelled is not found"));
    auto own = second->client->cancel_order("DU111", "1000");
    ASSERT_TRUE(own.ok()) << own.error().detail();
    third->client->disconnect();
    second->client->disconnect();
}

// Errors the gateway adds after "Submitted": warnings leave the order working and reach the
// message log, a rejection code rejects it. Each case's order is followed by a plain one, whose
// working row shows that the errors before it were taken in.
TEST(IbkrOrderAnswers, OnlyRejectionCodesReject) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, std::string>> notices;
        std::string status;
        std::size_t told; // notices for the trader's message log
    };
    const std::vector<Case> cases{
        {"warnings",
         {{10349, "Order TIF was set to DAY based on order preset."},
          {10311, "This order will be directly routed to NASDAQ."},
          {399, "Order Message: Warning: your order will not be placed at the exchange until "
                "09:30:00 US/Eastern."}},
         "WORKING",
         3},
        {"rejection", {{201, "Order rejected - reason: no trading permissions."}}, "REJECTED", 0},
    };
    testing_support::RecordingGateway gateway;
    auto connected = connect(config_for(gateway.port(), 51));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    auto client = connected->client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.gateway().set_order_notices(c.notices);
        auto placed =
            client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 10, 1.0));
        ASSERT_TRUE(placed.ok()) << placed.error().display();
        std::string id = placed->substr(6, placed->size() - 6 - 10);
        gateway.gateway().set_order_notices({});
        auto marker =
            client->place_order(order_request("MSFT", OrderSide::Buy, OrderKind::Limit, 1, 1.0));
        ASSERT_TRUE(marker.ok()) << marker.error().display();
        std::string marker_id = marker->substr(6, marker->size() - 6 - 10);
        std::vector<std::string> told;
        auto orders = orders_until(
            *feed, marker_id, [](const Order& o) { return o.status == "WORKING"; }, &told);
        ASSERT_TRUE(orders);
        auto order = find_order(*orders, id);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->status, c.status);
        ASSERT_EQ(told.size(), c.told) << ::testing::PrintToString(told);
        if (c.told) {
            EXPECT_EQ(told[0], "Order " + id +
                                   ": Order TIF was set to DAY based on order preset. "
                                   "(10349)");
        }
    }
    client->disconnect();
}

// A refresh's parts (positions, open orders, the day's history) ask the gateway for positions
// once; the history takes where each symbol started the day from the book.
TEST(IbkrOrderAnswers, ARefreshAsksForPositionsOnce) {
    testing_support::RecordingGateway gateway;
    auto connected = connect(config_for(gateway.port(), 61));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;
    auto before = gateway.received(tws::out::kReqPositions).size();
    ASSERT_TRUE(client->get_positions().ok());
    ASSERT_TRUE(client->get_orders().ok());
    ASSERT_TRUE(client->request_order_history(0, 0).ok());
    EXPECT_EQ(gateway.received(tws::out::kReqPositions).size(), before + 1);
    client->disconnect();
}

} // namespace
} // namespace brisklot::ibkr
