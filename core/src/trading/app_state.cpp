// apply_update: how each broker update changes the account picture, with its diagnostic lines,
// and the state's JSON text, whole or kept by part. The debug forms are only built when debug
// logging is on: a quote arrives many times a second.
#include "app_state.hpp"

#include "debug_form.hpp"
#include "util/debug_log.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string_view>
#include <type_traits>

namespace brisklot {

namespace {

// Shared by all stores in the process. It is atomic because serialising access to one state does
// not serialise access to another, yet both draw their values from here.
std::atomic<std::uint64_t> g_next_revision{1};

// Returns a copy of the id, so a caller can still compare it after it has replaced
// current_account.
OptText current_id(const AppState& state) {
    if (state.current_account)
        return state.current_account->id;
    return std::nullopt;
}

// The pointer leads into metrics_by_account, so callers copy the figures at once instead of
// keeping it. Null means no figures have been cached for that account.
const AccountMetrics* cached_metrics(const AppState& state, const std::string& account_id) {
    auto it = state.metrics_by_account.find(account_id);
    return it == state.metrics_by_account.end() ? nullptr : &it->second;
}

// A position without symbol takes the symbol of the instrument its key names.
void fill_symbols(const AppState& state, std::vector<Position>& positions) {
    // A position that already has a symbol, or whose key names no instrument, is left as it came.
    // The first instrument with the id decides; if no instrument has it, the symbol stays empty.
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

// Replaces the account list and the current account. If the account id changes, everything
// belonging to the old account goes first; then lists that were held back for the new one take
// their place. With an unchanged id the positions, orders and metrics stay, unless a buffered list
// replaces them.
bool apply(AppState& state, update::Accounts& u) {
    // Both ids are taken before the moves below, which overwrite the state's account and empty the
    // update's.
    const OptText old_id = current_id(state);
    const OptText new_id = u.current_account ? OptText(u.current_account->id) : std::nullopt;
    if (debug_enabled())
        debug("[state] ACCOUNTS: old_current={} new_current={} available={}", debug_form(old_id),
              debug_form(new_id), u.available_accounts.size());

    state.revisions.bump(StatePart::Accounts);
    // Two absent ids compare equal, so an update without an account on a state without one clears
    // nothing. Going from no account to A, or from A to none, counts as a change.
    if (old_id != new_id) {
        state.revisions.bump(StatePart::Metrics);
        state.revisions.bump(StatePart::Positions);
        state.revisions.bump(StatePart::Orders);
        state.metrics.reset();
        if (new_id) {
            // Metrics that arrived for this account while another was current were cached by the
            // AccountMetrics handler, so they can be shown at once. Without a cached entry the
            // metrics stay empty rather than keep the old account's figures.
            if (const auto* cached = cached_metrics(state, *new_id))
                state.metrics = *cached;
        }
        state.positions.clear();
        state.orders.clear();
        debug("[state] Account changed \u2014 metrics_cached={}", state.metrics.has_value());
    }

    state.current_account = std::move(u.current_account);
    state.accounts = std::move(u.available_accounts);

    // Runs after the clearing above and after the new account is in place; done earlier, the
    // buffered lists would be wiped together with the old account's.
    if (state.current_account) {
        const std::string& id = state.current_account->id;
        if (auto it = state.buffered_positions.find(id); it != state.buffered_positions.end()) {
            // The list is moved out before its entry is erased, since the erase destroys what the
            // iterator points at.
            auto positions = std::move(it->second);
            state.buffered_positions.erase(it);
            // Buffered positions were stored as they arrived, without this step, so their symbols
            // are looked up now, against the instruments known at this moment.
            fill_symbols(state, positions);
            debug("[state] Applying {} buffered positions for account {}", positions.size(), id);
            state.positions = std::move(positions);
            state.revisions.bump(StatePart::Positions);
        }
        if (auto it = state.buffered_orders.find(id); it != state.buffered_orders.end()) {
            auto orders = std::move(it->second);
            state.buffered_orders.erase(it);
            debug("[state] Applying {} buffered orders for account {}", orders.size(), id);
            state.orders = std::move(orders);
            state.revisions.bump(StatePart::Orders);
        }
    }
    // Whatever is left was held for accounts that did not become current. It is dropped, also when
    // the update names no current account.
    state.buffered_positions.clear();
    state.buffered_orders.clear();
    return true;
}

// Switches to an account already in the list. An unknown id changes nothing and returns false, so
// no counter moves and no copy is sent.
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
    // Compared before current_account is overwritten. Switching to the account that is already
    // current keeps its positions and orders, and only the account record and the metrics are
    // taken again.
    const bool same = old_id == u.account_id;
    state.current_account = *found;
    state.metrics.reset();
    if (const auto* cached = cached_metrics(state, u.account_id))
        state.metrics = *cached;
    state.revisions.bump(StatePart::Accounts);
    state.revisions.bump(StatePart::Metrics);
    if (!same) {
        state.positions.clear();
        state.orders.clear();
        state.revisions.bump(StatePart::Positions);
        state.revisions.bump(StatePart::Orders);
    }
    debug("[state] Switched to account {}, same={}, metrics_cached={}", u.account_id, same,
          state.metrics.has_value());
    return true;
}

// Figures for any named account are cached, but only those for the current one reach the sent
// metrics. For example, with A current, an update for B fills B's cache entry and returns false; a
// later switch to B finds it there.
bool apply(AppState& state, update::AccountMetrics& u) {
    const bool matches = is_for_current_account(state, u.account_id);
    if (debug_enabled())
        debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
              debug_text(u.account_id), debug_form(current_id(state)), matches);
    // This copy must come before the move into state.metrics below, or the cache would receive
    // moved-from figures. An empty account id is not cached, because there is no account to file
    // it under.
    if (!u.account_id.empty())
        state.metrics_by_account.insert_or_assign(u.account_id, u.metrics);
    if (matches) {
        if (debug_enabled())
            debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                  debug_form(u.metrics.equity), debug_form(u.metrics.stock_buying_power),
                  debug_form(u.metrics.open_pl), debug_form(u.metrics.day_closed_pl));
        state.metrics = std::move(u.metrics);
        state.revisions.bump(StatePart::Metrics);
    }
    return matches;
}

