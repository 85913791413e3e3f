// The connector against the simulated platform over real sockets: login and its failures, the
// exact requests (headers in order, bodies, URLs), cookies, the push channel and its reopen, the
// live-account guard, orders, lookups, subscriptions and locates.
#include "dxtrade/connector.hpp"
#include "dxtrade/push_wire.hpp"
#include "dxtrade/rest_wire.hpp"
#include "dxtrade/session.hpp"
#include "order_requests.hpp"
#include "sim_process.hpp"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace brisklot;
using namespace brisklot::dxtrade;
using brisklot::testing_sim::caller_headers;
using brisklot::testing_sim::fast_options;
using brisklot::testing_sim::logged_headers;
using brisklot::testing_sim::SimProcess;
using brisklot::testing_support::order_request;
using namespace std::chrono_literals;

namespace {

// The suffix is glued to the simulator's base address, so a test can pass "//" and check that the
// session trims it. Leaving the account empty makes connect take whichever account the platform
// reports as current. With allow_live left false, the live-account guard lets through only an
// account the platform marks as paper.
Config config_for(const SimProcess& sim, std::optional<std::string> account = {},
                  bool allow_live = false, std::string suffix = "") {
    Config c;
    c.broker.base_url = sim.base() + suffix;
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Returns the value of the first header whose name matches exactly, case included. The placeholder
// for an absent header differs from the empty string on purpose: a test that expects X-CSRF-Token
// to be "" then fails if the header was not sent at all.
std::string header(const Json& request, const std::string& name) {
    for (auto& [n, v] : logged_headers(request))
        if (n == name)
            return v;
    return "<missing>";
}

// Connects and returns the connection; fails the test on error.
Connection must_connect(const SimProcess&, const Config& config,
                        const ConnectOptions& options = fast_options()) {
    auto r = connect(config, options);
    // A Connection must be returned, and there is none to return after a failure, so the error
    // text is recorded first and the process is then aborted. That ends the whole test program,
    // not just this test; tests of failing connects therefore call connect directly.
    if (!r.ok()) {
        ADD_FAILURE() << r.error().display();
        std::abort();
    }
    return std::move(r).value();
}

// The cast is to a reference, so a client of another type throws std::bad_cast instead of yielding
// a null pointer. The result refers into the connection and is valid only while that connection
// keeps its client.
DxTradeSession& session_of(Connection& c) {
    return dynamic_cast<DxTradeSession&>(*c.client);
}

} // namespace

TEST(ConnectSim, LoginRequestsHeadersCookiesAndChannel) {
    SimProcess sim;
    ASSERT_GT(sim.port(), 0);
    // The base address ends in two extra slashes here. Everything below is compared with the
    // address without them, so a missed trim would show up in base_url(), in the request targets
    // and in the Origin and Referer headers.
    Connection c = must_connect(sim, config_for(sim, {}, false, "//"));
    const std::string base = sim.base();

    ASSERT_TRUE(c.state.current_account);
    EXPECT_EQ(c.state.current_account->id, "PAPER1");
    EXPECT_TRUE(c.state.connected);
    EXPECT_EQ(c.state.status, "Connected");
    EXPECT_EQ(c.client->broker_name(), "dxtrade");
    DxTradeSession& s = session_of(c);
    EXPECT_EQ(s.base_url(), base);
    EXPECT_EQ(s.account_id(), "PAPER1");
    EXPECT_EQ(s.tracking_id().size(), 36u);

    Json log = sim.requests();
    // The checks below index the first four entries, so the size is asserted before any of them is
    // read. More than four is allowed, because only the order of these four is fixed: page, login,
    // channel, account switch.
    ASSERT_GE(log.size(), 4u);
    // 1. Login page: GET of the trimmed base itself, page-load headers.
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["target"], "/");
    EXPECT_EQ(header(log[0], "User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(caller_headers(log[0]), page_load_headers());
    // 2. Login: exact body bytes, login headers with the page's cookies.
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["target"], "/api/auth/login");
    EXPECT_EQ(log[1]["body"], R"({"password":"secret","username":"trader"})");
    HeaderList login = caller_headers(log[1]);
    ASSERT_EQ(login.size(), 14u);
    std::string page_cookie = header(log[1], "Cookie");
    EXPECT_THAT(page_cookie, ::testing::HasSubstr("DXT_LOCALE=en_US"));
    EXPECT_THAT(page_cookie, ::testing::HasSubstr("DXT_PAGE=login"));
    EXPECT_THAT(page_cookie, ::testing::HasSubstr("JSESSIONID="));
    // The session id in the page's cookies is not known in advance, so the expected headers are
    // built from the cookies the request really carried. The Cookie header is split at "; " and
    // each piece is fed to absorb_set_cookie as if it were a Set-Cookie value: "A=1; B=2" gives
    // two calls. The comparison then pins the names, the order and the other values, while the
    // HasSubstr checks above pin the cookies themselves.
    EXPECT_EQ(login, login_headers(base, [&] {
                  CookieMap m;
                  std::string rest = page_cookie;
                  while (!rest.empty()) {
                      auto end = rest.find("; ");
                      absorb_set_cookie(m, rest.substr(0, end));
                      // The last piece has no separator after it: substr(0, npos) takes all that
                      // is left, and the rest must then be emptied to end the loop. Without the
                      // test, npos + 2 would wrap round to 1 and the loop would go on with the
                      // same text less its first character.
                      rest = end == std::string::npos ? "" : rest.substr(end + 2);
                  }
                  return m;
              }()));
    EXPECT_EQ(header(log[1], "Origin"), base);
    EXPECT_EQ(header(log[1], "Referer"), base + "/");
    // 3. Push channel upgrade: exact target and the seven headers in order.
    EXPECT_TRUE(log[2]["websocket"].get<bool>());
    const std::string ws_url = push_channel_url(base);
    // The log holds only the path and query, so the expected URL is cut from "/client/" on. If
    // push_channel_url ever stopped producing that segment, find would return npos and substr
    // would throw.
    EXPECT_EQ(log[2]["target"].get<std::string>(), ws_url.substr(ws_url.find("/client/")));
    HeaderList upgrade = logged_headers(log[2]);
    // Asserted before the indexed reads below, the last of which is upgrade[6]. It also makes an
    // extra header a failure, not only a missing or misplaced one.
    ASSERT_EQ(upgrade.size(), 7u);
    std::vector<std::string> names;
    for (auto& h : upgrade)
        names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(upgrade[0].second, "127.0.0.1:" + std::to_string(sim.port()));
    EXPECT_THAT(upgrade[1].second, ::testing::HasSubstr("DXT_AUTH="));
    EXPECT_EQ(upgrade[2].second, base);
    // The WebSocket key is random for each connection, so only its length can be checked: 16 bytes
    // in base64 always make 24 characters, padding included.
    EXPECT_EQ(upgrade[6].second.size(), 24u);
    // 4. Switch to the current account, still sent; no second channel.
    EXPECT_EQ(log[3]["method"], "POST");
    EXPECT_EQ(log[3]["target"], "/api/accounts/switch?accountId=PAPER1");
    HeaderList sw = caller_headers(log[3]);
    ASSERT_EQ(sw.size(), 15u);
    EXPECT_EQ(sw[5].first, "X-CSRF-Token");
    // Needed beside the comparison that follows: if the token had not been read from the login
    // page, both sides would be empty and would compare equal.
    EXPECT_FALSE(sw[5].second.empty());
    EXPECT_EQ(sw[5].second, s.csrf_token());
    int channels = 0;
    for (const auto& r : log)
        channels += r["websocket"].get<bool>() ? 1 : 0;
    // The platform was already on PAPER1, so switching to it must leave the first channel in use.
    // The next test covers the opposite case, where the account changes and a second channel is
    // opened.
    EXPECT_EQ(channels, 1);

    // An API call carries the 16 headers with the session's cookie map and tracking id.
    sim.clear_requests();
    sim.respond("/api/orders/cancel", 200, "{}");
    ASSERT_TRUE(c.client->cancel_order("PAPER1", "chain 1").ok());
    auto cancels = sim.requests_to("/api/orders/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["method"], "DELETE");
    // The space in the chain id must arrive as %20 and not as "+", and the account must come
    // before the chain id, since the target is compared as raw text.
    EXPECT_EQ(cancels[0]["target"], "/api/orders/cancel?accountId=PAPER1&orderChainId=chain%201");
    EXPECT_EQ(caller_headers(cancels[0]),
              api_headers(base, s.csrf_token(), s.tracking_id(), s.cookies()));
    EXPECT_EQ(header(cancels[0], "X-Atmosphere-tracking-id"), s.tracking_id());
}

TEST(ConnectSim, ReopensOnlyWhenTheAccountDiffers) {
    SimProcess sim({"--accounts", "PAPER1:paper,PAPER2:paper,LIVE1:live"});
    // PAPER2 is configured while the platform starts on another account, so the switch really
    // changes something and the channel opened before it has to be replaced. The state handed back
    // must describe PAPER2, the account after the switch.
    Connection c = must_connect(sim, config_for(sim, "PAPER2"));
    ASSERT_TRUE(c.state.current_account);
    EXPECT_EQ(c.state.current_account->id, "PAPER2");
    EXPECT_EQ(session_of(c).account_id(), "PAPER2");
    std::vector<std::string> order;
    // Upgrades and plain requests are folded into one list so their relative order can be
    // compared. The path is used instead of the target, which would bring the account id of the
    // switch into the expected list.
    for (const auto& r : sim.requests())
        order.push_back(r["websocket"].get<bool>() ? "WS" : r["path"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"/", "/api/auth/login", "WS", "/api/accounts/switch",
                                               "WS"}));
}

TEST(ConnectSim, LiveAccountGuardTexts) {
    {
        // No account is configured, so the guard judges the one the platform starts on, here the
        // live one listed first. The paper account behind it must not be picked instead.
        SimProcess sim({"--accounts", "LIVE1:live,PAPER1:paper"});
        auto r = connect(config_for(sim), fast_options());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), BrokerError::Kind::LiveAccountGuard);
        EXPECT_EQ(r.error().display(),
                  "live account guard: account LIVE1 is not a paper account "
                  "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.");
        EXPECT_TRUE(connect(config_for(sim, {}, true), fast_options()).ok());
    }
    {
        // An account that carries no paper flag at all is refused just like a live one; only the
        // text tells them apart, None here against Some(false) above. The guard therefore needs a
        // positive statement that the account is paper.
        SimProcess sim({"--accounts", "X1:none"});
        auto r = connect(config_for(sim), fast_options());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(),
                  "live account guard: account X1 is not a paper account (paperMoney=None). Set "
                  "allow_live = true to trade on live accounts.");
    }
    {
        // No ACCOUNTS message at all: no account to switch to, and the guard names "unknown".
        SimProcess sim;
        sim.post("config", Json{{"firstMessages", false}});
        auto r = connect(config_for(sim), fast_options());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(),
                  "live account guard: account unknown is not a paper account (paperMoney=None). "
                  "Set allow_live = true to trade on live accounts.");
        // Checked before the second connect below, so the log holds the requests of the refused
        // attempt alone.
        EXPECT_TRUE(sim.requests_to("/api/accounts/switch").empty());
        auto allowed = connect(config_for(sim, {}, true), fast_options());
        ASSERT_TRUE(allowed.ok());
        EXPECT_FALSE(allowed->state.current_account);
        EXPECT_TRUE(allowed->state.connected);
        // The word "unknown" exists only in the guard's message. The session itself has no account
        // id, and a caller that allows live accounts has to cope with that.
        EXPECT_EQ(session_of(*allowed).account_id(), std::nullopt);
    }
}

