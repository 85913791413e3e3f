// The broker session: the connector runs on a blocking worker, its initial state and client go
// into HostState, the order journal gets its own thread, and one event pump per session applies
// the connector's updates and tells the page.
#include "session.hpp"

#include "dxtrade/connector.hpp"
#include "event_pump.hpp"
#include "ibkr/connector.hpp"
#include "journal/journal_reader.hpp"
#include "platform/credentials.hpp"
#include "risk_guard.hpp"
#include "util/debug_log.hpp"
#include "util/wipe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <date/tz.h>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace brisklot {

namespace {

constexpr std::int64_t kHistoryFallbackMillis = 64'800'000; // 18 hours

Sender<JournalMessage> start_journal_thread(const std::filesystem::path& db_path,
                                            JournalWarning warn) {
    return start_order_journal(db_path, std::move(warn));
}

} // namespace

ConnectorTable default_connectors() {
    // The DXtrade login reads the credential store, which lives here in the host.
    dxtrade::set_credential_loader([]() -> Result<dxtrade::LoginCredentials> {
        auto loaded = load_credentials();
        if (!loaded)
            return Err(loaded.error());
        Result<dxtrade::LoginCredentials> credentials =
            dxtrade::LoginCredentials{loaded->username, loaded->password};
        // A short text moves by copy: the one read from the store is wiped here.
        wipe(loaded->username);
        wipe(loaded->password);
        return credentials;
    });
    return {{"dxtrade",
             [](const Config& c) {
                 return dxtrade::connect(c);
             }},
            {"ibkr", [](const Config& c) {
                 return ibkr::connect(c);
             }}};
}

std::int64_t system_now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> new_york_midnight_millis(std::int64_t now_millis) {
    using namespace std::chrono;
    try {
        const date::time_zone* zone = date::locate_zone("America/New_York");
        date::sys_time<milliseconds> now{milliseconds{now_millis}};
        auto midnight = date::floor<date::days>(zone->to_local(now));
        if (zone->get_info(midnight).result != date::local_info::unique)
            return std::nullopt;
        return duration_cast<milliseconds>(zone->to_sys(midnight).time_since_epoch()).count();
    } catch (const std::exception&) {
        // No zone rules on this machine, or a midnight that does not exist.
        return std::nullopt;
    }
}

Host::Host(HostState& state, EventSink& events, BlockingPool& pool, ConnectorTable connectors,
           Clock clock)
    : m_state(state), m_events(events), m_pool(pool), m_connectors(std::move(connectors)),
      m_clock(std::move(clock)), m_start_journal(start_journal_thread) {
    // The message log gets the whole story of each failure shown in short words.
    set_detail_listener(
        [&events](std::string_view line) { events.emit(kMessageLogEvent, text_payload(line)); });
}

Host::~Host() {
    set_detail_listener(nullptr);
}

Result<std::shared_ptr<BrokerClient>> Host::take_broker() {
    auto broker = m_state.broker.lock();
    if (!*broker) {
        // Nothing is kept to go out later: the trader decides again once the session is back.
        if (m_lost.load())
            return Err(std::string(kLostText));
        return Err(std::string("Not connected"));
    }
    return *broker;
}

bool Host::holds(const BrokerClient& client) {
    auto broker = m_state.broker.lock();
    return broker->get() == &client;
}

Status<> Host::connect(std::uint64_t arrival) {
    return open_session(nullptr, arrival);
}

