// Reading and writing config.toml. toml++ reads the file (its parse errors are caught here, so
// no exception leaves this file); a wrong value is named and keeps its default, the rest is read.
// A save edits the file's own text where a key changed, so comments, unknown keys and values this
// program could not read stay as the trader wrote them; a new file is written by our own writer
// (toml++ sorts keys by name and the file's key order is fixed). Files are replaced atomically: a
// temporary file in the same folder is written, flushed and renamed over the old one.
#include "config.hpp"

#include "util/debug_log.hpp"
#include "util/private_files.hpp"
#include "util/utf8.hpp"

#include <algorithm>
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

// Returns a fresh list by value, so a caller may change its copy. The four values of an entry are
// key, action, quantity and price_offset; where an optional one is unset, as in the two close
// entries, serialize_config writes no line for it.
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

// An empty variable counts as unset, so `XDG_CONFIG_HOME=` falls through to the next choice in
// config_file_path instead of giving a relative path. The pointer belongs to the environment: copy
// the text before a later setenv or putenv can change it.
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Takes the errno value as an argument, so a caller can save it before another system call
// overwrites it.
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

// toml++ counts lines from 1 and uses 0 for a node without a source position; describe_issue
// leaves the line out for 0.
std::int64_t line_of(const toml::source_region& region) {
    return static_cast<std::int64_t>(region.begin.line);
}

// Reads the known keys of each table; what is wrong is noted and the key keeps its default.
class Reader {
public:
    // Grows in the order the checks run and is not cleared between calls, so one Reader serves one
    // document. hotkeys() compares its size before and after an entry to tell whether that entry
    // had a problem.
    std::vector<ConfigIssue> issues;

    void note(std::string key, std::int64_t line, std::string reason) {
        issues.push_back({std::move(key), line, std::move(reason)});
    }

    // `key` is the full path shown to the trader, not the name inside its table: `refresh_ms =
    // "fast"` under [tui] is reported as `tui.refresh_ms` with "expected an integer, found
    // string".
    void wrong_type(const std::string& key, std::string_view expected, const toml::node& node) {
        note(key, line_of(node.source()),
             fmt::format("expected {}, found {}", expected, type_name(node)));
    }

    // Names every key of `table` that is not in `known`; a table among them is a section.
    void unknown_keys(const toml::table& table, const std::string& where,
                      std::initializer_list<std::string_view> known) {
        for (const auto& [key, value] : table) {
            if (std::find(known.begin(), known.end(), key.str()) != known.end())
                continue;
            // A root key has no prefix, while a key `refresh` under [tui] becomes `tui.refresh`.
            std::string path =
                where.empty() ? std::string(key.str()) : fmt::format("{}.{}", where, key.str());
            // An inline table such as `extra = { a = 1 }` has no header, so it is called a key.
            // parse_config matches both reason texts word for word; a change to them here must be
            // made there too.
            bool section = value.is_table() && !value.as_table()->is_inline();
            note(std::move(path), line_of(key.source()),
                 section ? "unknown section" : "unknown key");
        }
    }

    // Absent and mistyped both come back as nullopt, but the mistyped value also leaves an issue.
    // A caller that must tell the two apart looks the key up again, as broker() does for base_url.
    std::optional<std::string> text(const toml::table& table, std::string_view key,
                                    const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return std::nullopt;
        if (const auto* value = node->as_string())
            return value->get();
        wrong_type(where, "a string", *node);
        return std::nullopt;
    }

    // Nothing is converted: `"true"` is a string and `1` an integer, so either is noted and gives
    // nullopt.
    std::optional<bool> boolean(const toml::table& table, std::string_view key,
                                const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return std::nullopt;
        if (const auto* value = node->as_boolean())
            return value->get();
        wrong_type(where, "a boolean", *node);
        return std::nullopt;
    }

    // Integers are accepted for float fields ("quantity = 100").
    std::optional<double> number(const toml::table& table, std::string_view key,
                                 const std::string& where) {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return std::nullopt;
        if (const auto* value = node->as_floating_point())
            return value->get();
        // A double has 53 significant bits, so an integer beyond 2^53 may be rounded here.
        if (const auto* value = node->as_integer())
            return static_cast<double>(value->get());
        wrong_type(where, "a number", *node);
        return std::nullopt;
    }

    // Both bounds are inclusive. The test is made on the 64-bit value so the caller can narrow the
    // result without loss: `client_id = 3000000000` is above 2147483647 and is noted instead of
    // wrapping to another number. A float such as `5.0` is refused as a wrong type.
    std::optional<std::int64_t> integer(const toml::table& table, std::string_view key,
                                        const std::string& where, std::int64_t min,
                                        std::int64_t max) {
        const toml::node* node = table.get(key);
        if (node == nullptr)
            return std::nullopt;
        const auto* value = node->as_integer();
        if (value == nullptr) {
            wrong_type(where, "an integer", *node);
            return std::nullopt;
        }
        if (value->get() < min || value->get() > max) {
            note(where, line_of(node->source()),
                 fmt::format("{} is out of range {}..={}", value->get(), min, max));
            return std::nullopt;
        }
        return value->get();
    }

