// HttpClient against a scripted HTTP/1.1 server on 127.0.0.1: the exact request bytes, response
// headers and cookies, decoding, redirects, status failures and their texts, keep-alive reuse
// counted at the server, proxy variables ignored, and TLS trust.
#include "net/http_client.hpp"
#include "test_server.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

using namespace brisklot::net;
using namespace brisklot::net::test;

namespace {

// A file that can't be opened gives an empty string, not an error: streaming the unopened buffer
// inserts nothing. Tests that depend on a fixture must therefore check for emptiness themselves.
// Binary mode keeps the compressed fixtures byte for byte.
std::string read_file(const std::string& name) {
    std::ifstream in(std::string(BRISKLOT_TEST_DATA) + "/net/" + name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A keep-alive HTTP server that records every request and answers through `route`.
class HttpServer {
public:
    using Route = std::function<std::string(const RawRequest&)>;
    // The handler passed to `m_server` captures `this` and uses the route, the mutex and the
    // request list, so an HttpServer must stay at one address while it serves.
    explicit HttpServer(Route route, bool tls = false)
        : m_route(std::move(route)), m_tls(tls), m_server(
                                                     [this](Conn& conn) {
                                                         // One pass per request on the same connection.
                                                         // Looping here is what makes the server keep-alive;
                                                         // returning after the first answer would defeat the
                                                         // tests that count accepted connections.
                                                         while (auto request = read_request(conn)) {
                                                             {
                                                                 // Connections can be served concurrently while the
                                                                 // test thread reads the list. The request is stored
                                                                 // before its answer is written, so a client that
                                                                 // holds an answer can already find its request in
                                                                 // `last()`. The lock ends before the route runs, so
                                                                 // a slow route or write doesn't block other
                                                                 // connections, but a route has to guard its own
                                                                 // shared state.
                                                                 std::lock_guard guard(m_mutex);
                                                                 m_requests.push_back(*request);
                                                             }
                                                             if (!conn.write(m_route(*request)))
                                                                 return;
                                                         }
                                                     },
                                                     tls) {}

    std::string url(std::string_view path) const {
        return m_server.url(m_tls ? "https" : "http", path);
    }
    int accepted() const { return m_server.accepted(); }
    int port() const { return m_server.port(); }
    // Returns a copy made under the lock, so the caller can examine it while connections keep
    // appending.
    std::vector<RawRequest> requests() {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }
    // Needs at least one recorded request, because `back()` on an empty vector is undefined. Call
    // it after a client call has been answered.
    RawRequest last() {
        std::lock_guard guard(m_mutex);
        return m_requests.back();
    }

private:
    Route m_route;
    bool m_tls = false;
    std::mutex m_mutex;
    std::vector<RawRequest> m_requests;
    // Declared last so that it is constructed after, and destroyed before, the mutex and list its
    // handler uses. Moving it up would let a connection reach members that don't exist yet.
    TestServer m_server;
};

std::string ok(std::string_view body = "ok") {
    return http_response(200, {}, body);
}

// The empty X-CSRF-Token is deliberate input: libcurl treats a plain "Name:" entry as a request to
// drop that header, so an empty value needs special handling to reach the wire.
const Headers kApiHeaders = {
    {"Content-Type", "application/json; charset=UTF-8"},
    {"Accept", "*/*"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "gzip, deflate, br, zstd"},
    {"X-Requested-With", "XMLHttpRequest"},
    {"X-CSRF-Token", ""},
    {"Sec-CH-UA-Mobile", "?0"},
    {"Origin", "http://example.test"},
    {"Cookie", "a=1; b=2"},
};

std::string header_lines(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers)
        out +=
            value.empty() ? fmt::format("{}:\r\n", name) : fmt::format("{}: {}\r\n", name, value);
    return out;
}

} // namespace

// Compares the whole request head as one string, so an extra, missing, reordered or respelled
// header fails. The expected order is Host, User-Agent, the caller's headers, then Content-Length
// where there is one.
TEST(HttpClient, SendsExactlyTheCallersHeadersInOrderForEveryMethod) {
    HttpServer server([](const RawRequest&) { return ok(); });
    HttpClient client;
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
    const std::string ua = fmt::format("User-Agent: {}\r\n", kUserAgent);
    struct Case {
        Method method;
        std::string body;
        std::string tail; // what follows the caller's headers
    };
    // The tail depends on the method as well as the body: an empty POST still announces
    // "Content-Length: 0", while GET and DELETE without a body end straight after the caller's
    // headers. The first JSON body is 31 bytes long, hence its expected length.
    const Case cases[] = {
        {Method::Get, "", "\r\n"},
        {Method::Post, R"({"password":"p","username":"u"})", "Content-Length: 31\r\n\r\n"},
        {Method::Post, "", "Content-Length: 0\r\n\r\n"},
        {Method::Put, "{}", "Content-Length: 2\r\n\r\n"},
        {Method::Delete, "", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} body={}", method_name(c.method), c.body));
        auto result = client.send({c.method, server.url("/api/x?y=1"), kApiHeaders, c.body});
        ASSERT_TRUE(result.ok()) << result.error().message;
        RawRequest request = server.last();
        EXPECT_EQ(request.head, fmt::format("{} /api/x?y=1 HTTP/1.1\r\n", method_name(c.method)) +
                                    host + ua + header_lines(kApiHeaders) + c.tail);
        EXPECT_EQ(request.body, c.body);
    }
}

TEST(HttpClient, AddsNoAcceptExpectOrFormTypeOfItsOwn) {
    HttpServer server([](const RawRequest&) { return ok(); });
    HttpClient client;
    std::string big(100'000, 'x'); // large enough for curl to want "Expect: 100-continue"
    ASSERT_TRUE(client.post(server.url("/p"), {{"X-One", "1"}}, big).ok());
    RawRequest request = server.last();
    EXPECT_EQ(request.body, big);
    std::vector<std::string> names;
    for (const auto& header : request.headers)
        names.push_back(header.first);
    // Without a caller's Accept-Encoding, curl announces what it can decode.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding", "X-One",
                                               "Content-Length"}));

    // Sent on the client that has just posted, so it also shows that no Content-Length or X-One is
    // carried over from the previous request.
    ASSERT_TRUE(client.get(server.url("/g"), {}).ok());
    request = server.last();
    names.clear();
    for (const auto& header : request.headers)
        names.push_back(header.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
}

