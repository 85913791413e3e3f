// What the gateway's words about an order mean for it: which error codes reject the order, the
// status names of an order whose fate the gateway has not told, and the row text that says so.
#pragma once

#include <cstdint>
#include <string>

namespace brisklot::ibkr {

// Status of an order sent and not yet answered by the gateway.
inline constexpr const char* kPendingNewStatus = "PENDING_NEW";
inline constexpr const char* kAwaitingGatewayText = "Sent, awaiting the gateway";
// Status of an order the gateway may hold but has not told about (no answer in time, or the
// connection ended since its last word).
inline constexpr const char* kUnknownStatus = "UNKNOWN";

// True for the gateway's codes that refuse an order. Every other error about an order id
// (warnings such as 399, 10349 or 10311, answers about a cancel) leaves the order as it is.
bool rejects_order(int code);

// "Status unknown since hh:mm:ss", the local time of `millis` (since the epoch).
std::string unknown_since_text(std::int64_t millis);

} // namespace brisklot::ibkr