TEST(ConnectSim, LoginFailuresHaveTheirKindsAndTexts) {
    SimProcess sim;
    const std::string base = sim.base();

    // display() puts a prefix before the text for some kinds ("login failed: ", "IO error: ",
    // "config error: "), while Http texts stand alone. The doubled "login failed: Login failed: "
    // is thus the kind's prefix followed by the connector's own text, and after it comes the
    // platform's answer as indented JSON.
    auto wrong = connect(config_for(sim), fast_options("trader", "nope"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), BrokerError::Kind::LoginFailed);
    EXPECT_THAT(wrong.error().display(),
                ::testing::StartsWith("login failed: Login failed: {\n  \"loginInfoTO\": {\n"));
    EXPECT_THAT(wrong.error().display(), ::testing::HasSubstr("    \"successful\": false,\n"));

    // The answer has status 200 and the right shape, but "successful" is the text "true" and not
    // the boolean. That does not count as a login, so the type of the member is checked and not
    // only how it reads.
    sim.respond("/api/auth/login", 200, R"({"loginInfoTO":{"successful":"true"}})");
    auto text_true = connect(config_for(sim), fast_options());
    ASSERT_FALSE(text_true.ok());
    EXPECT_EQ(
        text_true.error().display(),
        "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  "
        "}\n}");

    // A page of HTML with status 200 is a failure to read the answer, hence Io, and must not be
    // reported as wrong credentials. A caller can tell the two apart by the kind alone.
    sim.respond("/api/auth/login", 200, "<html>maintenance</html>");
    auto not_json = connect(config_for(sim), fast_options());
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error().kind(), BrokerError::Kind::Io);
    EXPECT_THAT(not_json.error().display(),
                ::testing::StartsWith("IO error: Failed to read JSON: "));

    // A refusal by status is Http and not LoginFailed. The reason is taken from the "error" member
    // of the body; the 503 case below has no such member, and its text falls back to the status
    // and its name.
    sim.respond("/api/auth/login", 403, R"({"error":"blocked"})");
    auto refused = connect(config_for(sim), fast_options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), BrokerError::Kind::Http);
    EXPECT_EQ(refused.error().display(), "Login refused: blocked");

    sim.respond("/", 503, "down");
    auto page = connect(config_for(sim), fast_options());
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().display(),
              "Login refused: the platform answered 503 (Service Unavailable)");

    // The credentials come from a callback, so a failing keyring can be played without one being
    // present. Its plain error string reaches the user unchanged behind the prefix of a config
    // error.
    ConnectOptions no_keyring = fast_options();
    no_keyring.credentials = [] {
        return Result<LoginCredentials>(
            Err(std::string("Failed to load username from keyring: No matching entry found")));
    };
    auto keyring = connect(config_for(sim), no_keyring);
    ASSERT_FALSE(keyring.ok());
    EXPECT_EQ(keyring.error().display(),
              "config error: Failed to load username from keyring: No matching entry found");

    Config dead;
    // Nothing is expected to listen on port 1 of the local machine, so the connection is refused
    // at once instead of running into a timeout. The other tests that need an unreachable platform
    // use the same address.
    dead.broker.base_url = "http://127.0.0.1:1";
    auto unreachable = connect(dead, fast_options());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().kind(), BrokerError::Kind::Http);
}