TEST(HttpClient, RejectsHeaderValuesThatWouldSplitTheRequest) {
    HttpServer server([](const RawRequest&) { return ok(); });
    HttpClient client;
    // Four ways to be malformed: a line break in the value, a NUL in the value, a space in the
    // name, and an empty name. The explicit length 3 matters, since building the string from the
    // literal alone would stop at the NUL and leave the valid value "a".
    for (const Header& bad : std::vector<Header>{{"X-A", "1\r\nX-Injected: 2"},
                                                 {"X-A", std::string("a\0b", 3)},
                                                 {"Bad Name", "1"},
                                                 {"", "1"}}) {
        auto result = client.get(server.url("/"), {bad});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
        EXPECT_TRUE(result.error().message.starts_with("Invalid request header"));
    }
    // No connection was even opened, which shows that the headers are checked before any network
    // work.
    EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpClient, ReturnsEverySetCookieAndHeaderInOrder) {
    // The cookies differ in header-name case, carry outer and inner spaces, and repeat the name
    // JSESSIONID, with an unrelated header in between.
    HttpServer server([](const RawRequest&) {
        return http_response(200,
                             {{"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly"},
                              {"X-Other", "v"},
                              {"set-cookie", " DXTFID = x ; Secure"},
                              {"Set-Cookie", "JSESSIONID=def"}},
                             "body");
    });
    HttpClient client;
    auto result = client.get(server.url("/login"), {});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "body");
    // Outer whitespace is trimmed, so " DXTFID = x ; Secure" loses its leading space but keeps the
    // inner ones. Both JSESSIONID values stay, in arrival order; nothing is merged by cookie name.
    EXPECT_EQ(result->set_cookies,
              (std::vector<std::string>{"JSESSIONID=abc; Path=/; HttpOnly", "DXTFID = x ; Secure",
                                        "JSESSIONID=def"}));
    // The four headers given above plus the Content-Length that arrives with the answer.
    ASSERT_EQ(result->headers.size(), 5u);
    EXPECT_EQ(result->headers[1], (Header{"X-Other", "v"}));
    // Lookup by name ignores case, and an absent header gives nullopt, which keeps it distinct
    // from one with an empty value.
    EXPECT_EQ(result->header("x-other"), "v");
    EXPECT_EQ(result->header("content-length"), "4");
    EXPECT_EQ(result->header("missing"), std::nullopt);
}

