// The command table. Arguments are checked here, before a command runs: a missing argument or
// one of the wrong JSON type is refused with one line naming the argument and the command.
#include "commands.hpp"

#include "platform/credentials.hpp"
#include "risk_guard.hpp"
#include "trading/debug_form.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"
#include "util/wipe.hpp"
#include "version.hpp"

#include <algorithm>
#include <cmath>
#include <glib.h>
#include <limits>
#include <map>

namespace brisklot {

namespace {

// Each name carries its article where it needs one, because callers place it straight after "got",
// as in "expected a number, got a string". Signed and unsigned integers share one name, so a
// message can read "expected a signed 64-bit integer, got an integer" when the value is simply too
// large.
const char* json_type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::number_float:
        return "a floating-point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    default:
        return "an unsupported value";
    }
}

// True when the value is an integer between low and high, both included. A float is refused even
// when it is whole, so 5.0 fails where 5 passes. With the 32-bit range, 3000000000 fails because
// it is above 2147483647.
bool is_integer_in(const Json& value, std::int64_t low, std::int64_t high) {
    // is_number_integer() is also true for unsigned values, so they are excluded here and handled
    // by the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto n = value.get<std::int64_t>();
        return n >= low && n <= high;
    }
    // The comparison is made in unsigned arithmetic: read as a signed number, 18446744073709551615
    // would come out negative and could pass. This branch needs a high that is not negative and
    // does not look at low, which holds for the callers because their low is the minimum of a
    // signed type.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
    return false;
}

// Typed access to the named arguments of one command.
class Args {
public:
    // Neither argument is copied. An Args may live no longer than the JSON it was given and the
    // text of the command name; the commands pass a string literal and their own parameter.
    Args(std::string_view command, const Json& args) : m_command(command), m_args(args) {}

    // A missing key and a wrong type give different messages. An explicit null counts as present,
    // so it is refused with "expected a string, got null" rather than as a missing key.
    Result<std::string> text(std::string_view name) const {
        TRY_VALUE(value, require(name));
        if (!value->is_string())
            return wrong_type(name, "a string", *value);
        return value->get<std::string>();
    }
    // Integers are accepted as well as floats and come out as a double, so 100 and 100.0 are the
    // same quantity to the caller.
    Result<double> number(std::string_view name) const {
        TRY_VALUE(value, require(name));
        if (!value->is_number())
            return wrong_type(name, "a number", *value);
        return value->get<double>();
    }
    // Missing and null are both "no value".
    Result<std::optional<double>> optional_number(std::string_view name) const {
        // find() is used here instead of require(), because an absent key is a valid answer and
        // not an error. A value of another type is still refused, so a price sent as "12.5" in
        // quotes does not silently become "no price".
        const Json* value = find(name);
        if (!value || value->is_null())
            return std::optional<double>();
        if (!value->is_number())
            return wrong_type(name, "a number or null", *value);
        return std::optional<double>(value->get<double>());
    }
    // The range covers the whole of std::int64_t, so what the check filters out is non-integers
    // and unsigned values above 9223372036854775807, which the conversion below could not
    // represent.
    Result<std::int64_t> integer(std::string_view name) const {
        TRY_VALUE(value, require(name));
        if (!is_integer_in(*value, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()))
            return wrong_type(name, "a signed 64-bit integer", *value);
        return value->get<std::int64_t>();
    }
    // An empty array is valid and gives an empty list. One item that is not a string refuses the
    // whole list.
    Result<std::vector<std::string>> text_list(std::string_view name) const {
        TRY_VALUE(value, require(name));
        if (!value->is_array())
            return wrong_type(name, "a list of strings", *value);
        std::vector<std::string> texts;
        texts.reserve(value->size());
        for (const auto& item : *value) {
            // The message names the type of the offending item, not of the array: ["SPY", 5] gives
            // "expected a list of strings, got an integer".
            if (!item.is_string())
                return wrong_type(name, "a list of strings", item);
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }
    // The pointer leads into the JSON held by the caller, not to a copy, so it is valid only as
    // long as that JSON is.
    Result<const Json*> object(std::string_view name) const {
        TRY_VALUE(value, require(name));
        if (!value->is_object())
            return wrong_type(name, "an object", *value);
        return value;
    }

    // The single place where the wording of argument errors is set. It is public because
    // read_config_payload and cmd_save_risk check fields inside an object argument themselves and
    // report them under the name of that argument.
    std::string invalid(std::string_view name, std::string_view problem) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", name, m_command, problem);
    }

private:
    // Returns null for a missing key, but a pointer to a null value when the key is there with
    // null in it; require() and optional_number() depend on that difference. Arguments that are
    // not an object are treated as having no keys, since find() is meant for objects.
    const Json* find(std::string_view name) const {
        if (!m_args.is_object())
            return nullptr;
        auto it = m_args.find(name);
        return it == m_args.end() ? nullptr : &*it;
    }
    Result<const Json*> require(std::string_view name) const {
        const Json* value = find(name);
        if (!value)
            return Err(invalid(name, fmt::format("missing required key {}", name)));
        return value;
    }
    // For a quantity sent as text to place_order this gives: invalid args `quantity` for command
    // `place_order`: expected a number, got a string.
    Err<std::string> wrong_type(std::string_view name, std::string_view expected,
                                const Json& got) const {
        return Err(
            invalid(name, fmt::format("expected {}, got {}", expected, json_type_name(got))));
    }

    std::string_view m_command;
    const Json& m_args;
};

// The JSON text that a command with nothing to report sends back. Replies are JSON text
// throughout, so this is the word null and not an empty string.
const std::string kNull = "null";

// Replies are the platform's bytes: invalid UTF-8 is replaced, never a reason to fail a command
// whose broker call succeeded.
std::string json_text(const std::string& text) {
    // dump() throws on invalid UTF-8 by default. Without the repair that exception would reach
    // dispatch_command, and an order the broker had accepted would be reported as failed.
    return Json(utf8::repair(text)).dump();
}

// Runs a broker operation on a blocking worker: a JoinError when the worker failed, otherwise the
// operation's own result.
template <class F>
auto run_on_worker(Host& host, std::shared_ptr<BrokerClient> broker, F operation) {
    // The closure owns a share of the broker, so the client stays alive until the operation is
    // done even if the session lets go of it meanwhile. The lambda is not mutable, so the
    // operation must be callable as const.
    return host.pool().run([broker = std::move(broker), operation = std::move(operation)] {
        return operation(*broker);
    });
}

