// The gate's admission over the suite's database: kinds, queue order, outcomes, waiters
// that leave, the guarded admission, the permit count, and a crowd of waiters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "error.hpp"
#include "gate_test_support.hpp"
#include "platform/json.hpp"

namespace zarvo_gate_test {
namespace {

using zarvo_backend::error::AppError;
using Kind = gate::ProcessKind;

TEST(ProcessKinds, TextsPrioritiesAndModelTypes) {
  // Conversation alone has priority 1, and the lower number goes first in the queue. RagIndexing
  // alone uses the embedding model.
  struct Case {
    Kind kind;
    std::string text;
    std::int32_t priority;
    gate::ModelType model;
  };
  const std::vector<Case> cases = {
      {Kind::Conversation, "conversation", 1, gate::ModelType::Llm},
      {Kind::WorkflowRun, "workflow_run", 10, gate::ModelType::Llm},
      {Kind::Transform, "transform", 10, gate::ModelType::Llm},
      {Kind::RagIndexing, "rag_indexing", 10, gate::ModelType::Embedding},
      {Kind::SmartIngest, "smart_ingest", 10, gate::ModelType::Llm},
      {Kind::Extract, "extract", 10, gate::ModelType::Llm},
      {Kind::SpatialIndexing, "spatial_indexing", 10, gate::ModelType::Llm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gate::kind_text(c.kind), c.text);
    EXPECT_EQ(gate::kind_from_text(c.text), c.kind);
    EXPECT_EQ(gate::priority_of(c.kind), c.priority);
    EXPECT_EQ(gate::model_type_of(c.kind), c.model);
  }
  // An unknown kind gives no value, while an unknown model type falls back to Llm. The match is
  // exact: "Embedding" with a capital also ends up as Llm.
  EXPECT_EQ(gate::kind_from_text("ingest"), std::nullopt);
  EXPECT_EQ(gate::model_type_from_text("embedding"), gate::ModelType::Embedding);
  for (const char* other : {"llm", "", "Embedding", "vision"})
    EXPECT_EQ(gate::model_type_from_text(other), gate::ModelType::Llm) << other;
  EXPECT_EQ(gate::model_type_text(gate::ModelType::Embedding), "embedding");
  EXPECT_EQ(gate::model_type_text(gate::ModelType::Llm), "llm");
}

TEST(ProcessGateSettingsBody, NullReadsAsAbsent) {
  auto empty = platform::json::parse<gate::UpdateProcessGateSettings>("{}");
  // The unknown member "other" is skipped without an error, so a body may carry more than the gate
  // reads.
  auto nulls = platform::json::parse<gate::UpdateProcessGateSettings>(
      R"({"concurrency_limit":null,"priority_enabled":null,"history_ttl_minutes":null,)"
      R"("default_row_concurrency":null,"other":5})");
  for (const auto* body : {&empty, &nulls}) {
    EXPECT_FALSE(body->concurrency_limit);
    EXPECT_FALSE(body->priority_enabled);
    EXPECT_FALSE(body->history_ttl_minutes);
    EXPECT_FALSE(body->default_row_concurrency);
  }
  auto full = platform::json::parse<gate::UpdateProcessGateSettings>(
      R"({"concurrency_limit":0,"priority_enabled":false,"history_ttl_minutes":5,)"
      R"("default_row_concurrency":{"kind":"parallel_bounded","max":2}})");
  // Comparing the optional itself tells a given 0 from an absent value; the same goes for false on
  // the next line.
  EXPECT_EQ(full.concurrency_limit, 0);
  EXPECT_EQ(full.priority_enabled, false);
  EXPECT_EQ(full.history_ttl_minutes, 5);
  // The row concurrency is kept as the JSON it came in, with its members in their order.
  EXPECT_EQ(boost::json::serialize(*full.default_row_concurrency), R"({"kind":"parallel_bounded","max":2})");
  // A repeated member is an error; neither the first nor the last value wins.
  EXPECT_THROW(platform::json::parse<gate::UpdateProcessGateSettings>(
                   R"({"concurrency_limit":1,"concurrency_limit":2})"),
               std::exception);
  EXPECT_THROW(platform::json::parse<gate::UpdateProcessGateSettings>(R"({"priority_enabled":"yes"})"),
               std::exception);
}

class GateRecords : public GateSuite {};

TEST_F(GateRecords, EnqueueDerivesPriorityAndModelTypeAndRecordsReadByName) {
  auto g = load();
  const Uuid object = Uuid::v4();
  boost::json::value detail = {{"target_kind", "folder"}, {"target_label", "Notes"}, {"target_id", "x"}};
  // No priority or model type is passed in: the gate derives both from the kind, which is what the
  // checks below read back.
  auto rag = g->enqueue(pool(), user_, Kind::RagIndexing, std::nullopt, "RAG Indexing · 3 jobs remaining",
                        std::nullopt, detail);
  auto conv = g->enqueue(pool(), user_, Kind::Conversation, object, "Conversation · 12345678", "qwen3:8b",
                         std::nullopt);
  // The record reads each member by name, whatever the order of the columns.
  auto read = [&](const Uuid& id) {
    return gate::record_from_row(
        pool()
            .exec("SELECT NULL::uuid AS parent_object_id, p.* FROM processes p WHERE process_id = $1",
                  {pg::uuid(id)})
            .one());
  };
  auto r = read(rag);
  EXPECT_EQ(r.kind, "rag_indexing");
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.priority, 10);
  EXPECT_EQ(r.model_type, "embedding");
  EXPECT_EQ(r.object_id, std::nullopt);
  EXPECT_EQ(r.detail, detail);
  auto c = read(conv);
  EXPECT_EQ(c.priority, 1);
  EXPECT_EQ(c.model_type, "llm");
  EXPECT_EQ(c.model_name, "qwen3:8b");
  EXPECT_EQ(c.object_id, object);
  // A detail that was not given reads as a JSON null and not as an empty object.
  EXPECT_TRUE(c.detail.is_null());

