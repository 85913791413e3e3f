// WebSocket client: Asio sockets (plain or TLS), Beast's HTTP parser for the 101 reply, and a
// small frame layer of our own. Beast's websocket::stream is not used: it writes its own upgrade
// request (its header set, its key generator, its Accept check against that key) and treats a
// read time-out as fatal, while this client must send exact bytes with an OpenSSL key and keep
// reading after a time-out. Blocking calls with time-outs are Asio async operations driven on a
// private io_context until a deadline, then cancelled: the bytes of a partly received frame stay
// in our buffer, so a time-out loses nothing.
#include "websocket.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace brisklot::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Opcodes from the low four bits of a frame's first byte. The 0x8 bit marks control frames (close,
// ping, pong); read_ws_frame tests that bit on its own, so a new value has to keep to this split.
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;

// Pads to whole groups of four characters: 16 bytes give 4 * ((16 + 2) / 3) = 24, a 20-byte SHA-1
// digest gives 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator, so the buffer needs no extra byte. A negative result becomes an empty string.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(std::size_t(std::max(n, 0)));
    return out;
}

// Looks for one item in a comma-separated header value, so "keep-alive, Upgrade" contains
// "upgrade". Blanks around an item are dropped before the comparison, and only whole items match.
// An empty list has no tokens.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (iequals(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

struct ParsedUrl {
    bool secure = false;
    std::string authority; // as written
    std::string host;      // without brackets
    std::string port;
    std::string target; // path and query
};

Result<ParsedUrl, std::string> parse_url(std::string_view url) {
    ParsedUrl out;
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return Err(fmt::format("URL without a scheme: {}", url));
    std::string_view scheme = url.substr(0, sep);
    if (iequals(scheme, "wss"))
        out.secure = true;
    else if (!iequals(scheme, "ws"))
        return Err(fmt::format("URL scheme is not ws or wss: {}", url));
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
    if (auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return Err(fmt::format("URL without a usable host: {}", url));
    out.authority = authority;
    std::string_view host = authority, port;
    // An IPv6 address contains colons itself, so the port can be looked for only after the closing
    // bracket. The front() call relies on the empty-authority check above.
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return Err(fmt::format("URL with a broken IPv6 address: {}", url));
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return Err(fmt::format("URL with a broken IPv6 address: {}", url));
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty())
        return Err(fmt::format("URL without a usable host: {}", url));
    if (port.empty())
        port = out.secure ? "443" : "80";
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Err(fmt::format("URL with an invalid port: {}", url));
    out.host = host;
    out.port = port;
    // A request target has to begin with a slash: an empty one becomes "/", and "?x=1" becomes
    // "/?x=1".
    out.target = target.empty()          ? "/"
                 : target.front() == '?' ? "/" + std::string(target)
                                         : std::string(target);
    // The target goes unescaped into the request line, where a space would end it early and a CR
    // or LF would start a new header line.
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return Err(fmt::format("URL with a space or control character: {}", url));
    return out;
}

std::string describe(const error_code& ec) {
    return ec.message();
}

} // namespace

