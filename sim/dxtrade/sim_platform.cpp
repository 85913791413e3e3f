// The simulated DXtrade platform's business side (see sim_platform.hpp). Every REST answer of
// substance is also pushed: orders, positions and money figures are sent whole for the account
// after each change, the way the real platform streams them.
#include "sim_platform.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

namespace brisklot::sim {

namespace {

constexpr double kMarginRate = 0.25;
constexpr double kPaperCash = 100000.0;
constexpr double kLiveCash = 25000.0;
// Least time between two rounds of money figures for accounts that price moves have marked as
// dirty. Fills and set_quote push their figures at once and do not wait for it.
constexpr std::int64_t kMetricsPushIntervalMs = 1000;
// The largest quantity quoted for a symbol that is not easy to borrow. A larger request is still
// quoted, with the available amount cut down to this.
constexpr std::int64_t kHardToBorrowSupply = 2000;
// A locate above this quantity ends as FAILED and gets no quote, even for an easy symbol.
constexpr std::int64_t kMaxLocateQuantity = 1000000;

// Rounds to the nearest cent, halves away from zero: 0.038 becomes 0.04. The result is still a
// binary double, so it is the closest value to that cent and not an exact decimal.
double round_cents(double value) {
    return std::round(value * 100.0) / 100.0;
}

SimJson error_body(std::string_view code, std::string_view description) {
    SimJson body;
    body["errorCode"] = code;
    body["description"] = description;
    return body;
}

// Used for refusals that need an HTTP error status. A failed login does not come through here; it
// is an ordinary reply whose body says so.
Reply error_reply(unsigned status, std::string_view code, std::string_view description) {
    Reply reply;
    reply.status = status;
    reply.body = dump(error_body(code, description));
    return reply;
}

// Leaves the status at the default of Reply, so a caller that needs another status must set it
// afterwards.
Reply json_reply(const SimJson& body) {
    Reply reply;
    reply.body = dump(body);
    return reply;
}

// Reads the body of a request that must be one JSON object.
std::optional<SimJson> parse_object(const std::string& text, std::string& error) {
    try {
        SimJson value = SimJson::parse(text);
        // A bare number, string or array is valid JSON too. Refusing those here lets the handlers
        // look up members by name without checking the type of the body again.
        if (!value.is_object()) {
            error = "request body is not a JSON object";
            return std::nullopt;
        }
        return value;
    } catch (const std::exception& e) {
        error = std::string("request body is not JSON: ") + e.what();
        return std::nullopt;
    }
}

// Strict whole-number parsing for query parameters. Empty text, text with no leading number and
// values outside the range of long long all give nullopt; the last two arrive as exceptions from
// stoll.
std::optional<std::int64_t> parse_int(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::size_t used = 0;
    try {
        long long value = std::stoll(text, &used, 10);
        // stoll stops quietly at the first character that is not a digit: for "12ab" it returns 12
        // with used at 2 while the size is 4. Comparing the two refuses such input.
        if (used != text.size())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through. Symbol
// lookups rely on it, because the catalogue's symbols are in capitals.
std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Anything but WORKING counts as final, so COMPLETED, CANCELED and REJECTED need no list here. A
// new status for an order that is still open would have to be added to this test.
bool is_final(const std::string& status) {
    return status != "WORKING";
}

} // namespace

// The catalogue is built here once and survives reset, so pointers to its entries stay valid
// afterwards. The generator is seeded from m_options and not from the parameter, which has been
// moved from by then; that needs m_options to be declared before m_rng.
Platform::Platform(SimOptions options, std::int64_t now)
    : m_options(std::move(options)), m_rng(m_options.seed) {
    m_catalogue = {
        {1001, "AAPL", "Apple Inc.", 190.00, true},
        {1002, "MSFT", "Microsoft Corporation", 410.00, true},
        {1003, "TSLA", "Tesla, Inc.", 245.00, true},
        {1004, "NVDA", "NVIDIA Corporation", 480.00, true},
        {1005, "AMD", "Advanced Micro Devices, Inc.", 150.00, true},
        {1006, "SPY", "SPDR S&P 500 ETF Trust", 470.00, true},
        {1007, "QQQ", "Invesco QQQ Trust", 400.00, true},
        {1008, "AMZN", "Amazon.com, Inc.", 150.00, true},
        {1009, "META", "Meta Platforms, Inc.", 350.00, true},
        {1010, "GOOGL", "Alphabet Inc. Class A", 140.00, true},
        {1011, "NFLX", "Netflix, Inc.", 480.00, true},
        {1012, "INTC", "Intel Corporation", 45.00, true},
        {1013, "GME", "GameStop Corp. Class A", 18.00, false},
        {1014, "AMC", "AMC Entertainment Holdings, Inc.", 5.00, false},
        {1015, "PLTR", "Palantir Technologies Inc.", 17.00, true},
        {1016, "BYND", "Beyond Meat, Inc.", 7.00, false},
    };
    // Synthetic instruments for the benchmarks' realistic state: S001, S002, ... priced 5 to 500.
    std::uniform_real_distribution<double> price(5.0, 500.0);
    // Fills the catalogue up to catalogue_size and adds nothing when the fixed entries already
    // reach it. With 16 fixed entries and a size of 20 it adds S001 to S004 with ids 2001 to 2004.
    // The prices come from the seeded generator, so the same seed gives the same instruments.
    for (int n = 1; static_cast<int>(m_catalogue.size()) < m_options.catalogue_size; ++n)
        m_catalogue.push_back({2000 + n, fmt::format("S{:03}", n), fmt::format("Synthetic {}", n),
                               round_cents(price(m_rng)), true});
    // The first account has a special part: new sessions start on it, and seed_state books its
    // positions and orders there.
    if (m_options.accounts.empty())
        m_options.accounts = {{"PAPER1", true}, {"LIVE1", false}};
    if (m_options.watchlist.empty())
        m_options.watchlist = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD", "SPY"};
    // Must come after the defaults above, because the reset creates the accounts from m_options
    // and seeds the day's orders from the watchlist.
    reset(now);
}

// Brings the platform back to its starting state, dropping sessions, orders, positions, locates
// and a running burst. The catalogue, the options with any locate timing set since, the
// generator's position and the count of pushed quotes carry on.
void Platform::reset(std::int64_t now) {
    m_sessions.clear();
    m_accounts.clear();
    m_positions.clear();
    m_orders.clear();
    m_quotes.clear();
    m_locates.clear();
    m_outgoing.clear();
    m_next_order_id = 100001;
    m_next_locate_id = 1;
    m_tick_credit = 0;
    m_burst.reset();
    m_position_delay_ms = 0;
    m_positions_due.clear();
    // Elapsed time is measured from here, so the first timer round after a reset earns ticks for
    // the time since the reset and not for what went before.
    m_last_timer = now;
    m_last_metrics_push = now;
    for (const auto& spec : m_options.accounts) {
        AccountData data;
        data.id = spec.id;
        data.paper_money = spec.paper_money;
        // An account whose paper_money is not set gets the live cash, the same as one where it is
        // false. The difference still shows in account_json, which leaves the member out.
        data.cash = spec.paper_money.value_or(false) ? kPaperCash : kLiveCash;
        m_accounts.push_back(data);
    }
    // Each catalogue symbol gets a quote, which later code relies on: quote_json throws for a
    // symbol without one, and the m_quotes lookups by index would otherwise create an unpriced
    // entry.
    for (const auto& def : m_catalogue) {
        Quote quote;
        // The spread is 0.02 % of the price, but at least one cent. A price of 190.00 gives 0.038,
        // rounded to 0.04, so the bid is 189.98 and the ask 190.02. For a price of 5.00 the
        // rounded value is zero and the one-cent minimum applies.
        double spread = std::max(0.01, round_cents(def.price * 0.0002));
        quote.last = def.price;
        quote.bid = round_cents(def.price - spread / 2);
        quote.ask = round_cents(quote.bid + spread);
        quote.time = now;
        m_quotes[def.symbol] = quote;
    }
    // The quotes and accounts above must be in place first, because the seeded market orders fill
    // at the current bid or ask and book their cash right away.
    seed_state(now);
    // The seeded orders are history and not news, so the reset ends with an empty queue.
    m_outgoing.clear();
}

// Positions given at start are opened by filled market orders, so the day's history explains
// them.
void Platform::seed_state(std::int64_t now) {
    if (m_accounts.empty())
        return;
    for (const auto& spec : m_options.positions) {
        const InstrumentDef* def = instrument(spec.symbol);
        // A start position with an unknown symbol or a quantity of zero is skipped without a
        // message.
        if (def == nullptr || spec.quantity == 0)
            continue;
        OrderData order;
        order.account = m_accounts.front().id;
        order.symbol = def->symbol;
        order.instrument_id = def->id;
        // The sign of the configured quantity chooses the side, and the order itself holds the
        // magnitude: -50 becomes a SELL of 50, which leaves a short position.
        order.side = spec.quantity > 0 ? "BUY" : "SELL";
        order.type = "MARKET";
        order.tif = "DAY";
        order.position_effect = "OPENING";
        order.client_order_id = "gwt-uid-1000-seed";
        order.quantity = static_cast<double>(std::llabs(spec.quantity));
        // Going straight to submit leaves out the margin check of place_order, so a start position
        // is opened even when the account could not afford it.
        submit(order, now);
    }
    // The day's history: buy-then-sell round trips that leave the positions as they are.
    std::vector<const InstrumentDef*> symbols;
    // Symbols missing from the catalogue are dropped here. If none are left, the loop below does
    // not run, which also keeps its modulo from dividing by zero.
    for (const auto& symbol : m_options.watchlist)
        if (const InstrumentDef* def = instrument(symbol))
            symbols.push_back(def);
    for (int n = 0; n < m_options.day_orders && !symbols.empty(); ++n) {
        // n / 2 gives both halves of a round trip the same symbol: orders 0 and 1 use the first
        // one, 2 and 3 the second, and so on around the list. The buy fills at the ask and the
        // sell at the bid, so a trip of 100 shares quoted 189.98 to 190.02 costs the account 4.00
        // in cash.
        const InstrumentDef* def = symbols[static_cast<std::size_t>(n / 2) % symbols.size()];
        // With an odd count the last buy has no sell to undo it. It becomes a LIMIT order at half
        // the price, far below the ask, so it stays WORKING and leaves the positions alone. With
        // day_orders at 5 this is n = 4; for a price of 245.00 its limit is 122.50.
        bool last_alone = n + 1 == m_options.day_orders && n % 2 == 0;
        OrderData order;
        order.account = m_accounts.front().id;
        order.symbol = def->symbol;
        order.instrument_id = def->id;
        order.side = n % 2 == 0 ? "BUY" : "SELL";
        order.type = last_alone ? "LIMIT" : "MARKET";
        if (last_alone)
            order.limit = round_cents(def->price / 2);
        order.tif = "DAY";
        order.position_effect = n % 2 == 0 ? "OPENING" : "CLOSING";
        order.client_order_id = fmt::format("gwt-uid-{}-seed", 2000 + n);
        order.quantity = 100;
        submit(order, now);
    }
}

// Hands over the queued messages in the order they were made and leaves the queue empty, so a
// message is given out once. The messages are not sorted by receiver; wants decides that for each
// session.
std::vector<Outgoing> Platform::take_outgoing() {
    std::vector<Outgoing> out;
    out.swap(m_outgoing);
    return out;
}

// A missing value leaves its setting alone and a negative one becomes zero. The delay is read when
// a locate is requested, so waiting locates keep their due time; the lifetime is read when the
// quote is made, so a change also reaches locates still PENDING.
void Platform::set_locate_timing(std::optional<std::int64_t> delay_ms,
                                 std::optional<std::int64_t> ttl_ms) {
    if (delay_ms)
        m_options.locate_delay_ms = std::max<std::int64_t>(0, *delay_ms);
    if (ttl_ms)
        m_options.locate_ttl_ms = std::max<std::int64_t>(0, *ttl_ms);
}

// ---- sessions ----

WebSession& Platform::new_session(bool authenticated) {
    // The session starts on the first account with the watchlist as its symbols, so it receives
    // prices before it subscribes to anything. The returned reference points at the stored entry,
    // and erasing that session makes it invalid.
    WebSession session;
    // Both values are drawn from the seeded generator, so they repeat when the seed and the
    // sequence of calls are the same. They also advance it, which shifts the random prices that
    // follow.
    session.id = make_uuid(m_rng);
    session.csrf_token = make_uuid(m_rng);
    session.authenticated = authenticated;
    session.current_account = m_accounts.empty() ? "" : m_accounts.front().id;
    session.symbols.insert(m_options.watchlist.begin(), m_options.watchlist.end());
    auto id = session.id;
    return m_sessions[id] = std::move(session);
}

// Returns a pointer into m_sessions, or null when the cookie is missing or names no session. It
// does not look at whether the session has logged in; handle does that for the API.
WebSession* Platform::find_session(const std::map<std::string, std::string>& cookies) {
    auto cookie = cookies.find(kSessionCookie);
    if (cookie == cookies.end())
        return nullptr;
    auto it = m_sessions.find(cookie->second);
    return it == m_sessions.end() ? nullptr : &it->second;
}

std::string Platform::attach_channel(const std::map<std::string, std::string>& cookies,
                                     std::int64_t) {
    if (WebSession* session = find_session(cookies))
        return session->id;
    // A channel without a known session still streams: the first account, anonymously. Every
    // such channel shares the one anonymous session, as do REST calls while auth checks are off.
    auto it = m_sessions.find("anonymous");
    if (it == m_sessions.end()) {
        // new_session files the entry under a random id, so a copy is taken, the entry removed and
        // the copy stored under the fixed name. It has to be a copy, because the erase destroys
        // what the returned reference points at.
        WebSession copy = new_session(true);
        m_sessions.erase(copy.id);
        copy.id = "anonymous";
        copy.csrf_token = "";
        m_sessions["anonymous"] = copy;
    }
    return "anonymous";
}

// Tells whether a queued message is meant for a session. Account and symbol messages are matched
// against the session's state at the time of this call, so after an account switch even messages
// queued earlier for the old account no longer match.
bool Platform::wants(const std::string& session_id, const Outgoing& message) const {
    switch (message.audience) {
    case Audience::Session:
        return session_id == message.key;
    case Audience::Account: {
        auto it = m_sessions.find(session_id);
        return it != m_sessions.end() && it->second.current_account == message.key;
    }
    case Audience::Symbol: {
        auto it = m_sessions.find(session_id);
        return it != m_sessions.end() && it->second.symbols.count(message.key) > 0;
    }
    }
    return false;
}

// Builds the full state that a newly opened channel starts from; an unknown session gets an empty
// list. Later account messages carry whole lists too, so a receiver can replace what it holds and
// needs no merging.
std::vector<std::string> Platform::first_messages(const std::string& session_id) const {
    std::vector<std::string> out;
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end())
        return out;
    const std::string& account_id = it->second.current_account;
    out.push_back(envelope("ACCOUNTS", account_id, accounts_body(account_id)));
    out.push_back(envelope("ACCOUNT_METRICS", account_id, metrics_json(account_id)));
    out.push_back(envelope("POSITIONS", account_id, positions_json(account_id)));
    out.push_back(envelope("ORDERS", account_id,
                           orders_json(account_id, 0, std::numeric_limits<std::int64_t>::max())));
    // Covers the watchlist and the symbols the account holds, so positions outside the watchlist
    // have their instrument details as well.
    out.push_back(envelope("INSTRUMENTS", nullptr, instruments_json(default_symbols(account_id))));
    SimJson destinations;
    destinations["destinationCodes"] = kLocateDestinations;
    out.push_back(envelope("SHORT_LOCATE_DESTINATIONS", account_id, destinations));
    return out;
}

// ---- routing ----

Reply Platform::handle(const ApiRequest& request, std::int64_t now) {
    // The login page and the login call are answered before the session check below, because they
    // are how a client gets a session in the first place.
    if (request.path == "/" || request.path.empty()) {
        if (request.method != "GET")
            return error_reply(405, "METHOD_NOT_ALLOWED", "the login page answers GET only");
        return login_page(request);
    }
    if (request.path == "/api/auth/login") {
        if (request.method != "POST")
            return error_reply(405, "METHOD_NOT_ALLOWED", "login is POST /api/auth/login");
        return login(request);
    }
    if (request.path.rfind("/api/", 0) != 0)
        return error_reply(404, "NOT_FOUND", "no such page: " + request.path);

    // With auth checks on, a missing or unauthenticated session gives 401 and a wrong CSRF token
    // gives 403. With them off, a request with a known cookie still acts on its own session, and
    // the others share the anonymous one.
    WebSession* session = find_session(request.cookies);
    if (m_options.auth_check) {
        if (session == nullptr || !session->authenticated)
            return error_reply(401, "UNAUTHORIZED", "not logged in: no valid session cookie");
        if (!request.csrf_token || *request.csrf_token != session->csrf_token)
            return error_reply(403, "CSRF", "X-CSRF-Token missing or wrong");
    } else if (session == nullptr) {
        // Called with no cookies, this finds or creates the anonymous session, so the lookup by
        // index on the next line meets an existing entry and does not make a blank one.
        attach_channel({}, now);
        session = &m_sessions["anonymous"];
    }
    return api(request, *session, now);
}

Reply Platform::api(const ApiRequest& request, WebSession& session, std::int64_t now) {
    // The table settles path and method in one place: an unknown path gives 404 and a known path
    // with another method gives 405, so the handlers need not check the method. A new endpoint
    // needs a row here and a branch below.
    struct Route {
        const char* method;
        const char* path;
    };
    static const Route routes[] = {
        {"POST", "/api/prospectiveMetrics/orders/single"},
        {"POST", "/api/orders/single"},
        {"DELETE", "/api/orders/cancel"},
        {"POST", "/api/positions/close"},
        {"POST", "/api/orders/historyToOrders"},
        {"GET", "/api/suggest"},
        {"GET", "/api/instruments/info"},
        {"PUT", "/api/instruments/subscribeInstrumentSymbols"},
        {"PUT", "/api/marketdata"},
        {"POST", "/api/accounts/switch"},
        {"POST", "/api/shortlocate/issue"},
        {"POST", "/api/shortlocate/accept"},
        {"POST", "/api/shortlocate/decline"},
    };
    const Route* route = nullptr;
    for (const auto& r : routes)
        if (request.path == r.path)
            route = &r;
    if (route == nullptr)
        return error_reply(404, "NOT_FOUND", "no such endpoint: " + request.path);
    if (request.method != route->method)
        return error_reply(405, "METHOD_NOT_ALLOWED",
                           request.path + " answers " + route->method + " only");

    const std::string& p = request.path;
    if (p == "/api/prospectiveMetrics/orders/single")
        return place_order(request, session, true, now);
    if (p == "/api/orders/single")
        return place_order(request, session, false, now);
    if (p == "/api/orders/cancel")
        return cancel_order(request, session, now);
    if (p == "/api/positions/close")
        return close_position(request, session, now);
    if (p == "/api/orders/historyToOrders")
        return order_history(request, session);
    if (p == "/api/suggest")
        return suggest(request);
    if (p == "/api/instruments/info")
        return instrument_info(request);
    if (p == "/api/instruments/subscribeInstrumentSymbols")
        return subscribe_instruments(request, session);
    if (p == "/api/marketdata")
        return subscribe_marketdata(request, session, now);
    if (p == "/api/accounts/switch")
        return switch_account(request, session);
    if (p == "/api/shortlocate/issue")
        return locate_issue(request, session, now);
    if (p == "/api/shortlocate/accept")
        return locate_decide(request, session, true, now);
    // What is left at this point is the decline path, the one table row without a test of its own.
    // A row added without a branch would end up here, so add both together.
    return locate_decide(request, session, false, now);
}

// ---- login ----

Reply Platform::login_page(const ApiRequest& request) {
    // A session that already exists is used again, so loading the page twice keeps the same CSRF
    // token. Without one, an unauthenticated session is created to hold the token until the login.
    WebSession* session = find_session(request.cookies);
    if (session == nullptr)
        session = &new_session(false);
    Reply reply;
    reply.content_type = "text/html; charset=UTF-8";
    reply.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<meta name=\"csrf\" content=\"" +
                 session->csrf_token +
                 "\">\n<title>DXtrade</title>\n</head>\n<body>\n"
                 "<form id=\"login\" method=\"post\" action=\"api/auth/login\">\n"
                 "<input name=\"username\" autocomplete=\"username\">\n"
                 "<input name=\"password\" type=\"password\" autocomplete=\"current-password\">\n"
                 "<button type=\"submit\">Log in</button>\n</form>\n</body>\n</html>\n";
    reply.set_cookies = {
        std::string(kSessionCookie) + "=" + session->id + "; Path=/; HttpOnly",
        "DXT_LOCALE=en_US; Path=/",
        "DXT_PAGE=login; Path=/; Max-Age=600",
    };
    return reply;
}

Reply Platform::login(const ApiRequest& request) {
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body)
        return error_reply(400, "BAD_REQUEST", "login: " + error);
    // A missing member and one that is not a string both give nullopt, so the check below can
    // refuse them with one message.
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto it = body->find(key);
        if (it == body->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto username = text_member("username");
    auto password = text_member("password");
    if (!username || !password)
        return error_reply(400, "BAD_REQUEST", "login: username and password must be strings");

    SimJson info;
    // A wrong name or password is an ordinary JSON reply with successful set to false, not an HTTP
    // error. It returns before any session is changed, so the login page's session and token can
    // be used for another try.
    if (*username != m_options.username || *password != m_options.password) {
        info["loginInfoTO"] = {{"successful", false},
                               {"userName", *username},
                               {"message", "Invalid username or password"}};
        return json_reply(info);
    }

    // The session id changes at login; the CSRF token of the login page stays valid.
    WebSession* before = find_session(request.cookies);
    // Copied out here because the erase below may destroy the session that before points at.
    std::string csrf = before != nullptr ? before->csrf_token : "";
    // The anonymous session is shared by other channels and calls, so a login must not remove it.
    if (before != nullptr && before->id != "anonymous") {
        // The id is copied so that the key handed to erase does not live inside the entry being
        // erased.
        std::string old_id = before->id;
        m_sessions.erase(old_id);
    }
    WebSession& session = new_session(true);
    session.csrf_token = csrf;

    info["loginInfoTO"] = {
        {"successful", true}, {"userName", *username}, {"locale", "en_US"}, {"message", nullptr}};
    info["redirectUrl"] = "/";
    Reply reply = json_reply(info);
    reply.set_cookies = {
        std::string(kSessionCookie) + "=" + session.id + "; Path=/; HttpOnly",
        "DXT_AUTH=" + make_uuid(m_rng) + "; Path=/; HttpOnly; SameSite=Lax",
        "DXT_USER=" + *username + "; Path=/",
    };
    return reply;
}

// ---- orders ----

Reply Platform::place_order(const ApiRequest& request, WebSession& session, bool precheck,
                            std::int64_t now) {
    // The precheck and the real order go through the same checks and the same margin sum, so they
    // judge the same body alike as long as prices and positions have not moved in between.
    // Checking stops at the first problem, and up to that point no order has been created.
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body)
        return error_reply(400, "BAD_REQUEST", "order: " + error);
    const SimJson& o = *body;
    auto bad = [](const std::string& text) {
        return error_reply(400, "INVALID_ORDER", text);
    };

