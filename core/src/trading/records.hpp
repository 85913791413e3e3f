// The trading records both connectors speak: orders, positions, instruments, quotes, money
// figures, accounts, short locates and the symbol lookup answer. Each record's field table
// (field_table.hpp) lists its fields in declaration order; that order is also the order of their
// JSON keys and of their debug dumps. Records the connectors build themselves (quotes, accounts,
// locates, the lookup answer) are only written, so their rows' reading mode is never used.
#pragma once

#include "field_table.hpp"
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

// The two texts are strict while the numbers are lenient, so an unreadable figure in a leg becomes
// none, but a wrongly typed instrument is an error.
struct OrderLeg {
    // None stands for both a missing key and a null one; after reading the two cannot be told
    // apart.
    OptText instrument;
    OptText position_effect;
    OptNumber price;
    OptNumber leg_ratio;
    OptNumber quantity;
    OptNumber filled_quantity;
    OptNumber remaining_quantity;
    OptNumber average_price;

    // Compares each member, whether or not it is written to JSON. Two absent values are equal, but
    // a NaN makes a record unequal even to its own copy.
    bool operator==(const OrderLeg&) const = default;

    static constexpr std::string_view kName = "OrderLeg";
    // Each row ties a member to its snake_case name and then its JSON key. A member without a row
    // is neither read nor written through the table, so a new field needs both. Moving a row
    // changes the order of the JSON keys.
    static constexpr auto fields() {
        using R = OrderLeg;
        // A tuple, because each row has its own type. This lets the writer test a row's mode at
        // compile time and reach the member with its real type.
        return std::tuple{
            field(&R::instrument, "instrument", "instrument"),
            field(&R::position_effect, "position_effect", "positionEffect"),
            lenient(&R::price, "price", "price"),
            lenient(&R::leg_ratio, "leg_ratio", "legRatio"),
            lenient(&R::quantity, "quantity", "quantity"),
            lenient(&R::filled_quantity, "filled_quantity", "filledQuantity"),
            lenient(&R::remaining_quantity, "remaining_quantity", "remainingQuantity"),
            lenient(&R::average_price, "average_price", "averagePrice"),
        };
    }
};

// Every field is optional, so an order with few fields still reads. Code using one must test the
// value first, not rely on a default.
struct Order {
    OptText account;
    // Read leniently, so an id that is not a JSON string does not make the order unreadable. The
    // order code and client order id are strict texts.
    OptText order_id;
    OptText order_code;
    // Used by is_older_version to tell copies of the same order apart. It is strict: the text "3"
    // or the float 3.0 makes the whole order unreadable.
    OptInt version;
    OptText client_order_id;
    OptText action_code;
    OptInt leg_count;
    // The JSON key is type, not orderType.
    OptText order_type;
    OptText instrument;
    OptText status;
    OptFlag final_status;
    OptText side;
    OptText tif;
    // None is written as null and an empty list as [], so an order without leg data differs from
    // one with no legs.
    std::optional<std::vector<OrderLeg>> legs;
    // The written times are texts, while the read-only times further down are integers.
    OptText issue_time;
    OptText transaction_time;
    OptText order_chain_id;
    // The order's own figures are lenient, like those of its legs: one that does not convert reads
    // as none and the order is kept.
    OptNumber quantity;
    OptNumber limit_price;
    OptNumber average_price;
    OptNumber filled_quantity;
    OptNumber remaining_quantity;
    // Has the key timeInForce beside the separate key tif. Both are read and both are written.
    OptText time_in_force;
    // Read but never written: they complete the fields above after reading.
    std::optional<Json> instruments;
    // These read-only fields still take part in equality, so two orders with the same written JSON
    // can compare as different because of them.
    OptInt created_time;
    OptInt modified_time;
    OptInt last_fill_time;

    bool operator==(const Order&) const = default;

