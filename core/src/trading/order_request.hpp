// An order as both connectors take it: side, type and time in force as closed sets, a quantity
// and price that were checked, so that no connector ever reads free text ("sell" was a buy on
// one broker and a sell on the other).
#pragma once

#include "records.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisklot {

enum class OrderSide { Buy, Sell };
enum class OrderKind { Market, Limit, Stop, StopLimit };
enum class TimeInForce { Day, Gtc, Ioc, Fok };

// "BUY", "SELL"; "MARKET", "LIMIT", "STOP", "STOP_LIMIT"; "DAY", "GTC", "IOC", "FOK".
std::string_view text_of(OrderSide side);
std::string_view text_of(OrderKind kind);
std::string_view text_of(TimeInForce tif);

// Whether orders of this type carry a price (the limit, or the stop for STOP).
bool needs_price(OrderKind kind);

// The clock of order deadlines (broker.hpp: kOrderDeadline).
using OrderClock = std::chrono::steady_clock;

struct OrderRequest {
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    OrderKind kind = OrderKind::Market;
    double quantity = 0;         // finite, above 0
    std::optional<double> price; // finite, above 0; present exactly when needs_price(kind)
    TimeInForce tif = TimeInForce::Day;
    OptText position_effect; // "CLOSING" when the order reduces an open position
    OptText instrument_id;   // the platform's id of the symbol, when the state knows it
    // When the command must have its answer (order_deadline of its arrival); none: reckoned
    // from the connector's call.
    std::optional<OrderClock::time_point> deadline;
};

// Reads the window's texts into a request, or says in one line what is wrong with the first bad
// argument ("Invalid side 'sell': expected BUY or SELL"). A price given to a MARKET order is
// dropped.
Result<OrderRequest> make_order_request(const std::string& symbol, const std::string& side,
                                        const std::string& order_type, double quantity,
                                        std::optional<double> price, const std::string& tif);

} // namespace brisklot
