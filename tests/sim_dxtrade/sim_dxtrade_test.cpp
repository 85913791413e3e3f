// The simulated DXtrade platform over real sockets: login page and form login, the push
// channel's frames and first messages, the control API (scripted frames, chosen answers, the
// request log), orders filling into positions and money figures, account switching, instrument
// lookup, quote subscriptions and the short-locate dialogue.
#include "sim_client.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace brisklot::sim::test {
namespace {

using namespace std::chrono_literals;

// Checks the simulator end to end: the fixture's tests share one process, which SetUp resets
// before each, while the live, TLS and flag tests start their own. A usual test logs in, opens a
// push channel, waits for SHORT_LOCATE_DESTINATIONS, the last of the opening messages, and then
// acts through the REST API or the control API under /__sim/. It checks the answer and then the
// messages that follow on the channel. Each wait_for moves past what it skips, so the waits stand
// in the order in which the simulator sends, and swapping two of them can make a test time out.
class DxtradeSim : public ::testing::Test {
protected:
    // Port 0 leaves the choice to the system, and the process reports the port it got. The three
    // accounts cover a paper flag that is true, false and left out, which the ACCOUNTS checks rely
    // on.
    static void SetUpTestSuite() {
        s_sim = new SimProcess({"--port", "0", "--username", "trader", "--password", "secret",
                                "--accounts", "PAPER1:paper,LIVE1:live,ODD1:none", "--mode",
                                "scripted", "--seed", "7"});
    }
    static void TearDownTestSuite() {
        delete s_sim;
        s_sim = nullptr;
    }
    // Tests count orders and read log[0] as their own first request, so they can't start on an
    // earlier test's state. A failed assertion here makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_EQ(control("POST", "reset").status, 200u); }

    unsigned short port() const { return s_sim->port(); }
    // Control calls carry neither cookie nor token, unlike api, which sends the session's headers
    // with each request.
    HttpResult control(const std::string& method, const std::string& name,
                       const std::string& body = "") {
        return http_request(port(), method, "/__sim/" + name, body,
                            {{"Content-Type", "application/json"}});
    }
    HttpResult api(const WebLogin& web, const std::string& method, const std::string& target,
                   const std::string& body = "") {
        return http_request(port(), method, target, body, web.api_headers());
    }
    // Builds an order with one leg. Callers give a positive quantity and a SELL turns it negative:
    // order("SELL", "LIMIT", 10, 200.0) carries quantity -10 and limitPrice 200. Without a limit
    // the field is left out, even for a LIMIT order, which BadOrdersGetClearErrors uses.
    static Json order(const std::string& side, const std::string& type, double quantity,
                      std::optional<double> limit = std::nullopt,
                      const std::string& account = "PAPER1", const std::string& symbol = "AAPL") {
        Json o = {{"accountId", account},
                  {"directExchange", false},
                  {"legs", Json::array({{{"positionEffect", "OPENING"},
                                         {"ratioQuantity", 1},
                                         {"symbol", symbol}}})},
                  {"orderSide", side},
                  {"orderType", type},
                  {"quantity", side == "SELL" ? -quantity : quantity},
                  {"requestId", "gwt-uid-1234-abc"},
                  {"timeInForce", "DAY"}};
        if (limit)
            o["limitPrice"] = *limit;
        return o;
    }

    static SimProcess* s_sim;
};

SimProcess* DxtradeSim::s_sim = nullptr;

TEST_F(DxtradeSim, LoginPageCarriesCsrfTagAndSessionCookies) {
    auto page = http_request(port(), "GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.all("Content-Type").at(0).find("text/html"), std::string::npos);
    // Checks the whole tag, where login settles for name="csrf" and the next content=" after it. A
    // page that put content before name would leave login without the right token.
    auto at = page.body.find("<meta name=\"csrf\" content=\"");
    ASSERT_NE(at, std::string::npos);
    auto cookies = page.all("Set-Cookie");
    ASSERT_GE(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].rfind("JSESSIONID=", 0), 0u);

    auto web = login(port());
    EXPECT_EQ(web.csrf.size(), 36u);
    EXPECT_TRUE(web.cookies.count("JSESSIONID"));
    EXPECT_TRUE(web.cookies.count("DXT_AUTH"));
}

TEST_F(DxtradeSim, FormLoginChecksCredentials) {
    struct Case {
        std::string body;
        unsigned status;
        // Unset for bodies the server can't use: those get a 400 with some text and no
        // loginInfoTO.
        std::optional<bool> successful;
    };
    const Case cases[] = {
        {R"({"password":"secret","username":"trader"})", 200, true},
        {R"({"password":"wrong","username":"trader"})", 200, false},
        {R"({"password":"secret","username":"other"})", 200, false},
        {R"({"password":"secret"})", 400, std::nullopt},
        {R"({"password":1,"username":"trader"})", 400, std::nullopt},
        {"not json", 400, std::nullopt},
        {"[]", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = http_request(port(), "POST", "/api/auth/login", c.body,
                                {{"Content-Type", "application/json; charset=UTF-8"}});
        EXPECT_EQ(res.status, c.status);
        if (c.successful) {
            auto json = res.json();
            EXPECT_EQ(json["loginInfoTO"]["successful"], *c.successful);
            // Cookies come exactly with a successful login. A wrong password still answers 200, so
            // the status alone can't tell the two apart.
            EXPECT_EQ(!res.all("Set-Cookie").empty(), *c.successful);
        } else {
            EXPECT_FALSE(res.body.empty());
        }
    }
    EXPECT_EQ(http_request(port(), "GET", "/api/auth/login").status, 405u);
}

// The outcomes differ by how far the request gets: no session cookie gives 401, a cookie with a
// missing or wrong token 403, and both together 200.
TEST_F(DxtradeSim, ApiNeedsSessionCookieAndCsrfToken) {
    auto web = login(port());
    const std::string target = "/api/suggest?text=AA";
    EXPECT_EQ(http_request(port(), "GET", target).status, 401u);
    EXPECT_EQ(http_request(port(), "GET", target, "", {{"Cookie", web.cookie_header()}}).status,
              403u);
    EXPECT_EQ(http_request(port(), "GET", target, "",
                           {{"Cookie", web.cookie_header()}, {"X-CSRF-Token", "nope"}})
                  .status,
              403u);
    EXPECT_EQ(api(web, "GET", target).status, 200u);

    // A login without the page has no token to show, so an empty token is the right one.
    WebLogin bare;
    auto res = http_request(port(), "POST", "/api/auth/login",
                            R"({"password":"secret","username":"trader"})");
    // Does by hand what absorb in sim_client.cpp does, which its unnamed namespace keeps out of
    // reach here. bare.csrf stays empty, and api still sends it as an empty X-CSRF-Token.
    for (const auto& line : res.all("Set-Cookie")) {
        auto first = line.substr(0, line.find(';'));
        bare.cookies[first.substr(0, first.find('='))] = first.substr(first.find('=') + 1);
    }
    EXPECT_EQ(api(bare, "GET", target).status, 200u);
}

TEST_F(DxtradeSim, ChannelOpensWithTrackingIdAndFirstMessages) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    // The first frame holds the tracking id alone: "36|" and 36 characters, 39 in all. Reading it
    // with frame also runs split, which sets tracking_id().
    auto first = push.frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(0, 3), "36|");
    EXPECT_EQ(first->size(), 3u + 36u);
    EXPECT_EQ(push.tracking_id().size(), 36u);