  auto json = boost::json::parse(platform::json::to_string(c)).as_object();
  // Boost.JSON objects keep insertion order, so comparing the list of keys pins both the names and
  // the order in which the record is written.
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"process_id", "user_id", "kind", "status", "object_id", "label",
                                      "priority", "model_type", "model_name", "enqueued_at", "started_at",
                                      "stopped_at", "error", "detail", "parent_object_id"}));
  // Absent values are written as null and not left out: at() would throw on a missing key.
  for (const char* k : {"started_at", "stopped_at", "error", "detail", "parent_object_id"})
    EXPECT_TRUE(json.at(k).is_null()) << k;
  EXPECT_EQ(json.at("label").as_string(), "Conversation · 12345678");
}

TEST_F(GateRecords, LoadFailsEveryUnfinishedRowAndLeavesFinishedOnes) {
  // The label repeats the starting status, so a row still tells where it began after load() has
  // rewritten its status. Only the done and failed rows get a stop time, a day in the past.
  for (const char* status : {"queued", "running", "paused", "stopping", "delegating", "done", "failed"})
    pool().exec(
        "INSERT INTO processes (user_id, kind, status, label, stopped_at, error) VALUES ($1, 'transform', "
        "$2, $2, "
        "CASE WHEN $2 IN ('done', 'failed') THEN now() - interval '1 day' END, "
        "CASE WHEN $2 = 'failed' THEN 'earlier' END)",
        {pg::uuid(user_), pg::text(status)});
  auto g = load();
  // A stop time within the last minute can only come from load(), since the rows that had one were
  // stamped a day back.
  auto rows = pool().exec(
      "SELECT label, status, error, stopped_at > now() - interval '1 minute' AS fresh FROM processes ORDER "
      "BY label");
  ASSERT_EQ(rows.size(), 7);
  for (const auto& row : rows) {
    auto label = row.get<std::string>("label");
    SCOPED_TRACE(label);
    // Finished rows keep all three values: a fresh stop time or another error here would mean
    // load() had rewritten them.
    if (label == "done" || label == "failed") {
      EXPECT_EQ(row.get<std::string>("status"), label);
      EXPECT_FALSE(row.get<bool>("fresh"));
      EXPECT_EQ(row.get<std::optional<std::string>>("error"),
                label == "failed" ? std::optional<std::string>("earlier") : std::nullopt);
    } else {
      EXPECT_EQ(row.get<std::string>("status"), "failed");
      EXPECT_EQ(row.get<std::optional<std::string>>("error"), "Interrupted by server restart");
      EXPECT_TRUE(row.get<bool>("fresh"));
    }
  }
}