    // A table of the root (or of `parent`); a value of another type there is noted.
    const toml::table* table(const toml::table& parent, std::string_view key,
                             const std::string& where) {
        const toml::node* node = parent.get(key);
        if (node == nullptr)
            return nullptr;
        // The result points into the parsed document and must not outlive it.
        if (const auto* table = node->as_table())
            return table;
        wrong_type(where, "a table", *node);
        return nullptr;
    }

    // broker_type, base_url and client_id are replaced just when a usable value is found.
    // gateway_address, username and password are assigned outright, so they end up unset when
    // their key is absent or mistyped.
    void broker(const toml::table& table, BrokerConfig& broker) {
        unknown_keys(
            table, "broker",
            {"broker_type", "base_url", "gateway_address", "client_id", "username", "password"});
        if (auto type = text(table, "broker_type", "broker.broker_type")) {
            // Compared letter for letter: `IBKR` is refused and the earlier value stays.
            if (*type == "dxtrade" || *type == "ibkr")
                broker.broker_type = *type;
            else
                note("broker.broker_type", line_of(table.get("broker_type")->source()),
                     fmt::format("unknown broker `{}`, expected `dxtrade` or `ibkr`", *type));
        }
        // A base_url of the wrong type was already noted by text(); the second test keeps it from
        // being reported as missing as well.
        if (auto url = text(table, "base_url", "broker.base_url"))
            broker.base_url = std::move(*url);
        else if (table.get("base_url") == nullptr)
            note("broker.base_url", line_of(table.source()), "missing");
        broker.gateway_address = text(table, "gateway_address", "broker.gateway_address");
        if (auto id = integer(table, "client_id", "broker.client_id",
                              std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()))
            broker.client_id = static_cast<std::int32_t>(*id);
        broker.username = text(table, "username", "broker.username");
        broker.password = text(table, "password", "broker.password");
    }

    void account(const toml::table& table, AccountConfig& account) {
        unknown_keys(table, "account", {"id", "allow_live"});
        account.id = text(table, "id", "account.id");
        // Absent and mistyped both end as false, so nothing short of the boolean `true` sets it.
        account.allow_live = boolean(table, "allow_live", "account.allow_live").value_or(false);
    }

    void tui(const toml::table& table, TuiConfig& tui) {
        unknown_keys(table, "tui", {"refresh_ms", "debug_log"});
        // TOML integers are signed 64-bit, so every non-negative one fits.
        if (auto refresh = integer(table, "refresh_ms", "tui.refresh_ms", 0,
                                   std::numeric_limits<std::int64_t>::max()))
            tui.refresh_ms = static_cast<std::uint64_t>(*refresh);
        tui.debug_log = text(table, "debug_log", "tui.debug_log");
    }

    // Serves both [risk] and [risk.pending]; `where` is the section name used in messages. The
    // four fields are overwritten, so a limit that is absent or refused ends as unset.
    void limits(const toml::table& table, const std::string& where, RiskLimits& limits) {
        for (auto [key, into] : {std::pair{"max_daily_loss", &limits.max_daily_loss},
                                 std::pair{"max_order_shares", &limits.max_order_shares},
                                 std::pair{"max_order_notional", &limits.max_order_notional},
                                 std::pair{"max_position_shares", &limits.max_position_shares}}) {
            std::string path = fmt::format("{}.{}", where, key);
            auto value = number(table, key, path);
            // The condition is negated as a whole so that NaN is caught too, since a comparison
            // with NaN is false; TOML allows `nan` and `inf` as floats. Zero passes, while -5 is
            // noted and the limit is left unset.
            if (value && !(*value >= 0 && std::isfinite(*value))) {
                note(path, line_of(table.get(key)->source()),
                     fmt::format("{} is not a non-negative number", *value));
                value.reset();
            }
            *into = value;
        }
    }

    // [risk] with the limits in force; [risk.pending] with `requested_on` and the looser set.
    void risk(const toml::table& table, RiskSettings& risk) {
        unknown_keys(table, "risk",
                     {"max_daily_loss", "max_order_shares", "max_order_notional",
                      "max_position_shares", "pending"});
        limits(table, "risk", risk.active);
        // The parameter `table` hides the member function of that name, hence `this->`.
        if (const auto* pending = this->table(table, "pending", "risk.pending")) {
            unknown_keys(*pending, "risk.pending",
                         {"max_daily_loss", "max_order_shares", "max_order_notional",
                          "max_position_shares", "requested_on"});
            RiskLimits next;
            limits(*pending, "risk.pending", next);
            risk.requested_on = text(*pending, "requested_on", "risk.pending.requested_on");
            // Set even if the section is empty or its values were refused: the presence of
            // [risk.pending] is what marks a pending set, and merge_text checks that presence
            // after an edit.
            risk.pending = next;
        }
    }

