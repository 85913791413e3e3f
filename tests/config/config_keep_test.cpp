// config.toml as the trader wrote it: each wrong value is named with its key and line while the
// rest is read, and a save edits only the keys it changes, keeping every other byte.
#include "config/config.hpp"
#include "platform/credentials.hpp"
#include "test_support.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::testing_support;
using ::testing::HasSubstr;

namespace {

// Good values in every table; each case adds one wrong line to it.
const std::string kGood = R"(theme = "dark"
[broker]
base_url = "https://dx.test"
[account]
allow_live = true
[tui]
debug_log = "x.log"
[risk]
max_order_shares = 100.0
[[hotkeys]]
key = "F2"
action = "limit_buy"
quantity = 5.0
)";

using Edits = std::vector<std::pair<std::string, std::string>>;

// Each `from` (its first occurrence) becomes `to`; an empty `from` appends `to`.
std::string edited(std::string text, const Edits& edits) {
    // The edits run in order, each on the text the one before it left. In the pending limits case
    // the first edit makes `max_order_shares = 200.0` occur twice, so the second one starts its
    // `from` at the table header to stay unambiguous.
    for (const auto& [from, to] : edits) {
        // Searching for an empty string would match at position 0, so appending needs its own
        // branch. A `from` that is not in the text makes `find` return npos and `replace` throw
        // std::out_of_range, so a case that no longer fits its base text fails loudly instead of
        // testing unedited text.
        if (from.empty())
            text += to;
        else
            text.replace(text.find(from), from.size(), to);
    }
    return text;
}

// The last four lines of kGood, byte for byte, because edited() has to find them there to cut them
// out. Change both together.
const std::string kHotkey = "[[hotkeys]]\nkey = \"F2\"\naction = \"limit_buy\"\nquantity = 5.0\n";

} // namespace