// The password never leaves over plain HTTP to another machine: such an address is refused
// before the credentials are even read, so nothing can be sent.
TEST(ConnectSim, PlainHttpToAnotherHostIsRefusedBeforeAnything) {
    // Each address breaks the rule in its own way: plain HTTP to a named host, the scheme in
    // capitals with a private address and a port, a scheme that is not HTTP, a host name that
    // merely begins like the loopback address, and HTTPS with no host. Comparing only the start of
    // the host or only a lower-case scheme would let some of them through. The simulator itself is
    // reached over plain HTTP on the loopback address, which stays allowed.
    for (const char* url : {"http://dx.example.com", "HTTP://10.1.2.3:8080/",
                            "ftp://dx.example.com", "http://127.0.0.1.example.com", "https://"}) {
        bool asked = false;
        ConnectOptions options = fast_options();
        // The callback would succeed if it were called, so the refusal cannot come from missing
        // credentials. The flag staying false shows that the address is judged before the callback
        // runs.
        options.credentials = [&asked] {
            asked = true;
            return Result<LoginCredentials>(LoginCredentials{"trader", "secret"});
        };
        Config config;
        config.broker.base_url = url;
        auto refused = connect(config, options);
        ASSERT_FALSE(refused.ok()) << url;
        EXPECT_EQ(refused.error().kind(), BrokerError::Kind::Config) << url;
        EXPECT_FALSE(asked) << url;
    }
}

