// Shared pieces of the host tests: a scripted broker, a stream fed by the test, an event sink
// that records what the page would hear, and a fixture holding a Host on a scratch APPDATA.
#pragma once

#include "host/commands.hpp"
#include "host/session.hpp"
#include "test_support.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisklot::test {

// One order as place_order received it, with side, kind and tif already turned into their text so
// that a test compares plain strings. FakeBroker fills it by position, so the order of the fields
// must match the braces in place_order.
struct PlacedOrder {
    std::string symbol, side, order_type;
    double quantity = 0;
    std::optional<double> price;
    std::string tif;
    // Kept optional, so a test can tell a value the request did not carry from an empty text.
    OptText position_effect, instrument_id;
};

// Every operation answers what the test scripted (success by default) and records its call.
class FakeBroker : public BrokerClient {
public:
    // Guards placed, calls and history_requests, which host threads fill while the test reads; a
    // test touching those lists directly takes it. It is not recursive: do not call record() or
    // recorded() while holding it.
    std::mutex mutex;
    std::vector<PlacedOrder> placed;
    std::vector<std::string> calls;
    std::vector<std::pair<std::int64_t, std::int64_t>> history_requests;
    // The scripts are called without the mutex, so one may block to hold an operation open.
    // Nothing guards the scripts themselves: replace one only while no thread can be calling it.
    std::function<BrokerResult<std::string>()> place_result = [] {
        return BrokerResult<std::string>(std::string("{\"orderId\":1}"));
    };
    std::function<BrokerResult<std::vector<SymbolSuggestion>>()> suggest_result = [] {
        return BrokerResult<std::vector<SymbolSuggestion>>(std::vector<SymbolSuggestion>{});
    };
    // The exception to success by default: an instrument is not found until a test scripts one.
    std::function<BrokerResult<Instrument>()> info_result = [] {
        return BrokerResult<Instrument>(Err(BrokerError::http("not found")));
    };
    std::function<BrokerStatus()> switch_result = [] {
        return BrokerStatus(ok_unit());
    };
    // Three answers are possible: an error, nullopt for a connector that does not fetch the list
    // (the state keeps its own), or a list that replaces it. The default empty list therefore
    // wipes positions put in next_state at the refresh that follows a connect; return nullopt to
    // keep them.
    std::function<BrokerResult<std::optional<std::vector<Position>>>()> positions_result = [] {
        return BrokerResult<std::optional<std::vector<Position>>>(std::vector<Position>{});
    };
    std::function<BrokerResult<std::optional<std::vector<Order>>>()> orders_result = [] {
        return BrokerResult<std::optional<std::vector<Order>>>(std::vector<Order>{});
    };
    // Shared by subscribe_quotes and the three short-locate calls; a test that makes it fail fails
    // all four.
    std::function<BrokerStatus()> status_result = [] {
        return BrokerStatus(ok_unit());
    };

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // A copy, so the caller can search it while the host goes on recording.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    BrokerResult<std::string> place_order(const OrderRequest& r) override {
        {
            // This lock ends with its block because record() takes the same mutex and would
            // deadlock. The order is noted before the script answers, so a refused one is in
            // placed too.
            std::lock_guard lock(mutex);
            placed.push_back({r.symbol, std::string(text_of(r.side)), std::string(text_of(r.kind)),
                              r.quantity, r.price, std::string(text_of(r.tif)), r.position_effect,
                              r.instrument_id});
        }
        record("place_order");
        return place_result();
    }
    BrokerResult<std::string> cancel_order(const std::string& account,
                                           const std::string& chain) override {
        record("cancel_order " + account + " " + chain);
        return std::string("cancelled");
    }
    BrokerResult<std::string> close_position(const std::string& code,
                                             const std::string& symbol) override {
        record("close_position " + code + " " + symbol);
        return std::string("closed");
    }
    BrokerResult<std::vector<SymbolSuggestion>> suggest_symbols(const std::string& text) override {
        record("suggest_symbols " + text);
        return suggest_result();
    }
    BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override {
        record("get_instrument_info " + symbol);
        return info_result();
    }
    BrokerStatus switch_account(const std::string& account) override {
        record("switch_account " + account);
        return switch_result();
    }
    BrokerStatus subscribe_quotes(const std::vector<std::string>& symbols) override {
        // Each symbol brings its own leading space: AAPL and MSFT give "subscribe_quotes AAPL
        // MSFT", an empty list the bare name. Tests match the whole text, so the order of symbols
        // counts.
        std::string all;
        for (const auto& s : symbols)
            all += " " + s;
        record("subscribe_quotes" + all);
        return status_result();
    }
    BrokerResult<std::optional<std::vector<Position>>> get_positions() override {
        record("get_positions");
        return positions_result();
    }
    BrokerResult<std::optional<std::vector<Order>>> get_orders() override {
        record("get_orders");
        return orders_result();
    }
    std::string broker_name() const override { return "fake"; }
    // The range goes to history_requests as numbers, and calls gets only the name. The answer is
    // success whatever the scripts say.
    BrokerStatus request_order_history(std::int64_t from, std::int64_t to) override {
        {
            std::lock_guard lock(mutex);
            history_requests.emplace_back(from, to);
        }
        record("request_order_history");
        return BrokerStatus(ok_unit());
    }
    BrokerStatus request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override {
        record("request_short_locate " + symbol + " " + std::to_string(quantity) + " " +
               destination);
        return status_result();
    }
    BrokerStatus accept_short_locate(const std::string& id) override {
        record("accept_short_locate " + id);
        return status_result();
    }
    BrokerStatus decline_short_locate(const std::string& id) override {
        record("decline_short_locate " + id);
        return status_result();
    }
    void disconnect() override { record("disconnect"); }
};

