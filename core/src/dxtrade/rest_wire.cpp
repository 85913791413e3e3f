// Building of the web session's requests and reading of its answers. JSON objects assembled
// here are nlohmann objects (std::map), so their compact dump has the keys in byte order.
#include "rest_wire.hpp"

#include "net/http_client.hpp"
#include "util/utf8.hpp"
#include "wire_read.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <openssl/rand.h>
#include <random>

namespace brisklot::dxtrade {

namespace {

// Builds the URLs, headers and JSON bodies of the platform's web requests and reads some of its
// answers. platform_base_url checks and normalizes the configured address first, and the URL
// builders then append paths to it, so they need a base without a trailing slash. Cookies gathered
// by absorb_set_cookie and the token found by scrape_csrf are handed back in by the caller for the
// header sets. The functions keep no state, and login_successful and refusal_reason interpret what
// comes back.
constexpr const char* kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
constexpr const char* kJsonContentType = "application/json; charset=UTF-8";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";
constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Invalid UTF-8 in a value is replaced instead of making nlohmann throw, so such a symbol or id
// still gives a valid JSON body.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The XHR headers shared by the login, switch and API sets, up to X-Requested-With.
void xhr_prefix(Headers& h) {
    h.emplace_back("Content-Type", kJsonContentType);
    h.emplace_back("Accept", "*/*");
    h.emplace_back("Accept-Language", kAcceptLanguage);
    h.emplace_back("Accept-Encoding", kAcceptEncoding);
    h.emplace_back("X-Requested-With", "XMLHttpRequest");
}

// Kept apart from the prefix so that the switch and API sets can place their token headers in
// between. Origin takes the base as it is and Referer adds a slash, so a base ending in a slash
// would spoil both.
void xhr_suffix(Headers& h, std::string_view base_url, const CookieMap& cookies) {
    h.emplace_back("Sec-CH-UA", kSecChUa);
    h.emplace_back("Sec-CH-UA-Mobile", "?0");
    h.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
    h.emplace_back("Sec-Fetch-Dest", "empty");
    h.emplace_back("Sec-Fetch-Mode", "cors");
    h.emplace_back("Sec-Fetch-Site", "same-origin");
    h.emplace_back("Origin", std::string(base_url));
    h.emplace_back("Referer", std::string(base_url) + "/");
    h.emplace_back("Cookie", cookie_header(cookies));
}

} // namespace

// Removes every trailing slash, since the URL builders add their own before "api".
std::string trim_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    return std::string(base_url);
}

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects the host in lower case and without a port. It decides from the text alone and looks up
// no name.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127."))
        return false;
    int dots = 0;
    char before = '.';
    for (char c : host) {
        if (c == '.' && before == '.')
            return false;
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
        before = c;
    }
    return dots == 3 && before != '.';
}

} // namespace