TEST(ConnectSim, CsrfEdgeCasesAndSwitchCookies) {
    SimProcess sim({"--no-auth-check"});
    // A login page without the csrf tag still logs in; later calls send an empty token.
    sim.respond("/", 200, "<html><head><meta name=\"x\" content=\"y\"></head></html>", 1,
                Json::array({Json::array({"Set-Cookie", "JSESSIONID= sid-1 ; Path=/"})}));
    Connection c = must_connect(sim, config_for(sim));
    DxTradeSession& s = session_of(c);
    EXPECT_EQ(s.csrf_token(), "");
    // One switch is sent even though the current account is already the right one, which gives
    // this test a request after the login on which to look at the token.
    auto switches = sim.requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(header(switches[0], "X-CSRF-Token"), "");

    // A switch answered 403 fails with the platform's answer and its "[auth]" line; its cookies
    // are absorbed, and the next order still carries the old account.
    sim.respond("/api/accounts/switch", 403, "not allowed", 1,
                Json::array({Json::array({"Set-Cookie", "SWITCHED=yes; Path=/"}),
                             Json::array({"Set-Cookie", "JSESSIONID=sid-2"})}));
    ::testing::internal::CaptureStderr();
    auto switched = c.client->switch_account("LIVE1");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().display(),
              "Account switch refused: the platform answered 403 (Forbidden)");
    EXPECT_THAT(err, ::testing::HasSubstr("[auth] switch_account got 403 for account LIVE1: "
                                          "not allowed\n"));
    // The two effects of a refused switch are separate: the account id changes only on success,
    // while cookies are taken from the answer whatever its status. The new JSESSIONID replaces the
    // old one under the same name.
    EXPECT_EQ(s.account_id(), "PAPER1");
    EXPECT_EQ(s.cookies().at("SWITCHED"), "yes");
    EXPECT_EQ(s.cookies().at("JSESSIONID"), "sid-2");

    sim.clear_requests();
    sim.respond("/api/orders/single", 200, "{}");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        c.client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 1, 10.0))
            .ok());
    ::testing::internal::GetCapturedStderr();
    auto orders = sim.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 1u);
    // The members of the body are written in alphabetical order, which puts accountId first and
    // makes a comparison of the start enough. The expected bodies in the payload table rely on the
    // same order.
    EXPECT_THAT(orders[0]["body"].get<std::string>(),
                ::testing::StartsWith(R"({"accountId":"PAPER1",)"));
    EXPECT_THAT(header(orders[0], "Cookie"), ::testing::HasSubstr("SWITCHED=yes"));
    EXPECT_THAT(header(orders[0], "Cookie"), ::testing::HasSubstr("JSESSIONID=sid-2"));

    // A switch to an unreachable platform fails and keeps the account.
    DxTradeSession dead("http://127.0.0.1:1", "", "", std::make_shared<net::HttpClient>(), {},
                        std::string("A"));
    auto failed = dead.switch_account("B");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), BrokerError::Kind::Http);
    EXPECT_EQ(dead.account_id(), "A");
}

// A configured account the platform refuses to switch to: the guard would judge the account the
// platform stays on while orders went to the configured one, so connect fails instead.
TEST(ConnectSim, RefusedSwitchToTheConfiguredAccountFailsConnect) {
    SimProcess sim({"--no-auth-check"});
    // The refusal is set for one use only. The second connect below must get the simulator's real
    // answer to the same request.
    sim.respond("/api/accounts/switch", 403, "not allowed", 1);
    ::testing::internal::CaptureStderr();
    // allow_live is false and LIVE1 is a live account, so the guard would refuse it too. The
    // expected text is that of the failed switch, which shows that the switch is settled before
    // the guard is asked.
    auto refused = connect(config_for(sim, std::string("LIVE1")), fast_options());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "config error: Cannot switch to account LIVE1: Account switch refused: the platform "
              "answered 403 (Forbidden)");
    // Switched for real, the same account connects (and the guard then judges it).
    auto allowed = connect(config_for(sim, std::string("LIVE1"), true), fast_options());
    ASSERT_TRUE(allowed.ok()) << allowed.error().display();
    EXPECT_EQ(session_of(*allowed).account_id(), "LIVE1");
}

// Request ids keep their form, and a session never repeats one.
TEST(OrdersSim, RequestIdsAreUniqueWithinASession) {
    DxTradeSession s("http://127.0.0.1:1", "", "T", std::make_shared<net::HttpClient>(), {}, {});
    std::set<std::string> seen;
    // The form checked below has four digits with no leading zero, 1000 to 9999, which gives 9,000
    // ids. Ten thousand distinct ids cannot all fit it, so the pattern is checked on the first id
    // alone, and the loop is long enough to pass the point where a four-digit number would have to
    // repeat.
    for (int i = 0; i < 10'000; ++i) {
        std::string id = s.next_request_id("T");
        if (i == 0) {
            EXPECT_THAT(id, ::testing::MatchesRegex("gwt-uid-[1-9][0-9][0-9][0-9]-T"));
        }
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_EQ(seen.size(), 10'000u);
}

// No order request starts once the session is closed or the order's deadline has passed: the
// answer is "Order not sent: …" (a request to this dead address would fail otherwise).
TEST(OrdersSim, NothingLeavesAfterTheSessionOrTheDeadline) {
    DxTradeSession s("http://127.0.0.1:1", "", "T", std::make_shared<net::HttpClient>(), {},
                     std::string("PAPER1"));
    OrderRequest late = order_request("AAPL", OrderSide::Buy, OrderKind::Market, 1, std::nullopt);
    // The order is otherwise good and the session is still open, so the passed deadline is the
    // only reason left to hold it back. This has to run before the disconnect below, after which
    // the answer is about the lost session.
    late.deadline = OrderClock::now() - std::chrono::milliseconds(1);
    auto placed = s.place_order(late);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().kind(), BrokerError::Kind::NotSent);
    EXPECT_EQ(placed.error().display(), "Order not sent: its 10 s deadline passed");

    s.disconnect();
    // Placing, cancelling and closing must each make the check for themselves. With the dead
    // address, a call that skipped it would come back with a connection error instead of this
    // text.
    const BrokerResult<std::string> answers[] = {
        s.place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Market, 1, std::nullopt)),
        s.cancel_order("PAPER1", "77"),
        s.close_position("PC1", "AAPL"),
    };
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().display(), "Order not sent: the session was lost");
    }
}

