// The scheduler at work on a real database: passes driven one at a time (the idle pass, claims
// raced by another writer, auto-pause), scheduled runs through the real run entry against a
// scripted OpenAI-compatible service on 127.0.0.1 (the stamped run rows, the skipped run, folder
// pinning, the exits that start no run), connector schedules through stand-in connector runs,
// the booking of a firing, and the claim sweeps with the run's heartbeat.
#include "automation/schedules/schedule_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/schedules/connector_runners.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace schedule_runner_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace wf = zarvo_backend::models::workflow;
namespace orch = zarvo_backend::models::orchestration;
namespace sched = zarvo_backend::services::schedule_service;
namespace events = zarvo_backend::services::scheduler_events;
namespace gate = zarvo_backend::services::process_gate;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_test::Reply;
using EventKind = wf::SchedulerEventKind;

// Goes through the JSON writer, so tests compare the names an event has when serialized, such as
// "auto_paused", instead of enum values. as_string() also demands that a kind is written as a JSON
// string and not as a number.
std::string kind_name(EventKind kind) {
  return std::string(platform::json::write(kind).as_string());
}

// The field list of the one entity type the suite uses. Rows are inserted with a "title" of "one",
// and the row query and the end-of-run update refer to the same field by name.
constexpr const char* kTitleFields = R"([{"name":"title","field_type":"text","required":false}])";

// The columns of a schedule row that tests vary; schedule() fills in the rest. Callers use
// designated initializers, which C++ accepts only in declaration order, so moving a member breaks
// call sites like {.workflow_id = w, .failures = 3, .timezone = "UTC"}. A test sets either
// workflow_id or connector_id, and that choice decides which path the schedule takes through a
// pass.
struct ScheduleSpec {
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> connector_id;
  std::optional<std::string> connector_kind;
  std::optional<std::string> run_overrides;
  // The count the row starts with. A workflow schedule is claimed only while this is below
  // max_failures, so the defaults of 0 and 5 give one that runs.
  std::int32_t failures = 0;
  std::int32_t max_failures = 5;
  std::string timezone = "UTC";
};

// A stand-in run: counts its starts and answers a stream whose end the test may hold back.
class StandInRun {
 public:
  // The returned callable captures this, so the StandInRun has to live until the scheduler's tasks
  // are idle. No frame is ever sent: the scheduler sees the run end when the sender is destroyed,
  // and books that end as a success.
  sched::RunEntry entry() {
    return [this](const runs::WorkflowRunHandles&, const Uuid&, const Uuid&, const Uuid&,
                  const wf::RunUnifiedWorkflowRequest& request) {
      // The sender's lifetime is the length of the run. Unless it is moved into held_, it dies
      // when this lambda returns and the receiver finds the stream closed.
      auto [tx, rx] = platform::channel<orch::SseFrame>(4);
      std::lock_guard lock(mutex_);
      ++starts_;
      requests_.push_back(request);
      if (hold_) held_.push_back(std::move(tx));
      // A structured binding is not moved implicitly on return, so the move has to be written out.
      return std::move(rx);
    };
  }
  // Acts on starts that come after it. A stream handed out earlier without holding has already
  // ended.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Destroys the kept senders, which ends every run held so far at once. hold_ stays as it is, so
  // this does not change how later starts behave.
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  // Read under the lock because runs start on the scheduler's background tasks while the test
  // thread polls this count.
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // Returns a copy, so the caller can inspect the requests without the lock while further runs may
  // still add to the vector.
  std::vector<wf::RunUnifiedWorkflowRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;  // guards all below
  bool hold_ = false;
  int starts_ = 0;
  std::vector<wf::RunUnifiedWorkflowRequest> requests_;
  std::vector<platform::Sender<orch::SseFrame>> held_;
};

// Builds a complete set of scheduler handles over the test database, with the model provider
// pointed at server_. A test replaces single handles, such as run_entry, heartbeat, before_claim
// or connectors, before it drives a pass, and everything it leaves alone stays the real
// implementation.
class Scheduler : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // Every pass reads the due schedules of all users: each test starts from none.
    pool().exec("DELETE FROM workflow_schedules");
    // A fallback answers however many model calls a run makes, so tests that use the real run
    // entry need not script each reply. One test pushes its own reply ahead of it to hold a run at
    // its model call.
    server_.set_fallback(
        Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(20, 3), std::string(sse::kDone)}));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    handles_.pool = shared_pool();
    handles_.default_llm = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    handles_.abort_handles = std::make_shared<zarvo_backend::AbortHandles>();
    handles_.registry =
        std::make_shared<zarvo_backend::services::workflow_run_streams::WorkflowRunRegistry>();
    handles_.gate = gate::ProcessGate::load(shared_pool());
    handles_.events = events::new_ring();
    // Background work of a firing is counted here. Waiting on it is what lets a test read the
    // database after the booking instead of racing with it.
    handles_.tasks = std::make_shared<sched::TaskCounter>();
    type_ = zarvo_entity_test::create_shared_type(pool(), user_, kTitleFields, "Tasks");
  }

  // kinds and roots are PostgreSQL array literals such as "{rows}" or "{/some/dir}". For roots,
  // nullopt stores NULL while "{}" stores an empty list. With with_steps false the workflow exists
  // but the run entry refuses it with "Workflow has no steps", which gives a failure that comes
  // after the process was queued.
  Uuid workflow(const std::string& kinds = "{rows}", const std::optional<std::string>& roots = std::nullopt,
                bool with_steps = true) {
    const auto id =
        pool()
            .exec(
                "INSERT INTO unified_workflows (user_id, name, execution_mode, input_entity_type_ids, "
                "accepted_input_kinds, allowed_fs_roots, require_approval) VALUES ($1, 'Nightly', "
                "'agent', $2, $3::text[], $4::text[], false) RETURNING workflow_id",
                {pg::uuid(user_), pg::jsonb("[\"" + type_.str() + "\"]"), pg::text(kinds), pg::text(roots)})
            .one()
            .get<Uuid>(0);
    if (with_steps)
      pool().exec(
          "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
          "'user_prompt', 'Look at it')",
          {pg::uuid(id)});
    return id;
  }

  // A schedule whose firing came a minute ago, for 09:00 every day.
  Uuid schedule(const ScheduleSpec& spec) {
    // The past next_run_at makes the row due for the very next pass, and no claim is set, so it is
    // free to take. A successful or failed booking then moves next_run_at to the coming 09:00 in
    // the schedule's zone, which is how tests tell a booked firing from an untouched one.
    return pool()
        .exec(
            "INSERT INTO workflow_schedules (workflow_id, connector_id, connector_kind, user_id, name, "
            "cron_expression, timezone, next_run_at, consecutive_failures, max_consecutive_failures, "
            "run_overrides) VALUES ($1, $2, $3, $4, 'nightly', '0 9 * * *', $5, now() - interval '1 minute', "
            "$6, $7, $8) RETURNING schedule_id",
            {pg::uuid(spec.workflow_id), pg::uuid(spec.connector_id), pg::text(spec.connector_kind),
             pg::uuid(user_), pg::text(spec.timezone), pg::int4(spec.failures), pg::int4(spec.max_failures),
             pg::jsonb(spec.run_overrides)})
        .one()
        .get<Uuid>(0);
  }

  // run_scheduler_pass() returns while claimed runs may still be going on in the background, so
  // this waits until they are finished and booked. Do not use it with a held StandInRun: the wait
  // would last until release(), which the same thread has yet to call.
  void pass() {
    sched::run_scheduler_pass(handles_);
    handles_.tasks->wait_idle();
  }

  // "advanced" is worked out by the database, so next_run_at is compared with the same clock that
  // made the row due. When next_run_at is NULL the comparison is NULL too, not false, so a test
  // expecting no next firing must read next_run_at itself.
  pg::Row schedule_row(const Uuid& id) {
    return pool()
        .exec(
            "SELECT next_run_at, last_run_at, updated_at, consecutive_failures, currently_running_run_id, "
            "next_run_at > now() AS advanced FROM workflow_schedules WHERE schedule_id = $1",
            {pg::uuid(id)})
        .one();
  }

  // Keeps the order of recording, so a whole firing can be compared as one sequence. The ring
  // covers the entire test: a second pass appends to what the first one left.
  std::vector<std::string> kinds_of(const Uuid& schedule_id) {
    std::vector<std::string> out;
    for (const auto& e : handles_.events->snapshot())
      if (e.schedule_id == schedule_id) out.push_back(kind_name(e.kind));
    return out;
  }
  // Collects over all schedules, and also takes events that belong to none, such as the idle tick
  // or the stale-claim sweep. Where several schedules run in one test, kinds_of() tells them
  // apart.
  std::vector<std::string> messages(EventKind kind) {
    std::vector<std::string> out;
    for (const auto& e : handles_.events->snapshot())
      if (e.kind == kind) out.push_back(e.message);
    return out;
  }

  // For queries whose first column is count(*), which PostgreSQL returns as a 64-bit integer;
  // hence the type read here.
  std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }

  // Declared before handles_, so it is destroyed after it: the provider in the handles points at
  // this server's address.
  zarvo_test::FakeLlmServer server_;
  // A new random id for each test, so counts filtered by user do not pick up runs or processes
  // that another test left in the shared database.
  Uuid user_ = Uuid::v4();
  Uuid type_;
  sched::SchedulerHandles handles_;
};

