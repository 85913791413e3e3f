// The DXtrade push channel: a frame is decoded, every update applied to an account state, and
// the state written as the window gets it must read again as JSON; a message whose strings hold
// "|" is read whole, whatever follows it in the frame.
#include "dxtrade/push_wire.hpp"
#include "fuzz.hpp"
#include "trading/app_state.hpp"
#include "util/json.hpp"

#include <string>
#include <string_view>

using namespace brisklot;

// A trade whose symbol holds bars: a print and a price.
constexpr std::string_view kBarredTrade = R"({"type":"TRADE","body":[{"symbol":"|A|","last":1}]})";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    auto result = dxtrade::decode_frame(input);
    auto behind = dxtrade::decode_frame(std::string(kBarredTrade) + std::string(input));
    FUZZ_CHECK(behind.updates.size() == result.updates.size() + 2);
    FUZZ_CHECK(behind.tracking_id == result.tracking_id);
    AppState state;
    for (auto& update : result.updates) {
        (void)debug_form(update);
        (void)apply_update(state, std::move(update));
    }
    std::string text;
    JsonWriter out(text);
    write_json(out, state);
    auto read = parse_json(text);
    FUZZ_CHECK(read);
    FUZZ_CHECK(read.value().is_object());
    return 0;
}
