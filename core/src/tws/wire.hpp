// TWS API socket protocol, the byte level: frames (4-byte big-endian length + payload), fields
// (each terminated by one NUL), the "API\0" handshake prefix, and the two small tools every
// encoder and decoder is written with (FieldWriter, FieldReader). No I/O here.
//
// Server versions: we declare v176..176 in the handshake. 176 is the one version whose every
// request and message layout we use is pinned field by field in our protocol notes
// (tws-protocol.md). Below 176 the notes give only partial deltas: OPEN_ORDER and PLACE_ORDER
// change between 151 and 176 at versions they do not pin, and a decoder that guesses one field
// wrong shifts every later field of the message. Above 176, PLACE_ORDER changes again (193)
// and OPEN_ORDER is not pinned, so 176 is also the top. A gateway picks the top of the client's
// range that it supports, so every gateway at 176 or newer answers with 176; an older one closes
// the connection (or answers with a version we did not offer, which we refuse) instead of being
// misread. The decoders still take the server version and honour every version gate the notes
// do pin (ERR_MSG 166, ORDER_STATUS 131, PNL 129/135, SYMBOL_SAMPLES 176, CONTRACT_DATA
// 163/164/182/186, OPEN_ORDER 170, EXECUTION_DATA 178, and TICK_PRICE's own message version), so
// they are exact at 176 and tested at those gates too.
#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::tws {

inline constexpr int kMinServerVersion = 176;
inline constexpr int kMaxServerVersion = 176;

// Frames larger than this are refused: no message we use comes near it, and a hostile or
// desynchronised peer must not make us allocate gigabytes.
inline constexpr std::uint32_t kMaxFrameSize = 16u * 1024u * 1024u;

inline constexpr std::string_view kApiPrefix{"API\0", 4};

using Fields = std::vector<std::string>;

// Payload of one message: every field followed by a NUL.
std::string join_fields(const Fields& fields);

// Length prefix + payload.
std::string frame(std::string_view payload);
inline std::string frame_fields(const Fields& fields) {
    return frame(join_fields(fields));
}

// The client's opening bytes: "API\0" and the frame "v{min}..{max}" (no trailing NUL).
std::string handshake_request(int min_version = kMinServerVersion,
                              int max_version = kMaxServerVersion);

// Reads the big-endian length prefix; an error when it exceeds kMaxFrameSize.
Result<std::uint32_t> frame_length(const unsigned char header[4]);

// Splits a byte stream into frames. Feed bytes, then take frames until none is complete.
class FrameBuffer {
public:
    void append(std::string_view bytes) { m_data.append(bytes); }
    // A complete payload, nothing when more bytes are needed, or an error for an oversized
    // length prefix (the stream cannot be resynchronised after that).
    Result<std::optional<std::string>> next();
    std::size_t buffered() const { return m_data.size() - m_offset; }

private:
    std::string m_data;
    std::size_t m_offset = 0;
};

// The server's handshake reply: version and connection time.
struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
Result<ServerHello> decode_server_hello(std::string_view payload);

// The client's version range as the server reads it ("v100..176", optionally " +opts" after).
struct VersionRange {
    int min_version = 0;
    int max_version = 0;
};
Result<VersionRange> parse_version_range(std::string_view text);

// Numbers as the wire writes them: shortest round-trip decimal text ("187.25", "100").
std::string format_number(double value);

// Builds a message field by field.
class FieldWriter {
public:
    FieldWriter& add(std::string_view text) {
        m_fields.emplace_back(text);
        return *this;
    }
    FieldWriter& add(const char* text) { return add(std::string_view(text)); }
    FieldWriter& add(const std::string& text) { return add(std::string_view(text)); }
    FieldWriter& add(int value);
    FieldWriter& add(long value);
    FieldWriter& add(long long value);
    FieldWriter& add(double value);
    FieldWriter& add(bool value) { return add(value ? "1" : "0"); }
    // Empty field when absent.
    FieldWriter& add(const std::optional<double>& value);
    FieldWriter& add(const std::optional<int>& value);
    FieldWriter& add(const std::optional<bool>& value);
    FieldWriter& empty(int count = 1);

    Fields take() { return std::move(m_fields); }

private:
    Fields m_fields;
};

// Reads a message field by field. The first problem (missing field, bad number) is kept and
// every later read returns a default, so a decoder reads straight through and checks once.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload);

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    std::size_t position() const { return m_index; } // fields consumed so far
    bool at_end() const { return m_pos >= m_payload.size(); }

    std::string_view view(const char* name = "");
    std::string text(const char* name = "") { return std::string(view(name)); }
    // Empty reads as 0 (servers send 0 for unset integers; tolerate an empty one).
    long long integer(const char* name = "");
    int int32(const char* name = "");
    // Empty reads as 0.
    double number(const char* name = "");
    // Empty (and the "no value" maximum double) reads as absent.
    std::optional<double> opt_number(const char* name = "");
    bool boolean(const char* name = "");
    void skip(int count = 1);
    void fail(std::string message);

private:
    std::string_view m_payload;
    std::size_t m_pos = 0;
    std::size_t m_index = 0;
    std::string m_error;
};

// Strict text-to-number helpers (whole text, no spaces).
std::optional<long long> parse_integer(std::string_view text);
std::optional<double> parse_number(std::string_view text);

} // namespace brisklot::tws