Status<> Host::open_session(const StopFlag* lost, std::uint64_t arrival) {
    std::optional<Config> config;
    {
        auto loaded = m_state.config.lock();
        config = *loaded;
    }
    if (!config)
        return Err("No config loaded. Press Escape to configure.");

    auto found = m_connectors.find(config->broker.broker_type);
    if (found == m_connectors.end())
        return Err(fmt::format(
            "Connection failed: {}",
            BrokerError::config(fmt::format("unknown broker type {}", config->broker.broker_type))
                .display()));
    Connector connector = found->second;
    auto joined = m_pool.run([connector, cfg = *config] { return connector(cfg); });
    if (!joined)
        return Err(joined.error().text());
    ConnectResult& outcome = joined.value();
    if (!outcome)
        return Err(fmt::format("Connection failed: {}", outcome.error().display()));
    Connection connection = std::move(outcome).value();

    // A fresh stop flag for this session. The previous session's pump is told to stop too: a
    // connect without a disconnect would otherwise leave it feeding the old stream into the new
    // state. The session is installed and said under one hold of the flag: a disconnect either
    // comes first (and a reconnect it overtook keeps nothing) or after, and then its
    // "Disconnected" is the page's last word and the broker it installed is taken away.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> account;
    if (connection.state.current_account)
        account = connection.state.current_account->id;
    // The state says what the page is told (not every connector sets these).
    connection.state.connected = true;
    connection.state.status = "Connected";
    std::vector<Order> initial_orders = connection.state.orders;
    bool abandoned = false;
    {
        auto flag = m_state.stop_requested.lock();
        if (m_disconnect_arrival > arrival || (lost && (*flag != *lost || (*lost)->load()))) {
            abandoned = true;
        } else {
            (*flag)->store(true);
            *flag = stop;
            m_lost = false;
            m_session_arrival = arrival;
            *m_state.broker.lock() = connection.client;
            m_state.order_history.lock()->clear();
            {
                auto state = m_state.state.lock();
                *state = std::move(connection.state);
                m_state.exposure.lock()->reset(**state);
                absorb_state_orders(m_state, **state, m_clock());
            }
            m_state.connected = true;
            m_events.emit(kConnectionStatusEvent, connection_status_payload(true, account));
            emit_state_update(m_state, m_events);
            emit_order_history(m_state, m_events);
        }
    }
    if (abandoned) {
        (void)m_pool.run([client = connection.client] { client->disconnect(); });
        return Err(std::string(lost ? "Reconnect stopped" : "Connect stopped by a disconnect"));
    }

    auto config_path = config_file_path();
    if (!config_path)
        return Err(fmt::format("Failed to determine DB path: {}", config_path.error()));
    auto db_path = config_path->parent_path() / "orders.db";
    // One journal for the process, started at the first connect and kept across disconnects and
    // reconnects, so that nothing it was given is lost with a session.
    {
        auto slot = m_state.journal.lock();
        if (!*slot) {
            try {
                *slot = m_start_journal(db_path, [&events = m_events](const std::string& message) {
                    events.emit(kJournalWarningEvent, journal_warning_payload(message));
                });
            } catch (const std::system_error& e) {
                return Err(
                    fmt::format("Failed to start order logger: {}",
                                fmt::format("Failed to spawn order-logger thread: {}", e.what())));
            }
        }
        // The connect's own list is journaled like any other: it may be the only word on what
        // became of an order during an outage or while the host was down.
        if (*slot && !initial_orders.empty())
            (void)slot->send(JournalBatch{account.value_or(""), initial_orders});
    }
    load_day_pnl(db_path, account.value_or(""), initial_orders);
    {
        std::lock_guard lock(m_quotes_mutex);
        m_position_symbols.clear();
    }

    (void)refresh(); // what failed is in the log; the connect stands
    emit_position_closing(m_state, m_events);
    subscribe_position_quotes(stop);

    auto stream = std::make_shared<std::unique_ptr<BrokerStream>>(std::move(connection.stream));
    {
        std::lock_guard lock(m_pump_mutex);
        ++m_pumps;
    }
    auto started = m_pool.spawn([this, stream, stop] {
        struct Finished {
            Host& host;
            ~Finished() {
                {
                    std::lock_guard lock(host.m_pump_mutex);
                    --host.m_pumps;
                }
                host.m_pump_done.notify_all();
            }
        } finished{*this};
        auto lost = run_event_pump(m_state, m_events, std::move(*stream), stop, [this, stop] {
            if (stop->load())
                return;
            emit_pnl_update(m_state, m_events);
            subscribe_position_quotes(stop);
        });
        if (lost)
            connection_lost(*lost, stop);
    });
    if (!started) {
        {
            std::lock_guard lock(m_pump_mutex);
            --m_pumps;
        }
        m_pump_done.notify_all();
        log("[gui-ws] could not start the event pump: {}", started.error());
        return Err(BlockingPool::join_error(started.error()));
    }
    return ok_unit();
}

