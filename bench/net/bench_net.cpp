// Transport figures on loopback: an HTTP POST on a warm keep-alive connection against one that
// opens a new connection each time (plain and TLS), and WebSocket messages read per second.
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "test_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace brisklot::net;
using namespace brisklot::net::test;

namespace {

const std::string kOrder =
    R"({"account":"D1","orderCode":"x-1","type":"LIMIT","instrument":"AAPL",)"
    R"("quantity":100,"positionEffect":"OPENING","side":"BUY","limitPrice":187.25,)"
    R"("tif":"DAY"})";

// Answers request after request on one connection until the client closes it, which is what lets a
// kept connection be used again.
TestServer http_server(bool tls) {
    return TestServer(
        [](Conn& conn) {
            while (auto head = conn.read_until("\r\n\r\n")) {
                // 16 is the length of "Content-Length: ". The body has to be consumed before the
                // reply, or its bytes would be taken for the start of the next request's head.
                auto at = head->find("Content-Length: ");
                if (at != std::string::npos && !conn.read_exact(std::stoul(head->substr(at + 16))))
                    return;
                // The declared length of 2 matches "{}", so the client knows where the reply ends
                // without the connection being closed.
                if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"))
                    return;
            }
        },
        tls);
}

const Headers kHeaders = {{"Content-Type", "application/json; charset=UTF-8"},
                          {"Accept", "*/*"},
                          {"Accept-Encoding", "gzip, deflate, br, zstd"},
                          {"X-CSRF-Token", "token"},
                          {"Cookie", "JSESSIONID=abc; DXTFID=def"}};

void post(benchmark::State& state, bool tls, bool warm) {
    TestServer server = http_server(tls);
    HttpOptions options;
    // The server's certificate comes from the test's own authority, which the client has to be
    // told to accept.
    if (tls)
        options.extra_ca_file = test_pki().ca_file;
    const std::string url = server.url(tls ? "https" : "http", "/api/orders/single");
    // Without idle handles every request opens a new connection (TCP, and TLS with a shared
    // session cache and trust store): the cost a warm session avoids.
    if (!warm)
        options.max_idle_handles = 0;
    HttpClient client(options);
    for (auto _ : state) {
        auto result = client.post(url, kHeaders, kOrder);
        benchmark::DoNotOptimize(result);
    }
    // Connections the server accepted, to check against the iterations that a warm run reused its
    // connection and a cold one did not.
    state.counters["connections"] = server.accepted();
}

void BM_HttpPostWarm(benchmark::State& state) {
    post(state, false, true);
}
void BM_HttpPostNewConnection(benchmark::State& state) {
    post(state, false, false);
}
void BM_HttpsPostWarm(benchmark::State& state) {
    post(state, true, true);
}
void BM_HttpsPostNewConnection(benchmark::State& state) {
    post(state, true, false);
}
BENCHMARK(BM_HttpPostWarm)->UseRealTime();
BENCHMARK(BM_HttpPostNewConnection)->UseRealTime();
BENCHMARK(BM_HttpsPostWarm)->UseRealTime();
BENCHMARK(BM_HttpsPostNewConnection)->UseRealTime();

// A server that streams size-tracked quote frames as fast as the client takes them.
void BM_WebSocketReadQuotes(benchmark::State& state) {
    std::string payload =
        R"(83|{"type":"QUOTE","accountId":null,"body":[{"symbol":"AAPL",)"
        R"("bid":187.24,"ask":187.26,"markPrice":187.25,"date":1765700000000}]}|)";
    // First byte of a WebSocket frame: the final-fragment bit and opcode 1, text.
    std::string frame = "\x81";
    if (payload.size() < 126) {
        frame.push_back(char(payload.size()));
    } else {
        // Lengths from 126 to 65535 are sent as the marker 126 and two bytes, high byte first.
        // This payload has 130 bytes, so the header ends in 126, 0, 130. The mask bit stays clear,
        // as it must in frames from a server.
        frame.push_back(char(126));
        frame.push_back(char(payload.size() >> 8));
        frame.push_back(char(payload.size() & 0xFF));
    }
    frame += payload;
    std::string blob;
    // 256 frames go out per write, about 34 kB, so that the server's own calls weigh little in the
    // figure.
    for (int i = 0; i < 256; ++i)
        blob += frame;
    TestServer server([&](Conn& conn) {
        auto head = conn.read_until("\r\n\r\n");
        if (!head)
            return;
        // 19 is the length of "Sec-WebSocket-Key: ". The accept value in the reply is derived from
        // this key, and a client refuses the handshake if it does not match.
        auto at = head->find("Sec-WebSocket-Key: ") + 19;
        std::string key = head->substr(at, head->find("\r\n", at) - at);
        conn.write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                               websocket_accept_for(key)));
        // All the work is in the condition: the same block is sent again until the write fails, as
        // it does once the client has gone.
        while (conn.write(blob)) {
        }
    });
    auto ws = WebSocket::connect({server.url("ws", "/client/connector"), {}, {}});
    if (!ws.ok()) {
        state.SkipWithError(ws.error().message.c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The time limit turns a stalled stream into an error instead of a hang.
        auto message = ws->read(std::chrono::seconds(5));
        if (!message.ok()) {
            state.SkipWithError(message.error().message.c_str());
            break;
        }
        // Message data only, without the frame headers.
        bytes += message->data.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(bytes));
    (void)ws->close();
}
BENCHMARK(BM_WebSocketReadQuotes)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