    static constexpr std::string_view kName = "Order";
    static constexpr auto fields() {
        using R = Order;
        // A read_only row is left out when writing. Turning one into a plain field row would add
        // its key to each written order.
        return std::tuple{
            field(&R::account, "account", "account"),
            lenient(&R::order_id, "order_id", "orderId"),
            field(&R::order_code, "order_code", "orderCode"),
            field(&R::version, "version", "version"),
            field(&R::client_order_id, "client_order_id", "clientOrderId"),
            field(&R::action_code, "action_code", "actionCode"),
            field(&R::leg_count, "leg_count", "legCount"),
            field(&R::order_type, "order_type", "type"),
            field(&R::instrument, "instrument", "instrument"),
            field(&R::status, "status", "status"),
            field(&R::final_status, "final_status", "finalStatus"),
            field(&R::side, "side", "side"),
            field(&R::tif, "tif", "tif"),
            field(&R::legs, "legs", "legs"),
            field(&R::issue_time, "issue_time", "issueTime"),
            field(&R::transaction_time, "transaction_time", "transactionTime"),
            lenient(&R::order_chain_id, "order_chain_id", "orderChainId"),
            lenient(&R::quantity, "quantity", "quantity"),
            lenient(&R::limit_price, "limit_price", "limitPrice"),
            lenient(&R::average_price, "average_price", "averagePrice"),
            lenient(&R::filled_quantity, "filled_quantity", "filledQuantity"),
            lenient(&R::remaining_quantity, "remaining_quantity", "remainingQuantity"),
            field(&R::time_in_force, "time_in_force", "timeInForce"),
            read_only(&R::instruments, "instruments", "instruments"),
            read_only(&R::created_time, "created_time", "createdTime"),
            read_only(&R::modified_time, "modified_time", "modifiedTime"),
            read_only(&R::last_fill_time, "last_fill_time", "lastFillTime"),
        };
    }
};

// A copy of an order older than the one held (both versioned, as DXtrade's are): a list that left
// before the last one, which must not step the order back.
inline bool is_older_version(const Order& copy, const Order& held) {
    // The order of the arguments matters. Version 4 against a held 5 is older, while 5 against 5
    // is not, so an equal copy does not count as stale. If either version is missing the answer is
    // false, and such copies cannot be ordered this way.
    return copy.version && held.version && *copy.version < *held.version;
}

// The position code is also the fallback name of a position: position_symbol uses it when the
// position has no symbol of its own.
struct PositionKey {
    OptText instrument_id;
    OptText position_code;

    bool operator==(const PositionKey&) const = default;

    static constexpr std::string_view kName = "PositionKey";
    static constexpr auto fields() {
        using R = PositionKey;
        return std::tuple{
            lenient(&R::instrument_id, "instrument_id", "instrumentId"),
            field(&R::position_code, "position_code", "positionCode"),
        };
    }
};

// Here the figures are strict, unlike in an order. A present value that cannot be read as a number
// makes the position unreadable, and with it the whole list when it comes from read_positions.
struct Position {
    OptText uid;
    OptText account_id;
    // The key and the code inside it can each be absent, so both levels need a test before use, as
    // position_symbol does.
    std::optional<PositionKey> position_key;
    OptNumber quantity;
    OptNumber cost;
    OptNumber cost_basis;
    OptNumber open_cost;
    OptNumber margin_rate;
    // Strict integers: a time sent as text or as a float makes the position unreadable.
    OptInt time;
    OptInt modified_time;
    OptText user_login;
    // Kept as raw JSON, so a number, a text or an object is accepted and written back in the same
    // shape. Null reads as none.
    std::optional<Json> take_profit;
    std::optional<Json> stop_loss;
    // May be absent or empty. Use position_symbol instead of reading this directly when a name is
    // needed.
    OptText symbol;

    bool operator==(const Position&) const = default;

    static constexpr std::string_view kName = "Position";
    static constexpr auto fields() {
        using R = Position;
        return std::tuple{
            field(&R::uid, "uid", "uid"),
            field(&R::account_id, "account_id", "accountId"),
            field(&R::position_key, "position_key", "positionKey"),
            field(&R::quantity, "quantity", "quantity"),
            field(&R::cost, "cost", "cost"),
            field(&R::cost_basis, "cost_basis", "costBasis"),
            field(&R::open_cost, "open_cost", "openCost"),
            field(&R::margin_rate, "margin_rate", "marginRate"),
            field(&R::time, "time", "time"),
            field(&R::modified_time, "modified_time", "modifiedTime"),
            field(&R::user_login, "user_login", "userLogin"),
            field(&R::take_profit, "take_profit", "takeProfit"),
            field(&R::stop_loss, "stop_loss", "stopLoss"),
            field(&R::symbol, "symbol", "symbol"),
        };
    }
};

using AdditionalFields = std::map<std::string, std::string>;

// Apart from the id, each row is strict, so one wrongly typed field refuses the instrument, and in
// a list it refuses the rest as well.
struct Instrument {
    OptText id;
    OptText symbol;
    OptText description;
    // Its JSON key is type, as with the type of an order.
    OptText instrument_type;
    OptText subtype;
    OptText currency;
    // The 32-bit fields refuse a number outside their range with an "invalid value" error and
    // never wrap it: 2147483648 is refused, 2147483647 is taken.
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    OptNumber pips_size;
    OptNumber quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    OptNumber price_increment;
    OptNumber lot_size;
    OptNumber multiplier;
    // Needs a real JSON boolean; 1 or "true" is an error. None means the broker did not say, which
    // is not the same as false.
    OptFlag open;
    OptText trading_hours;
    // Every value must be a text, even flags: a JSON true in here makes the instrument unreadable.
    // borrow_status_of therefore compares with the text "true".
    std::optional<AdditionalFields> additional_fields;

