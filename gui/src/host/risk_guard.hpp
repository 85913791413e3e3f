// The host's side of the order path: every order command goes through `guard_order`, which
// holds it against the limits (trading/risk_limits.hpp) and the exposure book
// (trading/exposure.hpp), sizes closes, and reserves its shares before it leaves; the limits
// in force are kept per New York day in the risk ledger (journal/risk_ledger.hpp).
#pragma once

#include "host_state.hpp"
#include "trading/order_request.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brisklot {

// orders.db, beside config.toml; none when the folder cannot be told.
std::optional<std::filesystem::path> orders_db_path();

// The day's P&L of the current account, realized plus unrealized: the host's FIFO figures
// (pnl_feed.hpp) with its open positions at their last prices. The one place the limits read
// it. Unknown (none) while a position has no price, and then `unpriced` names it.
struct DayPnl {
    std::optional<double> value;
    std::optional<std::string> unpriced;
};
DayPnl day_pnl_of(HostState& host, const std::string& account_id);

// The limits as the trader sees them at `now_ms`: `active` in force today, `pending` what takes
// effect tomorrow (loosened in Settings, or by hand in the file today). A pending set asked for
// on an earlier day takes effect here, and the file is written so that it stays in effect.
RiskSettings current_risk(HostState& host, std::int64_t now_ms);

// How a close is sized: `fraction` of what is left to close (1: all of it).
struct CloseSize {
    double fraction = 1;
};

// An order that passed: its reservation in the exposure book, released or bound once the
// broker answered (`settle`).
struct GuardedOrder {
    OrderRequest request;
    std::uint64_t token = 0;
};

// Holds an order against the limits and reserves it. With `close`, the request's side and
// quantity are set from the position net of what is already closing ("Nothing left to close:
// {N} {symbol} already closing" when nothing is). The refusal text otherwise. Takes `config`,
// `state`, `pnl` and `risk_memory` one at a time, then `state` and `exposure` together.
Result<GuardedOrder> guard_order(HostState& host, OrderRequest request,
                                 std::optional<CloseSize> close, std::int64_t now_ms);

// The broker answered: the reservation follows the order id in `reply`, or ends when the
// broker refused the order for sure (`refused`). An unknown outcome keeps it reserved.
void settle_order(HostState& host, const GuardedOrder& order, const std::string* reply,
                  bool refused, std::int64_t now_ms);

// True when any limit is set, in force or pending.
bool has_limits(HostState& host);

// The `risk-status` payload: limits in force, pending set, the day's P&L (null while unknown,
// with the `unpriced` symbols) and whether the loss limit has been reached today.
std::string risk_status_payload(HostState& host, std::int64_t now_ms);

// The `position-closing` payload of the current account, and its emission when it changed.
std::string position_closing_payload(HostState& host, std::int64_t now_ms);
void emit_position_closing(HostState& host, EventSink& events);

} // namespace brisklot
