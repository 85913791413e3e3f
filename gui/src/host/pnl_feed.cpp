// The host's P&L books and the `pnl-update` event.
#include "pnl_feed.hpp"

#include "host_state.hpp"
#include "util/json.hpp"

#include <cmath>
#include <mutex>

namespace brisklot {

namespace {

// Lots explain a position when their quantity is its quantity (fills round only this far).
constexpr double kQuantityDust = 0.0001;

// Turns NaN and infinities into none, so that one bad number cannot spread through the sums.
OptNumber finite(const OptNumber& v) {
    if (v && std::isfinite(*v))
        return v;
    return std::nullopt;
}

} // namespace

// Forgetting the last payloads makes the next emit_pnl_update() send both again. The multipliers
// stay.
void PnlBooks::clear() {
    m_books.clear();
    last_realized.clear();
    last_positions.clear();
}

// Creates the account's book on first use. The cached result and payload are dropped only when an
// order changed the book, so repeated lists cost no new computation.
bool PnlBooks::absorb(const std::string& account, const std::vector<Order>& orders) {
    Book& book = m_books[account];
    bool changed = false;
    for (const Order& order : orders)
        changed = book.book.add(order) || changed;
    if (changed) {
        book.result.reset();
        book.payload.reset();
    }
    return changed;
}

// The multipliers go into compute(), so a change makes the results of all accounts stale, not just
// the current one.
void PnlBooks::set_multipliers(const std::map<std::string, double>& multipliers) {
    if (multipliers == m_multipliers)
        return;
    m_multipliers = multipliers;
    for (auto& [account, book] : m_books) {
        book.result.reset();
        book.payload.reset();
    }
}

// Computed on demand and kept until an order or a multiplier changes. A caller may go on using its
// shared result after releasing the lock, because a reset only lets go of the book's own pointer.
std::shared_ptr<const FifoResult> PnlBooks::result(const std::string& account) {
    Book& book = m_books[account];
    if (!book.result)
        book.result = std::make_shared<const FifoResult>(book.book.compute(m_multipliers));
    return book.result;
}

// The reference points into the cache and lasts only until the payload is reset, so copy it while
// the books are locked.
const std::string& PnlBooks::realized_payload(const std::string& account) {
    auto fifo = result(account);
    Book& book = m_books[account];
    if (!book.payload)
        book.payload = realized_pnl_payload(account, *fifo);
    return *book.payload;
}

// Values each position from the open lots if they explain it, else from its cost basis, else
// leaves it without a figure.
PnlFigures pnl_figures(std::string account, std::shared_ptr<const FifoResult> fifo,
                       const std::vector<Position>& positions,
                       const std::unordered_map<std::string, PriceQuote>& prices,
                       const std::map<std::string, double>& multipliers) {
    // An empty result stands in for a missing one, so figures.fifo can be dereferenced by
    // pnl_payload().
    if (!fifo)
        fifo = std::make_shared<const FifoResult>();
    PnlFigures figures;
    figures.account = std::move(account);
    for (const Position& p : positions) {
        PositionPnl row;
        row.symbol = position_symbol(p);
        row.quantity = finite(p.quantity).value_or(0);
        if (auto quote = prices.find(row.symbol); quote != prices.end())
            row.last = finite(quote->second.last);
        double multiplier = 1;
        if (auto m = multipliers.find(row.symbol); m != multipliers.end())
            multiplier = m->second;
        // A flat position is worth 0 even without a price, so it does not withhold the total.
        if (row.quantity == 0) {
            row.unrealized = 0.0;
        } else if (row.last) {
            // The order history may not cover the whole position. With 60 open in lots and a
            // position of 100, the cost basis is used: last 12, cost 10 and multiplier 1 give (12
            // - 10) * 100 = 200. A short of -100 gives -200 by the same formula.
            bool by_lots =
                std::abs(fifo_open_quantity(*fifo, row.symbol) - row.quantity) <= kQuantityDust;
            if (auto lots = fifo_unrealized(*fifo, row.symbol, *row.last); lots && by_lots)
                row.unrealized = *lots * multiplier;
            else if (auto cost = finite(p.cost_basis))
                row.unrealized = (*row.last - *cost) * row.quantity * multiplier;
        }
        // One position without a figure withholds the whole total, since a partial sum would
        // mislead. Once the total is none, later rows no longer add to it, and unpriced keeps the
        // first symbol that caused this.
        if (row.unrealized && figures.total_unrealized) {
            *figures.total_unrealized += *row.unrealized;
        } else if (!row.unrealized) {
            figures.total_unrealized.reset();
            if (!figures.unpriced)
                figures.unpriced = row.symbol;
        }
        figures.positions.push_back(std::move(row));
    }
    figures.fifo = std::move(fifo);
    return figures;
}

namespace {

// Writes into an object the caller has already opened, so the realized payload and the full one
// share the same fields.
void write_realized_fields(JsonWriter& out, const FifoResult& fifo) {
    out.field("total_realized", fifo.total_realized);
    out.key("symbols");
    out.begin_array();
    for (const auto& [symbol, s] : fifo.symbols) {
        out.begin_object();
        out.field("symbol", symbol);
        out.field("realized", s.realized);
        out.field("trades", std::int64_t{s.trades});
        out.end_object();
    }
    out.end_array();
    out.key("orders");
    // An object keyed by order, unlike the arrays around it, so a reader can look up one order's
    // figure directly.
    out.begin_object();
    for (const auto& [key, pnl] : fifo.order_pnl)
        out.field(key, pnl);
    out.end_object();
    out.key("curve");
    out.begin_array();
    for (const auto& point : fifo.curve) {
        out.begin_object();
        out.field("time", point.time);
        out.field("symbol", point.instrument);
        out.field("realized", point.realized);
        out.field("total", point.total);
        out.end_object();
    }
    out.end_array();
}

// Like write_realized_fields, needs an open object. The last price, the unrealized figure and the
// total may be none.
void write_position_fields(JsonWriter& out, const PnlFigures& figures) {
    out.field("total_unrealized", figures.total_unrealized);
    out.key("positions");
    out.begin_array();
    for (const auto& p : figures.positions) {
        out.begin_object();
        out.field("symbol", p.symbol);
        out.field("quantity", p.quantity);
        out.field("last", p.last);
        out.field("unrealized", p.unrealized);
        out.end_object();
    }
    out.end_array();
}

} // namespace

std::string realized_pnl_payload(const std::string& account, const FifoResult& fifo) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("account", account);
    write_realized_fields(out, fifo);
    out.end_object();
    return text;
}

