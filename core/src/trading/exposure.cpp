// The exposure book: orders sent and not yet listed, and fills matched against position moves.
#include "trading/exposure.hpp"

#include "trading/fifo_pnl.hpp"

#include <algorithm>
#include <cmath>

namespace brisklot {

namespace {

// Shares this small are rounding, not a position.
constexpr double kDust = 1e-9;

// The side decides when there is one, and a text other than exactly "BUY" counts as a sell.
// Without a side the sign of the quantity decides, and a missing quantity counts as a buy.
bool is_buy(const Order& order) {
    if (order.side)
        return *order.side == "BUY";
    return order.quantity.value_or(0) >= 0;
}

double filled_of(const Order& order) {
    return std::fabs(order.filled_quantity.value_or(0));
}

double signed_fill(const Order& order, double shares) {
    return is_buy(order) ? shares : -shares;
}

// Takes from `from` what `by` explains of it, when the two point the same way.
void cancel_against(double& from, double& by) {
    if (from * by <= 0)
        return;
    // The smaller size is taken off both, towards zero: 100 against 60 leaves 40 and 0, and -30
    // against -100 leaves 0 and -70.
    double matched = std::min(std::fabs(from), std::fabs(by));
    from -= std::copysign(matched, from);
    by -= std::copysign(matched, by);
}

// Returns the first match, as a pointer into state.positions: it holds only while that list is
// unchanged.
const Position* position_of(const AppState& state, const std::string& symbol) {
    for (const auto& position : state.positions) {
        if (position_symbol(position) == symbol)
            return &position;
    }
    return nullptr;
}

std::optional<std::string> account_of(const AppState& state) {
    if (!state.current_account)
        return std::nullopt;
    return state.current_account->id;
}

} // namespace

// How much of the shown position can still be closed. With 100 shown, 60 left after a sell of 40
// the list does not show yet, and 20 in working sells, held is 60 and the result 40. A position
// that is flat or has changed sides gives 0.
double closable(const Exposure& e) {
    if (std::fabs(e.shown) < kDust || e.shown * e.position <= 0)
        return 0;
    double held = std::min(std::fabs(e.shown), std::fabs(e.position));
    double reducing = e.shown > 0 ? e.working_sell : e.working_buy;
    return std::max(0.0, held - reducing);
}

// The rest of the shown position, already closed or being closed: in the example above, 100 - 40 =
// 60.
double closing_quantity(const Exposure& e) {
    return std::max(0.0, std::fabs(e.shown) - closable(e));
}

// True when the order goes against the shown position and fits in what is still closable, so it
// cannot open the other side. With 40 closable of a long 100, a sell of 40 passes and a sell of 41
// does not.
bool only_reduces(const Exposure& e, bool buy, double quantity) {
    bool against = buy ? e.shown < -kDust : e.shown > kDust;
    return against && quantity <= closable(e) + kDust;
}

bool is_working(const Order& order) {
    return !fifo_is_final(order) && unfilled_of(order) > kDust;
}

// The reported remainder wins. Otherwise it is worked out, 100 ordered and 30 filled giving 70,
// and held at 0 if more was filled than ordered.
double unfilled_of(const Order& order) {
    if (order.remaining_quantity)
        return std::fabs(*order.remaining_quantity);
    return std::max(0.0, std::fabs(order.quantity.value_or(0)) - filled_of(order));
}

// Takes the given state as the starting point. Fills the orders already carry are recorded as
// seen, so the next observe() does not count them as new.
void ExposureBook::reset(const AppState& state) {
    m_account = account_of(state);
    m_orders_seen = state.revisions[StatePart::Orders];
    m_positions_seen = state.revisions[StatePart::Positions];
    m_sent.clear();
    m_filled.clear();
    m_positions.clear();
    m_unmatched.clear();
    for (const auto& order : state.orders) {
        if (auto key = fifo_order_key(order))
            m_filled[*key] = filled_of(order);
    }
    for (const auto& position : state.positions)
        m_positions[position_symbol(position)] = position.quantity.value_or(0);
}

// Counts the order as working before it has an id. The caller keeps the token to bind() or
// release() it later.
std::uint64_t ExposureBook::reserve(std::string symbol, bool buy, double quantity,
                                    std::int64_t now_ms) {
    std::uint64_t token = m_next++;
    m_sent.push_back(Sent{token, std::move(symbol), buy, quantity, std::nullopt, now_ms});
    return token;
}

void ExposureBook::bind(std::uint64_t token, std::string order_id, const AppState& state,
                        std::int64_t now_ms) {
    // The order list can arrive before the reply that carries the id. The reservation is then
    // dropped, or the order would count twice.
    for (const auto& order : state.orders) {
        if (order.order_id == order_id) {
            release(token);
            return;
        }
    }
    for (auto& sent : m_sent) {
        if (sent.token == token) {
            sent.order_id = std::move(order_id);
            // The hold time starts again from the moment the id is known.
            sent.since_ms = now_ms;
        }
    }
}

void ExposureBook::release(std::uint64_t token) {
    std::erase_if(m_sent, [&](const Sent& sent) { return sent.token == token; });
}

void ExposureBook::observe(const AppState& state, std::int64_t now_ms) {
    if (account_of(state) != m_account) {
        reset(state);
        return;
    }
    // Runs before the revision check, so old entries expire even when neither list has changed.
    forget_stale(now_ms);
    if (state.revisions[StatePart::Orders] == m_orders_seen &&
        state.revisions[StatePart::Positions] == m_positions_seen)
        return;
    m_orders_seen = state.revisions[StatePart::Orders];
    m_positions_seen = state.revisions[StatePart::Positions];
    // A listed order counts through the list from now on.
    for (const auto& order : state.orders) {
        // Needed because two unset ids compare equal: an order without an id would erase the
        // reservations still waiting for theirs.
        if (!order.order_id)
            continue;
        std::erase_if(m_sent, [&](const Sent& sent) { return sent.order_id == order.order_id; });
    }
    // Fills first, then the position moves of the same batch: a fill and the move it caused
    // arrive together as often as not, and then they cancel out here.
    for (const auto& order : state.orders) {
        auto key = fifo_order_key(order);
        if (!key || !order.instrument)
            continue;
        double filled = filled_of(order);
        // An order not seen before starts from 0, so what it has already filled counts as fresh. A
        // known one adds just the difference: from 30 to 50 filled is 20, or -20 for a sell.
        auto [seen, inserted] = m_filled.try_emplace(*key, 0.0);
        double fresh = filled - seen->second;
        // Stored before the check below, so a filled quantity that goes down becomes the new base
        // and adds no fill.
        seen->second = filled;
        if (fresh <= kDust)
            continue;
        Unmatched& u = m_unmatched[*order.instrument];
        double fill = signed_fill(order, fresh);
        // A move that arrived earlier may already show this fill; only the rest waits for a later
        // move.
        cancel_against(fill, u.moves);
        if (std::fabs(fill) > kDust) {
            u.fills += fill;
            u.fills_ms = now_ms;
        }
    }
    std::map<std::string, double> now;
    for (const auto& position : state.positions)
        now[position_symbol(position)] += position.quantity.value_or(0);
    for (auto& [symbol, before] : m_positions) {
        if (!now.count(symbol))
            now[symbol] = 0; // a position that left the list is flat
    }
    for (const auto& [symbol, quantity] : now) {
        // A symbol not seen before starts at 0, so its whole quantity is a move.
        double& before = m_positions[symbol];
        double move = quantity - before;
        before = quantity;
        if (std::fabs(move) <= kDust)
            continue;
        Unmatched& u = m_unmatched[symbol];
        // With a fill of 100 waiting and a position that goes from 0 to 60, the move is used up
        // and 40 stays in fills as not yet shown.
        cancel_against(move, u.fills);
        if (std::fabs(move) > kDust) {
            u.moves += move;
            u.moves_ms = now_ms;
        }
    }
}

void ExposureBook::forget_stale(std::int64_t now_ms) {
    std::erase_if(m_sent, [&](const Sent& sent) { return now_ms - sent.since_ms > kSentHoldMs; });
    for (auto it = m_unmatched.begin(); it != m_unmatched.end();) {
        Unmatched& u = it->second;
        // Fills and moves age separately, so one side can lapse while the other still waits. The
        // entry goes once both are zero.
        if (now_ms - u.fills_ms > kMatchHoldMs)
            u.fills = 0;
        if (now_ms - u.moves_ms > kMatchHoldMs)
            u.moves = 0;
        it = (u.fills == 0 && u.moves == 0) ? m_unmatched.erase(it) : std::next(it);
    }
}

double ExposureBook::unshown_fills(const std::string& symbol, std::int64_t now_ms) const {
    auto it = m_unmatched.find(symbol);
    // Tests the age again because time may have passed since the last observe(). It uses find
    // because operator[] would add an entry, which a const method cannot do.
    if (it == m_unmatched.end() || now_ms - it->second.fills_ms > kMatchHoldMs)
        return 0;
    return it->second.fills;
}

void ExposureBook::add_working(const AppState& state, std::int64_t now_ms,
                               const std::function<Exposure*(const std::string&)>& slot) const {
    for (const auto& order : state.orders) {
        if (!order.instrument || !is_working(order))
            continue;
        // Counts just the unfilled part, since the filled part reaches the exposure through the
        // position and the unshown fills. A null slot means the caller has no interest in that
        // symbol.
        if (Exposure* e = slot(*order.instrument))
            (is_buy(order) ? e->working_buy : e->working_sell) += unfilled_of(order);
    }
    // Sent orders count in full. observe() and bind() drop one whose id is listed, so it does not
    // also count in the loop above.
    for (const auto& sent : m_sent) {
        if (now_ms - sent.since_ms > kSentHoldMs)
            continue;
        if (Exposure* e = slot(sent.symbol))
            (sent.buy ? e->working_buy : e->working_sell) += sent.quantity;
    }
}

Exposure ExposureBook::of(const AppState& state, const std::string& symbol,
                          std::int64_t now_ms) const {
    Exposure e;
    const Position* position = position_of(state, symbol);
    e.shown = position ? position->quantity.value_or(0) : 0;
    // 100 shown with an unshown sell of 40 gives a position of 60.
    e.position = e.shown + unshown_fills(symbol, now_ms);
    add_working(state, now_ms, [&](const std::string& of) { return of == symbol ? &e : nullptr; });
    return e;
}

std::map<std::string, double> ExposureBook::closing(const AppState& state,
                                                    std::int64_t now_ms) const {
    // One walk of the orders for every position: this runs after every batch of quotes.
    std::map<std::string, Exposure> held;
    for (const auto& position : state.positions) {
        std::string symbol = position_symbol(position);
        double shown = position.quantity.value_or(0);
        // For a symbol listed twice the first row counts, as in position_of.
        if (symbol.empty() || std::fabs(shown) < kDust || held.count(symbol))
            continue;
        held[symbol] = Exposure{shown, shown + unshown_fills(symbol, now_ms), 0, 0};
    }
    add_working(state, now_ms, [&](const std::string& symbol) -> Exposure* {
        // find and not operator[], so an order for a symbol with no position adds no entry.
        auto it = held.find(symbol);
        return it == held.end() ? nullptr : &it->second;
    });
    std::map<std::string, double> out;
    for (const auto& [symbol, exposure] : held) {
        // A symbol missing from the result has nothing being closed.
        if (double quantity = closing_quantity(exposure); quantity > kDust)
            out[symbol] = quantity;
    }
    return out;
}

} // namespace brisklot
