// The event pump. A quote burst must not turn into one whole-state emission per quote: the pump
// drains what is waiting, applies all of it, and emits the state once. Nothing is skipped: every
// order list is journaled and taken into the order history (the page hears its changes as
// `order-history`), and every locate event emitted, in the order the updates came.
#include "event_pump.hpp"

#include "commands.hpp"
#include "risk_guard.hpp"
#include "session.hpp"
#include "trading/debug_form.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

namespace brisklot {

namespace {

constexpr std::chrono::seconds kPumpWait{5};
constexpr std::size_t kDescriptionChars = 200;

std::string destinations_payload(const std::vector<std::string>& destinations) {
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    for (const auto& d : destinations)
        out.value(d);
    out.end_array();
    return text;
}

// {"statuses": {symbol: "ETB" | "HTB" | null}}: every instrument's borrow status by the host's
// one rule (borrow_status_of), so the page's badge never reads the vendor's fields itself.
std::string borrow_status_payload(const AppState& state) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("statuses");
    out.begin_object();
    for (const auto& i : state.instruments) {
        if (!i.symbol)
            continue;
        out.key(*i.symbol);
        out.value(borrow_status_of(i.additional_fields));
    }
    out.end_object();
    out.end_object();
    return text;
}

// The `borrow-status` payload when the instruments changed since `shown` (their revision), else
// empty; the caller emits it outside the `state` hold.
std::string borrow_status_if_changed(HostState& host, std::optional<std::uint64_t>& shown) {
    auto state = host.state.lock();
    if (!*state || (*state)->revisions[StatePart::Instruments] == shown)
        return {};
    shown = (*state)->revisions[StatePart::Instruments];
    return borrow_status_payload(**state);
}

enum class Handled { Applied, NotApplied, Stopped };

// The prints of one pump batch of the page's tape symbol, `watched` (upper case, empty for none)
// as it was when the batch began, in the order they came. Emitted as one trade-prints event after
// the batch; the prints of other symbols are not even told a side.
struct PrintBatches {
    std::string watched;
    std::string symbol; // as the feed spells it
    std::vector<SidedPrint> prints;

    bool wants(const std::string& traded) const {
        return !watched.empty() && (traded == watched || unicode_upper(traded) == watched);
    }

    void add(TradePrint print, PrintSide side) {
        if (prints.empty())
            symbol = print.symbol;
        prints.push_back(SidedPrint{std::move(print), side});
    }

    void emit(EventSink& events) {
        if (!prints.empty())
            events.emit(kTradePrintsEvent, trade_prints_payload(symbol, prints));
        prints.clear();
    }
};

// One update, as the pump has always handled it; only the emission is left to the caller.
Handled handle_update(HostState& host, EventSink& events, StateUpdate update, const StopFlag& stop,
                      PrintBatches& prints) {
    if (stop->load())
        return Handled::Stopped;
    if (const auto* trade = std::get_if<update::Trade>(&update);
        trade && !prints.wants(trade->print.symbol))
        return Handled::NotApplied;

    if (const auto* orders = std::get_if<update::Orders>(&update)) {
        auto journal = host.journal.lock();
        if (*journal && !orders->orders.empty())
            (void)journal->send(JournalBatch{orders->account_id, orders->orders});
    }
    if (const auto* orders = std::get_if<update::Orders>(&update))
        (void)host.pnl.lock()->absorb(orders->account_id, orders->orders);
    if (const auto* orders = std::get_if<update::Orders>(&update)) {
        // Stamped as the pump takes the list: the acknowledgement as this host first saw it.
        std::int64_t now = system_now_millis();
        auto rows = host.latency.lock()->observe(orders->orders, now);
        publish_latency(host, events, rows, now);
    }
    if (const auto* locate = std::get_if<update::ShortLocateUpdate>(&update))
        events.emit(kShortLocateUpdateEvent, to_json_text(locate->request));
    else if (const auto* list = std::get_if<update::ShortLocateDestinations>(&update))
        events.emit(kShortLocateDestinationsEvent, destinations_payload(list->destinations));
    else if (const auto* feed = std::get_if<update::QuoteFeedStatus>(&update))
        events.emit(kQuoteFeedStatusEvent, quote_feed_status_payload(*feed));
    else if (const auto* notice = std::get_if<update::BrokerNotice>(&update))
        events.emit(kBrokerNoticeEvent, broker_notice_payload(*notice));

    std::string description;
    if (debug_enabled())
        description = std::string(utf8::cut(debug_form(update), kDescriptionChars));

    auto state = host.state.lock();
    // Checked under the lock: once a newer session owns the state, not one more update of this
    // one lands in it.
    if (stop->load())
        return Handled::Stopped;
    // A print's side is told against the quote of its moment: the updates before it in the
    // stream are applied, the ones after it are not.
    if (auto* trade = std::get_if<update::Trade>(&update)) {
        const PriceQuote* quote = nullptr;
        if (*state) {
            auto it = (*state)->prices.find(trade->print.symbol);
            if (it != (*state)->prices.end())
                quote = &it->second;
        }
        PrintSide side = classify_print(trade->print.price, quote);
        prints.add(std::move(trade->print), side);
        return Handled::NotApplied;
    }
    if (!*state) {
        debug("[gui-ws] event={} \u2014 no state to apply to", description);
        return Handled::NotApplied;
    }
    auto before = current_account_id(*state);
    const std::uint64_t orders_before = (*state)->revisions[StatePart::Orders];
    bool applied = apply_update(**state, std::move(update));
    // Under the same hold: no order is sized from a state the book has not seen.
    if (applied)
        host.exposure.lock()->observe(**state, system_now_millis());
    // Every list the state takes goes into the history, also one a later list will replace
    // before the page is shown the state.
    if ((*state)->revisions[StatePart::Orders] != orders_before)
        absorb_state_orders(host, **state, system_now_millis());
    if (debug_enabled())
        debug("[gui-ws] event={} applied={} account_before={} account_after={}", description,
              applied, debug_form(before), debug_form(current_account_id(*state)));
    return applied ? Handled::Applied : Handled::NotApplied;
}

} // namespace

