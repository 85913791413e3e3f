// Pure decoding of the DXtrade push channel (Atmosphere over WebSocket): the endpoint URL, the
// size-tracked frame format, the message envelope and every message type the connector
// understands. No I/O here; the channel (push_channel.hpp) and the tests share these functions.
#pragma once

#include "trading/app_state.hpp"
#include "util/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::dxtrade {

// "wss://host/client/connector?X-Atmosphere-tracking-id=0&..." for a base URL without trailing
// "/".
std::string push_channel_url(std::string_view base_url);

// The authority of the base URL: after the first "://" up to the next "/".
std::string push_channel_host(std::string_view base_url);

struct WsEnvelope {
    std::string type;
    Json account_id; // null when absent
    Json body;       // null when absent
};

Result<WsEnvelope> read_envelope(const Json& value);

struct FrameResult {
    std::optional<std::string> tracking_id;
    std::vector<StateUpdate> updates;
    bool saw_accounts = false; // a readable ACCOUNTS message was among the frame's messages
};

// The frame's pieces in order: length prefixes are skipped, the first UUID-like piece is the
// tracking id, and each JSON message runs to the end of its value ("|" inside its strings
// included); every message that reads gives its updates.
FrameResult decode_frame(std::string_view frame);

// The updates of one message; empty when the message is unhandled. Sets `accounts_read` when
// the message was a readable ACCOUNTS message.
std::vector<StateUpdate> decode_message(const WsEnvelope& envelope, bool* accounts_read = nullptr);

// Broker status words of a short locate, compared exactly; unknown or absent words are Pending.
ShortLocateStatus short_locate_status_of(const std::optional<std::string>& word);

// Compact JSON text (keys ascending); invalid UTF-8 replaced, never throws.
std::string compact_json(const Json& value);

} // namespace brisklot::dxtrade
