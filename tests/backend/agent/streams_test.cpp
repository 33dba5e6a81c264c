// Conversation event streams: replay and live frames, event ids, the byte bound, and SSE
// subscribers over a real local HTTP server (a slow one, a vanished one, a healthy one).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/streams.hpp"
#include "agent/types.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "sse_reader.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zarvo_backend::agent;
using platform::Uuid;
using streams::ConversationStreamRegistry;
using types::AgentEvent;

AgentEvent delta(int n) {
  return AgentEvent::TextDelta{"d" + std::to_string(n), 1};
}
std::string delta_json(int n) {
  return delta(n).to_json();
}

// With until_end it reads until the stream ends, giving up after 5 seconds of silence so that a
// broken stream cannot hang the test. Without it, it takes the one batch that is ready now, which
// is the way to read a stream that stays open.
std::vector<std::string> drain(streams::Subscription& sub, bool until_end = true) {
  std::vector<std::string> out;
  while (true) {
    auto batch = sub.next(until_end ? 5000ms : 0ms);
    for (const auto& f : batch.frames) out.push_back(f->data);
    if (batch.ended || !until_end || batch.frames.empty()) break;
  }
  return out;
}

TEST(ConversationStreams, LateSubscriberGetsReplayThenLiveWithoutGapOrDuplicate) {
  ConversationStreamRegistry reg;
  Uuid id = Uuid::v4();
  auto stream = reg.start(id);
  for (int i = 0; i < 10; ++i) stream->push(delta(i));
  auto sub = reg.attach(id);
  ASSERT_TRUE(sub);
  // The first ten events were logged before the attach and come as replay, these five come live.
  // The exact count of 15 would show a gap or a duplicate at the seam.
  for (int i = 10; i < 15; ++i) stream->push(delta(i));
  reg.finish(id, stream);
  // Read only after finish: an existing subscription still gets all that was logged, while a new
  // attach finds nothing.
  auto got = drain(*sub);
  ASSERT_EQ(got.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], delta_json(i));
  EXPECT_FALSE(reg.attach(id));
}

TEST(ConversationStreams, ReplayLeavesOutSubagentUsageButLiveDeliversIt) {
  ConversationStreamRegistry reg;
  Uuid id = Uuid::v4();
  auto stream = reg.start(id);
  AgentEvent usage = AgentEvent::SubagentModelUsage{"t", "delegate", "m", 1, 2};
  stream->push(delta(0));
  stream->push(usage);
  stream->push(delta(1));
  auto sub = reg.attach(id);
  // The same event twice: the copy pushed before the attach is missing from the replay, the one
  // pushed after it arrives. The result therefore has one usage event, and it comes last.
  stream->push(usage);
  reg.finish(id, stream);
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{delta_json(0), delta_json(1), usage.to_json()}));
}

TEST(ConversationStreams, PushWithoutStreamStartTwiceAndFinishOfAnOlderTurn) {
  ConversationStreamRegistry reg;
  Uuid id = Uuid::v4();
  EXPECT_FALSE(reg.push_event(id, delta(0)));
  EXPECT_FALSE(reg.attach(id));
  auto first = reg.start(id);
  EXPECT_TRUE(reg.push_event(id, delta(0)));
  auto old_sub = reg.attach(id);
  // A second start for the same conversation takes over its place in the registry; push_event goes
  // to the newer stream from here on.
  auto second = reg.start(id);
  EXPECT_TRUE(reg.push_event(id, delta(1)));
  auto sub = reg.attach(id);
  // The older turn ends: the newer stream stays registered and open.
  reg.finish(id, first);
  // finish is given the stream as well as the id, so a turn that ends late cannot remove the
  // stream of the turn that followed it.
  EXPECT_EQ(reg.get(id), second);
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(drain(*old_sub), (std::vector<std::string>{delta_json(0)}));
  // Reads only what is ready, since this stream is still open and a read to the end would wait out
  // its 5 seconds.
  EXPECT_EQ(drain(*sub, false), (std::vector<std::string>{delta_json(1)}));
  reg.finish(id, second);
  EXPECT_EQ(reg.get(id), nullptr);
}