    std::string requested_account;
    if (o.contains("accountId")) {
        if (!o["accountId"].is_string())
            return bad("accountId must be a string");
        requested_account = o["accountId"].get<std::string>();
    }
    // Without an accountId the order goes to the session's current account. resolve_account does
    // not check the name, so the lookup on the next line is what refuses an unknown account.
    std::string account_id = resolve_account(requested_account, session);
    if (account(account_id) == nullptr)
        return bad("unknown account: " + requested_account);

    if (!o.contains("orderSide") || !o["orderSide"].is_string())
        return bad("orderSide must be a string");
    std::string side = o["orderSide"].get<std::string>();
    if (side != "BUY" && side != "SELL")
        return bad("orderSide must be BUY or SELL, not " + side);

    if (!o.contains("orderType") || !o["orderType"].is_string())
        return bad("orderType must be a string");
    std::string type = o["orderType"].get<std::string>();
    if (type != "LIMIT" && type != "MARKET" && type != "STOP" && type != "STOP_LIMIT")
        return bad("unsupported orderType: " + type);

    if (!o.contains("quantity") || !o["quantity"].is_number())
        return bad("quantity must be a number");
    double quantity = o["quantity"].get<double>();
    if (!std::isfinite(quantity) || quantity == 0)
        return bad("quantity must not be zero");
    // Fills and positions count on whole shares: fill compares the remaining quantity with exactly
    // zero to decide that a position is closed.
    if (quantity != std::floor(quantity))
        return bad("quantity must be a whole number of shares");
    // Quantities arrive signed, positive for BUY and negative for SELL. SELL with -100 passes
    // because both sides of the comparison are false; BUY with -100 is refused. From here on the
    // sign and the side agree.
    if ((side == "BUY") != (quantity > 0))
        return bad("quantity sign does not match orderSide " + side);

