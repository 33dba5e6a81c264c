// The queue of shell commands waiting for the user, over the real routes and the real
// database with commands run by sh: approve (once, even when two requests race), reject,
// list and read, the stored output's cut, a stall, and the start-up sweep of rows a killed
// backend left 'approved'.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "automation/agent_config/command_approval_run.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace service = zarvo_backend::services::pending_command_approval_service;
using platform::Uuid;

// Gives each test two user rows, a temporary folder that serves as the commands' working folder,
// and a backend over the suite's shared pool. The tests act through HTTP and then read the rows
// straight from the database, so a route's answer and what was stored are checked apart.
class CommandApprovals : public zarvo_test::DatabaseSuite {
 protected:
  // The users go in before the shell setting and before any approval that carries their ids. root_
  // has to be set before queue() is called, because queue() writes it into working_dir.
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user_), pg::uuid(other_)});
    zarvo_backend::services::user_agent_defaults_service::set_agent_shell(pool(), user_, "sh");
    // Resolves symbolic links in the temporary path, so that paths built from root_ can be
    // compared as text with those the backend stores.
    root_ = fs::canonical(tmp_.path).string();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // Stops the backend while the temporary folder and the environment setting still exist; both go
  // later, with the fixture's members.
  void TearDown() override { backend_.reset(); }

  // Inserts the row directly instead of through a route, so a test can start from a state such as
  // 'approved' or 'executed' without running anything. No session is given, which is why the
  // answer's session_id is null.
  Uuid queue(const std::string& command, const Uuid& owner, const std::string& status = "pending") const {
    return pool()
        .exec(
            "INSERT INTO pending_command_approvals (user_id, command, working_dir, \"binary\", status) "
            "VALUES ($1, "
            "$2, $3, 'sh', $4) RETURNING approval_id",
            {pg::uuid(owner), pg::text(command), pg::text(root_), pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
  Uuid queue(const std::string& command) const { return queue(command, user_); }
  // Sends no header that names the user; acting_ sets that through the environment. The default
  // body is an empty JSON object, so the optional fields are absent.
  zarvo_test::HttpAnswer post(const Uuid& id, const std::string& action,
                              const std::string& body = "{}") const {
    return zarvo_test::http_request("POST",
                                    backend_->url("/api/agent/command-approvals/" + id.str() + "/" + action),
                                    {{"Content-Type", "application/json"}}, body);
  }
  // The tail is appended as it stands: an empty one lists, "?status=pending" filters and "/" plus
  // an id reads one approval.
  zarvo_test::HttpAnswer get(const std::string& tail) const {
    return zarvo_test::http_request("GET", backend_->url("/api/agent/command-approvals" + tail));
  }
  static bj::value json_of(const zarvo_test::HttpAnswer& a) { return platform::json::parse_value(a.body); }
  // Reads the stored row past the routes, which also works for a row of the other user that the
  // routes answer with 404.
  pg::Row row(const Uuid& id) const {
    return pool()
        .exec("SELECT * FROM pending_command_approvals WHERE approval_id = $1", {pg::uuid(id)})
        .one();
  }

  const Uuid user_ = Uuid::v4();
  const Uuid other_ = Uuid::v4();
  // Members are initialised in the order they are declared, so user_ must stay above this line,
  // which reads it.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::TempDir tmp_;
  std::string root_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(CommandApprovals, ApproveRunsOnceStagesCommandChangesAndIsThenRefused) {
  // With this file in place the command makes one new file and edits one old file, so both kinds
  // of change are staged. The last echo writes to stdout and changes no file.
  zarvo_test::write_file(fs::path(root_) / "existing.txt", "one\n");
  const Uuid id = queue("printf new > made.txt && echo two >> existing.txt && echo ran");
  auto ok = post(id, "approve");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = json_of(ok).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // Comparing vectors pins the order of the keys as well as their names, since a Boost.JSON object
  // is walked in insertion order. A field added to the answer has to be added here in the same
  // place.
  EXPECT_EQ(keys, (std::vector<std::string>{"approval", "execution_success", "pending_change_ids", "stdout",
                                            "stderr", "exit_code", "duration_ms"}));
  EXPECT_EQ(body.at("execution_success"), true);
  EXPECT_EQ(body.at("stdout"), "ran\n");
  EXPECT_EQ(body.at("exit_code"), 0);
  const auto& approval = body.at("approval").as_object();
  keys.clear();
  for (const auto& kv : approval) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"approval_id", "user_id", "session_id", "command", "working_dir",
                                            "binary", "description", "allowlisted", "status",
                                            "execution_result", "execution_error", "triggering_tool_call_id",
                                            "reviewed_by", "reviewed_at", "created_at", "outside_sandbox"}));
  EXPECT_EQ(approval.at("status"), "executed");
  EXPECT_EQ(approval.at("session_id"), nullptr);
  EXPECT_EQ(approval.at("reviewed_by"), user_.str().c_str());
  // made.txt and existing.txt make two, the same number as the ids in pending_change_ids.
  EXPECT_EQ(approval.at("execution_result").at("changed_count"), 2);
  EXPECT_EQ(approval.at("execution_result").at("stdout"), "ran\n");
  const auto& ids = body.at("pending_change_ids").as_array();
  ASSERT_EQ(ids.size(), 2u);
  // Without auto_approve the files are already written, but their changes stay 'pending' for the
  // user to decide on.
  for (const auto& change : ids) {
    auto staged =
        pool()
            .exec(
                "SELECT source_type, status, source_id FROM pending_filesystem_changes WHERE change_id "
                "= $1",
                {pg::uuid(*Uuid::parse(std::string(change.as_string())))})
            .one();
    EXPECT_EQ(staged.get<std::string>(0), "command");
    EXPECT_EQ(staged.get<std::string>(1), "pending");
    EXPECT_FALSE(staged.get<std::optional<Uuid>>(2).has_value());
  }

  // The first approval moved the row to 'executed', so the second finds no pending row to take and
  // names the status it met.
  auto again = post(id, "approve");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("Approval is in status 'executed'; only 'pending' can be approved"),
            std::string::npos)
      << again.body;
  // The command appends, so a second run would show here as "one\ntwo\ntwo\n".
  EXPECT_EQ(zarvo_test::read_file(fs::path(root_) / "existing.txt"), "one\ntwo\n");

  // A non-zero exit still ends 'executed'.
  auto failing = post(queue("echo oops >&2; exit 2"), "approve");
  ASSERT_EQ(failing.status, 200) << failing.body;
  // The exit code decides execution_success but neither the HTTP status nor the row's status.
  // 'failed' is what the later tests find when a run could not be completed or recorded.
  EXPECT_EQ(json_of(failing).at("execution_success"), false);
  EXPECT_EQ(json_of(failing).at("exit_code"), 2);
  EXPECT_EQ(json_of(failing).at("stderr"), "oops\n");
  EXPECT_EQ(json_of(failing).at("approval").at("status"), "executed");
}

