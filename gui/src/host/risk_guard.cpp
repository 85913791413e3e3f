// Reading the limits and the figures they are held against, and the one gate every order passes.
#include "risk_guard.hpp"

#include "journal/risk_ledger.hpp"
#include "order_latency.hpp"
#include "pnl_feed.hpp"
#include "session.hpp"
#include "util/debug_log.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cmath>

namespace brisklot {

namespace {

// Writes one bare object with no key of its own, so the caller writes the key first; the limits in
// force and the pending set both go through here and keep the same shape.
void write_limits(JsonWriter& out, const RiskLimits& limits) {
    out.begin_object();
    out.field("max_daily_loss", limits.max_daily_loss);
    out.field("max_order_shares", limits.max_order_shares);
    out.field("max_order_notional", limits.max_order_notional);
    out.field("max_position_shares", limits.max_position_shares);
    out.end_object();
}

// Zero, negative and NaN prices all become none, since NaN > 0 is false too; guard_order relies on
// this to fall through to its next price.
std::optional<double> positive(std::optional<double> value) {
    return value && *value > 0 ? value : std::nullopt;
}

// The New York day of a file's last change; none when it cannot be read.
std::optional<std::string> written_day(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    // The file clock's epoch differs between platforms, so the time is moved to the system clock
    // before its milliseconds are read as a New York day.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return new_york_day(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The limits in force today for what the file asks: decided at the day's first reading and
// whenever the file's limits change, and recorded in the ledger so that a restart keeps them.
// `settled_now`: the file's limits just changed because a set asked for in Settings on an
// earlier day took effect, which is no change by hand.
RiskLimits in_force_today(HostState& host, const RiskLimits& asked, const std::string& today,
                          bool settled_now) {
    std::optional<RiskLimits> held_today;
    {
        auto memory = host.risk_memory.lock();
        // Both must match: a new day or an edited limit set is decided afresh below. An `asked`
        // that was reset equals no set, which forces that decision too.
        if (memory->day == today && memory->asked == asked)
            return memory->in_force;
        if (memory->day == today)
            held_today = memory->in_force;
    }
    auto db = orders_db_path();
    RiskRecord record;
    if (db) {
        if (auto read = read_risk_record(*db, today))
            record = std::move(read).value();
        else
            log("[risk] the risk ledger cannot be read: {}", read.error());
    }
    // The ledger's record of today comes first; the set held in memory only fills in when the
    // ledger has none or could not be read.
    if (!record.today)
        record.today = held_today;
    bool changed_today = false;
    if (!settled_now && record.asked && *record.asked != asked) {
        // A different set already recorded today means the file changed today. If the record is
        // from an earlier day, the file's last write decides, so an edit made yesterday while the
        // host was down is no change of today. A write time that cannot be read counts as today.
        if (record.asked_day == today)
            changed_today = true;
        else if (auto file = config_file_path())
            changed_today = written_day(*file).value_or(today) == today;
    }
    RiskLimits in_force = limits_in_force(asked, record.today, record.before, changed_today);
    if (in_force != asked)
        log("[risk] limits loosened in config.toml today take effect on the next New York day");
    // `asked` is stored beside the set in force because the next decision compares the file with
    // it. A failed write is only logged: the memory below still holds the set until the host
    // stops.
    if (db) {
        if (auto written = write_risk_day(*db, today, in_force, asked); !written)
            log("[risk] the risk ledger cannot be written: {}", written.error());
    }
    auto memory = host.risk_memory.lock();
    // Latches belong to one day, so they go before the new day is stamped on the memory; otherwise
    // yesterday's lock-out would count as today's.
    if (memory->day != today)
        memory->latched.clear();
    memory->day = today;
    memory->asked = asked;
    memory->in_force = in_force;
    return in_force;
}

// Whether the account's loss limit has been reached today; `reached_now` latches it, in
// memory and in the ledger, so that neither a recovery nor a restart reopens trading.
bool loss_latched_today(HostState& host, const std::string& account, const std::string& today,
                        bool reached_now, std::int64_t now_ms) {
    {
        auto memory = host.risk_memory.lock();
        if (memory->day == today) {
            auto known = memory->latched.find(account);
            // A latch that is set answers at once, whatever the P&L is now. A known false answers
            // only while the limit is not reached; false with `reached_now` goes on to be latched
            // below.
            if (known != memory->latched.end() && (known->second || !reached_now))
                return known->second;
        }
    }
    bool latched = false;
    auto db = orders_db_path();
    if (db) {
        if (auto read = loss_latched(*db, today, account))
            latched = *read;
        else
            log("[risk] the risk ledger cannot be read: {}", read.error());
    }
    if (reached_now && !latched) {
        latched = true;
        log("[risk] daily loss limit reached for {}: only reductions until the next New York day",
            account);
        if (db) {
            if (auto written = latch_loss(*db, today, account, now_ms); !written)
                log("[risk] the lock-out could not be written to the ledger: {}", written.error());
        }
    }
    auto memory = host.risk_memory.lock();
    // Without the reset of `asked`, in_force_today would find today's date beside an unchanged set
    // and return yesterday's limits as today's.
    if (memory->day != today) {
        memory->latched.clear();
        memory->day = today;
        memory->asked.reset(); // the limits of the new day are decided at their next reading
    }
    // False is remembered as well, so the ledger is not read again for this account until the
    // limit is reached or the day changes.
    memory->latched[account] = latched;
    return latched;
}

// The day's P&L and the lock-out of the current account, for the limits in force.
struct LossPicture {
    std::optional<std::string> account;
    DayPnl pnl;
    bool latched = false;
};

LossPicture loss_picture(HostState& host, const RiskLimits& limits, std::int64_t now_ms) {
    LossPicture p;
    {
        // The state is locked just long enough to read the account, and let go before the P&L and
        // the latch take locks of their own.
        auto state = host.state.lock();
        p.account = current_account_id(*state);
    }
    if (!p.account)
        return p;
    p.pnl = day_pnl_of(host, *p.account);
    // The latch is looked up and set only while a daily loss limit is in force; without one
    // `latched` stays false, even if the account was locked out earlier today.
    if (auto today = new_york_day(now_ms); today && limits.max_daily_loss)
        p.latched = loss_latched_today(host, *p.account, *today,
                                       loss_limit_reached(limits, p.pnl.value), now_ms);
    return p;
}

} // namespace

// The journal started in session.cpp opens the same file by the same name, so the two paths must
// change together.
std::optional<std::filesystem::path> orders_db_path() {
    auto config = config_file_path();
    if (!config)
        return std::nullopt;
    return config->parent_path() / "orders.db";
}

DayPnl day_pnl_of(HostState& host, const std::string& account_id) {
    auto figures = current_pnl_figures(host, account_id);
    if (!figures)
        return {};
    // One position without a price makes the whole sum unknown, not just its share. With all
    // priced, -300 realized and +120 unrealized give -180.
    if (!figures->total_unrealized)
        return DayPnl{std::nullopt, figures->unpriced};
    return DayPnl{figures->fifo->total_realized + *figures->total_unrealized, std::nullopt};
}

RiskSettings current_risk(HostState& host, std::int64_t now_ms) {
    auto today = new_york_day(now_ms);
    RiskSettings file;
    bool settled_now = false;
    {
        // The config stays locked through the settling and the file write, so two callers cannot
        // both settle the same pending set. It is released before in_force_today takes the risk
        // memory.
        auto config = host.config.lock();
        if (!*config)
            return {};
        RiskSettings& kept = (*config)->risk;
        if (today) {
            RiskSettings settled = settle_risk(kept, *today);
            if (settled != kept) {
                Config next = **config;
                next.risk = settled;
                // The write compares the old config with the new one, so `kept`, which lives
                // inside the old one, may change only afterwards. It changes even when the write
                // fails, so the settled set applies in this process anyway.
                auto written = write_config_change(**config, next);
                kept = settled;
                settled_now = true;
                if (!written)
                    log("[risk] pending limits took effect but could not be saved: {}",
                        written.error());
                else
                    log("[risk] pending limits take effect on {}", *today);
            }
        }
        file = kept;
    }
    if (!today)
        return file;
    RiskSettings shown = file;
    shown.active = in_force_today(host, file.active, *today, settled_now);
    // A file edited by hand has no pending set of its own, so its limits are shown as one: with
    // 500 shares asked and 100 still in force, `active` says 100 and `pending` 500. A set already
    // pending is not overwritten.
    if (shown.active != file.active && !shown.pending) {
        shown.pending = file.active;
        shown.requested_on = *today;
    }
    return shown;
}

Result<GuardedOrder> guard_order(HostState& host, OrderRequest request,
                                 std::optional<CloseSize> close, std::int64_t now_ms) {
    RiskLimits limits = current_risk(host, now_ms).active;
    LossPicture loss;
    if (limits != RiskLimits{})
        loss = loss_picture(host, limits, now_ms);

    GuardedOrder out;
    {
        // State and exposure stay locked from reading the exposure to the reservation, so two
        // orders sent at once cannot both pass on the same free shares.
        auto state = host.state.lock();
        if (!*state)
            return Err(std::string("Not connected"));
        const AppState& s = **state;
        auto book = host.exposure.lock();
        Exposure exposure = book->of(s, request.symbol, now_ms);
        if (close) {
            double left = closable(exposure);
            if (left <= 0)
                return Err(fmt::format("Nothing left to close: {} {} already closing",
                                       limit_text(closing_quantity(exposure)), request.symbol));
            request.side = exposure.shown > 0 ? OrderSide::Sell : OrderSide::Buy;
            // Part closes round up to whole shares, at least 1 and never above what is left: half
            // of 5 is 3, while half of 0.4 left closes the whole 0.4.
            request.quantity =
                close->fraction >= 1
                    ? left
                    : std::min(left, std::max(1.0, std::ceil(left * close->fraction)));
        }
        RiskOrder order;
        order.buy = request.side == OrderSide::Buy;
        order.quantity = request.quantity;
        order.exposure = exposure;
        order.day_pnl = loss.pnl.value;
        order.unpriced = loss.pnl.unpriced;
        order.loss_limit_reached_today = loss.latched;
        // A market order is held against the price it would meet.
        order.price = request.price;
        // A buy takes the ask and a sell the bid, then the last price if that side is missing.
        // With no usable quote the price stays none, and check_order is handed it that way.
        if (!order.price) {
            if (auto quote = s.prices.find(request.symbol); quote != s.prices.end()) {
                auto touch = order.buy ? positive(quote->second.ask) : positive(quote->second.bid);
                order.price = touch ? touch : positive(quote->second.last);
            }
        }
        // A contract of many units (an option: 100) is worth its price that many times.
        for (const auto& instrument : s.instruments) {
            // At 2.50 with a multiplier of 100, one contract is checked as 250. This applies to a
            // given price and a quoted one alike; a missing, non-finite or non-positive multiplier
            // leaves the price as it is.
            if (order.price && instrument.symbol == request.symbol && instrument.multiplier &&
                std::isfinite(*instrument.multiplier) && *instrument.multiplier > 0) {
                *order.price *= *instrument.multiplier;
                break;
            }
        }
        if (auto refused = check_order(limits, order)) {
            log("[risk] refused: {}", *refused);
            return Err(std::move(*refused));
        }
        // Reserved only after the check, so a refused order holds no shares. The token is what
        // settle_order later uses to release or bind them.
        out.token = book->reserve(request.symbol, order.buy, request.quantity, now_ms);
    }
    out.request = std::move(request);
    return out;
}

void settle_order(HostState& host, const GuardedOrder& order, const std::string* reply,
                  bool refused, std::int64_t now_ms) {
    // State before exposure, the same order as in guard_order; taking them the other way round
    // could deadlock the two.
    auto state = host.state.lock();
    auto book = host.exposure.lock();
    if (refused) {
        book->release(order.token);
        return;
    }
    // Without a reply, a state or an order id in the reply, nothing is touched and the shares stay
    // reserved.
    if (reply && *state) {
        if (auto id = order_id_from_reply(*reply))
            book->bind(order.token, *id, **state, now_ms);
    }
}

bool has_limits(HostState& host) {
    // This is more than a read: current_risk may settle a pending set, write the config and record
    // the day in the ledger.
    RiskSettings risk = current_risk(host, system_now_millis());
    return risk.active != RiskLimits{} || risk.pending;
}

std::string risk_status_payload(HostState& host, std::int64_t now_ms) {
    RiskSettings risk = current_risk(host, now_ms);
    auto today = new_york_day(now_ms);
    // Asked for even when no limit is set, unlike in guard_order, so the day's P&L is still shown.
    // It can also latch the loss limit before any order is sent.
    LossPicture p = loss_picture(host, risk.active, now_ms);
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
    out.field("day_pnl", p.pnl.value);
    out.key("unpriced");
    out.begin_array();
    if (p.pnl.unpriced)
        out.value(*p.pnl.unpriced);
    out.end_array();
    out.field("loss_reached", p.latched);
    out.end_object();
    return text;
}

std::string position_closing_payload(HostState& host, std::int64_t now_ms) {
    std::optional<std::string> account;
    std::map<std::string, double> closing;
    {
        auto state = host.state.lock();
        account = current_account_id(*state);
        // The exposure is locked inside the state's lock, and both are free again before the text
        // is built. The map is sorted by symbol, so equal amounts give equal text, which
        // emit_position_closing compares.
        if (*state)
            closing = host.exposure.lock()->closing(**state, now_ms);
    }
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("account", account);
    out.key("symbols");
    out.begin_object();
    for (const auto& [symbol, quantity] : closing)
        out.field(symbol, quantity);
    out.end_object();
    out.end_object();
    return text;
}

void emit_position_closing(HostState& host, EventSink& events) {
    // One at a time, so that an older picture never leaves after a newer one.
    auto shown = host.closing_shown.lock();
    std::string now = position_closing_payload(host, system_now_millis());
    if (now == *shown)
        return;
    *shown = now;
    // The text was copied into `shown` first, since it is moved away here. `closing_shown` is
    // still held and was taken before state and exposure, so a caller must hold neither of those.
    events.emit(kPositionClosingEvent, std::move(now));
}

} // namespace brisklot
