// WebSocket client against scripted servers on 127.0.0.1 (plain and TLS): the exact upgrade
// bytes, message kinds and fragments, pings, close frames, per-read time-outs that keep partial
// frames, size limits, protocol violations, refused upgrades and certificate trust.
#include "net/websocket.hpp"
#include "test_server.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace brisklot::net;
using namespace brisklot::net::test;
using namespace std::chrono_literals;

namespace {

// A one-shot flag the test and a server thread wait on.
class Signal {
public:
    // Setting the flag under the mutex means a waiter cannot miss it between its check and its
    // sleep. Notifying while still holding the lock keeps the waiter from returning, and perhaps
    // destroying the signal, before notify_all is done.
    void set() {
        std::lock_guard guard(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    // Returns at once if the flag is already set, so it does not matter which side arrives first.
    // There is no time limit: a test that fails to call set leaves the waiter blocked.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// Builds an unmasked frame, as a server sends it. The first byte is taken as is (0x80 final, 0x70
// reserved bits, low four bits opcode), so tests can also make invalid frames. Lengths use the
// shortest form: 300 is 0x012C and becomes 7E 01 2C.
std::string frame(std::uint8_t first_byte, std::string_view payload) {
    std::string out(1, char(first_byte));
    if (payload.size() < 126) {
        out.push_back(char(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(char(126));
        out.push_back(char(payload.size() >> 8));
        out.push_back(char(payload.size() & 0xFF));
    } else {
        out.push_back(char(127));
        // Writes the 64-bit length with the highest byte first; 70,000 is 0x11170 and becomes five
        // zero bytes, then 01 11 70.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(char((std::uint64_t(payload.size()) >> shift) & 0xFF));
    }
    return out + std::string(payload);
}
// 0x81 is the final bit plus opcode 1, a whole text message in one frame.
std::string text(std::string_view payload) {
    return frame(0x81, payload);
}

// One frame as the client sent it, with the payload already unmasked. masked is kept so tests can
// check that the client did mask it.
struct ClientFrame {
    bool fin = false;
    int opcode = -1;
    bool masked = false;
    std::string payload;
};

// Reads a single frame and does not join fragments. It returns nullopt when the stream ends before
// a two-byte header, which is how a loop over frames finishes.
std::optional<ClientFrame> read_client_frame(Conn& conn) {
    auto head = conn.read_exact(2);
    if (!head)
        return std::nullopt;
    ClientFrame out;
    out.fin = (*head)[0] & 0x80;
    out.opcode = (*head)[0] & 0x0F;
    out.masked = (*head)[1] & 0x80;
    // The values 126 and 127 are not lengths but announce a 2-byte or 8-byte length that follows.
    // For 7E 01 2C the loop below computes (1 << 8) | 0x2C = 300.
    std::uint64_t length = (*head)[1] & 0x7F;
    if (length >= 126) {
        auto ext = conn.read_exact(length == 126 ? 2 : 8);
        length = 0;
        // The cast to an unsigned byte matters where char is signed: a byte such as 0xC8 would
        // otherwise be extended with one bits and spoil the upper part of the length.
        for (char c : *ext)
            length = (length << 8) | std::uint8_t(c);
    }
    // An all-zero mask stands in for an unmasked frame, since XOR with zero leaves the payload as
    // it was.
    std::string mask = out.masked ? *conn.read_exact(4) : std::string(4, '\0');
    out.payload = *conn.read_exact(length);
    for (std::size_t i = 0; i < out.payload.size(); ++i)
        out.payload[i] = char(out.payload[i] ^ mask[i % 4]);
    return out;
}

// Case-sensitive, and expects exactly one space after the colon. Searching from the preceding line
// break keeps the name from matching inside another header or value. A missing header and an empty
// one both give an empty string.
std::string header_value(std::string_view head, std::string_view name) {
    auto at = head.find(fmt::format("\r\n{}: ", name));
    if (at == std::string_view::npos)
        return {};
    // The 4 covers the line break before the name and the ": " after it. For "\r\nHost: a" found
    // at 0, the value starts at 0 + 4 + 4 = 8.
    at += name.size() + 4;
    return std::string(head.substr(at, head.find("\r\n", at) - at));
}

// Reads the upgrade request, answers 101 and hands over to `script`.
struct WsServer {
    using Script = std::function<void(Conn&)>;
    // Wraps the script in a handler that completes the upgrade first, so a script starts where the
    // first frame would. A connection that ends before its request is complete is neither recorded
    // nor scripted.
    WsServer(Script script, bool tls = false)
        : m_script(std::move(script)), m_tls(tls),
          m_server(
              [this](Conn& conn) {
                  auto head = conn.read_until("\r\n\r\n");
                  if (!head)
                      return;
                  {
                      // Recorded before the 101 reply is written, so once a client's connect has
                      // succeeded its request is sure to be in heads().
                      std::lock_guard guard(m_mutex);
                      m_heads.push_back(*head);
                  }
                  std::string key = header_value(*head, "Sec-WebSocket-Key");
                  conn.write(fmt::format("HTTP/1.1 101 Switching Protocols\r\n"
                                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: {}\r\n\r\n",
                                         websocket_accept_for(key)));
                  m_script(conn);
              },
              tls) {}
    std::string url(std::string_view path = "/") const {
        return fmt::format("{}://127.0.0.1:{}{}", m_tls ? "wss" : "ws", m_server.port(), path);
    }
    // Returns a copy under the lock, because connection threads may append while the test is
    // looking at it.
    std::vector<std::string> heads() {
        std::lock_guard guard(m_mutex);
        return m_heads;
    }

    Script m_script;
    bool m_tls = false;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;
    // Must stay the last member. Its threads use the members above, so it has to be built after
    // them and destroyed before them; its destructor joins those threads.
    TestServer m_server;
};

// For tests where connecting is only the setup: a failure becomes an exception, which the test
// framework reports as a failed test with the client's message.
WebSocket open(const std::string& url, WsOptions options = {}) {
    auto ws = WebSocket::connect({url, {}, {}}, std::move(options));
    if (!ws.ok())
        throw std::runtime_error(ws.error().message);
    return std::move(ws).value();
}

} // namespace

// Compares the whole request as one string, so a missing, additional or reordered header fails.
// The random key is read from the request itself and checked separately.
TEST(WebSocket, SendsExactlyTheUpgradeHeadersInOrder) {
    WsServer server([](Conn& conn) { conn.write(text("hello")); });
    const std::string path = "/client/connector?X-Atmosphere-tracking-id=0&X-atmo-protocol=true";
    const std::string host = fmt::format("127.0.0.1:{}", server.m_server.port());
    WsRequest request{
        server.url(path), host, {{"Cookie", "a=1; b=2"}, {"Origin", "http://" + host}}};
    std::set<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        auto ws = WebSocket::connect(request);
        ASSERT_TRUE(ws.ok()) << ws.error().message;
        // Connections are made one after another, so the request of round i is at index i.
        std::string head = server.heads().at(i);
        std::string key = header_value(head, "Sec-WebSocket-Key");
        EXPECT_EQ(head, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nCookie: a=1; b=2\r\nOrigin: "
                                    "http://{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                                    path, host, host, key));
        // The client's own record of its request must equal what the server received.
        EXPECT_EQ(ws->request_bytes(), head);
        // A 16-byte key takes six base64 groups of four characters, hence 24.
        ASSERT_EQ(key.size(), 24u);
        unsigned char raw[24];
        // EVP_DecodeBlock counts padding as zero bytes, so it reports 24 / 4 * 3 = 18 rather than
        // 16.
        EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18)
            << "16 bytes and two padding characters";
        EXPECT_TRUE(key.ends_with("=="));
        // A set drops duplicates, so a key used twice would leave only one entry for the size
        // check after the loop.
        keys.insert(key);
        auto message = ws->read(5s);
        ASSERT_TRUE(message.ok()) << message.error().message;
        EXPECT_EQ(message->kind, WsMessage::Kind::Text);
        EXPECT_EQ(message->data, "hello");
    }
    EXPECT_EQ(keys.size(), 2u) << "a fresh key for every connection";

    // An empty cookie value is still sent, and the Host defaults to the URL's authority.
    auto ws = WebSocket::connect({server.url("/x"), {}, {{"Cookie", ""}}});
    ASSERT_TRUE(ws.ok());
    // This is the third connection, hence index 2. Only the beginning is compared because the key
    // at the end is random; Connection following straight after Cookie also shows that no other
    // header was added.
    EXPECT_TRUE(server.heads().at(2).starts_with(
        fmt::format("GET /x HTTP/1.1\r\nHost: {}\r\nCookie: \r\nConnection: Upgrade\r\n", host)));
}

// Control frames may arrive between the fragments of a message. The client has to answer them
// without disturbing the message it is putting together.
TEST(WebSocket, AnswersPingsAndAssemblesFragmentedAndBinaryMessages) {
    // Declared before the server so that it outlives the handler thread which fulfils it: locals
    // are destroyed in reverse order, and the server's destructor joins that thread.
    std::promise<std::vector<ClientFrame>> received;
    WsServer server([&](Conn& conn) {
        // 0x01 opens a text message without the final bit, 0x00 continues it and 0x80 ends it,
        // giving "ab" + "cd" + "ef". In between come two pings (0x89) and a pong nobody asked for
        // (0x8A). The binary payload needs its explicit length because it starts with a zero byte.
        conn.write(frame(0x89, "p1") + frame(0x01, "ab") + frame(0x89, "p2") + frame(0x8A, "x") +
                   frame(0x00, "cd") + frame(0x80, "ef") + frame(0x82, std::string("\0\1\2", 3)) +
                   text(std::string(70'000, 'z')) + text(""));
        std::vector<ClientFrame> frames;
        for (int i = 0; i < 2; ++i)
            frames.push_back(*read_client_frame(conn));
        received.set_value(frames);
    });
    WebSocket ws = open(server.url());
    auto first = ws.read(5s);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->kind, WsMessage::Kind::Text);
    // One read returns the joined message; the pings and the pong do not show up as results of
    // their own.
    EXPECT_EQ(first->data, "abcdef");
    auto binary = ws.read(5s);
    ASSERT_TRUE(binary.ok());
    EXPECT_EQ(binary->kind, WsMessage::Kind::Binary);
    EXPECT_EQ(binary->data, std::string("\0\1\2", 3));
    auto big = ws.read(5s);
    ASSERT_TRUE(big.ok());
    // 70,000 bytes is above 65,535, so this frame arrives with the 8-byte length.
    EXPECT_EQ(big->data, std::string(70'000, 'z'));
    // A message with no payload is still delivered as a message, not skipped or taken for the end
    // of the stream.
    auto empty = ws.read(5s);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->data, "");

    auto pongs = received.get_future().get();
    // A pong must repeat the payload of its ping, and the two must come in the order of the pings:
    // "p1", then "p2".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pongs[i].opcode, 0xA);
        EXPECT_TRUE(pongs[i].fin);
        EXPECT_TRUE(pongs[i].masked);
        EXPECT_EQ(pongs[i].payload, fmt::format("p{}", i + 1));
    }
}

// Each payload goes out through send_text and is decoded by read_client_frame. A wrong length or
// mask would shift or garble the bytes and show up in the payload comparison.
TEST(WebSocket, SendsMaskedTextFramesOfEveryLengthEncoding) {
    std::promise<std::vector<ClientFrame>> received;
    WsServer server([&](Conn& conn) {
        std::vector<ClientFrame> frames;
        for (int i = 0; i < 4; ++i)
            frames.push_back(*read_client_frame(conn));
        received.set_value(frames);
    });
    WebSocket ws = open(server.url());
    // Lengths 0 and 2 fit the 7-bit form, 300 needs the 2-byte form and 70,000 the 8-byte form.
    const std::vector<std::string> payloads = {"", "hi", std::string(300, 'a'),
                                               std::string(70'000, 'b')};
    for (const auto& payload : payloads)
        ASSERT_TRUE(ws.send_text(payload).ok());
    // Blocks until the server has decoded all four frames, so the checks below do not race with
    // the connection thread.
    auto frames = received.get_future().get();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, 0x1);
        EXPECT_TRUE(frames[i].fin);
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].payload, payloads[i]);
    }
}

// Covers both directions of the closing handshake. In each, the client's close frame has an empty
// payload.
TEST(WebSocket, CloseFramesCarryNoStatusCode) {
    // Peer closes: the client answers with an empty close frame and reports the peer's code.
    std::promise<ClientFrame> answer;
    WsServer closing([&](Conn& conn) {
        // The first two payload bytes are the status code, highest byte first: 0x03E8 is 1000. The
        // reason text is a separate literal because a "b" directly after \xe8 would be read as
        // another hex digit.
        conn.write(frame(0x88, std::string("\x03\xe8", 2) + "bye"));
        answer.set_value(*read_client_frame(conn));
    });
    WebSocket ws = open(closing.url());
    auto result = ws.read(5s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WsError::Kind::Closed);
    EXPECT_EQ(result.error().close_code, 1000);
    EXPECT_EQ(result.error().close_reason, "bye");
    ClientFrame reply = answer.get_future().get();
    EXPECT_EQ(reply.opcode, 0x8);
    EXPECT_TRUE(reply.masked);
    // The code 1000 is reported to the caller but not echoed to the peer.
    EXPECT_EQ(reply.payload, "");
    EXPECT_EQ(ws.read(1s).error().kind, WsError::Kind::Closed) << "stays closed";
    EXPECT_TRUE(ws.close().ok()) << "close after the peer's close sends nothing more";

    // Client closes first.
    std::promise<std::vector<ClientFrame>> frames;
    WsServer listening([&](Conn& conn) {
        std::vector<ClientFrame> got;
        // Collects until the stream ends, so a second close frame or the late text would be caught
        // as well.
        while (auto f = read_client_frame(conn))
            got.push_back(*f);
        frames.set_value(got);
    });
    {
        // The inner scope destroys the client before the frames are fetched, since the server's
        // loop finishes only when the connection ends.
        WebSocket client = open(listening.url());
        EXPECT_TRUE(client.close().ok());
        // Closing twice succeeds, but sending after a close is an error; the count of one below
        // shows that neither put anything on the wire.
        EXPECT_TRUE(client.close().ok());
        EXPECT_FALSE(client.send_text("late").ok());
    }
    auto got = frames.get_future().get();
    ASSERT_EQ(got.size(), 1u) << "one close frame, nothing after it";
    EXPECT_EQ(got[0].opcode, 0x8);
    EXPECT_EQ(got[0].payload, "");
}

// The two signals tie each server write to a time-out the client has already seen, so the frame is
// split at known points and not by luck of timing.
TEST(WebSocket, ReadTimeOutKeepsThePartialFrameAndTheConnection) {
    Signal first_timeout, second_timeout;
    // 16 payload bytes behind a 2-byte header, 18 in all. The server sends 1 byte, then 6 (the
    // length byte and 5 of payload), then the remaining 11.
    const std::string message = text("{\"type\":\"QUOTE\"}");
    WsServer server([&](Conn& conn) {
        first_timeout.wait();
        conn.write(message.substr(0, 1)); // stop inside the frame header
        second_timeout.wait();
        conn.write(message.substr(1, 6)); // and again inside the payload
        conn.write(message.substr(7));
        // The client never sends this text, so the call blocks until the connection ends.
        // Returning earlier would make the server shut the socket down.
        conn.read_until("never"); // stay open until the client goes
    });
    WebSocket ws = open(server.url());
    // Nothing has been sent yet, because the server is still waiting for the first signal.
    auto silent = ws.read(50ms);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind, WsError::Kind::Timeout);
    first_timeout.set();
    // Whether or not the one byte has arrived yet, the frame is incomplete: time-out again.
    auto partial = ws.read(50ms);
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().kind, WsError::Kind::Timeout);
    second_timeout.set();
    // Succeeds only if the lone first byte was kept across the time-out. Had it been dropped, the
    // length byte 0x10 would be parsed as the start of a frame, with a reserved bit set.
    auto whole = ws.read(5s);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole->data, "{\"type\":\"QUOTE\"}");
}

// A time-out can be retried, but an end of stream inside a frame is final.
TEST(WebSocket, PeerThatStopsMidFrameGivesTimeoutsThenAnError) {
    Signal timed_out;
    WsServer server([&](Conn& conn) {
        // A 1000-byte payload has a 4-byte header, so these 500 bytes hold the header and 496
        // payload bytes; 504 never come.
        conn.write(text(std::string(1000, 'q')).substr(0, 500));
        // Holds back the end of the stream until the client has timed out, otherwise the first
        // read could already report it.
        timed_out.wait();
        conn.shutdown_write();
    });
    WebSocket ws = open(server.url());
    auto stalled = ws.read(100ms);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, WsError::Kind::Timeout);
    timed_out.set();
    auto broken = ws.read(5s);
    ASSERT_FALSE(broken.ok());
    // Ended and not Closed, because the peer went away without sending a close frame.
    EXPECT_EQ(broken.error().kind, WsError::Kind::Ended);
    // A later read repeats the error rather than waiting for its time limit.
    EXPECT_EQ(ws.read(1s).error().kind, WsError::Kind::Ended);
}

