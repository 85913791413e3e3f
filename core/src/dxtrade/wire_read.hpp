// Strict field readers for the DXtrade body shapes that exist only on this connector's wire
// (quote, trade, summary, short-locate and suggest shapes). A missing key or null is absent; a
// value of the wrong type is an error naming the key.
#pragma once

#include "trading/records.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <string>

namespace brisklot::dxtrade::wire {

inline std::string type_error(const char* key, const Json& found, const char* expected) {
    return fmt::format("invalid type for `{}`: {}, expected {}", key, found.type_name(), expected);
}

inline Result<std::string> expect_object(const Json& value, const char* shape) {
    if (!value.is_object())
        return Err(fmt::format("invalid type: {}, expected {}", value.type_name(), shape));
    return std::string();
}

inline const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

inline Result<OptText> strict_text(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v)
        return OptText();
    if (!v->is_string())
        return Err(type_error(key, *v, "a string"));
    return OptText(v->get<std::string>());
}

inline Result<OptNumber> strict_number(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v)
        return OptNumber();
    if (!v->is_number())
        return Err(type_error(key, *v, "a number"));
    return OptNumber(v->get<double>());
}

inline Result<OptInt> strict_integer(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v)
        return OptInt();
    if (v->is_number_integer() && !v->is_number_unsigned())
        return OptInt(v->get<std::int64_t>());
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return OptInt(static_cast<std::int64_t>(u));
        return Err(fmt::format("invalid value for `{}`: integer {} out of range", key, u));
    }
    return Err(type_error(key, *v, "an integer"));
}

} // namespace brisklot::dxtrade::wire

// Reads one strict field into `target`, returning the error from the enclosing function.
#define DX_READ(target, reader, object, key)                                                       \
    do {                                                                                           \
        auto dx_r = ::brisklot::dxtrade::wire::reader(object, key);                                \
        if (!dx_r.ok())                                                                            \
            return ::brisklot::Err(std::move(dx_r).error());                                       \
        target = std::move(dx_r).value();                                                          \
    } while (0)