void Host::drain_journal(std::chrono::milliseconds timeout) {
    Sender<JournalMessage> journal = *m_state.journal.lock();
    auto ticket = std::make_shared<JournalDrainTicket>();
    if (!journal || !journal.send(JournalDrain{ticket}))
        return;
    if (auto left = ticket->wait_for(timeout)) {
        log("[order-logger] still writing after {} ms; kept for retry", timeout.count());
        log_journal_backlog(*left);
    }
}

void Host::remember_quote_symbols(const std::vector<std::string>& symbols) {
    std::lock_guard lock(m_quotes_mutex);
    m_quote_symbols.insert(symbols.begin(), symbols.end());
}

namespace {

// A lost session's status: the connector's reason when it already says the loss ("Connection to
// the platform lost (reset)"), else "Connection lost: {reason}".
std::string lost_status(const std::string& reason) {
    if (reason.starts_with("Connection to the platform lost"))
        return reason;
    return "Connection lost: " + reason;
}

} // namespace

void Host::connection_lost(const std::string& reason, const StopFlag& stop) {
    const std::string status = lost_status(reason);
    std::shared_ptr<BrokerClient> broker;
    {
        // Under the flag's lock: a disconnect or a new connect either came first (and the loss
        // is theirs to forget) or comes after and sees the loss.
        auto flag = m_state.stop_requested.lock();
        if (stop->load())
            return;
        m_lost = true;
        m_state.connected = false;
        auto slot = m_state.broker.lock();
        broker = std::move(*slot);
        slot->reset();
    }
    log("[gui-ws] {}", status);
    // The dead session's connector lets go of what it still holds.
    if (broker)
        (void)m_pool.run([broker] { broker->disconnect(); });
    broker.reset();

    std::optional<std::string> account;
    {
        auto state = m_state.state.lock();
        if (*state) {
            (*state)->connected = false;
            (*state)->status = status;
            account = current_account_id(*state);
        }
    }
    if (!emit_status_unless_stopped(stop, connection_status_payload(false, account, status)))
        return; // a disconnect meanwhile has said the last word
    emit_state_update(m_state, m_events);
    reconnect(stop, account);
}

