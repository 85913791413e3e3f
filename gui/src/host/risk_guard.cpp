// Reading the limits and the figures they are held against.
#include "risk_guard.hpp"

#include "pnl_feed.hpp"
#include "util/debug_log.hpp"
#include "util/json.hpp"

namespace brisklot {

namespace {

void write_limits(JsonWriter& out, const RiskLimits& limits) {
    out.begin_object();
    out.field("max_daily_loss", limits.max_daily_loss);
    out.field("max_order_shares", limits.max_order_shares);
    out.field("max_order_notional", limits.max_order_notional);
    out.field("max_position_shares", limits.max_position_shares);
    out.end_object();
}

// The account the order is for and what the state knows of it.
struct Picture {
    std::optional<std::string> account;
    double position = 0;
    std::optional<double> bid, ask, last;
    std::optional<double> day_pnl;
};

Picture picture_of(HostState& host, const std::string& upper_symbol) {
    Picture p;
    {
        auto state = host.state.lock();
        if (!*state)
            return p;
        const AppState& s = **state;
        p.account = current_account_id(*state);
        for (const auto& position : s.positions) {
            if (position.symbol == upper_symbol) {
                p.position = position.quantity.value_or(0);
                break;
            }
        }
        if (auto quote = s.prices.find(upper_symbol); quote != s.prices.end()) {
            p.bid = quote->second.bid;
            p.ask = quote->second.ask;
            p.last = quote->second.last;
        }
    }
    if (p.account)
        p.day_pnl = day_pnl_of(host, *p.account);
    return p;
}

std::optional<double> positive(std::optional<double> value) {
    return value && *value > 0 ? value : std::nullopt;
}

// The loss limit stays reached for the rest of the New York day once it was: a recovery does
// not reopen trading. Answers whether it is reached for the account today.
bool latch_loss(HostState& host, const std::string& account, const std::string& today,
                bool reached_now) {
    auto days = host.risk_day.lock();
    auto it = days->find(account);
    if (reached_now) {
        (*days)[account] = today;
        return true;
    }
    return it != days->end() && it->second == today;
}

} // namespace

std::optional<double> day_pnl_of(HostState& host, const std::string& account_id) {
    auto figures = current_pnl_figures(host, account_id);
    if (!figures)
        return std::nullopt;
    return figures->fifo->total_realized + figures->total_unrealized;
}

RiskSettings current_risk(HostState& host, std::int64_t now_ms) {
    auto today = new_york_day(now_ms);
    auto config = host.config.lock();
    if (!*config)
        return {};
    RiskSettings& kept = (*config)->risk;
    if (!today)
        return kept;
    RiskSettings settled = settle_risk(kept, *today);
    if (settled != kept) {
        kept = settled;
        if (auto written = write_config_file(**config); !written)
            log("[risk] pending limits took effect but could not be saved: {}", written.error());
        else
            log("[risk] pending limits take effect on {}", *today);
    }
    return kept;
}

std::optional<std::string> check_risk(HostState& host, const OrderRequest& request,
                                      std::int64_t now_ms) {
    RiskLimits limits = current_risk(host, now_ms).active;
    if (limits == RiskLimits{})
        return std::nullopt;
    Picture p = picture_of(host, request.symbol);
    RiskOrder order;
    order.buy = request.side == OrderSide::Buy;
    order.quantity = request.quantity;
    order.position = p.position;
    order.day_pnl = p.day_pnl;
    // A market order is held against the price it would meet.
    order.price = request.price;
    if (!order.price) {
        auto touch = order.buy ? positive(p.ask) : positive(p.bid);
        order.price = touch ? touch : positive(p.last);
    }
    if (p.account) {
        if (auto today = new_york_day(now_ms))
            order.loss_limit_reached_today =
                latch_loss(host, *p.account, *today, loss_limit_reached(limits, p.day_pnl));
    }
    return check_order(limits, order);
}

bool has_limits(HostState& host) {
    auto config = host.config.lock();
    return *config && ((*config)->risk.active != RiskLimits{} || (*config)->risk.pending);
}

std::string risk_status_payload(HostState& host, std::int64_t now_ms) {
    RiskSettings risk = current_risk(host, now_ms);
    auto today = new_york_day(now_ms);
    Picture p = picture_of(host, std::string());
    bool reached = false;
    if (p.account && today)
        reached = latch_loss(host, *p.account, *today, loss_limit_reached(risk.active, p.day_pnl));
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("limits");
    write_limits(out, risk.active);
    out.key("pending");
    if (risk.pending)
        write_limits(out, *risk.pending);
    else
        out.null();
    out.field("requested_on", risk.requested_on);
    out.field("day", today);
    out.field("account", p.account);
    out.field("day_pnl", p.day_pnl);
    out.field("loss_reached", reached);
    out.end_object();
    return text;
}

} // namespace brisklot
