// Opening and reading the push channel. After opening, nothing here fails: unreadable input is
// skipped by the decoder, and a broken socket just ends collection or the reader thread.
#include "push_channel.hpp"

#include "push_wire.hpp"
#include "session.hpp"
#include "util/debug_log.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <thread>

namespace brisklot::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the stream in the trader's words; the transport's own account goes to the log.
void channel_lost(StreamEnd& end, LinkFailure failure, const std::string& detail) {
    std::string reason = link_failure_text(failure);
    log_detail("[ws] push channel lost: {} ({})", reason, detail);
    end.lost(std::move(reason));
}

// The reader thread's loop. It owns the socket; the sender goes with it when it returns. A
// closed or broken socket, or one silent for too long, ends it with the reason in `end`.
void read_updates(net::WebSocket socket, Sender<StateUpdate> sender, PushTimings timings,
                  std::shared_ptr<StreamEnd> end) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto next_ping = Clock::now() + timings.ping_interval;
    for (;;) {
        auto now = Clock::now();
        auto wait = std::min(
            {timings.heartbeat, duration_cast<milliseconds>(next_ping - now),
             duration_cast<milliseconds>(socket.last_received() + timings.dead_after - now)});
        auto message = socket.read(std::max(wait, milliseconds(1)));
        now = Clock::now();
        if (now >= next_ping) {
            if (auto pinged = socket.send_ping(); !pinged.ok()) {
                channel_lost(*end, link_failure_of(pinged.error()), pinged.error().message);
                break;
            }
            next_ping = now + timings.ping_interval;
        }
        if (!message.ok()) {
            if (message.error().kind != net::WsError::Kind::Timeout) {
                channel_lost(*end, link_failure_of(message.error()), message.error().message);
                break;
            }
            if (now - socket.last_received() >= timings.dead_after) {
                channel_lost(
                    *end, LinkFailure::TimedOut,
                    fmt::format("nothing received for {} s",
                                duration_cast<std::chrono::seconds>(timings.dead_after).count()));
                break;
            }
            if (!sender.send(update::Heartbeat{}))
                break;
            continue;
        }
        if (message->kind != net::WsMessage::Kind::Text)
            continue;
        FrameResult frame;
        try {
            frame = decode_frame(message->data);
        } catch (...) {
            continue; // out of memory on a hostile frame: lose that frame, keep reading
        }
        bool receiver_gone = false;
        for (auto& u : frame.updates) {
            if (!sender.send(std::move(u))) {
                receiver_gone = true;
                break;
            }
        }
        if (receiver_gone)
            break;
    }
    (void)socket.close();
}

// Whatever goes wrong in the reader ends this stream with its reason, never the program.
void read_updates_guarded(net::WebSocket socket, Sender<StateUpdate> sender, PushTimings timings,
                          std::shared_ptr<StreamEnd> end) {
    try {
        read_updates(std::move(socket), std::move(sender), timings, end);
    } catch (const std::exception& e) {
        channel_lost(*end, LinkFailure::Broken, fmt::format("reader failed: {}", e.what()));
    } catch (...) {
        channel_lost(*end, LinkFailure::Broken, "reader failed");
    }
}

} // namespace

PushStream::PushStream(net::WebSocket socket, const PushTimings& timings)
    : m_socket(std::move(socket)), m_timings(timings) {}

PushStream::~PushStream() = default;

std::optional<UpdateFeed> PushStream::start() && {
    if (!m_socket)
        return std::nullopt;
    auto [sender, receiver] = make_channel<StateUpdate>();
    UpdateFeed feed{std::move(receiver)};
    // The thread ends by itself when the socket fails or the receiver is dropped (at the next
    // message or heartbeat), so nobody has to join it.
    std::thread(read_updates_guarded, std::move(*m_socket), std::move(sender), m_timings, feed.end)
        .detach();
    m_socket.reset();
    return feed;
}

BrokerStatus PushStream::close() {
    if (!m_socket)
        return ok_unit();
    auto closed = m_socket->close();
    if (!closed.ok())
        return Err(BrokerError::websocket(closed.error().message));
    return ok_unit();
}

BrokerStatus close_push_channel(PushStream& stream) {
    return stream.close();
}

BrokerResult<OpenedPushChannel> open_push_channel(const std::string& base_url,
                                                  const std::string& cookie,
                                                  const PushTimings& timings,
                                                  const net::WsOptions& ws_options) {
    net::WsRequest request;
    request.url = push_channel_url(base_url);
    request.host = push_channel_host(base_url);
    request.headers = {{"Cookie", cookie}, {"Origin", base_url}};
    auto connected = net::WebSocket::connect(request, ws_options);
    if (!connected.ok()) {
        const auto& e = connected.error();
        if (e.kind == net::WsError::Kind::Request)
            return Err(BrokerError::websocket("Failed to build WS request: " + e.message));
        return Err(BrokerError::websocket(e.message));
    }
    net::WebSocket socket = std::move(connected).value();

    OpenedPushChannel opened;
    bool phase_two = false;
    auto deadline = Clock::now() + timings.phase_one;
    while (Clock::now() <= deadline) {
        auto message = socket.read(timings.open_read_timeout);
        if (!message.ok()) {
            if (message.error().kind == net::WsError::Kind::Timeout)
                continue;
            break; // close frame or broken socket: keep what arrived
        }
        if (message->kind != net::WsMessage::Kind::Text)
            continue;
        FrameResult frame = decode_frame(message->data);
        if (frame.tracking_id && (!phase_two || opened.tracking_id.empty()))
            opened.tracking_id = std::move(*frame.tracking_id);
        for (auto& u : frame.updates)
            apply_update(opened.state, std::move(u));
        if (!phase_two && frame.saw_accounts) {
            phase_two = true;
            deadline = Clock::now() + timings.phase_two;
        }
    }

    opened.state.connected = true;
    opened.state.status = "Connected";
    opened.stream = std::make_unique<PushStream>(std::move(socket), timings);
    return opened;
}

} // namespace brisklot::dxtrade
