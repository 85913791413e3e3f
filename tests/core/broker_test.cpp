// The texts the window shows for each broker error kind.
#include "trading/broker.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

// Builds errors through the named constructors and compares their display text with a fixed
// string: a prefix for the kind, then the message passed in. The live account guard differs, as it
// takes an account and an optional paper flag and puts both into a set sentence. The last checks
// read the parts back through the accessors.
TEST(BrokerError, DisplayTexts) {
    // The guard is built with false, no value and true, because its text tells the three apart.
    const std::pair<BrokerError, const char*> cases[] = {
        {BrokerError::config("IBKR client disconnected"), "config error: IBKR client disconnected"},
        {BrokerError::login_failed("bad password"), "login failed: bad password"},
        {BrokerError::http("HTTP 500 from https://x/y: boom"),
         "HTTP error: HTTP 500 from https://x/y: boom"},
        {BrokerError::websocket("closed"), "WebSocket error: closed"},
        {BrokerError::json("duplicate field `id`"), "JSON error: duplicate field `id`"},
        {BrokerError::io("Connection refused"), "IO error: Connection refused"},
        {BrokerError::live_account_guard("ACC 1", false),
         "live account guard: account ACC 1 is not a paper account (paperMoney=Some(false)). "
         "Set allow_live = true to trade on live accounts."},
        {BrokerError::live_account_guard("U123", std::nullopt),
         "live account guard: account U123 is not a paper account (paperMoney=None). "
         "Set allow_live = true to trade on live accounts."},
        {BrokerError::live_account_guard("U9", true),
         "live account guard: account U9 is not a paper account (paperMoney=Some(true)). "
         "Set allow_live = true to trade on live accounts."},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);

    // For the guard, detail holds the bare account, not the sentence that display builds around
    // it.
    auto guard = BrokerError::live_account_guard("U123", false);
    EXPECT_EQ(guard.kind(), BrokerError::Kind::LiveAccountGuard);
    EXPECT_EQ(guard.detail(), "U123");
    EXPECT_EQ(guard.paper_money(), false);
    EXPECT_EQ(BrokerError::http("x").kind(), BrokerError::Kind::Http);
}

} // namespace
} // namespace brisklot
