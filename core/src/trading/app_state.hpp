// The one in-memory picture of the connected account, and the one way to change it.
//
// Connectors describe every change as a StateUpdate; apply_update applies it and answers whether
// the window should get a fresh copy. The store keeps the lists of the current account only,
// caches money figures per account, and holds back lists that arrive before the current account
// is known. It is not thread-safe: its owner serialises access.
//
// The whole state is written toward the window after every burst of quotes, so its JSON text is
// kept by part (StateText): each part has a change counter that apply_update bumps, and only the
// parts whose counter moved are written anew.
#pragma once

#include "prints.hpp"
#include "records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brisklot {

// The window-facing parts whose text is kept between writes. `connected` and `status` are a few
// bytes and always written anew.
enum class StatePart : std::size_t {
    Accounts, // current_account and accounts
    Metrics,
    Positions,
    Orders,
    Instruments,
    Prices,
    Locates, // short_locate_requests
};
inline constexpr std::size_t kStatePartCount = 7;

// One change counter per part. Every value comes from one process-wide sequence, so two stores
// share a value only when one is a copy of the other taken after that part last changed: a text
// kept for a value is always the text of that part.
class StateRevisions {
public:
    StateRevisions(); // fresh values
    std::uint64_t operator[](StatePart part) const {
        return m_values[static_cast<std::size_t>(part)];
    }
    // Whoever changes a sent field bumps its part; apply_update does it for every update.
    void bump(StatePart part);

private:
    std::array<std::uint64_t, kStatePartCount> m_values;
};

// What a peer can make the state hold at most; past a bound the oldest entry is dropped (with a
// debug line), so a flood of symbols or locates cannot grow the state and its text without end.
inline constexpr std::size_t kMaxPrices = 5'000;
inline constexpr std::size_t kMaxInstruments = 20'000;
inline constexpr std::size_t kMaxShortLocateRequests = 1'000;

struct AppState {
    std::optional<Account> current_account;
    std::vector<Account> accounts;
    std::optional<AccountMetrics> metrics;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::unordered_map<std::string, PriceQuote> prices;
    bool connected = false;
    std::string status = "Disconnected";
    std::vector<ShortLocateRequest> short_locate_requests;
    // Not sent to the window.
    std::vector<std::string> short_locate_destinations;
    std::unordered_map<std::string, AccountMetrics> metrics_by_account;
    std::unordered_map<std::string, std::vector<Position>> buffered_positions;
    std::unordered_map<std::string, std::vector<Order>> buffered_orders;
    // The symbols of `prices` in the order they first came, oldest first (not sent).
    std::deque<std::string> price_symbols;
    // Change counters of the sent parts (not sent).
    StateRevisions revisions;
};

namespace update {
struct Accounts {
    std::optional<Account> current_account;
    std::vector<Account> available_accounts;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;
    brisklot::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct Heartbeat {};
// Whether a symbol's quotes are delayed, or why it has none; the page is told, the state does not
// change.
struct QuoteFeedStatus {
    std::string symbol;
    bool delayed = false;
    std::optional<std::string> reason;
};
// One trade on the tape; goes to the page as it is, the state does not change.
struct Trade {
    TradePrint print;
};
// A word from the broker for the trader's message log (a warning about a live order, a client id
// in use); the state does not change.
struct BrokerNotice {
    std::string text;
};
} // namespace update

// Variants in declaration order; their names appear in debug dumps.
using StateUpdate =
    std::variant<update::Accounts, update::AccountSwitched, update::AccountMetrics, update::Orders,
                 update::Positions, update::Instruments, update::PriceUpdate,
                 update::ShortLocateDestinations, update::ShortLocateUpdate, update::Heartbeat,
                 update::QuoteFeedStatus, update::Trade, update::BrokerNotice>;

// Applies one update and bumps the counter of every part it may have changed; true when the
// window should be sent a new copy of the state.
bool apply_update(AppState& state, StateUpdate update);

bool is_for_current_account(const AppState& state, const std::string& account_id);

// The ten window-facing fields, snake_case container around camelCase records.
void write_json(JsonWriter& out, const AppState& state);

// The state's JSON text kept by part, so that writing the state after a quote costs little more
// than copying its bytes once.
//
// Two steps, so that whoever guards the state holds its lock only for a copy: copy_stale(), under
// that lock, copies the parts whose kept text is out of date (after a quote, the prices alone);
// write(), without the lock, writes those parts anew and joins all of them. The output is the
// text write_json gives for the same state. One StateText serves one writer at a time: its owner
// serialises copy_stale() and the write() that follows it.
class StateText {
public:
    // The parts copy_stale() took, each with the counter its text will be kept under; then the
    // two fields written every time.
    struct Copy {
        std::array<std::optional<std::uint64_t>, kStatePartCount> revisions;
        std::optional<Account> current_account;
        std::vector<Account> accounts;
        std::optional<AccountMetrics> metrics;
        std::vector<Position> positions;
        std::vector<Order> orders;
        std::vector<Instrument> instruments;
        std::vector<std::pair<std::string, PriceQuote>> prices; // in the map's iteration order
        std::vector<ShortLocateRequest> short_locate_requests;
        bool connected = false;
        std::string status;
    };

    Copy copy_stale(const AppState& state) const;
    // Appends the AppState JSON to `out`.
    void write(Copy copy, std::string& out);
    // Length of the last text written: what the next one will need, give or take a quote.
    std::size_t last_size() const { return m_last_size; }

private:
    struct Kept {
        std::optional<std::uint64_t> revision; // none: nothing kept yet
        std::string text;                      // the part's members, keys included
    };
    // One entry of the prices as last written, by its place in the map's order.
    struct KeptQuote {
        bool valid = false;
        std::string symbol;
        PriceQuote quote;
        std::string text; // "symbol":{...}
    };
    void write_prices(std::vector<std::pair<std::string, PriceQuote>>& prices, std::string& text);

    std::array<Kept, kStatePartCount> m_parts;
    std::vector<KeptQuote> m_quotes;
    std::size_t m_last_size = 0;
};

// Debug form of an update, e.g. `Orders { account_id: "A1", orders: [...] }`, `Heartbeat`.
std::string debug_form(const StateUpdate& update);

} // namespace brisklot
