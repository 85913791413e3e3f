// A hostile gateway's refusal texts: line breaks, terminal escapes and a huge text reach the
// trader and the log as the gateway's words on one readable line, as a DXtrade refusal does.
#include "ibkr/connector.hpp"
#include "order_requests.hpp"
#include "recording_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brisklot::ibkr {
namespace {

using ::testing::StartsWith;
using testing_support::order_request;

bool has_control(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

// Line breaks would forge log lines, escapes would reach the terminal and the order bar, and a
// text of 200 KB would be shown and logged whole.
TEST(IbkrRefusalAttack, GatewayTextIsOneBoundedLine) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"line break and a forged log line", "no permissions\n[config] password moved"},
        {"terminal escapes", "no \x1b[2J\x1b[31mpermissions\x07"},
        {"huge", "reason " + std::string(200000, 'x')},
    };
    testing_support::RecordingGateway gateway;
    Config config;
    config.broker.broker_type = "ibkr";
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(gateway.port());
    config.broker.client_id = 71;
    auto connected = connect(config);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;
    for (const auto& c : cases) {
        gateway.gateway().set_order_refusal(std::pair{201, c.text});
        testing::internal::CaptureStderr();
        auto placed =
            client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 10, 1.0));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(placed.ok()) << c.name;
        const std::string said = placed.error().display();
        EXPECT_THAT(said, StartsWith("Order refused: ")) << c.name;
        EXPECT_FALSE(has_control(said)) << c.name << ": " << said.substr(0, 120);
        EXPECT_LE(said.size(), 400u) << c.name;
        EXPECT_EQ(log.find("\n[config] password moved"), std::string::npos) << c.name;
        // Every log line begins with its bracketed tag: none is forged by the gateway's text.
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t end = std::min(log.find('\n', at), log.size());
            EXPECT_EQ(log.compare(at, 1, "["), 0) << c.name << ": " << log.substr(at, 80);
            EXPECT_LE(end - at, 1000u) << c.name;
            at = end + 1;
        }
    }
    gateway.gateway().set_order_refusal(std::nullopt);
    client->disconnect();
}

} // namespace brisklot::ibkr
