// Everything the host knows, shared by the commands, the event pump and the refresh, and the
// events that tell the page about changes.
//
// Each item has its own lock so that a command waiting for one item never holds up another. The
// host never holds two of them at once, with a few exceptions, each in a fixed order: whoever
// writes the state's text holds `state_text` and takes `state` inside it (only to copy what
// changed), and `closing_shown` likewise for the closing picture; the refresh takes `journal`,
// then `pnl`, while holding `state`; an order is checked and reserved holding `state`, then
// `exposure`. So the order is `state_text` or `closing_shown`, `state`, `exposure`, `journal`,
// `pnl`, and nothing that holds `state` ever waits for `state_text` or `closing_shown`;
// `order_history` is taken inside `state` (to take the list just applied) or alone, and nothing
// is taken inside it. A lost
// connection takes `broker` while holding `stop_requested`, so that no new session's client is
// taken for the lost one's.
#pragma once

#include "config/config.hpp"
#include "host/order_history.hpp"
#include "host/order_latency.hpp"
#include "journal/order_journal.hpp"
#include "pnl_feed.hpp"
#include "trading/app_state.hpp"
#include "trading/broker.hpp"
#include "trading/exposure.hpp"
#include "trading/risk_limits.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot {

// A value behind its own mutex; lock() hands out a guard that dereferences to the value.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        explicit Lock(Guarded& owner) : m_lock(owner.m_mutex), m_value(owner.m_value) {}
        T& operator*() { return m_value; }
        T* operator->() { return &m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T& m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    Lock lock() { return Lock(*this); }

private:
    std::mutex m_mutex;
    T m_value{};
};

// What the host remembers of the discipline limits on one New York day, so that an order does
// not read the ledger: the limits in force and what the file asked for when they were decided,
// and each account's lock-out once read or reached.
struct RiskMemory {
    std::string day;
    std::optional<RiskLimits> asked;
    RiskLimits in_force;
    std::map<std::string, bool> latched;
};

// Set once a session is asked to stop. Each session has its own, so an event pump left over
// from an earlier session never sees the next session's flag reset to false.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct HostState {
    explicit HostState(std::optional<Config> loaded = std::nullopt,
                       std::vector<std::string> warnings = {})
        : config(std::move(loaded)), startup_warnings(std::move(warnings)) {}

    std::atomic<bool> connected{false};
    // The stop flag of the current (or last) session.
    Guarded<StopFlag> stop_requested{std::make_shared<std::atomic<bool>>(false)};
    Guarded<std::optional<AppState>> state;
    // The state's JSON text by part, shared by every writer of the state; held while one state
    // text is copied, written and emitted, so emissions leave in the order of their copies.
    Guarded<StateText> state_text;
    Guarded<std::optional<Config>> config;
    Guarded<std::shared_ptr<BrokerClient>> broker;
    Guarded<Sender<JournalMessage>> journal; // empty sender: no journal
    // Orders sent and not yet listed, and fills the positions do not show yet (exposure.hpp):
    // closes are sized and limits held against it. Taken after `state`, never before it; the
    // check of an order and its reservation happen under one hold, so two orders sent at once
    // never count the same shares.
    Guarded<ExposureBook> exposure;
    // The last `position-closing` payload sent. Held while one is written and emitted, so it is
    // taken before `state` (and `exposure`) like `state_text`.
    Guarded<std::string> closing_shown;
    // The day's FIFO P&L per account. Taken last: the refresh holds `state` while it adds the
    // orders it fetched; nothing that holds `pnl` waits for another lock.
    Guarded<PnlBooks> pnl;
    // Every order the session's lists showed (order_history.hpp), whatever the page's folded
    // state-updates skipped; what changed goes to the page as `order-history`.
    Guarded<OrderHistory> order_history;
    // The one symbol (upper case) whose trade prints the page hears: its tape shows one symbol,
    // and the prints of every other would only queue ahead of the quotes. Empty: none.
    Guarded<std::string> tape_symbol;
    // What start-up found wrong and the trader must know (set before any thread starts).
    const std::vector<std::string> startup_warnings;
    // The measured times of this run's order commands (taken alone, never with another lock).
    Guarded<LatencyBook> latency{
        LatencyBook(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count())};
    // The limits in force today and the loss lock-outs, as read from and written to the risk
    // ledger in orders.db (taken alone).
    Guarded<RiskMemory> risk_memory;
};

