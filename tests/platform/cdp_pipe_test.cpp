// The debugging-pipe client over a real child speaking on its descriptors 3 and 4: NUL framing
// in pieces, answers matched by id, events to handlers and waiters, a peer that never answers
// (the call's limit), a stop, and a peer that goes away.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/cdp.hpp"
#include "platform/stdio_child.hpp"

namespace {

namespace cdp = platform::cdp;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

// Each test starts a shell script as the peer: the script reads the client's messages from
// descriptor 3 and writes its own to 4. Scripts that begin with a one-byte read from 3 hold their
// output back until the client has sent something, which lets a test register handlers and waiters
// first. A closing sleep keeps the child and its pipe ends alive, so that a missing answer is not
// mistaken for a closed connection.
std::unique_ptr<cdp::Connection> peer(const std::string& script) {
  process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  return std::make_unique<cdp::Connection>(process::spawn_fd_pair(o));
}

TEST(CdpFrames, MessagesAreSplitAtNulBytesWhateverThePieces) {
  cdp::FrameReader reader(8);
  std::vector<std::string> out;
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // at "ab".
  reader.feed(std::string("ab\0c", 4), out);
  reader.feed("d", out);
  reader.feed(std::string("\0\0", 2), out);
  // The "c" left over from the first piece joins the "d" of the second, the next NUL ends "cd",
  // and the one after it ends an empty message.
  EXPECT_EQ(out, (std::vector<std::string>{"ab", "cd", ""}));
  EXPECT_EQ(reader.pending(), 0u);
  reader.feed("12345678", out);
  // Eight pending bytes just fit the reader's limit of 8; a ninth without a NUL between them is
  // refused.
  EXPECT_THROW(reader.feed("9", out), cdp::FrameReader::FrameTooLong);
}

TEST(CdpConnection, AnEchoingPeerAnswersEachCallByItsId) {
  // cat sends every message back: each call's own message is its answer (no result: {}).
  auto c = peer("exec cat <&3 >&4");
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        // All threads share one connection and send the same values of n, so only the id tells
        // their answers apart.
        EXPECT_TRUE(c->call("Any.method", {{"n", j}}, "S", std::chrono::seconds(5)).is_object());
        ++answered;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 160);
}

TEST(CdpConnection, EventsReachHandlersAndWaitersOfTheirSession) {
  auto c = peer(
      R"(head -c 1 <&3 >/dev/null
         printf '{"method":"Page.loadEventFired","sessionId":"other","params":{}}\0' >&4
         printf '{"method":"Page.loadEventFired","sessionId":"mine","params":{"timestamp":7}}\0' >&4
         exec sleep 30)");
  std::atomic<int> seen = 0;
  c->on("Page.loadEventFired", [&](const boost::json::object&, const std::string&) { ++seen; });
  // The waiter has to exist before the send below, because the first byte of that message releases
  // the peer's events.
  auto w = c->expect("Page.loadEventFired", "mine");
  c->send("Go.on");
  const auto event = w->wait(std::chrono::seconds(5));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("timestamp").as_int64(), 7);
  // The handler is registered for the method alone and counts both events, while the waiter passed
  // over the one for "other" and returned the one with timestamp 7.
  EXPECT_EQ(seen, 2);
  auto none = c->expect("Page.frameNavigated", "mine");
  EXPECT_FALSE(none->wait(std::chrono::milliseconds(100)));
}

TEST(CdpConnection, ASilentPeerTimesOutAStopEndsTheWaitAndAGonePeerCloses) {
  // Reads nothing but keeps its end of the pipe open, so the call is written and waits.
  auto silent = peer("exec sleep 30");
  const auto started = Clock::now();
  try {
    silent->call("Browser.getVersion", {}, {}, std::chrono::milliseconds(300));
    // Reached only if the call returns instead of throwing.
    ADD_FAILURE();
  } catch (const cdp::CdpError& e) {
    EXPECT_STREQ(e.what(), "Browser.getVersion timed out after 300 ms");
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // The limit of 30 seconds is far off, so it is the stop after about 100 ms that ends this call.
  // It also shows that the earlier timeout left the connection usable.
  EXPECT_THROW(silent->call("Page.navigate", {}, {}, std::chrono::seconds(30), stop.get_token()),
               cdp::CdpError);
  stopper.join();

  // The id 999 belongs to no call made here, so this message must not complete the call below.
  auto gone = peer("printf '{\"id\":999}\\0' >&4; exit 0");
  try {
    gone->call("Browser.getVersion", {}, {}, std::chrono::seconds(10));
    ADD_FAILURE();
  } catch (const cdp::CdpError& e) {
    const std::string what = e.what();
    // The child may be gone before the call is written or only after it, so either wording is
    // accepted.
    EXPECT_TRUE(what.find("closed") != std::string::npos || what.find("took no more") != std::string::npos)
        << what;
  }
  // The end of the peer may be noticed a little later than the failed call, hence the polling with
  // a limit.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!gone->is_closed() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone->is_closed());
  EXPECT_THROW(gone->call("Browser.getVersion"), cdp::CdpError);
}

TEST(CdpConnection, AnErrorAnswerNamesTheMethodAndTheMessage) {
  // The scripted answer carries id 1, which has to be the id of the first call on a fresh
  // connection. The one-byte read keeps the answer from arriving before that call is made.
  auto c = peer(
      R"(head -c 1 <&3 >/dev/null; printf '{"id":1,"error":{"code":-32000,"message":"No target with given id"}}\0' >&4; exec sleep 30)");
  try {
    c->call("Target.attachToTarget", {}, {}, std::chrono::seconds(5));
    ADD_FAILURE();
  } catch (const cdp::CdpError& e) {
    EXPECT_STREQ(e.what(), "Target.attachToTarget: No target with given id");
  }
}

}  // namespace
