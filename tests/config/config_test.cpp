// config.toml: defaults, rejected files, the written form and its round trip, folders, and where
// the file lives.
#include "config/config.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

using namespace brisklot;
using namespace brisklot::testing_support;

namespace {

// Sets the optional keys of the broker, account, tui and theme but leaves username and password
// empty: they are not written to the file, so a config holding them would not compare equal after
// a round trip.
Config full_config() {
    Config config;
    config.broker.broker_type = "ibkr";
    config.broker.base_url = "https://trade.example.test/";
    config.broker.gateway_address = "127.0.0.1:4001";
    config.broker.client_id = -7;
    config.account.id = "DU123";
    config.account.allow_live = true;
    config.tui.refresh_ms = 250;
    config.tui.debug_log = "debug.log";
    config.theme = "midnight";
    // Covers bindings with both numbers, with an offset alone and with neither. "mystery_action"
    // is there because an action name is carried through as text, not checked against a list when
    // the file is read.
    config.hotkeys = {{"Ctrl+B", "limit_buy", 100.0, 0.01},
                      {"F9", "mystery_action", std::nullopt, -0.25},
                      {"Shift+X", "close_position", std::nullopt, std::nullopt}};
    return config;
}

} // namespace

// base_url is the one key a file must give. The optional keys stay empty rather than getting a
// made-up value, and live trading is off until the file turns it on.
TEST(ConfigParse, OnlyBaseUrlGivesEveryDefault) {
    auto config = parse_config("[broker]\nbase_url = \"https://dx.example.test\"\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->broker.broker_type, "dxtrade");
    EXPECT_EQ(config->broker.base_url, "https://dx.example.test");
    EXPECT_FALSE(config->broker.gateway_address);
    EXPECT_FALSE(config->broker.client_id);
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_FALSE(config->account.id);
    EXPECT_FALSE(config->account.allow_live);
    EXPECT_EQ(config->tui.refresh_ms, 100u);
    EXPECT_FALSE(config->tui.debug_log);
    EXPECT_FALSE(config->theme);
    // With no `hotkeys` key at all the default bindings are filled in; an empty array, tested
    // further down, means none.
    ASSERT_EQ(config->hotkeys.size(), 6u);
    EXPECT_EQ(config->hotkeys, default_hotkeys());
}

TEST(ConfigParse, DefaultHotkeysInOrder) {
    auto keys = default_hotkeys();
    // The fields are key, action, quantity and price offset. Comparing vectors checks the order
    // too, and the closing actions carry neither number.
    std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(keys, expected);
}

// Unknown names are placed at the root, inside known tables and as a table of their own, and none
// of them makes parse_config fail. The numbers sit on the edges of what is accepted: the smallest
// 32-bit client_id and the largest signed 64-bit refresh_ms.
TEST(ConfigParse, EveryKeyReadAndUnknownKeysIgnored) {
    auto config = parse_config(R"(
theme = "dark"
extra_root = 5

[broker]
broker_type = "ibkr"
base_url = "https://x.test"
gateway_address = "127.0.0.1:7497"
client_id = -2147483648
username = "trader"
password = "secret"
nickname = "ignored"

[account]
id = "ACC-1"
allow_live = true
colour = [1, 2]

[tui]
refresh_ms = 9223372036854775807
debug_log = "x.log"

[[hotkeys]]
key = "F1"
action = "market_buy"
quantity = 100
price_offset = 0.5

[unknown_table]
a = 1
)");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->theme, "dark");
    EXPECT_EQ(config->broker.broker_type, "ibkr");
    EXPECT_EQ(config->broker.gateway_address, "127.0.0.1:7497");
    EXPECT_EQ(config->broker.client_id, std::numeric_limits<std::int32_t>::min());
    // Credentials found in a file are read, although a save does not write them back.
    EXPECT_EQ(config->broker.username, "trader");
    EXPECT_EQ(config->broker.password, "secret");
    EXPECT_EQ(config->account.id, "ACC-1");
    EXPECT_TRUE(config->account.allow_live);
    EXPECT_EQ(config->tui.refresh_ms, 9223372036854775807ull);
    EXPECT_EQ(config->tui.debug_log, "x.log");
    // An integer quantity is read as a number.
    std::vector<HotkeyBinding> expected = {{"F1", "market_buy", 100.0, 0.5}};
    EXPECT_EQ(config->hotkeys, expected);
}

TEST(ConfigParse, EmptyHotkeysArrayMeansNoBindings) {
    // `hotkeys` stands above [broker] on purpose. Below that header TOML would read it as
    // `broker.hotkeys`, and the default bindings would come back.
    auto config = parse_config("hotkeys = []\n[broker]\nbase_url = \"u\"\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->hotkeys.empty());
}

// Each text is refused as a whole: parse_config returns an error instead of a config with gaps
// filled in.
TEST(ConfigParse, RejectedFiles) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The smallest file that is accepted, so the line a case adds is the sole reason for its
    // failure. Tables are added after it, but root keys such as `tui = 3` go in front, where they
    // are not taken for keys of [broker].
    const std::string base = "[broker]\nbase_url = \"u\"\n";
    // Integer limits are tried one step outside: 2147483648 and -2147483649 for a 32-bit
    // client_id. A refresh of 100.0 is refused because a float is not converted to an integer,
    // though a whole number is fine where a float is wanted. `inf` is a valid TOML float, so the
    // refusal comes from the limit's own check. The byte string is given a length because it
    // contains a zero byte, where a plain C string would end.
    const std::vector<Case> cases = {
        {"empty file", ""},
        {"no broker table", "[account]\nid = \"a\"\n"},
        {"no base_url even for ibkr", "[broker]\nbroker_type = \"ibkr\"\n"},
        {"broker_type upper case", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n"},
        {"broker_type unknown", "[broker]\nbroker_type = \"other\"\nbase_url = \"u\"\n"},
        {"broker not a table", "broker = \"x\"\n"},
        {"base_url not a string", "[broker]\nbase_url = 5\n"},
        {"client_id a string", "[broker]\nbase_url = \"u\"\nclient_id = \"7\"\n"},
        {"client_id above 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n"},
        {"client_id below 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n"},
        {"username not a string", "[broker]\nbase_url = \"u\"\nusername = 1\n"},
        {"allow_live a string", base + "[account]\nallow_live = \"yes\"\n"},
        {"account id a number", base + "[account]\nid = 5\n"},
        {"refresh_ms a float", base + "[tui]\nrefresh_ms = 100.0\n"},
        {"refresh_ms negative", base + "[tui]\nrefresh_ms = -1\n"},
        {"refresh_ms above 64 bits", base + "[tui]\nrefresh_ms = 18446744073709551615\n"},
        {"tui not a table", "tui = 3\n" + base},
        {"theme a number", "theme = 3\n" + base},
        {"hotkeys a table", base + "[hotkeys]\nkey = \"F1\"\n"},
        {"hotkeys array of numbers", "hotkeys = [1, 2]\n" + base},
        {"binding without action", base + "[[hotkeys]]\nkey = \"F1\"\n"},
        {"binding without key", base + "[[hotkeys]]\naction = \"limit_buy\"\n"},
        {"quantity a string",
         base + "[[hotkeys]]\nkey = \"F1\"\naction = \"a\"\nquantity = \"1\"\n"},
        {"price_offset a bool",
         base + "[[hotkeys]]\nkey = \"F1\"\naction = \"a\"\nprice_offset = true\n"},
        {"syntax error", "[broker\nbase_url = \"u\"\n"},
        {"duplicate key", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n"},
        {"random bytes", std::string("\x01\xff\x7f[[=\"\x00\x13", 10)},
        {"risk not a table", "risk = 3\n" + base},
        {"risk limit a string", base + "[risk]\nmax_order_shares = \"100\"\n"},
        {"risk limit negative", base + "[risk]\nmax_daily_loss = -5\n"},
        {"risk limit not finite", base + "[risk]\nmax_order_notional = inf\n"},
        {"pending not a table", base + "[risk]\npending = 1\n"},
        {"pending day a number", base + "[risk.pending]\nrequested_on = 20261215\n"},
    };
    for (const auto& c : cases) {
        auto config = parse_config(c.text);
        EXPECT_FALSE(config) << c.name;
        // The error text exists only when there is no config, so it is read under this check; a
        // case that wrongly parses is reported once and the loop goes on.
        if (!config) {
            EXPECT_FALSE(config.error().empty()) << c.name;
        }
    }
}

// An error must lead the user to the spot: a missing key is given by its name, a refused value is
// quoted as it was written.
TEST(ConfigParse, ErrorsNameTheProblem) {
    auto missing = parse_config("[broker]\nbroker_type = \"ibkr\"\n");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("base_url"), std::string::npos) << missing.error();
    auto action = parse_config("[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"F1\"\n");
    ASSERT_FALSE(action);
    EXPECT_NE(action.error().find("action"), std::string::npos) << action.error();
    auto type = parse_config("[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n");
    ASSERT_FALSE(type);
    EXPECT_NE(type.error().find("IBKR"), std::string::npos) << type.error();
}

// Three kinds of failure have their own opening words: no such file, a file that cannot be read as
// text, and text that is not TOML.
TEST(ConfigLoad, ErrorTexts) {
    ScratchDir dir;
    auto missing = dir / "nope.toml";
    auto result = load_config(missing);
    ASSERT_FALSE(result);
    // The path appears twice, as what was looked for and as where the example should be copied to.
    EXPECT_EQ(result.error(), "Config file not found: " + missing.string() +
                                  ". Copy config.example.toml to " + missing.string());

    auto broken = dir / "broken.toml";
    write_file(broken, "[broker\nbroker_type = \"ibkr\"\n");
    result = load_config(broken);
    ASSERT_FALSE(result);
    // `rfind` with position 0 can match only at the very start, so this is a test for a prefix.
    // The rest of the message, the detailed cause, is left open.
    EXPECT_EQ(result.error().rfind("Failed to parse " + broken.string() + ": ", 0), 0u)
        << result.error();

    auto latin1 = dir / "latin1.toml";
    // A lone 0xE9 byte followed by a quote is not valid UTF-8. That counts as a failure to read,
    // before any parsing.
    write_file(latin1, "theme = \"caf\xe9\"\n[broker]\nbase_url = \"u\"\n");
    result = load_config(latin1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Failed to read " + latin1.string() + ": ", 0), 0u)
        << result.error();

    auto folder = dir / "folder.toml";
    // Something does exist at this path, so the answer is a read failure and not "not found".
    std::filesystem::create_directories(folder);
    result = load_config(folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Failed to read " + folder.string() + ": ", 0), 0u)
        << result.error();
}

// The counterpart of the Latin-1 case: two-byte and four-byte sequences come through with their
// bytes unchanged.
TEST(ConfigLoad, Utf8TextLoads) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    write_file(path, "theme = \"caf\xc3\xa9 \xf0\x9f\x93\x88\"\n[broker]\nbase_url = \"u\"\n");
    auto config = load_config(path);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->theme, "caf\xc3\xa9 \xf0\x9f\x93\x88");
}

TEST(ConfigWrite, WrittenFormKeepsOrderAndOmitsAbsentKeys) {
    Config config;
    config.broker.base_url = "https://dx.example.test";
    // Set so that there is something to leave out. The checks below look for the key names and for
    // the password itself anywhere in the text.
    config.broker.username = "trader";
    config.broker.password = "hunter2";
    auto text = serialize_config(config);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find("username"), std::string::npos);
    EXPECT_EQ(text->find("password"), std::string::npos);
    EXPECT_EQ(text->find("hunter2"), std::string::npos);
    // Empty optionals have to vanish altogether, as TOML has no null to write for them.
    // `price_offset` is searched for with nothing after the equals sign, because the default sell
    // bindings do write a real one.
    for (const char* absent :
         {"gateway_address", "client_id", "id =", "debug_log", "theme", "price_offset = \n"})
        EXPECT_EQ(text->find(absent), std::string::npos) << absent << "\n" << *text;
    // Tables and keys in their fixed order; defaults written out.
    std::vector<std::string> order = {
        "[broker]", "broker_type = \"dxtrade\"", "base_url",   "[account]", "allow_live = false",
        "[tui]",    "refresh_ms = 100",          "[[hotkeys]]"};
    // The place of the last match. Each search begins there, so a piece that occurs only earlier
    // in the text is not found and the order is proved in one pass.
    std::size_t at = 0;
    for (const auto& piece : order) {
        std::size_t found = text->find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << *text;
        at = found;
    }

    auto full = serialize_config(full_config());
    ASSERT_TRUE(full);
    // The theme is a root key and has to come before the first table header, or it would belong to
    // that table.
    EXPECT_EQ(full->rfind("theme = \"midnight\"\n", 0), 0u) << *full;
    std::size_t broker = full->find("[broker]");
    EXPECT_LT(full->find("broker_type"), full->find("base_url"));
    EXPECT_LT(full->find("base_url"), full->find("gateway_address"));
    EXPECT_LT(full->find("gateway_address"), full->find("client_id"));
    EXPECT_LT(broker, full->find("[account]"));
    // Searched with its value, since a bare `id` would already match inside `client_id`.
    EXPECT_LT(full->find("id = \"DU123\""), full->find("allow_live"));
    // A whole number keeps its decimal point, so the quantity is still a float in the file.
    EXPECT_NE(full->find("quantity = 100.0"), std::string::npos) << *full;
}

// Each config is written to a new file, loaded and compared as a whole, so a field that the writer
// or the reader forgets shows up as a difference.
TEST(ConfigWrite, RoundTrips) {
    std::vector<Config> configs;
    configs.push_back(full_config());
    Config minimal;
    minimal.broker.base_url = "u";
    configs.push_back(minimal);
    Config empty_keys = full_config();
    // An empty list has to be written explicitly. If the key were simply left out, loading would
    // bring the default bindings back.
    empty_keys.hotkeys.clear();
    configs.push_back(empty_keys);
    Config awkward = full_config();
    // Quotes, backslashes, line breaks, tabs and a control character all need escaping in a TOML
    // string; the accented letter has to survive as UTF-8.
    awkward.theme = "quote \" back \\ newline \n tab \t ctrl \x01 \xc3\xa9";
    awkward.broker.base_url = "'single' \"\"\" '''";
    // The largest value that can be written, since TOML integers are signed 64-bit. One more is
    // the failure tested below.
    awkward.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Very small and very large numbers need enough digits or an exponent to come back equal.
    // Empty strings must stay present as keys, because a binding without key or action is refused.
    awkward.hotkeys = {{"Shift+\"", "limit_buy", 1e-7, 1e300}, {"", "", 0.0, -0.0}};
    configs.push_back(awkward);
    Config no_theme_no_keys;
    no_theme_no_keys.broker.base_url = "u";
    no_theme_no_keys.hotkeys.clear();
    configs.push_back(no_theme_no_keys);
    Config limits = full_config();
    limits.risk.active = {500, 100, std::nullopt, 250.5};
    configs.push_back(limits);
    Config pending = no_theme_no_keys;
    // Active and pending limits differ in which fields are set, so mixing up [risk] and
    // [risk.pending], or filling a gap in one from the other, breaks the comparison.
    pending.risk.active.max_daily_loss = 500;
    pending.risk.pending = RiskLimits{std::nullopt, 100, 20000, std::nullopt};
    pending.risk.requested_on = "2026-12-15";
    configs.push_back(pending);

    ScratchDir dir;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        auto path = dir / ("config" + std::to_string(i) + ".toml");
        auto written = write_config_file(configs[i], path);
        ASSERT_TRUE(written) << written.error();
        auto loaded = load_config(path);
        ASSERT_TRUE(loaded) << i << ": " << loaded.error() << "\n" << read_file(path);
        EXPECT_EQ(*loaded, configs[i]) << i << "\n" << read_file(path);
    }
}

