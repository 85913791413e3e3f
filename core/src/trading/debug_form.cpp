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
    // Without a precision, to_chars gives the fewest digits that read back as the same double, at
    // most 17, so both buffers have room. It writes no terminator, which is why the loops stop at
    // res.ptr.
    auto res =
        std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    int k = 0;
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[k++] = *p;
    int exponent = 0;
    // from_chars takes a minus but refuses a plus, so a plus is stepped over together with the
    // 'e'.
    if (p < res.ptr)
        std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
    // Scientific form keeps one digit before the point and this form keeps none, so the exponent
    // goes up by one: 150 is written 1.5e+02, which gives the digits 15, k = 2 and n = 3.
    n = exponent + 1;
    return k;
}

// `open`, the form of each item with ", " between them, then `close`.
template <class Items, class Form>
std::string joined(std::string open, const Items& items, Form form, std::string_view close) {
    std::string out = std::move(open);
    // The separator goes before an item and not after it, so an empty list is just `open` and
    // `close`, as in "[]".
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(form(item));
    }
    out.append(close);
    return out;
}

std::string debug_json(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "Null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
        return "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
    // Kept apart from the signed case because an unsigned value above the int64 maximum would come
    // out wrong through std::int64_t.
    case Json::value_t::number_unsigned:
        return "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
    case Json::value_t::number_float:
        return "Number(" + debug_number(value.get<double>()) + ")";
    case Json::value_t::string:
        return "String(" + debug_text(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array:
        return joined("Array [", value, debug_json, "]");
    case Json::value_t::object:
        // Walks the underlying map, because iterating the Json value itself yields the members'
        // values without their keys.
        return joined(
            "Object {", value.get_ref<const Json::object_t&>(),
            [](const auto& member) {
                return debug_text(member.first) + ": " + debug_json(member.second);
            },
            "}");
    // Binary and discarded values have no form of their own and print like null.
    default:
        return "Null";
    }
}

// The debug form of one value by its type; records by their tables.
std::string debug_value(const std::string& text);
// Declared ahead of the definitions because the templates below call one another. For types such
// as std::string or std::vector, a template finds just the overloads declared before it, so a new
// overload needs its declaration here too.
std::string debug_value(double number);
std::string debug_value(std::int64_t number);
std::string debug_value(std::int32_t number);
std::string debug_value(bool flag);
std::string debug_value(const Json& json);
std::string debug_value(ShortLocateStatus status);
std::string debug_value(const AdditionalFields& fields);
template <class T>
std::string debug_value(const std::optional<T>& value);
template <class T>
std::string debug_value(const std::vector<T>& list);
template <HasFieldTable Record>
std::string debug_value(const Record& record);

std::string debug_value(const std::string& text) {
    return debug_text(text);
}
std::string debug_value(double number) {
    return debug_number(number);
}
std::string debug_value(std::int64_t number) {
    return std::to_string(number);
}
std::string debug_value(std::int32_t number) {
    return std::to_string(number);
}
// A string literal passed to debug_value would land here, since a pointer converts to bool before
// it converts to std::string; pass a std::string.
std::string debug_value(bool flag) {
    return flag ? "true" : "false";
}
std::string debug_value(const Json& json) {
    return debug_json(json);
}
std::string debug_value(ShortLocateStatus status) {
    return short_locate_status_name(status);
}

std::string debug_value(const AdditionalFields& fields) {
    return joined(
        "{", fields,
        [](const auto& entry) { return debug_text(entry.first) + ": " + debug_text(entry.second); },
        "}");
}

template <class T>
std::string debug_value(const std::optional<T>& value) {
    // The inner call picks the overload for T, so nesting works by itself: a set text "A" becomes
    // Some("A"), and an optional list becomes Some([...]).
    return value ? "Some(" + debug_value(*value) + ")" : "None";
}

template <class T>
std::string debug_value(const std::vector<T>& list) {
    return joined(
        "[", list, [](const T& item) { return debug_value(item); }, "]");
}

