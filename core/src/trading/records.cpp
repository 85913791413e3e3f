// Reading the trading records from broker JSON (strict and lenient modes), writing them toward
// the window and the journal, and the small shared rules: time text and borrow status.
#include "records.hpp"

#include <charconv>
#include <limits>

namespace brisklot {

namespace {

constexpr std::size_t kQuotedTextLimit = 64;

// How a wrong value is named in an error text: `string "100"`, `integer 5`, `map`, ...
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string: {
        // Broker strings can be huge; an error text quotes only their start.
        const auto& text = value.get_ref<const std::string&>();
        std::string out;
        JsonWriter writer(out);
        if (text.size() > kQuotedTextLimit) {
            std::size_t cut = kQuotedTextLimit;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            writer.value(std::string_view(text).substr(0, cut));
            out.insert(out.size() - 1, "...");
        } else {
            writer.value(text);
        }
        return "string " + out;
    }
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "unexpected value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
    std::string text = "invalid type: " + describe(value) + ", expected ";
    text.append(expected);
    if (!key.empty()) {
        text.append(" at key `");
        text.append(key);
        text.push_back('`');
    }
    return text;
}

std::string invalid_value(const Json& value, std::string_view expected, std::string_view key) {
    std::string text = "invalid value: " + describe(value) + ", expected ";
    text.append(expected);
    text.append(" at key `");
    text.append(key);
    text.push_back('`');
    return text;
}

// Reads the members of one JSON object into record fields. The first failure is kept and every
// later call does nothing, so a reader lists its fields plainly and checks ok() once.
class FieldReader {
public:
    FieldReader(const Json& value, std::string_view record_name) {
        if (value.is_object())
            m_object = &value.get_ref<const Json::object_t&>();
        else
            m_error = invalid_type(value, std::string("struct ").append(record_name), {});
    }

    bool ok() const { return m_error.empty(); }
    std::string take_error() { return std::move(m_error); }

    // The member's value, or nullptr when absent or JSON null (both give an absent field).
    const Json* member(std::string_view key) const {
        if (!ok())
            return nullptr;
        auto it = m_object->find(key);
        if (it == m_object->end() || it->second.is_null())
            return nullptr;
        return &it->second;
    }

    bool has_key(std::string_view key) const { return m_object->find(key) != m_object->end(); }

    void strict_text(std::string_view key, OptText& out) {
        if (const Json* v = member(key)) {
            if (v->is_string())
                out = v->get_ref<const std::string&>();
            else
                fail(invalid_type(*v, "a string", key));
        }
    }

    void strict_number(std::string_view key, OptNumber& out) {
        if (const Json* v = member(key)) {
            if (auto number = brisklot::lenient_number(*v))
                out = number;
            else
                fail(invalid_type(*v, "f64", key));
        }
    }

    template <class Int>
    void strict_integer(std::string_view key, std::optional<Int>& out) {
        const Json* v = member(key);
        if (!v)
            return;
        const char* expected = sizeof(Int) == 4 ? "i32" : "i64";
        if (v->is_number_integer()) {
            // Non-negative integers arrive as unsigned, negative ones as signed.
            if (v->is_number_unsigned()) {
                auto n = v->get<std::uint64_t>();
                if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                    out = static_cast<Int>(n);
                else
                    fail(invalid_value(*v, expected, key));
            } else {
                auto n = v->get<std::int64_t>();
                if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max())
                    out = static_cast<Int>(n);
                else
                    fail(invalid_value(*v, expected, key));
            }
        } else {
            fail(invalid_type(*v, expected, key));
        }
    }

