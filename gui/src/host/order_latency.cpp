// The latency book: rows keyed by command, bound to the broker's order id when it answers. The
// stream may show the order before the answer returns (IBKR reports it while the request is
// still being written), so what the stream shows is kept per order id and merged at binding.
#include "order_latency.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace brisklot {

namespace {

// Past these limits the oldest rows and the earliest seen order ids are dropped.
constexpr std::size_t kMaxRows = 20'000;
constexpr std::size_t kMaxSeen = 20'000;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Tries the reply as JSON first, with exceptions off, so plain text just fails to be an object and
// falls through to the text form. An object without a usable id gives none and never reaches the
// text form.
std::optional<std::string> order_id_from_reply(const std::string& reply) {
    Json parsed = Json::parse(reply, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("orderId");
        if (it == parsed.end())
            return std::nullopt;
        if (it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
        // A numeric id becomes decimal text, since ids are compared as strings everywhere in the
        // book.
        if (it->is_number_integer())
            return std::to_string(it->get<std::int64_t>());
        return std::nullopt;
    }
    constexpr std::string_view kPrefix = "Order ";
    constexpr std::string_view kSuffix = " submitted";
    // The strict size check leaves at least one character for the id. "Order 42 submitted" has 18
    // characters; less 6 for the prefix and 10 for the suffix, the 2 left are "42".
    if (reply.size() > kPrefix.size() + kSuffix.size() && starts_with(reply, kPrefix) &&
        reply.compare(reply.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        std::string id =
            reply.substr(kPrefix.size(), reply.size() - kPrefix.size() - kSuffix.size());
        // all_of is true for an empty range, so this test relies on the size check above.
        if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return id;
    }
    return std::nullopt;
}

// Sorts its own copy. For four values, p = 50 gives rank 2, the second smallest, and p = 99 gives
// ceil(3.96) = 4, the largest.
std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double p) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // Rank 0 would wrap around in the subtraction below, so the rank is held between 1 and the
    // number of values.
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

bool acknowledges(const Order& order) {
    // UNKNOWN: the connector had no word from the broker about it (IBKR's silent gateway).
    return order.status && !order.status->empty() && !starts_with(*order.status, "PENDING") &&
           *order.status != "UNKNOWN";
}

// Either the status or the quantities are enough. Magnitudes are compared so that the sign does
// not matter: -100 ordered and 100 filled is complete. A quantity of 0 is excluded, since 0 >= 0
// would count as filled.
bool is_filled(const Order& order) {
    if (order.status && (*order.status == "FILLED" || *order.status == "COMPLETED"))
        return true;
    return order.quantity && order.filled_quantity && *order.quantity != 0 &&
           std::fabs(*order.filled_quantity) >= std::fabs(*order.quantity);
}

LatencyBook::LatencyBook(std::int64_t run_id) : m_run_id(run_id) {}

// The id joins the run id and a counter, so run 7 names its first command "7-1". The caller passes
// it back to sent(), answered() or failed().
std::string LatencyBook::received(Millis key_ms, std::int64_t now_ms, const std::string& day,
                                  OptText account_id, std::string symbol, std::string side,
                                  double quantity) {
    LatencyRow row;
    row.command_id = fmt::format("{}-{}", m_run_id, m_next++);
    row.day = day;
    row.account_id = std::move(account_id);
    row.symbol = std::move(symbol);
    row.side = std::move(side);
    row.quantity = quantity;
    row.key_ms = key_ms;
    row.received_ms = now_ms;
    // The book gets a copy, so the local row can still give its id after trim().
    m_rows.push_back(row);
    trim();
    return row.command_id;
}

// Null when the id is unknown or its row was trimmed. The pointer stays good while rows are
// appended to the deque, but not once its row is popped.
LatencyRow* LatencyBook::find(const std::string& command_id) {
    // The row asked for is almost always among the newest.
    for (auto it = m_rows.rbegin(); it != m_rows.rend(); ++it)
        if (it->command_id == command_id)
            return &*it;
    return nullptr;
}

// If the clock stepped back, the arrival time is used: received at 1000 and sent at 990 is stored
// as 1000. An unknown id is ignored.
void LatencyBook::sent(const std::string& command_id, std::int64_t now_ms) {
    if (LatencyRow* row = find(command_id))
        row->sent_ms = std::max(now_ms, row->received_ms.value_or(now_ms));
}

// Fills only the times the row lacks, so merging the same sighting again changes nothing. With the
// request sent at 1000, an acknowledgement seen at 990 is stored as 1000.
void LatencyBook::merge(LatencyRow& row, const Seen& seen) const {
    // One clock, but a step of the wall clock must not reorder the row's times.
    std::int64_t floor = row.sent_ms.value_or(row.received_ms.value_or(0));
    if (!row.ack_ms && seen.ack_ms) {
        row.ack_ms = std::max(*seen.ack_ms, floor);
        row.ack_status = seen.ack_status;
    }
    if (!row.filled_ms && seen.filled_ms) {
        if (!row.ack_ms) { // filled at once: the fill is its acknowledgement
            row.ack_ms = std::max(*seen.filled_ms, floor);
            row.ack_status = seen.ack_status;
        }
        // The acknowledgement time is set by now, and the fill is held at or after it.
        row.filled_ms = std::max(*seen.filled_ms, *row.ack_ms);
    }
}

// Returns a copy of the row, or none if the command is unknown. Without an id in the reply the row
// is not bound, and observe() cannot reach it.
std::optional<LatencyRow> LatencyBook::answered(const std::string& command_id,
                                                const std::string& reply) {
    LatencyRow* row = find(command_id);
    if (!row)
        return std::nullopt;
    row->order_id = order_id_from_reply(reply);
    if (row->order_id) {
        // From here on observe() finds the row by order id; what it saw earlier is merged just
        // below.
        m_by_order[*row->order_id] = command_id;
        if (auto seen = m_seen.find(*row->order_id); seen != m_seen.end())
            merge(*row, seen->second);
    }
    return *row;
}

std::optional<LatencyRow> LatencyBook::failed(const std::string& command_id,
                                              const std::string& error) {
    LatencyRow* row = find(command_id);
    if (!row)
        return std::nullopt;
    row->error = error;
    return *row;
}

// Records the first time each order was seen acknowledged and filled, then passes the news to the
// bound row. Only rows whose times really changed are returned.
std::vector<LatencyRow> LatencyBook::observe(const std::vector<Order>& orders,
                                             std::int64_t now_ms) {
    std::vector<LatencyRow> changed;
    for (const Order& order : orders) {
        if (!order.order_id)
            continue;
        bool ack = acknowledges(order);
        bool filled = is_filled(order);
        if (!ack && !filled)
            continue;
        // Orders without a bound command are recorded too, because the answer that binds them may
        // still come. The id is queued once, on its first sighting, for the trimming below.
        auto [it, fresh] = m_seen.try_emplace(*order.order_id);
        if (fresh)
            m_seen_order.push_back(*order.order_id);
        Seen& seen = it->second;
        bool news = false;
        if (ack && !seen.ack_ms) {
            seen.ack_ms = now_ms;
            seen.ack_status = order.status;
            news = true;
        }
        if (filled && !seen.filled_ms) {
            seen.filled_ms = now_ms;
            // Quantities can show a complete fill while the status is still pending; the fill then
            // counts as the acknowledgement as well.
            if (!seen.ack_ms) {
                seen.ack_ms = now_ms;
                seen.ack_status = order.status;
            }
            news = true;
        }
        // A list may repeat orders already recorded. Stopping here keeps the first times and
        // spares the row search.
        if (!news)
            continue;
        auto bound = m_by_order.find(*order.order_id);
        if (bound == m_by_order.end())
            continue;
        if (LatencyRow* row = find(bound->second)) {
            LatencyRow before = *row;
            merge(*row, seen);
            if (row->ack_ms != before.ack_ms || row->filled_ms != before.filled_ms)
                changed.push_back(*row);
        }
    }
    // The map and the queue hold the same ids and must shrink together.
    while (m_seen_order.size() > kMaxSeen) {
        m_seen.erase(m_seen_order.front());
        m_seen_order.pop_front();
    }
    return changed;
}

// The binding goes with its row; left behind, it would send observe() searching all rows for a
// command that is gone.
void LatencyBook::trim() {
    while (m_rows.size() > kMaxRows) {
        if (m_rows.front().order_id)
            m_by_order.erase(*m_rows.front().order_id);
        m_rows.pop_front();
    }
}

// Counts only the day's rows that have both times. The key time is the page's, so it may lie after
// the acknowledgement; 1000 against 995 counts as 0, not -5.
LatencySummary LatencyBook::summary(const std::string& day) const {
    std::vector<std::int64_t> key_to_ack;
    for (const auto& row : m_rows)
        if (row.day == day && row.key_ms && row.ack_ms)
            key_to_ack.push_back(std::max<std::int64_t>(0, *row.ack_ms - *row.key_ms));
    LatencySummary out;
    out.day = day;
    out.count = key_to_ack.size();
    out.p50_ms = percentile(key_to_ack, 50);
    // The last use of the list, so it can be moved; the count and the median are taken before.
    out.p99_ms = percentile(std::move(key_to_ack), 99);
    return out;
}

std::vector<LatencyRow> LatencyBook::rows_of(const std::string& day) const {
    std::vector<LatencyRow> rows;
    for (const auto& row : m_rows)
        if (row.day == day)
            rows.push_back(row);
    return rows;
}

// The row's day, account and error are not written.
void write_latency_row(JsonWriter& out, const LatencyRow& row) {
    out.begin_object();
    out.field("commandId", row.command_id);
    out.field("orderId", row.order_id);
    out.field("symbol", row.symbol);
    out.field("side", row.side);
    out.field("quantity", row.quantity);
    out.field("keyMs", row.key_ms);
    out.field("receivedMs", row.received_ms);
    out.field("sentMs", row.sent_ms);
    out.field("ackMs", row.ack_ms);
    out.field("ackStatus", row.ack_status);
    out.field("filledMs", row.filled_ms);
    out.end_object();
}

void write_latency_summary(JsonWriter& out, const LatencySummary& summary) {
    out.begin_object();
    out.field("day", summary.day);
    out.field("count", static_cast<std::uint64_t>(summary.count));
    out.field("p50_ms", summary.p50_ms);
    out.field("p99_ms", summary.p99_ms);
    out.end_object();
}

// The summary travels with the row, so one event carries both the order's times and the day's
// figures.
std::string order_latency_payload(const LatencyRow& row, const LatencySummary& summary) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("row");
    write_latency_row(out, row);
    out.key("summary");
    write_latency_summary(out, summary);
    out.end_object();
    return text;
}

} // namespace brisklot
