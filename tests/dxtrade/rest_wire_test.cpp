// Web-session request building and answer reading: header sets, cookies, login, csrf, order and
// close payloads, request ids, query encoding, suggest answers.
#include "dxtrade/rest_wire.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

using namespace brisklot;
using namespace brisklot::dxtrade;

namespace {

// Keeps the list's order and repeats, so comparing the result with a literal vector checks the
// order of the headers and catches a doubled one as well as a missing one.
std::vector<std::string> names(const Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers)
        out.push_back(h.first);
    return out;
}

// Takes the first header of exactly that name, case included. The "<missing>" text keeps an absent
// header apart from one sent with an empty value, a difference the last check of the Headers test
// relies on.
std::string value_of(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (h.first == name)
            return h.second;
    return "<missing>";
}

// Fills what the payload tests hold constant. The request id is fixed so that whole bodies can be
// compared as text, and position_effect keeps its default, which shows up in those bodies as
// OPENING.
OrderParams order(std::string side, std::string type, double quantity,
                  std::optional<double> price = std::nullopt, OptText instrument_id = {}) {
    OrderParams p;
    p.account_id = "D1";
    p.symbol = "AAPL";
    p.side = std::move(side);
    p.order_type = std::move(type);
    p.quantity = quantity;
    p.limit_price = price;
    p.time_in_force = "DAY";
    p.instrument_id = std::move(instrument_id);
    p.request_id = "gwt-uid-1234-T";
    return p;
}

} // namespace