// What the trader reads of a refusal is the platform's reason: never a URL, a status line or
// the body as JSON. The whole answer goes to the log.
TEST(OrdersSim, RefusalsAndLostConnectionsInTheTradersWords) {
    SimProcess sim;
    Connection c = must_connect(sim, config_for(sim));
    auto& client = *c.client;
    ::testing::internal::CaptureStderr();
    // A market order fills at once in the simulator. Its id is kept so that a later case can try
    // to cancel an order that is already complete.
    auto market = client.place_order(
        order_request("AAPL", OrderSide::Buy, OrderKind::Market, 1, std::nullopt));
    ASSERT_TRUE(market.ok()) << market.error().display();
    const std::string filled = std::to_string(parse_json(*market)->at("orderId").get<long>());

    struct Case {
        const char* what;
        // The calls return different result types, so each case is wrapped to give a BrokerResult
        // of a string. Where the real call has another value type, the lambda passes the error on
        // and turns success into an empty string, which ASSERT_FALSE in the loop then reports.
        std::function<BrokerResult<std::string>()> call;
        std::string text;
        BrokerError::Kind kind = BrokerError::Kind::Http;
    };
    // The texts are put together as the action, "refused:", the platform's code, a dash and its
    // message. A body with neither code nor message, such as {"x":{"y":1}}, leaves only the
    // status: "the platform answered 400 (Bad Request)".
    const std::vector<Case> cases{
        {"an unknown symbol",
         [&] {
             return client.place_order(
                 order_request("NOPE", OrderSide::Buy, OrderKind::Limit, 10, 5.0));
         },
         "Order refused: INVALID_ORDER \u2014 unknown symbol: NOPE"},
        {"a cancel of a filled order", [&] { return client.cancel_order("PAPER1", filled); },
         "Cancel refused: ORDER_FINAL \u2014 order " + filled + " is already COMPLETED"},
        {"a close of no position", [&] { return client.close_position("NOPE", "NOPE"); },
         "Close refused: NOT_FOUND \u2014 no open position NOPE (NOPE) in account PAPER1"},
        {"a switch to no account",
         [&]() -> BrokerResult<std::string> {
             auto switched = client.switch_account("NOBODY");
             if (!switched.ok())
                 return Err(std::move(switched).error());
             return std::string();
         },
         "Account switch refused: NOT_FOUND \u2014 unknown account: NOBODY"},
        {"a body without code or message",
         [&] {
             // The canned answer is set inside the call, not while the table is built. The earlier
             // cancel case goes to the same path and needs the simulator's own answer, so setting
             // it any sooner would spoil that case.
             sim.respond("/api/orders/cancel", 400, R"({"x":{"y":1}})");
             return client.cancel_order("PAPER1", "1");
         },
         "Cancel refused: the platform answered 400 (Bad Request)"},
        {"a reset while an order is on its way",
         [&] {
             // The reset hits one request only. If the connector quietly sent the order again, the
             // second try would get a normal answer and the case would fail, so this also shows
             // that an order is not repeated. The platform may have taken the order before the
             // connection died, hence OutcomeUnknown and not Http.
             sim.post("respond",
                      Json{{"path", "/api/orders/single"}, {"times", 1}, {"action", "reset"}});
             return client.place_order(
                 order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 1, 1.0));
         },
         "Order outcome unknown: Connection to the platform lost (reset) \u2014 check the orders "
         "before retrying",
         BrokerError::Kind::OutcomeUnknown},
        {"a reset of a lookup",
         [&]() -> BrokerResult<std::string> {
             // Twice: a GET that dies on a reused connection is tried once more.
             sim.post("respond", Json{{"path", "/api/suggest"}, {"times", 2}, {"action", "reset"}});
             auto found = client.suggest_symbols("AA");
             if (!found.ok())
                 return Err(std::move(found).error());
             return std::string();
         },
         "Connection to the platform lost (reset)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto answer = k.call();
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind(), k.kind);
        const std::string text = answer.error().display();
        EXPECT_EQ(text, k.text);
        // Lowered first so that one search finds "HTTP 400" as well as an address starting with
        // "http". The brace in the check below stands for any JSON that slipped into the text.
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(lower.find("http"), std::string::npos);
        EXPECT_EQ(text.find('{'), std::string::npos);
    }
    // The log keeps the whole answer: where it went and what came back.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                ::testing::HasSubstr(
                    "[order] Order refused: INVALID_ORDER \u2014 unknown symbol: NOPE (HTTP 400 "
                    "from " +
                    sim.base() + "/api/orders/single: {\"errorCode\":\"INVALID_ORDER\""));
    EXPECT_THAT(err, ::testing::HasSubstr("[auth] Account switch refused: NOT_FOUND"));

    // The push channel reset under the reader: the stream ends in the same words.
    auto feed = std::move(*c.stream).start();
    // The stream is given up to start(), so it can be started once per connection. From here on
    // the updates and the reason for the end are read from the feed.
    ASSERT_TRUE(feed);
    sim.control(net::Method::Post, "reset-channels");
    RecvStatus status = RecvStatus::Timeout;
    // Updates already queued are handed out before the end is reported, so they are drained and
    // ignored. The limit of 100 receives keeps a stream that never closes from hanging the test
    // for good, and the reason is read only once Closed has been seen.
    for (int i = 0; i < 100 && status != RecvStatus::Closed; ++i)
        feed->updates.recv_for(5s, status);
    ASSERT_EQ(status, RecvStatus::Closed);
    EXPECT_EQ(feed->end->reason(), "Connection to the platform lost (reset)");
}

