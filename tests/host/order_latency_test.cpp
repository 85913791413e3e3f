// The pieces of the order latency book that read what others wrote: the order id in a broker's
// answer, which statuses acknowledge an order, and the nearest-rank percentiles the footer shows.
#include "host/order_latency.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

// A refusal acknowledges as much as WORKING does, since both are a definite answer. Pending,
// unknown, empty and missing statuses do not count.
TEST(OrderLatency, OnlyTheBrokersWordAcknowledges) {
    for (auto [status, acknowledged] :
         std::vector<std::pair<OptText, bool>>{{"WORKING", true},
                                               {"REJECTED", true},
                                               {"PENDING", false},
                                               {"PENDING_NEW", false},
                                               {"UNKNOWN", false},
                                               {"", false},
                                               {std::nullopt, false}}) {
        Order order;
        order.status = status;
        EXPECT_EQ(acknowledges(order), acknowledged) << status.value_or("(none)");
    }
}

// Two forms are understood: JSON with an orderId that is text or a whole number, and the exact
// sentence "Order N submitted", case and ending included. Anything else gives no id rather than an
// error; the 13-digit number checks that a value beyond 32 bits comes through whole.
TEST(OrderLatency, FindsTheOrderIdInEachBrokersAnswer) {
    struct Case {
        const char* reply;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"orderId":"41","status":"WORKING"})", "41"},
        {R"({"orderId":1234567890123})", "1234567890123"},
        {R"({"orderId":""})", std::nullopt},
        {R"({"orderId":4.5})", std::nullopt},
        {R"({"orderId":null})", std::nullopt},
        {R"({"status":"WORKING"})", std::nullopt},
        {"Order 17 submitted", "17"},
        {"Order  submitted", std::nullopt},
        {"Order 1x submitted", std::nullopt},
        {"Order 17 submitted twice", std::nullopt},
        {"order 17 submitted", std::nullopt},
        {"", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(order_id_from_reply(c.reply), c.id) << c.reply;
}

TEST(OrderLatency, PercentilesAreNearestRank) {
    std::vector<std::int64_t> hundred;
    for (std::int64_t v = 100; v >= 1; --v)
        hundred.push_back(v); // unsorted on purpose
    // The input runs downwards, so a percentile that forgot to sort would give 51 here.
    EXPECT_EQ(percentile(hundred, 50), 50);
    EXPECT_EQ(percentile(hundred, 99), 99);
    EXPECT_EQ(percentile(hundred, 100), 100);
    // Rank is the percentage of the count, rounded up, in the sorted list 1, 3, 5, 7: 50% of 4 is
    // rank 2, so 3 and not the average 4; 99% is 3.96, so rank 4, which is 7.
    EXPECT_EQ(percentile({7, 3, 5, 1}, 50), 3);
    EXPECT_EQ(percentile({7, 3, 5, 1}, 99), 7);
    // 1% of one sample is 0.01, rounded up to rank 1.
    EXPECT_EQ(percentile({42}, 1), 42);
    EXPECT_EQ(percentile({}, 50), std::nullopt);
}

} // namespace
} // namespace brisklot