    // An entry that cannot be bound is skipped whole: a binding with a default in place of a bad
    // quantity would trade a size the trader never chose. Its unknown keys are only named.
    void hotkeys(const toml::node& node, std::vector<HotkeyBinding>& hotkeys) {
        const auto* array = node.as_array();
        if (array == nullptr) {
            wrong_type("hotkeys", "an array of tables", node);
            return;
        }
        // From here the file's list replaces the one passed in, even when it is `[]` or none of
        // its entries can be bound. Clearing waits until the value is known to be an array, so a
        // value of another type leaves the list as it was.
        hotkeys.clear();
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            // The index counts from 0 and includes skipped entries, so it matches the entry's
            // place in the file and not its place in `hotkeys`.
            std::string where = fmt::format("hotkeys[{}]", i);
            const auto* table = item.as_table();
            if (table == nullptr) {
                wrong_type(where, "a table", item);
                continue;
            }
            // A misspelt field ("qty") would otherwise trade a size the trader never chose.
            std::size_t before = issues.size();
            unknown_keys(*table, where, {"key", "action", "quantity", "price_offset"});
            HotkeyBinding binding;
            // The remaining fields are read even after one has failed, so a single pass reports
            // the problems of the whole entry.
            auto key = text(*table, "key", where + ".key");
            auto action = text(*table, "action", where + ".action");
            binding.quantity = number(*table, "quantity", where + ".quantity");
            binding.price_offset = number(*table, "price_offset", where + ".price_offset");
            // A mistyped field was already noted by text(), so "missing" is added just when the
            // key is absent.
            for (auto [name, value] : {std::pair{"key", &key}, std::pair{"action", &action}})
                if (!*value && table->get(name) == nullptr)
                    note(fmt::format("{}.{}", where, name), line_of(table->source()), "missing");
            // With `qty = 5` in the first entry, `hotkeys[0].qty` is noted as an unknown key, the
            // size no longer equals `before`, and `hotkeys[0]` is noted as not bound. parse_config
            // lets the first issue pass but fails on the second. Past this test `key` and `action`
            // are known to hold values, because an absent or mistyped one would have added an
            // issue, so they can be dereferenced below.
            if (issues.size() != before) {
                note(where, line_of(table->source()), "not bound");
                continue;
            }
            binding.key = std::move(*key);
            binding.action = std::move(*action);
            hotkeys.push_back(std::move(binding));
        }
    }

    // Call it once per Reader. Sections are read in a fixed order, whatever their order in the
    // file, and the issues follow that order. An absent section leaves its part of Config as
    // constructed.
    Config config(const toml::table& root) {
        Config config;
        unknown_keys(root, "", {"broker", "account", "tui", "hotkeys", "theme", "risk"});
        if (const auto* broker = table(root, "broker", "broker"))
            this->broker(*broker, config.broker);
        else if (root.get("broker") == nullptr)
            note("broker", 0, "missing");
        if (const auto* account = table(root, "account", "account"))
            this->account(*account, config.account);
        if (const auto* tui = table(root, "tui", "tui"))
            this->tui(*tui, config.tui);
        // Looked up as a plain node because an array is expected here, not a table. Without the
        // key the list that Config starts with stays, which differs from `hotkeys = []`.
        if (const toml::node* hotkeys = root.get("hotkeys"))
            this->hotkeys(*hotkeys, config.hotkeys);
        config.theme = text(root, "theme", "theme");
        if (const auto* risk = table(root, "risk", "risk"))
            this->risk(*risk, config.risk);
        return config;
    }
};

// Holds the one call of toml::parse. parse_error derives from std::runtime_error, so its handler
// must come first; the std::exception one would lose the line and column.
Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return Err(
            fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
    } catch (const std::exception& e) {
        return Err(std::string(e.what()));
    } catch (...) {
        return Err(std::string("unknown TOML reader failure"));
    }
}

// Reads until end of file without asking for the size, so a file that grows meanwhile is read to
// its end. The error holds the reason alone; callers put the path and the failed action in front.
Result<std::string> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Err(os_error_text(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EINTR means a signal arrived before any data was read, so the read is repeated. For
        // other errors errno is copied first, because close may overwrite it.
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
    // Checked on the whole text, since a character of several bytes can be split between two
    // 16384-byte reads.
    if (auto at = utf8::first_invalid(text))
        return Err(
            fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *at));
    return text;
}

// ---- writing ----------------------------------------------------------------------------