// Both requests aim at the same pending row, so the step from 'pending' to 'approved' has to let a
// single one through.
TEST_F(CommandApprovals, TwoApprovalsAtOnceRunTheCommandOnce) {
  const Uuid id = queue("echo run >> counter.txt");
  zarvo_test::HttpAnswer first, second;
  // Each thread writes its own answer and both are joined before the answers are read, so no lock
  // is needed.
  std::thread a([&] { first = post(id, "approve"); });
  std::thread b([&] { second = post(id, "approve"); });
  a.join();
  b.join();
  std::vector<long> statuses{first.status, second.status};
  // Either request may win, so the statuses are sorted first: 200 then 409 whichever came first.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 409})) << first.body << "\n" << second.body;
  // The command appends with >>, so two runs would leave "run\nrun\n".
  EXPECT_EQ(zarvo_test::read_file(fs::path(root_) / "counter.txt"), "run\n");
}

// The reason is kept in execution_error, the same column that holds the text of a failed run; the
// status tells the two apart.
TEST_F(CommandApprovals, RejectStoresTheReasonOnceAndForeignRowsAreNotFound) {
  const Uuid id = queue("rm -rf build");
  auto rejected = post(id, "reject", R"({"reason":"not now"})");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json_of(rejected).at("status"), "rejected");
  EXPECT_EQ(json_of(rejected).at("execution_error"), "not now");
  // A second reject answers 404, while an approve of the same row answers 409 with its status. The
  // stored reason stays the first one.
  EXPECT_EQ(post(id, "reject", R"({"reason":"again"})").status, 404);
  auto approve = post(id, "approve");
  EXPECT_EQ(approve.status, 409);
  EXPECT_NE(approve.body.find("Approval is in status 'rejected'"), std::string::npos);
  EXPECT_EQ(row(id).get<std::optional<std::string>>("execution_error"), "not now");

  // None of these bodies holds a reason that is a string: it is missing, a number, or the body is
  // no object at all. The reject still succeeds and the column stays null. A fresh row is queued
  // per body because a rejected row cannot be rejected again.
  for (const char* body : {R"({})", R"({"reason":42})", R"("just text")", "null"}) {
    const Uuid other = queue("ls");
    auto r = post(other, "reject", body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_FALSE(row(other).get<std::optional<std::string>>("execution_error").has_value()) << body;
  }

  // A row of another user answers 404 on read, approve and reject, just like an id that does not
  // exist, and keeps its status. An id that is no UUID is told apart with 400.
  const Uuid foreign = queue("ls", other_);
  EXPECT_EQ(get("/" + foreign.str()).status, 404);
  EXPECT_EQ(post(foreign, "approve").status, 404);
  EXPECT_EQ(post(foreign, "reject").status, 404);
  EXPECT_EQ(row(foreign).get<std::string>("status"), "pending");
  EXPECT_EQ(get("/not-a-uuid").status, 400);
}