// run_on_worker with both failures as the rejection text: "Task join error: {}" for a failed
// worker, and for a BrokerError the text `wrap` makes of it (its display text by default).
template <class F>
auto call_broker(Host& host, std::shared_ptr<BrokerClient> broker, F operation,
                 std::function<std::string(const BrokerError&)> wrap = nullptr) {
    // The result has two layers: the outer one says whether the worker ran to its end, the inner
    // one what the broker answered. Both errors are flattened to text here, so a caller that must
    // tell them apart uses run_on_worker directly, as the symbol lookups and send_order do.
    auto joined = run_on_worker(host, std::move(broker), std::move(operation));
    using Value = std::decay_t<decltype(joined.value().value())>;
    using Out = Result<Value, std::string>;
    if (!joined)
        return Out(Err(joined.error().text()));
    auto inner = std::move(joined).value();
    // Reached only when the worker finished, so wrap sees broker errors and not a worker's
    // failure.
    if (!inner)
        return Out(Err(wrap ? wrap(inner.error()) : inner.error().display()));
    return Out(std::move(inner).value());
}

// The comparison is exact, so the symbol must already be spelt as the state spells it, which
// resolve_symbol or position_symbol sees to; despite the parameter's name that need not be upper
// case. Instruments without a symbol do not match. The caller holds the state lock while the list
// is walked.
OptText instrument_id_of(const AppState& state, const std::string& upper_symbol) {
    for (const auto& instrument : state.instruments) {
        if (instrument.symbol == upper_symbol)
            return instrument.id;
    }
    return std::nullopt;
}

// A missing symbol or description becomes an empty text, so the page does not have to handle null
// for them. The borrow status is derived from the instrument's additional fields.
std::string symbol_info_json(const Instrument& instrument) {
    return to_json_text(SymbolInfo{instrument.symbol.value_or(""),
                                   instrument.description.value_or(""),
                                   borrow_status_of(instrument.additional_fields)});
}

// Writes the array into a writer owned by the caller. No bindings give an empty array, not null.
void write_hotkeys(JsonWriter& out, const std::vector<HotkeyBinding>& bindings) {
    out.begin_array();
    for (const auto& b : bindings) {
        out.begin_object();
        out.field("key", b.key);
        out.field("action", b.action);
        out.field("quantity", b.quantity);
        out.field("price_offset", b.price_offset);
        out.end_object();
    }
    out.end_array();
}

// ---- session commands ----

CommandReply cmd_connect(CommandContext& ctx, const Json&) {
    TRY(ctx.host.connect(ctx.arrival));
    return kNull;
}

CommandReply cmd_disconnect(CommandContext& ctx, const Json&) {
    ctx.host.disconnect(ctx.arrival);
    return kNull;
}

CommandReply cmd_switch_account(CommandContext& ctx, const Json& json) {
    Args args("switch_account", json);
    TRY_VALUE(account_id, args.text("accountId"));
    TRY(ctx.host.switch_account(account_id));
    return kNull;
}

CommandReply cmd_refresh(CommandContext& ctx, const Json&) {
    // The outcome is a record and not a Result, so its completeness has to be tested by hand. Its
    // text serves as the rejection; a complete refresh replies null and hands over no data here.
    auto outcome = ctx.host.refresh();
    if (!outcome.complete)
        return Err(std::move(outcome.text));
    return kNull;
}

CommandReply cmd_get_state(CommandContext& ctx, const Json&) {
    bool connected = ctx.host.state().connected.load();
    // The state's text is written from its kept parts, not under the state lock.
    std::string state;
    std::optional<std::string> account;
    // Fills both the state text and the account, and tells whether there is a state at all. The
    // flag is needed because without a state the reply must carry null under "state".
    bool present = write_state_text(ctx.host.state(), state, account);
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("connected", connected);
    out.field("account", account);
    // The state is already JSON text, so it goes in raw. Written as a value it would be quoted and
    // reach the page as one long string.
    out.key("state");
    if (present)
        out.raw(state);
    else
        out.null();
    out.end_object();
    return text;
}

CommandReply cmd_close_window(CommandContext& ctx, const Json&) {
    // The process ends with the window: what the journal was given is saved first.
    ctx.host.drain_journal();
    TRY(ctx.close_window());
    return kNull;
}

// What start-up found wrong (values config.toml gets wrong, a password left in it): texts for the
// page to show.
CommandReply cmd_get_warnings(CommandContext& ctx, const Json&) {
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    for (const auto& warning : ctx.host.state().startup_warnings)
        out.value(warning);
    out.end_array();
    return text;
}

// The current account's P&L as the last pnl-update gave it (null without an account): a page
// loaded while connected starts from it.
CommandReply cmd_get_pnl(CommandContext& ctx, const Json&) {
    return current_pnl_payload(ctx.host.state()).value_or("null");
}

CommandReply cmd_get_version(CommandContext&, const Json&) {
    return json_text(version_text());
}

// ---- settings commands ----

// The password never leaves the host: the page learns only whether one is stored.
CommandReply cmd_get_config(CommandContext& ctx, const Json&) {
    // The lock is held to the end of the function because c, taken below, points into the locked
    // configuration.
    auto config = ctx.host.state().config.lock();
    Credentials credentials;
    // Credentials that cannot be loaded do not fail the command: the user name stays empty and
    // password_stored becomes false, so the dialog still opens and can be filled in.
    if (auto loaded = load_credentials())
        credentials = std::move(loaded).value();
    const bool password_stored = !credentials.password.empty();
    // Only the yes-or-no answer is needed from here on, so the text is wiped before any of the
    // reply is written.
    wipe(credentials.password);

    std::string text;
    JsonWriter out(text);
    out.begin_object();
    // Null when no configuration is loaded. Each field below then falls back to a default:
    // "dxtrade" as the broker type, empty texts, live trading off, and null for the client id and
    // theme.
    const Config* c = *config ? &**config : nullptr;
    out.field("broker_type", c ? c->broker.broker_type : std::string("dxtrade"));
    out.field("base_url", c ? c->broker.base_url : std::string());
    out.field("username", credentials.username);
    // Sent empty whether or not a password is stored. If the dialog returns it unchanged,
    // cmd_save_config takes the empty text as "keep the stored one".
    out.field("password", std::string());
    out.field("password_stored", password_stored);
    out.field("gateway_address", c ? c->broker.gateway_address.value_or("") : std::string());
    out.field("client_id", c ? c->broker.client_id : std::nullopt);
    out.field("account_id", c ? c->account.id.value_or("") : std::string());
    out.field("allow_live", c ? c->account.allow_live : false);
    out.field("theme", c ? c->theme : std::nullopt);
    out.end_object();
    return text;
}

// The dialog's fields after their types were checked. An empty gateway_address or account_id
// stands for "not set" and is turned into an unset value when the configuration is built;
// client_id tells the two apart by itself.
struct ConfigPayload {
    std::string broker_type;
    std::string base_url;
    std::string username;
    std::string password;
    std::string gateway_address;
    std::optional<std::int32_t> client_id;
    std::string account_id;
    bool allow_live = false;
};

