// The trader's own discipline limits and the rules that enforce them. Pure: the caller brings the
// New York day, the position, the price and the day's P&L; nothing here reads a clock or a
// state. A limit may be made stricter at once, but a looser one waits for the next New York day,
// so that it cannot be switched off in the heat of the day.
#pragma once

#include "exposure.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisklot {

// Absent = no limit. Every value is a positive amount (money for the loss and the notional,
// shares for the others).
struct RiskLimits {
    std::optional<double> max_daily_loss;
    std::optional<double> max_order_shares;
    std::optional<double> max_order_notional;
    std::optional<double> max_position_shares;

    bool operator==(const RiskLimits&) const = default;
};

// The limits in force and, when the trader loosened one, the whole set that replaces them from
// the New York day after `requested_on`.
struct RiskSettings {
    RiskLimits active;
    std::optional<RiskLimits> pending;
    std::optional<std::string> requested_on; // "YYYY-MM-DD", New York day of the pending change

    bool operator==(const RiskSettings&) const = default;
};

// The New York calendar day ("YYYY-MM-DD", America/New_York with its daylight-saving rules) of
// an instant in milliseconds since the epoch; none without time-zone rules.
std::optional<std::string> new_york_day(std::int64_t epoch_millis);

// The settings on `today`: a pending set asked for on an earlier day is now the active one.
RiskSettings settle_risk(const RiskSettings& settings, const std::string& today);

// The trader asks for `requested` on `today`. Each limit that is stricter than (or equal to) the
// one in force applies at once; when any is looser, the whole requested set waits as pending for
// the next day and the active value of each looser limit stays. A request without a looser
// limit drops an earlier pending set.
RiskSettings request_risk(const RiskSettings& settings, const RiskLimits& requested,
                          const std::string& today);

// One order as the limits see it.
struct RiskOrder {
    bool buy = true;
    double quantity = 0;         // shares, positive
    std::optional<double> price; // the limit price, else the quote it would meet
    Exposure exposure;           // the symbol's position and the orders working on it
    // The day's P&L, realized plus unrealized, this account, this New York day; none while it
    // is unknown, and then `unpriced` names a position without a price.
    std::optional<double> day_pnl;
    std::optional<std::string> unpriced;
    bool loss_limit_reached_today = false; // the loss limit was reached earlier today
};

// True when the day's P&L is at or beyond the loss limit.
bool loss_limit_reached(const RiskLimits& limits, std::optional<double> day_pnl);

// True when the order only makes the position smaller, together with the working orders that
// already do (exposure.hpp). Such an order passes every limit: a limit never traps a trader in
// a position.
bool reduces_position(const RiskOrder& order);

// None when the order may go out; else the refusal text, naming the limit and its value.
std::optional<std::string> check_order(const RiskLimits& limits, const RiskOrder& order);

// The limits in force today, from what the file asks (`asked`, its pending set already
// settled), the limits recorded in force earlier today (`today`) and on the last day before
// (`before`). A stricter value applies at once; a looser one never during a day, and on the
// first reading of a day only when it was not written into the file by hand that same day.
RiskLimits limits_in_force(const RiskLimits& asked, const std::optional<RiskLimits>& today,
                           const std::optional<RiskLimits>& before, bool asked_changed_today);

// A number as the refusal texts write it: no trailing zeros ("100", "0.5", "1500.25").
std::string limit_text(double value);

} // namespace brisklot
