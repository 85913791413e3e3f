// The FIFO matching. Which orders count, and how, is the page's long-standing rule: an order
// counts once it is final, has an average price and a non-zero filled quantity; its first leg's
// position effect says whether it opens a lot or closes against the lots of its instrument.
#include "trading/fifo_pnl.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <numeric>

namespace brisklot {

namespace {

// A lot this small is used up (fills come in fractions only through rounding).
constexpr double kLotDust = 0.0001;

// Matched exactly, case included. The cancelled, rejected and expired texts belong here because an
// order that ended after a partial fill still counts for the shares it did fill.
constexpr std::array<std::string_view, 6> kFinalStatuses = {"FILLED",   "COMPLETED", "CANCELLED",
                                                            "CANCELED", "REJECTED",  "EXPIRED"};

// The static empty text lets this return a reference even when the order has no time. Otherwise
// the reference points into the order and lasts only as long as it does.
const std::string& time_text(const Order& o) {
    static const std::string kNone;
    if (o.transaction_time && !o.transaction_time->empty())
        return *o.transaction_time;
    if (o.issue_time && !o.issue_time->empty())
        return *o.issue_time;
    return kNone;
}

// The view borrows the order's own text, so it must not outlive the order. Later legs are not
// looked at.
std::optional<std::string_view> first_leg_effect(const Order& o) {
    if (!o.legs || o.legs->empty() || !o.legs->front().position_effect)
        return std::nullopt;
    return *o.legs->front().position_effect;
}

bool finite(const OptNumber& v) {
    return v && std::isfinite(*v);
}

// Counts as a fill: final, priced and with something filled.
bool counts(const Order& o) {
    // The presence tests come before the dereference, and compute relies on them when it reads the
    // price and quantity unchecked.
    return finite(o.average_price) && finite(o.filled_quantity) && *o.filled_quantity != 0 &&
           fifo_is_final(o);
}

} // namespace

// The chain id wins so that orders sharing a chain share one entry in the book, even when their
// own ids differ.
std::optional<std::string> fifo_order_key(const Order& order) {
    if (order.order_chain_id && !order.order_chain_id->empty())
        return order.order_chain_id;
    if (order.order_id && !order.order_id->empty())
        return order.order_id;
    return std::nullopt;
}

bool fifo_is_final(const Order& order) {
    if (order.final_status == true)
        return true;
    // A final flag that is absent or false does not settle it; the status text still can.
    return order.status && std::find(kFinalStatuses.begin(), kFinalStatuses.end(), *order.status) !=
                               kFinalStatuses.end();
}

bool FifoBook::add(const Order& order) {
    auto key = fifo_order_key(order);
    if (!key)
        return false;
    // The index stored is the place the order is about to take. For a known key emplace changes
    // nothing and yields the existing place.
    auto [it, inserted] = m_index.emplace(*key, m_orders.size());
    if (inserted) {
        m_orders.push_back(order);
        return true;
    }
    if (m_orders[it->second] == order)
        return false;
    // The version added last wins; no times are compared, so callers must add versions oldest
    // first.
    m_orders[it->second] = order;
    return true;
}

// Both go together, since the index holds positions in the vector.
void FifoBook::clear() {
    m_index.clear();
    m_orders.clear();
}

FifoResult FifoBook::compute(const std::map<std::string, double>& multipliers) const {
    // Indices are sorted instead of the orders, which keeps m_index valid and the method const.
    std::vector<std::size_t> walk(m_orders.size());
    std::iota(walk.begin(), walk.end(), std::size_t{0});
    std::stable_sort(walk.begin(), walk.end(), [&](std::size_t a, std::size_t b) {
        return time_text(m_orders[a]) < time_text(m_orders[b]);
    });

    FifoResult result;
    std::map<std::string, std::deque<FifoLot>> lots;
    for (std::size_t i : walk) {
        const Order& o = m_orders[i];
        auto effect = first_leg_effect(o);
        if (!effect || !counts(o) || !o.instrument)
            continue;
        const std::string& instrument = *o.instrument;
        // The quantity may be signed; the direction comes from the side alone.
        double filled = std::abs(*o.filled_quantity);
        double price = *o.average_price;
        if (*effect == "OPENING") {
            if (instrument.empty())
                continue;
            lots[instrument].push_back(
                FifoLot{instrument, o.side == "BUY", price, filled, time_text(o)});
            ++result.symbols[instrument].trades;
            continue;
        }
        if (*effect != "CLOSING")
            continue;
        // Counted before the lots are looked up, so a close that matches nothing still shows as a
        // trade.
        ++result.symbols[instrument].trades;
        auto queue = lots.find(instrument);
        // A close before any lot of the day (a position carried in) has nothing to match.
        if (queue == lots.end() || queue->second.empty())
            continue;
        double to_fill = filled;
        double total = 0;
        bool cover = o.side == "BUY";
        // With lots of 100 at 10 and 50 at 12, a closing SELL of 120 at 13 takes 100 × 3 = 300,
        // then 20 × 1 = 20: total 320, and 30 stay in the second lot. Shares beyond the last lot
        // add nothing.
        while (to_fill > 0 && !queue->second.empty()) {
            FifoLot& lot = queue->second.front();
            double matched = std::min(to_fill, lot.remaining);
            total += cover ? (lot.price - price) * matched : (price - lot.price) * matched;
            lot.remaining -= matched;
            to_fill -= matched;
            // Without the tolerance a rounding remainder would stay at the front and be listed as
            // an open lot.
            if (lot.remaining <= kLotDust)
                queue->second.pop_front();
        }
        if (auto m = multipliers.find(instrument); m != multipliers.end())
            total *= m->second;
        result.order_pnl[*fifo_order_key(o)] = total;
        FifoSymbol& symbol = result.symbols[instrument];
        symbol.realized += total;
        // The running total must be raised before the curve point below copies it.
        result.total_realized += total;
        result.curve.push_back(
            FifoCurvePoint{time_text(o), instrument, total, result.total_realized});
    }
    for (auto& [instrument, queue] : lots)
        result.open_lots.insert(result.open_lots.end(), queue.begin(), queue.end());
    return result;
}

std::optional<double> fifo_unrealized(const FifoResult& result, const std::string& instrument,
                                      double last) {
    // Stays empty without a matching lot, which keeps "no position" apart from a P&L of zero.
    std::optional<double> sum;
    for (const FifoLot& lot : result.open_lots) {
        if (lot.instrument != instrument)
            continue;
        double each = lot.long_lot ? last - lot.price : lot.price - last;
        // A short lot of 10 at 50 gives +20 when the last price is 48. No multiplier is applied
        // here.
        sum = sum.value_or(0) + each * lot.remaining;
    }
    return sum;
}

double fifo_open_quantity(const FifoResult& result, const std::string& instrument) {
    double quantity = 0;
    for (const FifoLot& lot : result.open_lots)
        if (lot.instrument == instrument)
            quantity += lot.long_lot ? lot.remaining : -lot.remaining;
    return quantity;
}

} // namespace brisklot
