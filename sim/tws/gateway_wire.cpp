// Server-side encoders and request decoders of the simulated gateway. Fields the client never
// reads are written with the values a gateway sends for a plain stock order.
#include "gateway_wire.hpp"

#include <fmt/format.h>

namespace brisklot::sim::tws_wire {
namespace {

// Turns the gateway's reply structs into lists of message fields, and a client's request payload
// back into one typed Request. Fields have no names on the wire, so position alone gives them
// meaning: one field too many or too few shifts the rest of the message. The encoders fill a
// FieldWriter in protocol order and hand over its fields; those that take v add or drop fields by
// server version. decode_request reads the message id, picks the layout and lets a FieldReader
// gather errors, which it checks once at the end. No state is kept between calls.
constexpr const char* kNoMargin = "1.7976931348623157E308";

// An absent margin goes out as the largest finite double, which the TWS API uses for an unset
// number, and not as an empty field. It is kept as text so that its spelling does not depend on
// how the writer formats doubles. The writer is returned so that calls can be chained.
FieldWriter& add_margin(FieldWriter& w, const std::optional<double>& value) {
    return value ? w.add(*value) : w.add(kNoMargin);
}

// The separator goes in front of an item once the output holds something, so {"DU111", "U222"}
// gives "DU111,U222" with no trailing comma, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out.push_back(separator);
        out += item;
    }
    return out;
}

} // namespace

// The answer to the client's version range. It has no message id in front: the client reads the
// version first and needs it to decode what comes later.
Fields encode_server_hello(int server_version, std::string_view connection_time) {
    return FieldWriter().add(server_version).add(connection_time).take();
}

// The 1 after the message id is the message version. Many older messages carry one, newer ones do
// not, so look at the message's own layout before copying this pattern.
Fields encode_next_valid_id(int order_id) {
    return FieldWriter().add(in::kNextValidId).add(1).add(order_id).take();
}

Fields encode_managed_accounts(const std::vector<std::string>& accounts) {
    return FieldWriter().add(in::kManagedAccts).add(1).add(join(accounts, ',')).take();
}

// The message version stays 2 at each server version; only the tail differs. Below 166
// advanced_json is dropped without notice, since an older client does not expect a sixth field.
Fields encode_error(int v, int id, int code, std::string_view message,
                    std::string_view advanced_json) {
    FieldWriter w;
    w.add(in::kErrMsg).add(2).add(id).add(code).add(message);
    if (v >= 166)
        w.add(advanced_json);
    return w.take();
}

// One message per position. A contract without a strike, such as a stock, sends 0 in that place so
// the field still holds a number. The eleven contract fields, con_id to trading_class, come in the
// same order in encode_open_order and encode_execution_data.
Fields encode_position(const PositionData& p) {
    const auto& c = p.contract;
    FieldWriter w;
    w.add(in::kPosition).add(3).add(p.account).add(c.con_id).add(c.symbol).add(c.sec_type);
    w.add(c.last_trade_date_or_contract_month).add(c.strike.value_or(0.0)).add(c.right);
    w.add(c.multiplier).add(c.exchange).add(c.currency).add(c.local_symbol).add(c.trading_class);
    w.add(p.position).add(p.avg_cost);
    return w.take();
}

// Position messages carry no count, so this marker is how the client learns that the list is
// complete, even when it is empty.
Fields encode_position_end() {
    return FieldWriter().add(in::kPositionEnd).add(1).take();
}

