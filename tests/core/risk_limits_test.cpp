// The discipline limit rules: which limits apply when, and which orders they let out.
#include "trading/risk_limits.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

TEST(RiskLimits, NewYorkDayFollowsDaylightSaving) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1772945999999, "2026-03-07"}, // 23:59:59.999 EST, the night DST starts
        {1772946000000, "2026-03-08"}, // 00:00 EST = 05:00 UTC
        {1773028799999, "2026-03-08"}, // 23:59:59.999 EDT
        {1773028800000, "2026-03-09"}, // 00:00 EDT = 04:00 UTC
        {1793593800000, "2026-11-01"}, // 23:30 EST after DST ended: still Nov 1, not the UTC day
        {1793595600000, "2026-11-02"}, // 00:00 EST
        {1797377400000, "2026-12-15"}, // 18:30 New York, the UTC evening
        {1797397140000, "2026-12-15"}, // 04:59 UTC next day is 23:59 New York
    };
    for (const auto& [millis, day] : cases)
        EXPECT_EQ(new_york_day(millis), std::optional<std::string>(day)) << millis;
}

TEST(RiskLimits, StricterNowLooserTomorrow) {
    const RiskSettings start{RiskLimits{500, 100, 20000, 300}, std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        RiskLimits requested;
        RiskLimits active;                 // right after the request, the same day
        std::optional<RiskLimits> pending; // the whole set waiting for the next day
    };
    const Case cases[] = {
        {"all tighter", {400, 50, 10000, 200}, {400, 50, 10000, 200}, std::nullopt},
        {"unchanged", {500, 100, 20000, 300}, {500, 100, 20000, 300}, std::nullopt},
        {"one looser waits, the tighter applies",
         {900, 50, 20000, 300},
         {500, 50, 20000, 300},
         RiskLimits{900, 50, 20000, 300}},
        {"removing a limit is loosening",
         {std::nullopt, 100, 20000, 300},
         {500, 100, 20000, 300},
         RiskLimits{std::nullopt, 100, 20000, 300}},
    };
    for (const auto& c : cases) {
        RiskSettings after = request_risk(start, c.requested, "2026-12-15");
        EXPECT_EQ(after.active, c.active) << c.name;
        EXPECT_EQ(after.pending, c.pending) << c.name;
        EXPECT_EQ(after.requested_on.has_value(), c.pending.has_value()) << c.name;
        // Later the same day nothing moves; the next New York day the pending set is in force.
        EXPECT_EQ(settle_risk(after, "2026-12-15"), after) << c.name;
        RiskSettings tomorrow = settle_risk(after, "2026-12-16");
        EXPECT_EQ(tomorrow.active, c.pending.value_or(c.active)) << c.name;
        EXPECT_FALSE(tomorrow.pending) << c.name;
    }

    RiskSettings none;
    RiskSettings added = request_risk(none, RiskLimits{250, std::nullopt, std::nullopt, 10}, "d");
    EXPECT_EQ(added.active, (RiskLimits{250, std::nullopt, std::nullopt, 10}));
    EXPECT_FALSE(added.pending);

    // Loosen, then change one's mind the same day: the tighter request drops the pending set.
    RiskSettings loosened = request_risk(start, RiskLimits{900, 100, 20000, 300}, "2026-12-15");
    RiskSettings back = request_risk(loosened, RiskLimits{500, 100, 20000, 300}, "2026-12-15");
    EXPECT_FALSE(back.pending);
    EXPECT_EQ(back.active, start.active);
    // A pending set from yesterday is in force before today's request is weighed against it.
    RiskSettings next_day = request_risk(loosened, RiskLimits{800, 100, 20000, 300}, "2026-12-16");
    EXPECT_EQ(next_day.active, (RiskLimits{800, 100, 20000, 300}));
    EXPECT_FALSE(next_day.pending);
}