// Orders and positions share one rule: buffer while no account is current, drop what belongs
// to another account, otherwise replace the whole list.
template <class T>
bool apply_list(AppState& state, const std::string& account_id, std::vector<T>& incoming,
                std::vector<T>& target, std::unordered_map<std::string, std::vector<T>>& buffer,
                StatePart part) {
    // One list is kept per account, and a later one for the same account replaces the earlier.
    // Nothing the window sees has changed, hence no bump and false. A list with an empty account
    // id is not buffered but goes on to the replacement below.
    if (!state.current_account && !account_id.empty()) {
        buffer.insert_or_assign(account_id, std::move(incoming));
        return false;
    }
    // Here either an account is current or the id is empty, so this drops exactly the lists that
    // name a different account.
    if (!is_for_current_account(state, account_id))
        return false;
    // The branch is chosen at compile time because fill_symbols accepts positions only; a plain if
    // would not compile for orders.
    if constexpr (std::is_same_v<T, Position>)
        fill_symbols(state, incoming);
    target = std::move(incoming);
    state.revisions.bump(part);
    return true;
}

// A list repeated late (a platform's stale message) never steps an order back to an older
// version: an order the state holds newer keeps its newer copy.
void keep_newer_versions(const std::vector<Order>& held, std::vector<Order>& incoming) {
    // The keys and pointers refer into the held orders, so that vector must not change while the
    // map is in use. Orders without an id or a version cannot be compared and are left out.
    std::unordered_map<std::string_view, const Order*> newest;
    for (const Order& o : held)
        if (o.order_id && o.version)
            newest.emplace(*o.order_id, &o);
    if (newest.empty())
        return;
    for (Order& o : incoming) {
        if (!o.order_id || !o.version)
            continue;
        auto it = newest.find(*o.order_id);
        // Only orders present in the incoming list are corrected. A held order missing from that
        // list is not added back, so the list still decides which orders exist. The held order is
        // copied, not moved, because the lookup may return it again for a repeated id.
        if (it != newest.end() && is_older_version(o, *it->second))
            o = *it->second;
    }
}