// Saving with credentials in memory succeeds but leaves them out silently, so the loaded config
// has none. Code that needs them after a restart cannot rely on this file.
TEST(ConfigWrite, SecretsAreNeverWrittenAndReadBackAbsent) {
    ScratchDir dir;
    Config config = full_config();
    config.broker.username = "trader";
    config.broker.password = "hunter2";
    auto path = dir / "config.toml";
    ASSERT_TRUE(write_config_file(config, path));
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->broker.username);
    EXPECT_FALSE(loaded->broker.password);
}

TEST(ConfigWrite, RefreshAboveSigned64BitsFailsToSerialize) {
    ScratchDir dir;
    Config config;
    config.broker.base_url = "u";
    // 9223372036854775807 + 1 fits the unsigned field but not a signed TOML integer. It is refused
    // rather than wrapped round to a negative number.
    config.tui.refresh_ms =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    auto path = dir / "config.toml";
    auto written = write_config_file(config, path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("Failed to serialize config: ", 0), 0u) << written.error();
    // The failure comes before anything is put at the target path, so no empty or partial file is
    // left there.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ConfigWrite, CreatesMissingFoldersAndReplacesAtomically) {
    ScratchDir dir;
    // None of these three folders exists yet, so the save has to make the whole chain.
    auto path = dir / "a/b/brisklot/config.toml";
    Config config;
    config.broker.base_url = "first";
    ASSERT_TRUE(write_config_file(config, path));
    ASSERT_TRUE(std::filesystem::exists(path));

    // The folders made here and the file are the user's alone, even where the file was
    // readable by others before; no temporary file is left beside it.
    auto mode = [](const std::filesystem::path& p) {
        // Zeroed first, so a failed stat gives mode 0 and not a random value. The mask drops the
        // file type bits and keeps the permissions.
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode(dir / "a"), 0700u);
    EXPECT_EQ(mode(path.parent_path()), 0700u);
    EXPECT_EQ(mode(path), 0600u);
    // Opens the file to other readers, so that the next save has to bring back 0600 and not carry
    // the old mode over.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    config.broker.base_url = "second";
    ASSERT_TRUE(write_config_file(config, path));
    EXPECT_EQ(load_config(path)->broker.base_url, "second");
    EXPECT_EQ(mode(path), 0600u);
    // Counts whatever lies in the folder after two saves. One entry means that neither a temporary
    // file nor a backup stayed behind.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ConfigWrite, FolderAndWriteFailures) {
    ScratchDir dir;
    // A plain file where a folder is needed makes creating the folder below it fail. The message
    // names the folder, not the config file.
    write_file(dir / "blocker", "not a folder");
    Config config;
    config.broker.base_url = "u";
    auto folder = dir / "blocker/brisklot";
    auto result = write_config_file(config, folder / "config.toml");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().rfind("Failed to create config directory " + folder.string() + ": ", 0), 0u)
        << result.error();

    auto occupied = dir / "occupied.toml";
    // The target is itself a folder, and not an empty one, so it can be neither overwritten as a
    // file nor removed as an empty folder.
    std::filesystem::create_directories(occupied / "inside");
    result = write_config_file(config, occupied);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Failed to write " + occupied.string() + ": ", 0), 0u)
        << result.error();
}