    auto accounts = push.wait_for("ACCOUNTS");
    EXPECT_EQ(accounts.body["currentAccount"]["id"], "PAPER1");
    EXPECT_EQ(accounts.body["currentAccount"]["paperMoney"], true);
    // The entries follow the order of --accounts: PAPER1, then LIVE1 with false, then ODD1 without
    // the field.
    ASSERT_EQ(accounts.body["availableAccounts"].size(), 3u);
    EXPECT_EQ(accounts.body["availableAccounts"][1]["paperMoney"], false);
    EXPECT_FALSE(accounts.body["availableAccounts"][2].contains("paperMoney"));

    auto metrics = push.wait_for("ACCOUNT_METRICS");
    EXPECT_EQ(metrics.account_id, "PAPER1");
    for (const char* key :
         {"availableFunds", "openPl", "equity", "initialMargin", "maintenanceMargin",
          "netLiquidation", "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl",
          "dayNetPl", "dayOpenPl"})
        EXPECT_TRUE(metrics.body["allMetrics"][key].is_number()) << key;
    EXPECT_TRUE(push.wait_for("POSITIONS").body.is_array());
    EXPECT_TRUE(push.wait_for("ORDERS").body.is_array());
    auto instruments = push.wait_for("INSTRUMENTS");
    ASSERT_FALSE(instruments.body.empty());
    EXPECT_EQ(instruments.body[0]["additionalFields"]["EASY_TO_BORROW"], "true");
    auto destinations = push.wait_for("SHORT_LOCATE_DESTINATIONS");
    EXPECT_EQ(destinations.body["destinationCodes"], Json::array({"LOCATE_A", "LOCATE_B"}));

    // Compares the full list of types, so an extra or early message fails too. The tracking id
    // isn't in it because split stores it apart.
    std::vector<std::string> order;
    for (const auto& m : push.seen())
        order.push_back(m.type);
    EXPECT_EQ(order, (std::vector<std::string>{"ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS",
                                               "INSTRUMENTS", "SHORT_LOCATE_DESTINATIONS"}));
}

TEST_F(DxtradeSim, ScriptedFramesReachTheChannelExactly) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    // Takes the opening messages off the channel, so that the next frame() returns the scripted
    // text and not one of them.
    push.wait_for("SHORT_LOCATE_DESTINATIONS");

    // The lengths are right for hello and {}, so frame_pieces accepts them, and the tail has none.
    // split records hello and the tail as <unreadable>, which doesn't fail the test.
    const std::string exact = "5|hello|2|{}|tail without length";
    auto sent = control("POST", "push", exact);
    EXPECT_EQ(sent.json()["channels"], 1);
    EXPECT_EQ(push.frame(), exact);

    Json messages =
        Json::array({{{"type", "QUOTE"}, {"accountId", nullptr}, {"body", Json::array()}},
                     {{"type", "CUSTOM"}, {"accountId", "X"}, {"body", {{"ab", 1}}}}});
    control("POST", "push-messages", messages.dump());
    auto frame = push.frame();
    ASSERT_TRUE(frame);
    // Parsing and dumping gives the compact text with its keys in sorted order, 43 characters
    // long. The + 3 covers "43|" and holds for lengths of two digits.
    auto q = Json::parse(R"({"type":"QUOTE","accountId":null,"body":[]})").dump();
    EXPECT_EQ(frame->substr(0, q.size() + 3), std::to_string(q.size()) + "|" + q);

    // A malformed control body gets a clear error and the channel stays usable.
    auto bad = control("POST", "push-messages", "{nope");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_NE(bad.body.find("push-messages"), std::string::npos);
    control("POST", "push", "still here");
    EXPECT_EQ(push.frame(), "still here");
}