bool apply(AppState& state, update::Orders& u) {
    // Must run before apply_list, which overwrites the held orders. It is skipped without a
    // current account and for another account's list, as those do not replace the held orders.
    if (state.current_account && is_for_current_account(state, u.account_id))
        keep_newer_versions(state.orders, u.orders);
    return apply_list(state, u.account_id, u.orders, state.orders, state.buffered_orders,
                      StatePart::Orders);
}

bool apply(AppState& state, update::Positions& u) {
    return apply_list(state, u.account_id, u.positions, state.positions, state.buffered_positions,
                      StatePart::Positions);
}

// Merges by symbol: a known symbol is replaced in its place, a new one is appended, and
// instruments not mentioned stay. Instruments without a symbol match each other, so a later one
// replaces an earlier one. Both lookup ways must give the same result, the first entry with that
// symbol.
bool apply(AppState& state, update::Instruments& u) {
    state.revisions.bump(StatePart::Instruments);
    // A long list is matched by symbol through an index: looked up one by one against thousands
    // of known instruments it would hold the pump for quadratic time. A few are looked up.
    const bool indexed = u.instruments.size() > 16;
    std::unordered_map<std::string, std::optional<std::size_t>> by_symbol;
    std::optional<std::size_t> unnamed;
    // Returns a reference to the slot, so the same call serves to read and to fill it. An unseen
    // symbol gets an empty slot, which means not known yet.
    auto slot_of = [&](const OptText& symbol) -> std::optional<std::size_t>& {
        return symbol ? by_symbol[*symbol] : unnamed;
    };
    if (indexed) {
        for (std::size_t i = 0; i < state.instruments.size(); ++i) {
            auto& slot = slot_of(state.instruments[i].symbol);
            // Only an empty slot is filled, so with duplicate symbols the first position wins, as
            // find_if does in the other branch.
            if (!slot)
                slot = i;
        }
    }
    for (auto& instrument : u.instruments) {
        if (debug_enabled())
            debug("[state] INSTRUMENT sym={} additionalFields={}", debug_form(instrument.symbol),
                  debug_form(instrument.additional_fields));
        std::optional<std::size_t> same;
        if (indexed) {
            same = slot_of(instrument.symbol);
        } else {
            auto found = std::find_if(
                state.instruments.begin(), state.instruments.end(),
                [&](const Instrument& known) { return known.symbol == instrument.symbol; });
            if (found != state.instruments.end())
                same = std::size_t(found - state.instruments.begin());
        }
        if (same) {
            state.instruments[*same] = std::move(instrument);
        } else {
            // The current size is the position the instrument is about to get. It is recorded
            // before the push, while the symbol has not been moved away, so a repeat of the symbol
            // later in this list replaces this entry instead of adding another.
            if (indexed)
                slot_of(instrument.symbol) = state.instruments.size();
            state.instruments.push_back(std::move(instrument));
        }
    }
    // Trimming waits until the loop is over, because erasing at the front shifts every position
    // the index holds. With 20,003 instruments the first 3 go. A replaced instrument keeps its
    // place, so its age counts from when it was first added.
    if (state.instruments.size() > kMaxInstruments) {
        const std::size_t excess = state.instruments.size() - kMaxInstruments;
        debug("[state] INSTRUMENTS over {}: the {} oldest dropped", kMaxInstruments, excess);
        state.instruments.erase(state.instruments.begin(),
                                state.instruments.begin() + std::ptrdiff_t(excess));
    }
    return true;
}