    std::optional<double> limit;
    // A member that is present must be a number, so limitPrice sent as null is refused. A MARKET
    // order has to leave the member out.
    if (o.contains("limitPrice")) {
        if (!o["limitPrice"].is_number())
            return bad("limitPrice must be a number");
        limit = o["limitPrice"].get<double>();
        if (!std::isfinite(*limit) || *limit <= 0)
            return bad("limitPrice must be above zero");
    }
    if (type == "LIMIT" && !limit)
        return bad("a LIMIT order needs limitPrice");
    if (type == "MARKET" && limit)
        return bad("a MARKET order takes no limitPrice");

    if (!o.contains("timeInForce") || !o["timeInForce"].is_string())
        return bad("timeInForce must be a string");
    std::string tif = o["timeInForce"].get<std::string>();
    if (tif != "DAY" && tif != "GTC" && tif != "IOC" && tif != "FOK")
        return bad("unsupported timeInForce: " + tif);

    if (!o.contains("legs") || !o["legs"].is_array() || o["legs"].size() != 1 ||
        !o["legs"][0].is_object())
        return bad("legs must be an array of exactly one leg object");
    const SimJson& leg = o["legs"][0];
    if (!leg.contains("symbol") || !leg["symbol"].is_string())
        return bad("leg symbol must be a string");
    std::string symbol = leg["symbol"].get<std::string>();
    // The lookup ignores case. The code below uses def->symbol and not the text from the request,
    // so that orders, quotes and positions are filed under the same spelling.
    const InstrumentDef* def = instrument(symbol);
    if (def == nullptr)
        return bad("unknown symbol: " + symbol);
    // instrumentId is optional, but when given it must be an integer that belongs to the symbol.
    // This catches a client that mixes up two instruments.
    if (leg.contains("instrumentId")) {
        if (!leg["instrumentId"].is_number_integer() ||
            leg["instrumentId"].get<std::int64_t>() != def->id)
            return bad("instrumentId does not match symbol " + symbol);
    }
    std::string effect = "OPENING";
    if (leg.contains("positionEffect")) {
        if (!leg["positionEffect"].is_string())
            return bad("positionEffect must be a string");
        effect = leg["positionEffect"].get<std::string>();
        if (effect != "OPENING" && effect != "CLOSING")
            return bad("positionEffect must be OPENING or CLOSING");
    }
    // requestId is optional and a value that is not a string counts as empty. It is returned in
    // the reply and stored as the order's client_order_id.
    std::string request_id;
    if (o.contains("requestId") && o["requestId"].is_string())
        request_id = o["requestId"].get<std::string>();

    // Margin the order needs: only what it adds to the position's size.
    const Quote& quote = m_quotes[def->symbol];
    // Without a limit the estimate uses the price the order would trade at now, the ask for a buy
    // and the bid for a sell.
    double price = limit.value_or(side == "BUY" ? quote.ask : quote.bid);
    double held = 0;
    // find is used because indexing by symbol would create an empty position, and positions_json
    // would then list it with quantity zero.
    if (auto pos = m_positions[account_id].find(def->symbol); pos != m_positions[account_id].end())
        held = pos->second.quantity;
    // Compares the size before and after and ignores a reduction. Holding 100 and buying 50 adds
    // 50; holding 100 and selling 150 leaves 50 short, which is smaller, so nothing is added.
    // Buying 100 from flat at 190.02 needs 19002.00 * 0.25 = 4750.50.
    double added = std::max(0.0, std::fabs(held + quantity) - std::fabs(held));
    double needed = round_cents(added * price * kMarginRate);
    // availableFunds already has the margin of the held positions taken off, so it can be compared
    // directly with the extra margin this order needs.
    SimJson metrics = metrics_json(account_id)["allMetrics"];
    double available = metrics["availableFunds"].get<double>();

    // A precheck ends here with the figures: no order is stored, no order id is used up and
    // nothing is pushed.
    if (precheck) {
        SimJson reply;
        reply["requestId"] = request_id;
        reply["orderMargin"] = needed;
        reply["sufficientFunds"] = needed <= available;
        reply["allMetrics"] = metrics;
        return json_reply(reply);
    }

    OrderData order;
    order.account = account_id;
    order.symbol = def->symbol;
    order.instrument_id = def->id;
    order.side = side;
    order.type = type;
    order.tif = tif;
    order.position_effect = effect;
    order.client_order_id = request_id;
    order.quantity = std::fabs(quantity);
    order.limit = limit;
    // A refused order is still submitted, so it gets an id, stays in the history and is pushed
    // like the others. submit does not try to fill it, because its status is not WORKING.
    if (needed > available)
        order.status = "REJECTED";
    std::int64_t id = submit(order, now);

