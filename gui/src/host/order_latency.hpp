// How fast each order went out and came back: the key press (the page's time), the command's
// arrival, the request leaving, the broker's acknowledgement (the order first seen working or
// rejected) and the fill. One row per order command; the journal keeps them in a table of their
// own and the page shows the acknowledgement per order and today's key-to-acknowledgement
// figures.
#pragma once

#include "journal/latency_row.hpp"
#include "trading/records.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// Today's key-to-acknowledgement figures over the rows that have both times.
struct LatencySummary {
    std::string day;
    std::size_t count = 0;
    std::optional<std::int64_t> p50_ms;
    std::optional<std::int64_t> p99_ms;
};

// The order id in a broker's answer to an order: DXtrade's JSON `orderId`, IBKR's
// "Order N submitted"; none when the answer holds none.
std::optional<std::string> order_id_from_reply(const std::string& reply);

// Nearest-rank percentile (0 < p ≤ 100) of the values; none when empty.
std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double p);

// True when a status says the broker has taken (or refused) the order; "PENDING…" and
// "UNKNOWN" (no word from the broker) do not.
bool acknowledges(const Order& order);
// True when the order is completely filled.
bool is_filled(const Order& order);

// The rows of one host run. Not locked: the host keeps it behind its own lock.
class LatencyBook {
public:
    explicit LatencyBook(std::int64_t run_id);

    // A command arrived; answers the new row's id.
    std::string received(Millis key_ms, std::int64_t now_ms, const std::string& day,
                         OptText account_id, std::string symbol, std::string side, double quantity);
    void sent(const std::string& command_id, std::int64_t now_ms);
    // The broker answered: the row learns its order id, and what the stream already showed of
    // that order. The row as it now is.
    std::optional<LatencyRow> answered(const std::string& command_id, const std::string& reply);
    std::optional<LatencyRow> failed(const std::string& command_id, const std::string& error);
    // An order list from the stream at `now_ms`: the rows that changed.
    std::vector<LatencyRow> observe(const std::vector<Order>& orders, std::int64_t now_ms);

    LatencySummary summary(const std::string& day) const;
    std::vector<LatencyRow> rows_of(const std::string& day) const;

private:
    struct Seen {
        Millis ack_ms;
        OptText ack_status;
        Millis filled_ms;
    };
    LatencyRow* find(const std::string& command_id);
    void merge(LatencyRow& row, const Seen& seen) const;
    void trim();

    std::int64_t m_run_id;
    std::uint64_t m_next = 1;
    std::deque<LatencyRow> m_rows;                 // oldest first
    std::map<std::string, Seen> m_seen;            // order id → what the stream showed
    std::deque<std::string> m_seen_order;          // for trimming m_seen
    std::map<std::string, std::string> m_by_order; // order id → command id
};

// JSON of one row for the page (camelCase keys) and of the summary.
void write_latency_row(JsonWriter& out, const LatencyRow& row);
void write_latency_summary(JsonWriter& out, const LatencySummary& summary);
// The `order-latency` event: {"row": ..., "summary": ...}.
std::string order_latency_payload(const LatencyRow& row, const LatencySummary& summary);

} // namespace brisklot