TEST(HttpClient, DecodesGzipAndBrotliWhileSendingTheCallersAcceptEncoding) {
    struct Case {
        std::string encoding;
        std::string file;
    };
    for (const Case& c : {Case{"gzip", "body.gz"}, Case{"br", "body.br"}}) {
        SCOPED_TRACE(c.encoding);
        const std::string encoded = read_file(c.file);
        // Catches a missing fixture here, since `read_file` would return an empty string and the
        // later comparison could then match empty with empty.
        ASSERT_FALSE(encoded.empty());
        HttpServer server([&](const RawRequest&) {
            return http_response(200, {{"Content-Encoding", c.encoding}}, encoded);
        });
        HttpClient client;
        // The caller supplies Accept-Encoding as an ordinary header, yet the body must still come
        // back decoded. Sending the header and enabling decoding are separate matters in libcurl.
        auto result = client.get(server.url("/"), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->body, read_file(c.file + ".txt"));
        EXPECT_EQ(server.last().header("Accept-Encoding"), "gzip, deflate, br, zstd");
        // The lookup above yields a single value and would not reveal a second Accept-Encoding
        // added by curl, so the occurrences are counted. `last()` returns by value, and the
        // range-for keeps that copy alive for the whole loop.
        int count = 0;
        for (const auto& header : server.last().headers)
            count += strcasecmp(header.first.c_str(), "Accept-Encoding") == 0;
        EXPECT_EQ(count, 1);
    }
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
    // /r/N redirects to /r/N-1; /r/0 answers; /r/f redirects to a 404.
    HttpServer server([](const RawRequest& request) {
        // Drops the "/r/" prefix, so "/r/5" gives "5". For "/gone" it gives "ne", which matches
        // neither branch below, so "/gone" must be tested before `std::stoi`, which would throw on
        // it.
        std::string n = request.target.substr(3);
        if (n == "0")
            return ok("arrived");
        if (n == "f")
            return http_response(302, {{"Location", "/gone"}}, "");
        if (request.target == "/gone")
            return http_response(404, {}, "nothing");
        return http_response(302, {{"Location", fmt::format("/r/{}", std::stoi(n) - 1)}}, "");
    });
    HttpClient client;
    // Five hops, 5 to 4 to 3 to 2 to 1 to 0, are exactly the limit. The response reports the final
    // URL, not the one requested.
    auto five = client.get(server.url("/r/5"), {});
    ASSERT_TRUE(five.ok()) << five.error().message;
    EXPECT_EQ(five->body, "arrived");
    EXPECT_EQ(five->url, server.url("/r/0"));
    EXPECT_EQ(five->redirect_count, 5);

    // One hop more than allowed. It fails as a transport error rather than returning the last 302
    // as a response.
    auto six = client.get(server.url("/r/6"), {});
    ASSERT_FALSE(six.ok());
    EXPECT_EQ(six.error().kind, HttpError::Kind::Transport);
    EXPECT_NE(six.error().message.find("redirects"), std::string::npos) << six.error().message;

    // A failure after a redirect is reported against the URL that answered. Only the client text
    // also names the URL first requested.
    auto gone = client.get(server.url("/r/f"), {});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, HttpError::Kind::Status);
    EXPECT_EQ(gone.error().reply_text(),
              fmt::format("HTTP 404 from {}: nothing", server.url("/gone")));
    EXPECT_EQ(gone.error().client_text(), fmt::format("{}: status code 404 (redirected from {})",
                                                      server.url("/gone"), server.url("/r/f")));
}

