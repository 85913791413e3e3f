// WebSocket client (RFC 6455) over TCP or TLS with an exact upgrade request: Host, the caller's
// headers in order, then Connection, Upgrade, Sec-WebSocket-Version and a fresh random
// Sec-WebSocket-Key, and nothing else. Every read takes its own time-out; a time-out leaves the
// connection usable (a partly received frame is kept), so a reader can send heartbeats between
// reads. Pings are answered inside read(). One owner thread at a time; not thread-safe.
#pragma once

#include "http_client.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisklot::net {

struct WsRequest {
    std::string url; // ws://host[:port]/path?query or wss://...
    // Host header value; empty: the URL's authority as written.
    std::string host;
    // Sent after Host and before the four upgrade headers, in this order.
    Headers headers;
};

struct WsOptions {
    // PEM file of extra trusted CA certificates, added to the system store (tests).
    std::string extra_ca_file;
    // Largest message (all fragments together) accepted; a bigger one fails the connection.
    std::size_t max_message_size = 16 * 1024 * 1024;
    // Resolution, TCP connect, TLS handshake and the upgrade exchange together.
    std::chrono::milliseconds handshake_timeout{30'000};
    // A frame write that cannot finish in this time fails the connection.
    std::chrono::milliseconds write_timeout{10'000};
};

struct WsError {
    enum class Kind {
        Request,   // the upgrade request cannot be built (URL, header value)
        Connect,   // resolution, TCP, TLS (certificate, host name), handshake time-out
        Handshake, // the server did not accept the upgrade (status, Sec-WebSocket-Accept)
        Timeout,   // no complete message within a read's time-out; the connection stays usable
        Closed,    // the peer sent a close frame
        Protocol,  // the peer broke the framing rules
        TooLarge,  // a message above max_message_size
        Reset,     // the peer reset the connection
        Ended,     // the connection ended without a close frame
        Io,        // the connection broke otherwise (a failed write, the system)
    };
    Kind kind = Kind::Io;
    std::string message;
    // From the peer's close frame, when it carried a status code.
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

struct WsMessage {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string data;
};

class WebSocket {
public:
    // Connects and performs the upgrade; blocks up to options.handshake_timeout.
    static Result<WebSocket, WsError> connect(const WsRequest& request, WsOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // The next text or binary message. Pings met on the way are answered, pongs skipped. Once
    // a read has failed with anything but Timeout, every later read fails the same way.
    Result<WsMessage, WsError> read(std::chrono::milliseconds timeout);
    Status<WsError> send_text(std::string_view text);
    // A ping (payload cut to 125 bytes); its pong is taken inside read().
    Status<WsError> send_ping(std::string_view payload = {});
    // When bytes last arrived (any frame, pongs included); the connect time before that.
    std::chrono::steady_clock::time_point last_received() const;
    // Sends a close frame without a status code (once); does not wait for the peer's answer.
    Status<WsError> close();

    // The upgrade request exactly as it was sent.
    const std::string& request_bytes() const;

private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// One frame from the server, as read_ws_frame finds it at the start of the received bytes.
struct WsFrame {
    enum class Kind { Text, Binary, Continuation, Close, Ping, Pong };
    Kind kind = Kind::Text;
    bool fin = true;
    std::string_view payload; // inside the bytes given to read_ws_frame
    std::size_t size = 0;     // header and payload: the bytes to consume
    // A close frame's status code and reason, when it carried them.
    std::optional<std::uint16_t> close_code;
    std::string_view close_reason;
};

struct WsFrameStep {
    std::optional<WsFrame> frame; // absent: `need` bytes in all are needed first
    std::size_t need = 0;
};

// The framing rules of a client's reader, without I/O: the first frame of `data`, or how many
// bytes it needs, or the rule it breaks (Protocol, TooLarge). `in_message`: a fragmented
// message of `message_size` bytes is open. Nothing is consumed; the caller does that.
Result<WsFrameStep, WsError> read_ws_frame(std::string_view data, bool in_message,
                                           std::uint64_t message_size,
                                           std::size_t max_message_size);

// 16 random bytes (OpenSSL RAND_bytes) in standard Base64 with padding: 24 characters.
std::string make_websocket_key();
// Base64 of SHA-1 of the key and the RFC 6455 GUID: the server's expected Sec-WebSocket-Accept.
std::string websocket_accept_for(std::string_view key);

} // namespace brisklot::net