TEST(PushSim, HeartbeatsAndFramesAfterStart) {
    SimProcess sim;
    Connection c = must_connect(sim, config_for(sim));
    auto feed = std::move(*c.stream).start();
    ASSERT_TRUE(feed);
    // Silent channel: heartbeats keep coming.
    int heartbeats = 0;
    // Other updates may arrive in between and are passed over. Two heartbeats are awaited because
    // one would not show that they repeat; 50 receives of at most 2 s each bound the wait at 100
    // s.
    for (int i = 0; i < 50 && heartbeats < 2; ++i) {
        RecvStatus status;
        auto u = feed->updates.recv_for(2s, status);
        if (u && std::holds_alternative<update::Heartbeat>(*u))
            ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 2);

    // Hostile frames are skipped; the reader keeps going.
    std::string huge(2 * 1024 * 1024, '{');
    // A hundred thousand arrays are opened and none is closed, so the frame is both malformed and
    // nested far deeper than a parser that recurses without a limit could follow.
    std::string deep = "{\"type\":\"QUOTE\",\"body\":" + std::string(100000, '[') + "}";
    for (const std::string& frame :
         {huge, deep, std::string("{\"type\":\"TRADE\",\"body\":[{\"symbol\":\"\xC3\x28\"}]}"),
          std::string("12|not json|")})
        sim.control(net::Method::Post, "push", frame);
    // A bar inside a string cuts neither its message nor the next one.
    sim.control(net::Method::Post, "push",
                R"(51|{"type":"TRADE","body":[{"symbol":"A|B","last":1}]}|)"
                R"(60|{"type":"TRADE","body":[{"symbol":"MSFT","last":410.5,"venue":"X|Y"}]}|)");
    bool got = false;
    // The quote for A|B comes first and is skipped, as are heartbeats; only MSFT ends the loop.
    // Closed is a failure here, because it would mean that one of the bad frames had ended the
    // reader.
    for (int i = 0; i < 100 && !got; ++i) {
        RecvStatus status;
        auto u = feed->updates.recv_for(2s, status);
        ASSERT_NE(status, RecvStatus::Closed);
        if (u && std::holds_alternative<update::PriceUpdate>(*u)) {
            auto& q = std::get<update::PriceUpdate>(*u).quote;
            if (q.symbol == "MSFT") {
                EXPECT_EQ(q.last, 410.5);
                got = true;
            }
        }
    }
    EXPECT_TRUE(got);

    // The platform closing the channel ends the stream.
    sim.control(net::Method::Post, "close-channels");
    // Updates sent before the close may still be queued, so the loop receives until it sees Closed
    // and does not expect it on the first try.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        RecvStatus status;
        feed->updates.recv_for(2s, status);
        closed = status == RecvStatus::Closed;
    }
    EXPECT_TRUE(closed);
}