// Checks the fields in a fixed order and stops at the first problem, so the trader sees one
// message at a time. Errors name the `config` argument and, inside the problem text, the field
// concerned.
Result<ConfigPayload> read_config_payload(const Args& args, const Json& object) {
    auto field_error = [&](std::string_view problem) {
        return Err(args.invalid("config", problem));
    };
    auto text = [&](const char* key, bool required, std::string& into) -> Status<> {
        auto it = object.find(key);
        // An optional field may be absent or null, and then its target keeps the empty text. A
        // required field that is null passes this test and is refused below as "expected a string,
        // got null", which says more than calling it missing.
        if (it == object.end() || (!required && it->is_null())) {
            if (required)
                return field_error(fmt::format("missing field `{}`", key));
            return ok_unit();
        }
        if (!it->is_string())
            return field_error(
                fmt::format("field `{}`: expected a string, got {}", key, json_type_name(*it)));
        into = it->get<std::string>();
        return ok_unit();
    };
    ConfigPayload payload;
    // Each entry pairs a key with the member it fills. The pointers lead into the local payload,
    // so the loop has to run while that object stays where it is. TRY leaves the function at the
    // first field refused.
    for (auto [key, required, into] :
         {std::tuple{"broker_type", true, &payload.broker_type},
          std::tuple{"base_url", true, &payload.base_url},
          std::tuple{"username", true, &payload.username},
          std::tuple{"password", true, &payload.password},
          std::tuple{"gateway_address", false, &payload.gateway_address},
          std::tuple{"account_id", true, &payload.account_id}}) {
        TRY(text(key, required, *into));
    }
    if (auto it = object.find("client_id"); it != object.end() && !it->is_null()) {
        // The range is checked first, so the narrowing cast below cannot change the value:
        // 2147483647 is kept as it is and 2147483648 is refused.
        if (!is_integer_in(*it, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()))
            return field_error(fmt::format("field `client_id`: expected a 32-bit integer or null, "
                                           "got {}",
                                           json_type_name(*it)));
        payload.client_id = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    // Whether live trading is allowed must be stated outright. A missing key is an error instead
    // of a silent false, and null is refused as not being a boolean.
    auto live = object.find("allow_live");
    if (live == object.end())
        return field_error("missing field `allow_live`");
    if (!live->is_boolean())
        return field_error(
            fmt::format("field `allow_live`: expected a boolean, got {}", json_type_name(*live)));
    payload.allow_live = live->get<bool>();
    return payload;
}

// Credentials are stored first and the configuration second. If the credentials cannot be stored,
// the command ends with the configuration file and the one in memory untouched.
CommandReply cmd_save_config(CommandContext& ctx, const Json& json) {
    Args args("save_config", json);
    TRY_VALUE(object, args.object("config"));
    TRY_VALUE(payload, read_config_payload(args, *object));

    // An empty password keeps the stored one: the dialog never holds it, so the trader types
    // one only to change it.
    auto stored = payload.password.empty() ? store_username(payload.username)
                                           : store_credentials(payload.username, payload.password);
    // Wiped before the result is looked at, so the failure return below does not leave it in the
    // payload.
    wipe(payload.password);
    if (!stored)
        return Err(fmt::format("Failed to save credentials: {}", stored.error()));

    {
        // Held from reading the old configuration until the new one replaces it. Otherwise a theme
        // or risk change saved in between would be overwritten with the older values copied here.
        auto config = ctx.host.state().config.lock();
        // Starts from defaults, not from a copy of the loaded configuration. A member that is not
        // set below goes back to its default on every save, so a new setting outside the dialog
        // has to be carried over here like tui, hotkeys, theme and risk.
        Config next;
        // Only the exact text "ibkr" selects that broker; anything else, "IBKR" included, is saved
        // as "dxtrade".
        next.broker.broker_type = payload.broker_type == "ibkr" ? "ibkr" : "dxtrade";
        next.broker.base_url = payload.base_url;
        // An empty text leaves the optional unset, so the configuration holds "no gateway" and not
        // a gateway with an empty address.
        if (!payload.gateway_address.empty())
            next.broker.gateway_address = payload.gateway_address;
        next.broker.client_id = payload.client_id;
        if (!payload.account_id.empty())
            next.account.id = payload.account_id;
        next.account.allow_live = payload.allow_live;
        // Not in the dialog's payload: kept as read.
        next.tui = *config ? (*config)->tui : TuiConfig{};
        next.hotkeys = *config ? (*config)->hotkeys : std::vector<HotkeyBinding>{};
        next.theme = *config ? (*config)->theme : std::nullopt;
        // The limits are not settings of this dialog's payload: they stay as they are.
        next.risk = *config ? (*config)->risk : RiskSettings{};
        // With a configuration loaded, the old and new versions are both passed so that the change
        // between them is written; without one a whole file is. The copy in memory is replaced
        // only after the write succeeded, so a failed save leaves the program on its old settings.
        auto written = *config ? write_config_change(**config, next) : write_config_file(next);
        if (!written)
            return Err(fmt::format("Failed to save config: {}", written.error()));
        *config = std::move(next);
    }
    // Sent after the block above has released the config lock, so a listener that answers by
    // asking for the hotkeys does not find it taken.
    ctx.host.events().emit(kHotkeysUpdatedEvent, kNull);
    return kNull;
}

CommandReply cmd_save_theme(CommandContext& ctx, const Json& json) {
    Args args("save_theme", json);
    TRY_VALUE(theme, args.text("theme"));
    auto config = ctx.host.state().config.lock();
    // Missing or unreadable at start-up: a whole new file would drop the trader's settings.
    if (!*config)
        return Err(std::string("Failed to save config: no configuration is loaded"));
    // A full copy, so the theme is the one difference between the two versions handed to
    // write_config_change.
    Config next = **config;
    // Both the empty text and "default" are stored as no theme at all, and get_config then reports
    // null for either.
    if (theme.empty() || theme == "default")
        next.theme.reset();
    else
        next.theme = theme;
    if (auto written = write_config_change(**config, next); !written)
        return Err(fmt::format("Failed to save config: {}", written.error()));
    **config = std::move(next);
    return kNull;
}

CommandReply cmd_get_hotkeys(CommandContext& ctx, const Json&) {
    std::vector<HotkeyBinding> bindings;
    {
        // The bindings are copied under the lock and turned into text after it is released.
        // Without a configuration the reply is an empty list.
        auto config = ctx.host.state().config.lock();
        if (*config)
            bindings = (*config)->hotkeys;
    }
    std::string text;
    JsonWriter out(text);
    write_hotkeys(out, bindings);
    return text;
}

CommandReply cmd_get_short_locate_destinations(CommandContext& ctx, const Json&) {
    std::vector<std::string> destinations;
    {
        // Without a state the list stays empty, so the page receives [] and no error when there is
        // no session.
        auto state = ctx.host.state().state.lock();
        if (*state)
            destinations = (*state)->short_locate_destinations;
    }
    return Json(destinations).dump();
}

// ---- trading commands ----

CommandReply cmd_search_symbol(CommandContext& ctx, const Json& json) {
    Args args("search_symbol", json);
    TRY_VALUE(raw_query, args.text("query"));
    // The lookups below work on the upper-cased query, so "spy" and "SPY" give the same result.
    std::string query = unicode_upper(raw_query);

    {
        // The lock covers the local lookup alone. It is released at the end of this block, before
        // any broker call, which may take long.
        auto state = ctx.host.state().state.lock();
        if (*state) {
            const auto& instruments = (*state)->instruments;
            debug("[search] looking for '{}' in {} local instruments", query, instruments.size());
            const Instrument* found = nullptr;
            // An exact spelling is looked for through the whole list before case is ignored. With
            // "Spy" listed before "SPY" and the query "SPY", a single pass ignoring case would
            // stop at the wrong one.
            for (const auto& i : instruments) {
                if (i.symbol == query) {
                    found = &i;
                    break;
                }
            }
            if (!found) {
                for (const auto& i : instruments) {
                    if (i.symbol && unicode_upper(*i.symbol) == query) {
                        found = &i;
                        break;
                    }
                }
            }
            if (found) {
                debug("[search] found locally: {} additionalFields={}", debug_form(found->symbol),
                      debug_form(found->additional_fields));
                // The text is built while the lock is still held, because found points into the
                // state's own list.
                return symbol_info_json(*found);
            }
            debug("[search] not found locally, falling back to REST");
        }
    }

    // A failed worker rejects the search; a broker error only moves it on to the next lookup.
    TRY_VALUE(broker, ctx.host.take_broker());
    auto suggested = run_on_worker(ctx.host, broker,
                                   [query](BrokerClient& b) { return b.suggest_symbols(query); });
    if (!suggested)
        return Err(suggested.error().text());
    auto& suggestions = suggested.value();
    if (!suggestions) {
        debug("[search] /api/suggest failed: {}, trying /api/instruments/info",
              suggestions.error().display());
    } else if (suggestions->empty()) {
        debug("[search] /api/suggest returned empty for '{}'", query);
    } else {
        // The first suggestion is the answer unless another one is named exactly like the query.
        // Suggestions of SPYG and SPY for "SPY" therefore give SPY, while the same list for "SP"
        // gives SPYG.
        const SymbolSuggestion* pick = &suggestions->front();
        for (const auto& s : *suggestions) {
            if (s.name == query) {
                pick = &s;
                break;
            }
        }
        debug("[search] /api/suggest found: {}", debug_form(pick->name));
        // The borrow status is left out here; the suggestion offers no additional fields from
        // which it is worked out elsewhere.
        return to_json_text(
            SymbolInfo{pick->name.value_or(""), pick->description.value_or(""), std::nullopt});
    }

    // Reached when the suggestions failed or came back empty. This is the last lookup, so a broker
    // error here replies null, meaning nothing was found, while a failed worker still rejects the
    // command.
    auto looked_up = run_on_worker(
        ctx.host, broker, [query](BrokerClient& b) { return b.get_instrument_info(query); });
    if (!looked_up)
        return Err(looked_up.error().text());
    auto& info = looked_up.value();
    if (!info) {
        debug("[search] REST get_instrument_info failed: {}", info.error().display());
        return kNull;
    }
    debug("[search] REST instruments/info found: {} additionalFields={}", debug_form(info->symbol),
          debug_form(info->additional_fields));
    return symbol_info_json(*info);
}

// The symbols that match what the trader is typing, for the order bar's list: the instruments the
// state holds whose symbol begins with the query, then the broker's suggestions, the exact match
// (if any) first. An exact match missing from both is asked of the broker directly, so an answer
// without one means the platform said it does not list the symbol. Rejects when that could not be
// learnt ("Not connected", or "Symbol lookup failed: …" when the direct ask failed): the page then
// knows nothing of the symbol.
CommandReply cmd_lookup_symbols(CommandContext& ctx, const Json& json) {
    constexpr std::size_t kMaxMatches = 20;
    Args args("lookup_symbols", json);
    TRY_VALUE(raw_query, args.text("query"));
    const std::string query = unicode_upper(raw_query);
    std::vector<SymbolInfo> matches;
    // The empty text is a prefix of every symbol, so without this return the list would fill with
    // arbitrary instruments and the broker would be asked about nothing.
    if (query.empty())
        return std::string("[]");
    // The host's status of a symbol whose instrument the state holds; none otherwise.
    std::map<std::string, OptText> held;
    {
        auto state = ctx.host.state().state.lock();
        if (*state) {
            for (const auto& i : (*state)->instruments) {
                if (!i.symbol)
                    continue;
                std::string upper = unicode_upper(*i.symbol);
                if (held.contains(upper))
                    continue;
                // Recorded for every instrument that has a symbol, not just those beginning with
                // the query, because the broker may suggest a symbol that matches in another way.
                // When two spellings differ only in case, the first one stands for both.
                held.emplace(upper, borrow_status_of(i.additional_fields));
                if (upper.starts_with(query))
                    matches.push_back(SymbolInfo{*i.symbol, i.description.value_or(""),
                                                 borrow_status_of(i.additional_fields)});
            }
        }
    }
    // Compares in upper case and looks at matches as it is at the moment of the call, so symbols
    // appended later count too. The suggestion loop relies on this to drop duplicates within the
    // broker's own answer.
    auto listed = [&](const std::string& symbol) {
        std::string upper = unicode_upper(symbol);
        return std::any_of(matches.begin(), matches.end(),
                           [&](const SymbolInfo& m) { return unicode_upper(m.symbol) == upper; });
    };
    // Not wrapped in TRY_VALUE, because a missing session is no failure when the state already
    // holds the exact match: the local list is then the reply.
    auto broker = ctx.host.take_broker();
    if (!broker) {
        // Without a session nobody can say the symbol is unknown: a list without it would
        // have the page refuse its orders after the reconnect.
        if (!listed(query))
            return Err(broker.error());
    } else {
        auto suggested = run_on_worker(
            ctx.host, *broker, [query](BrokerClient& b) { return b.suggest_symbols(query); });
        if (!suggested)
            return Err(suggested.error().text());
        // A broker error on suggestions is only logged. It does not decide anything by itself,
        // since the direct ask below settles whether the exact symbol exists.
        bool answered = static_cast<bool>(suggested.value());
        if (!answered)
            debug("[search] suggestions for '{}' failed: {}", query,
                  suggested.value().error().display());
        else
            for (const auto& s : *suggested.value()) {
                if (!s.name || s.name->empty() || listed(*s.name))
                    continue;
                // The broker's suggestion supplies name and description, the held instrument the
                // borrow status. A symbol the state does not hold is listed without a status.
                auto status = held.find(unicode_upper(*s.name));
                matches.push_back(SymbolInfo{*s.name, s.description.value_or(""),
                                             status == held.end() ? std::nullopt : status->second});
            }
        if (!listed(query)) {
            auto info = run_on_worker(ctx.host, *broker, [query](BrokerClient& b) {
                return b.get_instrument_info(query);
            });
            if (!info)
                return Err(info.error().text());
            // There are three outcomes. An instrument with a symbol is added; a NotFound error
            // falls through, and the list without the exact match is the answer; any other error,
            // or an instrument without a symbol, rejects the command.
            const auto& asked = info.value();
            if (asked && asked->symbol) {
                matches.push_back(SymbolInfo{*asked->symbol, asked->description.value_or(""),
                                             borrow_status_of(asked->additional_fields)});
            } else if (asked || asked.error().kind() != BrokerError::Kind::NotFound) {
                // Whether the platform knows the symbol is not known: an answer without the
                // exact match would tell the page that it does not.
                return Err(fmt::format("Symbol lookup failed: {}",
                                       asked ? "no answer for " + query : asked.error().display()));
            }
        }
    }
    // The exact match first; the others keep their order.
    std::stable_partition(matches.begin(), matches.end(),
                          [&](const SymbolInfo& m) { return unicode_upper(m.symbol) == query; });
    // Cut after the partition, so the exact match cannot fall off the end. If "A" is the thirtieth
    // of 35 matches, it is moved to the front and kept together with the first 19 of the others.
    if (matches.size() > kMaxMatches)
        matches.resize(kMaxMatches);
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    for (const auto& m : matches)
        write_json(out, m);
    out.end_array();
    return text;
}

// The page's key-press time (epoch milliseconds) that came with an order command, if any.
Result<std::optional<std::int64_t>> key_time_of(const Args& args) {
    // A key time of the wrong type refuses the command, but a number out of range is merely
    // ignored: it serves the latency figures and is no reason to stop an order.
    TRY_VALUE(key, args.optional_number("keyTime"));
    // The bounds also keep the cast below defined, as converting a NaN or a huge double to an
    // integer is not. 1700000000000.6 becomes 1700000000000, while 0, negative numbers and 2e15
    // count as no key time.
    if (!key || !std::isfinite(*key) || *key <= 0 || *key > 1e15)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*key));
}