// Parses at most one frame from the front of `data` without consuming anything. With too few bytes
// it returns no frame, and `need` is the total count, from the start of the frame, required to get
// further; the caller reads more and calls again with the longer data. `in_message` and
// `message_size` describe the fragments already collected, since the function keeps no state of
// its own.
Result<WsFrameStep, WsError> read_ws_frame(std::string_view data, bool in_message,
                                           std::uint64_t message_size,
                                           std::size_t max_message_size) {
    auto protocol = [](std::string message) {
        return Err(WsError{WsError::Kind::Protocol, std::move(message), {}, {}});
    };
    WsFrameStep step;
    if (data.size() < 2) {
        step.need = 2;
        return step;
    }
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(data[i]);
    };
    const bool fin = byte(0) & 0x80;
    const std::uint8_t rsv = byte(0) & 0x70;
    const std::uint8_t opcode = byte(0) & 0x0F;
    const bool masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    // A 7-bit length of 126 means a 16-bit length follows, 127 a 64-bit one, both big-endian. The
    // bytes 81 7E 01 2C therefore announce a text frame of 300 bytes behind a 4-byte header, and
    // `need` goes from 2 to 4 to 304 as data arrives.
    std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (data.size() < header) {
        step.need = header;
        return step;
    }
    if (length == 126) {
        length = (std::uint64_t(byte(2)) << 8) | byte(3);
    } else if (length == 127) {
        length = 0;
        for (std::size_t i = 0; i < 8; ++i)
            length = (length << 8) | byte(2 + i);
    }
    // Reserved bits belong to extensions. connect() offers none and refuses a reply that selects
    // one, so they have to be zero here.
    if (rsv)
        return protocol("Reserved bits set in a frame");
    // In WebSocket only the client masks its frames; a masked one from the server is a protocol
    // error, and no code here would unmask it.
    if (masked)
        return protocol("Masked frame from the server");
    const bool control = opcode & 0x8;
    if (control && (!fin || length > 125))
        return protocol("Fragmented or oversized control frame");
    if ((!control && opcode != kContinuation && opcode != kText && opcode != kBinary) ||
        (control && opcode != kClose && opcode != kPing && opcode != kPong))
        return protocol(fmt::format("Unknown opcode {}", int(opcode)));
    // Size and fragment order concern data frames only: a ping, pong or close may arrive between
    // two fragments without disturbing the message. The size is checked from the header alone,
    // before the payload is buffered. With a limit of 100 and 60 bytes collected, a fragment of 40
    // passes (60 > 60 is false) and one of 41 is refused (60 > 59).
    if (!control) {
        const std::uint64_t so_far = in_message ? message_size : 0;
        // Compared one at a time: so_far + length could wrap for a forged 64-bit length.
        if (length > max_message_size || so_far > max_message_size - length)
            return Err(WsError{WsError::Kind::TooLarge,
                               fmt::format("Message too large: {} bytes exceeds the limit of {} "
                                           "bytes",
                                           so_far + length, max_message_size),
                               {},
                               {}});
        if (opcode == kContinuation && !in_message)
            return protocol("Continuation frame without a message");
        if (opcode != kContinuation && in_message)
            return protocol("New message inside a fragmented message");
    }
    step.need = header + std::size_t(length);
    if (data.size() < step.need)
        return step;
    WsFrame frame;
    frame.fin = fin;
    frame.size = step.need;
    // A view into the caller's data, not a copy: it is valid only until that buffer is consumed or
    // grows. The close reason below is a view as well.
    frame.payload = data.substr(header, std::size_t(length));
    switch (opcode) {
    case kText:
        frame.kind = WsFrame::Kind::Text;
        break;
    case kBinary:
        frame.kind = WsFrame::Kind::Binary;
        break;
    case kContinuation:
        frame.kind = WsFrame::Kind::Continuation;
        break;
    case kPing:
        frame.kind = WsFrame::Kind::Ping;
        break;
    case kPong:
        frame.kind = WsFrame::Kind::Pong;
        break;
    default:
        frame.kind = WsFrame::Kind::Close;
        // A close payload is either empty or starts with a two-byte code, so a single byte cannot
        // be valid. An empty payload leaves close_code unset.
        if (frame.payload.size() == 1)
            return protocol("Close frame of one byte");
        if (frame.payload.size() >= 2) {
            // The code is big-endian: the bytes 03 E8 give 1000. The casts to unsigned keep a byte
            // of 0x80 or above from being sign-extended.
            frame.close_code = std::uint16_t((std::uint8_t(frame.payload[0]) << 8) |
                                             std::uint8_t(frame.payload[1]));
            frame.close_reason = frame.payload.substr(2);
        }
        break;
    }
    step.frame = frame;
    return step;
}

// Returns an empty string when OpenSSL has no random bytes; connect() detects that by the length,
// which is 24 for a good key.
std::string make_websocket_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        return {};
    return base64(bytes.data(), bytes.size());
}

// Computes the Sec-WebSocket-Accept value a server must return for `key`: the key text, still in
// base64, joined to the fixed GUID of the WebSocket standard, hashed with SHA-1 and encoded again.
std::string websocket_accept_for(std::string_view key) {
    std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return base64(digest, length);
}