TEST(ConfigPath, EnvironmentOrder) {
    struct Case {
        // No value means the variable is unset, an empty string means it is set to nothing. Both
        // are passed over in the same way.
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> expected; // none: the error
    };
    // The order is APPDATA, then XDG_CONFIG_HOME, then HOME, and the first one with text wins.
    // HOME alone gets `.config` put in between: `/home/u` gives
    // `/home/u/.config/brisklot/config.toml`.
    const std::vector<Case> cases = {
        {"/ad", "/xdg", "/home/u", "/ad/brisklot/config.toml"},
        {"", "/xdg", "/home/u", "/xdg/brisklot/config.toml"},
        {std::nullopt, "/xdg", "/home/u", "/xdg/brisklot/config.toml"},
        {std::nullopt, "", "/home/u", "/home/u/.config/brisklot/config.toml"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/brisklot/config.toml"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // All three are set in each round, even to nothing, or values from the machine running the
        // test would decide the result.
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto path = config_file_path();
        if (c.expected) {
            ASSERT_TRUE(path) << *c.expected;
            EXPECT_EQ(path->string(), *c.expected);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), "Cannot determine APPDATA directory");
        }
    }
}

TEST(ConfigPath, WriteWithoutPathUsesConfigFolder) {
    ScratchDir dir;
    // Without this the save below, which is given no path, would go to the real config folder of
    // whoever runs the test.
    ScopedEnv appdata("APPDATA", dir.path().string());
    Config config;
    config.broker.base_url = "u";
    ASSERT_TRUE(write_config_file(config));
    EXPECT_TRUE(std::filesystem::exists(dir / "brisklot/config.toml"));

    // All three sources have to go. With HOME still set the save would find a folder and succeed.
    ScopedEnv no_appdata("APPDATA", std::nullopt);
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    // The error from looking up the path is passed on as it is, with no prefix about writing.
    auto failed = write_config_file(config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cannot determine APPDATA directory");
}

// Ties the example file to the code: a change to the default bindings must leave both giving the
// same list, and the example must not carry a username or password.
TEST(ConfigExample, ExampleFileLoadsWithTheDefaultHotkeys) {
    // Found from the test data folder, two levels up, so it does not depend on the directory the
    // test is started in.
    auto example = std::filesystem::path(BRISKLOT_TEST_DATA) / "../../config.example.toml";
    auto config = load_config(example);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->broker.broker_type, "dxtrade");
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_EQ(config->hotkeys, default_hotkeys());
}