// The symbol as the host spells it: trimmed and upper-cased, or, when the account holds or
// lists it in another case (an option's label, "AAPL 16 Jan 26 200 C"), as the account does.
// The caller holds the `state` lock.
std::string resolve_symbol(const std::optional<AppState>& state, const std::string& symbol) {
    // Only spaces, tabs and line ends are trimmed. A symbol made of nothing else gives an empty
    // text, which the callers then look up like any other.
    auto begin = symbol.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = symbol.find_last_not_of(" \t\r\n");
    std::string trimmed = symbol.substr(begin, end - begin + 1);
    std::string upper = unicode_upper(trimmed);
    if (!state)
        return upper;
    // Positions come before instruments, so an order for something the account holds uses the
    // spelling of the position and can be matched with it later.
    for (const auto& p : state->positions) {
        std::string held = position_symbol(p);
        // The first two tests settle the common cases without upper-casing the held symbol; the
        // third catches a spelling that differs from the typed one only in case.
        if (held == trimmed || held == upper || unicode_upper(held) == upper)
            return held;
    }
    for (const auto& instrument : state->instruments) {
        // Instruments are matched only as typed or in upper case, without ignoring case as for
        // positions. A mixed-case label that is not held is therefore found only when typed
        // exactly as listed.
        if (instrument.symbol && (*instrument.symbol == trimmed || *instrument.symbol == upper))
            return *instrument.symbol;
    }
    return upper;
}

