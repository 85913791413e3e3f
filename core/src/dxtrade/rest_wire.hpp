// Pure building and reading of the DXtrade web session's HTTP traffic: the browser-like header
// sets, the connector's own cookie map, the login request, the csrf scrape, the order, close,
// subscription and locate requests, request ids, and the suggest answer. No I/O here.
#pragma once

#include "net/headers.hpp"
#include "trading/broker.hpp"
#include "util/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklot::dxtrade {

using net::Headers;
using net::kUserAgent;
using CookieMap = std::map<std::string, std::string>;

// `base_url` with every trailing "/" removed.
std::string trim_base_url(std::string_view base_url);

// The platform's address as the session uses it: trimmed, "https://" when no scheme is given.
// The password goes to this address, so plain "http://" is refused unless the host is this
// machine (localhost, 127.x.x.x, [::1]: the simulators); any other scheme is refused too.
Result<std::string, std::string> platform_base_url(std::string_view base_url);

// The four header sets (User-Agent is set by the client on every request).
Headers page_load_headers();                                                // 11
Headers login_headers(std::string_view base_url, const CookieMap& cookies); // 14
Headers switch_headers(std::string_view base_url, std::string_view csrf_token,
                       const CookieMap& cookies); // 15
Headers api_headers(std::string_view base_url, std::string_view csrf_token,
                    std::string_view tracking_id, const CookieMap& cookies); // 16

// "a=1; b=2" in the map's order; "" for an empty map.
std::string cookie_header(const CookieMap& cookies);

// Absorbs one set-cookie value: the text before the first ";", split at its first "=", both
// sides trimmed. A piece without "=" is ignored.
void absorb_set_cookie(CookieMap& cookies, std::string_view set_cookie);

// {"password":"…","username":"…"}, built without temporary copies of the password.
std::string login_body(std::string_view username, std::string_view password);

// The content of the csrf meta tag, or "" when not found.
std::string scrape_csrf(std::string_view page);

// Percent-encoding of a URL query component: letters, digits and "-._~" stay, all else %XX.
std::string percent_encode(std::string_view value);

// A random version-4 UUID's 16 bytes (OpenSSL RAND_bytes).
std::array<unsigned char, 16> random_uuid_bytes();
// Lower-case hyphenated 36-character form.
std::string uuid_text(const std::array<unsigned char, 16>& bytes);
// The bytes as one big-endian unsigned 128-bit integer, mod 9000, plus 1000.
int request_number(const std::array<unsigned char, 16>& bytes);
// "gwt-uid-{number}-{suffix}" with a freshly drawn number.
std::string request_id(std::string_view suffix);

// A signed 64-bit decimal integer with an optional leading sign; nothing else.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

struct OrderParams {
    std::string account_id;
    std::string symbol;
    std::string side;
    std::string order_type;
    double quantity = 0;
    std::optional<double> limit_price;
    std::string time_in_force;
    OptText position_effect;
    OptText instrument_id;
    std::string request_id;
};

// The order request as compact JSON, keys in byte order.
std::string order_body(const OrderParams& params);
// The signed quantity as a JSON number: integer when whole and non-zero, else a float.
Json signed_quantity(const std::string& side, double quantity);

std::string close_position_body(const std::optional<std::string>& account_id,
                                std::string_view position_code, std::string_view symbol,
                                std::string_view request_id);

std::string instrument_subscription_body(const std::vector<std::string>& symbols);
std::string marketdata_subscription_body(const std::vector<std::string>& symbols);

// URLs; `base` is the trimmed base URL.
std::string login_url(std::string_view base);
std::string switch_url(std::string_view base, std::string_view account_id);
std::string precheck_url(std::string_view base);
std::string order_url(std::string_view base);
std::string cancel_url(std::string_view base, std::string_view account_id,
                       std::string_view order_chain_id);
std::string close_url(std::string_view base);
std::string history_url(std::string_view base, std::int64_t from, std::int64_t to);
std::string suggest_url(std::string_view base, std::string_view text);
std::string instrument_info_url(std::string_view base, std::string_view symbol);
std::string subscribe_instruments_url(std::string_view base);
std::string marketdata_url(std::string_view base);
std::string locate_issue_url(std::string_view base, std::string_view account_id,
                             std::string_view symbol, std::int64_t quantity);
std::string locate_accept_url(std::string_view base, std::string_view account_id,
                              std::string_view locate_id);
std::string locate_decline_url(std::string_view base, std::string_view account_id,
                               std::string_view locate_id);

// The suggest answer; the error is the reader's text.
Result<std::vector<SymbolSuggestion>> read_suggest_response(const Json& value);

// The login answer's success test: "/loginInfoTO/successful" is the boolean true.
bool login_successful(const Json& answer);

// The whole answer with two-space indentation ("" when it cannot be printed).
std::string pretty_json(const Json& value);

// Why the platform refused a request, from the status and body of its answer: the body's code
// (errorCode, code) and message (message, description, errorMessage, detail, reason; "error" is
// the one it looks like) as "{code} — {message}", either alone when the other is missing; else
// "the platform answered 400 (Bad Request)". One line of valid UTF-8, at most 300 characters.
std::string refusal_reason(long status, std::string_view body);

} // namespace brisklot::dxtrade
