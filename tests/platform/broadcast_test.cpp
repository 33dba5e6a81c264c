// The broadcast channel: every receiver gets what was sent after it subscribed, a lagging
// receiver loses the oldest items and learns how many, a send without receivers fails.
#include "platform/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each test subscribes receivers to a small channel, sends integers or strings, and compares what
// every receiver then holds. The helper empties one receiver without waiting, adding up the lag
// counts it meets if the caller passed a counter. It stops only at a result with neither an item
// nor a lag count, so a result that reports just a loss does not end the loop early.
std::vector<int> drain(platform::BroadcastReceiver<int>& rx, std::uint64_t* lagged = nullptr) {
  std::vector<int> out;
  for (;;) {
    auto next = rx.try_receive();
    if (next.lagged && lagged) *lagged += next.lagged;
    if (next.item) out.push_back(*next.item);
    if (!next.item && !next.lagged) return out;
  }
}

TEST(Broadcast, EachReceiverGetsEverythingSentAfterItSubscribed) {
  auto tx = platform::broadcast<int>(8);
  EXPECT_FALSE(tx.send(0));  // nobody listens: dropped
  auto early = tx.subscribe();
  EXPECT_TRUE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<int>{2}));
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Broadcast, ALaggingReceiverLosesTheOldestAndLearnsHowMany) {
  auto tx = platform::broadcast<int>(3);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 1; i <= 10; ++i) {
    tx.send(i);
    auto next = fast.try_receive();
    // Reading after each send keeps this receiver at most one item behind, so it stays within the
    // capacity of 3.
    ASSERT_TRUE(next.item);
    fast_got.push_back(*next.item);
  }
  EXPECT_EQ(fast_got.size(), 10u);
  std::uint64_t lost = 0;
  EXPECT_EQ(drain(slow, &lost), (std::vector<int>{8, 9, 10}));
  // Ten items went through a capacity of 3: the last three remain and 10 - 3 = 7 are counted as
  // lost.
  EXPECT_EQ(lost, 7u);
}

TEST(Broadcast, AWaitingReceiverWakesForAnItemAndSeesTheEnd) {
  auto tx = std::make_unique<platform::BroadcastSender<std::string>>(platform::broadcast<std::string>(4));
  auto rx = tx->subscribe();
  EXPECT_FALSE(rx.receive_for(10ms).item);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    tx->send("hello");
  });
  auto next = rx.receive_for(5s);
  sender.join();
  ASSERT_TRUE(next.item);
  EXPECT_EQ(*next.item, "hello");
  // The copy is a sender of its own, so destroying the original must not end the channel;
  // overwriting the copy with an empty sender lets go of the last one.
  auto copy = *tx;
  tx.reset();
  EXPECT_FALSE(rx.try_receive().closed);  // a sender is left
  copy = platform::BroadcastSender<std::string>();
  EXPECT_TRUE(rx.receive_for(5s).closed);
}

}  // namespace