class GateOrder : public GateSuite {};

TEST_F(GateOrder, AConversationIsAdmittedBeforeAnEarlierWorkflowRunAndEqualPrioritiesGoByEnqueueTime) {
  auto g = load();
  auto running = enqueue(*g, Kind::Transform);
  // The permit sits in an optional so that reset() can release it at a chosen moment, once all the
  // waiters are in place.
  auto holder = std::make_optional(g->acquire(pool(), running));
  EXPECT_EQ(status_of(running), "running");

  auto workflow = enqueue(*g, Kind::WorkflowRun);
  auto second_workflow = enqueue(*g, Kind::WorkflowRun);
  auto conversation = enqueue(*g, Kind::Conversation);
  Admissions admitted;
  // The later workflow run waits first: its place is still behind the earlier one.
  auto w2 = wait_in_turn(g, pool(), second_workflow, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));
  auto w1 = wait_in_turn(g, pool(), workflow, admitted);
  auto c = wait_in_turn(g, pool(), conversation, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 3; }));
  // The gate has a single permit and the holder has it, so nobody may be admitted yet.
  EXPECT_TRUE(admitted.order().empty());

  // With one permit the waiters can pass only one after another, so the recorded order is
  // complete: priority 1 first, then the two runs of priority 10 by enqueue time.
  holder.reset();
  EXPECT_EQ(c.get(), "");
  EXPECT_EQ(w1.get(), "");
  EXPECT_EQ(w2.get(), "");
  EXPECT_EQ(admitted.order(), (std::vector<Uuid>{conversation, workflow, second_workflow}));
  for (const auto& id : {running, workflow, second_workflow, conversation}) EXPECT_TRUE(reaches(id, "done"));
}

// The head is read from the database: a conversation that joins, and a permit that comes free,
// while a workflow run's waiter reads it (held up here by a lock on the table) still go first.
TEST_F(GateOrder, AWaiterThatJoinsWhileTheQueueIsReadIsStillAdmittedFirst) {
  auto g = load();
  auto running = enqueue(*g, Kind::Transform);
  auto holder = std::make_optional(g->acquire(pool(), running));
  auto workflow = enqueue(*g, Kind::WorkflowRun);
  auto conversation = enqueue(*g, Kind::Conversation);

  // The lock needs a connection of its own, outside the pool, and the rows are enqueued before it
  // is taken because an insert would wait on it as well.
  auto locker = platform::pg::Connection::connect(url());
  locker->exec("BEGIN");
  // ACCESS EXCLUSIVE is the one mode in PostgreSQL that also blocks a plain SELECT, which is how
  // the waiter's read is held up.
  locker->exec("LOCK TABLE processes IN ACCESS EXCLUSIVE MODE");
  Admissions admitted;
  auto w = wait_in_turn(g, pool(), workflow, admitted);
  // The conversation may join only once the read is known to be blocked; started earlier, it would
  // simply be an ordinary waiter and the race would not occur.
  ASSERT_TRUE(waits_on_a_lock("SELECT process_id, status, priority, enqueued_at FROM processes"))
      << "the workflow run's waiter never read the queue";
  auto c = wait_in_turn(g, pool(), conversation, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 2; }));
  // The permit comes free before the commit, so when the read returns the workflow run finds both
  // a free permit and a better waiter, and must leave the permit to that one.
  holder.reset();
  locker->exec("COMMIT");

  EXPECT_EQ(c.get(), "");
  EXPECT_EQ(w.get(), "");
  EXPECT_EQ(admitted.order(), (std::vector<Uuid>{conversation, workflow}));
}

TEST_F(GateOrder, APermitFreeForAWaiterBehindTheHeadWaitsUntilTheHeadIsAdmitted) {
  // Set before load(), which takes the gate's limit from this row.
  pool().exec("UPDATE process_gate_settings SET concurrency_limit = 2");
  auto g = load();
  auto running = enqueue(*g, Kind::Transform);
  auto holder = g->acquire(pool(), running);
  auto conversation = enqueue(*g, Kind::Conversation);
  auto workflow = enqueue(*g, Kind::WorkflowRun);
  // One permit is free; the head (the conversation) takes it, and then the workflow run
  // waits for the holder, since the conversation keeps its permit.
  auto head = std::make_optional(g->acquire(pool(), conversation));
  Admissions admitted;
  auto w = wait_in_turn(g, pool(), workflow, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));
  // That nothing happens cannot be waited for; the pause gives a wrong admission time to show
  // itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(admitted.order().empty());
  head.reset();
  EXPECT_EQ(w.get(), "");
}

