// The bounded channel and the task handle.
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/task.hpp"

namespace {

using namespace std::chrono_literals;

// Blocking is shown by a thread or future that is still unfinished after 100 ms, and the release
// by its finishing once the test receives, drops the receiver or requests a stop. Futures are
// checked with a time limit before their value is read, so that a wait which never ends shows up
// as a failed assertion first. The last test applies the same timing approach to the task handle,
// where dropping and joining must behave differently.
TEST(Channel, SendWaitsWhileFullAndGoesOnAfterAReceive) {
  auto [tx, rx] = platform::channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  // Moving the only sender into the thread means it is gone after the join, which the final
  // receive relies on to see the end.
  std::thread producer([&, tx = std::move(tx)]() mutable { third_sent = tx.send(3); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_sent);  // full: the send waits
  // Taking 1 frees one of the two places, and the waiting 3 goes in behind 2.
  EXPECT_EQ(rx.receive(), 1);
  producer.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
  EXPECT_EQ(rx.receive(), std::nullopt);  // the sender is gone and nothing is left
}

TEST(Channel, ABlockedSendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = platform::channel<std::string>(1);
  ASSERT_TRUE(tx.send("a"));
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send("b"); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // The receiver was moved into a block-local variable and destroyed there, which the sender sees
  // as closed.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("c"));
}

TEST(Channel, WaitsEndWhenTheirStopTokenFires) {
  auto [tx, rx] = platform::channel<int>(1);
  std::stop_source receive_stop;
  auto receiving =
      std::async(std::launch::async, [&rx = rx, t = receive_stop.get_token()] { return rx.receive(t); });
  EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
  receive_stop.request_stop();
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(receiving.get(), std::nullopt);

  // The stopped receive did not close the channel, so it is still usable; this item fills its
  // single place and makes the next send wait.
  ASSERT_TRUE(tx.send(7));
  std::stop_source send_stop;
  auto sending =
      std::async(std::launch::async, [&tx = tx, t = send_stop.get_token()] { return tx.send(8, t); });
  EXPECT_EQ(sending.wait_for(100ms), std::future_status::timeout);
  send_stop.request_stop();
  ASSERT_EQ(sending.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(sending.get());
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_EQ(rx.try_receive(), std::nullopt);  // the stopped send left nothing
}

TEST(Channel, ReceiveUntilTellsAnItemTheDeadlineAndTheEndApart) {
  auto [tx, rx] = platform::channel<int>(4);
  using Wait = platform::Receiver<int>::Wait;
  std::optional<int> item;
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 20ms, item), Wait::TimedOut);
  EXPECT_FALSE(item);
  tx.send(7);
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 20ms, item), Wait::Item);
  EXPECT_EQ(item, 7);
  tx.send(8);
  tx.close();
  // What was sent before the end is still delivered, then the end.
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 20ms, item), Wait::Item);
  EXPECT_EQ(item, 8);
  // The deadline is 10 seconds away, so this answer comes from the closed sender and not from time
  // running out.
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 10s, item), Wait::Ended);
  auto [tx2, rx2] = platform::channel<int>(1);
  std::stop_source stop;
  // The stop is requested before the wait begins, and tx2 is still alive, so Ended here stands for
  // the stop alone.
  stop.request_stop();
  EXPECT_EQ(rx2.receive_until(std::chrono::steady_clock::now() + 10s, item, stop.get_token()), Wait::Ended);
}

// The body goes on after the handle is gone, so its flags are shared pointers held by both sides
// and not references to locals.
TEST(Task, DroppingTheHandleStopsTheBodyWithoutWaitingForIt) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  {
    platform::Task task([finished, saw_stop](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      *saw_stop = true;
      // Makes the body outlast its stop by 200 ms, so that a destructor which waited for it would
      // break the 150 ms bound below.
      std::this_thread::sleep_for(200ms);
      *finished = true;
    });
    // Lets the body enter its loop before the handle is dropped at the end of this block.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  // Waits up to 200 times 5 ms, about a second, for the body to finish by itself.
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*saw_stop);
  EXPECT_TRUE(*finished);

  std::atomic<int> runs{0};
  // Capturing the counter by reference is fine here because join returns only after the body has
  // ended.
  platform::Task joined([&](std::stop_token) { ++runs; });
  joined.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
