// The day's FIFO P&L: lots per symbol, partial closes, shorts, closes that find no lot, which
// orders count as fills, the order of equal times, and what is left open.
#include "trading/fifo_pnl.hpp"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brisklot {
namespace {

// Feeds small sets of orders to the FIFO book and checks the profit and loss it works out. A Spec
// holds the fields that vary, open and close fill one in, order turns it into an Order, and run
// adds the orders to a fresh book and computes once. Lots are matched by transaction time, and the
// order of adding decides only between equal times. The later tests cover replaced orders, totals,
// the curve, open lots and multipliers.
std::string t(int minute) {
    return fmt::format("2026-12-15T14:{:02}:00Z", minute);
}

// The defaults describe an opening AAPL buy that is FILLED but has no quantity or price, so a case
// must set both before the order counts as a fill.
struct Spec {
    std::string chain;
    std::string symbol = "AAPL";
    std::string side = "BUY";
    std::string effect = "OPENING";
    double filled = 0;
    OptNumber avg;
    std::string status = "FILLED";
    std::string time = t(30);
    OptFlag final_flag;
};

Order order(const Spec& s) {
    Order o;
    o.order_chain_id = s.chain;
    o.instrument = s.symbol;
    o.side = s.side;
    o.status = s.status;
    o.average_price = s.avg;
    o.filled_quantity = s.filled;
    o.transaction_time = s.time;
    o.final_status = s.final_flag;
    // The opening or closing effect is set on the single leg, since this helper puts it nowhere
    // else on the order.
    o.legs = std::vector<OrderLeg>{OrderLeg{{}, s.effect, {}, {}, {}, {}, {}, {}}};
    return o;
}

// The sign of filled does not choose the direction; side does. The cases pass sells both as -50
// and as 100, and both must work.
Spec open(std::string chain, std::string side, double filled, double avg, int minute,
          std::string symbol = "AAPL") {
    Spec s;
    s.chain = std::move(chain);
    s.symbol = std::move(symbol);
    s.side = std::move(side);
    s.filled = filled;
    s.avg = avg;
    s.time = t(minute);
    return s;
}

// The side is that of the closing order itself, so SELL closes a long and BUY covers a short.
Spec close(std::string chain, std::string side, double filled, double avg, int minute,
           std::string symbol = "AAPL") {
    Spec s = open(std::move(chain), std::move(side), filled, avg, minute, std::move(symbol));
    s.effect = "CLOSING";
    return s;
}

FifoResult run(const std::vector<Spec>& specs) {
    FifoBook book;
    for (const auto& s : specs)
        book.add(order(s));
    return book.compute();
}

// Rounds to six decimals so that maps can be compared exactly. For example, 10.2 - 9.5 is not
// exactly 0.7 in binary, yet 60 × 0.5 + 40 × 0.7 must equal 58.
std::map<std::string, double> rounded(const std::map<std::string, double>& pnl) {
    std::map<std::string, double> out;
    for (const auto& [k, v] : pnl)
        out[k] = std::round(v * 1e6) / 1e6;
    return out;
}

struct PnlCase {
    std::string name;
    std::vector<Spec> orders;
    std::map<std::string, double> want;
};

class FifoOrderPnl : public ::testing::TestWithParam<PnlCase> {};

// The maps must have the same keys, so a close that found no lot has to be absent rather than
// present with zero.
TEST_P(FifoOrderPnl, MatchesLotsFirstInFirstOut) {
    EXPECT_EQ(rounded(run(GetParam().orders).order_pnl), GetParam().want);
}

Spec with_status(Spec s, std::string status) {
    s.status = std::move(status);
    return s;
}

Spec without_price(Spec s) {
    s.avg.reset();
    return s;
}

// In the rounding case, 0.3 - 0.1 falls just under 0.2, yet c2 must use up the lot and leave c3
// nothing. In the equal times case, o1 was added before c1 and gives it 10 × 2 = 20, while c2 was
// added before o2 and finds no lot.
INSTANTIATE_TEST_SUITE_P(
    Cases, FifoOrderPnl,
    ::testing::Values(
        // 60 × 0.50 + 40 × 0.70, then the 20 left of the second lot × 0.20
        PnlCase{"ShortCoveredAcrossTwoLots",
                {open("o1", "SELL", -60, 10.0, 1), open("o2", "SELL", -60, 10.2, 2),
                 close("c1", "BUY", 100, 9.5, 3), close("c2", "BUY", 20, 10.0, 4)},
                {{"c1", 58}, {"c2", 4}}},
        PnlCase{"LongClosedInPartsAtAGainAndALoss",
                {open("o1", "BUY", 100, 10.0, 1), close("c1", "SELL", -50, 11.0, 2),
                 close("c2", "SELL", -50, 9.0, 3)},
                {{"c1", 50}, {"c2", -50}}},
        PnlCase{"CloseBeforeAnyLotHasNoneEvenWhenAddedAfterTheLot",
                {open("o1", "BUY", 100, 10.0, 5), close("c1", "SELL", 100, 12.0, 1)},
                {}},
        PnlCase{"LotsArePerSymbol",
                {open("a", "BUY", 10, 100, 1, "AAPL"), open("m", "BUY", 10, 400, 2, "MSFT"),
                 close("cm", "SELL", 10, 401, 3, "MSFT"), close("ct", "SELL", 10, 250, 4, "TSLA"),
                 close("ca", "SELL", 10, 99, 5, "AAPL")},
                {{"cm", 10}, {"ca", -10}}},
        PnlCase{"CloseLargerThanTheLotsMatchesOnlyThem",
                {open("o1", "BUY", 100, 10.0, 1), close("c1", "SELL", 150, 10.5, 2),
                 close("c2", "SELL", 10, 10.5, 3)},
                {{"c1", 50}}},
        PnlCase{"WorkingUnfilledOrUnpricedOrdersCountForNothing",
                {with_status(open("w", "BUY", 50, 10, 1), "WORKING"), open("u", "BUY", 0, 10, 2),
                 without_price(open("n", "BUY", 50, 10, 3)), close("c1", "SELL", 50, 11, 4),
                 open("o1", "BUY", 50, 10, 5),
                 with_status(close("c2", "SELL", 50, 11, 6), "WORKING")},
                {}},
        // A cancel after a partial fill is final with what it filled.
        PnlCase{"FinalFlagAndPartlyFilledCancelCount",
                {[] {
                     // The status DONE comes with the final flag set, and this order must open a
                     // lot, or c1 could not realize 10 × 0.25 = 2.5.
                     Spec s = open("o1", "BUY", 10, 10, 1);
                     s.status = "DONE";
                     s.final_flag = true;
                     return s;
                 }(),
                 with_status(close("c1", "SELL", 10, 10.25, 2), "CANCELED")},
                {{"c1", 2.5}}},
        PnlCase{"LotUsedUpButForRoundingDustIsGone",
                {open("o1", "BUY", 0.3, 10, 1), close("c1", "SELL", 0.1, 11, 2),
                 close("c2", "SELL", 0.2, 11, 3), close("c3", "SELL", 0.2, 11, 4)},
                {{"c1", 0.1}, {"c2", 0.2}}},
        PnlCase{"EqualTimesKeepTheOrderFirstSeen",
                {open("o1", "BUY", 10, 10, 1), close("c1", "SELL", 10, 12, 1),
                 close("c2", "BUY", 10, 9, 2), open("o2", "SELL", -10, 10, 2)},
                {{"c1", 20}}}),
    [](const auto& info) { return info.param.name; });

// add returns true when it stores a new or changed order, and false for an identical version or an
// order without any id.
TEST(FifoBook, LaterVersionReplacesTheEarlierInItsPlace) {
    FifoBook book;
    Spec working = open("o1", "BUY", 0, 10, 1);
    working.status = "WORKING";
    working.avg.reset();
    EXPECT_TRUE(book.add(order(working)));
    EXPECT_TRUE(book.add(order(close("c1", "SELL", 100, 11, 2))));
    EXPECT_FALSE(book.add(order(close("c1", "SELL", 100, 11, 2)))) << "same version again";
    Order keyless = order(open("", "BUY", 10, 10, 3));
    EXPECT_FALSE(book.add(keyless));
    // The close finds no lot yet, because o1 is still working with nothing filled.
    EXPECT_EQ(book.compute().order_pnl.size(), 0u);

    // The filled version takes the place of the working one, so the size stays 2, and the next
    // compute gives c1 its 100 × 1 = 100.
    EXPECT_TRUE(book.add(order(open("o1", "BUY", 100, 10, 1))));
    EXPECT_EQ(book.size(), 2u);
    EXPECT_EQ(rounded(book.compute().order_pnl), (std::map<std::string, double>{{"c1", 100}}));

    // The order id stands in for a missing chain id.
    Order by_id = order(open("", "BUY", 5, 20, 4));
    by_id.order_id = "42";
    EXPECT_TRUE(book.add(by_id));
    EXPECT_EQ(book.size(), 3u);
}

// AAPL gains 40 × 0.5 = 20 and keeps 60 of its long lot; MSFT loses 20 × 1 = 20 and keeps 30 of
// its short lot. The trade counts include opening orders as well as closing ones.
TEST(FifoBook, SymbolsTotalsCurveAndWhatStaysOpen) {
    FifoResult r =
        run({open("a1", "BUY", 100, 10.0, 1, "AAPL"), open("m1", "SELL", -50, 400.0, 2, "MSFT"),
             close("a2", "SELL", -40, 10.5, 3, "AAPL"), close("m2", "BUY", 20, 401.0, 4, "MSFT"),
             close("t1", "SELL", 10, 250.0, 5, "TSLA")});
    EXPECT_DOUBLE_EQ(r.symbols["AAPL"].realized, 20.0);
    EXPECT_DOUBLE_EQ(r.symbols["MSFT"].realized, -20.0);
    EXPECT_EQ(r.symbols["AAPL"].trades, 2);
    EXPECT_EQ(r.symbols["MSFT"].trades, 2);
    // A close that found no lot is still a trade of the day, with nothing realized.
    EXPECT_EQ(r.symbols["TSLA"], (FifoSymbol{0.0, 1}));
    EXPECT_DOUBLE_EQ(r.total_realized, 0.0);
    // The TSLA close matched no lot, so it adds no point. Each point holds the time, the symbol,
    // the amount realized there and the running total.
    ASSERT_EQ(r.curve.size(), 2u);
    EXPECT_EQ(r.curve[0], (FifoCurvePoint{t(3), "AAPL", 20.0, 20.0}));
    EXPECT_EQ(r.curve[1], (FifoCurvePoint{t(4), "MSFT", -20.0, 0.0}));

    ASSERT_EQ(r.open_lots.size(), 2u);
    // The flag is true for a long lot. The lot's quantity stays positive for a short as well,
    // while fifo_open_quantity returns it with a sign.
    EXPECT_EQ(r.open_lots[0], (FifoLot{"AAPL", true, 10.0, 60.0, t(1)}));
    EXPECT_EQ(r.open_lots[1], (FifoLot{"MSFT", false, 400.0, 30.0, t(2)}));
    EXPECT_DOUBLE_EQ(fifo_open_quantity(r, "AAPL"), 60.0);
    EXPECT_DOUBLE_EQ(fifo_open_quantity(r, "MSFT"), -30.0);
    // A long gains when the price rises, (11 - 10) × 60 = 60, and a short loses, (400 - 402) × 30
    // = -60. With no open lot the result is empty rather than zero.
    EXPECT_DOUBLE_EQ(*fifo_unrealized(r, "AAPL", 11.0), 60.0);
    EXPECT_DOUBLE_EQ(*fifo_unrealized(r, "MSFT", 402.0), -60.0);
    EXPECT_FALSE(fifo_unrealized(r, "TSLA", 250.0));
}

// An option contract's price step is worth its multiplier: two contracts bought at 15.00 and
// sold at 15.50 make 100, not 1.
TEST(FifoBook, MultiplierScalesARealizedStep) {
    const std::string option = "AAPL 16 Jan 26 200 C";
    FifoBook book;
    for (const auto& spec :
         {open("o1", "BUY", 2, 15.0, 1, option), close("o2", "SELL", -2, 15.5, 2, option),
          open("s1", "BUY", 2, 15.0, 3), close("s2", "SELL", -2, 15.5, 4)})
        book.add(order(spec));
    // Multipliers are looked up by symbol. AAPL is not in the map and counts as 1, so its 2 × 0.5
    // stays 1 and the total is 101.
    FifoResult r = book.compute({{option, 100.0}});
    EXPECT_DOUBLE_EQ(r.symbols[option].realized, 100.0);
    EXPECT_DOUBLE_EQ(r.symbols["AAPL"].realized, 1.0);
    EXPECT_DOUBLE_EQ(r.total_realized, 101.0);
}

} // namespace
} // namespace brisklot