// Merges a quote into the stored one field by field: a field the update leaves out keeps its last
// value. An update with only a bid changes the bid and leaves ask, last and timestamp alone.
bool apply(AppState& state, update::PriceUpdate& u) {
    const PriceQuote& quote = u.quote;
    if (debug_enabled())
        debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", quote.symbol,
              debug_form(quote.bid), debug_form(quote.ask), debug_form(quote.last));
    state.revisions.bump(StatePart::Prices);
    auto [it, inserted] = state.prices.try_emplace(quote.symbol);
    // This reference stays valid when another entry is erased below, as unordered_map only
    // invalidates references to the erased element.
    PriceQuote& stored = it->second;
    if (inserted) {
        stored.symbol = quote.symbol;
        // Appended only when the map gained the symbol, so both containers hold the same symbols
        // and the bound can find the oldest. Later quotes do not move it: the symbol that came
        // first is dropped first, even if it was quoted a moment ago.
        state.price_symbols.push_back(quote.symbol);
        // With the 5,001st symbol the front one leaves the map and then the queue. The erase comes
        // first because it reads its key from the queue's front.
        if (state.prices.size() > kMaxPrices) {
            debug("[state] PRICES over {}: the oldest, {}, dropped", kMaxPrices,
                  state.price_symbols.front());
            state.prices.erase(state.price_symbols.front());
            state.price_symbols.pop_front();
        }
    }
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

// Destinations are not part of the sent JSON, so no counter is bumped and no new copy is asked
// for.
bool apply(AppState& state, update::ShortLocateDestinations& u) {
    if (debug_enabled())
        debug("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_form(u.destinations));
    state.short_locate_destinations = std::move(u.destinations);
    return false;
}

// A request with a known id is replaced in place; a new one goes to the end, so the front is the
// one added first and the first to be dropped past the bound.
bool apply(AppState& state, update::ShortLocateUpdate& u) {
    auto& request = u.request;
    debug("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", request.id, request.symbol,
          short_locate_status_name(request.status));
    state.revisions.bump(StatePart::Locates);
    auto& requests = state.short_locate_requests;
    auto same =
        std::find_if(requests.begin(), requests.end(),
                     [&](const ShortLocateRequest& known) { return known.id == request.id; });
    if (same != requests.end()) {
        *same = std::move(request);
    } else {
        requests.push_back(std::move(request));
        if (requests.size() > kMaxShortLocateRequests) {
            debug("[state] SHORT_LOCATE_REQUESTS over {}: the oldest, id={}, dropped",
                  kMaxShortLocateRequests, requests.front().id);
            requests.erase(requests.begin());
        }
    }
    return true;
}

// This handler and the ones below change nothing and bump nothing. They exist because the visit in
// apply_update needs an overload for each alternative of StateUpdate.
bool apply(AppState&, update::Heartbeat&) {
    return false;
}

bool apply(AppState&, update::QuoteFeedStatus&) {
    return false;
}

bool apply(AppState&, update::Trade&) {
    return false;
}

bool apply(AppState&, update::BrokerNotice&) {
    return false;
}

} // namespace

// The update is taken by value so the handlers can move its lists into the state. An alternative
// added to StateUpdate without its own apply overload fails to compile here.
bool apply_update(AppState& state, StateUpdate update) {
    return std::visit([&](auto& u) { return apply(state, u); }, update);
}

// An empty id counts as the current account, and while no account is current every id matches.
// Callers that must tell these cases apart check current_account themselves, as apply_list does.
bool is_for_current_account(const AppState& state, const std::string& account_id) {
    return account_id.empty() || !state.current_account || state.current_account->id == account_id;
}

// The members of each part, keys included, written inside an open object. write_json uses them
// in one object; StateText writes each part on its own and joins the texts.
namespace {

// The key is written even without an account, with null as its value, so the member is present in
// every text.
void write_current_account(JsonWriter& out, const std::optional<Account>& current) {
    out.key("current_account");
    if (current)
        write_json(out, *current);
    else
        out.null();
}

void write_metrics(JsonWriter& out, const std::optional<AccountMetrics>& metrics) {
    out.key("metrics");
    if (metrics)
        write_json(out, *metrics);
    else
        out.null();
}

template <class T>
void write_named_list(JsonWriter& out, std::string_view name, const std::vector<T>& list) {
    out.key(name);
    write_list(out, list);
}

// Any container of (symbol, quote) pairs, in its own order.
template <class Prices>
void write_prices(JsonWriter& out, const Prices& prices) {
    out.key("prices");
    out.begin_object();
    for (const auto& [symbol, quote] : prices) {
        out.key(symbol);
        write_json(out, quote);
    }
    out.end_object();
}

} // namespace

