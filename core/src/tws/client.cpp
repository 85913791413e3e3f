// The TWS API session over a blocking POSIX socket: handshake, reader thread, routing of each
// decoded message to its waiter, and the request helpers.
#include "client.hpp"

#include "util/c_handle.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace brisklot::tws {

using detail::Clock;
using detail::Mailbox;
using detail::SinkBase;

namespace {

// Request ids live far above any order id a gateway hands out, so an ERR_MSG id is never
// ambiguous between a request and an order.
constexpr int kFirstRequestId = 900000000;

using ErrorKind = ClientError::Kind;

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// A failed system call in the system's words, with the kind its errno stands for.
ClientError os_failure(int err, std::string_view context = {}) {
    // A reset is not singled out here: callers that report ErrorKind::Reset test for ECONNRESET
    // and EPIPE before they call this.
    const ErrorKind kind = err == ECONNREFUSED ? ErrorKind::Refused
                           : err == ETIMEDOUT  ? ErrorKind::Timeout
                                               : ErrorKind::Io;
    return {kind, fmt::format("{}{}", context, os_error(err))};
}

// Owns one descriptor and closes it at the end of the scope, so the many early exits in
// open_socket and connect need no close of their own. Copying is deleted because two owners would
// close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Hands the descriptor to the caller and leaves -1 behind, which the destructor ignores.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

enum class ReadEnd { Ok, Eof, EofPartial, Error };

// Loops because a stream socket may deliver fewer bytes than asked: a 4-byte header can come as 1
// and then 3. `err` is written only when the result is Error.
ReadEnd read_exact(int fd, char* data, std::size_t size, int& err) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // Zero means the peer has finished sending. Eof is reported only if nothing was read yet,
        // which lets the reader tell an end between messages from one inside a message.
        if (n == 0)
            return got == 0 ? ReadEnd::Eof : ReadEnd::EofPartial;
        // A signal interrupted the call before any data came; `got` still holds the progress, so
        // the read just goes on.
        if (errno == EINTR)
            continue;
        // An expired receive time-out also arrives here, as EAGAIN or EWOULDBLOCK.
        err = errno;
        return ReadEnd::Error;
    }
    return ReadEnd::Ok;
}

// Tries the resolved addresses in order and returns the first socket that connects, in blocking
// mode again and owned by the caller. The time-out applies to each address separately, and when
// all fail the error of the last try is returned.
Result<int, ClientError> open_socket(const std::string& host, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        auto text = fmt::format("No connection: cannot resolve '{}': {}", host, gai_strerror(rc));
        return Err(ClientError{ErrorKind::Unreachable, std::move(text)});
    }
    // Keeps the address list until the function returns, since the loop below walks it through
    // `found`.
    CHandle<addrinfo, ::freeaddrinfo> list(found);
    ClientError last_error{ErrorKind::Unreachable, "No connection: no address"};
    for (auto* ai = found; ai; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the socket from being inherited by a program started with exec, which
        // would hold the connection open.
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.get() < 0) {
            last_error = os_failure(errno);
            continue;
        }
        // Non-blocking only while connecting, so that poll can bound the wait. The old flags are
        // put back afterwards because read_exact relies on a blocking recv.
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        int err = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect; any other errno is a
            // real failure of this address.
            if (errno != EINPROGRESS) {
                last_error = os_failure(errno);
                continue;
            }
            // The socket becomes writable when the attempt ends, whether it succeeded or failed,
            // so a ready poll alone does not prove a connection.
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (ready <= 0) {
                last_error = ready == 0 ? ClientError{ErrorKind::Timeout, "connection timed out"}
                                        : os_failure(errno);
                continue;
            }
            // SO_ERROR holds the outcome of the attempt: zero for connected, else the errno that
            // ended it.
            socklen_t len = sizeof(err);
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error = os_failure(err);
                continue;
            }
        }
        ::fcntl(fd.get(), F_SETFL, flags);
        // Turns off the delay that gathers small writes, so a short request leaves at once.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd.release();
    }
    return Err(last_error);
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    // Milliseconds are split into the two fields: 1500 gives 1 second and 500000 microseconds.
    // Zero in both turns the time-out off, which connect uses once the handshake is over.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The states that end a cancel watcher. "Filled" is among them because an order can fill before
// its cancel takes effect; any other status leaves the watcher waiting.
bool is_final_status(std::string_view status) {
    return status == "Cancelled" || status == "ApiCancelled" || status == "Filled" ||
           status == "Inactive";
}

std::string error_text(const ErrorMessage& e) {
    return fmt::format("TWS error {}: {}", e.code, utf8::one_line(e.message));
}

} // namespace

// Routing table shared by the reader thread and the request helpers. Subscriptions point at it
// weakly, so they never keep the connection alive.
struct Client::Router {
    // Guards the fields below, except that next_order_id may also be used without it. check_open,
    // the route overloads and the finish helpers expect it to be held already and must not lock it
    // again, since it is not recursive.
    std::mutex mutex;
    // Notified when the order id or the accounts arrive and when the connection closes; connect
    // waits on it.
    std::condition_variable startup;
    // Goes from false to true once and never back. Helpers test it under the same lock with which
    // they register a sink, so no sink can be added after close_all has emptied the tables and
    // then wait for an end that never comes.
    bool closed = false;
    ClientError close_reason;
    std::optional<int> next_valid_id;
    std::optional<std::vector<std::string>> accounts;
    std::string last_error; // the last ERR_MSG not addressed to a request
    int last_error_code = 0;
    // Atomic because Client::next_order_id takes ids from it without the mutex while the reader
    // thread may be raising it.
    std::atomic<int> next_order_id{0};

