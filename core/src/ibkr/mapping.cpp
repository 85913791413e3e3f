// TWS data -> shared records, and the account-data fetches.
#include "mapping.hpp"

#include "positions.hpp"
#include "util/debug_log.hpp"

#include <array>
#include <cmath>
#include <map>

namespace brisklot::ibkr {

// Sent unchanged as one comma-separated request by fetch_account_summary. metrics_from_summary
// looks tags up by these exact spellings, so dropping one here leaves the matching metric unset.
// It also reads UnrealizedPnL and RealizedPnL, which are not named here: the closing $LEDGER:ALL
// entry is what asks for the ledger values.
const char* const kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// The comparison is exact, case included. A status outside these lists is passed on in the
// gateway's own words, so callers must be ready for values other than the five upper-case ones.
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

// A type without a case here, such as "TRAIL", comes back unchanged.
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
    // The keys are views of string literals, which live as long as the static map does.
    static const std::map<std::string_view, const char*> names{
        {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
        {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},     {"CFD", "CFD"}};
    if (auto it = names.find(code); it != names.end())
        return it->second;
    // An unlisted code stays visible in the result: "ABC" gives Other("ABC").
    return fmt::format("Other(\"{}\")", code);
}

namespace {

// Indexed by month - 1, which is in range because read_expiry refuses months outside 1 to 12.
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Expiry {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 0: a contract month only
};

// "yyyymm" or "yyyymmdd", optionally followed by a space and a time.
std::optional<Expiry> read_expiry(std::string_view text) {
    // Without a space, find gives npos and the whole text is kept; "20260116 08:30:00" is cut to
    // "20260116".
    text = text.substr(0, text.find(' '));
    if ((text.size() != 6 && text.size() != 8) ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Only digits are left at this point and at most four are read at once, so the sum can't
    // overflow an int.
    auto number = [&](std::size_t at, std::size_t size) {
        int value = 0;
        for (char ch : text.substr(at, size))
            value = value * 10 + (ch - '0');
        return value;
    };
    // "20260116" gives 2026, 1, 16, while "202601" gives 2026, 1 and day 0.
    Expiry e{number(0, 4), number(4, 2), text.size() == 8 ? number(6, 2) : 0};
    // Day 0 is kept for texts with a month only, so an eight-digit text ending in "00" is refused
    // rather than taken for one.
    if (e.month < 1 || e.month > 12 || e.day > 31 || (text.size() == 8 && e.day < 1))
        return std::nullopt;
    return e;
}

// A strike with at most six decimals and no trailing zeros: 200, 12.5, 0.125.
std::string strike_text(double strike) {
    // 12.5 is written "12.500000" and cut to "12.5". 200 is written "200.000000" and cut to
    // "200.", whose point is then removed; that point is also what stops the trimming from eating
    // the zeros of 200 itself.
    auto text = fmt::format("{:.6f}", strike);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

// "C" or "P" for the ways gateways write a right ("C", "CALL", "P", "PUT"); others as given.
std::string right_letter(std::string_view right) {
    if (right == "C" || right == "CALL")
        return "C";
    if (right == "P" || right == "PUT")
        return "P";
    // "0" and "?" count as no right. Returned as they are, they would send contract_label down its
    // option branch.
    return std::string(right == "0" || right == "?" ? "" : right);
}

// The callers read *c.strike only after this returns true. A strike of 0 counts as none.
bool has_strike(const tws::Contract& c) {
    return c.strike && std::isfinite(*c.strike) && *c.strike > 0;
}

} // namespace

// A contract without a security type is taken for a stock.
bool is_stock(const tws::Contract& contract) {
    return contract.sec_type.empty() || contract.sec_type == "STK";
}

// The result is finite and above zero, with 1 for a missing or unreadable multiplier, so
// map_position can divide by it.
double contract_multiplier(const tws::Contract& contract) {
    if (auto m = tws::parse_number(contract.multiplier); m && std::isfinite(*m) && *m > 0)
        return *m;
    return 1.0;
}

// Tries the shapes from the most to the least specific: an option such as "AAPL 16 Jan 26 200 C",
// a dated contract such as "ES Mar 26", the raw expiry text, the local symbol, and at last the
// symbol with its type code.
std::string contract_label(const tws::Contract& c) {
    if (is_stock(c))
        return c.symbol;
    const auto& expiry_text = c.last_trade_date_or_contract_month;
    auto expiry = read_expiry(expiry_text);
    auto right = right_letter(c.right);
    std::string label = c.symbol;
    // Skips empty parts and puts a space only between filled ones, so a missing strike or right
    // leaves no double or trailing space.
    auto add = [&](std::string_view part) {
        if (part.empty())
            return;
        if (!label.empty())
            label += ' ';
        label += part;
    };
    // Either one is enough, so an option whose strike or right is missing still gets its full
    // expiry day.
    if (has_strike(c) || !right.empty()) {
        if (expiry && expiry->day)
            add(fmt::format("{:02} {} {:02}", expiry->day, kMonths[expiry->month - 1],
                            expiry->year % 100));
        else if (expiry)
            add(fmt::format("{} {:02}", kMonths[expiry->month - 1], expiry->year % 100));
        else
            add(expiry_text);
        if (has_strike(c))
            add(strike_text(*c.strike));
        add(right);
        return label;
    }
    if (expiry) {
        // The day is left out here even when it is known: "20260320" shows as "Mar 26".
        add(fmt::format("{} {:02}", kMonths[expiry->month - 1], expiry->year % 100));
        return label;
    }
    if (!expiry_text.empty()) {
        add(expiry_text);
        return label;
    }
    // The local symbol replaces the label instead of being added to it.
    if (!c.local_symbol.empty() && c.local_symbol != c.symbol)
        return c.local_symbol;
    add(c.sec_type);
    return label;
}

Instrument contract_instrument(const tws::Contract& c) {
    Instrument i;
    i.id = std::to_string(c.con_id);
    i.symbol = contract_label(c);
    i.instrument_type = security_type_name(c.sec_type);
    if (!c.currency.empty())
        i.currency = c.currency;
    // Always set here, 1 when the contract names none, whereas map_instrument leaves the
    // multiplier unset in that case.
    i.multiplier = contract_multiplier(c);
    // What the label abbreviates, in words: "AAPL 200 Call, expiring 16 Jan 2026".
    std::string description = c.symbol;
    auto right = right_letter(c.right);
    if (has_strike(c))
        description += " " + strike_text(*c.strike);
    // Any other right falls back to the type name, as in "ES Future, expiring 20 Mar 2026".
    if (right == "C" || right == "P")
        description += right == "C" ? " Call" : " Put";
    else
        description += " " + security_type_name(c.sec_type);
    if (auto expiry = read_expiry(c.last_trade_date_or_contract_month)) {
        description += expiry->day
                           ? fmt::format(", expiring {} {} {}", expiry->day,
                                         kMonths[expiry->month - 1], expiry->year)
                           : fmt::format(", {} {}", kMonths[expiry->month - 1], expiry->year);
    }
    i.description = description;
    return i;
}

// `status` may be null: the order's own state then gives the status, and the filled, remaining and
// average price fields stay unset.
Order map_open_order(const tws::OpenOrder& m, const tws::OrderStatus* status) {
    Order o;
    o.account = m.order.account;
    o.order_id = std::to_string(m.order_id);
    o.order_chain_id = std::to_string(m.order_id);
    o.order_type = map_order_type(m.order.order_type);
    o.instrument = contract_label(m.contract);
    o.status = map_order_status(status ? status->status : m.state.status);
    // Anything but exactly "BUY" is a sale, which takes in sell actions with other names.
    o.side = m.order.action == "BUY" ? "BUY" : "SELL";
    const auto& tif = m.order.tif;
    // A time in force outside these three, an empty one included, is reported as DAY.
    std::string mapped = tif == "GTC" || tif == "IOC" || tif == "GTD" ? tif : "DAY";
    o.tif = mapped;
    o.time_in_force = mapped;
    o.quantity = m.order.total_quantity;
    o.limit_price = m.order.lmt_price;
    if (status) {
        // An average of 0 means no fill price yet. Leaving the field unset lets FillBook::complete
        // supply it from the day's fills.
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
    auto label = contract_label(p.contract);
    out.uid = fmt::format("{}-{}", p.account, con_id);
    out.account_id = p.account;
    out.position_key = PositionKey{con_id, label};
    out.quantity = p.position;
    // avg_cost already includes the multiplier, so cost multiplies by the quantity alone and
    // cost_basis divides the multiplier out. Two contracts at 250 with multiplier 100 cost 500 and
    // have a basis of 2.5; a short position of -2 has the same cost, its sign kept in quantity
    // only.
    out.cost = std::abs(p.position) * p.avg_cost;
    out.cost_basis = p.avg_cost / contract_multiplier(p.contract);
    out.symbol = label;
    return out;
}

std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummary>& entries,
                                                   const std::string& account) {
    std::map<std::string, double> values;
    for (const auto& e : entries) {
        if (e.account != account)
            continue;
        // Tags with a text value, such as AccountType, are dropped here.
        if (auto value = tws::parse_number(e.value))
            values[e.tag] = *value;
    }
    // No numeric value for this account gives no metrics at all, not a record of empty fields.
    if (values.empty())
        return std::nullopt;
    // A missing tag leaves its metric unset, so it can't be mistaken for a real zero.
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
    // The bare symbol, unlike contract_instrument, which puts the whole contract label here.
    i.symbol = d.contract.symbol;
    i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
    i.instrument_type = security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (d.min_tick > 0)
        i.price_increment = d.min_tick;
    if (!d.contract.multiplier.empty())
        if (auto m = tws::parse_number(d.contract.multiplier))
            i.multiplier = *m;
    // Rejoins the parts between semicolons with "; " and drops empty ones: "A;;B;" becomes "A; B".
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
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
    if (!hours.empty())
        i.trading_hours = hours;
    return i;
}

std::vector<Position> account_positions(const std::vector<tws::PositionData>& positions,
                                        const std::string& account) {
    std::vector<Position> out;
    // A position of 0 is one that has been closed, so it isn't listed.
    for (const auto& p : positions)
        if (p.account == account && p.position != 0.0)
            out.push_back(map_position(p));
    return out;
}

// None means the fetch failed, while an empty list means there are no open orders. Callers need
// the difference, since OrderMemory::open_orders_fetched drops open orders that a successful fetch
// doesn't list. `contracts` may be null, and then nothing is learned.
std::optional<std::vector<Order>> try_fetch_open_orders(tws::Client& client,
                                                        ContractMemory* contracts) {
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
            if (contracts)
                contracts->learn(o->contract);
            auto it = statuses.find(o->order_id);
            out.push_back(map_open_order(*o, it == statuses.end() ? nullptr : &it->second));
        }
    }
    return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account) {
    // The "All" group brings entries for every account, which metrics_from_summary narrows to the
    // one asked for. None therefore stands for a failed request as well as for an account without
    // numeric values.
    auto answer = client.account_summary("All", kAccountSummaryTags);
    if (!answer)
        return std::nullopt;
    return metrics_from_summary(*answer, account);
}

} // namespace brisklot::ibkr