TEST(HttpClient, StatusFourHundredAndAboveIsAFailureWithBothTexts) {
    HttpServer server([](const RawRequest& request) {
        int status = std::stoi(request.target.substr(1));
        return http_response(status, {{"Set-Cookie", "k=v"}}, fmt::format("body {}", status));
    });
    HttpClient client;
    // 399 and 400 sit on either side of the boundary. The 399 answer has no Location header, so
    // there is nothing to follow and it comes back as a success.
    for (int status : {399, 400, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        std::string url = server.url(fmt::format("/{}", status));
        auto result = client.post(url, {}, "x");
        if (status < 400) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result->status, status);
            continue;
        }
        ASSERT_FALSE(result.ok());
        // A status failure keeps the full response, cookies and body included, so callers can
        // still read what the server said. The reply text includes the body; the client text
        // leaves it out and doubles as `message`.
        const HttpError& error = result.error();
        EXPECT_EQ(error.kind, HttpError::Kind::Status);
        EXPECT_EQ(error.response.status, status);
        EXPECT_EQ(error.response.url, url);
        EXPECT_EQ(error.response.body, fmt::format("body {}", status));
        EXPECT_EQ(error.response.set_cookies, std::vector<std::string>{"k=v"});
        EXPECT_EQ(error.reply_text(), fmt::format("HTTP {} from {}: body {}", status, url, status));
        EXPECT_EQ(error.client_text(), fmt::format("{}: status code {}", url, status));
        EXPECT_EQ(error.message, error.client_text());
    }
}

TEST(HttpClient, TransportFailureCarriesCurlsDescription) {
    // The inner scope yields a port that was just in use and whose server is gone by the time the
    // client connects.
    int port;
    {
        HttpServer closed([](const RawRequest&) { return ok(); });
        port = closed.port();
    }
    HttpClient client;
    auto result = client.get(fmt::format("http://127.0.0.1:{}/", port), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Transport);
    EXPECT_FALSE(result.error().message.empty());
    // With no response to describe, both texts fall back to the plain message.
    EXPECT_EQ(result.error().reply_text(), result.error().message);
    EXPECT_EQ(result.error().client_text(), result.error().message);

    // A peer that closes without answering is a transport failure too.
    TestServer mute([](Conn& conn) { conn.read_until("\r\n\r\n"); });
    auto empty = client.get(mute.url("http"), {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, HttpError::Kind::Transport);
}

TEST(HttpClient, ReusesKeepAliveConnectionsAcrossCallsAndThreads) {
    HttpServer server([](const RawRequest&) { return ok(); });
    HttpClient client;
    // Sequential calls have to share one connection, so the server accepts once for all five.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.get(server.url("/seq"), {}).ok());
    EXPECT_EQ(server.accepted(), 1);

    constexpr int kThreads = 4;
    // Workers only count failures, and the test thread checks the total after joining. An ASSERT
    // inside a worker would leave just that lambda, not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (!client.post(server.url("/par"), {}, "x").ok())
                    ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // The bound covers the whole test so far, so the burst has to take up the connection left idle
    // by the sequential calls: opening four new ones would make five.
    EXPECT_LE(server.accepted(), kThreads);
    const int after_burst = server.accepted();

    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.del(server.url("/seq"), {}).ok());
    EXPECT_EQ(server.accepted(), after_burst);
    // 5 GETs, 4 × 10 POSTs and 5 DELETEs, so no request was lost or sent twice.
    EXPECT_EQ(server.requests().size(), 50u);
}

