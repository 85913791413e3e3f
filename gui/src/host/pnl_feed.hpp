// The day's P&L as the host keeps it: one FIFO book per account, fed by the journal at connect
// and by every order list since, and the figures the page hears in `pnl-update` and
// `position-pnl`. The page shows these figures and computes none of its own, so the two never
// disagree.
#pragma once

#include "trading/fifo_pnl.hpp"
#include "trading/records.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brisklot {

struct HostState;
class EventSink;

// The day's realized figures (they move only with a fill) and the open positions at their last
// prices (they move with every quote) go as two events, each the whole picture of its own part,
// so a quote costs the page only the small one.
inline constexpr std::string_view kPnlUpdateEvent = "pnl-update";
inline constexpr std::string_view kPositionPnlEvent = "position-pnl";

class PnlBooks {
public:
    void clear();
    // One order list of an account; true when an order in it was new or changed.
    bool absorb(const std::string& account, const std::vector<Order>& orders);
    // The instruments' multipliers (an option contract moves 100 shares' worth): a change
    // matches every book again.
    void set_multipliers(const std::map<std::string, double>& multipliers);
    // The account's FIFO figures, matched again only after a change; shared, so reading them
    // copies nothing.
    std::shared_ptr<const FifoResult> result(const std::string& account);
    // The account's `pnl-update` payload, written again only after a change.
    const std::string& realized_payload(const std::string& account);

    // The payloads the page last heard, so an unchanged one is not sent again.
    std::string last_realized;
    std::string last_positions;

private:
    struct Book {
        FifoBook book;
        std::shared_ptr<const FifoResult> result;
        std::optional<std::string> payload;
    };
    std::map<std::string, Book> m_books;
    std::map<std::string, double> m_multipliers;
};

// One position with its last price and unrealized P&L (none without a last price).
struct PositionPnl {
    std::string symbol;
    double quantity = 0;
    OptNumber last;
    OptNumber unrealized;
};

struct PnlFigures {
    std::string account;
    std::shared_ptr<const FifoResult> fifo;
    std::vector<PositionPnl> positions;
    // None while an open position has no price: the day's P&L is then unknown, never taken
    // as if that position made nothing. `unpriced` names the first such position.
    std::optional<double> total_unrealized = 0.0;
    std::optional<std::string> unpriced;
};

// The positions valued at the latest quotes, each times its instrument's multiplier (an option
// contract moves 100 shares' worth; absent: 1). A position that the day's open lots explain
// whole is valued lot by lot (FIFO); one carried in from an earlier day at its average cost.
PnlFigures pnl_figures(std::string account, std::shared_ptr<const FifoResult> fifo,
                       const std::vector<Position>& positions,
                       const std::unordered_map<std::string, PriceQuote>& prices,
                       const std::map<std::string, double>& multipliers = {});

// The current account's figures as they are now (only when it is `account`, when one is given);
// none without a state or an account.
std::optional<PnlFigures> current_pnl_figures(HostState& host,
                                              const std::optional<std::string>& account = {});

// The payloads. `pnl-update`: {"account", "total_realized", "symbols": [{"symbol", "realized",
// "trades"}], "orders": {order key: P&L}, "curve": [{"time", "symbol", "realized", "total"}]}.
// `position-pnl`: {"account", "total_unrealized", "positions": [{"symbol", "quantity", "last",
// "unrealized"}]}. `get_pnl` answers with both in one object.
std::string realized_pnl_payload(const std::string& account, const FifoResult& fifo);
std::string position_pnl_payload(const PnlFigures& figures);
std::string pnl_payload(const PnlFigures& figures);

// The current account's whole P&L (`get_pnl`); none without a state or an account.
std::optional<std::string> current_pnl_payload(HostState& host);

// Emits `pnl-update` and `position-pnl`, each when it differs from what the page last heard.
void emit_pnl_update(HostState& host, EventSink& events);

} // namespace brisklot
