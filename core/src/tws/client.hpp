// The TWS API session: one socket to a TWS or IB Gateway, the handshake and start-API, a reader
// thread that decodes every message and hands it to whoever waits for it (request-id keyed
// requests, the one-at-a-time untagged requests, the order-update, market-data and P&L
// subscriptions), and blocking request helpers on top.
//
// Lifetime: hold the Client in a shared_ptr. Subscriptions do not keep it alive; releasing the
// last reference closes the socket, joins the reader and ends every open subscription, which
// wakes any thread blocked on one. A connection the gateway closes ends them the same way.
#pragma once

#include "messages.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brisklot::tws {

// What the order-update stream and a cancel's response stream carry (a cancel's carries no
// executions).
using OrderEvent = std::variant<OpenOrder, OrderStatus, ErrorMessage, ExecutionData>;

// What the market-data stream carries: the ticks of this connection's market-data requests,
// which kind of data each request gets, and the gateway's errors about them (the id of each is
// the ticker id).
using MarketEvent = std::variant<TickPrice, TickSize, TickGeneric, TickString, MarketDataType,
                                 TickReqParams, ErrorMessage>;

// A value and its place in the connection's arrival order: the message it came in was the n-th
// the reader decoded (from 1). The gateway writes in the order its book changed, so a value that
// arrived earlier is older news than one that arrived later, whichever stream carried each.
template <class T>
struct Arrived {
    T value;
    std::uint64_t arrival = 0;
};

// The positions of every account as one answer to REQ_POSITIONS told them, and the arrival of
// its end marker: every message that arrived before it (a live execution, say) is reflected.
struct PositionSnapshot {
    std::vector<PositionData> positions;
    std::uint64_t arrival = 0;
};

namespace detail {

using Clock = std::chrono::steady_clock;

// Whether T is one of the variant's alternatives (exactly, not by conversion).
template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

class SinkBase {
public:
    virtual ~SinkBase() = default;
    // Called on the reader thread with each message routed here and its arrival number.
    virtual void offer(const Message& message, std::uint64_t arrival) = 0;
    // Ends the stream; an empty text is a normal end.
    virtual void finish(std::string error) = 0;
};

template <class T>
class Mailbox : public SinkBase {
public:
    explicit Mailbox(std::optional<Clock::time_point> deadline = std::nullopt)
        : m_deadline(deadline) {}

    void offer(const Message& message, std::uint64_t arrival) override {
        if constexpr (std::is_same_v<T, Message>) {
            push(message, arrival);
        } else if constexpr (std::is_same_v<T, OrderEvent> || std::is_same_v<T, MarketEvent>) {
            std::visit(
                [&](const auto& m) {
                    if constexpr (is_alternative<std::decay_t<decltype(m)>, T>::value)
                        push(m, arrival);
                },
                message);
        } else if (auto* v = std::get_if<T>(&message)) {
            push(*v, arrival);
        }
    }

    void push(T value, std::uint64_t arrival = 0) {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
            m_queue.push_back({std::move(value), arrival});
        }
        m_ready.notify_all();
    }

    void finish(std::string error) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
            m_ended = true;
            m_error = std::move(error);
        }
        m_ready.notify_all();
    }

    // The next value; none when the stream has ended (queue drained) or `wait_until` passed.
    // The mailbox's own deadline ends the stream with a time-out error.
    std::optional<T> pop(std::optional<Clock::time_point> wait_until) {
        auto next = pop_arrived(wait_until);
        if (!next)
            return std::nullopt;
        return std::move(next->value);
    }

    // The same, with the value's arrival number.
    std::optional<Arrived<T>> pop_arrived(std::optional<Clock::time_point> wait_until) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_queue.empty()) {
                Arrived<T> next = std::move(m_queue.front());
                m_queue.pop_front();
                return next;
            }
            if (m_ended)
                return std::nullopt;
            auto until = wait_until;
            if (m_deadline && (!until || *m_deadline < *until))
                until = m_deadline;
            if (!until) {
                m_ready.wait(lock);
                continue;
            }
            if (m_ready.wait_until(lock, *until) == std::cv_status::timeout && m_queue.empty() &&
                !m_ended) {
                if (m_deadline && Clock::now() >= *m_deadline) {
                    m_ended = true;
                    m_error = "timed out waiting for the gateway";
                }
                if (wait_until && Clock::now() >= *wait_until)
                    return std::nullopt;
            }
        }
    }

    bool ended() const {
        std::lock_guard lock(m_mutex);
        return m_ended && m_queue.empty();
    }
    std::string error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Arrived<T>> m_queue;
    bool m_ended = false;
    std::string m_error;
    std::optional<Clock::time_point> m_deadline;
};

} // namespace detail

