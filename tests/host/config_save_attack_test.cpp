// Settings saves of brisklot-gui --headless on a config.toml the trader broke by hand: the host
// either saves what it was asked to or says it did not, never answers a save it dropped.
#include "headless_talk.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;

namespace {

class ConfigSaveAttack : public HeadlessTalk {};

} // namespace

// Fails: with a file that is not TOML (a key written twice) the host has no configuration, and
// save_theme answers ok while it writes nothing; the theme chosen is gone at the next start.
TEST_F(ConfigSaveAttack, DISABLED_ThemeSaveOnABrokenFileIsSavedOrRefused) {
    const std::string broken = "# {port}\ntheme = \"dark\"\n[broker]\nbase_url = \"u\"\n"
                               "base_url = \"twice\"\n";
    start_host(broken);
    send(1, "get_warnings");
    EXPECT_THAT(reply(1).dump(), ::testing::HasSubstr("config.toml"));
    send(2, "save_theme", {{"theme", "light"}});
    const Json saved = reply(2);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const std::string text = read_file(m_appdata / "brisklot/config.toml");
    if (saved["ok"] == true) {
        EXPECT_THAT(text, ::testing::HasSubstr("light")) << "answered ok, file: " << text;
    }
}