Result<std::string, std::string> platform_base_url(std::string_view base_url) {
    while (!base_url.empty() && (base_url.front() == ' ' || base_url.front() == '\t'))
        base_url.remove_prefix(1);
    std::string scheme = "https";
    if (const auto end = base_url.find("://"); end != std::string_view::npos) {
        scheme = lowercase(base_url.substr(0, end));
        base_url.remove_prefix(end + 3);
    }
    const std::string url = scheme + "://" + trim_base_url(base_url);

    // The host is cut out in steps: first everything up to the path, query or fragment, then the
    // part after the last "@". Text before the "@" is user information, so localhost@other is
    // judged by the host "other".
    std::string_view authority = base_url.substr(0, base_url.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address contains colons itself, so it ends at its bracket and not at the
    // port's colon. Without a closing bracket npos + 1 wraps to 0, the host becomes empty and the
    // address is refused below.
    if (host.starts_with('['))
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    const std::string lower_host = lowercase(host);

    if (lower_host.empty())
        return Err(fmt::format("The platform address (base_url) '{}' names no host", url));
    // Plain http is accepted for a loopback host only, because the login body carries the password
    // and would otherwise cross the network in clear text.
    if (scheme == "https" || (scheme == "http" && is_loopback_host(lower_host)))
        return url;
    if (scheme == "http")
        return Err(fmt::format("Refusing plain http:// to {}: the password would travel "
                               "unencrypted; use https://",
                               lower_host));
    return Err(fmt::format("The platform address (base_url) '{}' must start with https://", url));
}

// Describes a top-level page navigation, hence the document and navigate values. Unlike the other
// sets it has no Cookie, Origin or Referer.
Headers page_load_headers() {
    return {
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                   "image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", kAcceptLanguage},
        {"Accept-Encoding", kAcceptEncoding},
        {"Sec-CH-UA", kSecChUa},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Linux\""},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

// The one XHR set without a CSRF token; the switch and API sets both need one from the caller.
Headers login_headers(std::string_view base_url, const CookieMap& cookies) {
    Headers h;
    xhr_prefix(h);
    xhr_suffix(h, base_url, cookies);
    return h;
}

Headers switch_headers(std::string_view base_url, std::string_view csrf_token,
                       const CookieMap& cookies) {
    Headers h;
    xhr_prefix(h);
    h.emplace_back("X-CSRF-Token", std::string(csrf_token));
    xhr_suffix(h, base_url, cookies);
    return h;
}

Headers api_headers(std::string_view base_url, std::string_view csrf_token,
                    std::string_view tracking_id, const CookieMap& cookies) {
    Headers h;
    xhr_prefix(h);
    h.emplace_back("X-CSRF-Token", std::string(csrf_token));
    h.emplace_back("X-Atmosphere-tracking-id", std::string(tracking_id));
    xhr_suffix(h, base_url, cookies);
    return h;
}

// Joins the pairs as a=1; b=2 with no escaping, so names and values go out just as
// absorb_set_cookie stored them. An empty map gives an empty text.
std::string cookie_header(const CookieMap& cookies) {
    std::string out;
    for (const auto& [name, value] : cookies) {
        if (!out.empty())
            out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// Keeps the name and value and ignores attributes such as Path. The split is at the first "=", so
// sid=a=b; Path=/ stores sid with the value a=b. A cookie of the same name is replaced, and a
// header without "=" in its first part changes nothing.
void absorb_set_cookie(CookieMap& cookies, std::string_view set_cookie) {
    std::string_view first = set_cookie.substr(0, set_cookie.find(';'));
    auto eq = first.find('=');
    if (eq == std::string_view::npos)
        return;
    cookies.insert_or_assign(std::string(trim(first.substr(0, eq))),
                             std::string(trim(first.substr(eq + 1))));
}

std::string login_body(std::string_view username, std::string_view password) {
    // Written straight into a buffer that never grows (an escape takes at most six bytes per
    // byte), so no copy of the password is left behind in freed memory.
    std::string body;
    // The 32 covers the fixed text: both quoted names, the quotes around the values, and the
    // punctuation come to 29 bytes in compact form. Adding a field means raising this number, or
    // the buffer could grow and leave a copy behind.
    body.reserve(6 * (username.size() + password.size()) + 32);
    JsonWriter out(body);
    out.begin_object();
    out.field("password", password);
    out.field("username", username);
    out.end_object();
    return body;
}

// Finds the name attribute first and then the next content attribute, so the page must write them
// in that order. The value is returned as it stands in the page, and an empty text means that no
// token was found.
std::string scrape_csrf(std::string_view page) {
    auto name = page.find("name=\"csrf\"");
    if (name == std::string_view::npos)
        return {};
    constexpr std::string_view kContent = "content=\"";
    auto content = page.find(kContent, name);
    if (content == std::string_view::npos)
        return {};
    auto start = content + kContent.size();
    auto end = page.find('"', start);
    if (end == std::string_view::npos)
        return {};
    return std::string(page.substr(start, end - start));
}

// Keeps the unreserved characters of RFC 3986 and escapes every other byte, so A&B becomes A%26B
// and a space becomes %20. A multi-byte UTF-8 character is escaped byte by byte. Text that is
// already encoded would be encoded again.
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Without the unsigned type, a byte above 127 could be negative and the shifts below would
        // index outside the hex table.
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::array<unsigned char, 16> random_uuid_bytes() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // OpenSSL's generator failing is not expected; a non-cryptographic draw still gives
        // distinct ids, which is all the platform needs of them.
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    // Sets the version 4 and variant bits that mark a random UUID; the other bits stay random. A
    // byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string uuid_text(const std::array<unsigned char, 16>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 hyphens, the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Treats the 16 bytes as one large number and takes it modulo 9000, which gives 1000 to 9999 after
// the shift. Reducing at each step keeps the result the same and the sum small: at most 8999 * 256
// + 255 = 2303999, well within 32 bits.
int request_number(const std::array<unsigned char, 16>& bytes) {
    std::uint32_t rest = 0;
    for (unsigned char b : bytes)
        rest = (rest * 256 + b) % 9000;
    return static_cast<int>(rest) + 1000;
}

// The number has only 9000 possible values, so two requests can draw the same one; the suffix is
// what else tells their ids apart.
std::string request_id(std::string_view suffix) {
    return fmt::format("gwt-uid-{}-{}", request_number(random_uuid_bytes()), suffix);
}

// Accepts an optional sign followed by digits only. Empty text, a lone sign, a space or a value
// beyond 64 bits gives no id instead of a wrong one.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate toward the negative side so that the minimum value parses.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 gives that same bound and passes, reaching the minimum
        // exactly; digit 9 gives a bound of -922337203685477579, which the value is below, so it
        // is refused.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
        if (value == kMin)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// The side alone sets the sign and the quantity's own sign is dropped: SELL with 5 or -5 gives -5,
// and any other side gives 5. Whole numbers are sent as JSON integers, so 5.0 is written 5, while
// 2.5 stays a fraction.
Json signed_quantity(const std::string& side, double quantity) {
    double magnitude = std::fabs(quantity);
    double signed_value = side == "SELL" ? -magnitude : magnitude;
    if (std::isfinite(signed_value) && signed_value != 0.0 &&
        std::trunc(signed_value) == signed_value) {
        // A cast from a double outside the integer range is undefined, so such values are clamped
        // first. 2^63 is already one too large, hence >=, while -2^63 still fits, hence the strict
        // <.
        constexpr double kLimit = 9223372036854775808.0; // 2^63
        if (signed_value >= kLimit)
            return Json(std::numeric_limits<std::int64_t>::max());
        if (signed_value < -kLimit)
            return Json(std::numeric_limits<std::int64_t>::min());
        return Json(static_cast<std::int64_t>(signed_value));
    }
    return Json(signed_value);
}

std::string order_body(const OrderParams& p) {
    Json leg = Json::object();
    leg["positionEffect"] = p.position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = p.symbol;
    // An id that is not a whole number is left out and the order is still built; the leg then
    // identifies the instrument by its symbol alone.
    if (p.instrument_id)
        if (auto id = parse_instrument_id(*p.instrument_id))
            leg["instrumentId"] = *id;

    Json order = Json::object();
    order["accountId"] = p.account_id;
    order["directExchange"] = false;
    order["legs"] = Json::array({std::move(leg)});
    // A limit price given for any other order type is dropped. A limit order without a price is
    // built without the field, so callers must check for the price beforehand.
    if ((p.order_type == "LIMIT" || p.order_type == "STOP_LIMIT") && p.limit_price)
        order["limitPrice"] = static_cast<double>(*p.limit_price);
    order["orderSide"] = p.side;
    order["orderType"] = p.order_type;
    // The side is stated twice, in orderSide and in the sign here. Both come from p.side, so they
    // can't disagree for BUY and SELL.
    order["quantity"] = signed_quantity(p.side, p.quantity);
    order["requestId"] = p.request_id;
    order["timeInForce"] = p.time_in_force;
    return dump(order);
}

std::string close_position_body(const std::optional<std::string>& account_id,
                                std::string_view position_code, std::string_view symbol,
                                std::string_view request_id) {
    Json key = Json::object();
    // An absent account leaves the key out altogether instead of sending null.
    if (account_id)
        key["accountId"] = *account_id;
    key["positionCode"] = std::string(position_code);
    key["symbol"] = std::string(symbol);
    Json body = Json::object();
    body["positionKey"] = std::move(key);
    body["requestId"] = std::string(request_id);
    return dump(body);
}

std::string instrument_subscription_body(const std::vector<std::string>& symbols) {
    Json body = Json::object();
    body["instruments"] = symbols;
    return dump(body);
}

// Only ever adds symbols; the list of symbols to remove is sent empty.
std::string marketdata_subscription_body(const std::vector<std::string>& symbols) {
    Json body = Json::object();
    body["symbolsToAdd"] = symbols;
    body["symbolsToRemove"] = Json::array();
    return dump(body);
}

std::string login_url(std::string_view base) {
    return fmt::format("{}/api/auth/login", base);
}

std::string switch_url(std::string_view base, std::string_view account_id) {
    return fmt::format("{}/api/accounts/switch?accountId={}", base, percent_encode(account_id));
}

std::string precheck_url(std::string_view base) {
    return fmt::format("{}/api/prospectiveMetrics/orders/single", base);
}

std::string order_url(std::string_view base) {
    return fmt::format("{}/api/orders/single", base);
}

// Both ids are percent-encoded because a "&" or "=" inside one would otherwise split the query
// into different parameters.
std::string cancel_url(std::string_view base, std::string_view account_id,
                       std::string_view order_chain_id) {
    return fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base,
                       percent_encode(account_id), percent_encode(order_chain_id));
}

std::string close_url(std::string_view base) {
    return fmt::format("{}/api/positions/close", base);
}

// The bounds are inserted as passed, with no conversion or order check.
std::string history_url(std::string_view base, std::int64_t from, std::int64_t to) {
    return fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base, from, to);
}

std::string suggest_url(std::string_view base, std::string_view text) {
    return fmt::format("{}/api/suggest?text={}", base, percent_encode(text));
}

// The time zone offset is a constant, so the answer doesn't depend on the zone of the machine.
std::string instrument_info_url(std::string_view base, std::string_view symbol) {
    return fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                       base, percent_encode(symbol));
}

