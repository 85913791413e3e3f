// The DXtrade web session: the BrokerClient of this connector. Every REST call goes through the
// one HTTP client built at connect, with the browser-like API header set rebuilt per call from
// the session's own cookie map.
//
// Locking: the cookie map has its own mutex (held while a header set is built or the map is
// copied or replaced, never across a request); account_id has its own (held only to copy or
// replace it). The two are never held together. Everything else is read-only after connect.
#pragma once

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "rest_wire.hpp"
#include "trading/broker.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brisklot::dxtrade {

// The REST calls whose failures reach the trader, by the name the trader knows them by.
enum class RestCall {
    Login,
    Order,
    Cancel,
    Close,
    Switch,
    SymbolSearch,
    InstrumentLookup,
    LocateRequest,
    LocateAccept,
    LocateDecline,
};

// What the trader is told of a failed connection.
LinkFailure link_failure_of(net::HttpError::Cause cause);
LinkFailure link_failure_of(const net::WsError& error);

// An HTTP client failure of a REST call as the trader reads it, kind Http: a refusal (status 400
// or above) is "{call} refused: {reason}" in the platform's words (refusal_reason: "Order
// refused: INVALID_ORDER — unknown symbol: NOPE"), a failed connection is said by
// link_failure_text. No URL, status line or body in it: those go whole to the log.
BrokerError http_failure(const net::HttpError& error, RestCall call);

// POST {base}/api/accounts/switch with the 15 switch headers. A transport failure and a status of
// 400 or above (also logged, "[auth] ...") fail: a refused switch must not pass for a switch. The
// response's set-cookie headers are absorbed into `cookies` either way.
BrokerStatus send_account_switch(const net::HttpClient& http, const std::string& base_url,
                                 const std::string& csrf_token, const std::string& account_id,
                                 CookieMap& cookies);

class DxTradeSession final : public BrokerClient {
public:
    DxTradeSession(std::string base_url, std::string csrf_token, std::string tracking_id,
                   std::shared_ptr<const net::HttpClient> http, CookieMap cookies,
                   std::optional<std::string> account_id);

    BrokerResult<std::string> place_order(const OrderRequest& request) override;
    BrokerResult<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_chain_id) override;
    BrokerResult<std::string> close_position(const std::string& position_code,
                                             const std::string& symbol) override;
    BrokerResult<std::vector<SymbolSuggestion>> suggest_symbols(const std::string& text) override;
    BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override;
    BrokerStatus switch_account(const std::string& account_id) override;
    BrokerStatus subscribe_quotes(const std::vector<std::string>& symbols) override;
    BrokerResult<std::optional<std::vector<Position>>> get_positions() override;
    BrokerResult<std::optional<std::vector<Order>>> get_orders() override;
    std::string broker_name() const override;
    BrokerStatus request_order_history(std::int64_t from, std::int64_t to) override;
    BrokerStatus request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override;
    BrokerStatus accept_short_locate(const std::string& locate_id) override;
    BrokerStatus decline_short_locate(const std::string& locate_id) override;
    void disconnect() override;

    const std::string& base_url() const { return m_base_url; }
    const std::string& csrf_token() const { return m_csrf_token; }
    const std::string& tracking_id() const { return m_tracking_id; }
    std::optional<std::string> account_id() const;
    CookieMap cookies() const;
    // "gwt-uid-{number}-{suffix}": the numbers of one session start at a random four-digit one and
    // count up, so no two requests of a session share one.
    std::string next_request_id(std::string_view suffix);

private:
    Headers api_header_set() const;
    std::string account_or_empty() const;
    BrokerStatus locate_decision(const std::string& locate_id, bool accept);
    // One order, cancel or close request, sent once, waiting at most until the deadline; not
    // started once the session is closed or the deadline has passed.
    BrokerResult<std::string> send_order_request(RestCall call, net::Method method, std::string url,
                                                 Headers headers, std::string body,
                                                 OrderClock::time_point deadline);

    const std::string m_base_url;
    const std::string m_csrf_token;
    const std::string m_tracking_id;
    const std::shared_ptr<const net::HttpClient> m_http;
    mutable std::mutex m_cookie_mutex;
    CookieMap m_cookies;
    mutable std::mutex m_account_mutex;
    std::optional<std::string> m_account_id;
    std::atomic<std::uint64_t> m_next_request_number;
    std::atomic<bool> m_closed{false};
};

} // namespace brisklot::dxtrade
