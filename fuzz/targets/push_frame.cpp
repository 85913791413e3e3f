// The DXtrade push channel: a frame is decoded, every update applied to an account state, and
// the state written as the window gets it must read again as JSON.
#include "dxtrade/push_wire.hpp"
#include "fuzz.hpp"
#include "trading/app_state.hpp"
#include "util/json.hpp"

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = dxtrade::decode_frame(fuzz::as_text(data, size));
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