TEST_F(Scheduler, TheWorkersLogTheirStartAndAnIdlePassRecordsTickEmpty) {
  // Captured before the workers exist, because both start lines are written as they come up.
  zarvo_test::LogCapture logs;
  {
    auto workers = sched::start_scheduler_workers(handles_);
    // The first pass comes at once; wait for its event.
    while (messages(EventKind::TickEmpty).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.contains("[scheduler] Workflow schedule runner started (60s poll)"));
  EXPECT_TRUE(logs.contains("[scheduler] Stale-claim sweeper started (5 min interval, 10 min threshold)"));
  EXPECT_GT(events::last_tick_at(), 0);

  // The workers are stopped and joined at the end of the block above, so from here on only the
  // direct call below can move the tick time.
  const auto before = events::last_tick_at();
  sched::run_scheduler_pass(handles_);
  EXPECT_GE(events::last_tick_at(), before);
  const auto idle = handles_.events->snapshot();
  // One event from the workers' first pass and one from the direct pass. The 60-second period
  // keeps the worker from adding another while the test waits.
  ASSERT_EQ(idle.size(), 2u);
  for (const auto& e : idle) {
    EXPECT_EQ(e.kind, EventKind::TickEmpty);
    EXPECT_EQ(e.message, "no schedules due");
    EXPECT_FALSE(e.schedule_id);
    EXPECT_FALSE(e.workflow_id);
  }
}

TEST_F(Scheduler, PassesRunAtAFixedRateAndStopWhenAsked) {
  // Shortens the 60-second poll so that repeated passes can be seen within a test.
  handles_.period = std::chrono::milliseconds(20);
  {
    auto workers = sched::start_scheduler_workers(handles_);
    // One event would prove only the immediate first pass; three need the loop to come round twice
    // more.
    while (messages(EventKind::TickEmpty).size() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped and joined: no pass after the workers are gone.
  const auto after_stop = messages(EventKind::TickEmpty).size();
  // Five periods of 20 ms: a worker that was still alive would have added events by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(messages(EventKind::TickEmpty).size(), after_stop);
}

TEST_F(Scheduler, TwoClaimersOfOneScheduleGiveOneTokenAndTheOtherNamesIt) {
  const auto id = schedule({.workflow_id = workflow()});
  // Sized before the threads start and not resized afterwards, so each claimer can write its own
  // element through a reference without a lock.
  std::vector<sched::ClaimOutcome> outcomes(8);
  {
    // The vector of jthreads joins all claimers when the block ends, so the outcomes are read only
    // after every write is finished.
    std::vector<std::jthread> claimers;
    for (auto& outcome : outcomes)
      claimers.emplace_back([&outcome, this, id] { outcome = sched::try_claim_schedule(pool(), id); });
  }
  std::optional<Uuid> winner;
  for (const auto& o : outcomes)
    if (o.token) {
      EXPECT_FALSE(winner) << "two claims of one schedule";
      winner = o.token;
    }
  ASSERT_TRUE(winner);
  // The token handed to the winner must be the one stored in the row, since the later booking is
  // accepted only if the two agree.
  EXPECT_EQ(schedule_row(id).get<std::optional<Uuid>>("currently_running_run_id"), winner);
  for (const auto& o : outcomes) {
    if (!o.token) {
      // A loser reports the first eight characters of the token it found in the row. All seven
      // must name the winner, which shows that no loser overwrote the claim or saw a different
      // one.
      EXPECT_EQ(o.skip_reason, "stuck on claim " + winner->str().substr(0, 8) +
                                   " \u2014 use the Release claim button if this persists");
    }
  }
}

TEST_F(Scheduler, AClaimLostBetweenTheDueQueryAndTheClaimIsSkippedWithItsReason) {
  StandInRun run;
  handles_.run_entry = run.entry();
  const auto taken = schedule({.workflow_id = workflow()});
  const auto deleted = schedule({.workflow_id = workflow()});
  const Uuid other_token = Uuid::v4();
  // This hook runs after the due query has read the schedule and before it is claimed. That makes
  // a race which normally depends on timing happen on each run of the test: one schedule gets a
  // foreign token, the other loses its row.
  handles_.before_claim = [&](const wf::WorkflowSchedule& s) {
    if (s.schedule_id == taken)
      pool().exec("UPDATE workflow_schedules SET currently_running_run_id = $2 WHERE schedule_id = $1",
                  {pg::uuid(taken), pg::uuid(other_token)});
    if (s.schedule_id == deleted)
      pool().exec("DELETE FROM workflow_schedules WHERE schedule_id = $1", {pg::uuid(deleted)});
  };
  pass();
  EXPECT_EQ(run.starts(), 0);
  // Both schedules were counted as due, so the skips below come from the claim step and not from
  // the query leaving them out.
  EXPECT_EQ(messages(EventKind::TickStart), std::vector<std::string>{"2 schedule(s) due"});
  std::vector<std::string> reasons;
  for (const auto& e : handles_.events->snapshot())
    if (e.kind == EventKind::ClaimSkipped) {
      EXPECT_TRUE(e.workflow_id);
      reasons.push_back(e.message);
    }
  EXPECT_EQ(reasons.size(), 2u);
  // The order in which the two schedules are handled is not fixed here, so each expected reason is
  // looked up instead of compared by position. The second element is turned into a std::string
  // explicitly because the braced list needs one common element type.
  for (const auto& expected :
       {"stuck on claim " + other_token.str().substr(0, 8) +
            " \u2014 use the Release claim button if this persists",
        std::string(
            "CAS matched zero rows but column is NULL \u2014 row was deleted or another writer raced us")})
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), expected), reasons.end()) << expected;
  // The other writer's claim is left as it was.
  EXPECT_EQ(schedule_row(taken).get<std::optional<Uuid>>("currently_running_run_id"), other_token);
}