// A stream of values from the gateway. Destroying it unsubscribes.
template <class T>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<detail::Mailbox<T>> box, std::function<void()> release)
        : m_box(std::move(box)), m_release(std::move(release)) {}
    Subscription(Subscription&& other) noexcept
        : m_box(std::move(other.m_box)), m_release(std::exchange(other.m_release, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            m_box = std::move(other.m_box);
            m_release = std::exchange(other.m_release, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Blocks for the next value; none once the stream has ended (see error()).
    std::optional<T> next() { return m_box ? m_box->pop(std::nullopt) : std::nullopt; }
    // None on time-out as well; ended() tells the two apart.
    std::optional<T> next_for(std::chrono::milliseconds timeout) {
        return m_box ? m_box->pop(detail::Clock::now() + timeout) : std::nullopt;
    }
    std::optional<T> try_next() { return next_for(std::chrono::milliseconds(0)); }
    // The next value with its arrival number, as next_for.
    std::optional<Arrived<T>> next_arrived_for(std::chrono::milliseconds timeout) {
        return m_box ? m_box->pop_arrived(detail::Clock::now() + timeout) : std::nullopt;
    }

    bool ended() const { return !m_box || m_box->ended(); }
    // Why the stream ended: empty for a normal end.
    std::string error() const { return m_box ? m_box->error() : "no subscription"; }

    void reset() {
        if (m_release)
            std::exchange(m_release, nullptr)();
        m_box.reset();
    }

private:
    std::shared_ptr<detail::Mailbox<T>> m_box;
    std::function<void()> m_release;
};

// Why the client could not connect, or why its connection ended, by kind: callers choose what to
// tell the trader from the kind, never from the words, which are the system's own where it has
// them ("Connection refused (os error 111)").
struct ClientError {
    enum class Kind {
        Unreachable, // no address to connect to: the name does not resolve or has none
        Refused,     // nothing accepts connections at the address
        Closed,      // the gateway closed the connection (during the handshake or start-up: it
                     // turned the client away)
        Reset,       // the gateway reset the connection
        Timeout,     // no answer in time
        Protocol,    // an answer the client cannot use: a bad frame, a server version outside ours
        Io,          // any other failure of the socket or the system
        IdInUse,     // the gateway turned the client away: its client id is in use (error 326)
    };
    Kind kind = Kind::Io;
    std::string text;
};

struct ConnectOptions {
    // Connect, handshake and start-up (next valid id + managed accounts).
    std::chrono::milliseconds connect_timeout{10000};
    // One-shot requests (positions, open orders, summary, search, contract details).
    std::chrono::milliseconds request_timeout{30000};
    // How long a cancel's response stream waits for the gateway's confirmation.
    std::chrono::milliseconds cancel_timeout{10000};
};

class Client {
    struct Passkey {};

public:
    // Connects, performs the handshake and start-API, and waits for the next valid order id and
    // the managed accounts. A gateway that closes the connection during the handshake or
    // start-up is a Closed error ("failed to fill whole buffer: ..."), one that resets it a Reset
    // error ("connection reset ..."); a refused connection keeps the system's wording
    // ("Connection refused").
    static Result<std::shared_ptr<Client>, ClientError> connect(const std::string& host,
                                                                std::uint16_t port, int client_id,
                                                                ConnectOptions options = {});

    Client(Passkey, int fd, int client_id, ServerHello hello, ConnectOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const { return m_hello.server_version; }
    const std::string& connection_time() const { return m_hello.connection_time; }
    int client_id() const { return m_client_id; }
    bool is_connected() const;
    // Why the connection ended; none while it is open.
    std::optional<ClientError> close_reason() const;
    // Closes the connection now, while others still hold the client: every request waiting for
    // an answer and every subscription ends at once.
    void shut_down();
    // The managed accounts the gateway announced at start-up.
    std::vector<std::string> startup_accounts() const;

    // Order ids continue from the gateway's next valid id; request ids from their own counter.
    int next_order_id();
    int next_request_id();

    Result<std::vector<std::string>> managed_accounts();
    Result<std::vector<PositionData>> positions();
    // The same answer with the arrival of its end marker. One request at a time: a call while
    // one is on its way gets that one's answer.
    Result<PositionSnapshot> position_snapshot();
    // OPEN_ORDER and ORDER_STATUS messages in arrival order, up to OPEN_ORDER_END.
    Result<std::vector<OrderEvent>> all_open_orders();
    // Entries up to the end marker; the summary subscription is cancelled afterwards.
    Result<std::vector<AccountSummary>> account_summary(std::string_view group,
                                                        std::string_view tags);
    Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);
    Result<std::vector<ContractDetails>> contract_details(const Contract& contract);
    Result<long long> current_time();
    // The same, waiting at most `timeout` for the answer (the gateway's liveness check).
    Result<long long> current_time(std::chrono::milliseconds timeout);

    // Sends PLACE_ORDER; the result says only whether it went out. Status and fills arrive on
    // the order-update stream.
    Status<> place_order(int order_id, const Contract& contract, const Order& order);
    // Sends PLACE_ORDER and watches for the gateway's answer: the stream carries the order's
    // OPEN_ORDER, ORDER_STATUS and errors as they come, and ends `wait` after the send (error
    // "timed out waiting for the gateway") or with the connection. The caller decides which
    // message answers; the order-update streams get every one of them as well.
    Result<Subscription<OrderEvent>> place_order_watched(int order_id, const Contract& contract,
                                                         const Order& order,
                                                         std::chrono::milliseconds wait);
    // Takes the next order id and places; the id on success.
    Result<int> place_order(const Contract& contract, const Order& order);
    // Sends CANCEL_ORDER; the stream carries that order's status messages and notices and ends
    // at a final status (Cancelled, ApiCancelled, Filled, Inactive), an error for the order, the
    // cancel time-out, or the end of the connection.
    Result<Subscription<OrderEvent>> cancel_order(int order_id);

    // Every OPEN_ORDER, ORDER_STATUS and order notice, also those that answer an open-orders
    // request, for as long as the subscription and the connection live.
    Result<Subscription<OrderEvent>> order_updates();
    // P&L messages of one account; ends with the connection or an error for the request.
    Result<Subscription<Pnl>> pnl(std::string_view account, std::string_view model_code);

    // Every tick, market-data type and error of this connection's market-data requests, for as
    // long as the subscription and the connection live. Open it before the first request.
    Result<Subscription<MarketEvent>> market_data();
    // Sends REQ_MKT_DATA under a fresh ticker id (from the request-id counter): the id. Its
    // messages go to the market-data streams until it is cancelled or the gateway ends it with
    // an error (354, 10168, 200, ...; 10167 and notices do not end it).
    Result<int> request_market_data(const Contract& contract, std::string_view generic_ticks = {});
    // Stops routing the request's ticks at once and sends CANCEL_MKT_DATA.
    Status<> cancel_market_data(int ticker_id);
    // Which data the market-data requests that follow on this connection ask for.
    Status<> request_market_data_type(int market_data_type);

    // The executions that pass the filter, up to EXECUTION_DATA_END. Live executions (request
    // id -1) go to the order-update streams instead.
    Result<std::vector<ExecutionData>> executions(const ExecutionFilter& filter);

    struct Router;

private:
    Status<> send(const Fields& fields);
    void read_loop();
    template <class T>
    Result<std::shared_ptr<detail::Mailbox<T>>> open_request(int req_id, const Fields& request);
    std::optional<detail::Clock::time_point> request_deadline() const;
    Result<PositionSnapshot> request_positions();

    int m_fd;
    int m_client_id;
    ServerHello m_hello;
    ConnectOptions m_options;
    std::shared_ptr<Router> m_router;
    std::mutex m_write_mutex;
    std::mutex m_positions_mutex;
    // The answer of the positions request on its way, if any (under m_positions_mutex).
    std::shared_future<Result<PositionSnapshot>> m_positions_pending;
    std::mutex m_open_orders_mutex;
    std::mutex m_managed_mutex;
    std::mutex m_time_mutex;
    std::atomic<int> m_next_request_id;
    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
};

} // namespace brisklot::tws
