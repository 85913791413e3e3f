// The simulated DXtrade platform's business side: web sessions and login, accounts, orders,
// positions, money figures, quotes, short locates. No I/O: the server hands it requests and
// timer ticks and sends out the push messages it queues.
#pragma once

#include "sim_options.hpp"
#include "sim_wire.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brisklot::sim {

struct ApiRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
    std::map<std::string, std::string> cookies;
    std::optional<std::string> csrf_token; // X-CSRF-Token, when sent
};

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::string> set_cookies; // one Set-Cookie header each, in order
};

// Who a queued push message is for.
enum class Audience {
    Session, // every channel of one web session
    Account, // every channel whose session currently streams this account
    Symbol,  // every channel whose session subscribed this symbol
};

struct Outgoing {
    Audience audience;
    std::string key; // session id, account id or symbol
    std::string message;
};

struct WebSession {
    std::string id;
    std::string csrf_token;
    bool authenticated = false;
    std::string current_account;
    std::set<std::string> symbols; // market-data subscriptions
};

class Platform {
public:
    static constexpr const char* kSessionCookie = "JSESSIONID";

    Platform(SimOptions options, std::int64_t now);

    // Everything under "/" (login page) and "/api/".
    Reply handle(const ApiRequest& request, std::int64_t now);

    // A push channel is opening with these cookies: the web session it streams (an anonymous
    // one when the cookies name none) and the messages that open it.
    std::string attach_channel(const std::map<std::string, std::string>& cookies, std::int64_t now);
    std::vector<std::string> first_messages(const std::string& session_id) const;
    bool wants(const std::string& session_id, const Outgoing& message) const;

    // Timers: locate quotes and expiries; live mode's random walk and metrics.
    void on_timer(std::int64_t now);

    // Control: sets a symbol's quote, pushes it and fills what it crosses.
    Reply set_quote(const SimJson& body, std::int64_t now);
    // {"symbols":[…]}: INSTRUMENTS listing the known ones, to every session's channels.
    Reply push_instruments(const SimJson& body);
    // {"rate","seconds","focus"?,"focusEvery"?}: a quote burst in place of the random walk (see
    // the README); a new one replaces the one running.
    Reply start_burst(const SimJson& body, std::int64_t now);
    // The last burst: whether it runs, what it pushed, and each pushed quote of its focus.
    SimJson burst_report(std::int64_t now) const;
    void set_auth_check(bool on) { m_options.auth_check = on; }
    // Sessions that have an open channel: the live walk builds messages only for them.
    void set_listening(std::set<std::string> session_ids) { m_listening = std::move(session_ids); }
    void set_locate_timing(std::optional<std::int64_t> delay_ms,
                           std::optional<std::int64_t> ttl_ms);
    // A fill's POSITIONS message comes this much after its ORDERS (0: in the same frame), as a
    // platform whose position service lags its order service.
    void set_position_delay(std::int64_t ms) {
        m_position_delay_ms = std::max<std::int64_t>(0, ms);
    }
    void reset(std::int64_t now);
    SimJson snapshot() const;

    std::vector<Outgoing> take_outgoing();

private:
    struct InstrumentDef {
        std::int64_t id;
        std::string symbol;
        std::string description;
        double price;
        bool easy_to_borrow;
    };
    struct Quote {
        double bid = 0, ask = 0, last = 0;
        std::int64_t volume = 0;
        std::int64_t time = 0;
        int last_direction = 0; // the last trade's aggressor: 1 buyer, -1 seller, 0 neither
        std::int64_t last_quantity = 100; // the last trade's size
    };
    struct AccountData {
        std::string id;
        std::optional<bool> paper_money;
        double cash = 0;
        double realized = 0;
        bool metrics_dirty = false;
    };
    struct PositionData {
        double quantity = 0;
        double average = 0;
        std::int64_t opened = 0;
        std::int64_t modified = 0;
    };
    struct OrderData {
        std::int64_t id = 0;
        std::string account;
        std::string symbol;
        std::int64_t instrument_id = 0;
        std::string side; // BUY or SELL
        std::string type; // LIMIT, MARKET, STOP, STOP_LIMIT
        std::string tif;
        std::string position_effect;
        std::string client_order_id;
        double quantity = 0; // magnitude
        std::optional<double> limit;
        std::string status = "WORKING";
        double filled = 0;
        double average = 0;
        int version = 1;
        std::int64_t created = 0, modified = 0, last_fill = 0;
    };
    // Ticks at a set rate for a set time; every tick moves one symbol's price up a cent, so each
    // quote of a symbol in a burst is told apart by its price.
    struct Burst {
        double rate = 0;
        std::int64_t started = 0;
        std::int64_t until = 0;
        std::string focus;
        std::uint64_t focus_every = 1;
        double credit = 0;
        std::uint64_t ticks = 0;   // prices moved
        std::uint64_t pushed = 0;  // of them, quotes built for channels
        std::uint64_t dropped = 0; // ticks given up when the timer fell behind
        std::size_t next = 0;      // round robin over the other symbols
        struct Push {
            double bid, ask, last;
            std::int64_t at;
        };
        std::vector<Push> focus_log;
    };
    struct Locate {
        std::string id;
        std::string account, symbol, destination;
        std::int64_t quantity = 0;
        std::string status = "PENDING";
        std::int64_t available = 0;
        double rate = 0;
        std::int64_t created = 0, quote_due = 0, expires = 0;
        std::string message;
    };

