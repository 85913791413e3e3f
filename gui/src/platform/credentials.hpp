// The DXtrade user name and password live in a credential store, never in config.toml.
#pragma once

#include "config/config.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// The user name alone; the stored password stays.
Status<> store_username(const std::string& username);
Status<> store_username(CredentialStore& store, const std::string& username);

// Start-up reading: the configuration at config_file_path(), or none when the path fails, the
// file is missing or it is not TOML. Each value the file gets wrong is named (file, key, line,
// reason) in `warnings` and on standard error, and keeps its default for this run. A user name
// and password found in the file are taken out of the returned configuration always; when both
// are non-empty they are stored, and once stored their two lines leave the file. When the
// password stays in the file (the store refused it, or the rewrite failed), a warning says so.
std::optional<Config> load_startup_config(std::vector<std::string>* warnings = nullptr);
std::optional<Config> load_startup_config(const std::filesystem::path& path, CredentialStore& store,
                                          std::vector<std::string>* warnings = nullptr);

} // namespace brisklot