    void strict_flag(std::string_view key, OptFlag& out) {
        if (const Json* v = member(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                fail(invalid_type(*v, "a boolean", key));
        }
    }

    void lenient_text(std::string_view key, OptText& out) {
        if (const Json* v = member(key))
            out = brisklot::lenient_text(*v);
    }

    void lenient_number(std::string_view key, OptNumber& out) {
        if (const Json* v = member(key))
            out = brisklot::lenient_number(*v);
    }

    void any_json(std::string_view key, std::optional<Json>& out) {
        if (const Json* v = member(key))
            out = *v;
    }

    void text_list(std::string_view key, std::optional<std::vector<std::string>>& out) {
        const Json* v = member(key);
        if (!v)
            return;
        if (!v->is_array()) {
            fail(invalid_type(*v, "a sequence", key));
            return;
        }
        std::vector<std::string> list;
        list.reserve(v->size());
        for (const auto& element : *v) {
            if (!element.is_string()) {
                fail(invalid_type(element, "a string", key));
                return;
            }
            list.push_back(element.get_ref<const std::string&>());
        }
        out = std::move(list);
    }

    void text_map(std::string_view key, std::optional<AdditionalFields>& out) {
        const Json* v = member(key);
        if (!v)
            return;
        if (!v->is_object()) {
            fail(invalid_type(*v, "a map", key));
            return;
        }
        AdditionalFields map;
        for (const auto& [name, element] : v->get_ref<const Json::object_t&>()) {
            if (!element.is_string()) {
                fail(invalid_type(element, "a string", std::string(key) + "." + name));
                return;
            }
            map.emplace(name, element.get_ref<const std::string&>());
        }
        out = std::move(map);
    }

    // A nested record or list of records read by `read`; its error is placed under `key`.
    template <class T, class ReadOne>
    void record(std::string_view key, std::optional<T>& out, ReadOne read) {
        const Json* v = member(key);
        if (!v)
            return;
        auto result = read(*v);
        if (result.ok())
            out = std::move(result).value();
        else
            fail(std::move(result).error() + " in `" + std::string(key) + "`");
    }

    void fail(std::string error) {
        if (ok())
            m_error = std::move(error);
    }

private:
    const Json::object_t* m_object = nullptr;
    std::string m_error;
};

template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Json& value, ReadOne read) {
    if (!value.is_array())
        return Err(invalid_type(value, "a sequence", {}));
    std::vector<T> list;
    list.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        auto item = read(element);
        if (!item.ok())
            return Err(std::move(item).error() + " (element " + std::to_string(index) +
                       " of the list)");
        list.push_back(std::move(item).value());
        ++index;
    }
    return list;
}

Result<OrderLeg> read_order_leg(const Json& value) {
    OrderLeg leg;
    FieldReader r(value, "OrderLeg");
    r.strict_text("instrument", leg.instrument);
    r.strict_text("positionEffect", leg.position_effect);
    r.lenient_number("price", leg.price);
    r.lenient_number("legRatio", leg.leg_ratio);
    r.lenient_number("quantity", leg.quantity);
    r.lenient_number("filledQuantity", leg.filled_quantity);
    r.lenient_number("remainingQuantity", leg.remaining_quantity);
    r.lenient_number("averagePrice", leg.average_price);
    if (!r.ok())
        return Err(r.take_error());
    return leg;
}

Result<PositionKey> read_position_key(const Json& value) {
    PositionKey key;
    FieldReader r(value, "PositionKey");
    r.lenient_text("instrumentId", key.instrument_id);
    r.strict_text("positionCode", key.position_code);
    if (!r.ok())
        return Err(r.take_error());
    return key;
}

template <class T>
void write_optional(JsonWriter& out, const std::optional<T>& value) {
    if (value)
        write_json(out, *value);
    else
        out.null();
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days, on 64-bit
// integers so that every input is safe).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void append_two(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

} // namespace

// ---- Reading ----

Result<Order> read_order(const Json& value) {
    Order o;
    FieldReader r(value, "Order");
    r.strict_text("account", o.account);
    r.lenient_text("orderId", o.order_id);
    r.strict_text("orderCode", o.order_code);
    r.strict_integer("version", o.version);
    r.strict_text("clientOrderId", o.client_order_id);
    r.strict_text("actionCode", o.action_code);
    r.strict_integer("legCount", o.leg_count);
    r.strict_text("type", o.order_type);
    r.strict_text("instrument", o.instrument);
    r.strict_text("status", o.status);
    r.strict_flag("finalStatus", o.final_status);
    r.strict_text("side", o.side);
    r.strict_text("tif", o.tif);
    r.record("legs", o.legs, [](const Json& v) { return read_list<OrderLeg>(v, read_order_leg); });
    r.strict_text("issueTime", o.issue_time);
    r.strict_text("transactionTime", o.transaction_time);
    r.lenient_text("orderChainId", o.order_chain_id);
    r.lenient_number("quantity", o.quantity);
    r.lenient_number("limitPrice", o.limit_price);
    r.lenient_number("averagePrice", o.average_price);
    r.lenient_number("filledQuantity", o.filled_quantity);
    r.lenient_number("remainingQuantity", o.remaining_quantity);
    r.strict_text("timeInForce", o.time_in_force);
    r.any_json("instruments", o.instruments);
    r.strict_integer("createdTime", o.created_time);
    r.strict_integer("modifiedTime", o.modified_time);
    r.strict_integer("lastFillTime", o.last_fill_time);
    if (!r.ok())
        return Err(r.take_error());
    return o;
}