TEST_F(DxtradeSim, ChosenAnswersOnceOrAlways) {
    auto web = login(port());
    // times 1 uses the answer up: the first order gets the 503, and the second, with the same
    // payload, is handled normally.
    Json once = {{"method", "POST"},
                 {"path", "/api/orders/single"},
                 {"status", 503},
                 {"body", "platform busy"},
                 {"contentType", "text/plain"},
                 {"headers", Json::array({Json::array({"Set-Cookie", "X=1"})})},
                 {"times", 1}};
    ASSERT_EQ(control("POST", "respond", once.dump()).status, 200u);
    auto payload = order("BUY", "MARKET", 10).dump();
    auto first = api(web, "POST", "/api/orders/single", payload);
    EXPECT_EQ(first.status, 503u);
    EXPECT_EQ(first.body, "platform busy");
    EXPECT_EQ(first.all("Set-Cookie"), std::vector<std::string>{"X=1"});
    EXPECT_EQ(api(web, "POST", "/api/orders/single", payload).status, 200u);

    // With no method and no times, this answers each GET below until DELETE respond removes it.
    // The object in body comes back as compact JSON.
    Json always = {
        {"path", "/api/suggest"}, {"status", 200}, {"body", {{"suggests", Json::array()}}}};
    control("POST", "respond", always.dump());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(api(web, "GET", "/api/suggest?text=AAPL").body, R"({"suggests":[]})");
    control("DELETE", "respond");
    EXPECT_NE(api(web, "GET", "/api/suggest?text=AAPL").body.find("AAPL"), std::string::npos);

    // The push channel's upgrade can be refused too.
    control("POST", "respond", Json{{"path", "/client/connector"}, {"status", 403}}.dump());
    EXPECT_THROW(PushClient(port(), web.cookie_header()), boost::system::system_error);
}

TEST_F(DxtradeSim, RequestLogKeepsHeadersInOrderWithExactNames) {
    // An empty value, a lower-case name and quotes inside a value show whether the log changes
    // what was sent.
    Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"Accept", "*/*"},
                       {"X-Requested-With", "XMLHttpRequest"},
                       {"X-CSRF-Token", ""},
                       {"Sec-CH-UA", "\"Not(A:Brand\";v=\"99\""},
                       {"x-lower-case", "kept"},
                       {"Cookie", "a=1; b=2"}};
    // Sent without a valid session, so it is refused with 401; it must be logged all the same, as
    // the first entry after the reset.
    http_request(port(), "POST", "/api/orders/historyToOrders?from=1&to=2", "", headers);
    auto web = login(port());
    PushClient push(port(), web.cookie_header());

    auto log = control("GET", "requests").json();
    // At least the history request, the login page, the login and the upgrade. Control calls must
    // leave no entry, or the lists expected to be empty below would not be.
    ASSERT_GE(log.size(), 4u);
    const Json& history = log[0];
    EXPECT_EQ(history["method"], "POST");
    EXPECT_EQ(history["target"], "/api/orders/historyToOrders?from=1&to=2");
    EXPECT_EQ(history["query"]["from"], "1");
    EXPECT_EQ(history["body"], "");
    EXPECT_EQ(history["status"], 401);
    // Host comes first from the test client; the rest in the order sent, names as written.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& h : history["headers"])
        seen.emplace_back(h["name"], h["value"]);
    Headers expected = {{"Host", "127.0.0.1:" + std::to_string(port())}};
    expected.insert(expected.end(), headers.begin(), headers.end());
    // http_request calls prepare_payload after inserting the headers, and a POST gets a length
    // even when its body is empty.
    expected.emplace_back("Content-Length", "0");
    EXPECT_EQ(seen, expected);

    const Json& upgrade = log.back();
    EXPECT_EQ(upgrade["websocket"], true);
    EXPECT_EQ(upgrade["path"], "/client/connector");
    EXPECT_EQ(upgrade["status"], 101);
    // The websocket handshake adds headers of its own, so the list isn't compared whole; only the
    // Cookie set by PushClient's decorator is looked for.
    bool has_cookie = false;
    for (const auto& h : upgrade["headers"])
        has_cookie = has_cookie || h["name"] == "Cookie";
    EXPECT_TRUE(has_cookie);

    // since excludes the entry it names, so the last sequence number yields an empty list.
    auto since = control("GET", "requests?since=" + std::to_string(log.back()["seq"].get<int>()));
    EXPECT_EQ(since.json().size(), 0u);
    control("DELETE", "requests");
    EXPECT_EQ(control("GET", "requests").json().size(), 0u);
}