// emit_pnl_update() compares this text with the last one sent, so a field that differs on every
// call, such as a time, would make it go out every time.
std::string position_pnl_payload(const PnlFigures& figures) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("account", figures.account);
    write_position_fields(out, figures);
    out.end_object();
    return text;
}

std::string pnl_payload(const PnlFigures& figures) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("account", figures.account);
    write_realized_fields(out, *figures.fifo);
    write_position_fields(out, figures);
    out.end_object();
    return text;
}

// None without a current account, or when the caller asks for another one. The state is copied
// under its lock and the books are locked only afterwards, so the two locks are never held
// together here.
std::optional<PnlFigures> current_pnl_figures(HostState& host,
                                              const std::optional<std::string>& account) {
    std::optional<std::string> current;
    std::vector<Position> positions;
    std::unordered_map<std::string, PriceQuote> prices;
    std::map<std::string, double> multipliers;
    {
        auto state = host.state.lock();
        current = current_account_id(*state);
        if (!current || (account && *account != *current))
            return std::nullopt;
        positions = (*state)->positions;
        // Only multipliers that matter are kept: missing, non-finite, zero or negative ones and
        // exactly 1 are left out, and pnl_figures() takes 1 for a symbol it does not find.
        for (const auto& instrument : (*state)->instruments) {
            if (instrument.symbol && instrument.multiplier &&
                std::isfinite(*instrument.multiplier) && *instrument.multiplier > 0 &&
                *instrument.multiplier != 1)
                multipliers.emplace(*instrument.symbol, *instrument.multiplier);
        }
        // Copies just the quotes the positions need. If the symbol has none, the position code is
        // tried, and the quote is stored under that code.
        for (const auto& p : positions) {
            std::string symbol = p.symbol.value_or("");
            if (auto q = (*state)->prices.find(symbol); q != (*state)->prices.end())
                prices.emplace(symbol, q->second);
            else if (p.position_key && p.position_key->position_code) {
                if (auto c = (*state)->prices.find(*p.position_key->position_code);
                    c != (*state)->prices.end())
                    prices.emplace(c->first, c->second);
            }
        }
    }
    std::shared_ptr<const FifoResult> fifo;
    {
        auto books = host.pnl.lock();
        // Must come before result(), which would otherwise return figures computed with the old
        // multipliers.
        books->set_multipliers(multipliers);
        fifo = books->result(*current);
    }
    // Runs on copies and the shared result, with neither lock held.
    return pnl_figures(*current, std::move(fifo), positions, prices, multipliers);
}

std::optional<std::string> current_pnl_payload(HostState& host) {
    auto figures = current_pnl_figures(host);
    if (!figures)
        return std::nullopt;
    return pnl_payload(*figures);
}

// Sends the realized and the position figures as separate events, each only when its text differs
// from the last one sent. Price moves alone therefore do not resend the order list and the curve.
void emit_pnl_update(HostState& host, EventSink& events) {
    // The pump and a refresh may both emit: one at a time, so an older picture never leaves
    // after a newer one.
    static std::mutex emitting;
    std::lock_guard order(emitting);
    auto figures = current_pnl_figures(host);
    if (!figures)
        return;
    std::string positions = position_pnl_payload(*figures);
    std::optional<std::string> realized;
    {
        auto books = host.pnl.lock();
        // The text is copied into last_realized and realized while the lock is held, as the
        // reference belongs to the cache. It names the account, so a switch of account also counts
        // as a change.
        if (const std::string& now = books->realized_payload(figures->account);
            now != books->last_realized)
            realized = books->last_realized = now;
        if (positions == books->last_positions)
            positions.clear();
        else
            books->last_positions = positions;
    }
    // The books are unlocked by now, but the emitting mutex is still held, so a sink must not call
    // back into this function on the same thread.
    if (realized)
        events.emit(kPnlUpdateEvent, std::move(*realized));
    if (!positions.empty())
        events.emit(kPositionPnlEvent, std::move(positions));
}

} // namespace brisklot