TEST_F(Scheduler, ASchedulesAtItsFailureCapIsAutoPausedEveryPassAndLeftUntouched) {
  StandInRun run;
  handles_.run_entry = run.entry();
  const auto w = workflow();
  const auto capped = schedule({.workflow_id = w, .failures = 5, .max_failures = 5});
  // A cap of 0 is already reached with 0 failures, so this schedule is paused without ever having
  // failed: the cap counts as reached when failures equal it, not only when they exceed it.
  const auto zero_cap = schedule({.workflow_id = w, .failures = 0, .max_failures = 0});
  const auto below = schedule({.workflow_id = w, .failures = 4, .max_failures = 5});
  // Taken before the first pass, so the comparison further down covers both passes.
  const auto capped_before = schedule_row(capped);
  zarvo_test::LogCapture logs;
  pass();
  pass();
  // Two lines for two passes. Pausing writes nothing to the row, so the schedule stays due and is
  // found and reported again each time.
  EXPECT_EQ(logs.count("[scheduler] Schedule " + capped.str() + " auto-paused after 5 consecutive failures"),
            2u);
  EXPECT_EQ(
      logs.count("[scheduler] Schedule " + zero_cap.str() + " auto-paused after 0 consecutive failures"), 2u);
  EXPECT_EQ(kinds_of(capped), (std::vector<std::string>{"auto_paused", "auto_paused"}));
  EXPECT_EQ(messages(EventKind::AutoPaused)[0], "auto-paused after 5 consecutive failures");
  const auto capped_after = schedule_row(capped);
  // updated_at is compared as well, so even a write that left the firing times alone would show
  // up.
  for (const char* column : {"next_run_at", "last_run_at", "updated_at"})
    EXPECT_EQ(capped_after.get<std::optional<platform::Timestamp>>(column),
              capped_before.get<std::optional<platform::Timestamp>>(column))
        << column;
  EXPECT_EQ(capped_after.get<std::int32_t>("consecutive_failures"), 5);

  // 4 of 5: claimed, run once, booked as a success.
  EXPECT_EQ(run.starts(), 1);
  const auto ran = schedule_row(below);
  EXPECT_EQ(ran.get<std::int32_t>("consecutive_failures"), 0);
  EXPECT_TRUE(ran.get<bool>("advanced"));
  EXPECT_FALSE(ran.get<std::optional<Uuid>>("currently_running_run_id"));
}

// Firings booked directly: the message and the row for each outcome.
TEST_F(Scheduler, MarkExecutedBooksTheFiringOnlyWhileItHoldsTheClaim) {
  const auto w = workflow();
  // token_matches false means that the row's token is replaced after the claim, as happens when
  // another claimer holds the schedule by the time the run ends. The last two members are the
  // expected result: whether the row is written, and its failure count afterwards.
  struct Case {
    std::string what;
    std::string timezone;
    bool succeeded;
    bool token_matches;
    bool booked;
    std::int32_t failures_after;
  };
  // Each row starts with 3 failures. Success resets them to 0, failure makes 3 + 1 = 4, and a lost
  // claim leaves 3 because nothing is written. An unknown time zone does not turn a successful run
  // into a failure: the firing is booked and the count goes to 0, only without a next time.
  for (const auto& c : std::vector<Case>{
           {"success", "UTC", true, true, true, 0},
           {"failure", "Europe/Berlin", false, true, true, 4},
           {"zone gone", "Mars/Base", true, true, true, 0},
           {"claim lost", "UTC", true, false, false, 3},
       }) {
    const auto id = schedule({.workflow_id = w, .failures = 3, .timezone = c.timezone});
    const auto token = sched::try_claim_schedule(pool(), id).token;
    ASSERT_TRUE(token) << c.what;
    // The token the row will hold when the firing is booked: the claimed one, or a stranger's that
    // the booking must leave in place.
    const Uuid held = c.token_matches ? *token : Uuid::v4();
    if (!c.token_matches)
      pool().exec("UPDATE workflow_schedules SET currently_running_run_id = $2 WHERE schedule_id = $1",
                  {pg::uuid(id), pg::uuid(held)});
    // The original token is passed even where the row now holds another, which is the position of
    // a run task that does not know its claim was taken over.
    const auto booked = sched::mark_executed(pool(), *handles_.events, id, "0 9 * * *", c.timezone,
                                             c.succeeded, *token) == sched::Booking::Booked;
    EXPECT_EQ(booked, c.booked) << c.what;
    const auto row = schedule_row(id);
    EXPECT_EQ(row.get<std::int32_t>("consecutive_failures"), c.failures_after) << c.what;
    EXPECT_EQ(row.get<std::optional<Uuid>>("currently_running_run_id"),
              c.booked ? std::nullopt : std::optional<Uuid>(held))
        << c.what;
    EXPECT_EQ(row.get<std::optional<platform::Timestamp>>("last_run_at").has_value(), c.booked) << c.what;

    // The event comes first, whatever the write does.
    const auto snapshot = handles_.events->snapshot();
    ASSERT_FALSE(snapshot.empty());
    const auto& event = snapshot.back();
    EXPECT_EQ(event.kind, EventKind::NextAdvanced);
    EXPECT_EQ(event.schedule_id, id);
    EXPECT_FALSE(event.workflow_id);
    const std::string outcome = c.succeeded ? "ok" : "error";
    // Worked out afresh after the booking. For a daily schedule both calls give the same instant
    // unless the clock passes the firing time between them.
    const auto next = sched::compute_next_run("0 9 * * *", c.timezone);
    // With a zone that cannot be resolved there is no next time, so the row's next_run_at is
    // cleared instead of keeping the old one. "advanced" would be NULL here, hence the separate
    // branch.
    if (c.timezone == "Mars/Base") {
      EXPECT_EQ(event.message, "ok \u2192 next_run_at could not be computed");
      EXPECT_FALSE(row.get<std::optional<platform::Timestamp>>("next_run_at"));
    } else {
      ASSERT_TRUE(next);
      // "%Y-%m-%d %H:%M:%SZ": 09:00 in Berlin is 07:00 or 08:00 UTC.
      const auto text = platform::format_rfc3339(*next);
      // The first ten characters of the RFC 3339 text are the date and the eight from position 11
      // are the time, so the "T" between them becomes a space and whatever follows the seconds is
      // replaced by "Z".
      EXPECT_EQ(event.message,
                outcome + " \u2192 next_run_at = " + text.substr(0, 10) + " " + text.substr(11, 8) + "Z");
      // In the lost-claim case the event still announces a next time, but the row keeps the firing
      // from a minute ago, so there is nothing to check.
      if (c.booked) {
        EXPECT_TRUE(row.get<bool>("advanced")) << c.what;
      }
    }
  }
  // A schedule that is gone: the event, nothing written.
  const Uuid gone = Uuid::v4();
  EXPECT_EQ(sched::mark_executed(pool(), *handles_.events, gone, "0 9 * * *", "UTC", true, std::nullopt),
            sched::Booking::ClaimLost);
  EXPECT_EQ(handles_.events->snapshot().back().schedule_id, gone);
}