TEST_F(DxtradeSim, MarketOrderFillsIntoPositionsAndMetrics) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    // Taken before the wait for SHORT_LOCATE_DESTINATIONS, which would move the cursor past it.
    auto before = push.wait_for("ACCOUNT_METRICS").body["allMetrics"];
    push.wait_for("SHORT_LOCATE_DESTINATIONS");

    // A preview must place nothing: the first ORDERS message below is expected to hold one order,
    // not two.
    auto pre = api(web, "POST", "/api/prospectiveMetrics/orders/single",
                   order("BUY", "MARKET", 100).dump());
    EXPECT_EQ(pre.status, 200u);
    EXPECT_TRUE(pre.json()["sufficientFunds"]);
    auto res = api(web, "POST", "/api/orders/single", order("BUY", "MARKET", 100).dump());
    ASSERT_EQ(res.status, 200u) << res.body;
    auto id = res.json()["orderId"];

    // A market order is announced twice, first as WORKING and then as COMPLETED, so two waits are
    // needed before the position.
    auto working = push.wait_for("ORDERS");
    ASSERT_EQ(working.body.size(), 1u);
    EXPECT_EQ(working.body[0]["status"], "WORKING");
    EXPECT_EQ(working.body[0]["orderId"], id);
    auto filled = push.wait_for("ORDERS");
    EXPECT_EQ(filled.body[0]["status"], "COMPLETED");
    EXPECT_EQ(filled.body[0]["finalStatus"], true);
    EXPECT_EQ(filled.body[0]["filledQuantity"], 100.0);
    EXPECT_EQ(filled.body[0]["legs"][0]["positionEffect"], "OPENING");
    auto positions = push.wait_for("POSITIONS");
    ASSERT_EQ(positions.body.size(), 1u);
    EXPECT_EQ(positions.body[0]["symbol"], "AAPL");
    EXPECT_EQ(positions.body[0]["quantity"], 100.0);
    EXPECT_EQ(positions.body[0]["accountId"], "PAPER1");
    auto metrics = push.wait_for("ACCOUNT_METRICS");
    // Only the direction is checked, since this test doesn't fix the price at which the order
    // fills.
    EXPECT_LT(metrics.body["allMetrics"]["availableFunds"].get<double>(),
              before["availableFunds"].get<double>());
    EXPECT_EQ(metrics.account_id, "PAPER1");

    // Closing by position code sells the whole position at once.
    Json close = {{"positionKey",
                   {{"accountId", "PAPER1"},
                    {"positionCode", positions.body[0]["positionKey"]["positionCode"]},
                    {"symbol", "AAPL"}}},
                  {"requestId", "gwt-uid-2000-x"}};
    EXPECT_EQ(api(web, "POST", "/api/positions/close", close.dump()).status, 200u);
    auto flat = push.wait_for("POSITIONS");
    EXPECT_TRUE(flat.body.empty());
    // The same request again finds no position under that code.
    EXPECT_EQ(api(web, "POST", "/api/positions/close", close.dump()).status, 404u);
}

TEST_F(DxtradeSim, LimitOrderRestsUntilTheQuoteCrossesAndCanBeCancelled) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");
    // Fixes the market so that a buy at 189.50 stays below the ask of 190.01 and a sell at 200
    // above the bid of 189.99; both orders rest.
    control("POST", "quote", R"({"symbol":"AAPL","bid":189.99,"ask":190.01})");

    auto res = api(web, "POST", "/api/orders/single", order("BUY", "LIMIT", 50, 189.50).dump());
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.json()["status"], "WORKING");
    auto resting = api(web, "POST", "/api/orders/single", order("SELL", "LIMIT", 10, 200.0).dump());
    auto resting_id = resting.json()["orderId"].get<long long>();
    // One ORDERS message for each placed order; passing both makes the next wait return the state
    // after the new quote.
    push.wait_for("ORDERS");
    push.wait_for("ORDERS");

    // The ask falls to 189.45, below the buy limit of 189.50, so that order fills at the ask and
    // not at its limit. The bid of 189.40 is still far from 200, so the sell stays.
    control("POST", "quote", R"({"symbol":"AAPL","bid":189.40,"ask":189.45})");
    auto orders = push.wait_for("ORDERS");
    EXPECT_EQ(orders.body[0]["status"], "COMPLETED");
    EXPECT_EQ(orders.body[0]["averagePrice"], 189.45);
    EXPECT_EQ(orders.body[1]["status"], "WORKING");
    EXPECT_EQ(push.wait_for("POSITIONS").body[0]["quantity"], 50.0);

    std::string cancel =
        "/api/orders/cancel?accountId=PAPER1&orderChainId=" + std::to_string(resting_id);
    EXPECT_EQ(api(web, "DELETE", cancel).status, 200u);
    EXPECT_EQ(push.wait_for("ORDERS").body[1]["status"], "CANCELED");
    // An order can be cancelled once: the second try is a 409 that names the state it is in, while
    // an id that no order has is a 404.
    auto again = api(web, "DELETE", cancel);
    EXPECT_EQ(again.status, 409u);
    EXPECT_NE(again.body.find("CANCELED"), std::string::npos);
    EXPECT_EQ(api(web, "DELETE", "/api/orders/cancel?accountId=PAPER1&orderChainId=1").status,
              404u);

    // The day's orders come back whole on request.
    EXPECT_EQ(api(web, "POST", "/api/orders/historyToOrders?from=0&to=9999999999999").status, 200u);
    // Finished orders stay in the list, so it holds both: one filled and one cancelled.
    EXPECT_EQ(push.wait_for("ORDERS").body.size(), 2u);
}

