// The day's P&L as the host keeps it: one FIFO book per account, fed by the journal at connect
// and by every order list since, and the figures the page hears in `pnl-update`. The page shows
// these figures and computes none of its own, so the two never disagree.
#pragma once

#include "trading/fifo_pnl.hpp"
#include "trading/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brisklot {

struct HostState;
class EventSink;

inline constexpr std::string_view kPnlUpdateEvent = "pnl-update";

class PnlBooks {
public:
    void clear();
    // One order list of an account; true when an order in it was new or changed.
    bool absorb(const std::string& account, const std::vector<Order>& orders);
    // The account's FIFO figures, matched again only after a change.
    FifoResult result(const std::string& account);

    // The payload the page last heard, so an unchanged one is not sent again.
    std::string last_payload;

private:
    struct Book {
        FifoBook book;
        std::optional<FifoResult> result;
    };
    std::map<std::string, Book> m_books;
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
    FifoResult fifo;
    std::vector<PositionPnl> positions;
    double total_unrealized = 0;
};

// The positions valued at the latest quotes. A position that the day's open lots explain whole
// is valued lot by lot (FIFO); one carried in from an earlier day at its average cost.
PnlFigures pnl_figures(std::string account, FifoResult fifo, const std::vector<Position>& positions,
                       const std::unordered_map<std::string, PriceQuote>& prices);

// The `pnl-update` payload: {"account", "total_realized", "total_unrealized", "symbols":
// [{"symbol", "realized", "trades"}], "orders": {order key: P&L}, "positions": [{"symbol",
// "quantity", "last", "unrealized"}], "curve": [{"time", "symbol", "realized", "total"}]}.
std::string pnl_update_payload(const PnlFigures& figures);

// The current account's payload as it is now; none without a state or an account.
std::optional<std::string> current_pnl_payload(HostState& host);

// Emits `pnl-update` when the current account's figures differ from what the page last heard.
void emit_pnl_update(HostState& host, EventSink& events);

} // namespace brisklot
