// The TWS API requests and messages we use, as plain structs, with their encoders (client ->
// server) and decoders (server -> client). Layouts are those of server version 176 with the
// version gates listed in wire.hpp. Fields that we never look at are read and dropped by the
// decoders (and written as the server's defaults by the simulated gateway), but every
// conditional group is followed so that later fields stay in place.
#pragma once

#include "wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brisklot::tws {

// Message ids, server -> client.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecutionDataEnd = 55;
inline constexpr int kMarketDataType = 58;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kTickReqParams = 81;
inline constexpr int kPnl = 94;
} // namespace in

// Message ids, client -> server.
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
} // namespace out

// Tick types of top-of-book market data. The delayed ones mirror the live ones.
namespace tick {
inline constexpr int kBidSize = 0;
inline constexpr int kBid = 1;
inline constexpr int kAsk = 2;
inline constexpr int kAskSize = 3;
inline constexpr int kLast = 4;
inline constexpr int kLastSize = 5;
inline constexpr int kHigh = 6;
inline constexpr int kLow = 7;
inline constexpr int kVolume = 8;
inline constexpr int kClose = 9;
inline constexpr int kOpen = 14;
inline constexpr int kLastTimestamp = 45;
inline constexpr int kHalted = 49;
inline constexpr int kDelayedBid = 66;
inline constexpr int kDelayedAsk = 67;
inline constexpr int kDelayedLast = 68;
inline constexpr int kDelayedBidSize = 69;
inline constexpr int kDelayedAskSize = 70;
inline constexpr int kDelayedLastSize = 71;
inline constexpr int kDelayedHigh = 72;
inline constexpr int kDelayedLow = 73;
inline constexpr int kDelayedVolume = 74;
inline constexpr int kDelayedClose = 75;
inline constexpr int kDelayedLastTimestamp = 88;
} // namespace tick

// REQ_MARKET_DATA_TYPE values, also what MARKET_DATA_TYPE reports for a request.
namespace market_data_type {
inline constexpr int kLive = 1;
inline constexpr int kFrozen = 2;
inline constexpr int kDelayed = 3;
inline constexpr int kDelayedFrozen = 4;
} // namespace market_data_type

struct TagValue {
    std::string tag;
    std::string value;
    bool operator==(const TagValue&) const = default;
};

struct Contract {
    long long con_id = 0; // 0: unset (sent as an empty field)
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    std::optional<double> strike;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    std::optional<bool> include_expired;
    std::string sec_id_type;
    std::string sec_id;
    std::string issuer_id;
    std::string description;
    std::string combo_legs_description;

    bool operator==(const Contract&) const = default;
};

// A stock on SMART in USD, as every order and contract lookup of ours uses it.
Contract stock_contract(std::string symbol);

// The order fields we set or read. Unset optionals go out as empty fields.
struct Order {
    int order_id = 0;
    std::string action; // BUY / SELL
    double total_quantity = 0;
    std::string order_type; // MKT, LMT, ...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    std::string account;
    std::string open_close;
    std::optional<int> origin;
    std::string order_ref;
    bool transmit = true;
    std::optional<int> parent_id;
    std::optional<bool> outside_rth;
    std::optional<bool> hidden;
    // Read from OPEN_ORDER only.
    int client_id = 0;
    long long perm_id = 0;
    std::string good_after_time;
    std::string good_till_date;
    std::optional<double> trail_stop_price;
    std::optional<double> trailing_percent;
    std::string algo_strategy;
    std::vector<TagValue> algo_params;
    std::optional<double> cash_qty;
    bool what_if = false;

    bool operator==(const Order&) const = default;
};

struct OrderState {
    std::string status;
    std::optional<double> init_margin_before;
    std::optional<double> maint_margin_before;
    std::optional<double> equity_with_loan_before;
    std::optional<double> init_margin_change;
    std::optional<double> maint_margin_change;
    std::optional<double> equity_with_loan_change;
    std::optional<double> init_margin_after;
    std::optional<double> maint_margin_after;
    std::optional<double> equity_with_loan_after;
    std::optional<double> commission;
    std::optional<double> min_commission;
    std::optional<double> max_commission;
    std::string commission_currency;
    std::string warning_text;