TEST_F(DxtradeSim, BadOrdersGetClearErrors) {
    auto web = login(port());
    struct Case {
        Json body;
        // A part of the error text that tells which check refused the order, since the status is
        // 400 in each case.
        std::string text;
    };
    Json no_legs = order("BUY", "MARKET", 1);
    no_legs.erase("legs");
    // order() gives a BUY a positive quantity, so the contradiction has to be written in
    // afterwards.
    Json wrong_sign = order("BUY", "MARKET", 1);
    wrong_sign["quantity"] = -1;
    const Case cases[] = {
        {order("BUY", "LIMIT", 10), "limitPrice"},
        {order("BUY", "MARKET", 10, std::nullopt, "PAPER1", "NOPE"), "unknown symbol"},
        {order("BUY", "MARKET", 10, std::nullopt, "GHOST"), "unknown account"},
        {order("BUY", "MARKET", 0.5), "whole number"},
        {order("BUY", "WEIRD", 1), "orderType"},
        {no_legs, "legs"},
        {wrong_sign, "sign"},
        {Json::array(), "JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto res = api(web, "POST", "/api/orders/single", c.body.dump());
        EXPECT_EQ(res.status, 400u);
        EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    }
    // A Json value can't hold broken text, so this one goes out as a plain string.
    auto not_json = api(web, "POST", "/api/orders/single", "{\"accountId\":");
    EXPECT_EQ(not_json.status, 400u);

    // Garbage on the wire gets a 400 and the simulator keeps serving.
    auto raw = raw_exchange(port(), "THIS IS NOT HTTP\r\n\r\n");
    // raw_exchange is used because http_request always builds a proper HTTP request. rfind with
    // position 0 tests the beginning of the answer alone.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
    EXPECT_EQ(http_request(port(), "GET", "/nowhere").status, 404u);
    // The path exists, but a plain GET without the websocket upgrade is a bad request and not a
    // 404.
    EXPECT_EQ(http_request(port(), "GET", "/client/connector").status, 400u);
    EXPECT_EQ(api(web, "PUT", "/api/orders/single", "{}").status, 405u);
    EXPECT_EQ(http_request(port(), "GET", "/").status, 200u);
}

TEST_F(DxtradeSim, AccountSwitchStreamsTheNewAccount) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");

    auto res = api(web, "POST", "/api/accounts/switch?accountId=LIVE1");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.all("Set-Cookie").at(0).rfind("DXT_ACCOUNT=LIVE1", 0), 0u);
    // The channel stays open through the switch and gets the new account's state in this order.
    EXPECT_EQ(push.wait_for("ACCOUNT_SWITCHED").body["accountId"], "LIVE1");
    auto accounts = push.wait_for("ACCOUNTS");
    EXPECT_EQ(accounts.body["currentAccount"]["id"], "LIVE1");
    EXPECT_EQ(accounts.body["currentAccount"]["paperMoney"], false);
    EXPECT_EQ(push.wait_for("ACCOUNT_METRICS").account_id, "LIVE1");
    EXPECT_EQ(push.wait_for("ORDERS").account_id, "LIVE1");

    // Orders of the new account reach the channel; those of the old one no longer do.
    api(web, "POST", "/api/orders/single",
        order("BUY", "MARKET", 1, std::nullopt, "PAPER1").dump());
    // The PAPER1 order went first, so if it reached the channel, its ORDERS message would be the
    // next one found and would carry the wrong account.
    api(web, "POST", "/api/orders/single", order("BUY", "MARKET", 1, std::nullopt, "LIVE1").dump());
    auto orders = push.wait_for("ORDERS");
    EXPECT_EQ(orders.account_id, "LIVE1");
    ASSERT_EQ(orders.body.size(), 1u);
    EXPECT_EQ(orders.body[0]["account"], "LIVE1");

    // A channel opened after the switch starts with the new account.
    PushClient second(port(), web.cookie_header());
    // web never took in the cookie set by the switch, so the simulator must remember the new
    // account by itself.
    EXPECT_EQ(second.wait_for("ACCOUNTS").body["currentAccount"]["id"], "LIVE1");

    EXPECT_EQ(api(web, "POST", "/api/accounts/switch?accountId=NOPE").status, 404u);
}

TEST_F(DxtradeSim, SuggestAndInstrumentInfoCarryBorrowStatus) {
    auto web = login(port());
    auto suggest = api(web, "GET", "/api/suggest?text=aa").json();
    ASSERT_FALSE(suggest["suggests"].empty());
    EXPECT_EQ(suggest["suggests"][0]["name"], "AAPL");
    EXPECT_EQ(suggest["suggests"][0]["id"], 1001);
    EXPECT_EQ(suggest["suggests"][0]["type"], "STOCK");
    EXPECT_TRUE(api(web, "GET", "/api/suggest?text=ZZZZ").json()["suggests"].empty());
    // Descriptions match too, after the symbols that begin with the text.
    EXPECT_EQ(api(web, "GET", "/api/suggest?text=game%20stop").json()["suggests"].size(), 0u);
    // GME doesn't begin with gamestop, so this match comes from the description. The same word
    // with a space in it, as above, finds nothing.
    EXPECT_EQ(api(web, "GET", "/api/suggest?text=gamestop").json()["suggests"][0]["name"], "GME");

    const std::string info =
        "/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true";
    auto get_info = [&](const std::string& symbol) {
        // Copies the template for each call, since replace changes the string in place: for GME
        // the two characters {} become symbol=GME's value.
        auto target = info;
        target.replace(target.find("{}"), 2, symbol);
        return api(web, "GET", target);
    };
    auto aapl = get_info("AAPL").json();
    EXPECT_EQ(aapl["symbol"], "AAPL");
    EXPECT_EQ(aapl["additionalFields"]["EASY_TO_BORROW"], "true");
    // AAPL and GME stand on opposite sides of the flag, which is text and not a boolean.
    EXPECT_EQ(get_info("GME").json()["additionalFields"]["EASY_TO_BORROW"], "false");
    EXPECT_EQ(get_info("NOPE").status, 404u);
}

