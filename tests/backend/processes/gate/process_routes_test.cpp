// The process manager's read routes and the gate settings over a real listener: the list's
// filter and order, one process, the owner check, the workflow run and folder batch behind a
// process, and settings changes that reach the gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "gate_test_support.hpp"
#include "support/http_client.hpp"

namespace zarvo_gate_test {
namespace {

namespace bj = boost::json;
using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::http_request;

// Owner of the rows when a test names no other. The listener answers as this default user because
// the fixture keeps ZARVO_USER_ID cleared, so rows under a different id count as foreign.
const Uuid kRoutesCaller = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// Reads the text at error.message of a JSON error body. Both parse and at throw on a body of
// another shape, so a plain-text refusal has to be compared through answer.body instead.
std::string routes_message_of(const zarvo_test::HttpAnswer& answer) {
  return std::string(bj::parse(answer.body).at("error").at("message").as_string());
}

// Boost.JSON iterates an object in insertion order, so comparing this vector pins the order of the
// members in the answer. Comparing two bj::object values would not, since their equality ignores
// order.
std::vector<std::string> keys_of(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

class ProcessRoutes : public GateSuite {
 protected:
  // Starts from the base suite's state, then loads the gate and only then builds the listener
  // around it, because the state handed to RunningBackend must already carry the gate.
  void SetUp() override {
    GateSuite::SetUp();
    pool().exec("DELETE FROM agent_sessions");
    gate_ = load();
    auto state = zarvo_auth_test::state_on(shared_pool());
    // The listener gets the very gate object the tests hold. That is what lets a test send a
    // settings request and then read gate_->limit() to see its effect.
    state.process_gate = gate_;
    backend_ = std::make_unique<RunningBackend>(state);
  }
  // Members are destroyed in reverse order, which would restore ZARVO_USER_ID while the backend
  // still exists. Resetting it here ends the backend first.
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer get(const std::string& path) { return http_request("GET", backend_->url(path)); }
  // Sends the JSON content type with the body. The header is required: the same route answers 415
  // to a request without it.
  zarvo_test::HttpAnswer put_settings(const std::string& body) {
    return http_request("PUT", backend_->url("/api/processes/settings"),
                        {{"content-type", "application/json"}}, body);
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a wrong status it
  // still parses the body, so a plain-text error also shows up as a parse exception.
  bj::value get_json(const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return bj::parse(answer.body);
  }

  // A process row; `stopped_minutes_ago` none leaves stopped_at empty.
  struct Row {
    // Tests fill this struct with designated initialisers, which C++ accepts only in declaration
    // order. Moving a field breaks the callers that name it together with its neighbours.
    std::string kind = "transform";
    std::string status = "queued";
    std::int32_t priority = 10;
    int enqueued_minutes_ago = 0;
    std::optional<int> stopped_minutes_ago;
    Uuid owner = kRoutesCaller;
    // Left empty, object_id is stored as NULL. For a conversation row the tests put an agent
    // session's id here.
    std::optional<Uuid> object;
  };
  // Times are computed by the database from its own now(), so the test process's clock plays no
  // part. make_interval returns NULL for a NULL argument, and subtracting NULL gives NULL, so an
  // empty stopped_minutes_ago ends up as an empty stopped_at. For example, 31 stores a stop time
  // 31 minutes back.
  static Uuid row(const Row& r) {
    return pool()
        .exec(
            "INSERT INTO processes (user_id, kind, status, label, priority, object_id, enqueued_at, "
            "stopped_at) "
            "VALUES ($1, $2, $3, 'row', $4, $5, now() - make_interval(mins => $6), "
            "now() - make_interval(mins => $7)) RETURNING process_id",
            {pg::uuid(r.owner), pg::text(r.kind), pg::text(r.status), pg::int4(r.priority),
             pg::uuid(r.object), pg::int4(r.enqueued_minutes_ago),
             r.stopped_minutes_ago ? pg::int4(*r.stopped_minutes_ago) : pg::null(pg::oid::kInt4)})
        .one()
        .get<Uuid>(0);
  }
  // Without a parent the session is a top-level one. The creation age matters to tests that check
  // the order in which sessions are answered.
  static Uuid session(std::optional<Uuid> parent = std::nullopt, const Uuid& owner = kRoutesCaller,
                      int created_minutes_ago = 0) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, parent_session_id, title, "
            "created_at) "
            "VALUES ($1, 'm', '', $2, 'title', now() - make_interval(mins => $3)) RETURNING session_id",
            {pg::uuid(owner), pg::uuid(parent), pg::int4(created_minutes_ago)})
        .one()
        .get<Uuid>(0);
  }
  // Keeps the order of the answer, so a comparison with an expected vector checks order and
  // membership at once.
  static std::vector<std::string> listed_ids(const bj::value& list) {
    std::vector<std::string> ids;
    for (const auto& p : list.as_array()) ids.emplace_back(p.at("process_id").as_string());
    return ids;
  }

  std::shared_ptr<gate::ProcessGate> gate_;
  std::unique_ptr<RunningBackend> backend_;
  // Built with the fixture object, so before SetUp starts the backend. A ZARVO_USER_ID set in the
  // shell that runs the tests therefore cannot change who the caller is.
  ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(ProcessRoutes, NoProcessesGiveAnEmptyArray) {
  // A foreign row is present on purpose: the empty answer then comes from the owner filter and not
  // from an empty table.
  row({.owner = Uuid::v4()});
  auto answer = get("/api/processes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]");
}

// Status rank decides first, then the lower priority number, then the earlier enqueue time. Among
// the running rows, priority 1 leads although it was enqueued only 3 minutes ago; the two with
// priority 10 follow with 9 minutes before 1.
TEST_F(ProcessRoutes, TheListOrdersByStatusRankPriorityAndEnqueueTime) {
  // Inserted out of order; expected in the order of the list.
  auto running_late = row({.status = "running", .priority = 10, .enqueued_minutes_ago = 1});
  // Has priority 1 and a 50-minute wait, yet is expected behind the paused and stopping rows with
  // the default priority 10. This shows that rank outweighs both other keys.
  auto queued = row({.status = "queued", .priority = 1, .enqueued_minutes_ago = 50});
  auto failed_recent =
      row({.status = "failed", .priority = 1, .enqueued_minutes_ago = 40, .stopped_minutes_ago = 5});
  auto stopping = row({.status = "stopping", .enqueued_minutes_ago = 2});
  auto running_conv =
      row({.kind = "conversation", .status = "running", .priority = 1, .enqueued_minutes_ago = 3});
  auto paused = row({.status = "paused", .enqueued_minutes_ago = 4});
  auto running_early = row({.status = "running", .priority = 10, .enqueued_minutes_ago = 9});
  auto done_recent =
      row({.status = "done", .priority = 10, .enqueued_minutes_ago = 60, .stopped_minutes_ago = 1});
  // The three ended rows also fit priority and then enqueue time: the failed row has priority 1,
  // and of the two with priority 10 the done row was enqueued 60 minutes ago against 30 for this
  // one.
  auto delegating_recent =
      row({.status = "delegating", .priority = 10, .enqueued_minutes_ago = 30, .stopped_minutes_ago = 2});
  // Never listed: ended beyond the 30-minute window, ended without a stop time, delegating
  // without a stop time, another user's.
  auto done_old = row({.status = "done", .stopped_minutes_ago = 31});
  // This row and the next two leave stopped_at empty. An ended or delegating process needs a stop
  // time inside the window to be listed, so none of them may appear.
  row({.status = "done"});
  row({.status = "failed"});
  row({.status = "delegating"});
  row({.status = "running", .owner = Uuid::v4()});

  auto list = get_json("/api/processes");
  const std::vector<std::string> expected = {
      running_conv.str(), running_early.str(), running_late.str(), paused.str(),           stopping.str(),
      queued.str(),       failed_recent.str(), done_recent.str(),  delegating_recent.str()};
  // Vector equality also proves that the five unlisted rows are absent, as an extra id anywhere
  // would fail it.
  EXPECT_EQ(listed_ids(list), expected);

  // The window is read on every list; the ended row is still answered by id.
  ASSERT_EQ(put_settings(R"({"history_ttl_minutes": 3})").status, 200);
  // With a window of 3 minutes the failed row, stopped 5 minutes ago, drops out. The done and
  // delegating rows, stopped 1 and 2 minutes ago, stay. The active rows have no stop time and are
  // untouched by the window.
  const std::vector<std::string> narrowed = {running_conv.str(), running_early.str(),    running_late.str(),
                                             paused.str(),       stopping.str(),         queued.str(),
                                             done_recent.str(),  delegating_recent.str()};
  EXPECT_EQ(listed_ids(get_json("/api/processes")), narrowed);
  auto old = get_json("/api/processes/" + done_old.str());
  EXPECT_EQ(old.at("status"), "done");
  EXPECT_EQ(old.at("process_id"), bj::value(done_old.str()));
}

TEST_F(ProcessRoutes, ARecordCarriesItsParentConversationAndAllFifteenMembers) {
  auto parent = session();
  auto child = session(parent);
  // The worker runs the child session, so its parent is found through that session's
  // parent_session_id.
  auto worker = row({.kind = "conversation", .status = "running", .priority = 1, .object = child});
  auto top = row({.kind = "conversation", .status = "running", .priority = 1, .object = parent});
  // A row of another kind whose object id happens to be the child session gets no parent.
  auto other = row({.kind = "transform", .status = "running", .object = child});

  auto list = get_json("/api/processes");
  std::map<std::string, bj::value> by_id;
  for (const auto& p : list.as_array()) by_id[std::string(p.at("process_id").as_string())] = p;
  // Must be an ASSERT: operator[] on the map below would insert a null value for a missing id, and
  // the two is_null checks would then pass without a row.
  ASSERT_EQ(by_id.size(), 3u);
  // The parent is given as the id of the parent session, not as the id of the process `top` that
  // runs it.
  EXPECT_EQ(by_id[worker.str()].at("parent_object_id"), bj::value(parent.str()));
  EXPECT_TRUE(by_id[top.str()].at("parent_object_id").is_null());
  EXPECT_TRUE(by_id[other.str()].at("parent_object_id").is_null());

  auto one = get_json("/api/processes/" + worker.str());
  const std::vector<std::string> members = {
      "process_id", "user_id",    "kind",       "status",     "object_id",
      "label",      "priority",   "model_type", "model_name", "enqueued_at",
      "started_at", "stopped_at", "error",      "detail",     "parent_object_id"};
  // Checks names and order together; a new member in the record has to be added to this list at
  // its place.
  EXPECT_EQ(keys_of(one.as_object()), members);
  EXPECT_EQ(one.at("parent_object_id"), bj::value(parent.str()));
  EXPECT_EQ(one.at("object_id"), bj::value(child.str()));
  EXPECT_TRUE(one.at("model_name").is_null());
  EXPECT_TRUE(one.at("detail").is_null());
  // The single-process route and the list must give the same record, the looked-up parent
  // included.
  EXPECT_EQ(one, by_id[worker.str()]);
}

TEST_F(ProcessRoutes, EveryRouteWithAnIdAnswersNotFoundForAForeignOrMissingProcess) {
  // Exists but belongs to another user. The loop pairs it with a random id that has no row, and
  // both must get the same status and message, so the answer does not tell a caller whether a
  // foreign id exists.
  auto theirs = row({.status = "running", .owner = Uuid::v4()});
  // The empty suffix is the plain route for one process; the other two are its detail routes.
  for (const std::string suffix : {"", "/workflow-run", "/workflow-batch"}) {
    SCOPED_TRACE(suffix);
    for (const auto& id : {theirs, Uuid::v4()}) {
      auto answer = get("/api/processes/" + id.str() + suffix);
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(routes_message_of(answer), "not found");
    }
    // An id that is no UUID is refused with 400 and a body that starts with plain text. It is not
    // the JSON error envelope, so routes_message_of would throw on it.
    auto bad = get("/api/processes/not-a-uuid" + suffix);
    EXPECT_EQ(bad.status, 400);
    EXPECT_THAT(bad.body, ::testing::StartsWith("Invalid URL: "));
  }
}

TEST_F(ProcessRoutes, WithoutARunOrBatchBothDetailsAnswerNotFound) {
  // The process is the caller's own and of the right kind, so the 404 can only come from the
  // missing run or batch, not from the owner check.
  auto mine = row({.kind = "workflow_run", .status = "running"});
  for (const std::string suffix : {"/workflow-run", "/workflow-batch"}) {
    auto answer = get("/api/processes/" + mine.str() + suffix);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(routes_message_of(answer), "not found");
  }
}

// ---------------------------------------------------------------------------------------
// Settings

TEST_F(ProcessRoutes, SettingsAreOneRowForEveryUser) {
  // Compared as raw text, so the order of the members and the form of the values are fixed as well
  // as their content.
  const std::string defaults = R"({"concurrency_limit":1,"priority_enabled":true,"history_ttl_minutes":30,)"
                               R"("default_row_concurrency":{"kind":"sequential"}})";
  EXPECT_EQ(get("/api/processes/settings").body, defaults);
  // Switches to a second, random user while the same listener keeps running. The temporary string
  // lives only until the end of this statement, so ScopedEnv must be done with the pointer by
  // then.
  ScopedEnv other("ZARVO_USER_ID", Uuid::v4().str().c_str());
  EXPECT_EQ(get("/api/processes/settings").body, defaults);
}

TEST_F(ProcessRoutes, SettingsChangesMergeClampAndCheckTheRowConcurrency) {
  struct Case {
    std::string body;
    int status;
    // For status 200 this is the whole body, compared as text; for a refusal it is only the
    // message inside the error envelope.
    std::string answer;  // the stored settings, or the error message
  };
  // The cases share one stored row and build on each other, so their order matters. The third
  // stores 4, false and 90. In the fourth, -5 is raised to 1, null leaves priority_enabled at
  // false, and the absent window stays 90. The last accepted case still shows a limit of 2,
  // because both attempts at 7 were refused as a whole.
  const std::vector<Case> cases = {
      {"{}", 200,
       R"({"concurrency_limit":1,"priority_enabled":true,"history_ttl_minutes":30,"default_row_concurrency":{"kind":"sequential"}})"},
      {R"({"concurrency_limit": 0, "history_ttl_minutes": 0})", 200,
       R"({"concurrency_limit":1,"priority_enabled":true,"history_ttl_minutes":1,"default_row_concurrency":{"kind":"sequential"}})"},
      {R"({"concurrency_limit": 4, "priority_enabled": false, "history_ttl_minutes": 90, "unknown": 1})", 200,
       R"({"concurrency_limit":4,"priority_enabled":false,"history_ttl_minutes":90,"default_row_concurrency":{"kind":"sequential"}})"},
      {R"({"concurrency_limit": -5, "priority_enabled": null})", 200,
       R"({"concurrency_limit":1,"priority_enabled":false,"history_ttl_minutes":90,"default_row_concurrency":{"kind":"sequential"}})"},
      // The body's JSON is stored as given, not a re-encoding of the mode.
      {R"({"default_row_concurrency": {"max": 3, "kind": "parallel_bounded", "note": "kept"}})", 200,
       R"({"concurrency_limit":1,"priority_enabled":false,"history_ttl_minutes":90,"default_row_concurrency":{"kind":"parallel_bounded","max":3,"note":"kept"}})"},
      {R"({"default_row_concurrency": null, "concurrency_limit": 2})", 200,
       R"({"concurrency_limit":2,"priority_enabled":false,"history_ttl_minutes":90,"default_row_concurrency":{"kind":"parallel_bounded","max":3,"note":"kept"}})"},
      // Refused bodies store nothing, the limit included.
      {R"({"concurrency_limit": 7, "default_row_concurrency": {"kind": "parallel_bounded", "max": 0}})", 400,
       "ParallelBounded.max must be >= 1"},
      {R"({"concurrency_limit": 7, "default_row_concurrency": {"kind": "round_robin"}})", 400,
       "Invalid default_row_concurrency: unknown variant `round_robin`, expected one of `sequential`, "
       "`parallel_bounded`, `parallel_unbounded`"},
      {R"({"default_row_concurrency": {"kind": "parallel_bounded"}})", 400,
       "Invalid default_row_concurrency: missing field `max`"},
      {R"({"default_row_concurrency": {"kind": "parallel_bounded", "max": -1}})", 400,
       "Invalid default_row_concurrency: invalid value: integer `-1`, expected u32"},
      {R"({"default_row_concurrency": "sequential"})", 400,
       "Invalid default_row_concurrency: invalid type: string \"sequential\", expected internally tagged "
       "enum "
       "ConcurrencyMode"},
      {R"({"default_row_concurrency": {"max": 1}})", 400,
       "Invalid default_row_concurrency: missing field `kind`"},
      {R"({"default_row_concurrency": {"kind": "parallel_unbounded"}, "history_ttl_minutes": 5})", 200,
       R"({"concurrency_limit":2,"priority_enabled":false,"history_ttl_minutes":5,"default_row_concurrency":{"kind":"parallel_unbounded"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, since a refusal must leave whatever the cases before it have
    // stored.
    auto before = get("/api/processes/settings").body;
    auto answer = put_settings(c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
      // The PUT answers with the merged settings, and a separate read must give the same text,
      // which shows that the answer is what was stored.
      EXPECT_EQ(get("/api/processes/settings").body, c.answer);
    } else {
      EXPECT_EQ(routes_message_of(answer), c.answer);
      EXPECT_EQ(get("/api/processes/settings").body, before);
    }
    // Checked after accepted and refused changes alike: the limit in the running gate must not
    // drift from the stored one in either direction.
    EXPECT_EQ(gate_->limit(),
              bj::parse(get("/api/processes/settings").body).at("concurrency_limit").as_int64());
  }
  // Bodies the reader refuses before the route runs.
  EXPECT_EQ(put_settings(R"({"concurrency_limit": "2"})").status, 422);
  // A repeated member is refused rather than resolved to its last value.
  EXPECT_EQ(put_settings(R"({"concurrency_limit": 1, "concurrency_limit": 2})").status, 422);
  // The body would be valid, as the first case shows; only the missing content type makes it fail.
  EXPECT_EQ(http_request("PUT", backend_->url("/api/processes/settings"), {}, "{}").status, 415);
}

TEST_F(ProcessRoutes, RaisingTheLimitAdmitsAWaiterAtOnce) {
  // The gate's waiters wake only when woken (the tick is an hour).
  auto holder = hold_a_permit(*gate_);
  // The limit is still the default 1 and the holder has that permit, so this process has to wait.
  auto waiting = enqueue(*gate_, gate::ProcessKind::WorkflowRun);
  Admissions admitted;
  std::stop_source stop;  // ends the waiter if the change does not admit it
  auto waiter = wait_in_turn(gate_, pool(), waiting, admitted, stop.get_token());
  // Waits until the gate counts the waiter. Raising the limit before that would let it in without
  // any wake-up, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return gate_->waiting() == 1; }));
  // Gives a wrong early admission time to show. A slow machine can only make this check weaker,
  // not make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(admitted.order().empty());

  ASSERT_EQ(put_settings(R"({"concurrency_limit": 2})").status, 200);
  // Ten seconds is far below the hourly tick, so being ready in time means that the settings
  // change itself woke the waiter.
  const bool in_time = waiter.wait_for(10s) == std::future_status::ready;
  // Comes before the assertion, which returns from the test on failure; a waiter still in line has
  // then already been told to end.
  stop.request_stop();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(waiter.get(), "");
  EXPECT_EQ(admitted.order(), std::vector<Uuid>{waiting});
  EXPECT_EQ(gate_->limit(), 2);

  // Lowering it takes no permit away from its holder, but admits nobody further.
  ASSERT_EQ(put_settings(R"({"concurrency_limit": 1})").status, 200);
  EXPECT_EQ(gate_->limit(), 1);
  // The value is 0 while the holder is still running, so permits() does not count the permits in
  // use. At a limit of 1 with one held, nothing is left to give.
  EXPECT_EQ(gate_->permits(), 0u);
  EXPECT_EQ(status_of(holder->process_id()), "running");
}

// Two threads change different members of the one settings row at once. If a request read the row
// and wrote all of it back without guarding against the other, one thread's older value could
// overwrite the newer one.
TEST_F(ProcessRoutes, ConcurrentChangesOfDifferentMembersKeepTheLatestOfEach) {
  constexpr int kRounds = 30;
  // Both threads count here, so it is atomic; the check itself waits until they have joined.
  std::atomic<int> failures{0};
  // Captures by reference, which holds only because both threads are joined before this scope
  // ends.
  auto writer = [&](const std::string& member) {
    for (int i = 1; i <= kRounds; ++i)
      if (put_settings("{\"" + member + "\": " + std::to_string(i + 1) + "}").status != 200) ++failures;
  };
  std::thread limits(writer, "concurrency_limit");
  std::thread windows(writer, "history_ttl_minutes");
  // Both joins must come before the final read, so that the last write of each thread, 30 + 1 =
  // 31, is in place.
  limits.join();
  windows.join();
  EXPECT_EQ(failures.load(), 0);
  auto settings = bj::parse(get("/api/processes/settings").body);
  EXPECT_EQ(settings.at("concurrency_limit").as_int64(), kRounds + 1);
  EXPECT_EQ(settings.at("history_ttl_minutes").as_int64(), kRounds + 1);
  // The stored limit could be right while the gate had applied two changes in the wrong order, so
  // the gate is checked too.
  EXPECT_EQ(gate_->limit(), kRounds + 1);
}

TEST_F(ProcessRoutes, AViewerCannotChangeTheSettings) {
  // Names the caller as the organisation's user and gives that user the viewer role through the
  // environment. Both last until the end of the test.
  ScopedEnv org_user("ZARVO_ORG_USER_ID", kRoutesCaller.str().c_str());
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  auto answer = put_settings(R"({"concurrency_limit": 3})");
  EXPECT_EQ(answer.status, 403);
  // The refused change must not have reached the row: the limit is still the default 1. Reading
  // settings and processes stays open to a viewer.
  EXPECT_EQ(bj::parse(get("/api/processes/settings").body).at("concurrency_limit").as_int64(), 1);
  EXPECT_EQ(get("/api/processes").status, 200);
}

// ---------------------------------------------------------------------------------------
// The workflow run and folder batch behind a process.

class ProcessDetails : public ProcessRoutes {
 protected:
  // A run and a batch both name a workflow, so tests create one first. It belongs to the default
  // caller.
  static Uuid workflow(const std::string& name) {
    return pool()
        .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, $2) RETURNING workflow_id",
              {pg::uuid(kRoutesCaller), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  struct Run {
    // Has no default that makes sense: left out, it would not name an existing workflow. The
    // optional fields become NULL when empty.
    Uuid workflow;
    std::optional<Uuid> process;
    std::optional<int> started_minutes_ago;
    // Empty and an empty vector are different inputs: the first stores NULL, the second an array
    // without elements. The routes are expected to answer both alike.
    std::optional<std::vector<Uuid>> sessions;
    std::optional<Uuid> batch;
    std::optional<std::string> file;
    std::string status = "running";
    Uuid owner = kRoutesCaller;
  };
  // The status is cast to workflow_run_status in the SQL. Each run gets the same
  // scheduled_resolved_row_ids, so a test can look for that value. The execution mode is not set
  // here, although an answer is expected to say "agent".
  static Uuid run(const Run& r) {
    return pool()
        .exec(
            "INSERT INTO unified_workflow_runs (workflow_id, user_id, process_id, started_at, session_ids, "
            "batch_id, "
            "input_file_path, status, scheduled_resolved_row_ids) VALUES ($1, $2, $3, "
            "now() - make_interval(mins => $4), $5, $6, $7, $8::workflow_run_status, '{\"rows\": [1]}') "
            "RETURNING run_id",
            {pg::uuid(r.workflow), pg::uuid(r.owner), pg::uuid(r.process),
             r.started_minutes_ago ? pg::int4(*r.started_minutes_ago) : pg::null(pg::oid::kInt4),
             r.sessions ? pg::uuid_array(*r.sessions) : pg::null(pg::oid::kUuidArray), pg::uuid(r.batch),
             pg::text(r.file), pg::text(r.status)})
        .one()
        .get<Uuid>(0);
  }
  // Order and age are given separately, so a test decides both which step is last in the session
  // and when it was recorded.
  static void step(const Uuid& session, int order, const std::string& type, const std::string& content,
                   int minutes_ago) {
    pool().exec(
        "INSERT INTO agent_steps (session_id, step_order, step_type, content, created_at) "
        "VALUES ($1, $2, $3, $4, now() - make_interval(mins => $5))",
        {pg::uuid(session), pg::int4(order), pg::text(type), pg::text(content), pg::int4(minutes_ago)});
  }
};

// Four runs compete for the process. The one started 1 minute ago belongs to another user, the
// unstarted one sorts last, and 15 minutes beats 60, so `latest` is the answer.
TEST_F(ProcessDetails, TheLatestStartedRunWithItsSessionsAndTheirSteps) {
  auto process = row({.kind = "workflow_run", .status = "running"});
  auto flow = workflow("Nightly digest");
  // The sessions are created 30, 10, 20 and 25 minutes ago, which differs from their order in the
  // run's id list. That separates the two orders the answer uses.
  auto early = session(std::nullopt, kRoutesCaller, 30);
  auto late = session(std::nullopt, kRoutesCaller, 10);
  auto deleted = session(std::nullopt, kRoutesCaller, 20);
  auto theirs = session(std::nullopt, Uuid::v4(), 25);
  // Leaves an id in the run's list that no longer has a session behind it.
  pool().exec("DELETE FROM agent_sessions WHERE session_id = $1", {pg::uuid(deleted)});
  step(early, 1, "error", "first failure", 9);
  step(early, 2, "text", "between", 8);
  step(early, 3, "error", "last failure", 7);
  // The newest step is not an error. last_error must therefore look back to step 3, while
  // last_step_at and the count of 4 include this one.
  step(early, 4, "tool_call", "", 5);

  run({.workflow = flow, .process = process, .started_minutes_ago = 60});
  run({.workflow = flow, .process = process});  // not started: after every started run
  const std::vector<Uuid> ids = {late, deleted, theirs, early};
  auto latest = run({.workflow = flow, .process = process, .started_minutes_ago = 15, .sessions = ids});
  run({.workflow = flow, .process = process, .started_minutes_ago = 1, .owner = Uuid::v4()});

  auto answer = get_json("/api/processes/" + process.str() + "/workflow-run");
  const std::vector<std::string> members = {"run_id",        "workflow_id",    "workflow_name",
                                            "status",        "execution_mode", "session_ids",
                                            "sessions",      "started_at",     "completed_at",
                                            "error_message", "schedule_id",    "scheduled_resolved_row_ids"};
  EXPECT_EQ(keys_of(answer.as_object()), members);
  EXPECT_EQ(answer.at("run_id"), bj::value(latest.str()));
  EXPECT_EQ(answer.at("workflow_name"), "Nightly digest");
  EXPECT_EQ(answer.at("status"), "running");
  EXPECT_EQ(answer.at("execution_mode"), "agent");
  EXPECT_EQ(answer.at("scheduled_resolved_row_ids"), bj::parse(R"({"rows":[1]})"));
  EXPECT_TRUE(answer.at("completed_at").is_null());
  bj::array expected_ids;
  for (const auto& id : ids) expected_ids.push_back(bj::string(id.str()));
  // The id list is answered as stored: same order, with the deleted and foreign ids still in it.
  // Only the `sessions` array is filtered.
  EXPECT_EQ(answer.at("session_ids"), expected_ids);

  const auto& sessions = answer.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);  // the deleted and the foreign session are left out
  // Sessions come by creation time, so the one from 30 minutes ago is first although it stands
  // last in the stored ids.
  EXPECT_EQ(sessions[0].at("session_id"), bj::value(early.str()));
  EXPECT_EQ(sessions[0].at("step_count"), 4);
  EXPECT_EQ(sessions[0].at("last_error"), "last failure");
  // The step times were set by the database clock, so the expected value is read back instead of
  // computed here.
  auto newest_step =
      pool()
          .exec("SELECT max(created_at) FROM agent_steps WHERE session_id = $1", {pg::uuid(early)})
          .one()
          .get<pg::Timestamp>(0);
  EXPECT_EQ(sessions[0].at("last_step_at"), bj::value(pg::format_timestamp(newest_step)));
  EXPECT_EQ(keys_of(sessions[0].as_object()),
            (std::vector<std::string>{"session_id", "status", "title", "step_count", "last_step_at",
                                      "last_error"}));
  EXPECT_EQ(sessions[1].at("session_id"), bj::value(late.str()));
  // A session without steps must still be listed, with a count of 0 and nulls, and not vanish for
  // lack of rows to join.
  EXPECT_EQ(sessions[1].at("step_count"), 0);
  EXPECT_TRUE(sessions[1].at("last_step_at").is_null());
  EXPECT_TRUE(sessions[1].at("last_error").is_null());
}

TEST_F(ProcessDetails, ARunWithoutSessionsAndOnlyUnstartedRuns) {
  auto process = row({.kind = "workflow_run", .status = "running"});
  auto flow = workflow("w");
  // The only run has neither a start time nor session ids. Being unstarted ranks it last but does
  // not exclude it, and its NULL id list is answered as an empty array.
  auto first = run({.workflow = flow, .process = process});
  auto answer = get_json("/api/processes/" + process.str() + "/workflow-run");
  EXPECT_EQ(answer.at("run_id"), bj::value(first.str()));
  EXPECT_EQ(answer.at("session_ids"), bj::array());
  EXPECT_EQ(answer.at("sessions"), bj::array());
  EXPECT_TRUE(answer.at("started_at").is_null());

  auto empty = row({.kind = "workflow_run", .status = "running"});
  // The same expectation for a stored empty array instead of NULL.
  run({.workflow = flow, .process = empty, .started_minutes_ago = 1, .sessions = std::vector<Uuid>{}});
  auto none = get_json("/api/processes/" + empty.str() + "/workflow-run");
  EXPECT_EQ(none.at("session_ids"), bj::array());
  EXPECT_EQ(none.at("sessions"), bj::array());

  auto unlinked = row({.kind = "workflow_run", .status = "running"});
  EXPECT_EQ(get("/api/processes/" + unlinked.str() + "/workflow-run").status, 404);
  EXPECT_EQ(get("/api/processes/" + unlinked.str() + "/workflow-batch").status, 404);
}

TEST_F(ProcessDetails, TheNewestBatchOfTheProcessWithItsFiles) {
  auto process = row({.kind = "workflow_run", .status = "running"});
  auto flow = workflow("Folder run");
  // Shared by both inserts, so the two batches differ only in their start, 30 and 5 minutes ago.
  // The route must pick the later one.
  auto batch_sql =
      "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, input_folder_path, recursive, "
      "extensions, total_count, completed_count, status, process_id, started_at) VALUES ($1, $2, 'files', "
      "'/notes', "
      "true, '{md,txt}', 3, 1, 'running', $3, now() - make_interval(mins => $4)) RETURNING batch_id";
  pool().exec(batch_sql, {pg::uuid(flow), pg::uuid(kRoutesCaller), pg::uuid(process), pg::int4(30)});
  auto batch = pool()
                   .exec(batch_sql, {pg::uuid(flow), pg::uuid(kRoutesCaller), pg::uuid(process), pg::int4(5)})
                   .one()
                   .get<Uuid>(0);
  auto s1 = session();
  auto s2 = session();
  auto unstarted = run({.workflow = flow, .batch = batch, .file = "/notes/c.md", .status = "pending"});
  // Its ids are stored as s2, s1, against the order in which the sessions were created. The file's
  // session_id is expected to be s2, the first element of the array.
  auto second = run({.workflow = flow,
                     .started_minutes_ago = 2,
                     .sessions = std::vector<Uuid>{s2, s1},
                     .batch = batch,
                     .file = "/notes/b.md",
                     .status = "failed"});
  auto first = run({.workflow = flow,
                    .started_minutes_ago = 4,
                    .sessions = std::vector<Uuid>{},
                    .batch = batch,
                    .file = "/notes/a.md",
                    .status = "completed"});
  // Belongs to the same batch but to another user, so it must not add a fourth file.
  run({.workflow = flow, .started_minutes_ago = 3, .batch = batch, .owner = Uuid::v4()});

  auto answer = get_json("/api/processes/" + process.str() + "/workflow-batch");
  const std::vector<std::string> members = {
      "batch_id",          "workflow_id",     "user_id",      "input_kind",
      "input_folder_path", "recursive",       "include_glob", "extensions",
      "total_count",       "completed_count", "failed_count", "status",
      "started_at",        "finished_at",     "process_id",   "files"};
  EXPECT_EQ(keys_of(answer.as_object()), members);
  EXPECT_EQ(answer.at("batch_id"), bj::value(batch.str()));
  EXPECT_EQ(answer.at("process_id"), bj::value(process.str()));
  EXPECT_EQ(answer.at("extensions"), bj::parse(R"(["md","txt"])"));
  EXPECT_TRUE(answer.at("include_glob").is_null());
  EXPECT_EQ(answer.at("completed_count"), 1);
  const auto& files = answer.at("files").as_array();
  // The runs were inserted as c, b, a and are expected as a, b, c. That is the order of their
  // start, 4 minutes ago before 2 with the unstarted run last, and here also the order of the
  // paths.
  ASSERT_EQ(files.size(), 3u);
  // Compares the whole object, so an additional member would fail. The run's empty session array
  // has no first element, which gives a null session_id.
  EXPECT_EQ(
      files[0],
      bj::parse(
          R"({"run_id":")" + first.str() +
          R"(","session_id":null,"file_path":"/notes/a.md","status":"completed","error_message":null})"));
  EXPECT_EQ(files[1].at("run_id"), bj::value(second.str()));
  EXPECT_EQ(files[1].at("session_id"), bj::value(s2.str()));
  EXPECT_EQ(files[1].at("status"), "failed");
  EXPECT_EQ(files[2].at("run_id"), bj::value(unstarted.str()));
  EXPECT_EQ(files[2].at("status"), "pending");
}

}  // namespace
}  // namespace zarvo_gate_test
