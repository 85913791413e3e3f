// The simulated TWS API gateway: listens on 127.0.0.1, speaks the socket protocol at a chosen
// server version, and serves managed accounts, positions, open orders with their status flow,
// account summary, P&L, symbol search, contract details, placement and cancellation, top-of-book
// market data and the day's executions from an in-memory book of stocks and options (an option is
// named by its contract id, priced per share and held at IBKR's per-contract average cost). A
// script replaces the default conversation for tests (exact messages, a forced server version,
// dropping the connection at a chosen point); live mode moves prices, ticks them to subscribers and
// fills resting orders so that P&L moves.
#pragma once

#include "tws/wire.hpp"
#include "util/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brisklot::sim {

struct TwsGatewayOptions {
    std::uint16_t port = 0;
    int server_version = 176; // the highest version offered; the client's range caps it
    std::vector<std::string> accounts{"DU111", "U222"};
    std::optional<std::string> script_path;
    bool live = false;
    // Print "recv <fields joined by |>" on stdout for every request (tests read it back).
    bool echo = false;
    int first_order_id = 1000;
    // Which quotes the accounts may see. Live: every request ticks live. Delayed: as an account
    // without market-data subscriptions (a live request gets error 354; after
    // REQ_MARKET_DATA_TYPE 3 or 4, error 10167 and delayed ticks). None: 354, and 10168 for a
    // delayed request.
    enum class MarketData { Live, Delayed, None };
    MarketData market_data = MarketData::Live;
    // Live mode: how often prices take a step of the walk and subscribed symbols tick (P&L
    // stays once a second).
    int quote_interval_ms = 1000;
};

// One step of a test script; see parse_tws_script.
struct TwsScriptStep {
    enum class Kind {
        Handshake,
        Welcome,
        Expect,
        Send,
        SendFile,
        Raw,
        Partial,
        Drop,
        Reset,
        Sleep,
        Serve
    };
    Kind kind = Kind::Serve;
    int number = 0;     // Handshake: forced version (0 = negotiate); Expect: msg id; Sleep: ms
    tws::Fields fields; // Send, Partial
    std::string bytes;  // Raw, SendFile (file contents)
};

// Script lines (one step each; '#' starts a comment):
//   handshake [VERSION]   read "API\0" + range; answer with VERSION or the negotiated one;
//                         then read START_API
//   welcome               NEXT_VALID_ID, MANAGED_ACCTS and the farm notices
//   expect MSGID          read requests until one with that id arrives
//   send F1|F2|...        one message; fields separated by '|'
//   send-file NAME        one message whose payload is the file (NUL-separated fields),
//                         NAME relative to the script's folder
//   raw HEX...            raw bytes, e.g. "raw 7f ff ff ff"
//   partial F1|F2|...     a frame header for the whole message but only half its bytes
//   drop | reset          close the connection (FIN) / abort it (RST)
//   sleep MS
//   serve                 the default gateway behaviour from here on
Result<std::vector<TwsScriptStep>> parse_tws_script(const std::string& text,
                                                    const std::string& base_dir);

class TwsGateway {
public:
    explicit TwsGateway(TwsGatewayOptions options);
    ~TwsGateway();
    TwsGateway(const TwsGateway&) = delete;
    TwsGateway& operator=(const TwsGateway&) = delete;

    // Binds 127.0.0.1 and starts accepting; the port actually bound.
    Result<std::uint16_t> start();
    void stop();

    // Called on a connection thread with every request as it arrives (message id and payload),
    // before it is answered. Tests read what the gateway received; benches time it.
    using RequestObserver = std::function<void(int msg_id, std::string_view payload)>;
    void set_request_observer(RequestObserver observer);

    // Moves a catalogue price at once, as a step of the live walk would: subscribers get its
    // ticks and working orders it crosses fill. False for a symbol not in the catalogue.
    bool set_price(const std::string& symbol, double price);
    // The same for any catalogue contract by its id (an option); false for an unknown id.
    bool set_contract_price(long long con_id, double price);
    // Cancels are read and left unanswered while set.
    void set_silent_cancels(bool silent);
    // Position requests are read and left unanswered while set (the rest is answered).
    void set_silent_positions(bool silent);
    // Errors (code, text) sent about every order placed from now on, after its first status:
    // the warnings a gateway adds to a working order, or a late rejection.
    void set_order_notices(std::vector<std::pair<int, std::string>> notices);
    // An error (code, text) answering every order placed from now on in place of its first
    // status: the gateway refuses the order outright. None: orders are taken again.
    void set_order_refusal(std::optional<std::pair<int, std::string>> refusal);

    // Faults for tests. Every open connection is closed (FIN), as a gateway that went away.
    void drop_connections();
    // Silent: requests are still read and the book still moves, but nothing is sent; the
    // connections stay open (a hung gateway).
    void set_silent(bool silent);
    // How many client connections are open (a closed one leaves once the gateway has seen its
    // end): tests wait on it before reusing a client id.
    std::size_t open_connections() const;
    // stop() and start() again on the port first bound; the book is kept.
    Result<std::uint16_t> restart();

    struct State;

private:
    void accept_loop();

    TwsGatewayOptions m_options;
    std::vector<TwsScriptStep> m_script;
    std::shared_ptr<State> m_state;
    int m_listen_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::shared_ptr<std::atomic<bool>> m_silent = std::make_shared<std::atomic<bool>>(false);
    std::thread m_acceptor;
    std::thread m_ticker;
};

} // namespace brisklot::sim
