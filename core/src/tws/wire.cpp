// Frames, fields and the handshake bytes of the TWS API socket protocol.
#include "wire.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace brisklot::tws {

// Sums the sizes first so the output is allocated once. Each field costs its length plus one NUL,
// so {"a", "", "b"} becomes the 5 bytes a, NUL, NUL, b, NUL. An empty field still takes up its
// place, while an empty list gives an empty string.
std::string join_fields(const Fields& fields) {
    std::size_t size = 0;
    for (const auto& f : fields)
        size += f.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

// The length counts the payload only, not its own 4 bytes. A 300-byte payload is prefixed with 00
// 00 01 2c, high byte first, which is the order frame_length reads back.
std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(payload);
    return out;
}

// The prefix stays outside the frame, so the length covers just the range text: 9 for "v176..176".
// kApiPrefix carries an explicit length of 4, which keeps its NUL in the copy.
std::string handshake_request(int min_version, int max_version) {
    std::string out(kApiPrefix);
    out += frame(fmt::format("v{}..{}", min_version, max_version));
    return out;
}

Result<std::uint32_t> frame_length(const unsigned char header[4]) {
    // Each byte is widened to 32 bits before shifting, because a top byte of 0x80 or more would
    // not fit a signed int after a shift by 24.
    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n > kMaxFrameSize)
        return Err(
            fmt::format("message length {} exceeds the limit of {} bytes", n, kMaxFrameSize));
    return n;
}

// Nothing is consumed until the whole frame is buffered, so a call that comes too early can simply
// be repeated after the next append. An oversized prefix stays in place, so later calls return the
// same error. A zero-length frame yields a present but empty string, distinct from "need more
// bytes".
Result<std::optional<std::string>> FrameBuffer::next() {
    if (buffered() < 4)
        return std::optional<std::string>{};
    auto header = reinterpret_cast<const unsigned char*>(m_data.data() + m_offset);
    auto length = frame_length(header);
    if (!length)
        return Err(length.error());
    if (buffered() < 4 + std::size_t{*length})
        return std::optional<std::string>{};
    std::string payload = m_data.substr(m_offset + 4, *length);
    m_offset += 4 + *length;
    // Compact once the consumed prefix dominates, so the buffer does not grow without bound.
    if (m_offset > 65536 && m_offset * 2 > m_data.size()) {
        // Erasing moves the unread tail to the front. With 70000 of 100000 bytes consumed, 30000
        // move; requiring more than half consumed keeps each move smaller than what it frees.
        m_data.erase(0, m_offset);
        m_offset = 0;
    }
    return std::optional<std::string>{std::move(payload)};
}

Result<ServerHello> decode_server_hello(std::string_view payload) {
    FieldReader r(payload);
    ServerHello hello;
    auto version_text = r.view("server version");
    auto version = parse_integer(version_text);
    // Checked before the version itself, so an empty payload is reported as a missing field and
    // not as a bad version ''.
    if (!r.ok())
        return Err(fmt::format("bad handshake reply: {}", r.error()));
    // The upper bound also makes the narrowing to int below lossless. Whether the version lies in
    // the offered range is not checked here.
    if (!version || *version <= 0 || *version > 100000)
        return Err(fmt::format("bad handshake reply: server version '{}'", version_text));
    hello.server_version = static_cast<int>(*version);
    hello.connection_time = r.text("connection time");
    if (!r.ok())
        return Err(fmt::format("bad handshake reply: {}", r.error()));
    return hello;
}

Result<VersionRange> parse_version_range(std::string_view text) {
    auto bad = [&] {
        return Err(fmt::format("bad version range '{}'", text));
    };
    if (text.empty() || text[0] != 'v')
        return bad();
    auto body = text.substr(1);
    if (auto space = body.find(' '); space != std::string_view::npos)
        body = body.substr(0, space); // " +options" suffix
    VersionRange range;
    auto dots = body.find("..");
    // Without "..", dots is npos and substr takes the whole body, so "v176" gives 176 for both
    // ends. "v100..176 +opts" has already been cut to "100..176".
    auto lo = parse_integer(body.substr(0, dots));
    if (!lo)
        return bad();
    range.min_version = static_cast<int>(*lo);
    range.max_version = range.min_version;
    if (dots != std::string_view::npos) {
        auto hi = parse_integer(body.substr(dots + 2));
        if (!hi)
            return bad();
        range.max_version = static_cast<int>(*hi);
    }
    if (range.min_version <= 0 || range.max_version < range.min_version ||
        range.max_version > 100000)
        return bad();
    return range;
}

std::string format_number(double value) {
    if (std::isnan(value))
        return "NaN";
    // Negative zero compares equal to 0 as well, so it is written "0" and not "-0".
    if (value == 0)
        return "0";
    return fmt::format("{}", value);
}