// The longest layout here, filled from the contract, the order and its state. The runs of zeros
// and empties hold the places of fields the gateway has no value for, so they must stay even
// though they carry nothing. v matters only for the last five fields; the rest is written alike
// for each version.
Fields encode_open_order(int v, const OpenOrder& m) {
    const auto& c = m.contract;
    const auto& o = m.order;
    const auto& s = m.state;
    FieldWriter w;
    w.add(in::kOpenOrder).add(m.order_id);
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month);
    w.add(c.strike.value_or(0.0)).add(c.right).add(c.multiplier).add(c.exchange).add(c.currency);
    w.add(c.local_symbol).add(c.trading_class);
    w.add(o.action).add(o.total_quantity).add(o.order_type).add(o.lmt_price).add(o.aux_price);
    w.add(o.tif).add(o.oca_group).add(o.account).add(o.open_close).add(o.origin.value_or(0));
    w.add(o.order_ref).add(o.client_id).add(o.perm_id).add(o.outside_rth.value_or(false));
    w.add(o.hidden.value_or(false)).add(0).add(o.good_after_time);
    w.empty();  // sharesAllocation
    w.empty(5); // faGroup, faMethod, faPercentage, faProfile, modelCode
    w.add(o.good_till_date);
    w.empty(3);                             // rule80A, percentOffset, settlingFirm
    w.add(0).empty().add(-1);               // shortSaleSlot, designatedLocation, exemptCode
    w.add(0).empty(5);                      // auctionStrategy, startingPrice .. stockRangeUpper
    w.empty().add(0).add(0).add(0).empty(); // displaySize, blockOrder, sweepToFill, allOrNone,
                                            // minQty
    w.add(0).add(0).add(0).empty();         // ocaType, eTradeOnly, firmQuoteOnly, nbboPriceCap
    // A parent id of 0 means the order has no parent.
    w.add(o.parent_id.value_or(0)).add(0).empty().add(0); // parentId, triggerMethod, vol, volType
    // The empty order type also acts as a switch: with any text here the client would go on to
    // read a block of delta-neutral fields that is not written.
    w.empty(2);      // deltaNeutralOrderType (empty: no block), deltaNeutralAuxPrice
    w.add(0).add(0); // continuousUpdate, referencePriceType
    w.add(o.trail_stop_price).add(o.trailing_percent);
    w.empty(2); // basisPoints, basisPointsType
    w.add(c.combo_legs_description);
    // Each zero is the length of a list, so the client reads no entries and moves on. A nonzero
    // count would have to be followed by that many entries.
    w.add(0).add(0).add(0);   // comboLegs, orderComboLegs, smartComboRoutingParams counts
    // An empty scalePriceIncrement tells the client that no further scale fields follow, and the
    // empty hedgeType after it does the same for the hedge parameter.
    w.empty(3);               // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
    w.empty();                // hedgeType
    w.add(0).empty(2).add(0); // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    w.add(0);                 // deltaNeutralContract present
    w.add(o.algo_strategy);
    // Without a strategy the count is left out altogether, not sent as 0. With a strategy and one
    // parameter the fields are strategy, 1, tag, value. decode_place_order follows the same rule.
    if (!o.algo_strategy.empty()) {
        w.add(static_cast<int>(o.algo_params.size()));
        for (const auto& p : o.algo_params)
            w.add(p.tag).add(p.value);
    }
    w.add(0).add(o.what_if); // solicited, whatIf
    w.add(s.status);
    // Nine margin figures in three groups, before, change and after, each in the order initial,
    // maintenance, equity with loan. Swapping two lines would still decode, but under the wrong
    // names.
    add_margin(w, s.init_margin_before);
    add_margin(w, s.maint_margin_before);
    add_margin(w, s.equity_with_loan_before);
    add_margin(w, s.init_margin_change);
    add_margin(w, s.maint_margin_change);
    add_margin(w, s.equity_with_loan_change);
    add_margin(w, s.init_margin_after);
    add_margin(w, s.maint_margin_after);
    add_margin(w, s.equity_with_loan_after);
    w.add(s.commission).add(s.min_commission).add(s.max_commission);
    w.add(s.commission_currency).add(s.warning_text);
    w.add(0).add(0); // randomizeSize, randomizePrice
    // The client decides whether to read these five fields from the order type sent earlier in the
    // same message, so this test must agree with that text exactly.
    if (o.order_type == "PEG BENCH")
        w.add(0).add(0).add(0).add(0).empty(); // reference contract, decrease flag, amounts, exch
    // With a count of 0 the fields that would follow a list of conditions are absent too, and the
    // adjusted-order fields come next.
    w.add(0);                                  // conditions.count
    w.empty(2);                                // adjustedOrderType, triggerPrice
    // The trailing stop price goes out a second time: the layout has it once beside the trailing
    // percent and once among the adjusted-order fields.
    w.add(o.trail_stop_price);
    w.empty(4); // lmtPriceOffset, adjustedStopPrice, adjustedStopLimitPrice, adjustedTrailingAmount
    w.add(0);   // adjustableTrailingUnit
    w.empty(3); // softDollarTier
    w.add(o.cash_qty);
    w.add(0).add(0).add(0).add(0); // dontUseAutoPriceForHedge, isOmsContainer,
                                   // discretionaryUpToLimitPrice, usePriceMgmtAlgo
    w.empty(2).add(0);             // duration, postToAts, autoCancelParent
    if (v >= 170)
        w.empty(5); // minTradeQty, minCompeteSize, competeAgainstBestOffset, mid offsets
    return w.take();
}