    // submit stores its own copy and may fill or cancel it right away, so the local order is out
    // of date by now. The reply takes the status from the stored one, which for a filled market
    // order is COMPLETED.
    const OrderData& placed = *std::find_if(m_orders.begin(), m_orders.end(),
                                            [&](const OrderData& x) { return x.id == id; });
    SimJson reply;
    reply["orderId"] = id;
    reply["orderChainId"] = id;
    reply["requestId"] = request_id;
    reply["status"] = placed.status;
    if (placed.status == "REJECTED")
        reply["message"] = "Insufficient buying power";
    return json_reply(reply);
}

// Stores an order and tries to fill it at once. Ids are handed out in sequence and start again at
// 100001 after a reset. Nothing is validated here; that is up to the caller.
std::int64_t Platform::submit(OrderData order, std::int64_t now) {
    order.id = m_next_order_id++;
    order.created = now;
    order.modified = now;
    m_orders.push_back(order);
    // Work goes on with the stored copy, since changes to the parameter would be lost. The
    // reference holds as long as nothing is added to m_orders, and neither filling nor cancelling
    // adds to it.
    OrderData& stored = m_orders.back();
    // Pushed before the fill is tried, so that streams see the order as it was accepted and then
    // its result. A market order therefore causes two ORDERS messages on a streamed account.
    push_account(stored.account, true, false, false);
    if (stored.status == "WORKING")
        try_fill(stored, now);
    return order.id;
}

void Platform::try_fill(OrderData& order, std::int64_t now) {
    // set_quote calls this for all orders of a symbol, finished ones included. Without the check a
    // completed order would fill again.
    if (order.status != "WORKING")
        return;
    const Quote& quote = m_quotes[order.symbol];
    bool buy = order.side == "BUY";
    // A buyer trades at the ask and a seller at the bid. The touch is also the fill price, so a
    // buy limit of 190.50 against an ask of 190.02 fills at 190.02 and not at its limit.
    double touch = buy ? quote.ask : quote.bid;
    bool crosses = false;
    if (order.type == "MARKET")
        crosses = touch > 0;
    else if (order.type == "LIMIT" && order.limit)
        crosses = touch > 0 && (buy ? touch <= *order.limit : touch >= *order.limit);
    if (crosses) {
        fill(order, touch, now);
    } else if (order.tif == "IOC" || order.tif == "FOK") {
        order.status = "CANCELED";
        order.version++;
        order.modified = now;
        push_account(order.account, true, false, false);
    }
}

// Fills the whole order in one step and books it on position, cash and realized profit. The order
// must be the stored one, because the status written here is what stops a second fill.
void Platform::fill(OrderData& order, double price, std::int64_t now) {
    order.status = "COMPLETED";
    order.filled = order.quantity;
    order.average = price;
    order.last_fill = now;
    order.modified = now;
    // The raised version is what makes order_json report FILL and no longer NEW.
    order.version++;

    double delta = order.side == "BUY" ? order.quantity : -order.quantity;
    AccountData* acct = account(order.account);
    auto& positions = m_positions[order.account];
    PositionData& pos = positions[order.symbol];
    // The lookup above creates the entry when the symbol was not held, with opened still at zero.
    // Adding to a position keeps its first opening time.
    if (pos.opened == 0)
        pos.opened = now;
    pos.modified = now;
    if (pos.quantity == 0 || (pos.quantity > 0) == (delta > 0)) {
        double total = std::fabs(pos.quantity) + std::fabs(delta);
        // The average is weighted by size: 100 held at 10.00 plus 50 bought at 13.00 gives 1650 /
        // 150 = 11.00. The total cannot be zero, since delta is not zero for a real order.
        pos.average = (std::fabs(pos.quantity) * pos.average + std::fabs(delta) * price) / total;
        pos.quantity += delta;
    } else {
        // The order goes against the position, so profit is realized on the part that closes. Long
        // 100 at 10.00 and selling 150 at 12.00 closes 100 and realizes 200.00; the other 50 are a
        // new short at 12.00. The direction turns the sign for shorts: 100 short at 10.00 bought
        // back at 8.00 also gives +200.00. A partial close leaves the average as it was.
        double closed = std::min(std::fabs(pos.quantity), std::fabs(delta));
        double direction = pos.quantity > 0 ? 1.0 : -1.0;
        if (acct != nullptr)
            acct->realized += closed * (price - pos.average) * direction;
        pos.quantity += delta;
        if (pos.quantity != 0 && (pos.quantity > 0) != (direction > 0))
            pos.average = price; // flipped through zero: the rest opens at the fill price
    }
    // The full value of the trade moves through cash, not just its margin, so cash can go below
    // zero while equity does not. metrics_json adds the position's market value back in.
    if (acct != nullptr)
        acct->cash -= delta * price;
    // A closed position is removed so that it is no longer listed and a later fill starts with a
    // fresh opening time. The reference pos is invalid after this line.
    if (pos.quantity == 0)
        positions.erase(order.symbol);
    // Holds back only the POSITIONS message. The position itself has already changed, and orders
    // and money figures go out now, so for a while a client sees the fill without the position.
    // on_timer sends the list once it is due, with the state of that later moment.
    if (m_position_delay_ms > 0) {
        push_account(order.account, true, false, true);
        m_positions_due.emplace(order.account, now + m_position_delay_ms);
        return;
    }
    push_account(order.account, true, true, true);
}

// Looks for the id within one account, so an order of another account gives the same 404 as an id
// that does not exist. The chain id is the order id, as order_json sends one value for both.
Reply Platform::cancel_order(const ApiRequest& request, WebSession& session, std::int64_t now) {
    auto chain = request.query.find("orderChainId");
    if (chain == request.query.end())
        return error_reply(400, "BAD_REQUEST", "orderChainId is required");
    auto id = parse_int(chain->second);
    if (!id)
        return error_reply(400, "BAD_REQUEST", "orderChainId is not a number: " + chain->second);
    std::string requested;
    if (auto it = request.query.find("accountId"); it != request.query.end())
        requested = it->second;
    std::string account_id = resolve_account(requested, session);
    auto order = std::find_if(m_orders.begin(), m_orders.end(), [&](const OrderData& o) {
        return o.id == *id && o.account == account_id;
    });
    if (order == m_orders.end())
        return error_reply(404, "NOT_FOUND",
                           "no order " + chain->second + " in account " + account_id);
    // An order may have filled between the client's click and this call. That gives 409 with the
    // final status, and the order is left as it is.
    if (is_final(order->status))
        return error_reply(409, "ORDER_FINAL",
                           "order " + chain->second + " is already " + order->status);
    order->status = "CANCELED";
    order->version++;
    order->modified = now;
    push_account(account_id, true, false, false);
    SimJson reply;
    reply["orderChainId"] = *id;
    reply["status"] = "CANCELED";
    return json_reply(reply);
}

Reply Platform::close_position(const ApiRequest& request, WebSession& session, std::int64_t now) {
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body)
        return error_reply(400, "BAD_REQUEST", "close: " + error);
    if (!body->contains("positionKey") || !(*body)["positionKey"].is_object())
        return error_reply(400, "BAD_REQUEST", "close: positionKey must be an object");
    const SimJson& key = (*body)["positionKey"];
    // Missing members and values that are not strings become empty text. An empty accountId then
    // means the session's current account.
    auto text = [&](const char* name) {
        auto it = key.find(name);
        return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string account_id = resolve_account(text("accountId"), session);
    std::string code = text("positionCode");
    std::string symbol = text("symbol");
    auto& positions = m_positions[account_id];
    std::string found;
    // The code is matched first, in the "PC-" plus instrument id form that positions_json hands
    // out. The symbol is a fallback for when no position has that code.
    for (const auto& [sym, pos] : positions) {
        const InstrumentDef* def = instrument(sym);
        if (def != nullptr && code == "PC-" + std::to_string(def->id))
            found = sym;
    }
    if (found.empty() && positions.count(upper(symbol)) > 0)
        found = upper(symbol);
    if (found.empty())
        return error_reply(404, "NOT_FOUND",
                           "no open position " + code + " (" + symbol + ") in account " +
                               account_id);
    // Copied before the order is submitted, because a full close erases the position's entry.
    double held = positions[found].quantity;
    OrderData order;
    order.account = account_id;
    order.symbol = found;
    order.instrument_id = instrument(found)->id;
    order.side = held > 0 ? "SELL" : "BUY";
    order.type = "MARKET";
    order.tif = "DAY";
    order.position_effect = "CLOSING";
    if (body->contains("requestId") && (*body)["requestId"].is_string())
        order.client_order_id = (*body)["requestId"].get<std::string>();
    order.quantity = std::fabs(held);
    // Goes straight to submit: a closing order adds no position size, so there is no margin to
    // check. It trades at the bid for a long position and at the ask for a short one.
    std::int64_t id = submit(order, now);
    SimJson reply;
    reply["orderId"] = id;
    reply["orderChainId"] = id;
    reply["status"] = "COMPLETED";
    return json_reply(reply);
}

// The HTTP reply just confirms the request. The orders themselves are queued as an ORDERS message
// for this session, chosen by creation time with both ends included, and they come from the
// session's current account.
Reply Platform::order_history(const ApiRequest& request, WebSession& session) {
    auto from_it = request.query.find("from");
    auto to_it = request.query.find("to");
    if (from_it == request.query.end() || to_it == request.query.end())
        return error_reply(400, "BAD_REQUEST", "from and to are required");
    auto from = parse_int(from_it->second);
    auto to = parse_int(to_it->second);
    if (!from || !to)
        return error_reply(400, "BAD_REQUEST", "from and to must be epoch milliseconds");
    const std::string& account_id = session.current_account;
    m_outgoing.push_back({Audience::Session, session.id,
                          envelope("ORDERS", account_id, orders_json(account_id, *from, *to))});
    return json_reply(SimJson{{"accepted", true}});
}

// ---- instruments and market data ----

Reply Platform::suggest(const ApiRequest& request) {
    std::string text;
    if (auto it = request.query.find("text"); it != request.query.end())
        text = upper(it->second);
    SimJson suggests = SimJson::array();
    // An empty text is a prefix of every symbol, so without this test it would list the whole
    // catalogue.
    if (!text.empty()) {
        // The first pass takes symbols that begin with the text, the second takes those that have
        // it in their description, so symbol matches come first. The !prefix test keeps an entry
        // from being listed twice. For "am" the result is AMD, AMZN and AMC, followed by GME,
        // whose description contains it.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& def : m_catalogue) {
                bool prefix = def.symbol.rfind(text, 0) == 0;
                bool in_name = upper(def.description).find(text) != std::string::npos;
                if ((pass == 0 && prefix) || (pass == 1 && !prefix && in_name)) {
                    suggests.push_back({{"id", def.id},
                                        {"name", def.symbol},
                                        {"description", def.description},
                                        {"type", "STOCK"}});
                }
            }
        }
    }
    SimJson reply;
    reply["suggests"] = suggests;
    return json_reply(reply);
}

Reply Platform::instrument_info(const ApiRequest& request) {
    auto it = request.query.find("symbol");
    if (it == request.query.end() || it->second.empty())
        return error_reply(400, "BAD_REQUEST", "symbol is required");
    const InstrumentDef* def = instrument(it->second);
    if (def == nullptr)
        return error_reply(404, "NOT_FOUND", "unknown symbol: " + it->second);
    return json_reply(instrument_json(*def));
}