TEST(HttpClient, IgnoresProxyEnvironmentVariables) {
    HttpServer server([](const RawRequest&) { return ok("direct"); });
    const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    for (const char* name : names)
        ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpClient client;
    auto result = client.get(server.url("/"), {});
    // Cleared before the first ASSERT, which would otherwise return early and leave the proxy
    // settings in place for later tests in this process.
    for (const char* name : names)
        ::unsetenv(name);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->body, "direct");
    // A request meant for an HTTP proxy would carry the absolute URL as its target instead of "/".
    EXPECT_EQ(server.last().target, "/");
}

TEST(HttpClient, RefusesAnswersOverTheBodyLimit) {
    HttpServer server([](const RawRequest& request) {
        // One byte over the limit for "/big" and exactly the limit otherwise, which pins the limit
        // as inclusive.
        return ok(std::string(request.target == "/big" ? 4097 : 4096, 'x'));
    });
    HttpOptions small;
    small.max_body_bytes = 4096;
    HttpClient client(small);
    auto fits = client.get(server.url("/fits"), {});
    ASSERT_TRUE(fits.ok()) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 4096u);
    auto big = client.get(server.url("/big"), {});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(big.error().message,
              fmt::format("The answer from {} is larger than 4096 bytes", server.url("/big")));
    // The client goes on serving.
    EXPECT_TRUE(client.get(server.url("/fits"), {}).ok());
    // The default limit is 16 × 1,048,576 = 16,777,216 bytes.
    EXPECT_EQ(HttpOptions{}.max_body_bytes, 16u << 20);
}

TEST(HttpClient, NeverFollowsHttpsToPlainHttp) {
    HttpServer plain([](const RawRequest&) { return ok("in the clear"); });
    HttpServer secure(
        [&](const RawRequest&) {
            return http_response(302, {{"Location", plain.url("/landed")}}, "");
        },
        true);
    // Trusting the test CA lets the TLS request itself succeed. Without it the call would fail on
    // the certificate and say nothing about the redirect.
    HttpClient client({.extra_ca_file = test_pki().ca_file});
    auto result = client.get(secure.url("/login"), {});
    EXPECT_FALSE(result.ok());
    // A failed result alone could come after the plain server had been contacted; the empty list
    // shows that it received no request.
    EXPECT_TRUE(plain.requests().empty());
    // Plain HTTP on this machine (the simulators) may still redirect.
    HttpServer hop([&](const RawRequest&) {
        return http_response(302, {{"Location", plain.url("/")}}, "");
    });
    auto local = client.get(hop.url("/"), {});
    ASSERT_TRUE(local.ok()) << local.error().message;
    EXPECT_EQ(local->body, "in the clear");
}

TEST(HttpClient, VerifiesTlsCertificates) {
    HttpServer server([](const RawRequest&) { return ok("secure"); }, true);
    {
        HttpClient trusting({.extra_ca_file = test_pki().ca_file});
        for (int i = 0; i < 3; ++i) {
            auto result = trusting.get(server.url("/"), {});
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result->body, "secure");
        }
        auto by_name = trusting.get(fmt::format("https://localhost:{}/", server.port()), {});
        EXPECT_TRUE(by_name.ok()) << by_name.error().message;
        EXPECT_EQ(server.accepted(), 2); // one connection per host name, each reused
    }
    // Has no extra CA file, so the test CA that signed the server's certificate is unknown to it.
    HttpClient system_store;
    auto refused = system_store.get(server.url("/"), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Transport);

    HttpClient other({.extra_ca_file = other_ca_file()});
    EXPECT_FALSE(other.get(server.url("/"), {}).ok());

    // An unreadable CA file fails the request with its own message instead of falling back to the
    // system store.
    HttpClient missing_file({.extra_ca_file = "/nonexistent/ca.pem"});
    auto unusable = missing_file.get(server.url("/"), {});
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(unusable.error().message, "Failed to load CA file /nonexistent/ca.pem");
    // Three requests by address and one by name. The refused clients may have opened connections,
    // but none got as far as sending a request.
    EXPECT_EQ(server.requests().size(), 4u);
}