TEST_F(CommandApprovals, ListFiltersByStatusNewestFirst) {
  const Uuid older = queue("ls");
  // Moves the first row an hour back, so the expected order does not hang on two inserts made
  // moments apart.
  pool().exec(
      "UPDATE pending_command_approvals SET created_at = now() - interval '1 hour' WHERE approval_id = $1",
      {pg::uuid(older)});
  const Uuid newer = queue("pwd");
  const Uuid done = queue("true", user_, "executed");
  // The other user's row must appear in no list. The unfiltered count below is therefore 3: older,
  // newer and done.
  queue("ls", other_);
  auto pending = json_of(get("?status=pending")).as_array();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].at("approval_id"), newer.str().c_str());
  EXPECT_EQ(pending[1].at("approval_id"), older.str().c_str());
  EXPECT_EQ(json_of(get("")).as_array().size(), 3u);
  // An unknown status is not an error; it matches no row and gives an empty list.
  EXPECT_EQ(json_of(get("?status=nonsense")).as_array().size(), 0u);
  EXPECT_EQ(json_of(get("/" + done.str())).at("status"), "executed");
}

TEST_F(CommandApprovals, RootsOfTheBodyAndAutoApprove) {
  // Roots that do not contain the working folder are refused before anything runs (roots
  // that are not existing absolute folders are dropped first); the approval stays pending.
  fs::create_directories(fs::path(root_) / "sub");
  // The shell's redirection creates files but no folders, so sub has to exist before this runs.
  const Uuid id = queue("printf b > sub/b.txt && printf c > c.txt");
  // The second list loses its relative and its missing entry and is left with root_/sub. That lies
  // below the working folder root_ instead of holding it, so it is refused like the empty list.
  for (const std::string& roots :
       std::vector<std::string>{"[]", R"(["relative","/no/such/folder",")" + root_ + R"(/sub"])"}) {
    auto refused = post(id, "approve", R"({"auto_approve":true,"fs_write_roots":)" + roots + "}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("do not contain its working folder"), std::string::npos) << refused.body;
  }
  // The row must still be pending here, as the same id is approved again below with roots that
  // fit.
  EXPECT_EQ(row(id).get<std::string>("status"), "pending");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "c.txt"));

  // Roots that hold it: the command writes in them, and auto-approve applies its changes.
  const std::string body = R"({"auto_approve":true,"fs_write_roots":["relative",")" + root_ + R"("]})";
  auto applied = post(id, "approve", body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const auto answer = json_of(applied);
  const auto& ids = answer.at("pending_change_ids").as_array();
  ASSERT_EQ(ids.size(), 2u);
  // A set, so the order in which the change ids are returned does not matter.
  std::set<std::string> paths;
  for (const auto& change_id : ids) {
    auto change = pool()
                      .exec("SELECT path, status FROM pending_filesystem_changes WHERE change_id = $1",
                            {pg::uuid(*Uuid::parse(std::string(change_id.as_string())))})
                      .one();
    paths.insert(change.get<std::string>(0));
    // 'applied' here against 'pending' in the first test is the effect of auto_approve.
    EXPECT_EQ(change.get<std::string>(1), "applied");
  }
  EXPECT_EQ(paths, (std::set<std::string>{root_ + "/sub/b.txt", root_ + "/c.txt"}));
  EXPECT_EQ(answer.at("approval").at("execution_result").at("sandboxed"), true);
  EXPECT_EQ(answer.at("approval").at("execution_result").at("network"), true);
  EXPECT_EQ(answer.at("approval").at("outside_sandbox"), false);
}

TEST_F(CommandApprovals, StoredOutputIsCutOnACharacterBoundary) {
  // awk writes 20000 letters and no line end, well above the 16384 bytes that are stored.
  const Uuid id = queue("awk 'BEGIN{while(i++<20000)printf \"a\"}'");
  auto ok = post(id, "approve");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The answer carries the whole output, one byte longer than what awk printed; the cut is made in
  // the copy kept on the row. The mark comes after the 16384 bytes, so the stored text is a little
  // longer than the limit.
  EXPECT_EQ(json_of(ok).at("stdout").as_string().size(), 20001u);
  EXPECT_EQ(json_of(ok).at("approval").at("execution_result").at("stdout"),
            bj::value(std::string(16384, 'a') + "… [truncated to 16384 bytes]"));

  struct Case {
    std::string text;
    std::string kept;
  };
  const std::string two = "\xc3\xa9";  // é
  // Exactly 16384 bytes are kept without a mark. In the second case 16383 + 2 = 16385 bytes, and a
  // cut at 16384 would split the é, so it moves back to 16383 and the mark names that length. In
  // the third, 16382 + 2 + 1 = 16385, and the cut at 16384 falls right behind the é, which stays.
  const std::vector<Case> cases = {
      {std::string(16384, 'a'), std::string(16384, 'a')},
      {std::string(16383, 'a') + two, std::string(16383, 'a') + "… [truncated to 16383 bytes]"},
      {std::string(16382, 'a') + two + "b", std::string(16382, 'a') + two + "… [truncated to 16384 bytes]"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(service::truncate_for_storage(k.text, 16384), k.kept);
}

TEST_F(CommandApprovals, CommandsThatWaitHoldNoHandlerAndEachAnswersWhenItHasRun) {
  // More approvals than the server has handler slots, each waiting for the test's signal.
  constexpr int kApprovals = 20;
  std::vector<Uuid> ids;
  // Every command polls for a file named release in the shared working folder, so none can finish
  // until the test writes it.
  for (int i = 0; i < kApprovals; ++i)
    ids.push_back(queue("while [ ! -e release ]; do sleep 0.05; done; echo ran"));
  // std::launch::async gives each request its own thread at once. A deferred task would send
  // nothing until get() and would never report a timeout below.
  std::vector<std::future<zarvo_test::HttpAnswer>> answers;
  for (const auto& id : ids)
    answers.push_back(std::async(std::launch::async, [this, id] { return post(id, "approve"); }));
  // Counts the rows in 'approved', the status a row has while its command runs.
  auto running = [&] {
    return pool()
        .exec("SELECT count(*) FROM pending_command_approvals WHERE user_id = $1 AND status = 'approved'",
              {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  };
  // Four run at once; the others wait for a place, still pending, in no handler slot either.
  constexpr auto kRunning = static_cast<std::int64_t>(service::kMaxRunningApprovals);
  // Waits up to 3000 × 10 ms, about 30 seconds, and goes on as soon as the limit is reached.
  for (int i = 0; i < 3000 && running() < kRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for one command too many to start, so the equality that follows shows a limit and
  // not just the moment the fourth began.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(running(), kRunning);
  // Every command is still running or waiting, yet the server answers.
  auto listed = get("?status=approved");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json_of(listed).as_array().size(), static_cast<std::size_t>(kRunning));
  auto waiting = get("?status=pending");
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  // With four running, 20 - 4 = 16 are still pending.
  EXPECT_EQ(json_of(waiting).as_array().size(), static_cast<std::size_t>(kApprovals - kRunning));
  // A wait of zero only looks: timeout means that this request has not been answered yet.
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // One file releases them all. Commands that get a place later find it there already and end at
  // once.
  zarvo_test::write_file(fs::path(root_) / "release", "");
  for (auto& a : answers) {
    auto answer = a.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json_of(answer).at("approval").at("status"), "executed");
  }
}

TEST_F(CommandApprovals, AStallFailsTheRowWithTheRunnersText) {
  const Uuid id = queue("sleep 30");
  // The service is called directly so that the test can hand in its own limits.
  service::ApprovalRun run;
  // With the least and the greatest stall both at one second the limit is exactly 1s, the figure
  // repeated in the error text. sleep 30 prints nothing and so reaches it long before its own end.
  run.runner.min_stall = std::chrono::seconds(1);
  run.runner.max_stall = std::chrono::seconds(1);
  run.runner.kill_grace = std::chrono::milliseconds(200);
  // Caught by hand because the kind of the error is checked too; ADD_FAILURE is reached if the
  // call returns normally.
  try {
    service::approve_and_execute(pool(), user_, id, std::nullopt, false, false, run);
    ADD_FAILURE() << "the stall was not reported";
  } catch (const zarvo_backend::error::AppError& e) {
    EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::Internal);
  }
  auto stalled = row(id);
  EXPECT_EQ(stalled.get<std::string>("status"), "failed");
  const auto error = stalled.get<std::optional<std::string>>("execution_error").value_or("");
  // rfind with position 0 returns 0 when the text starts with this prefix; what follows it is left
  // open.
  EXPECT_EQ(error.rfind("Execution failed: Internal error: Command was stuck — no output for 1s", 0), 0u)
      << error;

  // A capture refused by its cap fails the row before anything runs.
  fs::create_directories(fs::path(root_) / "many");
  // Three files against a cap of two, so the capture made before the run gives up. The row then
  // starts with "Pre-snapshot failed", not "Execution failed", which tells a maintainer that the
  // command never started.
  for (int i = 0; i < 3; ++i) zarvo_test::write_file(fs::path(root_) / "many" / std::to_string(i), "x");
  const Uuid capped = queue("printf ran > ran.txt");
  service::ApprovalRun small;
  small.capture.max_files = 2;
  EXPECT_THROW(service::approve_and_execute(pool(), user_, capped, std::nullopt, false, false, small),
               zarvo_backend::error::AppError);
  EXPECT_EQ(row(capped).get<std::optional<std::string>>("execution_error"),
            "Pre-snapshot failed: Internal error: Too many files to capture under '" + root_ +
                "'; run the command from a narrower folder");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "ran.txt"));

  // A working folder removed since the command was queued: failed before the run.
  const Uuid gone = queue("printf ran > ran.txt");
  // Points the row at a folder that was never made, which the capture meets in the same way as one
  // that was deleted.
  pool().exec("UPDATE pending_command_approvals SET working_dir = $1 WHERE approval_id = $2",
              {pg::text(root_ + "/removed"), pg::uuid(gone)});
  auto answer = post(gone, "approve");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.find("Failed to read directory"), std::string::npos) << "the text stays on the row";
  EXPECT_EQ(row(gone).get<std::optional<std::string>>("execution_error"),
            "Pre-snapshot failed: Internal error: Failed to read directory '" + root_ +
                "/removed': No such file or directory");
  EXPECT_EQ(row(gone).get<std::string>("status"), "failed");
}

