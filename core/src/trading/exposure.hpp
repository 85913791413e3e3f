// What each symbol's position will be once the orders already on their way have had their way:
// the position the broker shows, the fills it does not show yet, the working orders of the
// lists and the orders sent but not yet listed. Closes are sized from it and the limits are
// held against it, so two orders sent before the broker catches up never count the same shares
// twice. Pure: the caller brings the state and the clock, and keeps the book behind its lock.
#pragma once

#include "app_state.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// One symbol's picture. `shown` is the broker's signed quantity; `position` adds the fills that
// its position list does not show yet; `working_buy` and `working_sell` are the unfilled shares
// of working orders on each side, listed or sent.
struct Exposure {
    double shown = 0;
    double position = 0;
    double working_buy = 0;
    double working_sell = 0;

    bool operator==(const Exposure&) const = default;
};

// The shares a close may still take: the smaller of the shown and the filled position, less the
// working orders that already reduce it. Never below zero, and zero when the two pictures
// disagree on the side: a close never trusts a fill to make it bigger.
double closable(const Exposure& exposure);
// The shares of the shown position already on their way out (working reductions and fills the
// position does not show yet), as the refusal "Nothing left to close" names them.
double closing_quantity(const Exposure& exposure);

// True when an order of `quantity` on this side only makes the position smaller, together with
// the working orders that already do: it can never reverse it.
bool only_reduces(const Exposure& exposure, bool buy, double quantity);

// True while an order can still fill: not final, and something of it is left.
bool is_working(const Order& order);
// The unfilled shares of an order (its quantities may be signed; this is not).
double unfilled_of(const Order& order);

class ExposureBook {
public:
    // How long an order sent is counted without the lists showing it, and how long a fill or a
    // position move waits for its other half.
    static constexpr std::int64_t kSentHoldMs = 30'000;
    static constexpr std::int64_t kMatchHoldMs = 30'000;

    // A fresh session: the state as it connected is the starting point, nothing is in flight.
    void reset(const AppState& state);

    // An order is about to leave: it counts from now. Answers its token.
    std::uint64_t reserve(std::string symbol, bool buy, double quantity, std::int64_t now_ms);
    // The broker answered with this order id: the reservation ends when a list shows it, at
    // once when `state`'s list already does (the push can overtake the answer).
    void bind(std::uint64_t token, std::string order_id, const AppState& state,
              std::int64_t now_ms);
    // The broker refused the order for sure: it never counted.
    void release(std::uint64_t token);

    // The state after an applied batch: listed orders end their reservations, new fills and
    // position moves are matched against each other. The lists of another account than the
    // last one seen are a fresh starting point, as at reset.
    void observe(const AppState& state, std::int64_t now_ms);

    Exposure of(const AppState& state, const std::string& symbol, std::int64_t now_ms) const;
    // Every symbol with something closing, and how much (for the page).
    std::map<std::string, double> closing(const AppState& state, std::int64_t now_ms) const;

private:
    struct Sent {
        std::uint64_t token = 0;
        std::string symbol;
        bool buy = true;
        double quantity = 0;
        std::optional<std::string> order_id;
        std::int64_t since_ms = 0;
    };
    // Fills not shown by the position yet (signed, buys up) and position moves not explained
    // by a fill yet; each cancels the other, and each is dropped once it waited too long.
    struct Unmatched {
        double fills = 0;
        std::int64_t fills_ms = 0;
        double moves = 0;
        std::int64_t moves_ms = 0;
    };

    void forget_stale(std::int64_t now_ms);
    // Adds the working orders, listed and sent, to the exposure `slot` gives for their symbol
    // (none: not wanted).
    void add_working(const AppState& state, std::int64_t now_ms,
                     const std::function<Exposure*(const std::string&)>& slot) const;
    double unshown_fills(const std::string& symbol, std::int64_t now_ms) const;

    std::uint64_t m_next = 1;
    std::optional<std::string> m_account;
    // The lists' change counters when last walked: a batch of quotes walks nothing.
    std::uint64_t m_orders_seen = 0;
    std::uint64_t m_positions_seen = 0;
    std::vector<Sent> m_sent;
    std::map<std::string, double> m_filled;    // order key → filled shares last seen
    std::map<std::string, double> m_positions; // symbol → quantity last seen
    std::map<std::string, Unmatched> m_unmatched;
};

} // namespace brisklot
