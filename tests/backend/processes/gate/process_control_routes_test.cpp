// The four control routes over a real listener: each status they change and each they
// leave alone, their error answers, the owner check, the write guard, the waiters they
// wake and the turn task that stop-immediate stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "gate_test_support.hpp"
#include "support/http_client.hpp"

namespace zarvo_gate_test {
namespace {

using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::http_request;

// Drives the control routes over HTTP against a running backend that shares its gate with the
// test, and checks the outcome in the processes table. Most rows are inserted directly in the
// status a test needs; where a permit or a waiter matters, they are enqueued through the gate
// instead. Snapshots from state_of() before and after a request show which columns it changed.
// Rows owned by kCaller, the default user, are the ones the routes let these requests control.
const Uuid kCaller = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// The columns the routes may write, as text.
struct RowState {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> stopped_at;
  std::optional<std::string> started_at;
  std::string enqueued_at;
  // Compares all five columns, so a route that touches one it should leave alone fails the test
  // even if the status is right.
  bool operator==(const RowState&) const = default;
};

class ProcessControl : public GateSuite {
 protected:
  void SetUp() override {
    GateSuite::SetUp();
    // Loaded after the base SetUp has reset the settings row, so the concurrency limit is 1. The
    // default tick is an hour: a waiter that ends promptly was woken by a route.
    gate_ = load();
    auto state = zarvo_auth_test::state_on(shared_pool());
    // Set before the backend is built from this state, so that the routes wake the same waiters
    // the tests start on gate_.
    state.process_gate = gate_;
    backend_ = std::make_unique<RunningBackend>(state);
  }
  // Stops the backend while user_env_ is still in force; as the last member, user_env_ would
  // otherwise be destroyed before backend_.
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer post(const Uuid& id, const std::string& action) {
    return http_request("POST", backend_->url("/api/processes/" + id.str() + "/" + action));
  }

  // A row as an earlier life left it: started and stopped a day ago where that fits.
  static Uuid row(const std::string& kind, const std::string& status, const Uuid& owner = kCaller,
                  std::optional<Uuid> object = std::nullopt) {
    // Inserted past the gate, so any status can be set up without a permit. A 'failed' row gets a
    // start, a stop and an error, a 'paused' one only a start, a 'queued' one none of them. The
    // old times let recent() tell a value the route wrote from one that was there before.
    return pool()
        .exec(
            "INSERT INTO processes (user_id, kind, status, label, object_id, enqueued_at, started_at, "
            "stopped_at, "
            "error) VALUES ($1, $2, $3, 'row', $4, now() - interval '2 days', "
            "CASE WHEN $3 <> 'queued' THEN now() - interval '1 day' END, "
            "CASE WHEN $3 IN ('done', 'failed') THEN now() - interval '1 day' END, "
            "CASE WHEN $3 = 'failed' THEN 'earlier failure' END) RETURNING process_id",
            {pg::uuid(owner), pg::text(kind), pg::text(status), pg::uuid(object)})
        .one()
        .get<Uuid>(0);
  }
  static RowState state_of(const Uuid& id) {
    auto r = pool()
                 .exec(
                     "SELECT status, error, stopped_at::text AS stopped_at, started_at::text AS started_at, "
                     "enqueued_at::text AS enqueued_at FROM processes WHERE process_id = $1",
                     {pg::uuid(id)})
                 .one();
    return {r.get<std::string>("status"), r.get<std::optional<std::string>>("error"),
            r.get<std::optional<std::string>>("stopped_at"), r.get<std::optional<std::string>>("started_at"),
            r.get<std::string>("enqueued_at")};
  }
  static bool recent(const std::optional<std::string>& time) {
    // A missing time counts as not recent. The database's own clock is used, the same one that
    // dated the rows.
    return time && pool()
                       .exec("SELECT $1::timestamptz > now() - interval '1 minute'", {pg::text(*time)})
                       .one()
                       .get<bool>(0);
  }

