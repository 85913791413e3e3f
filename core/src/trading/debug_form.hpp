// The debug form of values in diagnostic lines: an optional is None or Some(...), a text inside
// Some is in double quotes, a flag is true or false, a float keeps a fraction (100.0).
#pragma once

#include "records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot {

std::string debug_text(std::string_view text); // "text" with quotes and escapes
std::string debug_number(double number);       // 100.0, 1.5, NaN, inf
std::string debug_form(const OptText& value);
std::string debug_form(const OptNumber& value);
std::string debug_form(const OptInt& value);
std::string debug_form(const OptFlag& value);
std::string debug_form(const std::vector<std::string>& values);        // ["A", "B"]
std::string debug_form(const std::optional<AdditionalFields>& fields); // Some({"K": "V"})

// Records, by field name in declaration order: `Order { account: Some("A"), ... }`.
std::string debug_form(const OrderLeg& leg);
std::string debug_form(const PositionKey& key);
std::string debug_form(const ShortLocateQuote& quote);
std::string debug_form(const Order& order);
std::string debug_form(const Position& position);
std::string debug_form(const Instrument& instrument);
std::string debug_form(const PriceQuote& quote);
std::string debug_form(const AccountMetrics& metrics);
std::string debug_form(const Account& account);
std::string debug_form(const ShortLocateRequest& request);

// A list of records: `[Order { ... }, Order { ... }]`.
template <class T>
std::string debug_list(const std::vector<T>& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(debug_form(item));
    }
    out.push_back(']');
    return out;
}

} // namespace brisklot