// The user changes a schedule's timing while its run goes on: the booking counts the next firing
// from what the row holds then, not from what the run was claimed with.
TEST_F(Scheduler, ATimingChangedWhileTheRunGoesOnDecidesTheNextFiring) {
  StandInRun run;
  // The run has to stay open while the schedule is changed; otherwise the booking could be written
  // before the update.
  run.hold();
  handles_.run_entry = run.entry();
  struct Case {
    std::string body;
    double utc_hour;
  };
  // The schedule is claimed as 09:00 UTC. Changing only the cron expression gives 12:00 in the
  // unchanged UTC zone, so hour 12. Changing only the zone keeps 09:00, and 09:00 in Tokyo, nine
  // hours ahead with no summer time, is 00:00 UTC, so hour 0.
  for (const auto& c : std::vector<Case>{
           {R"({"cron_expression":"0 12 * * *"})", 12},
           {R"({"timezone":"Asia/Tokyo"})", 0},
       }) {
    const auto id = schedule({.workflow_id = workflow()});
    const auto started = run.starts();
    sched::run_scheduler_pass(handles_);
    while (run.starts() == started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The order matters: the run has started with the old timing, the row changes now, and only
    // then does release() let the booking happen.
    sched::update_schedule(pool(), user_, id, platform::json::parse<wf::UpdateScheduleRequest>(c.body));
    run.release();
    handles_.tasks->wait_idle();
    const auto booked =
        pool()
            .exec(
                "SELECT extract(hour FROM next_run_at AT TIME ZONE 'UTC')::float8, "
                "extract(minute FROM next_run_at AT TIME ZONE 'UTC')::float8, last_run_at IS NOT NULL, "
                "currently_running_run_id IS NULL FROM workflow_schedules WHERE schedule_id = $1",
                {pg::uuid(id)})
            .one();
    EXPECT_EQ(booked.get<double>(0), c.utc_hour) << c.body;
    EXPECT_EQ(booked.get<double>(1), 0) << c.body;
    EXPECT_TRUE(booked.get<bool>(2)) << c.body;
    EXPECT_TRUE(booked.get<bool>(3)) << c.body;
    run.hold();
  }
}

TEST_F(Scheduler, ADueScheduleOverRowsRunsOnceWithItsStampAndAManualRunMeanwhileStaysUnstamped) {
  const auto w = workflow();
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"title":"one"})");
  const auto id =
      schedule({.workflow_id = w,
                .run_overrides = R"({"input":{"kind":"rows","input_row_ids":[")" + row.str() + "\"]}}",
                .failures = 2});
  // A manual run of the same workflow started right after the scheduled one, before its start
  // returned: the moment a stamp by recency would have taken it for the scheduled run.
  std::optional<Uuid> manual_run;
  // Wraps the real run entry to fix the order of events. The scheduled run is started first, the
  // manual one is started and read to its end, and only then does the scheduler get its stream
  // back. The stamp must therefore travel with the request, since by now the newest run of the
  // workflow is the manual one.
  handles_.run_entry = [&](const runs::WorkflowRunHandles& h, const Uuid& user, const Uuid& workflow_id,
                           const Uuid& process_id, const wf::RunUnifiedWorkflowRequest& request) {
    auto scheduled = runs::run_workflow(h, user, workflow_id, process_id, request);
    // The empty process id and the request without a stamp make this a manual run. The query below
    // finds it by its NULL process_id, as the scheduled run carries the process that the gate
    // queued for it.
    auto manual =
        runs::run_workflow(h, user, workflow_id, Uuid{},
                           platform::json::parse<wf::RunUnifiedWorkflowRequest>(
                               R"({"input":{"kind":"rows","input_row_ids":[")" + row.str() + "\"]}}"));
    // Reads until the stream closes, so the manual run is over before its row is looked up.
    while (manual.receive()) {
    }
    manual_run =
        pool()
            .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1 AND process_id IS NULL",
                  {pg::uuid(workflow_id)})
            .one()
            .get<Uuid>(0);
    return scheduled;
  };
  pass();

  // The join also proves that the run is tied to a real process row. Exactly one result means that
  // the manual run did not get the schedule's id.
  const auto runs_of_schedule = pool().exec(
      "SELECT r.run_id, r.status::text AS status, r.scheduled_query_spec IS NULL AS no_spec, p.label, p.kind "
      "FROM unified_workflow_runs r JOIN processes p ON p.process_id = r.process_id "
      "WHERE r.schedule_id = $1",
      {pg::uuid(id)});
  ASSERT_EQ(runs_of_schedule.size(), 1);
  const auto scheduled = runs_of_schedule[0];
  EXPECT_EQ(scheduled.get<std::string>("label"), "Scheduled Workflow \u00b7 " + w.str().substr(0, 8));
  EXPECT_EQ(scheduled.get<std::string>("kind"), "workflow_run");
  EXPECT_EQ(scheduled.get<std::string>("status"), "completed");
  // The override names its rows directly, so there is no query to record. A run from a row query
  // does store its specification.
  EXPECT_TRUE(scheduled.get<bool>("no_spec"));
  ASSERT_TRUE(manual_run);
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE run_id = $1 AND schedule_id IS NULL",
                  {pg::uuid(*manual_run)}),
            1);

  const auto booked = schedule_row(id);
  EXPECT_TRUE(booked.get<bool>("advanced"));
  EXPECT_FALSE(booked.get<std::optional<Uuid>>("currently_running_run_id"));
  EXPECT_EQ(booked.get<std::int32_t>("consecutive_failures"), 0);
  // The full life of a successful firing in order: the claim is followed by queueing at the gate,
  // the run's end, and the booking last.
  EXPECT_EQ(kinds_of(id),
            (std::vector<std::string>{"run_start", "gate_enqueued", "workflow_ok", "next_advanced"}));
  ASSERT_EQ(messages(EventKind::WorkflowOk).size(), 1u);
  // Only the beginning is compared, because the duration that follows differs from run to run.
  EXPECT_TRUE(messages(EventKind::WorkflowOk)[0].starts_with("completed in "));
}

// In local mode a scheduled run goes to the active local provider and asks it for its own model.
TEST_F(Scheduler, AScheduledRunInLocalModeAsksTheLocalProviderForItsOwnModel) {
  namespace local = zarvo_backend::services::local_provider_service;
  // A second server beside the fixture's, so the request lists show which provider was asked.
  zarvo_test::FakeLlmServer lab;
  lab.set_fallback(
      Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(20, 3), std::string(sse::kDone)}));
  const auto provider =
      local::create(pool(), user_, {"lab", "custom", lab.url("/v1"), "qwen-lab", std::nullopt}).id;
  // The provider must be selected as well as local mode turned on: with the mode alone, model
  // resolution fails and no run starts.
  local::set_active(pool(), user_, provider);
  local::set_use_local(pool(), user_, true);
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"title":"one"})");
  schedule({.workflow_id = workflow(),
            .run_overrides = R"({"input":{"kind":"rows","input_row_ids":[")" + row.str() + "\"]}}"});
  pass();

  const auto asked = lab.requests();
  // Without this the loop below would pass with nothing to check if no request had arrived.
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(bj::parse(r.body).at("model"), "qwen-lab") << r.body;
  EXPECT_TRUE(server_.requests().empty()) << "the default provider was asked";
}

