// Host state helpers and the JSON of the event payloads.
#include "host_state.hpp"

#include "util/json.hpp"

#include <atomic>

namespace brisklot {

std::optional<std::string> current_account_id(const std::optional<AppState>& state) {
    if (!state || !state->current_account)
        return std::nullopt;
    return state->current_account->id;
}

std::string connection_status_payload(bool connected, const std::optional<std::string>& account) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("connected", connected);
    out.field("account", account);
    out.field("status", connected ? "Connected" : "Disconnected");
    out.end_object();
    return text;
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

std::string state_update_payload(const AppState& state) {
    // The state is written once per update and is about as large as last time: reserving that
    // size spares the copies of growing a 400 KB string step by step.
    static std::atomic<std::size_t> last_size{0};
    std::string text;
    text.reserve(last_size.load(std::memory_order_relaxed) + 4096);
    JsonWriter out(text);
    out.begin_object();
    out.key("state");
    write_json(out, state);
    out.end_object();
    last_size.store(text.size(), std::memory_order_relaxed);
    return text;
}

} // namespace brisklot
