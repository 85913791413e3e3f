// The push channel against a hand-written WebSocket peer, for what a well-behaved platform never
// sends: binary frames, a frame that stops half-way and resumes later, a connection dropped
// without a close frame, an upgrade refused, and a platform that never sends ACCOUNTS.
#include "dxtrade/push_channel.hpp"
#include "net/websocket.hpp"

#include <arpa/inet.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace brisklot;
using namespace brisklot::dxtrade;
using namespace std::chrono_literals;

namespace {

// One-connection server: accepts, answers the upgrade (or refuses it), then runs `script`.
class RawPeer {
public:
    // The socket is bound and listening before the constructor returns, so base() can be used at
    // once, and a client that connects before the thread reaches accept() waits in the backlog.
    explicit RawPeer(std::function<void(RawPeer&)> script, bool accept_upgrade = true)
        : m_script(std::move(script)), m_accept(accept_upgrade) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listen, 1);
        socklen_t len = sizeof addr;
        // The zeroed address asked for port 0, so the kernel picked a free port; it has to be read
        // back here for base() to name it.
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started last, because run() reads the members set above from the new thread.
        m_thread = std::thread([this] { run(); });
    }
    // Joins before closing, since the script still uses m_conn until it returns. The join waits
    // for the whole script, and for a first client if none has connected.
    ~RawPeer() {
        if (m_thread.joinable())
            m_thread.join();
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }

    // Lets a test read what the script wrote through its captures: once the thread has ended,
    // there is no race. The destructor then finds nothing left to join.
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Filled by the peer's thread without a lock, so read it only after the opening has returned;
    // by then run() has stopped appending.
    const std::string& upgrade_request() const { return m_request; }

    // Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would end the test process; an error quietly
    // stops the sending.
    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Builds one complete, unmasked frame, as a server sends it: 0x80 marks the final fragment, so
    // opcode 1 gives 0x81. The length takes one byte below 126, else a marker and a big-endian
    // count: 300 bytes become 126, 0x01, 0x2C.
    static std::string frame(int opcode, const std::string& payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            f += static_cast<char>(payload.size());
        } else if (payload.size() < 65536) {
            f += static_cast<char>(126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        } else {
            f += static_cast<char>(127);
            for (int i = 7; i >= 0; --i)
                f += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
        }
        return f + payload;
    }
    void text(const std::string& payload) { send_raw(frame(1, payload)); }
    void binary(const std::string& payload) { send_raw(frame(2, payload)); }
    // Ends the connection in both directions but keeps the descriptor, which the destructor
    // closes.
    void drop() { shutdown(m_conn, SHUT_RDWR); }
    // Up to `count` bytes from the client, waiting at most `wait`.
    std::string receive(std::size_t count, std::chrono::milliseconds wait) {
        // The time-out is split into seconds and microseconds: 1500 ms becomes 1 and 500000. A
        // wait of zero would mean no time-out at all.
        timeval tv{};
        tv.tv_sec = static_cast<long>(wait.count() / 1000);
        tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
        setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out(count, '\0');
        // MSG_WAITALL holds out for the full count, but a time-out or an ended connection can
        // still give fewer bytes. The resize keeps what came, and an error gives an empty string.
        ssize_t n = recv(m_conn, out.data(), count, MSG_WAITALL);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    void run() {
        m_conn = accept(m_listen, nullptr, nullptr);
        if (m_conn < 0)
            return;
        char buf[4096];
        // The request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers.
        while (m_request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(m_conn, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            m_request.append(buf, static_cast<std::size_t>(n));
        }
        // A refused client gets a plain HTTP answer and the script never runs.
        if (!m_accept) {
            send_raw("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            drop();
            return;
        }
        std::string key;
        auto at = m_request.find("Sec-WebSocket-Key: ");
        // 19 is the length of the header name with its colon and space; 24 is the base64 length of
        // the 16-byte key.
        if (at != std::string::npos)
            key = m_request.substr(at + 19, 24);
        send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Accept: " +
                 net::websocket_accept_for(key) + "\r\n\r\n");
        m_script(*this);
    }

    std::function<void(RawPeer&)> m_script;
    bool m_accept;
    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

// The heartbeat is far shorter than the 500 ms pause in the split-frame test, so several beats
// fall due while the frame is incomplete.
PushTimings fast() {
    PushTimings t;
    t.open_read_timeout = 200ms;
    t.phase_one = 1000ms;
    t.phase_two = 200ms;
    t.heartbeat = 100ms;
    return t;
}

const std::string kAccounts =
    R"(36|0f8fad5b-d9cb-469f-a165-70867728950e|90|{"type":"ACCOUNTS","body":{"currentAccount":{"id":"P1","paperMoney":true},"availableAccounts":[{"id":"P1"}]}}|)";

} // namespace

TEST(PushRaw, ReaderSurvivesBinaryAndSplitFramesAndEndsOnDrop) {
    std::promise<void> started;
    auto started_future = started.get_future();
    RawPeer peer([&](RawPeer& p) {
        p.text(kAccounts);
        started_future.wait(); // the reader runs from here on
        // The explicit length is needed because the first byte is NUL; without it the string would
        // be empty.
        p.binary(std::string("\x00\xFF{\"type\":\"TRADE\"}", 17));
        p.text(R"({"type":"TRADE","body":[{"symbol":"ONE","last":1}]})");
        std::string split =
            RawPeer::frame(1, R"({"type":"TRADE","body":[{"symbol":"TWO","last":2}]})");
        // The payload is under 126 bytes, so the header takes two bytes and the cut falls eight
        // bytes into the JSON.
        p.send_raw(split.substr(0, 10));
        std::this_thread::sleep_for(500ms); // several read time-outs mid-frame
        p.send_raw(split.substr(10));
        std::this_thread::sleep_for(100ms);
        p.drop(); // no close frame
    });
    auto opened = open_push_channel(peer.base(), "a=1", fast());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->tracking_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(opened->state.current_account);
    EXPECT_EQ(opened->state.current_account->id, "P1");
    EXPECT_TRUE(opened->state.connected);

    auto feed = std::move(*opened->stream).start();
    ASSERT_TRUE(feed);
    // Releases the script only after start(), so the trades reach a running reader and are not
    // taken in by the opening.
    started.set_value();

    std::vector<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        RecvStatus status;
        auto u = feed->updates.recv_for(5s, status);
        if (status == RecvStatus::Closed)
            break;
        if (!u)
            continue;
        // A run of heartbeats is kept as one "beat", and those before the first price are dropped:
        // ONE, beat, beat, beat, TWO is recorded as ONE, beat, TWO.
        if (auto* price = std::get_if<update::PriceUpdate>(&*u))
            seen.push_back(price->quote.symbol);
        else if (std::holds_alternative<update::Heartbeat>(*u) && !seen.empty() &&
                 seen.back() != "beat")
            seen.push_back("beat");
    }
    // ONE, heartbeats while TWO was half-received, then TWO; then the stream ended.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "ONE");
    EXPECT_EQ(seen[1], "beat");
    EXPECT_EQ(seen[2], "TWO");
}