Result<std::vector<Order>> read_orders(const Json& value) {
    return read_list<Order>(value, read_order);
}

Result<Position> read_position(const Json& value) {
    Position p;
    FieldReader r(value, "Position");
    r.strict_text("uid", p.uid);
    r.strict_text("accountId", p.account_id);
    r.record("positionKey", p.position_key, read_position_key);
    r.strict_number("quantity", p.quantity);
    r.strict_number("cost", p.cost);
    r.strict_number("costBasis", p.cost_basis);
    r.strict_number("openCost", p.open_cost);
    r.strict_number("marginRate", p.margin_rate);
    r.strict_integer("time", p.time);
    r.strict_integer("modifiedTime", p.modified_time);
    r.strict_text("userLogin", p.user_login);
    r.any_json("takeProfit", p.take_profit);
    r.any_json("stopLoss", p.stop_loss);
    r.strict_text("symbol", p.symbol);
    if (!r.ok())
        return Err(r.take_error());
    return p;
}

Result<std::vector<Position>> read_positions(const Json& value) {
    return read_list<Position>(value, read_position);
}

Result<Instrument> read_instrument(const Json& value) {
    Instrument i;
    FieldReader r(value, "Instrument");
    r.lenient_text("id", i.id);
    r.strict_text("symbol", i.symbol);
    r.strict_text("description", i.description);
    r.strict_text("type", i.instrument_type);
    r.strict_text("subtype", i.subtype);
    r.strict_text("currency", i.currency);
    r.strict_integer("currencyPrecision", i.currency_precision);
    r.strict_integer("precision", i.precision);
    r.strict_number("pipsSize", i.pips_size);
    r.strict_number("quantityIncrement", i.quantity_increment);
    r.strict_integer("quantityPrecision", i.quantity_precision);
    r.strict_number("priceIncrement", i.price_increment);
    r.strict_number("lotSize", i.lot_size);
    r.strict_number("multiplier", i.multiplier);
    r.strict_flag("open", i.open);
    r.strict_text("tradingHours", i.trading_hours);
    r.text_map("additionalFields", i.additional_fields);
    if (!r.ok())
        return Err(r.take_error());
    return i;
}

Result<std::vector<Instrument>> read_instruments(const Json& value) {
    return read_list<Instrument>(value, read_instrument);
}

Result<AccountMetrics> read_account_metrics(const Json& value) {
    AccountMetrics m;
    FieldReader r(value, "AccountMetrics");
    r.strict_number("availableFunds", m.available_funds);
    r.strict_number("openPl", m.open_pl);
    r.strict_number("equity", m.equity);
    r.strict_number("initialMargin", m.initial_margin);
    r.strict_number("maintenanceMargin", m.maintenance_margin);
    r.strict_number("netLiquidation", m.net_liquidation);
    r.strict_number("cashWithoutLoan", m.cash_without_loan);
    r.strict_number("stockBuyingPower", m.stock_buying_power);
    r.strict_number("settledFunds", m.settled_funds);
    r.strict_number("dayClosedPl", m.day_closed_pl);
    r.strict_number("dayNetPl", m.day_net_pl);
    r.strict_number("dayOpenPl", m.day_open_pl);
    if (!r.ok())
        return Err(r.take_error());
    return m;
}

Result<DxTradeAccount> read_dxtrade_account(const Json& value) {
    DxTradeAccount a;
    FieldReader r(value, "DxTradeAccount");
    if (r.ok()) {
        // The id is required; a JSON null counts as present (it reads as the empty text).
        if (!r.has_key("id"))
            r.fail("missing field `id`");
        else if (const Json* id = r.member("id"))
            a.id = *id;
    }
    r.strict_text("accountCode", a.account_code);
    r.strict_flag("paperMoney", a.paper_money);
    r.strict_text("cashType", a.cash_type);
    r.text_list("tradeAssetTypes", a.trade_asset_types);
    r.strict_text("currency", a.currency);
    if (!r.ok())
        return Err(r.take_error());
    return a;
}

Result<std::vector<DxTradeAccount>> read_dxtrade_accounts(const Json& value) {
    return read_list<DxTradeAccount>(value, read_dxtrade_account);
}

Account to_account(const DxTradeAccount& account) {
    return Account{value_text(account.id), account.account_code,      account.paper_money,
                   account.cash_type,      account.trade_asset_types, account.currency};
}

// ---- Writing ----

