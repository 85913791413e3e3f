// Network side of the simulated DXtrade platform (see sim_server.hpp). Sessions are templates
// over the stream type so that plain and TLS connections share one implementation.
#include "sim_server.hpp"

#include "util/debug_log.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace brisklot::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// log_request() drops the oldest entry once the log grows past this. With an untouched log, the
// 20001st request pushes out number 1 and leaves 2 to 20001.
constexpr std::size_t kMaxLoggedRequests = 20000;
// Counted per channel in WsSession::send(). The frame being written is included, because it stays
// in the queue until on_write() pops it.
constexpr std::size_t kMaxQueuedFrames = 200000;
// Applies to what dispatch() sends: 150 wanted messages leave as frames of 64, 64 and 22. Frames
// pushed through the control API are not split.
constexpr std::size_t kMaxMessagesPerFrame = 64;
constexpr const char* kChannelPath = "/client/connector";
// Plain requests below this prefix go to control() before logging and overrides are looked at, so
// they do not show up in the request log and cannot be overridden.
constexpr const char* kControlPrefix = "/__sim/";

// Ends the sending side, so the peer reads an end of stream after the last byte of the answer. The
// error is dropped because the peer may already be gone. The socket itself closes when the session
// that owns the stream is destroyed.
void shut(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}
// Works on the TCP socket below the TLS layer, so no TLS close_notify is sent. Having both
// overloads lets HttpSession call shut() without knowing its stream type.
void shut(TlsStream& stream) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Splits at the first question mark: "/a?x=1?y" gives "/a" and "x=1?y". Without one the query is
// empty. Both parts are copies, so they do not depend on the request's buffer.
std::pair<std::string, std::string> split_target(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos)
        return {std::string(target), ""};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// The version is set before keep_alive(), since Beast chooses the Connection header by HTTP
// version. Content-Length is not set here: whoever sends the response must call prepare_payload()
// first, as HttpSession::write() does.
Response make_response(const Request& req, unsigned status, std::string content_type,
                       std::string body) {
    Response res;
    res.version(req.version());
    res.result(status);
    res.set(http::field::server, "brisklot-sim");
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return res;
}

Response json_response(const Request& req, unsigned status, const SimJson& body) {
    return make_response(req, status, "application/json", dump(body));
}

Response control_error(const Request& req, unsigned status, const std::string& text) {
    return json_response(req, status, SimJson{{"error", text}});
}

} // namespace

// A push channel as the server sees it, whatever its stream type.
struct Channel {
    virtual ~Channel() = default;
    virtual void send(std::string frame) = 0;
    virtual void close() = 0;
    // Half-open: from now on nothing is sent or read (pings go unanswered), and the socket
    // stays open.
    virtual void freeze() = 0;
    // Gone at once, as a platform that went away: the socket is closed without a close frame;
    // with `reset`, the close is a TCP reset (RST).
    virtual void abort(bool reset = false) = 0;
    // 0 until Impl::attach() numbers the channel. Real numbers start at 1, so detaching a channel
    // that was never attached erases nothing.
    std::uint64_t id = 0;
    // Filled in by attach() from the cookies of the upgrade request. dispatch() passes it to the
    // platform to decide which messages this channel gets, and several channels may share one
    // session.
    std::string session_id;
    std::string tracking_id;
};

// A canned answer, added by the "respond" control call and looked up by take_override(). The path
// must match exactly, without the query; an empty method matches any method.
struct Override {
    std::optional<std::string> method;
    std::string path;
    unsigned status = 200;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    int remaining = -1; // -1: always
    // Stall: read the request and never answer (the connection stays open). Drop: read it and
    // close the connection without an answer.
    enum class Action { Answer, Stall, Drop, Reset };
    Action action = Action::Answer;
};

// State shared by the sessions, which hold it by shared_ptr, so it can outlive the SimServer
// object. Timers hold it weakly. Nothing here is locked, so the io_context has to be run by a
// single thread. Work that needs shared_from_this() or weak_from_this() is in start() and not in
// the constructor, because no shared_ptr owns the object yet while it is being constructed.
struct SimServer::Impl : std::enable_shared_from_this<SimServer::Impl> {
    Impl(net::io_context& io, SimOptions options)
        : io(io), options(options), platform(options, now_ms()), acceptor(io), timer(io) {}

    net::io_context& io;
    SimOptions options;
    Platform platform;
    tcp::acceptor acceptor;
    net::steady_timer timer;
    std::optional<net::ssl::context> tls;
    // Weak, so the map does not keep a finished session alive. Readers must lock() an entry and
    // skip it if that fails; dispatch() also erases such dead entries.
    std::map<std::uint64_t, std::weak_ptr<Channel>> channels;
    std::uint64_t next_channel = 1;
    std::deque<SimJson> requests;
    // Keeps counting when the log is cleared or the simulator is reset, so a client's "since"
    // value stays meaningful. Numbers start at 1, which makes since=0 return the whole log.
    std::uint64_t next_request = 1;
    std::list<Override> overrides;
    // Whether attach() greets a new channel with the platform's first messages. The "config" call
    // changes it and "reset" turns it back on.
    bool first_messages = true;
    bool tracking_frame = true;
    // What the session that asked handle() must do instead of answering (one thread: handle()
    // sets it, the session reads it at once).
    Override::Action pending_action = Override::Action::Answer;
    // Faults: frozen channels and stalled requests are kept open here; every HTTP connection
    // can be cut at once; an outage closes the listener until its timer opens it again.
    std::vector<std::shared_ptr<Channel>> frozen;
    // Held as void because plain and TLS sessions are different types. The shared_ptr still runs
    // the right destructor when the list is cleared.
    std::vector<std::shared_ptr<void>> stalled;
    // Keyed by the session's own number. A session adds its entry in run() and removes it in its
    // destructor.
    std::map<std::uint64_t, std::function<void()>> http_cutters;
    std::uint64_t next_http = 1;
    // Starts as the configured port. If that is 0, listen() replaces it with the port the system
    // chose, so that the listener can return to the same port after an outage.
    std::uint16_t bound_port = 0;
    // A new outage replaces the timer of one still running. That cancels the old wait, whose
    // handler then sees an error and does nothing, so the later outage decides when the listener
    // returns.
    std::optional<net::steady_timer> outage_timer;