// The position a close aims at: by symbol, or by the platform's position code.
const Position* aimed_position(const AppState& state, const std::string& symbol) {
    // The first position that fits by either rule wins. The returned pointer leads into the state,
    // so callers copy what they need from it before they release the lock.
    for (const auto& p : state.positions) {
        if (p.symbol == symbol || (p.position_key && p.position_key->position_code == symbol))
            return &p;
    }
    return nullptr;
}

// The last step of every order command: the limits and the reservation (risk_guard.hpp), then
// the request to the broker with its times in the latency book. `send` makes the broker call;
// by default the request is placed as an order.
using BrokerSend = std::function<BrokerResult<std::string>(BrokerClient&, const OrderRequest&)>;

// The moment an order command arrived, on both clocks: the latency book's and the deadline's.
struct Arrival {
    // Both times are taken when the object is created, which is why the order commands create it
    // as their first statement: checking arguments and waiting for locks then count against the
    // deadline and show up in the latency.
    std::int64_t epoch_ms = system_now_millis();
    OrderClock::time_point deadline = order_deadline(OrderClock::now());
};

// The order of steps matters: guard and reserve, announce, record, send, settle, announce again,
// publish. Once guard_order has succeeded, no path may leave before settle_order, or the
// reservation would be left without its outcome; that is why the failures in between are gathered
// in reply and not returned at once.
Result<std::string> send_order(CommandContext& ctx, const std::shared_ptr<BrokerClient>& broker,
                               OrderRequest request, std::optional<CloseSize> close,
                               std::optional<std::int64_t> key_ms, const Arrival& arrival,
                               BrokerSend send = nullptr) {
    HostState& host = ctx.host.state();
    const std::int64_t received_ms = arrival.epoch_ms;
    request.deadline = arrival.deadline;
    // A refusal ends the command here, before anything is recorded in the latency book or sent.
    // For a close, the guard also works out the side and quantity.
    TRY_VALUE(guarded, guard_order(host, std::move(request), close, system_now_millis()));
    // Announced before the broker is called, so the page can show a close on its way while the
    // request is still running.
    emit_position_closing(host, ctx.host.events());
    // From here on only the guard's version counts. The request passed in has been moved from, and
    // for a close it held placeholders.
    const OrderRequest& sent = guarded.request;
    std::optional<std::string> account;
    {
        // The account is copied and the lock released before the latency book is locked, so the
        // two locks are not held together.
        auto state = host.state.lock();
        account = current_account_id(*state);
    }
    // An empty day stands for one that could not be worked out. cmd_get_order_latency uses the
    // same fallback, so such rows can still be asked for.
    std::string day = new_york_day(received_ms).value_or("");
    // The returned id names this order's row; the sent, answered and failed steps below use it to
    // find the row again.
    std::string id = host.latency.lock()->received(key_ms, received_ms, day, account, sent.symbol,
                                                   std::string(text_of(sent.side)), sent.quantity);
    host.latency.lock()->sent(id, system_now_millis());
    if (!send)
        send = [](BrokerClient& b, const OrderRequest& r) {
            return b.place_order(r);
        };
    // Checked as the request is handed over: an order never leaves on a session that is gone
    // nor after its deadline (the connector checks again before each of its requests).
    auto joined =
        run_on_worker(ctx.host, broker,
                      [sent, send, &session = ctx.host,
                       deadline = arrival.deadline](BrokerClient& b) -> BrokerResult<std::string> {
                          if (auto unsendable = order_unsendable(!session.holds(b), deadline))
                              return Err(std::move(*unsendable));
                          return send(b, sent);
                      });
    // The error is a placeholder, as a Result must hold something; each branch below replaces it.
    Result<std::string> reply = Err(std::string());
    bool refused = false;
    // A failed worker leaves refused false, because the request may already have gone out when it
    // failed. OutcomeUnknown from the broker is treated the same way, and every other broker error
    // counts as a refusal. settle_order needs the distinction, since an order that may be live is
    // not one that was turned down.
    if (!joined) {
        reply = Err(joined.error().text());
    } else if (!joined.value()) {
        const BrokerError& error = joined.value().error();
        refused = error.kind() != BrokerError::Kind::OutcomeUnknown;
        reply = Err(error.display());
    } else {
        reply = std::move(joined.value()).value();
    }
    // Called for every outcome: the broker's reply on success, null with refused set after a
    // refusal, and null without it when the outcome is not known.
    settle_order(host, guarded, reply ? &*reply : nullptr, refused, system_now_millis());
    emit_position_closing(host, ctx.host.events());
    std::optional<LatencyRow> row;
    {
        // The lock ends with this block, so the row is published from a copy after the book is
        // free again.
        auto book = host.latency.lock();
        row = reply ? book->answered(id, *reply) : book->failed(id, reply.error());
    }
    if (row)
        publish_latency(host, ctx.host.events(), {*row}, system_now_millis());
    return reply;
}

