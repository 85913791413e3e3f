// IbkrSession operations (orders, search, contract details, fetch entry points, disconnect) and
// the three background threads started by IbkrStream.
#include "session.hpp"

#include "executions.hpp"
#include "mapping.hpp"
#include "market_data.hpp"
#include "order_fates.hpp"
#include "positions.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

namespace brisklot::ibkr {

using namespace std::chrono_literals;

namespace {

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

IbkrSession::IbkrSession(std::shared_ptr<std::atomic<bool>> shutdown,
                         std::shared_ptr<tws::Client> client, std::string account,
                         std::shared_ptr<FillBook> fills, std::shared_ptr<OrderMemory> orders,
                         std::shared_ptr<PositionBook> positions,
                         std::shared_ptr<ContractMemory> contracts)
    : m_shutdown(std::move(shutdown)), m_client(std::move(client)), m_account(std::move(account)),
      m_fills(fills ? std::move(fills) : std::make_shared<FillBook>()),
      m_orders(orders ? std::move(orders) : std::make_shared<OrderMemory>()),
      m_contracts(contracts ? std::move(contracts) : std::make_shared<ContractMemory>()),
      m_positions(positions ? std::move(positions) : std::make_shared<PositionBook>(m_contracts)),
      m_outlet(std::make_shared<UpdateOutlet>()),
      m_market_data(std::make_shared<MarketData>(m_outlet, m_contracts)) {
    m_contracts->attach(m_outlet);
    m_positions->attach(m_outlet);
}

std::optional<std::vector<Position>> IbkrSession::poll_positions(tws::Client& client,
                                                                 const std::string& account) {
    auto snapshot = client.position_snapshot();
    if (!snapshot) {
        log("[ibkr] failed to fetch positions: {}", snapshot.error());
        return std::nullopt;
    }
    m_positions->answer(*snapshot, account);
    return account_positions(snapshot->positions, account);
}

BrokerResult<std::shared_ptr<tws::Client>> IbkrSession::current_client() {
    std::lock_guard lock(m_client_mutex);
    if (!m_client)
        return Err(BrokerError::config("IBKR client disconnected"));
    return m_client;
}

std::string IbkrSession::current_account() const {
    std::shared_lock lock(m_account_mutex);
    return m_account;
}

LinkFailure link_failure_of(tws::ClientError::Kind kind) {
    using Kind = tws::ClientError::Kind;
    switch (kind) {
    case Kind::Unreachable:
        return LinkFailure::NotFound;
    case Kind::Refused:
        return LinkFailure::Refused;
    case Kind::Closed:
    case Kind::IdInUse:
        return LinkFailure::Closed;
    case Kind::Reset:
        return LinkFailure::Reset;
    case Kind::Timeout:
        return LinkFailure::TimedOut;
    case Kind::Protocol:
        return LinkFailure::Unreadable;
    case Kind::Io:
        break;
    }
    return LinkFailure::Broken;
}

Account ibkr_account(const std::string& id) {
    Account a;
    a.id = id;
    a.account_code = id;
    a.paper_money = id.rfind("DU", 0) == 0;
    a.currency = "USD";
    return a;
}

void IbkrSession::set_managed_accounts(std::vector<std::string> accounts) {
    std::unique_lock lock(m_account_mutex);
    m_managed = std::move(accounts);
}

// The state follows the switch: the new current account, then its positions, orders and money
// figures (the P&L thread moves its subscription when it sees the new account).
BrokerStatus IbkrSession::switch_account(const std::string& account_id) {
    std::vector<Account> accounts;
    {
        std::unique_lock lock(m_account_mutex);
        m_account = account_id;
        for (const auto& id : m_managed)
            accounts.push_back(ibkr_account(id));
    }
    m_outlet->send(update::Accounts{ibkr_account(account_id), std::move(accounts)});
    auto client = current_client();
    if (!client)
        return ok_unit();
    (void)poll_positions(**client, account_id);
    if (auto open = try_fetch_open_orders(**client, m_contracts.get()))
        m_orders->open_orders_fetched(*open);
    m_outlet->send(
        update::Orders{account_id, account_orders(m_orders->all(), *m_fills, account_id)});
    if (auto metrics = fetch_account_summary(**client, account_id))
        m_outlet->send(update::AccountMetrics{account_id, *metrics});
    return ok_unit();
}

void IbkrSession::disconnect() {
    log("[ibkr] disconnect: setting shutdown flag");
    m_shutdown->store(true);
    // The orders go on at the gateway unseen: the next connect lists them as unknown since now
    // until the gateway tells their fate.
    m_orders->unknown(std::nullopt, now_millis());
    if (auto client = current_client())
        m_market_data->cancel_all(**client);
    m_outlet->close();
    std::shared_ptr<tws::Client> taken;
    {
        std::lock_guard lock(m_client_mutex);
        taken = std::move(m_client);
        m_client.reset();
    }
    if (taken) {
        // A request still waiting on a silent gateway holds a reference: the connection ends
        // now all the same, so that the gateway frees the client id for the next connect.
        taken->shut_down();
        taken.reset(); // the last reference closes the connection and ends the subscriptions
        log("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        log("[ibkr] disconnect: client already gone");
    }
}

std::optional<std::int32_t> parse_order_id(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    // Accumulate the magnitude and stop as soon as it leaves the 32-bit range, so leading zeros
    // of any length are fine and no digit string can overflow the accumulator.
    const long long limit = negative
                                ? -static_cast<long long>(std::numeric_limits<std::int32_t>::min())
                                : std::numeric_limits<std::int32_t>::max();
    long long value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + (ch - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

BrokerResult<tws::Order> build_order(const OrderRequest& request, const std::string& account) {
    tws::Order order;
    order.action = std::string(text_of(request.side));
    order.total_quantity = request.quantity;
    switch (request.kind) {
    case OrderKind::Market:
        order.order_type = "MKT";
        break;
    case OrderKind::Limit:
        if (!request.price)
            return Err(BrokerError::config("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.lmt_price = request.price;
        break;
    case OrderKind::Stop:
    case OrderKind::StopLimit:
        return Err(
            BrokerError::config(fmt::format("Unsupported order type: {}", text_of(request.kind))));
    }
    // TWS has every one of ours; FOK is a TWS time in force of its own.
    order.tif = std::string(text_of(request.tif));
    order.account = account;
    return order;
}

void IbkrSession::publish_orders() {
    auto account = current_account();
    m_outlet->send(update::Orders{account, account_orders(m_orders->all(), *m_fills, account)});
}

// The order is in the table before it leaves, PENDING_NEW; the gateway's first word about it
// decides the answer: an open order or a status takes it, a rejection code refuses it, and
// silence until the order's deadline or the end of the connection leaves its fate unknown.
BrokerResult<std::string> IbkrSession::place_order(const OrderRequest& request) {
    auto order = build_order(request, current_account());
    if (!order)
        return Err(order.error());
    auto client = current_client();
    if (!client)
        return Err(client.error());
    const OrderClock::time_point deadline =
        request.deadline.value_or(order_deadline(OrderClock::now()));
    if (auto unsendable = order_unsendable(!(*client)->is_connected(), deadline))
        return Err(*unsendable);
    // A label of a contract met in this session (an option, say) is ordered by its contract id,
    // never as the underlying stock.
    auto contract = contract_for_symbol(*m_contracts, request.symbol);
    int id = (*client)->next_order_id();
    Order pending;
    pending.account = order->account;
    pending.order_id = std::to_string(id);
    pending.order_chain_id = pending.order_id;
    pending.order_type = std::string(text_of(request.kind));
    pending.instrument = request.symbol;
    pending.status = kPendingNewStatus;
    pending.action_code = kAwaitingGatewayText;
    pending.side = std::string(text_of(request.side));
    pending.tif = order->tif;
    pending.time_in_force = order->tif;
    pending.quantity = request.quantity;
    pending.limit_price = order->lmt_price;
    m_orders->placed(id, std::move(pending));
    publish_orders();

    std::string reason;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - OrderClock::now());
    auto answers =
        (*client)->place_order_watched(id, contract, *order, std::max(wait, decltype(wait){0}));
    if (!answers) {
        reason = answers.error();
    } else {
        while (auto event = answers->next()) {
            const std::string* status = nullptr;
            if (auto* open = std::get_if<tws::OpenOrder>(&*event))
                status = &open->state.status;
            else if (auto* update = std::get_if<tws::OrderStatus>(&*event))
                status = &update->status;
            if (status) {
                // Inactive: the gateway holds the order but will not work it.
                if (*status == "Inactive")
                    return Err(BrokerError::worded(
                        BrokerError::Kind::Config,
                        fmt::format("Order refused: order {} is inactive at the gateway", id)));
                return fmt::format("Order {} submitted", id);
            }
            if (auto* error = std::get_if<tws::ErrorMessage>(&*event)) {
                if (!error->informational() && rejects_order(error->code)) {
                    const std::string words = utf8::one_line(error->message);
                    if (m_orders->refuse(id, words))
                        publish_orders();
                    log("[ibkr] order {} rejected: {} ({})", id, words, error->code);
                    return Err(BrokerError::worded(
                        BrokerError::Kind::Config,
                        fmt::format("Order refused: {} ({})", words, error->code)));
                }
                log("[ibkr] order {}: gateway message {} {} (the order keeps its status)", id,
                    error->code, error->message);
            }
        }
        // The stream ends with the connection or at the wait's end.
        auto closed = (*client)->close_reason();
        reason =
            closed ? link_failure_text(link_failure_of(closed->kind))
                   : fmt::format(
                         "no answer from the gateway within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(kOrderDeadline).count());
    }
    log("[ibkr] order {} outcome unknown: {}", id, reason);
    m_orders->unknown(id, now_millis());
    publish_orders();
    return Err(BrokerError::outcome_unknown(std::move(reason)));
}

BrokerResult<std::string> IbkrSession::cancel_order(const std::string&,
                                                    const std::string& order_chain_id) {
    auto id = parse_order_id(order_chain_id);
    if (!id)
        return Err(BrokerError::config(fmt::format("Invalid order ID: {}", order_chain_id)));
    auto client = current_client();
    if (!client)
        return Err(client.error());
    auto responses = (*client)->cancel_order(*id);
    if (!responses)
        return Err(
            BrokerError::config(fmt::format("Failed to cancel order: {}", responses.error())));
    // The answer is the gateway's: its stream ends at a final status, an error for the order,
    // its time-out (10 s) or the end of the connection.
    while (auto event = responses->next()) {
        if (auto* status = std::get_if<tws::OrderStatus>(&*event)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled")
                return fmt::format("Order {} cancelled", *id);
            if (status->status == "Filled")
                return Err(BrokerError::worded(
                    BrokerError::Kind::Config,
                    fmt::format("Cancel refused: order {} was filled before the cancel", *id)));
            if (status->status == "Inactive")
                return Err(BrokerError::worded(
                    BrokerError::Kind::Config,
                    fmt::format("Cancel refused: order {} is inactive at the gateway", *id)));
        } else if (auto* error = std::get_if<tws::ErrorMessage>(&*event)) {
            if (error->code == 202) // "Order Canceled - reason:", when it comes first
                return fmt::format("Order {} cancelled", *id);
            if (!error->informational()) {
                const std::string words = utf8::one_line(error->message);
                log("[ibkr] cancel of order {} refused: {} ({})", *id, words, error->code);
                return Err(BrokerError::worded(
                    BrokerError::Kind::Config,
                    fmt::format("Cancel refused: {} ({})", words, error->code)));
            }
        }
    }
    // The cancel may have reached the gateway: the trader must look before trying again.
    return Err(
        BrokerError::outcome_unknown(fmt::format("no answer to the cancel of order {}", *id)));
}

BrokerResult<std::string> IbkrSession::close_position(const std::string&,
                                                      const std::string& symbol) {
    return Err(
        BrokerError::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

BrokerResult<std::vector<SymbolSuggestion>> IbkrSession::suggest_symbols(const std::string& text) {
    auto client = current_client();
    if (!client)
        return Err(client.error());
    auto found = (*client)->matching_symbols(text);
    if (!found)
        return Err(BrokerError::config(fmt::format("Symbol search failed: {}", found.error())));
    std::vector<SymbolSuggestion> out;
    for (const auto& d : *found)
        out.push_back(map_suggestion(d));
    return out;
}

BrokerResult<Instrument> IbkrSession::get_instrument_info(const std::string& symbol) {
    auto client = current_client();
    if (!client)
        return Err(client.error());
    if (auto known = m_contracts->find(symbol))
        return contract_instrument(*known);
    auto details = (*client)->contract_details(tws::stock_contract(symbol));
    // Error 200: the gateway has no security definition for the contract.
    if (!details && !details.error().starts_with("TWS error 200:"))
        return Err(
            BrokerError::config(fmt::format("Contract details failed: {}", details.error())));
    if (!details || details->empty())
        return Err(BrokerError::not_found(fmt::format("No contract found for {}", symbol)));
    return map_instrument(details->front());
}

// Succeeds when disconnected, as the refresh and the page expect of it.
BrokerStatus IbkrSession::subscribe_quotes(const std::vector<std::string>& symbols) {
    if (auto client = current_client())
        m_market_data->subscribe(**client, symbols);
    return ok_unit();
}

// The day's executions from `from` reset the fill book; the account's orders, open ones and
// filled ones, then reach the state through the stream. Where each symbol started the day comes
// from the positions the book holds (a refresh has just asked for them; no second request).
BrokerStatus IbkrSession::request_order_history(std::int64_t from, std::int64_t) {
    auto client = current_client();
    if (!client)
        return ok_unit();
    auto account = current_account();
    auto positions = m_positions->positions(account);
    if (auto loaded = load_day_fills(**client, *m_fills, account, from, &positions); !loaded)
        return Err(
            BrokerError::config(fmt::format("Failed to fetch executions: {}", loaded.error())));
    if (auto open = try_fetch_open_orders(**client, m_contracts.get()))
        m_orders->open_orders_fetched(*open);
    m_outlet->send(update::Orders{account, account_orders(m_orders->all(), *m_fills, account)});
    return ok_unit();
}

// The fetched list reaches the state through the book and the stream, in its place among the
// executions' lists; handed back from here, the caller would put it into the state later, when
// a fill may have moved the position since. So the answer is "none" (the state keeps what the
// stream brings), and a failed fetch an error.
BrokerResult<std::optional<std::vector<Position>>> IbkrSession::get_positions() {
    auto client = current_client();
    if (!client)
        return Err(client.error());
    if (!poll_positions(**client, current_account()))
        return Err(BrokerError::config("Failed to fetch positions"));
    return std::optional<std::vector<Position>>();
}

BrokerResult<std::optional<std::vector<Order>>> IbkrSession::get_orders() {
    auto client = current_client();
    if (!client)
        return Err(client.error());
    auto open = try_fetch_open_orders(**client, m_contracts.get());
    if (!open)
        return Err(BrokerError::config("Failed to fetch open orders"));
    m_orders->open_orders_fetched(*open);
    return std::optional(account_orders(m_orders->all(), *m_fills, current_account()));
}

BrokerStatus IbkrSession::request_short_locate(const std::string&, std::int64_t,
                                               const std::string&) {
    return Err(BrokerError::http("Short locate not supported"));
}
BrokerStatus IbkrSession::accept_short_locate(const std::string&) {
    return Err(BrokerError::http("Short locate not supported"));
}
BrokerStatus IbkrSession::decline_short_locate(const std::string&) {
    return Err(BrokerError::http("Short locate not supported"));
}

// ---- background threads ----

std::optional<Order> OrderStreamCache::on_event(const tws::OrderEvent& event) {
    if (auto* s = std::get_if<tws::OrderStatus>(&event)) {
        m_statuses[s->order_id] = *s;
        if (auto it = m_open_orders.find(s->order_id); it != m_open_orders.end())
            return map_open_order(it->second, s);
        return std::nullopt;
    }
    if (auto* o = std::get_if<tws::OpenOrder>(&event)) {
        m_open_orders[o->order_id] = *o;
        auto it = m_statuses.find(o->order_id);
        return map_open_order(*o, it == m_statuses.end() ? nullptr : &it->second);
    }
    return std::nullopt; // notices
}

AccountMetrics pnl_metrics(std::optional<AccountMetrics> summary, const tws::Pnl& pnl) {
    AccountMetrics metrics = summary.value_or(AccountMetrics{});
    metrics.open_pl = pnl.unrealized_pnl;
    metrics.day_closed_pl = pnl.realized_pnl.value_or(0.0);
    metrics.day_net_pl = pnl.daily_pnl;
    metrics.settled_funds.reset();
    metrics.day_open_pl.reset();
    return metrics;
}

IbkrStream::IbkrStream(tws::Subscription<tws::OrderEvent> orders, tws::Subscription<tws::Pnl> pnl,
                       std::shared_ptr<IbkrSession> session)
    : m_orders(std::move(orders)), m_pnl(std::move(pnl)), m_session(std::move(session)),
      m_shutdown(m_session->shutdown_flag()), m_pnl_account(m_session->current_account()) {}

namespace {

// How long the order stream waits on its subscription before looking at `shutdown` again. A
// message wakes it at once; the wait only bounds how late a stop is noticed while the connection
// is kept open by someone else (a disconnect that drops the last client ends the subscription,
// which wakes it too).
constexpr auto kOrderStreamWait = 1s;

// How often the gateway is asked for its time, and how long it has to answer: a gateway that
// keeps the socket open but stopped answering is found by this alone.
constexpr auto kLivenessInterval = 10s;
constexpr auto kLivenessAnswer = 10s;

// A loss ends the whole stream: the reason first, in the trader's words (the gateway's own
// account goes to the log), then the session is shut down, which stops every thread and closes
// the channel.
void connection_lost(IbkrSession& session, StreamEnd& end, LinkFailure failure,
                     const std::string& detail) {
    if (session.shutdown_flag()->load())
        return; // a disconnect got there first
    std::string reason = link_failure_text(failure);
    log_detail("[ibkr] connection lost: {} ({})", reason, detail);
    // What the gateway does with the open orders from here on is not known until it is asked
    // again: the table says so rather than showing them live.
    session.orders()->unknown(std::nullopt, now_millis());
    session.publish_orders();
    end.lost(std::move(reason));
    // A request stuck on a silent gateway holds the client: cut the connection under it.
    if (auto client = session.current_client())
        (*client)->shut_down();
    session.disconnect();
}

void order_stream_thread(Sender<StateUpdate> sender, tws::Subscription<tws::OrderEvent> updates,
                         std::shared_ptr<IbkrSession> session,
                         std::shared_ptr<std::atomic<bool>> shutdown,
                         std::shared_ptr<StreamEnd> end) {
    OrderStream cache(session->fills(), session->orders());
    while (!shutdown->load()) {
        auto arrived = updates.next_arrived_for(kOrderStreamWait);
        auto* event = arrived ? &arrived->value : nullptr;
        if (!event) {
            // An ended subscription has nothing more to give (the connection is gone).
            if (updates.ended()) {
                auto error = updates.error();
                std::optional<tws::ClientError> why;
                if (auto client = session->current_client())
                    why = (*client)->close_reason();
                connection_lost(*session, *end,
                                why ? link_failure_of(why->kind) : LinkFailure::Closed,
                                error.empty() ? std::string("the order stream ended") : error);
                break;
            }
            continue;
        }
        auto account = session->current_account();
        // The position moves before the order list goes out, so that a state that shows the
        // fill holds the moved position too.
        if (auto* execution = std::get_if<tws::ExecutionData>(event))
            session->position_book().execution(*execution, arrived->arrival, account);
        else if (auto* open = std::get_if<tws::OpenOrder>(event))
            session->contracts().learn(open->contract);
        auto orders = cache.on_event(*event, account);
        if (orders && !sender.send(update::Orders{account, std::move(*orders)}))
            break;
        if (auto notice = order_notice(*event); notice && !sender.send(std::move(*notice)))
            break;
    }
    log("[ibkr] order stream thread exited");
}

// How often the P&L thread looks for an account switch while no P&L message arrives.
constexpr auto kPnlAccountCheck = 1s;

// `account`: the one the subscription was opened for.
void pnl_stream_thread(Sender<StateUpdate> sender, tws::Subscription<tws::Pnl> pnl,
                       std::string account, std::shared_ptr<IbkrSession> session,
                       std::shared_ptr<std::atomic<bool>> shutdown) {
    // Waits in slices, so a shut-down session lets go of its sender even while a client
    // reference kept elsewhere holds the connection open, and a switch is seen soon.
    while (!shutdown->load()) {
        if (auto now = session->current_account(); now != account) {
            // Switched: P&L of the new account from here on.
            auto client = session->current_client();
            if (!client)
                break;
            auto moved = (*client)->pnl(now, "");
            if (!moved) {
                log("[ibkr] cannot move the P&L stream to {}: {}", now, moved.error());
                break;
            }
            pnl = std::move(*moved);
            account = now;
        }
        auto message = pnl.next_for(kPnlAccountCheck);
        if (!message) {
            if (pnl.ended())
                break;
            continue;
        }
        auto client = session->current_client();
        if (!client)
            break;
        auto metrics = pnl_metrics(fetch_account_summary(**client, account), *message);
        client->reset();
        if (!sender.send(update::AccountMetrics{account, metrics}))
            break;
    }
    log("[ibkr] P&L stream thread exited");
}

// Asks for the gateway's time every 10 s; no answer within 10 s is a loss.
void liveness_thread(std::shared_ptr<IbkrSession> session,
                     std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<StreamEnd> end) {
    for (;;) {
        auto until = std::chrono::steady_clock::now() + kLivenessInterval;
        while (!shutdown->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        if (shutdown->load())
            break;
        auto client = session->current_client();
        if (!client)
            break;
        auto answered = (*client)->current_time(kLivenessAnswer);
        client->reset();
        if (!answered) {
            connection_lost(*session, *end, LinkFailure::TimedOut,
                            fmt::format("no answer from the gateway within {} s ({})",
                                        std::chrono::seconds(kLivenessAnswer).count(),
                                        answered.error()));
            break;
        }
    }
}

void position_polling_thread(Sender<StateUpdate> sender, tws::Subscription<tws::OrderEvent> orders,
                             tws::Subscription<tws::Pnl> pnl, std::string pnl_account,
                             std::shared_ptr<IbkrSession> session,
                             std::shared_ptr<std::atomic<bool>> shutdown,
                             std::shared_ptr<StreamEnd> end) {
    // A thread the system refuses to start is logged and left out; the others still run.
    try {
        std::thread(order_stream_thread, sender, std::move(orders), session, shutdown, end)
            .detach();
    } catch (const std::system_error& e) {
        log("[ibkr] cannot start the order stream thread: {}", e.what());
    }
    try {
        std::thread(pnl_stream_thread, sender, std::move(pnl), std::move(pnl_account), session,
                    shutdown)
            .detach();
    } catch (const std::system_error& e) {
        log("[ibkr] cannot start the P&L stream thread: {}", e.what());
    }
    try {
        std::thread(liveness_thread, session, shutdown, end).detach();
    } catch (const std::system_error& e) {
        log("[ibkr] cannot start the liveness thread: {}", e.what());
    }
    for (;;) {
        bool stop = false;
        for (int i = 0; i < 10; ++i) {
            if (shutdown->load()) {
                stop = true;
                break;
            }
            std::this_thread::sleep_for(1s);
        }
        if (stop)
            break;
        auto client = session->current_client();
        if (!client)
            break;
        // A failed poll (its line is written) sends nothing: the last list stays. An answer goes
        // through the book, which keeps it in step with the executions (see PositionBook).
        (void)session->poll_positions(**client, session->current_account());
        client->reset();
    }
    log("[ibkr] position polling thread exited");
}

} // namespace

std::optional<UpdateFeed> IbkrStream::start() && {
    auto [sender, receiver] = make_channel<StateUpdate>();
    UpdateFeed feed{std::move(receiver)};
    start_market_data(m_session, sender);
    try {
        std::thread(position_polling_thread, std::move(sender), std::move(m_orders),
                    std::move(m_pnl), std::move(m_pnl_account), std::move(m_session),
                    std::move(m_shutdown), feed.end)
            .detach();
    } catch (const std::system_error& e) {
        log("[ibkr] cannot start the position polling thread: {}", e.what());
        return std::nullopt;
    }
    return feed;
}

} // namespace brisklot::ibkr
