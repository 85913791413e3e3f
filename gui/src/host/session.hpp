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
#include <string>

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

class Host {
public:
    Host(HostState& state, EventSink& events, BlockingPool& pool,
         ConnectorTable connectors = default_connectors(), Clock clock = system_now_millis);

    HostState& state() { return m_state; }
    EventSink& events() { return m_events; }
    BlockingPool& pool() { return m_pool; }

    Status<> connect();
    void disconnect();
    Status<> switch_account(const std::string& account_id);
    void refresh();

    // A new reference to the broker, or "Not connected".
    Result<std::shared_ptr<BrokerClient>> take_broker();

    void set_journal_starter(JournalStarter starter) { m_start_journal = std::move(starter); }

    // Ends the session's journal once what it was given is written, waiting at most `timeout`
    // (the window closing: the process ends right after).
    void drain_journal(std::chrono::milliseconds timeout);

    // Blocks until no event pump runs (tests; the process itself never waits for pumps).
    void wait_for_pumps();

private:
    HostState& m_state;
    EventSink& m_events;
    BlockingPool& m_pool;
    ConnectorTable m_connectors;
    Clock m_clock;
    JournalStarter m_start_journal;

    std::mutex m_pump_mutex;
    std::condition_variable m_pump_done;
    int m_pumps = 0;
};

} // namespace brisklot