    Result<std::uint16_t> start();
    void do_accept();
    void schedule_timer();

    // HTTP
    Response handle(const Request& req);
    std::optional<Response> upgrade_refusal(const Request& req);
    SimJson& log_request(const Request& req, bool websocket);
    std::optional<Response> take_override(const Request& req, const std::string& path);
    Response control(const Request& req, const std::string& path,
                     const std::map<std::string, std::string>& query);

    // Channels
    void attach(const std::shared_ptr<Channel>& channel, const Request& req);
    // Erasing an unknown id does nothing, so the different ways a channel can end may each call
    // this without checking who came first.
    void detach(std::uint64_t id) { channels.erase(id); }
    void dispatch();
    std::size_t send_to(const std::optional<std::uint64_t>& target, const std::string& frame);
    void close_channels();
    Status<std::string> listen();
    void begin_outage(std::chrono::milliseconds length);
};

// ---- WebSocket session ----

template <class Stream>
class WsSession : public Channel, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    // Takes over the stream of an HttpSession that has already read the upgrade request from it,
    // so run() must be given that request.
    WsSession(Stream&& stream, std::shared_ptr<SimServer::Impl> server)
        : m_ws(std::move(stream)), m_server(std::move(server)) {}

    // The request is kept as a member because on_accept() needs its cookies after the handshake
    // has finished.
    void run(Request req) {
        m_req = std::move(req);
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // Without an idle timeout or pings from this side, a channel on which nothing happens
        // stays open for as long as the client keeps it.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        m_ws.set_option(timeouts);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "brisklot-sim"); }));
        // The WebSocket layer has its own timeouts, set above. The limit left on the TCP stream by
        // the HTTP session would otherwise still apply and end the channel.
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.async_accept(
            m_req, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
    }

    // Queues the frame and starts a write if none is running. Beast allows one write at a time on
    // a stream, so frames that arrive during a write wait for on_write() to send them in order.
    // Frames for a closing or frozen channel are dropped silently.
    void send(std::string frame) override {
        if (m_closing || m_frozen)
            return;
        if (m_queue.size() >= kMaxQueuedFrames) {
            log("[sim] channel {} does not read; closing it after {} queued frames", id,
                m_queue.size());
            m_queue.clear();
            close();
            return;
        }
        m_queue.push_back(std::move(frame));
        if (!m_writing)
            do_write();
    }

    // Lets queued frames go out first: m_closing blocks new ones, and on_write() calls do_close()
    // once the queue is empty. If no write is running, nothing is queued and the close starts at
    // once. A second call does nothing.
    void close() override {
        if (m_closing)
            return;
        m_closing = true;
        if (!m_writing)
            do_close();
    }

    void freeze() override {
        // Set before the cancel below, so that the handlers of cancelled operations see it and
        // return without treating their error as a lost connection.
        m_frozen = true;
        m_queue.clear();
        m_server->detach(id);
        beast::error_code ec;
        // Ends the pending read, and on_read() does not start another. From then on no operation
        // holds a reference to the session, so the caller must store one, as the "half-open" call
        // does with Impl::frozen; otherwise the session would be destroyed and its socket closed.
        beast::get_lowest_layer(m_ws).socket().cancel(ec);
    }

    // Also works on a channel that is already frozen. It removes the channel from Impl::channels,
    // so callers loop over a copy of the map's entries and not over the map.
    void abort(bool reset = false) override {
        m_frozen = true;
        m_queue.clear();
        m_server->detach(id);
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(m_ws).socket();
        // Lingering for zero seconds turns the close into a reset. It has to be set while the
        // socket is still open.
        if (reset)
            socket.set_option(net::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) {
            debug("[sim] websocket accept failed: {}", ec.message());
            return;
        }
        // Attached after the handshake has succeeded, because attach() may send the tracking id
        // and first messages immediately, and frames cannot be sent earlier. A failed handshake
        // leaves no entry in the channel map.
        m_server->attach(this->shared_from_this(), m_req);
        do_read();
    }

    // The handler holds a shared_ptr to the session, so the pending read is what keeps an idle
    // channel alive. Once reading is not continued and no write or close is running, the session
    // is destroyed.
    void do_read() {
        m_ws.async_read(m_buffer,
                        beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
    }

    // The client sends nothing of interest; reading keeps pings answered and notices closes.
    void on_read(beast::error_code ec, std::size_t) {
        // Tested before the error, since the read cancelled by freeze() or abort() arrives here
        // with one. The channel has already been detached by then.
        if (m_frozen)
            return;
        if (ec) {
            m_server->detach(id);
            return;
        }
        // Throws the received message away; without this the buffer would grow with each message
        // the client sends.
        m_buffer.consume(m_buffer.size());
        do_read();
    }

    void do_write() {
        m_writing = true;
        m_ws.text(true);
        // net::buffer() refers to the queued string without copying it, which is why the frame is
        // popped in on_write() and not here.
        m_ws.async_write(net::buffer(m_queue.front()),
                         beast::bind_front_handler(&WsSession::on_write, this->shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        m_writing = false;
        if (m_frozen)
            return;
        // The connection is lost, so the remaining frames are given up and the channel stops
        // receiving pushes. This also skips do_close(), as there is nobody left to close with.
        if (ec) {
            m_queue.clear();
            m_server->detach(id);
            return;
        }
        m_queue.pop_front();
        if (!m_queue.empty())
            do_write();
        else if (m_closing)
            do_close();
    }

    // Detaches first, so that no further pushes reach a channel that is saying goodbye. The empty
    // handler exists for its captured pointer, which keeps the session alive until the close
    // handshake ends.
    void do_close() {
        m_server->detach(id);
        m_ws.async_close(websocket::close_code::normal,
                         [self = this->shared_from_this()](beast::error_code) {});
    }

    websocket::stream<Stream> m_ws;
    std::shared_ptr<SimServer::Impl> m_server;
    Request m_req;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    // True from do_write() until on_write(). It decides whether send() and close() may act at once
    // or must leave the next step to on_write().
    bool m_writing = false;
    // Set once and never cleared: send() ignores frames from then on.
    bool m_closing = false;
    bool m_frozen = false;
};

// ---- HTTP session ----

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream&& stream, std::shared_ptr<SimServer::Impl> server)
        : m_stream(std::move(stream)), m_server(std::move(server)) {}
    // m_cutter is 0 if run() was never called, and then there is no entry to remove. The session's
    // own shared_ptr to the server guarantees that the map still exists here.
    ~HttpSession() {
        if (m_cutter)
            m_server->http_cutters.erase(m_cutter);
    }

    // Separate from the constructor because weak_from_this() needs a shared_ptr that already owns
    // the session. The cutter holds the session weakly, so being listed does not keep a finished
    // connection open.
    void run() {
        m_cutter = m_server->next_http++;
        m_server->http_cutters[m_cutter] = [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) {
                beast::error_code ec;
                beast::get_lowest_layer(self->m_stream).socket().close(ec);
            }
        };
        do_read_header();
    }

private:
    void do_read_header() {
        // A Beast parser handles one message, so each request gets a new one. m_buffer is kept
        // instead, because it may already hold the first bytes of the next request on this
        // connection.
        m_parser.emplace();
        m_parser->header_limit(64 * 1024);
        m_parser->body_limit(8 * 1024 * 1024);
        // The limit runs from here until it is set again for the next request, so it covers the
        // wait on an idle connection as well as the header, the body and the answer.
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::minutes(10));
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&HttpSession::on_header, this->shared_from_this()));
    }

    // The header is read on its own so that "100 Continue" can be sent before the body is awaited.
    // The same parser then goes on with the body in do_read_body().
    void on_header(beast::error_code ec, std::size_t) {
        if (ec)
            return fail(ec);
        // libcurl waits for "100 Continue" before sending larger bodies.
        auto& head = m_parser->get();
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
            // Held by a shared_ptr that the handler captures, because async_write() refers to the
            // message until it is done. The body is read after this write completes.
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           head.version());
            http::async_write(
                m_stream, *cont,
                [self = this->shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                    if (ec2)
                        return;
                    self->do_read_body();
                });
            return;
        }
        do_read_body();
    }

    void do_read_body() {
        http::async_read(
            m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
    }

    // Separates lost connections from bad input. Errors outside Beast's HTTP category come from
    // the transport and just end the connection. end_of_stream is in that category but means that
    // the client closed between requests, so it is tested by name. The rest, such as a malformed
    // target or a body over the limit, is answered with 400.
    void fail(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == beast::error::timeout ||
            ec == net::error::connection_reset ||
            ec.category() != beast::error_code(http::error::bad_target).category()) {
            shut(m_stream);
            return;
        }
        // A malformed request gets a clear answer before the connection closes.
        Request dummy;
        dummy.version(11);
        dummy.keep_alive(false);
        auto res = std::make_shared<Response>(make_response(dummy, 400, "text/plain; charset=utf-8",
                                                            "Bad request: " + ec.message() + "\n"));
        res->keep_alive(false);
        res->prepare_payload();
        http::async_write(m_stream, *res,
                          [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
                              shut(self->m_stream);
                          });
    }

    // Decides what becomes of a complete request: a WebSocket upgrade hands the stream to a
    // WsSession, and everything else goes through Impl::handle(), whose answer is written, held
    // back or replaced by a closed connection.
    void on_read(beast::error_code ec, std::size_t) {
        if (ec)
            return fail(ec);
        Request req = m_parser->release();
        if (websocket::is_upgrade(req)) {
            auto refusal = m_server->upgrade_refusal(req);
            if (!refusal) {
                beast::get_lowest_layer(m_stream).expires_never();
                // The stream moves to the new session, and nothing more may be done with it here.
                // No operation is pending on this HttpSession, so it is destroyed after the return
                // and its cutter goes with it. Channels are cut through Impl::channels instead.
                std::make_shared<WsSession<Stream>>(std::move(m_stream), m_server)
                    ->run(std::move(req));
                return;
            }
            // A refused upgrade ends the connection after the answer, even if the client asked to
            // keep it.
            refusal->keep_alive(false);
            return write(std::move(*refusal));
        }
        Response res = m_server->handle(req);
        // Reading the action also sets it back to Answer, so it applies to this request alone. For
        // the other actions the response built by handle() is discarded.
        auto action = std::exchange(m_server->pending_action, Override::Action::Answer);
        if (action == Override::Action::Stall) {
            beast::get_lowest_layer(m_stream).expires_never();
            // No operation is pending from here on, so this reference is what keeps the session
            // and its socket open. The connection ends when an outage or a control reset clears
            // the list.
            m_server->stalled.push_back(this->shared_from_this());
            return;
        }
        if (action == Override::Action::Drop || action == Override::Action::Reset) {
            beast::error_code ec;
            auto& socket = beast::get_lowest_layer(m_stream).socket();
            // Lingering for no time makes the close a reset (RST) instead of an orderly end.
            if (action == Override::Action::Reset)
                socket.set_option(net::socket_base::linger(true, 0), ec);
            socket.close(ec);
            return;
        }
        write(std::move(res));
    }

    // Sends the answer and then either closes or waits for the next request. Since the next header
    // is read after the write has finished, requests on one connection are answered one at a time
    // and in order.
    void write(Response res) {
        res.prepare_payload();
        // The write refers to the message until it completes, so the handler shares ownership of
        // it.
        auto shared = std::make_shared<Response>(std::move(res));
        http::async_write(
            m_stream, *shared,
            [self = this->shared_from_this(), shared](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                // make_response() copied this from the request, so the client decides, except for
                // a refused upgrade, which is always closed.
                if (!shared->keep_alive()) {
                    shut(self->m_stream);
                    return;
                }
                self->do_read_header();
            });
    }

    Stream m_stream;
    std::shared_ptr<SimServer::Impl> m_server;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::uint64_t m_cutter = 0;
};