FieldWriter& FieldWriter::add(int value) {
    return add(fmt::format("{}", value));
}
FieldWriter& FieldWriter::add(long value) {
    return add(fmt::format("{}", value));
}
FieldWriter& FieldWriter::add(long long value) {
    return add(fmt::format("{}", value));
}
FieldWriter& FieldWriter::add(double value) {
    return add(format_number(value));
}
// Absent and zero stay distinct on the wire: nullopt writes an empty field, a present 0 writes
// "0".
FieldWriter& FieldWriter::add(const std::optional<double>& value) {
    return value ? add(*value) : empty();
}
FieldWriter& FieldWriter::add(const std::optional<int>& value) {
    return value ? add(*value) : empty();
}
FieldWriter& FieldWriter::add(const std::optional<bool>& value) {
    return value ? add(*value) : empty();
}
FieldWriter& FieldWriter::empty(int count) {
    for (int i = 0; i < count; ++i)
        m_fields.emplace_back();
    return *this;
}

std::optional<long long> parse_integer(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // from_chars accepts a leading minus but not a plus. A lone "+" leaves empty text, which
    // from_chars then rejects.
    if (text[0] == '+')
        text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets ec, and the end check rejects trailing characters such as the "a" in "12a".
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    if (text[0] == '+')
        text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text such as "1e999" is refused instead of being turned into an infinity.
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    if (ec != std::errc() || end != text.data() + text.size()) {
        // Java servers write infinities as text.
        if (text == "Infinity")
            return std::numeric_limits<double>::infinity();
        if (text == "-Infinity")
            return -std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
    return value;
}

// Only a view is kept, so the payload's bytes must outlive the reader and every view it hands out.
FieldReader::FieldReader(std::string_view payload) : m_payload(payload) {}

// The message must not be empty, since ok() judges by the error text alone.
void FieldReader::fail(std::string message) {
    if (m_error.empty())
        m_error = std::move(message);
}

std::string_view FieldReader::view(const char* name) {
    if (!ok())
        return {};
    // Uses >= because an unterminated last field leaves m_pos one past the size: in "a\0b" the
    // second read ends at 3 and sets it to 4.
    if (m_pos >= m_payload.size()) {
        fail(fmt::format("truncated: field {} ({}) missing", m_index + 1, name));
        return {};
    }
    auto end = m_payload.find('\0', m_pos);
    if (end == std::string_view::npos)
        end = m_payload.size(); // unterminated last field: take it as it is
    auto field = m_payload.substr(m_pos, end - m_pos);
    m_pos = end + 1;
    // Advanced before the caller parses the text, so the typed readers report m_index as it is,
    // while the truncation message above adds 1.
    ++m_index;
    return field;
}

long long FieldReader::integer(const char* name) {
    auto field = view(name);
    if (!ok() || field.empty())
        return 0;
    auto value = parse_integer(field);
    if (!value) {
        fail(fmt::format("field {} ({}): not an integer: '{}'", m_index, name, field));
        return 0;
    }
    return *value;
}

int FieldReader::int32(const char* name) {
    auto value = integer(name);
    // A failed integer() returned 0, which passes this test and leaves its error in place.
    // 2147483648 is the first positive value refused.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        fail(fmt::format("field {} ({}): out of range: {}", m_index, name, value));
        return 0;
    }
    return static_cast<int>(value);
}

// Absent, malformed and "no value" fields all come back as 0; callers that must tell absence from
// zero need opt_number.
double FieldReader::number(const char* name) {
    return opt_number(name).value_or(0.0);
}

std::optional<double> FieldReader::opt_number(const char* name) {
    auto field = view(name);
    if (!ok() || field.empty())
        return std::nullopt;
    auto value = parse_number(field);
    if (!value) {
        fail(fmt::format("field {} ({}): not a number: '{}'", m_index, name, field));
        return std::nullopt;
    }
    if (*value == std::numeric_limits<double>::max())
        return std::nullopt; // the server's "no value"
    return value;
}

bool FieldReader::boolean(const char* name) {
    auto field = view(name);
    if (!ok() || field.empty() || field == "0" || field == "false")
        return false;
    if (field == "true")
        return true;
    // Other integers count as true when nonzero, so "2" is true, while "TRUE" is an error because
    // the words match only in lower case.
    auto value = parse_integer(field);
    if (!value) {
        fail(fmt::format("field {} ({}): not a boolean: '{}'", m_index, name, field));
        return false;
    }
    return *value != 0;
}

// Skipping past the end records a truncation error like any other read, and the loop stops there.
void FieldReader::skip(int count) {
    for (int i = 0; i < count && ok(); ++i)
        view("skipped");
}

} // namespace brisklot::tws
