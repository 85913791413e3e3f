// The DXtrade web session's text helpers on any bytes: the csrf scrape, set-cookie absorption
// and the cookie header, instrument ids, percent-encoding, the platform address, and the reason
// read from a refusal's body (one line of valid UTF-8, whatever the body).
#include "dxtrade/rest_wire.hpp"

#include "fuzz.hpp"
#include "util/utf8.hpp"

#include <charconv>

using namespace brisklot;

namespace {

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Strict inverse of the encoder: a malformed escape stops the run instead of being copied through,
// so the comparison with the input can't hide it.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist before from_chars is given a range that covers them.
        FUZZ_CHECK(i + 2 < text.size());
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end pointer shows that both digits were used: for %4G the parse succeeds with 4 but
        // stops one character early.
        FUZZ_CHECK(error == std::errc() && end == text.data() + i + 3);
        out.push_back(static_cast<char>(value));
        // Skips the two digits; the loop's own step moves past the percent sign's place.
        i += 2;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    std::string csrf = dxtrade::scrape_csrf(text);
    // The token must be a verbatim piece of the input; empty is allowed for text without one.
    FUZZ_CHECK(csrf.empty() || text.find(csrf) != std::string_view::npos);

    // Each line a set-cookie value; the header joins what was kept.
    dxtrade::CookieMap cookies;
    // All lines feed the same map, so later ones meet the cookies kept from earlier ones. Without
    // a newline, substr takes the whole rest and the loop ends.
    for (std::string_view rest = text; !rest.empty();) {
        auto newline = rest.find('\n');
        dxtrade::absorb_set_cookie(cookies, rest.substr(0, newline));
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    std::string header = dxtrade::cookie_header(cookies);
    // Header and map must be empty together, except when the first kept cookie has an empty name.
    FUZZ_CHECK(cookies.empty() == header.empty() || cookies.begin()->first.empty());
    // A semicolon separates the pairs of a Cookie header, so one inside a name or value would be
    // read as the start of another cookie.
    for (const auto& [name, value] : cookies)
        FUZZ_CHECK(name.find(';') == std::string::npos && value.find(';') == std::string::npos);

    if (auto id = dxtrade::parse_instrument_id(text)) {
        std::string_view digits = text;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // A lone sign must not be accepted as an id.
        FUZZ_CHECK(!digits.empty());
        for (char c : digits)
            FUZZ_CHECK(c >= '0' && c <= '9');
        // Zero is allowed on both sides because "-0" is the id 0.
        FUZZ_CHECK(negative ? *id <= 0 : *id >= 0);
    }

    std::string encoded = dxtrade::percent_encode(text);
    for (char c : encoded)
        FUZZ_CHECK(unreserved(c) || c == '%');
    // With the character check above, this shows that the encoding uses only allowed characters
    // and still loses no byte.
    FUZZ_CHECK(percent_decode(encoded) == text);

    std::string reason = dxtrade::refusal_reason(400, text);
    FUZZ_CHECK(!reason.empty() && utf8::is_valid(reason));
    FUZZ_CHECK(reason.find_first_of("\r\n") == std::string::npos);
    // A cut that removes nothing proves at most 300 characters. Bytes may be more: 300 two-byte
    // letters are 600 bytes and pass.
    FUZZ_CHECK(utf8::cut(reason, 300).size() == reason.size());

    if (auto base = dxtrade::platform_base_url(text)) {
        const std::string& url = base.value();
        FUZZ_CHECK(url.starts_with("https://") || url.starts_with("http://"));
        FUZZ_CHECK(url.empty() || url.back() != '/');
    } else {
        FUZZ_CHECK(!base.error().empty());
    }
    (void)dxtrade::trim_base_url(text);
    return 0;
}
