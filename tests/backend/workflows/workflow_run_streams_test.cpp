// The live streams of workflow runs: replay then follow with threads pushing while others attach,
// lag of a reader that reads nothing, the registry's start, finish and registration guard; and
// the events a run sends (the emitter, sse_event, sse_error).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/workflows/orchestration_runs.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace zarvo_run_stream_test {

// A payload whose conversion always fails.
struct Unwritable {
  int n = 0;
};
BOOST_DESCRIBE_STRUCT(Unwritable, (), (n))
ZARVO_JSON_RECORD(Unwritable)

Unwritable read_unwritable(const boost::json::value&, platform::json::Context&) {
  return {};
}
boost::json::value write_unwritable(const Unwritable&) {
  throw std::runtime_error("cannot be written");
}
// Ties the throwing writer to the type, so each attempt to turn an Unwritable into JSON ends in an
// exception that the event functions have to absorb.
ZARVO_JSON_CUSTOM_IMPL(Unwritable, read_unwritable, write_unwritable)

}  // namespace zarvo_run_stream_test

namespace {

using namespace std::chrono_literals;
namespace streams = zarvo_backend::services::workflow_run_streams;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace orch = zarvo_backend::models::orchestration;
using platform::Uuid;
using streams::WorkflowRunEvent;
using streams::WorkflowRunRegistry;

// Each number gives a distinct text, so comparing the data strings also compares order and shows
// any event that is lost or repeated.
WorkflowRunEvent numbered(int i) {
  return {"row_done", "{\"n\":" + std::to_string(i) + "}"};
}

// Every event a subscription brings until the stream ends.
std::vector<std::string> drain(streams::RunSubscription& subscription, std::uint64_t* lost = nullptr) {
  std::vector<std::string> out;
  // Leaves only when a batch reports the end, so finish the run and let go of the stream before
  // draining, or the loop goes on. The events are taken before ended is looked at, since a last
  // batch may carry both. Losses are added to the caller's counter if one is given.
  while (true) {
    auto batch = subscription.next(5s);
    if (lost) *lost += batch.lost;
    for (const auto& e : batch.events) out.push_back(e->data);
    if (batch.ended) return out;
  }
}

// The upper bound is excluded: (44, 300) gives the 256 events 44 to 299.
std::vector<std::string> expected_range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(numbered(i).data);
  return out;
}

TEST(WorkflowRunStreams, LateSubscriberGetsHistoryThenLiveEventsOnce) {
  WorkflowRunRegistry registry;
  const Uuid run = Uuid::v4();
  auto stream = registry.start(run);
  for (int i = 0; i < 10; ++i) stream->push(numbered(i));
  auto attached = registry.attach(run);
  ASSERT_TRUE(attached);
  std::vector<std::string> history;
  for (const auto& e : attached->history) history.push_back(e->data);
  EXPECT_EQ(history, expected_range(0, 10));
  stream->push(numbered(10));
  auto batch = attached->subscription.next(1s);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0]->data, numbered(10).data);
  EXPECT_EQ(batch.events[0]->event, "row_done");
  EXPECT_EQ(batch.lost, 0u);
  EXPECT_FALSE(batch.ended);
  // Both holds on the stream are given up, the registry's and the test's own, before draining.
  // Event 10 was already taken, so nothing more may arrive.
  registry.finish(run);
  stream.reset();
  EXPECT_TRUE(drain(attached->subscription).empty());
}

