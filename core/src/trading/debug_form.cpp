// Debug forms for diagnostic lines, in the familiar Some(...)/None notation: quoted, escaped
// texts; floats that always show a fraction; records as `Name { field: value, ... }`.
#include "debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brisklot {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |value|:
// |value| = 0.d1d2...dk * 10^n.
int shortest_digits(double value, char (&digits)[24], int& n) {
    char sci[32];
    auto res =
        std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    int k = 0;
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[k++] = *p;
    int exponent = 0;
    if (p < res.ptr)
        std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
    n = exponent + 1;
    return k;
}

class DebugStruct {
public:
    DebugStruct(std::string& out, std::string_view name) : m_out(out) {
        m_out.append(name);
        m_out.append(" { ");
    }
    DebugStruct& field(std::string_view name, const std::string& form) {
        if (!m_first)
            m_out.append(", ");
        m_first = false;
        m_out.append(name);
        m_out.append(": ");
        m_out.append(form);
        return *this;
    }
    void finish() { m_out.append(" }"); }

private:
    std::string& m_out;
    bool m_first = true;
};

std::string debug_int(std::int64_t value) {
    return std::to_string(value);
}

std::string debug_form(const std::optional<std::int32_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug_json(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "Null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
        return "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
    case Json::value_t::number_unsigned:
        return "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
    case Json::value_t::number_float:
        return "Number(" + debug_number(value.get<double>()) + ")";
    case Json::value_t::string:
        return "String(" + debug_text(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
        std::string out = "Array [";
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.append(", ");
            first = false;
            out.append(debug_json(element));
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "Object {";
        bool first = true;
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out.append(", ");
            first = false;
            out.append(debug_text(name));
            out.append(": ");
            out.append(debug_json(member));
        }
        return out + "}";
    }
    default:
        return "Null";
    }
}

std::string debug_form(const std::optional<Json>& value) {
    return value ? "Some(" + debug_json(*value) + ")" : "None";
}

template <class T>
std::string debug_some(const std::optional<T>& value) {
    return value ? "Some(" + debug_form(*value) + ")" : "None";
}

} // namespace

std::string debug_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Invalid UTF-8 is first replaced the way the JSON writer does it, so the form is valid text.
    std::string clean;
    {
        JsonWriter writer(clean);
        writer.value(text);
    }
    // `clean` is JSON text; undo its escapes and apply the debug escapes instead.
    for (std::size_t i = 1; i + 1 < clean.size(); ++i) {
        char c = clean[i];
        if (c != '\\') {
            if (c == 0x7F) {
                out.append("\\u{7f}");
                continue;
            }
            out.push_back(c);
            continue;
        }
        char e = clean[++i];
        switch (e) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case 'n':
            out.append("\\n");
            break;
        case 'r':
            out.append("\\r");
            break;
        case 't':
            out.append("\\t");
            break;
        case 'b':
            out.append("\\u{8}");
            break;
        case 'f':
            out.append("\\u{c}");
            break;
        case 'u': {
            // \u00XX: a control character.
            unsigned code = 0;
            std::from_chars(clean.data() + i + 1, clean.data() + i + 5, code, 16);
            i += 4;
            if (code == 0) {
                out.append("\\0");
            } else {
                out.append("\\u{");
                if (code >= 16)
                    out.push_back(kHex[code >> 4]);
                out.push_back(kHex[code & 0xF]);
                out.push_back('}');
            }
            break;
        }
        default:
            out.push_back(e);
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_number(double number) {
    if (std::isnan(number))
        return "NaN";
    if (std::isinf(number))
        return number > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(number))
        out.push_back('-');
    if (number == 0) {
        out.append("0.0");
        return out;
    }
    char digits[24];
    int n = 0;
    const int k = shortest_digits(number, digits, n);
    const double magnitude = std::fabs(number);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        if (n <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-n), '0');
            out.append(digits, static_cast<std::size_t>(k));
        } else if (k <= n) {
            out.append(digits, static_cast<std::size_t>(k));
            out.append(static_cast<std::size_t>(n - k), '0');
            out.append(".0");
        } else {
            out.append(digits, static_cast<std::size_t>(n));
            out.push_back('.');
            out.append(digits + n, static_cast<std::size_t>(k - n));
        }
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out.push_back('e');
        out.append(std::to_string(n - 1));
    }
    return out;
}