CommandReply cmd_place_order(CommandContext& ctx, const Json& json) {
    const Arrival arrival;
    Args args("place_order", json);
    TRY_VALUE(raw_symbol, args.text("symbol"));
    TRY_VALUE(side, args.text("side"));
    TRY_VALUE(order_type, args.text("orderType"));
    TRY_VALUE(quantity, args.number("quantity"));
    TRY_VALUE(price, args.optional_number("price"));
    TRY_VALUE(tif, args.text("tif"));
    TRY_VALUE(key_ms, key_time_of(args));

    debug("[order] place_order: symbol={} side={} type={} qty={} price={} tif={}", raw_symbol, side,
          order_type, quantity, debug_form(price), tif);
    // Checked before anything else: no connector ever sees a side, type or amount it would
    // have to guess at, nor a symbol spelt another way than the positions'.
    auto request = make_order_request(raw_symbol, side, order_type, quantity, price, tif);
    if (!request) {
        log("[order] refused: {}", request.error());
        return Err(std::move(request).error());
    }
    OptText instrument_id;
    OptText position_effect;
    {
        auto state = ctx.host.state().state.lock();
        // The spelling is settled under the same lock as the lookups below, so instrument id and
        // position effect come from the same state as the symbol.
        request->symbol = resolve_symbol(*state, raw_symbol);
        const std::string& symbol = request->symbol;
        if (*state) {
            instrument_id = instrument_id_of(**state, symbol);
            // Only the first position with this symbol is looked at. Its sign decides: selling
            // against a long of 100 or buying against a short of -50 marks the order as closing,
            // while an order in the position's own direction, a flat position or an unknown
            // quantity leaves the effect unset.
            for (const auto& position : (*state)->positions) {
                if (position.symbol != symbol)
                    continue;
                if (position.quantity) {
                    double q = *position.quantity;
                    if ((q > 0 && request->side == OrderSide::Sell) ||
                        (q < 0 && request->side == OrderSide::Buy))
                        position_effect = "CLOSING";
                }
                break;
            }
        }
    }
    debug("[order] instrument_id={} position_effect={}", debug_form(instrument_id),
          debug_form(position_effect));

    request->position_effect = position_effect;
    request->instrument_id = instrument_id;
    // Asked for after the order's own checks, so a malformed order is refused for its real reason
    // even when there is no session.
    TRY_VALUE(broker, ctx.host.take_broker());
    auto reply = send_order(ctx, broker, std::move(*request), std::nullopt, key_ms, arrival);
    if (!reply) {
        log("[order] FAILED: {}", reply.error());
        return Err(std::move(reply).error());
    }
    debug("[order] success: {}", *reply);
    return json_text(*reply);
}

// A close of what is left of the position once the closes already working have their way;
// sized, checked and reserved in one step, so that two closes never take the same shares.
CommandReply cmd_close_symbol_position(CommandContext& ctx, const Json& json) {
    const Arrival arrival;
    Args args("close_symbol_position", json);
    TRY_VALUE(symbol, args.text("symbol"));
    TRY_VALUE(fraction, args.number("fraction"));
    TRY_VALUE(price, args.optional_number("price"));
    TRY_VALUE(key_ms, key_time_of(args));

    std::string upper;
    OptText instrument_id;
    {
        auto state = ctx.host.state().state.lock();
        if (!*state)
            return Err(std::string("Not connected"));
        upper = resolve_symbol(*state, symbol);
        const Position* found = aimed_position(**state, upper);
        if (!found)
            return Err(fmt::format("No position found for {}", symbol));
        // An unknown quantity is treated as zero: without a size and a sign there is nothing to
        // work a close out from.
        if (found->quantity.value_or(0) == 0)
            return Err(fmt::format("Position for {} has zero quantity", symbol));
        // The argument may have been a position code, so the position's own symbol is used for the
        // order and for finding the instrument id.
        upper = position_symbol(*found);
        instrument_id = instrument_id_of(**state, upper);
    }
    TRY_VALUE(broker, ctx.host.take_broker());
    // Side and quantity are placeholders here: the guard sets both from the position.
    auto request = make_order_request(upper, "SELL", price ? "LIMIT" : "MARKET", 1, price, "DAY");
    if (!request)
        return Err(std::move(request).error());
    request->position_effect = "CLOSING";
    request->instrument_id = instrument_id;
    // Passing a CloseSize is what makes this a close for the guard. The errors name the symbol as
    // the page sent it, but the request carries the resolved one.
    auto reply = send_order(ctx, broker, std::move(*request), CloseSize{fraction}, key_ms, arrival);
    if (!reply)
        return Err(std::move(reply).error());
    return json_text(*reply);
}

