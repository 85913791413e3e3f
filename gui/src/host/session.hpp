// The one broker session of the host: connect, disconnect, account switch and the refresh; each
// connect starts an event pump (event_pump.hpp) that feeds the connector's stream into the
// account state.
#pragma once

#include "blocking_pool.hpp"
#include "host_state.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brisklot {

using Connector = std::function<ConnectResult(const Config&)>;

// broker_type → connector. The defaults are the DXtrade and IBKR connectors; tests plug in
// their own.
using ConnectorTable = std::map<std::string, Connector>;
ConnectorTable default_connectors();

// Milliseconds since the Unix epoch (UTC).
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_millis();

// Start of the New York calendar day holding `now_millis`, in milliseconds since the epoch;
// none when that local midnight is not one instant (or the zone rules are unavailable).
std::optional<std::int64_t> new_york_midnight_millis(std::int64_t now_millis);

// Starts the order journal thread for a database path, its warnings going to the given sink;
// replaceable for tests.
using JournalStarter =
    std::function<Sender<JournalMessage>(const std::filesystem::path&, JournalWarning)>;

// What a command that needs the broker hears while a lost session is being brought back.
inline constexpr std::string_view kLostText = "Not connected: connection lost, reconnecting";

// What a refresh brought: complete when every part was answered; the text names the parts that
// were not ("Refresh incomplete: positions not answered"), or says "Refreshed".
struct RefreshOutcome {
    bool complete = true;
    std::string text;
};

class Host {
public:
    Host(HostState& state, EventSink& events, BlockingPool& pool,
         ConnectorTable connectors = default_connectors(), Clock clock = system_now_millis);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HostState& state() { return m_state; }
    EventSink& events() { return m_events; }
    BlockingPool& pool() { return m_pool; }

    // The place of a command in the order the page sent it: the shells take it as a command
    // arrives, before it goes to a worker, so that a connect and a disconnect sent back to back
    // act in the order they were sent whichever worker starts first.
    std::uint64_t arrive() { return ++m_arrivals; }
    // A connect gives way to a disconnect that arrived after it, also while it is logging in; a
    // disconnect that arrived before the connect of the session now installed leaves it alone.
    Status<> connect(std::uint64_t arrival);
    Status<> connect() { return connect(arrive()); }
    void disconnect(std::uint64_t arrival);
    void disconnect() { disconnect(arrive()); }
    Status<> switch_account(const std::string& account_id);
    RefreshOutcome refresh();

    // A new reference to the broker, or "Not connected" (kLostText after a loss).
    Result<std::shared_ptr<BrokerClient>> take_broker();
    // Whether `client` is still the session's broker (not lost, disconnected or replaced).
    bool holds(const BrokerClient& client);

    void set_journal_starter(JournalStarter starter) { m_start_journal = std::move(starter); }

    // Waits at most `timeout` until the journal has written what it was given; what is left is
    // logged by order id and stays queued. Disconnect, end of input and the closing window.
    void drain_journal(std::chrono::milliseconds timeout = kJournalDrainTimeout);

    // The symbols the page asked quotes for: made again after a reconnect.
    void remember_quote_symbols(const std::vector<std::string>& symbols);

    // Blocks until no event pump runs (tests; the process itself never waits for pumps).
    void wait_for_pumps();

private:
    // The session's stream ended without a disconnect: the page hears why, the state says so.
    void connection_lost(const std::string& reason, const StopFlag& stop);
    // connect(), or with `lost` a reconnect of that session, which a disconnect or a new connect
    // may overtake: then nothing of it is kept. `arrival`: that of the connect behind it.
    Status<> open_session(const StopFlag* lost, std::uint64_t arrival);
    // Attempts with backoff until one opens a session or `stop` is set.
    void reconnect(const StopFlag& stop, const std::optional<std::string>& account);
    void resubscribe_quotes();
    // Emits a connection-status unless `stop` is set; false when it was.
    bool emit_status_unless_stopped(const StopFlag& stop, std::string payload);
    // The day's P&L books anew: the journal's orders of the New York day, then the connector's.
    void load_day_pnl(const std::filesystem::path& db_path, const std::string& account,
                      const std::vector<Order>& initial);
    // Asks quotes for every open position's symbol not yet asked in this session, without
    // waiting for the broker.
    void subscribe_position_quotes(const StopFlag& stop);

    HostState& m_state;
    EventSink& m_events;
    BlockingPool& m_pool;
    ConnectorTable m_connectors;
    Clock m_clock;
    JournalStarter m_start_journal;

    std::mutex m_pump_mutex;
    std::condition_variable m_pump_done;
    int m_pumps = 0;
    // Set by a loss, cleared by connect and disconnect (under the stop flag's lock).
    std::atomic<bool> m_lost{false};
    std::atomic<std::uint64_t> m_arrivals{0};
    // Under the stop flag's lock: the arrival of the connect behind the session installed last,
    // and of the latest disconnect.
    std::uint64_t m_session_arrival = 0;
    std::uint64_t m_disconnect_arrival = 0;
    std::mutex m_quotes_mutex;
    std::set<std::string> m_quote_symbols;
    std::set<std::string> m_position_symbols; // asked for open positions in this session
};

} // namespace brisklot
