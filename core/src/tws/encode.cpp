// Encoders of the client -> server requests, server version 176 layouts. Unset values go out as
// empty fields, as a gateway expects from a current client.
#include "messages.hpp"

namespace brisklot::tws {

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

namespace {

FieldWriter& add_con_id(FieldWriter& w, long long con_id) {
    return con_id ? w.add(con_id) : w.empty();
}

} // namespace

Fields encode_start_api(int client_id, std::string_view optional_capabilities) {
    return FieldWriter()
        .add(out::kStartApi)
        .add(2)
        .add(client_id)
        .add(optional_capabilities)
        .take();
}

Fields encode_req_managed_accts() {
    return FieldWriter().add(out::kReqManagedAccts).add(1).take();
}
Fields encode_req_positions() {
    return FieldWriter().add(out::kReqPositions).add(1).take();
}
Fields encode_cancel_positions() {
    return FieldWriter().add(out::kCancelPositions).add(1).take();
}
Fields encode_req_open_orders() {
    return FieldWriter().add(out::kReqOpenOrders).add(1).take();
}
Fields encode_req_all_open_orders() {
    return FieldWriter().add(out::kReqAllOpenOrders).add(1).take();
}
Fields encode_req_current_time() {
    return FieldWriter().add(out::kReqCurrentTime).add(1).take();
}

Fields encode_req_account_summary(int req_id, std::string_view group, std::string_view tags) {
    return FieldWriter()
        .add(out::kReqAccountSummary)
        .add(1)
        .add(req_id)
        .add(group)
        .add(tags)
        .take();
}

Fields encode_cancel_account_summary(int req_id) {
    return FieldWriter().add(out::kCancelAccountSummary).add(1).add(req_id).take();
}

Fields encode_req_pnl(int req_id, std::string_view account, std::string_view model_code) {
    return FieldWriter().add(out::kReqPnl).add(req_id).add(account).add(model_code).take();
}

Fields encode_req_matching_symbols(int req_id, std::string_view pattern) {
    return FieldWriter().add(out::kReqMatchingSymbols).add(req_id).add(pattern).take();
}

Fields encode_req_contract_data(int req_id, const Contract& c) {
    FieldWriter w;
    w.add(out::kReqContractData).add(8).add(req_id);
    add_con_id(w, c.con_id);
    w.add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month).add(c.strike);
    w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primary_exchange).add(c.currency);
    w.add(c.local_symbol).add(c.trading_class).add(c.include_expired);
    w.add(c.sec_id_type).add(c.sec_id).add(c.issuer_id);
    return w.take();
}

Fields encode_cancel_order(int order_id, std::string_view manual_order_cancel_time) {
    return FieldWriter()
        .add(out::kCancelOrder)
        .add(1)
        .add(order_id)
        .add(manual_order_cancel_time)
        .take();
}

Fields encode_place_order(int order_id, const Contract& c, const Order& o) {
    FieldWriter w;
    w.add(out::kPlaceOrder).add(order_id);
    add_con_id(w, c.con_id);
    w.add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month).add(c.strike);
    w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primary_exchange).add(c.currency);
    w.add(c.local_symbol).add(c.trading_class).add(c.sec_id_type).add(c.sec_id);

    w.add(o.action).add(o.total_quantity).add(o.order_type).add(o.lmt_price).add(o.aux_price);
    w.add(o.tif).add(o.oca_group).add(o.account).add(o.open_close).add(o.origin);
    w.add(o.order_ref).add(o.transmit).add(o.parent_id);
    w.empty(3); // blockOrder, sweepToFill, displaySize
    w.empty();  // triggerMethod
    w.add(o.outside_rth).add(o.hidden);
    // Combo legs would follow here for secType BAG; we never send combos.
    w.empty(); // sharesAllocation (deprecated)
    w.empty(); // discretionaryAmt
    w.add(o.good_after_time).add(o.good_till_date);
    w.empty(4); // faGroup, faMethod, faPercentage, faProfile
    w.empty();  // modelCode
    w.empty(3); // shortSaleSlot, designatedLocation, exemptCode
    w.empty();  // ocaType
    w.empty(2); // rule80A, settlingFirm
    w.empty(3); // allOrNone, minQty, percentOffset
    w.empty(3); // eTradeOnly, firmQuoteOnly, nbboPriceCap (deprecated)
    w.empty(6); // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower/Upper
    w.empty();  // overridePercentageConstraints
    w.empty(2); // volatility, volatilityType
    w.empty(2); // deltaNeutralOrderType (empty: no delta-neutral block), deltaNeutralAuxPrice
    w.empty(2); // continuousUpdate, referencePriceType
    w.add(o.trail_stop_price).add(o.trailing_percent);
    w.empty(3);   // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement (no scale block)
    w.empty(3);   // scaleTable, activeStartTime, activeStopTime
    w.empty();    // hedgeType (empty: no hedgeParam)
    w.empty(4);   // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    w.add(false); // deltaNeutralContract present
    w.add(o.algo_strategy);
    if (!o.algo_strategy.empty()) {
        w.add(static_cast<int>(o.algo_params.size()));
        for (const auto& p : o.algo_params)
            w.add(p.tag).add(p.value);
    }
    w.empty(); // algoId
    w.add(o.what_if ? std::optional<bool>(true) : std::nullopt);
    w.empty();  // orderMiscOptions
    w.empty(3); // solicited, randomizeSize, randomizePrice
    w.add(0);   // conditions.count
    w.empty(7); // adjustedOrderType, triggerPrice, lmtPriceOffset, adjustedStopPrice,
                // adjustedStopLimitPrice, adjustedTrailingAmount, adjustableTrailingUnit
    w.empty();  // extOperator
    w.empty(2); // softDollarTier name, value
    w.add(o.cash_qty);
    w.empty(4); // mifid2 decision maker/algo, execution trader/algo
    w.empty(4); // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice,
                // usePriceMgmtAlgo
    w.empty(3); // duration, postToAts, autoCancelParent
    w.empty(2); // advancedErrorOverride, manualOrderTime
    return w.take();
}

Fields encode_req_mkt_data(int ticker_id, const Contract& c, std::string_view generic_ticks,
                           bool snapshot, bool regulatory_snapshot) {
    FieldWriter w;
    w.add(out::kReqMktData).add(11).add(ticker_id);
    w.add(c.con_id); // 0 when unknown: the gateway then goes by symbol
    w.add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month).add(c.strike);
    w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primary_exchange).add(c.currency);
    w.add(c.local_symbol).add(c.trading_class);
    w.add(false); // deltaNeutralContract present
    w.add(generic_ticks).add(snapshot).add(regulatory_snapshot);
    w.empty(); // mktDataOptions
    return w.take();
}

Fields encode_cancel_mkt_data(int ticker_id) {
    return FieldWriter().add(out::kCancelMktData).add(1).add(ticker_id).take();
}

Fields encode_req_market_data_type(int market_data_type) {
    return FieldWriter().add(out::kReqMarketDataType).add(1).add(market_data_type).take();
}

Fields encode_req_executions(int req_id, const ExecutionFilter& f) {
    return FieldWriter()
        .add(out::kReqExecutions)
        .add(3)
        .add(req_id)
        .add(f.client_id)
        .add(f.account)
        .add(f.time)
        .add(f.symbol)
        .add(f.sec_type)
        .add(f.exchange)
        .add(f.side)
        .take();
}

} // namespace brisklot::tws
