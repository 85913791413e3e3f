// The configuration file: whatever the loader accepts, it writes back to text that loads as the
// same configuration, less the credentials (read only to move them into the credential store,
// never written).
#include "config/config.hpp"

#include "fuzz.hpp"

#include <cmath>

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = parse_config(fuzz::as_text(data, size));
    if (!config) {
        FUZZ_CHECK(!config.error().empty());
        return 0;
    }
    Config expected = config.value();
    expected.broker.username.reset();
    expected.broker.password.reset();
    auto written = serialize_config(expected);
    FUZZ_CHECK(written);
    auto again = parse_config(written.value());
    if (!again)
        std::fprintf(stderr, "%s\n---\n%s\n", again.error().c_str(), written.value().c_str());
    FUZZ_CHECK(again);
    auto rewritten = serialize_config(again.value());
    FUZZ_CHECK(rewritten);
    if (rewritten.value() != written.value())
        std::fprintf(stderr, "%s\n---\n%s\n", written.value().c_str(), rewritten.value().c_str());
    FUZZ_CHECK(rewritten.value() == written.value());
    // A float written as nan reads back as nan, which compares unequal to itself.
    bool has_nan = false;
    for (const auto& binding : expected.hotkeys)
        has_nan = has_nan || (binding.quantity && std::isnan(*binding.quantity)) ||
                  (binding.price_offset && std::isnan(*binding.price_offset));
    if (!has_nan)
        FUZZ_CHECK(again.value() == expected);
    return 0;
}
