// The host's order history: every order of the session by key, the latest version kept.
#include "order_history.hpp"

#include "util/json.hpp"

namespace brisklot {

// The order id wins over the chain id. The "chain:" prefix keeps a chain id from colliding with an
// order id of the same text. absorb() skips an order whose key comes back empty.
std::string OrderHistory::key_of(const Order& order) {
    if (order.order_id && !order.order_id->empty())
        return *order.order_id;
    if (order.order_chain_id && !order.order_chain_id->empty())
        return "chain:" + *order.order_chain_id;
    return {};
}

void OrderHistory::clear() {
    m_account.clear();
    m_entries.clear();
    m_index.clear();
    m_changed = 0;
}

// The index holds positions in m_entries, which stay valid because entries are only appended until
// clear() empties both.
void OrderHistory::absorb(const std::string& account, const std::vector<Order>& orders,
                          std::int64_t now_ms) {
    if (account != m_account) {
        clear();
        m_account = account;
    }
    for (const Order& order : orders) {
        std::string key = key_of(order);
        if (key.empty())
            continue;
        // The size before the append is the position the new entry is about to take, so one lookup
        // both finds a known order and registers a new one.
        auto [found, fresh] = m_index.try_emplace(std::move(key), m_entries.size());
        if (fresh) {
            m_entries.push_back(Entry{order, now_ms, true});
            ++m_changed;
            continue;
        }
        Entry& held = m_entries[found->second];
        if (is_older_version(order, held.order))
            continue;
        if (order == held.order)
            continue;
        held.order = order;
        // m_changed counts the entries whose flag is set, so an order that changes twice between
        // two calls of take_changed() is counted once.
        if (!held.changed) {
            held.changed = true;
            ++m_changed;
        }
    }
}

// Clears each flag as it copies the entry out, so a second call without an absorb() between them
// returns nothing.
std::vector<Order> OrderHistory::take_changed() {
    std::vector<Order> changed;
    if (m_changed == 0)
        return changed;
    changed.reserve(m_changed);
    for (Entry& entry : m_entries) {
        if (!entry.changed)
            continue;
        entry.changed = false;
        changed.push_back(entry.order);
    }
    m_changed = 0;
    return changed;
}

std::vector<Order> OrderHistory::all() const {
    std::vector<Order> orders;
    orders.reserve(m_entries.size());
    for (const Entry& entry : m_entries)
        orders.push_back(entry.order);
    return orders;
}

std::string order_history_payload(const std::string& account, const std::vector<Order>& orders) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("account", account);
    out.key("orders");
    out.begin_array();
    for (const Order& order : orders)
        write_json(out, order);
    out.end_array();
    out.end_object();
    return text;
}

} // namespace brisklot
