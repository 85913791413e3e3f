// The session's order history in the host: every order any list of the session showed, one entry
// per order, so that no order is lost when the page's state-updates are folded into one.
#pragma once

#include "trading/records.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace brisklot {

// One owner (HostState::order_history). Keyed by order: the order id (DXtrade's order id, IBKR's
// order id), else the chain id; the latest version wins, and the time it was first seen stays.
class OrderHistory {
public:
    // The key of an order; empty when it has neither id nor chain id (such an order is skipped).
    static std::string key_of(const Order& order);

    // Starts afresh (a new session).
    void clear();
    // Takes one list of `account`'s orders: a new order joins, first seen at `now_ms`; a known one
    // is replaced by a copy that differs and is not of an older version. A list of another
    // account than the one held starts the history afresh for that account.
    void absorb(const std::string& account, const std::vector<Order>& orders, std::int64_t now_ms);
    // The orders that joined or changed since the last call, in the order first seen.
    std::vector<Order> take_changed();
    // Every order of the history, in the order first seen.
    std::vector<Order> all() const;
    const std::string& account() const { return m_account; }

private:
    struct Entry {
        Order order;
        std::int64_t first_seen_ms = 0;
        bool changed = false;
    };

    std::string m_account;
    std::vector<Entry> m_entries; // in the order first seen
    std::unordered_map<std::string, std::size_t> m_index;
    std::size_t m_changed = 0;
};

// {"account", "orders": [...]}: the `order-history` payload.
std::string order_history_payload(const std::string& account, const std::vector<Order>& orders);

} // namespace brisklot
