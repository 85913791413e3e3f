// Reading and writing the closed sets of an order request.
#include "order_request.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace brisklot {

namespace {

// These tables serve both directions, text_of and the parsing, so what one writes the other reads
// back. A new enumerator needs its row here.
constexpr std::array<std::pair<OrderSide, std::string_view>, 2> kSides{{
    {OrderSide::Buy, "BUY"},
    {OrderSide::Sell, "SELL"},
}};
constexpr std::array<std::pair<OrderKind, std::string_view>, 4> kKinds{{
    {OrderKind::Market, "MARKET"},
    {OrderKind::Limit, "LIMIT"},
    {OrderKind::Stop, "STOP"},
    {OrderKind::StopLimit, "STOP_LIMIT"},
}};
constexpr std::array<std::pair<TimeInForce, std::string_view>, 4> kTifs{{
    {TimeInForce::Day, "DAY"},
    {TimeInForce::Gtc, "GTC"},
    {TimeInForce::Ioc, "IOC"},
    {TimeInForce::Fok, "FOK"},
}};

// A value without a row gives an empty view. The views returned point at string literals and stay
// valid for the whole run.
template <class E, std::size_t N>
std::string_view text_in(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, text] : table)
        if (v == value)
            return text;
    return {};
}

// The value whose text is exactly `text`, or the refusal naming what is expected.
template <class E, std::size_t N>
Result<E> read_in(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view what,
                  const std::string& text) {
    for (const auto& [v, t] : table)
        if (t == text)
            return v;
    std::string expected;
    // Joins the texts with commas and puts "or" before the last: two rows give "BUY or SELL", four
    // give "MARKET, LIMIT, STOP or STOP_LIMIT".
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            expected += i + 1 == N ? " or " : ", ";
        expected += table[i].second;
    }
    return Err(fmt::format("Invalid {} '{}': expected {}", what, text, expected));
}

// The finite test is what keeps infinity out, as it would pass the comparison with zero.
bool positive(double value) {
    return std::isfinite(value) && value > 0;
}

} // namespace

std::string_view text_of(OrderSide side) {
    return text_in(kSides, side);
}
std::string_view text_of(OrderKind kind) {
    return text_in(kKinds, kind);
}
std::string_view text_of(TimeInForce tif) {
    return text_in(kTifs, tif);
}

// Every type except MARKET falls on the priced side, so a type added later needs a price unless it
// is excluded here.
bool needs_price(OrderKind kind) {
    return kind != OrderKind::Market;
}

// Checks run in the order symbol, side, type, time in force, quantity, price, and the first
// failure is the one reported. The position effect, instrument id and deadline are left unset for
// the caller to fill.
Result<OrderRequest> make_order_request(const std::string& symbol, const std::string& side,
                                        const std::string& order_type, double quantity,
                                        std::optional<double> price, const std::string& tif) {
    OrderRequest request;
    // Refuses a symbol that is empty or only spaces and tabs. Any other is stored as given, with
    // no trimming or change of case.
    if (symbol.find_first_not_of(" \t") == std::string::npos)
        return Err(fmt::format("Invalid symbol '{}': expected a symbol", symbol));
    request.symbol = symbol;
    auto s = read_in(kSides, "side", side);
    if (!s)
        return Err(std::move(s).error());
    request.side = *s;
    auto k = read_in(kKinds, "order type", order_type);
    if (!k)
        return Err(std::move(k).error());
    request.kind = *k;
    auto t = read_in(kTifs, "time in force", tif);
    if (!t)
        return Err(std::move(t).error());
    request.tif = *t;
    if (!positive(quantity))
        return Err(fmt::format("Invalid quantity {}: expected a number above 0", quantity));
    request.quantity = quantity;
    // The type must be known by now, as it decides whether the price is looked at. For a MARKET
    // order even a price of -1 raises no refusal, and the request's price stays empty.
    if (needs_price(request.kind)) {
        if (!price)
            return Err(fmt::format("A {} order needs a price", order_type));
        if (!positive(*price))
            return Err(fmt::format("Invalid price {}: expected a number above 0", *price));
        request.price = price;
    }
    return request;
}

} // namespace brisklot
