// Side of a print against the quote, and the JSON of a batch of prints.
#include "prints.hpp"

#include <cmath>

namespace brisklot {

namespace {

// Prices come from decimal text on both venues; a hair of tolerance keeps a print at the ask
// from reading as just below it after arithmetic on either side.
constexpr double kTolerance = 1e-9;

std::optional<double> usable(const OptNumber& price) {
    if (price && std::isfinite(*price) && *price > 0)
        return *price;
    return std::nullopt;
}

} // namespace

PrintSide classify_print(double price, const PriceQuote* quote) {
    if (quote == nullptr || !std::isfinite(price))
        return PrintSide::Unknown;
    auto bid = usable(quote->bid);
    auto ask = usable(quote->ask);
    if (ask && price >= *ask - kTolerance)
        return PrintSide::Ask;
    if (bid && price <= *bid + kTolerance)
        return PrintSide::Bid;
    if (bid && ask)
        return PrintSide::Between;
    return PrintSide::Unknown;
}

std::optional<std::string_view> print_side_name(PrintSide side) {
    switch (side) {
    case PrintSide::Ask:
        return "ask";
    case PrintSide::Bid:
        return "bid";
    case PrintSide::Between:
        return "between";
    case PrintSide::Unknown:
        break;
    }
    return std::nullopt;
}

std::string trade_prints_payload(std::string_view symbol, const std::vector<SidedPrint>& prints) {
    std::string text;
    text.reserve(40 + prints.size() * 64);
    JsonWriter out(text);
    out.begin_object();
    out.field("symbol", symbol);
    out.key("prints");
    out.begin_array();
    for (const auto& p : prints) {
        out.begin_object();
        out.field("time", p.print.time);
        out.field("price", p.print.price);
        // Shares are whole but for odd venues: a whole size is written as an integer.
        const auto& size = p.print.size;
        if (size && std::isfinite(*size) && *size == std::trunc(*size) && std::fabs(*size) < 1e15)
            out.field("size", static_cast<std::int64_t>(*size));
        else
            out.field("size", size);
        out.field("side", print_side_name(p.side));
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return text;
}

} // namespace brisklot