// parse_config refuses a file for one wrong value, while read_config_text returns a config
// together with a list of issues. Each case checks the keys and lines named, the wording of the
// first issue, and then the whole config, so a wrong value that spoils a neighbouring key is
// caught too.
TEST(ConfigIssues, EachWrongValueIsNamedAndTheRestIsRead) {
    const Config good = parse_config(kGood).value();
    struct Case {
        const char* name;
        Edits edits;
        std::vector<std::pair<std::string, std::int64_t>> issues; // key and line
        std::string reason;                                       // of the first issue
        // Turns the config read from kGood into the one expected after the edit. It does nothing
        // by default, which fits the cases that add a key kGood lacks: that key already has its
        // default there.
        std::function<void(Config&)> defaulted = [](Config&) {
        };
    };
    const std::vector<Case> cases = {
        {"wrong type",
         {{"[account]\n", "[account]\nid = 5\n"}},
         {{"account.id", 5}},
         "expected a string, found integer"},
        {"boolean as text",
         {{"allow_live = true", "allow_live = \"yes\""}},
         {{"account.allow_live", 5}},
         "expected a boolean, found string",
         [](Config& c) {
             // kGood says true, so the expected false shows that an unreadable value falls back to
             // the default, with live trading off.
             c.account.allow_live = false;
         }},
        {"out of range",
         {{"[tui]\n", "[tui]\nrefresh_ms = -1\n"}},
         {{"tui.refresh_ms", 7}},
         "-1 is out of range 0..=9223372036854775807"},
        {"client id above 32 bits",
         {{"[broker]\n", "[broker]\nclient_id = 2147483648\n"}},
         {{"broker.client_id", 3}},
         "2147483648 is out of range"},
        {"broker not known",
         {{"[broker]\n", "[broker]\nbroker_type = \"IBKR\"\n"}},
         {{"broker.broker_type", 3}},
         "unknown broker `IBKR`"},
        {"negative limit",
         {{"[risk]\n", "[risk]\nmax_daily_loss = -5\n"}},
         {{"risk.max_daily_loss", 9}},
         "-5 is not a non-negative number"},
        {"misspelt limit",
         {{"[risk]\n", "[risk]\nmax_dialy_loss = 500\n"}},
         {{"risk.max_dialy_loss", 9}},
         "unknown key"},
        {"unknown root key",
         {{"theme = \"dark\"\n", "theme = \"dark\"\ncolour = 1\n"}},
         {{"colour", 2}},
         "unknown key"},
        {"unknown section",
         {{"", "[colours]\nbackground = 1\n"}},
         {{"colours", 14}},
         "unknown section"},
        {"base_url missing",
         {{"base_url = \"https://dx.test\"\n", ""}},
         {{"broker.base_url", 2}},
         "missing",
         [](Config& c) {
             // There is no default address to fall back on: the field stays empty and the issue is
             // what tells the reader.
             c.broker.base_url.clear();
         }},
        {"hotkey quantity as text",
         {{"", "[[hotkeys]]\nkey = \"F3\"\naction = \"limit_sell\"\nquantity = \"lots\"\n"}},
         {{"hotkeys[1].quantity", 17}, {"hotkeys[1]", 14}},
         "expected a number, found string"},
        {"hotkey without action",
         {{"", "[[hotkeys]]\nkey = \"F3\"\n"}},
         {{"hotkeys[1].action", 14}, {"hotkeys[1]", 14}},
         "missing"},
        {"hotkey not a table",
         {{kHotkey, ""}, {"theme = \"dark\"\n", "hotkeys = [1]\n"}},
         {{"hotkeys[0]", 1}},
         "expected a table, found integer",
         [](Config& c) {
             // The array takes the place of the theme line because a root key must stand above the
             // first table header. That costs the theme as well. The list ends up empty, not
             // filled with the default bindings, which stand in only when `hotkeys` is absent.
             c.theme.reset();
             c.hotkeys.clear();
         }},
    };
    for (const auto& c : cases) {
        std::string text = edited(kGood, c.edits);
        auto read = read_config_text(text);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        std::vector<std::pair<std::string, std::int64_t>> named;
        for (const auto& issue : read->issues)
            named.emplace_back(issue.key, issue.line);
        // Comparing whole lists also fails on an extra issue, a missing one or a different order.
        // The edited text is printed so that the line numbers can be checked by eye.
        EXPECT_EQ(named, c.issues) << c.name << "\n" << text;
        // The comparison above does not stop the test, so an empty list can still arrive here and
        // must not be indexed.
        if (!read->issues.empty()) {
            EXPECT_THAT(read->issues[0].reason, HasSubstr(c.reason)) << c.name;
        }
        // The wrong key keeps its default; every other value is read.
        Config expected = good;
        // Starts from a fresh copy of the good config in each round, so one case's defaults do not
        // reach the next.
        c.defaulted(expected);
        EXPECT_EQ(read->config, expected) << c.name;
    }
}

namespace {

// A file as a trader keeps it: comments, a value this program cannot read, keys and a section it
// does not know, a loosened limit waiting for tomorrow.
const std::string kWritten = R"(# brisklot settings
theme = "dark"   # chosen in the window

[broker]
base_url = "https://dx.test"  # demo
gateway_address = "127.0.0.1:4001"
nickname = "kept"

[account]
allow_live = false

[tui]
refresh_ms = -1

[[hotkeys]]
key = "F2"
action = "limit_buy"
quantity = 5.0
note = "mine"

[risk]
max_order_shares = 100.0
max_dialy_loss = 500

[risk.pending]
requested_on = "2026-12-17"
max_order_shares = 200.0

[colours]
background = "black"
)";

} // namespace