TEST_F(GateOrder, WithPriorityOffALaterRowCanWin) {
  pool().exec("UPDATE process_gate_settings SET priority_enabled = FALSE");
  auto g = load();
  // With priority off no order is promised, so one round proves nothing. The test runs up to 100
  // rounds and stops at the first in which the later row with the worse priority goes ahead.
  bool later_won = false;
  for (int round = 0; round < 100 && !later_won; ++round) {
    auto holder = hold_a_permit(*g);
    auto earlier = enqueue(*g, Kind::Conversation);
    auto later = enqueue(*g, Kind::WorkflowRun);
    Admissions admitted;
    // The later row starts to wait first, and the earlier one joins only when that wait is
    // counted, so both are surely waiting when the permit is released.
    auto l = wait_in_turn(g, pool(), later, admitted);
    ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));
    auto e = wait_in_turn(g, pool(), earlier, admitted);
    ASSERT_TRUE(eventually([&] { return g->waiting() == 2; }));
    holder.reset();
    EXPECT_EQ(l.get(), "");
    EXPECT_EQ(e.get(), "");
    // Both waits have ended without an error, so the order has an entry to read at the front.
    later_won = admitted.order().front() == later;
  }
  EXPECT_TRUE(later_won);
}

TEST_F(GateOrder, AQueuedRowWithoutAWaiterHoldsNobodyBack) {
  auto g = load();
  // Left queued by a cancelled waiter or a resume: nobody will ever acquire it.
  auto orphan = enqueue(*g, Kind::Conversation);
  auto workflow = enqueue(*g, Kind::WorkflowRun);
  // The orphan has the better priority and the earlier time. If it counted as the head, this call
  // would wait without end.
  auto permit = g->acquire(pool(), workflow);
  EXPECT_EQ(status_of(workflow), "running");
  EXPECT_EQ(status_of(orphan), "queued");
}

class GateOutcomes : public GateSuite {};

TEST_F(GateOutcomes, ADroppedPermitRecordsItsOutcomeAndFreesTheSlotAtOnce) {
  auto g = load();
  // An empty outcome means the test leaves the permit's own default alone, which is recorded as
  // done. Paused is the one case here that must leave the stop time unset.
  struct Case {
    std::optional<gate::PermitOutcome> outcome;
    std::string status;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "done", true},
      {gate::PermitOutcome::Done, "done", true},
      {gate::PermitOutcome::Failed, "failed", true},
      {gate::PermitOutcome::Paused, "paused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto id = enqueue(*g, Kind::Transform);
    {
      auto permit = g->acquire(pool(), id);
      // permits() counts the free ones, so with a limit of one it reads 0 while this permit is
      // held.
      EXPECT_EQ(g->permits(), 0u);
      if (c.outcome) permit.outcome = *c.outcome;
    }
    EXPECT_EQ(g->permits(), 1u);  // before the outcome is written
    // The outcome is written after the slot is free again, so the status is polled for and not
    // read once.
    ASSERT_TRUE(reaches(id, c.status));
    auto row =
        pool()
            .exec(
                "SELECT started_at IS NOT NULL, stopped_at IS NOT NULL FROM processes WHERE process_id = $1",
                {pg::uuid(id)})
            .one();
    EXPECT_TRUE(row.get<bool>(0));
    EXPECT_EQ(row.get<bool>(1), c.stopped);
  }
}