// Everything one connection owns. Reads and writes run on the same io_context and share the
// failure state, so calls on one WebSocket must not overlap. Member order matters: the sockets are
// declared after `io` and `ssl_context`, and so are destroyed before them.
struct WebSocket::Impl {
    WsOptions options;
    asio::io_context io;
    asio::ssl::context ssl_context{asio::ssl::context::tls_client};
    // connect() fills exactly one of `plain` and `tls` before any stream step runs; socket() and
    // with_stream() rely on it and dereference `plain` whenever `tls` is empty.
    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buffer; // received bytes not yet taken as frames
    std::string request_bytes;

    // A message being assembled from fragments.
    bool in_message = false;
    // Its data size is also the running total that read_ws_frame checks against the message limit,
    // so it has to be emptied after each complete message.
    WsMessage partial;

    bool close_sent = false;
    std::optional<WsError> failure; // set once the connection is finished
    // Starts at creation and moves only when read_more receives bytes; the upgrade reply does not
    // count.
    Clock::time_point last_received = Clock::now();

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

    template <class F>
    auto with_stream(F&& f) {
        if (tls)
            return f(*tls);
        return f(*plain);
    }

    // How one asynchronous step ended: its error code, and whether the deadline cut it short.
    struct Step {
        error_code error;
        bool timed_out = false;
    };

    // Runs one asynchronous operation on the private io_context until it completes or `deadline`
    // passes; then `cancel` stops it and its handler is drained. `start` is given the completion
    // handler: it takes the operation's error code and ignores whatever else it is passed.
    template <class Start, class Cancel>
    Step run_step(Start&& start, Clock::time_point deadline, Cancel&& cancel) {
        Step step;
        bool done = false;
        // The handler refers to locals of this call, so run_step must not return before it has
        // run. Its trailing pack swallows extra results such as a byte count or the connected
        // endpoint.
        start([&step, &done](error_code ec, auto&&...) {
            step.error = ec;
            done = true;
        });
        // An io_context that has run out of work stays stopped, and would run nothing for this
        // operation after an earlier step finished.
        io.restart();
        while (!done) {
            // Each turn runs at most one handler. Composed operations such as a TLS handshake or
            // async_write need several before the final one sets `done`, hence the loop.
            if (io.run_one_until(deadline) == 0 && !done) {
                cancel();
                io.restart();
                while (!done && io.run_one() != 0) {
                }
                // Set even if the operation completed while being drained. read_more and
                // write_frame therefore look at the bytes or the error first, whereas connect()
                // gives up on the flag alone.
                step.timed_out = true;
                break;
            }
        }
        return step;
    }

    // One step on the connection (TLS or plain): `start` is given the stream and the handler. A
    // time-out cancels the socket's operations.
    template <class Start>
    Step stream_step(Start&& start, Clock::time_point deadline) {
        return run_step(
            [&](auto handler) {
                with_stream([&](auto& stream) {
                    start(stream, handler);
                    return 0;
                });
            },
            deadline,
            [this] {
                error_code ignored;
                socket().cancel(ignored);
            });
    }

    // Reads more bytes into the buffer; `error` gets a Timeout or a fatal error.
    std::optional<WsError> read_more(std::size_t wanted, Clock::time_point deadline) {
        std::size_t got = 0;
        // Asks for at least 16 KiB so that small frames arrive in few reads, and at most 1 MiB so
        // that a large announced length does not reserve its full size at once. prepare() may move
        // the buffer, which invalidates views of frames taken earlier.
        auto space = buffer.prepare(std::clamp<std::size_t>(wanted, 16 * 1024, 1024 * 1024));
        const Step read = stream_step(
            [&](auto& stream, auto handler) {
                stream.async_read_some(space, [&got, handler](error_code ec, std::size_t n) {
                    got = n;
                    handler(ec);
                });
            },
            deadline);
        buffer.commit(got);
        if (got > 0)
            last_received = Clock::now();
        // Bytes that arrived win over an error or a time-out: they are already committed, and the
        // caller should parse them first.
        if (!read.error || got > 0)
            return std::nullopt;
        // Only an operation that was really aborted by the deadline counts as a time-out. Another
        // error that surfaces during cancellation is reported as fatal.
        if (read.timed_out && read.error == asio::error::operation_aborted)
            return WsError{WsError::Kind::Timeout, "Read timed out", {}, {}};
        if (read.error == asio::error::connection_reset)
            return WsError{WsError::Kind::Reset, "Connection reset by peer", {}, {}};
        // The stream ended without a Close frame from the peer: eof on a plain socket,
        // stream_truncated when TLS was cut off without its own shutdown.
        if (read.error == asio::error::eof || read.error == asio::ssl::error::stream_truncated)
            return WsError{
                WsError::Kind::Ended, "Connection reset without closing handshake", {}, {}};
        return WsError{
            WsError::Kind::Io, fmt::format("Read failed: {}", describe(read.error)), {}, {}};
    }