// ---- server ----

SimServer::SimServer(net::io_context& io, SimOptions options)
    : m_impl(std::make_shared<Impl>(io, std::move(options))) {}

// Closing the acceptor is needed for more than the port: the pending accept holds a strong
// reference to Impl, and its handler gives it up when it sees operation_aborted. Sessions that are
// still open keep Impl alive until they end.
SimServer::~SimServer() {
    beast::error_code ec;
    m_impl->acceptor.close(ec);
    m_impl->timer.cancel();
}

Result<std::uint16_t> SimServer::start() {
    return m_impl->start();
}

// Errors are returned before the timer starts, so a failed start leaves nothing running. Either
// both TLS files are given or neither; with neither, the server speaks plain HTTP.
Result<std::uint16_t> SimServer::Impl::start() {
    if (!options.tls_cert.empty() || !options.tls_key.empty()) {
        if (options.tls_cert.empty() || options.tls_key.empty())
            return Err("--tls-cert and --tls-key go together");
        tls.emplace(net::ssl::context::tls_server);
        beast::error_code ec;
        // The certificate is loaded before the key, so that OpenSSL can reject a key that does not
        // belong to it.
        tls->use_certificate_chain_file(options.tls_cert, ec);
        if (ec)
            return Err("cannot read TLS certificate " + options.tls_cert + ": " + ec.message());
        tls->use_private_key_file(options.tls_key, net::ssl::context::pem, ec);
        if (ec)
            return Err("cannot read TLS key " + options.tls_key + ": " + ec.message());
    }
    bound_port = options.port;
    if (auto listening = listen(); !listening)
        return Err(listening.error());
    // Started once. The timer rearms itself and keeps running through an outage, so the platform's
    // time goes on while its listener is closed.
    schedule_timer();
    return bound_port;
}

