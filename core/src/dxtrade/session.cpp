// REST operations of the DXtrade web session: orders, instruments and market data, short
// locates and account switching. Replies are returned as the platform sent them; the changes
// they cause arrive on the push channel.
#include "session.hpp"

#include "push_wire.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"

namespace brisklot::dxtrade {

namespace {

// Turns broker calls into HTTP requests on one shared client, and the answers or failures into
// broker results. Orders, cancels and closes all go through send_order_request, which checks the
// closed flag and the deadline, sends at most once, and keeps a refusal apart from an unknown
// outcome. The other operations call the client directly and use neither the flag nor a deadline.
// Cookies and the account id have a mutex each; both are copied out under the lock, so no lock is
// held while a request is on the network. An account switch stores the new cookies first, and the
// new account id only once the platform has agreed.
BrokerResult<Json> read_json_reply(const std::string& body) {
    auto parsed = parse_json(body);
    if (!parsed.ok())
        return Err(BrokerError::io("Failed to read JSON: " + parsed.error()));
    return std::move(parsed).value();
}

} // namespace

namespace {

// The result starts the text shown to the trader, as in "Cancel refused: …". The switch has no
// default, so a compiler can warn when a new RestCall is left out; the return after it covers
// values outside the enum.
std::string_view call_name(RestCall call) {
    switch (call) {
    case RestCall::Login:
        return "Login";
    case RestCall::Order:
        return "Order";
    case RestCall::Cancel:
        return "Cancel";
    case RestCall::Close:
        return "Close";
    case RestCall::Switch:
        return "Account switch";
    case RestCall::SymbolSearch:
        return "Symbol search";
    case RestCall::InstrumentLookup:
        return "Instrument lookup";
    case RestCall::LocateRequest:
        return "Short locate request";
    case RestCall::LocateAccept:
        return "Short locate accept";
    case RestCall::LocateDecline:
        return "Short locate decline";
    }
    return "Request";
}

// Groups calls by subject for the log: a login and an account switch share one tag, and so do the
// three order requests and the three locate requests.
std::string_view log_tag(RestCall call) {
    switch (call) {
    case RestCall::Login:
    case RestCall::Switch:
        return "[auth]";
    case RestCall::Order:
    case RestCall::Cancel:
    case RestCall::Close:
        return "[order]";
    case RestCall::SymbolSearch:
    case RestCall::InstrumentLookup:
        return "[search]";
    case RestCall::LocateRequest:
    case RestCall::LocateAccept:
    case RestCall::LocateDecline:
        return "[sls]";
    }
    return "[http]";
}

// The whole failure on one log line: the URL, the status and the body as the platform sent it.
std::string failure_detail(const net::HttpError& error) {
    // A status error has an answer to quote. Other kinds have none, so the client's message and
    // the requested URL take its place.
    std::string text = error.kind == net::HttpError::Kind::Status
                           ? error.reply_text()
                           : fmt::format("{} ({})", error.message, error.response.request_url);
    // Line breaks are overwritten in place, so a multi-line body cannot split the log entry.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return std::string(utf8::cut(text, 4000));
}

} // namespace

// Translates the HTTP client's causes into the failure list shared with the WebSocket overload
// below. Other, and values outside the enum, end as the general Broken.
LinkFailure link_failure_of(net::HttpError::Cause cause) {
    using Cause = net::HttpError::Cause;
    switch (cause) {
    case Cause::Refused:
        return LinkFailure::Refused;
    case Cause::NotFound:
        return LinkFailure::NotFound;
    case Cause::Tls:
        return LinkFailure::Secure;
    case Cause::Reset:
        return LinkFailure::Reset;
    case Cause::TimedOut:
        return LinkFailure::TimedOut;
    case Cause::Closed:
        return LinkFailure::Closed;
    case Cause::Unreadable:
        return LinkFailure::Unreadable;
    case Cause::NotSent:
        return LinkFailure::NotSent;
    case Cause::Other:
        break;
    }
    return LinkFailure::Broken;
}

// The WebSocket side has more kinds than LinkFailure, so several fold together: an orderly end and
// a closed connection both become Closed, while a protocol error, an oversized message and a
// failed handshake all become Unreadable. Connect and Io do not say what went wrong, so they
// become Broken.
LinkFailure link_failure_of(const net::WsError& error) {
    using Kind = net::WsError::Kind;
    switch (error.kind) {
    case Kind::Reset:
        return LinkFailure::Reset;
    case Kind::Ended:
    case Kind::Closed:
        return LinkFailure::Closed;
    case Kind::Timeout:
        return LinkFailure::TimedOut;
    case Kind::Protocol:
    case Kind::TooLarge:
    case Kind::Handshake:
        return LinkFailure::Unreadable;
    case Kind::Request:
        return LinkFailure::NotSent;
    case Kind::Connect:
    case Kind::Io:
        break;
    }
    return LinkFailure::Broken;
}

// Builds the short text for the trader and logs it beside the full detail. An answered request
// names the call and the platform's reason: a cancel answered 400 with an empty body reads "Cancel
// refused: the platform answered 400 (Bad Request)". Without an answer the text describes only the
// link failure, and the call shows through the log tag.
BrokerError http_failure(const net::HttpError& error, RestCall call) {
    std::string text = error.kind == net::HttpError::Kind::Status
                           ? fmt::format("{} refused: {}", call_name(call),
                                         refusal_reason(error.response.status, error.response.body))
                           : link_failure_text(link_failure_of(error.cause));
    // Logging comes before the return because the text is moved into the error there.
    log_detail("{} {} ({})", log_tag(call), text, failure_detail(error));
    return BrokerError::worded(BrokerError::Kind::Http, std::move(text));
}

namespace {

// Of an order's deadline (kOrderDeadline), the order POST keeps this much; the margin pre-check
// before it gets only what is left over, so a stalled pre-check never holds the order up.
constexpr std::chrono::milliseconds kOrderPostShare{8'000};

// A request that may have reached the platform without an answer has an unknown outcome, which
// the trader must check; it is never sent again.
BrokerError order_failure(const net::HttpError& error, RestCall call) {
    // Both conditions are needed. A status error means the platform did answer, and a transport
    // failure that cannot have arrived is a definite failure; these two go to http_failure as
    // ordinary errors.
    if (error.kind == net::HttpError::Kind::Transport && error.may_have_arrived) {
        std::string reason = link_failure_text(link_failure_of(error.cause));
        log_detail("{} {} outcome unknown: {} ({})", log_tag(call), call_name(call), reason,
                   failure_detail(error));
        return BrokerError::outcome_unknown(std::move(reason));
    }
    return http_failure(error, call);
}

// An answer that is not the platform's word on the order: a redirect (an expired session sends
// the request to the login page, whose page then answers) or a web page. The order request was
// not taken, so the trader is told it failed rather than shown the page as the reply.
std::optional<BrokerError> not_an_order_answer(const net::HttpResponse& response, RestCall call) {
    std::string why;
    if (response.redirect_count > 0)
        why = "the platform redirected the request (session expired?)";
    // The redirect reason, if already set, is kept, since the loop fills in only an empty one.
    // Header names are compared without regard to case, and the value is searched rather than
    // compared, so "text/html; charset=utf-8" matches too.
    for (const auto& [name, value] : response.headers)
        if (why.empty() && net::iequals(name, "Content-Type") &&
            value.find("text/html") != std::string::npos)
            why = "the platform answered with a web page (session expired?)";
    if (why.empty())
        return std::nullopt;
    std::string text = fmt::format("{} refused: {}; nothing was done", call_name(call), why);
    log_detail("{} {} ({} answered from {})", log_tag(call), text, response.request_url,
               response.url);
    return BrokerError::worded(BrokerError::Kind::Http, std::move(text));
}

// Time left in whole milliseconds, rounded toward zero: 0.9 ms gives 0, and a deadline already
// passed gives zero or a negative count. Callers must expect both.
std::chrono::milliseconds left_until(OrderClock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - OrderClock::now());
}

} // namespace

// Works on the caller's cookie map rather than on a session, and updates it in place. The map can
// change even when an error is returned, because a refusing answer may set cookies as well.
BrokerStatus send_account_switch(const net::HttpClient& http, const std::string& base_url,
                                 const std::string& csrf_token, const std::string& account_id,
                                 CookieMap& cookies) {
    auto reply = http.post(switch_url(base_url, account_id),
                           switch_headers(base_url, csrf_token, cookies), "");
    if (!reply.ok()) {
        const net::HttpError& e = reply.error();
        // Without an answer there are no cookies to absorb and no status to log, so this case
        // leaves before both.
        if (e.kind == net::HttpError::Kind::Transport)
            return Err(http_failure(e, RestCall::Switch));
        for (const auto& c : e.response.set_cookies)
            absorb_set_cookie(cookies, c);
        log("[auth] switch_account got {} for account {}: {}", e.response.status, account_id,
            utf8::cut(e.response.body, 500));
        return Err(http_failure(e, RestCall::Switch));
    }
    for (const auto& c : reply->set_cookies)
        absorb_set_cookie(cookies, c);
    return ok_unit();
}

// The request counter starts at a random number from 1000 to 9999 and only counts up from there,
// so it may grow past four digits.
DxTradeSession::DxTradeSession(std::string base_url, std::string csrf_token,
                               std::string tracking_id, std::shared_ptr<const net::HttpClient> http,
                               CookieMap cookies, std::optional<std::string> account_id)
    : m_base_url(std::move(base_url)), m_csrf_token(std::move(csrf_token)),
      m_tracking_id(std::move(tracking_id)), m_http(std::move(http)), m_cookies(std::move(cookies)),
      m_account_id(std::move(account_id)),
      m_next_request_number(static_cast<std::uint64_t>(request_number(random_uuid_bytes()))) {}

// The lock covers only the building of the headers. The caller gets its own copy, which later
// cookie changes do not touch.
Headers DxTradeSession::api_header_set() const {
    std::lock_guard lock(m_cookie_mutex);
    return api_headers(m_base_url, m_csrf_token, m_tracking_id, m_cookies);
}

std::optional<std::string> DxTradeSession::account_id() const {
    std::lock_guard lock(m_account_mutex);
    return m_account_id;
}

// fetch_add returns the value before the increment, so callers on different threads get different
// numbers. Starting from 4321, the first id is "gwt-uid-4321-{suffix}" and the next has 4322.
std::string DxTradeSession::next_request_id(std::string_view suffix) {
    return fmt::format("gwt-uid-{}-{}", m_next_request_number.fetch_add(1), suffix);
}

// For requests that need a plain string: with no account chosen they carry an empty account id.
// close_position passes the optional itself instead.
std::string DxTradeSession::account_or_empty() const {
    return account_id().value_or("");
}

CookieMap DxTradeSession::cookies() const {
    std::lock_guard lock(m_cookie_mutex);
    return m_cookies;
}

// The common path of order, cancel and close. On success the caller gets the answer's body
// unparsed.
BrokerResult<std::string> DxTradeSession::send_order_request(RestCall call, net::Method method,
                                                             std::string url, Headers headers,
                                                             std::string body,
                                                             OrderClock::time_point deadline) {
    // Checked right before sending, even though place_order has checked before: its pre-check
    // takes time, and a disconnect may come meanwhile. For cancels and closes this is the only
    // check.
    if (auto blocked = order_unsendable(m_closed.load(), deadline))
        return Err(std::move(*blocked));
    net::HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    // The timeout is what remains now, not the full allowance, so time already spent on a
    // pre-check is taken off.
    request.timeout = left_until(deadline);
    // Forbids the client to repeat the request by itself; a repeat after a lost answer could place
    // the same order twice.
    request.at_most_once = true;
    auto reply = m_http->send(request);
    if (!reply.ok())
        return Err(order_failure(reply.error(), call));
    // A successful HTTP status is not enough, because a login page can arrive with one as well.
    if (auto refused = not_an_order_answer(*reply, call))
        return Err(std::move(*refused));
    return std::move(reply->body);
}

// Sends the same payload twice, first to the pre-check and then as the order, so both carry one
// request id. The pre-check's outcome is only logged; neither a refusal nor a timeout there stops
// the order.
BrokerResult<std::string> DxTradeSession::place_order(const OrderRequest& request) {
    // A deadline given by the caller wins. Otherwise the clock starts here, so building the
    // payload and running the pre-check both count against it.
    const OrderClock::time_point deadline =
        request.deadline.value_or(order_deadline(OrderClock::now()));
    OrderParams params;
    params.account_id = account_or_empty();
    params.request_id = next_request_id(m_tracking_id);
    params.symbol = request.symbol;
    params.side = std::string(text_of(request.side));
    params.order_type = std::string(text_of(request.kind));
    params.quantity = request.quantity;
    params.limit_price = request.price;
    params.time_in_force = std::string(text_of(request.tif));
    params.position_effect = request.position_effect;
    params.instrument_id = request.instrument_id;
    const std::string payload = order_body(params);
    log("[order] payload: {}", payload);

    const Headers headers = api_header_set();
    // Stops a closed session or a late order before the pre-check, which goes straight to the
    // client and would otherwise still be sent.
    if (auto blocked = order_unsendable(m_closed.load(), deadline))
        return Err(std::move(*blocked));
    // With 10 s left the pre-check may take 2000 ms; with 7.5 s left the result is -500 ms and the
    // pre-check is skipped.
    const std::chrono::milliseconds spare = left_until(deadline) - kOrderPostShare;
    const std::string precheck = precheck_url(m_base_url);
    if (spare.count() <= 0) {
        log("[order] pre-check skipped: no time to spare before the order");
    } else {
        log("[order] POST {} (pre-check)", precheck);
        net::HttpRequest check{net::Method::Post, precheck, headers, payload, spare};
        auto checked = m_http->send(check);
        // A failure that leaves no more than the order's share is logged as a timeout, because the
        // pre-check has used up its time. An earlier failure is logged with its own error.
        if (checked.ok())
            log("[order] pre-check response: {}", utf8::cut(checked->body, 500));
        else if (left_until(deadline) <= kOrderPostShare)
            log("[order] pre-check skipped: no answer within {} ms", spare.count());
        else
            log("[order] pre-check failed (continuing): {}", checked.error().client_text());
    }

    const std::string url = order_url(m_base_url);
    log("[order] POST {} (order)", url);
    return send_order_request(RestCall::Order, net::Method::Post, url, headers, payload, deadline);
}

// The account comes from the caller, not from the session, so the cancel goes to that account even
// after a switch to another one. Its deadline starts at this call.
BrokerResult<std::string> DxTradeSession::cancel_order(const std::string& account_id,
                                                       const std::string& order_chain_id) {
    return send_order_request(RestCall::Cancel, net::Method::Delete,
                              cancel_url(m_base_url, account_id, order_chain_id), api_header_set(),
                              "", order_deadline(OrderClock::now()));
}

// Closes on the session's current account. Each request id ends in a fresh UUID, where place_order
// uses the session's tracking id.
BrokerResult<std::string> DxTradeSession::close_position(const std::string& position_code,
                                                         const std::string& symbol) {
    auto account = account_id();
    std::string id = next_request_id(uuid_text(random_uuid_bytes()));
    return send_order_request(
        RestCall::Close, net::Method::Post, close_url(m_base_url), api_header_set(),
        close_position_body(account, position_code, symbol, id), order_deadline(OrderClock::now()));
}

// Can fail in three places: the request, the JSON parsing, and the reading of the expected shape.
// The last two give the same kind of error with the same prefix.
BrokerResult<std::vector<SymbolSuggestion>>
DxTradeSession::suggest_symbols(const std::string& text) {
    auto reply = m_http->get(suggest_url(m_base_url, text), api_header_set());
    if (!reply.ok())
        return Err(http_failure(reply.error(), RestCall::SymbolSearch));
    auto json = read_json_reply(reply->body);
    if (!json.ok())
        return Err(std::move(json).error());
    auto suggestions = read_suggest_response(*json);
    if (!suggestions.ok())
        return Err(BrokerError::io("Failed to read JSON: " + suggestions.error()));
    return std::move(suggestions).value();
}

BrokerResult<Instrument> DxTradeSession::get_instrument_info(const std::string& symbol) {
    auto reply = m_http->get(instrument_info_url(m_base_url, symbol), api_header_set());
    if (!reply.ok()) {
        const net::HttpError& e = reply.error();
        // An unknown symbol is an ordinary result of a lookup, so 404 becomes not_found, which a
        // caller can tell from a real failure, and skips the failure log. The kind is tested
        // first, since only a status error carries an answer to look at.
        if (e.kind == net::HttpError::Kind::Status && e.response.status == 404)
            return Err(BrokerError::not_found(fmt::format("{} is not listed", symbol)));
        return Err(http_failure(e, RestCall::InstrumentLookup));
    }
    auto json = read_json_reply(reply->body);
    if (!json.ok())
        return Err(std::move(json).error());
    auto instrument = read_instrument(*json);
    if (!instrument.ok())
        return Err(BrokerError::io("Failed to read JSON: " + instrument.error()));
    return std::move(instrument).value();
}

BrokerStatus DxTradeSession::switch_account(const std::string& account_id) {
    // The request goes out on a copy of the cookies: a stalled switch must not hold up the
    // cancels and closes that need the cookie lock.
    CookieMap cookies = this->cookies();
    BrokerStatus sent = send_account_switch(*m_http, m_base_url, m_csrf_token, account_id, cookies);
    {
        // Done before the result is checked, so that cookies set by a refusing answer are kept
        // too.
        std::lock_guard lock(m_cookie_mutex);
        m_cookies = std::move(cookies);
    }
    // After a failed switch the account id stays as it was, so later orders still name the
    // previous account.
    if (!sent.ok())
        return sent;
    std::lock_guard lock(m_account_mutex);
    m_account_id = account_id;
    return ok_unit();
}

// Best effort: the instrument subscription goes first, the market data subscription follows even
// if the first failed, and failures reach only the debug log. The returned success therefore does
// not prove that quotes will come.
BrokerStatus DxTradeSession::subscribe_quotes(const std::vector<std::string>& symbols) {
    const std::string instruments_url = subscribe_instruments_url(m_base_url);
    const std::string instruments_body = instrument_subscription_body(symbols);
    debug("[instruments] PUT {} body={}", instruments_url, instruments_body);
    auto first = m_http->put(instruments_url, api_header_set(), instruments_body);
    if (first.ok())
        debug("[instruments] subscribe response: {}", utf8::cut(first->body, 500));
    else
        debug("[instruments] subscribe failed: {}", first.error().client_text());

    const std::string quotes_url = marketdata_url(m_base_url);
    const std::string quotes_body = marketdata_subscription_body(symbols);
    debug("[quotes] PUT {} body={}", quotes_url, quotes_body);
    auto second = m_http->put(quotes_url, api_header_set(), quotes_body);
    if (second.ok())
        debug("[quotes] marketdata subscribe response: {}", utf8::cut(second->body, 500));
    else
        debug("[quotes] marketdata subscribe failed: {}", second.error().client_text());
    return ok_unit();
}

// Positions and orders come over the push channel only, which sends them when they change.
BrokerResult<std::optional<std::vector<Position>>> DxTradeSession::get_positions() {
    // An empty optional means that this call has no list to give. An empty vector would instead
    // claim that no position is open.
    return std::optional<std::vector<Position>>{};
}

// Returns an empty optional for the same reason as get_positions: no list here, rather than a list
// without orders.
BrokerResult<std::optional<std::vector<Order>>> DxTradeSession::get_orders() {
    return std::optional<std::vector<Order>>{};
}

std::string DxTradeSession::broker_name() const {
    return "dxtrade";
}

// Only triggers the platform; the reply's body is not read, and a failure is logged but still
// returned as success.
BrokerStatus DxTradeSession::request_order_history(std::int64_t from, std::int64_t to) {
    const std::string url = history_url(m_base_url, from, to);
    debug("[orders] POST {}", url);
    auto reply = m_http->post(url, api_header_set(), "");
    if (reply.ok())
        debug("[orders] historyToOrders request accepted");
    else
        debug("[orders] historyToOrders failed: {}", reply.error().client_text());
    return ok_unit();
}

// Success means the request was accepted, not that shares were located. The reply is only logged,
// and the unnamed last parameter is ignored.
BrokerStatus DxTradeSession::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                  const std::string&) {
    // The platform's issue request has no destination member; the locate is quoted by the
    // platform's own routing.
    const std::string url = locate_issue_url(m_base_url, account_or_empty(), symbol, quantity);
    debug("[sls] POST {}", url);
    auto reply = m_http->post(url, api_header_set(), "");
    if (!reply.ok())
        return Err(http_failure(reply.error(), RestCall::LocateRequest));
    debug("[sls] issue response: {}", utf8::cut(reply->body, 500));
    return ok_unit();
}

