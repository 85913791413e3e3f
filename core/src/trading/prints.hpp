// Trades on the tape (time & sales). The account state keeps none of them: the host tells each
// one's side against the quote of that moment and hands them to the page in batches.
#pragma once

#include "records.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot {

struct TradePrint {
    std::string symbol;
    double price = 0;
    std::optional<double> size; // none when the venue did not say
    std::int64_t time = 0;      // epoch milliseconds
    bool operator==(const TradePrint&) const = default;
};

// Where a print traded against the quote: at or above the ask, at or below the bid, between
// them, or unknown while the symbol has no usable bid and ask.
enum class PrintSide { Ask, Bid, Between, Unknown };

PrintSide classify_print(double price, const PriceQuote* quote);
// "ask", "bid", "between"; null in JSON for Unknown.
std::optional<std::string_view> print_side_name(PrintSide side);

struct SidedPrint {
    TradePrint print;
    PrintSide side = PrintSide::Unknown;
};

// The payload of trade-prints: {"symbol", "prints": [{"time", "price", "size", "side"}, ...]},
// oldest print first.
std::string trade_prints_payload(std::string_view symbol, const std::vector<SidedPrint>& prints);

} // namespace brisklot
