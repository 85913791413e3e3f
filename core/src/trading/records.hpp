// The trading records both connectors speak: orders, positions, instruments, quotes, money
// figures, accounts, short locates and the symbol lookup answer. Fields are in declaration
// order; that order is also the order of their JSON keys and of their debug dumps.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisklot {

using OptText = std::optional<std::string>;
using OptNumber = std::optional<double>;
using OptInt = std::optional<std::int64_t>;
using OptFlag = std::optional<bool>;

struct OrderLeg {
    OptText instrument;
    OptText position_effect;
    OptNumber price;
    OptNumber leg_ratio;
    OptNumber quantity;
    OptNumber filled_quantity;
    OptNumber remaining_quantity;
    OptNumber average_price;

    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    OptText account;
    OptText order_id;
    OptText order_code;
    OptInt version;
    OptText client_order_id;
    OptText action_code;
    OptInt leg_count;
    OptText order_type;
    OptText instrument;
    OptText status;
    OptFlag final_status;
    OptText side;
    OptText tif;
    std::optional<std::vector<OrderLeg>> legs;
    OptText issue_time;
    OptText transaction_time;
    OptText order_chain_id;
    OptNumber quantity;
    OptNumber limit_price;
    OptNumber average_price;
    OptNumber filled_quantity;
    OptNumber remaining_quantity;
    OptText time_in_force;
    // Read but never written: they complete the fields above after reading.
    std::optional<Json> instruments;
    OptInt created_time;
    OptInt modified_time;
    OptInt last_fill_time;

    bool operator==(const Order&) const = default;
};

struct PositionKey {
    OptText instrument_id;
    OptText position_code;

    bool operator==(const PositionKey&) const = default;
};

struct Position {
    OptText uid;
    OptText account_id;
    std::optional<PositionKey> position_key;
    OptNumber quantity;
    OptNumber cost;
    OptNumber cost_basis;
    OptNumber open_cost;
    OptNumber margin_rate;
    OptInt time;
    OptInt modified_time;
    OptText user_login;
    std::optional<Json> take_profit;
    std::optional<Json> stop_loss;
    OptText symbol;

    bool operator==(const Position&) const = default;
};

using AdditionalFields = std::map<std::string, std::string>;

struct Instrument {
    OptText id;
    OptText symbol;
    OptText description;
    OptText instrument_type;
    OptText subtype;
    OptText currency;
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    OptNumber pips_size;
    OptNumber quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    OptNumber price_increment;
    OptNumber lot_size;
    OptNumber multiplier;
    OptFlag open;
    OptText trading_hours;
    std::optional<AdditionalFields> additional_fields;

    bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
    std::string symbol;
    OptNumber bid;
    OptNumber ask;
    OptNumber last;
    OptInt timestamp;

    bool operator==(const PriceQuote&) const = default;
};

struct AccountMetrics {
    OptNumber available_funds;
    OptNumber open_pl;
    OptNumber equity;
    OptNumber initial_margin;
    OptNumber maintenance_margin;
    OptNumber net_liquidation;
    OptNumber cash_without_loan;
    OptNumber stock_buying_power;
    OptNumber settled_funds;
    OptNumber day_closed_pl;
    OptNumber day_net_pl;
    OptNumber day_open_pl;

    bool operator==(const AccountMetrics&) const = default;
};

// An account as the DXtrade push channel lists it; read only.
struct DxTradeAccount {
    Json id;
    OptText account_code;
    OptFlag paper_money;
    OptText cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;
};

struct Account {
    std::string id;
    OptText account_code;
    OptFlag paper_money;
    OptText cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;

    bool operator==(const Account&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

struct ShortLocateQuote {
    std::int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;

    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string created_at;

    bool operator==(const ShortLocateRequest&) const = default;
};

struct SymbolInfo {
    std::string symbol;
    std::string description;
    OptText borrow_status;

    bool operator==(const SymbolInfo&) const = default;
};

// Reading from parsed broker JSON. A strict field of the wrong type or a missing required key
// makes the record unreadable; the error is the JSON reader's text. List readers fail as a
// whole when any element fails. (Repeated keys are refused earlier, by parse_json.)
Result<Order> read_order(const Json& value);
Result<std::vector<Order>> read_orders(const Json& value);
Result<Position> read_position(const Json& value);
Result<std::vector<Position>> read_positions(const Json& value);
Result<Instrument> read_instrument(const Json& value);
Result<std::vector<Instrument>> read_instruments(const Json& value);
Result<AccountMetrics> read_account_metrics(const Json& value);
Result<DxTradeAccount> read_dxtrade_account(const Json& value);
Result<std::vector<DxTradeAccount>> read_dxtrade_accounts(const Json& value);
Account to_account(const DxTradeAccount& account);

// Writing toward the window and the journal: keys in table order, absent values and
// non-finite numbers as null.
void write_json(JsonWriter& out, const OrderLeg& leg);
void write_json(JsonWriter& out, const Order& order);
void write_json(JsonWriter& out, const PositionKey& key);
void write_json(JsonWriter& out, const Position& position);
void write_json(JsonWriter& out, const Instrument& instrument);
void write_json(JsonWriter& out, const PriceQuote& quote);
void write_json(JsonWriter& out, const AccountMetrics& metrics);
void write_json(JsonWriter& out, const Account& account);
void write_json(JsonWriter& out, const ShortLocateQuote& quote);
void write_json(JsonWriter& out, const ShortLocateRequest& request);
void write_json(JsonWriter& out, const SymbolInfo& info);

// A JSON array of records, each as written above.
template <class T>
void write_list(JsonWriter& out, const std::vector<T>& list) {
    out.begin_array();
    for (const auto& item : list)
        write_json(out, item);
    out.end_array();
}

// The JSON text of one record, as written above.
template <class Record>
std::string to_json_text(const Record& record) {
    std::string text;
    JsonWriter out(text);
    write_json(out, record);
    return text;
}

const char* short_locate_status_text(ShortLocateStatus status); // "PENDING", ...
const char* short_locate_status_name(ShortLocateStatus status); // "Pending", ... (debug form)

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped toward the past; "" when out of range.
std::string format_time_millis(std::int64_t millis);

// "ETB", "HTB" or none, from an instrument's EASY_TO_BORROW additional field.
OptText borrow_status_of(const std::optional<AdditionalFields>& fields);

} // namespace brisklot