TEST(ConversationStreams, LastEventIdOfTheCurrentStreamResumesAfterIt) {
  ConversationStreamRegistry reg;
  Uuid id = Uuid::v4();
  auto stream = reg.start(id);
  for (int i = 0; i < 6; ++i) stream->push(delta(i));
  const std::string sid = stream->id();
  struct Case {
    std::string last_event_id;
    // Index of the first event expected, which is one past the number in the id: "-3" resumes at
    // 4, and "-5", the last one sent, gives 6, so nothing is left to deliver.
    std::size_t first;
  };
  // An id that does not name an event already sent on this stream gives the full replay from 0 and
  // never an error: another stream's id, no dash, no number, a negative number, or one too large
  // for 64 bits.
  const Case cases[] = {
      {sid + "-3", 4}, {sid + "-5", 6},  {sid + "-0", 1},
      {sid + "-6", 0},  // not yet sent
      {"other-3", 0},  {sid + "-x", 0},  {sid + "3", 0},
      {"", 0},         {sid + "--1", 0}, {sid + "-99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto sub = reg.attach(id, c.last_event_id);
    ASSERT_TRUE(sub);
    auto got = drain(*sub, false);
    ASSERT_EQ(got.size(), 6 - c.first) << c.last_event_id;
    if (!got.empty()) {
      EXPECT_EQ(got.front(), delta_json(static_cast<int>(c.first))) << c.last_event_id;
    }
  }
}

TEST(ConversationStreams, ByteBoundDropsOldestAndTheLaggingReaderIsToldHowMany) {
  // All events from 10 to 19 have two digits, so each has this same size and the bound holds
  // exactly four of them.
  const std::size_t frame = delta_json(10).size();
  ConversationStreamRegistry reg(frame * 4);
  Uuid id = Uuid::v4();
  auto stream = reg.start(id);
  auto sub = reg.attach(id);
  for (int i = 10; i < 20; ++i) stream->push(delta(i));
  auto batch = sub->next(0ms);
  // Ten events of which the last four fit: 10 to 15 are dropped, the reader is told 6, and it goes
  // on at event 16. Sequence numbers start at 0 and count dropped frames too, so that event has
  // number 6.
  EXPECT_EQ(batch.lost, 6u);
  ASSERT_EQ(batch.frames.size(), 4u);
  EXPECT_EQ(batch.frames.front()->data, delta_json(16));
  EXPECT_EQ(batch.frames.front()->seq, 6u);
  // One frame larger than the bound still stays, alone.
  AgentEvent big = AgentEvent::TextDelta{std::string(frame * 10, 'x'), 1};
  stream->push(big);
  batch = sub->next(0ms);
  // The large frame pushed 16 to 19 out of the log, but this reader already had them, so nothing
  // counts as lost.
  EXPECT_EQ(batch.lost, 0u);
  ASSERT_EQ(batch.frames.size(), 1u);
  EXPECT_EQ(batch.frames.front()->data, big.to_json());
}

TEST(ConversationStreams, PushAfterCloseIsDroppedAndReadersEnd) {
  ConversationStreamRegistry reg;
  Uuid id = Uuid::v4();
  auto stream = reg.start(id);
  auto sub = reg.attach(id);
  stream->push(delta(0));
  reg.finish(id, stream);
  stream->push(delta(1));
  auto batch = sub->next(1000ms);
  // The event pushed after finish is missing, and the single batch carries both the last frame and
  // the end mark.
  EXPECT_EQ(batch.frames.size(), 1u);
  EXPECT_TRUE(batch.ended);
}

// ---- over HTTP ------------------------------------------------------------------------

class SseServer : public ::testing::Test {
 protected:
  // Can be called again within a test, but the old server must be stopped first: both the registry
  // and the server are replaced here, and the running handlers use them.
  void start(std::size_t max_log_bytes, std::chrono::milliseconds keep_alive = streams::kKeepAlive) {
    registry_ = std::make_unique<ConversationStreamRegistry>(max_log_bytes);
    platform::http::Router r;
    r.get("/s/{id}", [this, keep_alive](platform::http::Request& q) {
      auto sub = registry_->attach(*Uuid::parse(*q.capture("id")), q.header("Last-Event-ID"));
      if (!sub) return platform::http::Response::empty(204);
      return platform::http::Response::sse(
          [this, keep_alive, s = std::move(*sub)](platform::http::SseStream& sse) {
            // Counts the handlers that are inside serve_sse, so a test can wait until a subscriber
            // is really being served or its thread has left.
            ++serving_;
            streams::serve_sse(sse, s, keep_alive);
            --serving_;
          });
    });
    server_ = std::make_unique<platform::http::Server>();
    // Port 0 lets the system pick a free one, which port() then reports.
    server_->bind("127.0.0.1", 0);
    server_->serve(std::move(r));
  }
  void TearDown() override {
    // The handlers use registry_ and serving_, so the server has to stop before the fixture's
    // members are destroyed.
    if (server_) server_->stop();
  }
  std::uint16_t port() const { return server_->local_port(); }
  bool wait_serving(int n) {
    // Polls for at most 500 times 10 ms, about 5 seconds, and then reports whether the count was
    // reached.
    for (int i = 0; i < 500 && serving_.load() != n; ++i) std::this_thread::sleep_for(10ms);
    return serving_.load() == n;
  }

  std::unique_ptr<ConversationStreamRegistry> registry_;
  std::unique_ptr<platform::http::Server> server_;
  std::atomic<int> serving_{0};
};

TEST_F(SseServer, NoStreamIs204AndFramesCarryDataAndId) {
  start(streams::kDefaultLogBytes);
  Uuid id = Uuid::v4();
  zarvo_test::SseReader none(port(), "GET", "/s/" + id.str());
  EXPECT_EQ(none.status(), 204);
  auto stream = registry_->start(id);
  stream->push(delta(0));
  zarvo_test::SseReader r(port(), "GET", "/s/" + id.str());
  EXPECT_EQ(r.status(), 200);
  EXPECT_NE(r.header().find("text/event-stream"), std::string::npos);
  auto e = r.next();
  ASSERT_TRUE(e);
  // The id is the stream's own id, a dash and the sequence number; a client sends this text back
  // as Last-Event-ID.
  EXPECT_EQ(*e, "id: " + stream->id() + "-0\ndata: " + delta_json(0));
  registry_->finish(id, stream);
  EXPECT_TRUE(r.rest().empty());
  // Shows that rest() stopped because the body ended and not because of a timeout.
  EXPECT_TRUE(r.ended());
}

TEST_F(SseServer, ReconnectWithLastEventIdContinuesWithoutGapOrDuplicate) {
  start(streams::kDefaultLogBytes);
  Uuid id = Uuid::v4();
  auto stream = registry_->start(id);
  for (int i = 0; i < 30; ++i) stream->push(delta(i));
  std::string last_id;
  std::vector<std::string> got;
  {
    zarvo_test::SseReader first(port(), "GET", "/s/" + id.str());
    // Reads events 0 to 9 of the 30 and then drops the connection at the end of the scope, so
    // last_id ends in "-9" and the second reader must begin at 10.
    for (int i = 0; i < 10; ++i) {
      auto e = first.next();
      ASSERT_TRUE(e);
      got.push_back(*zarvo_test::SseReader::data_of(*e));
      last_id = *zarvo_test::SseReader::id_of(*e);
    }
  }
  for (int i = 30; i < 60; ++i) stream->push(delta(i));
  zarvo_test::SseReader second(port(), "GET", "/s/" + id.str(), {"Last-Event-ID: " + last_id});
  ASSERT_EQ(second.status(), 200);
  // Pushes while the second reader is reading, so the switch from replay to live events happens
  // under load.
  std::thread turn([&] {
    for (int i = 60; i < 200; ++i) stream->push(delta(i));
    stream->push(AgentEvent::Done{});
    registry_->finish(id, stream);
  });
  for (auto& d : second.rest()) got.push_back(d);
  turn.join();
  // 200 deltas and the closing Done event.
  ASSERT_EQ(got.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], delta_json(i));
  EXPECT_EQ(got.back(), AgentEvent(AgentEvent::Done{}).to_json());
}