void Host::reconnect(const StopFlag& stop, const std::optional<std::string>& account) {
    using namespace std::chrono_literals;
    static constexpr std::array kBackoff = {1s, 2s, 4s, 8s, 15s, 30s};
    std::uint64_t arrival = 0; // the lost session's connect: a later disconnect overtakes it
    {
        auto flag = m_state.stop_requested.lock();
        arrival = m_session_arrival;
    }
    for (std::size_t attempt = 1;; ++attempt) {
        // Slices, so that a disconnect stops the attempts at once.
        auto until =
            std::chrono::steady_clock::now() + kBackoff[std::min(attempt, kBackoff.size()) - 1];
        while (!stop->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (!emit_status_unless_stopped(
                stop, connection_status_payload(
                          false, account, fmt::format("Reconnecting (attempt {})\u2026", attempt))))
            return;
        auto opened = open_session(&stop, arrival);
        if (opened) {
            log("[gui-ws] reconnected (attempt {})", attempt);
            resubscribe_quotes();
            return;
        }
        if (stop->load())
            return;
        log("[gui-ws] reconnect attempt {} failed: {}", attempt, opened.error());
    }
}

bool Host::emit_status_unless_stopped(const StopFlag& stop, std::string payload) {
    // Under the flag's lock: a disconnect either stopped this session first, and nothing is said,
    // or it stops it after and its "Disconnected" comes after this.
    auto flag = m_state.stop_requested.lock();
    if (stop->load())
        return false;
    m_events.emit(kConnectionStatusEvent, std::move(payload));
    return true;
}

void Host::resubscribe_quotes() {
    std::vector<std::string> symbols;
    {
        std::lock_guard lock(m_quotes_mutex);
        symbols.assign(m_quote_symbols.begin(), m_quote_symbols.end());
    }
    if (symbols.empty())
        return;
    auto broker = take_broker();
    if (!broker)
        return;
    auto joined =
        m_pool.run([client = *broker, symbols] { return client->subscribe_quotes(symbols); });
    if (!joined)
        log("[quotes] resubscribing after the reconnect: {}", joined.error().text());
    else if (!joined.value())
        log("[quotes] resubscribing after the reconnect failed: {}",
            joined.value().error().display());
}

void Host::disconnect(std::uint64_t arrival) {
    std::shared_ptr<BrokerClient> broker;
    {
        // Under the flag's lock: a session being installed is either stopped before it is (and
        // keeps nothing) or installed whole first, and its client is taken here. A connect sent
        // before this disconnect gives way to it, also one still logging in; a session of a
        // connect sent after it is not this disconnect's to end. "Disconnected" is said here, so
        // that a later connect is said after it, however long the broker and journal take below.
        auto flag = m_state.stop_requested.lock();
        m_disconnect_arrival = std::max(m_disconnect_arrival, arrival);
        if (m_session_arrival > arrival)
            return;
        (*flag)->store(true);
        m_lost = false;
        m_state.connected = false;
        {
            auto slot = m_state.broker.lock();
            broker = std::exchange(*slot, nullptr);
        }
        m_events.emit(kConnectionStatusEvent, connection_status_payload(false, std::nullopt));
    }
    if (broker)
        (void)m_pool.run([broker] { broker->disconnect(); });
    broker.reset();

    drain_journal(kJournalDrainTimeout);
}

Status<> Host::switch_account(const std::string& account_id) {
    debug("[gui-switch] switch_account called: target={}", account_id);
    bool allowed = false;
    {
        auto config = m_state.config.lock();
        allowed = *config && (*config)->account.allow_live;
    }
    if (!allowed) {
        auto state = m_state.state.lock();
        if (*state) {
            for (const auto& account : (*state)->accounts) {
                if (account.id == account_id) {
                    allowed = account.paper_money == true;
                    break;
                }
            }
        }
    }
    if (!allowed)
        return Err(fmt::format(
            "Blocked: {} is a live account (enable Allow Live Accounts in config)", account_id));

    auto broker = take_broker();
    if (!broker)
        return Err(broker.error());
    debug("[gui-switch] calling handle.switch_account...");
    auto joined =
        m_pool.run([client = *broker, account_id] { return client->switch_account(account_id); });
    if (!joined)
        return Err(joined.error().text());
    if (!joined.value()) {
        auto text = joined.value().error().display();
        debug("[gui-switch] switch failed: {}", text);
        return Err(fmt::format("Switch failed: {}", text));
    }
    debug("[gui-switch] switch succeeded");
    debug("[gui-switch] emitting connection-status for account={}", account_id);
    m_events.emit(kConnectionStatusEvent, connection_status_payload(true, account_id));
    (void)refresh(); // what failed is in the log; the switch stands
    return ok_unit();
}

RefreshOutcome Host::refresh() {
    // The session this refresh belongs to: once it is stopped, what the fetch brings is dropped.
    StopFlag session = *m_state.stop_requested.lock();
    std::shared_ptr<BrokerClient> broker;
    {
        auto slot = m_state.broker.lock();
        broker = *slot;
    }
    if (!broker || session->load())
        return {true, ""}; // no session: nothing to fetch
    const RefreshOutcome ended{false, "Refresh incomplete: the session ended"};

    struct Fetched {
        std::optional<std::vector<Position>> positions;
        std::optional<std::vector<Order>> orders;
        std::vector<std::string> missing; // the parts that failed, in the trader's words
    };
    // Each part is asked once; the connector bounds each wait (IBKR: 30 s, and a positions
    // request already on its way is shared, not repeated).
    auto joined = m_pool.run([broker, clock = m_clock] {
        Fetched fetched;
        // A list the connector does not fetch, or failed to fetch, stays as the state has it.
        if (auto positions = broker->get_positions()) {
            fetched.positions = std::move(positions).value();
        } else {
            log("[refresh] get_positions failed: {}", positions.error().display());
            fetched.missing.push_back("positions");
        }
        if (auto orders = broker->get_orders()) {
            fetched.orders = std::move(orders).value();
        } else {
            log("[refresh] get_orders failed: {}", orders.error().display());
            fetched.missing.push_back("orders");
        }
        std::int64_t to = clock();
        std::int64_t from = new_york_midnight_millis(to).value_or(to - kHistoryFallbackMillis);
        if (auto history = broker->request_order_history(from, to); !history) {
            log("[refresh] request_order_history failed: {}", history.error().display());
            fetched.missing.push_back("order history");
        }
        return fetched;
    });
    broker.reset();
    if (!joined) {
        log("[refresh] task join error: {}", joined.error().detail);
        return {false, "Refresh incomplete: " + joined.error().text()};
    }
    Fetched& fetched = joined.value();
    RefreshOutcome outcome{true, "Refreshed"};
    if (!fetched.missing.empty()) {
        std::string parts;
        for (const auto& part : fetched.missing)
            parts += (parts.empty() ? "" : ", ") + part;
        outcome = {false, fmt::format("Refresh incomplete: {} not answered", parts)};
    }

    {
        auto state = m_state.state.lock();
        if (!*state || session->load())
            return ended;
        if (fetched.positions || fetched.orders) {
            std::string account = current_account_id(*state).value_or("");
            if (fetched.positions)
                (void)apply_update(**state,
                                   update::Positions{account, std::move(*fetched.positions)});
            if (fetched.orders) {
                {
                    auto journal = m_state.journal.lock();
                    if (*journal && !fetched.orders->empty())
                        (void)journal->send(JournalBatch{account, *fetched.orders});
                }
                (void)m_state.pnl.lock()->absorb(account, *fetched.orders);
                (void)apply_update(**state, update::Orders{account, std::move(*fetched.orders)});
                absorb_state_orders(m_state, **state, system_now_millis());
            }
            m_state.exposure.lock()->observe(**state, system_now_millis());
        }
    }
    if (session->load())
        return ended;
    emit_state_update(m_state, m_events);
    emit_order_history(m_state, m_events);
    emit_pnl_update(m_state, m_events);
    return outcome;
}

void Host::load_day_pnl(const std::filesystem::path& db_path, const std::string& account,
                        const std::vector<Order>& initial) {
    std::int64_t now = m_clock();
    std::int64_t from = new_york_midnight_millis(now).value_or(now - kHistoryFallbackMillis);
    auto rows = read_journal_rows(db_path, from, now + kHistoryFallbackMillis);
    if (!rows)
        log("[order-logger] the day's orders could not be read back: {}", rows.error());
    auto books = m_state.pnl.lock();
    books->clear();
    if (rows) {
        for (const JournalRow& row : *rows)
            if (row.order)
                (void)books->absorb(row.account_id, {*row.order});
    }
    (void)books->absorb(account, initial);
}

void Host::subscribe_position_quotes(const StopFlag& stop) {
    std::vector<std::string> open;
    {
        auto state = m_state.state.lock();
        if (!*state)
            return;
        for (const Position& p : (*state)->positions)
            if (p.symbol && !p.symbol->empty() && p.quantity.value_or(0) != 0)
                open.push_back(*p.symbol);
    }
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(m_quotes_mutex);
        for (auto& symbol : open)
            if (m_position_symbols.insert(symbol).second)
                fresh.push_back(std::move(symbol));
    }
    if (fresh.empty() || stop->load())
        return;
    remember_quote_symbols(fresh); // asked again after a reconnect
    auto broker = take_broker();
    if (!broker)
        return;
    auto started = m_pool.spawn([client = *broker, fresh] {
        if (auto done = client->subscribe_quotes(fresh); !done)
            log("[quotes] subscribing the open positions failed: {}", done.error().display());
    });
    if (!started)
        log("[quotes] subscribing the open positions: {}", started.error());
}

void Host::wait_for_pumps() {
    std::unique_lock lock(m_pump_mutex);
    m_pump_done.wait(lock, [&] { return m_pumps == 0; });
}

} // namespace brisklot
