// The TWS socket protocol from the gateway's side: the first byte picks the server version the
// decoders honour, the rest is a byte stream split into frames and each frame decoded. The
// handshake's reply and the client's version range are read from the same bytes.
#include "fuzz.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // Versions around every gate the decoders know (129 .. 192).
    const int server_version = 128 + data[0] % 72;
    std::string_view stream = fuzz::as_text(data + 1, size - 1);

    (void)tws::parse_version_range(stream);

    tws::FrameBuffer frames;
    // Two pieces, so a frame split across reads is met too.
    const std::size_t cut = stream.size() / 2;
    frames.append(stream.substr(0, cut));
    bool first = true;
    for (int piece = 0; piece < 2; ++piece) {
        for (;;) {
            auto next = frames.next();
            if (!next)
                return 0; // an oversized length: the stream is finished
            if (!next.value())
                break;
            const std::string& payload = *next.value();
            FUZZ_CHECK(payload.size() <= tws::kMaxFrameSize);
            if (first) {
                first = false;
                if (auto hello = tws::decode_server_hello(payload))
                    FUZZ_CHECK(hello.value().server_version > 0);
            }
            (void)tws::peek_message_id(payload);
            auto message = tws::decode_message(payload, server_version);
            if (!message)
                FUZZ_CHECK(!message.error().empty());
        }
        if (piece == 0)
            frames.append(stream.substr(cut));
    }
    return 0;
}