    // Sends the payload as one unfragmented, masked frame and blocks for up to write_timeout. A
    // failed write is stored in `failure` and ends the connection; a failure to get mask bytes is
    // only returned, because nothing has been sent yet.
    std::optional<WsError> write_frame(std::uint8_t opcode, std::string_view payload) {
        std::string frame;
        // 14 is the longest header: 2 bytes, an 8-byte length and a 4-byte mask.
        frame.reserve(payload.size() + 14);
        frame.push_back(char(0x80 | opcode));
        // Mirrors the length forms in read_ws_frame, with the mask bit set: 125 bytes fit in the
        // second byte, 300 become FE 01 2C, and from 65536 on eight length bytes follow.
        if (payload.size() < 126) {
            frame.push_back(char(0x80 | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            frame.push_back(char(0x80 | 126));
            frame.push_back(char(payload.size() >> 8));
            frame.push_back(char(payload.size() & 0xFF));
        } else {
            frame.push_back(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(char((std::uint64_t(payload.size()) >> shift) & 0xFF));
        }
        std::array<unsigned char, 4> mask{};
        if (RAND_bytes(mask.data(), 4) != 1)
            return WsError{WsError::Kind::Io, "No random bytes for the frame mask", {}, {}};
        frame.append(reinterpret_cast<const char*>(mask.data()), 4);
        std::size_t start = frame.size();
        frame.append(payload);
        // The mask index counts from the first payload byte, not from the start of the frame. The
        // XOR works on the copy in `frame`, so the caller's payload stays unchanged.
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame[start + i] = char(frame[start + i] ^ mask[i % 4]);

        const Step written = stream_step(
            [&](auto& stream, auto handler) {
                asio::async_write(stream, asio::buffer(frame), handler);
            },
            Clock::now() + options.write_timeout);
        if (!written.error)
            return std::nullopt;
        // A half-written frame leaves the stream unusable either way.
        const bool reset = written.error == asio::error::connection_reset ||
                           written.error == asio::error::broken_pipe;
        WsError error{reset ? WsError::Kind::Reset : WsError::Kind::Io,
                      written.timed_out ? std::string("Write timed out")
                                        : fmt::format("Write failed: {}", describe(written.error)),
                      {},
                      {}};
        failure = error;
        return error;
    }

    // Records a fatal error, so that later reads and sends return it without touching the socket.
    // Read time-outs must not pass through here, as they would end a healthy connection.
    WsError fail(WsError error) {
        failure = error;
        return error;
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
// Drops the connection without a Close frame; call close() first for an orderly end. A moved-from
// object has no Impl, hence the check, and its other methods must not be called.
WebSocket::~WebSocket() {
    if (m_impl) {
        error_code ignored;
        m_impl->socket().close(ignored);
    }
}

const std::string& WebSocket::request_bytes() const {
    return m_impl->request_bytes;
}

// Checks the URL and headers and builds the request before any network use, then resolves,
// connects, does TLS for wss, and upgrades. Kind Request means nothing was sent, Connect a failure
// on the way to the reply, Handshake a reply that could not be read or accepted. An early return
// destroys the Impl and its socket.
Result<WebSocket, WsError> WebSocket::connect(const WsRequest& request, WsOptions options) {
    auto error = [](WsError::Kind kind, std::string message) -> Result<WebSocket, WsError> {
        return Err(WsError{kind, std::move(message), {}, {}});
    };
    auto url = parse_url(request.url);
    if (!url.ok())
        return error(WsError::Kind::Request, url.error());
    // An override changes only the Host header: name resolution, SNI and the certificate check
    // still use the URL's host.
    const std::string host_header = request.host.empty() ? url->authority : request.host;
    if (!is_clean_header_value(host_header))
        return error(WsError::Kind::Request, "invalid character in the Host header");
    const std::string key = make_websocket_key();
    if (key.size() != 24)
        return error(WsError::Kind::Request, "No random bytes for Sec-WebSocket-Key");

    std::string bytes = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", url->target, host_header);
    // The caller's headers go out in their given order, between Host and the upgrade headers.
    // Names and values are checked because they are written into the request as raw text.
    for (const auto& [name, value] : request.headers) {
        if (!is_header_name(name))
            return error(WsError::Kind::Request, fmt::format("invalid header name {:?}", name));
        if (!is_clean_header_value(value))
            return error(WsError::Kind::Request,
                         fmt::format("invalid character in the value of header {}", name));
        bytes += fmt::format("{}: {}\r\n", name, value);
    }
    bytes += fmt::format("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                         "13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                         key);

    // Several Asio calls below have no error_code form in use here and throw instead,
    // set_default_verify_paths() among them; the catch turns that into a Connect error.
    try {
        auto impl = std::make_unique<Impl>();
        impl->options = std::move(options);
        impl->request_bytes = bytes;
        // One deadline for all stages: time spent on resolving is no longer available for TLS or
        // the upgrade.
        const auto deadline = Clock::now() + impl->options.handshake_timeout;

        // Resolution.
        tcp::resolver resolver(impl->io);
        tcp::resolver::results_type endpoints;
        const auto resolved = impl->run_step(
            [&](auto handler) {
                resolver.async_resolve(
                    url->host, url->port,
                    [&endpoints, handler](error_code ec, tcp::resolver::results_type found) {
                        endpoints = std::move(found);
                        handler(ec);
                    });
            },
            deadline, [&] { resolver.cancel(); });
        if (resolved.timed_out)
            return error(WsError::Kind::Connect, fmt::format("Resolving {} timed out", url->host));
        if (resolved.error)
            return error(WsError::Kind::Connect, fmt::format("Failed to resolve {}: {}", url->host,
                                                             describe(resolved.error)));

        // TCP, then TLS with the name checked against the certificate.
        if (url->secure) {
            auto& ctx = impl->ssl_context;
            ctx.set_default_verify_paths();
            if (!impl->options.extra_ca_file.empty()) {
                error_code ec;
                ctx.load_verify_file(impl->options.extra_ca_file, ec);
                if (ec)
                    return error(WsError::Kind::Connect,
                                 fmt::format("Failed to load CA file {}: {}",
                                             impl->options.extra_ca_file, describe(ec)));
            }
            impl->tls.emplace(impl->io, ctx);
            impl->tls->set_verify_mode(asio::ssl::verify_peer);
            impl->tls->set_verify_callback(asio::ssl::host_name_verification(url->host));
            // Used as a test, not as an error: it is set when the host does not parse as an IP
            // address, which means it is a name.
            error_code not_ip;
            asio::ip::make_address(url->host, not_ip);
            // Server Name Indication carries host names only, never addresses.
            if (not_ip && !SSL_set_tlsext_host_name(impl->tls->native_handle(), url->host.c_str()))
                return error(WsError::Kind::Connect, "Failed to set the TLS server name");
        } else {
            impl->plain.emplace(impl->io);
        }
        // async_connect tries the resolved endpoints in turn until one accepts. It needs the bare
        // TCP socket even for wss, so the stream argument is ignored.
        const auto connected = impl->stream_step(
            [&](auto&, auto handler) { asio::async_connect(impl->socket(), endpoints, handler); },
            deadline);
        if (connected.timed_out)
            return error(WsError::Kind::Connect,
                         fmt::format("Connecting to {} timed out", url->authority));
        if (connected.error)
            return error(WsError::Kind::Connect,
                         fmt::format("Failed to connect to {}: {}", url->authority,
                                     describe(connected.error)));
        // Sends small frames at once instead of letting TCP hold them back to be merged. Failure
        // costs only latency, so it is ignored.
        error_code ignored;
        impl->socket().set_option(tcp::no_delay(true), ignored);
        if (impl->tls) {
            // Uses `tls` directly because the generic lambda is also compiled for the plain
            // socket, which has no async_handshake.
            const auto shaken = impl->stream_step(
                [&](auto&, auto handler) {
                    impl->tls->async_handshake(asio::ssl::stream_base::client, handler);
                },
                deadline);
            if (shaken.timed_out)
                return error(WsError::Kind::Connect, "TLS handshake timed out");
            if (shaken.error) {
                std::string detail = describe(shaken.error);
                // The handshake error alone says little about a rejected certificate; the verify
                // result adds the reason, such as an expired certificate.
                long verify = SSL_get_verify_result(impl->tls->native_handle());
                if (verify != X509_V_OK)
                    detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
                return error(WsError::Kind::Connect,
                             fmt::format("TLS handshake failed: {}", detail));
            }
        }

        // The upgrade request and the server's answer.
        const auto sent = impl->stream_step(
            [&](auto& stream, auto handler) {
                asio::async_write(stream, asio::buffer(impl->request_bytes), handler);
            },
            deadline);
        if (sent.timed_out)
            return error(WsError::Kind::Connect, "Sending the upgrade request timed out");
        if (sent.error)
            return error(
                WsError::Kind::Connect,
                fmt::format("Sending the upgrade request failed: {}", describe(sent.error)));
        // A 101 reply has no body, so parsing stops after its headers, and frames the server sent
        // right behind them stay in `buffer` for the first read(). The body limit applies to other
        // replies, such as an error page.
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        const auto answered = impl->stream_step(
            [&](auto& stream, auto handler) {
                http::async_read(stream, impl->buffer, parser, handler);
            },
            deadline);
        if (answered.timed_out)
            return error(WsError::Kind::Connect, "Waiting for the upgrade response timed out");
        if (answered.error)
            return error(
                WsError::Kind::Handshake,
                fmt::format("Reading the upgrade response failed: {}", describe(answered.error)));
        const auto& response = parser.get();
        if (response.result_int() != 101)
            return error(WsError::Kind::Handshake,
                         fmt::format("HTTP error: {} {}", response.result_int(),
                                     std::string_view(response.reason())));
        // Connection may list several tokens, so it is searched, while Upgrade has to be exactly
        // this one protocol.
        if (!iequals(response[http::field::upgrade], "websocket") ||
            !has_token(response[http::field::connection], "upgrade"))
            return error(WsError::Kind::Handshake,
                         "Handshake failed: the response does not upgrade to websocket");
        // The value depends on this connection's random key, so a matching one shows that the
        // server processed this very request. Base64 is case-sensitive, hence the exact
        // comparison.
        if (response[http::field::sec_websocket_accept] != websocket_accept_for(key))
            return error(WsError::Kind::Handshake,
                         "Handshake failed: wrong or missing Sec-WebSocket-Accept");
        if (response.count(http::field::sec_websocket_extensions) > 0)
            return error(WsError::Kind::Handshake,
                         "Handshake failed: the server chose an extension that was not offered");
        return WebSocket(std::move(impl));
    } catch (const std::exception& e) {
        return error(WsError::Kind::Connect, fmt::format("WebSocket connect failed: {}", e.what()));
    }
}

// Returns the next whole message, taking buffered frames first and reading from the socket only
// when a frame is incomplete. Pings and pongs are handled on the way and not reported. After a
// time-out the collected fragments and partial frame remain, so the next call carries on from
// there.
Result<WsMessage, WsError> WebSocket::read(std::chrono::milliseconds timeout) {
    Impl& s = *m_impl;
    if (s.failure)
        return Err(*s.failure);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Take one whole frame from the buffer, if it is there.
        std::string_view received(static_cast<const char*>(s.buffer.data().data()),
                                  s.buffer.size());
        auto step = read_ws_frame(received, s.in_message, s.partial.data.size(),
                                  s.options.max_message_size);
        if (!step)
            return Err(s.fail(std::move(step).error()));
        std::size_t need = step.value().need;
        if (step.value().frame) {
            const WsFrame& frame = *step.value().frame;
            switch (frame.kind) {
            case WsFrame::Kind::Ping: {
                // Copied because the payload is a view into the buffer that the next line
                // consumes. The pong runs under the write time-out, not this read's deadline.
                std::string echo(frame.payload);
                s.buffer.consume(frame.size);
                if (auto failed = s.write_frame(kPong, echo))
                    return Err(*failed);
                continue;
            }
            case WsFrame::Kind::Pong:
                s.buffer.consume(frame.size);
                continue;
            case WsFrame::Kind::Close: {
                WsError closed{WsError::Kind::Closed, "Connection closed by peer", {}, {}};
                if (frame.close_code) {
                    closed.close_code = frame.close_code;
                    closed.close_reason = std::string(frame.close_reason);
                    closed.message = fmt::format("Connection closed by peer: {} {}",
                                                 *closed.close_code, closed.close_reason);
                }
                s.buffer.consume(frame.size);
                // Answer the closing handshake; the connection is finished either way.
                if (!s.close_sent) {
                    // Set before writing so that a later close() does not send a second Close
                    // frame, even if this one fails.
                    s.close_sent = true;
                    (void)s.write_frame(kClose, {});
                }
                // Stored after the reply, so the peer's close code and reason replace any write
                // error the reply left in `failure`.
                return Err(s.fail(std::move(closed)));
            }
            case WsFrame::Kind::Continuation:
                // A message has been started by the time this runs, as read_ws_frame refuses a
                // continuation without one. Fragments "Hel" and "lo" with a ping between them are
                // returned as "Hello".
                s.partial.data.append(frame.payload);
                break;
            case WsFrame::Kind::Text:
            case WsFrame::Kind::Binary:
                // Set for unfragmented messages too; the `fin` branch below clears it again in the
                // same turn.
                s.in_message = true;
                s.partial.kind = frame.kind == WsFrame::Kind::Text ? WsMessage::Kind::Text
                                                                   : WsMessage::Kind::Binary;
                s.partial.data.assign(frame.payload);
                break;
            }
            s.buffer.consume(frame.size);
            if (frame.fin) {
                s.in_message = false;
                WsMessage message = std::move(s.partial);
                // A moved-from string has no guaranteed content, and leftover bytes would count
                // towards the next message's size.
                s.partial = {};
                return message;
            }
            continue;
        }
        const std::size_t have = received.size();
        // Without a frame, `need` exceeds the bytes at hand, so the difference is at least 1: with
        // 4 of 304 bytes present, 300 are asked for.
        if (auto failed = s.read_more(need - have, deadline)) {
            if (failed->kind == WsError::Kind::Timeout)
                return Err(*failed);
            return Err(s.fail(std::move(*failed)));
        }
    }
}

// Sends the text as a single frame. Unlike a read time-out, a write time-out is final: part of the
// frame may already be on the wire, and later calls return the stored error.
Status<WsError> WebSocket::send_text(std::string_view text) {
    Impl& s = *m_impl;
    if (s.failure)
        return Err(*s.failure);
    if (s.close_sent)
        return Err(WsError{WsError::Kind::Closed, "Close frame already sent", {}, {}});
    if (auto failed = s.write_frame(kText, text))
        return Err(*failed);
    return ok_unit();
}

Status<WsError> WebSocket::send_ping(std::string_view payload) {
    Impl& s = *m_impl;
    if (s.failure)
        return Err(*s.failure);
    if (s.close_sent)
        return Err(WsError{WsError::Kind::Closed, "Close frame already sent", {}, {}});
    // Control frames carry at most 125 bytes, so a longer payload is cut. The pong is not returned
    // by read(); it shows only as a newer last_received(), and only while read() is being called.
    if (auto failed = s.write_frame(kPing, payload.substr(0, 125)))
        return Err(*failed);
    return ok_unit();
}

std::chrono::steady_clock::time_point WebSocket::last_received() const {
    return m_impl->last_received;
}

// Sends an empty Close frame without waiting for the peer's; read() can still be called to collect
// remaining messages until it returns Closed. Calling it again, or after read() has answered the
// peer's Close, succeeds without sending anything.
Status<WsError> WebSocket::close() {
    Impl& s = *m_impl;
    if (s.close_sent)
        return ok_unit();
    // After a protocol or size error the socket can still be written to, so the peer gets its
    // Close frame. Errors of the connection itself, such as Reset, Io or Ended, are returned
    // instead.
    if (s.failure && s.failure->kind != WsError::Kind::Closed &&
        s.failure->kind != WsError::Kind::TooLarge && s.failure->kind != WsError::Kind::Protocol)
        return Err(*s.failure);
    s.close_sent = true;
    if (auto failed = s.write_frame(kClose, {}))
        return Err(*failed);
    return ok_unit();
}

} // namespace brisklot::net