TEST_F(CommandApprovals, AnOutcomeThatCannotBeRecordedLeavesTheRowFailedNotApproved) {
  // The database refuses the 'executed' write of this one row.
  const Uuid id = queue("echo ran");
  // Raises for 'executed' alone, so the updates to 'approved' and later to 'failed' still pass.
  // The function comes first because the trigger refers to it.
  pool().exec(
      "CREATE FUNCTION refuse_executed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.status = "
      "'executed' THEN RAISE EXCEPTION 'outcome refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_executed BEFORE UPDATE ON pending_command_approvals FOR EACH ROW EXECUTE "
      "FUNCTION "
      "refuse_executed()");
  auto answer = post(id, "approve");
  // The trigger is dropped before the function, since PostgreSQL refuses to drop a function a
  // trigger still depends on.
  pool().exec("DROP TRIGGER refuse_executed ON pending_command_approvals");
  pool().exec("DROP FUNCTION refuse_executed()");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(row(id).get<std::string>("status"), "failed");
  const auto error = row(id).get<std::optional<std::string>>("execution_error").value_or("");
  // The prefix tells which step failed, and the database's own message has to follow somewhere
  // behind it.
  EXPECT_EQ(error.rfind("Recording the outcome failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("outcome refused"), std::string::npos) << error;
}

TEST_F(CommandApprovals, RowsLeftApprovedAreFailedByTheStartUpSweep) {
  // Inserted as 'approved' with no command behind it, which is how a row looks after its backend
  // was killed.
  const Uuid left = queue("make", user_, "approved");
  const Uuid pending = queue("make");
  // At least one, not exactly one: the sweep takes no user, so rows left by others in the same
  // database may be counted as well.
  EXPECT_GE(service::sweep_interrupted(pool()), 1);
  EXPECT_EQ(row(left).get<std::string>("status"), "failed");
  EXPECT_EQ(row(left).get<std::optional<std::string>>("execution_error"),
            "Interrupted: the backend stopped while the command ran");
  EXPECT_EQ(row(pending).get<std::string>("status"), "pending");
}

}  // namespace
