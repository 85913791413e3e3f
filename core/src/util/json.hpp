// JSON reading and writing shared by every module.
//
// parse_json refuses what nlohmann's plain parse silently accepts: a key repeated in one object
// ("duplicate field `{}`") and nesting deeper than kMaxJsonDepth. JsonWriter writes straight into
// a text buffer; it is the fast path for the state sent to the window on every quote.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot {

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 256;

Result<Json> parse_json(std::string_view text);

// Reading modes shared by the records and the connectors.
// Lenient text: strings as they are, numbers as the writer prints them, other values as their
// compact JSON text (object keys ascending), null as absent.
std::optional<std::string> lenient_text(const Json& value);
// Value text: lenient text with null as "".
std::string value_text(const Json& value);
// Lenient number: any JSON number as a double; everything else absent.
std::optional<double> lenient_number(const Json& value);

// Shortest text that reads back as the same double, with ".0" added to whole numbers (the form
// nlohmann writes a float in).
std::string format_double(double value);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : m_out(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(double number); // non-finite → null
    void value(std::int64_t number);
    void value(std::int32_t number) { value(static_cast<std::int64_t>(number)); }
    void value(std::uint64_t number);
    void value(bool flag);
    void value(const Json& json); // compact dump, invalid UTF-8 replaced

    template <class T>
    void value(const std::optional<T>& maybe) {
        if (maybe)
            value(*maybe);
        else
            null();
    }

    // A member: key then value.
    template <class T>
    void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    // Inserts already written JSON text as one value.
    void raw(std::string_view json_text);

    std::string& text() { return m_out; }

private:
    // The separator owed before the next value (',' or 0); consumes the after-key state.
    char separator();
    void before_value();

    std::string& m_out;
    std::vector<bool> m_first; // one entry per open container: no member written yet
    bool m_after_key = false;
};

} // namespace brisklot
