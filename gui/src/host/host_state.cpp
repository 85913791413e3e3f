// Host state helpers and the JSON of the event payloads.
#include "host_state.hpp"

#include "util/json.hpp"

namespace brisklot {

std::optional<std::string> current_account_id(const std::optional<AppState>& state) {
    if (!state || !state->current_account)
        return std::nullopt;
    return state->current_account->id;
}

std::string connection_status_payload(bool connected, const std::optional<std::string>& account) {
    // The flag alone picks the text here; a caller with its own wording, such as a reconnect
    // attempt, uses the three-argument form directly.
    return connection_status_payload(connected, account, connected ? "Connected" : "Disconnected");
}

std::string connection_status_payload(bool connected, const std::optional<std::string>& account,
                                      std::string_view status) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("connected", connected);
    out.field("account", account);
    out.field("status", status);
    out.end_object();
    return text;
}

std::string journal_warning_payload(const std::string& message) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("message", message);
    out.end_object();
    return text;
}

std::string broker_notice_payload(const update::BrokerNotice& notice) {
    return text_payload(notice.text);
}

std::string text_payload(std::string_view text) {
    std::string payload;
    JsonWriter out(payload);
    out.begin_object();
    out.field("text", text);
    out.end_object();
    return payload;
}

std::string quote_feed_status_payload(const update::QuoteFeedStatus& status) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("symbol", status.symbol);
    out.field("delayed", status.delayed);
    out.field("reason", status.reason);
    out.end_object();
    return text;
}

void absorb_state_orders(HostState& host, const AppState& state, std::int64_t now_ms) {
    // Without a current account the orders are absorbed under an empty account id rather than
    // skipped.
    std::string account = state.current_account ? state.current_account->id : std::string();
    host.order_history.lock()->absorb(account, state.orders, now_ms);
}

void emit_order_history(HostState& host, EventSink& events) {
    // This guard lives to the end of the function, past the emit, so a sink must not come back for
    // `order_history` on the same thread: the mutex is not recursive.
    auto history = host.order_history.lock();
    std::vector<Order> changed = history->take_changed();
    if (!changed.empty())
        events.emit(kOrderHistoryEvent, order_history_payload(history->account(), changed));
}

void publish_latency(HostState& host, EventSink& events, const std::vector<LatencyRow>& rows,
                     std::int64_t now_ms) {
    // Besides saving the work, this return makes `rows.back()` below valid, as it needs at least
    // one row.
    if (rows.empty())
        return;
    std::string today = new_york_day(now_ms).value_or(rows.back().day);
    // The guard is a temporary that is gone at the end of this statement, so `latency` is free
    // again before `journal` is taken. A caller must not hold `latency` either, or this line
    // deadlocks.
    LatencySummary summary = host.latency.lock()->summary(today);
    {
        auto journal = host.journal.lock();
        // The result of each send is dropped, so a row the journal does not take still reaches the
        // page.
        if (*journal)
            for (const auto& row : rows)
                (void)journal->send(JournalLatency{row});
    }
    // One summary serves the whole call: three rows give three events, each with its own row and
    // the same day summary.
    for (const auto& row : rows)
        events.emit(kOrderLatencyEvent, order_latency_payload(row, summary));
}

namespace {

// With `state_text` held: the copy of what changed, taken under `state`, and what it showed.
std::optional<StateText::Copy> copy_state(HostState& host, const StateText& text,
                                          StateSummary& summary) {
    // Released on return, so the slow part, writing the JSON, runs on the copy while other threads
    // can already change the state.
    auto state = host.state.lock();
    if (!*state)
        return std::nullopt;
    const AppState& now = **state;
    summary.account = current_account_id(*state);
    summary.metrics = now.metrics.has_value();
    summary.positions = now.positions.size();
    summary.orders = now.orders.size();
    return text.copy_stale(now);
}

} // namespace

void emit_state_update(HostState& host, EventSink& events,
                       const std::function<void(const StateSummary&)>& before_emit) {
    // Held until the emit is done. If one thread copies revision 5 and another then wants 6, the
    // second waits here, so the page cannot get 6 before 5.
    auto text = host.state_text.lock();
    StateSummary summary;
    auto copy = copy_state(host, *text, summary);
    if (!copy)
        return;
    constexpr std::string_view kOpen = "{\"state\":";
    std::string payload(kOpen); // write() reserves room for the rest
    text->write(std::move(*copy), payload);
    payload.push_back('}');
    // Runs with `state_text` held but `state` released; a callback that called emit_state_update
    // or write_state_text would deadlock.
    if (before_emit)
        before_emit(summary);
    events.emit(kStateUpdateEvent, std::move(payload));
}

bool write_state_text(HostState& host, std::string& out, std::optional<std::string>& account) {
    auto text = host.state_text.lock();
    StateSummary summary;
    auto copy = copy_state(host, *text, summary);
    if (!copy)
        return false;
    // The id was read under the same `state` hold as the copy, so it matches the text even if the
    // account changes meanwhile. On the false path `account` keeps its old value.
    account = std::move(summary.account);
    text->write(std::move(*copy), out);
    return true;
}

} // namespace brisklot