std::string debug_form(const OptText& value) {
    return value ? "Some(" + debug_text(*value) + ")" : "None";
}

std::string debug_form(const OptNumber& value) {
    return value ? "Some(" + debug_number(*value) + ")" : "None";
}

std::string debug_form(const OptInt& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug_form(const OptFlag& value) {
    if (!value)
        return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string debug_form(const std::vector<std::string>& values) {
    std::string out = "[";
    bool first = true;
    for (const auto& value : values) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(debug_text(value));
    }
    out.push_back(']');
    return out;
}

std::string debug_form(const std::optional<AdditionalFields>& fields) {
    if (!fields)
        return "None";
    std::string out = "Some({";
    bool first = true;
    for (const auto& [name, value] : *fields) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(debug_text(name));
        out.append(": ");
        out.append(debug_text(value));
    }
    out.append("})");
    return out;
}

std::string debug_form(const OrderLeg& leg) {
    std::string out;
    DebugStruct(out, "OrderLeg")
        .field("instrument", debug_form(leg.instrument))
        .field("position_effect", debug_form(leg.position_effect))
        .field("price", debug_form(leg.price))
        .field("leg_ratio", debug_form(leg.leg_ratio))
        .field("quantity", debug_form(leg.quantity))
        .field("filled_quantity", debug_form(leg.filled_quantity))
        .field("remaining_quantity", debug_form(leg.remaining_quantity))
        .field("average_price", debug_form(leg.average_price))
        .finish();
    return out;
}

std::string debug_form(const PositionKey& key) {
    std::string out;
    DebugStruct(out, "PositionKey")
        .field("instrument_id", debug_form(key.instrument_id))
        .field("position_code", debug_form(key.position_code))
        .finish();
    return out;
}

std::string debug_form(const ShortLocateQuote& quote) {
    std::string out;
    DebugStruct(out, "ShortLocateQuote")
        .field("available_quantity", debug_int(quote.available_quantity))
        .field("rate_per_share", debug_number(quote.rate_per_share))
        .field("total_cost", debug_number(quote.total_cost))
        .field("expires_at", debug_text(quote.expires_at))
        .finish();
    return out;
}

std::string debug_form(const Order& o) {
    std::string legs = "None";
    if (o.legs)
        legs = "Some(" + debug_list(*o.legs) + ")";
    std::string out;
    DebugStruct(out, "Order")
        .field("account", debug_form(o.account))
        .field("order_id", debug_form(o.order_id))
        .field("order_code", debug_form(o.order_code))
        .field("version", debug_form(o.version))
        .field("client_order_id", debug_form(o.client_order_id))
        .field("action_code", debug_form(o.action_code))
        .field("leg_count", debug_form(o.leg_count))
        .field("order_type", debug_form(o.order_type))
        .field("instrument", debug_form(o.instrument))
        .field("status", debug_form(o.status))
        .field("final_status", debug_form(o.final_status))
        .field("side", debug_form(o.side))
        .field("tif", debug_form(o.tif))
        .field("legs", legs)
        .field("issue_time", debug_form(o.issue_time))
        .field("transaction_time", debug_form(o.transaction_time))
        .field("order_chain_id", debug_form(o.order_chain_id))
        .field("quantity", debug_form(o.quantity))
        .field("limit_price", debug_form(o.limit_price))
        .field("average_price", debug_form(o.average_price))
        .field("filled_quantity", debug_form(o.filled_quantity))
        .field("remaining_quantity", debug_form(o.remaining_quantity))
        .field("time_in_force", debug_form(o.time_in_force))
        .field("instruments", debug_form(o.instruments))
        .field("created_time", debug_form(o.created_time))
        .field("modified_time", debug_form(o.modified_time))
        .field("last_fill_time", debug_form(o.last_fill_time))
        .finish();
    return out;
}