// A secret body (the login's) is read by curl from the caller's buffer: it arrives whole, and
// again whole when the reused connection dies before the answer and curl retries on a fresh one.
TEST(HttpClient, SecretBodyArrivesWholeAndAgainOnARetry) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    TestServer server([&](Conn& conn) {
        while (auto request = read_request(conn)) {
            if (request->target == "/login") {
                std::lock_guard lock(mutex);
                bodies.push_back(request->body);
                // The body is recorded before the connection is dropped, so the first attempt
                // counts as received even though the client sees no answer.
                if (bodies.size() == 1)
                    return; // the first one dies unanswered
            }
            conn.write(http_response(200, {}, "ok"));
        }
    });
    HttpClient client;
    // Puts a connection in the pool first. libcurl repeats a request by itself only when a reused
    // connection dies, so without this call the login would simply fail.
    ASSERT_TRUE(client.get(server.url("http", "/warm"), {}).ok());
    // The raw string holds a JSON-escaped quote, so a body that was escaped again or cut at the
    // quote would not match.
    const std::string body = R"({"password":"p\"w","username":"trader"})";
    // Passes a copy, which leaves `body` intact for the comparison below.
    auto login = client.post_secret(server.url("http", "/login"), {}, std::string(body));
    ASSERT_TRUE(login.ok()) << login.error().message;
    std::lock_guard lock(mutex);
    EXPECT_EQ(bodies, (std::vector<std::string>{body, body}));
}

// An order must never reach the platform twice. The server answers everything but the order,
// which it reads and then meets with a close or with silence. libcurl would send a request
// again on a fresh connection when a reused one dies before the answer; an at-most-once one
// fails instead, and says that it may have arrived.
TEST(HttpClient, AtMostOnceRequestIsNeverSentAgain) {
    struct Case {
        const char* name;
        bool answer_by_closing; // else never answer
        bool is_delete;
    };
    for (Case c :
         {Case{"close after the request", true, false}, Case{"close after a DELETE", true, true},
          Case{"no answer at all", false, false}}) {
        SCOPED_TRACE(c.name);
        // Fresh for each case and declared before the server, so both outlive the handler that
        // refers to them.
        std::atomic<int> seen{0};
        std::atomic<bool> done{false};
        TestServer server([&](Conn& conn) {
            while (auto request = read_request(conn)) {
                if (request->target != "/order") {
                    conn.write(http_response(200, {}, "ok"));
                    continue;
                }
                ++seen;
                // In the silent case the connection stays open until the test sets `done`, so the
                // client's own two-second limit has to end the call.
                if (!c.answer_by_closing)
                    while (!done)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return;
            }
        });
        HttpClient client;
        // Makes the order travel on a reused connection, the situation in which libcurl would
        // otherwise send it again.
        ASSERT_TRUE(client.get(server.url("http", "/warm"), {}).ok());
        auto sent = c.is_delete
                        ? client.del_once(server.url("http", "/order"), {}, std::chrono::seconds(2))
                        : client.post_once(server.url("http", "/order"), {}, "{\"qty\":1}",
                                           std::chrono::seconds(2));
        // Releases a waiting handler before any ASSERT can leave the loop body and start
        // destroying the server.
        done = true;
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().kind, HttpError::Kind::Transport);
        EXPECT_TRUE(sent.error().may_have_arrived) << sent.error().message;
        // Exactly one: the order did reach the server, which is why `may_have_arrived` must be
        // true, and it was not repeated.
        EXPECT_EQ(seen, 1);
    }
    // Nothing listening: nothing can have arrived.
    HttpClient client;
    // The connection is refused before a byte of the order is sent, so this failure can be told
    // apart from the ambiguous ones above.
    auto refused = client.post_once("http://127.0.0.1:9/order", {}, "", std::chrono::seconds(2));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().may_have_arrived);
}
