// Starting, following and cancelling workflow runs over HTTP, against the real database and a
// scripted OpenAI-compatible server: the run start's event stream with its empty keep-alive
// comments and its one queued process, the provider rules with their log lines, refusals that
// answer JSON and fail their process, a failed process insert that starts nothing; a late
// subscriber's replay then live tail, cancel of a real sequential run that starts no further row,
// cancel and batch cancel only from 'running'.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "abort_handles.hpp"
#include "backend/workflows/automation_routes_support.hpp"
#include "llm/remote.hpp"
#include "platform/crypto.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/log_capture.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace keys = zarvo_backend::services::llm_key_service;
namespace local = zarvo_backend::services::local_provider_service;
namespace streams = zarvo_backend::services::workflow_run_streams;
using platform::Uuid;
using zarvo_automation_test::AutomationRoutes;
using zarvo_automation_test::StreamBlock;

// The path of the run start, which takes a POST with the rows to work on.
std::string runs_path(const Uuid& workflow_id) {
  return "/api/automation/workflows/" + workflow_id.str() + "/run";
}

std::string lower(std::string text) {
  // Lets header checks ignore case. The cast to unsigned char is needed because std::tolower is
  // undefined for negative values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The user's processes: kind, status, label, object id, priority, model type, model name and
// detail as one text each, and the error.
struct ProcessSeen {
  std::string kind, status, label;
  // Optional members keep SQL NULL apart from an empty text or a zero.
  std::optional<Uuid> object_id;
  std::int32_t priority = 0;
  std::string model_type;
  std::optional<std::string> model_name, detail, error;
};

class RunStart : public AutomationRoutes {
 protected:
  // Sorted by the time of queueing. A user made for one test or case has no other processes, so
  // the size of the result is the number of processes the request wrote.
  static std::vector<ProcessSeen> processes_of(const Uuid& user) {
    std::vector<ProcessSeen> out;
    for (const auto& r : pool().exec("SELECT kind, status, label, object_id, priority, model_type, "
                                     "model_name, detail::text AS detail, error FROM processes "
                                     "WHERE user_id = $1 ORDER BY enqueued_at",
                                     {pg::uuid(user)}))
      out.push_back({r.get<std::string>("kind"), r.get<std::string>("status"), r.get<std::string>("label"),
                     r.get<std::optional<Uuid>>("object_id"), r.get<std::int32_t>("priority"),
                     r.get<std::string>("model_type"), r.get<std::optional<std::string>>("model_name"),
                     r.get<std::optional<std::string>>("detail"),
                     r.get<std::optional<std::string>>("error")});
    return out;
  }

  // Counts runs in any status, so zero means that no run row was written at all.
  static std::int64_t runs_of(const Uuid& user) {
    return pool()
        .exec("SELECT count(*) FROM unified_workflow_runs WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
};

// Follows one run of a single row from the request to the end of its stream, with a slow model in
// between, and then checks the log, the queued process and the stored status.
TEST_F(RunStart, StreamsTheRunWithEmptyCommentsWhileSilentAndQueuesOneProcess) {
  // A fixed id, because the process label contains its first eight digits.
  const Uuid id = *Uuid::parse("1a2b3c4d-5e6f-4a0b-8c0d-0e1f2a3b4c5d");
  workflow_of(caller_, true, id);
  const auto row = task_row("one");
  // The model thinks for longer than several keep-alive intervals.
  auto slow = answer("Done.");
  // 900 ms hold about six keep-alive intervals of 150 ms. The test asks for only two comments,
  // which leaves room for a slow machine.
  slow.pause_head(std::chrono::milliseconds(900));
  llm_.push(slow);
  // Set up before the request, since the provider is resolved while the request is handled.
  zarvo_test::LogCapture logs;

  auto reader = open_stream("POST", runs_path(id), rows_body({row}));
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(lower(reader->header()).find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(lower(reader->header()).find("cache-control: no-cache"), std::string::npos);
  // Reads on until the server closes the stream, so the run is over when the checks below start.
  const auto blocks = read_all(*reader);
  EXPECT_EQ(event_names(blocks),
            (std::vector<std::string>{"run_start", "row_start", "row_done", "run_done"}));
  std::size_t comments = 0;
  std::size_t comments_before_row_done = 0;
  bool row_done = false;
  for (const auto& b : blocks) {
    if (b.comment) {
      // The run start stream sends bare comments; the stream for later subscribers sends the text
      // "keep-alive" instead.
      EXPECT_EQ(*b.comment, "");
      ++comments;
      if (!row_done) ++comments_before_row_done;
    } else if (b.name == "row_done") {
      row_done = true;
      EXPECT_EQ(b.data.at("status"), bj::value("ok")) << bj::serialize(b.data);
    }
  }
  EXPECT_GE(comments_before_row_done, 2u);
  // Equal counts mean that no comment followed row_done: what comes after the row is done within
  // one interval.
  EXPECT_EQ(comments, comments_before_row_done);

  // The default provider answered (no keys, no local mode), with the warning naming the user.
  EXPECT_EQ(llm_.requests().size(), 1u);
  EXPECT_TRUE(
      logs.contains("LLM resolution (background): no stored key for user=" + caller_.str() +
                    ", falling back to env-configured provider (MockLlmProvider unless ANTHROPIC_API_KEY / "
                    "GEMINI_API_KEY is set)"));

  const auto seen = processes_of(caller_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "workflow_run");
  // The label ends in the first eight digits of the workflow id.
  EXPECT_EQ(seen[0].label, "Workflow \u00b7 1a2b3c4d");
  // The process points at the workflow, not at the run.
  EXPECT_EQ(seen[0].object_id, id);
  EXPECT_EQ(seen[0].priority, 10);
  EXPECT_EQ(seen[0].model_type, "llm");
  EXPECT_EQ(seen[0].model_name, std::nullopt);
  EXPECT_EQ(seen[0].detail, std::nullopt);
  EXPECT_EQ(pool()
                .exec("SELECT status::text FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(id)})
                .one()
                .get<std::string>(0),
            "completed");
}

// Each case uses a fresh user and a restarted backend, and a workflow without steps, so no case
// gets as far as a run. The message, the log line and the process together show how far the
// request came before it was refused.
TEST_F(RunStart, TheProviderIsResolvedFirstAndRefusalsAnswerJson) {
  constexpr const char* kLocalRefusal =
      "Local mode is on but no local provider is selected. Pick one in Settings \u2192 LLM.";
  // Counted in bytes: the arrow takes three in UTF-8, so the 79 characters make 81 bytes. This
  // fails if the source is compiled with another encoding.
  ASSERT_EQ(std::string(kLocalRefusal).size(), 81u);
  // An empty `settings` leaves the user as created, and an empty `log_line` skips the log check.
  struct Case {
    std::string name;
    bool gateway = false;
    std::function<void(const Uuid&)> settings;
    bool own_workflow = true;
    int status = 400;
    std::string message;
    std::string log_line;                       // with "<user>" for the user id
    std::optional<std::string> process_status;  // none: no process written
  };
  // Key material of 32 bytes in base64. It is declared outside the loop, so it is in place while
  // keys are saved and for each backend started below.
  zarvo_auth_test::ScopedEnv encryption{
      "ENCRYPTION_KEY", platform::crypto::base64_encode(std::vector<std::uint8_t>(32, 7)).c_str()};
  // Turns local mode on without choosing a provider. Alone this is refused, but with a gateway the
  // same setting has no effect.
  const auto local_without_selection = [](const Uuid& u) { local::set_use_local(pool(), u, true); };
  // The workflows have no steps, yet local mode without a selection gets its own message and no
  // process: the provider is settled before a process is queued and before the steps are looked
  // at. The refusals that come later leave a failed process behind.
  const std::vector<Case> cases = {
      {"a gateway user's settings are never read", true, local_without_selection, true, 400,
       "Workflow has no steps", "LLM resolution (background): gateway for user=<user>", "failed"},
      {"local mode without a selection", false, local_without_selection, true, 400, kLocalRefusal, "",
       std::nullopt},
      {"the active provider has no key: the first stored one", false,
       [](const Uuid& u) {
         // Gemini is saved before anthropic, but the expected log line names claude, so the pick
         // does not follow the order of saving.
         auto tx = pool().begin();
         keys::save_key(tx, u, "gemini", "sk-gemini-0123456789abcdef", std::nullopt, std::nullopt);
         keys::save_key(tx, u, "anthropic", "sk-anthropic-0123456789abcdef", std::nullopt, std::nullopt);
         tx.commit();
         // Names a provider for which no key was saved, which forces the choice of another stored
         // one.
         pool().exec("UPDATE users SET active_llm_provider = 'openai' WHERE user_id = $1", {pg::uuid(u)});
       },
       true, 400, "Workflow has no steps",
       // "anthropic" is stored under its canonical name.
       "LLM resolution (background): stored key for user=<user> provider=claude", "failed"},
      {"no keys: the default provider",
       false,
       {},
       true,
       400,
       "Workflow has no steps",
       "LLM resolution (background): no stored key for user=<user>, falling back to env-configured provider",
       "failed"},
      {"another user's workflow", false, {}, false, 404, "not found", "", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user = new_user();
    act_as(user);
    if (c.settings) c.settings(user);
    // Restarted for each case, so a gateway set by one case does not carry over to the next.
    start_backend([&](zarvo_backend::AppState& state) {
      if (c.gateway) state.gateway = zarvo_backend::llm::remote::GatewayClient::make(llm_.url(), "t");
    });
    // A foreign workflow has no steps either, but the answer is "not found", so ownership is
    // checked before the steps.
    const auto workflow = workflow_of(c.own_workflow ? user : new_user(), false);
    // A new capture per case, so that a line logged for an earlier case cannot satisfy this one.
    zarvo_test::LogCapture logs;
    auto answer = call("POST", runs_path(workflow), rows_body({}));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(message(answer), c.message);
    if (!c.log_line.empty()) {
      std::string line = c.log_line;
      // 6 is the length of "<user>".
      line.replace(line.find("<user>"), 6, user.str());
      EXPECT_TRUE(logs.contains(line)) << line;
    }
    const auto seen = processes_of(user);
    if (!c.process_status) {
      // The refusal came before anything was queued.
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      // The refused run's queued process is failed with the refusal's text, never left queued.
      EXPECT_EQ(seen[0].status, *c.process_status);
      EXPECT_NE(seen[0].error.value_or("").find(c.message), std::string::npos) << seen[0].error.value_or("");
    }
    // None of the refusals leaves a run row, not even those that had queued a process.
    EXPECT_EQ(runs_of(user), 0);
  }
  // Checked after the loop for all cases together: neither the gateway nor the default provider,
  // which both point at this server, was called.
  EXPECT_TRUE(llm_.requests().empty());
}

// Makes the database reject the process row and checks that the request fails as a whole: no run,
// no process and no model call.
TEST_F(RunStart, AFailedProcessInsertStartsNothing) {
  const auto workflow = workflow_of(caller_);
  const auto row = task_row("one");
  // NOT VALID skips the check of rows already in the table, so older workflow_run processes do not
  // make this statement fail; new rows are still checked.
  pool().exec(
      "ALTER TABLE processes ADD CONSTRAINT no_workflow_runs CHECK (kind <> 'workflow_run') NOT VALID");
  // A destructor drops the constraint even if the test leaves early. Left in place, it would make
  // later run starts on the same database fail.
  struct Restore {
    ~Restore() { pool().exec("ALTER TABLE processes DROP CONSTRAINT no_workflow_runs"); }
  } restore;
  auto answer = call("POST", runs_path(workflow), rows_body({row}));
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(json(answer).at("error").at("code"), bj::value("DATABASE_ERROR"));
  EXPECT_EQ(runs_of(caller_), 0);
  EXPECT_TRUE(processes_of(caller_).empty());
  // Waits a short while for a call that must not come, because a run started in the background
  // could reach the model only after the answer.
  EXPECT_FALSE(llm_.wait_for_requests(1, std::chrono::milliseconds(300)));
}

// Holds the first row inside its model call, cancels the run, then lets the call finish. The order
// matters: wait for the request, cancel, release, read the rest.
TEST_F(RunStart, CancelDuringTheFirstOfThreeSequentialRowsStartsNoFurtherRow) {
  const auto workflow = workflow_of(caller_);
  const std::vector<Uuid> rows = {task_row("one"), task_row("two"), task_row("three")};
  // The first row's model call waits until the test lets it go. What it waits on is shared with
  // the server's thread, which may still be waking when a failed check ends the test.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
  };
  // The responder and the release hold their own copies of this pointer, so the gate lives as long
  // as the last of them.
  const auto gate = std::make_shared<Gate>();
  llm_.set_responder([gate](const zarvo_test::RecordedRequest&) -> std::optional<zarvo_test::Reply> {
    std::unique_lock lock(gate->mutex);
    // The predicate guards against spurious wake-ups and lets the call pass at once when the gate
    // was opened before the wait began.
    gate->released_cv.wait(lock, [&] { return gate->released; });
    return answer("Done.");
  });
  // Opens the gate on an early exit too, so a failed check does not leave the server's thread
  // waiting. The normal path calls fn by hand as well; opening the gate twice does no harm.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[gate] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->released_cv.notify_all();
  }};

  auto reader =
      open_stream("POST", runs_path(workflow), rows_body(rows, R"(,"concurrency":{"kind":"sequential"})"));
  ASSERT_EQ(reader->status(), 200);
  std::optional<StreamBlock> start;
  while (auto block = next_block(*reader))
    if (block->name == "run_start") {
      // Stops at run_start, which carries the ids of the run and its sessions. The later blocks
      // stay unread for read_all below.
      start = std::move(block);
      break;
    }
  ASSERT_TRUE(start);
  const auto run_id = *Uuid::parse(start->data.at("run_id").as_string());
  std::vector<Uuid> sessions;
  for (const auto& s : start->data.at("session_ids").as_array())
    sessions.push_back(*Uuid::parse(s.as_string()));
  // The sessions of all three rows are announced at the start, before their turn comes. The checks
  // below index the second and third.
  ASSERT_EQ(sessions.size(), 3u);
  // Without this wait the cancel could arrive before the first row has reached the model, and the
  // test would not show a cancel in the middle of a row.
  ASSERT_TRUE(llm_.wait_for_requests(1, std::chrono::seconds(20)));

  EXPECT_EQ(call("POST", "/api/automation/runs/" + run_id.str() + "/cancel").status, 204);
  // The status is already stored when the cancel answers, while the model call is still held.
  EXPECT_EQ(run_status(run_id), "cancelled");
  release.fn();
  const auto rest = read_all(*reader);
  // A cancelled run still closes its stream with run_done, so a client can tell the end from a
  // broken connection.
  EXPECT_EQ(event_names(rest).back(), "run_done");

  // Still the one call from the first row: with sequential concurrency the second row would have
  // started only after it, and the cancel came in between.
  EXPECT_EQ(llm_.requests().size(), 1u);
  // Read again after the run has wound down, so its ending did not replace the status with another
  // one.
  EXPECT_EQ(run_status(run_id), "cancelled");
  // Neither of the two later sessions received its opening message, so their rows were not begun.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM agent_steps WHERE session_id = ANY($1) AND step_type = 'user_message'",
                {pg::uuid_array({sessions[1], sessions[2]})})
          .one()
          .get<std::int64_t>(0),
      0);
  // The run's own entry in the abort map is gone once it has ended.
  EXPECT_FALSE(state().abort_handles->contains(run_id));
  const auto completed_at = [&] {
    return pool()
        .exec("SELECT completed_at::text FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
        .one()
        .get<std::string>(0);
  };
  // A second cancel answers 204 as well but must not move the completion time.
  const auto first = completed_at();
  EXPECT_EQ(call("POST", "/api/automation/runs/" + run_id.str() + "/cancel").status, 204);
  EXPECT_EQ(completed_at(), first);
}

// Runs and map entries are written by hand, so each stop source can be inspected after the cancel.
// The cases cover the caller's running runs and those the request must leave alone.
TEST_F(RunStart, CancelTakesOnlyTheCallersRunningRunAndStopsItsTasks) {
  const auto workflow = workflow_of(caller_);
  const auto other = new_user();
  const auto theirs = workflow_of(other);
  const auto s1 = Uuid::v4();
  const auto s2 = Uuid::v4();
  auto& live = *state().abort_handles;
  struct Case {
    // Copies of a std::stop_source share one stop state, so the copies held here show whether the
    // entry in the map was asked to stop.
    std::string name;
    Uuid run_id;
    std::string status_after;
    std::vector<std::stop_source> stopped;
    std::vector<std::stop_source> untouched;
  };
  std::stop_source row_task, run_task, their_task, done_task;
  const auto running = run_row(workflow, caller_, "running", std::vector<Uuid>{s1, s2});
  live.insert(s1, row_task);
  // The map holds both session ids and run ids as keys, and a cancel has to stop the tasks under
  // both.
  live.insert(running, run_task);  // s2 has no task: skipped
  const auto foreign = run_row(theirs, other, "running", std::vector<Uuid>{Uuid::v4()});
  live.insert(foreign, their_task);
  const auto without_sessions = run_row(workflow, caller_, "running", std::nullopt);
  const auto completed = run_row(workflow, caller_, "completed", std::vector<Uuid>{}, "now()", "now()");
  // A run that has ended but still has an entry: the status decides, so this task must not be
  // stopped.
  live.insert(completed, done_task);
  // The order matters, because "the same run again" relies on the first case having cancelled that
  // run.
  const std::vector<Case> cases = {
      {"running, with its tasks", running, "cancelled", {row_task, run_task}, {}},
      {"another user's", foreign, "running", {}, {their_task}},
      {"running without sessions", without_sessions, "cancelled", {}, {}},
      {"no longer running", completed, "completed", {}, {done_task}},
      {"the same run again", running, "cancelled", {}, {}},
      {"no such run", Uuid::v4(), "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("POST", "/api/automation/runs/" + c.run_id.str() + "/cancel");
    // The answer is 204 with no body whether or not something was cancelled, even for a foreign or
    // unknown run.
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    // The unknown run has no row whose status could be read.
    if (!c.status_after.empty()) {
      EXPECT_EQ(run_status(c.run_id), c.status_after);
    }
    for (const auto& s : c.stopped) EXPECT_TRUE(s.stop_requested());
    for (const auto& s : c.untouched) EXPECT_FALSE(s.stop_requested());
  }
  // Cancelling removes the entries of the session and of the run, while the foreign run keeps its
  // own.
  EXPECT_FALSE(live.contains(s1));
  EXPECT_FALSE(live.contains(running));
  EXPECT_TRUE(live.contains(foreign));
  // Counted over the whole table: a cancelled run must have its completion time set, also when it
  // had no sessions.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM unified_workflow_runs WHERE status = 'cancelled' AND "
                      "completed_at IS NULL")
                .one()
                .get<std::int64_t>(0),
            0);
}

// A cancel only asks a running batch to stop, so its status becomes 'cancelling' and not
// 'cancelled'. The same batches are then used to check the read.
TEST_F(RunStart, ABatchIsCancelledOnlyFromRunning) {
  const auto workflow = workflow_of(caller_);
  const auto other = new_user();
  const auto theirs = workflow_of(other);
  // Inserts a batch with the given status; the total of 2 is a plain number, with no runs behind
  // it.
  const auto batch = [](const Uuid& workflow_id, const Uuid& user, const std::string& status) {
    return pool()
        .exec(
            "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, total_count, status) VALUES "
            "($1, $2, 'files', 2, $3) RETURNING batch_id",
            {pg::uuid(workflow_id), pg::uuid(user), pg::text(status)})
        .one()
        .get<Uuid>(0);
  };
  struct Case {
    std::string name;
    Uuid batch_id;
    std::string status_after;
  };
  // The read below picks the first and the last case by index, so their places in this list
  // matter.
  const std::vector<Case> cases = {
      {"running", batch(workflow, caller_, "running"), "cancelling"},
      {"already cancelling", batch(workflow, caller_, "cancelling"), "cancelling"},
      {"finished", batch(workflow, caller_, "completed"), "completed"},
      {"another user's", batch(theirs, other, "running"), "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As with runs, the answer is the same whether or not the batch changed.
    EXPECT_EQ(call("POST", "/api/automation/workflow-batches/" + c.batch_id.str() + "/cancel").status, 204);
    EXPECT_EQ(pool()
                  .exec("SELECT status FROM workflow_run_batches WHERE batch_id = $1", {pg::uuid(c.batch_id)})
                  .one()
                  .get<std::string>(0),
              c.status_after);
  }
  // The batch read: the caller's with its per-file runs, another user's missing.
  const auto mine = cases[0].batch_id;
  // Gives the batch a run for one file, without session ids.
  pool().exec(
      "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, batch_id, input_file_path) VALUES "
      "($1, $2, 'pending', $3, '/f/a.md')",
      {pg::uuid(workflow), pg::uuid(caller_), pg::uuid(mine)});
  auto read = call("GET", "/api/automation/workflow-batches/" + mine.str());
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json(read).at("status"), bj::value("cancelling"));
  // One entry although the batch's total is 2: the files come from the runs that exist, not from
  // the total.
  ASSERT_EQ(json(read).at("files").as_array().size(), 1u);
  // The run has no session yet, so the file shows null.
  EXPECT_TRUE(json(read).at("files").at(0).at("session_id").is_null());
  auto foreign = call("GET", "/api/automation/workflow-batches/" + cases[3].batch_id.str());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(message(foreign), "not found");
}

// Publishes events itself through the backend's stream registry, so what a subscriber should see
// is known exactly and no model takes part.
class RunStream : public AutomationRoutes {
 protected:
  std::string stream_path(const Uuid& run_id) const {
    return "/api/automation/runs/" + run_id.str() + "/stream";
  }
  // An event that carries its own number: numbered(3) has the data {"i":3,"pad":""}. The padding
  // makes it larger without changing its meaning.
  static streams::WorkflowRunEvent numbered(int i, std::size_t padding = 0) {
    return {"row_done", R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(padding, 'x') + "\"}"};
  }
};

TEST_F(RunStream, AnswersMissingForeignAndNoContentForAFinishedRun) {
  const auto other = new_user();
  const auto foreign = run_row(workflow_of(other), other, "running");
  // The foreign run has a stream open, so the 404 must come from ownership and not from a lack of
  // events.
  auto their_stream = state().workflow_runs->start(foreign);
  auto answer = call("GET", stream_path(foreign));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(message(answer), "not found");
  EXPECT_EQ(call("GET", stream_path(Uuid::v4())).status, 404);

  const auto finished =
      run_row(workflow_of(caller_), caller_, "completed", std::vector<Uuid>{}, "now()", "now()");
  answer = call("GET", stream_path(finished));
  // The caller's own run exists but has ended and has no stream, which is answered with 204 and
  // not with 404.
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  // Closes the stream opened by hand above.
  state().workflow_runs->finish(foreign);
}

// Ten events are pushed before anyone subscribes and one afterwards, so the first ten test the
// replay and the last one the live part.
TEST_F(RunStream, ALateSubscriberGetsTheTenEventsSoFarThenTheEleventhLive) {
  const auto run_id = run_row(workflow_of(caller_), caller_, "running");
  auto stream = state().workflow_runs->start(run_id);
  for (int i = 1; i <= 10; ++i) stream->push(numbered(i));

  auto reader = open_stream("GET", stream_path(run_id));
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(lower(reader->header()).find("content-type: text/event-stream"), std::string::npos);
  std::vector<std::int64_t> seen;
  while (seen.size() < 10) {
    auto block = next_block(*reader);
    // Fails if the stream ends early; otherwise the loop would keep waiting for events that cannot
    // come.
    ASSERT_TRUE(block);
    // A keep-alive may fall between events on a slow machine, so comments are skipped here.
    if (block->comment) continue;
    EXPECT_EQ(block->name, "row_done");
    seen.push_back(block->data.at("i").as_int64());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Silent: the comment "keep-alive".
  auto silent = next_block(*reader);
  // Nothing has been pushed since the tenth event, so the next block has to be a comment.
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->comment, "keep-alive");

  stream->push(numbered(11));
  std::optional<StreamBlock> live;
  // More comments may arrive before the new event; the loop ends at the first event or at the end
  // of the stream.
  while ((live = next_block(*reader)) && live->comment) {
  }
  ASSERT_TRUE(live);
  EXPECT_EQ(live->data.at("i").as_int64(), 11);

  // The run ends: the stream ends after what it holds, with no event twice.
  state().workflow_runs->finish(run_id, stream);
  stream.reset();
  // Only comments may be left. An event here would be a repeat, since all eleven have been read.
  for (const auto& block : read_all(*reader)) EXPECT_TRUE(block.comment.has_value()) << block.name;
}

// The subscriber connects and then reads nothing until all events are pushed and the run is
// finished. What it missed is worked out from the numbers it did get and compared with the log.
TEST_F(RunStream, ASubscriberThatFellBehindIsToldHowManyEventsItLost) {
  const auto run_id = run_row(workflow_of(caller_), caller_, "running");
  auto stream = state().workflow_runs->start(run_id);
  zarvo_auth_test::LogLines logs;
  // A client that reads nothing while far more than the live tail is pushed in large events.
  auto reader = std::make_unique<zarvo_test::SseReader>(port(), "GET", stream_path(run_id),
                                                        std::vector<std::string>{}, std::string(), 4096);
  ASSERT_EQ(reader->status(), 200);
  // 1500 events of 16 KiB each come to about 23 MiB, pushed while the client is not reading.
  constexpr int kPushed = 1500;
  for (int i = 1; i <= kPushed; ++i) stream->push(numbered(i, 16 * 1024));
  // Finished before the first read, so that read_all comes to an end.
  state().workflow_runs->finish(run_id, stream);
  stream.reset();

  std::vector<std::int64_t> seen;
  for (const auto& block : read_all(*reader))
    if (!block.comment) seen.push_back(block.data.at("i").as_int64());
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kPushed));
  // The last event still arrives, so falling behind costs events in between and not the end of the
  // run.
  EXPECT_EQ(seen.back(), kPushed);
  // Strictly rising numbers mean that nothing is repeated or out of order after a gap.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  // Every lost event is reported, in one line per time the reader fell behind.
  constexpr std::string_view kLagged = "[workflow-run-stream] subscriber lagged by ";
  const auto lines = logs.matching(std::string(kLagged));
  ASSERT_FALSE(lines.empty());
  std::size_t reported = 0;
  for (const auto& line : lines) {
    // Points at the first digit after the prefix. std::stoul stops at the first character that is
    // not a digit, so "300 events; skipping" adds 300.
    const auto at = line.find(kLagged) + kLagged.size();
    EXPECT_NE(line.find(" events; skipping", at), std::string::npos) << line;
    reported += std::stoul(line.substr(at));
  }
  // The logged losses must add up to the gap: with 400 events seen, the lines would have to total
  // 1500 - 400 = 1100.
  EXPECT_EQ(reported, kPushed - seen.size());
}

}  // namespace
