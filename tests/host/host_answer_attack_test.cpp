// brisklot-gui --headless answering for what it could not do: a Settings save on a config.toml the
// trader broke by hand, a symbol lookup whose direct ask failed. The host either does it or says
// it did not; an answer never claims what did not happen.
#include "headless_talk.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;

namespace {

class HostAnswerAttack : public HeadlessTalk {};

} // namespace

// With a file that is not TOML (a key written twice) the host has no configuration: save_theme
// either lands or says it did not, never an ok for a theme that is gone at the next start.
TEST_F(HostAnswerAttack, ThemeSaveOnABrokenFileIsSavedOrRefused) {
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

// The platform answers the suggestions without AMZN and fails the direct ask (HTTP 500): an
// answer without AMZN would have the page refuse every order for it ("Unknown symbol AMZN")
// until the next connection.
TEST_F(HostAnswerAttack, FailedDirectAskIsNotAnUnknownSymbol) {
    start_sim({"dxtrade", "--port", "0"});
    start_host("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"http://127.0.0.1:{port}\"\n"
               "username = \"trader\"\npassword = \"secret\"\n[account]\nid = \"PAPER1\"\n");
    send(1, "connect");
    ASSERT_EQ(reply(1)["ok"], true);
    sim("respond",
        {{"path", "/api/suggest"}, {"status", 200}, {"body", R"({"suggests":[]})"}, {"times", 1}});
    sim("respond",
        {{"path", "/api/instruments/info"}, {"status", 500}, {"body", "busy"}, {"times", 1}});
    send(2, "lookup_symbols", {{"query", "AMZN"}});
    const Json hiccup = reply(2);
    // The platform does list AMZN: asked again, the lookup finds it.
    send(3, "lookup_symbols", {{"query", "AMZN"}});
    ASSERT_THAT(reply(3).dump(), ::testing::HasSubstr("\"AMZN\""));
    if (hiccup["ok"] == true) {
        EXPECT_THAT(hiccup["result"].dump(), ::testing::HasSubstr("\"AMZN\""))
            << "an answer without AMZN says the platform has no such symbol";
    } else {
        EXPECT_THAT(hiccup.dump(), ::testing::HasSubstr("Symbol lookup failed"));
    }
    // A symbol the platform does not list is an answer without it.
    send(4, "lookup_symbols", {{"query", "QQQZZ"}});
    EXPECT_EQ(reply(4)["result"], Json::array());
}

// A theme chosen in the window rewrites only the theme: a limit the trader tightened by hand while
// the window was open (and the comment next to it) stays as written.
TEST_F(HostAnswerAttack, ThemeSaveKeepsAHandEditMadeMeanwhile) {
    start_host("# {port}\n[broker]\nbase_url = \"u\"\n[risk]\nmax_order_shares = 100.0\n");
    send(1, "get_config");
    ASSERT_EQ(reply(1)["ok"], true);
    const auto path = m_appdata / "brisklot/config.toml";
    const std::string hand = "# {port}\n[broker]\nbase_url = \"u\"\n[risk]\n"
                             "max_order_shares = 50.0 # tighter after this morning\n";
    write_file(path, hand);
    send(2, "save_theme", {{"theme", "light"}});
    ASSERT_EQ(reply(2)["ok"], true);
    EXPECT_THAT(read_file(path),
                ::testing::HasSubstr("max_order_shares = 50.0 # tighter after this morning"));
}
