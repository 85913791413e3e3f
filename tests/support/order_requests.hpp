// An order request in one call, for tests and benchmarks that hand one straight to a connector.
#pragma once

#include "trading/order_request.hpp"

#include <optional>
#include <string>
#include <utility>

namespace brisklot::testing_support {

inline OrderRequest order_request(std::string symbol, OrderSide side, OrderKind kind,
                                  double quantity, std::optional<double> price = std::nullopt,
                                  TimeInForce tif = TimeInForce::Day, OptText effect = {},
                                  OptText instrument_id = {}) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = side;
    r.kind = kind;
    r.quantity = quantity;
    r.price = price;
    r.tif = tif;
    r.position_effect = std::move(effect);
    r.instrument_id = std::move(instrument_id);
    return r;
}

} // namespace brisklot::testing_support
