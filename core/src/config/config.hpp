// The configuration file config.toml: its records with their defaults, where it lives, and how
// it is read and written. Secrets never stay in it; see the credential store in the host.
#pragma once

#include "trading/risk_limits.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    bool operator==(const HotkeyBinding&) const = default;
};

// The six default bindings, newly built each time.
std::vector<HotkeyBinding> default_hotkeys();

struct BrokerConfig {
    std::string broker_type = "dxtrade"; // "dxtrade" or "ibkr"
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    std::optional<std::string> username; // read only to move it into the credential store
    std::optional<std::string> password; // likewise

    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;

    bool operator==(const TuiConfig&) const = default;
};

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;
    // The [risk] table: the limits in force and a loosened set waiting for the next day.
    RiskSettings risk;

    bool operator==(const Config&) const = default;
};

// APPDATA, else XDG_CONFIG_HOME, else $HOME/.config; then brisklot/config.toml.
// Error: "Cannot determine APPDATA directory".
Result<std::filesystem::path> config_file_path();

Result<Config> load_config(const std::filesystem::path& path);

// Parses TOML text (used by load_config); the error is the TOML reader's own text.
Result<Config> parse_config(std::string_view toml_text);

// The TOML text written by write_config_file.
Result<std::string> serialize_config(const Config& config);

// With no path, config_file_path() is used.
Status<> write_config_file(const Config& config,
                           const std::optional<std::filesystem::path>& path = std::nullopt);

} // namespace brisklot