// Shared by accept and decline, which differ only in the URL and in the call named in an error.
// The locate is decided on the session's current account, so a switch after the request changes
// which account is sent.
BrokerStatus DxTradeSession::locate_decision(const std::string& locate_id, bool accept) {
    const char* word = accept ? "accept" : "decline";
    const std::string account = account_or_empty();
    const std::string url = accept ? locate_accept_url(m_base_url, account, locate_id)
                                   : locate_decline_url(m_base_url, account, locate_id);
    debug("[sls] POST {} ({})", url, word);
    auto reply = m_http->post(url, api_header_set(), "");
    if (!reply.ok())
        return Err(
            http_failure(reply.error(), accept ? RestCall::LocateAccept : RestCall::LocateDecline));
    return ok_unit();
}

BrokerStatus DxTradeSession::accept_short_locate(const std::string& locate_id) {
    return locate_decision(locate_id, true);
}

BrokerStatus DxTradeSession::decline_short_locate(const std::string& locate_id) {
    return locate_decision(locate_id, false);
}

// The session is over (a disconnect, or the host found its push channel lost): no order request
// of it starts from now on.
void DxTradeSession::disconnect() {
    // Cancels and closes are blocked from here on as well as new orders, since they share the same
    // check. A request already sent is not interrupted, and lookups, subscriptions and locates do
    // not read this flag.
    m_closed.store(true);
}

} // namespace brisklot::dxtrade
