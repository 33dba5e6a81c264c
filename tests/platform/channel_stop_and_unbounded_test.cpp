// The bounded channel's send that tells a stop from a gone receiver, the unbounded
// channel and detached tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/channel.hpp"
#include "platform/task.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Outcome = platform::Sender<int>::Outcome;

// The bounded tests fill a channel of capacity 1, so that the next send has to wait, and run that
// send on another thread while the test stops it or closes the receiver. The unbounded tests check
// order, the end of the stream and the same two ways out. The detached-task tests have no handle
// to join, so they learn of progress through a shared promise or the captured log.
TEST(SendOrStop, SentClosedAndStoppedAreTold) {
  auto [tx, rx] = platform::channel<int>(1);
  std::stop_source stop;
  EXPECT_EQ(tx.send_or_stop(1, stop.get_token()), Outcome::Sent);
  auto waiting = std::async(std::launch::async, [&] { return tx.send_or_stop(2, stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a full channel waits";
  stop.request_stop();
  EXPECT_EQ(waiting.get(), Outcome::Stopped);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt) << "the stopped item was not queued";
  rx.close();
  // An empty token can never ask for a stop, so the closed receiver is the only reason left for
  // this send to fail.
  EXPECT_EQ(tx.send_or_stop(3, {}), Outcome::Closed);
}

TEST(SendOrStop, AWaitingSendReturnsClosedWhenTheReceiverGoes) {
  auto [tx, rx] = platform::channel<int>(1);
  ASSERT_EQ(tx.send_or_stop(1, {}), Outcome::Sent);
  auto waiting = std::async(std::launch::async, [&tx = tx] { return tx.send_or_stop(2, {}); });
  // Gives the send time to start waiting; should it start late, it finds the receiver closed and
  // the outcome is the same.
  std::this_thread::sleep_for(20ms);
  rx.close();
  EXPECT_EQ(waiting.get(), Outcome::Closed);
}

TEST(UnboundedChannel, CopiedSendersNeverWaitAndTheEndComesWithTheLastOne) {
  auto [tx, rx] = platform::unbounded_channel<int>();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  auto tx2 = tx;
  // Odd numbers go through one sender and even ones through its copy, with nobody receiving yet;
  // the numbers must still come out in one sequence.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE((i % 2 ? tx : tx2).send(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_receive(), i);
  tx.close();
  // The copy moves into the thread, so it goes away with the thread's function. With the first
  // sender closed above, that is what ends the second receive below.
  std::thread later([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx2.send(7);
  });
  EXPECT_EQ(rx.receive(), 7);
  EXPECT_EQ(rx.receive(), std::nullopt) << "every sender is gone";
  later.join();
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGoneAndReceiveStops) {
  auto [tx, rx] = platform::unbounded_channel<int>();
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&rx = rx, token = stop.get_token()] { return rx.receive(token); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_EQ(waiting.get(), std::nullopt);
  // The stop ended one wait but left the channel open; only this close makes the send fail.
  rx.close();
  EXPECT_FALSE(tx.send(1));
}

TEST(DetachedTask, RunsToItsEndAfterItsStarterReturned) {
  // The promise is shared with the task because the task may still be inside set_value when the
  // test returns.
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  platform::spawn_detached([done] {
    std::this_thread::sleep_for(10ms);
    done->set_value(42);
  });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
}

TEST(DetachedTask, WhatEscapesItsBodyIsLoggedAndEndsOnlyThatThread) {
  // Must stand before the task is started, so that its log line is captured.
  zarvo_test::LogCapture logs;
  auto started = std::make_shared<std::promise<void>>();
  auto ran = started->get_future();
  platform::spawn_detached([started] {
    started->set_value();
    throw std::runtime_error("the folder vanished");
  });
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  // The promise is fulfilled before the throw, so being ready proves only that the body ran; the
  // log line may come later and is polled for.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!logs.contains("a detached task failed: the folder vanished") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains("a detached task failed: the folder vanished"));
}

}  // namespace
