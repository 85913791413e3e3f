// Credential texts over the in-process store, and the start-up move of secrets out of
// config.toml.
#include "platform/credentials.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace brisklot;
using namespace brisklot::testing_support;

namespace {

// A memory store that refuses to save the named entries.
class RefusingStore final : public CredentialStore {
public:
    // Refusals match the exact entry name passed to save. An empty set refuses nothing, which
    // leaves a memory store that counts its saves.
    explicit RefusingStore(std::set<std::string> refused) : m_refused(std::move(refused)) {}
    Result<std::string> load(const std::string& entry) override { return m_inner->load(entry); }
    Status<> save(const std::string& entry, const std::string& secret) override {
        // Counted before the refusal check, so a refused attempt counts as well. A test can then
        // tell an entry that was tried and refused from one that was not tried.
        ++saves;
        if (m_refused.count(entry) != 0)
            return Err("the store is locked");
        return m_inner->save(entry, secret);
    }
    int saves = 0;

private:
    std::set<std::string> m_refused;
    std::unique_ptr<CredentialStore> m_inner = make_memory_store();
};

// The two secrets stand on lines of their own, so a test can build the expected rewrite by cutting
// exactly two lines. The password occurs once here, so finding its text later means that it stayed
// behind or got out.
const std::string kSecretsFile = R"(theme = "dark"
stray = 1

[broker]
base_url = "https://dx.example.test"
username = "trader"
password = "hunter2"
nickname = "kept by the rewrite"

[account]
allow_live = true
)";

} // namespace

TEST(Credentials, MemoryStoreRoundTripIncludingEmptyValues) {
    auto store = make_memory_store();
    ASSERT_TRUE(store_credentials(*store, "trader", "pw"));
    auto loaded = load_credentials(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "trader");
    EXPECT_EQ(loaded->password, "pw");

    // Saving over the earlier pair must replace it, and an empty string is a stored value, not a
    // missing entry: the load succeeds and returns "".
    ASSERT_TRUE(store_credentials(*store, "", ""));
    loaded = load_credentials(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "");
    EXPECT_EQ(loaded->password, "");
}

TEST(Credentials, MissingEntriesNameWhichOne) {
    auto store = make_memory_store();
    auto loaded = load_credentials(*store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "Failed to load username from keyring: No matching entry found in secure storage");

    // With both entries missing the error names the username, which is looked up first. Saving
    // that entry under its raw name lets the load get past it and fail on the password instead.
    ASSERT_TRUE(store->save("username", "trader"));
    loaded = load_credentials(*store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST(Credentials, StoringStopsAtTheFirstFailure) {
    RefusingStore no_username({"username"});
    auto stored = store_credentials(no_username, "trader", "pw");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Failed to save username to keyring: the store is locked");
    EXPECT_EQ(no_username.saves, 1); // the password was not tried

    RefusingStore no_password({"password"});
    stored = store_credentials(no_password, "trader", "pw");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Failed to save password to keyring: the store is locked");
}

TEST(StartupConfig, MovesBothSecretsIntoTheStoreAndRewritesTheFile) {
    ScratchDir dir;
    auto path = dir / "brisklot/config.toml";
    write_file(path, kSecretsFile);
    auto store = make_memory_store();

    // The returned configuration carries neither secret, even though both were in the file, so the
    // caller has to get them from the store. Other settings, such as allow_live, come through.
    auto config = load_startup_config(path, *store);
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_TRUE(config->account.allow_live);

    auto stored = load_credentials(*store);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->username, "trader");
    EXPECT_EQ(stored->password, "hunter2");

    // Only the two secret lines leave the file; unknown keys and the layout stay.
    std::string expected = kSecretsFile;
    // Both patterns take their newline with them, so no blank line remains. A pattern that is not
    // in the text would make erase throw out_of_range, so these must match kSecretsFile character
    // for character.
    for (const char* line : {"username = \"trader\"\n", "password = \"hunter2\"\n"})
        expected.erase(expected.find(line), std::string(line).size());
    EXPECT_EQ(read_file(path), expected);
    // Reading the rewritten file without the move gives an equal configuration, so the rewrite is
    // still valid TOML and lost no known setting.
    auto reloaded = load_config(path);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, *config);
}

