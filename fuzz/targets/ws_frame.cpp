// The WebSocket reader's framing rules on a byte stream from the server: frames are taken one
// after another, fragments joined as the client joins them; every step stays inside the bytes
// and no message grows past the limit.
#include "fuzz.hpp"
#include "net/websocket.hpp"

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = 4096; // small, so the limit is met often
    std::string_view rest = fuzz::as_text(data, size);
    bool in_message = false;
    std::string message;
    for (;;) {
        auto step = net::read_ws_frame(rest, in_message, message.size(), kLimit);
        if (!step) {
            const auto kind = step.error().kind;
            FUZZ_CHECK(kind == net::WsError::Kind::Protocol ||
                       kind == net::WsError::Kind::TooLarge);
            return 0;
        }
        if (!step.value().frame) {
            FUZZ_CHECK(step.value().need > rest.size());
            return 0;
        }
        const net::WsFrame& frame = *step.value().frame;
        FUZZ_CHECK(frame.size <= rest.size() && frame.size >= 2);
        FUZZ_CHECK(frame.payload.data() >= rest.data() &&
                   frame.payload.data() + frame.payload.size() == rest.data() + frame.size);
        using Kind = net::WsFrame::Kind;
        switch (frame.kind) {
        case Kind::Close:
            FUZZ_CHECK(frame.payload.size() != 1);
            return 0;
        case Kind::Ping:
        case Kind::Pong:
            FUZZ_CHECK(frame.fin && frame.payload.size() <= 125);
            break;
        case Kind::Text:
        case Kind::Binary:
            FUZZ_CHECK(!in_message);
            message.assign(frame.payload);
            in_message = !frame.fin;
            break;
        case Kind::Continuation:
            FUZZ_CHECK(in_message);
            message.append(frame.payload);
            in_message = !frame.fin;
            break;
        }
        FUZZ_CHECK(message.size() <= kLimit);
        rest.remove_prefix(frame.size);
    }
}