// Each case loads kWritten, changes the config in memory, saves it over the same file and compares
// the bytes. The expected text is kWritten with a few replacements, so comments, blank lines,
// unknown keys and the order of tables all have to survive.
TEST(ConfigSave, EditsOnlyTheKeysThatChange) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        Edits edits; // on kWritten
    };
    // `refresh_ms = -1` loads as the default but stays in the file as long as the save leaves that
    // key alone; setting 250 is what replaces it. An added key goes below the last key of its
    // table, even when that is an unknown one such as `max_dialy_loss`. A removed key takes its
    // whole line with it, trailing comment included.
    const std::vector<Case> cases = {
        {"nothing changed", [](Config&) {}, {}},
        {"value replaced, its comment kept",
         [](Config& c) { c.broker.base_url = "https://live.test"; },
         {{"\"https://dx.test\"", "\"https://live.test\""}}},
        {"key removed",
         [](Config& c) { c.broker.gateway_address.reset(); },
         {{"gateway_address = \"127.0.0.1:4001\"\n", ""}}},
        {"key added after its table's last key",
         [](Config& c) { c.account.id = "DU1"; },
         {{"allow_live = false\n", "allow_live = false\nid = \"DU1\"\n"}}},
        {"unreadable value changed by the trader",
         [](Config& c) { c.tui.refresh_ms = 250; },
         {{"refresh_ms = -1", "refresh_ms = 250"}}},
        {"root key removed",
         [](Config& c) { c.theme.reset(); },
         {{"theme = \"dark\"   # chosen in the window\n", ""}}},
        {"limit added beside a misspelt one",
         [](Config& c) { c.risk.active.max_daily_loss = 400.0; },
         {{"max_dialy_loss = 500\n", "max_dialy_loss = 500\nmax_daily_loss = 400.0\n"}}},
        {"pending limits take effect",
         [](Config& c) {
             // Copy first, then reset: once `pending` is empty there is nothing left to
             // dereference. In the file the emptied table loses its header as well as its keys.
             c.risk.active = *c.risk.pending;
             c.risk.pending.reset();
             c.risk.requested_on.reset();
         },
         {{"max_order_shares = 100.0", "max_order_shares = 200.0"},
          {"[risk.pending]\nrequested_on = \"2026-12-17\"\nmax_order_shares = 200.0\n", ""}}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, kWritten);
        // load_config accepts this file in spite of the bad refresh_ms, which parse_config would
        // reject. A save could not be tested on such a file otherwise.
        Config config = load_config(path).value();
        c.change(config);
        ASSERT_TRUE(write_config_file(config, path)) << c.name;
        EXPECT_EQ(read_file(path), edited(kWritten, c.edits)) << c.name;
        // A backup marks the fallback of rewriting the whole file, so its absence shows that the
        // edit was made in place.
        EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.bak")) << c.name;
        // The new text must also mean what was asked for: reading it again gives the config that
        // was saved.
        EXPECT_EQ(load_config(path).value(), config) << c.name;
    }
}

// A missing table is added at the end; a file that cannot be edited in place (not TOML, or a
// layout the edit cannot keep) is kept whole as config.toml.bak before the new one is written.
TEST(ConfigSave, NewTablesAndFilesThatCannotBeEdited) {
    {
        // The file does not end in a newline. The save has to close that last line before it adds
        // a blank line and the new table, or the header would run into `"u"`.
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, "[broker]\nbase_url = \"u\"");
        Config config = load_config(path).value();
        config.risk.active.max_daily_loss = 400.0;
        ASSERT_TRUE(write_config_file(config, path));
        EXPECT_EQ(read_file(path),
                  "[broker]\nbase_url = \"u\"\n\n[risk]\nmax_daily_loss = 400.0\n");
    }
    struct Case {
        const char* name;
        std::string text;
    };
    // The first text cannot be parsed at all. The second is valid TOML, but its broker table sits
    // on one line, and the save below has to change one of its keys and add another.
    for (const auto& c : std::vector<Case>{
             {"not TOML", "[broker\nbase_url = \"u\"\n"},
             {"inline table", "broker = { base_url = \"u\" }\n"},
         }) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, c.text);
        // Built from scratch, not loaded, because load_config fails on the text that is not TOML.
        Config config;
        config.broker.base_url = "https://dx.test";
        config.broker.gateway_address = "127.0.0.1:4001";
        ASSERT_TRUE(write_config_file(config, path)) << c.name;
        EXPECT_EQ(read_file(dir / "config.toml.bak"), c.text) << c.name;
        EXPECT_EQ(load_config(path).value(), config) << c.name;
    }
}

