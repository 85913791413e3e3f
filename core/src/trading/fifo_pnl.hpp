// First-in-first-out profit and loss of the day's orders: one account's orders, each by its
// latest version, matched per instrument. Pure: no I/O, no clock. The host feeds it from the
// journal and the live order lists; the page shows its figures.
#pragma once

#include "trading/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// The order's key: its chain id, else its id; none when it has neither (or both are empty).
std::optional<std::string> fifo_order_key(const Order& order);

// Whether an order is done: one of the final statuses, or its final flag set.
bool fifo_is_final(const Order& order);

// What is left of one opening fill. `long_lot` for a BUY that opened it.
struct FifoLot {
    std::string instrument;
    bool long_lot = true;
    double price = 0;
    double remaining = 0;
    std::string time; // the opening order's time text

    bool operator==(const FifoLot&) const = default;
};

// One point of the realized-P&L curve: after the closing order at `time`, the day's total.
struct FifoCurvePoint {
    std::string time;
    std::string instrument;
    double realized = 0; // of this order
    double total = 0;    // of the day so far

    bool operator==(const FifoCurvePoint&) const = default;
};

struct FifoSymbol {
    double realized = 0;
    int trades = 0; // orders that counted as fills, opening or closing, matched or not

    bool operator==(const FifoSymbol&) const = default;
};

struct FifoResult {
    // Order key → the P&L of the closing order; only orders that matched at least one lot.
    std::map<std::string, double> order_pnl;
    // Instrument → realized P&L and trade count; every instrument with a counted fill.
    std::map<std::string, FifoSymbol> symbols;
    double total_realized = 0;
    // Lots still open, oldest first per instrument.
    std::vector<FifoLot> open_lots;
    // One point per closing order that matched, in time order.
    std::vector<FifoCurvePoint> curve;
};

// The orders of one account, each key once with its latest version, in the order first seen.
class FifoBook {
public:
    // Takes an order version: a new key joins at the end, a known key keeps its place and
    // takes this version. Orders without a key are skipped. False when nothing changed.
    bool add(const Order& order);
    void clear();
    std::size_t size() const { return m_orders.size(); }

    // The matching: a walk in time order (the time text, transaction time else issue time,
    // compared as text; equal times keep the order first seen), so a close consumes only lots
    // opened before it. A price step of an instrument in `multipliers` is worth that many
    // times its quantity (an option contract: 100); others once.
    FifoResult compute(const std::map<std::string, double>& multipliers = {}) const;

private:
    std::map<std::string, std::size_t> m_index;
    std::vector<Order> m_orders;
};

// Unrealized P&L of the open lots of `instrument` at `last`; none without lots.
std::optional<double> fifo_unrealized(const FifoResult& result, const std::string& instrument,
                                      double last);
// Signed quantity of the open lots of `instrument` (long positive, short negative).
double fifo_open_quantity(const FifoResult& result, const std::string& instrument);

} // namespace brisklot