void write_json(JsonWriter& out, const OrderLeg& leg) {
    out.begin_object();
    out.field("instrument", leg.instrument);
    out.field("positionEffect", leg.position_effect);
    out.field("price", leg.price);
    out.field("legRatio", leg.leg_ratio);
    out.field("quantity", leg.quantity);
    out.field("filledQuantity", leg.filled_quantity);
    out.field("remainingQuantity", leg.remaining_quantity);
    out.field("averagePrice", leg.average_price);
    out.end_object();
}

void write_json(JsonWriter& out, const Order& o) {
    out.begin_object();
    out.field("account", o.account);
    out.field("orderId", o.order_id);
    out.field("orderCode", o.order_code);
    out.field("version", o.version);
    out.field("clientOrderId", o.client_order_id);
    out.field("actionCode", o.action_code);
    out.field("legCount", o.leg_count);
    out.field("type", o.order_type);
    out.field("instrument", o.instrument);
    out.field("status", o.status);
    out.field("finalStatus", o.final_status);
    out.field("side", o.side);
    out.field("tif", o.tif);
    out.key("legs");
    if (o.legs)
        write_list(out, *o.legs);
    else
        out.null();
    out.field("issueTime", o.issue_time);
    out.field("transactionTime", o.transaction_time);
    out.field("orderChainId", o.order_chain_id);
    out.field("quantity", o.quantity);
    out.field("limitPrice", o.limit_price);
    out.field("averagePrice", o.average_price);
    out.field("filledQuantity", o.filled_quantity);
    out.field("remainingQuantity", o.remaining_quantity);
    out.field("timeInForce", o.time_in_force);
    out.end_object();
}

void write_json(JsonWriter& out, const PositionKey& key) {
    out.begin_object();
    out.field("instrumentId", key.instrument_id);
    out.field("positionCode", key.position_code);
    out.end_object();
}

void write_json(JsonWriter& out, const Position& p) {
    out.begin_object();
    out.field("uid", p.uid);
    out.field("accountId", p.account_id);
    out.key("positionKey");
    write_optional(out, p.position_key);
    out.field("quantity", p.quantity);
    out.field("cost", p.cost);
    out.field("costBasis", p.cost_basis);
    out.field("openCost", p.open_cost);
    out.field("marginRate", p.margin_rate);
    out.field("time", p.time);
    out.field("modifiedTime", p.modified_time);
    out.field("userLogin", p.user_login);
    out.field("takeProfit", p.take_profit);
    out.field("stopLoss", p.stop_loss);
    out.field("symbol", p.symbol);
    out.end_object();
}

void write_json(JsonWriter& out, const Instrument& i) {
    out.begin_object();
    out.field("id", i.id);
    out.field("symbol", i.symbol);
    out.field("description", i.description);
    out.field("type", i.instrument_type);
    out.field("subtype", i.subtype);
    out.field("currency", i.currency);
    out.field("currencyPrecision", i.currency_precision);
    out.field("precision", i.precision);
    out.field("pipsSize", i.pips_size);
    out.field("quantityIncrement", i.quantity_increment);
    out.field("quantityPrecision", i.quantity_precision);
    out.field("priceIncrement", i.price_increment);
    out.field("lotSize", i.lot_size);
    out.field("multiplier", i.multiplier);
    out.field("open", i.open);
    out.field("tradingHours", i.trading_hours);
    out.key("additionalFields");
    if (i.additional_fields) {
        out.begin_object();
        for (const auto& [name, text] : *i.additional_fields)
            out.field(name, text);
        out.end_object();
    } else {
        out.null();
    }
    out.end_object();
}

void write_json(JsonWriter& out, const PriceQuote& q) {
    out.begin_object();
    out.field("symbol", q.symbol);
    out.field("bid", q.bid);
    out.field("ask", q.ask);
    out.field("last", q.last);
    out.field("timestamp", q.timestamp);
    out.end_object();
}

void write_json(JsonWriter& out, const AccountMetrics& m) {
    out.begin_object();
    out.field("availableFunds", m.available_funds);
    out.field("openPl", m.open_pl);
    out.field("equity", m.equity);
    out.field("initialMargin", m.initial_margin);
    out.field("maintenanceMargin", m.maintenance_margin);
    out.field("netLiquidation", m.net_liquidation);
    out.field("cashWithoutLoan", m.cash_without_loan);
    out.field("stockBuyingPower", m.stock_buying_power);
    out.field("settledFunds", m.settled_funds);
    out.field("dayClosedPl", m.day_closed_pl);
    out.field("dayNetPl", m.day_net_pl);
    out.field("dayOpenPl", m.day_open_pl);
    out.end_object();
}