// Pushers and attachers race; each subscriber's history followed by its live events must be
// exactly the pushed sequence, and all subscribers see one order.
TEST(WorkflowRunStreams, ConcurrentAttachesSeeEveryEventExactlyOnceInOneOrder) {
  constexpr int kPushers = 3;
  constexpr int kPerPusher = 60;  // under the live tail, so nothing may be lost
  for (int round = 0; round < 50; ++round) {
    WorkflowRunRegistry registry;
    const Uuid run = Uuid::v4();
    auto stream = registry.start(run);
    // Hands out each number once, but taking a number and pushing it are two steps, so another
    // thread can push in between. The pushed order need not be numeric, which is why the readers
    // are compared with the stream's history and not with expected_range.
    std::atomic<int> counter{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p)
      pushers.emplace_back([&] {
        for (int i = 0; i < kPerPusher; ++i) stream->push(numbered(counter.fetch_add(1)));
      });
    // Sized before the threads start, so the references stay valid, and each reader writes only to
    // its own vector.
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> readers;
    for (auto& out : seen)
      readers.emplace_back([&registry, &run, &out] {
        auto attached = registry.attach(run);
        if (!attached) return;
        for (const auto& e : attached->history) out.push_back(e->data);
        for (auto& data : drain(attached->subscription)) out.push_back(std::move(data));
      });
    for (auto& t : pushers) t.join();
    // Taken after all pushers have joined, so it holds the full 3 * 60 = 180 events, and before
    // the stream is released.
    const auto pushed = stream->attach().history;
    // This and the reset must come before the readers are joined, because their drain returns only
    // once the stream has ended.
    registry.finish(run);
    stream.reset();
    for (auto& t : readers) t.join();
    ASSERT_EQ(pushed.size(), static_cast<std::size_t>(kPushers * kPerPusher));
    std::vector<std::string> order;
    for (const auto& e : pushed) order.push_back(e->data);
    for (const auto& out : seen) {
      if (out.empty()) continue;  // attached after finish
      ASSERT_EQ(out, order) << "round " << round;
    }
  }
}

TEST(WorkflowRunStreams, ReaderThatReadsNothingLosesTheOldestBeyondItsTail) {
  WorkflowRunRegistry registry;
  const Uuid run = Uuid::v4();
  auto stream = registry.start(run);
  auto attached = registry.attach(run);
  ASSERT_TRUE(attached);
  // The subscription already exists, so all 300 events go to its live tail. It keeps the newest
  // 256, which makes 300 - 44 = 256: events 0 to 43 are reported as lost and reading resumes at
  // 44.
  for (int i = 0; i < 300; ++i) stream->push(numbered(i));
  auto batch = attached->subscription.next(1s);
  EXPECT_EQ(batch.lost, 44u);
  std::vector<std::string> got;
  for (const auto& e : batch.events) got.push_back(e->data);
  EXPECT_EQ(got, expected_range(44, 300));
  // The history itself lost nothing: a fresh attach replays all 300.
  EXPECT_EQ(registry.attach(run)->history.size(), 300u);
}

TEST(WorkflowRunStreams, StartTwiceReplacesAndFinishOfUnknownIdChangesNothing) {
  WorkflowRunRegistry registry;
  const Uuid run = Uuid::v4();
  auto first = registry.start(run);
  first->push({"run_start", "{}"});
  auto old_reader = registry.attach(run);
  auto second = registry.start(run);
  // The replaced stream still takes pushes through its pointer, but they reach only those attached
  // to it; the new stream's history starts empty and shows just its own event.
  first->push({"row_done", "{\"old\":true}"});
  second->push({"run_start", "{\"new\":true}"});
  auto attached = registry.attach(run);
  ASSERT_TRUE(attached);
  ASSERT_EQ(attached->history.size(), 1u);
  EXPECT_EQ(attached->history[0]->data, "{\"new\":true}");
  // The old stream's holders keep using it.
  EXPECT_EQ(old_reader->subscription.next(1s).events.at(0)->data, "{\"old\":true}");

  registry.finish(Uuid::v4());
  EXPECT_TRUE(registry.contains(run));
  EXPECT_EQ(registry.attach(run)->history.size(), 1u);
  // A finish that names the replaced stream leaves the newer one registered.
  registry.finish(run, first);
  EXPECT_TRUE(registry.contains(run));
  // Without a stream named, finish removes whatever is registered under the id.
  registry.finish(run);
  EXPECT_FALSE(registry.attach(run));
  EXPECT_FALSE(registry.attach(Uuid::v4()));
}

