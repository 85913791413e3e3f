/*
 * Drives a channel from both ends: values sent through a sender and its copy arrive in order, then
 * an empty result follows once both are reset, while a live sender yields a timeout.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenSendersAreGone) {
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    tx.reset();
    tx2.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, TimesOutWhileSendersLive) {
    auto [tx, rx] = make_channel<int>();
    RecvStatus status{};
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), status), std::nullopt);
    EXPECT_EQ(status, RecvStatus::Timeout);
}

} // namespace
} // namespace brisklot