// The order id is the third field below server version 131 and the second from 131 on, which is
// why the version decides the start of the message and not its tail.
Fields encode_order_status(int v, const OrderStatus& s) {
    FieldWriter w;
    w.add(in::kOrderStatus);
    if (v < 131)
        w.add(7); // the last message version before it was dropped
    w.add(s.order_id).add(s.status).add(s.filled).add(s.remaining).add(s.avg_fill_price);
    w.add(s.perm_id).add(s.parent_id).add(s.last_fill_price).add(s.client_id).add(s.why_held);
    w.add(s.mkt_cap_price);
    return w.take();
}

Fields encode_open_order_end() {
    return FieldWriter().add(in::kOpenOrderEnd).add(1).take();
}

// One message holds one tag of one account, so a summary of 3 tags for 2 accounts takes 6 of them,
// closed by encode_account_summary_end with the same request id.
Fields encode_account_summary(const AccountSummary& a) {
    return FieldWriter()
        .add(in::kAccountSummary)
        .add(1)
        .add(a.req_id)
        .add(a.account)
        .add(a.tag)
        .add(a.value)
        .add(a.currency)
        .take();
}

Fields encode_account_summary_end(int req_id) {
    return FieldWriter().add(in::kAccountSummaryEnd).add(1).add(req_id).take();
}

// The message grew with the server version: at 128 it carries only the daily figure, at 130 the
// unrealized one as well, and from 135 all three. It has no message version field.
Fields encode_pnl(int v, const Pnl& p) {
    FieldWriter w;
    w.add(in::kPnl).add(p.req_id).add(p.daily_pnl);
    if (v >= 129)
        w.add(p.unrealized_pnl);
    if (v >= 135)
        w.add(p.realized_pnl);
    return w.take();
}

// A list within a list, each led by its count: a match with derivative types OPT and WAR writes 2,
// OPT, WAR. The two version-dependent fields belong to each match, so they are written inside the
// loop and not once at the end.
Fields encode_symbol_samples(int v, const SymbolSamples& m) {
    FieldWriter w;
    w.add(in::kSymbolSamples).add(m.req_id).add(static_cast<int>(m.descriptions.size()));
    for (const auto& d : m.descriptions) {
        w.add(d.contract.con_id).add(d.contract.symbol).add(d.contract.sec_type);
        w.add(d.contract.primary_exchange).add(d.contract.currency);
        w.add(static_cast<int>(d.derivative_sec_types.size()));
        for (const auto& t : d.derivative_sec_types)
            w.add(t);
        if (v >= 176)
            w.add(d.contract.description).add(d.contract.issuer_id);
    }
    return w.take();
}

// Version tests are spread through this layout because fields were added and removed in the
// middle. At 163 it has the message version, the size multiplier and the size tick; at 164 all
// three are gone and three size fields take their place. The default server_version of 176 lies
// below the 182 and 186 tests.
Fields encode_contract_data(int v, const ContractData& m) {
    const auto& d = m.details;
    const auto& c = d.contract;
    FieldWriter w;
    w.add(in::kContractData);
    if (v < 164)
        w.add(8);
    w.add(m.req_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month);
    if (v >= 182)
        w.add(d.last_trade_date);
    w.add(c.strike.value_or(0.0)).add(c.right).add(c.exchange).add(c.currency).add(c.local_symbol);
    w.add(d.market_name).add(c.trading_class).add(c.con_id).add(d.min_tick);
    if (v < 164)
        w.add(1); // mdSizeMultiplier
    w.add(c.multiplier).add(d.order_types).add(d.valid_exchanges).add(d.price_magnifier);
    w.add(d.under_con_id).add(d.long_name).add(c.primary_exchange).add(d.contract_month);
    w.add(d.industry).add(d.category).add(d.subcategory).add(d.time_zone_id);
    w.add(d.trading_hours).add(d.liquid_hours).add(d.ev_rule).add(d.ev_multiplier);
    w.add(static_cast<int>(d.sec_id_list.size()));
    for (const auto& tv : d.sec_id_list)
        w.add(tv.tag).add(tv.value);
    w.add(d.agg_group).add(d.under_symbol).add(d.under_sec_type).add(d.market_rule_ids);
    w.add(d.real_expiration_date).add(d.stock_type);
    // An equality on purpose: this field exists at version 163 alone. Widening the test to a range
    // would shift the fields behind it.
    if (v == 163)
        w.add(1); // sizeMinTick
    if (v >= 164)
        w.add(d.min_size).add(d.size_increment).add(d.suggested_size_increment);
    // A count followed by tag and value pairs, the same shape as sec_id_list above. The count is
    // written even when there are no reasons.
    if (v >= 186) {
        w.add(static_cast<int>(d.ineligibility_reasons.size()));
        for (const auto& tv : d.ineligibility_reasons)
            w.add(tv.tag).add(tv.value);
    }
    return w.take();
}