std::string subscribe_instruments_url(std::string_view base) {
    return fmt::format("{}/api/instruments/subscribeInstrumentSymbols", base);
}

std::string marketdata_url(std::string_view base) {
    return fmt::format("{}/api/marketdata", base);
}

std::string locate_issue_url(std::string_view base, std::string_view account_id,
                             std::string_view symbol, std::int64_t quantity) {
    return fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base,
                       percent_encode(account_id), percent_encode(symbol), quantity);
}

std::string locate_accept_url(std::string_view base, std::string_view account_id,
                              std::string_view locate_id) {
    return fmt::format("{}/api/shortlocate/accept?accountId={}&locateId={}", base,
                       percent_encode(account_id), percent_encode(locate_id));
}

std::string locate_decline_url(std::string_view base, std::string_view account_id,
                               std::string_view locate_id) {
    return fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base,
                       percent_encode(account_id), percent_encode(locate_id));
}

// A missing list means no suggestions, but a null or otherwise wrong one is an error. One
// unreadable element fails the whole answer.
Result<std::vector<SymbolSuggestion>> read_suggest_response(const Json& value) {
    if (!value.is_object())
        return Err(
            fmt::format("invalid type: {}, expected struct SuggestResponse", value.type_name()));
    std::vector<SymbolSuggestion> out;
    auto list = value.find("suggests");
    if (list == value.end())
        return out;
    if (!list->is_array())
        return Err(wire::type_error("suggests", *list, "a sequence"));
    for (const Json& element : *list) {
        if (!element.is_object())
            return Err(fmt::format("invalid type: {}, expected struct DxTradeSuggest",
                                   element.type_name()));
        SymbolSuggestion s;
        DX_READ(s.name, strict_text, element, "name");
        DX_READ(s.description, strict_text, element, "description");
        DX_READ(s.suggest_type, strict_text, element, "type");
        // Read leniently, unlike the text fields above, so an id that is not a JSON string is
        // turned into text instead of failing the answer.
        if (const Json* id = wire::member(element, "id"))
            s.id = lenient_text(*id);
        out.push_back(std::move(s));
    }
    return out;
}