// `Name { field: value, ... }`, every field of the table.
template <HasFieldTable Record>
std::string debug_value(const Record& record) {
    // joined() does not fit here because the fields differ in type; the generic lambda picks a
    // debug_value overload for each one. A field type without an overload fails to compile.
    std::string out(Record::kName);
    out.append(" { ");
    bool first = true;
    for_each_field<Record>([&](const auto& field) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(field.name);
        out.append(": ");
        out.append(debug_value(record.*field.member));
    });
    out.append(" }");
    return out;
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
        // The inner block ends the writer's life before `clean` is read.
        JsonWriter writer(clean);
        writer.value(text);
    }
    // `clean` is JSON text; undo its escapes and apply the debug escapes instead.
    for (std::size_t i = 1; i + 1 < clean.size(); ++i) {
        // The index runs from 1 to size - 2, which leaves out the quotes the writer put around the
        // value.
        char c = clean[i];
        if (c != '\\') {
            // JSON allows DEL to stand unescaped, so it can arrive as a raw byte and is escaped
            // here. Other raw bytes, those of multi-byte UTF-8 characters included, are copied as
            // they are.
            if (c == 0x7F) {
                out.append("\\u{7f}");
                continue;
            }
            out.push_back(c);
            continue;
        }
        // Steps onto the letter after the backslash; the loop's own increment then moves past the
        // pair.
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
            // Reads the four hex digits after the 'u'. Adding 4 leaves i on the last of them, and
            // the loop steps on from there.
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
    // NaN and the infinities leave first, because shortest_digits needs a finite value.
    if (std::isnan(number))
        return "NaN";
    if (std::isinf(number))
        return number > 0 ? "inf" : "-inf";
    std::string out;
    // signbit also sees the sign of negative zero, which `number < 0` would miss, so -0.0 keeps
    // its minus. The digits below come from the absolute value.
    if (std::signbit(number))
        out.push_back('-');
    // Zero has to leave here: it is below the 1e-4 limit and would otherwise be written in
    // exponent form.
    if (number == 0) {
        out.append("0.0");
        return out;
    }
    char digits[24];
    int n = 0;
    const int k = shortest_digits(number, digits, n);
    const double magnitude = std::fabs(number);
    // Plain notation runs from 0.0001 up to, but not including, 1e16; values outside it get an
    // exponent.
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        // No digits stand before the point: 0.0015 has the digits 15 and n = -2, so two zeros go
        // in after "0.".
        if (n <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-n), '0');
            out.append(digits, static_cast<std::size_t>(k));
        } else if (k <= n) {
            // The digits end at or before the point, so zeros fill the gap: 1500 has the digits 15
            // and n = 4, giving "15", "00" and ".0".
            out.append(digits, static_cast<std::size_t>(k));
            out.append(static_cast<std::size_t>(n - k), '0');
            out.append(".0");
        } else {
            // The point falls inside the digits: 12.5 has the digits 125 and n = 2, giving "12",
            // "." and "5".
            out.append(digits, static_cast<std::size_t>(n));
            out.push_back('.');
            out.append(digits + n, static_cast<std::size_t>(k - n));
        }
    } else {
        // One digit goes before the point again, so the exponent is n - 1: 1.5e16 has n = 17 and
        // prints as 1.5e16. A single digit gets no point, as in 1e-5.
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

// The public overloads only forward to the file-local debug_value set, which keeps its templates
// out of the header.
std::string debug_form(const OptText& value) {
    return debug_value(value);
}
std::string debug_form(const OptNumber& value) {
    return debug_value(value);
}
std::string debug_form(const OptInt& value) {
    return debug_value(value);
}
std::string debug_form(const OptFlag& value) {
    return debug_value(value);
}
std::string debug_form(const std::vector<std::string>& values) {
    return debug_value(values);
}
std::string debug_form(const std::optional<AdditionalFields>& fields) {
    return debug_value(fields);
}

// A record type needs its own overload here and in the header before other files, or debug_list,
// can print it.
std::string debug_form(const OrderLeg& leg) {
    return debug_value(leg);
}
std::string debug_form(const PositionKey& key) {
    return debug_value(key);
}
std::string debug_form(const ShortLocateQuote& quote) {
    return debug_value(quote);
}
std::string debug_form(const Order& order) {
    return debug_value(order);
}
std::string debug_form(const Position& position) {
    return debug_value(position);
}
std::string debug_form(const Instrument& instrument) {
    return debug_value(instrument);
}
std::string debug_form(const PriceQuote& quote) {
    return debug_value(quote);
}
std::string debug_form(const AccountMetrics& metrics) {
    return debug_value(metrics);
}
std::string debug_form(const Account& account) {
    return debug_value(account);
}
std::string debug_form(const ShortLocateRequest& request) {
    return debug_value(request);
}

} // namespace brisklot