// The receiving end of the channel whose sender is the fixture's `updates`. start() moves the
// receiver out, so a stream can be started only once.
class FakeStream : public BrokerStream {
public:
    explicit FakeStream(Receiver<StateUpdate> updates) : m_updates(std::move(updates)) {}
    std::optional<UpdateFeed> start() && override { return UpdateFeed{std::move(m_updates)}; }

private:
    Receiver<StateUpdate> m_updates;
};

struct Event {
    std::string name;
    Json payload;
    std::string text; // the payload as written, keys in their order
};

class RecordingSink : public EventSink {
public:
    // How long each state-update keeps the emitter waiting, as a page slower than the quotes.
    std::chrono::milliseconds state_update_delay{0};

    // Runs on the emitting thread before each event is recorded (a slow or meddling page).
    std::function<void(std::string_view event, const Json& payload)> before_record;

    // The delay and the hook run before the lock is taken, so a slow page holds up its emitter but
    // not a test reading events, and the hook may set off another emit without a deadlock. Neither
    // setting is guarded: change them while nothing is emitting.
    void emit(std::string_view event, std::string payload_json) override {
        if (event == kStateUpdateEvent && state_update_delay.count() > 0)
            std::this_thread::sleep_for(state_update_delay);
        if (before_record)
            before_record(event, Json::parse(payload_json));
        {
            std::lock_guard lock(m_mutex);
            // Parsed before the next statement moves payload_json away as the event's text.
            Json parsed = Json::parse(payload_json);
            m_events.push_back({std::string(event), std::move(parsed), std::move(payload_json)});
        }
        m_changed.notify_all();
    }
    std::vector<Event> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    // Waits until at least `count` events have arrived; false after 10 s.
    bool wait_for(std::size_t count) {
        // Counts everything since the last clear(), not only new events: with three recorded,
        // wait_for(1) returns at once.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_events.size() >= count; });
    }
    // Waits until the events so far satisfy `done`; false after 10 s.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) {
        // `done` runs with m_mutex held, so it must look only at the list it is given; calling
        // events() or named() inside it would deadlock.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(m_events); });
    }
    // An emit still under way on another thread can land after this, so let the host settle first.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

inline Account account(std::string id, OptFlag paper) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

inline Position position(OptText symbol, std::optional<double> quantity, OptText code = {}) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    // Without a code the position gets no key from here.
    if (code)
        p.position_key = PositionKey{std::nullopt, code};
    return p;
}

inline Instrument instrument(std::string id, std::string symbol, std::string description = "") {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(description);
    return i;
}

inline Order order(std::string id) {
    Order o;
    o.order_id = std::move(id);
    // Fixed, so a test that sends a changed copy of an order must raise it: the order history
    // keeps the latest version of each id and ignores older ones.
    o.version = 1;
    return o;
}

// The usual connected account: A1 (paper) current, L1 (live) listed.
inline AppState initial_state() {
    AppState state;
    state.current_account = account("A1", true);
    state.accounts = {account("A1", true), account("L1", false)};
    state.connected = true;
    state.status = "Connected";
    return state;
}

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

// The address only fills the field, as the fixture's connectors open no connection. With
// allow_live false, a switch to L1 or to an unlisted account is blocked.
inline Config test_config(bool allow_live = false) {
    Config config;
    config.broker.base_url = "http://127.0.0.1:1";
    config.account.allow_live = allow_live;
    return config;
}

// A Host on a scratch APPDATA with the memory credential store, a fake connector that hands
// out `broker` and a stream the test feeds through `updates`, and a recorded journal channel.
class HostFixture : public ::testing::Test {
protected:
    // The clock lambda reads now_millis at each call, so a test moves the host's time by assigning
    // it.
    HostFixture()
        : m_env_appdata("APPDATA", m_appdata.path().string()),
          m_env_keyring("BRISKLOT_KEYRING", "memory"),
          host(host_state, sink, pool, connectors(), [this] { return now_millis.load(); }) {
        // Set before any connect, so orders go to a channel the test reads and not to a real
        // orders.db. A test that wants the real journal sets its own starter before connecting.
        host.set_journal_starter([this](const std::filesystem::path& path, JournalWarning warn) {
            journal_path = path;
            journal_warn = std::move(warn);
            auto [sender, receiver] = make_channel<JournalMessage>();
            journal_messages = std::move(receiver);
            return sender;
        });
    }