TEST(Headers, FourSetsWithExactNamesOrderAndValues) {
    CookieMap cookies{{"JSESSIONID", "abc"}, {"DXTFID", "x"}};
    const std::string base = "https://dx.example.com";

    auto page = page_load_headers();
    EXPECT_EQ(names(page),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                        "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                        "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
                                        "Upgrade-Insecure-Requests"}));
    EXPECT_EQ(value_of(page, "Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,"
                                        "image/avif,image/webp,image/apng,*/*;q=0.8");
    EXPECT_EQ(value_of(page, "Sec-Fetch-Dest"), "document");
    EXPECT_EQ(value_of(page, "Sec-Fetch-Mode"), "navigate");
    EXPECT_EQ(value_of(page, "Sec-Fetch-Site"), "none");
    EXPECT_EQ(value_of(page, "Sec-Fetch-User"), "?1");
    EXPECT_EQ(value_of(page, "Upgrade-Insecure-Requests"), "1");

    // The login set has 14 headers and is the base of the next two: the switch set adds
    // X-CSRF-Token at index 5, right after X-Requested-With, which makes 15, and the api set adds
    // the tracking id at index 6, which makes 16.
    auto login = login_headers(base, cookies);
    EXPECT_EQ(names(login), (std::vector<std::string>{
                                "Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                "Sec-Fetch-Site", "Origin", "Referer", "Cookie"}));
    auto sw = switch_headers(base, "CSRF", cookies);
    // ASSERT rather than EXPECT, because the next line indexes the vector and must not run on a
    // shorter one.
    ASSERT_EQ(sw.size(), 15u);
    EXPECT_EQ(sw[5], (std::pair<std::string, std::string>{"X-CSRF-Token", "CSRF"}));
    auto api = api_headers(base, "CSRF", "TRACK", cookies);
    ASSERT_EQ(api.size(), 16u);
    EXPECT_EQ(api[5].first, "X-CSRF-Token");
    EXPECT_EQ(api[6], (std::pair<std::string, std::string>{"X-Atmosphere-tracking-id", "TRACK"}));

    // The page load is left out here: it is a navigation with its own Accept and Sec-Fetch values,
    // and it carries no Content-Type, Origin, Referer or Cookie.
    for (const Headers* set : {&login, &sw, &api}) {
        EXPECT_EQ(value_of(*set, "Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(value_of(*set, "Accept"), "*/*");
        EXPECT_EQ(value_of(*set, "X-Requested-With"), "XMLHttpRequest");
        EXPECT_EQ(value_of(*set, "Sec-Fetch-Dest"), "empty");
        EXPECT_EQ(value_of(*set, "Sec-Fetch-Mode"), "cors");
        EXPECT_EQ(value_of(*set, "Sec-Fetch-Site"), "same-origin");
        EXPECT_EQ(value_of(*set, "Origin"), base);
        EXPECT_EQ(value_of(*set, "Referer"), base + "/");
        // The map was filled with JSESSIONID first, yet DXTFID comes out first: the cookie line
        // follows the order of the names, not of insertion.
        EXPECT_EQ(value_of(*set, "Cookie"), "DXTFID=x; JSESSIONID=abc");
        // The last three: Origin, Referer, Cookie.
        EXPECT_EQ(set->back().first, "Cookie");
    }
    // All four sets must describe the same browser, so these values may not differ between the
    // page load and the requests that follow it.
    for (const Headers* set : {&page, &login, &sw, &api}) {
        EXPECT_EQ(value_of(*set, "Accept-Language"), "en-US,en;q=0.9");
        EXPECT_EQ(value_of(*set, "Accept-Encoding"), "gzip, deflate, br, zstd");
        std::string ua = value_of(*set, "Sec-CH-UA");
        EXPECT_EQ(ua.size(), 65u);
        EXPECT_EQ(ua, R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
        EXPECT_EQ(value_of(*set, "Sec-CH-UA-Mobile"), "?0");
        EXPECT_EQ(value_of(*set, "Sec-CH-UA-Platform"), "\"Linux\"");
    }
    // With no cookies the header stays in the set with an empty value; leaving it out would yield
    // "<missing>" and fail here.
    EXPECT_EQ(value_of(api_headers(base, "", "", {}), "Cookie"), "");
}

TEST(Cookies, MapRules) {
    CookieMap m;
    // The name and the value are trimmed on both sides, and everything from the first semicolon on
    // is an attribute that does not reach the map.
    absorb_set_cookie(m, " JSESSIONID = abc ; Path=/; HttpOnly");
    // Only the part before the first semicolon can be the cookie. It has no equals sign here, so
    // the whole line is ignored and a=b is not picked up in its place.
    absorb_set_cookie(m, "novalue; a=b");
    // An empty value is stored as such. Max-Age=0 does not remove the entry, just as the past
    // Expires date below does not stop "def" from replacing "abc".
    absorb_set_cookie(m, "empty=; Max-Age=0");
    // The split is at the first equals sign, so the value keeps the later ones: "eq" maps to
    // "a=b=c".
    absorb_set_cookie(m, "eq=a=b=c; Secure");
    absorb_set_cookie(m, "JSESSIONID=def; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(m, (CookieMap{{"JSESSIONID", "def"}, {"empty", ""}, {"eq", "a=b=c"}}));
    EXPECT_EQ(cookie_header(m), "JSESSIONID=def; empty=; eq=a=b=c");
    EXPECT_EQ(cookie_header({}), "");
}

TEST(Login, BodyKeysInByteOrderAndEscaped) {
    // The password p"w\1 holds a quote and a backslash, and each must gain a backslash in the JSON
    // text. The keys come out sorted, password before username.
    EXPECT_EQ(login_body("trader", "p\"w\\1"), R"({"password":"p\"w\\1","username":"trader"})");
    // Both trailing slashes have to go before the path is appended, or the address would contain
    // an empty path segment.
    EXPECT_EQ(login_url(trim_base_url("https://dx.example.com//")),
              "https://dx.example.com/api/auth/login");
}

TEST(Login, PlatformAddressIsHttpsOrThisMachine) {
    struct Case {
        const char* given;
        const char* used; // nullptr: refused
    };
    const Case cases[] = {
        {"dx.example.com", "https://dx.example.com"},
        {" dx.example.com:8443/", "https://dx.example.com:8443"},
        {"https://dx.example.com//", "https://dx.example.com"},
        {"HTTPS://Dx.Example.com", "https://Dx.Example.com"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://127.8.9.10", "http://127.8.9.10"},
        {"http://LOCALHOST:80/", "http://LOCALHOST:80"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://dx.example.com", nullptr},
        {"http://127.0.0.1.example.com", nullptr},
        {"http://127.0.0.1@dx.example.com", nullptr},
        {"http://10.0.0.5", nullptr},
        {"ws://dx.example.com", nullptr},
        {"file:///etc/passwd", nullptr},
        {"", nullptr},
        {"https://", nullptr},
    };
    for (const auto& c : cases) {
        auto used = platform_base_url(c.given);
        if (c.used) {
            // Stops the test on a refusal, since the next line reads the value, which exists only
            // in a successful result.
            ASSERT_TRUE(used.ok()) << c.given << ": " << used.error();
            EXPECT_EQ(*used, c.used) << c.given;
        } else {
            // The streamed text is evaluated only when the expectation fails, that is when a value
            // is present, so reading *used here does not touch an error result.
            EXPECT_FALSE(used.ok()) << c.given << " -> " << *used;
        }
    }
    EXPECT_EQ(platform_base_url("http://dx.example.com").error(),
              "Refusing plain http:// to dx.example.com: the password would travel unencrypted; "
              "use https://");
}

TEST(Login, SuccessTestAndPrettyText) {
    // Only the JSON boolean true counts. The string "true", a missing loginInfoTO and a top-level
    // array all give false instead of throwing, so an unexpected answer reads as a failed login.
    EXPECT_TRUE(login_successful(Json::parse(R"({"loginInfoTO":{"successful":true}})")));
    EXPECT_FALSE(login_successful(Json::parse(R"({"loginInfoTO":{"successful":"true"}})")));
    EXPECT_FALSE(login_successful(Json::parse(R"({"loginInfoTO":{"successful":false}})")));
    EXPECT_FALSE(login_successful(Json::parse(R"({"other":1})")));
    EXPECT_FALSE(login_successful(Json::parse(R"([true])")));
    EXPECT_EQ(pretty_json(Json::parse(R"({"loginInfoTO":{"successful":false,"m":"bad"}})")),
              "{\n  \"loginInfoTO\": {\n    \"m\": \"bad\",\n    \"successful\": false\n  }\n}");
}

TEST(Csrf, ScrapeCases) {
    EXPECT_EQ(scrape_csrf(R"(<meta name="csrf" content="tok-123">)"), "tok-123");
    EXPECT_EQ(scrape_csrf("<html>no tag</html>"), "");
    EXPECT_EQ(scrape_csrf(R"(<meta name="csrf">)"), "");
    // Without a closing quote the value has no end, so the result is empty rather than the rest of
    // the page.
    EXPECT_EQ(scrape_csrf(R"(<meta name="csrf" content="unterminated)"), "");
    // Content before name: the next content attribute after the name is taken.
    EXPECT_EQ(scrape_csrf(R"(<meta content="own" name="csrf"><meta name="x" content="next">)"),
              "next");
    // An empty content gives the same result as a page without the tag, so a caller cannot tell
    // the two apart.
    EXPECT_EQ(scrape_csrf(R"(<meta name="csrf" content="">)"), "");
}

TEST(Query, PercentEncoding) {
    EXPECT_EQ(percent_encode("AAPL"), "AAPL");
    EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
    // A space becomes %20, not a plus sign; a literal plus becomes %2B, as the next check shows,
    // so the two cannot be confused when decoded.
    EXPECT_EQ(percent_encode("A&B C"), "A%26B%20C");
    EXPECT_EQ(percent_encode("x=1+2/?#%"), "x%3D1%2B2%2F%3F%23%25");
    // Encoding works byte by byte: this one accented letter is two bytes in UTF-8 and gives two
    // escapes.
    EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(suggest_url("http://h", "BRK B&x"), "http://h/api/suggest?text=BRK%20B%26x");
    EXPECT_EQ(
        instrument_info_url("http://h", "BRK.B"),
        "http://h/api/instruments/info?symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
    EXPECT_EQ(cancel_url("http://h", "D 1", "77"),
              "http://h/api/orders/cancel?accountId=D%201&orderChainId=77");
    EXPECT_EQ(history_url("http://h", -5, 1700000000000),
              "http://h/api/orders/historyToOrders?from=-5&to=1700000000000");
    // An empty account keeps its key with nothing after the equals sign, and the quantity keeps
    // its minus sign.
    EXPECT_EQ(locate_issue_url("http://h", "", "GME", -100),
              "http://h/api/shortlocate/issue?accountId=&symbol=GME&quantity=-100");
    EXPECT_EQ(locate_accept_url("http://h", "D1", "L/1"),
              "http://h/api/shortlocate/accept?accountId=D1&locateId=L%2F1");
    EXPECT_EQ(locate_decline_url("http://h", "D1", "L1"),
              "http://h/api/shortlocate/decline?accountId=D1&locateId=L1");
    EXPECT_EQ(switch_url("http://h", "D&1"), "http://h/api/accounts/switch?accountId=D%261");
}

TEST(RequestId, UuidBytesToFourDigits) {
    std::array<unsigned char, 16> zero{};
    // The 16 bytes are read as one big number, reduced modulo 9000 and raised by 1000, so the
    // result lies between 1000 and 9999 and has four digits. Zero gives the lower end.
    EXPECT_EQ(request_number(zero), 1000);
    std::array<unsigned char, 16> ones{};
    ones.fill(0xFF); // 2^128 - 1 = 7455 mod 9000
    EXPECT_EQ(request_number(ones), 1000 + 7455);
    std::array<unsigned char, 16> small{};
    // The last byte is the least significant: 0x28 * 256 + 0x23 = 10275, less 9000 is 1275. With
    // the two swapped the number would be 0x2328 = 9000, with remainder 0.
    small[15] = 0x23;
    small[14] = 0x28; // 0x2823 = 10275 → 1275
    EXPECT_EQ(request_number(small), 1000 + 1275);

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto bytes = random_uuid_bytes();
        // A version 4 UUID fixes six bits: the high half of byte 6 is 4 and the top two bits of
        // byte 8 are 10. The version digit lands at index 14 of the text, after 8 digits, a dash,
        // 4 digits and another dash.
        EXPECT_EQ(bytes[6] >> 4, 4);
        EXPECT_EQ(bytes[8] & 0xC0, 0x80);
        std::string text = uuid_text(bytes);
        EXPECT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
        std::string id = request_id("T");
        // The length is settled first because the lines below cut at fixed places: 8 characters of
        // prefix, 4 digits, then the suffix.
        ASSERT_EQ(id.size(), std::string("gwt-uid-1234-T").size()) << id;
        int n = std::stoi(id.substr(8, 4));
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        EXPECT_EQ(id.substr(0, 8), "gwt-uid-");
        EXPECT_EQ(id.substr(12), "-T");
    }
    // A repeated UUID would make the set smaller than 200. The request ids are not held to this:
    // with 9000 possible numbers, repeats among 200 draws are likely.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(InstrumentId, SignedDecimalOnly) {
    // Leading zeros are skipped and do not mean octal. The whole text must be a number that fits
    // 64 bits, so a trailing letter, a blank or a value one past the maximum gives no result
    // rather than a partial or clamped one.
    EXPECT_EQ(parse_instrument_id("00123"), 123);
    EXPECT_EQ(parse_instrument_id("+7"), 7);
    EXPECT_EQ(parse_instrument_id("-7"), -7);
    EXPECT_EQ(parse_instrument_id("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_instrument_id("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"12a", "+", "-", "", " 1", "1 ", "9223372036854775808", "1.0", "0x1"})
        EXPECT_FALSE(parse_instrument_id(bad)) << bad;
}

TEST(Orders, PayloadTable) {
    // The keys of the body are sorted, so these two come last in every row and can be shared.
    const std::string tail = R"("requestId":"gwt-uid-1234-T","timeInForce":"DAY"})";
    struct Case {
        OrderParams params;
        std::string want;
    };
    // The side sets the sign, whatever sign came in: BUY with -100 sends 100. Whole quantities are
    // written as integers and 2.5 as a decimal, while zero stays 0.0, or -0.0 for SELL. The limit
    // price goes out with LIMIT and STOP_LIMIT when one is given, and is dropped for MARKET and
    // STOP. An instrument id that does not parse, such as "12a", is left out of the leg and the
    // order is still built.
    const Case cases[] = {
        {order("SELL", "LIMIT", 100, 12.0, "00123"),
         R"({"accountId":"D1","directExchange":false,"legs":[{"instrumentId":123,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":12.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,)" +
             tail},
        {order("BUY", "MARKET", -100, 12.5),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,)" +
             tail},
        {order("sell", "LIMIT", 100),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"sell","orderType":"LIMIT","quantity":100,)" +
             tail},
        {order("BUY", "STOP_LIMIT", 2.5, 187.25, "12a"),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.25,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":2.5,)" +
             tail},
        {order("SELL", "STOP", 2.5, 180.0, "+"),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"STOP","quantity":-2.5,)" +
             tail},
        {order("BUY", "LIMIT", 0, std::nullopt, ""),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":0.0,)" +
             tail},
        {order("SELL", "LIMIT", 0, 5.0),
         R"({"accountId":"D1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":5.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-0.0,)" +
             tail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(order_body(c.params), c.want);

    auto closing = order("BUY", "LIMIT", 1e30, 1.0);
    closing.position_effect = "CLOSING";
    closing.account_id = "";
    std::string body = order_body(closing);
    EXPECT_NE(body.find(R"("positionEffect":"CLOSING")"), std::string::npos);
    // An empty account is still sent as an empty string; the close body below leaves the key out
    // when there is no account at all.
    EXPECT_NE(body.find(R"("accountId":"")"), std::string::npos);
    // The comma in the searched text makes sure the number ends there.
    EXPECT_NE(body.find(R"("quantity":9223372036854775807,)"), std::string::npos); // saturated
    // The limit is applied after the sign: negating a quantity already cut to the maximum would
    // end one short of INT64_MIN.
    EXPECT_EQ(signed_quantity("SELL", 1e30), Json(INT64_MIN));
}

TEST(Orders, ClosePositionAndSubscriptionBodies) {
    EXPECT_EQ(
        close_position_body(std::string("D1"), "PC1", "AAPL", "gwt-uid-1000-u"),
        R"({"positionKey":{"accountId":"D1","positionCode":"PC1","symbol":"AAPL"},"requestId":"gwt-uid-1000-u"})");
    EXPECT_EQ(close_position_body(std::nullopt, "PC1", "AAPL", "r"),
              R"({"positionKey":{"positionCode":"PC1","symbol":"AAPL"},"requestId":"r"})");
    EXPECT_EQ(instrument_subscription_body({"AAPL"}), R"({"instruments":["AAPL"]})");
    // The empty removal list is sent too, not left out.
    EXPECT_EQ(marketdata_subscription_body({"AAPL"}),
              R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
}

TEST(Suggest, AnswerReading) {
    // The four entries cover the id as a number, as text, as null and as absent. The first two
    // both become the text "12345", the last two both become no id, and the unknown key "other" is
    // ignored.
    auto r = read_suggest_response(Json::parse(
        R"({"suggests":[{"name":"AAPL","description":"Apple","type":"STOCK","id":12345},{"name":"A","id":"12345"},{"id":null},{}],"other":1})"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], (SymbolSuggestion{"12345", "AAPL", "Apple", "STOCK"}));
    EXPECT_EQ((*r)[1].id, "12345");
    EXPECT_FALSE((*r)[2].id);
    EXPECT_FALSE((*r)[3].id);
    // An id that is an object is kept as its compact JSON text, with the keys sorted.
    auto obj = read_suggest_response(Json::parse(R"({"suggests":[{"id":{"b":1,"a":2}}]})"));
    EXPECT_EQ((*obj)[0].id, R"({"a":2,"b":1})");

    // An empty list and a missing key both mean no suggestions. A key that is present but no list
    // is an error, and so is one bad entry, which fails the whole answer.
    EXPECT_TRUE(read_suggest_response(Json::parse(R"({"suggests":[]})"))->empty());
    EXPECT_TRUE(read_suggest_response(Json::parse(R"({})"))->empty());
    for (const char* bad : {R"({"suggests":null})", R"({"suggests":{}})",
                            R"({"suggests":[{"name":5}]})", R"({"suggests":[1]})", "[]"})
        EXPECT_FALSE(read_suggest_response(Json::parse(bad)).ok()) << bad;
}

// What the trader reads of a refusal: the body's code and message in the platform's words, the
// status in words when the body says nothing, always one short line.
TEST(Refusals, ReasonFromTheBody) {
    struct Case {
        long status;
        std::string body;
        std::string reason;
    };
    // Longer than the limit: the matching row expects the first 300 characters, with no mark where
    // the text was cut.
    const std::string long_text(400, 'x');
    // Code and message are joined by a dash, or either stands alone. A numeric code becomes text,
    // and runs of line breaks, tabs and blanks shrink to one space. Bodies that give neither,
    // including HTML, an array, empty strings and JSON with an invalid UTF-8 byte, fall back to
    // the status, with its name where one is known: 400 has one here, 418 has not.
    const Case cases[] = {
        {400, R"({"errorCode":"INVALID_ORDER","description":"unknown symbol: NOPE"})",
         "INVALID_ORDER \u2014 unknown symbol: NOPE"},
        {409, R"({"code":"ORDER_FINAL","message":"order | 7 is final"})",
         "ORDER_FINAL \u2014 order | 7 is final"},
        {400, R"({"errorCode":"REJECTED"})", "REJECTED"},
        {400, R"({"message":"Insufficient buying power"})", "Insufficient buying power"},
        {403, R"({"error":"blocked"})", "blocked"},
        {403, R"({"error":"not allowed here"})", "not allowed here"},
        {400, R"({"errorCode":42,"detail":"two\nlines\t here"})", "42 \u2014 two lines here"},
        {400, R"({"x":{"y":1}})", "the platform answered 400 (Bad Request)"},
        {503, "<html>down</html>", "the platform answered 503 (Service Unavailable)"},
        {418, "", "the platform answered 418"},
        {400, R"({"errorCode":"","message":""})", "the platform answered 400 (Bad Request)"},
        {400, "[\"INVALID\"]", "the platform answered 400 (Bad Request)"},
        {400, R"({"message":")" + long_text + R"("})", long_text.substr(0, 300)},
        {400, "{\"message\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
        {400, "{\"message\":\"caf\xC3\xA9 \xFF\"}", "the platform answered 400 (Bad Request)"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(refusal_reason(k.status, k.body), k.reason) << k.body;
}