    // Keyed by request id; an entry leaves on its end marker, on an error, or when its owner
    // removes it.
    std::map<int, std::shared_ptr<SinkBase>> by_request;
    // Keyed by order id, with one watcher per order; watch_order ends the older one when a second
    // arrives.
    std::map<int, std::shared_ptr<SinkBase>> cancels;
    std::map<int, std::shared_ptr<SinkBase>> placements; // orders waiting for their answer
    // Keyed by next_key and not by an order id, because these listeners get the messages of all
    // orders and several may exist side by side.
    std::map<std::uint64_t, std::shared_ptr<SinkBase>> order_updates;
    std::map<std::uint64_t, std::shared_ptr<SinkBase>> market_streams;
    std::set<int> tickers; // market-data requests whose messages are routed
    std::uint64_t next_key = 1;
    // These answers are not matched by a request id, so each kind has room for one waiter. The
    // Client methods make sure that only one request of a kind runs at a time.
    std::shared_ptr<SinkBase> positions, open_orders, managed, current_time;
    // How many messages were dispatched: the arrival number of the one being routed.
    std::uint64_t arrivals = 0;

    // The caller must hold the mutex and keep it until its sink is registered; otherwise the
    // connection could close in between.
    Status<> check_open() const {
        if (closed)
            return Err(fmt::format("not connected: {}", close_reason.text));
        return ok_unit();
    }

    void finish_slot(std::shared_ptr<SinkBase>& slot, std::string error = {}) {
        if (slot) {
            slot->finish(std::move(error));
            slot.reset();
        }
    }

    // An id that is not in the table is ignored: its owner may have given up and removed it before
    // the end marker came.
    void finish_request(int req_id, std::string error = {}) {
        auto it = by_request.find(req_id);
        if (it == by_request.end())
            return;
        it->second->finish(std::move(error));
        by_request.erase(it);
    }

    // The visitor passes each message twice, as its own type to pick the overload and as the whole
    // variant, which is what the sinks take. The count goes up first, so the first message has
    // arrival number 1.
    void dispatch(Message& message) {
        std::lock_guard lock(mutex);
        ++arrivals;
        std::visit([&](auto& m) { route(m, message); }, message);
    }

    void route(const NextValidId& m, const Message&) {
        // Only ever raises the counter: with 120 here, a message saying 100 changes nothing and
        // one saying 150 sets 150. A failed exchange reloads `current`, so an id taken meanwhile
        // by another thread is not handed out again.
        int current = next_order_id.load();
        while (m.order_id > current && !next_order_id.compare_exchange_weak(current, m.order_id)) {
        }
        next_valid_id = m.order_id;
        startup.notify_all();
    }
    void route(const ManagedAccounts& m, const Message& message) {
        // Stored even when nobody asked, because connect waits for this list during start-up.
        accounts = m.accounts;
        startup.notify_all();
        if (managed) {
            managed->offer(message, arrivals);
            finish_slot(managed);
        }
    }
    // Finds the owner of an error by its id, in the order market data, tagged request, order, and
    // last the connection as a whole. The first match returns, so an error is reported in one of
    // these roles only.
    void route(const ErrorMessage& e, const Message& message) {
        if (tickers.contains(e.id)) {
            to_market_streams(message);
            // 10167 says delayed ticks follow; any other error ends the request at the gateway.
            if (!e.informational() && e.code != 10167)
                tickers.erase(e.id);
            debug("[tws] market data {}: {} {}", e.id, e.code, utf8::one_line(e.message));
            return;
        }
        // A notice leaves the request running; any other error is its final answer, and the waiter
        // gets the text.
        if (auto it = by_request.find(e.id); it != by_request.end()) {
            if (e.informational()) {
                debug("[tws] notice for request {}: {} {}", e.id, e.code,
                      utf8::one_line(e.message));
                return;
            }
            finish_request(e.id, error_text(e));
            return;
        }
        if (e.id >= 0) {
            // A refused cancel is an answer too: the watcher receives the error as an event and
            // then ends without an error text. After a mere notice it goes on waiting.
            if (auto it = cancels.find(e.id); it != cancels.end()) {
                it->second->offer(message, arrivals);
                if (!e.informational()) {
                    it->second->finish({});
                    cancels.erase(it);
                }
            }
            // Offered but not finished: a placement watcher may still get further messages, until
            // its deadline, its release or a newer placement of the same order.
            if (auto it = placements.find(e.id); it != placements.end())
                it->second->offer(message, arrivals);
            for (auto& [key, sink] : order_updates)
                sink->offer(message, arrivals);
            // An order refused by the gateway reaches the account state only if the gateway
            // also sends its status; the refusal itself is always worth a line.
            if (e.informational())
                debug("[tws] notice for order {}: {} {}", e.id, e.code, utf8::one_line(e.message));
            else
                log("[tws] gateway error for order {}: {} {}", e.id, e.code,
                    utf8::one_line(e.message));
            return;
        }
        if (e.informational()) {
            debug("[tws] notice {}: {}", e.code, utf8::one_line(e.message));
        } else {
            log("[tws] gateway error {}: {}", e.code, utf8::one_line(e.message));
            // Kept for connect, which adds it to the failure text when the gateway drops the
            // connection during start-up.
            last_error = error_text(e);
            last_error_code = e.code;
        }
    }
    void route(const PositionData&, const Message& message) {
        if (positions)
            positions->offer(message, arrivals);
    }
    // The end marker is handed over too: its arrival dates the answer.
    void route(const PositionEnd&, const Message& message) {
        if (positions)
            positions->offer(message, arrivals);
        finish_slot(positions);
    }
    void route(const OpenOrder& o, const Message& message) {
        to_order_streams(message);
        to_placement(o.order_id, message);
    }
    void route(const OrderStatus& s, const Message& message) {
        to_order_streams(message);
        to_placement(s.order_id, message);
        // A status that is not final is passed on and the watcher stays; a final one is offered
        // first and then ends it, so the last event read is the outcome.
        if (auto it = cancels.find(s.order_id); it != cancels.end()) {
            it->second->offer(message, arrivals);
            if (is_final_status(s.status)) {
                it->second->finish({});
                cancels.erase(it);
            }
        }
    }
    // Unlike the end of positions, this marker is not handed over: the waiter needs only the end.
    void route(const OpenOrderEnd&, const Message&) { finish_slot(open_orders); }
    void route(const AccountSummary& m, const Message& message) { to_request(m.req_id, message); }
    void route(const AccountSummaryEnd& m, const Message&) { finish_request(m.req_id); }
    void route(const Pnl& m, const Message& message) { to_request(m.req_id, message); }
    // The whole answer is one message, so the request ends right after it.
    void route(const SymbolSamples& m, const Message& message) {
        to_request(m.req_id, message);
        finish_request(m.req_id);
    }
    void route(const ContractData& m, const Message& message) { to_request(m.req_id, message); }
    void route(const ContractDataEnd& m, const Message&) { finish_request(m.req_id); }
    void route(const CurrentTime&, const Message& message) {
        if (current_time) {
            current_time->offer(message, arrivals);
            finish_slot(current_time);
        }
    }
    void route(const Unhandled& m, const Message&) {
        debug("[tws] skipped message id {}", m.msg_id);
    }
    void route(const TickPrice& m, const Message& message) { to_ticker(m.ticker_id, message); }
    void route(const TickSize& m, const Message& message) { to_ticker(m.ticker_id, message); }
    void route(const TickGeneric& m, const Message& message) { to_ticker(m.ticker_id, message); }
    void route(const TickString& m, const Message& message) { to_ticker(m.ticker_id, message); }
    void route(const MarketDataType& m, const Message& message) { to_ticker(m.req_id, message); }
    void route(const TickReqParams& m, const Message& message) { to_ticker(m.ticker_id, message); }
    void route(const ExecutionData& m, const Message& message) {
        // An execution whose id belongs to a pending request is part of that answer and stays out
        // of the live streams. One that matches no request is live news and goes to every order
        // stream.
        if (auto it = by_request.find(m.req_id); it != by_request.end()) {
            it->second->offer(message, arrivals);
            return;
        }
        for (auto& [key, sink] : order_updates)
            sink->offer(message, arrivals);
    }
    void route(const ExecutionDataEnd& m, const Message&) { finish_request(m.req_id); }