    ~HostFixture() override {
        journal_messages = Receiver<JournalMessage>(); // nothing left to drain
        // The disconnect comes before the stream closes; the other way round, the end of the
        // stream would look like a lost connection and start a reconnect. The pumps are awaited
        // last because they use members about to be destroyed.
        host.disconnect();
        updates.reset();
        host.wait_for_pumps();
    }

    ConnectorTable connectors() {
        // Runs for each connect and reconnect: every session gets a new channel, and `updates`
        // then feeds the newest one. The config is noted before the error check, so a test sees it
        // for a failed attempt too.
        auto connect = [this](const Config& config) -> ConnectResult {
            connected_with = config;
            if (connect_error)
                return Err(*connect_error);
            auto [sender, receiver] = make_channel<StateUpdate>();
            // Queued before the stream is handed over, so the pump finds the whole burst waiting.
            for (auto& update : waiting_at_start)
                (void)sender.send(std::move(update));
            // Emptied so that a reconnect does not replay the burst.
            waiting_at_start.clear();
            updates = std::move(sender);
            // The same FakeBroker serves every session, so its recorded calls run on across a
            // reconnect.
            return Connection{next_state, broker,
                              std::make_unique<FakeStream>(std::move(receiver))};
        };
        return {{"dxtrade", connect}, {"ibkr", connect}};
    }

    // Loads a configuration and connects; the three events of connect have arrived after it.
    void connect_session(Config config = test_config()) {
        *host_state.config.lock() = std::move(config);
        auto done = host.connect();
        ASSERT_TRUE(done) << done.error();
        // Events from before count too unless the test cleared them. Orders in the state add
        // order-history events, so such a test waits for more itself. A failed ASSERT leaves this
        // helper only, not the calling test.
        ASSERT_TRUE(sink.wait_for(3)); // connection-status, initial state, refresh
    }

    // Runs `act` (a disconnect, a close), answering the journal's drain as a journal with nothing
    // left would; returns what the journal was sent before the drain.
    template <class Act>
    std::vector<JournalMessage> answering_drain(Act act) {
        std::vector<JournalMessage> before;
        // Before the first connect there is no journal, so no drain would come and a thread would
        // wait for nothing.
        if (!*host_state.journal.lock()) {
            act();
            return before;
        }
        // A thread of its own, because `act` blocks until the drain is answered.
        std::thread journal([&] {
            RecvStatus status;
            // The time limit lets the loop end, and the join below return, when `act` sends no
            // drain.
            while (auto message = journal_messages.recv_for(std::chrono::seconds(30), status)) {
                if (auto* drain = std::get_if<JournalDrain>(&*message)) {
                    drain->ticket->report({});
                    return;
                }
                before.push_back(std::move(*message));
            }
        });
        act();
        // Joined before `before` is read, since the thread writes it without a lock.
        journal.join();
        return before;
    }
    std::vector<JournalMessage> disconnect_host() {
        return answering_drain([this] { host.disconnect(); });
    }

    CommandReply run(std::string_view name, Json args = Json::object()) {
        CommandContext context{host};
        return dispatch_command(context, name, args);
    }
    Json run_ok(std::string_view name, Json args = Json::object()) {
        auto reply = run(name, std::move(args));
        // EXPECT because ASSERT cannot stand in a function that returns a value; a failed command
        // gives a null Json. The error is read only when the check fails, as gtest evaluates the
        // streamed text only then.
        EXPECT_TRUE(reply) << name << ": " << reply.error();
        return reply ? Json::parse(reply.value()) : Json();
    }
    // The reply's JSON text as written (key order kept).
    std::string run_text(std::string_view name, Json args = Json::object()) {
        auto reply = run(name, std::move(args));
        EXPECT_TRUE(reply) << name << ": " << reply.error();
        return reply ? reply.value() : std::string();
    }
    std::string run_error(std::string_view name, Json args = Json::object()) {
        auto reply = run(name, std::move(args));
        EXPECT_FALSE(reply) << name << " answered " << reply.value();
        return reply ? std::string() : reply.error();
    }

    std::filesystem::path appdata() const { return m_appdata.path(); }

private:
    // The order of the members matters: the folder exists before APPDATA points at it, and both
    // are in place before the host is built.
    ScratchDir m_appdata;
    ScopedEnv m_env_appdata;
    ScopedEnv m_env_keyring;

protected:
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    AppState next_state = initial_state();
    std::optional<BrokerError> connect_error;
    // Empty means the connector was never called.
    std::optional<Config> connected_with;
    // Resetting the last sender ends the stream; a copy kept by a test holds it open.
    Sender<StateUpdate> updates;
    // Updates already in the stream when the next session's pump starts.
    std::vector<StateUpdate> waiting_at_start;
    std::filesystem::path journal_path;
    Receiver<JournalMessage> journal_messages;
    JournalWarning journal_warn;
    // Atomic because host threads may read the clock while the test moves it.
    std::atomic<std::int64_t> now_millis{1'765'000'000'000};

    HostState host_state;
    RecordingSink sink;
    BlockingPool pool;
    // Declared last: it is built on the state, sink and pool above, and so is destroyed before
    // them.
    Host host;
};

} // namespace brisklot::test
