// Decoding of push-channel frames into state updates. Every unreadable piece or body is logged
// (debug only) and skipped; one bad message never costs the other messages of its frame.
#include "push_wire.hpp"

#include "records_wire.hpp"
#include "util/debug_log.hpp"
#include "util/utf8.hpp"
#include "wire_read.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
namespace brisklot::dxtrade {

namespace {

// Builds the push channel's URL and turns its text frames into state updates. A frame goes through
// decode_frame, which cuts it into pieces, keeps the first UUID-like piece as the tracking id and
// reads each remaining message into an envelope. decode_message then picks a body reader by the
// envelope's type, and that reader either gives a complete typed value or an error that is logged.
// Nothing is kept between calls, so a caller must apply the returned updates in order and store
// the tracking id itself.
constexpr std::string_view kConnectorPath = "/client/connector?X-Atmosphere-tracking-id=";
// X-Atmosphere-TrackMessageSize=true asks the server to put a length and a bar before each
// message. That is why decode_frame expects pieces made only of digits and skips them.
constexpr std::string_view kFixedQuery =
    "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
    "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
    "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty pattern matches at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// True for an empty piece as well; decode_frame drops empty pieces before it asks.
bool all_digits(std::string_view piece) {
    for (char c : piece)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A loose test: 36 characters, each a hex digit or a hyphen, with the hyphens' positions left
// unchecked. A JSON message can't pass, since its opening bracket is not in the accepted set.
bool looks_like_uuid(std::string_view piece) {
    if (piece.size() != 36)
        return false;
    for (char c : piece) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// One past the end of the JSON object or array that begins at `start`, found by its brackets
// outside strings; none when it does not close within the frame.
std::optional<std::size_t> json_value_end(std::string_view frame, std::size_t start) {
    // `start` must be at an opening bracket. The first step then raises the depth to 1, so the
    // unsigned counter can't drop below zero before the function returns.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = start; i < frame.size(); ++i) {
        const char c = frame[i];
        // Brackets within a string don't count, and a backslash shields the character after it. In
        // {"a":"}\""} the inner brace and the escaped quote are both passed over, and only the
        // last brace closes the value.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Both bracket kinds share one counter, so this finds the extent of the value only.
            // Whether the brackets pair up correctly is left to the JSON parser.
            if (--depth == 0)
                return i + 1;
        }
    }
    return std::nullopt;
}

// The piece of the frame at `start`, moving `start` past it and its bar. A JSON message runs to
// the end of its value, so a "|" inside one of its strings never cuts it; a length prefix, the
// tracking id and any other piece run to the next "|". The lengths are not trusted to cut a
// message: the platform counts them in its own units.
std::string_view next_frame_piece(std::string_view frame, std::size_t& start) {
    // `start` must be below the frame's size, because frame[start] is read next. With no further
    // bar, find gives npos and the minimum turns it into the end of the frame.
    const std::size_t bar = std::min(frame.find('|', start), frame.size());
    std::size_t end = bar;
    // For 13|{"a":"x|y"}|7 the second call starts at the brace and returns the whole object,
    // although a bar lies inside its string. If the value doesn't close, the piece falls back to
    // the next bar, so the scan still moves on.
    if (frame[start] == '{' || frame[start] == '[') {
        if (auto value_end = json_value_end(frame, start))
            end = *value_end;
    }
    std::string_view piece = frame.substr(start, end - start);
    // The bar is skipped only if it is there. Two JSON values written back to back are therefore
    // returned as two pieces, with the second starting right where the first ended.
    start = end < frame.size() && frame[end] == '|' ? end + 1 : end;
    return piece;
}

// Wall-clock time in milliseconds since the Unix epoch. It stands in when a trade or a short
// locate carries no time of its own.
std::int64_t now_millis() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::string now_time_text() {
    return format_time_millis(now_millis());
}

// --- body shapes -------------------------------------------------------------------------

struct QuoteWire {
    OptText symbol;
    OptNumber bid, ask, mark_price;
    OptInt date;
};

// Each field may be missing, the symbol too. A quote without a symbol is not an error here;
// decode_message leaves it out and keeps the others of the same array.
Result<QuoteWire> read_quote_wire(const Json& v) {
    if (auto o = wire::expect_object(v, "struct QuoteWire"); !o.ok())
        return Err(std::move(o).error());
    QuoteWire q;
    DX_READ(q.symbol, strict_text, v, "symbol");
    DX_READ(q.bid, strict_number, v, "bid");
    DX_READ(q.ask, strict_number, v, "ask");
    DX_READ(q.mark_price, strict_number, v, "markPrice");
    DX_READ(q.date, strict_integer, v, "date");
    return q;
}

// `quantity` is the size of this one trade, while `volume` is read but goes into no update.
struct TradeWire {
    OptText symbol;
    OptNumber last;
    OptInt volume, quantity, time, last_direction;
};

Result<TradeWire> read_trade_wire(const Json& v) {
    if (auto o = wire::expect_object(v, "struct TradeWire"); !o.ok())
        return Err(std::move(o).error());
    TradeWire t;
    DX_READ(t.symbol, strict_text, v, "symbol");
    DX_READ(t.last, strict_number, v, "last");
    DX_READ(t.volume, strict_integer, v, "volume");
    DX_READ(t.quantity, strict_integer, v, "quantity");
    DX_READ(t.time, strict_integer, v, "time");
    DX_READ(t.last_direction, strict_integer, v, "lastDirection");
    return t;
}

// Checks the field types and drops the values. A SUMMARY message thus counts as handled when it is
// well formed, yet changes nothing in the state.
Result<Unit> read_summary_wire(const Json& v) {
    if (auto o = wire::expect_object(v, "struct SummaryWire"); !o.ok())
        return Err(std::move(o).error());
    OptText text;
    OptNumber number;
    OptInt integer;
    DX_READ(text, strict_text, v, "symbol");
    for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"})
        DX_READ(number, strict_number, v, key);
    DX_READ(integer, strict_integer, v, "openInterest");
    DX_READ(integer, strict_integer, v, "quantity");
    return Unit{};
}

// All or nothing: the first element that fails ends the read with its error. If the second of
// three quotes is malformed, the first and third are lost with it, but other messages in the frame
// are not affected.
template <class T, class Reader>
Result<std::vector<T>> read_array(const Json& body, Reader reader) {
    if (!body.is_array())
        return Err(fmt::format("invalid type: {}, expected a sequence", body.type_name()));
    std::vector<T> out;
    out.reserve(body.size());
    for (const Json& element : body) {
        auto r = reader(element);
        if (!r.ok())
            return Err(std::move(r).error());
        out.push_back(std::move(r).value());
    }
    return out;
}

// `current` stays empty when the message names no current account. That differs from a current
// account that can't be read, which fails the whole body.
struct AccountsBody {
    std::optional<DxTradeAccount> current;
    std::vector<DxTradeAccount> available;
};

Result<AccountsBody> read_accounts_body(const Json& v) {
    if (auto o = wire::expect_object(v, "struct AccountsBody"); !o.ok())
        return Err(std::move(o).error());
    AccountsBody body;
    if (const Json* current = wire::member(v, "currentAccount")) {
        auto r = read_dxtrade_account(*current);
        if (!r.ok())
            return Err(std::move(r).error());
        body.current = std::move(r).value();
    }
    // Absent gives an empty list; null is a wrong type, as for any other list.
    if (auto it = v.find("availableAccounts"); it != v.end()) {
        auto r = read_dxtrade_accounts(*it);
        if (!r.ok())
            return Err(std::move(r).error());
        body.available = std::move(r).value();
    }
    return body;
}

// Has three outcomes: an error for a malformed body, an empty optional when there are no metrics,
// and the metrics themselves. decode_message sends an update only for the last and logs the empty
// case as unhandled.
Result<std::optional<AccountMetrics>> read_metrics_body(const Json& v) {
    if (auto o = wire::expect_object(v, "struct AccountMetricsBody"); !o.ok())
        return Err(std::move(o).error());
    const Json* all = wire::member(v, "allMetrics");
    if (!all)
        return std::optional<AccountMetrics>();
    auto r = read_account_metrics(*all);
    if (!r.ok())
        return Err(std::move(r).error());
    return std::optional<AccountMetrics>(std::move(r).value());
}

// A body without the list gives an empty vector rather than an error, so the caller still sends an
// update, one that holds no destinations. A single code that is not a string fails the whole body.
Result<std::vector<std::string>> read_destinations_body(const Json& v) {
    if (auto o = wire::expect_object(v, "struct ShortLocateDestinationsBody"); !o.ok())
        return Err(std::move(o).error());
    std::vector<std::string> codes;
    const Json* list = wire::member(v, "destinationCodes");
    if (!list)
        return codes;
    if (!list->is_array())
        return Err(wire::type_error("destinationCodes", *list, "a sequence"));
    for (const Json& code : *list) {
        if (!code.is_string())
            return Err(wire::type_error("destinationCodes", code, "a string"));
        codes.push_back(code.get<std::string>());
    }
    return codes;
}

// One shape serves the four short locate message types, so nothing is mandatory here.
// to_locate_request decides what is enough to make a request.
struct ShortLocateBody {
    OptText id, request_id, symbol;
    OptInt requested_quantity, quantity;
    OptText destination, status;
    OptInt available_quantity;
    OptNumber rate, rate_per_share, total_cost;
    OptText expires_at;
    OptInt expiration_time, created_time;
    OptText message;
};

Result<ShortLocateBody> read_short_locate_body(const Json& v) {
    if (auto o = wire::expect_object(v, "struct ShortLocateUpdateBody"); !o.ok())
        return Err(std::move(o).error());
    ShortLocateBody b;
    DX_READ(b.id, strict_text, v, "id");
    DX_READ(b.request_id, strict_text, v, "requestId");
    DX_READ(b.symbol, strict_text, v, "symbol");
    DX_READ(b.requested_quantity, strict_integer, v, "requestedQuantity");
    DX_READ(b.quantity, strict_integer, v, "quantity");
    DX_READ(b.destination, strict_text, v, "destination");
    DX_READ(b.status, strict_text, v, "status");
    DX_READ(b.available_quantity, strict_integer, v, "availableQuantity");
    DX_READ(b.rate, strict_number, v, "rate");
    DX_READ(b.rate_per_share, strict_number, v, "ratePerShare");
    DX_READ(b.total_cost, strict_number, v, "totalCost");
    DX_READ(b.expires_at, strict_text, v, "expiresAt");
    DX_READ(b.expiration_time, strict_integer, v, "expirationTime");
    DX_READ(b.created_time, strict_integer, v, "createdTime");
    DX_READ(b.message, strict_text, v, "message");
    return b;
}

// Maps the wire's alternative names onto one request, with `id` preferred over `requestId`. With
// neither there is nothing to identify the request by, so the result is empty and the caller logs
// the message instead of sending an update.
std::optional<ShortLocateRequest> to_locate_request(const ShortLocateBody& b) {
    ShortLocateRequest r;
    if (b.id)
        r.id = *b.id;
    else if (b.request_id)
        r.id = *b.request_id;
    else
        return std::nullopt;
    r.symbol = b.symbol.value_or("");
    r.destination = b.destination.value_or("");
    // `requestedQuantity` wins over `quantity`, and 0 is used if both are absent. The choice must
    // come before the quote is built, because the quote falls back on this number.
    r.requested_quantity = b.requested_quantity ? *b.requested_quantity : b.quantity.value_or(0);
    r.status = short_locate_status_of(b.status);
    // An available quantity or either rate is enough to make a quote; a total cost alone is not.
    // With quantity 100 and rate 0.02 and nothing else, the quote gets 100 available, 0.02 per
    // share and a total of 100 * 0.02 = 2.
    if (b.available_quantity || b.rate || b.rate_per_share) {
        ShortLocateQuote q;
        q.available_quantity = b.available_quantity.value_or(r.requested_quantity);
        q.rate_per_share = b.rate_per_share ? *b.rate_per_share : b.rate.value_or(0.0);
        q.total_cost = b.total_cost ? *b.total_cost
                                    : static_cast<double>(q.available_quantity) * q.rate_per_share;
        if (b.expires_at)
            q.expires_at = *b.expires_at;
        else if (b.expiration_time)
            q.expires_at = format_time_millis(*b.expiration_time);
        r.quote = std::move(q);
    }
    // Without a creation time the moment of decoding is used, so repeated updates for one locate
    // can then carry different times.
    r.created_at = b.created_time ? format_time_millis(*b.created_time) : now_time_text();
    return r;
}

// Fills gaps only: a field the platform sent is never overwritten. It runs on every order of an
// ORDERS message, with the envelope's account as the default for orders that name none.
void complete_order(Order& order, const std::string& account_id) {
    if (!order.account && !account_id.empty())
        order.account = account_id;
    if (!order.instrument && order.instruments && order.instruments->is_object() &&
        !order.instruments->empty())
        order.instrument = order.instruments->begin().key(); // std::map: ascending byte order
    // The sign of the quantity gives the side, so -5 becomes SELL, while 5 and also 0 become BUY.
    // An order with neither side nor quantity keeps an empty side.
    if (!order.side && order.quantity)
        order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif)
        order.tif = order.time_in_force;
    if (!order.issue_time && order.created_time)
        order.issue_time = format_time_millis(*order.created_time);
    // The last fill time is preferred over the modification time. With neither, the field stays
    // empty instead of taking the current time.
    if (!order.transaction_time && (order.last_fill_time || order.modified_time))
        order.transaction_time =
            format_time_millis(order.last_fill_time ? *order.last_fill_time : *order.modified_time);
}

// decode_message treats these four types alike, so the status comes from the body's status word
// and not from the message type.
bool is_short_locate_type(std::string_view type) {
    return type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" ||
           type == "SHORT_LOCATE_STATUS" || type == "SHORT_LOCATE_REQUEST";
}

// Logs the failure line and reports the message unhandled.
void failed(std::string_view type, const std::string& error) {
    debug("[ws] Failed to parse {} body: {}", type, error);
}

} // namespace