    Reply login_page(const ApiRequest& request);
    Reply login(const ApiRequest& request);
    Reply api(const ApiRequest& request, WebSession& session, std::int64_t now);
    Reply place_order(const ApiRequest& request, WebSession& session, bool precheck,
                      std::int64_t now);
    Reply cancel_order(const ApiRequest& request, WebSession& session, std::int64_t now);
    Reply close_position(const ApiRequest& request, WebSession& session, std::int64_t now);
    Reply order_history(const ApiRequest& request, WebSession& session);
    Reply suggest(const ApiRequest& request);
    Reply instrument_info(const ApiRequest& request);
    Reply subscribe_instruments(const ApiRequest& request, WebSession& session);
    Reply subscribe_marketdata(const ApiRequest& request, WebSession& session, std::int64_t now);
    Reply switch_account(const ApiRequest& request, WebSession& session);
    Reply locate_issue(const ApiRequest& request, WebSession& session, std::int64_t now);
    Reply locate_decide(const ApiRequest& request, WebSession& session, bool accept,
                        std::int64_t now);

    WebSession& new_session(bool authenticated);
    WebSession* find_session(const std::map<std::string, std::string>& cookies);
    const InstrumentDef* instrument(const std::string& symbol) const;
    AccountData* account(const std::string& id);
    std::string resolve_account(const std::string& requested, const WebSession& session) const;

    void seed_state(std::int64_t now);
    std::int64_t submit(OrderData order, std::int64_t now); // returns the order id
    void try_fill(OrderData& order, std::int64_t now);
    void fill(OrderData& order, double price, std::int64_t now);
    std::vector<std::string> walked_symbols();
    void walk(const std::vector<std::string>& symbols, std::int64_t now);
    void burst_ticks(std::int64_t now);
    void moved(const std::string& symbol, std::int64_t now);
    void push_quote(const std::string& symbol);
    void push_account(const std::string& account_id, bool orders, bool positions, bool metrics);
    void push_locate(const Locate& locate, const char* type);

    SimJson account_json(const AccountData& account) const;
    SimJson accounts_body(const std::string& current) const;
    SimJson metrics_json(const std::string& account_id) const;
    SimJson positions_json(const std::string& account_id) const;
    SimJson orders_json(const std::string& account_id, std::int64_t from, std::int64_t to) const;
    SimJson order_json(const OrderData& order) const;
    SimJson instrument_json(const InstrumentDef& def) const;
    SimJson instruments_json(const std::vector<std::string>& symbols) const;
    SimJson quote_json(const std::string& symbol) const;
    SimJson locate_json(const Locate& locate) const;
    std::vector<std::string> default_symbols(const std::string& account_id) const;

    SimOptions m_options;
    std::mt19937_64 m_rng;
    std::vector<InstrumentDef> m_catalogue;
    std::map<std::string, WebSession> m_sessions;
    std::vector<AccountData> m_accounts;
    std::map<std::string, std::map<std::string, PositionData>> m_positions; // account → symbol
    std::vector<OrderData> m_orders;
    std::map<std::string, Quote> m_quotes;
    std::vector<Locate> m_locates;
    std::vector<Outgoing> m_outgoing;
    std::int64_t m_next_order_id = 0;
    std::int64_t m_next_locate_id = 0;
    std::int64_t m_last_timer = 0;
    std::int64_t m_last_metrics_push = 0;
    std::int64_t m_position_delay_ms = 0;
    std::map<std::string, std::int64_t> m_positions_due; // account → when its POSITIONS go
    std::uint64_t m_quotes_pushed = 0; // QUOTE/TRADE pairs built for channels, since start
    double m_tick_credit = 0;
    std::optional<Burst> m_burst; // kept when it ends, for its report
    std::set<std::string> m_listening;
    std::set<std::string> m_listened_symbols;
};

// The short-locate destination codes the platform lists at connect.
inline const std::vector<std::string> kLocateDestinations = {"LOCATE_A", "LOCATE_B"};

} // namespace brisklot::sim
