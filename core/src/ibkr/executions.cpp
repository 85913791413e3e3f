// Fills grouped into orders, with the position effect of each order worked out from where each
// symbol started the day.
#include "executions.hpp"

#include "mapping.hpp"
#include "order_fates.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <date/tz.h>
#include <fmt/format.h>

namespace brisklot::ibkr {

namespace {

using namespace std::chrono;

// Accepts plain decimal digits only: a sign, a space or an empty text gives nullopt. The text must
// be short enough for an int; the callers here pass slices of two or four characters.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return text.empty() ? std::nullopt : std::optional<int>(value);
}

// Zone names as gateways write them; older tz databases know the US/ links, newer ones may not.
const date::time_zone* find_zone(std::string_view name) {
    static const std::map<std::string_view, const char*> legacy{
        {"US/Eastern", "America/New_York"}, {"US/Central", "America/Chicago"},
        {"US/Mountain", "America/Denver"},  {"US/Pacific", "America/Los_Angeles"},
        {"EST", "America/New_York"},        {"EST5EDT", "America/New_York"}};
    try {
        // The tz database is asked first and throws for a name it does not know, so the table
        // below is consulted only after that failure. A name neither knows ends as nullptr, which
        // callers must check.
        return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    if (auto it = legacy.find(name); it != legacy.end()) {
        try {
            return date::locate_zone(it->second);
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// An order that carries no account, or an empty one, passes for whichever account is asked about,
// so it is never filtered out of a list.
bool same_account(const OptText& order_account, const std::string& account) {
    return !order_account || order_account->empty() || *order_account == account;
}

std::int64_t now_millis() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The time an order is listed by: its last fill, else when it was first seen.
const OptText& listed_time(const Order& order) {
    return order.transaction_time ? order.transaction_time : order.issue_time;
}

} // namespace

// Reads "YYYYMMDD HH:MM:SS [zone]" into UTC milliseconds: "20240102 09:30:00 US/Eastern" is 14:30
// UTC, so 1704205800000. Anything that does not fit gives nullopt rather than a guess. The
// shortest text let through has 17 characters: eight of date, one space, eight of time.
std::optional<std::int64_t> parse_execution_time(std::string_view text) {
    auto trim = [](std::string_view& t) {
        while (!t.empty() && t.front() == ' ')
            t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ')
            t.remove_suffix(1);
    };
    trim(text);
    if (text.size() < 8 + 1 + 8)
        return std::nullopt;
    auto year = digits(text.substr(0, 4));
    auto month = digits(text.substr(4, 2));
    auto day = digits(text.substr(6, 2));
    // At least one space must follow the date, and more are tolerated; a dash in its place is
    // refused.
    auto rest = text.substr(8);
    if (rest.empty() || rest.front() != ' ')
        return std::nullopt;
    trim(rest);
    if (rest.size() < 8 || rest[2] != ':' || rest[5] != ':')
        return std::nullopt;
    auto hour = digits(rest.substr(0, 2));
    auto minute = digits(rest.substr(3, 2));
    auto second = digits(rest.substr(6, 2));
    auto zone_name = rest.substr(8);
    trim(zone_name);
    // Second 60 is let through for a leap second; the sum below carries it into the next minute.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok())
        return std::nullopt;
    // A time without a zone name is read as New York time.
    const auto* zone = find_zone(zone_name.empty() ? "America/New_York" : zone_name);
    if (!zone)
        return std::nullopt;
    auto local = date::local_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
    try {
        // When clocks go back, a local time occurs twice; choose::earliest takes the first instead
        // of throwing, so 01:30 on that night is read as daylight time.
        auto instant = zone->to_sys(local, date::choose::earliest);
        return duration_cast<milliseconds>(instant.time_since_epoch()).count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Goes to New York local time, cuts to midnight and converts back, so the offset used is the one
// in force at that midnight. For 1704205800000 (09:30 in New York) it gives 1704171600000, which
// is 05:00 UTC.
std::optional<std::int64_t> new_york_day_start_millis(std::int64_t now_millis) {
    const auto* zone = find_zone("America/New_York");
    if (!zone)
        return std::nullopt;
    try {
        date::sys_time<milliseconds> now{milliseconds{now_millis}};
        auto midnight = date::floor<date::days>(zone->to_local(now));
        return duration_cast<milliseconds>(
                   zone->to_sys(midnight, date::choose::earliest).time_since_epoch())
            .count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Written in UTC with a dash between date and time, whole seconds only: 1704171600000 becomes
// "20240102-05:00:00". This is a different form from the one parse_execution_time reads.
std::string execution_filter_time(std::int64_t millis) {
    date::sys_seconds instant{duration_cast<seconds>(milliseconds{millis})};
    return date::format("%Y%m%d-%H:%M:%S", instant);
}

// ---- the book ----

struct FillBook::Group {
    // These point into m_fills, so a group may be used only under the lock that was held when it
    // was built, and before m_fills changes. A group is created together with its first fill, so
    // front() and back() are valid.
    std::vector<const Fill*> fills; // time order
    std::string effect;             // OPENING or CLOSING: that of the first fill
};

// Shares are kept as a magnitude and the direction lives in `buy` alone; a side other than "BOT"
// counts as a sale. A time that cannot be read becomes 0, which sorts first and is not shown as a
// transaction time. `seq` settles the order of fills with equal times.
FillBook::Fill FillBook::fill_of(const tws::ExecutionData& e, std::size_t seq) {
    Fill f;
    f.exec_id = e.execution.exec_id;
    f.order_id = e.order_id;
    f.perm_id = e.execution.perm_id;
    f.account = e.execution.account;
    f.symbol = contract_label(e.contract);
    f.buy = e.execution.side == "BOT";
    f.shares = std::abs(e.execution.shares);
    f.price = e.execution.price;
    f.time = parse_execution_time(e.execution.time).value_or(0);
    f.seq = seq;
    return f;
}

// Rebuilds the book from a fetched list while keeping fills the stream added meanwhile. Without
// positions the recorded start of day stays as it was.
void FillBook::reset(const std::vector<tws::ExecutionData>& executions, const std::string& account,
                     const std::vector<Position>* positions, std::int64_t since) {
    std::lock_guard lock(m_mutex);
    std::vector<Fill> recent;
    // Fills from `since` on are set aside, because one that arrived after the fetch was answered
    // would otherwise be lost; older ones drop out here.
    for (auto& f : m_fills)
        if (f.time >= since)
            recent.push_back(std::move(f));
    m_fills.clear();
    m_exec_ids.clear();
    // The fetched executions go in first, so where both lists hold an execution id the fetched one
    // is kept and the saved copy is skipped.
    for (const auto& e : executions)
        if (m_exec_ids.insert(e.execution.exec_id).second)
            m_fills.push_back(fill_of(e, m_next_seq++));
    for (auto& f : recent)
        if (m_exec_ids.insert(f.exec_id).second)
            m_fills.push_back(std::move(f));
    if (!positions)
        return;
    // Start of day = now less what the day's fills moved.
    std::map<std::string, double> start;
    for (const auto& p : *positions)
        if (p.symbol && p.quantity && !std::isnan(*p.quantity))
            start[*p.symbol] += *p.quantity;
    // Undoing the day's fills gives the start: 100 held now after buying 30 means 70. A symbol no
    // longer held starts from 0 here, so a sale of 50 gives 0 + 50 = 50, the position that was
    // closed.
    for (const auto& f : m_fills)
        if (f.account == account)
            start[f.symbol] -= f.buy ? f.shares : -f.shares;
    // Only this account's entries are replaced. They are cleared first so that a symbol that has
    // since left both the positions and the fills keeps no old start.
    std::erase_if(m_day_start, [&](const auto& entry) { return entry.first.first == account; });
    for (const auto& [symbol, quantity] : start)
        m_day_start[{account, symbol}] = quantity;
}

// False means the execution id is already held, and the stream then sends no new list. The start
// of day needs no change, since a new fill is simply walked after it.
bool FillBook::add(const tws::ExecutionData& execution) {
    std::lock_guard lock(m_mutex);
    if (!m_exec_ids.insert(execution.execution.exec_id).second)
        return false;
    m_fills.push_back(fill_of(execution, m_next_seq++));
    return true;
}

// Caller holds the lock.
std::vector<FillBook::Group> FillBook::groups(const std::string& account) const {
    std::vector<const Fill*> fills;
    for (const auto& f : m_fills)
        if (f.account == account)
            fills.push_back(&f);
    // Execution times are whole seconds, so fills of the same second fall back to the order in
    // which they were numbered.
    std::stable_sort(fills.begin(), fills.end(), [](const Fill* a, const Fill* b) {
        return a->time != b->time ? a->time < b->time : a->seq < b->seq;
    });

    // Walk each symbol's position from the start of the day: a fill that moves it towards zero
    // closes, any other opens.
    std::map<std::string, double> position;
    std::map<const Fill*, bool> closing;
    for (const Fill* f : fills) {
        auto [it, fresh] = position.try_emplace(f->symbol, 0.0);
        // The start of day is looked up once per symbol, at its first fill; a symbol with none
        // recorded starts flat.
        if (fresh)
            if (auto start = m_day_start.find({account, f->symbol}); start != m_day_start.end())
                it->second = start->second;
        double delta = f->buy ? f->shares : -f->shares;
        // From 70 held, a sale of 100 is closing and leaves -30; a further sale then opens. A fill
        // that crosses zero is not split: it counts as closing as a whole.
        closing[f] = it->second != 0 && (it->second > 0) != (delta > 0);
        it->second += delta;
    }

    std::vector<Group> out;
    std::map<std::string, std::size_t> by_order;
    for (const Fill* f : fills) {
        // The perm id is preferred and the order id serves when it is 0. The prefixes keep the two
        // kinds of number apart, so perm id 7 and order id 7 cannot fall into one group.
        auto key =
            f->perm_id ? "p" + std::to_string(f->perm_id) : "o" + std::to_string(f->order_id);
        auto [it, fresh] = by_order.try_emplace(key, out.size());
        if (fresh) {
            out.emplace_back();
            // Set once, by the earliest fill; later fills of the order do not change it, even if
            // the position crosses zero in between.
            out.back().effect = closing[f] ? "CLOSING" : "OPENING";
        }
        out[it->second].fills.push_back(f);
    }
    return out;
}

// Adds what the fills know to an order. A filled quantity or average price already present is
// kept, while the transaction time is replaced whenever the last fill has a readable one. The legs
// are replaced by a single leg, so this must run after the order's own quantities are set.
void FillBook::add_fill_details(Order& o, const Group& g) {
    double filled = 0, cost = 0;
    for (const Fill* f : g.fills) {
        filled += f->shares;
        cost += f->shares * f->price;
    }
    // Weighted by shares: 100 at 10 and 300 at 12 give 4600 / 400 = 11.5.
    double average = filled > 0 ? cost / filled : 0;
    if (std::int64_t last = g.fills.back()->time; last > 0)
        o.transaction_time = format_time_millis(last);
    if (!o.filled_quantity)
        o.filled_quantity = filled;
    if (!o.average_price && filled > 0)
        o.average_price = average;
    OrderLeg leg;
    leg.instrument = g.fills.front()->symbol;
    leg.position_effect = g.effect;
    leg.price = o.average_price;
    leg.quantity = o.quantity ? o.quantity : OptNumber(filled);
    leg.filled_quantity = o.filled_quantity;
    leg.remaining_quantity = o.remaining_quantity;
    leg.average_price = o.average_price;
    o.legs = std::vector<OrderLeg>{std::move(leg)};
    o.leg_count = 1;
}

// Builds an order from its fills alone. They carry no ordered size, so the quantity is the sum
// filled and nothing remains. The id is the order id, or the perm id when that is 0.
Order FillBook::order_of(const Group& g) {
    const Fill& first = *g.fills.front();
    Order o;
    o.account = first.account;
    auto id = std::to_string(first.order_id ? first.order_id : first.perm_id);
    o.order_id = id;
    o.order_chain_id = id;
    o.instrument = first.symbol;
    o.status = "FILLED";
    o.side = first.buy ? "BUY" : "SELL";
    double filled = 0;
    for (const Fill* f : g.fills)
        filled += f->shares;
    o.quantity = filled;
    o.remaining_quantity = 0.0;
    // An order this process saw before (placed or listed in an earlier session) keeps its type
    // and limit; of an order never seen, the fills tell neither.
    if (auto known = OrderRecall::shared().find(*o.account, id)) {
        o.order_type = known->order_type;
        o.limit_price = known->limit_price;
        o.issue_time = known->first_seen;
    }
    add_fill_details(o, g);
    return o;
}

// Oldest first, by each order's last fill; account_orders relies on this direction when it
// reverses the list. The lock is held to the end because the groups point into m_fills.
std::vector<Order> FillBook::orders(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    auto all = groups(account);
    std::stable_sort(all.begin(), all.end(), [](const Group& a, const Group& b) {
        const Fill* x = a.fills.back();
        const Fill* y = b.fills.back();
        return x->time != y->time ? x->time < y->time : x->seq < y->seq;
    });
    std::vector<Order> out;
    for (const auto& g : all)
        out.push_back(order_of(g));
    return out;
}

// One matching fill is enough to find the group, and the order returned covers all of that group's
// fills.
std::optional<Order> FillBook::order(const std::string& account, int order_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& g : groups(account))
        for (const Fill* f : g.fills)
            if (f->order_id == order_id)
                return order_of(g);
    return std::nullopt;
}

// The order is left untouched when it has no account, its id is not a number, or no fill matches.
void FillBook::complete(Order& order) const {
    if (!order.account || !order.order_id)
        return;
    auto id = tws::parse_integer(*order.order_id);
    if (!id)
        return;
    std::lock_guard lock(m_mutex);
    for (const auto& g : groups(*order.account))
        for (const Fill* f : g.fills)
            if (f->order_id == *id) {
                add_fill_details(order, g);
                return;
            }
}

// Merges the remembered orders with those known only from fills, newest first. For example, an
// order of unknown fate for 100 shares with 100 filled is skipped in the first loop and comes back
// as FILLED in the second; with 60 filled it stays listed as unknown.
std::vector<Order> account_orders(std::vector<Order> open_orders, const FillBook& fills,
                                  const std::string& account) {
    std::vector<Order> out;
    for (auto& o : open_orders) {
        if (!same_account(o.account, account))
            continue;
        // An order of unknown fate that the day's fills show filled in full is filled.
        if (o.status == kUnknownStatus && o.order_id && o.quantity)
            if (auto id = parse_order_id(*o.order_id))
                if (auto filled = fills.order(account, *id);
                    filled && filled->quantity && *filled->quantity >= std::abs(*o.quantity))
                    continue;
        fills.complete(o);
        out.push_back(std::move(o));
    }
    for (auto& filled : fills.orders(account)) {
        // An order already listed has its fill details from complete(), so adding the fill-built
        // one as well would show it twice.
        bool open = std::any_of(out.begin(), out.end(),
                                [&](const Order& o) { return o.order_id == filled.order_id; });
        if (!open)
            out.push_back(std::move(filled));
    }
    // Time texts of one form compare as text; an order without a time goes last. Times are whole
    // seconds: of two in the same second, the one listed later (a higher order id, a later fill)
    // is taken for the newer.
    std::reverse(out.begin(), out.end());
    // The sort must be stable, or the reversed order of equal times would be lost. A missing time
    // compares as empty text, which a descending sort puts last.
    std::stable_sort(out.begin(), out.end(), [](const Order& a, const Order& b) {
        return listed_time(a).value_or("") > listed_time(b).value_or("");
    });
    return out;
}

// One instance for the whole process, so what it holds outlives a session and a reconnect still
// finds an order's type and first-seen time.
OrderRecall& OrderRecall::shared() {
    static OrderRecall recall;
    return recall;
}

// Returns the time of the first call for this account and order id; later calls do not move it.
// Its lock is taken while OrderMemory's or FillBook's is held, so nothing in this class may call
// back into either.
std::string OrderRecall::note(const Order& order, std::int64_t now_millis) {
    std::lock_guard lock(m_mutex);
    auto [it, fresh] =
        m_orders.try_emplace({order.account.value_or(""), order.order_id.value_or("")});
    if (fresh)
        it->second.first_seen = format_time_millis(now_millis);
    // A record with a type is the order's own (a market order has no limit); one without (a
    // status alone) changes neither.
    if (order.order_type) {
        it->second.order_type = order.order_type;
        it->second.limit_price = order.limit_price;
    }
    return it->second.first_seen;
}

std::optional<OrderParticulars> OrderRecall::find(const std::string& account,
                                                  const std::string& order_id) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_orders.find({account, order_id}); it != m_orders.end())
        return it->second;
    return std::nullopt;
}

// A failed fetch leaves the book as it was. The count returned is that of the executions fetched,
// not of the fills then held.
Result<std::size_t> load_day_fills(tws::Client& client, FillBook& fills, const std::string& account,
                                   std::int64_t from_millis,
                                   const std::vector<Position>* positions) {
    tws::ExecutionFilter filter;
    filter.account = account;
    filter.time = execution_filter_time(from_millis);
    auto found = client.executions(filter);
    if (!found)
        return Err(found.error());
    fills.reset(*found, account, positions, from_millis);
    return found->size();
}

// ---- the order stream ----

namespace {

// Every status but these three counts as open, including the unknown one, so such an order can
// still be refused or updated.
bool still_open(const Order& order) {
    return order.status != "FILLED" && order.status != "CANCELLED" && order.status != "REJECTED";
}

// A negative id belongs to no order. The same test decides both the REJECTED status in on_event
// and the silence of order_notice, so a refusal is not told twice.
bool refuses_order(const tws::ErrorMessage& e) {
    return e.id >= 0 && !e.informational() && rejects_order(e.code);
}

} // namespace

std::optional<update::BrokerNotice> order_notice(const tws::OrderEvent& event) {
    const auto* e = std::get_if<tws::ErrorMessage>(&event);
    constexpr int kCancelDone = 202;
    if (!e || e->id < 0 || e->informational() || refuses_order(*e) || e->code == kCancelDone)
        return std::nullopt;
    return update::BrokerNotice{
        fmt::format("Order {}: {} ({})", e->id, utf8::one_line(e->message), e->code)};
}

// Caller holds the lock. The whole entry is replaced; an order without an issue time gets the time
// it was first seen, which therefore stays the same across updates.
void OrderMemory::keep(int order_id, Order order) {
    std::string first_seen = OrderRecall::shared().note(order, now_millis());
    if (!order.issue_time)
        order.issue_time = std::move(first_seen);
    m_orders[order_id] = std::move(order);
}

// For word from the gateway: it overwrites what is held and ends the wait that placed() began.
void OrderMemory::put(int order_id, Order order) {
    std::lock_guard lock(m_mutex);
    keep(order_id, std::move(order));
    m_unheard.erase(order_id);
}

void OrderMemory::placed(int order_id, Order order) {
    std::lock_guard lock(m_mutex);
    // The gateway's first update may arrive before the placing call gets here; its record is newer
    // and must not be overwritten.
    if (m_orders.contains(order_id))
        return;
    keep(order_id, std::move(order));
    // Marks an order the gateway has not yet reported, so that a fetch of open orders which does
    // not list it will not drop it.
    m_unheard.insert(order_id);
}

// Without an id this applies to all remembered orders. Finished orders keep their status, and one
// already unknown keeps its earlier "since" text.
void OrderMemory::unknown(std::optional<int> order_id, std::int64_t since_millis) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, order] : m_orders) {
        if ((order_id && id != *order_id) || !still_open(order) || order.status == kUnknownStatus)
            continue;
        order.status = kUnknownStatus;
        order.action_code = unknown_since_text(since_millis);
    }
}

// False when the order is not remembered or already finished, so a late error cannot overturn a
// fill or a cancel and the caller sends no update.
bool OrderMemory::refuse(int order_id, const std::string& text) {
    std::lock_guard lock(m_mutex);
    auto it = m_orders.find(order_id);
    if (it == m_orders.end() || !still_open(it->second))
        return false;
    it->second.status = "REJECTED";
    it->second.final_status = true;
    it->second.action_code = utf8::one_line(text);
    m_unheard.erase(order_id);
    return true;
}

void OrderMemory::open_orders_fetched(const std::vector<Order>& open_orders) {
    std::map<int, const Order*> listed;
    for (const auto& o : open_orders)
        if (auto id = o.order_id ? parse_order_id(*o.order_id) : std::nullopt)
            listed[*id] = &o;
    std::lock_guard lock(m_mutex);
    // An open order missing from the fetched list is dropped, with two exceptions: one of unknown
    // fate, which the fills may still settle, and one just placed that the gateway has not yet
    // reported. Finished orders stay.
    std::erase_if(m_orders, [&](const auto& entry) {
        return still_open(entry.second) && entry.second.status != kUnknownStatus &&
               !listed.contains(entry.first) && !m_unheard.contains(entry.first);
    });
    // A listed order replaces its remembered entry, which also ends an unknown status.
    for (const auto& [id, order] : listed) {
        keep(id, *order);
        m_unheard.erase(id);
    }
}

// Copies under the lock, so callers can merge and sort without holding it.
std::vector<Order> OrderMemory::all() const {
    std::lock_guard lock(m_mutex);
    std::vector<Order> out;
    out.reserve(m_orders.size());
    for (const auto& [id, order] : m_orders)
        out.push_back(order);
    return out;
}

OrderStream::OrderStream(std::shared_ptr<FillBook> fills, std::shared_ptr<OrderMemory> orders)
    : m_fills(std::move(fills)), m_orders(std::move(orders)) {}

// Each event either changes what the account's list shows, and the full new list is returned, or
// gives nullopt and nothing needs sending.
std::optional<std::vector<Order>> OrderStream::on_event(const tws::OrderEvent& event,
                                                        const std::string& account) {
    if (auto* e = std::get_if<tws::ExecutionData>(&event)) {
        // add() must come first: a fill of another account is still recorded, though it yields no
        // list for this one.
        if (!m_fills->add(*e) || !same_account(e->execution.account, account))
            return std::nullopt;
        return account_orders(m_orders->all(), *m_fills, account);
    }
    if (auto* e = std::get_if<tws::ErrorMessage>(&event)) {
        if (!refuses_order(*e) || !m_orders->refuse(e->id, e->message))
            return std::nullopt;
        return account_orders(m_orders->all(), *m_fills, account);
    }
    auto order = m_cache.on_event(event);
    if (!order)
        return std::nullopt;
    // Relies on the cache answering only for an open order or an order status; for another event
    // std::get would throw.
    int id = std::holds_alternative<tws::OpenOrder>(event)
                 ? std::get<tws::OpenOrder>(event).order_id
                 : std::get<tws::OrderStatus>(event).order_id;
    // Worked out before the order is moved into the memory, after which its account can no longer
    // be read. Orders of other accounts are stored all the same.
    bool ours = same_account(order->account, account);
    m_orders->put(id, std::move(*order));
    if (!ours)
        return std::nullopt;
    return account_orders(m_orders->all(), *m_fills, account);
}

} // namespace brisklot::ibkr
