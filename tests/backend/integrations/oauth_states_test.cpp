// The process's table of pending OAuth states: one redemption per state, its integration and
// lifetime, and the bound on how many wait at once.
#include "services/integrations/oauth_states.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using zarvo_backend::services::oauth_states::OAuthStates;

TEST(OAuthStates, PastItsCapacityTheOldestPendingStateIsDropped) {
  OAuthStates states(std::chrono::minutes(10), 3);
  auto user = platform::Uuid::v4();
  std::vector<std::string> issued;
  for (int i = 0; i < 5; ++i) issued.push_back(states.issue("gmail", user));
  EXPECT_EQ(states.pending(), 3u);
  EXPECT_FALSE(states.redeem("gmail", issued[0]));
  EXPECT_FALSE(states.redeem("gmail", issued[1]));
  // A redemption frees its place: the next issue drops nothing.
  EXPECT_EQ(states.redeem("gmail", issued[2]), user);
  states.issue("reddit", user);
  EXPECT_EQ(states.redeem("gmail", issued[3]), user);
  EXPECT_EQ(states.redeem("gmail", issued[4]), user);
  EXPECT_EQ(states.pending(), 1u);
}

TEST(OAuthStates, ExpiredStatesAreDroppedAndNeverRedeemed) {
  OAuthStates states(std::chrono::milliseconds(30));
  auto user = platform::Uuid::v4();
  auto old = states.issue("linkedin", user);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto fresh = states.issue("linkedin", user);
  EXPECT_EQ(states.pending(), 1u);  // the issue swept the expired one
  EXPECT_FALSE(states.redeem("linkedin", old));
  EXPECT_EQ(states.redeem("linkedin", fresh), user);
}

TEST(OAuthStates, OfManyRedemptionsAtOnceExactlyOnePasses) {
  OAuthStates states;
  auto user = platform::Uuid::v4();
  for (int round = 0; round < 50; ++round) {
    auto state = states.issue("reddit", user);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (states.redeem("reddit", state)) ++passed;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
  EXPECT_EQ(states.pending(), 0u);
}

}  // namespace
