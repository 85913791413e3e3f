// Reading and writing config.toml. toml++ reads the file (its parse errors are caught here, so
// no exception leaves this file); the writer is our own because toml++ sorts keys by name and
// the file's key order is fixed. Files are replaced atomically: a temporary file in the same
// folder is written, flushed and renamed over the old one, so a crash never leaves half a file.
#include "config.hpp"

#include "util/private_files.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <toml++/toml.h>
#include <unistd.h>

namespace brisklot {

std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

namespace {

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// ---- reading ----------------------------------------------------------------------------

const char* type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table:
        return "table";
    case toml::node_type::array:
        return "array";
    case toml::node_type::string:
        return "string";
    case toml::node_type::integer:
        return "integer";
    case toml::node_type::floating_point:
        return "float";
    case toml::node_type::boolean:
        return "boolean";
    case toml::node_type::date:
        return "date";
    case toml::node_type::time:
        return "time";
    case toml::node_type::date_time:
        return "date-time";
    default:
        return "nothing";
    }
}

std::string type_error(std::string_view where, std::string_view expected, const toml::node& node) {
    std::string text = fmt::format("invalid type for `{}`: expected {}, found {}", where, expected,
                                   type_name(node));
    const auto& begin = node.source().begin;
    if (begin.line > 0)
        text += fmt::format(" at line {}, column {}", begin.line, begin.column);
    return text;
}

// Each reader leaves `out` untouched when the key is absent and fails on a wrong type.
Status<> read_string(const toml::table& table, std::string_view key, std::string_view where,
                     std::optional<std::string>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr)
        return ok_unit();
    if (const auto* value = node->as_string()) {
        out = value->get();
        return ok_unit();
    }
    return Err(type_error(where, "a string", *node));
}

Status<> read_bool(const toml::table& table, std::string_view key, std::string_view where,
                   bool& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr)
        return ok_unit();
    if (const auto* value = node->as_boolean()) {
        out = value->get();
        return ok_unit();
    }
    return Err(type_error(where, "a boolean", *node));
}

// Integers are accepted for float fields ("quantity = 100").
Status<> read_float(const toml::table& table, std::string_view key, std::string_view where,
                    std::optional<double>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr)
        return ok_unit();
    if (const auto* value = node->as_floating_point()) {
        out = value->get();
        return ok_unit();
    }
    if (const auto* value = node->as_integer()) {
        out = static_cast<double>(value->get());
        return ok_unit();
    }
    return Err(type_error(where, "a number", *node));
}

Status<> read_integer(const toml::table& table, std::string_view key, std::string_view where,
                      std::int64_t min, std::int64_t max, std::optional<std::int64_t>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr)
        return ok_unit();
    const auto* value = node->as_integer();
    if (value == nullptr)
        return Err(type_error(where, "an integer", *node));
    if (value->get() < min || value->get() > max)
        return Err(fmt::format("invalid value for `{}`: {} is out of range {}..={}", where,
                               value->get(), min, max));
    out = value->get();
    return ok_unit();
}

Result<const toml::table*> read_table(const toml::table& root, std::string_view key) {
    const toml::node* node = root.get(key);
    if (node == nullptr)
        return static_cast<const toml::table*>(nullptr);
    if (const auto* table = node->as_table())
        return table;
    return Err(type_error(key, "a table", *node));
}

Status<> read_broker(const toml::table& table, BrokerConfig& broker) {
    std::optional<std::string> broker_type;
    TRY(read_string(table, "broker_type", "broker.broker_type", broker_type));
    if (broker_type) {
        if (*broker_type != "dxtrade" && *broker_type != "ibkr")
            return Err(fmt::format("unknown variant `{}` for `broker.broker_type`, expected "
                                   "`dxtrade` or `ibkr`",
                                   *broker_type));
        broker.broker_type = *broker_type;
    }
    std::optional<std::string> base_url;
    TRY(read_string(table, "base_url", "broker.base_url", base_url));
    if (!base_url)
        return Err("missing field `base_url` in table `broker`");
    broker.base_url = std::move(*base_url);
    TRY(read_string(table, "gateway_address", "broker.gateway_address", broker.gateway_address));
    std::optional<std::int64_t> client_id;
    TRY(read_integer(table, "client_id", "broker.client_id",
                     std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), client_id));
    if (client_id)
        broker.client_id = static_cast<std::int32_t>(*client_id);
    TRY(read_string(table, "username", "broker.username", broker.username));
    TRY(read_string(table, "password", "broker.password", broker.password));
    return ok_unit();
}

Status<> read_account(const toml::table& table, AccountConfig& account) {
    TRY(read_string(table, "id", "account.id", account.id));
    TRY(read_bool(table, "allow_live", "account.allow_live", account.allow_live));
    return ok_unit();
}

