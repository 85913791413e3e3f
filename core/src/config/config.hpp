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

// One thing wrong in the file: a value of the wrong type or out of range (the key then keeps its
// default for this run), a key or section this program does not know (ignored), a required key
// missing or a hotkey entry that cannot be bound (skipped).
struct ConfigIssue {
    std::string key;       // dotted path, e.g. "tui.refresh_ms" or "hotkeys[2]"
    std::int64_t line = 0; // 1-based; 0 when the file has no line for it
    std::string reason;    // e.g. "unknown key", "expected an integer, found a string"

    bool operator==(const ConfigIssue&) const = default;
};

// "{file}, line {n}: `{key}`: {reason}", as start-up reports it.
std::string describe_issue(const std::filesystem::path& file, const ConfigIssue& issue);

struct ConfigRead {
    Config config;
    std::vector<ConfigIssue> issues;
};

// Reads every value it can; each one that is wrong is named in `issues` and keeps its default.
// Fails only when the text is not TOML (the reader's own text, with line and column).
Result<ConfigRead> read_config_text(std::string_view toml_text);

// Loads the file; its issues go to `issues` when given. Errors: "Config file not found: …",
// "Failed to read {path}: {why}", "Failed to parse {path}: {why}" (not TOML at all).
Result<Config> load_config(const std::filesystem::path& path,
                           std::vector<ConfigIssue>* issues = nullptr);

// The strict reading, for round trips: the first issue other than an unknown key is an error.
Result<Config> parse_config(std::string_view toml_text);

// The TOML text of a whole new file (write_config_file writes it where no file exists yet).
Result<std::string> serialize_config(const Config& config);

// The existing file edited to hold `config`: only the keys whose value changes are rewritten
// (their value text replaced, the line added or removed); every other byte stays, unknown and
// invalid keys included. `drop_credentials` also removes `broker.username` and `broker.password`.
// With `held` (the configuration the caller held before the save), a key is rewritten only when
// its value differs between `held` and `config`, so a key edited in the file meanwhile stays.
// Fails when the edit cannot be made in place (the caller then writes a whole new file).
Result<std::string> merge_config_text(std::string_view existing, const Config& config,
                                      bool drop_credentials = false, const Config* held = nullptr);

// With no path, config_file_path() is used. An existing file is edited in place
// (merge_config_text); one that is not TOML, or cannot be edited, is first copied to
// "{file}.bak" (0600, without the lines of [broker]'s `username` and `password`) and then
// replaced whole (with `drop_credentials`, such a file is left untouched and the write fails).
Status<> write_config_file(const Config& config,
                           const std::optional<std::filesystem::path>& path = std::nullopt,
                           bool drop_credentials = false);

// A save by the host: as write_config_file, but only the keys whose value differs between
// `held` (what the host held before the save) and `config` are edited in the file.
Status<> write_config_change(const Config& held, const Config& config,
                             const std::optional<std::filesystem::path>& path = std::nullopt);

} // namespace brisklot
