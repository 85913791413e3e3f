// Host state helpers and the JSON of the event payloads.
#include "host_state.hpp"

#include "json.hpp"

namespace brisklot {

// Builds the JSON text of two event payloads with a JsonWriter over a local string, and looks up
// the current account's id. A missing state and a state without a current account both give none.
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
    // Derived from the same flag as "connected", so the two cannot disagree.
    out.field("status", connected ? "Connected" : "Disconnected");
    out.end_object();
    return text;
}

std::string state_update_payload(const AppState& state) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("state");
    write_json(out, state);
    out.end_object();
    return text;
}

} // namespace brisklot
