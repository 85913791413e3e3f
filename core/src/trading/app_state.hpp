// The one in-memory picture of the connected account, and the one way to change it.
//
// Connectors describe every change as a StateUpdate; apply_update applies it and answers whether
// the window should get a fresh copy. The store keeps the lists of the current account only,
// caches money figures per account, and holds back lists that arrive before the current account
// is known. It is not thread-safe: its owner serialises access.
#pragma once

#include "records.hpp"

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brisklot {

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
} // namespace update

// Variants in declaration order; their names appear in debug dumps.
using StateUpdate =
    std::variant<update::Accounts, update::AccountSwitched, update::AccountMetrics, update::Orders,
                 update::Positions, update::Instruments, update::PriceUpdate,
                 update::ShortLocateDestinations, update::ShortLocateUpdate, update::Heartbeat,
                 update::QuoteFeedStatus>;

// Applies one update; true when the window should be sent a new copy of the state.
bool apply_update(AppState& state, StateUpdate update);

bool is_for_current_account(const AppState& state, const std::string& account_id);

// The ten window-facing fields, snake_case container around camelCase records.
void write_json(JsonWriter& out, const AppState& state);

// Debug form of an update, e.g. `Orders { account_id: "A1", orders: [...] }`, `Heartbeat`.
std::string debug_form(const StateUpdate& update);

} // namespace brisklot