Status<> read_tui(const toml::table& table, TuiConfig& tui) {
    // TOML integers are signed 64-bit, so every non-negative one fits.
    std::optional<std::int64_t> refresh_ms;
    TRY(read_integer(table, "refresh_ms", "tui.refresh_ms", 0,
                     std::numeric_limits<std::int64_t>::max(), refresh_ms));
    if (refresh_ms)
        tui.refresh_ms = static_cast<std::uint64_t>(*refresh_ms);
    TRY(read_string(table, "debug_log", "tui.debug_log", tui.debug_log));
    return ok_unit();
}

Status<> read_limits(const toml::table& table, std::string_view where, RiskLimits& limits) {
    for (auto [key, into] : {std::pair{"max_daily_loss", &limits.max_daily_loss},
                             std::pair{"max_order_shares", &limits.max_order_shares},
                             std::pair{"max_order_notional", &limits.max_order_notional},
                             std::pair{"max_position_shares", &limits.max_position_shares}}) {
        std::string path = fmt::format("{}.{}", where, key);
        TRY(read_float(table, key, path, *into));
        if (*into && !(**into >= 0 && std::isfinite(**into)))
            return Err(fmt::format("invalid value for `{}`: {} is not a non-negative number", path,
                                   **into));
    }
    return ok_unit();
}

// [risk] with the limits in force; [risk.pending] with `requested_on` and the looser set.
Status<> read_risk(const toml::table& table, RiskSettings& risk) {
    TRY(read_limits(table, "risk", risk.active));
    auto pending = read_table(table, "pending");
    if (!pending)
        return Err(fmt::format("risk.{}", pending.error()));
    if (*pending != nullptr) {
        RiskLimits next;
        TRY(read_limits(**pending, "risk.pending", next));
        TRY(read_string(**pending, "requested_on", "risk.pending.requested_on", risk.requested_on));
        risk.pending = next;
    }
    return ok_unit();
}

Status<> read_hotkeys(const toml::node& node, std::vector<HotkeyBinding>& hotkeys) {
    const auto* array = node.as_array();
    if (array == nullptr)
        return Err(type_error("hotkeys", "an array of tables", node));
    hotkeys.clear();
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        std::string where = fmt::format("hotkeys[{}]", i);
        const auto* table = item.as_table();
        if (table == nullptr)
            return Err(type_error(where, "a table", item));
        HotkeyBinding binding;
        std::optional<std::string> key;
        std::optional<std::string> action;
        TRY(read_string(*table, "key", where + ".key", key));
        if (!key)
            return Err(fmt::format("missing field `key` in `{}`", where));
        TRY(read_string(*table, "action", where + ".action", action));
        if (!action)
            return Err(fmt::format("missing field `action` in `{}`", where));
        binding.key = std::move(*key);
        binding.action = std::move(*action);
        TRY(read_float(*table, "quantity", where + ".quantity", binding.quantity));
        TRY(read_float(*table, "price_offset", where + ".price_offset", binding.price_offset));
        hotkeys.push_back(std::move(binding));
    }
    return ok_unit();
}

Result<Config> read_config(const toml::table& root) {
    Config config;
    auto broker = read_table(root, "broker");
    if (!broker)
        return Err(std::move(broker).error());
    if (*broker == nullptr)
        return Err("missing table `broker`");
    TRY(read_broker(**broker, config.broker));

    auto account = read_table(root, "account");
    if (!account)
        return Err(std::move(account).error());
    if (*account != nullptr)
        TRY(read_account(**account, config.account));

    auto tui = read_table(root, "tui");
    if (!tui)
        return Err(std::move(tui).error());
    if (*tui != nullptr)
        TRY(read_tui(**tui, config.tui));

    if (const toml::node* hotkeys = root.get("hotkeys"))
        TRY(read_hotkeys(*hotkeys, config.hotkeys));

    TRY(read_string(root, "theme", "theme", config.theme));

    auto risk = read_table(root, "risk");
    if (!risk)
        return Err(std::move(risk).error());
    if (*risk != nullptr)
        TRY(read_risk(**risk, config.risk));
    return config;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Err(os_error_text(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(fd);
            return Err(os_error_text(error));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (auto at = utf8::first_invalid(text))
        return Err(
            fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *at));
    return text;
}

// ---- writing ----------------------------------------------------------------------------

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += ch;
        }
    }
    out += '"';
    return out;
}

// A TOML float: always with a fraction or exponent so it reads back as a float.
std::string toml_float(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

void put(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

// Writes `text` to a temporary file beside `path` and renames it over `path`.
Status<> write_atomically(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        // Replace the file the link points to, not the link itself.
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    std::filesystem::path folder = target.parent_path();
    // Built step by step: GCC 12 warns falsely (-Wrestrict) on "." + string at -O2.
    std::string temp_name = ".";
    temp_name += target.filename().string();
    temp_name += ".XXXXXX";
    std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder) / temp_name;
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return Err(os_error_text(errno));
    std::string temp = pattern;
    auto fail = [&](int error) -> Status<> {
        ::close(fd);
        ::unlink(temp.c_str());
        return Err(os_error_text(error));
    };
    // mkstemp made it 0600: the file names the trader's broker and accounts, and may hold a
    // password until start-up moves it to the credential store.
    if (auto written = write_all(fd, text); !written)
        return fail(written.error());
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return Err(os_error_text(error));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return Err(os_error_text(error));
    }
    return ok_unit();
}

} // namespace