TEST(PushRaw, NoAccountsStillOpensWithWhatArrived) {
    RawPeer peer([](RawPeer& p) {
        p.text(R"(36|0f8fad5b-d9cb-469f-a165-70867728950e|)");
        p.text(R"({"type":"TRADE","body":[{"symbol":"X","last":3}]})");
        std::this_thread::sleep_for(1500ms);
    });
    auto opened = open_push_channel(peer.base(), "", fast());
    ASSERT_TRUE(opened.ok());
    EXPECT_FALSE(opened->state.current_account);
    EXPECT_TRUE(opened->state.connected);
    EXPECT_EQ(opened->state.status, "Connected");
    EXPECT_EQ(opened->state.prices.at("X").last, 3.0);
    EXPECT_EQ(opened->tracking_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The upgrade request: exact headers in order, nothing else.
    const std::string& req = peer.upgrade_request();
    // rfind from position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(
        req.rfind("GET /client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=", 0),
        0u);
    auto host = req.find("\r\nHost: 127.0.0.1:");
    auto cookie = req.find("\r\nCookie:");
    auto origin = req.find("\r\nOrigin: " + peer.base() + "\r\n");
    auto connection = req.find("\r\nConnection: Upgrade\r\n");
    ASSERT_NE(host, std::string::npos);
    ASSERT_NE(cookie, std::string::npos) << req;
    ASSERT_NE(origin, std::string::npos);
    ASSERT_NE(connection, std::string::npos);
    // Each search text begins with a line break, so the offsets compare whole header lines. The
    // Cookie line is expected even though the cookie passed in is empty.
    EXPECT_LT(host, cookie);
    EXPECT_LT(cookie, origin);
    EXPECT_LT(origin, connection);
    EXPECT_EQ(req.find("User-Agent"), std::string::npos);
    EXPECT_EQ(req.find("X-CSRF"), std::string::npos);
    // Close of an unstarted channel sends a close frame without status.
    EXPECT_TRUE(close_push_channel(*opened->stream).ok());
}

TEST(PushRaw, OpeningFailuresAreWebSocketErrors) {
    RawPeer refusing([](RawPeer&) {}, false);
    auto refused = open_push_channel(refusing.base(), "", fast());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), BrokerError::Kind::WebSocket);

    auto bad_header = open_push_channel("http://127.0.0.1:1", "bad\r\nInjected: 1", fast());
    ASSERT_FALSE(bad_header.ok());
    EXPECT_EQ(bad_header.error().kind(), BrokerError::Kind::WebSocket);
    // The prefix shows that the line break in the cookie was turned down while building the
    // request, and not by a failed connection to the same address.
    EXPECT_EQ(
        bad_header.error().display().rfind("WebSocket error: Failed to build WS request: ", 0), 0u);

    auto nobody = open_push_channel("http://127.0.0.1:1", "", fast());
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().kind(), BrokerError::Kind::WebSocket);
}

TEST(PushRaw, DroppedReceiverStopsTheReaderWithACloseFrame) {
    std::promise<void> started;
    auto started_future = started.get_future();
    // Declared before the peer so that it outlives the thread that writes to it.
    std::string close_frame;
    RawPeer peer([&](RawPeer& p) {
        p.text(kAccounts);
        started_future.wait();
        // The receiver is gone: the reader stops at its next heartbeat and sends a close frame
        // without status code (masked, empty payload: 6 bytes).
        close_frame = p.receive(6, 10s);
    });
    auto opened = open_push_channel(peer.base(), "", fast());
    ASSERT_TRUE(opened.ok());
    {
        auto feed = std::move(*opened->stream).start();
        ASSERT_TRUE(feed);
    } // receiver dropped
    started.set_value();
    // close_frame may be read only after the script has returned.
    peer.join();
    ASSERT_EQ(close_frame.size(), 6u);
    // 0x88 is the final-fragment bit with opcode 8, close; 0x80 is the mask bit with length 0. The
    // other four bytes are the masking key.
    EXPECT_EQ(static_cast<unsigned char>(close_frame[0]), 0x88);
    EXPECT_EQ(static_cast<unsigned char>(close_frame[1]), 0x80);
}
