// The exposure book: a close is sized net of what is already closing, however late the broker's
// lists and positions come, and in whichever order.
#include "trading/exposure.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

Order order(std::string id, std::string side, double quantity, double filled, std::string status) {
    Order o;
    o.order_id = id;
    o.order_chain_id = id;
    o.instrument = "AAPL";
    o.side = side;
    o.quantity = quantity;
    o.filled_quantity = filled;
    o.remaining_quantity = status == "WORKING" ? quantity - filled : 0;
    o.status = std::move(status);
    return o;
}

AppState holding(double quantity) {
    AppState s;
    if (quantity != 0) {
        Position p;
        p.symbol = "AAPL";
        p.quantity = quantity;
        s.positions.push_back(p);
    }
    return s;
}

void hold(AppState& s, double quantity) {
    AppState fresh = holding(quantity);
    s.positions = fresh.positions;
    s.revisions.bump(StatePart::Positions);
}

void list(AppState& s, std::vector<Order> orders) {
    s.orders = std::move(orders);
    s.revisions.bump(StatePart::Orders);
}

TEST(Exposure, SecondCloseFindsNothingLeftWhateverTheBrokerShowsYet) {
    AppState s = holding(100);
    ExposureBook book;
    book.reset(s);
    std::int64_t t = 1000;
    EXPECT_EQ(closable(book.of(s, "AAPL", t)), 100);

    // Sent, not yet answered: a second click finds nothing to close.
    auto token = book.reserve("AAPL", false, 100, t);
    EXPECT_EQ(closable(book.of(s, "AAPL", t)), 0);
    EXPECT_EQ(book.closing(s, t).at("AAPL"), 100);
    book.bind(token, "7", s, t + 5);

    // Listed as working: the list counts it, once.
    list(s, {order("7", "SELL", 100, 0, "WORKING")});
    book.observe(s, t + 10);
    EXPECT_EQ(book.of(s, "AAPL", t + 10).working_sell, 100);
    EXPECT_EQ(closable(book.of(s, "AAPL", t + 10)), 0);

    // Filled, the position not updated yet: still nothing to close, no reversal.
    list(s, {order("7", "SELL", 100, 100, "COMPLETED")});
    book.observe(s, t + 20);
    EXPECT_EQ(closable(book.of(s, "AAPL", t + 20)), 0);
    EXPECT_FALSE(only_reduces(book.of(s, "AAPL", t + 20), false, 1));

    // The position catches up: flat, nothing left over in the book.
    hold(s, 0);
    book.observe(s, t + 2000);
    EXPECT_EQ(book.of(s, "AAPL", t + 2000), Exposure{});
    EXPECT_TRUE(book.closing(s, t + 2000).empty());
}

TEST(Exposure, FillsAndPositionMovesMatchInEitherOrder) {
    std::int64_t t = 1000;
    // The position moves first, the fill comes a batch later: the move explains the fill.
    AppState s = holding(100);
    ExposureBook book;
    book.reset(s);
    list(s, {order("1", "SELL", 50, 0, "WORKING")});
    book.observe(s, t);
    hold(s, 50);
    book.observe(s, t + 10);
    list(s, {order("1", "SELL", 50, 50, "COMPLETED")});
    book.observe(s, t + 20);
    EXPECT_EQ(closable(book.of(s, "AAPL", t + 20)), 50);

    // A buy filled but not shown: the limits count it, a close never trusts it to be bigger.
    AppState b = holding(57);
    ExposureBook buys;
    buys.reset(b);
    list(b, {order("2", "BUY", 2, 2, "COMPLETED")});
    buys.observe(b, t);
    Exposure e = buys.of(b, "AAPL", t);
    EXPECT_EQ(e.position, 59);
    EXPECT_EQ(closable(e), 57);
    // Unanswered for too long, a fill is taken as shown.
    EXPECT_EQ(buys.of(b, "AAPL", t + ExposureBook::kMatchHoldMs + 1).position, 57);
}

TEST(Exposure, RefusedOrdersAndStaleReservationsStopCounting) {
    AppState s = holding(-40);
    ExposureBook book;
    book.reset(s);
    auto refused = book.reserve("AAPL", true, 40, 0);
    EXPECT_EQ(closable(book.of(s, "AAPL", 0)), 0);
    book.release(refused);
    EXPECT_EQ(closable(book.of(s, "AAPL", 0)), 40);

    (void)book.reserve("AAPL", true, 10, 0); // answered without an order the lists ever show
    EXPECT_EQ(closable(book.of(s, "AAPL", 1)), 30);
    EXPECT_EQ(closable(book.of(s, "AAPL", ExposureBook::kSentHoldMs + 1)), 40);
    // Orders of the day that were final before the session began are not fresh fills.
    list(s, {order("9", "BUY", 10, 10, "COMPLETED")});
    ExposureBook fresh;
    fresh.reset(s);
    fresh.observe(s, 5);
    EXPECT_EQ(fresh.of(s, "AAPL", 5).position, -40);

    // The list showed the order before the broker's answer named it: counted once.
    auto overtaken = fresh.reserve("AAPL", true, 10, 6);
    list(s, {order("9", "BUY", 10, 10, "COMPLETED"), order("10", "BUY", 10, 0, "WORKING")});
    fresh.observe(s, 7);
    fresh.bind(overtaken, "10", s, 8);
    EXPECT_EQ(fresh.of(s, "AAPL", 8).working_buy, 10);
}

} // namespace
} // namespace brisklot