  std::shared_ptr<gate::ProcessGate> gate_;
  std::unique_ptr<RunningBackend> backend_;
  ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

// Only for answers with a JSON error object; at() throws on any other shape. The refusals for a
// malformed id and for a viewer are plain text and are compared as whole bodies.
std::string message_of(const zarvo_test::HttpAnswer& answer) {
  return std::string(boost::json::parse(answer.body).at("error").at("message").as_string());
}

const std::vector<std::string> kStatuses = {"queued",     "running", "paused", "stopping",
                                            "delegating", "done",    "failed"};

TEST_F(ProcessControl, EachRouteChangesOnlyItsSourceStatuses) {
  // What each route makes of a row of each status; absent: the row stays as it was.
  enum class Change { None, Paused, Queued, RemovedFromQueue, Stopping, StoppedImmediately, CannotResume };
  struct Case {
    std::string action;
    std::string kind;
    // Lists only the statuses that differ from `otherwise`. For example, stop of a paused row is
    // not listed and falls back to None: 204 and an unchanged row.
    std::map<std::string, Change> changes;
    Change otherwise;
  };
  // The stop-immediate rows are conversations because the route refuses other kinds with 400. Its
  // map is the reverse of the others: it names the finished statuses left alone, and all the rest
  // are stopped.
  const std::vector<Case> cases = {
      {"pause", "transform", {{"running", Change::Paused}}, Change::None},
      {"resume", "transform", {{"paused", Change::Queued}, {"failed", Change::Queued}}, Change::CannotResume},
      {"stop",
       "transform",
       {{"queued", Change::RemovedFromQueue}, {"running", Change::Stopping}},
       Change::None},
      {"stop-immediate",
       "conversation",
       {{"done", Change::None}, {"failed", Change::None}},
       Change::StoppedImmediately},
  };
  for (const auto& c : cases) {
    for (const auto& status : kStatuses) {
      SCOPED_TRACE(c.action + " of a " + status + " row");
      auto id = row(c.kind, status);
      auto before = state_of(id);
      auto answer = post(id, c.action);
      auto after = state_of(id);
      auto it = c.changes.find(status);
      Change change = it == c.changes.end() ? c.otherwise : it->second;
      if (change == Change::CannotResume) {
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(message_of(answer), "Process cannot be resumed (not paused or failed)");
      } else {
        EXPECT_EQ(answer.status, 204);
        EXPECT_EQ(answer.body, "");
      }
      // Starts from the old state, so each case below names just the columns its change may write.
      RowState expected = before;
      switch (change) {
        case Change::None:
        case Change::CannotResume:
          break;
        case Change::Paused:
          expected.status = "paused";
          break;
        case Change::Stopping:
          expected.status = "stopping";
          break;
        case Change::Queued:
          // The new time cannot be predicted, so it is checked to be fresh and then copied into
          // the expected row.
          EXPECT_TRUE(recent(after.enqueued_at));
          // Resuming also clears the error and both run times, so a failed row goes back to the
          // queue without traces of its earlier run.
          expected = {"queued", std::nullopt, std::nullopt, std::nullopt, after.enqueued_at};
          break;
        case Change::RemovedFromQueue:
        case Change::StoppedImmediately:
          EXPECT_TRUE(recent(after.stopped_at));
          // started_at is left as it was: still null for a row that never ran, a day old for a
          // paused one.
          expected.status = "failed";
          expected.stopped_at = after.stopped_at;
          expected.error = change == Change::RemovedFromQueue ? "Removed from queue by user"
                                                              : "Stopped immediately by user";
          break;
      }
      EXPECT_EQ(after, expected);
    }
  }
}

TEST_F(ProcessControl, ErrorAnswersOfTheRoutes) {
  auto transform = row("transform", "running");
  auto workflow = row("workflow_run", "queued");
  auto theirs = row("conversation", "running", Uuid::v4());
  for (const char* action : {"pause", "resume", "stop", "stop-immediate"}) {
    SCOPED_TRACE(action);
    // Another user's row and an id that does not exist get the same answer, so a caller cannot
    // tell them apart.
    for (const auto& id : {theirs, Uuid::v4()}) {
      auto answer = post(id, action);
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(message_of(answer), "not found");
    }
    auto bad = http_request("POST", backend_->url(std::string("/api/processes/not-a-uuid/") + action));
    EXPECT_EQ(bad.status, 400);
    EXPECT_THAT(bad.body, ::testing::StartsWith("Invalid URL: "));
  }
  // The 404 must also mean that nothing was written to the other user's row.
  EXPECT_EQ(state_of(theirs).status, "running");

  auto answer = post(transform, "stop-immediate");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message_of(answer),
            "stop-immediate is only supported for Conversation processes, not 'transform'");
  EXPECT_EQ(message_of(post(workflow, "stop-immediate")),
            "stop-immediate is only supported for Conversation processes, not 'workflow_run'");
  // The kind is checked before anything changes: the refused rows keep their status, whether
  // running or queued.
  EXPECT_EQ(state_of(transform).status, "running");
  EXPECT_EQ(state_of(workflow).status, "queued");
}

TEST_F(ProcessControl, AViewerIsRefusedBeforeTheRouteRuns) {
  // Set after SetUp has started the backend, so this test relies on the role being looked up for
  // each request.
  ScopedEnv org_user("ZARVO_ORG_USER_ID", kCaller.str().c_str());
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  auto id = row("conversation", "running");
  for (const char* action : {"pause", "resume", "stop", "stop-immediate"}) {
    SCOPED_TRACE(action);
    auto answer = post(id, action);
    // Resuming a running row would answer 400 if the route ran, so a 403 there shows that the
    // guard comes first.
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
  }
  EXPECT_EQ(state_of(id).status, "running");
}

TEST_F(ProcessControl, StopImmediateStopsTheRegisteredTurnOnce) {
  // The row's object_id is the session, and the session is the key under which the turn's stop
  // source is registered.
  const Uuid session = Uuid::v4();
  auto id = row("conversation", "running", kCaller, session);
  std::stop_source turn;
  // Copies of a std::stop_source share one stop state, so a stop requested through the registered
  // one is visible in `turn`.
  backend_->state().abort_handles->insert(session, turn);
  ASSERT_EQ(post(id, "stop-immediate").status, 204);
  EXPECT_TRUE(turn.stop_requested());
  // The entry stays until the stopped task ends and removes it.
  EXPECT_TRUE(backend_->state().abort_handles->contains(session));
  // Done by hand in place of the task's own cleanup, so the second half starts with no entry for
  // this session.
  backend_->state().abort_handles->remove_if_same(session, turn);
  EXPECT_EQ(state_of(id).error, "Stopped immediately by user");

  // A replaced registration is dropped without stopping its task.
  std::stop_source old_turn, new_turn;
  backend_->state().abort_handles->insert(session, old_turn);
  backend_->state().abort_handles->insert(session, new_turn);
  // Paused this time: the registered turn is stopped for a row that is not running as well.
  auto second = row("conversation", "paused", kCaller, session);
  ASSERT_EQ(post(second, "stop-immediate").status, 204);
  EXPECT_FALSE(old_turn.stop_requested());
  EXPECT_TRUE(new_turn.stop_requested());
  EXPECT_EQ(state_of(second).status, "failed");
}

TEST_F(ProcessControl, StoppingAQueuedRowEndsItsWaiterAtOnce) {
  auto running = gate_->enqueue(pool(), kCaller, gate::ProcessKind::Transform, std::nullopt, "t",
                                std::nullopt, std::nullopt);
  // Takes the only slot, so the two rows below have to wait for as long as `holder` lives.
  auto holder = gate_->acquire(pool(), running);
  // Declared before the futures: a future from std::async blocks in its destructor until its
  // thread ends, so the threads cannot outlive this object.
  Admissions admitted;
  // One is stopped gracefully, one at once with no turn registered; the tick is an hour.
  auto graceful = gate_->enqueue(pool(), kCaller, gate::ProcessKind::WorkflowRun, std::nullopt, "w",
                                 std::nullopt, std::nullopt);
  auto immediate = gate_->enqueue(pool(), kCaller, gate::ProcessKind::Conversation, Uuid::v4(), "c",
                                  std::nullopt, std::nullopt);
  auto g = wait_in_turn(gate_, pool(), graceful, admitted);
  auto i = wait_in_turn(gate_, pool(), immediate, admitted);
  // Both must be waiting before the first stop; otherwise a row could fail before its acquire
  // began, and no wake-up would be tested.
  ASSERT_TRUE(eventually([&] { return gate_->waiting() == 2; }));
  EXPECT_EQ(post(graceful, "stop").status, 204);
  // get() returns only once the waiter has been woken. The status in the text is failed, not
  // stopping, because a queued row has no work to wind down.
  EXPECT_EQ(g.get(), "Bad request: Process " + graceful.str() + " left queue before acquire (status=failed)");
  EXPECT_EQ(post(immediate, "stop-immediate").status, 204);
  EXPECT_EQ(i.get(),
            "Bad request: Process " + immediate.str() + " left queue before acquire (status=failed)");
  // Neither waiter may have received a permit on its way out.
  EXPECT_TRUE(admitted.order().empty());

  // Pausing the running row changes it only; its permit's outcome then ends it.
  EXPECT_EQ(post(running, "pause").status, 204);
  EXPECT_EQ(state_of(running).status, "paused");
}

}  // namespace
}  // namespace zarvo_gate_test