TEST(StartupConfig, IncompleteSecretsAreDroppedFromMemoryOnly) {
    // Each text lacks one half of the pair: an empty password, an empty username, no password
    // line, no username line. Empty counts like absent, so there is no pair to move.
    const std::vector<std::string> files = {
        "[broker]\nbase_url = \"u\"\nusername = \"trader\"\npassword = \"\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
        "[broker]\nbase_url = \"u\"\nusername = \"trader\"\n",
        "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
    };
    for (const auto& original : files) {
        ScratchDir dir;
        auto path = dir / "config.toml";
        write_file(path, original);
        // Nothing is refused, so a save would succeed and be counted. A count of zero therefore
        // shows that no save was tried.
        RefusingStore store({});
        auto config = load_startup_config(path, store);
        ASSERT_TRUE(config) << original;
        EXPECT_FALSE(config->broker.username) << original;
        EXPECT_FALSE(config->broker.password) << original;
        EXPECT_EQ(store.saves, 0) << original;
        EXPECT_EQ(read_file(path), original);
    }
}

TEST(StartupConfig, FailedStoreLeavesTheFileForTheNextStart) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    write_file(path, kSecretsFile);
    RefusingStore store({"password"});
    std::vector<std::string> warnings;
    auto config = load_startup_config(path, store, &warnings);
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    EXPECT_EQ(read_file(path), kSecretsFile);
    // The trader is told, and no warning holds the secret itself.
    ASSERT_FALSE(warnings.empty());
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    // The reason in brackets after it is left open. Looking at back() allows other warnings before
    // this one.
    EXPECT_EQ(
        warnings.back().rfind("Password left in config.toml: the credential store refused it (", 0),
        0u)
        << warnings.back();
    for (const auto& warning : warnings)
        EXPECT_EQ(warning.find("hunter2"), std::string::npos) << warning;

    // Moved, nothing to say about the password.
    auto store_ok = make_memory_store();
    std::vector<std::string> after;
    // The file still holds both secrets, so a second start with a store that accepts them
    // completes the move. The check below looks for the word Password alone, so other warnings may
    // remain.
    ASSERT_TRUE(load_startup_config(path, *store_ok, &after));
    for (const auto& warning : after)
        EXPECT_EQ(warning.find("Password"), std::string::npos) << warning;
}

// Stored, but a layout the move cannot edit in place (an inline table): the file stays as it is
// and no copy of it holding the password is made.
TEST(StartupConfig, FileThatCannotBeEditedKeepsItsSecretsAndMakesNoCopy) {
    ScratchDir dir;
    auto path = dir / "config.toml";
    const std::string inline_table =
        "broker = { base_url = \"u\", username = \"trader\", password = \"hunter2\" }\n";
    write_file(path, inline_table);
    auto store = make_memory_store();
    std::vector<std::string> warnings;
    ASSERT_TRUE(load_startup_config(path, *store, &warnings));
    // The store got the password although the file kept it, so a failed rewrite does not undo the
    // save.
    EXPECT_EQ(load_credentials(*store)->password, "hunter2");
    EXPECT_EQ(read_file(path), inline_table);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1); // config.toml alone
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Password left in config.toml: the file could not be rewritten", 0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[0].find("hunter2"), std::string::npos) << warnings[0];
}

TEST(StartupConfig, MissingOrBrokenFileGivesNoConfiguration) {
    ScratchDir dir;
    auto store = make_memory_store();
    EXPECT_FALSE(load_startup_config(dir / "missing.toml", *store));
    auto broken = dir / "broken.toml";
    write_file(broken, "[broker\nusername = \"a\"\npassword = \"b\"\n");
    std::vector<std::string> warnings;
    EXPECT_FALSE(load_startup_config(broken, *store, &warnings));
    // The broken text has username and password lines after the bad header. Nothing is picked out
    // of a file that fails to parse, so not even the username reaches the store.
    EXPECT_FALSE(store->load("username"));
    // Not TOML: said with its line, and the file stays for the trader to fix.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to parse " + broken.string() + ": ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("line 1"), std::string::npos) << warnings[0];
}

// The process-wide path: APPDATA for the file and BRISKLOT_KEYRING=memory for the store. The
// store is chosen once per process, so this is the only test that touches it.
TEST(StartupConfig, ProcessWideStoreAndPath) {
    ScratchDir dir;
    ScopedEnv keyring("BRISKLOT_KEYRING", "memory");
    ScopedEnv appdata("APPDATA", dir.path().string());
    // Both variables have to be in place before this first call without arguments. The directory
    // is still empty, so there is no file to load.
    EXPECT_FALSE(load_startup_config());

    auto path = dir / "brisklot/config.toml";
    write_file(path, kSecretsFile);
    auto config = load_startup_config();
    ASSERT_TRUE(config);
    auto stored = load_credentials();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->username, "trader");
    EXPECT_EQ(stored->password, "hunter2");
    EXPECT_EQ(read_file(path).find("hunter2"), std::string::npos);

    ASSERT_TRUE(store_credentials("other", ""));
    stored = load_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->username, "other");
    EXPECT_EQ(stored->password, "");
}