    // Ticks of a cancelled request that were already on the way are dropped here.
    void to_ticker(int ticker_id, const Message& message) {
        if (tickers.contains(ticker_id))
            to_market_streams(message);
    }
    void to_market_streams(const Message& message) {
        for (auto& [key, sink] : market_streams)
            sink->offer(message, arrivals);
    }

    void to_placement(int order_id, const Message& message) {
        if (auto it = placements.find(order_id); it != placements.end())
            it->second->offer(message, arrivals);
    }

    void to_request(int req_id, const Message& message) {
        if (auto it = by_request.find(req_id); it != by_request.end())
            it->second->offer(message, arrivals);
    }
    // An open-orders request in progress gets the order messages until its end marker, and so
    // do the live streams: a status that changes while the request runs is live news as well.
    void to_order_streams(const Message& message) {
        if (open_orders)
            open_orders->offer(message, arrivals);
        for (auto& [key, sink] : order_updates)
            sink->offer(message, arrivals);
    }

    // Ends every waiter with the same text. Only the first call counts, so the reason that really
    // ended the connection is not overwritten when the destructor calls this again.
    void close_all(ClientError reason) {
        std::lock_guard lock(mutex);
        if (closed)
            return;
        // Set before the sinks are finished and under the same lock, so a helper that comes later
        // is turned away by check_open.
        closed = true;
        close_reason = std::move(reason);
        auto text = fmt::format("connection closed: {}", close_reason.text);
        for (auto& [id, sink] : by_request)
            sink->finish(text);
        for (auto& [id, sink] : cancels)
            sink->finish(text);
        for (auto& [id, sink] : placements)
            sink->finish(text);
        for (auto& [id, sink] : order_updates)
            sink->finish(text);
        for (auto& [id, sink] : market_streams)
            sink->finish(text);
        // Emptied after all are finished; a subscription released later finds no entry and does
        // nothing.
        by_request.clear();
        cancels.clear();
        placements.clear();
        order_updates.clear();
        market_streams.clear();
        tickers.clear();
        finish_slot(positions, text);
        finish_slot(open_orders, text);
        finish_slot(managed, text);
        finish_slot(current_time, text);
        // Wakes connect at once when the connection dies during start-up, instead of after the
        // full time-out.
        startup.notify_all();
    }
};