// Id of the state's current account; none without a state or a current account. The caller
// holds the `state` lock.
std::optional<std::string> current_account_id(const std::optional<AppState>& state);

// Event names.
inline constexpr std::string_view kConnectionStatusEvent = "connection-status";
inline constexpr std::string_view kStateUpdateEvent = "state-update";
inline constexpr std::string_view kHotkeysUpdatedEvent = "hotkeys-updated";
inline constexpr std::string_view kShortLocateUpdateEvent = "short-locate-update";
inline constexpr std::string_view kShortLocateDestinationsEvent = "short-locate-destinations";
inline constexpr std::string_view kQuoteFeedStatusEvent = "quote-feed-status";
inline constexpr std::string_view kJournalWarningEvent = "journal-warning";
// {"symbol", "prints": [...]}: the trades of one symbol since the last delivery, oldest first
// (trading/prints.hpp). Never replaced by a newer one: waiting batches of a symbol are joined.
inline constexpr std::string_view kTradePrintsEvent = "trade-prints";
inline constexpr std::string_view kOrderLatencyEvent = "order-latency";
inline constexpr std::string_view kRiskStatusEvent = "risk-status";
// {"account", "symbols": {symbol: shares}}: what is on its way to close each position.
inline constexpr std::string_view kPositionClosingEvent = "position-closing";
// {"account", "orders": [...]}: the orders of the session that joined or changed since the last
// one, in the order first seen. Never replaced by a newer one: each carries only its changes.
inline constexpr std::string_view kOrderHistoryEvent = "order-history";
// {"text"}: a word from the broker for the message log (update::BrokerNotice).
inline constexpr std::string_view kBrokerNoticeEvent = "broker-notice";
// {"statuses": {symbol: "ETB" | "HTB" | null}}: each instrument's borrow status, by
// borrow_status_of; sent by the event pump when the instruments changed.
inline constexpr std::string_view kBorrowStatusEvent = "borrow-status";
// {"text"}: the whole story of a failure the trader was shown in short words (the platform's
// answer and where it came from), for the message log only.
inline constexpr std::string_view kMessageLogEvent = "message-log";

// Where events go: the window's event bridge or the headless bridge's standard output. The
// payload is JSON text. Emitting never fails as far as the host is concerned, and never blocks
// for long: implementations queue or write at once.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// ConnectionStatusPayload: {"connected", "account", "status"} in this order.
std::string connection_status_payload(bool connected, const std::optional<std::string>& account);
// The same with its own status text ("Connection lost: ...", "Reconnecting (attempt N)…").
std::string connection_status_payload(bool connected, const std::optional<std::string>& account,
                                      std::string_view status);

// What an emitted state showed (for the pump's debug line).
struct StateSummary {
    std::optional<std::string> account;
    bool metrics = false;
    std::size_t positions = 0;
    std::size_t orders = 0;
};

// Emits `state-update` ({"state": <AppState JSON>}) with the state as it is now; nothing without
// a state. The `state` lock is held only to copy the parts that changed. `before_emit`, when
// given, hears what the state shows just before it leaves.
void emit_state_update(HostState& host, EventSink& events,
                       const std::function<void(const StateSummary&)>& before_emit = {});

// Appends the AppState JSON of the state as it is now to `out` and gives its current account
// id; false, with nothing appended, without a state. Locks as emit_state_update does.
bool write_state_text(HostState& host, std::string& out, std::optional<std::string>& account);

// Takes the order list the state holds now into the order history; the caller holds `state`
// and calls it when the list changed.
void absorb_state_orders(HostState& host, const AppState& state, std::int64_t now_ms);

// Emits `order-history` with the orders that changed since the last one, if any; held under
// `order_history`, so the changes of one order leave in the order they came.
void emit_order_history(HostState& host, EventSink& events);

// Journals the rows and emits one `order-latency` event each, with the summary of the New York
// day of `now_ms`. Takes `latency`, then `journal`, one at a time.
void publish_latency(HostState& host, EventSink& events, const std::vector<LatencyRow>& rows,
                     std::int64_t now_ms);

// QuoteFeedStatusPayload: {"symbol", "delayed", "reason"} in this order (reason text or null).
std::string quote_feed_status_payload(const update::QuoteFeedStatus& status);
// {"message": text}: the order journal cannot save orders.
std::string journal_warning_payload(const std::string& message);
std::string broker_notice_payload(const update::BrokerNotice& notice);
// {"text": text}
std::string text_payload(std::string_view text);

} // namespace brisklot
