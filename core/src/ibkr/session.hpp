// The IBKR connector's live objects: IbkrSession (the BrokerClient over one TWS API client,
// shared by the host and the three background threads) and the one-shot stream that starts
// those threads. connect() in connector.hpp builds both.
#pragma once

#include "trading/broker.hpp"
#include "tws/client.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace brisklot::ibkr {

class ContractMemory;
class FillBook;
class OrderMemory;
class MarketData;
class PositionBook;
class UpdateOutlet;

class IbkrSession : public BrokerClient {
public:
    // `fills`: the day's fills known at connect, `orders` the orders fetched then, `positions`
    // the book the initial positions went into and `contracts` the contracts met then (new empty
    // ones when none are given; a book is given with the contracts it learns into).
    IbkrSession(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
                std::string account, std::shared_ptr<FillBook> fills = nullptr,
                std::shared_ptr<OrderMemory> orders = nullptr,
                std::shared_ptr<PositionBook> positions = nullptr,
                std::shared_ptr<ContractMemory> contracts = nullptr);

    // A new reference to the client, or "IBKR client disconnected" once disconnect took it.
    BrokerResult<std::shared_ptr<tws::Client>> current_client();
    std::string current_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return m_shutdown; }
    const std::shared_ptr<FillBook>& fills() const { return m_fills; }
    const std::shared_ptr<OrderMemory>& orders() const { return m_orders; }
    PositionBook& position_book() { return *m_positions; }
    ContractMemory& contracts() { return *m_contracts; }
    // Asks the gateway for every position and gives the answer to the book, which sends the
    // current account's list; the account's positions of that answer, none when it failed (its
    // line is written).
    std::optional<std::vector<Position>> poll_positions(tws::Client& client,
                                                        const std::string& account);
    // The login's accounts, in the gateway's order (the account list a switch reports).
    void set_managed_accounts(std::vector<std::string> accounts);
    MarketData& market_data() { return *m_market_data; }
    UpdateOutlet& outlet() { return *m_outlet; }
    // Sends the current account's whole order list through the outlet.
    void publish_orders();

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
    std::string broker_name() const override { return "ibkr"; }
    BrokerStatus request_order_history(std::int64_t from, std::int64_t to) override;
    BrokerStatus request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override;
    BrokerStatus accept_short_locate(const std::string& locate_id) override;
    BrokerStatus decline_short_locate(const std::string& locate_id) override;
    void disconnect() override;

private:
    std::shared_ptr<std::atomic<bool>> m_shutdown;
    std::mutex m_client_mutex;
    std::shared_ptr<tws::Client> m_client;
    mutable std::shared_mutex m_account_mutex;
    std::string m_account;
    std::vector<std::string> m_managed; // guarded by m_account_mutex
    std::shared_ptr<FillBook> m_fills;
    std::shared_ptr<OrderMemory> m_orders;
    std::shared_ptr<ContractMemory> m_contracts;
    std::shared_ptr<PositionBook> m_positions;
    std::shared_ptr<UpdateOutlet> m_outlet;
    std::shared_ptr<MarketData> m_market_data;
};

// Owns the two subscriptions until start() hands them to the threads.
class IbkrStream : public BrokerStream {
public:
    IbkrStream(tws::Subscription<tws::OrderEvent> orders, tws::Subscription<tws::Pnl> pnl,
               std::shared_ptr<IbkrSession> session);
    std::optional<UpdateFeed> start() && override;

private:
    tws::Subscription<tws::OrderEvent> m_orders;
    tws::Subscription<tws::Pnl> m_pnl;
    std::shared_ptr<IbkrSession> m_session;
    std::shared_ptr<std::atomic<bool>> m_shutdown;
    std::string m_pnl_account; // the account the P&L subscription was opened for
};

// The order stream thread's two caches (latest status and latest open order per order id): the
// one-order update each OPEN_ORDER or ORDER_STATUS turns into, if any.
class OrderStreamCache {
public:
    std::optional<Order> on_event(const tws::OrderEvent& event);

private:
    std::map<int, tws::OrderStatus> m_statuses;
    std::map<int, tws::OpenOrder> m_open_orders;
};

// The money figures of one P&L message: the summary's metrics (if any) with the P&L fields set.
AccountMetrics pnl_metrics(std::optional<AccountMetrics> summary, const tws::Pnl& pnl);

// The Account record of an IBKR account id: paper when it begins with "DU", in USD.
Account ibkr_account(const std::string& id);

// "Failed to connect to TWS/Gateway at {} (client_id={}): {}{}" with the client's text and the
// hint for its kind of failure.
std::string connect_error_text(const std::string& address, int client_id,
                               const tws::ClientError& error);
// What the trader is told of a connection to the gateway that ended or failed this way.
LinkFailure link_failure_of(tws::ClientError::Kind kind);
// A signed 32-bit decimal: optional sign, digits only.
std::optional<std::int32_t> parse_order_id(const std::string& text);
// The TWS order place_order sends, or the Config error for an unsupported type / no price.
BrokerResult<tws::Order> build_order(const OrderRequest& request, const std::string& account);

} // namespace brisklot::ibkr
