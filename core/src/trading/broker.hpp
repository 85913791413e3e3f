// The contract both connectors implement: the fifteen BrokerClient operations, the one-shot
// update stream, the connect result, the error kinds with the texts the window shows (and the
// words of a failed connection), and the one deadline of every order command.
#pragma once

#include "app_state.hpp"
#include "order_request.hpp"
#include "records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// How a connection to the platform failed, as the trader is told (link_failure_text).
enum class LinkFailure {
    Refused,    // nothing accepted the connection
    NotFound,   // the platform's address does not resolve
    Secure,     // the secure connection could not be set up
    Reset,      // the platform reset the connection
    TimedOut,   // no answer in time
    Closed,     // the platform closed the connection
    Unreadable, // an answer that cannot be read
    NotSent,    // the request could not be written out at all
    Broken,     // any other failure of the network or the system
};

// "Connection to the platform lost (reset)", "(timed out)", "(closed by the platform)", ...;
// "Cannot reach the platform (connection refused)" when no connection was made.
std::string link_failure_text(LinkFailure failure);

class BrokerError {
public:
    // OutcomeUnknown: an order, cancel or close that may have reached the broker got no answer.
    // NotSent: one that never left (the session was lost, or its deadline passed first).
    // NotFound: the broker answered that it has no such thing (an instrument it does not list).
    enum class Kind {
        Config,
        LoginFailed,
        Http,
        WebSocket,
        Json,
        Io,
        LiveAccountGuard,
        OutcomeUnknown,
        NotSent,
        NotFound
    };

    static BrokerError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static BrokerError login_failed(std::string text) {
        return {Kind::LoginFailed, std::move(text)};
    }
    static BrokerError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static BrokerError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
    static BrokerError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static BrokerError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static BrokerError outcome_unknown(std::string reason) {
        return {Kind::OutcomeUnknown, std::move(reason)};
    }
    static BrokerError not_sent(std::string reason) { return {Kind::NotSent, std::move(reason)}; }
    static BrokerError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static BrokerError live_account_guard(std::string account, std::optional<bool> paper_money);
    // A failure already told in the trader's words ("Order refused: INVALID_ORDER — ...",
    // "Connection to the platform lost (reset)"): shown as it is, without the kind's prefix. The
    // kind stays what callers tell apart.
    static BrokerError worded(Kind kind, std::string text);

    Kind kind() const { return m_kind; }
    // The carried text: the message, the JSON or system description, or the account id.
    const std::string& detail() const { return m_detail; }
    std::optional<bool> paper_money() const { return m_paper_money; }

    // "config error: {}", "login failed: {}", ... as the window shows it.
    std::string display() const;

private:
    BrokerError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_detail;
    std::optional<bool> m_paper_money;
    bool m_worded = false;
};

// Orders, cancels and closes answer within this, every request of theirs included: no request of
// one starts once it has passed, and what a request may wait for is what is left of it.
inline constexpr std::chrono::milliseconds kOrderDeadline{10'000};

// When an order command that arrived at `start` must have its answer.
inline OrderClock::time_point order_deadline(OrderClock::time_point start) {
    return start + kOrderDeadline;
}

// Why an order, cancel or close request may not start now: its session is lost, or its deadline
// has passed ("Order not sent: …"); none when it may.
std::optional<BrokerError> order_unsendable(bool session_lost, OrderClock::time_point deadline);

template <class T>
using BrokerResult = Result<T, BrokerError>;
using BrokerStatus = Result<Unit, BrokerError>;

struct SymbolSuggestion {
    OptText id;
    OptText name;
    OptText description;
    OptText suggest_type;

    bool operator==(const SymbolSuggestion&) const = default;
};

class BrokerClient {
public:
    virtual ~BrokerClient() = default;

    // The platform's reply text. The request was checked by make_order_request.
    virtual BrokerResult<std::string> place_order(const OrderRequest& request) = 0;
    virtual BrokerResult<std::string> cancel_order(const std::string& account_id,
                                                   const std::string& order_chain_id) = 0;
    virtual BrokerResult<std::string> close_position(const std::string& position_code,
                                                     const std::string& symbol) = 0;
    virtual BrokerResult<std::vector<SymbolSuggestion>>
    suggest_symbols(const std::string& text) = 0;
    // Kind::NotFound when the broker answers that it does not list `symbol`; any other error
    // leaves that unknown.
    virtual BrokerResult<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual BrokerStatus switch_account(const std::string& account_id) = 0;
    virtual BrokerStatus subscribe_quotes(const std::vector<std::string>& symbols) = 0;
    // None from a connector that does not fetch the list: it reaches the state through the
    // connector's stream only, and a refresh leaves it alone.
    virtual BrokerResult<std::optional<std::vector<Position>>> get_positions() = 0;
    virtual BrokerResult<std::optional<std::vector<Order>>> get_orders() = 0;
    virtual std::string broker_name() const = 0;
    virtual BrokerStatus request_order_history(std::int64_t from, std::int64_t to) = 0;
    virtual BrokerStatus request_short_locate(const std::string& symbol, std::int64_t quantity,
                                              const std::string& destination) = 0;
    virtual BrokerStatus accept_short_locate(const std::string& locate_id) = 0;
    virtual BrokerStatus decline_short_locate(const std::string& locate_id) = 0;
    virtual void disconnect() = 0;
};

// Why a stream ended, told by the connector's threads before the channel closes: the first
// reason given wins. None: the stream was stopped (disconnect, the receiver gone).
class StreamEnd {
public:
    void lost(std::string reason) {
        std::lock_guard lock(m_mutex);
        if (!m_reason)
            m_reason = std::move(reason);
    }
    std::optional<std::string> reason() const {
        std::lock_guard lock(m_mutex);
        return m_reason;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_reason;
};

// What BrokerStream::start hands to the event pump: the receiving end of the update channel.
// The producing threads belong to the connector; they end when the connector is disconnected or
// released, or the connection is lost, and the channel then closes. `end` says which.
struct UpdateFeed {
    Receiver<StateUpdate> updates;
    std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();
};

// One-shot: start() consumes it. Dropping it unstarted releases what it holds.
class BrokerStream {
public:
    virtual ~BrokerStream() = default;
    virtual std::optional<UpdateFeed> start() && = 0;
};

struct Connection {
    AppState state;
    std::shared_ptr<BrokerClient> client;
    std::unique_ptr<BrokerStream> stream;
};

using ConnectResult = BrokerResult<Connection>;

} // namespace brisklot