// Runs the whole start-up: open the socket, exchange the handshake on this thread, start the
// reader, send the start-API, then wait until the reader has delivered both the next order id and
// the accounts. The client is returned only after that; every failure comes back as a ClientError
// with its kind.
Result<std::shared_ptr<Client>, ClientError> Client::connect(const std::string& host,
                                                             std::uint16_t port, int client_id,
                                                             ConnectOptions options) {
    auto opened = open_socket(host, port, options.connect_timeout);
    if (!opened)
        return Err(std::move(opened).error());
    // Owns the socket until a Client exists, so each early return below closes it.
    Fd fd(*opened);
    auto protocol_error = [](std::string_view problem) {
        return Err(ClientError{ErrorKind::Protocol, fmt::format("handshake failed: {}", problem)});
    };
    if (auto written = write_all(fd.get(), handshake_request()); !written) {
        const int err = written.error();
        if (err == ECONNRESET || err == EPIPE)
            return Err(ClientError{ErrorKind::Reset,
                                   "connection reset by the gateway during the handshake"});
        return Err(os_failure(err, "handshake failed: "));
    }

    // The handshake reply is read here, before the reader thread exists, under a time-out.
    set_receive_timeout(fd.get(), options.connect_timeout);
    // Shared by reference with handshake_error, which reads the errno that the latest read_exact
    // left here.
    int err = 0;
    auto handshake_error = [&](ReadEnd end) -> ClientError {
        switch (end) {
        case ReadEnd::Eof:
        case ReadEnd::EofPartial:
            return {ErrorKind::Closed, "failed to fill whole buffer: the gateway closed the "
                                       "connection during the handshake"};
        case ReadEnd::Error:
            if (err == ECONNRESET || err == EPIPE)
                return {ErrorKind::Reset, "connection reset by the gateway during the handshake"};
            // These codes are how the receive time-out set above shows itself.
            if (err == EAGAIN || err == EWOULDBLOCK)
                return {ErrorKind::Timeout, fmt::format("handshake timed out after {} ms",
                                                        options.connect_timeout.count())};
            return os_failure(err, "handshake failed: ");
        // Not reached for a failure: the callers pass the result on only when it is not Ok.
        default:
            return {};
        }
    };
    unsigned char header[4];
    if (auto end = read_exact(fd.get(), reinterpret_cast<char*>(header), 4, err);
        end != ReadEnd::Ok)
        return Err(handshake_error(end));
    // The length is checked before any memory is set aside for the payload.
    auto length = frame_length(header);
    if (!length)
        return protocol_error(length.error());
    std::string payload(*length, '\0');
    if (auto end = read_exact(fd.get(), payload.data(), payload.size(), err); end != ReadEnd::Ok)
        return Err(handshake_error(end));
    auto hello = decode_server_hello(payload);
    if (!hello)
        return protocol_error(hello.error());
    // Both ends of the range are accepted. The version matters later as well, since the reader
    // passes it to decode_message.
    if (hello->server_version < kMinServerVersion || hello->server_version > kMaxServerVersion)
        return protocol_error(fmt::format("server version {} is outside v{}..{}",
                                          hello->server_version, kMinServerVersion,
                                          kMaxServerVersion));
    // Zero means no time-out. With the handshake value left in place, a quiet spell on the line
    // would look like a read error to the reader and end the connection.
    set_receive_timeout(fd.get(), std::chrono::milliseconds(0));

    std::shared_ptr<Client> client;
    // If the thread cannot start, the constructor throws and ~Client does not run, so the socket
    // still belongs to `fd` and is closed once.
    try {
        client = std::make_shared<Client>(Passkey{}, fd.get(), client_id, *hello, options);
    } catch (const std::system_error& e) { // the system refused the reader thread
        return Err(ClientError{ErrorKind::Io,
                               fmt::format("cannot start the reader thread: {}", e.what())});
    }
    fd.release(); // the Client owns the socket now
    // A start-API that cannot be sent means the connection is already gone, or send() has just
    // shut it down: the reader sees the end either way, and the wait below reports it like any
    // other end of the connection during start-up.
    (void)client->send(encode_start_api(client_id));

    auto& router = *client->m_router;
    // Declared after `client` on purpose: on an early return the lock is released first, and only
    // then does ~Client join the reader, which may need this mutex to finish.
    std::unique_lock lock(router.mutex);
    // The condition is tested before sleeping, so messages that the reader handled earlier are not
    // missed. A close ends the wait as well.
    bool ready = router.startup.wait_for(lock, options.connect_timeout, [&] {
        return router.closed || (router.next_valid_id && router.accounts);
    });
    // If both values came before the close, the client is still returned; the caller learns of the
    // end through is_connected or the next request.
    if (router.closed && !(router.next_valid_id && router.accounts)) {
        // 326: another connection holds this client id; the caller may try another.
        if (router.last_error_code == 326)
            return Err(ClientError{ErrorKind::IdInUse, router.last_error});
        // Only a reset keeps its own kind here; the other reasons for the end are reported as
        // closed during start-up.
        ClientError why =
            router.close_reason.kind == ErrorKind::Reset
                ? ClientError{ErrorKind::Reset, "connection reset by the gateway during start-up"}
                : ClientError{ErrorKind::Closed, "failed to fill whole buffer: the gateway closed "
                                                 "the connection during start-up"};
        if (!router.last_error.empty())
            why.text += fmt::format(" ({})", router.last_error);
        return Err(std::move(why));
    }
    if (!ready)
        return Err(ClientError{ErrorKind::Timeout,
                               fmt::format("timed out after {} ms waiting for the gateway's next "
                                           "valid id and managed accounts",
                                           options.connect_timeout.count())});
    lock.unlock();
    debug("[tws] connected: server version {}, client id {}", hello->server_version, client_id);
    return client;
}

Client::Client(Passkey, int fd, int client_id, ServerHello hello, ConnectOptions options)
    : m_fd(fd), m_client_id(client_id), m_hello(std::move(hello)), m_options(options),
      m_router(std::make_shared<Router>()), m_next_request_id(kFirstRequestId) {
    // Started in the body, after the members of the initializer list are set. The thread uses a
    // plain `this`, which keeps the client from holding itself alive and is valid because the
    // destructor joins before the members go.
    m_reader = std::thread([this] {
        // Whatever goes wrong in here ends this connection, never the program.
        try {
            read_loop();
        } catch (const std::exception& e) {
            log("[tws] reader failed: {}", e.what());
            // An exception skips the close_all at the end of read_loop, so it is done here;
            // otherwise the waiters would not learn of the end.
            m_router->close_all({ErrorKind::Protocol, fmt::format("reader failed: {}", e.what())});
        } catch (...) {
            log("[tws] reader failed");
            m_router->close_all({ErrorKind::Protocol, "reader failed"});
        }
    });
}