TEST(OrdersSim, PayloadTableAndPrecheck) {
    SimProcess sim({"--no-auth-check"});
    Connection c = must_connect(sim, config_for(sim));
    const std::string tracking = session_of(c).tracking_id();
    struct Case {
        OrderSide side;
        OrderKind type;
        // The sign on the wire comes from the side and not from the caller: a buy of -100 is sent
        // as 100, a sell of 100 as -100. Whole numbers other than zero are written without a
        // fraction, 2.5 stays 2.5, and zero keeps its fraction and its side's sign: 0.0 for a buy,
        // -0.0 for a sell.
        double quantity;
        // Reaches the wire only for a limit order that has one. The market and stop rows give a
        // price and expect no limitPrice; the limit row without a price expects the member to be
        // left out, not sent as null.
        std::optional<double> price;
        // Sent as a number, and only if the whole text is one: "00123" becomes 123, while "12a",
        // "+", the empty text and no value at all leave instrumentId out of the leg.
        OptText instrument_id;
        const char* leg;  // expected leg JSON
        const char* rest; // expected members from limitPrice to quantity
    };
    const Case cases[] = {
        {OrderSide::Sell, OrderKind::Limit, 100, 12.0, "00123",
         R"({"instrumentId":123,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("limitPrice":12.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100)"},
        {OrderSide::Buy, OrderKind::Limit, -100, 10.5, "12a",
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("limitPrice":10.5,"orderSide":"BUY","orderType":"LIMIT","quantity":100)"},
        {OrderSide::Sell, OrderKind::Market, 100, 10.5, "+",
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-100)"},
        {OrderSide::Buy, OrderKind::Limit, 2.5, std::nullopt, "",
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("orderSide":"BUY","orderType":"LIMIT","quantity":2.5)"},
        {OrderSide::Buy, OrderKind::Limit, 0, 1.0, std::nullopt,
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("limitPrice":1.0,"orderSide":"BUY","orderType":"LIMIT","quantity":0.0)"},
        {OrderSide::Sell, OrderKind::Limit, 0, 1.0, std::nullopt,
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("limitPrice":1.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-0.0)"},
        {OrderSide::Sell, OrderKind::Stop, 2.5, 9.0, std::nullopt,
         R"({"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"})",
         R"("orderSide":"SELL","orderType":"STOP","quantity":-2.5)"},
    };
    // The platform's own order rules are not under test here: accept everything.
    sim.respond("/api/prospectiveMetrics/orders/single", 200, "{\"ok\":true}", 100);
    // A hundred uses is far more than the seven rows need. What is left over is deleted before the
    // failing pre-check below, which would otherwise still be answered with this 200.
    sim.respond("/api/orders/single", 200, "{\"orderId\":1}", 100);
    for (const Case& k : cases) {
        // Every row must show exactly one pre-check and one order, so the log of the row before is
        // dropped first.
        sim.clear_requests();
        ::testing::internal::CaptureStderr();
        // Straight to the connector: quantities the host would refuse show the wire's rule.
        auto r = c.client->place_order(order_request("AAPL", k.side, k.type, k.quantity, k.price,
                                                     TimeInForce::Day, {}, k.instrument_id));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        auto pre = sim.requests_to("/api/prospectiveMetrics/orders/single");
        auto ord = sim.requests_to("/api/orders/single");
        ASSERT_EQ(pre.size(), 1u);
        ASSERT_EQ(ord.size(), 1u);
        std::string body = ord[0]["body"];
        // The bodies are equal byte for byte, the request id included, so the payload is built
        // once and used for both requests.
        EXPECT_EQ(pre[0]["body"], body);
        std::string want = std::string(R"({"accountId":"PAPER1","directExchange":false,"legs":[)") +
                           k.leg + "]," + k.rest + R"(,"requestId":"gwt-uid-)";
        EXPECT_EQ(body.substr(0, want.size()), want);
        // The expected start ends in "gwt-uid-", and the four digits after it vary, so they are
        // skipped with + 4. What follows must be a dash, the session's tracking id and the last
        // member, with nothing behind it.
        EXPECT_EQ(body.substr(want.size() + 4), "-" + tracking + R"(","timeInForce":"DAY"})");
        EXPECT_EQ(caller_headers(pre[0]), caller_headers(ord[0]));
        EXPECT_EQ(caller_headers(ord[0]).size(), 16u);
        EXPECT_THAT(err, ::testing::HasSubstr("[order] payload: " + body + "\n"));
        EXPECT_THAT(err,
                    ::testing::HasSubstr("[order] POST " + sim.base() +
                                         "/api/prospectiveMetrics/orders/single (pre-check)\n"));
        EXPECT_THAT(err, ::testing::HasSubstr("[order] pre-check response: "));
        EXPECT_THAT(err, ::testing::HasSubstr("[order] POST " + sim.base() +
                                              "/api/orders/single (order)\n"));
    }

    // Pre-check answered 500: exactly one order, same payload, the failure logged.
    sim.control(net::Method::Delete, "respond");
    sim.clear_requests();
    sim.respond("/api/prospectiveMetrics/orders/single", 500, "boom");
    sim.respond("/api/orders/single", 200, "{\"orderId\":2}");
    ::testing::internal::CaptureStderr();
    auto r = c.client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 5, 10.0,
                                                 TimeInForce::Gtc, "CLOSING", "1"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(err,
                ::testing::HasSubstr("[order] pre-check failed (continuing): " + sim.base() +
                                     "/api/prospectiveMetrics/orders/single: status code 500\n"));
    auto pre = sim.requests_to("/api/prospectiveMetrics/orders/single");
    auto ord = sim.requests_to("/api/orders/single");
    // The failed pre-check is not tried again, and it does not stop the order: its answer is
    // advice, and the platform's verdict on the order itself is what counts.
    ASSERT_EQ(pre.size(), 1u);
    ASSERT_EQ(ord.size(), 1u);
    EXPECT_EQ(pre[0]["body"], ord[0]["body"]);
    // The effect the caller asks for replaces OPENING, which the table rows above got by leaving
    // it empty.
    EXPECT_THAT(ord[0]["body"].get<std::string>(),
                ::testing::HasSubstr(R"("positionEffect":"CLOSING")"));

    // Order answered 400: Http, in the platform's words.
    sim.respond("/api/orders/single", 400, R"({"errorCode":"REJECTED"})");
    ::testing::internal::CaptureStderr();
    auto rejected =
        c.client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 5, 10.0));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().kind(), BrokerError::Kind::Http);
    // The body has a code but no message, so the text ends after the code, without the dash.
    EXPECT_EQ(rejected.error().display(), "Order refused: REJECTED");

    // Close: the ClosePositionRequest with a UUID request id; history never fails.
    sim.clear_requests();
    sim.respond("/api/positions/close", 200, "closed");
    auto closed = c.client->close_position("PC1", "AAPL");
    ASSERT_TRUE(closed.ok());
    // The answer is not JSON and still counts as success: the body is handed back as it came.
    EXPECT_EQ(*closed, "closed");
    auto close_req = sim.requests_to("/api/positions/close");
    ASSERT_EQ(close_req.size(), 1u);
    std::string close_body = close_req[0]["body"];
    const std::string close_head =
        R"({"positionKey":{"accountId":"PAPER1","positionCode":"PC1","symbol":"AAPL"},"requestId":"gwt-uid-)";
    ASSERT_EQ(close_body.substr(0, close_head.size()), close_head);
    // The request id varies, so the rest of the body is checked by length: 4 digits, 1 dash, 36
    // characters of UUID (32 hex digits and 4 hyphens) and the closing quote and brace.
    EXPECT_EQ(close_body.size(), close_head.size() + 4 + 1 + 36 + 2);
    EXPECT_TRUE(c.client->request_order_history(1, 2).ok());
    auto history = sim.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["target"], "/api/orders/historyToOrders?from=1&to=2");
    EXPECT_EQ(history[0]["body"], "");
    sim.respond("/api/orders/historyToOrders", 500, "no");
    EXPECT_TRUE(c.client->request_order_history(1, 2).ok());
    // Lists come over the push channel only: none fetched.
    EXPECT_EQ(c.client->get_orders().value(), std::nullopt);
    // The calls succeed but carry no list. A caller must read this as "nothing fetched, wait for
    // the push channel" and not as an account without orders or positions.
    EXPECT_EQ(c.client->get_positions().value(), std::nullopt);
    // Called twice because a session that is already closed has to accept another disconnect.
    c.client->disconnect();
    c.client->disconnect();
}

