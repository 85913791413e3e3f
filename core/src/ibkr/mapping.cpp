// TWS data -> shared records, and the account-data fetches.
#include "mapping.hpp"

#include "util/debug_log.hpp"

#include <cmath>
#include <map>

namespace brisklot::ibkr {

const char* const kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

std::string map_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted")
        return "PENDING";
    if (s == "Submitted")
        return "WORKING";
    if (s == "Filled")
        return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled")
        return "CANCELLED";
    if (s == "Inactive")
        return "REJECTED";
    return std::string(s);
}

std::string map_order_type(std::string_view t) {
    if (t == "MKT")
        return "MARKET";
    if (t == "LMT")
        return "LIMIT";
    if (t == "STP")
        return "STOP";
    if (t == "STP LMT")
        return "STOP_LIMIT";
    return std::string(t);
}

std::string security_type_name(std::string_view code) {
    static const std::map<std::string_view, const char*> names{
        {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
        {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},     {"CFD", "CFD"}};
    if (auto it = names.find(code); it != names.end())
        return it->second;
    return fmt::format("Other(\"{}\")", code);
}

Order map_open_order(const tws::OpenOrder& m, const tws::OrderStatus* status) {
    Order o;
    o.account = m.order.account;
    o.order_id = std::to_string(m.order_id);
    o.order_chain_id = std::to_string(m.order_id);
    o.order_type = map_order_type(m.order.order_type);
    o.instrument = m.contract.symbol;
    o.status = map_order_status(status ? status->status : m.state.status);
    o.side = m.order.action == "BUY" ? "BUY" : "SELL";
    const auto& tif = m.order.tif;
    std::string mapped = tif == "GTC" || tif == "IOC" || tif == "GTD" ? tif : "DAY";
    o.tif = mapped;
    o.time_in_force = mapped;
    o.quantity = m.order.total_quantity;
    o.limit_price = m.order.lmt_price;
    if (status) {
        if (status->avg_fill_price > 0)
            o.average_price = status->avg_fill_price;
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
    }
    return o;
}

Position map_position(const tws::PositionData& p) {
    Position out;
    auto con_id = std::to_string(p.contract.con_id);
    out.uid = fmt::format("{}-{}", p.account, con_id);
    out.account_id = p.account;
    out.position_key = PositionKey{con_id, p.contract.symbol};
    out.quantity = p.position;
    out.cost = std::abs(p.position) * p.avg_cost;
    out.cost_basis = p.avg_cost;
    out.symbol = p.contract.symbol;
    return out;
}

std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummary>& entries,
                                                   const std::string& account) {
    std::map<std::string, double> values;
    for (const auto& e : entries) {
        if (e.account != account)
            continue;
        if (auto value = tws::parse_number(e.value))
            values[e.tag] = *value;
    }
    if (values.empty())
        return std::nullopt;
    auto tag = [&](const char* name) -> OptNumber {
        if (auto it = values.find(name); it != values.end())
            return it->second;
        return std::nullopt;
    };
    AccountMetrics m;
    m.available_funds = tag("AvailableFunds");
    m.open_pl = tag("UnrealizedPnL");
    m.equity = tag("EquityWithLoanValue");
    m.initial_margin = tag("InitMarginReq");
    m.maintenance_margin = tag("MaintMarginReq");
    m.net_liquidation = tag("NetLiquidation");
    m.cash_without_loan = tag("TotalCashValue");
    m.stock_buying_power = tag("BuyingPower");
    m.day_closed_pl = tag("RealizedPnL");
    return m;
}

SymbolSuggestion map_suggestion(const tws::ContractDescription& d) {
    SymbolSuggestion s;
    s.id = std::to_string(d.contract.con_id);
    s.name = d.contract.symbol;
    if (!d.contract.description.empty())
        s.description = d.contract.description;
    s.suggest_type = security_type_name(d.contract.sec_type);
    return s;
}

Instrument map_instrument(const tws::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
    i.instrument_type = security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (d.min_tick > 0)
        i.price_increment = d.min_tick;
    if (!d.contract.multiplier.empty())
        if (auto m = tws::parse_number(d.contract.multiplier))
            i.multiplier = *m;
    std::string hours;
    std::string_view rest = d.trading_hours;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto entry = rest.substr(0, semi);
        if (!entry.empty()) {
            if (!hours.empty())
                hours += "; ";
            hours += entry;
        }
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
    if (!hours.empty())
        i.trading_hours = hours;
    return i;
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account) {
    return try_fetch_positions(client, account).value_or(std::vector<Position>{});
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
    return try_fetch_open_orders(client).value_or(std::vector<Order>{});
}

std::optional<std::vector<Position>> try_fetch_positions(tws::Client& client,
                                                         const std::string& account) {
    auto answer = client.positions();
    if (!answer) {
        log("[ibkr] failed to fetch positions: {}", answer.error());
        return std::nullopt;
    }
    std::vector<Position> out;
    for (const auto& p : *answer)
        if (p.account == account && p.position != 0.0)
            out.push_back(map_position(p));
    return out;
}

std::optional<std::vector<Order>> try_fetch_open_orders(tws::Client& client) {
    auto answer = client.all_open_orders();
    if (!answer) {
        log("[ibkr] failed to fetch open orders: {}", answer.error());
        return std::nullopt;
    }
    std::map<int, tws::OrderStatus> statuses;
    std::vector<Order> out;
    for (const auto& event : *answer) {
        if (auto* s = std::get_if<tws::OrderStatus>(&event)) {
            statuses[s->order_id] = *s;
        } else if (auto* o = std::get_if<tws::OpenOrder>(&event)) {
            auto it = statuses.find(o->order_id);
            out.push_back(map_open_order(*o, it == statuses.end() ? nullptr : &it->second));
        }
    }
    return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account) {
    auto answer = client.account_summary("All", kAccountSummaryTags);
    if (!answer)
        return std::nullopt;
    return metrics_from_summary(*answer, account);
}

} // namespace brisklot::ibkr
