// Quote requests per symbol, tick mapping, the delayed fall-back and the thread that feeds them.
#include "market_data.hpp"

#include "positions.hpp"
#include "session.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace brisklot::ibkr {

namespace {

// Far more than a page asks for before the stream starts; beyond it the oldest go.
constexpr std::size_t kMaxWaiting = 512;

// The errors that say the account has no live data for the contract, and what to try next.
bool no_live_data(int code) {
    return code == 354 || code == 10168;
}

// Each kind of event keeps its request's id under its own member name, so the name is picked at
// compile time. For an error it is the id the error is about; one that matches no entry of
// `m_requests` is ignored by on_event.
int ticker_of(const tws::MarketEvent& event) {
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, tws::MarketDataType>)
                return m.req_id;
            else if constexpr (std::is_same_v<T, tws::ErrorMessage>)
                return m.id;
            else
                return m.ticker_id;
        },
        event);
}

} // namespace

// ---- outlet ----

void UpdateOutlet::attach(Sender<StateUpdate> sender) {
    // The waiting updates go out under the same lock that send() takes, so an update made
    // meanwhile on another thread cannot overtake the older ones.
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_sender = std::move(sender);
    while (!m_waiting.empty()) {
        (void)m_sender.send(std::move(m_waiting.front()));
        m_waiting.pop_front();
    }
}

void UpdateOutlet::send(StateUpdate update) {
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    if (m_sender) {
        (void)m_sender.send(std::move(update));
        return;
    }
    // Dropping the front before adding keeps the queue at 512 at most: the 513th update pushes out
    // the first.
    if (m_waiting.size() == kMaxWaiting)
        m_waiting.pop_front();
    m_waiting.push_back(std::move(update));
}

void UpdateOutlet::close() {
    std::lock_guard lock(m_mutex);
    // Nothing sets this back to false, so a closed outlet stays closed: a later attach() returns
    // before it takes the sender.
    m_closed = true;
    m_sender.reset();
    m_waiting.clear();
}

// ---- ticks ----

std::optional<PriceQuote> map_tick(const std::string& symbol, const tws::MarketEvent& event) {
    // One tick fills just one field besides the symbol; a tick that concerns none of them gives no
    // quote at all, rather than one with nothing but a symbol.
    PriceQuote quote;
    quote.symbol = symbol;
    if (const auto* t = std::get_if<tws::TickPrice>(&event)) {
        OptNumber price = t->price == -1 ? std::numeric_limits<double>::quiet_NaN() : t->price;
        switch (t->tick_type) {
        case tws::tick::kBid:
        case tws::tick::kDelayedBid:
            quote.bid = price;
            return quote;
        case tws::tick::kAsk:
        case tws::tick::kDelayedAsk:
            quote.ask = price;
            return quote;
        case tws::tick::kLast:
        case tws::tick::kDelayedLast:
            quote.last = price;
            return quote;
        default:
            return std::nullopt;
        }
    }
    if (const auto* t = std::get_if<tws::TickString>(&event)) {
        if (t->tick_type != tws::tick::kLastTimestamp &&
            t->tick_type != tws::tick::kDelayedLastTimestamp)
            return std::nullopt;
        auto seconds = tws::parse_integer(t->value);
        // The upper bound is checked by division first, since multiplying a larger value by 1000
        // would overflow. "1700000000" passes and becomes 1700000000000; zero, negative or
        // unreadable text gives no quote.
        if (!seconds || *seconds <= 0 || *seconds > std::numeric_limits<std::int64_t>::max() / 1000)
            return std::nullopt;
        quote.timestamp = *seconds * 1000;
        return quote;
    }
    return std::nullopt;
}

// `pending` belongs to the caller and must be the same variable for every tick of one request.
// Example: LAST 101.5 without a size makes no print and waits, then LAST_SIZE 200 gives the print
// 101.5 x 200, and a second LAST_SIZE 200 gives nothing because the price has been used up.
std::optional<TradePrint> map_print(const std::string& symbol, const tws::MarketEvent& event,
                                    std::optional<double>& pending, std::int64_t now_millis) {
    auto print = [&](double price, const std::optional<double>& size) {
        return TradePrint{symbol, price, size, now_millis};
    };
    if (const auto* t = std::get_if<tws::TickPrice>(&event)) {
        if (t->tick_type != tws::tick::kLast && t->tick_type != tws::tick::kDelayedLast)
            return std::nullopt;
        // Dropped before the new price is looked at: even an unusable LAST ends the wait, so a
        // size that follows is not paired with the older price.
        pending.reset();
        if (!std::isfinite(t->price) || t->price <= 0)
            return std::nullopt; // -1: no last trade
        // A size of zero counts as a size; a missing, negative or non-finite one makes the price
        // wait.
        if (t->size && std::isfinite(*t->size) && *t->size >= 0)
            return print(t->price, t->size);
        pending = t->price;
        return std::nullopt;
    }
    if (const auto* t = std::get_if<tws::TickSize>(&event)) {
        if (t->tick_type != tws::tick::kLastSize && t->tick_type != tws::tick::kDelayedLastSize)
            return std::nullopt;
        if (!pending)
            return std::nullopt;
        double price = *pending;
        pending.reset();
        // A size that cannot be used still completes the print, which then goes out without a
        // size; the trade itself is not lost.
        bool sized = t->size && std::isfinite(*t->size) && *t->size >= 0;
        return print(price, sized ? t->size : std::nullopt);
    }
    return std::nullopt;
}