std::string toml_string(std::string_view text) {
    // Builds a TOML basic string. Newlines and other control characters are escaped, so the result
    // fits on one line whatever the text holds; line_text and put rely on that.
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
    // NaN and infinity go first: their text has neither a point nor an `e`, so the rule below
    // would turn them into `nan.0` and `inf.0`.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // fmt gives the shortest text that reads back as the same double: 0.05 stays `0.05`, 1e20
    // becomes `1e+20`, and 100 gives `100`, to which `.0` is added.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

// `value` must already be TOML text; strings go through toml_string first.
void put(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

// Replaces the file a link at `path` points to, not the link itself (the trader may keep the
// file elsewhere).
Status<> write_atomically(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path target = path;
    std::error_code ec;
    // The error_code overloads report failure without throwing. A path that cannot be examined
    // counts as no link, and a link that cannot be resolved leaves `target` as given.
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    return replace_private_file(target, text);
}

// ---- editing the file in place --------------------------------------------------------------

// One key this program writes: its table ("" for the root), its name and its value as TOML text
// (none: the key is absent).
struct Entry {
    std::string table;
    std::string key;
    // Kept as text so that strings, numbers and booleans can be compared with one `==` and written
    // without knowing their type.
    std::optional<std::string> value;
};

// Gives the same keys in the same order whatever `c` holds, with an empty value for an unset one.
// merge_text matches several of these lists by index, so an entry must not be left out on a
// condition. Hotkeys are not covered; merge_text compares them separately.
std::vector<Entry> entries_of(const Config& c) {
    auto text = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        return v ? std::optional(toml_string(*v)) : std::nullopt;
    };
    std::vector<Entry> out;
    out.push_back({"", "theme", text(c.theme)});
    out.push_back({"broker", "broker_type", toml_string(c.broker.broker_type)});
    out.push_back({"broker", "base_url", toml_string(c.broker.base_url)});
    out.push_back({"broker", "gateway_address", text(c.broker.gateway_address)});
    out.push_back({"broker", "client_id",
                   c.broker.client_id ? std::optional(fmt::format("{}", *c.broker.client_id))
                                      : std::nullopt});
    out.push_back({"broker", "username", text(c.broker.username)});
    out.push_back({"broker", "password", text(c.broker.password)});
    out.push_back({"account", "id", text(c.account.id)});
    out.push_back({"account", "allow_live", c.account.allow_live ? "true" : "false"});
    out.push_back({"tui", "refresh_ms", fmt::format("{}", c.tui.refresh_ms)});
    out.push_back({"tui", "debug_log", text(c.tui.debug_log)});
    // Without a pending set its four entries are still added, from a default RiskLimits, so the
    // indexes do not shift.
    auto limits = [&](const std::string& table, const std::optional<RiskLimits>& limits) {
        RiskLimits l = limits.value_or(RiskLimits{});
        for (auto [key, value] : {std::pair{"max_daily_loss", l.max_daily_loss},
                                  std::pair{"max_order_shares", l.max_order_shares},
                                  std::pair{"max_order_notional", l.max_order_notional},
                                  std::pair{"max_position_shares", l.max_position_shares}})
            out.push_back({table, key, value ? std::optional(toml_float(*value)) : std::nullopt});
    };
    limits("risk", c.risk.active);
    // requested_on counts just together with a pending set; without one it is treated as absent
    // even if the field still holds text.
    out.push_back({"risk.pending", "requested_on",
                   c.risk.pending ? text(c.risk.requested_on) : std::nullopt});
    limits("risk.pending", c.risk.pending);
    return out;
}

// The file's text by lines, with TOML source positions (1-based lines, columns in code points)
// turned into byte offsets.
class Lines {
public:
    // Keeps a view, so the text must outlive the object.
    explicit Lines(std::string_view text) : m_text(text) {
        // toml++ skips a byte-order mark: line 1 and its columns begin after it.
        m_starts.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        // For "a\nb" the starts are 0 and 2. A text that ends in a newline gets one more, empty,
        // last line.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n')
                m_starts.push_back(i + 1);
    }

    std::size_t count() const { return m_starts.size(); }

    // `n` runs from 1 to count(). The newline is left out but the `\r` of a CRLF file stays, which
    // is why content() counts `\r` as blank.
    std::string_view line(std::size_t n) const {
        std::size_t begin = m_starts[n - 1];
        std::size_t end = n < m_starts.size() ? m_starts[n] - 1 : m_text.size();
        return m_text.substr(begin, end - begin);
    }

    // Where line n + 1 begins (the end of the text after the last line).
    std::size_t after(std::size_t n) const {
        return n < m_starts.size() ? m_starts[n] : m_text.size();
    }

    std::size_t offset(const toml::source_position& at) const {
        // Clamping keeps a position without a line (0), or one past the end, inside m_starts.
        std::size_t line = std::clamp<std::size_t>(at.line, 1, m_starts.size());
        std::size_t i = m_starts[line - 1];
        for (std::size_t column = 1; column < at.column && i < m_text.size(); ++column) {
            // Moves one code point per column: a lead byte, then the continuation bytes of the
            // form 10xxxxxx. In "é = 1" the `=` is at column 3; the first step goes from 0 over
            // both bytes of é to 2, the second to 3, its byte offset.
            ++i;
            while (i < m_text.size() && (static_cast<unsigned char>(m_text[i]) & 0xC0) == 0x80)
                ++i;
        }
        return i;
    }

    // A line that holds a key or a header: neither blank nor a comment.
    bool content(std::size_t n) const {
        std::string_view l = line(n);
        std::size_t first = l.find_first_not_of(" \t\r");
        return first != std::string_view::npos && l[first] != '#';
    }

private:
    std::string_view m_text;
    std::vector<std::size_t> m_starts;
};

// "[risk.pending]" for a header line "  [ risk . pending ]  # …", "" for any other line.
std::string header_name(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '[')
        return "";
    // The name is cut at the first `]`, so `[[hotkeys]]` comes out as `[[hotkeys]`; the doubled
    // opening bracket still keeps it apart from `[hotkeys]`. Blanks are dropped below, so callers
    // can compare names directly.
    std::size_t close = line.find(']', first);
    if (close == std::string_view::npos)
        return "";
    std::string name;
    for (char ch : line.substr(first, close - first + 1))
        if (ch != ' ' && ch != '\t')
            name += ch;
    return name;
}