// Each case gets its own server and connection, since the failure makes the connection unusable
// for further reads.
TEST(WebSocket, RejectsOversizedMessagesAndProtocolViolations) {
    struct Case {
        std::string name;
        std::string bytes;
        WsError::Kind kind;
    };
    // Only the header is sent, so the client has to refuse on the announced length, without
    // waiting for the payload or setting memory aside for it. The explicit length 10 keeps the
    // zero bytes in the string.
    const std::string huge_header = std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);
    const std::string over_16mib =
        std::string("\x81\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10); // 16 MiB + 1
    // The fragment case adds 65,535 + 65,535 + 16,777,215 = 16,908,285 bytes. Its last frame alone
    // would be under 16,777,216, so the limit has to apply to the running total. In the masked
    // case 0x81 as second byte is the mask bit plus length 1, and 0xC1 is a text frame with a
    // reserved bit set.
    const Case cases[] = {
        {"2^40-byte frame header", huge_header, WsError::Kind::TooLarge},
        {"16 MiB + 1", over_16mib, WsError::Kind::TooLarge},
        {"fragments adding up past the limit",
         frame(0x01, std::string(0xFFFF, 'a')) + frame(0x00, std::string(0xFFFF, 'b')) +
             std::string("\x80\x7f\x00\x00\x00\x00\x00\xff\xff\xff", 10),
         WsError::Kind::TooLarge},
        {"masked server frame", std::string("\x81\x81\x01\x02\x03\x04\x61", 7),
         WsError::Kind::Protocol},
        {"reserved bit", frame(0xC1, "x"), WsError::Kind::Protocol},
        {"unknown data opcode", frame(0x83, "x"), WsError::Kind::Protocol},
        {"unknown control opcode", frame(0x8B, ""), WsError::Kind::Protocol},
        {"fragmented ping", frame(0x09, "x"), WsError::Kind::Protocol},
        {"ping longer than 125", frame(0x89, std::string(126, 'p')), WsError::Kind::Protocol},
        {"continuation without a message", frame(0x80, "x"), WsError::Kind::Protocol},
        {"new message inside a fragmented one", frame(0x01, "a") + text("b"),
         WsError::Kind::Protocol},
        {"one-byte close payload", frame(0x88, "x"), WsError::Kind::Protocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::optional<ClientFrame>> reply;
        WsServer server([&](Conn& conn) {
            conn.write(c.bytes);
            // Takes the first frame the client sends, or nullopt if the connection ends without
            // one.
            reply.set_value(read_client_frame(conn));
        });
        WebSocket ws = open(server.url());
        auto result = ws.read(5s);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        // No limit is set in this test, so the message must name the default, 16 * 1024 * 1024 =
        // 16777216.
        if (c.kind == WsError::Kind::TooLarge) {
            EXPECT_NE(result.error().message.find("limit of 16777216 bytes"), std::string::npos);
        }
        EXPECT_EQ(ws.read(1s).error().kind, c.kind) << "the failure sticks";
        // The owner then closes, as the push reader does when it stops.
        EXPECT_TRUE(ws.close().ok());
        auto sent = reply.get_future().get();
        // Even after a failed read, close must still put an empty close frame on the wire.
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->opcode, 0x8);
        EXPECT_EQ(sent->payload, "");
    }
}