Fields encode_contract_data_end(int req_id) {
    return FieldWriter().add(in::kContractDataEnd).add(1).add(req_id).take();
}

Fields encode_current_time(long long time) {
    return FieldWriter().add(in::kCurrentTime).add(1).add(time).take();
}

// Version 3 is the lowest TICK_PRICE that carries both the size and the attribute mask.
Fields encode_tick_price(const TickPrice& t) {
    return FieldWriter()
        .add(in::kTickPrice)
        .add(3)
        .add(t.ticker_id)
        .add(t.tick_type)
        .add(t.price)
        .add(t.size)
        .add(t.attributes)
        .take();
}

// Carries a size alone, for a change that has no price with it; encode_tick_price sends price and
// size together.
Fields encode_tick_size(const TickSize& t) {
    return FieldWriter()
        .add(in::kTickSize)
        .add(1)
        .add(t.ticker_id)
        .add(t.tick_type)
        .add(t.size)
        .take();
}

Fields encode_tick_generic(const TickGeneric& t) {
    return FieldWriter()
        .add(in::kTickGeneric)
        .add(1)
        .add(t.ticker_id)
        .add(t.tick_type)
        .add(t.value)
        .take();
}

Fields encode_tick_string(const TickString& t) {
    return FieldWriter()
        .add(in::kTickString)
        .add(1)
        .add(t.ticker_id)
        .add(t.tick_type)
        .add(t.value)
        .take();
}

// Tells the client which kind of data, such as live or delayed, the ticks of request req_id are.
Fields encode_market_data_type(const MarketDataType& m) {
    return FieldWriter()
        .add(in::kMarketDataType)
        .add(1)
        .add(m.req_id)
        .add(m.market_data_type)
        .take();
}

// Unlike the other tick messages this one has no message version, so the ticker id comes straight
// after the message id.
Fields encode_tick_req_params(const TickReqParams& t) {
    return FieldWriter()
        .add(in::kTickReqParams)
        .add(t.ticker_id)
        .add(t.min_tick)
        .add(t.bbo_exchange)
        .add(t.snapshot_permissions)
        .take();
}

// Starts with the request id and has no message version. The execution's own exchange is written
// apart from the contract's, so the two may differ.
Fields encode_execution_data(int v, const ExecutionData& m) {
    const auto& c = m.contract;
    const auto& e = m.execution;
    FieldWriter w;
    w.add(in::kExecutionData).add(m.req_id).add(m.order_id);
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month);
    w.add(c.strike.value_or(0.0)).add(c.right).add(c.multiplier).add(c.exchange).add(c.currency);
    w.add(c.local_symbol).add(c.trading_class);
    w.add(e.exec_id).add(e.time).add(e.account).add(e.exchange).add(e.side).add(e.shares);
    w.add(e.price).add(e.perm_id).add(e.client_id).add(e.liquidation).add(e.cum_qty);
    w.add(e.avg_price).add(e.order_ref).add(e.ev_rule).add(e.ev_multiplier).add(e.model_code);
    w.add(e.last_liquidity);
    if (v >= 178)
        w.add(false); // pendingPriceRevision
    return w.take();
}