std::string no_quotes_text(const std::string& symbol, const std::string& why) {
    return fmt::format("No quotes for {}: {}", symbol, why);
}

// ---- requests ----

MarketData::MarketData(std::shared_ptr<UpdateOutlet> outlet,
                       std::shared_ptr<ContractMemory> contracts)
    : m_outlet(std::move(outlet)), m_contracts(std::move(contracts)) {}

void MarketData::adopt(tws::Subscription<tws::MarketEvent> stream) {
    std::lock_guard lock(m_mutex);
    m_stream = std::move(stream);
}

// Moves the stream out, so there is one reader: the thread that took it.
tws::Subscription<tws::MarketEvent> MarketData::take_stream() {
    std::lock_guard lock(m_mutex);
    return std::move(m_stream);
}

std::set<std::string> MarketData::symbols() const {
    std::lock_guard lock(m_mutex);
    return m_symbols;
}

// Works on one symbol at a time in three steps: reserve it under the lock, find its contract id
// (perhaps by a blocking lookup without the lock), then take the lock again to send the request
// and record it. A failure at one symbol is reported and the loop goes on with the next.
void MarketData::subscribe(tws::Client& client, const std::vector<std::string>& symbols) {
    for (const auto& symbol : symbols) {
        if (symbol.empty())
            continue;
        {
            std::lock_guard lock(m_mutex);
            // The insert reserves the symbol before the slow lookup, so a second call for it, even
            // from another thread, skips it instead of making a second request.
            if (m_closed || !m_symbols.insert(symbol).second)
                continue;
        }
        auto contract = contract_for_symbol(*m_contracts, symbol);
        std::optional<long long> con_id;
        // A contract from ContractMemory has its id already, as learn() takes none with id 0. The
        // id cache is consulted for the others.
        if (contract.con_id) {
            con_id = contract.con_id;
        } else {
            std::lock_guard lock(m_mutex);
            if (auto it = m_con_ids.find(symbol); it != m_con_ids.end())
                con_id = it->second;
        }
        std::string failure;
        if (!con_id) {
            // Looked up without the lock: ticks of other symbols keep flowing meanwhile.
            auto details = client.contract_details(tws::stock_contract(symbol));
            // Where several contracts come back, the first one is used.
            if (!details)
                failure = details.error();
            else if (details->empty())
                failure = "no contract found";
            else
                con_id = details->front().contract.con_id;
        }
        std::lock_guard lock(m_mutex);
        // cancel_all() may have run during the lookup. A request made now would never be
        // cancelled, so the rest of the list is given up too.
        if (m_closed)
            return;
        if (con_id) {
            // Kept even if the request below fails, so the next try for this symbol needs no
            // lookup.
            m_con_ids[symbol] = *con_id;
            contract.con_id = *con_id;
            // Under the lock, so the first ticks find their request.
            if (auto ticker = client.request_market_data(contract)) {
                m_requests[*ticker] = Request{symbol, contract, false, std::nullopt, std::nullopt};
                continue;
            } else {
                failure = ticker.error();
            }
        }
        // Reached when either the lookup or the request failed. Releasing the symbol lets a later
        // subscribe try it again.
        m_symbols.erase(symbol);
        log("[ibkr] quotes for {} not requested: {}", symbol, failure);
        m_outlet->send(update::QuoteFeedStatus{symbol, false, no_quotes_text(symbol, failure)});
    }
}

// Caller holds the lock.
void MarketData::announce(Request& request, bool delayed) {
    // `delayed` starts empty, and an empty optional equals neither true nor false, so the first
    // notice goes out even when it says the data is live. After that only a change is sent.
    if (request.delayed == delayed)
        return;
    request.delayed = delayed;
    m_outlet->send(update::QuoteFeedStatus{request.symbol, delayed, std::nullopt});
}