TEST(RiskLimits, OrderChecks) {
    const RiskLimits limits{500, 100, 15000, 150};
    struct Case {
        const char* name;
        RiskOrder order;
        std::optional<std::string> refusal;
    };
    // `working`: the unfilled shares of working orders on the order's own side.
    auto order = [](bool buy, double qty, std::optional<double> price, double position,
                    std::optional<double> pnl = 0, bool latched = false, double working = 0) {
        Exposure e{position, position, buy ? working : 0, buy ? 0 : working};
        return RiskOrder{buy, qty, price, e, pnl, std::nullopt, latched};
    };
    auto unpriced = [&](bool buy, double qty, double position) {
        RiskOrder o = order(buy, qty, 10.0, position, std::nullopt);
        o.unpriced = "AAPL";
        return o;
    };
    const std::string lockout = "Day loss reached max_daily_loss 500: only orders that reduce a "
                                "position are allowed until the next New York day";
    const Case cases[] = {
        {"within every limit", order(true, 100, 10.0, 0), std::nullopt},
        {"shares", order(true, 101, 10.0, 0), "Order of 101 shares exceeds max_order_shares 100"},
        {"notional", order(true, 100, 150.5, 0),
         "Order notional 15050.00 exceeds max_order_notional 15000"},
        {"no price for the notional", order(false, 10, std::nullopt, 0),
         "Order has no price to check against max_order_notional 15000"},
        {"position grows past the limit", order(true, 60, 10.0, 100),
         "Position of 160 shares would exceed max_position_shares 150"},
        {"short position grows past the limit", order(false, 60, 10.0, -100),
         "Position of 160 shares would exceed max_position_shares 150"},
        {"a reduction of an oversized position", order(false, 50, 10.0, 200), std::nullopt},
        {"a loss short of the limit", order(true, 10, 10.0, 0, -499.99), std::nullopt},
        {"after the loss: opening refused", order(true, 10, 10.0, 0, -500), lockout},
        {"after the loss: adding refused", order(true, 10, 10.0, 50, -650), lockout},
        {"after the loss: reducing a long passes", order(false, 30, 10.0, 50, -650), std::nullopt},
        {"after the loss: closing a short passes", order(true, 50, 10.0, -50, -650), std::nullopt},
        {"after the loss: a reversal past flat is refused", order(false, 80, 10.0, 50, -650),
         lockout},
        {"reached earlier today, recovered since", order(true, 10, 10.0, 0, 100, true), lockout},
        {"no account figures at all", order(true, 10, 10.0, 0, std::nullopt), std::nullopt},
        // Working orders count as if they filled.
        {"resting buys fill the position limit", order(true, 100, 10.0, 0, 0, false, 100),
         "Position of 200 shares would exceed max_position_shares 150"},
        {"after the loss: a second reduction would reverse",
         order(false, 50, 10.0, 50, -650, false, 50), lockout},
        {"after the loss: reductions together up to flat",
         order(false, 20, 10.0, 50, -650, false, 30), std::nullopt},
        // A flattening close is never trapped by the size limits, nor by a missing quote.
        {"flatten beyond max_order_shares", order(false, 120, 10.0, 120), std::nullopt},
        {"flatten beyond the notional", order(true, 100, 200.0, -100), std::nullopt},
        {"flatten at market without a quote", order(false, 100, std::nullopt, 100), std::nullopt},
        {"more than the position is no flatten", order(false, 121, 10.0, 120),
         "Order of 121 shares exceeds max_order_shares 100"},
        // A position without a price: the day's P&L is unknown.
        {"unknown P&L: adding refused", unpriced(true, 10, 0),
         "Day P&L unknown: no price for AAPL"},
        {"unknown P&L: reducing passes", unpriced(false, 10, 50), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_order(limits, c.order), c.refusal) << c.name;

    EXPECT_EQ(check_order(RiskLimits{}, order(true, 1e9, std::nullopt, 0, -1e9, true)),
              std::nullopt);
    EXPECT_EQ(limit_text(100), "100");
    EXPECT_EQ(limit_text(0.5), "0.5");
    EXPECT_EQ(limit_text(1500.25), "1500.25");
}

// What is in force today: tighter at once, looser never within a day, and on a day's first
// reading only when the file did not loosen it by hand that day.
TEST(RiskLimits, InForceToday) {
    const RiskLimits tight{500, 100, std::nullopt, 150};
    const RiskLimits loose{900, 300, 20000, std::nullopt};
    const RiskLimits mixed{400, 300, std::nullopt, 100}; // two tighter, one looser
    struct Case {
        const char* name;
        RiskLimits asked;
        std::optional<RiskLimits> today, before;
        bool changed_today;
        RiskLimits in_force;
    };
    const Case cases[] = {
        {"first day ever", loose, std::nullopt, std::nullopt, true, loose},
        {"loosened on an earlier day", loose, std::nullopt, tight, false, loose},
        // A new limit (the notional) is stricter than none and applies at once.
        {"loosened by hand this morning", loose, std::nullopt, tight, true,
         RiskLimits{500, 100, 20000, 150}},
        {"loosened during the day", loose, tight, std::nullopt, false,
         RiskLimits{500, 100, 20000, 150}},
        // Dropping a limit (the notional) is loosening it.
        {"tightened during the day", tight, loose, std::nullopt, false,
         RiskLimits{500, 100, 20000, 150}},
        {"one looser, others tighter", mixed, tight, std::nullopt, true,
         RiskLimits{400, 100, std::nullopt, 100}},
        {"a limit removed by hand today", RiskLimits{}, std::nullopt, tight, true, tight},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limits_in_force(c.asked, c.today, c.before, c.changed_today), c.in_force)
            << c.name;
}

} // namespace
} // namespace brisklot