TEST(WorkflowRunStreams, RegistrationFinishesOnEveryWayOut) {
  auto registry = std::make_shared<WorkflowRunRegistry>();
  const Uuid run = Uuid::v4();
  // Declared outside the try block so that it outlives the registration, which is destroyed as the
  // exception leaves the block.
  std::optional<streams::AttachedRun> reader;
  try {
    streams::RunRegistration registration(registry, run);
    registration.stream()->push({"run_start", "{}"});
    reader = registry->attach(run);
    throw std::runtime_error("the run failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(registry->contains(run));
  ASSERT_TRUE(reader);
  // With the registration gone the stream closed: its reader ends instead of waiting forever.
  auto batch = reader->subscription.next(5s);
  EXPECT_TRUE(batch.ended);

  // A later run under the same id is not removed by an earlier registration's end.
  auto earlier = std::make_optional<streams::RunRegistration>(registry, run);
  streams::RunRegistration later(registry, run);
  earlier.reset();
  EXPECT_TRUE(registry->contains(run));
}

TEST(WorkflowRunEvents, EmitterPushesToTheStreamThenSendsAndOutlivesItsClient) {
  WorkflowRunRegistry registry;
  const Uuid run = Uuid::v4();
  auto [emitter, receiver] = runs::WorkflowEventEmitter::open(registry.start(run));
  // The last member is unset and is left out of the JSON altogether, not written as null.
  const orch::AgentRowDoneEvent done{run, run, run, "ok", std::nullopt};
  emitter.emit(orch::AgentRowDoneEvent::kEvent, done);
  auto frame = receiver.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "row_done");
  const std::string id = run.str();
  EXPECT_EQ(frame->data, "{\"run_id\":\"" + id + "\",\"row_id\":\"" + id + "\",\"session_id\":\"" + id +
                             "\",\"status\":\"ok\"}");
  EXPECT_EQ(registry.attach(run)->history.at(0)->data, frame->data);

  // The client goes away: emitting neither blocks nor fails, and the stream keeps every event.
  receiver.close();
  // More events than the channel can hold, so a send that waited for room would hang here.
  // Together with the row_done event above, the history holds kRunEventCapacity + 11 entries.
  for (int i = 0; i < int(runs::kRunEventCapacity) + 10; ++i)
    emitter.emit("row_start", boost::json::value(i));
  EXPECT_EQ(registry.attach(run)->history.size(), runs::kRunEventCapacity + 11);
}

TEST(WorkflowRunEvents, CopiesShareOneChannelThatClosesWithTheLastCopy) {
  // Without a stream the emitter serves only its channel.
  auto [emitter, receiver] = runs::WorkflowEventEmitter::open(nullptr);
  {
    auto copy = emitter;
    copy.emit("run_done", boost::json::object{{"b", 1}, {"a", 2}});
  }
  emitter.emit("tag_run_done", boost::json::value(nullptr));
  { auto moved = std::move(emitter); }
  auto first = receiver.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "{\"a\":2,\"b\":1}");  // objects built at run time keep sorted keys
  EXPECT_EQ(receiver.receive()->data, "null");
  EXPECT_FALSE(receiver.receive());
}

TEST(WorkflowRunEvents, SseErrorIsOneLineOfValidJson) {
  // Raw line breaks would split the data field of a server-sent event, so they must be escaped.
  // Parsing the frame back shows that the message survives unchanged.
  const std::string message = "bad \"quote\"\nsecond line\r\tend \\ done";
  for (auto frame :
       {runs::sse_error(message), zarvo_backend::services::workflow_run_service::sse_error(message)}) {
    EXPECT_EQ(frame.event, "error");
    EXPECT_EQ(frame.data.find('\n'), std::string::npos);
    EXPECT_EQ(frame.data.find('\r'), std::string::npos);
    auto parsed = platform::json::parse_value(frame.data);
    EXPECT_EQ(parsed, (boost::json::value{{"message", message}}));
  }
}

TEST(WorkflowRunEvents, UnserialisablePayloadGivesEmptyDataUnderItsName) {
  zarvo_run_stream_test::Unwritable bad;
  // The writer throws, but the caller still gets a frame with its event name and empty data. The
  // emitter does the same below, for the client and for the history.
  auto frame = runs::sse_event("step_start", bad);
  EXPECT_EQ(frame.event, "step_start");
  EXPECT_EQ(frame.data, "");

  WorkflowRunRegistry registry;
  const Uuid run = Uuid::v4();
  auto [emitter, receiver] = runs::WorkflowEventEmitter::open(registry.start(run));
  emitter.emit("row_done", bad);
  auto sent = receiver.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->event, "row_done");
  EXPECT_EQ(sent->data, "");
  EXPECT_EQ(*registry.attach(run)->history.at(0), (WorkflowRunEvent{"row_done", ""}));

  // Event structs are written in the order of their fields, unlike the objects built at run time
  // above, whose keys are sorted.
  auto step = runs::sse_event(orch::WorkflowStepStartEvent::kEvent, orch::WorkflowStepStartEvent{-2, "T", 3});
  EXPECT_EQ(step.data, "{\"step_order\":-2,\"template_name\":\"T\",\"row_count\":3}");
}

}  // namespace