// Any unexpected shape counts as a failed login. The flag must be a real JSON boolean; the text
// "true" is not accepted.
bool login_successful(const Json& answer) {
    if (!answer.is_object())
        return false;
    auto info = answer.find("loginInfoTO");
    if (info == answer.end() || !info->is_object())
        return false;
    auto ok = info->find("successful");
    return ok != info->end() && ok->is_boolean() && ok->get<bool>();
}

std::string pretty_json(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

namespace {

// The first member of `names` that is a non-empty text or a number, as text.
std::string member_text(const Json& object, std::initializer_list<const char*> names) {
    // The order of the names is the order of preference. An empty text doesn't end the search, so
    // a later name can still supply the value.
    for (const char* name : names) {
        auto it = object.find(name);
        if (it == object.end())
            continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
        // Numeric error codes are accepted when they are integers; fractions, booleans and nested
        // values are passed over.
        if (it->is_number_integer())
            return it->dump();
    }
    return {};
}

// Any whitespace marks a sentence: NO_FUNDS is a code, "No funds left" is not.
bool looks_like_code(std::string_view text) {
    return !text.empty() && text.find_first_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

// Prefers what the platform says over the bare status. A body that isn't a JSON object, or has
// none of the known members, falls through to the text made from the HTTP status.
std::string refusal_reason(long status, std::string_view body) {
    std::string code, message;
    auto parsed = parse_json(body);
    if (parsed.ok() && parsed->is_object()) {
        const Json& answer = *parsed;
        code = member_text(answer, {"errorCode", "code"});
        message =
            member_text(answer, {"message", "description", "errorMessage", "detail", "reason"});
        std::string error = member_text(answer, {"error"});
        // The "error" member may hold either a code or a sentence, so it fills whichever place is
        // still free. {"error":"NO_FUNDS","message":"Too low"} gives the code NO_FUNDS and the
        // message "Too low". If both places are already taken, it is ignored.
        if (code.empty() && looks_like_code(error))
            code = std::move(error);
        else if (message.empty())
            message = std::move(error);
    }
    code = utf8::one_line(code, 60);
    message = utf8::one_line(message);
    std::string reason;
    if (!code.empty() && !message.empty())
        reason = code + " \u2014 " + message;
    else if (!code.empty() || !message.empty())
        reason = code.empty() ? message : code;
    if (!reason.empty())
        return std::string(utf8::cut(reason, utf8::kPeerTextMost));
    // A status without a known phrase is reported by its number alone, which avoids empty
    // brackets.
    std::string_view phrase = net::status_reason(status);
    return phrase.empty() ? fmt::format("the platform answered {}", status)
                          : fmt::format("the platform answered {} ({})", status, phrase);
}

} // namespace brisklot::dxtrade
