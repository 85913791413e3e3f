// The gateway's side of the TWS API wire: encoders of the server -> client messages (the mirror
// of the client's decoders, same layouts and version gates) and decoders of the requests (the
// mirror of the client's encoders). Pure functions; the simulated gateway and the tests use them.
#pragma once

#include "tws/messages.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisklot::sim::tws_wire {

using namespace brisklot::tws;

// ---- server -> client ----
Fields encode_server_hello(int server_version, std::string_view connection_time);
Fields encode_next_valid_id(int order_id);
Fields encode_managed_accounts(const std::vector<std::string>& accounts);
Fields encode_error(int server_version, int id, int code, std::string_view message,
                    std::string_view advanced_json = {});
Fields encode_position(const PositionData& position);
Fields encode_position_end();
Fields encode_open_order(int server_version, const OpenOrder& open_order);
Fields encode_order_status(int server_version, const OrderStatus& status);
Fields encode_open_order_end();
Fields encode_account_summary(const AccountSummary& entry);
Fields encode_account_summary_end(int req_id);
Fields encode_pnl(int server_version, const Pnl& pnl);
Fields encode_symbol_samples(int server_version, const SymbolSamples& samples);
Fields encode_contract_data(int server_version, const ContractData& data);
Fields encode_contract_data_end(int req_id);
Fields encode_current_time(long long time);
Fields encode_tick_price(const TickPrice& tick);
Fields encode_tick_size(const TickSize& tick);
Fields encode_tick_generic(const TickGeneric& tick);
Fields encode_tick_string(const TickString& tick);
Fields encode_market_data_type(const MarketDataType& message);
Fields encode_tick_req_params(const TickReqParams& params);
Fields encode_execution_data(int server_version, const ExecutionData& data);
Fields encode_execution_data_end(int req_id);

// ---- client -> server ----
struct StartApi {
    int client_id = 0;
    std::string optional_capabilities;
};
// Requests that carry nothing but their id and version (managed accounts, positions, open
// orders, all open orders, current time).
struct PlainRequest {
    int msg_id = 0;
};
struct ReqAccountSummary {
    int req_id = 0;
    std::string group;
    std::string tags;
};
struct CancelAccountSummary {
    int req_id = 0;
};
struct ReqPnl {
    int req_id = 0;
    std::string account;
    std::string model_code;
};
struct ReqMatchingSymbols {
    int req_id = 0;
    std::string pattern;
};
struct ReqContractData {
    int req_id = 0;
    Contract contract;
};
struct CancelOrder {
    int order_id = 0;
};
struct PlaceOrder {
    int order_id = 0;
    Contract contract;
    tws::Order order; // qualified: brisklot::Order (the record) is visible here too
};
struct ReqMktData {
    int ticker_id = 0;
    Contract contract;
    std::string generic_ticks;
    bool snapshot = false;
    bool regulatory_snapshot = false;
};
struct CancelMktData {
    int ticker_id = 0;
};
struct ReqMarketDataType {
    int market_data_type = 0;
};
struct ReqExecutions {
    int req_id = 0;
    ExecutionFilter filter;
};
struct UnknownRequest {
    int msg_id = 0;
};

using Request =
    std::variant<StartApi, PlainRequest, ReqAccountSummary, CancelAccountSummary, ReqPnl,
                 ReqMatchingSymbols, ReqContractData, CancelOrder, PlaceOrder, ReqMktData,
                 CancelMktData, ReqMarketDataType, ReqExecutions, UnknownRequest>;

// Decodes one request payload (server version 176 layouts).
Result<Request> decode_request(std::string_view payload);

} // namespace brisklot::sim::tws_wire