TEST_F(GateOutcomes, ARowAStopAlreadyFailedKeepsItsStopTimeAndErrorAndAPausedRowEndsDone) {
  auto g = load();
  auto stopped = enqueue(*g, Kind::Transform);
  auto paused = enqueue(*g, Kind::Transform);
  pool().exec("UPDATE process_gate_settings SET concurrency_limit = 2");
  // The gate is already loaded, so its count is raised directly. With a single permit the second
  // acquire below would wait for the first, held by this same thread.
  g->set_limit(2);
  {
    auto a = g->acquire(pool(), stopped);
    auto b = g->acquire(pool(), paused);
    // Stands for a stop that finishes the row while its permit is still held. The fixed stop time
    // and error make a later overwrite visible.
    pool().exec(
        "UPDATE processes SET status = 'failed', stopped_at = '2026-01-01T00:00:00Z', error = 'by hand' "
        "WHERE process_id = $1",
        {pg::uuid(stopped)});
    EXPECT_TRUE(gate::pause_row(pool(), paused));
    // The row would read "failed" either way, so the stop time and the error are what show that
    // the release left it alone. The other permit keeps its default, which takes its paused row to
    // done.
    a.outcome = gate::PermitOutcome::Failed;
  }
  ASSERT_TRUE(reaches(paused, "done"));
  auto row = pool()
                 .exec(
                     "SELECT status, stopped_at = '2026-01-01T00:00:00Z', error FROM processes "
                     "WHERE process_id = $1",
                     {pg::uuid(stopped)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "failed");
  EXPECT_TRUE(row.get<bool>(1));
  EXPECT_EQ(row.get<std::string>(2), "by hand");
}

TEST_F(GateOutcomes, APermitMovesAndIsReleasedOnce) {
  pool().exec("UPDATE process_gate_settings SET concurrency_limit = 2");
  auto g = load();
  auto a = enqueue(*g, Kind::Transform);
  auto b = enqueue(*g, Kind::Transform);
  {
    auto first = g->acquire(pool(), a);
    auto second = g->acquire(pool(), b);
    EXPECT_EQ(g->permits(), 0u);
    // The moved-from permit gives nothing back when it is destroyed; a second release would push
    // the free count past the limit of 2 checked at the end.
    gate::ProcessPermit moved(std::move(first));
    // Set before the assignment below, so it belongs to a's permit: a ends as failed, and b, which
    // brings its own default outcome, ends as done.
    moved.outcome = gate::PermitOutcome::Failed;
    moved = std::move(second);  // releases a's permit, takes b's
    EXPECT_EQ(g->permits(), 1u);
    EXPECT_EQ(moved.process_id(), b);
  }
  EXPECT_EQ(g->permits(), 2u);
  EXPECT_TRUE(reaches(a, "failed"));
  EXPECT_TRUE(reaches(b, "done"));
}

class GateLeaving : public GateSuite {};

TEST_F(GateLeaving, AWaiterWhoseRowIsStoppedOrDeletedFailsAndOneAlreadyRunningToo) {
  auto g = load();
  auto running = enqueue(*g, Kind::Transform);
  // Holds the only permit for the whole test, so each wait below can end only through the state of
  // its row.
  auto holder = g->acquire(pool(), running);
  auto stopped = enqueue(*g, Kind::Conversation);
  auto deleted = enqueue(*g, Kind::Conversation);
  Admissions admitted;
  auto s = wait_in_turn(g, pool(), stopped, admitted);
  auto d = wait_in_turn(g, pool(), deleted, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 2; }));

  EXPECT_TRUE(gate::stop_row(pool(), stopped));
  pool().exec("DELETE FROM processes WHERE process_id = $1", {pg::uuid(deleted)});
  // The rows were changed in the database behind the gate's back, so the waiters must be woken to
  // read them again.
  g->wake_all();
  EXPECT_EQ(s.get(), "Bad request: Process " + stopped.str() + " left queue before acquire (status=failed)");
  EXPECT_EQ(d.get(), "Not found: not found");
  // The call fails at once though no permit is free: the row is checked before the wait for a
  // permit, otherwise this thread would wait for the permit it holds itself. The unknown id below
  // ends in the same way.
  try {
    g->acquire(pool(), running);
    ADD_FAILURE() << "a running row was admitted twice";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.text(), "Process " + running.str() + " left queue before acquire (status=running)");
  }
  EXPECT_THROW(g->acquire(pool(), Uuid::v4()), AppError);
  EXPECT_TRUE(admitted.order().empty());
  EXPECT_EQ(g->waiting(), 0u);
}

