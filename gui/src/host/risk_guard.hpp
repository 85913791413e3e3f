// The host's side of the discipline limits: what the rules (trading/risk_limits.hpp) need, read
// from the configuration and the account state, and the day's P&L they are held against.
#pragma once

#include "host_state.hpp"
#include "trading/order_request.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisklot {

// The day's P&L of the current account, realized plus unrealized: the host's FIFO figures
// (pnl_feed.hpp) with its open positions at their last prices. The one place the limits read
// it. Takes the `state` lock, then the `pnl` lock, one at a time.
std::optional<double> day_pnl_of(HostState& host, const std::string& account_id);

// The limits in force at `now_ms`: a loosened set asked for on an earlier New York day takes
// effect here, and the file is written so that it stays in effect. None without rules for the
// New York day (then only tightening is possible: the loaded limits stay as they are).
RiskSettings current_risk(HostState& host, std::int64_t now_ms);

// None when the order may leave; else the refusal text. Takes the `config`, `state` and
// `risk_day` locks one after another, never two at once.
std::optional<std::string> check_risk(HostState& host, const OrderRequest& request,
                                      std::int64_t now_ms);

// True when any limit is set, in force or pending.
bool has_limits(HostState& host);

// The `risk-status` payload: limits in force, pending set, the day's P&L and whether the loss
// limit has been reached today.
std::string risk_status_payload(HostState& host, std::int64_t now_ms);

} // namespace brisklot