TEST_F(SseServer, SlowAndVanishedSubscribersNeverHoldTheTurn) {
  // The default bound holds the whole turn of about 4 MiB, so a slow reader misses nothing; 256
  // KiB holds about a sixteenth of it, so the slow reader has to lag.
  for (std::size_t bound : {streams::kDefaultLogBytes, std::size_t{256} * 1024}) {
    SCOPED_TRACE(bound);
    if (server_) server_->stop();
    start(bound);
    zarvo_test::LogCapture logs;
    Uuid id = Uuid::v4();
    auto stream = registry_->start(id);
    // The tiny receive buffer fills quickly, so the backlog of this reader builds up on the
    // server's side early in the turn.
    zarvo_test::SseReader slow(port(), "GET", "/s/" + id.str(), {}, {}, 4096);
    zarvo_test::SseReader gone(port(), "GET", "/s/" + id.str());
    zarvo_test::SseReader good(port(), "GET", "/s/" + id.str());
    ASSERT_TRUE(wait_serving(3));
    // Reset only once all three are being served, so the server meets the loss in the middle of
    // serving and not while accepting.
    gone.reset();
    const std::string chunk(1000, 'x');
    const int n = 4 * 1024;  // about 4 MiB of deltas
    // The healthy reader keeps up with a paced turn (as deltas come from a model); the slow one
    // never reads.
    std::vector<std::string> good_got;
    // The vector belongs to the reader thread until the join; the pushing loop looks only at this
    // atomic count.
    std::atomic<std::size_t> good_count{0};
    std::thread reader([&] {
      while (auto e = good.next(60s)) {
        if (auto d = zarvo_test::SseReader::data_of(*e)) {
          good_got.push_back(*d);
          ++good_count;
        }
      }
    });
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      stream->push(AgentEvent::TextDelta{chunk + std::to_string(i), 1});
      // After every 32 events, about 32 KB, the turn waits up to a second for the healthy reader.
      // That keeps its backlog well under the smaller bound, so it must receive every event in
      // both passes.
      if (i % 32 == 31)
        for (int w = 0; w < 1000 && good_count.load() < static_cast<std::size_t>(i + 1); ++w)
          std::this_thread::sleep_for(1ms);
    }
    stream->push(AgentEvent::Done{});
    auto pushed = std::chrono::steady_clock::now() - begin;
    registry_->finish(id, stream);
    reader.join();
    // Covers the pushes only. If a push waited for the reader that never reads, the turn would not
    // get through.
    EXPECT_LT(pushed, 30s);
    ASSERT_EQ(good_got.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(good_got.back(), AgentEvent(AgentEvent::Done{}).to_json());
    // The vanished client's thread has ended; the slow one is still being served.
    ASSERT_TRUE(wait_serving(1));
    // The slow reader starts reading only now, after the turn is finished; its subscription still
    // has what the log kept, and Done, the newest event, is always among it.
    auto slow_got = slow.rest();
    ASSERT_FALSE(slow_got.empty());
    EXPECT_EQ(slow_got.back(), AgentEvent(AgentEvent::Done{}).to_json());
    if (bound == streams::kDefaultLogBytes) {
      EXPECT_EQ(slow_got.size(), static_cast<std::size_t>(n + 1));
      EXPECT_FALSE(logs.contains("subscriber lagged"));
    } else {
      EXPECT_LT(slow_got.size(), static_cast<std::size_t>(n + 1));
      EXPECT_TRUE(logs.contains("[agent-stream] subscriber lagged by "));
    }
    // Must reach zero before the next pass: serving_ is not reset by start, and that pass waits
    // for exactly three.
    ASSERT_TRUE(wait_serving(0));
  }
}

TEST_F(SseServer, KeepAliveCommentAfterSilence) {
  start(streams::kDefaultLogBytes, 100ms);
  Uuid id = Uuid::v4();
  auto stream = registry_->start(id);
  zarvo_test::SseReader r(port(), "GET", "/s/" + id.str());
  auto e = r.next(5s);
  ASSERT_TRUE(e);
  // A keep-alive is an SSE comment with neither id nor data, so it does not move the client's last
  // event id, and rest() would skip it.
  EXPECT_EQ(*e, ": keep-alive");
  stream->push(delta(1));
  e = r.next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(*zarvo_test::SseReader::data_of(*e), delta_json(1));
  registry_->finish(id, stream);
}

}  // namespace