std::optional<std::string> run_event_pump(HostState& host, EventSink& events,
                                          std::unique_ptr<BrokerStream> stream,
                                          const StopFlag& stop,
                                          const std::function<void()>& after_batch) {
    if (!stream)
        return std::nullopt;
    std::optional<UpdateFeed> feed = std::move(*stream).start();
    stream.reset();
    if (!feed)
        return std::string("the update stream could not start");
    Receiver<StateUpdate> updates = std::move(feed->updates);
    auto ended = [&]() -> std::optional<std::string> {
        if (stop->load())
            return std::nullopt;
        return feed->end->reason().value_or("the update stream ended");
    };

    std::string risk_shown; // the last `risk-status` sent: sent again only when it changes
    // The instruments' revision the page has the statuses of: those of the session's first state
    // it has from the lookup's answers, so only a change is told.
    std::optional<std::uint64_t> borrow_shown;
    if (auto state = host.state.lock(); *state)
        borrow_shown = (*state)->revisions[StatePart::Instruments];
    for (;;) {
        RecvStatus status = RecvStatus::Closed;
        std::optional<StateUpdate> next = updates.recv_for(kPumpWait, status);
        if (status == RecvStatus::Timeout) {
            if (stop->load())
                return std::nullopt;
            continue;
        }
        if (status == RecvStatus::Closed || !next)
            return ended();

        bool applied = false;
        bool stopped = false;
        PrintBatches prints{*host.tape_symbol.lock(), {}, {}};
        for (std::size_t taken = 0; next;) {
            Handled handled = handle_update(host, events, std::move(*next), stop, prints);
            if (handled == Handled::Stopped) {
                stopped = true;
                break;
            }
            applied = applied || handled == Handled::Applied;
            if (++taken == kMaxPumpBatch)
                break;
            next = updates.try_recv();
        }
        prints.emit(events);
        // What was applied before a stop is still shown: the page's picture matches the state
        // that get_state would give.
        if (applied) {
            emit_state_update(host, events, [](const StateSummary& shown) {
                if (debug_enabled())
                    debug("[gui-ws] emitting state-update: account={} metrics={} positions={} "
                          "orders={}",
                          debug_form(shown.account), shown.metrics, shown.positions, shown.orders);
            });
            emit_order_history(host, events);
            emit_position_closing(host, events);
            if (std::string borrow = borrow_status_if_changed(host, borrow_shown); !borrow.empty())
                events.emit(kBorrowStatusEvent, std::move(borrow));
            if (after_batch)
                after_batch();
            // Without limits the page has nothing to draw: not a word per batch about it.
            std::string risk = (risk_shown.empty() && !has_limits(host))
                                   ? std::string()
                                   : risk_status_payload(host, system_now_millis());
            if (risk != risk_shown) {
                events.emit(kRiskStatusEvent, risk);
                risk_shown = std::move(risk);
            }
        }
        if (stopped)
            return std::nullopt;
    }
}

} // namespace brisklot
