// Top-of-book quotes on IBKR: each symbol's contract resolved once (its contract id from contract
// details, cached; a label of a contract the session met, an option say, is that contract),
// one market-data request per symbol however often the page asks, ticks mapped
// to price updates, the fall-back to delayed data when the account has no live subscription
// (said to the page through QuoteFeedStatus), and every request cancelled on disconnect.
#pragma once

#include "trading/app_state.hpp"
#include "tws/client.hpp"
#include "util/channel.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisklot::ibkr {

class ContractMemory;
class IbkrSession;

// Where the connector's updates that are made outside its stream threads go (quotes, feed
// notices, the day's orders after a history request): the stream's channel once the stream is
// started. Until then they wait (the newest few hundred); after close() they are dropped.
class UpdateOutlet {
public:
    void attach(Sender<StateUpdate> sender);
    void send(StateUpdate update);
    void close();

private:
    std::mutex m_mutex;
    Sender<StateUpdate> m_sender;
    std::deque<StateUpdate> m_waiting;
    bool m_closed = false;
};

// The price update one market-data event makes for its symbol, if any: bid, ask and last, live
// or delayed (a price of -1 says there is none: it is kept as NaN, which the page receives as
// null, so a vanished bid is not shown as the last one), and the last trade's time (seconds on
// the wire, milliseconds in the quote). Sizes, volume, halts and the rest move no price.
std::optional<PriceQuote> map_tick(const std::string& symbol, const tws::MarketEvent& event);

// The print on the tape a tick makes, if any, stamped `now_millis`: a LAST price (live or
// delayed) with its size is one print; one without a size waits in `pending` for the LAST_SIZE
// that completes it. A LAST_SIZE with nothing waiting makes none: it cannot be told from the
// size of the last print said again.
std::optional<TradePrint> map_print(const std::string& symbol, const tws::MarketEvent& event,
                                    std::optional<double>& pending, std::int64_t now_millis);

// "No quotes for {symbol}: {why}", the reason a symbol has neither live nor delayed quotes.
std::string no_quotes_text(const std::string& symbol, const std::string& why);

class MarketData {
public:
    MarketData(std::shared_ptr<UpdateOutlet> outlet, std::shared_ptr<ContractMemory> contracts);

    // The client's market-data stream, opened at connect; the thread takes it at start.
    void adopt(tws::Subscription<tws::MarketEvent> stream);
    tws::Subscription<tws::MarketEvent> take_stream();

    // Requests quotes for every symbol not yet requested; the quotes come back under the symbol
    // asked for. Blocks while a stock's contract is looked up (once per symbol); a label of a
    // contract the session met is requested by its contract id at once. A symbol that cannot be
    // requested is reported through the outlet, not as an error.
    void subscribe(tws::Client& client, const std::vector<std::string>& symbols);
    // One event of the market-data stream; `client` is null once disconnected.
    void on_event(tws::Client* client, const tws::MarketEvent& event);
    // Cancels every request; later subscribes do nothing.
    void cancel_all(tws::Client& client);

    // The symbols requested (or being requested) now.
    std::set<std::string> symbols() const;

private:
    struct Request {
        std::string symbol;
        tws::Contract contract;
        bool delayed_asked = false;
        std::optional<bool> delayed;        // what the page was last told
        std::optional<double> pending_last; // a LAST price waiting for its size
    };
    void announce(Request& request, bool delayed);
    void give_up(int ticker_id, const std::string& why);

    std::shared_ptr<UpdateOutlet> m_outlet;
    std::shared_ptr<ContractMemory> m_contracts;
    mutable std::mutex m_mutex;
    tws::Subscription<tws::MarketEvent> m_stream;
    std::map<int, Request> m_requests; // by ticker id
    std::set<std::string> m_symbols;   // requested or being looked up
    std::map<std::string, long long> m_con_ids;
    bool m_closed = false;
};

// Attaches the session's outlet to the stream's channel and starts the thread that turns the
// market-data stream into updates until the stream ends (the connection closes).
void start_market_data(const std::shared_ptr<IbkrSession>& session,
                       const Sender<StateUpdate>& sender);

} // namespace brisklot::ibkr
