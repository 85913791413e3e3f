// IBKR connect: gateway connection with the session's client id (kept across reconnects), account
// choice, the live-account guard, the initial fetches, and the two long-lived subscriptions
// handed to the stream.
#include "connector.hpp"

#include "executions.hpp"
#include "mapping.hpp"
#include "market_data.hpp"
#include "positions.hpp"
#include "session.hpp"
#include "util/debug_log.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace brisklot::ibkr {

namespace {

// What one gateway's session hands on to the next connect of this process to it: the client id
// the gateway ties the session's orders to (their updates and cancels go to that id only), and
// the orders themselves, so that a reconnect lists them again. Keyed by address and configured
// base id.
struct Carried {
    int client_id = 0;
    std::shared_ptr<OrderMemory> orders;
};
std::mutex g_carried_mutex;
std::map<std::pair<std::string, int>, Carried> g_carried;

// How many other client ids a connect tries after error 326 (the id is in use).
constexpr int kClientIdTries = 5;
// An id this process used last may still be held by its own previous connection, which the
// gateway has not yet seen close (a disconnect and a connect in quick succession): it is asked
// again for this long before another id is taken, since the session's orders answer to it alone.
constexpr auto kOwnIdRetry = std::chrono::milliseconds(250);
constexpr int kOwnIdRetries = 8;

constexpr const char* kRejectedHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
    "failed). Check that TWS is running and API connections are enabled.";
constexpr const char* kNotRunningHint =
    " \u2014 is TWS/Gateway running and accepting API connections?";

} // namespace

std::string connect_error_text(const std::string& address, int client_id,
                               const tws::ClientError& error) {
    const char* hint = "";
    switch (error.kind) {
    case tws::ClientError::Kind::Closed: // turned away during the handshake or start-up
    case tws::ClientError::Kind::Reset:
    case tws::ClientError::Kind::IdInUse:
        hint = kRejectedHint;
        break;
    case tws::ClientError::Kind::Refused:
    case tws::ClientError::Kind::Unreachable:
        hint = kNotRunningHint;
        break;
    case tws::ClientError::Kind::Timeout:
    case tws::ClientError::Kind::Protocol:
    case tws::ClientError::Kind::Io:
        break;
    }
    return fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                       client_id, error.text, hint);
}

