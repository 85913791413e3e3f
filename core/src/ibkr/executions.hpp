// The day's fills of the IBKR connector: executions (from REQ_EXECUTIONS and live EXECUTION_DATA)
// grouped by order into filled orders, the same fills completing the orders the open-order stream
// reports (time of the last fill, whether the order opened or closed a position), and the one
// account's view of both. The page matches closing orders against opening ones (first in, first
// out) by the first leg's position effect, so every order with fills carries one leg.
#pragma once

#include "session.hpp"
#include "trading/records.hpp"
#include "tws/client.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brisklot::ibkr {

// An execution time as gateways write it, "20261215 09:31:02 US/Eastern" (one or two spaces; a
// time without a zone is New York time, where US stocks trade), in milliseconds since the epoch.
std::optional<std::int64_t> parse_execution_time(std::string_view text);
// 00:00 New York time of the day of `now_millis`; none when the zone rules are missing.
std::optional<std::int64_t> new_york_day_start_millis(std::int64_t now_millis);
// The execution filter's time for an instant: "yyyymmdd-hh:mm:ss" in UTC.
std::string execution_filter_time(std::int64_t millis);

// Every fill of the day, safe to share between the order stream thread and the host's calls.
class FillBook {
public:
    // Replaces the day with these executions, fetched for fills from `since` (milliseconds):
    // fills known already from `since` on that the fetch does not list (live ones that crossed
    // it) stay. `positions` (the account's current positions, when known) fix where each symbol
    // of `account` started the day: the position less the day's fills. Without them the starts
    // known so far stay (flat for a symbol never seen).
    void reset(const std::vector<tws::ExecutionData>& executions, const std::string& account,
               const std::vector<Position>* positions,
               std::int64_t since = std::numeric_limits<std::int64_t>::max());
    // One execution; false when its id is known already (a repeat, or one a reset brought).
    bool add(const tws::ExecutionData& execution);

    // The account's orders with fills, one per order, oldest last fill first: FILLED with the
    // filled quantity, average price, side and time of the last fill.
    std::vector<Order> orders(const std::string& account) const;
    // The filled order of that TWS order id, if it has fills in that account.
    std::optional<Order> order(const std::string& account, int order_id) const;
    // Completes an order of the open-order stream or fetch with its fills, if it has any: the
    // time of the last fill, and the filled quantity and average price where the order has none.
    void complete(Order& order) const;

private:
    struct Fill {
        std::string exec_id;
        int order_id = 0;
        long long perm_id = 0;
        std::string account;
        std::string symbol;
        bool buy = false;
        double shares = 0;
        double price = 0;
        std::int64_t time = 0; // milliseconds; 0 when the text was unreadable
        std::size_t seq = 0;   // arrival order, for fills of the same second
    };
    struct Group; // the fills of one order, in time order

    static Fill fill_of(const tws::ExecutionData& execution, std::size_t seq);
    std::vector<Group> groups(const std::string& account) const;
    static Order order_of(const Group& group);
    static void add_fill_details(Order& order, const Group& group);

    mutable std::mutex m_mutex;
    std::vector<Fill> m_fills;
    std::unordered_set<std::string> m_exec_ids;
    std::size_t m_next_seq = 0;
    // (account, symbol) -> position at the start of the day.
    std::map<std::pair<std::string, std::string>, double> m_day_start;
};

// What this process learned of each order it saw, by account and TWS order id, kept across
// reconnects: its type and limit price, and when it was first seen. The gateway's fills of an
// order tell neither, and it gives no time of its own to an open order.
struct OrderParticulars {
    OptText order_type;
    OptNumber limit_price;
    std::string first_seen; // time text
};
class OrderRecall {
public:
    // The process's one recall.
    static OrderRecall& shared();
    // Notes the order (type and limit when it has them) and gives when it was first seen:
    // `now_millis` for an order new to the process.
    std::string note(const Order& order, std::int64_t now_millis);
    std::optional<OrderParticulars> find(const std::string& account,
                                         const std::string& order_id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, OrderParticulars> m_orders;
};

// Open orders of the current account (an order without an account is kept), completed with
// their fills, and the orders filled today that are no longer open, newest first: by the time of
// the last fill, else by when the order was first seen.
std::vector<Order> account_orders(std::vector<Order> open_orders, const FillBook& fills,
                                  const std::string& account);

// Fetches the day's executions of `account` from `from_millis` (REQ_EXECUTIONS) and resets the
// book with them and `positions`. The gateway's error text on failure; the book is then kept.
Result<std::size_t> load_day_fills(tws::Client& client, FillBook& fills, const std::string& account,
                                   std::int64_t from_millis,
                                   const std::vector<Position>* positions);

// The last record of every order the connector has seen, by TWS order id, from the open-order
// fetches and the order stream alike, so that every order update can carry the account's whole
// list: the state replaces its list with each update's, and the host delivers only the newest.
class OrderMemory {
public:
    // Each order kept carries the time it was first seen (`issue_time`, from OrderRecall) unless
    // it has one.
    void put(int order_id, Order order);
    // The order placed by this session, PENDING_NEW until the gateway says more.
    void placed(int order_id, Order order);
    // The gateway gave no answer about these orders in time, or the connection ended: each
    // still open becomes UNKNOWN, "Status unknown since" `since_millis`, until the gateway
    // tells its fate. Orders already unknown keep their time. `order_id` none: every order.
    void unknown(std::optional<int> order_id, std::int64_t since_millis);
    // The gateway refused the order by an error message alone: a REJECTED order whose
    // `action_code` carries the gateway's text as one bounded line. False when the order is unknown
    // or already final (a late error about a filled order does not undo the fill).
    bool refuse(int order_id, const std::string& text);
    // A successful fetch of the open orders: its orders replace what was known of them, and an
    // order still open here that the gateway no longer lists is gone from the book, unless its
    // fate is unknown (it stays so).
    void open_orders_fetched(const std::vector<Order>& open_orders);
    std::vector<Order> all() const;

private:
    // Caller holds m_mutex.
    void keep(int order_id, Order order);

    mutable std::mutex m_mutex;
    std::map<int, Order> m_orders;
    // Placed here and not yet heard of: a fetch that does not list them yet does not drop them.
    std::set<int> m_unheard;
};

// The message-log line of a gateway error about an order that does not reject it (a warning
// such as 10349 or 10311, a refused cancel): the order keeps its status, the trader is told.
// None for anything else, and for 202, the gateway's word that a cancel was done.
std::optional<update::BrokerNotice> order_notice(const tws::OrderEvent& event);

// What the order stream thread sends: its open-order and status cache, the day's fills, and the
// current account. Each open order, status or execution of the current account gives that
// account's whole order list (open orders completed with their fills, then the filled ones).
class OrderStream {
public:
    OrderStream(std::shared_ptr<FillBook> fills, std::shared_ptr<OrderMemory> orders);
    std::optional<std::vector<Order>> on_event(const tws::OrderEvent& event,
                                               const std::string& account);

private:
    std::shared_ptr<FillBook> m_fills;
    std::shared_ptr<OrderMemory> m_orders;
    OrderStreamCache m_cache;
};

} // namespace brisklot::ibkr