// The order matters: the flag explains the end, shutdown wakes the reader from a blocking recv,
// join waits for it, and only then is the descriptor closed, so its number cannot be reused while
// the reader still reads from it. It must not run on the reader thread, which cannot join itself.
Client::~Client() {
    m_stopping = true;
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable())
        m_reader.join();
    ::close(m_fd);
    // Does nothing if the reader has already closed the router, which is the usual case.
    m_router->close_all({ErrorKind::Closed, "client released"});
}

// Ends the connection without waiting: the reader notices, ends the waiters and stops, while
// joining and closing the descriptor are left to the destructor.
void Client::shut_down() {
    m_stopping = true;
    ::shutdown(m_fd, SHUT_RDWR);
}

// Reads one frame after another, a 4-byte length and then that many bytes, and hands each decoded
// message to the router. Each way out sets `reason` first, and the single close_all at the end
// passes it to all waiters.
void Client::read_loop() {
    ClientError reason;
    std::string payload;
    for (;;) {
        int err = 0;
        unsigned char header[4];
        auto end = read_exact(m_fd, reinterpret_cast<char*>(header), 4, err);
        if (end == ReadEnd::Ok) {
            auto length = frame_length(header);
            if (!length) {
                // After a bogus length the stream cannot be resynchronised.
                log("[tws] {}; closing the connection", length.error());
                reason = {ErrorKind::Protocol, length.error()};
                break;
            }
            // The same buffer serves every message, so its memory is reused.
            payload.resize(*length);
            end = read_exact(m_fd, payload.data(), payload.size(), err);
            // The header has been read, so an end here is inside a message even though no payload
            // byte came: a header announcing 20 bytes followed by a close is EofPartial, not a
            // clean end.
            if (end == ReadEnd::Eof)
                end = ReadEnd::EofPartial;
        }
        if (end == ReadEnd::Eof) {
            reason = {ErrorKind::Closed, "the gateway closed the connection"};
            break;
        }
        if (end == ReadEnd::EofPartial) {
            reason = {ErrorKind::Closed, "failed to fill whole buffer: the gateway closed the "
                                         "connection in the middle of a message"};
            break;
        }
        if (end == ReadEnd::Error) {
            reason = err == ECONNRESET || err == EPIPE
                         ? ClientError{ErrorKind::Reset, "connection reset by the gateway"}
                         : os_failure(err);
            break;
        }
        // The frame has been consumed whole by its length, so after a message that cannot be
        // decoded the next read starts at a proper header and the loop can go on.
        auto message = decode_message(payload, m_hello.server_version);
        if (!message) {
            log("[tws] skipped a message that could not be decoded: {}", message.error());
            continue;
        }
        m_router->dispatch(*message);
    }
    // After our own shutdown the read ends just as if the gateway had closed; the flag puts the
    // true reason in its place.
    if (m_stopping)
        reason = {ErrorKind::Closed, "client released"};
    else
        debug("[tws] reader stopped: {}", reason.text);
    m_router->close_all(std::move(reason));
}

// Writes one framed message. The caller must not hold the router's mutex, which is taken here.
// Success means the bytes were written to the socket, not that the gateway accepted the request.
Status<> Client::send(const Fields& fields) {
    auto bytes = frame_fields(fields);
    {
        // Released before the write, so a write that blocks does not keep the reader from
        // dispatching.
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return open;
    }
    // One writer at a time, or the bytes of two messages could mix and break the framing for the
    // gateway.
    std::lock_guard lock(m_write_mutex);
    if (auto written = write_all(m_fd, bytes); !written) {
        // A broken socket: let the reader see the end and wake every waiter.
        ::shutdown(m_fd, SHUT_RDWR);
        return Err(fmt::format("send failed: {}", os_error(written.error())));
    }
    return ok_unit();
}

// The answer can be out of date as soon as the lock is released, so send tests again for itself.
bool Client::is_connected() const {
    std::lock_guard lock(m_router->mutex);
    return !m_router->closed;
}

std::optional<ClientError> Client::close_reason() const {
    std::lock_guard lock(m_router->mutex);
    if (!m_router->closed)
        return std::nullopt;
    return m_router->close_reason;
}

std::vector<std::string> Client::startup_accounts() const {
    std::lock_guard lock(m_router->mutex);
    // Each ManagedAccounts message replaces this list, so it also reflects a later
    // managed_accounts answer. It is empty if none has come.
    return m_router->accounts.value_or(std::vector<std::string>{});
}

int Client::next_order_id() {
    // Returns the value before the increase: after the gateway names 150, the callers get 150, 151
    // and so on, each a different id even from several threads.
    return m_router->next_order_id.fetch_add(1);
}
int Client::next_request_id() {
    // Tagged requests and market-data tickers draw from this one counter, so their ids never meet
    // in the router's tables.
    return m_next_request_id.fetch_add(1);
}

std::optional<Clock::time_point> Client::request_deadline() const {
    // A fixed point in time and not a wait per message: a long answer has to be complete by then.
    return Clock::now() + m_options.request_timeout;
}