Result<std::filesystem::path> config_file_path() {
    std::filesystem::path base;
    if (const char* appdata = env_value("APPDATA"))
        base = appdata;
    else if (const char* xdg = env_value("XDG_CONFIG_HOME"))
        base = xdg;
    else if (const char* home = env_value("HOME"))
        base = std::filesystem::path(home) / ".config";
    else
        return Err("Cannot determine APPDATA directory");
    return base / "brisklot" / "config.toml";
}

Result<Config> parse_config(std::string_view toml_text) {
    try {
        toml::table root = toml::parse(toml_text);
        return read_config(root);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return Err(
            fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
    } catch (const std::exception& e) {
        return Err(std::string(e.what()));
    } catch (...) {
        return Err("unknown TOML reader failure");
    }
}

Result<Config> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec)
        return Err(
            fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown));
    auto text = read_file(path);
    if (!text)
        return Err(fmt::format("Failed to read {}: {}", shown, text.error()));
    auto config = parse_config(*text);
    if (!config)
        return Err(fmt::format("Failed to parse {}: {}", shown, config.error()));
    return config;
}

Result<std::string> serialize_config(const Config& config) {
    if (config.tui.refresh_ms >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err(fmt::format("out-of-range value for `tui.refresh_ms`: {} does not fit a TOML "
                               "integer (signed 64-bit)",
                               config.tui.refresh_ms));
    // Root keys come before every table: after a table header they would belong to it.
    std::string out;
    if (config.theme)
        put(out, "theme", toml_string(*config.theme));
    if (config.hotkeys.empty())
        put(out, "hotkeys", "[]");
    if (!out.empty())
        out += '\n';
    out += "[broker]\n";
    put(out, "broker_type", toml_string(config.broker.broker_type));
    put(out, "base_url", toml_string(config.broker.base_url));
    if (config.broker.gateway_address)
        put(out, "gateway_address", toml_string(*config.broker.gateway_address));
    if (config.broker.client_id)
        put(out, "client_id", fmt::format("{}", *config.broker.client_id));

    out += "\n[account]\n";
    if (config.account.id)
        put(out, "id", toml_string(*config.account.id));
    put(out, "allow_live", config.account.allow_live ? "true" : "false");

    out += "\n[tui]\n";
    put(out, "refresh_ms", fmt::format("{}", config.tui.refresh_ms));
    if (config.tui.debug_log)
        put(out, "debug_log", toml_string(*config.tui.debug_log));

    for (const auto& binding : config.hotkeys) {
        out += "\n[[hotkeys]]\n";
        put(out, "key", toml_string(binding.key));
        put(out, "action", toml_string(binding.action));
        if (binding.quantity)
            put(out, "quantity", toml_float(*binding.quantity));
        if (binding.price_offset)
            put(out, "price_offset", toml_float(*binding.price_offset));
    }

    // Written only when set, so a file without limits stays as it was.
    auto put_limits = [&out](const RiskLimits& limits) {
        for (auto [key, value] : {std::pair{"max_daily_loss", limits.max_daily_loss},
                                  std::pair{"max_order_shares", limits.max_order_shares},
                                  std::pair{"max_order_notional", limits.max_order_notional},
                                  std::pair{"max_position_shares", limits.max_position_shares}}) {
            if (value)
                put(out, key, toml_float(*value));
        }
    };
    const RiskSettings& risk = config.risk;
    if (risk.active != RiskLimits{} || risk.pending) {
        out += "\n[risk]\n";
        put_limits(risk.active);
    }
    if (risk.pending) {
        out += "\n[risk.pending]\n";
        if (risk.requested_on)
            put(out, "requested_on", toml_string(*risk.requested_on));
        put_limits(*risk.pending);
    }
    return out;
}

Status<> write_config_file(const Config& config, const std::optional<std::filesystem::path>& path) {
    std::filesystem::path target;
    if (path) {
        target = *path;
    } else {
        auto resolved = config_file_path();
        if (!resolved)
            return Err(std::move(resolved).error());
        target = std::move(*resolved);
    }
    const std::filesystem::path folder = target.parent_path();
    if (auto created = create_private_folder(folder); !created)
        return Err(fmt::format("Failed to create config directory {}: {}", folder.string(),
                               created.error()));
    auto text = serialize_config(config);
    if (!text)
        return Err(fmt::format("Failed to serialize config: {}", text.error()));
    if (auto written = write_atomically(target, *text); !written)
        return Err(fmt::format("Failed to write {}: {}", target.string(), written.error()));
    return ok_unit();
}

} // namespace brisklot