TEST_F(DxtradeSim, SubscriptionsDriveInstrumentsQuotesAndTrades) {
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");

    // Instrument data and prices are subscribed to separately: this call is followed by an
    // INSTRUMENTS message, the next one by QUOTE and TRADE.
    EXPECT_EQ(
        api(web, "PUT", "/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["GME"]})")
            .status,
        200u);
    EXPECT_EQ(push.wait_for("INSTRUMENTS").body[0]["symbol"], "GME");
    EXPECT_EQ(api(web, "PUT", "/api/marketdata", R"({"symbolsToAdd":["GME"],"symbolsToRemove":[]})")
                  .status,
              200u);
    auto quote = push.wait_for("QUOTE");
    EXPECT_EQ(quote.body[0]["symbol"], "GME");
    for (const char* key : {"bid", "ask", "markPrice"})
        EXPECT_TRUE(quote.body[0][key].is_number()) << key;
    EXPECT_TRUE(quote.body[0]["date"].is_number_integer());
    auto trade = push.wait_for("TRADE");
    // These must be whole JSON numbers; a value written as 1.0 would fail is_number_integer.
    for (const char* key : {"volume", "quantity", "time", "lastDirection"})
        EXPECT_TRUE(trade.body[0][key].is_number_integer()) << key;

    control("POST", "quote", R"({"symbol":"GME","bid":20.0,"ask":20.05,"last":20.02})");
    // The first QUOTE and TRADE are already consumed, so these waits return the pair caused by the
    // control call, with its prices unchanged.
    auto moved = push.wait_for("QUOTE");
    EXPECT_EQ(moved.body[0]["bid"], 20.0);
    EXPECT_EQ(push.wait_for("TRADE").body[0]["last"], 20.02);

    EXPECT_EQ(api(web, "PUT", "/api/marketdata", R"({"symbolsToAdd":"GME"})").status, 400u);
}

// A quote burst for benchmarks: each tick moves one symbol a cent up, every n-th the focus
// symbol's, and the log of the focus matches the quotes the channel carried, price and time.
TEST_F(DxtradeSim, QuoteBurstStepsPricesAndLogsTheFocusSymbol) {
    // One case for each check: no rate, a rate of zero, no seconds, an unknown focus, a focusEvery
    // of zero, an array and text that isn't JSON.
    for (const char* body :
         {R"({"seconds":1})", R"({"rate":0,"seconds":1})", R"({"rate":100})",
          R"({"rate":100,"seconds":1,"focus":"NOPE"})",
          R"({"rate":100,"seconds":1,"focus":"AAPL","focusEvery":0})", "[1]", "not json"})
        EXPECT_EQ(control("POST", "quote-burst", body).status, 400u) << body;
    EXPECT_EQ(control("GET", "quote-burst").json()["running"], false);

    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");
    // About 400 * 0.5 = 200 ticks, of which every fourth, about 50, goes to MSFT. The lower-case
    // name is accepted and reported in upper case.
    auto started = control("POST", "quote-burst",
                           R"({"rate":400,"seconds":0.5,"focus":"msft","focusEvery":4})");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(started.json()["focus"], "MSFT");
    Json report;
    // frame drains the channel between polls, so messages don't pile up unread, and it waits up to
    // 50 ms when nothing comes.
    for (int i = 0; i < 100; ++i) {
        push.frame(50ms);
        report = control("GET", "quote-burst").json();
        if (!report["running"].get<bool>())
            break;
    }
    ASSERT_FALSE(report["running"].get<bool>());
    // The burst can end before its last messages have been read, so reading goes on until the
    // channel is quiet for 300 ms.
    while (push.frame(300ms)) {
    }

    std::vector<Json> carried;
    // Takes the first quote of each body, so the comparison relies on a focus tick arriving as a
    // message of its own.
    for (const auto& m : push.seen())
        if (m.type == "QUOTE" && m.body[0]["symbol"] == "MSFT")
            carried.push_back(m.body[0]);
    const auto& log = report["focusLog"];
    const auto ticks = report["ticks"].get<std::uint64_t>();
    ASSERT_GT(ticks, 0u);
    EXPECT_EQ(report["pushed"], ticks); // the watchlist is streamed to the open channel
    // Rounds ticks / 4 up because the first tick already belongs to the focus: 200 ticks give 50
    // entries, 201 give 51.
    EXPECT_EQ(log.size(), (ticks + 3) / 4);
    ASSERT_EQ(carried.size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        // A log row is bid, ask, mark price and time, in that order.
        EXPECT_EQ(carried[i]["bid"], log[i][0]);
        EXPECT_EQ(carried[i]["ask"], log[i][1]);
        EXPECT_EQ(carried[i]["markPrice"], log[i][2]);
        EXPECT_EQ(carried[i]["date"], log[i][3]);
        // Differences of decimal prices aren't exact in binary, hence the tolerance. The spread
        // stays at two cents while the mark price rises by one cent per entry.
        EXPECT_NEAR(log[i][1].get<double>() - log[i][0].get<double>(), 0.02, 1e-9);
        if (i > 0) {
            EXPECT_NEAR(log[i][2].get<double>() - log[i - 1][2].get<double>(), 0.01, 1e-9);
            // Equal stamps are allowed, since two ticks can fall into the same unit of time.
            EXPECT_GE(log[i][3].get<std::int64_t>(), log[i - 1][3].get<std::int64_t>());
        }
    }
    EXPECT_GE(log[0][3].get<std::int64_t>(), report["started"].get<std::int64_t>());
    EXPECT_LE(log.back()[3].get<std::int64_t>(), report["until"].get<std::int64_t>());
}