template <class T>
Result<std::shared_ptr<Mailbox<T>>> Client::open_request(int req_id, const Fields& request) {
    // Registers the mailbox before the request goes out, so that even an immediate answer finds
    // its waiter. On success the caller reads the mailbox and then removes the entry from
    // by_request itself.
    auto box = std::make_shared<Mailbox<T>>(request_deadline());
    {
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return Err(open.error());
        m_router->by_request[req_id] = box;
    }
    // Nobody will read this mailbox after a failed send, so its entry is taken out again.
    if (auto sent = send(request); !sent) {
        std::lock_guard lock(m_router->mutex);
        m_router->by_request.erase(req_id);
        return Err(sent.error());
    }
    return box;
}

namespace {

// Waits for an untagged request's answer in one of the router's single slots.
template <class Collect>
Status<> run_slot_request(Client::Router& router, std::shared_ptr<SinkBase> Client::Router::*slot,
                          std::shared_ptr<Mailbox<Message>> box,
                          const std::function<Status<>()>& send, Collect&& collect) {
    {
        // The slot is simply overwritten, so the caller must make sure that no other request of
        // this kind is under way. It is filled before sending for the same reason as in
        // open_request.
        std::lock_guard lock(router.mutex);
        if (auto open = router.check_open(); !open)
            return open;
        router.*slot = box;
    }
    if (auto sent = send(); !sent) {
        std::lock_guard lock(router.mutex);
        // Cleared only if it still holds this mailbox; the router may have emptied the slot
        // already.
        if (router.*slot == box)
            (router.*slot).reset();
        return sent;
    }
    // Runs on the calling thread without the router's mutex, so `collect` may take its time and
    // write to the caller's locals. The loop ends when the mailbox gives no further message.
    while (auto message = box->pop_arrived(std::nullopt))
        collect(message->value, message->arrival);
    {
        std::lock_guard lock(router.mutex);
        // Still set when the wait ended without an end marker, as after a time-out; once cleared,
        // late messages are dropped.
        if (router.*slot == box)
            (router.*slot).reset();
    }
    // An empty text means a normal end; otherwise whatever was collected is not used.
    if (auto error = box->error(); !error.empty())
        return Err(error);
    return ok_unit();
}

} // namespace

Result<std::vector<std::string>> Client::managed_accounts() {
    // Held for the whole exchange, because the router has a single slot for this answer. A second
    // caller waits, and its own deadline starts only once it gets the lock.
    std::lock_guard guard(m_managed_mutex);
    std::vector<std::string> accounts;
    auto done = run_slot_request(
        *m_router, &Router::managed, std::make_shared<Mailbox<Message>>(request_deadline()),
        [&] { return send(encode_req_managed_accts()); },
        [&](const Message& m, std::uint64_t) {
            if (auto* a = std::get_if<ManagedAccounts>(&m))
                accounts = a->accounts;
        });
    if (!done)
        return Err(done.error());
    return accounts;
}

Result<std::vector<PositionData>> Client::positions() {
    auto snapshot = position_snapshot();
    if (!snapshot)
        return Err(snapshot.error());
    return std::move(snapshot->positions);
}

Result<PositionSnapshot> Client::position_snapshot() {
    // A caller that finds a request on its way takes that request's answer: it comes after the
    // call began, and a second request would only wait behind the first (on a gateway that does
    // not answer positions, a whole time-out more).
    std::promise<Result<PositionSnapshot>> mine;
    // A copy of its own, because the member is cleared before the answer is published.
    std::shared_future<Result<PositionSnapshot>> answer;
    bool asking = false;
    {
        std::lock_guard guard(m_positions_mutex);
        // The first caller puts its future here and does the asking; those who come while it is
        // valid only wait for it.
        if (!m_positions_pending.valid()) {
            m_positions_pending = mine.get_future().share();
            asking = true;
        }
        answer = m_positions_pending;
    }
    if (!asking)
        return answer.get();
    // Runs outside the mutex, so that other callers can join the request in progress instead of
    // blocking on the lock.
    auto result = request_positions();
    {
        // Cleared before the value is set: a caller who arrives from here on starts a new request
        // and does not get an answer that was finished before its call.
        std::lock_guard guard(m_positions_mutex);
        m_positions_pending = {};
    }
    mine.set_value(result);
    return result;
}

Result<PositionSnapshot> Client::request_positions() {
    PositionSnapshot out;
    auto done = run_slot_request(
        *m_router, &Router::positions, std::make_shared<Mailbox<Message>>(request_deadline()),
        [&] { return send(encode_req_positions()); },
        [&](const Message& m, std::uint64_t arrival) {
            // The arrival number is that of the end marker, so the snapshot can be placed in order
            // against other routed messages.
            if (auto* p = std::get_if<PositionData>(&m))
                out.positions.push_back(*p);
            else if (std::holds_alternative<PositionEnd>(m))
                out.arrival = arrival;
        });
    // The subscription goes on after its end marker: without the cancel, positions the gateway
    // sends later would land in the next request and could end it early with a stale marker.
    (void)send(encode_cancel_positions());
    if (!done)
        return Err(done.error());
    return out;
}

Result<std::vector<OrderEvent>> Client::all_open_orders() {
    std::lock_guard guard(m_open_orders_mutex);
    // Orders and statuses stay mixed in the order of arrival, so one order can appear in several
    // events.
    std::vector<OrderEvent> out;
    auto done = run_slot_request(
        *m_router, &Router::open_orders, std::make_shared<Mailbox<Message>>(request_deadline()),
        [&] { return send(encode_req_all_open_orders()); },
        [&](const Message& m, std::uint64_t) {
            if (auto* o = std::get_if<OpenOrder>(&m))
                out.emplace_back(*o);
            else if (auto* s = std::get_if<OrderStatus>(&m))
                out.emplace_back(*s);
        });
    if (!done)
        return Err(done.error());
    return out;
}

Result<long long> Client::current_time() {
    return current_time(m_options.request_timeout);
}