// Opens the listener on bound_port (0: any, then remembered) and accepts.
Status<std::string> SimServer::Impl::listen() {
    // The steps share one error code and run only while it is clear, so the message at the end
    // reports the first failure.
    beast::error_code ec;
    // Bound to the loopback address, so the simulator cannot be reached from other machines.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), bound_port);
    acceptor.open(endpoint.protocol(), ec);
    // Address reuse lets the listener bind the same port again after an outage, although
    // connections from before may still linger in the system.
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        // Leaves the acceptor closed, so that a later call can open it again. The retries after an
        // outage depend on this.
        acceptor.close(ignored);
        return Err("cannot listen on 127.0.0.1:" + std::to_string(bound_port) + ": " +
                   ec.message());
    }
    // With port 0 the system picks a free one. It is stored before accepting starts, and start()
    // returns it to the caller.
    bound_port = acceptor.local_endpoint().port();
    do_accept();
    return ok_unit();
}

// The platform goes away: the listener closes and every connection is cut; after `length` it
// listens again on the same port, its accounts and orders as they were.
void SimServer::Impl::begin_outage(std::chrono::milliseconds length) {
    beast::error_code ec;
    acceptor.close(ec);
    // Collected first because abort() detaches the channel, which erases from the map and would
    // break a loop over it.
    std::vector<std::shared_ptr<Channel>> live;
    for (auto& [id, weak] : channels)
        if (auto channel = weak.lock())
            live.push_back(channel);
    for (auto& channel : live)
        channel->abort();
    // Frozen channels were taken out of the channel map by freeze(), so the loop above does not
    // reach them.
    for (auto& channel : frozen)
        channel->abort();
    channels.clear();
    frozen.clear();
    // A copy, because a session that is destroyed erases its own entry from http_cutters, which
    // must not happen to the map being looped over.
    auto cutters = http_cutters;
    for (auto& [id, cut] : cutters)
        cut();
    // Releases the stalled sessions, whose sockets the cutters have just closed.
    stalled.clear();
    outage_timer.emplace(io);
    outage_timer->expires_after(length);
    outage_timer->async_wait([weak = weak_from_this()](beast::error_code wait_ec) {
        auto self = weak.lock();
        if (wait_ec || !self)
            return;
        // The port may not be free at once, so up to 21 attempts are made with 20 pauses of 50 ms
        // between them, about one second in total. The pauses block the thread that runs the
        // io_context, so nothing else is served meanwhile.
        for (int tries = 0;; ++tries) {
            auto listening = self->listen();
            if (listening || tries == 20) {
                if (!listening)
                    log("[sim] back from the outage failed: {}", listening.error());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

void SimServer::Impl::do_accept() {
    acceptor.async_accept(io, [self = shared_from_this()](beast::error_code ec,
                                                          tcp::socket socket) {
        // operation_aborted means that the acceptor was closed by an outage or by the destructor,
        // so the loop ends; listen() starts a new one. After other errors it goes on accepting, so
        // one failed connection does not stop the server.
        if (ec) {
            if (ec != net::error::operation_aborted)
                self->do_accept();
            return;
        }
        beast::error_code nodelay_ec;
        // Turns off Nagle's algorithm, so that small frames leave at once instead of waiting to be
        // merged.
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        if (self->tls) {
            // Shared with the handshake handler, which keeps it alive until it can be moved into a
            // session. The handler also holds self, because the stream uses the TLS context stored
            // there.
            auto stream = std::make_shared<TlsStream>(std::move(socket), *self->tls);
            // A client that connects and never completes the handshake is dropped after 30
            // seconds. The session sets its own limit when it starts reading.
            beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
            stream->async_handshake(
                net::ssl::stream_base::server, [self, stream](beast::error_code hec) {
                    if (hec) {
                        debug("[sim] TLS handshake failed: {}", hec.message());
                        return;
                    }
                    std::make_shared<HttpSession<TlsStream>>(std::move(*stream), self)->run();
                });
        } else {
            std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                             self)
                ->run();
        }
        // Accepts the next connection right away, without waiting for the TLS handshake started
        // above.
        self->do_accept();
    });
}

// Drives the platform's clock: 10 ms between ticks in live mode, 25 ms otherwise, plus the time a
// tick takes, since the timer is set again after the work is done.
void SimServer::Impl::schedule_timer() {
    timer.expires_after(std::chrono::milliseconds(options.live ? 10 : 25));
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        // A set, because one session can have several channels and should be listed once. It is
        // handed over before on_timer(), so the tick works with the current listeners, and
        // dispatch() comes last to send what the tick produced.
        std::set<std::string> listening;
        for (const auto& [id, weak] : self->channels)
            if (auto channel = weak.lock())
                listening.insert(channel->session_id);
        self->platform.set_listening(std::move(listening));
        self->platform.on_timer(now_ms());
        self->dispatch();
        self->schedule_timer();
    });
}

// Adds an entry with a null status and returns a reference, so the caller can fill the status in
// when the answer is known. The reference is valid until the entry is dropped or the log is
// cleared.
SimJson& SimServer::Impl::log_request(const Request& req, bool websocket) {
    auto [path, query] = split_target(req.target());
    SimJson entry;
    entry["seq"] = next_request++;
    entry["time"] = now_ms();
    entry["method"] = std::string(req.method_string());
    entry["target"] = std::string(req.target());
    entry["path"] = path;
    entry["query"] = SimJson::object();
    for (const auto& [k, v] : parse_query(query))
        entry["query"][k] = v;
    entry["version"] = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // An array and not an object, so that repeated headers and their order are preserved.
    entry["headers"] = SimJson::array();
    for (const auto& field : req.base())
        entry["headers"].push_back(
            {{"name", std::string(field.name_string())}, {"value", std::string(field.value())}});
    entry["body"] = req.body();
    entry["websocket"] = websocket;
    entry["status"] = nullptr;
    requests.push_back(std::move(entry));
    if (requests.size() > kMaxLoggedRequests)
        requests.pop_front();
    return requests.back();
}

// The first matching rule in the order of registration wins, so a newer rule for the same path and
// method has no effect until the older one is used up or cleared. Without a match, pending_action
// is left alone.
std::optional<Response> SimServer::Impl::take_override(const Request& req,
                                                       const std::string& path) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it->path != path)
            continue;
        if (it->method && *it->method != req.method_string())
            continue;
        // Built before the rule may be erased below, because it uses the rule's strings.
        Response res = make_response(req, it->status, it->content_type, it->body);
        // insert() adds a field instead of replacing one, so a rule can send the same header
        // several times, Set-Cookie for example.
        for (const auto& [name, value] : it->headers)
            res.insert(name, value);
        pending_action = it->action;
        // A rule registered for 2 uses counts 2, 1, 0 and is erased while serving the second. A
        // negative count skips the decrement, so such a rule stays.
        if (it->remaining > 0 && --it->remaining == 0)
            overrides.erase(it);
        return res;
    }
    return std::nullopt;
}

