// The connection counter behind the IBKR client id is process-wide and never reset, so the exact
// ids of successive attempts are checked in a process of their own: this file's single test makes
// the first three connects of the run and reads back the client id the gateway received.
#include "ibkr/connector.hpp"
#include "tws/gateway.hpp"
#include "tws/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

namespace brisklot::ibkr {
namespace {

using ::testing::HasSubstr;

TEST(IbkrClientIds, BasePlusTheAttemptIndexOfTheRun) {
    // Declared before the gateway, whose threads call the observer until it is destroyed.
    std::mutex mutex;
    std::vector<int> received; // the client id field of every START_API
    sim::TwsGateway gateway({});
    gateway.set_request_observer([&](int id, std::string_view payload) {
        if (id != tws::out::kStartApi)
            return;
        tws::FieldReader r(payload);
        r.skip(2);
        int client_id = r.int32("client id");
        std::lock_guard lock(mutex);
        received.push_back(client_id);
    });
    auto port = gateway.start();
    ASSERT_TRUE(port.ok());
    std::string address = "127.0.0.1:" + std::to_string(*port);

    testing::internal::CaptureStderr();
    // Attempt 0, all defaults: 127.0.0.1:4002 with 2001. Whether anything answers there does
    // not matter; the attempt counts either way.
    auto first = connect(Config{});
    if (first.ok())
        first->client->disconnect();
    // Attempt 1, default base: 2002.
    Config second_config;
    second_config.broker.gateway_address = address;
    auto second = connect(second_config);
    // Attempt 2 with base 7: 9.
    Config third_config = second_config;
    third_config.broker.client_id = 7;
    auto third = connect(third_config);
    auto log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(second.ok()) << second.error().display();
    ASSERT_TRUE(third.ok()) << third.error().display();
    EXPECT_THAT(log, HasSubstr("[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n"));
    if (!first.ok()) {
        EXPECT_THAT(
            first.error().detail(),
            HasSubstr("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001)"));
    }
    EXPECT_THAT(log, HasSubstr("[ibkr] connecting to " + address + " with client_id=2002\n"));
    EXPECT_THAT(log, HasSubstr("[ibkr] connecting to " + address + " with client_id=9\n"));
    EXPECT_THAT(log, HasSubstr("[ibkr] connected successfully (server_version=176)\n"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, (std::vector<int>{2002, 9}));
    }
    second->client->disconnect();
    third->client->disconnect();
}

} // namespace
} // namespace brisklot::ibkr