TEST_F(GateLeaving, AFiredStopTokenEndsTheWaitAtOnceAndTheRowNoLongerHeadsTheQueue) {
  auto g = load();
  auto holder = hold_a_permit(*g);
  auto conversation = enqueue(*g, Kind::Conversation);
  auto workflow = enqueue(*g, Kind::WorkflowRun);
  Admissions admitted;
  // Only the conversation gets this token, so firing it must leave the workflow run waiting.
  std::stop_source abort;
  auto c = wait_in_turn(g, pool(), conversation, admitted, abort.get_token());
  auto w = wait_in_turn(g, pool(), workflow, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 2; }));

  const auto fired = std::chrono::steady_clock::now();
  abort.request_stop();
  EXPECT_EQ(c.get(), "process gate acquire cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - fired, 2s);  // the tick is an hour
  // A cancelled wait does not touch the row: it stays queued and can be acquired later.
  EXPECT_EQ(status_of(conversation), "queued");
  holder.reset();
  EXPECT_EQ(w.get(), "");
  // The conversation's row is still queued with the better priority, but it has no waiter any more
  // and so does not hold the workflow run back.
  EXPECT_EQ(admitted.order(), std::vector<Uuid>{workflow});
  EXPECT_EQ(status_of(conversation), "queued");

  // A token that fired before the call admits nothing, even with a permit free.
  auto late = enqueue(*g, Kind::Conversation);
  // The call is expected to end with the cancel text before it looks for a place in the queue, so
  // the free permit below stays free.
  EXPECT_EQ(wait_in_turn(g, pool(), late, admitted, abort.get_token()).get(),
            "process gate acquire cancelled");
  EXPECT_EQ(status_of(late), "queued");
  EXPECT_EQ(g->permits(), 1u);
}

TEST_F(GateLeaving, AStopCommittedBetweenTheChecksAndTheAdmissionIsNotUndone) {
  auto g = load();
  auto holder = hold_a_permit(*g);
  auto waiting = enqueue(*g, Kind::Conversation);
  Admissions admitted;
  auto w = wait_in_turn(g, pool(), waiting, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));

  // Hold the row so that the admission's UPDATE waits on it after the checks passed.
  auto tx = pool().begin();
  tx.exec("SELECT 1 FROM processes WHERE process_id = $1 FOR UPDATE", {pg::uuid(waiting)});
  holder.reset();
  ASSERT_TRUE(waits_on_a_lock("UPDATE processes SET status = 'running'"));
  // Goes through the transaction that owns the row lock; from another connection this would wait
  // as well.
  tx.exec("UPDATE processes SET status = 'failed', stopped_at = now(), error = $2 WHERE process_id = $1",
          {pg::uuid(waiting), pg::text(gate::kRemovedFromQueueText)});
  // Once the lock is gone, PostgreSQL tests the waiting UPDATE's condition again on the committed
  // row, so a condition on the status now sees "failed" and the stop stands.
  tx.commit();
  EXPECT_EQ(w.get(), "Bad request: Process " + waiting.str() + " left queue before acquire (status=failed)");
  EXPECT_EQ(status_of(waiting), "failed");
  EXPECT_EQ(g->permits(), 1u);  // the permit went back
  EXPECT_TRUE(admitted.order().empty());
}

class GateLimit : public GateSuite {};

TEST_F(GateLimit, ANewLimitCountsAtOnceAndHoldersKeepTheirPermitsWhenItShrinks) {
  auto g = load();
  auto a = enqueue(*g, Kind::Transform);
  auto b = enqueue(*g, Kind::Transform);
  auto c = enqueue(*g, Kind::Transform);
  auto first = std::make_optional(g->acquire(pool(), a));
  // Declared outside the task, so the permit stays held after the waiter's thread has ended.
  std::optional<gate::ProcessPermit> second;
  auto waiter = std::async(std::launch::async, [&] { second.emplace(g->acquire(pool(), b)); });
  ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));
  // Raising the limit has to wake the waiter by itself, since no permit is released here.
  g->set_limit(2);
  waiter.get();
  EXPECT_EQ(status_of(b), "running");
  EXPECT_EQ(g->limit(), 2);
  // loaded_limit() keeps the value read by load(), while limit() follows each change.
  EXPECT_EQ(g->loaded_limit(), 1);

  g->set_limit(0);  // read as 1; both holders keep their permits
  EXPECT_EQ(g->limit(), 1);
  // Two permits are held against a limit of one; the free count stops at 0 and does not wrap below
  // it.
  EXPECT_EQ(g->permits(), 0u);
  Admissions admitted;
  auto third = wait_in_turn(g, pool(), c, admitted);
  ASSERT_TRUE(eventually([&] { return g->waiting() == 1; }));
  // This takes the holders from two to one, which still fills the limit of one, so the release
  // frees nothing for the waiter.
  first.reset();
  ASSERT_TRUE(reaches(a, "done"));  // the writer woke the waiter: still one permit held of one
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(admitted.order().empty());
  // Now no permit is held, and the third row gets in.
  second.reset();
  EXPECT_EQ(third.get(), "");
  EXPECT_EQ(admitted.order(), std::vector<Uuid>{c});
}

