// The DXtrade user name and password live in a credential store, never in config.toml.
#pragma once

#include "config/config.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brisklot {

// A store of secrets under one service name, by entry name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::string> load(const std::string& entry) = 0;
    virtual Status<> save(const std::string& entry, const std::string& secret) = 0;
};

// The process-wide store: the in-process one when BRISKLOT_KEYRING=memory, else the Secret
// Service through libsecret (service "brisklot").
CredentialStore& credential_store();

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service = "brisklot");
std::unique_ptr<CredentialStore> make_memory_store();

struct Credentials {
    std::string username;
    std::string password;
};

Result<Credentials> load_credentials();
Result<Credentials> load_credentials(CredentialStore& store);
Status<> store_credentials(const std::string& username, const std::string& password);
Status<> store_credentials(CredentialStore& store, const std::string& username,
                           const std::string& password);

// Start-up reading: the configuration at config_file_path(), or none when the path or the file
// fails (nothing is reported). A user name and password found in the file are taken out of the
// returned configuration always; when both are non-empty they are stored, and once stored the
// file is rewritten without them. When the password stays in the file (the store refused it, or
// the rewrite failed), `warning` gets a text saying so for the page.
std::optional<Config> load_startup_config(std::string* warning = nullptr);
std::optional<Config> load_startup_config(const std::filesystem::path& path, CredentialStore& store,
                                          std::string* warning = nullptr);

} // namespace brisklot