// Header lines of the document by name ("[broker]", "[[hotkeys]]"), in file order.
void collect_headers(const toml::table& table, const Lines& lines,
                     std::vector<std::pair<std::size_t, std::string>>& out) {
    auto add = [&](const toml::table& t) {
        // An inline table has no header, and TOML does not let a header extend it, so nothing
        // below it is searched.
        if (t.is_inline())
            return;
        std::size_t line = t.source().begin.line;
        if (line >= 1 && line <= lines.count()) {
            // The source position tells where the table starts, and the text of that line decides
            // whether a header stands there. A table made by a dotted key such as `tui.refresh_ms
            // = 100` gives an empty name and is left out.
            std::string name = header_name(lines.line(line));
            if (!name.empty())
                out.emplace_back(line, std::move(name));
        }
        // Runs even when `t` has no header of its own: [risk.pending] may stand in a file without
        // [risk].
        collect_headers(t, lines, out);
    };
    // toml++ walks keys by name and not by their place in the file, so callers sort the result by
    // line before they look for the next header.
    for (const auto& [key, value] : table) {
        if (const auto* t = value.as_table())
            add(*t);
        else if (const auto* array = value.as_array())
            for (const auto& item : *array)
                if (const auto* t = item.as_table())
                    add(*t);
    }
}

// Replaces the bytes from `begin` up to but not including `end`. Equal offsets insert, and an
// empty text deletes. Offsets refer to the text before the edits of the same batch.
struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

// Copies the untouched stretches between the edits, so no offset has to be shifted. The sort is
// stable because new keys of one section are insertions at the same offset and must keep their
// order: two at offset 40 both go in, since a begin of 40 is not below an `at` of 40.
std::string apply_edits(std::string_view text, std::vector<Edit> edits) {
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t at = 0;
    for (const auto& edit : edits) {
        if (edit.begin < at)
            continue; // overlapping edits cannot happen with one edit per key line
        out.append(text.substr(at, edit.begin - at));
        out += edit.text;
        at = edit.end;
    }
    out.append(text.substr(at));
    return out;
}

// An empty path gives the root itself. For "risk.pending" the dot is at 4, so "risk" is looked up
// and five characters are removed; "pending" has no dot, so its whole length is used and the path
// becomes empty. A step that is absent or not a table gives nullptr.
const toml::table* find_table(const toml::table& root, std::string_view path) {
    const toml::table* at = &root;
    while (at != nullptr && !path.empty()) {
        std::size_t dot = std::min(path.find('.'), path.size());
        const toml::node* next = at->get(path.substr(0, dot));
        at = next != nullptr ? next->as_table() : nullptr;
        path.remove_prefix(std::min(dot + 1, path.size()));
    }
    return at;
}

// Removes the header of `name` ("[risk.pending]") when its section holds nothing else.
std::string drop_empty_section(std::string text, const std::string& name) {
    // Parsed again because earlier edits have moved the lines. If that fails the text goes back
    // unchanged, and merge_text reports the failure when it reads the result.
    auto root = parse_toml(text);
    if (!root)
        return text;
    Lines lines(text);
    std::vector<std::pair<std::size_t, std::string>> headers;
    collect_headers(*root, lines, headers);
    std::sort(headers.begin(), headers.end());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].second != name)
            continue;
        std::size_t end = i + 1 < headers.size() ? headers[i + 1].first : lines.count() + 1;
        // The section runs to the next header or to the end of the text. One leftover key, such as
        // one this program does not know, keeps the header; merge_text then still finds a pending
        // set and refuses the edit. Comments do not count as content: just the header line is cut,
        // and they stay in the text.
        for (std::size_t n = headers[i].first + 1; n < end; ++n)
            if (lines.content(n))
                return text;
        std::size_t line = headers[i].first;
        return apply_edits(text, {{lines.after(line - 1), lines.after(line), ""}});
    }
    return text;
}