    bool operator==(const OrderState&) const = default;
};

// ---- server -> client messages ----

struct NextValidId {
    int order_id = 0;
    bool operator==(const NextValidId&) const = default;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;
    bool operator==(const ManagedAccounts&) const = default;
};

struct ErrorMessage {
    int id = -1; // request id, order id, or -1
    int code = 0;
    std::string message;
    std::string advanced_order_reject_json;
    bool operator==(const ErrorMessage&) const = default;

    // Codes 2100-2199, 1101 and 1102 are notices (farm connections, reconnects), not errors.
    bool informational() const {
        return (code >= 2100 && code <= 2199) || code == 1101 || code == 1102;
    }
};

struct PositionData {
    std::string account;
    Contract contract;
    double position = 0;
    double avg_cost = 0;
    bool operator==(const PositionData&) const = default;
};
struct PositionEnd {
    bool operator==(const PositionEnd&) const = default;
};

struct OpenOrder {
    int order_id = 0;
    Contract contract;
    Order order;
    OrderState state;
    // Order conditions were present: their bodies (and the fields after them) were not read.
    bool conditions_skipped = false;
    bool operator==(const OpenOrder&) const = default;
};

struct OrderStatus {
    int order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    long long perm_id = 0;
    int parent_id = 0;
    double last_fill_price = 0;
    int client_id = 0;
    std::string why_held;
    double mkt_cap_price = 0;
    bool operator==(const OrderStatus&) const = default;
};

struct OpenOrderEnd {
    bool operator==(const OpenOrderEnd&) const = default;
};

struct AccountSummary {
    int req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    bool operator==(const AccountSummary&) const = default;
};
struct AccountSummaryEnd {
    int req_id = 0;
    bool operator==(const AccountSummaryEnd&) const = default;
};

struct Pnl {
    int req_id = 0;
    std::optional<double> daily_pnl;
    std::optional<double> unrealized_pnl; // from server version 129
    std::optional<double> realized_pnl;   // from server version 135
    bool operator==(const Pnl&) const = default;
};

struct ContractDescription {
    Contract
        contract; // con_id, symbol, sec_type, primary_exchange, currency, description, issuer_id
    std::vector<std::string> derivative_sec_types;
    bool operator==(const ContractDescription&) const = default;
};
struct SymbolSamples {
    int req_id = 0;
    std::vector<ContractDescription> descriptions;
    bool operator==(const SymbolSamples&) const = default;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    int price_magnifier = 0;
    int under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    double ev_multiplier = 0;
    std::vector<TagValue> sec_id_list;
    int agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string last_trade_date; // from server version 182
    std::string stock_type;
    std::optional<double> min_size;
    std::optional<double> size_increment;
    std::optional<double> suggested_size_increment;
    std::vector<TagValue> ineligibility_reasons; // from server version 186
    bool operator==(const ContractDetails&) const = default;
};
struct ContractData {
    int req_id = 0;
    ContractDetails details;
    bool operator==(const ContractData&) const = default;
};
struct ContractDataEnd {
    int req_id = 0;
    bool operator==(const ContractDataEnd&) const = default;
};

struct CurrentTime {
    long long time = 0;
    bool operator==(const CurrentTime&) const = default;
};

// ---- market data ----

// A price tick; a BID, ASK or LAST price (or a delayed one) carries its size as well. A price
// of -1 means there is none (no bid, for instance).
struct TickPrice {
    int ticker_id = 0;
    int tick_type = 0;
    double price = 0;
    std::optional<double> size;
    int attributes = 0; // bit 0 can auto-execute, bit 1 past limit, bit 2 pre-open
    bool operator==(const TickPrice&) const = default;
};
struct TickSize {
    int ticker_id = 0;
    int tick_type = 0;
    std::optional<double> size;
    bool operator==(const TickSize&) const = default;
};
struct TickGeneric {
    int ticker_id = 0;
    int tick_type = 0;
    double value = 0;
    bool operator==(const TickGeneric&) const = default;
};
struct TickString {
    int ticker_id = 0;
    int tick_type = 0;
    std::string value; // LAST_TIMESTAMP: seconds since the epoch
    bool operator==(const TickString&) const = default;
};
// Which kind of data the ticks of a request are (live, frozen, delayed, delayed-frozen).
struct MarketDataType {
    int req_id = 0;
    int market_data_type = 0;
    bool operator==(const MarketDataType&) const = default;
};
struct TickReqParams {
    int ticker_id = 0;
    double min_tick = 0;
    std::string bbo_exchange;
    int snapshot_permissions = 0;
    bool operator==(const TickReqParams&) const = default;
};