// An empty result means that the upgrade may go ahead. Overrides are tried first and also apply to
// the real channel path, so a test can make the channel itself answer with 503, for instance.
std::optional<Response> SimServer::Impl::upgrade_refusal(const Request& req) {
    auto [path, query] = split_target(req.target());
    SimJson& entry = log_request(req, true);
    std::optional<Response> res = take_override(req, path);
    pending_action = Override::Action::Answer; // an upgrade is answered or refused, never stalled
    if (!res && path != kChannelPath)
        res = make_response(req, 404, "text/plain; charset=utf-8",
                            "No push channel at " + path + "; it is at " + kChannelPath + "\n");
    // 101 is logged when the upgrade is allowed, before the handshake has taken place.
    entry["status"] = res ? res->result_int() : 101;
    return res;
}

// The order matters: control calls first, then the log, overrides, the channel path and finally
// the platform. An overridden request is therefore logged but never reaches the platform.
Response SimServer::Impl::handle(const Request& req) {
    auto [path, query_text] = split_target(req.target());
    auto query = parse_query(query_text);
    if (path.rfind(kControlPrefix, 0) == 0) {
        // Control handlers convert numbers and JSON values without checking each one. What they
        // throw becomes a 400 here: "since=abc", for example, makes std::stoull throw.
        try {
            return control(req, path, query);
        } catch (const std::exception& e) {
            return control_error(req, 400, std::string("control request failed: ") + e.what());
        }
    }
    SimJson& entry = log_request(req, false);
    // Copied out now, so that the entry can be recognised later without relying on the reference.
    std::uint64_t seq = entry["seq"].get<std::uint64_t>();
    auto set_status = [&](unsigned status) {
        // The log may have dropped its oldest entries meanwhile; find the entry by number.
        if (!requests.empty() && requests.back()["seq"] == seq)
            requests.back()["status"] = status;
    };
    if (auto res = take_override(req, path)) {
        set_status(res->result_int());
        return std::move(*res);
    }
    if (path == kChannelPath) {
        set_status(400);
        return make_response(req, 400, "text/plain; charset=utf-8",
                             "The push channel needs a WebSocket upgrade\n");
    }

    ApiRequest api;
    api.method = std::string(req.method_string());
    api.path = path;
    api.query = std::move(query);
    api.body = req.body();
    // Beast keeps fields of the same name next to each other, so walking on from the first Cookie
    // header reaches the others too. If a name occurs twice, the later value wins.
    for (auto it = req.find(http::field::cookie);
         it != req.end() && it->name() == http::field::cookie; ++it) {
        for (auto& [k, v] : parse_cookies(it->value()))
            api.cookies[k] = v;
    }
    if (auto it = req.find("X-CSRF-Token"); it != req.end())
        api.csrf_token = std::string(it->value());

    Reply reply;
    // An exception inside the platform becomes a 500 answer with its text, so one bad request does
    // not end the simulator.
    try {
        reply = platform.handle(api, now_ms());
    } catch (const std::exception& e) {
        log("[sim] {} {} failed inside the simulator: {}", api.method, path, e.what());
        reply.status = 500;
        reply.body = dump(SimJson{{"errorCode", "INTERNAL"}, {"description", e.what()}});
    }
    // Messages caused by this request are queued on the channels before its answer is written, so
    // a client may see the push before the HTTP response.
    dispatch();
    set_status(reply.status);
    Response res = make_response(req, reply.status, reply.content_type, std::move(reply.body));
    // One Set-Cookie header per cookie; set() would keep just the last one.
    for (const auto& cookie : reply.set_cookies)
        res.insert(http::field::set_cookie, cookie);
    return res;
}