// Reads the file, works out which text each key should have, turns the differences into byte edits
// and reads the result back. An error means that the file cannot be edited in place, not that the
// save has failed: write_config then writes the file whole, unless credentials are to be dropped.
Result<std::string> merge_text(std::string_view existing, const Config& config,
                               bool drop_credentials, const Config* held) {
    auto root = parse_toml(existing);
    if (!root)
        return Err(fmt::format("the file is not TOML: {}", root.error()));
    // The issues are not looked at. A value that could not be read counts as its default in
    // `file`, and its text is touched just when the save changes that key.
    Reader reader;
    const Config file = reader.config(*root);
    // What the save changes is measured against what the caller held: a key the trader edited
    // by hand meanwhile differs from it only in the file, and keeps its text.
    const Config& base = held != nullptr ? *held : file;
    if (base.hotkeys != config.hotkeys)
        return Err(std::string("the hotkeys are rewritten whole"));

    Lines lines(existing);
    std::vector<std::pair<std::size_t, std::string>> headers;
    collect_headers(*root, lines, headers);
    std::sort(headers.begin(), headers.end());
    // The line after which a new key of `table` goes: its section's last key (the header when it
    // has none); none when the table has no header of its own.
    auto insert_after = [&](const std::string& table) -> std::optional<std::size_t> {
        // For the root the search covers the lines before the first header; `first` is 0 there,
        // which `lines.after` turns into the start of the text.
        std::size_t first = 0;
        std::size_t end = headers.empty() ? lines.count() + 1 : headers.front().first;
        if (!table.empty()) {
            auto it = std::find_if(headers.begin(), headers.end(),
                                   [&](const auto& h) { return h.second == "[" + table + "]"; });
            if (it == headers.end())
                return std::nullopt;
            first = it->first;
            end = std::next(it) == headers.end() ? lines.count() + 1 : std::next(it)->first;
        }
        std::size_t last = first;
        for (std::size_t n = first + 1; n < end; ++n)
            if (lines.content(n))
                last = n;
        return last;
    };
    // Dereferences the value, so call it just for an entry that has one.
    auto line_text = [](const Entry& entry) {
        return fmt::format("{} = {}\n", entry.key, *entry.value);
    };

    // The credentials are never saved: they stay as the file has them, or leave it.
    auto credential = [](const Entry& e) {
        return e.table == "broker" && (e.key == "username" || e.key == "password");
    };
    const auto have = entries_of(file);
    auto entries = [&](const Config& c) {
        auto out = entries_of(c);
        // The file's own credentials are put into both `before` and `want`, so they compare equal
        // below and what `config` holds for them has no effect.
        for (std::size_t i = 0; i < out.size(); ++i)
            if (credential(out[i]))
                out[i].value = have[i].value;
        return out;
    };
    const auto before = entries(base);
    auto want = entries(config);
    // Chooses between three values. If refresh_ms was held as 250, is still 250 in `config`, and
    // was changed by hand to 100 in the file, `want` takes the 100 and no edit follows. If
    // `config` has 500 it differs from `before`, stays 500 and replaces the 100.
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].value == before[i].value)
            want[i].value = have[i].value;
        // Must follow the choice above, which would put the file's credentials back.
        if (drop_credentials && credential(want[i]))
            want[i].value.reset();
    }
    std::vector<Edit> edits;
    std::vector<std::pair<std::string, std::string>> new_sections;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Entry& entry = want[i];
        // Compares values as read, not as spelled: `max_order_shares = 100` in the file becomes
        // `100.0` in both lists, so it keeps its spelling. A key that is absent from the file and
        // still at its default is not added either.
        if (entry.value == have[i].value)
            continue;
        const toml::table* table = find_table(*root, entry.table);
        auto found = table != nullptr ? table->find(entry.key) : toml::table::const_iterator{};
        const bool present = table != nullptr && found != table->end();
        if (present && entry.value) {
            // Just the bytes of the value are replaced, so the spacing and a comment behind it
            // stay.
            const auto& source = found->second.source();
            edits.push_back({lines.offset(source.begin), lines.offset(source.end), *entry.value});
        } else if (present) {
            // Whole lines are cut, from the key to the end of its value, so a multi-line string
            // leaves no remains; a comment on those lines goes with them. The max() keeps `first -
            // 1` from wrapping below zero.
            std::size_t first = std::max<std::size_t>(found->first.source().begin.line, 1);
            std::size_t last = std::max<std::size_t>(found->second.source().end.line, first);
            edits.push_back({lines.after(first - 1), lines.after(last), ""});
        } else if (entry.value) {
            if (auto after = insert_after(entry.table)) {
                std::size_t at = lines.after(*after);
                std::string text = line_text(entry);
                // The file ends without a newline, so one is put in front; otherwise the new key
                // would be joined to the last line.
                if (at == existing.size() && !existing.empty() && existing.back() != '\n')
                    text.insert(0, "\n");
                edits.push_back({at, at, std::move(text)});
            } else {
                // New keys of a section that has no header are gathered, so that the header is
                // written once.
                auto it = std::find_if(new_sections.begin(), new_sections.end(),
                                       [&](const auto& s) { return s.first == entry.table; });
                if (it == new_sections.end())
                    it = new_sections.insert(new_sections.end(), {entry.table, ""});
                it->second += line_text(entry);
            }
        }
    }
    std::string merged = apply_edits(existing, std::move(edits));
    // Added after the edits, whose offsets refer to the old text. A new section goes to the end of
    // the file, where it cannot take over keys of another one.
    for (const auto& [table, keys] : new_sections) {
        if (!merged.empty() && merged.back() != '\n')
            merged += '\n';
        merged += fmt::format("\n[{}]\n{}", table, keys);
    }
    // True when this save adds or removes the pending set as a whole, not when it merely changes a
    // value in it.
    const bool pending_changes = base.risk.pending.has_value() != config.risk.pending.has_value();
    // The keys were cut above like other entries, but a bare [risk.pending] header would still
    // read back as a pending set.
    if (pending_changes && !config.risk.pending)
        merged = drop_empty_section(std::move(merged), "[risk.pending]");

    // Whatever the file's layout (dotted keys, inline tables), what is written must read back as
    // the file with the saved keys changed.
    auto back = read_config_text(merged);
    if (!back)
        return Err(fmt::format("the edited file would not be TOML: {}", back.error()));
    // The whole list is compared with `want`, so an edit that disturbed another known key is found
    // as well.
    const auto read_back = entries_of(back->config);
    // If the save does not add or remove the pending set, the file's own state is expected, which
    // may differ from `config` after an edit by hand.
    const bool pending =
        pending_changes ? config.risk.pending.has_value() : file.risk.pending.has_value();
    // The entries cannot show a [risk.pending] section without values, so its presence is compared
    // separately.
    bool same =
        back->config.hotkeys == file.hotkeys && back->config.risk.pending.has_value() == pending;
    for (std::size_t i = 0; same && i < want.size(); ++i)
        same = read_back[i].value == want[i].value;
    if (!same)
        return Err(std::string("the edited file would not read back as saved"));
    return merged;
}

