// apply_update: how each broker update changes the account picture, with its diagnostic lines.
// The debug forms are only built when debug logging is on: a quote arrives many times a second.
#include "app_state.hpp"

#include "debug_form.hpp"
#include "util/debug_log.hpp"

#include <algorithm>
#include <type_traits>

namespace brisklot {

namespace {

OptText current_id(const AppState& state) {
    if (state.current_account)
        return state.current_account->id;
    return std::nullopt;
}

const AccountMetrics* cached_metrics(const AppState& state, const std::string& account_id) {
    auto it = state.metrics_by_account.find(account_id);
    return it == state.metrics_by_account.end() ? nullptr : &it->second;
}

// A position without symbol takes the symbol of the instrument its key names.
void fill_symbols(const AppState& state, std::vector<Position>& positions) {
    for (auto& position : positions) {
        if (position.symbol || !position.position_key || !position.position_key->instrument_id)
            continue;
        const auto& instrument_id = *position.position_key->instrument_id;
        for (const auto& instrument : state.instruments) {
            if (instrument.id == instrument_id) {
                position.symbol = instrument.symbol;
                break;
            }
        }
    }
}

bool apply(AppState& state, update::Accounts& u) {
    const OptText old_id = current_id(state);
    const OptText new_id = u.current_account ? OptText(u.current_account->id) : std::nullopt;
    if (debug_enabled())
        debug("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_form(old_id),
              debug_form(new_id), u.available_accounts.size());

    if (old_id != new_id) {
        state.metrics.reset();
        if (new_id) {
            if (const auto* cached = cached_metrics(state, *new_id))
                state.metrics = *cached;
        }
        state.positions.clear();
        state.orders.clear();
        debug("[state] Account changed \u2014 metrics_cached={}", state.metrics.has_value());
    }

    state.current_account = std::move(u.current_account);
    state.accounts = std::move(u.available_accounts);

    if (state.current_account) {
        const std::string& id = state.current_account->id;
        if (auto it = state.buffered_positions.find(id); it != state.buffered_positions.end()) {
            auto positions = std::move(it->second);
            state.buffered_positions.erase(it);
            fill_symbols(state, positions);
            debug("[state] Applying {} buffered positions for account {}", positions.size(), id);
            state.positions = std::move(positions);
        }
        if (auto it = state.buffered_orders.find(id); it != state.buffered_orders.end()) {
            auto orders = std::move(it->second);
            state.buffered_orders.erase(it);
            debug("[state] Applying {} buffered orders for account {}", orders.size(), id);
            state.orders = std::move(orders);
        }
    }
    state.buffered_positions.clear();
    state.buffered_orders.clear();
    return true;
}

bool apply(AppState& state, update::AccountSwitched& u) {
    const OptText old_id = current_id(state);
    if (debug_enabled())
        debug("[state] ACCOUNT_SWITCHED: old={} new={}", debug_form(old_id), u.account_id);

    auto found = std::find_if(state.accounts.begin(), state.accounts.end(),
                              [&](const Account& a) { return a.id == u.account_id; });
    if (found == state.accounts.end()) {
        debug("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", u.account_id);
        return false;
    }
    const bool same = old_id == u.account_id;
    state.current_account = *found;
    state.metrics.reset();
    if (const auto* cached = cached_metrics(state, u.account_id))
        state.metrics = *cached;
    if (!same) {
        state.positions.clear();
        state.orders.clear();
    }
    debug("[state] Switched to account {}, same={}, metrics_cached={}", u.account_id, same,
          state.metrics.has_value());
    return true;
}

bool apply(AppState& state, update::AccountMetrics& u) {
    const bool matches = is_for_current_account(state, u.account_id);
    if (debug_enabled())
        debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
              debug_text(u.account_id), debug_form(current_id(state)), matches);
    if (!u.account_id.empty())
        state.metrics_by_account.insert_or_assign(u.account_id, u.metrics);
    if (matches) {
        if (debug_enabled())
            debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                  debug_form(u.metrics.equity), debug_form(u.metrics.stock_buying_power),
                  debug_form(u.metrics.open_pl), debug_form(u.metrics.day_closed_pl));
        state.metrics = std::move(u.metrics);
    }
    return matches;
}

// Orders and positions share one rule: buffer while no account is current, drop what belongs
// to another account, otherwise replace the whole list.
template <class T>
bool apply_list(AppState& state, const std::string& account_id, std::vector<T>& incoming,
                std::vector<T>& target, std::unordered_map<std::string, std::vector<T>>& buffer) {
    if (!state.current_account && !account_id.empty()) {
        buffer.insert_or_assign(account_id, std::move(incoming));
        return false;
    }
    if (!is_for_current_account(state, account_id))
        return false;
    if constexpr (std::is_same_v<T, Position>)
        fill_symbols(state, incoming);
    target = std::move(incoming);
    return true;
}

bool apply(AppState& state, update::Orders& u) {
    return apply_list(state, u.account_id, u.orders, state.orders, state.buffered_orders);
}

bool apply(AppState& state, update::Positions& u) {
    return apply_list(state, u.account_id, u.positions, state.positions, state.buffered_positions);
}