// Called once per channel, after its handshake. It gives the channel its number, session and
// tracking id, registers it and then sends the greeting: the tracking id first, followed by the
// first messages in a frame each.
void SimServer::Impl::attach(const std::shared_ptr<Channel>& channel, const Request& req) {
    std::map<std::string, std::string> cookies;
    for (auto it = req.find(http::field::cookie);
         it != req.end() && it->name() == http::field::cookie; ++it)
        for (auto& [k, v] : parse_cookies(it->value()))
            cookies[k] = v;
    channel->id = next_channel++;
    channel->session_id = platform.attach_channel(cookies, now_ms());
    // Seeding from the configured seed and the channel number makes tracking ids repeatable from
    // run to run. With seed 1, channel 2 uses 1 * 7919 + 2 = 7921. The id must therefore be
    // assigned before this.
    std::mt19937_64 rng(options.seed * 7919 + channel->id);
    channel->tracking_id = make_uuid(rng);
    channels[channel->id] = channel;
    debug("[sim] channel {} open for session {}", channel->id, channel->session_id);
    if (tracking_frame)
        channel->send(atmosphere_frame({channel->tracking_id}));
    if (first_messages)
        for (auto& message : platform.first_messages(channel->session_id))
            channel->send(atmosphere_frame({message}));
}

// Hands the platform's waiting messages to the channels that want them. It runs after each timer
// tick and after calls that may produce messages, so these do not have to wait for the next tick.
void SimServer::Impl::dispatch() {
    auto outgoing = platform.take_outgoing();
    if (outgoing.empty())
        return;
    // The strong pointers are collected first, since send() can close and detach a channel that
    // has fallen too far behind, which changes the map.
    std::vector<std::shared_ptr<Channel>> live;
    for (auto it = channels.begin(); it != channels.end();) {
        if (auto channel = it->second.lock()) {
            live.push_back(channel);
            ++it;
        } else {
            it = channels.erase(it);
        }
    }
    for (const auto& channel : live) {
        std::vector<std::string> batch;
        for (const auto& message : outgoing) {
            if (!platform.wants(channel->session_id, message))
                continue;
            batch.push_back(message.message);
            // Sends a full batch at once and starts a new one. The remainder goes out after the
            // loop, and a channel that wants none of the messages gets no frame.
            if (batch.size() == kMaxMessagesPerFrame) {
                channel->send(atmosphere_frame(batch));
                batch.clear();
            }
        }
        if (!batch.empty())
            channel->send(atmosphere_frame(batch));
    }
}

// Without a target the frame goes to each live channel, and the platform's message filter is not
// asked. The result counts channels that were given the frame, not frames that arrived.
std::size_t SimServer::Impl::send_to(const std::optional<std::uint64_t>& target,
                                     const std::string& frame) {
    std::size_t sent = 0;
    for (auto& [id, weak] : channels) {
        if (target && *target != id)
            continue;
        if (auto channel = weak.lock()) {
            channel->send(frame);
            ++sent;
        }
    }
    return sent;
}

// Works on a copy because close() may detach at once. After the final clear the channels get no
// new messages from dispatch(), while frames already queued are still sent before the close.
void SimServer::Impl::close_channels() {
    std::vector<std::shared_ptr<Channel>> live;
    for (auto& [id, weak] : channels)
        if (auto channel = weak.lock())
            live.push_back(channel);
    for (auto& channel : live)
        channel->close();
    channels.clear();
}

