// The discipline limit rules.
#include "risk_limits.hpp"

#include <chrono>
#include <cmath>
#include <date/tz.h>
#include <fmt/format.h>

namespace brisklot {

namespace {

using Limit = std::optional<double> RiskLimits::*;
// request_risk and limits_in_force loop over this table, so a limit added to RiskLimits must be
// listed here too, or both would leave it absent, which means unlimited.
constexpr Limit kLimits[] = {&RiskLimits::max_daily_loss, &RiskLimits::max_order_shares,
                             &RiskLimits::max_order_notional, &RiskLimits::max_position_shares};

// Absent means no limit, the loosest of all.
bool looser(const std::optional<double>& wanted, const std::optional<double>& now) {
    if (!now)
        return false;
    // An equal value is not looser: 500 against 500 applies at once, 501 against 500 has to wait.
    return !wanted || *wanted > *now;
}

} // namespace

std::string limit_text(double value) {
    std::string text = fmt::format("{:.2f}", value);
    // The decimal point stops the loop, so whole numbers keep their own zeros: "100.00" becomes
    // "100." and then "100".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    // A tiny negative value rounds to "-0.00" and is trimmed to "-0".
    return text == "-0" ? "0" : text;
}

std::optional<std::string> new_york_day(std::int64_t epoch_millis) {
    using namespace std::chrono;
    try {
        // Throws when the time-zone database or the zone cannot be found, which the handler turns
        // into none.
        const date::time_zone* zone = date::locate_zone("America/New_York");
        date::sys_time<milliseconds> now{milliseconds{epoch_millis}};
        // The floor is taken on local time, since in the first hours of a UTC day New York is
        // still on the day before.
        auto day = date::floor<date::days>(zone->to_local(now));
        return date::format("%F", day);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RiskSettings settle_risk(const RiskSettings& settings, const std::string& today) {
    if (!settings.pending)
        return settings;
    // Text order is day order for "YYYY-MM-DD"; a pending set without its day waits no longer.
    if (settings.requested_on && !(*settings.requested_on < today))
        return settings;
    return RiskSettings{*settings.pending, std::nullopt, std::nullopt};
}

RiskSettings request_risk(const RiskSettings& settings, const RiskLimits& requested,
                          const std::string& today) {
    // Settled first, so the request is compared with the limits due today and not with a set that
    // has already run out.
    RiskSettings now = settle_risk(settings, today);
    RiskSettings next;
    bool any_looser = false;
    for (Limit limit : kLimits) {
        const auto& wanted = requested.*limit;
        const auto& current = now.active.*limit;
        if (looser(wanted, current)) {
            any_looser = true;
            next.active.*limit = current;
        } else {
            next.active.*limit = wanted;
        }
    }
    if (any_looser) {
        // With 500 loss and 100 shares active, a request for 300 and 200 makes 300 and 100 active
        // now and leaves 300 and 200 pending.
        next.pending = requested;
        next.requested_on = today;
    }
    return next;
}

bool loss_limit_reached(const RiskLimits& limits, std::optional<double> day_pnl) {
    // Reaching the limit exactly counts: a P&L of -500 meets a limit of 500. An unknown P&L gives
    // false, so check_order handles that case itself.
    return limits.max_daily_loss && day_pnl && -*day_pnl >= *limits.max_daily_loss;
}

bool reduces_position(const RiskOrder& order) {
    return only_reduces(order.exposure, order.buy, order.quantity);
}

std::optional<std::string> check_order(const RiskLimits& limits, const RiskOrder& order) {
    if (reduces_position(order))
        return std::nullopt;
    if (limits.max_order_shares && order.quantity > *limits.max_order_shares)
        return fmt::format("Order of {} shares exceeds max_order_shares {}",
                           limit_text(order.quantity), limit_text(*limits.max_order_shares));
    if (limits.max_order_notional) {
        // Without a price the notional cannot be computed, so the order is refused instead of
        // passing unchecked.
        if (!order.price)
            return fmt::format("Order has no price to check against max_order_notional {}",
                               limit_text(*limits.max_order_notional));
        double notional = order.quantity * *order.price;
        if (notional > *limits.max_order_notional)
            return fmt::format("Order notional {:.2f} exceeds max_order_notional {}", notional,
                               limit_text(*limits.max_order_notional));
    }
    // As if every working order of this side filled, and this one too.
    const Exposure& e = order.exposure;
    // Holding 50 with 30 more working to buy, a buy of 20 gives 100, which a limit of 100 still
    // allows. A sell can end below zero, hence the absolute value below.
    double worst = order.buy ? e.position + e.working_buy + order.quantity
                             : e.position - e.working_sell - order.quantity;
    if (limits.max_position_shares && std::fabs(worst) > *limits.max_position_shares)
        return fmt::format("Position of {} shares would exceed max_position_shares {}",
                           limit_text(std::fabs(worst)), limit_text(*limits.max_position_shares));
    if (limits.max_daily_loss) {
        // The flag keeps the limit in effect after the P&L recovers during the same day.
        if (order.loss_limit_reached_today || loss_limit_reached(limits, order.day_pnl))
            return fmt::format("Day loss reached max_daily_loss {}: only orders that reduce a "
                               "position are allowed until the next New York day",
                               limit_text(*limits.max_daily_loss));
        if (!order.day_pnl && order.unpriced)
            return fmt::format("Day P&L unknown: no price for {}", *order.unpriced);
    }
    return std::nullopt;
}

RiskLimits limits_in_force(const RiskLimits& asked, const std::optional<RiskLimits>& today,
                           const std::optional<RiskLimits>& before, bool asked_changed_today) {
    const std::optional<RiskLimits>& held = today ? today : before;
    // With nothing recorded, or on a day's first reading of a file not changed today, the asked
    // limits apply whole, looser ones included.
    if (!held || (!today && !asked_changed_today))
        return asked;
    RiskLimits out;
    // Each limit is settled alone: 500 held against 800 asked stays 500, against 300 asked it
    // becomes 300.
    for (Limit limit : kLimits)
        out.*limit = looser(asked.*limit, (*held).*limit) ? (*held).*limit : asked.*limit;
    return out;
}

} // namespace brisklot