TEST_F(Scheduler, ARowQueryMatchingNothingWritesOneSkippedRunAndCountsAsSuccess) {
  const auto w = workflow();
  zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"title":"one"})");
  // The only row has the title "one", so the predicate on "none such" matches nothing, while the
  // query itself is well formed. That separates an empty result from a failed resolution.
  const std::string query =
      R"({"predicates":[{"field":"title","op":"eq","value":"none such"}],"sort":[{"field":"row_id","direction":"asc"}],"limit":10})";
  // Queries are keyed by entity type id. The same key is used below to pick the stored
  // specification out of the run row.
  const auto id = schedule({.workflow_id = w,
                            .run_overrides = R"({"input":{"kind":"row_query","queries":{")" + type_.str() +
                                             R"(":)" + query + "}}}",
                            .failures = 2});
  zarvo_test::LogCapture logs;
  pass();
  const auto rows = pool().exec(
      "SELECT status::text AS status, execution_mode, process_id IS NULL AS no_process, "
      "scheduled_query_spec->$2->>'limit' AS spec_limit, scheduled_resolved_row_ids IS NULL AS no_ids "
      "FROM unified_workflow_runs WHERE schedule_id = $1",
      {pg::uuid(id), pg::text(type_.str())});
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].get<std::string>("status"), "skipped_no_matches");
  EXPECT_EQ(rows[0].get<std::string>("execution_mode"), "scheduled");
  EXPECT_TRUE(rows[0].get<bool>("no_process"));
  EXPECT_EQ(rows[0].get<std::string>("spec_limit"), "10");
  // Even though a query was evaluated, the id list stays NULL instead of being stored as an empty
  // list.
  EXPECT_TRUE(rows[0].get<bool>("no_ids"));
  // The query is resolved before anything is queued at the gate, so a skipped firing leaves no
  // process behind. The event sequence below shows the same by having no "gate_enqueued".
  EXPECT_EQ(count("SELECT count(*) FROM processes WHERE user_id = $1", {pg::uuid(user_)}), 0);
  // The count goes from 2 to 0: finding nothing to do resets it just as a completed run does.
  EXPECT_EQ(schedule_row(id).get<std::int32_t>("consecutive_failures"), 0);
  EXPECT_TRUE(schedule_row(id).get<bool>("advanced"));
  EXPECT_TRUE(
      logs.contains("[scheduler] Schedule " + id.str() + " skipped \u2014 no matching rows for this tick"));
  EXPECT_EQ(kinds_of(id), (std::vector<std::string>{"run_start", "override_empty", "next_advanced"}));
  EXPECT_EQ(messages(EventKind::OverrideEmpty),
            std::vector<std::string>{"query matched no rows; advancing next_run_at"});
}

TEST_F(Scheduler, AFolderOverrideWithALimitRunsThePinnedFilesAndOneWithoutAFolderFails) {
  const auto dir = fs::temp_directory_path() / ("schedule-runner-" + Uuid::v4().str());
  fs::create_directories(dir);
  // Resolves symbolic links, which a temporary directory may contain. The folder in the override
  // and the workflow's allowed root are then the same path in the same form.
  const auto root = fs::canonical(dir).string();
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) std::ofstream(dir / name) << "# " << name << "\n";
  const auto w = workflow("{files}", "{" + root + "}");
  // Four files match and the limit is 2, so two of them are pinned and each gets a run row of its
  // own.
  const auto limited =
      schedule({.workflow_id = w,
                .run_overrides = R"({"input":{"kind":"folder","scope":{"folder_path":")" + root +
                                 R"(","extensions":["md"],"recursive":false,"limit":2}}})"});
  // Neither this scope nor the workflow names a folder, so the override cannot be resolved and the
  // firing ends before a process is queued.
  const auto without_folder =
      schedule({.workflow_id = w,
                .run_overrides = R"({"input":{"kind":"folder","scope":{"extensions":["md"]}}})",
                .failures = 1});
  zarvo_test::LogCapture logs;
  pass();
  // Removed only after pass() has waited for the runs, which read these files.
  fs::remove_all(dir);

  EXPECT_EQ(
      count("SELECT count(*) FROM unified_workflow_runs WHERE schedule_id = $1 AND input_file_path IS NOT "
            "NULL",
            {pg::uuid(limited)}),
      2);
  // Counted over the whole workflow, which both schedules share: the two pinned files account for
  // every run, so the schedule without a folder started none.
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w)}), 2);
  EXPECT_EQ(schedule_row(limited).get<std::int32_t>("consecutive_failures"), 0);

  const std::string refusal =
      "Bad request: folder_path is required for file-scoped scheduled run (set it on the workflow's "
      "default_file_scope or on the schedule)";
  EXPECT_TRUE(logs.contains("[scheduler] Schedule " + without_folder.str() +
                            " override resolution failed: " + refusal));
  EXPECT_EQ(kinds_of(without_folder),
            (std::vector<std::string>{"run_start", "override_failed", "next_advanced"}));
  EXPECT_EQ(messages(EventKind::OverrideFailed),
            std::vector<std::string>{"override resolution failed: " + refusal});
  const auto failed = schedule_row(without_folder);
  // From 1 to 2: an override that cannot be resolved counts as a failed firing. It is still
  // booked, so the claim is released and the schedule moves on.
  EXPECT_EQ(failed.get<std::int32_t>("consecutive_failures"), 2);
  EXPECT_FALSE(failed.get<std::optional<Uuid>>("currently_running_run_id"));
}

TEST_F(Scheduler, FoldersArePinnedOnlyWithALimitAndTheRootsFollowTheWorkflowThenTheDefaults) {
  const auto dir = fs::temp_directory_path() / ("schedule-pin-" + Uuid::v4().str());
  fs::create_directories(dir);
  const auto root = fs::canonical(dir).string();
  for (const char* name : {"a.md", "b.md", "c.md"}) std::ofstream(dir / name) << "# " << name << "\n";
  // The defaults name the same directory as the workflow roots in the cases below, so an empty
  // root list on the workflow must end up with the same fs_roots.
  pool().exec("INSERT INTO user_agent_defaults (user_id, default_fs_roots) VALUES ($1, $2)",
              {pg::uuid(user_), pg::text_array({root})});
  // The extra text lands inside the scope object after "extensions", so it must be empty or begin
  // with a comma. The three closing braces end the scope, the input and the whole override.
  const auto scope = [&](const std::string& extra) {
    return platform::json::parse<wf::ScheduleRunOverrides>(
        R"({"input":{"kind":"folder","scope":{"folder_path":")" + root + R"(","extensions":["md"])" + extra +
        "}}}");
  };
  // pinned is the expected number of selected files. nullopt means that the list must be absent
  // from the request, which is different from an empty list.
  struct Case {
    std::string what;
    std::optional<std::string> workflow_roots;
    std::string extra;
    std::optional<std::size_t> pinned;
    std::optional<std::vector<std::string>> fs_roots;
  };
  // Three .md files exist. Limit 2 pins two and limit 1 pins one, while limit 0 behaves like no
  // limit at all and leaves the folder scope for the run to walk. A glob that matches no file also
  // leaves the list absent, although its limit is 3.
  for (const auto& c : std::vector<Case>{
           {"limit 2, the workflow's roots", "{" + root + "}", R"(,"limit":2)", 2, std::vector{root}},
           {"limit 0: no walk", "{" + root + "}", R"(,"limit":0)", std::nullopt, std::vector{root}},
           {"no limit: no walk", "{" + root + "}", "", std::nullopt, std::vector{root}},
           {"empty workflow roots: the user's defaults", "{}", R"(,"limit":1)", 1, std::vector{root}},
           {"nothing matches: left as it was", "{" + root + "}", R"(,"limit":3,"include_glob":"*.txt")",
            std::nullopt, std::vector{root}},
       }) {
    const auto w = workflow("{files}", c.workflow_roots);
    const auto prepared = sched::into_run_request(scope(c.extra), pool(), user_, w);
    ASSERT_TRUE(prepared.request.input) << c.what;
    const auto& selected = prepared.request.input->selected_files;
    EXPECT_EQ(selected ? std::optional(selected->size()) : std::nullopt, c.pinned) << c.what;
    if (selected) {
      for (const auto& f : *selected) EXPECT_TRUE(f.starts_with(root)) << c.what;
    }
    EXPECT_EQ(prepared.request.fs_roots, c.fs_roots) << c.what;
    // A folder without matches does not count as a skipped firing; only the row query above takes
    // that exit.
    EXPECT_FALSE(prepared.no_matches) << c.what;
  }
  fs::remove_all(dir);

  // Another user's workflow, or none: the missing-workflow refusal.
  const auto missing = Uuid::v4();
  // Caught by hand instead of with a throw macro, so that the full text shown to the user can be
  // compared. ADD_FAILURE covers the path on which nothing is thrown.
  try {
    sched::into_run_request(scope(""), pool(), user_, missing);
    ADD_FAILURE() << "no refusal";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Bad request: schedule references missing workflow " + missing.str());
  }
}