// A host save measures its change against the configuration the host held, not the file: keys the
// trader edited by hand meanwhile keep their text unless the save itself changes them.
TEST(ConfigSave, HostSaveKeepsHandEditsMadeMeanwhile) {
    // `hand` is applied to kWritten and stands for the trader's edit; `save` is applied on top of
    // that and gives the text expected in the end.
    struct Case {
        const char* name;
        Edits hand;
        std::function<void(Config&)> change;
        Edits save;
    };
    const std::vector<Case> cases = {
        {"another key edited",
         {{"\"https://dx.test\"  # demo", "\"https://hand.test\"  # moved"}},
         [](Config& c) { c.theme = "light"; },
         {{"\"dark\"", "\"light\""}}},
        {"a key removed by hand",
         {{"gateway_address = \"127.0.0.1:4001\"\n", ""}},
         [](Config& c) { c.account.allow_live = true; },
         {{"allow_live = false", "allow_live = true"}}},
        {"the saved key edited by hand too: the save wins",
         {{"\"dark\"", "\"blue\""}},
         [](Config& c) { c.theme = "light"; },
         {{"\"blue\"", "\"light\""}}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, kWritten);
        // Loaded before the hand edit is written. Loading afterwards would put the edit into
        // `held` and leave nothing to tell apart.
        const Config held = load_config(path).value();
        const std::string hand = edited(kWritten, c.hand);
        write_file(path, hand);
        Config next = held;
        c.change(next);
        // In the first case `next` still carries the old base_url while the file has a newer one.
        // Both `held` and `next` have the old value, so it counts as unchanged and only the theme
        // is written. Writing all of `next` would undo the hand edit.
        ASSERT_TRUE(write_config_change(held, next, path)) << c.name;
        EXPECT_EQ(read_file(path), edited(hand, c.save)) << c.name;
    }
}

// A file that is not TOML is kept as config.toml.bak without the lines that give [broker] its user
// name or password, whatever their form; every other line stays.
TEST(ConfigSave, BackupOfABrokenFileKeepsNoCredentials) {
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    // Each text holds an unclosed header to make it invalid, so credentials have to be found
    // without a parsed file. A triple-quoted value goes with all three of its lines, and a
    // password is dropped or kept according to the table it stands in.
    const std::vector<Case> cases = {
        {"plain keys", "# mine\n[broker]\nusername = \"trader\"\npassword = \"hunter2\"\n[broker\n",
         "# mine\n[broker]\n[broker\n"},
        {"multi-line value",
         "[broker]\npassword = \"\"\"\nhunter2\n\"\"\"\nbase_url = \"u\"\n[broker\n",
         "[broker]\nbase_url = \"u\"\n[broker\n"},
        {"dotted root key, literal string",
         "broker.password = 'hunter2'\ntheme = \"dark\"\n[broker\n", "theme = \"dark\"\n[broker\n"},
        {"quoted key, CRLF, a byte-order mark",
         "\xEF\xBB\xBF[ broker ]\r\n\"password\"=\"hunter2\"\r\n[oops\r\n",
         "\xEF\xBB\xBF[ broker ]\r\n[oops\r\n"},
        {"another table's password stays",
         "[other]\npassword = \"keep\"\n[broker]\npassword = \"hunter2\"\n[oops\n",
         "[other]\npassword = \"keep\"\n[broker]\n[oops\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, c.text);
        Config config;
        config.broker.base_url = "https://dx.test";
        ASSERT_TRUE(write_config_file(config, path)) << c.name;
        EXPECT_EQ(read_file(dir / "config.toml.bak"), c.kept) << c.name;
        // The mask leaves just the permission bits, which must be exactly read and write for the
        // owner.
        EXPECT_EQ(std::filesystem::status(dir / "config.toml.bak").permissions() &
                      std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << c.name;
    }
}

TEST(ConfigIssues, StartUpNamesFileKeyAndLine) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    write_file(path, edited(kGood, {{"[tui]\n", "[tui]\nrefresh_ms = -1\n"}}));
    auto store = make_memory_store();
    std::vector<std::string> warnings;
    auto config = load_startup_config(path, *store, &warnings);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->tui.refresh_ms, 100u);
    EXPECT_EQ(warnings, std::vector<std::string>{path.string() +
                                                 ", line 7: `tui.refresh_ms`: -1 is out of range "
                                                 "0..=9223372036854775807"});
}