// Caller holds the lock, and `ticker_id` must be in `m_requests`: the iterator is used unchecked.
// References to the request are dead after this call.
void MarketData::give_up(int ticker_id, const std::string& why) {
    auto it = m_requests.find(ticker_id);
    // A copy, since erasing the entry destroys the request's own string.
    std::string symbol = it->second.symbol;
    m_requests.erase(it);
    m_symbols.erase(symbol); // asking again later tries again
    log("[ibkr] no quotes for {}: {}", symbol, why);
    m_outlet->send(update::QuoteFeedStatus{symbol, false, no_quotes_text(symbol, why)});
}

// Holds the lock throughout, so an event waits until subscribe() has recorded its request, and
// cancel_all() cannot run halfway through a retry.
void MarketData::on_event(tws::Client* client, const tws::MarketEvent& event) {
    std::lock_guard lock(m_mutex);
    int ticker_id = ticker_of(event);
    auto it = m_requests.find(ticker_id);
    if (it == m_requests.end())
        return; // cancelled, or replaced by its delayed request
    Request& request = it->second;

    if (const auto* type = std::get_if<tws::MarketDataType>(&event)) {
        announce(request, type->market_data_type == tws::market_data_type::kDelayed ||
                              type->market_data_type == tws::market_data_type::kDelayedFrozen);
        return;
    }
    if (const auto* e = std::get_if<tws::ErrorMessage>(&event)) {
        if (e->informational())
            return;
        if (e->code == 10167) { // no live subscription: delayed ticks follow on this request
            announce(request, true);
            return;
        }
        std::string why = fmt::format("{} (error {})", utf8::one_line(e->message), e->code);
        // Giving up is for errors that delayed data would not cure, for a symbol that already had
        // its one retry, and for when there is no client left to ask.
        if (!no_live_data(e->code) || request.delayed_asked || !client || m_closed) {
            give_up(ticker_id, why);
            return;
        }
        // Once per symbol: ask for delayed data (it applies to the requests that follow) and
        // request the symbol again. A live subscription still gets live data under that type.
        log("[ibkr] no live quotes for {} ({}); asking for delayed ones", request.symbol, why);
        // A copy, because the old entry must stay in the map until the new request has succeeded:
        // give_up() below still looks it up by the old ticker. The copy also keeps what the page
        // was last told, so the same notice is not repeated.
        Request retry = request;
        retry.delayed_asked = true;
        auto type = client->request_market_data_type(tws::market_data_type::kDelayed);
        auto ticker =
            type ? client->request_market_data(retry.contract) : Result<int>(Err(type.error()));
        if (!ticker) {
            give_up(ticker_id, ticker.error());
            return;
        }
        // `request` refers into this entry and must not be used from here on. Events still
        // arriving for the old ticker now find nothing and are dropped.
        m_requests.erase(it);
        m_requests[*ticker] = std::move(retry);
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A LAST price can do both: add a print to the tape and move the quote's last price. The print
    // is sent first.
    if (auto print = map_print(request.symbol, event, request.pending_last, now))
        m_outlet->send(update::Trade{std::move(*print)});
    if (auto quote = map_tick(request.symbol, event))
        m_outlet->send(update::PriceUpdate{std::move(*quote)});
}

void MarketData::cancel_all(tws::Client& client) {
    std::lock_guard lock(m_mutex);
    // Set under the lock together with the clearing, so a subscribe() that is in the middle of a
    // lookup sees it when it takes the lock again, and makes no request.
    m_closed = true;
    for (const auto& [ticker, request] : m_requests)
        (void)client.cancel_market_data(ticker);
    m_requests.clear();
    m_symbols.clear();
}

// ---- the thread ----

namespace {

// Holds the session weakly: a session the host lets go without disconnecting is not kept alive
// here, and its client's release ends the stream.
void market_data_thread(std::weak_ptr<IbkrSession> weak,
                        tws::Subscription<tws::MarketEvent> stream) {
    while (auto event = stream.next()) {
        // The strong reference lasts for one event only; while the thread waits for the next one
        // it holds none.
        auto session = weak.lock();
        if (!session)
            break;
        auto client = session->current_client();
        session->market_data().on_event(client ? client->get() : nullptr, *event);
    }
    log("[ibkr] market data thread exited");
}

} // namespace

void start_market_data(const std::shared_ptr<IbkrSession>& session,
                       const Sender<StateUpdate>& sender) {
    // Attached before the thread starts, so updates that were waiting reach the channel ahead of
    // the quotes the thread makes.
    session->outlet().attach(sender);
    auto stream = session->market_data().take_stream();
    try {
        std::thread(market_data_thread, std::weak_ptr<IbkrSession>(session), std::move(stream))
            .detach();
    } catch (const std::system_error& e) {
        // The failure is logged and not passed on; the caller gets no sign of it.
        log("[ibkr] cannot start the market data thread: {}", e.what());
    }
}

} // namespace brisklot::ibkr