CommandReply cmd_cancel_order(CommandContext& ctx, const Json& json) {
    Args args("cancel_order", json);
    TRY_VALUE(chain_id, args.text("orderChainId"));
    TRY_VALUE(broker, ctx.host.take_broker());
    std::optional<std::string> account;
    {
        // Copied out under the lock, since the cancel runs on a worker after the lock is released.
        auto state = ctx.host.state().state.lock();
        account = current_account_id(*state);
    }
    if (!account)
        return Err(std::string("No account ID available"));
    // The closure holds its own copies of the account and order chain id, so it does not depend on
    // this function's variables while it runs on the worker.
    TRY(call_broker(ctx.host, broker, [account = *account, chain_id](BrokerClient& b) {
        return b.cancel_order(account, chain_id);
    }));
    return kNull;
}

// The platform's own close of a whole position, through the same gate as every close: when
// something of it is already closing, only what is left goes, as a market close of ours.
CommandReply cmd_close_position(CommandContext& ctx, const Json& json) {
    const Arrival arrival;
    Args args("close_position", json);
    TRY_VALUE(code, args.text("positionCode"));
    TRY_VALUE(symbol, args.text("symbol"));
    TRY_VALUE(broker, ctx.host.take_broker());
    std::string upper;
    OptText instrument_id;
    double held = 0;
    {
        auto state = ctx.host.state().state.lock();
        if (!*state)
            return Err(std::string("Not connected"));
        // The position code is tried first, and the symbol only when no position answers to the
        // code.
        upper = resolve_symbol(*state, code);
        const Position* found = aimed_position(**state, upper);
        if (!found)
            found = aimed_position(**state, resolve_symbol(*state, symbol));
        if (!found)
            return Err(fmt::format("No position found for {}", symbol));
        // A short has a negative quantity, so the size is taken without its sign. It is compared
        // below with the size the guard allows.
        held = std::fabs(found->quantity.value_or(0));
        if (held == 0)
            return Err(fmt::format("Position for {} has zero quantity", symbol));
        upper = position_symbol(*found);
        instrument_id = instrument_id_of(**state, upper);
    }
    auto request = make_order_request(upper, "SELL", "MARKET", 1, std::nullopt, "DAY");
    if (!request)
        return Err(std::move(request).error());
    request->position_effect = "CLOSING";
    request->instrument_id = instrument_id;
    // CloseSize{1} asks for the whole position. The command takes no key time, so none is passed;
    // the guard, the deadline check and the latency record apply as for any other order.
    TRY(send_order(ctx, broker, std::move(*request), CloseSize{1}, std::nullopt, arrival,
                   [code, symbol, held](BrokerClient& b, const OrderRequest& sized) {
                       // With 300 held and nothing else closing, the guard leaves 300 and the
                       // platform's own close is used. If 100 are already on their way out, 200
                       // are left, and a market order for 200 goes instead, because the platform's
                       // close would take all 300.
                       if (sized.quantity >= held)
                           return b.close_position(code, symbol);
                       return b.place_order(sized);
                   }));
    return kNull;
}

CommandReply cmd_subscribe_quotes(CommandContext& ctx, const Json& json) {
    Args args("subscribe_quotes", json);
    TRY_VALUE(symbols, args.text_list("symbols"));
    // Done before the session is asked for, so the symbols are remembered even when the command is
    // then rejected for want of one.
    ctx.host.remember_quote_symbols(symbols); // asked again after a reconnect
    TRY_VALUE(broker, ctx.host.take_broker());
    // The wrapper prefixes broker errors only; a failed worker keeps its own join error text.
    TRY(call_broker(
        ctx.host, broker, [symbols](BrokerClient& b) { return b.subscribe_quotes(symbols); },
        [](const BrokerError& e) { return fmt::format("Subscribe failed: {}", e.display()); }));
    return kNull;
}

CommandReply cmd_watch_prints(CommandContext& ctx, const Json& json) {
    Args args("watch_prints", json);
    // One symbol is watched at a time, so each call replaces the one before. The broker is not
    // asked; only the shared state changes.
    TRY_VALUE(symbol, args.text("symbol"));
    *ctx.host.state().tape_symbol.lock() = unicode_upper(symbol);
    return kNull;
}

CommandReply cmd_request_short_locate(CommandContext& ctx, const Json& json) {
    Args args("request_short_locate", json);
    TRY_VALUE(symbol, args.text("symbol"));
    // Must be a JSON integer, unlike the quantity of place_order: 100 is accepted and 100.0
    // refused.
    TRY_VALUE(quantity, args.integer("quantity"));
    TRY_VALUE(destination, args.text("destination"));
    TRY_VALUE(broker, ctx.host.take_broker());
    std::string upper = unicode_upper(symbol);
    // Captures by value, so the worker has its own copies of the symbol, quantity and destination.
    TRY(call_broker(ctx.host, broker, [=](BrokerClient& b) {
        return b.request_short_locate(upper, quantity, destination);
    }));
    return kNull;
}

CommandReply cmd_accept_short_locate(CommandContext& ctx, const Json& json) {
    Args args("accept_short_locate", json);
    TRY_VALUE(locate_id, args.text("locateId"));
    TRY_VALUE(broker, ctx.host.take_broker());
    TRY(call_broker(ctx.host, broker,
                    [=](BrokerClient& b) { return b.accept_short_locate(locate_id); }));
    return kNull;
}

CommandReply cmd_decline_short_locate(CommandContext& ctx, const Json& json) {
    Args args("decline_short_locate", json);
    TRY_VALUE(locate_id, args.text("locateId"));
    TRY_VALUE(broker, ctx.host.take_broker());
    TRY(call_broker(ctx.host, broker,
                    [=](BrokerClient& b) { return b.decline_short_locate(locate_id); }));
    return kNull;
}

// ---- limits and latency ----

CommandReply cmd_get_risk(CommandContext& ctx, const Json&) {
    return risk_status_payload(ctx.host.state(), system_now_millis());
}