std::string debug_form(const Position& p) {
    std::string out;
    DebugStruct(out, "Position")
        .field("uid", debug_form(p.uid))
        .field("account_id", debug_form(p.account_id))
        .field("position_key", debug_some(p.position_key))
        .field("quantity", debug_form(p.quantity))
        .field("cost", debug_form(p.cost))
        .field("cost_basis", debug_form(p.cost_basis))
        .field("open_cost", debug_form(p.open_cost))
        .field("margin_rate", debug_form(p.margin_rate))
        .field("time", debug_form(p.time))
        .field("modified_time", debug_form(p.modified_time))
        .field("user_login", debug_form(p.user_login))
        .field("take_profit", debug_form(p.take_profit))
        .field("stop_loss", debug_form(p.stop_loss))
        .field("symbol", debug_form(p.symbol))
        .finish();
    return out;
}

std::string debug_form(const Instrument& i) {
    std::string out;
    DebugStruct(out, "Instrument")
        .field("id", debug_form(i.id))
        .field("symbol", debug_form(i.symbol))
        .field("description", debug_form(i.description))
        .field("instrument_type", debug_form(i.instrument_type))
        .field("subtype", debug_form(i.subtype))
        .field("currency", debug_form(i.currency))
        .field("currency_precision", debug_form(i.currency_precision))
        .field("precision", debug_form(i.precision))
        .field("pips_size", debug_form(i.pips_size))
        .field("quantity_increment", debug_form(i.quantity_increment))
        .field("quantity_precision", debug_form(i.quantity_precision))
        .field("price_increment", debug_form(i.price_increment))
        .field("lot_size", debug_form(i.lot_size))
        .field("multiplier", debug_form(i.multiplier))
        .field("open", debug_form(i.open))
        .field("trading_hours", debug_form(i.trading_hours))
        .field("additional_fields", debug_form(i.additional_fields))
        .finish();
    return out;
}

std::string debug_form(const PriceQuote& q) {
    std::string out;
    DebugStruct(out, "PriceQuote")
        .field("symbol", debug_text(q.symbol))
        .field("bid", debug_form(q.bid))
        .field("ask", debug_form(q.ask))
        .field("last", debug_form(q.last))
        .field("timestamp", debug_form(q.timestamp))
        .finish();
    return out;
}

std::string debug_form(const AccountMetrics& m) {
    std::string out;
    DebugStruct(out, "AccountMetrics")
        .field("available_funds", debug_form(m.available_funds))
        .field("open_pl", debug_form(m.open_pl))
        .field("equity", debug_form(m.equity))
        .field("initial_margin", debug_form(m.initial_margin))
        .field("maintenance_margin", debug_form(m.maintenance_margin))
        .field("net_liquidation", debug_form(m.net_liquidation))
        .field("cash_without_loan", debug_form(m.cash_without_loan))
        .field("stock_buying_power", debug_form(m.stock_buying_power))
        .field("settled_funds", debug_form(m.settled_funds))
        .field("day_closed_pl", debug_form(m.day_closed_pl))
        .field("day_net_pl", debug_form(m.day_net_pl))
        .field("day_open_pl", debug_form(m.day_open_pl))
        .finish();
    return out;
}

std::string debug_form(const Account& a) {
    std::string types = "None";
    if (a.trade_asset_types)
        types = "Some(" + debug_form(*a.trade_asset_types) + ")";
    std::string out;
    DebugStruct(out, "Account")
        .field("id", debug_text(a.id))
        .field("account_code", debug_form(a.account_code))
        .field("paper_money", debug_form(a.paper_money))
        .field("cash_type", debug_form(a.cash_type))
        .field("trade_asset_types", types)
        .field("currency", debug_form(a.currency))
        .finish();
    return out;
}

std::string debug_form(const ShortLocateRequest& r) {
    std::string out;
    DebugStruct(out, "ShortLocateRequest")
        .field("id", debug_text(r.id))
        .field("symbol", debug_text(r.symbol))
        .field("requested_quantity", debug_int(r.requested_quantity))
        .field("destination", debug_text(r.destination))
        .field("status", short_locate_status_name(r.status))
        .field("quote", debug_some(r.quote))
        .field("created_at", debug_text(r.created_at))
        .finish();
    return out;
}

} // namespace brisklot