// Lets the caller choose the time-out for this one request. Waiting for an earlier caller on the
// mutex is not counted, since the deadline is computed after the lock is taken.
Result<long long> Client::current_time(std::chrono::milliseconds timeout) {
    std::lock_guard guard(m_time_mutex);
    std::optional<long long> time;
    auto done = run_slot_request(
        *m_router, &Router::current_time,
        std::make_shared<Mailbox<Message>>(Clock::now() + timeout),
        [&] { return send(encode_req_current_time()); },
        [&](const Message& m, std::uint64_t) {
            if (auto* t = std::get_if<CurrentTime>(&m))
                time = t->time;
        });
    if (!done)
        return Err(done.error());
    // The request can end without an error and still bring no time, which must not pass for a real
    // value.
    if (!time)
        return Err(std::string("no current time in the answer"));
    return *time;
}

Result<std::vector<AccountSummary>> Client::account_summary(std::string_view group,
                                                            std::string_view tags) {
    int req_id = next_request_id();
    auto box = open_request<Message>(req_id, encode_req_account_summary(req_id, group, tags));
    if (!box)
        return Err(box.error());
    std::vector<AccountSummary> out;
    // Entries pile up until the end marker, an error or the deadline ends the mailbox; the error
    // check further down discards a partial list.
    while (auto m = (*box)->pop(std::nullopt))
        if (auto* a = std::get_if<AccountSummary>(&*m))
            out.push_back(std::move(*a));
    {
        // The end marker has removed the entry already in the normal case; this covers a time-out,
        // and erasing a missing id does no harm.
        std::lock_guard lock(m_router->mutex);
        m_router->by_request.erase(req_id);
    }
    // The summary is a subscription on the gateway's side; end it whatever the outcome.
    (void)send(encode_cancel_account_summary(req_id));
    if (auto error = (*box)->error(); !error.empty())
        return Err(error);
    return out;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
    int req_id = next_request_id();
    auto box = open_request<Message>(req_id, encode_req_matching_symbols(req_id, pattern));
    if (!box)
        return Err(box.error());
    // Optional, to tell a missing answer, which is an error, from an answer with no matches, which
    // is a valid empty list.
    std::optional<std::vector<ContractDescription>> out;
    while (auto m = (*box)->pop(std::nullopt))
        if (auto* s = std::get_if<SymbolSamples>(&*m))
            out = std::move(s->descriptions);
    {
        std::lock_guard lock(m_router->mutex);
        m_router->by_request.erase(req_id);
    }
    if (auto error = (*box)->error(); !error.empty())
        return Err(error);
    if (!out)
        return Err(std::string("no symbol samples in the answer"));
    return std::move(*out);
}

// One contract can match several instruments. Each arrives as a message of its own, and the end
// marker completes the list.
Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
    int req_id = next_request_id();
    auto box = open_request<Message>(req_id, encode_req_contract_data(req_id, contract));
    if (!box)
        return Err(box.error());
    std::vector<ContractDetails> out;
    while (auto m = (*box)->pop(std::nullopt))
        if (auto* d = std::get_if<ContractData>(&*m))
            out.push_back(std::move(d->details));
    {
        std::lock_guard lock(m_router->mutex);
        m_router->by_request.erase(req_id);
    }
    if (auto error = (*box)->error(); !error.empty())
        return Err(error);
    return out;
}

// Sends only: a refusal by the gateway shows up later in the order streams, not in this result.
Status<> Client::place_order(int order_id, const Contract& contract, const Order& order) {
    return send(encode_place_order(order_id, contract, order));
}

Result<int> Client::place_order(const Contract& contract, const Order& order) {
    // The id is used up even when the send fails, so a retry goes out under a new one.
    int id = next_order_id();
    if (auto sent = place_order(id, contract, order); !sent)
        return Err(sent.error());
    return id;
}

namespace {

using OrderWatchers = std::map<int, std::shared_ptr<SinkBase>>;

// The one watcher of an order id in `table` (placements or cancels), answered until `until`: a
// newer watcher of the same id ends it, and its subscription's end takes it out of the table
// unless a newer one has taken its place.
Result<Subscription<OrderEvent>> watch_order(const std::shared_ptr<Client::Router>& router,
                                             OrderWatchers Client::Router::*table, int order_id,
                                             Clock::time_point until, const char* superseded) {
    auto box = std::make_shared<Mailbox<OrderEvent>>(until);
    {
        std::lock_guard lock(router->mutex);
        if (auto open = router->check_open(); !open)
            return Err(open.error());
        OrderWatchers& watchers = (*router).*table;
        // Done under the same lock as the replacement, so there is no moment without a watcher in
        // which a message for this order could be lost.
        if (auto it = watchers.find(order_id); it != watchers.end())
            it->second->finish(superseded);
        watchers[order_id] = box;
    }
    std::weak_ptr<Client::Router> weak = router;
    // Serves only to compare identities in `release`; it is never dereferenced.
    SinkBase* raw = box.get();
    auto release = [weak, table, order_id, raw] {
        if (auto held = weak.lock()) {
            std::lock_guard lock(held->mutex);
            OrderWatchers& watchers = (*held).*table;
            // If a second watcher of order 7 has replaced the first, the late release of the first
            // finds the other mailbox and leaves it alone.
            if (auto it = watchers.find(order_id); it != watchers.end() && it->second.get() == raw)
                watchers.erase(it);
        }
    };
    return Subscription<OrderEvent>(box, release);
}

} // namespace