namespace {

// Reads a list of symbol strings from a body member; an error text when it is not one.
std::optional<std::vector<std::string>> symbol_list(const SimJson& body, const char* key,
                                                    std::string& error) {
    // An empty array is accepted and gives an empty list. A single item that is not a string
    // refuses the whole list, so a request is not carried out in part.
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) {
        error = std::string(key) + " must be an array of symbols";
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) {
            error = std::string(key) + " must hold strings only";
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

// Sends the instrument details once over the session's channel and stores nothing in the session.
// Price updates are a separate matter, handled by subscribe_marketdata.
Reply Platform::subscribe_instruments(const ApiRequest& request, WebSession& session) {
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body)
        return error_reply(400, "BAD_REQUEST", "subscribe: " + error);
    auto symbols = symbol_list(*body, "instruments", error);
    if (!symbols)
        return error_reply(400, "BAD_REQUEST", "subscribe: " + error);
    std::vector<std::string> known;
    SimJson unknown = SimJson::array();
    for (const auto& s : *symbols) {
        // Known symbols are returned in the catalogue's spelling, unknown ones exactly as the
        // client wrote them.
        if (instrument(s) != nullptr)
            known.push_back(instrument(s)->symbol);
        else
            unknown.push_back(s);
    }
    // With no known symbol there is nothing to describe, so no message with an empty list is sent.
    if (!known.empty())
        m_outgoing.push_back({Audience::Session, session.id,
                              envelope("INSTRUMENTS", nullptr, instruments_json(known))});
    SimJson reply;
    reply["subscribed"] = known;
    reply["unknown"] = unknown;
    return json_reply(reply);
}

Reply Platform::subscribe_marketdata(const ApiRequest& request, WebSession& session, std::int64_t) {
    std::string error;
    auto body = parse_object(request.body, error);
    if (!body)
        return error_reply(400, "BAD_REQUEST", "marketdata: " + error);
    // Both lists are read in full before the session is touched, so a request refused with 400
    // leaves the subscriptions as they were. symbolsToAdd is required but may be empty;
    // symbolsToRemove may be left out.
    auto add = symbol_list(*body, "symbolsToAdd", error);
    if (!add)
        return error_reply(400, "BAD_REQUEST", "marketdata: " + error);
    std::vector<std::string> remove;
    if (body->contains("symbolsToRemove")) {
        auto removed = symbol_list(*body, "symbolsToRemove", error);
        if (!removed)
            return error_reply(400, "BAD_REQUEST", "marketdata: " + error);
        remove = *removed;
    }
    // Removals come before additions, so a symbol named in both lists ends up subscribed and gets
    // a new snapshot.
    for (const auto& s : remove)
        session.symbols.erase(upper(s));
    SimJson quotes = SimJson::array();
    SimJson trades = SimJson::array();
    SimJson unknown = SimJson::array();
    for (const auto& s : *add) {
        const InstrumentDef* def = instrument(s);
        if (def == nullptr) {
            unknown.push_back(s);
            continue;
        }
        session.symbols.insert(def->symbol);
        quotes.push_back(quote_json(def->symbol));
        const Quote& q = m_quotes[def->symbol];
        // The snapshot gives a quantity of 0, where push_quote gives the size of the last trade.
        // It repeats the last price and does not report a new trade.
        trades.push_back({{"symbol", def->symbol},
                          {"last", q.last},
                          {"volume", q.volume},
                          {"quantity", 0},
                          {"time", q.time},
                          {"lastDirection", q.last_direction}});
    }
    // A new subscription starts with a snapshot of the symbols' current prices.
    if (!quotes.empty()) {
        m_outgoing.push_back({Audience::Session, session.id, envelope("QUOTE", nullptr, quotes)});
        m_outgoing.push_back({Audience::Session, session.id, envelope("TRADE", nullptr, trades)});
    }
    SimJson reply;
    // Lists everything the session is now subscribed to, including the watchlist symbols it
    // started with, and not just what this request added.
    reply["subscribed"] = SimJson(session.symbols);
    reply["unknown"] = unknown;
    return json_reply(reply);
}

Reply Platform::push_instruments(const SimJson& body) {
    if (!body.is_object() || !body.contains("symbols") || !body["symbols"].is_array())
        return error_reply(400, "BAD_REQUEST", "instruments: symbols must be an array");
    std::vector<std::string> symbols;
    for (const auto& symbol : body["symbols"]) {
        if (!symbol.is_string())
            return error_reply(400, "BAD_REQUEST", "instruments: every symbol must be a string");
        symbols.push_back(symbol.get<std::string>());
    }
    // Unknown symbols are dropped here without an error, so the count in the reply can be smaller
    // than the number of symbols sent.
    SimJson list = instruments_json(symbols);
    auto message = envelope("INSTRUMENTS", nullptr, list);
    // There is no audience that means everyone, so one copy of the message is queued for each
    // session.
    for (const auto& [id, session] : m_sessions)
        m_outgoing.push_back({Audience::Session, id, message});
    return json_reply(SimJson{{"instruments", list.size()}});
}

Reply Platform::set_quote(const SimJson& body, std::int64_t now) {
    if (!body.is_object() || !body.contains("symbol") || !body["symbol"].is_string())
        return error_reply(400, "BAD_REQUEST", "quote: symbol must be a string");
    const InstrumentDef* def = instrument(body["symbol"].get<std::string>());
    if (def == nullptr)
        return error_reply(404, "NOT_FOUND", "quote: unknown symbol");
    Quote& q = m_quotes[def->symbol];
    // A missing member keeps the fallback, while one that is present but not a number gives
    // nullopt and is refused below.
    auto number = [&](const char* key, double fallback) -> std::optional<double> {
        if (!body.contains(key))
            return fallback;
        if (!body[key].is_number())
            return std::nullopt;
        return body[key].get<double>();
    };
    // A request may give one side only, and it is then checked against the current other side.
    // With a quote of 189.98 to 190.02, a lone bid of 191.00 is refused because it would be above
    // the ask.
    auto bid = number("bid", q.bid);
    auto ask = number("ask", q.ask);
    if (!bid || !ask || *bid <= 0 || *ask < *bid)
        return error_reply(400, "BAD_REQUEST",
                           "quote: bid and ask must be numbers, 0 < bid <= ask");
    auto last = number("last", (*bid + *ask) / 2);
    if (!last)
        return error_reply(400, "BAD_REQUEST", "quote: last must be a number");
    std::int64_t quantity = 100;
    if (body.contains("quantity")) {
        if (!body["quantity"].is_number_integer() || body["quantity"].get<std::int64_t>() < 1)
            return error_reply(400, "BAD_REQUEST", "quote: quantity must be a whole number from 1");
        quantity = body["quantity"].get<std::int64_t>();
    }
    q.last_quantity = quantity;
    // Compares with the old last price, so this must run before q.last is overwritten below.
    q.last_direction = *last > q.last ? 1 : (*last < q.last ? -1 : 0);
    q.bid = *bid;
    q.ask = *ask;
    q.last = *last;
    q.time = now;
    // Queued before the orders are tried, so that a stream shows the price first and then the fill
    // it caused. Unlike moved, this does not ask whether a channel listens to the symbol.
    push_quote(def->symbol);
    for (auto& order : m_orders)
        if (order.symbol == def->symbol)
            try_fill(order, now);
    // Accounts that hold the symbol get their figures at once, without waiting for the timer's
    // interval. This runs after the fills, so a position opened by this price counts and one just
    // closed does not.
    for (auto& acct : m_accounts)
        if (m_positions[acct.id].count(def->symbol) > 0)
            push_account(acct.id, false, false, true);
    return json_reply(quote_json(def->symbol));
}

// Built with fmt rather than a JSON tree: at benchmark rates these are most of the traffic.
void Platform::push_quote(const std::string& symbol) {
    const Quote& q = m_quotes[symbol];
    // Counts one per price change, although a QUOTE and a TRADE message are queued for it.
    ++m_quotes_pushed;
    // Doubled braces are literal braces to fmt. The symbol is put in without JSON escaping, so it
    // must be a plain catalogue symbol and not text from a request.
    m_outgoing.push_back(
        {Audience::Symbol, symbol,
         fmt::format(R"({{"type":"QUOTE","accountId":null,"body":[{{"symbol":"{}","bid":{},)"
                     R"("ask":{},"markPrice":{},"date":{}}}]}})",
                     symbol, q.bid, q.ask, q.last, q.time)});
    m_outgoing.push_back(
        {Audience::Symbol, symbol,
         fmt::format(R"({{"type":"TRADE","accountId":null,"body":[{{"symbol":"{}","last":{},)"
                     R"("volume":{},"quantity":{},"time":{},"lastDirection":{}}}]}})",
                     symbol, q.last, q.volume, q.last_quantity, q.time, q.last_direction)});
}

// Returns the symbols whose prices should move, and as a side effect rebuilds m_listened_symbols,
// which moved and burst_ticks use to decide what is sent. Call it before a round of ticks, or they
// would work with the listeners of an earlier round.
std::vector<std::string> Platform::walked_symbols() {
    // The set removes duplicates and sorts the symbols, so the list has a fixed order and the same
    // random draw picks the same symbol.
    std::set<std::string> symbols(m_options.watchlist.begin(), m_options.watchlist.end());
    m_listened_symbols.clear();
    for (const auto& id : m_listening) {
        auto it = m_sessions.find(id);
        // An id whose session has gone, for example after a reset or a new login, is passed over.
        if (it == m_sessions.end())
            continue;
        symbols.insert(it->second.symbols.begin(), it->second.symbols.end());
        // Watchlist symbols are not added here unless a listening session carries them. Their
        // prices still move, but no messages are built for them.
        m_listened_symbols.insert(it->second.symbols.begin(), it->second.symbols.end());
    }
    std::vector<std::string> known;
    for (const auto& s : symbols)
        if (instrument(s) != nullptr)
            known.push_back(instrument(s)->symbol);
    return known;
}

// Makes one random trade in one symbol picked at random from the list, which must come from
// walked_symbols. An empty list does nothing; without that test the range 0 to size - 1 would wrap
// around.
void Platform::walk(const std::vector<std::string>& known, std::int64_t now) {
    if (known.empty())
        return;
    const std::string& symbol =
        known[std::uniform_int_distribution<std::size_t>(0, known.size() - 1)(m_rng)];
    Quote& q = m_quotes[symbol];
    std::normal_distribution<double> step(0.0, 0.0008);
    // The price is multiplied by the exponential of a small normal step, so moves are in
    // proportion to it and it cannot turn negative. A typical step is 0.08 %, about 0.15 on a
    // price of 190.00. The floor of 0.05 leaves room for a positive bid.
    double mid = std::max(0.05, round_cents(q.last * std::exp(step(m_rng))));
    double spread = std::max(0.01, round_cents(mid * 0.0002));
    q.bid = round_cents(mid - spread / 2);
    q.ask = round_cents(q.bid + spread);
    // Each step is a trade: mostly a buyer lifting the ask or a seller hitting the bid, now and
    // then one inside the spread; round lots mostly, an odd lot now and then.
    int aggressor = std::uniform_int_distribution<int>(0, 9)(m_rng);
    // Of the ten equally likely values, 0 to 4 are a buyer, 5 to 8 a seller and 9 a trade at the
    // middle, so 50, 40 and 10 %.
    q.last_direction = aggressor < 5 ? 1 : (aggressor < 9 ? -1 : 0);
    q.last = q.last_direction > 0 ? q.ask : (q.last_direction < 0 ? q.bid : mid);
    // One trade in five is an odd lot of 1 to 99 shares. The rest are round lots of 100 to 1000.
    q.last_quantity = std::uniform_int_distribution<int>(0, 4)(m_rng) == 0
                          ? std::uniform_int_distribution<int>(1, 99)(m_rng)
                          : std::uniform_int_distribution<int>(1, 10)(m_rng) * 100;
    q.volume += q.last_quantity;
    q.time = now;
    // Must come last, because it sends the quote and fills orders from the values stored above.
    moved(symbol, now);
}

// A symbol's price has moved: its quote to the channels that carry it, fills of what it
// crosses, and fresh money figures for the accounts holding it.
void Platform::moved(const std::string& symbol, std::int64_t now) {
    // Prices move for everyone; messages are built only when a channel will carry them.
    if (m_listened_symbols.count(symbol) > 0)
        push_quote(symbol);
    // Walks over all orders of the platform, so the status is tested here to skip finished ones
    // cheaply. Filling changes orders in place and does not add any, so the loop's references stay
    // valid.
    for (auto& order : m_orders)
        if (order.symbol == symbol && order.status == "WORKING")
            try_fill(order, now);
    // Only marks the account, because sending figures for each tick would flood the stream. While
    // the platform runs live, on_timer sends them together at its interval.
    for (auto& acct : m_accounts)
        if (m_positions[acct.id].count(symbol) > 0)
            acct.metrics_dirty = true;
}

Reply Platform::start_burst(const SimJson& body, std::int64_t now) {
    if (!body.is_object())
        return error_reply(400, "BAD_REQUEST", "quote-burst wants a JSON object");
    auto number = [&](const char* key) -> std::optional<double> {
        if (!body.contains(key) || !body[key].is_number())
            return std::nullopt;
        return body[key].get<double>();
    };
    auto rate = number("rate");
    auto seconds = number("seconds");
    if (!rate || *rate <= 0 || *rate > 1e6)
        return error_reply(400, "BAD_REQUEST", "quote-burst: rate must be a number in (0, 1e6]");
    if (!seconds || *seconds <= 0 || *seconds > 3600)
        return error_reply(400, "BAD_REQUEST",
                           "quote-burst: seconds must be a number in (0, 3600]");
    Burst burst;
    burst.rate = *rate;
    burst.started = now;
    // The end is fixed when the burst starts. on_timer compares against it, so the burst stops by
    // itself and burst_report goes on answering with its final counts.
    burst.until = now + static_cast<std::int64_t>(std::llround(*seconds * 1000));
    if (body.contains("focus")) {
        const InstrumentDef* def =
            body["focus"].is_string() ? instrument(body["focus"].get<std::string>()) : nullptr;
        if (def == nullptr)
            return error_reply(400, "BAD_REQUEST", "quote-burst: focus must be a known symbol");
        burst.focus = def->symbol;
        // With a focus symbol, one tick in ten goes to it unless focusEvery says otherwise.
        // focusEvery without a focus has no effect, since burst_ticks tests the focus first.
        burst.focus_every = 10;
    }
    if (body.contains("focusEvery")) {
        if (!body["focusEvery"].is_number_integer() || body["focusEvery"].get<std::int64_t>() < 1)
            return error_reply(400, "BAD_REQUEST",
                               "quote-burst: focusEvery must be a whole number from 1");
        burst.focus_every = body["focusEvery"].get<std::uint64_t>();
    }
    // Assigned after all checks, so a refused request leaves a running burst alone. An accepted
    // one replaces it together with its counts and log.
    m_burst = std::move(burst);
    return json_reply(burst_report(now));
}

// Turns the time since the last timer round into price ticks. on_timer must call it while m_burst
// is set and before m_last_timer moves on, or the elapsed time would be zero.
void Platform::burst_ticks(std::int64_t now) {
    Burst& b = *m_burst;
    double elapsed = static_cast<double>(std::max<std::int64_t>(0, now - m_last_timer)) / 1000.0;
    // Like the walk: a late timer round catches up by at most 50 ms worth of ticks.
    double cap = std::max(1.0, b.rate * 0.05);
    b.credit += elapsed * b.rate;
    // At a rate of 1000 the cap is 50 ticks. A round that comes 200 ms late earns 200, so 50 are
    // made and 150 counted as dropped. The cap is at least 1, otherwise a rate below 20 could not
    // build up a whole tick.
    if (b.credit > cap) {
        b.dropped += static_cast<std::uint64_t>(b.credit - cap);
        b.credit = cap;
    }
    // A fraction is kept for the next round: at 100 per second and 5 ms between rounds, every
    // second round makes a tick.
    if (b.credit < 1.0)
        return;
    // The focus symbol is taken out of the rotation so that it ticks on its own turns and not in
    // between as well.
    std::vector<std::string> others;
    for (auto& symbol : walked_symbols())
        if (symbol != b.focus)
            others.push_back(std::move(symbol));
    // The focus counts as listened to even when no channel carries it, so its ticks are pushed and
    // logged in any case. It has to be added after walked_symbols, which clears the set.
    if (!b.focus.empty())
        m_listened_symbols.insert(b.focus);
    for (; b.credit >= 1.0; b.credit -= 1.0) {
        // With focus_every at 10 the ticks numbered 0, 10, 20 and so on go to the focus. When
        // there are no other symbols, all of them do.
        bool on_focus = !b.focus.empty() && (b.ticks % b.focus_every == 0 || others.empty());
        if (!on_focus && others.empty())
            break;
        // The counter is kept in the burst, so the rotation goes on where the last round stopped
        // and does not favour the first symbols.
        const std::string symbol = on_focus ? b.focus : others[b.next++ % others.size()];
        Quote& q = m_quotes[symbol];
        q.last_direction = 1;
        // Each tick raises the price by exactly one cent, so successive ticks of a symbol differ:
        // from 190.00 the next is last 190.01, bid 190.00, ask 190.02.
        q.last = round_cents(q.last + 0.01);
        q.bid = round_cents(q.last - 0.01);
        q.ask = round_cents(q.last + 0.01);
        q.volume += 100;
        q.time = now;
        ++b.ticks;
        // moved applies the same test before it sends, so the pushed count and the focus log match
        // what was queued. The two tests have to change together.
        if (m_listened_symbols.count(symbol) > 0) {
            ++b.pushed;
            if (on_focus)
                b.focus_log.push_back({q.bid, q.ask, q.last, now});
        }
        moved(symbol, now);
    }
}

// Answers during a burst and after it, as running is worked out from the time given. Each focusLog
// entry is an array of bid, ask, last and time, in that order.
SimJson Platform::burst_report(std::int64_t now) const {
    if (!m_burst)
        return {{"running", false}};
    const Burst& b = *m_burst;
    SimJson log = SimJson::array();
    for (const auto& p : b.focus_log)
        log.push_back({p.bid, p.ask, p.last, p.at});
    return {{"running", now < b.until},  {"rate", b.rate},   {"started", b.started},
            {"until", b.until},          {"ticks", b.ticks}, {"pushed", b.pushed},
            {"dropped", b.dropped},      {"focus", b.focus}, {"focusEvery", b.focus_every},
            {"focusLog", std::move(log)}};
}

// ---- accounts ----

Reply Platform::switch_account(const ApiRequest& request, WebSession& session) {
    auto it = request.query.find("accountId");
    if (it == request.query.end() || it->second.empty())
        return error_reply(400, "BAD_REQUEST", "accountId is required");
    if (account(it->second) == nullptr)
        return error_reply(404, "NOT_FOUND", "unknown account: " + it->second);
    const std::string& id = it->second;
    // Changes this session only; other sessions stay on their own account. From here on, wants
    // matches account messages against the new one.
    session.current_account = id;
    SimJson switched;
    switched["accountId"] = id;
    // The session gets the whole state of the new account, with ACCOUNT_SWITCHED first so that the
    // client knows what the following messages belong to. They are addressed to the session,
    // because other sessions on that account have not switched.
    for (const auto& [type, body] : std::vector<std::pair<const char*, SimJson>>{
             {"ACCOUNT_SWITCHED", switched},
             {"ACCOUNTS", accounts_body(id)},
             {"ACCOUNT_METRICS", metrics_json(id)},
             {"POSITIONS", positions_json(id)},
             {"ORDERS", orders_json(id, 0, std::numeric_limits<std::int64_t>::max())},
         })
        m_outgoing.push_back({Audience::Session, session.id, envelope(type, id, body)});
    Reply reply;
    reply.body = dump(SimJson{{"accountId", id}, {"switched", true}});
    reply.set_cookies = {"DXT_ACCOUNT=" + id + "; Path=/"};
    return reply;
}

// ---- short locates ----

Reply Platform::locate_issue(const ApiRequest& request, WebSession& session, std::int64_t now) {
    auto symbol_it = request.query.find("symbol");
    auto quantity_it = request.query.find("quantity");
    if (symbol_it == request.query.end() || quantity_it == request.query.end())
        return error_reply(400, "BAD_REQUEST", "symbol and quantity are required");
    auto quantity = parse_int(quantity_it->second);
    if (!quantity || *quantity <= 0)
        return error_reply(400, "BAD_REQUEST",
                           "quantity must be a positive whole number, not " + quantity_it->second);
    const InstrumentDef* def = instrument(symbol_it->second);
    if (def == nullptr)
        return error_reply(404, "NOT_FOUND", "unknown symbol: " + symbol_it->second);
    std::string requested;
    if (auto it = request.query.find("accountId"); it != request.query.end())
        requested = it->second;
    std::string account_id = resolve_account(requested, session);
    if (account(account_id) == nullptr)
        return error_reply(400, "BAD_REQUEST", "unknown account: " + requested);

    Locate locate;
    locate.id = "SL-" + std::to_string(m_next_locate_id++);
    locate.account = account_id;
    locate.symbol = def->symbol;
    // The first known destination is used unless the request names one that is not empty.
    locate.destination = kLocateDestinations.front();
    if (auto it = request.query.find("destination");
        it != request.query.end() && !it->second.empty())
        locate.destination = it->second;
    locate.quantity = *quantity;
    locate.created = now;
    locate.quote_due = now + m_options.locate_delay_ms;
    m_locates.push_back(locate);
    // Queued before the timer runs, so the request is seen before its quote even when there is no
    // delay. The locate is already in m_locates, where on_timer looks for it.
    push_locate(locate, "SHORT_LOCATE_REQUEST");
    on_timer(now); // a zero delay quotes at once
    SimJson reply;
    reply["requestId"] = locate.id;
    // The reply says PENDING even if the locate was quoted a moment ago; the quote itself arrives
    // over the channel.
    reply["status"] = "PENDING";
    return json_reply(reply);
}

Reply Platform::locate_decide(const ApiRequest& request, WebSession& session, bool accept,
                              std::int64_t now) {
    on_timer(now); // settle expiries first
    auto id_it = request.query.find("locateId");
    if (id_it == request.query.end() || id_it->second.empty())
        return error_reply(400, "BAD_REQUEST", "locateId is required");
    std::string requested;
    if (auto it = request.query.find("accountId"); it != request.query.end())
        requested = it->second;
    std::string account_id = resolve_account(requested, session);
    auto locate = std::find_if(m_locates.begin(), m_locates.end(), [&](const Locate& l) {
        return l.id == id_it->second && l.account == account_id;
    });
    if (locate == m_locates.end())
        return error_reply(404, "NOT_FOUND",
                           "no locate " + id_it->second + " in account " + account_id);
    // Accepting needs a quote that is still open, while declining is also possible before one has
    // come. Locates that were accepted, declined, expired or failed give 409, so a second decision
    // cannot change the first.
    bool allowed = accept ? locate->status == "QUOTED"
                          : (locate->status == "QUOTED" || locate->status == "PENDING");
    if (!allowed)
        return error_reply(409, "LOCATE_STATE",
                           "locate " + locate->id + " is " + locate->status + ", cannot " +
                               (accept ? "accept" : "decline"));
    locate->status = accept ? "ACCEPTED" : "DECLINED";
    push_locate(*locate, "SHORT_LOCATE_STATUS");
    SimJson reply;
    reply["locateId"] = locate->id;
    reply["status"] = locate->status;
    return json_reply(reply);
}

void Platform::push_locate(const Locate& locate, const char* type) {
    m_outgoing.push_back(
        {Audience::Account, locate.account, envelope(type, locate.account, locate_json(locate))});
}

// Drives what depends on time: held-back position lists, locate quotes and expiries, the burst,
// the price walk and the money figures. The locate calls run it as well. That makes no extra
// ticks, because it works with the time since its last run and not with the number of calls.
void Platform::on_timer(std::int64_t now) {
    // The iterator is moved on by hand, since erasing an entry gives back the next one. Entries
    // that are not yet due stay for a later round.
    for (auto due = m_positions_due.begin(); due != m_positions_due.end();) {
        if (now < due->second) {
            ++due;
            continue;
        }
        push_account(due->first, false, true, false);
        due = m_positions_due.erase(due);
    }
    for (auto& locate : m_locates) {
        // Quoting and expiry are branches of one test, so a locate changes state at most once in a
        // round. Even with a lifetime of zero it is QUOTED first and EXPIRED in a later run.
        if (locate.status == "PENDING" && now >= locate.quote_due) {
            const InstrumentDef* def = instrument(locate.symbol);
            bool easy = def != nullptr && def->easy_to_borrow;
            if (locate.quantity > kMaxLocateQuantity) {
                locate.status = "FAILED";
                locate.message = "No shares available";
                push_locate(locate, "SHORT_LOCATE_STATUS");
                continue;
            }
            // A hard-to-borrow symbol gets at most the fixed supply, at 1 % of its catalogue price
            // per share. A request for 5000 at a price of 18.00 is offered 2000 at 0.18. Easy
            // symbols get the full quantity at 0.005.
            locate.available = easy ? locate.quantity
                                    : std::min<std::int64_t>(locate.quantity, kHardToBorrowSupply);
            locate.rate =
                easy ? 0.005 : std::max(0.01, round_cents((def ? def->price : 10) * 0.01));
            locate.status = "QUOTED";
            // The lifetime runs from the quote and not from the request, so a long quote delay
            // does not shorten the time to accept.
            locate.expires = now + m_options.locate_ttl_ms;
            push_locate(locate, "SHORT_LOCATE_QUOTE");
        } else if (locate.status == "QUOTED" && now >= locate.expires) {
            locate.status = "EXPIRED";
            push_locate(locate, "SHORT_LOCATE_STATUS");
        }
    }

    bool bursting = m_burst && now < m_burst->until;
    if (bursting)
        burst_ticks(now);
    if (m_options.live) {
        double elapsed =
            static_cast<double>(std::max<std::int64_t>(0, now - m_last_timer)) / 1000.0;
        // The credit is capped at 50 ms worth of ticks, so a late round does not send a flood. At
        // a quote_rate of 100 the cap is 5; at 2 it would be 0.1, so the minimum of 1 is needed
        // for a slow walk to tick at all.
        m_tick_credit = std::min(m_tick_credit + elapsed * m_options.quote_rate,
                                 std::max(1.0, m_options.quote_rate * 0.05));
        // A burst stands in for the walk, so that its prices stay its own.
        if (bursting)
            m_tick_credit = 0;
        if (m_tick_credit >= 1.0) {
            // Fetched once for the round, and only when a tick is due. The call also refreshes the
            // set of listened symbols that the steps below depend on.
            auto symbols = walked_symbols();
            while (m_tick_credit >= 1.0) {
                m_tick_credit -= 1.0;
                walk(symbols, now);
            }
        }
        // Comes after the ticks, so the figures include the prices of this round. The flag is
        // cleared on sending, so an account whose prices stand still is not sent again.
        if (now - m_last_metrics_push >= kMetricsPushIntervalMs) {
            m_last_metrics_push = now;
            for (auto& acct : m_accounts) {
                if (acct.metrics_dirty) {
                    acct.metrics_dirty = false;
                    push_account(acct.id, false, false, true);
                }
            }
        }
    }
    // Must stay at the end: both burst_ticks and the walk above measure their time from the old
    // value.
    m_last_timer = now;
}

// ---- lookups ----

const Platform::InstrumentDef* Platform::instrument(const std::string& symbol) const {
    // The lookup ignores case and returns null for an unknown symbol. The pointer stays valid,
    // since the catalogue is not changed after construction.
    std::string wanted = upper(symbol);
    for (const auto& def : m_catalogue)
        if (def.symbol == wanted)
            return &def;
    return nullptr;
}

Platform::AccountData* Platform::account(const std::string& id) {
    for (auto& acct : m_accounts)
        if (acct.id == id)
            return &acct;
    return nullptr;
}

// Falls back to the session's account for an empty name and returns the result unchecked. A caller
// that goes on to use the account must look it up with account first.
std::string Platform::resolve_account(const std::string& requested,
                                      const WebSession& session) const {
    return requested.empty() ? session.current_account : requested;
}

// The watchlist comes first in its own order, then the held symbols that are not in it, so none is
// listed twice on account of a position.
std::vector<std::string> Platform::default_symbols(const std::string& account_id) const {
    std::vector<std::string> out = m_options.watchlist;
    if (auto it = m_positions.find(account_id); it != m_positions.end())
        for (const auto& [symbol, pos] : it->second)
            if (std::find(out.begin(), out.end(), symbol) == out.end())
                out.push_back(symbol);
    return out;
}

// ---- JSON bodies ----

SimJson Platform::account_json(const AccountData& acct) const {
    SimJson out;
    out["id"] = acct.id;
    out["accountCode"] = acct.id;
    // The member has three states for a client: true, false, or left out when the account was set
    // up without a flag.
    if (acct.paper_money)
        out["paperMoney"] = *acct.paper_money;
    out["cashType"] = "MARGIN";
    out["tradeAssetTypes"] = {"STOCK", "ETF"};
    out["currency"] = "USD";
    return out;
}

SimJson Platform::accounts_body(const std::string& current) const {
    SimJson body;
    // Stays null when the given id matches no account.
    body["currentAccount"] = nullptr;
    body["availableAccounts"] = SimJson::array();
    for (const auto& acct : m_accounts) {
        if (acct.id == current)
            body["currentAccount"] = account_json(acct);
        body["availableAccounts"].push_back(account_json(acct));
    }
    return body;
}

// Works the figures out afresh from cash, positions and last prices, so nothing stored can go
// stale. An unknown account comes out with zeros and not as an error.
SimJson Platform::metrics_json(const std::string& account_id) const {
    double cash = 0, realized = 0;
    for (const auto& acct : m_accounts) {
        if (acct.id == account_id) {
            cash = acct.cash;
            realized = acct.realized;
        }
    }
    double market_value = 0, open_pl = 0, gross = 0;
    if (auto it = m_positions.find(account_id); it != m_positions.end()) {
        for (const auto& [symbol, pos] : it->second) {
            auto q = m_quotes.find(symbol);
            double mark = q != m_quotes.end() ? q->second.last : pos.average;
            // The market value is signed, so a short position lowers equity. Gross is not signed,
            // because shorts need margin just as longs do.
            market_value += pos.quantity * mark;
            open_pl += pos.quantity * (mark - pos.average);
            gross += std::fabs(pos.quantity) * mark;
        }
    }
    // For 100000.00 of cash and 100 shares bought at 190.02 with the last price at 190.00: cash is
    // 80998.00, equity 99998.00, initial margin 4750.00, available 95248.00 and buying power
    // 380992.00.
    double equity = cash + market_value;
    double initial = gross * kMarginRate;
    double available = equity - initial;
    SimJson m;
    m["availableFunds"] = round_cents(available);
    m["openPl"] = round_cents(open_pl);
    m["equity"] = round_cents(equity);
    m["initialMargin"] = round_cents(initial);
    m["maintenanceMargin"] = round_cents(initial * 0.8);
    m["netLiquidation"] = round_cents(equity);
    // Negative cash is money borrowed, so this figure stops at zero. settledFunds below shows the
    // raw amount, with its sign.
    m["cashWithoutLoan"] = round_cents(std::max(0.0, cash));
    m["stockBuyingPower"] = round_cents(std::max(0.0, available / kMarginRate));
    m["settledFunds"] = round_cents(cash);
    m["dayClosedPl"] = round_cents(realized);
    m["dayNetPl"] = round_cents(realized + open_pl);
    m["dayOpenPl"] = round_cents(open_pl);
    SimJson body;
    body["allMetrics"] = m;
    return body;
}

SimJson Platform::positions_json(const std::string& account_id) const {
    SimJson out = SimJson::array();
    auto it = m_positions.find(account_id);
    if (it == m_positions.end())
        return out;
    for (const auto& [symbol, pos] : it->second) {
        const InstrumentDef* def = instrument(symbol);
        std::int64_t instrument_id = def != nullptr ? def->id : 0;
        SimJson p;
        p["uid"] = account_id + "-" + std::to_string(instrument_id);
        p["accountId"] = account_id;
        // close_position finds a position by this code, so the form has to stay the same in both
        // places.
        p["positionKey"] = {{"instrumentId", instrument_id},
                            {"positionCode", "PC-" + std::to_string(instrument_id)}};
        p["quantity"] = pos.quantity;
        // cost carries the sign of the position and openCost below does not: 50 short at 12.00
        // gives -600.00 and 600.00.
        p["cost"] = round_cents(pos.quantity * pos.average);
        // Scaling before rounding to cents keeps six decimals: 11.33333333 becomes 113333.33 and
        // then 11.333333. Rounding to plain cents would lose part of an average made up of several
        // fills.
        p["costBasis"] = round_cents(pos.average * 10000) / 10000;
        p["openCost"] = round_cents(std::fabs(pos.quantity) * pos.average);
        p["marginRate"] = kMarginRate;
        p["time"] = pos.opened;
        p["modifiedTime"] = pos.modified;
        p["userLogin"] = m_options.username;
        p["takeProfit"] = nullptr;
        p["stopLoss"] = nullptr;
        p["symbol"] = symbol;
        out.push_back(p);
    }
    return out;
}

SimJson Platform::order_json(const OrderData& o) const {
    // Orders are stored with positive sizes and their side. The sign is put on here, so a SELL of
    // 100 goes out as -100, in the same form that place_order takes in.
    double sign = o.side == "SELL" ? -1.0 : 1.0;
    bool final = is_final(o.status);
    SimJson leg;
    leg["instrument"] = o.symbol;
    leg["positionEffect"] = o.position_effect;
    leg["price"] = o.limit ? SimJson(*o.limit) : SimJson(nullptr);
    leg["legRatio"] = 1;
    leg["quantity"] = sign * o.quantity;
    leg["filledQuantity"] = sign * o.filled;
    // A final order has nothing left to fill, so a cancelled one shows 0 here although it was not
    // filled.
    leg["remainingQuantity"] = final ? 0.0 : sign * (o.quantity - o.filled);
    leg["averagePrice"] = o.filled > 0 ? SimJson(o.average) : SimJson(nullptr);

    SimJson out;
    out["account"] = o.account;
    out["orderId"] = o.id;
    out["orderCode"] = "O" + std::to_string(o.id);
    out["version"] = o.version;
    out["clientOrderId"] = o.client_order_id;
    // Derived from the order's state and not stored: NEW while the version is still 1, FILL once
    // shares were filled, and UPDATE for another change such as a cancellation.
    out["actionCode"] = o.version == 1 ? "NEW" : (o.filled > 0 ? "FILL" : "UPDATE");
    out["legCount"] = 1;
    out["type"] = o.type;
    out["instrument"] = o.symbol;
    out["status"] = o.status;
    out["finalStatus"] = final;
    out["side"] = o.side;
    out["legs"] = SimJson::array({leg});
    out["orderChainId"] = o.id;
    out["quantity"] = sign * o.quantity;
    out["limitPrice"] = o.limit ? SimJson(*o.limit) : SimJson(nullptr);
    out["averagePrice"] = leg["averagePrice"];
    out["filledQuantity"] = sign * o.filled;
    out["remainingQuantity"] = leg["remainingQuantity"];
    out["timeInForce"] = o.tif;
    out["createdTime"] = o.created;
    out["modifiedTime"] = o.modified;
    // Left out until there is a fill, so that a client does not read zero as a time.
    if (o.last_fill != 0)
        out["lastFillTime"] = o.last_fill;
    return out;
}

// Both bounds are included and compared with the creation time, so an old order that filled later
// is found by when it was placed. Callers that want the whole list pass 0 and the largest value.
SimJson Platform::orders_json(const std::string& account_id, std::int64_t from,
                              std::int64_t to) const {
    SimJson out = SimJson::array();
    for (const auto& o : m_orders)
        if (o.account == account_id && o.created >= from && o.created <= to)
            out.push_back(order_json(o));
    return out;
}

SimJson Platform::instrument_json(const InstrumentDef& def) const {
    SimJson out;
    out["id"] = def.id;
    out["symbol"] = def.symbol;
    out["description"] = def.description;
    out["type"] = def.symbol == "SPY" || def.symbol == "QQQ" ? "ETF" : "STOCK";
    out["subtype"] = "COMMON";
    out["currency"] = "USD";
    out["currencyPrecision"] = 2;
    out["precision"] = 2;
    out["pipsSize"] = 0.01;
    out["quantityIncrement"] = 1.0;
    out["quantityPrecision"] = 0;
    out["priceIncrement"] = 0.01;
    out["lotSize"] = 1.0;
    out["multiplier"] = 1.0;
    out["open"] = true;
    out["tradingHours"] = "09:30-16:00 America/New_York";
    // The values in this block are strings, "true" and "false" included, unlike the real booleans
    // elsewhere in the message.
    out["additionalFields"] = {{"EASY_TO_BORROW", def.easy_to_borrow ? "true" : "false"},
                               {"SHORTABLE", "true"},
                               {"PRIMARY_EXCHANGE", def.symbol == "SPY" ? "ARCA" : "NASDAQ"}};
    return out;
}

// Unknown symbols are left out without a message, so the result can be shorter than the input. The
// order is kept, and a symbol named twice appears twice.
SimJson Platform::instruments_json(const std::vector<std::string>& symbols) const {
    SimJson out = SimJson::array();
    for (const auto& s : symbols)
        if (const InstrumentDef* def = instrument(s))
            out.push_back(instrument_json(*def));
    return out;
}

SimJson Platform::quote_json(const std::string& symbol) const {
    // at throws for a symbol without a quote, so callers must pass a catalogue symbol in its own
    // spelling.
    const Quote& q = m_quotes.at(symbol);
    return {{"symbol", symbol},
            {"bid", q.bid},
            {"ask", q.ask},
            {"markPrice", q.last},
            {"date", q.time}};
}

SimJson Platform::locate_json(const Locate& l) const {
    SimJson out;
    out["id"] = l.id;
    out["requestId"] = l.id;
    out["symbol"] = l.symbol;
    out["requestedQuantity"] = l.quantity;
    out["quantity"] = l.quantity;
    out["destination"] = l.destination;
    out["status"] = l.status;
    // expires is set when a quote is made, so it tells whether there was one. PENDING and FAILED
    // locates go out without price fields, while accepted, declined and expired ones keep those
    // they had.
    if (l.expires != 0) {
        out["availableQuantity"] = l.available;
        out["rate"] = l.rate;
        out["ratePerShare"] = l.rate;
        // Based on the shares offered and not on those requested: 2000 available at 0.18 cost
        // 360.00, even if 5000 were asked for.
        out["totalCost"] = round_cents(static_cast<double>(l.available) * l.rate);
        out["expiresAt"] = iso_time(l.expires);
        out["expirationTime"] = l.expires;
    }
    out["createdTime"] = l.created;
    out["message"] = l.message;
    return out;
}

// Reads the state of all accounts, sessions, quotes and locates at one moment. It queues nothing
// and changes nothing, so it can be called at any point without disturbing the streams.
SimJson Platform::snapshot() const {
    SimJson out;
    out["accounts"] = SimJson::array();
    for (const auto& acct : m_accounts) {
        SimJson a = account_json(acct);
        a["metrics"] = metrics_json(acct.id)["allMetrics"];
        a["positions"] = positions_json(acct.id);
        a["orders"] = orders_json(acct.id, 0, std::numeric_limits<std::int64_t>::max());
        out["accounts"].push_back(a);
    }
    out["sessions"] = SimJson::array();
    for (const auto& [id, s] : m_sessions)
        out["sessions"].push_back({{"id", id},
                                   {"authenticated", s.authenticated},
                                   {"currentAccount", s.current_account},
                                   {"symbols", s.symbols}});
    out["quotes"] = SimJson::object();
    for (const auto& [symbol, q] : m_quotes)
        out["quotes"][symbol] = quote_json(symbol);
    out["locates"] = SimJson::array();
    for (const auto& l : m_locates)
        out["locates"].push_back(locate_json(l));
    out["quotesPushed"] = m_quotes_pushed;
    return out;
}

// The flags choose which lists are sent, in the order orders, positions, figures. The messages are
// built here and now, so a caller must finish its changes to the account first, as fill does, or
// the old state would go out.
void Platform::push_account(const std::string& account_id, bool orders, bool positions,
                            bool metrics) {
    // Whole-account messages are built only when some session streams the account: seeding a
    // day of orders at start would otherwise build every list once per order.
    bool streamed = std::any_of(m_sessions.begin(), m_sessions.end(), [&](const auto& entry) {
        return entry.second.current_account == account_id;
    });
    if (!streamed)
        return;
    if (orders)
        m_outgoing.push_back(
            {Audience::Account, account_id,
             envelope("ORDERS", account_id,
                      orders_json(account_id, 0, std::numeric_limits<std::int64_t>::max()))});
    if (positions)
        m_outgoing.push_back({Audience::Account, account_id,
                              envelope("POSITIONS", account_id, positions_json(account_id))});
    if (metrics)
        m_outgoing.push_back({Audience::Account, account_id,
                              envelope("ACCOUNT_METRICS", account_id, metrics_json(account_id))});
}

} // namespace brisklot::sim