TEST_F(GateLimit, AnAdmissionThatLeavesPermitsFreeLetsTheNextWaitersIn) {
  auto g = load();
  auto running = enqueue(*g, Kind::Transform);
  auto holder = g->acquire(pool(), running);
  std::vector<Uuid> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(enqueue(*g, Kind::WorkflowRun));
  // The waiters keep their permits, so no release wakes anyone; a lost wake-up would leave
  // the second and third asleep for the hour of the tick (the stop token ends them then).
  std::stop_source give_up;
  // Sized before the threads start and not resized after, so each thread can fill its own element
  // without a lock.
  std::vector<std::optional<gate::ProcessPermit>> permits(rows.size());
  std::vector<std::future<void>> waiters;
  for (std::size_t i = 0; i < rows.size(); ++i)
    waiters.push_back(std::async(std::launch::async, [&, i] {
      // A cancelled wait is swallowed here, so a lost wake-up is reported by the checks below and
      // does not surface as an exception from get().
      try {
        permits[i].emplace(g->acquire(pool(), rows[i], give_up.get_token()));
      } catch (const gate::AcquireCancelled&) {
      }
    }));
  ASSERT_TRUE(eventually([&] { return g->waiting() == 3; }));
  // One holder and three waiters fill a limit of 4 exactly, so this single call must lead to three
  // admissions.
  g->set_limit(4);
  // The check comes before the stop request: fired earlier, the token would also end waits that
  // were never woken. After it, get() can return even for a waiter that was stuck.
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
  give_up.request_stop();
  for (auto& w : waiters) w.get();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(permits[i].has_value()) << i;
    EXPECT_EQ(status_of(rows[i]), "running");
  }
  EXPECT_EQ(g->permits(), 0u);
}

// Many waiters, few permits, no tick to hide a lost wake-up: everyone gets through and
// the limit holds throughout.
TEST_F(GateLimit, TwoHundredWaitersOfFourPermitsAllFinish) {
  constexpr int kWaiters = 200;
  pool().exec("UPDATE process_gate_settings SET concurrency_limit = 4");
  auto g = load();
  platform::pg::Pool::Options options;
  // The 200 threads share 12 connections, so a waiter cannot count on one of its own.
  options.max_connections = 12;
  auto crowd_pool = platform::pg::Pool::connect(url(), options);
  std::vector<Uuid> ids;
  // Each third row, from index 0 to 198, is a conversation: 67 of them against 133 workflow runs.
  for (int i = 0; i < kWaiters; ++i)
    ids.push_back(enqueue(*g, i % 3 == 0 ? Kind::Conversation : Kind::WorkflowRun));

  std::atomic<int> running = 0, most = 0, admitted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Seeding with the index gives each thread the same hold time in every run, between 10 and
      // 39 ms.
      std::mt19937 random(i);
      auto permit = g->acquire(*crowd_pool, ids[i]);
      int now = ++running;
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // the stored value is at least now. With 2 stored and now at 3, it writes 3, unless another
      // thread has stored 3 or 4 first.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 30));
      // Counted down while the permit is still held, as it is released only at the end of the
      // lambda. The other way round, the next thread could be counted in first and the total could
      // pass 4 wrongly.
      --running;
      ++admitted;
    });
  }
  // A waiter that missed its wake-up would keep this join from returning.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kWaiters);
  EXPECT_LE(most.load(), 4);
  // At least two must have run side by side, so the upper bound is not met merely by a gate that
  // admits one at a time.
  EXPECT_GE(most.load(), 2);
  // The last outcomes may still be on their way to the database when the threads have ended, so
  // the count is polled.
  EXPECT_TRUE(eventually([&] {
    return pool().exec("SELECT count(*) FROM processes WHERE status = 'done'").one().get<std::int64_t>(0) ==
           kWaiters;
  }));
  EXPECT_EQ(g->permits(), 4u);
}

}  // namespace
}  // namespace zarvo_gate_test