Fields encode_execution_data_end(int req_id) {
    return FieldWriter().add(in::kExecutionDataEnd).add(1).add(req_id).take();
}

namespace {

// Reads the contract block shared by order placement and contract lookup. Requests put the primary
// exchange between exchange and currency, which the replies above do not. with_include_expired
// must match the message: an order has no such field, and passing true would take secIdType for it
// and shift everything after.
void read_request_contract(FieldReader& r, Contract& c, bool with_include_expired) {
    c.con_id = r.integer("conId");
    c.symbol = r.text("symbol");
    c.sec_type = r.text("secType");
    c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
    c.strike = r.opt_number("strike");
    c.right = r.text("right");
    c.multiplier = r.text("multiplier");
    c.exchange = r.text("exchange");
    c.primary_exchange = r.text("primaryExch");
    c.currency = r.text("currency");
    c.local_symbol = r.text("localSymbol");
    c.trading_class = r.text("tradingClass");
    if (with_include_expired) {
        auto text = r.view("includeExpired");
        // An empty field leaves the struct's own default in place; any text other than "0" counts
        // as true.
        if (!text.empty())
            c.include_expired = text != "0";
    }
    c.sec_id_type = r.text("secIdType");
    c.sec_id = r.text("secId");
}

// Reads a list length and accepts 0 to 10000. Outside that, for example -1 or 20000, the reader is
// marked as failed and 0 comes back, so the caller's loop does not run and decode_request reports
// the error.
int count(FieldReader& r, const char* name) {
    auto n = r.integer(name);
    if (n < 0 || n > 10000) {
        r.fail(fmt::format("bad count {} for {}", n, name));
        return 0;
    }
    return static_cast<int>(n);
}

// An empty field and a bad one both give nullopt, but only the bad one fails the reader. Callers
// that use value_or therefore rely on the final check in decode_request to tell them apart.
std::optional<int> opt_int(FieldReader& r, const char* name) {
    auto text = r.view(name);
    if (text.empty())
        return std::nullopt;
    auto value = parse_integer(text);
    if (!value) {
        r.fail(fmt::format("{}: not an integer: '{}'", name, text));
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Three outcomes: empty is absent, "0" is false, anything else is true. This never fails the
// reader by itself.
std::optional<bool> opt_bool(FieldReader& r, const char* name) {
    auto text = r.view(name);
    if (text.empty())
        return std::nullopt;
    return text != "0";
}

// Walks the order field by field in a single layout; no server version is passed in. Fields the
// gateway has no use for are skipped, but their number still has to be exact. Several blocks exist
// only if an earlier field says so, and each test below decides how many fields to pass over.
Request decode_place_order(FieldReader& r) {
    PlaceOrder p;
    auto& c = p.contract;
    auto& o = p.order;
    p.order_id = r.int32("orderId");
    // The id is kept in the order too, so code that holds only the order still knows it.
    o.order_id = p.order_id;
    read_request_contract(r, c, false);
    o.action = r.text("action");
    o.total_quantity = r.number("totalQuantity");
    o.order_type = r.text("orderType");
    o.lmt_price = r.opt_number("lmtPrice");
    o.aux_price = r.opt_number("auxPrice");
    o.tif = r.text("tif");
    o.oca_group = r.text("ocaGroup");
    o.account = r.text("account");
    o.open_close = r.text("openClose");
    o.origin = opt_int(r, "origin");
    o.order_ref = r.text("orderRef");
    // An order that leaves the flag empty counts as transmitted; only an explicit "0" holds it
    // back.
    o.transmit = opt_bool(r, "transmit").value_or(true);
    o.parent_id = opt_int(r, "parentId");
    r.skip(4); // blockOrder, sweepToFill, displaySize, triggerMethod
    o.outside_rth = opt_bool(r, "outsideRth");
    o.hidden = opt_bool(r, "hidden");
    // Only a combo carries these three counted lists. Their contents are dropped, yet they must be
    // consumed: two legs take 1 + 2 * 8 = 17 fields, while an order leg is a single field and a
    // routing parameter is a tag and a value.
    if (c.sec_type == "BAG") {
        int legs = count(r, "comboLegs.count");
        // Testing ok() on each pass ends the loop as soon as the payload runs out, instead of
        // going on to the claimed count.
        for (int i = 0; i < legs && r.ok(); ++i)
            r.skip(8);
        int order_legs = count(r, "orderComboLegs.count");
        for (int i = 0; i < order_legs && r.ok(); ++i)
            r.skip();
        int params = count(r, "smartComboRoutingParams.count");
        for (int i = 0; i < params && r.ok(); ++i)
            r.skip(2);
    }
    r.skip(2); // sharesAllocation, discretionaryAmt
    o.good_after_time = r.text("goodAfterTime");
    o.good_till_date = r.text("goodTillDate");
    // 26 fields in all, written as a sum so that each term stands for a group of neighbouring
    // fields.
    r.skip(4 + 1 + 3 + 1 + 2 + 3 + 3 + 6 + 1 + 2); // faGroup .. volatilityType
    // The answer is stored because the auxiliary price lies between the type and the eight fields
    // that depend on it.
    bool delta_neutral = !r.view("deltaNeutralOrderType").empty();
    r.skip(); // deltaNeutralAuxPrice
    if (delta_neutral)
        r.skip(8);
    r.skip(2); // continuousUpdate, referencePriceType
    o.trail_stop_price = r.opt_number("trailStopPrice");
    o.trailing_percent = r.opt_number("trailingPercent");
    r.skip(2); // scaleInitLevelSize, scaleSubsLevelSize
    auto increment = r.opt_number("scalePriceIncrement");
    // An increment of 0.05 brings seven more scale fields; an empty or zero one brings none.
    if (increment && *increment > 0)
        r.skip(7);
    r.skip(3); // scaleTable, activeStartTime, activeStopTime
    // The hedge parameter is sent only after a non-empty hedge type.
    if (!r.view("hedgeType").empty())
        r.skip();
    r.skip(4); // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    if (r.boolean("deltaNeutralContract.present"))
        r.skip(3);
    o.algo_strategy = r.text("algoStrategy");
    // The count is present only when a strategy is named; reading it regardless would take algoId
    // for a count.
    if (!o.algo_strategy.empty()) {
        int params = count(r, "algoParams.count");
        for (int i = 0; i < params && r.ok(); ++i) {
            TagValue tv;
            tv.tag = r.text("tag");
            tv.value = r.text("value");
            o.algo_params.push_back(std::move(tv));
        }
    }
    r.skip(); // algoId
    o.what_if = r.boolean("whatIf");
    r.skip(4); // orderMiscOptions, solicited, randomizeSize, randomizePrice
    if (o.order_type == "PEG BENCH")
        r.skip(5);
    // Conditions differ in length by type, so they cannot be passed over with a fixed skip. The
    // order is refused, and the error surfaces in decode_request once the remaining reads are
    // done.
    if (count(r, "conditions.count") > 0)
        r.fail("order conditions are not supported by the simulated gateway");
    r.skip(7 + 1 + 2); // adjusted block, extOperator, softDollarTier
    o.cash_qty = r.opt_number("cashQty");
    r.skip(4 + 4 + 3 + 2); // mifid2, flags, duration..autoCancelParent, advancedErrorOverride,
                           // manualOrderTime
    return p;
}

} // namespace

// GCC 12 at -O3 warns that a std::string inside the Request variant "may be used
// uninitialized" when the variant is moved into the Result; it is a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<Request> decode_request(std::string_view payload) {
    // Reads below are not checked one by one: a failure stays in the reader until the test after
    // the switch.
    FieldReader r(payload);
    int id = r.int32("msgId");
    // Checked before the switch so that an unreadable id is not dispatched as if it were a real
    // one.
    if (!r.ok())
        return Err(fmt::format("bad request: {}", r.error()));
    // An id with no case below is not an error: the result is an UnknownRequest with that id, and
    // the caller chooses what to do with it.
    Request request = UnknownRequest{id};
    switch (id) {
    case out::kStartApi: {
        // Skips the message version, as do the other cases that open with a skip.
        r.skip();
        StartApi s;
        s.client_id = r.int32("clientId");
        // The capabilities may be missing, so a START_API that ends after the client id still
        // decodes.
        if (!r.at_end())
            s.optional_capabilities = r.text("optionalCapabilities");
        request = s;
        break;
    }
    // These six requests need nothing beyond their id, so the rest of the payload is left unread.
    // They share one type, and the id inside it tells them apart.
    case out::kReqManagedAccts:
    case out::kReqPositions:
    case out::kReqOpenOrders:
    case out::kReqAllOpenOrders:
    case out::kReqCurrentTime:
    case out::kCancelPositions:
        request = PlainRequest{id};
        break;
    case out::kReqAccountSummary: {
        r.skip();
        ReqAccountSummary s;
        s.req_id = r.int32("reqId");
        s.group = r.text("group");
        s.tags = r.text("tags");
        request = s;
        break;
    }
    case out::kCancelAccountSummary:
        r.skip();
        request = CancelAccountSummary{r.int32("reqId")};
        break;
    // This request has no message version, nor do symbol search and order placement. A skip here
    // would drop the request id and read the account in its place.
    case out::kReqPnl: {
        ReqPnl s;
        s.req_id = r.int32("reqId");
        s.account = r.text("account");
        s.model_code = r.text("modelCode");
        request = s;
        break;
    }
    case out::kReqMatchingSymbols: {
        ReqMatchingSymbols s;
        s.req_id = r.int32("reqId");
        s.pattern = r.text("pattern");
        request = s;
        break;
    }
    case out::kReqContractData: {
        r.skip();
        ReqContractData s;
        s.req_id = r.int32("reqId");
        // A contract lookup does carry includeExpired, hence true. The issuer id follows the
        // shared block and is read separately.
        read_request_contract(r, s.contract, true);
        s.contract.issuer_id = r.text("issuerId");
        request = s;
        break;
    }
    case out::kCancelOrder:
        r.skip();
        request = CancelOrder{r.int32("orderId")};
        break;
    case out::kPlaceOrder:
        request = decode_place_order(r);
        break;
    case out::kReqMktData: {
        r.skip();
        ReqMktData m;
        m.ticker_id = r.int32("tickerId");
        // The contract is read here and not through read_request_contract because this message has
        // no secIdType and secId after the trading class; the helper would swallow the fields that
        // follow.
        auto& c = m.contract;
        c.con_id = r.integer("conId");
        c.symbol = r.text("symbol");
        c.sec_type = r.text("secType");
        c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
        c.strike = r.opt_number("strike");
        c.right = r.text("right");
        c.multiplier = r.text("multiplier");
        c.exchange = r.text("exchange");
        c.primary_exchange = r.text("primaryExch");
        c.currency = r.text("currency");
        c.local_symbol = r.text("localSymbol");
        c.trading_class = r.text("tradingClass");
        // A combo would have its legs at this point, and they are not read, so the request is
        // failed instead of being decoded out of step.
        if (c.sec_type == "BAG")
            r.fail("combos are not supported by the simulated gateway");
        // A set flag is followed by three more fields, which are passed over to reach the tick
        // list.
        if (r.boolean("deltaNeutralContract.present"))
            r.skip(3);
        m.generic_ticks = r.text("genericTickList");
        m.snapshot = r.boolean("snapshot");
        m.regulatory_snapshot = r.boolean("regulatorySnapshot");
        r.skip(); // mktDataOptions
        request = m;
        break;
    }
    case out::kCancelMktData:
        r.skip();
        request = CancelMktData{r.int32("tickerId")};
        break;
    case out::kReqMarketDataType:
        r.skip();
        request = ReqMarketDataType{r.int32("marketDataType")};
        break;
    case out::kReqExecutions: {
        r.skip();
        ReqExecutions m;
        m.req_id = r.int32("reqId");
        // The filter is only decoded here; choosing the executions that match is left to the
        // caller.
        auto& f = m.filter;
        f.client_id = r.int32("clientId");
        f.account = r.text("acctCode");
        f.time = r.text("time");
        f.symbol = r.text("symbol");
        f.sec_type = r.text("secType");
        f.exchange = r.text("exchange");
        f.side = r.text("side");
        request = m;
        break;
    }
    default:
        break;
    }
    // One check covers all the cases above, so a request with a missing or malformed field comes
    // back as an error with its message id and not as a half-filled struct.
    if (!r.ok())
        return Err(fmt::format("bad request {}: {}", id, r.error()));
    return request;
}
#pragma GCC diagnostic pop

} // namespace brisklot::sim::tws_wire
