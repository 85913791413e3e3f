// Credential stores: the Secret Service through libsecret (items carry the attributes
// service="brisklot" and account=<entry name>), and an in-process map for tests and the demo.
// Secret values are never logged, and buffers that held them are wiped before release.
#include "credentials.hpp"

#include "util/c_handle.hpp"
#include "util/debug_log.hpp"
#include "util/wipe.hpp"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <map>
#include <mutex>

namespace brisklot {

namespace {

// libsecret matches the schema name as well as the attributes, so renaming either would leave
// items saved earlier unfound. The entry with a null name ends the attribute list.
const SecretSchema* brisklot_schema() {
    static const SecretSchema schema = {
        "brisklot",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

using ErrorPtr = CHandle<GError, g_error_free>;
using SecretPtr = CHandle<gchar, secret_password_free>;

// Accepts null because a store call can report failure through its return value without setting an
// error.
std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? error->message
                                                         : "unknown secure storage error";
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::string service) : m_service(std::move(service)) {}

    Result<std::string> load(const std::string& entry) override {
        // Must start as null: GLib expects an empty error slot and fills it only on failure.
        GError* raw_error = nullptr;
        // The attributes are name and value pairs closed by nullptr, and the names must be those
        // of the schema. SecretPtr releases the result with secret_password_free, which clears the
        // memory first.
        SecretPtr secret(secret_password_lookup_sync(brisklot_schema(), nullptr, &raw_error,
                                                     "service", m_service.c_str(), "account",
                                                     entry.c_str(), nullptr));
        ErrorPtr error(raw_error);
        // Checked before the secret, since a failed lookup also returns null; null without an
        // error means that no item matches.
        if (error)
            return Err(error_text(error.get()));
        if (!secret)
            return Err("No matching entry found in secure storage");
        // The copy handed out is an ordinary string, so wiping it is up to the caller.
        return std::string(secret.get());
    }

    Status<> save(const std::string& entry, const std::string& secret) override {
        GError* raw_error = nullptr;
        std::string label = fmt::format("{} {}", m_service, entry);
        // An item with the same attributes is replaced, so saving again updates the entry. The
        // label is only what a keyring viewer shows, such as "brisklot username".
        gboolean stored = secret_password_store_sync(
            brisklot_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &raw_error, "service", m_service.c_str(), "account", entry.c_str(), nullptr);
        ErrorPtr error(raw_error);
        if (!stored || error)
            return Err(error_text(error.get()));
        return ok_unit();
    }

private:
    std::string m_service;
};

// Keeps entries only as long as the object lives; m_mutex guards the map, and load returns a copy
// made under the lock.
class MemoryStore final : public CredentialStore {
public:
    ~MemoryStore() override {
        for (auto& [entry, secret] : m_entries)
            wipe(secret);
    }

    Result<std::string> load(const std::string& entry) override {
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(entry);
        if (found == m_entries.end())
            return Err("No matching entry found in secure storage");
        return found->second;
    }