bool apply(AppState& state, update::Instruments& u) {
    for (auto& instrument : u.instruments) {
        if (debug_enabled())
            debug("[state] INSTRUMENT sym={} additionalFields={}", debug_form(instrument.symbol),
                  debug_form(instrument.additional_fields));
        auto same = std::find_if(
            state.instruments.begin(), state.instruments.end(),
            [&](const Instrument& known) { return known.symbol == instrument.symbol; });
        if (same != state.instruments.end())
            *same = std::move(instrument);
        else
            state.instruments.push_back(std::move(instrument));
    }
    return true;
}

bool apply(AppState& state, update::PriceUpdate& u) {
    const PriceQuote& quote = u.quote;
    if (debug_enabled())
        debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", quote.symbol,
              debug_form(quote.bid), debug_form(quote.ask), debug_form(quote.last));
    auto [it, inserted] = state.prices.try_emplace(quote.symbol);
    PriceQuote& stored = it->second;
    if (inserted)
        stored.symbol = quote.symbol;
    if (quote.bid)
        stored.bid = quote.bid;
    if (quote.ask)
        stored.ask = quote.ask;
    if (quote.last)
        stored.last = quote.last;
    if (quote.timestamp)
        stored.timestamp = quote.timestamp;
    return true;
}

bool apply(AppState& state, update::ShortLocateDestinations& u) {
    if (debug_enabled())
        debug("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_form(u.destinations));
    state.short_locate_destinations = std::move(u.destinations);
    return false;
}

bool apply(AppState& state, update::ShortLocateUpdate& u) {
    auto& request = u.request;
    debug("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", request.id, request.symbol,
          short_locate_status_name(request.status));
    auto& requests = state.short_locate_requests;
    auto same =
        std::find_if(requests.begin(), requests.end(),
                     [&](const ShortLocateRequest& known) { return known.id == request.id; });
    if (same != requests.end())
        *same = std::move(request);
    else
        requests.push_back(std::move(request));
    return true;
}

bool apply(AppState&, update::Heartbeat&) {
    return false;
}

bool apply(AppState&, update::QuoteFeedStatus&) {
    return false;
}

} // namespace

bool apply_update(AppState& state, StateUpdate update) {
    return std::visit([&](auto& u) { return apply(state, u); }, update);
}

bool is_for_current_account(const AppState& state, const std::string& account_id) {
    return account_id.empty() || !state.current_account || state.current_account->id == account_id;
}

void write_json(JsonWriter& out, const AppState& state) {
    out.begin_object();
    out.key("current_account");
    if (state.current_account)
        write_json(out, *state.current_account);
    else
        out.null();
    out.key("accounts");
    write_list(out, state.accounts);
    out.key("metrics");
    if (state.metrics)
        write_json(out, *state.metrics);
    else
        out.null();
    out.key("positions");
    write_list(out, state.positions);
    out.key("orders");
    write_list(out, state.orders);
    out.key("instruments");
    write_list(out, state.instruments);
    out.key("prices");
    out.begin_object();
    for (const auto& [symbol, quote] : state.prices) {
        out.key(symbol);
        write_json(out, quote);
    }
    out.end_object();
    out.field("connected", state.connected);
    out.field("status", state.status);
    out.key("short_locate_requests");
    write_list(out, state.short_locate_requests);
    out.end_object();
}

std::string debug_form(const StateUpdate& update) {
    struct Visitor {
        std::string operator()(const update::Accounts& u) const {
            std::string current = "None";
            if (u.current_account)
                current = "Some(" + debug_form(*u.current_account) + ")";
            return "Accounts { current_account: " + current +
                   ", available_accounts: " + debug_list(u.available_accounts) + " }";
        }
        std::string operator()(const update::AccountSwitched& u) const {
            return "AccountSwitched { account_id: " + debug_text(u.account_id) + " }";
        }
        std::string operator()(const update::AccountMetrics& u) const {
            return "AccountMetrics { account_id: " + debug_text(u.account_id) +
                   ", metrics: " + debug_form(u.metrics) + " }";
        }
        std::string operator()(const update::Orders& u) const {
            return "Orders { account_id: " + debug_text(u.account_id) +
                   ", orders: " + debug_list(u.orders) + " }";
        }
        std::string operator()(const update::Positions& u) const {
            return "Positions { account_id: " + debug_text(u.account_id) +
                   ", positions: " + debug_list(u.positions) + " }";
        }
        std::string operator()(const update::Instruments& u) const {
            return "Instruments(" + debug_list(u.instruments) + ")";
        }
        std::string operator()(const update::PriceUpdate& u) const {
            return "PriceUpdate(" + debug_form(u.quote) + ")";
        }
        std::string operator()(const update::ShortLocateDestinations& u) const {
            return "ShortLocateDestinations(" + debug_form(u.destinations) + ")";
        }
        std::string operator()(const update::ShortLocateUpdate& u) const {
            return "ShortLocateUpdate(" + debug_form(u.request) + ")";
        }
        std::string operator()(const update::Heartbeat&) const { return "Heartbeat"; }
        std::string operator()(const update::QuoteFeedStatus& u) const {
            return "QuoteFeedStatus { symbol: " + debug_text(u.symbol) +
                   ", delayed: " + (u.delayed ? "true" : "false") +
                   ", reason: " + debug_form(u.reason) + " }";
        }
    };
    return std::visit(Visitor{}, update);
}

} // namespace brisklot