// Exits after the preparation that start no run: each fails its queued process, or queues none.
TEST_F(Scheduler, AFiringThatStartsNoRunCountsAFailureAndLeavesNoQueuedProcess) {
  // The three flags decide how far a firing gets. process_queued says whether a process row exists
  // by the time it fails, and with it which events and how many failed processes are expected.
  struct Case {
    std::string what;
    bool steps;
    bool local_mode;
    bool gate;
    std::string log;
    std::string event;
    bool process_queued;
  };
  // The cases end at different stages. With a gate, the process is queued before the model is
  // resolved and before the run entry checks the steps, so both of those failures have a queued
  // process to close. Without a gate the queueing itself fails and no row is ever written.
  for (const auto& c : std::vector<Case>{
           {"run refused", false, false, true, " failed: Bad request: Workflow has no steps",
            "Bad request: Workflow has no steps", true},
           {"llm unresolved", true, true, true,
            " llm resolution failed: Bad request: Local mode is on but no local provider is selected. Pick "
            "one in "
            "Settings \u2192 LLM.",
            "LLM resolution failed: Bad request: Local mode is on but no local provider is selected. Pick "
            "one in "
            "Settings \u2192 LLM.",
            true},
           {"enqueue failed", true, false, false,
            " process gate enqueue failed: Internal error: the process gate is not running",
            "process gate enqueue failed: Internal error: the process gate is not running", false},
       }) {
    // Leaves the new schedule as the only one that the pass of this case can find.
    pool().exec("DELETE FROM workflow_schedules");
    pool().exec("UPDATE users SET use_local = $2 WHERE user_id = $1",
                {pg::uuid(user_), pg::boolean(c.local_mode)});
    // Keeps the gate alive while the handle is empty, so that it can be put back after the pass
    // instead of being loaded again.
    auto saved_gate = handles_.gate;
    if (!c.gate) handles_.gate.reset();
    // The event ring is shared by all cases, so the events of this one are read from this position
    // onwards.
    const auto before = handles_.events->snapshot().size();
    const auto w = workflow("{rows}", std::nullopt, c.steps);
    const auto id = schedule({.workflow_id = w, .failures = 1});
    zarvo_test::LogCapture logs;
    pass();
    handles_.gate = saved_gate;

    EXPECT_TRUE(logs.contains("[scheduler] Schedule " + id.str() + c.log)) << c.what;
    const auto snapshot = handles_.events->snapshot();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < snapshot.size(); ++i)
      if (snapshot[i].schedule_id == id) {
        kinds.push_back(kind_name(snapshot[i].kind));
        if (snapshot[i].kind == EventKind::WorkflowError) {
          EXPECT_EQ(snapshot[i].message, c.event) << c.what;
        }
      }
    const std::vector<std::string> expected =
        c.process_queued
            ? std::vector<std::string>{"run_start", "gate_enqueued", "workflow_error", "next_advanced"}
            : std::vector<std::string>{"run_start", "workflow_error", "next_advanced"};
    EXPECT_EQ(kinds, expected) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w)}), 0)
        << c.what;
    // A process left as queued would look like work still to come, so every exit after the
    // queueing has to move it to failed.
    EXPECT_EQ(
        count("SELECT count(*) FROM processes WHERE object_id = $1 AND status = 'queued'", {pg::uuid(w)}), 0)
        << c.what;
    EXPECT_EQ(
        count("SELECT count(*) FROM processes WHERE object_id = $1 AND status = 'failed'", {pg::uuid(w)}),
        c.process_queued ? 1 : 0)
        << c.what;
    const auto row = schedule_row(id);
    EXPECT_EQ(row.get<std::int32_t>("consecutive_failures"), 2) << c.what;
    EXPECT_FALSE(row.get<std::optional<Uuid>>("currently_running_run_id")) << c.what;
  }
  pool().exec("UPDATE users SET use_local = false WHERE user_id = $1", {pg::uuid(user_)});
}

TEST_F(Scheduler, TheRequestCarriesTheSchedulesSettingsAndItsStamp) {
  StandInRun run;
  handles_.run_entry = run.entry();
  const auto w = workflow();
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"title":"one"})");
  const auto id = schedule(
      {.workflow_id = w,
       .run_overrides =
           R"({"input":{"kind":"rows","input_row_ids":[")" + row.str() +
           R"("]},"concurrency":{"kind":"sequential"},"max_input_tokens":100,"max_cost_micro_usd":7})"});
  // These settings live in columns of their own, not in run_overrides, and schedule() does not
  // write them. The request must bring both sources together.
  pool().exec(
      "UPDATE workflow_schedules SET require_approval = true, model_id_override = 'm-1', "
      "end_of_run_row_updates_override = '[{\"column\":\"title\",\"value\":\"done\"}]' WHERE schedule_id = "
      "$1",
      {pg::uuid(id)});
  pass();
  const auto requests = run.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.require_approval, std::optional(true));
  EXPECT_EQ(request.model_id, std::optional<std::string>("m-1"));
  ASSERT_TRUE(request.end_of_run_row_updates);
  EXPECT_EQ(request.end_of_run_row_updates->at(0).column, "title");
  EXPECT_EQ(request.max_input_tokens, std::optional<std::uint64_t>(100));
  // The override does not set this limit, so it has to stay absent and not turn into zero,
  // although its two neighbours are set.
  EXPECT_FALSE(request.max_total_tokens);
  EXPECT_EQ(request.max_cost_micro_usd, std::optional<std::uint64_t>(7));
  ASSERT_TRUE(request.concurrency);
  EXPECT_EQ(request.concurrency->kind, wf::ConcurrencyMode::Kind::Sequential);
  ASSERT_TRUE(request.schedule_stamp);
  EXPECT_EQ(request.schedule_stamp->schedule_id, id);
  EXPECT_FALSE(request.tag_input);
  EXPECT_FALSE(request.is_dry_run);
  // The stamp stays out of the body's JSON.
  EXPECT_EQ(bj::serialize(platform::json::write(request)).find("schedule"), std::string::npos);
}