// The text without the lines that give [broker] its `username` or `password` (a multi-line value
// with all its lines), found by lines: it serves for a file the TOML reader cannot read.
std::string without_credential_lines(std::string_view text) {
    // Drops blanks and quotes, so `broker . "password"` and `broker.password` compare equal.
    auto bare = [](std::string_view key) {
        std::string out;
        for (char ch : key)
            if (ch != ' ' && ch != '\t' && ch != '"' && ch != '\'')
                out += ch;
        return out;
    };
    Lines lines(text);
    std::string out(text.substr(0, lines.after(0)));
    std::string section;
    std::string_view closing; // the quotes that end a multi-line value being dropped
    for (std::size_t n = 1; n <= lines.count(); ++n) {
        // `whole` includes the newline and is what gets copied; `line` leaves it out and is what
        // gets examined.
        const std::string_view whole =
            text.substr(lines.after(n - 1), lines.after(n) - lines.after(n - 1));
        const std::string_view line = lines.line(n);
        // Still inside a value that is being dropped. The line with the closing quotes belongs to
        // it and is dropped too.
        if (!closing.empty()) {
            if (line.find(closing) != std::string_view::npos)
                closing = {};
            continue;
        }
        if (std::string name = header_name(line); !name.empty())
            section = std::move(name);
        std::size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            std::string key = bare(line.substr(0, equals));
            // Under [broker] the key stands alone; before the first header it has to be dotted. A
            // `username` in another section is kept.
            if (section == "[broker]"
                    ? key == "username" || key == "password"
                    : section.empty() && (key == "broker.username" || key == "broker.password")) {
                std::string_view value = line.substr(equals + 1);
                value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
                // The search from position 3 skips the opening quotes. `"""abc"""` closes on its
                // own line and nothing more is dropped, while `"""abc` also takes the following
                // lines up to the closing quotes.
                for (std::string_view quotes : {"\"\"\"", "'''"})
                    if (value.starts_with(quotes) &&
                        value.find(quotes, 3) == std::string_view::npos)
                        closing = quotes;
                continue;
            }
        }
        out += whole;
    }
    return out;
}

} // namespace

Result<std::filesystem::path> config_file_path() {
    std::filesystem::path base;
    // The first variable that is set and not empty decides. With just HOME=/home/trader the result
    // is /home/trader/.config/brisklot/config.toml. Nothing is checked or created on disk here.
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

std::string describe_issue(const std::filesystem::path& file, const ConfigIssue& issue) {
    if (issue.line > 0)
        return fmt::format("{}, line {}: `{}`: {}", file.string(), issue.line, issue.key,
                           issue.reason);
    return fmt::format("{}: `{}`: {}", file.string(), issue.key, issue.reason);
}

// Fails just when the text is not TOML. Wrong or unknown keys come back as issues beside a Config
// that holds what could be read, and the caller decides how serious they are.
Result<ConfigRead> read_config_text(std::string_view toml_text) {
    auto root = parse_toml(toml_text);
    if (!root)
        return Err(std::move(root).error());
    Reader reader;
    Config config = reader.config(*root);
    return ConfigRead{std::move(config), std::move(reader.issues)};
}

// The strict reading: the first issue other than an unknown key or section is returned as an
// error, where load_config would hand it over with a usable Config.
Result<Config> parse_config(std::string_view toml_text) {
    auto read = read_config_text(toml_text);
    if (!read)
        return Err(std::move(read).error());
    for (const auto& issue : read->issues)
        if (issue.reason != "unknown key" && issue.reason != "unknown section")
            return Err(fmt::format("`{}` at line {}: {}", issue.key, issue.line, issue.reason));
    return std::move(read->config);
}

// `issues` may be null, in which case the problems are dropped. It is overwritten, not appended
// to, and stays untouched when loading fails.
Result<Config> load_config(const std::filesystem::path& path, std::vector<ConfigIssue>* issues) {
    const std::string shown = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec)
        return Err(
            fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown));
    auto text = read_file(path);
    if (!text)
        return Err(fmt::format("Failed to read {}: {}", shown, text.error()));
    auto read = read_config_text(*text);
    if (!read)
        return Err(fmt::format("Failed to parse {}: {}", shown, read.error()));
    if (issues != nullptr)
        *issues = std::move(read->issues);
    return std::move(read->config);
}