// `risk`: {max_daily_loss, max_order_shares, max_order_notional, max_position_shares}, each a
// non-negative number or null (no limit). Stricter values apply now, looser ones tomorrow.
CommandReply cmd_save_risk(CommandContext& ctx, const Json& json) {
    Args args("save_risk", json);
    TRY_VALUE(object, args.object("risk"));
    // Starts with no limits at all. A field that is missing or null therefore asks for that limit
    // to be removed, not kept, and the page has to send all the limits it wants to stay.
    RiskLimits requested;
    for (auto [key, into] : {std::pair{"max_daily_loss", &requested.max_daily_loss},
                             std::pair{"max_order_shares", &requested.max_order_shares},
                             std::pair{"max_order_notional", &requested.max_order_notional},
                             std::pair{"max_position_shares", &requested.max_position_shares}}) {
        auto it = object->find(key);
        if (it == object->end() || it->is_null())
            continue;
        // The type is tested first, because get<double>() throws on a text. Zero is a valid limit
        // and not the same as null, which means none.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0)
            return Err(args.invalid("risk", fmt::format("field `{}`: expected a non-negative "
                                                        "number or null, got {}",
                                                        key, json_type_name(*it))));
        *into = it->get<double>();
    }
    // Read once and used for the day, the pending limits and the status sent back, so a save
    // around midnight does not mix two days.
    std::int64_t now = system_now_millis();
    auto today = new_york_day(now);
    // Without the New York day there is no telling when a looser limit may start, so nothing is
    // changed.
    if (!today)
        return Err(std::string("Limits cannot be changed: no time-zone rules for New York"));
    (void)current_risk(ctx.host.state(), now); // yesterday's pending set first
    {
        // Taken only after current_risk has run, so next is copied from the configuration with any
        // limits that had come due already in place.
        auto config = ctx.host.state().config.lock();
        if (!*config)
            return Err(std::string("Failed to save config: no configuration is loaded"));
        Config next = **config;
        next.risk = request_risk(next.risk, requested, *today);
        if (auto written = write_config_change(**config, next); !written)
            return Err(fmt::format("Failed to save config: {}", written.error()));
        **config = std::move(next);
    }
    // Worked out after the config lock is released. The event and the reply carry the same text,
    // so the caller and any other listener see the same limits.
    std::string status = risk_status_payload(ctx.host.state(), now);
    ctx.host.events().emit(kRiskStatusEvent, status);
    return status;
}

// What is on its way to close each position (the `position-closing` payload).
CommandReply cmd_get_position_closing(CommandContext& ctx, const Json&) {
    return position_closing_payload(ctx.host.state(), system_now_millis());
}

CommandReply cmd_get_order_latency(CommandContext& ctx, const Json&) {
    std::string today = new_york_day(system_now_millis()).value_or("");
    std::vector<LatencyRow> rows;
    LatencySummary summary;
    {
        // Rows and summary are read under one lock, so the totals match the rows listed. The text
        // is written from the copies afterwards.
        auto book = ctx.host.state().latency.lock();
        rows = book->rows_of(today);
        summary = book->summary(today);
    }
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("rows");
    out.begin_array();
    for (const auto& row : rows)
        write_latency_row(out, row);
    out.end_array();
    out.key("summary");
    write_latency_summary(out, summary);
    out.end_object();
    return text;
}

// The session's whole order history ({"account", "orders"}, as `order-history`): a page loaded
// while connected starts from it.
CommandReply cmd_get_order_history(CommandContext& ctx, const Json&) {
    // The lock is kept while the payload is built, so the account and the orders belong together.
    auto history = ctx.host.state().order_history.lock();
    return order_history_payload(history->account(), history->all());
}

} // namespace

// Upper-cases by Unicode rules and not byte by byte, so the result may differ in length: "ß"
// becomes "SS". Text that is not valid UTF-8 is returned unchanged, because g_utf8_strup requires
// valid input.
std::string unicode_upper(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    // Given an explicit length, the check above also fails on an embedded NUL, so building the
    // string from a C string cuts nothing off. The buffer belongs to GLib and is freed once
    // copied.
    std::string result(upper);
    g_free(upper);
    return result;
}

// Built once, on the first call, and shared from then on. A command can be reached only through
// its entry here, under the exact name the page sends.
const CommandTable& command_table() {
    static const CommandTable table = {
        {"connect", cmd_connect},
        {"disconnect", cmd_disconnect},
        {"switch_account", cmd_switch_account},
        {"get_state", cmd_get_state},
        {"close_window", cmd_close_window},
        {"get_warnings", cmd_get_warnings},
        {"get_config", cmd_get_config},
        {"save_config", cmd_save_config},
        {"save_theme", cmd_save_theme},
        {"search_symbol", cmd_search_symbol},
        {"lookup_symbols", cmd_lookup_symbols},
        {"place_order", cmd_place_order},
        {"cancel_order", cmd_cancel_order},
        {"close_position", cmd_close_position},
        {"get_hotkeys", cmd_get_hotkeys},
        {"close_symbol_position", cmd_close_symbol_position},
        {"subscribe_quotes", cmd_subscribe_quotes},
        {"watch_prints", cmd_watch_prints},
        {"refresh", cmd_refresh},
        {"get_version", cmd_get_version},
        {"get_pnl", cmd_get_pnl},
        {"get_short_locate_destinations", cmd_get_short_locate_destinations},
        {"request_short_locate", cmd_request_short_locate},
        {"accept_short_locate", cmd_accept_short_locate},
        {"decline_short_locate", cmd_decline_short_locate},
        {"get_risk", cmd_get_risk},
        {"save_risk", cmd_save_risk},
        {"get_order_latency", cmd_get_order_latency},
        {"get_order_history", cmd_get_order_history},
        {"get_position_closing", cmd_get_position_closing},
    };
    return table;
}

// The single way into the commands: it finds the entry, makes sure the arguments are an object,
// runs the command and turns whatever goes wrong into a rejection text. The name is checked before
// the arguments, so an unknown command is reported as such whatever came with it.
CommandReply dispatch_command(CommandContext& context, std::string_view name, const Json& args) {
    const auto& table = command_table();
    auto found = table.find(name);
    if (found == table.end())
        return Err(fmt::format("unknown command `{}`", name));
    if (!args.is_null() && !args.is_object())
        return Err(fmt::format("invalid args for command `{}`: expected an object of named "
                               "arguments, got {}",
                               name, json_type_name(args)));
    // Stands in for null, so a command without arguments still receives an object and a missing
    // one is reported by its key. It is static because commands receive it by reference.
    static const Json no_args = Json::object();
    try {
        auto reply = found->second(context, args.is_null() ? no_args : args);
        // Error texts may contain the platform's own bytes, so invalid UTF-8 is replaced before
        // the text is passed on.
        if (!reply && !utf8::is_valid(reply.error()))
            return Err(utf8::repair(reply.error()));
        return reply;
    } catch (const std::exception& e) {
        // An exception thrown in a command, for instance by the JSON library, ends here as a
        // rejection in the same form as a failed worker, so it does not travel on into the caller.
        return Err(BlockingPool::join_error(fmt::format("task panicked: {}", e.what())));
    } catch (...) {
        return Err(BlockingPool::join_error("task panicked"));
    }
}

} // namespace brisklot
