// JSON parsing with the checks the broker's data needs, the lenient reading modes, and a writer
// that appends straight to a text buffer (no intermediate DOM, no per-value allocation).
#include "json.hpp"

#include "utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

namespace brisklot {

namespace {

// Builds the DOM from nlohmann's SAX events. Unlike nlohmann's own builder it refuses a key
// that repeats within one object (the plain parser keeps the last one silently) and limits the
// nesting depth, so hostile input can neither smuggle a second value past a check nor exhaust
// the stack of the recursive code that walks the result.
class CheckedBuilder {
public:
    explicit CheckedBuilder(Json& root) : m_root(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    // The SAX interface demands this handler. JSON text has no binary event; nlohmann raises it
    // for binary formats such as CBOR.
    bool binary(Json::binary_t&) {
        m_error = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }

    // A key event arrives only inside an open object, so m_stack has a back and it is an object.
    // The member is created at once, holding null, and m_slot remembers where the value that
    // follows must go.
    bool key(Json::string_t& name) {
        auto& object = m_stack.back()->get_ref<Json::object_t&>();
        // try_emplace leaves the existing entry alone when the name is taken, so the message below
        // can quote the name from the map.
        auto [it, inserted] = object.try_emplace(std::move(name));
        if (!inserted) {
            m_error = "duplicate field `" + it->first + "`";
            return false;
        }
        m_slot = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const std::exception& error) {
        // nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the bracket
        // tag means nothing to the trader reading the message.
        std::string_view text = error.what();
        if (!text.empty() && text.front() == '[') {
            auto end = text.find("] ");
            if (end != std::string_view::npos)
                text.remove_prefix(end + 2);
        }
        m_error = std::string(text);
        return false;
    }

    // Moves the message out, so it can be taken once, after sax_parse has returned false.
    std::string take_error() { return std::move(m_error); }

private:
    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    // Stores a value where the document currently stands: as the root when nothing is open, at the
    // end of the open array, or in the slot the last key made. The returned address is that of the
    // stored value inside the tree, which open needs to descend into it.
    Json* place(Json&& value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json* top = m_stack.back();
        if (top->is_array()) {
            auto& array = top->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool open(Json::value_t type) {
        // Tested before the push, so the 256th nested container is accepted and the 257th ends the
        // parse.
        if (m_stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
            m_error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        // place must run before the push: it looks at the back of m_stack to find the parent of
        // the new container.
        m_stack.push_back(place(Json(type)));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    Json& m_root;
    // The open containers, outermost first, as pointers into the tree under m_root. They stay
    // valid because only the innermost array grows: a push_back may move its elements, but none of
    // those is open at that moment.
    std::vector<Json*> m_stack;
    // Target of the next value inside an object. After a nested object closes it still points to
    // an inner member, which does no harm, since the parent's next member starts with a key event
    // that sets it again.
    Json* m_slot = nullptr;
    std::string m_error;
};

// Writes the shortest round-trip digits of a finite double in nlohmann's layout: plain decimals
// for exponents in [-4, 15) with ".0" on whole numbers, otherwise d.ddde+XX. Returns the length.
// `buf` must hold at least 32 bytes.
std::size_t write_double(char* buf, double value) {
    char sci[32];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // 1234.5 comes out as "1.2345e+03", which the code below splits into digits "12345" (k = 5)
    // and exponent 3, so n = 4 and the result is "1234.5".
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    char* out = buf;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // Mantissa digits without the point, then the decimal exponent.
    char digits[24];
    int k = 0;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[k++] = *p;
    int exponent = 0;
    if (p < res.ptr) {
        // from_chars does not accept a leading '+', so it is skipped along with the 'e'; a '-' is
        // left for it to read.
        std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
    }
    // value = 0.d1d2...dk * 10^n
    const int n = exponent + 1;
    constexpr int kMinExp = -4;
    constexpr int kMaxExp = 15;

    // Whole numbers: 1500 has digits "15" and n = 4, so two zeros are filled in to give "1500.0".
    // Zero has the single digit "0" and n = 1 and becomes "0.0".
    if (k <= n && n <= kMaxExp) {
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
        for (int i = k; i < n; ++i)
            *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (0 < n && n <= kMaxExp) {
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
        *out++ = '.';
        std::memcpy(out, digits + n, static_cast<std::size_t>(k - n));
        out += k - n;
    } else if (kMinExp < n && n <= 0) {
        *out++ = '0';
        *out++ = '.';
        // 0.0012 is "1.2e-03", so n = -2 and two zeros go between the point and the digits. The
        // smallest exponent kept in this form is -4 (n = -3); 0.000012 is written as 1.2e-05.
        for (int i = 0; i < -n; ++i)
            *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
    } else {
        *out++ = digits[0];
        if (k > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(k - 1));
            out += k - 1;
        }
        *out++ = 'e';
        int e = n - 1;
        *out++ = e < 0 ? '-' : '+';
        if (e < 0)
            e = -e;
        // The exponent has at least two digits, as in 1e-05 or 1e+15; three-digit ones such as
        // 1e-308 are written as they are.
        if (e < 10)
            *out++ = '0';
        out = std::to_chars(out, out + 4, e).ptr;
    }
    return static_cast<std::size_t>(out - buf);
}

// Bytes from 0x80 up are included because their UTF-8 must be checked, although valid sequences
// are then copied unescaped. DEL (0x7f) is not included and goes out as it is.
constexpr bool needs_attention(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

struct AttentionTable {
    std::array<bool, 256> flags{};
    constexpr AttentionTable() {
        for (int c = 0; c < 256; ++c)
            flags[static_cast<std::size_t>(c)] = needs_attention(static_cast<unsigned char>(c));
    }
};
constexpr AttentionTable kAttention;

// Length of the leading run of bytes that need no escaping, eight bytes at a time: a word is
// clean when none of its bytes is below 0x20, '"', '\\' or 0x80 and above.
std::size_t clean_prefix(const unsigned char* s, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // memcpy reads the word without any alignment demand on the text. Byte order does not
        // matter, since the test only asks whether some byte hit.
        std::memcpy(&w, s + i, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        // Subtracting sets a byte's high bit when it was below the limit, and `& ~w` drops bytes
        // that had it already. The XOR turns a quote or backslash into zero, so "below 1" finds
        // it. A borrow can mark a neighbouring byte wrongly, but only when a real hit caused the
        // borrow, so zero against non-zero is exact while the position is not.
        const std::uint64_t hits = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                    ((slash - kOnes) & ~slash)) &
                                   kHigh;
        if (hits)
            break;
    }
    // Finds the exact byte in the word that stopped the loop above, and covers the last bytes that
    // fill no word: with n = 13, bytes 8 to 12 are tested here.
    while (i < n && !kAttention.flags[s[i]])
        ++i;
    return i;
}

// Appends `lead` (when not 0), the quoted and escaped text, then `trail` (when not 0). Texts that
// need no escaping (nearly all keys and values) go out in a single append: the writer's time is
// mostly per call, not per byte.
void append_escaped(std::string& out, std::string_view text, char lead, char trail) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = clean_prefix(s, n);
    // At most 250 bytes of text plus lead, two quotes and trail make 254, which fits the 256-byte
    // buffer. Raising the limit means enlarging the buffer.
    if (i == n && n <= 250) {
        char buf[256];
        std::size_t len = 0;
        if (lead)
            buf[len++] = lead;
        buf[len++] = '"';
        std::memcpy(buf + len, text.data(), n);
        len += n;
        buf[len++] = '"';
        if (trail)
            buf[len++] = trail;
        out.append(buf, len);
        return;
    }
    // Room for the text, both quotes, lead and trail; escapes and replacements may still make the
    // string grow. A long text without escapes also comes this way and is copied whole by the last
    // append.
    out.reserve(out.size() + n + 4);
    if (lead)
        out.push_back(lead);
    out.push_back('"');
    // Starts at 0, not at i, so that the prefix already scanned is copied with the first flush.
    std::size_t run = 0; // start of the pending run of bytes copied as they are
    while (i < n) {
        const unsigned char c = s[i];
        if (!kAttention.flags[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A valid sequence simply stays in the pending run; length 0 marks bytes that are not
            // UTF-8.
            std::size_t len = utf8::sequence_length(s + i, n - i);
            if (len != 0) {
                i += len;
                continue;
            }
            out.append(text.data() + run, i - run);
            // These three bytes are U+FFFD, the replacement character, written once for each
            // invalid span. The loop relies on invalid_span being at least 1 to move forward.
            out.append("\xEF\xBF\xBD", 3);
            i += utf8::invalid_span(s + i, n - i);
            run = i;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 6);
        }
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
    if (trail)
        out.push_back(trail);
}

} // namespace

// Runs the SAX parser over the whole text; anything but whitespace after the value is an error. On
// failure the partly built root is dropped and only the message is returned. The catch turns
// exceptions, such as a failed allocation, into an Err as well.
Result<Json> parse_json(std::string_view text) {
    try {
        Json root;
        CheckedBuilder builder(root);
        if (!Json::sax_parse(text, &builder))
            return Err(builder.take_error());
        return root;
    } catch (const std::exception& error) {
        return Err(std::string("JSON reading failed: ") + error.what());
    }
}

std::string format_double(double value) {
    // Must come before write_double: to_chars spells these values as letters, which would be
    // copied as if they were digits.
    if (!std::isfinite(value))
        return "null";
    char buf[32];
    return std::string(buf, write_double(buf, value));
}

// Only a null at the top is absent; one inside an array or object stays in the text as null. The
// string "5" gives 5, the float 5 gives 5.0, and true goes through the writer and gives true.
std::optional<std::string> lenient_text(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return format_double(value.get<double>());
    default: {
        std::string text;
        JsonWriter out(text);
        out.value(value);
        return text;
    }
    }
}

// A caller that must tell null from an empty string has to use lenient_text instead.
std::string value_text(const Json& value) {
    return lenient_text(value).value_or(std::string());
}

// Strings are not converted, so "12.5" in quotes is absent, as is true. Integers beyond 2^53 may
// be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> lenient_number(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return value.get<double>();
    default:
        return std::nullopt;
    }
}

// Changes state, so it must be called exactly once for each key and each value. In an object the
// key takes the comma and the value after it gets 0: for two members the calls return 0, 0, ',',
// 0. Outside any container nothing is owed, so successive top-level values are not separated.
char JsonWriter::separator() {
    if (m_after_key) {
        m_after_key = false;
        return 0;
    }
    if (m_first.empty())
        return 0;
    const bool first = m_first.back();
    m_first.back() = false;
    return first ? 0 : ',';
}

void JsonWriter::before_value() {
    if (char c = separator())
        m_out.push_back(c);
}

void JsonWriter::begin_object() {
    // The separator belongs to the enclosing container, so it is settled before the new entry is
    // pushed onto m_first.
    before_value();
    m_out.push_back('{');
    m_first.push_back(true);
}

void JsonWriter::end_object() {
    m_out.push_back('}');
    // The parent's own flag was already cleared when this object began, so popping is enough for
    // the next member to get its comma.
    if (!m_first.empty())
        m_first.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    m_out.push_back('[');
    m_first.push_back(true);
}

void JsonWriter::end_array() {
    m_out.push_back(']');
    if (!m_first.empty())
        m_first.pop_back();
}

void JsonWriter::key(std::string_view name) {
    // separator() has to run before m_after_key is set; the other way round it would take the key
    // for a value and drop the comma. A second member goes out in one piece, as in `,"name":`.
    append_escaped(m_out, name, separator(), ':');
    m_after_key = true;
}

void JsonWriter::null() {
    if (separator())
        m_out.append(",null", 5);
    else
        m_out.append("null", 4);
}

void JsonWriter::value(std::string_view text) {
    append_escaped(m_out, text, separator(), 0);
}

void JsonWriter::value(double number) {
    // One byte for the comma and the 32 that write_double asks for fit in 40.
    char buf[40];
    std::size_t len = 0;
    if (separator())
        buf[len++] = ',';
    if (std::isfinite(number)) {
        len += write_double(buf + len, number);
    } else {
        std::memcpy(buf + len, "null", 4);
        len += 4;
    }
    m_out.append(buf, len);
}

void JsonWriter::value(std::int64_t number) {
    // The longest int64 has 20 characters with its sign, so 24 bytes hold it with the comma. The
    // length is counted from buf, not from where the digits start, so the comma is included.
    char buf[24];
    std::size_t len = 0;
    if (separator())
        buf[len++] = ',';
    auto res = std::to_chars(buf + len, buf + sizeof buf, number);
    m_out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void JsonWriter::value(std::uint64_t number) {
    char buf[24];
    std::size_t len = 0;
    if (separator())
        buf[len++] = ',';
    auto res = std::to_chars(buf + len, buf + sizeof buf, number);
    m_out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void JsonWriter::value(bool flag) {
    if (separator())
        m_out.append(flag ? ",true" : ",false", flag ? 5 : 6);
    else
        m_out.append(flag ? "true" : "false", flag ? 4 : 5);
}

// Recurses once per nesting level. Trees from parse_json are at most kMaxJsonDepth deep; a tree
// built in code has no such limit here. Members come out in ascending key order because nlohmann's
// default object is a std::map.
void JsonWriter::value(const Json& json) {
    switch (json.type()) {
    case Json::value_t::object:
        begin_object();
        for (const auto& [name, member] : json.get_ref<const Json::object_t&>()) {
            key(name);
            value(member);
        }
        end_object();
        break;
    case Json::value_t::array:
        begin_array();
        for (const auto& element : json.get_ref<const Json::array_t&>())
            value(element);
        end_array();
        break;
    case Json::value_t::string:
        value(std::string_view(json.get_ref<const std::string&>()));
        break;
    case Json::value_t::boolean:
        value(json.get<bool>());
        break;
    case Json::value_t::number_integer:
        value(json.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        value(json.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        value(json.get<double>());
        break;
    default: // null, discarded, binary
        null();
        break;
    }
}

// Handles the comma and the after-key state like any other value but does not look at the text:
// the caller must pass exactly one complete JSON value, since an empty text after a key would
// leave that member without a value.
void JsonWriter::raw(std::string_view json_text) {
    before_value();
    m_out.append(json_text);
}

} // namespace brisklot