// The order of the members here is also the order in which StateText::write joins its parts; a
// change in one needs the same change in the other.
void write_json(JsonWriter& out, const AppState& state) {
    out.begin_object();
    write_current_account(out, state.current_account);
    write_named_list(out, "accounts", state.accounts);
    write_metrics(out, state.metrics);
    write_named_list(out, "positions", state.positions);
    write_named_list(out, "orders", state.orders);
    write_named_list(out, "instruments", state.instruments);
    write_prices(out, state.prices);
    out.field("connected", state.connected);
    out.field("status", state.status);
    write_named_list(out, "short_locate_requests", state.short_locate_requests);
    out.end_object();
}

StateRevisions::StateRevisions() {
    // Reserves a block of seven values in one step, one for each part: the first store gets 1 to
    // 7, the next 8 to 14 if nothing was bumped between.
    std::uint64_t first = g_next_revision.fetch_add(kStatePartCount, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kStatePartCount; ++i)
        m_values[i] = first + i;
}

void StateRevisions::bump(StatePart part) {
    // Relaxed order is enough, as only the uniqueness of the number matters; it does not publish
    // the state's other fields to another thread.
    m_values[static_cast<std::size_t>(part)] =
        g_next_revision.fetch_add(1, std::memory_order_relaxed);
}

// Compares each part's counter with the one its kept text was written under and copies only the
// parts that differ. It leaves the kept texts alone; write() updates them from the copy.
StateText::Copy StateText::copy_stale(const AppState& state) const {
    Copy copy;
    auto stale = [&](StatePart part) {
        const auto i = static_cast<std::size_t>(part);
        const std::uint64_t now = state.revisions[part];
        // A part never written has no revision, which equals no number, so the first call copies
        // every part.
        if (m_parts[i].revision == now)
            return false;
        // The counter is read together with the data it describes. If the state changes after this
        // copy, its counter moves on and the next call finds the part stale again. Parts left
        // without a revision tell write() to reuse their text.
        copy.revisions[i] = now;
        return true;
    };
    if (stale(StatePart::Accounts)) {
        copy.current_account = state.current_account;
        copy.accounts = state.accounts;
    }
    if (stale(StatePart::Metrics))
        copy.metrics = state.metrics;
    if (stale(StatePart::Positions))
        copy.positions = state.positions;
    if (stale(StatePart::Orders))
        copy.orders = state.orders;
    if (stale(StatePart::Instruments))
        copy.instruments = state.instruments;
    if (stale(StatePart::Prices))
        copy.prices.assign(state.prices.begin(), state.prices.end());
    if (stale(StatePart::Locates))
        copy.short_locate_requests = state.short_locate_requests;
    copy.connected = state.connected;
    copy.status = state.status;
    return copy;
}