TEST_F(DxtradeSim, ShortLocateDialogue) {
    // No delay before the quote and a minute to live, so the first quote has time to be checked
    // and accepted.
    control("POST", "config", R"({"locateDelayMs":0,"locateTtlMs":60000})");
    auto web = login(port());
    PushClient push(port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");

    auto issue =
        api(web, "POST", "/api/shortlocate/issue?accountId=PAPER1&symbol=GME&quantity=5000");
    ASSERT_EQ(issue.status, 200u) << issue.body;
    // The answer comes as two messages: the pending request has no rate yet, and the quote that
    // follows brings the id used to accept it.
    auto pending = push.wait_for("SHORT_LOCATE_REQUEST");
    EXPECT_EQ(pending.body["status"], "PENDING");
    EXPECT_FALSE(pending.body.contains("rate"));
    auto quoted = push.wait_for("SHORT_LOCATE_QUOTE");
    EXPECT_EQ(quoted.body["status"], "QUOTED");
    EXPECT_EQ(quoted.body["symbol"], "GME");
    EXPECT_EQ(quoted.body["requestedQuantity"], 5000);
    // The offer may be smaller than the request but must not be larger.
    EXPECT_LE(quoted.body["availableQuantity"].get<long long>(), 5000);
    EXPECT_GT(quoted.body["expirationTime"].get<long long>(),
              quoted.body["createdTime"].get<long long>());
    EXPECT_EQ(quoted.body["expiresAt"].get<std::string>().back(), 'Z');
    std::string id = quoted.body["id"];

    EXPECT_EQ(api(web, "POST", "/api/shortlocate/accept?accountId=PAPER1&locateId=" + id).status,
              200u);
    EXPECT_EQ(push.wait_for("SHORT_LOCATE_STATUS").body["status"], "ACCEPTED");
    // An accepted locate is settled, so declining it is a conflict.
    EXPECT_EQ(api(web, "POST", "/api/shortlocate/decline?accountId=PAPER1&locateId=" + id).status,
              409u);

    // A quote left alone expires; accepting it afterwards is refused.
    control("POST", "config", R"({"locateTtlMs":100})");
    // With 100 ms to live the quote expires well within the 5 s that wait_for allows, and the
    // simulator must report that without being asked.
    api(web, "POST", "/api/shortlocate/issue?accountId=PAPER1&symbol=AAPL&quantity=100");
    std::string second = push.wait_for("SHORT_LOCATE_QUOTE").body["id"];
    auto expired = push.wait_for("SHORT_LOCATE_STATUS");
    EXPECT_EQ(expired.body["id"], second);
    EXPECT_EQ(expired.body["status"], "EXPIRED");
    EXPECT_EQ(
        api(web, "POST", "/api/shortlocate/accept?accountId=PAPER1&locateId=" + second).status,
        409u);

    // Decline while quoted.
    control("POST", "config", R"({"locateTtlMs":60000})");
    // The longer lifetime is set again first; with 100 ms the quote could expire before the
    // decline arrives.
    api(web, "POST", "/api/shortlocate/issue?accountId=PAPER1&symbol=TSLA&quantity=10");
    std::string third = push.wait_for("SHORT_LOCATE_QUOTE").body["id"];
    EXPECT_EQ(
        api(web, "POST", "/api/shortlocate/decline?accountId=PAPER1&locateId=" + third).status,
        200u);
    EXPECT_EQ(push.wait_for("SHORT_LOCATE_STATUS").body["status"], "DECLINED");

    EXPECT_EQ(
        api(web, "POST", "/api/shortlocate/issue?accountId=PAPER1&symbol=GME&quantity=-5").status,
        400u);
    // An unknown id is a 404, in contrast to the 409 for a known locate that is already settled.
    EXPECT_EQ(api(web, "POST", "/api/shortlocate/accept?accountId=PAPER1&locateId=SL-999").status,
              404u);
}

TEST(DxtradeSimLive, OrderComesBackAsOrdersThenPositionsAndMetrics) {
    // In live mode the random walk sends quotes between the other messages; wait_for skips them,
    // so the waits below still work in order.
    SimProcess sim(
        {"--port", "0", "--mode", "live", "--quote-rate", "200", "--seed", "3", "--positions", ""});
    auto web = login(sim.port());
    PushClient push(sim.port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");
    // The random walk streams the watchlist without any subscription.
    EXPECT_FALSE(push.wait_for("QUOTE").body.empty());

    // Written out because DxtradeSim::order is a protected member of the fixture, which a plain
    // TEST can't reach. A SELL carries a negative quantity.
    Json o = {
        {"accountId", "PAPER1"},
        {"directExchange", false},
        {"legs",
         Json::array({{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "TSLA"}}})},
        {"orderSide", "SELL"},
        {"orderType", "MARKET"},
        {"quantity", -20},
        {"requestId", "gwt-uid-4321-live"},
        {"timeInForce", "DAY"}};
    auto res = http_request(sim.port(), "POST", "/api/orders/single", o.dump(), web.api_headers());
    ASSERT_EQ(res.status, 200u) << res.body;
    auto orders = push.wait_for("ORDERS");
    // The newest order is last, and its requestId comes back as clientOrderId.
    EXPECT_EQ(orders.body.back()["clientOrderId"], "gwt-uid-4321-live");
    auto positions = push.wait_for("POSITIONS");
    ASSERT_EQ(positions.body.size(), 1u);
    // Selling without a holding opens a short position, shown as a negative quantity.
    EXPECT_EQ(positions.body[0]["quantity"], -20.0);
    EXPECT_EQ(push.wait_for("ACCOUNT_METRICS").account_id, "PAPER1");

    // A resting limit far below the market never fills in a short run, but stays working.
    o["orderType"] = "LIMIT";
    // The side and the sign of the quantity must change together, or the order is refused as in
    // BadOrdersGetClearErrors.
    o["orderSide"] = "BUY";
    o["quantity"] = 5;
    o["limitPrice"] = 1.0;
    EXPECT_EQ(http_request(sim.port(), "POST", "/api/orders/single", o.dump(), web.api_headers())
                  .json()["status"],
              "WORKING");
}

// At a benchmark's quote rate many messages share a frame; every length still matches and the
// platform keeps answering REST calls meanwhile.
TEST(DxtradeSimLive, QuoteBurstsBatchMessagesIntoFrames) {
    SimProcess sim({"--port", "0", "--mode", "live", "--quote-rate", "5000"});
    auto web = login(sim.port());
    PushClient push(sim.port(), web.cookie_header());
    push.wait_for("SHORT_LOCATE_DESTINATIONS");
    std::size_t multi = 0;
    // Stops at five batched frames and gives up after 200, so a simulator that sends its messages
    // singly fails the count below and doesn't loop forever.
    for (int i = 0; i < 200 && multi < 5; ++i) {
        auto frame = push.frame();
        ASSERT_TRUE(frame);
        // Lengths are already dropped, so more than two pieces means at least three messages.
        // split checked the lengths when the frame arrived, and this call checks them again.
        if (frame_pieces(*frame).size() > 2)
            ++multi;
    }
    EXPECT_EQ(multi, 5u);
    EXPECT_EQ(http_request(sim.port(), "GET", "/api/suggest?text=MS", "", web.api_headers()).status,
              200u);
    std::size_t quotes = 0;
    for (const auto& m : push.seen())
        quotes += m.type == "QUOTE" ? 1 : 0;
    EXPECT_GT(quotes, 10u);
}

// https and wss with a certificate made for this run; the client verifies it against that
// certificate and the host name.
TEST(DxtradeSimTls, ServesHttpsAndWss) {
    namespace net = boost::asio;
    namespace ssl = net::ssl;
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char dir_template[] = "/tmp/brisklot-sim-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                       "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                       key + " -out " + cert + " >/dev/null 2>&1";
    // Needs the openssl tool on the path; its output is discarded, so the exit code is all there
    // is to see.
    ASSERT_EQ(std::system(make.c_str()), 0);

    SimProcess sim({"--port", "0", "--tls-cert", cert, "--tls-key", key});
    net::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    // A self-signed certificate is its own root, so loading it here lets the chain verify.
    ctx.load_verify_file(cert);
    ctx.set_verify_mode(ssl::verify_peer);
    const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), sim.port());

    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    // verify_peer checks the chain alone; this adds the host name and has to be set before the
    // handshake.
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(stream).connect(endpoint);
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find("name=\"csrf\""), std::string::npos);

    // One layer more than above: next_layer is the TLS stream and the lowest layer the TCP one.
    // They open from the bottom up, and the websocket handshake comes last because it is an HTTP
    // request inside TLS.
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(ws).connect(endpoint);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/client/connector?X-Atmosphere-tracking-id=0");
    beast::flat_buffer frame;
    ws.read(frame);
    EXPECT_EQ(beast::buffers_to_string(frame.data()).substr(0, 3), "36|");

    // A client that does not trust the certificate is refused.
    ssl::context strict(ssl::context::tls_client);
    // No certificate is loaded into this context, so verification finds no known issuer and the
    // client breaks off the handshake.
    strict.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> untrusted(io, strict);
    beast::get_lowest_layer(untrusted).connect(endpoint);
    EXPECT_THROW(untrusted.handshake(ssl::stream_base::client), boost::system::system_error);

    // rmdir removes only an empty directory, so both files go first.
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dir.c_str());
}

TEST(DxtradeSimFlags, BadFlagsAreRefused) {
    // The first element names its type so that the type of the whole braced list can be deduced.
    // The cases are an unknown mode, an unknown account kind, a port above 65535, an unknown flag
    // and a position that is a symbol alone.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--mode", "fast"},
                                                 {"--accounts", "A:gold"},
                                                 {"--port", "70000"},
                                                 {"--bogus"},
                                                 {"--positions", "AAPL"}}) {
        // The arguments are joined without quoting, so a case with spaces or shell characters
        // would be split or changed by the shell.
        std::string cmd = std::string(BRISKLOT_SIM) + " dxtrade";
        for (const auto& a : args)
            cmd += " " + a;
        cmd += " >/dev/null 2>&1";
        // system waits for the command to end, so a refused flag must make the simulator exit by
        // itself with a nonzero code.
        int rc = std::system(cmd.c_str());
        EXPECT_NE(rc, 0) << cmd;
    }
}

} // namespace
} // namespace brisklot::sim::test
