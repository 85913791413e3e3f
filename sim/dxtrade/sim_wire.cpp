// Text helpers of the simulated DXtrade platform (see sim_wire.hpp).
#include "sim_wire.hpp"

#include <chrono>
#include <ctime>

namespace brisklot::sim {

namespace {

// Returns 0 to 15 for a hex digit of either case and -1 for any other character; url_decode tests
// for the -1 before it uses the values.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash. The extra step of two below, with the
            // loop's own, moves past all three characters.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            // A cut or malformed escape also lands here: "%4" at the end keeps its percent sign,
            // and the "4" follows as plain text.
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        // The last piece must leave an empty view: npos + 1 wraps to 0, which would hand back the
        // same text and never end the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty())
            continue;
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its value;
        // "a=b=c" gives key "a" and value "b=c".
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out[url_decode(piece)] = "";
        else
            out[url_decode(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    }
    return out;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
    std::map<std::string, std::string> out;
    while (!header.empty()) {
        auto semi = header.find(';');
        auto piece = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Trimming removes the blank after each semicolon. Unlike query pairs, cookie values are
        // not percent-decoded.
        auto name = trim(piece.substr(0, eq));
        if (!name.empty())
            out[std::string(name)] = std::string(trim(piece.substr(eq + 1)));
    }
    return out;
}

std::string atmosphere_frame(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& message : messages) {
        // The bar goes between messages, so "abc" and "de" give "3|abc|2|de". Even an empty first
        // message has written "0|" by then, which keeps this test right.
        if (!out.empty())
            out.push_back('|');
        out += std::to_string(message.size());
        out.push_back('|');
        out += message;
    }
    return out;
}

std::string envelope(std::string_view type, const SimJson& account_id, const SimJson& body) {
    SimJson message;
    message["type"] = type;
    message["accountId"] = account_id;
    message["body"] = body;
    return dump(message);
}

std::string make_uuid(std::mt19937_64& rng) {
    std::uint64_t hi = rng();
    std::uint64_t lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL; // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL; // variant 10
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 32; ++i) {
        std::uint64_t word = i < 16 ? hi : lo;
        // Digits run from the top of each word: i = 0 shifts by 60, i = 15 by 0, and i = 16 starts
        // again at 60 in lo.
        int shift = (15 - (i % 16)) * 4;
        out.push_back(digits[(word >> shift) & 0xF]);
        // Hyphens after 8, 12, 16 and 20 digits give the 8-4-4-4-12 grouping, 36 characters in
        // all.
        if (i == 7 || i == 11 || i == 15 || i == 19)
            out.push_back('-');
    }
    return out;
}

std::string iso_time(std::int64_t epoch_ms) {
    // Whole seconds only: 1999 ms becomes second 1.
    std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr)
        return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string dump(const SimJson& value) {
    return value.dump(-1, ' ', false, SimJson::error_handler_t::replace);
}

} // namespace brisklot::sim