ConnectResult connect(const Config& config) {
    std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
    std::int32_t base = config.broker.client_id.value_or(2001);
    const std::pair<std::string, int> key{address, base};
    Carried carried;
    {
        std::lock_guard lock(g_carried_mutex);
        if (auto it = g_carried.find(key); it != g_carried.end())
            carried = it->second;
    }
    int client_id = carried.orders ? carried.client_id : base;
    log("[ibkr] connecting to {} with client_id={}", address, client_id);

    auto colon = address.rfind(':');
    std::optional<long long> port;
    if (colon != std::string::npos)
        port = tws::parse_integer(std::string_view(address).substr(colon + 1));
    if (!port || *port <= 0 || *port > 65535)
        return Err(BrokerError::config(connect_error_text(
            address, client_id,
            {tws::ClientError::Kind::Unreachable, "No connection: invalid address (host:port)"})));
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    const int asked_id = client_id;
    auto connected = tws::Client::connect(host, static_cast<std::uint16_t>(*port), client_id);
    for (int retry = 0; carried.orders && retry < kOwnIdRetries && !connected &&
                        connected.error().kind == tws::ClientError::Kind::IdInUse;
         ++retry) {
        std::this_thread::sleep_for(kOwnIdRetry);
        connected = tws::Client::connect(host, static_cast<std::uint16_t>(*port), client_id);
    }
    // Another connection holds the id (a previous one the gateway has not let go of yet):
    // the next ids, each said, since orders placed under another id answer to it alone.
    for (int tried = 0; !connected && connected.error().kind == tws::ClientError::Kind::IdInUse &&
                        tried < kClientIdTries;
         ++tried) {
        log("[ibkr] client_id={} is in use at the gateway (326: {}); connecting with "
            "client_id={}",
            client_id, connected.error().text, client_id + 1);
        ++client_id;
        connected = tws::Client::connect(host, static_cast<std::uint16_t>(*port), client_id);
    }
    if (!connected)
        return Err(BrokerError::config(connect_error_text(address, client_id, connected.error())));
    std::shared_ptr<tws::Client> client = std::move(*connected);
    log("[ibkr] connected successfully (server_version={})", client->server_version());

    auto managed = client->managed_accounts();
    if (!managed)
        return Err(BrokerError::config(
            fmt::format("Failed to get managed accounts: {}", managed.error())));
    if (managed->empty())
        return Err(BrokerError::config("No managed accounts returned by TWS"));

    std::string chosen = managed->front();
    if (config.account.id)
        for (const auto& id : *managed)
            if (id == *config.account.id)
                chosen = id;

    std::vector<Account> accounts;
    for (const auto& id : *managed)
        accounts.push_back(ibkr_account(id));
    AppState state;
    apply_update(state, update::Accounts{ibkr_account(chosen), accounts});

    if (!config.account.allow_live && state.current_account &&
        state.current_account->paper_money != true)
        return Err(BrokerError::live_account_guard(state.current_account->id,
                                                   state.current_account->paper_money));

    // The day's fills (from 00:00 New York time) join the open orders of the chosen account.
    // The positions go into the session's book, which keeps them in step with the executions
    // from here on; the contracts met on the way give the state their instruments.
    auto contracts = std::make_shared<ContractMemory>();
    auto book = std::make_shared<PositionBook>(contracts);
    std::vector<Position> positions;
    if (auto snapshot = client->position_snapshot()) {
        book->answer(*snapshot, chosen);
        positions = book->positions(chosen);
    } else {
        log("[ibkr] failed to fetch positions: {}", snapshot.error());
    }
    // The orders of the session before this connect: their fate since is unknown until the
    // open orders and the day's executions below tell it.
    auto orders = carried.orders ? carried.orders : std::make_shared<OrderMemory>();
    orders->unknown(std::nullopt, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    if (auto open = try_fetch_open_orders(*client, contracts.get()))
        orders->open_orders_fetched(*open);
    auto fills = std::make_shared<FillBook>();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto day_start = new_york_day_start_millis(now).value_or(now - 18 * 3600 * 1000);
    if (auto loaded = load_day_fills(*client, *fills, chosen, day_start, &positions); !loaded)
        log("[ibkr] failed to fetch the day's executions: {}", loaded.error());
    if (auto instruments = contracts->instruments(); !instruments.empty())
        apply_update(state, update::Instruments{std::move(instruments)});
    if (!positions.empty())
        apply_update(state, update::Positions{chosen, std::move(positions)});
    if (auto listed = account_orders(orders->all(), *fills, chosen); !listed.empty())
        apply_update(state, update::Orders{chosen, std::move(listed)});
    if (auto metrics = fetch_account_summary(*client, chosen))
        apply_update(state, update::AccountMetrics{chosen, *metrics});

    auto order_updates = client->order_updates();
    if (!order_updates)
        return Err(BrokerError::config(
            fmt::format("Failed to start order update stream: {}", order_updates.error())));
    auto pnl = client->pnl(chosen, "");
    if (!pnl)
        return Err(BrokerError::config(fmt::format("Failed to start P&L stream: {}", pnl.error())));
    auto market_data = client->market_data();
    if (!market_data)
        return Err(BrokerError::config(
            fmt::format("Failed to start market data stream: {}", market_data.error())));

    {
        std::lock_guard lock(g_carried_mutex);
        g_carried[key] = Carried{client_id, orders};
    }
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto session =
        std::make_shared<IbkrSession>(shutdown, std::move(client), chosen, std::move(fills),
                                      std::move(orders), std::move(book), std::move(contracts));
    session->market_data().adopt(std::move(*market_data));
    session->set_managed_accounts(*managed);
    if (client_id != asked_id)
        session->outlet().send(update::BrokerNotice{fmt::format(
            "Client id {} is in use at the gateway; connected as client id {}: orders placed "
            "under {} cannot be cancelled from this window",
            asked_id, client_id, asked_id)});
    auto stream = std::make_unique<IbkrStream>(std::move(*order_updates), std::move(*pnl), session);
    return Connection{std::move(state), session, std::move(stream)};
}

} // namespace brisklot::ibkr