// Connector runs standing in for the connector subsystems'.
class FakeConnectorRuns : public zarvo_backend::services::connector_runners::ConnectorRunners {
 public:
  // Needs a pool of its own because note() looks at the schedule row at the moment the run begins.
  explicit FakeConnectorRuns(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  void run_api_connector(pg::Pool&, const Uuid& user_id, const Uuid& connector_id) override {
    note("api", user_id, connector_id);
  }
  void run_browser_connector(pg::Pool&, const Uuid& user_id, const Uuid& connector_id) override {
    note("browser", user_id, connector_id);
  }
  struct Call {
    std::string kind;
    Uuid connector_id;
    bool booked_before;  // the schedule was already advanced when the run began
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Set before a pass and read without the lock, so it must not be changed while connector runs
  // may be going on.
  std::optional<AppError> fail_with;

 private:
  // Checks all marks of a finished booking together: a future next_run_at, a last_run_at and no
  // claim. The count must be exactly 1, so a test has to give each schedule a connector id of its
  // own.
  void note(const std::string& kind, const Uuid&, const Uuid& connector_id) {
    const bool booked =
        pool_
            ->exec(
                "SELECT count(*) FROM workflow_schedules WHERE connector_id = $1 AND next_run_at > now() AND "
                "last_run_at IS NOT NULL AND currently_running_run_id IS NULL",
                {pg::uuid(connector_id)})
            .one()
            .get<std::int64_t>(0) == 1;
    {
      // Locked only around the append, not during the query above, so calls() does not wait for
      // the database.
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, connector_id, booked});
    }
    // Thrown after the call is noted, so a failing run is recorded like any other.
    if (fail_with) throw *fail_with;
  }
  std::shared_ptr<pg::Pool> pool_;
  std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

TEST_F(Scheduler, ConnectorSchedulesAreBookedThenSyncedByTheirExactKind) {
  auto connectors = std::make_shared<FakeConnectorRuns>(shared_pool());
  handles_.connectors = connectors;
  const Uuid api = Uuid::v4(), browser = Uuid::v4(), shouting = Uuid::v4(), feed = Uuid::v4();
  // A missing kind is treated as "api". With 7 failures against a cap of 5 a workflow schedule
  // would be paused, but this one still runs.
  const auto null_kind = schedule({.connector_id = api, .failures = 7, .max_failures = 5});
  schedule({.connector_id = browser, .connector_kind = "browser"});
  // Kinds are compared exactly, so "API" is as unsupported as "feed".
  const auto upper = schedule({.connector_id = shouting, .connector_kind = "API"});
  const auto unknown = schedule({.connector_id = feed, .connector_kind = "feed"});
  const auto upper_before = schedule_row(upper);
  zarvo_test::LogCapture logs;
  pass();
  pass();

  const auto calls = connectors->calls();
  // Two calls over two passes: each supported schedule was moved on by its first booking. The
  // unsupported ones are not booked, stay due, and are therefore logged in both passes.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.booked_before) << call.kind;
    EXPECT_EQ(call.kind, call.connector_id == api ? "api" : "browser");
  }
  // Never claimed, never held to the failure cap; the failure count reset by the booking.
  EXPECT_EQ(schedule_row(null_kind).get<std::int32_t>("consecutive_failures"), 0);
  EXPECT_EQ(kinds_of(null_kind), std::vector<std::string>{"next_advanced"});
  for (const auto& [id, kind] : std::vector<std::pair<Uuid, std::string>>{{upper, "API"}, {unknown, "feed"}})
    EXPECT_EQ(logs.count("[scheduler] schedule " + id.str() + " targets unsupported connector_kind '" + kind +
                         "' \u2014 skipping"),
              2u);
  EXPECT_TRUE(kinds_of(upper).empty());
  EXPECT_EQ(schedule_row(upper).get<std::optional<platform::Timestamp>>("next_run_at"),
            upper_before.get<std::optional<platform::Timestamp>>("next_run_at"));
  EXPECT_FALSE(schedule_row(upper).get<std::optional<platform::Timestamp>>("last_run_at"));
}

TEST_F(Scheduler, AFailedConnectorRunIsLoggedAndTheScheduleStillAdvances) {
  auto connectors = std::make_shared<FakeConnectorRuns>(shared_pool());
  // The message reappears in the log behind the error's own prefix, which gives "Not found: not
  // found".
  connectors->fail_with = AppError::not_found("not found");
  const Uuid gone = Uuid::v4(), unrun = Uuid::v4();
  const auto failing = schedule({.connector_id = gone});
  zarvo_test::LogCapture logs;
  handles_.connectors = connectors;
  pass();
  EXPECT_TRUE(
      logs.contains("[scheduler] connector " + gone.str() + " (api) run failed: Not found: not found"));
  EXPECT_TRUE(schedule_row(failing).get<bool>("advanced"));
  // The booking is written as a success before the connector runs, so the later failure can only
  // be logged and does not add to the count.
  EXPECT_EQ(schedule_row(failing).get<std::int32_t>("consecutive_failures"), 0);

  // No connector runs in this build: the same failure line, after the booking.
  handles_.connectors.reset();
  const auto without = schedule({.connector_id = unrun, .connector_kind = "browser"});
  pass();
  EXPECT_TRUE(
      logs.contains("[scheduler] connector " + unrun.str() +
                    " (browser) run failed: Internal error: connector runs are not available in this build"));
  EXPECT_TRUE(schedule_row(without).get<bool>("advanced"));
}

TEST_F(Scheduler, TheSweeperFreesClaimsOlderThanTheThresholdOnly) {
  const auto w = workflow();
  const auto young = schedule({.workflow_id = w});
  const auto old = schedule({.workflow_id = w});
  // One minute on either side of the 10-minute threshold. The age of a claim is read from
  // updated_at, the column that the heartbeat of a running schedule refreshes.
  for (const auto& [id, age] : std::vector<std::pair<Uuid, int>>{{young, 9}, {old, 11}})
    pool().exec(
        "UPDATE workflow_schedules SET currently_running_run_id = gen_random_uuid(), updated_at = now() - "
        "make_interval(mins => $2) WHERE schedule_id = $1",
        {pg::uuid(id), pg::int4(age)});
  const auto old_next = schedule_row(old).get<std::optional<platform::Timestamp>>("next_run_at");
  zarvo_test::LogCapture logs;
  EXPECT_EQ(sched::sweep_stale_claims(pool(), *handles_.events), 1);
  EXPECT_TRUE(schedule_row(young).get<std::optional<Uuid>>("currently_running_run_id"));
  const auto freed =
      pool()
          .exec(
              "SELECT currently_running_run_id IS NULL AS free, updated_at > now() - interval '1 "
              "minute' AS touched, next_run_at FROM workflow_schedules WHERE schedule_id = $1",
              {pg::uuid(old)})
          .one();
  EXPECT_TRUE(freed.get<bool>("free"));
  EXPECT_TRUE(freed.get<bool>("touched"));
  // The sweep only takes the claim away. next_run_at is still in the past, so the schedule stays
  // due and the next pass can claim it again.
  EXPECT_EQ(freed.get<std::optional<platform::Timestamp>>("next_run_at"), old_next);
  EXPECT_EQ(logs.count("[scheduler] Stale-claim sweep cleared 1 claim(s) older than 10 min"), 1u);
  // The sweep reports under the same event kind as a booking, though it advances nothing, so
  // readers of that kind must tell the two apart by the message.
  EXPECT_EQ(messages(EventKind::NextAdvanced),
            std::vector<std::string>{"stale-claim sweep cleared 1 claim(s)"});
  // Nothing more to clear: nothing logged or recorded.
  EXPECT_EQ(sched::sweep_stale_claims(pool(), *handles_.events), 0);
  EXPECT_EQ(messages(EventKind::NextAdvanced).size(), 1u);
}