// The limit is inclusive: 100 bytes pass and 101 fail. Both frames go out in one write, so the
// oversized one must not spoil the message before it.
TEST(WebSocket, SmallerMessageLimitIsHonoured) {
    WsServer server([](Conn& conn) {
        conn.write(text(std::string(100, 'a')) + text(std::string(101, 'b')));
        conn.read_until("never");
    });
    WsOptions options;
    options.max_message_size = 100;
    WebSocket ws = open(server.url(), options);
    auto fits = ws.read(5s);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->data.size(), 100u);
    auto over = ws.read(5s);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, WsError::Kind::TooLarge);
}

// Works down the stages of connecting: a bad reply is Handshake, no usable reply in time or no
// connection is Connect, and a request that cannot be sent as given is Request.
TEST(WebSocket, FailedOpeningsAreReportedByKind) {
    struct Case {
        std::string name;
        std::string reply; // what the server answers to the upgrade request
        WsError::Kind kind;
        // The exact message expected, or empty where only the kind is checked.
        std::string text;
    };
    const Case cases[] = {
        {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nnope!\n",
         WsError::Kind::Handshake, "HTTP error: 403 Forbidden"},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
         WsError::Kind::Handshake, "Handshake failed: wrong or missing Sec-WebSocket-Accept"},
        {"closed without answer", "", WsError::Kind::Handshake, ""},
        {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", WsError::Kind::Handshake, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the plain TestServer because WsServer would answer every request with a valid 101.
        TestServer server([&](Conn& conn) {
            conn.read_until("\r\n\r\n");
            // In the case with an empty reply nothing is written, and the client sees only the end
            // of the stream that follows.
            conn.write(c.reply);
            conn.shutdown_write();
        });
        auto ws = WebSocket::connect({server.url("ws"), {}, {}});
        ASSERT_FALSE(ws.ok());
        EXPECT_EQ(ws.error().kind, c.kind) << ws.error().message;
        if (!c.text.empty()) {
            EXPECT_EQ(ws.error().message, c.text);
        }
    }

    // Accepts the connection and reads, but never answers, so only the handshake time-out can end
    // the attempt.
    TestServer silent([](Conn& conn) { conn.read_until("never"); });
    WsOptions quick;
    quick.handshake_timeout = 100ms;
    auto slow = WebSocket::connect({silent.url("ws"), {}, {}}, quick);
    ASSERT_FALSE(slow.ok());
    // Running out of time during the handshake counts as Connect; Handshake is kept for replies
    // that are wrong or cut off.
    EXPECT_EQ(slow.error().kind, WsError::Kind::Connect);

    // Line breaks in a header value or in Host would add header lines of the caller's making. The
    // others are a space in a header name, a scheme other than ws or wss, a space in the path, a
    // user name in the URL, and text that is no URL.
    for (const WsRequest& bad :
         {WsRequest{silent.url("ws"), {}, {{"Cookie", "a\r\nX: y"}}},
          WsRequest{silent.url("ws"), {}, {{"Bad Name", "v"}}},
          WsRequest{silent.url("ws"), "h\r\nX: y", {}}, WsRequest{silent.url("http"), {}, {}},
          WsRequest{silent.url("ws", "/a b"), {}, {}}, WsRequest{"ws://user@127.0.0.1/", {}, {}},
          WsRequest{"nonsense", {}, {}}}) {
        auto ws = WebSocket::connect(bad);
        ASSERT_FALSE(ws.ok()) << bad.url;
        EXPECT_EQ(ws.error().kind, WsError::Kind::Request) << bad.url;
    }
    // The one connection is the timed-out attempt above. Five of the seven bad requests point at
    // this server, so a client that connected before checking them would raise the count.
    EXPECT_EQ(silent.accepted(), 1) << "bad requests never reach the network";

    std::uint16_t port;
    {
        // Creating and destroying a server yields a port that was free a moment ago and has no
        // listener now, so connecting to it is refused.
        TestServer gone([](Conn&) {});
        port = gone.port();
    }
    auto refused = WebSocket::connect({fmt::format("ws://127.0.0.1:{}/", port), {}, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, WsError::Kind::Connect);
}

// Tests trust in the certificate, and also that pings and time-outs work over TLS as they do over
// plain TCP.
TEST(WebSocket, SecureSocketVerifiesTheCertificate) {
    std::promise<ClientFrame> echoed;
    Signal timed_out;
    WsServer server(
        [&](Conn& conn) {
            // The connection made by host name below sends no frame. Its handler leaves here when
            // that connection ends, and so does not try to fulfil the promise a second time.
            auto f = read_client_frame(conn);
            if (!f)
                return;
            // Echo and ping leave in one write, so the ping may already be waiting when the client
            // reads the echo.
            conn.write(text("echo " + f->payload) + frame(0x89, "tls-ping"));
            echoed.set_value(*read_client_frame(conn));
            // Keeps the server silent until the client has timed out.
            timed_out.wait();
            conn.write(text("after the time-out"));
            conn.read_until("never");
        },
        true);
    {
        auto ws =
            WebSocket::connect({server.url("/c"), {}, {}}, {.extra_ca_file = test_pki().ca_file});
        ASSERT_TRUE(ws.ok()) << ws.error().message;
        ASSERT_TRUE(ws->send_text("hi").ok());
        auto message = ws->read(5s);
        ASSERT_TRUE(message.ok()) << message.error().message;
        EXPECT_EQ(message->data, "echo hi");
        auto quiet = ws->read(100ms); // answers the ping on the way, then times out
        EXPECT_EQ(quiet.error().kind, WsError::Kind::Timeout);
        // The pong was sent during the read that timed out: a ping is answered even when no
        // message is there to return.
        ClientFrame pong = echoed.get_future().get();
        EXPECT_EQ(pong.opcode, 0xA);
        EXPECT_EQ(pong.payload, "tls-ping");
        // A time-out cancels a pending TLS read; the stream must stay usable.
        timed_out.set();
        auto after = ws->read(5s);
        ASSERT_TRUE(after.ok()) << after.error().message;
        EXPECT_EQ(after->data, "after the time-out");
    }
    auto by_name =
        WebSocket::connect({fmt::format("wss://localhost:{}/c", server.m_server.port()), {}, {}},
                           {.extra_ca_file = test_pki().ca_file});
    EXPECT_TRUE(by_name.ok()) << by_name.error().message;

    // Neither setting contains the CA that signed the server's certificate. The failure must come
    // from the TLS stage, as Connect, with a message that mentions the certificate.
    for (const std::string& ca : {std::string(), other_ca_file()}) {
        auto untrusted = WebSocket::connect({server.url("/c"), {}, {}}, {.extra_ca_file = ca});
        ASSERT_FALSE(untrusted.ok());
        EXPECT_EQ(untrusted.error().kind, WsError::Kind::Connect);
        EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos)
            << untrusted.error().message;
    }
    // Only the two trusted connections, by address and by name, got as far as sending a request; a
    // cookie in the request would thus not reach an unverified server.
    EXPECT_EQ(server.heads().size(), 2u) << "no upgrade request over an untrusted connection";
}

// Reading the upgrade reply can pull in bytes that belong to the first frames. The client must
// pass them on to its frame reader; if they were dropped, the first read here would find nothing.
TEST(WebSocket, FramesArrivingWithTheUpgradeReplyAreKept) {
    // Uses TestServer directly because WsServer sends its reply in a write of its own, before the
    // script runs.
    TestServer server([](Conn& conn) {
        auto head = conn.read_until("\r\n\r\n");
        std::string key = header_value(*head, "Sec-WebSocket-Key");
        // One write: the reply and two frames share a segment.
        conn.write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                               websocket_accept_for(key)) +
                   text("36|0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|") + text("second"));
        conn.read_until("never");
    });
    auto ws = WebSocket::connect({server.url("ws"), {}, {}});
    // This reply spells the Connection value in lower case while WsServer capitalises it, so the
    // client has to accept both.
    ASSERT_TRUE(ws.ok()) << ws.error().message;
    EXPECT_EQ(ws->read(5s)->data, "36|0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|");
    // The second frame must survive as well, which shows that everything after the reply was kept
    // and not just one frame.
    EXPECT_EQ(ws->read(5s)->data, "second");
}