void write_json(JsonWriter& out, const Account& a) {
    out.begin_object();
    out.field("id", a.id);
    out.field("accountCode", a.account_code);
    out.field("paperMoney", a.paper_money);
    out.field("cashType", a.cash_type);
    out.key("tradeAssetTypes");
    if (a.trade_asset_types) {
        out.begin_array();
        for (const auto& type : *a.trade_asset_types)
            out.value(type);
        out.end_array();
    } else {
        out.null();
    }
    out.field("currency", a.currency);
    out.end_object();
}

void write_json(JsonWriter& out, const ShortLocateQuote& q) {
    out.begin_object();
    out.field("availableQuantity", q.available_quantity);
    out.field("ratePerShare", q.rate_per_share);
    out.field("totalCost", q.total_cost);
    out.field("expiresAt", q.expires_at);
    out.end_object();
}

void write_json(JsonWriter& out, const ShortLocateRequest& r) {
    out.begin_object();
    out.field("id", r.id);
    out.field("symbol", r.symbol);
    out.field("requestedQuantity", r.requested_quantity);
    out.field("destination", r.destination);
    out.field("status", short_locate_status_text(r.status));
    out.key("quote");
    write_optional(out, r.quote);
    out.field("createdAt", r.created_at);
    out.end_object();
}

void write_json(JsonWriter& out, const SymbolInfo& info) {
    out.begin_object();
    out.field("symbol", info.symbol);
    out.field("description", info.description);
    out.field("borrow_status", info.borrow_status);
    out.end_object();
}

const char* short_locate_status_text(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending:
        return "PENDING";
    case ShortLocateStatus::Quoted:
        return "QUOTED";
    case ShortLocateStatus::Accepted:
        return "ACCEPTED";
    case ShortLocateStatus::Declined:
        return "DECLINED";
    case ShortLocateStatus::Expired:
        return "EXPIRED";
    case ShortLocateStatus::Failed:
        return "FAILED";
    }
    return "FAILED";
}

const char* short_locate_status_name(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending:
        return "Pending";
    case ShortLocateStatus::Quoted:
        return "Quoted";
    case ShortLocateStatus::Accepted:
        return "Accepted";
    case ShortLocateStatus::Declined:
        return "Declined";
    case ShortLocateStatus::Expired:
        return "Expired";
    case ShortLocateStatus::Failed:
        return "Failed";
    }
    return "Failed";
}

std::string format_time_millis(std::int64_t millis) {
    // Floor division: -1 ms is the last second of 1969, not 1970-01-01T00:00:00.
    std::int64_t seconds = millis / 1000;
    if (millis % 1000 < 0)
        --seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        --days;
        second_of_day += 86400;
    }
    // The calendar covers the years -262144 to 262143 (the range of the common date-time
    // libraries); instants outside it have no text.
    constexpr std::int64_t kMinDays = -96465658; // -262144-01-01
    constexpr std::int64_t kMaxDays = 95026601;  // 262143-12-31
    if (days < kMinDays || days > kMaxDays)
        return {};
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);

    std::string text;
    text.reserve(24);
    if (year >= 0 && year <= 9999) {
        append_two(text, static_cast<unsigned>(year / 100));
        append_two(text, static_cast<unsigned>(year % 100));
    } else {
        // Years beyond four digits carry their sign (ISO 8601 expanded form).
        text.push_back(year < 0 ? '-' : '+');
        std::string digits = std::to_string(year < 0 ? -year : year);
        if (digits.size() < 4)
            text.append(4 - digits.size(), '0');
        text.append(digits);
    }
    text.push_back('-');
    append_two(text, month);
    text.push_back('-');
    append_two(text, day);
    text.push_back('T');
    const auto sod = static_cast<unsigned>(second_of_day);
    append_two(text, sod / 3600);
    text.push_back(':');
    append_two(text, sod / 60 % 60);
    text.push_back(':');
    append_two(text, sod % 60);
    text.push_back('Z');
    return text;
}

OptText borrow_status_of(const std::optional<AdditionalFields>& fields) {
    if (!fields)
        return std::nullopt;
    static constexpr std::string_view kName = "EASY_TO_BORROW";
    for (const auto& [name, value] : *fields) {
        if (name.find(kName) == std::string::npos)
            continue;
        return std::string(value == "true" ? "ETB" : "HTB");
    }
    return std::nullopt;
}

} // namespace brisklot
