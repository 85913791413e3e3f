// config.toml as a hurried trader leaves it: a byte-order mark, CRLF lines, values the host cannot
// read, saves one after another, and what is planted beside the file. A save edits only the keys
// it changes and never writes anywhere but the file itself.
#include "config/config.hpp"
#include "platform/credentials.hpp"
#include "test_support.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::testing_support;

namespace {

using Edits = std::vector<std::pair<std::string, std::string>>;

std::string edited(std::string text, const Edits& edits) {
    for (const auto& [from, to] : edits)
        text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string kBom = "\xEF\xBB\xBF";

struct SaveCase {
    const char* name;
    std::string text;
    std::function<void(Config&)> change;
    Edits edits;
};

// Saves the file with one change twice; only that value's text may differ afterwards, no
// backup is needed, and the second identical save leaves the file as the first one did.
void expect_edited_in_place(const SaveCase& c) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    write_file(path, c.text);
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    Config config = *loaded;
    c.change(config);
    ASSERT_TRUE(write_config_file(config, path)) << c.name;
    const std::string once = read_file(path);
    EXPECT_EQ(once, edited(c.text, c.edits)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.bak")) << c.name;
    ASSERT_TRUE(write_config_file(config, path)) << c.name;
    EXPECT_EQ(read_file(path), once) << c.name << ": the second save";
}

const std::string kBody = "[broker]\nbase_url = \"https://dx.test\" # demo\n[tui]\n"
                          "refresh_ms = 100\n";

} // namespace

TEST(ConfigSaveAttack, HandEditedFilesKeepEveryOtherByte) {
    const std::vector<SaveCase> cases = {
        {"byte-order mark, a key of a later table",
         kBom + "# mine\n" + kBody,
         [](Config& c) { c.tui.refresh_ms = 250; },
         {{"refresh_ms = 100", "refresh_ms = 250"}}},
        {"CRLF lines",
         "theme = \"dark\"\r\n[broker]\r\nbase_url = \"https://dx.test\" # demo\r\n",
         [](Config& c) { c.broker.base_url = "https://live.test"; },
         {{"\"https://dx.test\"", "\"https://live.test\""}}},
        {"unreadable value beside the changed key",
         kBody + "debug_log = 7 # later\n",
         [](Config& c) { c.tui.refresh_ms = 250; },
         {{"refresh_ms = 100", "refresh_ms = 250"}}},
        {"literal string and no blanks",
         "theme='dark'\n" + kBody,
         [](Config& c) { c.theme = "light"; },
         {{"'dark'", "\"light\""}}},
        {"multi-line string value",
         "[broker]\nbase_url = \"\"\"\nhttps://dx.test\"\"\"\n# end\n",
         [](Config& c) { c.broker.base_url = "https://live.test"; },
         {{"\"\"\"\nhttps://dx.test\"\"\"", "\"https://live.test\""}}},
    };
    for (const auto& c : cases)
        expect_edited_in_place(c);
}

// On the first line of a file that begins with a byte-order mark the edit lands on the value, not
// one character early (which would rewrite the whole file, its comments and the mark lost).
TEST(ConfigSaveAttack, ByteOrderMarkFirstLineKeyIsEditedInPlace) {
    expect_edited_in_place({"byte-order mark, the first line's key",
                            kBom + "theme = \"dark\" # mine\n" + kBody,
                            [](Config& c) { c.theme = "light"; },
                            {{"\"dark\"", "\"light\""}}});
}

// A save that must write the whole file keeps the old one as config.toml.bak; whatever was planted
// at that name, no other file of the trader is written.
// A link planted at config.toml.bak is replaced, never written through.
TEST(ConfigSaveAttack, PlantedBackupNameWritesNoOtherFile) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    const std::string not_toml = "[broker\nbase_url = \"u\"\n";
    write_file(path, not_toml);
    write_file(dir / "victim.txt", "precious\n");
    std::filesystem::create_symlink(dir / "victim.txt", dir / "config.toml.bak");
    Config config;
    config.broker.base_url = "https://dx.test";
    (void)write_config_file(config, path);
    EXPECT_EQ(read_file(dir / "victim.txt"), "precious\n");
}

// A password the trader left in a line the reader cannot take is never repeated in what start-up
// says about the file (standard error, get_warnings and the message log show it).
TEST(ConfigSaveAttack, UnreadablePasswordLineIsNeverQuoted) {
    const std::string secret = "hunter2secret";
    for (const char* line : {
             "password = hunter2secret",
             "password = \"hunter2secret",
             "password = 'hunter2secret",
             "password = \"hunter2\\qsecret\"",
             "password = truehunter2secret",
             "password = 123hunter2secret",
             "password = \"hunter2secret\" x",
             "password = [hunter2secret]",
             "hunter2secret",
         }) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path,
                   std::string("[broker]\nbase_url = \"u\"\nusername = \"me\"\n") + line + "\n");
        auto store = make_memory_store();
        std::vector<std::string> warnings;
        testing::internal::CaptureStderr();
        (void)load_startup_config(path, *store, &warnings);
        const std::string err = testing::internal::GetCapturedStderr();
        for (const auto& w : warnings)
            EXPECT_EQ(w.find("hunter2"), std::string::npos) << line << " -> " << w;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << line << " -> " << err;
    }
}

// A hand edit that breaks the file (a key written twice) in a file that still holds the password:
// start-up cannot move it, and the trader then saves the Settings. Once that save and the next
// start-up are done, no file beside config.toml may hold the password: start-up no longer sees it
// and never says that it was left.
// The broken file is kept as config.toml.bak without its credential lines: start-up never looks
// there, so a password kept in it would stay on disk without a word.
TEST(ConfigSaveAttack, SaveAfterABrokenEditLeavesNoPasswordBehind) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    write_file(path, "[broker]\nbase_url = \"u\"\nusername = \"me\"\npassword = \"hunter2secret\"\n"
                     "base_url = \"twice\"\n");
    auto store = make_memory_store();
    std::vector<std::string> warnings;
    EXPECT_FALSE(load_startup_config(path, *store, &warnings));
    // What save_config writes when start-up read no configuration.
    Config next;
    next.broker.base_url = "https://dx.test";
    ASSERT_TRUE(write_config_file(next, path));
    warnings.clear();
    ASSERT_TRUE(load_startup_config(path, *store, &warnings));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(read_file(entry.path()).find("hunter2secret"), std::string::npos)
            << entry.path().filename()
            << " still holds the password; start-up said: " << testing::PrintToString(warnings);
}

// A hotkey entry whose quantity or offset key is misspelt is not bound: bound without it, the key
// would trade the order bar's quantity (or at no offset), a size the trader never chose.
TEST(ConfigSaveAttack, HotkeyWithAMisspeltFieldIsNotBound) {
    for (const char* field : {"qty = 500.0", "Quantity = 500.0", "price_ofset = 0.05"}) {
        auto read = read_config_text(std::string("[broker]\nbase_url = \"u\"\n[[hotkeys]]\n"
                                                 "key = \"F2\"\naction = \"limit_sell\"\n") +
                                     field + "\n");
        ASSERT_TRUE(read) << field;
        for (const auto& binding : read->config.hotkeys)
            EXPECT_NE(binding.key, "F2")
                << field << ": bound with quantity " << binding.quantity.value_or(-1) << ", offset "
                << binding.price_offset.value_or(-1);
    }
}
