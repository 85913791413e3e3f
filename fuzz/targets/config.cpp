// The configuration file: whatever the loader accepts, it writes back to text that loads as the
// same configuration, less the credentials (read only to move them into the credential store,
// never written); and a save's edit of the file's own text reads back as what was saved.
#include "config/config.hpp"

#include "fuzz.hpp"

#include <cmath>

using namespace brisklot;

namespace {

// A save edits the file's own text: whatever the file, the edit either fails cleanly or gives
// a text that reads back as the configuration saved.
void check_edit(std::string_view text) {
    auto read = read_config_text(text);
    if (!read)
        return;
    Config changed = read.value().config;
    changed.broker.base_url += "/x";
    changed.account.id.reset();
    changed.tui.refresh_ms = changed.tui.refresh_ms == 7 ? 8 : 7;
    changed.risk.active.max_daily_loss = 100.0;
    auto merged = merge_config_text(text, changed, true);
    if (!merged)
        return;
    auto back = read_config_text(merged.value());
    FUZZ_CHECK(back);
    changed.broker.username.reset();
    changed.broker.password.reset();
    FUZZ_CHECK(back.value().config == changed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_edit(fuzz::as_text(data, size));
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
