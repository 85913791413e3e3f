// Decoders of the server -> client messages. Each reads the fields in wire order through a
// FieldReader; the first bad or missing field fails the whole message (the session skips it).
#include "messages.hpp"

#include <fmt/format.h>

namespace brisklot::tws {
namespace {

// Repeat counts of conditional groups. A negative or absurd count is a broken message, not a
// reason to loop for a billion fields.
int read_count(FieldReader& r, const char* name) {
    // The count is held as a long long until the range test has passed, so 4294967297 is refused
    // instead of being narrowed to a small int that looks valid.
    long long n = r.integer(name);
    // Testing r.ok() first keeps an earlier failure's own error text. Otherwise a leftover value
    // could replace it with a misleading "bad count".
    if (r.ok() && (n < 0 || n > 100000)) {
        r.fail(fmt::format("field {} ({}): bad count {}", r.position(), name, n));
        return 0;
    }
    // After an earlier read failure this line is still reached, so callers don't rely on the count
    // alone: their loops test r.ok() on each pass as well.
    return static_cast<int>(n);
}

// The contract fields that POSITION, OPEN_ORDER and EXECUTION_DATA start with, conId to
// localSymbol.
void read_contract_head(FieldReader& r, Contract& c) {
    // The order of these calls is the wire order, so moving one shifts every value after it.
    // tradingClass is left to the callers because POSITION carries it only from message version 2.
    // CONTRACT_DATA and SYMBOL_SAMPLES order their contract fields differently and can't use this
    // helper.
    c.con_id = r.integer("conId");
    c.symbol = r.text("symbol");
    c.sec_type = r.text("secType");
    c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
    c.strike = r.opt_number("strike");
    c.right = r.text("right");
    c.multiplier = r.text("multiplier");
    c.exchange = r.text("exchange");
    c.currency = r.text("currency");
    c.local_symbol = r.text("localSymbol");
}

// Cuts one item per pass off the front of the view, trims spaces and copies what is left into an
// owned string. "DU1, DU2," gives "DU1", then " DU2" trimmed to "DU2", and then the list is empty
// and the loop ends. Order and duplicates are kept, and an empty list gives an empty vector.
std::vector<std::string> split_accounts(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        // Without a comma this is npos, and substr then takes the whole rest as the last item.
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // Drops items that are empty or only spaces, so "A,,B" gives two accounts and not three.
        if (!item.empty())
            out.emplace_back(item);
        // This exit has to come before remove_prefix: npos + 1 wraps to 0, which would remove
        // nothing and repeat the last item forever.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

Message decode_next_valid_id(FieldReader& r) {
    r.skip(); // version
    return NextValidId{r.int32("orderId")};
}

Message decode_managed_accts(FieldReader& r) {
    r.skip(); // version
    return ManagedAccounts{split_accounts(r.view("accountsList"))};
}

// v is the server version and gates the last field. The message's own version field is still on
// the wire at every v and is passed over first.
Message decode_err_msg(FieldReader& r, int v) {
    r.skip(); // version
    ErrorMessage e;
    e.id = r.int32("id");
    e.code = r.int32("errorCode");
    e.message = r.text("errorMsg");
    if (v >= 166)
        e.advanced_order_reject_json = r.text("advancedOrderRejectJson");
    return e;
}

// The gates here use the version sent inside the message, not the server version, which is why
// this decoder takes no v. A version 1 message leaves trading_class empty and avg_cost at 0, while
// version 2 adds only the trading class.
Message decode_position(FieldReader& r) {
    int version = r.int32("version");
    PositionData p;
    p.account = r.text("account");
    auto& c = p.contract;
    read_contract_head(r, c);
    if (version >= 2)
        c.trading_class = r.text("tradingClass");
    p.position = r.number("position");
    if (version >= 3)
        p.avg_cost = r.number("avgCost");
    return p;
}

// Walks one long flat record in which several fields decide how many others follow. A wrong skip
// count raises no error by itself; it makes later reads take their values from the wrong fields.
// Check each group against the wire layout before changing it. The message has no version field of
// its own, so the order id comes directly after the message id.
Message decode_open_order(FieldReader& r, int v) {
    OpenOrder m;
    // These references point into m, so filling c, o and s fills the message that is returned.
    auto& c = m.contract;
    auto& o = m.order;
    auto& s = m.state;
    m.order_id = r.int32("orderId");
    // The id is stored twice so that an Order taken out of the message on its own still knows its
    // id.
    o.order_id = m.order_id;
    read_contract_head(r, c);
    c.trading_class = r.text("tradingClass");

    o.action = r.text("action");
    o.total_quantity = r.number("totalQuantity");
    o.order_type = r.text("orderType");
    o.lmt_price = r.opt_number("lmtPrice");
    o.aux_price = r.opt_number("auxPrice");
    o.tif = r.text("tif");
    o.oca_group = r.text("ocaGroup");
    o.account = r.text("account");
    o.open_close = r.text("openClose");
    o.origin = r.int32("origin");
    o.order_ref = r.text("orderRef");
    o.client_id = r.int32("clientId");
    o.perm_id = r.integer("permId");
    o.outside_rth = r.boolean("outsideRth");
    o.hidden = r.boolean("hidden");
    r.opt_number("discretionaryAmt");
    o.good_after_time = r.text("goodAfterTime");
    r.skip();  // sharesAllocation
    r.skip(4); // faGroup, faMethod, faPercentage, faProfile
    r.skip();  // modelCode
    o.good_till_date = r.text("goodTillDate");
    r.skip(3); // rule80A, percentOffset, settlingFirm
    r.skip(3); // shortSaleSlot, designatedLocation, exemptCode
    r.skip(6); // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower/Upper
    r.skip(5); // displaySize, blockOrder, sweepToFill, allOrNone, minQty
    r.skip(4); // ocaType, eTradeOnly, firmQuoteOnly, nbboPriceCap
    o.parent_id = r.int32("parentId");
    r.skip(3); // triggerMethod, volatility, volatilityType
    // Only whether this text is empty matters, but the answer is needed one field later:
    // deltaNeutralAuxPrice is on the wire either way, and the eight extra fields come after it.
    bool delta_neutral = !r.view("deltaNeutralOrderType").empty();
    r.skip(); // deltaNeutralAuxPrice
    if (delta_neutral)
        r.skip(8);
    r.skip(2); // continuousUpdate, referencePriceType
    o.trail_stop_price = r.opt_number("trailStopPrice");
    o.trailing_percent = r.opt_number("trailingPercent");
    r.skip(2); // basisPoints, basisPointsType
    c.combo_legs_description = r.text("comboLegsDescription");
    int legs = read_count(r, "comboLegs.count");
    // Each leg takes eight fields, so a count of 2 moves the reader 16 fields on. The r.ok() test
    // stops the loop at the first failure instead of running through the remaining count.
    for (int i = 0; i < legs && r.ok(); ++i)
        r.skip(8);
    int order_legs = read_count(r, "orderComboLegs.count");
    // These entries are a single field each, unlike the eight-field legs above, and they have a
    // count of their own.
    for (int i = 0; i < order_legs && r.ok(); ++i)
        r.skip();
    int routing = read_count(r, "smartComboRoutingParams.count");
    // Each routing parameter is a tag and a value, hence two fields per entry.
    for (int i = 0; i < routing && r.ok(); ++i)
        r.skip(2);
    r.skip(2); // scaleInitLevelSize, scaleSubsLevelSize
    auto scale_increment = r.opt_number("scalePriceIncrement");
    // The seven further scale fields are on the wire only when the increment is set and positive.
    // An empty field or 0 means that the next field is already hedgeType.
    if (scale_increment && *scale_increment > 0)
        r.skip(7);
    // hedgeParam is sent only after a non-empty hedge type. Skipping it unconditionally would
    // swallow the first of the next four fields.
    if (!r.view("hedgeType").empty())
        r.skip(); // hedgeParam
    r.skip(4);    // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    // The flag is on the wire in every case; the three contract fields follow only when it is
    // true.
    if (r.boolean("deltaNeutralContract.present"))
        r.skip(3);
    o.algo_strategy = r.text("algoStrategy");
    // With no strategy there is not even a parameter count on the wire, so the count has to be
    // read inside this branch. encode_place_order writes the group by the same rule.
    if (!o.algo_strategy.empty()) {
        int params = read_count(r, "algoParams.count");
        for (int i = 0; i < params && r.ok(); ++i) {
            TagValue tv;
            tv.tag = r.text("algoParams.tag");
            tv.value = r.text("algoParams.value");
            o.algo_params.push_back(std::move(tv));
        }
    }
    r.skip(); // solicited
    o.what_if = r.boolean("whatIf");

    // The order state sits in the middle of the record. It must be read before the conditions
    // count, because the early return below gives up everything after that point.
    s.status = r.text("status");
    s.init_margin_before = r.opt_number("initMarginBefore");
    s.maint_margin_before = r.opt_number("maintMarginBefore");
    s.equity_with_loan_before = r.opt_number("equityWithLoanBefore");
    s.init_margin_change = r.opt_number("initMarginChange");
    s.maint_margin_change = r.opt_number("maintMarginChange");
    s.equity_with_loan_change = r.opt_number("equityWithLoanChange");
    s.init_margin_after = r.opt_number("initMarginAfter");
    s.maint_margin_after = r.opt_number("maintMarginAfter");
    s.equity_with_loan_after = r.opt_number("equityWithLoanAfter");
    s.commission = r.opt_number("commission");
    s.min_commission = r.opt_number("minCommission");
    s.max_commission = r.opt_number("maxCommission");
    s.commission_currency = r.text("commissionCurrency");
    s.warning_text = r.text("warningText");

    r.skip(2); // randomizeSize, randomizePrice
    // Depends on the order type read near the top of the message: this type inserts five more
    // fields before the conditions count.
    if (o.order_type == "PEG BENCH")
        r.skip(5);
    // A bad count comes back as 0, so decoding runs on past the early return, but the reader stays
    // failed and decode_message rejects the message at the end.
    int conditions = read_count(r, "conditions.count");
    if (conditions > 0) {
        // Condition bodies are type-specific and we never use them; everything we need has
        // been read, so stop here rather than guess their layout.
        m.conditions_skipped = true;
        // On this path cash_qty stays unset and trail_stop_price keeps the value from its first
        // field. decode_message still checks the reader, so a failure before this point is not
        // hidden by the early return.
        return m;
    }
    r.skip(); // adjustedOrderType
    r.skip(); // triggerPrice
    // The second trail stop field replaces the first one even when it is empty: 95.5 earlier and
    // an empty field here leave trail_stop_price unset.
    if (auto trail = r.opt_number("trailStopPrice(adjusted)"))
        o.trail_stop_price = trail;
    else
        o.trail_stop_price.reset();
    r.skip(5); // lmtPriceOffset, adjustedStopPrice, adjustedStopLimitPrice,
               // adjustedTrailingAmount, adjustableTrailingUnit
    r.skip(3); // softDollarTier name, value, displayName
    o.cash_qty = r.opt_number("cashQty");
    r.skip(4); // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice,
               // usePriceMgmtAlgo
    r.skip(3); // duration, postToAts, autoCancelParent
    // Lower versions end the message before these fields, so skipping them without the gate would
    // run past the end and fail a good message.
    if (v >= 170)
        r.skip(5); // minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole/Half
    return m;
}

// Below server version 131 a message version comes before the order id. Without the skip that
// version would be taken for the order id, and each later field would be read one place too early.
Message decode_order_status(FieldReader& r, int v) {
    if (v < 131)
        r.skip(); // version
    OrderStatus s;
    s.order_id = r.int32("orderId");
    s.status = r.text("status");
    s.filled = r.number("filled");
    s.remaining = r.number("remaining");
    s.avg_fill_price = r.number("avgFillPrice");
    s.perm_id = r.integer("permId");
    s.parent_id = r.int32("parentId");
    s.last_fill_price = r.number("lastFillPrice");
    s.client_id = r.int32("clientId");
    s.why_held = r.text("whyHeld");
    s.mkt_cap_price = r.number("mktCapPrice");
    return s;
}

// The value stays text, as sent, so whoever needs a number for a given tag has to parse it.
Message decode_account_summary(FieldReader& r) {
    r.skip(); // version
    AccountSummary a;
    a.req_id = r.int32("reqId");
    a.account = r.text("account");
    a.tag = r.text("tag");
    a.value = r.text("value");
    a.currency = r.text("currency");
    return a;
}

// There is no message version to skip; the server version alone decides the length. At 128 only
// the daily figure is read, at 129 to 134 the unrealized one is added, and from 135 all three. A
// figure that was not sent stays nullopt, which keeps it distinct from a real 0.
Message decode_pnl(FieldReader& r, int v) {
    Pnl p;
    p.req_id = r.int32("reqId");
    p.daily_pnl = r.opt_number("dailyPnL");
    if (v >= 129)
        p.unrealized_pnl = r.opt_number("unrealizedPnL");
    if (v >= 135)
        p.realized_pnl = r.opt_number("realizedPnL");
    return p;
}

// Two repeat groups are nested here: each contract carries its own count of derivative types, and
// the fields gated at 176 come after that inner list, once per contract.
Message decode_symbol_samples(FieldReader& r, int v) {
    SymbolSamples m;
    m.req_id = r.int32("reqId");
    int count = read_count(r, "count");
    for (int i = 0; i < count && r.ok(); ++i) {
        ContractDescription d;
        d.contract.con_id = r.integer("conId");
        d.contract.symbol = r.text("symbol");
        d.contract.sec_type = r.text("secType");
        d.contract.primary_exchange = r.text("primaryExch");
        d.contract.currency = r.text("currency");
        int types = read_count(r, "derivativeSecTypes.count");
        // The inner loop tests r.ok() too, so a failure in one type ends both loops.
        for (int j = 0; j < types && r.ok(); ++j)
            d.derivative_sec_types.push_back(r.text("derivativeSecType"));
        if (v >= 176) {
            d.contract.description = r.text("description");
            d.contract.issuer_id = r.text("issuerId");
        }
        // A description cut short by a failed read is still appended, but it never reaches the
        // caller, since decode_message returns an error instead of m. Moving from d is fine
        // because each pass builds a new one.
        m.descriptions.push_back(std::move(d));
    }
    return m;
}

// The contract fields are mixed with the details and conId comes only after tradingClass, so
// read_contract_head doesn't fit here. Several gates shift the layout. At version 163 the message
// version, mdSizeMultiplier and sizeMinTick are skipped; at 176 none of them is there and the
// three size fields are read instead; 182 and 186 each add more.
Message decode_contract_data(FieldReader& r, int v) {
    if (v < 164)
        r.skip(); // version
    ContractData m;
    m.req_id = r.int32("reqId");
    auto& d = m.details;
    auto& c = d.contract;
    c.symbol = r.text("symbol");
    c.sec_type = r.text("secType");
    c.last_trade_date_or_contract_month = r.text("lastTradeDateOrContractMonth");
    // The field sits between two older ones and not at the end. If it were left unread at 182 or
    // later, the strike would be parsed from the date text.
    if (v >= 182)
        d.last_trade_date = r.text("lastTradeDate");
    c.strike = r.opt_number("strike");
    c.right = r.text("right");
    c.exchange = r.text("exchange");
    c.currency = r.text("currency");
    c.local_symbol = r.text("localSymbol");
    d.market_name = r.text("marketName");
    c.trading_class = r.text("tradingClass");
    c.con_id = r.integer("conId");
    d.min_tick = r.number("minTick");
    // The same bound as for the message version at the top: both fields are gone from 164 on, so
    // the two tests have to stay in step.
    if (v < 164)
        r.skip(); // mdSizeMultiplier
    c.multiplier = r.text("multiplier");
    d.order_types = r.text("orderTypes");
    d.valid_exchanges = r.text("validExchanges");
    d.price_magnifier = r.int32("priceMagnifier");
    d.under_con_id = r.int32("underConId");
    d.long_name = r.text("longName");
    c.primary_exchange = r.text("primaryExch");
    d.contract_month = r.text("contractMonth");
    d.industry = r.text("industry");
    d.category = r.text("category");
    d.subcategory = r.text("subcategory");
    d.time_zone_id = r.text("timeZoneId");
    d.trading_hours = r.text("tradingHours");
    d.liquid_hours = r.text("liquidHours");
    d.ev_rule = r.text("evRule");
    d.ev_multiplier = r.number("evMultiplier");
    int ids = read_count(r, "secIdList.count");
    // Each entry is a tag followed by its value, and a count of 0 leaves the list empty with
    // aggGroup as the next field.
    for (int i = 0; i < ids && r.ok(); ++i) {
        TagValue tv;
        tv.tag = r.text("secIdList.tag");
        tv.value = r.text("secIdList.value");
        d.sec_id_list.push_back(std::move(tv));
    }
    d.agg_group = r.int32("aggGroup");
    d.under_symbol = r.text("underSymbol");
    d.under_sec_type = r.text("underSecType");
    d.market_rule_ids = r.text("marketRuleIds");
    d.real_expiration_date = r.text("realExpirationDate");
    d.stock_type = r.text("stockType");
    // An exact match, not a range: below 163 there is no size field here, and from 164 on the
    // three fields read below take its place.
    if (v == 163)
        r.skip(); // sizeMinTick
    if (v >= 164) {
        d.min_size = r.opt_number("minSize");
        d.size_increment = r.opt_number("sizeIncrement");
        d.suggested_size_increment = r.opt_number("suggestedSizeIncrement");
    }
    // Comes after the size fields, so it relies on the 164 gate above having consumed exactly
    // three of them.
    if (v >= 186) {
        int reasons = read_count(r, "ineligibilityReasons.count");
        for (int i = 0; i < reasons && r.ok(); ++i) {
            TagValue tv;
            tv.tag = r.text("ineligibilityReason.id");
            tv.value = r.text("ineligibilityReason.description");
            d.ineligibility_reasons.push_back(std::move(tv));
        }
    }
    return m;
}

// Like POSITION, this goes by the version inside the message. Version 1 leaves size unset and
// attributes at 0; version 2 adds the size and version 3 the attribute mask.
Message decode_tick_price(FieldReader& r) {
    int version = r.int32("version");
    TickPrice t;
    t.ticker_id = r.int32("tickerId");
    t.tick_type = r.int32("tickType");
    t.price = r.number("price");
    if (version >= 2)
        t.size = r.opt_number("size");
    if (version >= 3)
        t.attributes = r.int32("attrMask");
    return t;
}

// The size is optional, so an empty field stays distinct from a size of 0.
Message decode_tick_size(FieldReader& r) {
    r.skip(); // version
    TickSize t;
    t.ticker_id = r.int32("tickerId");
    t.tick_type = r.int32("tickType");
    t.size = r.opt_number("size");
    return t;
}

Message decode_tick_generic(FieldReader& r) {
    r.skip(); // version
    TickGeneric t;
    t.ticker_id = r.int32("tickerId");
    t.tick_type = r.int32("tickType");
    t.value = r.number("value");
    return t;
}

// The value is kept as text because its meaning depends on the tick type; the reader of the
// message converts it.
Message decode_tick_string(FieldReader& r) {
    r.skip(); // version
    TickString t;
    t.ticker_id = r.int32("tickerId");
    t.tick_type = r.int32("tickType");
    t.value = r.text("value");
    return t;
}

Message decode_market_data_type(FieldReader& r) {
    r.skip(); // version
    MarketDataType m;
    m.req_id = r.int32("reqId");
    m.market_data_type = r.int32("marketDataType");
    return m;
}

// Unlike the other tick messages this one has no version field, so the ticker id is read straight
// away. Adding a skip for symmetry would shift every field.
Message decode_tick_req_params(FieldReader& r) {
    TickReqParams t;
    t.ticker_id = r.int32("tickerId");
    t.min_tick = r.number("minTick");
    t.bbo_exchange = r.text("bboExchange");
    t.snapshot_permissions = r.int32("snapshotPermissions");
    return t;
}

// There is no message version here either: reqId comes first, then the order id and the shared
// contract head. The contract and the execution each have an exchange, and they go to separate
// members.
Message decode_execution_data(FieldReader& r, int v) {
    ExecutionData m;
    m.req_id = r.int32("reqId");
    m.order_id = r.int32("orderId");
    read_contract_head(r, m.contract);
    m.contract.trading_class = r.text("tradingClass");
    auto& e = m.execution;
    e.exec_id = r.text("execId");
    e.time = r.text("time");
    e.account = r.text("acctNumber");
    e.exchange = r.text("exchange");
    e.side = r.text("side");
    e.shares = r.number("shares");
    e.price = r.number("price");
    e.perm_id = r.integer("permId");
    e.client_id = r.int32("clientId");
    e.liquidation = r.int32("liquidation");
    e.cum_qty = r.number("cumQty");
    e.avg_price = r.number("avgPrice");
    e.order_ref = r.text("orderRef");
    e.ev_rule = r.text("evRule");
    e.ev_multiplier = r.opt_number("evMultiplier");
    e.model_code = r.text("modelCode");
    e.last_liquidity = r.int32("lastLiquidity");
    if (v >= 178)
        r.skip(); // pendingPriceRevision
    return m;
}

// Supplies the names for the error texts of decode_message. Its cases match the ids handled there,
// so a new decoder needs an entry in both switches; without one its errors would just say
// "message".
const char* message_name(int id) {
    switch (id) {
    case in::kTickPrice:
        return "TICK_PRICE";
    case in::kTickSize:
        return "TICK_SIZE";
    case in::kExecutionData:
        return "EXECUTION_DATA";
    case in::kTickGeneric:
        return "TICK_GENERIC";
    case in::kTickString:
        return "TICK_STRING";
    case in::kExecutionDataEnd:
        return "EXECUTION_DATA_END";
    case in::kMarketDataType:
        return "MARKET_DATA_TYPE";
    case in::kTickReqParams:
        return "TICK_REQ_PARAMS";
    case in::kOrderStatus:
        return "ORDER_STATUS";
    case in::kErrMsg:
        return "ERR_MSG";
    case in::kOpenOrder:
        return "OPEN_ORDER";
    case in::kNextValidId:
        return "NEXT_VALID_ID";
    case in::kContractData:
        return "CONTRACT_DATA";
    case in::kManagedAccts:
        return "MANAGED_ACCTS";
    case in::kCurrentTime:
        return "CURRENT_TIME";
    case in::kContractDataEnd:
        return "CONTRACT_DATA_END";
    case in::kOpenOrderEnd:
        return "OPEN_ORDER_END";
    case in::kPosition:
        return "POSITION";
    case in::kPositionEnd:
        return "POSITION_END";
    case in::kAccountSummary:
        return "ACCOUNT_SUMMARY";
    case in::kAccountSummaryEnd:
        return "ACCOUNT_SUMMARY_END";
    case in::kSymbolSamples:
        return "SYMBOL_SAMPLES";
    case in::kPnl:
        return "PNL";
    default:
        return "message";
    }
}

} // namespace

// Looks only at the text before the first NUL, or at the whole payload if there is none. The
// accepted range is the same as in decode_message, so an id refused there gives nullopt here, and
// a known id here says nothing about whether the rest will decode.
std::optional<int> peek_message_id(std::string_view payload) {
    auto end = payload.find('\0');
    auto id = parse_integer(payload.substr(0, end));
    if (!id || *id < 0 || *id > 100000)
        return std::nullopt;
    return static_cast<int>(*id);
}

// Reads the id through the same reader that the decoders get, which leaves it on the field after
// the id, where each of them starts. The decoders don't report failures themselves; the single
// check after the switch does that for all of them. Fields left over after a decoder has finished
// are not an error, so a longer message still decodes.
Result<Message> decode_message(std::string_view payload, int v) {
    FieldReader r(payload);
    auto id_text = r.view("msgId");
    // Only one read has been made so far, so a failure here means that there was no first field at
    // all.
    if (!r.ok())
        return Err(std::string("empty message"));
    auto id = parse_integer(id_text);
    // The upper limit also makes the later casts to int lossless, since parse_integer yields a
    // wider type.
    if (!id || *id < 0 || *id > 100000)
        return Err(fmt::format("bad message id '{}'", id_text));
    // Starting from Unhandled means the default case can return m as it is, with the id filled in.
    Message m = Unhandled{static_cast<int>(*id)};
    switch (*id) {
    case in::kNextValidId:
        m = decode_next_valid_id(r);
        break;
    case in::kManagedAccts:
        m = decode_managed_accts(r);
        break;
    case in::kErrMsg:
        m = decode_err_msg(r, v);
        break;
    case in::kPosition:
        m = decode_position(r);
        break;
    case in::kPositionEnd:
        m = PositionEnd{};
        break;
    case in::kOpenOrder:
        m = decode_open_order(r, v);
        break;
    case in::kOrderStatus:
        m = decode_order_status(r, v);
        break;
    case in::kOpenOrderEnd:
        m = OpenOrderEnd{};
        break;
    case in::kAccountSummary:
        m = decode_account_summary(r);
        break;
    case in::kAccountSummaryEnd:
        // Passes over the message version that comes before the request id; without this the
        // version would be reported as the id.
        r.skip();
        m = AccountSummaryEnd{r.int32("reqId")};
        break;
    case in::kPnl:
        m = decode_pnl(r, v);
        break;
    case in::kSymbolSamples:
        m = decode_symbol_samples(r, v);
        break;
    case in::kContractData:
        m = decode_contract_data(r, v);
        break;
    case in::kContractDataEnd:
        r.skip();
        m = ContractDataEnd{r.int32("reqId")};
        break;
    case in::kCurrentTime:
        r.skip();
        m = CurrentTime{r.integer("time")};
        break;
    case in::kTickPrice:
        m = decode_tick_price(r);
        break;
    case in::kTickSize:
        m = decode_tick_size(r);
        break;
    case in::kTickGeneric:
        m = decode_tick_generic(r);
        break;
    case in::kTickString:
        m = decode_tick_string(r);
        break;
    case in::kMarketDataType:
        m = decode_market_data_type(r);
        break;
    case in::kTickReqParams:
        m = decode_tick_req_params(r);
        break;
    case in::kExecutionData:
        m = decode_execution_data(r, v);
        break;
    case in::kExecutionDataEnd:
        r.skip();
        m = ExecutionDataEnd{r.int32("reqId")};
        break;
    default:
        // Returns before the reader check because no field after the id has been read.
        return m;
    }
    // The decoder may have filled m partly from a failed reader, so m must not be returned before
    // this test. The text starts with the name and id, for example "PNL (94): " and then the
    // reader's own error.
    if (!r.ok())
        return Err(fmt::format("{} ({}): {}", message_name(static_cast<int>(*id)), *id, r.error()));
    return m;
}

} // namespace brisklot::tws