    Status<> save(const std::string& entry, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        auto& slot = m_entries[entry];
        // Wiped before the assignment, because a longer secret would make the string release its
        // old buffer with the old value in it, and a shorter one would leave the old tail behind.
        // For a new entry the slot is just empty.
        wipe(slot);
        slot = secret;
        return ok_unit();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
};

} // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service) {
    return std::make_unique<SecretServiceStore>(std::move(service));
}

std::unique_ptr<CredentialStore> make_memory_store() {
    return std::make_unique<MemoryStore>();
}

CredentialStore& credential_store() {
    // Chosen once, on the first call, and kept for the process: a later change of the variable has
    // no effect. The match is exact, so "Memory" or an unset variable gives the Secret Service.
    static const std::unique_ptr<CredentialStore> store = [] {
        const char* choice = std::getenv("BRISKLOT_KEYRING");
        if (choice != nullptr && std::strcmp(choice, "memory") == 0)
            return make_memory_store();
        return make_secret_service_store();
    }();
    return *store;
}

// Gives both values or neither: when the password cannot be loaded, the user name already in hand
// is wiped and only the error goes back.
Result<Credentials> load_credentials(CredentialStore& store) {
    auto username = store.load("username");
    if (!username)
        return Err(fmt::format("Failed to load username from keyring: {}", username.error()));
    auto password = store.load("password");
    if (!password) {
        wipe(*username);
        return Err(fmt::format("Failed to load password from keyring: {}", password.error()));
    }
    return Credentials{std::move(*username), std::move(*password)};
}

Result<Credentials> load_credentials() {
    return load_credentials(credential_store());
}

Status<> store_username(CredentialStore& store, const std::string& username) {
    if (auto saved = store.save("username", username); !saved)
        return Err(fmt::format("Failed to save username to keyring: {}", saved.error()));
    return ok_unit();
}

Status<> store_username(const std::string& username) {
    return store_username(credential_store(), username);
}

Status<> store_credentials(CredentialStore& store, const std::string& username,
                           const std::string& password) {
    // The user name goes first, and if that fails the password is not attempted. If the password
    // then fails, the new user name stays saved; calling again overwrites both.
    TRY(store_username(store, username));
    if (auto saved = store.save("password", password); !saved)
        return Err(fmt::format("Failed to save password to keyring: {}", saved.error()));
    return ok_unit();
}

Status<> store_credentials(const std::string& username, const std::string& password) {
    return store_credentials(credential_store(), username, password);
}

// Reads the file, takes the login out of the configuration, and moves it to `store` when it is
// complete. Trouble with the store or the rewrite becomes a warning and the configuration is still
// returned; only a failed load_config gives none.
std::optional<Config> load_startup_config(const std::filesystem::path& path, CredentialStore& store,
                                          std::vector<std::string>* warnings) {
    auto warn = [&](std::string text) {
        log("[config] {}", text);
        if (warnings)
            warnings->push_back(std::move(text));
    };
    std::vector<ConfigIssue> issues;
    auto loaded = load_config(path, &issues);
    if (!loaded) {
        // A missing file is the first start; anything else is the trader's to fix.
        std::error_code ec;
        if (std::filesystem::exists(path, ec))
            warn(std::move(loaded).error());
        return std::nullopt;
    }
    for (const auto& issue : issues)
        warn(describe_issue(path, issue));
    Config config = std::move(*loaded);

    std::optional<std::string> username = std::move(config.broker.username);
    std::optional<std::string> password = std::move(config.broker.password);
    // A moved-from optional still counts as set, so it is reset explicitly. From here on `config`
    // carries no login, which is what lets the rewrite below drop it from the file.
    config.broker.username.reset();
    config.broker.password.reset();

    // With only one of the two, or an empty one, nothing is stored and the file is not rewritten.
    if (username && password && !username->empty() && !password->empty()) {
        auto left_in_file = [&](const std::string& why) {
            warn(fmt::format("Password left in {}: {}", path.filename().string(), why));
        };
        // The store comes first and the file is rewritten only after it succeeds; the other way
        // round, a refusal by the store would lose the only copy of the password.
        if (auto stored = store_credentials(store, *username, *password); !stored) {
            left_in_file("the credential store refused it (" + stored.error() + ")");
        } else if (auto written = write_config_file(config, path, true); !written) {
            // Stored, but the file still holds it; the next start tries again.
            left_in_file("the file could not be rewritten (" + written.error() + ")");
        }
    }
    // Reached whether the move succeeded, failed or was skipped, so the local copies are cleared
    // on each of those paths.
    wipe(username);
    wipe(password);
    return config;
}

std::optional<Config> load_startup_config(std::vector<std::string>* warnings) {
    auto path = config_file_path();
    if (!path)
        return std::nullopt;
    return load_startup_config(*path, credential_store(), warnings);
}

} // namespace brisklot