// Only the scheme changes: https becomes wss and http becomes ws, while host, port and path stay
// as given. The base must not end in a slash, since the connector path begins with one.
std::string push_channel_url(std::string_view base_url) {
    std::string base = replace_all(std::string(base_url), "https://", "wss://");
    base = replace_all(std::move(base), "http://", "ws://");
    std::string url;
    url.reserve(base.size() + kConnectorPath.size() + 1 + kFixedQuery.size());
    url += base;
    url += kConnectorPath;
    url += '0';
    url += kFixedQuery;
    return url;
}

// A port stays part of the result. Text without "://" is taken to start with the host, and without
// a later slash the whole rest is returned.
std::string push_channel_host(std::string_view base_url) {
    std::string_view rest = base_url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest = rest.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

// Invalid UTF-8 is replaced by the error handler, and any other exception gives an empty text. Its
// uses here are in debug output, where a failure must not cost the message being decoded.
std::string compact_json(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

// The comparison is case-sensitive. Note the near twins: REJECTED_BY_USER means Declined, while
// plain REJECTED means Failed.
ShortLocateStatus short_locate_status_of(const std::optional<std::string>& word) {
    if (!word)
        return ShortLocateStatus::Pending;
    const std::string& w = *word;
    if (w == "QUOTED" || w == "OFFER" || w == "AVAILABLE")
        return ShortLocateStatus::Quoted;
    if (w == "ACCEPTED" || w == "FILLED" || w == "CONFIRMED")
        return ShortLocateStatus::Accepted;
    if (w == "DECLINED" || w == "REJECTED_BY_USER")
        return ShortLocateStatus::Declined;
    if (w == "EXPIRED" || w == "TIMEOUT")
        return ShortLocateStatus::Expired;
    if (w == "FAILED" || w == "REJECTED" || w == "ERROR")
        return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

// Only a text `type` is required. The account id stays raw JSON because it may be a text or a
// number; decode_message turns it into text where an update needs it.
Result<WsEnvelope> read_envelope(const Json& value) {
    if (!value.is_object())
        return Err(fmt::format("invalid type: {}, expected struct WsEnvelope", value.type_name()));
    auto type = value.find("type");
    if (type == value.end())
        return Err(std::string("missing field `type`"));
    if (!type->is_string())
        return Err(wire::type_error("type", *type, "a string"));
    WsEnvelope envelope;
    envelope.type = type->get<std::string>();
    if (auto it = value.find("accountId"); it != value.end())
        envelope.account_id = *it;
    if (auto it = value.find("body"); it != value.end())
        envelope.body = *it;
    return envelope;
}

// `handled` records that a message was understood, not that it gave updates: an empty QUOTE array
// is handled and returns nothing. Unknown types, failed bodies and metrics bodies without metrics
// stay unhandled and reach the log line at the end.
std::vector<StateUpdate> decode_message(const WsEnvelope& envelope, bool* accounts_read) {
    const std::string& type = envelope.type;
    const Json& body = envelope.body;
    std::vector<StateUpdate> out;
    bool handled = false;

    if (type == "ACCOUNTS") {
        auto r = read_accounts_body(body);
        if (r.ok()) {
            update::Accounts u;
            if (r->current)
                u.current_account = to_account(*r->current);
            u.available_accounts.reserve(r->available.size());
            for (const auto& account : r->available)
                u.available_accounts.push_back(to_account(account));
            out.emplace_back(std::move(u));
            handled = true;
            // The flag is only ever set, never cleared. decode_frame relies on this when it passes
            // the same flag for each message of a frame, so a later message can't undo an earlier
            // ACCOUNTS.
            if (accounts_read)
                *accounts_read = true;
        } else {
            failed(type, r.error());
        }
    } else if (type == "ACCOUNT_SWITCHED") {
        // A missing or non-text id leaves this empty, and the update is sent all the same.
        // Consumers must therefore cope with an empty account id.
        std::string id;
        if (body.is_object())
            if (auto it = body.find("accountId"); it != body.end() && it->is_string())
                id = it->get<std::string>();
        debug("[ws] ACCOUNT_SWITCHED to {}", id);
        out.emplace_back(update::AccountSwitched{std::move(id)});
        handled = true;
    } else if (type == "ACCOUNT_METRICS") {
        auto r = read_metrics_body(body);
        if (!r.ok()) {
            failed(type, r.error());
        } else if (*r) {
            out.emplace_back(update::AccountMetrics{value_text(envelope.account_id), **r});
            handled = true;
        }
    } else if (type == "ORDERS") {
        if (debug_enabled())
            debug("[ws] ORDERS raw body: {}", compact_json(body));
        auto r = read_orders(body);
        if (r.ok()) {
            // The account text is needed twice: first as the default for each order, then as the
            // update's own account. It may be moved only after the loop has finished.
            std::string account = value_text(envelope.account_id);
            for (Order& order : *r)
                complete_order(order, account);
            out.emplace_back(update::Orders{std::move(account), std::move(r).value()});
            handled = true;
        } else {
            failed(type, r.error());
        }
    } else if (type == "POSITIONS") {
        if (debug_enabled())
            debug("[ws] POSITIONS raw body: {}", compact_json(body));
        auto r = read_positions(body);
        if (r.ok()) {
            out.emplace_back(
                update::Positions{value_text(envelope.account_id), std::move(r).value()});
            handled = true;
        } else {
            failed(type, r.error());
        }
    } else if (type == "QUOTE") {
        auto r = read_array<QuoteWire>(body, read_quote_wire);
        if (r.ok()) {
            for (auto& q : *r)
                if (q.symbol)
                    out.emplace_back(update::PriceUpdate{
                        PriceQuote{std::move(*q.symbol), q.bid, q.ask, q.mark_price, q.date}});
            handled = true;
        } else {
            failed(type, r.error());
        }
    } else if (type == "TRADE") {
        auto r = read_array<TradeWire>(body, read_trade_wire);
        if (r.ok()) {
            // One trade can give two updates: a print for the tape and a price update with the
            // last price in the mark price's place. With last 10.5 and quantity 0 only the price
            // update is sent. A missing quantity is not equal to 0, so that trade still prints,
            // without a size.
            for (auto& t : *r) {
                if (!t.symbol)
                    continue;
                // A trade with a price is also a print on the tape; its quantity is the print's
                // size (the platform's volume is the day's running total). Quantity 0 is the
                // snapshot of a new subscription, not a trade.
                if (t.last && std::isfinite(*t.last) && t.quantity != std::int64_t{0})
                    out.emplace_back(update::Trade{TradePrint{
                        *t.symbol, *t.last,
                        t.quantity ? std::optional<double>(static_cast<double>(*t.quantity))
                                   : std::nullopt,
                        t.time.value_or(now_millis())}});
                // This must stay after the print, because it moves the symbol that the print
                // copies. It is sent even when the trade has no last price.
                out.emplace_back(update::PriceUpdate{
                    PriceQuote{std::move(*t.symbol), std::nullopt, std::nullopt, t.last, t.time}});
            }
            handled = true;
        } else {
            failed(type, r.error());
        }
    } else if (type == "SUMMARY") {
        auto r = read_array<Unit>(body, read_summary_wire);
        if (r.ok())
            handled = true;
        else
            failed(type, r.error());
    } else if (type == "SHORT_LOCATE_DESTINATIONS") {
        auto r = read_destinations_body(body);
        if (r.ok()) {
            out.emplace_back(update::ShortLocateDestinations{std::move(r).value()});
            handled = true;
        } else {
            failed(type, r.error());
        }
    } else if (is_short_locate_type(type)) {
        if (debug_enabled())
            debug("[ws] {} raw body: {}", type, compact_json(body));
        auto r = read_short_locate_body(body);
        if (!r.ok()) {
            failed(type, r.error());
        } else if (auto request = to_locate_request(*r)) {
            out.emplace_back(update::ShortLocateUpdate{std::move(*request)});
            handled = true;
        } else {
            debug("[ws] Failed to convert {} body to ShortLocateRequest", type);
        }
    } else if (type == "INSTRUMENTS") {
        auto r = read_instruments(body);
        if (r.ok()) {
            out.emplace_back(update::Instruments{std::move(r).value()});
            handled = true;
        } else {
            failed(type, r.error());
        }
    }

    // The body is turned into text only when debug logging is on, which spares that cost for each
    // unknown message otherwise.
    if (!handled && debug_enabled())
        debug("[ws] Unhandled message type={} body={}", type, utf8::cut(compact_json(body), 200));
    return out;
}

// Each turn consumes at least one character, either the piece or the bar after an empty one, so
// the loop ends on any input. The updates keep the order of the messages in the frame.
FrameResult decode_frame(std::string_view frame) {
    FrameResult result;
    std::size_t start = 0;
    while (start < frame.size()) {
        std::string_view piece = next_frame_piece(frame, start);
        if (piece.empty())
            continue;
        if (all_digits(piece))
            continue;
        // Only the first UUID-like piece is taken. A later one falls through to the JSON parser,
        // fails there and is logged as a non-JSON part.
        if (!result.tracking_id && looks_like_uuid(piece)) {
            result.tracking_id = std::string(piece);
            continue;
        }
        auto parsed = parse_json(piece);
        // A parse failure is wrapped as an envelope error, so that bad JSON and a bad envelope
        // share the single skip path below.
        Result<WsEnvelope> envelope =
            parsed.ok() ? read_envelope(*parsed) : Result<WsEnvelope>(Err(parsed.error()));
        if (!envelope.ok()) {
            if (debug_enabled()) {
                if (piece.find('{') != std::string_view::npos)
                    debug("[ws] Failed to parse envelope: {} | raw: {}", envelope.error(),
                          utf8::cut(piece, 300));
                else
                    debug("[ws] Non-JSON frame part ({} chars): {}", piece.size(),
                          utf8::cut(piece, 200));
            }
            continue;
        }
        if (debug_enabled())
            debug("[ws] Got message type={} accountId={}", envelope->type,
                  compact_json(envelope->account_id));
        for (auto& u : decode_message(*envelope, &result.saw_accounts))
            result.updates.push_back(std::move(u));
    }
    return result;
}

} // namespace brisklot::dxtrade