    bool operator==(const Instrument&) const = default;

    static constexpr std::string_view kName = "Instrument";
    static constexpr auto fields() {
        using R = Instrument;
        return std::tuple{
            lenient(&R::id, "id", "id"),
            field(&R::symbol, "symbol", "symbol"),
            field(&R::description, "description", "description"),
            field(&R::instrument_type, "instrument_type", "type"),
            field(&R::subtype, "subtype", "subtype"),
            field(&R::currency, "currency", "currency"),
            field(&R::currency_precision, "currency_precision", "currencyPrecision"),
            field(&R::precision, "precision", "precision"),
            field(&R::pips_size, "pips_size", "pipsSize"),
            field(&R::quantity_increment, "quantity_increment", "quantityIncrement"),
            field(&R::quantity_precision, "quantity_precision", "quantityPrecision"),
            field(&R::price_increment, "price_increment", "priceIncrement"),
            field(&R::lot_size, "lot_size", "lotSize"),
            field(&R::multiplier, "multiplier", "multiplier"),
            field(&R::open, "open", "open"),
            field(&R::trading_hours, "trading_hours", "tradingHours"),
            field(&R::additional_fields, "additional_fields", "additionalFields"),
        };
    }
};

// The symbol is a plain string with no absent state, while each figure may be missing on its own.
struct PriceQuote {
    std::string symbol;
    // classify_print ignores a bid or ask that is none, not finite, zero or negative. With bid
    // 10.00 and ask 10.02, a print at 10.01 is between; with the bid alone the same print is
    // unknown.
    OptNumber bid;
    OptNumber ask;
    OptNumber last;
    OptInt timestamp;

    bool operator==(const PriceQuote&) const = default;

    static constexpr std::string_view kName = "PriceQuote";
    static constexpr auto fields() {
        using R = PriceQuote;
        return std::tuple{
            field(&R::symbol, "symbol", "symbol"),
            field(&R::bid, "bid", "bid"),
            field(&R::ask, "ask", "ask"),
            field(&R::last, "last", "last"),
            field(&R::timestamp, "timestamp", "timestamp"),
        };
    }
};

// A figure the broker leaves out stays none and is written as null, not as 0, so a missing balance
// cannot pass for an empty account. A present value that does not convert makes the record
// unreadable.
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

    static constexpr std::string_view kName = "AccountMetrics";
    static constexpr auto fields() {
        using R = AccountMetrics;
        return std::tuple{
            field(&R::available_funds, "available_funds", "availableFunds"),
            field(&R::open_pl, "open_pl", "openPl"),
            field(&R::equity, "equity", "equity"),
            field(&R::initial_margin, "initial_margin", "initialMargin"),
            field(&R::maintenance_margin, "maintenance_margin", "maintenanceMargin"),
            field(&R::net_liquidation, "net_liquidation", "netLiquidation"),
            field(&R::cash_without_loan, "cash_without_loan", "cashWithoutLoan"),
            field(&R::stock_buying_power, "stock_buying_power", "stockBuyingPower"),
            field(&R::settled_funds, "settled_funds", "settledFunds"),
            field(&R::day_closed_pl, "day_closed_pl", "dayClosedPl"),
            field(&R::day_net_pl, "day_net_pl", "dayNetPl"),
            field(&R::day_open_pl, "day_open_pl", "dayOpenPl"),
        };
    }
};

// The id has no absent state: left unset, it is written as an empty text, while the optional
// fields are written as null.
struct Account {
    std::string id;
    OptText account_code;
    // Three states: true, false and not known. Testing only whether the optional has a value does
    // not tell whether the money is paper.
    OptFlag paper_money;
    OptText cash_type;
    // Written in the order held. None becomes null and an empty list becomes [].
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;

    bool operator==(const Account&) const = default;

    static constexpr std::string_view kName = "Account";
    static constexpr auto fields() {
        using R = Account;
        return std::tuple{
            field(&R::id, "id", "id"),
            field(&R::account_code, "account_code", "accountCode"),
            field(&R::paper_money, "paper_money", "paperMoney"),
            field(&R::cash_type, "cash_type", "cashType"),
            field(&R::trade_asset_types, "trade_asset_types", "tradeAssetTypes"),
            field(&R::currency, "currency", "currency"),
        };
    }
};