namespace {

// Same bits, not same value: -0.0 and 0.0 are written differently.
bool same_number(const OptNumber& a, const OptNumber& b) {
    if (a.has_value() != b.has_value())
        return false;
    // When both are absent the first test ends it, so neither is dereferenced. Comparing bits also
    // lets a NaN match itself, where == would call it changed each time.
    return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

// Each quote field that appears in the JSON has to be compared here, or a change in it would leave
// the old text in use.
bool same_quote(const PriceQuote& a, const PriceQuote& b) {
    return a.symbol == b.symbol && same_number(a.bid, b.bid) && same_number(a.ask, b.ask) &&
           same_number(a.last, b.last) && a.timestamp == b.timestamp;
}

} // namespace

// A quote moves one symbol of many: each entry keeps its text for as long as its place in the
// map's order and its quote stay the same.
void StateText::write_prices(std::vector<std::pair<std::string, PriceQuote>>& prices,
                             std::string& text) {
    text.append("\"prices\":{");
    // Entries past the new count are dropped, and added ones start as not valid, so they are
    // written below.
    m_quotes.resize(prices.size());
    for (std::size_t i = 0; i < prices.size(); ++i) {
        auto& [symbol, quote] = prices[i];
        KeptQuote& kept = m_quotes[i];
        // The symbol is checked as well because a place can pass to another symbol when the map
        // grows or drops an entry. With three symbols and a new quote for the second, only the
        // second text is written anew and the other two are appended as kept.
        if (!kept.valid || kept.symbol != symbol || !same_quote(kept.quote, quote)) {
            kept.text.clear();
            JsonWriter entry(kept.text);
            entry.key(symbol);
            write_json(entry, quote);
            kept.valid = true;
            // Moved only after the writer has used both; the vector belongs to the copy, which is
            // not read again for this entry.
            kept.symbol = std::move(symbol);
            kept.quote = std::move(quote);
        }
        if (i > 0)
            text.push_back(',');
        text.append(kept.text);
    }
    text.push_back('}');
}

// Expects the copy from the latest copy_stale() of this same object. A part the copy leaves out is
// taken from the kept text, which exists only if this object wrote it before.
void StateText::write(Copy copy, std::string& out) {
    // A part's members written on their own: a fresh writer puts no separator before them.
    auto rewrite = [&](StatePart part, auto&& members) {
        const auto i = static_cast<std::size_t>(part);
        if (!copy.revisions[i])
            return;
        Kept& kept = m_parts[i];
        kept.text.clear();
        members(kept.text);
        kept.revision = copy.revisions[i];
    };
    rewrite(StatePart::Accounts, [&](std::string& text) {
        JsonWriter current(text);
        write_current_account(current, copy.current_account);
        // The two members share one part but each has a fresh writer, so the comma between them is
        // added by hand.
        text.push_back(',');
        JsonWriter accounts(text);
        write_named_list(accounts, "accounts", copy.accounts);
    });
    rewrite(StatePart::Metrics, [&](std::string& text) {
        JsonWriter w(text);
        write_metrics(w, copy.metrics);
    });
    rewrite(StatePart::Positions, [&](std::string& text) {
        JsonWriter w(text);
        write_named_list(w, "positions", copy.positions);
    });
    rewrite(StatePart::Orders, [&](std::string& text) {
        JsonWriter w(text);
        write_named_list(w, "orders", copy.orders);
    });
    rewrite(StatePart::Instruments, [&](std::string& text) {
        JsonWriter w(text);
        write_named_list(w, "instruments", copy.instruments);
    });
    rewrite(StatePart::Prices, [&](std::string& text) { write_prices(copy.prices, text); });
    rewrite(StatePart::Locates, [&](std::string& text) {
        JsonWriter w(text);
        write_named_list(w, "short_locate_requests", copy.short_locate_requests);
    });

    // Field order: the six parts, connected and status, the locate requests.
    const std::size_t start = out.size();
    out.reserve(start + m_last_size + 64);
    out.push_back('{');
    for (StatePart part : {StatePart::Accounts, StatePart::Metrics, StatePart::Positions,
                           StatePart::Orders, StatePart::Instruments, StatePart::Prices}) {
        out.append(m_parts[static_cast<std::size_t>(part)].text);
        // The comma after the sixth part is wanted too, because connected follows it.
        out.push_back(',');
    }
    {
        JsonWriter connected(out);
        connected.field("connected", copy.connected);
    }
    out.push_back(',');
    {
        JsonWriter status(out);
        status.field("status", copy.status);
    }
    out.push_back(',');
    out.append(m_parts[static_cast<std::size_t>(StatePart::Locates)].text);
    out.push_back('}');
    m_last_size = out.size() - start;
}

// Builds the text through a visitor with one overload for each alternative, so a new kind of
// update does not compile until it has a form here.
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
        std::string operator()(const update::BrokerNotice& u) const {
            return "BrokerNotice(" + debug_text(u.text) + ")";
        }
        std::string operator()(const update::QuoteFeedStatus& u) const {
            return "QuoteFeedStatus { symbol: " + debug_text(u.symbol) +
                   ", delayed: " + (u.delayed ? "true" : "false") +
                   ", reason: " + debug_form(u.reason) + " }";
        }
        std::string operator()(const update::Trade& u) const {
            // The price is wrapped in OptNumber so that it goes through the same debug_form as the
            // optional numbers of the other updates.
            return "Trade { symbol: " + debug_text(u.print.symbol) +
                   ", price: " + debug_form(OptNumber(u.print.price)) +
                   ", size: " + debug_form(u.print.size) +
                   ", time: " + std::to_string(u.print.time) + " }";
        }
    };
    return std::visit(Visitor{}, update);
}

} // namespace brisklot
