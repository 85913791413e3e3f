// The Secret Service store against a real gnome-keyring. Run through with-keyring.sh, which
// gives this process a private D-Bus session with an unlocked keyring.
#include "platform/credentials.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace brisklot;

namespace {

// Each test uses its own service name, so entries never leak from one test into another.
std::unique_ptr<CredentialStore> store_for(const char* test) {
    return make_secret_service_store(std::string("brisklot-test-") + test);
}

} // namespace

TEST(SecretService, RunsInsidePrivateSession) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run this test through tests/config/with-keyring.sh";
}

TEST(SecretService, StoresAndReadsBothEntries) {
    auto store = store_for("both");
    auto stored = store_credentials(*store, "trader", "p\xc3\xa4ss w0rd!");
    ASSERT_TRUE(stored) << stored.error();
    auto loaded = load_credentials(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "trader");
    EXPECT_EQ(loaded->password, "p\xc3\xa4ss w0rd!");

    // A second save replaces the first rather than adding an entry.
    ASSERT_TRUE(store_credentials(*store, "trader2", "second"));
    loaded = load_credentials(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "trader2");
    EXPECT_EQ(loaded->password, "second");
}

TEST(SecretService, EmptyValuesReadBackEmpty) {
    auto store = store_for("empty");
    auto stored = store_credentials(*store, "", "");
    ASSERT_TRUE(stored) << stored.error();
    auto loaded = load_credentials(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "");
    EXPECT_EQ(loaded->password, "");
}

TEST(SecretService, MissingEntries) {
    auto store = store_for("missing");
    auto loaded = load_credentials(*store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "Failed to load username from keyring: No matching entry found in secure storage");

    ASSERT_TRUE(store->save("username", "trader"));
    loaded = load_credentials(*store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST(SecretService, ServicesAreSeparate) {
    auto first = store_for("sep-a");
    auto second = store_for("sep-b");
    ASSERT_TRUE(first->save("username", "a"));
    EXPECT_FALSE(second->load("username"));
    EXPECT_EQ(*first->load("username"), "a");
}

TEST(SecretService, DefaultStoreUsesServiceBrisklot) {
    // The process-wide store (BRISKLOT_KEYRING unset) writes under service "brisklot".
    ASSERT_EQ(std::getenv("BRISKLOT_KEYRING"), nullptr);
    ASSERT_TRUE(store_credentials("trader", "pw"));
    auto direct = make_secret_service_store("brisklot");
    auto loaded = load_credentials(*direct);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->username, "trader");
    EXPECT_EQ(loaded->password, "pw");
}