Result<Subscription<OrderEvent>> Client::place_order_watched(int order_id, const Contract& contract,
                                                             const Order& order,
                                                             std::chrono::milliseconds wait) {
    // The watcher is in place before the order leaves, so a fast refusal or fill is not missed.
    // `wait` bounds how long its stream stays open.
    auto watched = watch_order(m_router, &Router::placements, order_id, Clock::now() + wait,
                               "superseded by a new placement of the same order");
    if (!watched)
        return watched;
    // A failed send may still have put part of the order on the wire: the caller learns the
    // outcome from the stream, which the closing connection ends.
    if (auto sent = place_order(order_id, contract, order); !sent)
        debug("[tws] order {} send failed: {}", order_id, sent.error());
    return watched;
}

Result<Subscription<OrderEvent>> Client::cancel_order(int order_id) {
    auto watched =
        watch_order(m_router, &Router::cancels, order_id, Clock::now() + m_options.cancel_timeout,
                    "superseded by a new cancel of the same order");
    if (!watched)
        return watched;
    // Unlike place_order_watched, a failed send is returned as an error here, and the caller gets
    // no stream.
    if (auto sent = send(encode_cancel_order(order_id)); !sent)
        return Err(sent.error());
    return watched;
}

Result<Subscription<OrderEvent>> Client::order_updates() {
    // No deadline: the stream runs until it is released or the connection closes.
    auto box = std::make_shared<Mailbox<OrderEvent>>();
    std::uint64_t key;
    {
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return Err(open.error());
        // Keys are shared with the market streams and not reused, so a release can remove only its
        // own entry.
        key = m_router->next_key++;
        m_router->order_updates[key] = box;
    }
    std::weak_ptr<Router> weak = m_router;
    // The weak pointer makes a release after the connection is gone a plain no-op.
    return Subscription<OrderEvent>(box, [weak, key] {
        if (auto router = weak.lock()) {
            std::lock_guard lock(router->mutex);
            router->order_updates.erase(key);
        }
    });
}

Result<Subscription<Pnl>> Client::pnl(std::string_view account, std::string_view model_code) {
    int req_id = next_request_id();
    // Sits in by_request like a normal request but has no deadline and no end marker, so updates
    // keep coming until an error, a release or the end of the connection.
    auto box = std::make_shared<Mailbox<Pnl>>();
    {
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return Err(open.error());
        m_router->by_request[req_id] = box;
    }
    std::weak_ptr<Router> weak = m_router;
    SinkBase* raw = box.get();
    auto release = [weak, req_id, raw] {
        if (auto router = weak.lock()) {
            std::lock_guard lock(router->mutex);
            if (auto it = router->by_request.find(req_id);
                it != router->by_request.end() && it->second.get() == raw)
                router->by_request.erase(it);
        }
    };
    if (auto sent = send(encode_req_pnl(req_id, account, model_code)); !sent) {
        // No Subscription exists yet to do this, so the entry is removed by hand.
        release();
        return Err(sent.error());
    }
    return Subscription<Pnl>(box, release);
}

Result<Subscription<MarketEvent>> Client::market_data() {
    // One stream carries the events of all tickers on this connection; request_market_data and
    // cancel_market_data decide which tickers those are.
    auto box = std::make_shared<Mailbox<MarketEvent>>();
    std::uint64_t key;
    {
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return Err(open.error());
        key = m_router->next_key++;
        m_router->market_streams[key] = box;
    }
    std::weak_ptr<Router> weak = m_router;
    return Subscription<MarketEvent>(box, [weak, key] {
        if (auto router = weak.lock()) {
            std::lock_guard lock(router->mutex);
            router->market_streams.erase(key);
        }
    });
}

// Returns the ticker id that marks this contract's events. The ticks go to the streams open at
// that moment, so a caller that wants the first ones should open market_data before.
Result<int> Client::request_market_data(const Contract& contract, std::string_view generic_ticks) {
    int ticker_id = next_request_id();
    {
        // Registered before the request leaves, so its first ticks are not dropped.
        std::lock_guard lock(m_router->mutex);
        if (auto open = m_router->check_open(); !open)
            return Err(open.error());
        m_router->tickers.insert(ticker_id);
    }
    if (auto sent = send(encode_req_mkt_data(ticker_id, contract, generic_ticks)); !sent) {
        std::lock_guard lock(m_router->mutex);
        // The id never reached the caller, so nobody else could take it out of the table.
        m_router->tickers.erase(ticker_id);
        return Err(sent.error());
    }
    return ticker_id;
}

Status<> Client::cancel_market_data(int ticker_id) {
    {
        std::lock_guard lock(m_router->mutex);
        // Taken out before the cancel is sent, so ticks stop reaching the streams at once even if
        // the send fails.
        m_router->tickers.erase(ticker_id);
    }
    return send(encode_cancel_mkt_data(ticker_id));
}

Status<> Client::request_market_data_type(int market_data_type) {
    // The request names no ticker. The types the gateway reports come back per ticker and reach
    // the market streams like ticks.
    return send(encode_req_market_data_type(market_data_type));
}

Result<std::vector<ExecutionData>> Client::executions(const ExecutionFilter& filter) {
    int req_id = next_request_id();
    // While this entry is registered, executions with its id come here and not to the live order
    // streams.
    auto box = open_request<Message>(req_id, encode_req_executions(req_id, filter));
    if (!box)
        return Err(box.error());
    std::vector<ExecutionData> out;
    while (auto m = (*box)->pop(std::nullopt))
        if (auto* e = std::get_if<ExecutionData>(&*m))
            out.push_back(std::move(*e));
    {
        std::lock_guard lock(m_router->mutex);
        m_router->by_request.erase(req_id);
    }
    // As in the other list requests, an error discards the executions gathered so far, so the
    // caller never takes a partial list for a full one.
    if (auto error = (*box)->error(); !error.empty())
        return Err(error);
    return out;
}

} // namespace brisklot::tws
