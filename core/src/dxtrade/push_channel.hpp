// The DXtrade push channel: opening (handshake plus the two collection phases that build the
// initial account state), the one-shot stream whose start() runs the reader thread, and the
// close used before a reopen.
#pragma once

#include "net/websocket.hpp"
#include "trading/app_state.hpp"
#include "trading/broker.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brisklot::dxtrade {

struct PushTimings {
    std::chrono::milliseconds open_read_timeout{15'000};
    std::chrono::milliseconds phase_one{12'000};
    std::chrono::milliseconds phase_two{3'000};
    std::chrono::milliseconds heartbeat{5'000}; // reader thread's read time-out
    // A half-open socket never fails a read: the reader pings, and a channel that sent nothing
    // at all (not even a pong) for `dead_after` is lost.
    std::chrono::milliseconds ping_interval{10'000};
    std::chrono::milliseconds dead_after{20'000};
};

// The opened socket until start() hands it to the reader thread.
class PushStream final : public BrokerStream {
public:
    PushStream(net::WebSocket socket, const PushTimings& timings);
    ~PushStream() override;

    std::optional<UpdateFeed> start() && override;

    // Sends a close frame without status code (unstarted streams only).
    BrokerStatus close();

private:
    std::optional<net::WebSocket> m_socket;
    PushTimings m_timings;
};

struct OpenedPushChannel {
    AppState state;
    std::string tracking_id;
    std::unique_ptr<PushStream> stream;
};

// Connects, collects the first messages into a new state, and returns it with the channel.
BrokerResult<OpenedPushChannel> open_push_channel(const std::string& base_url,
                                                  const std::string& cookie,
                                                  const PushTimings& timings = {},
                                                  const net::WsOptions& ws_options = {});

// A failure is returned; callers reopening after a switch ignore it.
BrokerStatus close_push_channel(PushStream& stream);

} // namespace brisklot::dxtrade