// Works on text alone and writes no file. With `held` null, `config` is measured against the
// existing text itself, so known keys that differ are changed, apart from the credentials and a
// changed hotkey list, which is an error.
Result<std::string> merge_config_text(std::string_view existing, const Config& config,
                                      bool drop_credentials, const Config* held) {
    return merge_text(existing, config, drop_credentials, held);
}

// Builds a whole new file from `config`. A username or password in it is left out, and unset
// optional values get no line. The one error is a refresh_ms too large for a signed 64-bit
// integer, which the reader could not take back.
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
    // An array of tables has no way to say that it is empty. Without this line the reader would
    // find no hotkeys key and keep the list that Config starts with.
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
    // A pending set alone is enough for the [risk] header, even if no limit is in force.
    if (risk.active != RiskLimits{} || risk.pending) {
        out += "\n[risk]\n";
        put_limits(risk.active);
    }
    // The header is written even when the set holds no limits, because its presence is what makes
    // the reader set `pending`.
    if (risk.pending) {
        out += "\n[risk.pending]\n";
        if (risk.requested_on)
            put(out, "requested_on", toml_string(*risk.requested_on));
        put_limits(*risk.pending);
    }
    return out;
}

namespace {

// Makes sure the folder exists, reads the present file, tries an edit in place, and falls back to
// a backup and a whole new file. An absent file goes straight to the last step. `held` is the
// config the caller started from; null means that the file itself is the base.
Status<> write_config(const Config& config, const std::optional<std::filesystem::path>& path,
                      bool drop_credentials, const Config* held) {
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
    std::error_code ec;
    std::optional<std::string> existing;
    if (std::filesystem::exists(target, ec)) {
        // A file that exists but cannot be read, for example because it is not valid UTF-8, stops
        // the save, since its content could be neither merged nor copied.
        auto read = read_file(target);
        if (!read)
            return Err(fmt::format("Failed to write {}: its content cannot be read to be kept: {}",
                                   target.string(), read.error()));
        existing = std::move(*read);
    }
    if (existing) {
        auto merged = merge_text(*existing, config, drop_credentials, held);
        if (merged) {
            if (auto written = write_atomically(target, *merged); !written)
                return Err(fmt::format("Failed to write {}: {}", target.string(), written.error()));
            return ok_unit();
        }
        // A copy would keep the secrets the caller is taking out: the file stays as it is.
        if (drop_credentials)
            return Err(fmt::format("Failed to write {}: it cannot be edited in place ({})",
                                   target.string(), merged.error()));
        // Nothing is lost but the credentials (they belong in the credential store, never in a
        // copy): the file as it was stays beside the new one. A link planted at the copy's name
        // is replaced, never followed.
        std::filesystem::path backup = target;
        backup += ".bak";
        // The copy must be in place before the file is replaced, so a failure here ends the save
        // with the old file untouched. For config.toml the copy is config.toml.bak.
        if (auto kept = replace_private_file(backup, without_credential_lines(*existing)); !kept)
            return Err(fmt::format("Failed to write {}: {}", backup.string(), kept.error()));
        log("[config] {} is written whole ({}); the previous file is kept as {}", target.string(),
            merged.error(), backup.string());
    }
    // Written from `config` alone: edits made by hand that `config` does not have remain just in
    // the backup.
    auto text = serialize_config(config);
    if (!text)
        return Err(fmt::format("Failed to serialize config: {}", text.error()));
    if (auto written = write_atomically(target, *text); !written)
        return Err(fmt::format("Failed to write {}: {}", target.string(), written.error()));
    return ok_unit();
}

} // namespace

// Without a held config, known keys that differ from `config` are replaced, including ones changed
// by hand since it was loaded. Use write_config_change to keep those.
Status<> write_config_file(const Config& config, const std::optional<std::filesystem::path>& path,
                           bool drop_credentials) {
    return write_config(config, path, drop_credentials, nullptr);
}

// `held` is the config as it was before the change. Keys equal in `held` and `config` keep what
// the file says now, as long as the file can be edited in place.
Status<> write_config_change(const Config& held, const Config& config,
                             const std::optional<std::filesystem::path>& path) {
    return write_config(config, path, false, &held);
}

} // namespace brisklot