// ---- control API ----

Response SimServer::Impl::control(const Request& req, const std::string& path,
                                  const std::map<std::string, std::string>& query) {
    const std::string method(req.method_string());
    // "/__sim/push" becomes "push". The prefix is known to be there, because handle() tests for it
    // before calling.
    std::string name = path.substr(std::string_view(kControlPrefix).size());
    auto parse_body = [&]() -> std::optional<SimJson> {
        try {
            return SimJson::parse(req.body());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // No "channel" parameter means all channels. A value that is not a number throws, which
    // handle() turns into a 400.
    auto channel_target = [&]() -> std::optional<std::uint64_t> {
        auto it = query.find("channel");
        if (it == query.end())
            return std::nullopt;
        return std::stoull(it->second);
    };

    if (name == "requests" && method == "GET") {
        // Strictly greater, so a client can pass the last number it has seen: since=5 returns
        // entries from 6 on.
        std::uint64_t since = 0;
        if (auto it = query.find("since"); it != query.end())
            since = std::stoull(it->second);
        SimJson out = SimJson::array();
        for (const auto& entry : requests)
            if (entry["seq"].get<std::uint64_t>() > since)
                out.push_back(entry);
        return json_response(req, 200, out);
    }
    if (name == "requests" && method == "DELETE") {
        requests.clear();
        return json_response(req, 200, SimJson{{"cleared", true}});
    }
    if (name == "push" && method == "POST") {
        // The body is sent as the frame exactly as received, without the framing that
        // "push-messages" adds. This allows malformed frames to be tested.
        auto sent = send_to(channel_target(), req.body());
        return json_response(req, 200, SimJson{{"channels", sent}});
    }
    if (name == "push-messages" && method == "POST") {
        auto body = parse_body();
        if (!body || !(body->is_object() || body->is_array()))
            return control_error(req, 400,
                                 "push-messages wants a JSON envelope or an array of them");
        // The messages travel together in one frame. In an array, strings are taken as they are
        // and other values are written out as JSON text.
        std::vector<std::string> messages;
        if (body->is_object())
            messages.push_back(dump(*body));
        else
            for (const auto& m : *body)
                messages.push_back(m.is_string() ? m.get<std::string>() : dump(m));
        auto sent = send_to(channel_target(), atmosphere_frame(messages));
        return json_response(req, 200, SimJson{{"channels", sent}});
    }
    if (name == "respond" && method == "POST") {
        auto body = parse_body();
        if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string())
            return control_error(req, 400, "respond wants {\"path\":..,\"status\":..,\"body\":..}");
        // The rule is completed and checked before it joins the list, so a rejected request leaves
        // the existing overrides unchanged.
        Override o;
        o.path = (*body)["path"].get<std::string>();
        if (body->contains("method"))
            o.method = (*body)["method"].get<std::string>();
        o.status = body->value("status", 200u);
        if (o.status < 100 || o.status > 599)
            return control_error(req, 400, "status must be 100..599");
        // A string is used as the raw body; any other JSON value is written out as JSON text.
        if (body->contains("body"))
            o.body = (*body)["body"].is_string() ? (*body)["body"].get<std::string>()
                                                 : dump((*body)["body"]);
        // Raw bytes, which a JSON text cannot carry (invalid UTF-8, for one).
        if (body->contains("bodyHex")) {
            // Takes precedence over "body" when both are given.
            const auto& hex = (*body)["bodyHex"];
            auto digit = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            // A value that is not a string becomes "?", which is no hex digit and so ends in the
            // same error as bad input.
            std::string text = hex.is_string() ? hex.get<std::string>() : std::string("?");
            std::string bytes;
            // Takes two digits per byte: "4f" gives 4 * 16 + 15 = 79. With "abc" the last digit
            // has no partner, lo becomes -1 and the request is refused. An empty string gives an
            // empty body.
            for (std::size_t i = 0; i < text.size(); i += 2) {
                int hi = digit(text[i]);
                int lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
                if (hi < 0 || lo < 0)
                    return control_error(req, 400, "bodyHex wants pairs of hex digits");
                bytes.push_back(static_cast<char>(hi * 16 + lo));
            }
            o.body = std::move(bytes);
        }
        o.content_type = body->value("contentType", std::string("application/json"));
        if (body->contains("headers")) {
            // Accepts both ["X-A", "1"] and {"name": "X-A", "value": "1"}. A missing key makes
            // at() throw, which handle() answers with 400.
            for (const auto& h : (*body)["headers"]) {
                if (h.is_array() && h.size() == 2)
                    o.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
                else
                    o.headers.emplace_back(h.at("name").get<std::string>(),
                                           h.at("value").get<std::string>());
            }
        }
        // Missing, zero or negative "times" means that the rule stays until it is cleared.
        int times = body->value("times", 0);
        o.remaining = times > 0 ? times : -1;
        const std::string action = body->value("action", std::string("answer"));
        if (action == "stall")
            o.action = Override::Action::Stall;
        else if (action == "drop")
            o.action = Override::Action::Drop;
        else if (action == "reset")
            o.action = Override::Action::Reset;
        else if (action != "answer")
            return control_error(req, 400, "action must be answer, stall, drop or reset");
        overrides.push_back(std::move(o));
        return json_response(req, 200, SimJson{{"overrides", overrides.size()}});
    }
    if (name == "respond" && method == "DELETE") {
        overrides.clear();
        return json_response(req, 200, SimJson{{"overrides", 0}});
    }
    if (name == "quote" && method == "POST") {
        auto body = parse_body();
        if (!body)
            return control_error(req, 400, "quote wants a JSON object");
        Reply reply = platform.set_quote(*body, now_ms());
        // Sends the resulting messages now instead of at the next timer tick.
        dispatch();
        return make_response(req, reply.status, reply.content_type, reply.body);
    }
    if (name == "instruments" && method == "POST") {
        auto body = parse_body();
        if (!body)
            return control_error(req, 400, "instruments wants a JSON object");
        Reply reply = platform.push_instruments(*body);
        dispatch();
        return make_response(req, reply.status, reply.content_type, reply.body);
    }
    // Settings that are absent stay as they are. They are applied one after another, so if a value
    // has the wrong type the call fails with 400, but the settings handled before it remain
    // changed.
    if (name == "config" && method == "POST") {
        auto body = parse_body();
        if (!body || !body->is_object())
            return control_error(req, 400, "config wants a JSON object");
        if (body->contains("authCheck"))
            platform.set_auth_check((*body)["authCheck"].get<bool>());
        if (body->contains("firstMessages"))
            first_messages = (*body)["firstMessages"].get<bool>();
        if (body->contains("trackingId"))
            tracking_frame = (*body)["trackingId"].get<bool>();
        std::optional<std::int64_t> delay, ttl;
        if (body->contains("locateDelayMs"))
            delay = (*body)["locateDelayMs"].get<std::int64_t>();
        if (body->contains("locateTtlMs"))
            ttl = (*body)["locateTtlMs"].get<std::int64_t>();
        platform.set_locate_timing(delay, ttl);
        if (body->contains("positionDelayMs"))
            platform.set_position_delay((*body)["positionDelayMs"].get<std::int64_t>());
        return json_response(req, 200, SimJson{{"ok", true}});
    }
    // Frozen channels are not listed, as freezing removes them from the map.
    if (name == "channels" && method == "GET") {
        SimJson out = SimJson::array();
        for (auto& [id, weak] : channels)
            if (auto channel = weak.lock())
                out.push_back({{"id", id},
                               {"session", channel->session_id},
                               {"trackingId", channel->tracking_id}});
        return json_response(req, 200, out);
    }
    if (name == "close-channels" && method == "POST") {
        // Counted beforehand, because close_channels() empties the map.
        auto count = channels.size();
        close_channels();
        return json_response(req, 200, SimJson{{"closed", count}});
    }
    if (name == "reset-channels" && method == "POST") {
        // Copied for the same reason as in begin_outage(): abort() erases from the map.
        std::vector<std::shared_ptr<Channel>> live;
        for (auto& [id, weak] : channels)
            if (auto channel = weak.lock())
                live.push_back(channel);
        for (auto& channel : live)
            channel->abort(true);
        return json_response(req, 200, SimJson{{"reset", live.size()}});
    }
    if (name == "half-open" && method == "POST") {
        std::vector<std::shared_ptr<Channel>> live;
        for (auto& [id, weak] : channels)
            if (auto channel = weak.lock())
                live.push_back(channel);
        for (auto& channel : live) {
            channel->freeze();
            // This reference keeps the socket open now that the session has no pending operation.
            // An outage or a reset aborts the channel and lets it go.
            frozen.push_back(channel);
        }
        return json_response(req, 200, SimJson{{"frozen", live.size()}});
    }
    if (name == "outage" && method == "POST") {
        auto body = parse_body();
        // A missing "ms" reads as null, which is not an integer, so it is refused like a wrong
        // type.
        if (!body || !body->is_object() || !(*body)["ms"].is_number_integer() ||
            (*body)["ms"].get<std::int64_t>() < 0)
            return control_error(req, 400, "outage wants {\"ms\":n}");
        // Once this answer has left: the connection carrying it is cut with the others.
        auto length = std::chrono::milliseconds((*body)["ms"].get<std::int64_t>());
        // The handler captures the timer's own shared_ptr; otherwise the timer would be destroyed
        // on return from this function, and the wait cancelled.
        auto delay = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
        delay->async_wait([weak = weak_from_this(), length, delay](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->begin_outage(length);
        });
        return json_response(req, 200, SimJson{{"outageMs", length.count()}});
    }
    if (name == "quote-burst" && method == "POST") {
        auto body = parse_body();
        if (!body)
            return control_error(req, 400, "quote-burst wants a JSON object");
        // Nothing is dispatched here; messages of the burst go out with the next dispatch(), at
        // the latest on the following timer tick.
        Reply reply = platform.start_burst(*body, now_ms());
        return make_response(req, reply.status, reply.content_type, reply.body);
    }
    if (name == "quote-burst" && method == "GET")
        return json_response(req, 200, platform.burst_report(now_ms()));
    if (name == "state" && method == "GET")
        return json_response(req, 200, platform.snapshot());
    // Channels get an orderly close, while frozen and stalled connections are simply dropped. The
    // counters for requests and channels are not reset, so their numbers do not repeat within one
    // run.
    if (name == "reset" && method == "POST") {
        close_channels();
        for (auto& channel : frozen)
            channel->abort();
        frozen.clear();
        stalled.clear();
        requests.clear();
        overrides.clear();
        first_messages = true;
        tracking_frame = true;
        platform.reset(now_ms());
        // Set again after platform.reset(), so that changes made through "config" give way to the
        // start options.
        platform.set_auth_check(options.auth_check);
        platform.set_locate_timing(options.locate_delay_ms, options.locate_ttl_ms);
        return json_response(req, 200, SimJson{{"reset", true}});
    }
    // Reached for an unknown name and also for a known one with the wrong method, which is why the
    // answer names both.
    return control_error(req, 404, "no control endpoint " + method + " " + path);
}

} // namespace brisklot::sim