// Written to JSON in upper case by short_locate_status_text. A new value needs a case there and in
// short_locate_status_name, since both fall back to the failed form.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// The numbers are not optional, so a figure never set is written as 0 and not as null. The total
// cost is stored as given; nothing here derives it from the rate and the quantity.
struct ShortLocateQuote {
    std::int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;

    bool operator==(const ShortLocateQuote&) const = default;

    static constexpr std::string_view kName = "ShortLocateQuote";
    static constexpr auto fields() {
        using R = ShortLocateQuote;
        return std::tuple{
            field(&R::available_quantity, "available_quantity", "availableQuantity"),
            field(&R::rate_per_share, "rate_per_share", "ratePerShare"),
            field(&R::total_cost, "total_cost", "totalCost"),
            field(&R::expires_at, "expires_at", "expiresAt"),
        };
    }
};

// A new request starts as Pending with a quantity of 0 and no quote.
struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    // Written as null while there is none. It is held apart from the status, so code that needs
    // the figures must test the quote itself.
    std::optional<ShortLocateQuote> quote;
    std::string created_at;

    bool operator==(const ShortLocateRequest&) const = default;

    static constexpr std::string_view kName = "ShortLocateRequest";
    static constexpr auto fields() {
        using R = ShortLocateRequest;
        return std::tuple{
            field(&R::id, "id", "id"),
            field(&R::symbol, "symbol", "symbol"),
            field(&R::requested_quantity, "requested_quantity", "requestedQuantity"),
            field(&R::destination, "destination", "destination"),
            field(&R::status, "status", "status"),
            field(&R::quote, "quote", "quote"),
            field(&R::created_at, "created_at", "createdAt"),
        };
    }
};

// The symbol and the description are plain texts and come out as "" when unset; only the borrow
// status can be null.
struct SymbolInfo {
    std::string symbol;
    std::string description;
    // Has the same type as the result of borrow_status_of, where none means that no matching field
    // was found.
    OptText borrow_status;

    bool operator==(const SymbolInfo&) const = default;

    static constexpr std::string_view kName = "SymbolInfo";
    static constexpr auto fields() {
        using R = SymbolInfo;
        // The last row's JSON key is borrow_status in snake_case, unlike the camelCase keys of the
        // other records. Changing it to match them would change the written JSON.
        return std::tuple{
            field(&R::symbol, "symbol", "symbol"),
            field(&R::description, "description", "description"),
            field(&R::borrow_status, "borrow_status", "borrow_status"),
        };
    }
};

// Reading from parsed broker JSON by the record's table. A strict field of the wrong type makes
// the record unreadable; the error is the JSON reader's text. List readers fail as a whole when
// any element fails. (Repeated keys are refused earlier, by parse_json.)
Result<Order> read_order(const Json& value);
Result<std::vector<Order>> read_orders(const Json& value);
Result<Position> read_position(const Json& value);
Result<std::vector<Position>> read_positions(const Json& value);
Result<Instrument> read_instrument(const Json& value);
Result<std::vector<Instrument>> read_instruments(const Json& value);
// The one record here with a reader but no list form.
Result<AccountMetrics> read_account_metrics(const Json& value);

// Writing toward the window and the journal: keys in table order (read-only fields left out),
// absent values and non-finite numbers as null.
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
    // Writes only the array. Inside an object the caller must write the key first. The record type
    // needs a write_json overload, and an empty list gives [].
    out.begin_array();
    for (const auto& item : list)
        write_json(out, item);
    out.end_array();
}

// The JSON text of one record, as written above.
template <class Record>
std::string to_json_text(const Record& record) {
    // The writer appends into this string by reference, so the string is declared first and holds
    // the full text once write_json returns.
    std::string text;
    JsonWriter out(text);
    write_json(out, record);
    return text;
}

// Both functions return string literals, which live as long as the program, so callers may keep
// the pointer and must not free it.
const char* short_locate_status_text(ShortLocateStatus status); // "PENDING", ...
const char* short_locate_status_name(ShortLocateStatus status); // "Pending", ... (debug form)

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped toward the past; "" when out of range.
std::string format_time_millis(std::int64_t millis);

// "ETB", "HTB" or none, from an instrument's EASY_TO_BORROW additional field.
OptText borrow_status_of(const std::optional<AdditionalFields>& fields);

// The symbol a position is known by: its own, else its position code; empty without either.
std::string position_symbol(const Position& position);

} // namespace brisklot