TEST(LookupSim, SuggestInstrumentSubscribe) {
    SimProcess sim({"--no-auth-check"});
    Connection c = must_connect(sim, config_for(sim));

    sim.clear_requests();
    // The ids come once as a number and once as text, and the second entry has neither description
    // nor type. Both must be accepted; the numeric id 12345 becomes the text "12345".
    sim.respond(
        "/api/suggest", 200,
        R"({"suggests":[{"name":"AAPL","description":"Apple","type":"STOCK","id":12345},{"name":"A","id":"9"}]})");
    // An ampersand left as it is would end the parameter and a raw space would break the request
    // line. The simulator logs the decoded query, so getting the same text back shows that it was
    // encoded properly.
    auto s = c.client->suggest_symbols("A&B C");
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_EQ(s->size(), 2u);
    EXPECT_EQ((*s)[0], (SymbolSuggestion{"12345", "AAPL", "Apple", "STOCK"}));
    auto suggest_req = sim.requests_to("/api/suggest");
    ASSERT_EQ(suggest_req.size(), 1u);
    EXPECT_EQ(suggest_req[0]["query"]["text"], "A&B C");

    // One entry whose name is a number fails the whole lookup. The entry is not skipped, so a
    // caller never gets a list that is silently short.
    sim.respond("/api/suggest", 200, R"({"suggests":[{"name":5}]})");
    auto bad = c.client->suggest_symbols("A");
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().display(), ::testing::StartsWith("IO error: Failed to read JSON: "));

    sim.respond("/api/instruments/info", 200, "not json");
    auto info_bad = c.client->get_instrument_info("AAPL");
    ASSERT_FALSE(info_bad.ok());
    EXPECT_EQ(info_bad.error().kind(), BrokerError::Kind::Io);
    EXPECT_THAT(info_bad.error().display(),
                ::testing::StartsWith("IO error: Failed to read JSON: "));

    // 404: the platform does not list the symbol, which is not a failure to ask.
    sim.respond("/api/instruments/info", 404, "unknown");
    auto info_missing = c.client->get_instrument_info("ZZZ");
    ASSERT_FALSE(info_missing.ok());
    EXPECT_EQ(info_missing.error().kind(), BrokerError::Kind::NotFound);
    EXPECT_EQ(info_missing.error().display(), "ZZZ is not listed");
    // Same symbol as before, but the platform could not answer. If this came back as NotFound, a
    // caller would take a listed symbol for one that does not exist.
    sim.respond("/api/instruments/info", 500, "busy");
    auto info_failed = c.client->get_instrument_info("ZZZ");
    ASSERT_FALSE(info_failed.ok());
    EXPECT_NE(info_failed.error().kind(), BrokerError::Kind::NotFound);

    // The canned answers above were good for one request each and are used up, so this one gets
    // the simulator's own answer.
    auto info = c.client->get_instrument_info("AAPL");
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(info->symbol, "AAPL");

    sim.clear_requests();
    ASSERT_TRUE(c.client->subscribe_quotes({"AAPL"}).ok());
    auto log = sim.requests();
    // One subscription takes two requests, and their order is part of the check: the instrument
    // first, then its market data. The second always names both lists, so symbolsToRemove is sent
    // even when it is empty.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["target"], "/api/instruments/subscribeInstrumentSymbols");
    EXPECT_EQ(log[0]["body"], R"({"instruments":["AAPL"]})");
    EXPECT_EQ(log[1]["method"], "PUT");
    EXPECT_EQ(log[1]["target"], "/api/marketdata");
    EXPECT_EQ(log[1]["body"], R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");

    // Platform down: both requests fail, the operation still succeeds.
    DxTradeSession dead("http://127.0.0.1:1", "", "", std::make_shared<net::HttpClient>(), {}, {});
    EXPECT_TRUE(dead.subscribe_quotes({"AAPL"}).ok());
    // On the same dead address a lookup does report the failure, because its caller is waiting for
    // an answer; only the subscription swallows it.
    auto unreachable = dead.suggest_symbols("A");
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().kind(), BrokerError::Kind::Http);
}

TEST(LocatesSim, UrlsAndFailureTexts) {
    SimProcess sim({"--no-auth-check"});
    Connection c = must_connect(sim, config_for(sim));
    sim.clear_requests();
    // Two uses, one for each request below. A negative quantity is passed on as -5: the connector
    // neither refuses it nor changes its sign.
    sim.respond("/api/shortlocate/issue", 200, "{}", 2);
    ASSERT_TRUE(c.client->request_short_locate("GME", 100, "LOC1").ok());
    ASSERT_TRUE(c.client->request_short_locate("GME", -5, "LOC2").ok());
    auto issues = sim.requests_to("/api/shortlocate/issue");
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0]["target"],
              "/api/shortlocate/issue?accountId=PAPER1&symbol=GME&quantity=100");
    EXPECT_EQ(issues[1]["target"],
              "/api/shortlocate/issue?accountId=PAPER1&symbol=GME&quantity=-5");
    // All parameters travel in the URL, and the body has to stay empty.
    EXPECT_EQ(issues[0]["body"], "");
    EXPECT_EQ(caller_headers(issues[0]).size(), 16u);

    sim.respond("/api/shortlocate/accept", 409, "conflict");
    auto accepted = c.client->accept_short_locate("L 1");
    ASSERT_FALSE(accepted.ok());
    // Each of the locate calls names its own action in the text. Neither "conflict" here nor the
    // empty body below gives a code or a message, so both texts fall back to the status.
    EXPECT_EQ(accepted.error().display(),
              "Short locate accept refused: the platform answered 409 (Conflict)");
    sim.respond("/api/shortlocate/decline", 200, "");
    EXPECT_TRUE(c.client->decline_short_locate("L1").ok());
    sim.respond("/api/shortlocate/issue", 500, "");
    auto issue = c.client->request_short_locate("GME", 1, "");
    ASSERT_FALSE(issue.ok());
    EXPECT_EQ(issue.error().display(),
              "Short locate request refused: the platform answered 500 (Internal Server Error)");

    DxTradeSession none("http://127.0.0.1:1", "", "", std::make_shared<net::HttpClient>(), {}, {});
    auto down = none.decline_short_locate("L1");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().kind(), BrokerError::Kind::Http);
    // A connection that was never made has its own text, different from "Connection to the
    // platform lost (reset)" for one that broke. The session has no account, yet the decline gets
    // as far as trying to connect.
    EXPECT_EQ(down.error().display(), "Cannot reach the platform (connection refused)");
}