TEST_F(Scheduler, ARunOutlivingTheThresholdKeepsItsClaimWhileItHeartbeatsAndNeverRunsTwice) {
  StandInRun run;
  run.hold();
  handles_.run_entry = run.entry();
  // Ten beats fit into the 1-second threshold, so a few late ones on a slow machine do not make
  // the claim look stale.
  handles_.heartbeat = std::chrono::milliseconds(100);
  const auto threshold = std::chrono::seconds(1);
  const auto id = schedule({.workflow_id = workflow()});
  // Called directly because the run is held and pass() would wait for its end.
  sched::run_scheduler_pass(handles_);
  while (run.starts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto token = schedule_row(id).get<std::optional<Uuid>>("currently_running_run_id");
  ASSERT_TRUE(token);

  // Three times the threshold with sweeps and passes going on.
  const auto until = std::chrono::steady_clock::now() + 3 * threshold;
  // next_run_at stays in the past until the booking, so the claim is all that keeps these passes
  // from starting the run a second time, and the heartbeat is all that keeps the sweeps from
  // taking the claim.
  while (std::chrono::steady_clock::now() < until) {
    sched::sweep_stale_claims(pool(), *handles_.events, threshold);
    sched::run_scheduler_pass(handles_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(schedule_row(id).get<std::optional<Uuid>>("currently_running_run_id"), token);
  EXPECT_EQ(run.starts(), 1);

  run.release();
  handles_.tasks->wait_idle();
  const auto booked = schedule_row(id);
  EXPECT_FALSE(booked.get<std::optional<Uuid>>("currently_running_run_id"));
  EXPECT_TRUE(booked.get<bool>("advanced"));
  EXPECT_EQ(run.starts(), 1);

  // Without the heartbeat (a run task that died) the same claim goes stale and is freed.
  pool().exec(
      "UPDATE workflow_schedules SET currently_running_run_id = gen_random_uuid(), updated_at = now() - "
      "interval "
      "'2 seconds' WHERE schedule_id = $1",
      {pg::uuid(id)});
  // The claim is two seconds old against a threshold of one and nothing refreshes it, so this
  // sweep clears exactly one.
  EXPECT_EQ(sched::sweep_stale_claims(pool(), *handles_.events, threshold), 1);
}

// Raises once, on the first UPDATE of a schedule row that `condition` (over OLD and NEW) picks: a
// fault of one statement, the database fine before and after. The count lives in a sequence, which
// the failed statement does not roll back.
void fail_once(pg::Pool& pool, const std::string& name, const std::string& condition) {
  // The condition is pasted into the trigger body as SQL. The first matching update draws 1 and
  // raises; a repeat draws 2 and passes. The names are fixed and the objects stay in the database
  // after the test's statements, so each use must be paired with drop_fault().
  pool.exec("CREATE SEQUENCE " + name + "_seq");
  pool.exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + condition +
            " AND nextval('" + name +
            "_seq') = 1 THEN RAISE EXCEPTION 'injected fault'; END IF; RETURN NEW; "
            "END $$");
  pool.exec("CREATE TRIGGER " + name + " BEFORE UPDATE ON workflow_schedules FOR EACH ROW EXECUTE FUNCTION " +
            name + "()");
}

// The trigger goes first, because PostgreSQL refuses to drop a function that a trigger still
// depends on.
void drop_fault(pg::Pool& pool, const std::string& name) {
  pool.exec("DROP TRIGGER " + name + " ON workflow_schedules");
  pool.exec("DROP FUNCTION " + name + "()");
  pool.exec("DROP SEQUENCE " + name + "_seq");
}

// One refresh of the heartbeat fails; the beat goes on, so the sweeper never takes the live claim
// for a dead one and the firing runs once: one run row, one process row.
TEST_F(Scheduler, ARefreshThatFailsOnceLeavesTheHeartbeatBeatingAndTheFiringRunsOnce) {
  zarvo_test::LogCapture logs;
  // Picks updates that leave a set token unchanged, which is what a refresh does. Claiming goes
  // from NULL to a token and booking from a token to NULL, so neither can use up the one failure.
  fail_once(pool(), "refresh_fault",
            "OLD.currently_running_run_id IS NOT NULL AND NEW.currently_running_run_id IS NOT DISTINCT FROM "
            "OLD.currently_running_run_id");
  handles_.heartbeat = std::chrono::milliseconds(100);
  const auto threshold = std::chrono::seconds(1);
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"title":"one"})");
  // The real run, held at its model call for three times the threshold.
  server_.push(
      Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(20, 3), std::string(sse::kDone)})
          .pause_head(3 * threshold));
  const auto id =
      schedule({.workflow_id = workflow(),
                .run_overrides = R"({"input":{"kind":"rows","input_row_ids":[")" + row.str() + "\"]}}"});
  sched::run_scheduler_pass(handles_);
  const auto until = std::chrono::steady_clock::now() + 3 * threshold;
  while (std::chrono::steady_clock::now() < until) {
    sched::sweep_stale_claims(pool(), *handles_.events, threshold);
    sched::run_scheduler_pass(handles_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The trigger is dropped only once the tasks are idle, so the table is not altered under a run
  // that is still refreshing or booking.
  handles_.tasks->wait_idle();
  drop_fault(pool(), "refresh_fault");

  // Guards the test itself: if the trigger had matched nothing, the counts below would hold
  // without any failed refresh.
  EXPECT_GE(logs.count("claim refresh failed"), 1u) << "the fault was never hit";
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE schedule_id = $1", {pg::uuid(id)}), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM processes WHERE user_id = $1 AND kind = 'workflow_run'", {pg::uuid(user_)}),
      1);
  const auto booked = schedule_row(id);
  EXPECT_FALSE(booked.get<std::optional<Uuid>>("currently_running_run_id"));
  EXPECT_TRUE(booked.get<bool>("advanced"));
}

// A booking that fails once is tried again: the claim is freed and the firing advanced, and no
// second run starts.
TEST_F(Scheduler, ABookingThatFailsOnceIsTriedAgainUntilItIsWritten) {
  zarvo_test::LogCapture logs;
  // A token going to NULL is the mark of a booking. No sweep runs in this test, so nothing else
  // can set off the trigger.
  fail_once(pool(), "booking_fault",
            "OLD.currently_running_run_id IS NOT NULL AND NEW.currently_running_run_id IS NULL");
  // Keeps the wait between attempts short, and the same value appears in the logged text that is
  // checked below.
  handles_.booking_retry = std::chrono::milliseconds(20);
  StandInRun run;
  handles_.run_entry = run.entry();
  const auto id = schedule({.workflow_id = workflow()});
  // The retry belongs to the run task, so this returns only after the second attempt has been
  // written.
  pass();
  drop_fault(pool(), "booking_fault");

  EXPECT_EQ(logs.count("booking failed"), 1u);
  EXPECT_EQ(logs.count("booking is tried again in 20 ms"), 1u);
  const auto booked = schedule_row(id);
  EXPECT_FALSE(booked.get<std::optional<Uuid>>("currently_running_run_id"));
  EXPECT_TRUE(booked.get<bool>("advanced"));
  EXPECT_EQ(booked.get<std::int32_t>("consecutive_failures"), 0);
  // The booking that finally succeeded moved the schedule on, so another pass finds nothing due
  // and the count of starts stays at 1.
  pass();
  EXPECT_EQ(run.starts(), 1);
}

// A run task whose heartbeat thread cannot be made starts no run and books the firing as failed,
// with the error logged; the process goes on (this test runs on).
TEST_F(Scheduler, AHeartbeatThatCannotStartFailsTheFiringAndTheProcessStaysUp) {
  zarvo_test::LogCapture logs;
  // Stands in for a system that is out of threads. The text of a std::system_error begins with the
  // message given here, followed by the error code's own, so the log check below matches only the
  // beginning.
  handles_.start_thread = [](std::function<void(std::stop_token)>) -> platform::Task {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread creation refused");
  };
  StandInRun run;
  handles_.run_entry = run.entry();
  const auto id = schedule({.workflow_id = workflow(), .failures = 1});
  pass();

  EXPECT_EQ(run.starts(), 0);
  EXPECT_EQ(logs.count("could not start the claim heartbeat: thread creation refused"), 1u);
  const auto booked = schedule_row(id);
  EXPECT_FALSE(booked.get<std::optional<Uuid>>("currently_running_run_id"));
  EXPECT_EQ(booked.get<std::int32_t>("consecutive_failures"), 2);
  EXPECT_TRUE(booked.get<bool>("advanced"));
  EXPECT_EQ(kinds_of(id), (std::vector<std::string>{"run_start", "workflow_error", "next_advanced"}));
  // The heartbeat is started before the process is queued, so this failure leaves no process row
  // to close.
  EXPECT_EQ(count("SELECT count(*) FROM processes WHERE user_id = $1", {pg::uuid(user_)}), 0);

  // With threads again, the next firing runs.
  handles_.start_thread = nullptr;
  // The failed firing was booked too, which put next_run_at in the future, so the schedule has to
  // be made due again by hand.
  pool().exec(
      "UPDATE workflow_schedules SET next_run_at = now() - interval '1 minute' WHERE schedule_id = $1",
      {pg::uuid(id)});
  pass();
  EXPECT_EQ(run.starts(), 1);
}

}  // namespace
}  // namespace schedule_runner_test