// ---- executions ----

struct Execution {
    std::string exec_id;
    std::string time; // "20261215 09:31:02 US/Eastern"
    std::string account;
    std::string exchange;
    std::string side; // BOT or SLD
    double shares = 0;
    double price = 0;
    long long perm_id = 0;
    int client_id = 0;
    int liquidation = 0;
    double cum_qty = 0;
    double avg_price = 0;
    std::string order_ref;
    std::string ev_rule;
    std::optional<double> ev_multiplier;
    std::string model_code;
    int last_liquidity = 0;
    bool operator==(const Execution&) const = default;
};
struct ExecutionData {
    int req_id = -1; // -1: a live fill that answers no request
    int order_id = 0;
    Contract contract;
    Execution execution;
    bool operator==(const ExecutionData&) const = default;
};
struct ExecutionDataEnd {
    int req_id = 0;
    bool operator==(const ExecutionDataEnd&) const = default;
};

// Which executions REQ_EXECUTIONS asks for; empty texts (and client id 0) do not filter.
struct ExecutionFilter {
    int client_id = 0;
    std::string account;
    std::string time; // "yyyymmdd-hh:mm:ss" in UTC: fills after it
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string side;
    bool operator==(const ExecutionFilter&) const = default;
};

// A message id we do not use; the session skips it.
struct Unhandled {
    int msg_id = 0;
    bool operator==(const Unhandled&) const = default;
};

using Message =
    std::variant<NextValidId, ManagedAccounts, ErrorMessage, PositionData, PositionEnd, OpenOrder,
                 OrderStatus, OpenOrderEnd, AccountSummary, AccountSummaryEnd, Pnl, SymbolSamples,
                 ContractData, ContractDataEnd, CurrentTime, TickPrice, TickSize, TickGeneric,
                 TickString, MarketDataType, TickReqParams, ExecutionData, ExecutionDataEnd,
                 Unhandled>;

// Decodes one payload (without its length prefix) at the given server version. An error names
// the message and the field; unknown message ids give Unhandled.
Result<Message> decode_message(std::string_view payload, int server_version);

// The message id of a payload, without decoding the rest.
std::optional<int> peek_message_id(std::string_view payload);

// ---- client -> server requests (server version 176 layouts) ----

Fields encode_start_api(int client_id, std::string_view optional_capabilities = {});
Fields encode_req_managed_accts();
Fields encode_req_positions();
Fields encode_cancel_positions();
Fields encode_req_open_orders();
Fields encode_req_all_open_orders();
Fields encode_req_account_summary(int req_id, std::string_view group, std::string_view tags);
Fields encode_cancel_account_summary(int req_id);
Fields encode_req_pnl(int req_id, std::string_view account, std::string_view model_code);
Fields encode_req_matching_symbols(int req_id, std::string_view pattern);
Fields encode_req_contract_data(int req_id, const Contract& contract);
Fields encode_cancel_order(int order_id, std::string_view manual_order_cancel_time = {});
Fields encode_place_order(int order_id, const Contract& contract, const Order& order);
Fields encode_req_current_time();
// Top-of-book data for one contract under our ticker id; an empty tick list asks for the default
// ticks. Combos (secType BAG) are not supported.
Fields encode_req_mkt_data(int ticker_id, const Contract& contract,
                           std::string_view generic_ticks = {}, bool snapshot = false,
                           bool regulatory_snapshot = false);
Fields encode_cancel_mkt_data(int ticker_id);
Fields encode_req_market_data_type(int market_data_type);
Fields encode_req_executions(int req_id, const ExecutionFilter& filter);

} // namespace brisklot::tws
