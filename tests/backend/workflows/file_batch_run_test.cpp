// Folder batches against the real database, real files in a temporary folder and a scripted
// OpenAI-compatible service on 127.0.0.1: the walk and selection, the batch row and its
// counters, one run and one session per file, the events, the concurrency modes, cancellation,
// the process slot, and the staged writes of a file's agent journaled under that file's run.
#include "automation/workflows/file_batch_run.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "automation/workflows/workflow_run_control_service.hpp"
#include "backend/agent/offered_tools.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/workflows/run_stream_support.hpp"
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
namespace gate = zarvo_backend::services::process_gate;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_run_test::drain;
using zarvo_run_test::Event;
using zarvo_run_test::names;
using zarvo_run_test::text_answer;
using zarvo_test::Reply;

// Scripts a model turn that calls `write_file`. The call id `call_w` matters beyond this reply: a
// later request whose body holds it is how a responder recognises that the write was already asked
// for.
Reply write_answer(const std::string& path, const std::string& content) {
  // A tool call's arguments travel as a string of JSON, so the object is built here and
  // serialized; this also escapes newlines and quotes in the content.
  bj::object args{{"path", path}, {"content", content}};
  return Reply::sse({sse::tool_calls({{0, "call_w", "write_file", bj::serialize(args)}}),
                     sse::finish("tool_calls"), sse::usage(11, 7), std::string(sse::kDone)});
}

// Holds back the requests whose body names one of the held files until the test lets them go.
class Gatekeeper {
 public:
  // The needle is matched as plain text anywhere in a request body. No wake-up is sent, because
  // adding a needle can only turn a waiter's condition from true to false.
  void hold(std::string needle) {
    std::lock_guard lock(mutex_);
    held_.insert(std::move(needle));
  }
  // The needle must be the exact string given to hold(); erasing one that isn't held changes
  // nothing.
  void release(const std::string& needle) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(needle);
    }
    // All waiters share one condition variable but may wait for different files. Waking just one
    // could pick a request that is still held and leave the released one asleep.
    changed_.notify_all();
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // Waits while the request names a held file.
  void wait(const std::string& body) {
    std::unique_lock lock(mutex_);
    // The condition is checked again over the whole set after each wake-up, so spurious wake-ups
    // do no harm. A body that names two held files goes on only when both are released.
    changed_.wait(lock, [&] {
      for (const auto& n : held_)
        if (body.find(n) != std::string::npos) return false;
      return true;
    });
  }

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable changed_;
  std::set<std::string> held_;
};

// Fixture that wires a batch to the real pool and to the scripted service. A test writes its
// files, scripts the server, sets gate_ if it needs one, then passes workflow() through batch() to
// run_file_batch and compares the drained events with the rows left in the database.
class FileBatches : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    // The workflow rows and the queries in the tests refer to this user, so its row is written
    // before anything else.
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // Symbolic links in the temporary path are resolved up front, because the tests compare paths
    // built from root_ as plain text. The directory has to exist for canonical() to succeed.
    root_ = fs::canonical(tmp_.path).string();
    fs::create_directories(root_ + "/notes");
  }
  // A test that stops early on a failed assertion can leave a request waiting in the keeper.
  // Letting it go here happens before the members, the server among them, are destroyed.
  void TearDown() override { keeper_.release_all(); }

  // The path is relative to root_, not to the batch's folder, so a file meant for the batch needs
  // the prefix, as in `notes/a.md`. Missing parent folders are created.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    zarvo_test::write_file(root_ + "/" + relative, text);
  }

  // Stores a workflow with a single prompt step and reads it back through the service, so the
  // batch gets the same model the service loads. No tool list is stored as a null, which differs
  // from an empty list.
  wf::UnifiedWorkflow workflow(std::optional<std::vector<std::string>> enabled_tools = std::nullopt) {
    const auto id =
        pool()
            .exec(
                "INSERT INTO unified_workflows (user_id, name, accepted_input_kinds, enabled_tools) VALUES "
                "($1, "
                "'Tidy', ARRAY['files'], $2) RETURNING workflow_id",
                {pg::uuid(user_), enabled_tools ? pg::text_array(*enabled_tools) : pg::null(1009)})
            .one()
            .get<Uuid>(0);
    // `${file_name}` stands inside an SQL literal, so the database sees only `$1` as a parameter.
    // The placeholder is filled per file: for a.md the prompt must contain `Tidy a.md`.
    pool().exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
        "'user_prompt', 'Tidy ${file_name}')",
        {pg::uuid(id)});
    return zarvo_backend::services::unified_workflow_service::get_workflow(pool(), id, user_).workflow;
  }

  // Common starting point that tests adjust before the run. It copies gate_ as it is now, so a
  // test that wants a gate must load it before calling this. No process id, selection, limit or
  // concurrency mode is set here.
  runs::FileBatchRun batch(const wf::UnifiedWorkflow& w) {
    runs::FileBatchRun b;
    b.pool = shared_pool();
    b.provider = provider_;
    b.abort_handles = handles_;
    b.gate = gate_;
    b.workflow = w;
    b.user_id = user_;
    // The batch's folder lies one level below the permitted root. That is why the events name a
    // file `a.md` while the file sits at `notes/a.md` under root_.
    b.folder_path = root_ + "/notes";
    b.recursive = true;
    // Extensions are given without the dot; this one keeps `skip.txt` out in the first test.
    b.extensions = {"md"};
    b.fs_roots = {root_};
    b.fs_write_roots = {root_};
    b.require_approval = false;
    return b;
  }

  // Expects a query that takes one id and yields exactly one row whose first column is a 64-bit
  // integer, which is what count(*) returns.
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  // Tests read this row by position: 0 status, 1 total, 2 completed, 3 failed, 4 whether it has
  // finished, 5 the process id. Changing the column order means changing the indexes in the tests,
  // and the counters are read as 32-bit integers.
  pg::Row batch_row(const Uuid& batch_id) {
    return pool()
        .exec(
            "SELECT status, total_count, completed_count, failed_count, finished_at IS NOT NULL, process_id "
            "FROM workflow_run_batches WHERE batch_id = $1",
            {pg::uuid(batch_id)})
        .one();
  }
  // The key must be present and hold a valid id: at() throws on a missing key and the parsed
  // result is dereferenced directly.
  static Uuid id_in(const Event& e, const char* key) {
    return *Uuid::parse(bj::value_to<std::string>(e.data.at(key)));
  }
  bool wait_for_request_with(const std::string& needle) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : server_.requests())
        if (r.body.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<zarvo_llm_core::openai::OpenAIProvider> provider_;
  // Shared with the batch, so a cancel issued by the test reaches the running work. Tests also
  // look up batch, run and session ids here to see whether their handles were removed at the end.
  std::shared_ptr<zarvo_backend::AbortHandles> handles_ = std::make_shared<zarvo_backend::AbortHandles>();
  // Null unless a test loads it, and then the batch runs without waiting for a process slot.
  std::shared_ptr<gate::ProcessGate> gate_;
  // Declared before server_, so it outlives the responders that wait on it: members are destroyed
  // in reverse order.
  Gatekeeper keeper_;
  // A new id for each test, so a lookup by user finds only the batches of the current test.
  Uuid user_ = Uuid::v4();
  zarvo_test::TempDir tmp_;
  std::string root_;
  zarvo_test::FakeLlmServer server_;  // last: its responders read root_
};

TEST_F(FileBatches, EveryFileRunsOnceAndItsApprovedWriteIsJournaledUnderItsOwnRun) {
  // The content written here is replaced later on approval, so the old text `# a` and the new `# a
  // tidied` tell apart a file that was written from one that wasn't.
  for (const char* name : {"a", "b", "c"})
    write(std::string("notes/") + name + ".md", std::string("# ") + name);
  write("notes/skip.txt", "not markdown");
  // Each file's agent writes its own file, then answers.
  server_.set_responder([this](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    // The request after the write carries the call.
    if (r.body.find("call_w") != std::string::npos) return text_answer("tidied");
    for (const char* name : {"a", "b", "c"})
      if (r.body.find(std::string("notes/") + name + ".md`") != std::string::npos)
        return write_answer(root_ + "/notes/" + name + ".md", std::string("# ") + name + " tidied\n");
    return text_answer("ok");
  });
  auto w = workflow();
  auto events_rx = runs::run_file_batch(batch(w));
  auto events = drain(events_rx);
  // With no concurrency mode set by the test, each file ends before the next starts. Three files
  // give 1 + 2 * 3 + 1 = 8 events.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"file_batch_start", "file_batch_file_start", "file_batch_file_done",
                                      "file_batch_file_start", "file_batch_file_done",
                                      "file_batch_file_start", "file_batch_file_done", "file_batch_done"}));
  const auto batch_id = id_in(events[0], "batch_id");
  // Comparing objects ignores the order of their members, so this fixes the exact set of keys and
  // values; the serialized text is looked at separately for the order.
  EXPECT_EQ(events[0].data, (bj::object{{"batch_id", batch_id.str()},
                                        {"extensions", bj::array{"md"}},
                                        {"folder_path", root_ + "/notes"},
                                        {"include_glob", nullptr},
                                        {"recursive", true},
                                        {"total_count", 3},
                                        {"workflow_id", w.workflow_id.str()}}));
  // Members in ascending order of their names.
  EXPECT_EQ(bj::serialize(events[0].data).find("{\"batch_id\""), 0u);
  const auto& done = events.back().data;
  EXPECT_EQ(done.at("completed_count"), 3);
  EXPECT_EQ(done.at("failed_count"), 0);
  EXPECT_EQ(done.at("total_count"), 3);
  EXPECT_EQ(done.at("status"), "completed");
  auto row = batch_row(batch_id);
  EXPECT_EQ(row.get<std::string>(0), "completed");
  EXPECT_TRUE(row.get<bool>(4));
  EXPECT_TRUE(row.is_null(5)) << "no process";

  // The review route is exercised over HTTP on the same pool, so it sees the changes the batch has
  // just staged.
  auto backend = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  // The approval request below carries no credentials; the user it acts for comes from this
  // variable, which is set only for the scope of the test.
  zarvo_auth_test::ScopedEnv acting("ZARVO_ORG_USER_ID", user_.str().c_str());
  const char* files[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    // The first event belongs to the batch, so file i has its start at 1 + 2i and its end at 2 +
    // 2i. For the third file, i = 2, these are events 5 and 6, and event 7 closes the batch.
    const auto& start = events[1 + 2 * i];
    const auto& file_done = events[2 + 2 * i];
    const std::string path = root_ + "/notes/" + files[i] + ".md";
    const auto run_id = id_in(start, "run_id"), session_id = id_in(start, "session_id");
    // The index counts from zero while the total is a count, so the last of three files reports
    // index 2 and total 3.
    EXPECT_EQ(start.data, (bj::object{{"batch_id", batch_id.str()},
                                      {"file_path", path},
                                      {"file_relative_path", std::string(files[i]) + ".md"},
                                      {"index", i},
                                      {"run_id", run_id.str()},
                                      {"session_id", session_id.str()},
                                      {"total", 3}}));
    EXPECT_EQ(file_done.data, (bj::object{{"batch_id", batch_id.str()},
                                          {"error_message", nullptr},
                                          {"file_path", path},
                                          {"run_id", run_id.str()},
                                          {"status", "ok"}}));
    auto run =
        pool()
            .exec(
                "SELECT status::text, batch_id, input_file_path, session_ids, outcome_evaluated_at IS NOT "
                "NULL, process_id FROM unified_workflow_runs WHERE run_id = $1",
                {pg::uuid(run_id)})
            .one();
    EXPECT_EQ(run.get<std::string>(0), "completed");
    EXPECT_EQ(run.get<Uuid>(1), batch_id);
    EXPECT_EQ(run.get<std::string>(2), path);
    // The run lists exactly one session, and it is the one announced in the start event.
    EXPECT_EQ(run.get<std::vector<Uuid>>(3), std::vector<Uuid>{session_id});
    EXPECT_TRUE(run.get<bool>(4));
    EXPECT_TRUE(run.is_null(5));
    auto session = pool()
                       .exec(
                           "SELECT title, entry_point, entry_point_id, system_prompt, input_row_ids FROM "
                           "agent_sessions WHERE session_id = $1",
                           {pg::uuid(session_id)})
                       .one();
    // The title shows the path with the folder's own name, `notes/a.md`, unlike the relative path
    // in the start event, which is just `a.md`.
    EXPECT_EQ(session.get<std::string>(0), std::string("File: notes/") + files[i] + ".md (Tidy)");
    EXPECT_EQ(session.get<std::string>(1), "file_batch_run");
    // The link also goes back from the session to its run, which lets a session be found even when
    // the run's own list does not name it.
    EXPECT_EQ(session.get<Uuid>(2), run_id);
    // The text is compared word for word and must end the system prompt. Responders in these tests
    // depend on it too: they recognise a file by its path followed by the closing backtick, as in
    // `notes/a.md` plus that mark.
    const std::string addendum =
        "\n\n**File-batch run.** This workflow is being applied to a single file inside a folder-scoped "
        "batch.\n\nFile path: `" +
        path + "`\nFile name: `" + files[i] + ".md`\nFolder: `" + root_ +
        "/notes`\n\nApply the workflow above to this single file. Use `read_file` to load its contents when "
        "needed. Do NOT iterate over other files \u2014 the batch dispatcher already runs this workflow once "
        "per file.\n";
    const auto prompt = session.get<std::string>(3);
    // Must stop the test when it fails: the subtraction on the next line is unsigned and would
    // wrap to a huge position for a prompt shorter than the addendum.
    ASSERT_GT(prompt.size(), addendum.size());
    EXPECT_EQ(prompt.substr(prompt.size() - addendum.size()), addendum);
    EXPECT_NE(prompt.find(std::string("Tidy ") + files[i] + ".md"), std::string::npos)
        << "the file in the steps";
    // The input is a file, so the session names no input rows.
    EXPECT_TRUE(session.is_null(4));

    // The staged write, approved through the review route, is journaled under this file's run.
    const auto staged =
        pool()
            .exec("SELECT change_id FROM pending_filesystem_changes WHERE source_id = $1 AND path = $2",
                  {pg::uuid(session_id), pg::text(path)})
            .maybe_one();
    ASSERT_TRUE(staged) << "the file's agent staged no write of its file";
    const auto change = staged->get<Uuid>(0);
    // The body is pasted together without escaping, so root_ must not contain a quote or a
    // backslash. The write roots are sent again with the approval.
    auto answer = zarvo_test::http_request(
        "POST", backend->url("/api/filesystem/pending-changes/" + change.str() + "/approve"),
        {{"Content-Type", "application/json"}}, R"({"fs_write_roots":[")" + root_ + "\"]}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Markdown gains its authorship front matter on the way.
    const auto written = zarvo_test::read_file(path);
    // Only the end of the file is compared, because the text put in front of it isn't fixed here.
    // The leading newline shows that the agent's content starts on its own line.
    EXPECT_TRUE(written.ends_with(std::string("\n# ") + files[i] + " tidied\n")) << written;
    // Counting one entry per run, in each pass of the loop, rules out that the three writes were
    // gathered under a single run.
    EXPECT_EQ(count("SELECT count(*) FROM workflow_change_journal WHERE workflow_run_id = $1", run_id), 1);
  }
}

TEST_F(FileBatches, AWorkflowsToolListBoundsWhatTheModelIsOffered) {
  write("notes/a.md", "# a");
  // A plain text answer with no tool call ends the agent's turn, hence the single request expected
  // below.
  server_.set_fallback(text_answer("ok"));
  auto rx = runs::run_file_batch(batch(workflow(std::vector<std::string>{"read_file"})));
  auto events = drain(rx);
  ASSERT_EQ(server_.requests().size(), 1u);
  auto offered = zarvo_turn_test::offered_tools(server_, 0);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "read_file"), offered.end());
  // One name that is merely missing could be chance; these cover writing, entity data, searching
  // and commands, none of which the list names.
  for (const char* absent : {"write_file", "list_entity_types", "grep", "execute_command"})
    EXPECT_EQ(std::find(offered.begin(), offered.end(), absent), offered.end()) << absent;
  // The session keeps the list too.
  const auto session_id = id_in(events[1], "session_id");
  EXPECT_EQ(
      pool()
          .exec("SELECT enabled_tools FROM agent_sessions WHERE session_id = $1", {pg::uuid(session_id)})
          .one()
          .get<std::vector<std::string>>(0),
      std::vector<std::string>{"read_file"});
}

TEST_F(FileBatches, SelectionsAndLimitsChooseTheFiles) {
  for (const char* name : {"a", "b", "c", "d"}) write(std::string("notes/") + name + ".md", "x");
  // Loaded before the loop, because batch() copies the pointer and the cases below enqueue through
  // it.
  gate_ = gate::ProcessGate::load(shared_pool());
  server_.set_fallback(text_answer("ok"));
  // An absent selection means that the whole folder is considered, while an empty one means no
  // file at all; the cases depend on this difference.
  struct Case {
    std::string what;
    std::optional<std::vector<std::string>> selected;
    std::optional<std::uint32_t> limit;
    std::vector<std::string> files;  // relative paths that ran
  };
  // A selection matches full paths only, so neither `notes/a.md` nor `a.md` picks a file. With
  // exact paths both files run although the limit is 1, and in name order although c is listed
  // first. Without a selection, a limit of 2 keeps the first two of the four names.
  const Case cases[] = {
      {"an empty selection", std::vector<std::string>{}, std::nullopt, {}},
      {"a relative location", std::vector<std::string>{"notes/a.md", "a.md"}, std::nullopt, {}},
      {"exact locations",
       std::vector<std::string>{root_ + "/notes/c.md", root_ + "/notes/a.md"},
       1,
       {"a.md", "c.md"}},
      {"the limit", std::nullopt, 2, {"a.md", "b.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A queued process: an empty batch never waits for it, and ends it done without starting it.
    const auto process = gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "batch",
                                        std::nullopt, std::nullopt);
    auto b = batch(workflow());
    b.selected_files = c.selected;
    b.limit = c.limit;
    // Only the empty cases carry the queued process; a nil id makes the others run without one, so
    // they don't wait in the gate.
    b.process_id = c.files.empty() ? process : Uuid();
    auto rx = runs::run_file_batch(std::move(b));
    auto events = drain(rx);
    std::vector<std::string> ran;
    // Start events arrive in the order in which the files were dispatched, so this checks the
    // order as well as the choice.
    for (const auto& e : events)
      if (e.name == "file_batch_file_start")
        ran.push_back(bj::value_to<std::string>(e.data.at("file_relative_path")));
    EXPECT_EQ(ran, c.files);
    const auto batch_id = id_in(events[0], "batch_id");
    auto row = batch_row(batch_id);
    EXPECT_EQ(row.get<std::string>(0), "completed");
    EXPECT_EQ(row.get<std::int32_t>(1), static_cast<std::int32_t>(c.files.size()));
    EXPECT_TRUE(row.get<bool>(4));
    if (c.files.empty()) {
      ASSERT_EQ(names(events), (std::vector<std::string>{"file_batch_start", "file_batch_done"}));
      // The duration can be compared exactly because an empty batch reports zero and not a
      // measured time.
      EXPECT_EQ(events[1].data, (bj::object{{"batch_id", batch_id.str()},
                                            {"completed_count", 0},
                                            {"duration_ms", 0},
                                            {"failed_count", 0},
                                            {"status", "completed"},
                                            {"total_count", 0}}));
      const auto ended = pool()
                             .exec(
                                 "SELECT status, started_at IS NULL, stopped_at IS NOT NULL FROM processes "
                                 "WHERE process_id = $1",
                                 {pg::uuid(process)})
                             .one();
      EXPECT_EQ(ended.get<std::string>(0), "done");
      EXPECT_TRUE(ended.get<bool>(1));
      EXPECT_TRUE(ended.get<bool>(2));
      // The batch keeps its link to the process even though that process never started.
      EXPECT_EQ(row.get<Uuid>(5), process);
    }
  }
}

TEST_F(FileBatches, ABoundOfThreeNeverLetsAFourthFileAskAndCountsOnlyAfterTheLastDispatch) {
  const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const auto& l : letters) write("notes/" + l + ".md", "x");
  // Every file's request waits until the test lets it go.
  for (const auto& l : letters) keeper_.hold("notes/" + l + ".md`");
  server_.set_responder([this](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    keeper_.wait(r.body);
    return text_answer("ok");
  });
  auto b = batch(workflow());
  b.concurrency = {wf::ConcurrencyMode::Kind::ParallelBounded, 3};
  auto rx = runs::run_file_batch(std::move(b));
  // Draining blocks until the batch ends, and the batch can't end while the files are held, so it
  // runs on its own thread and leaves this one free to release them.
  auto events = std::async(std::launch::async, [&rx] { return drain(rx); });
  ASSERT_TRUE(server_.wait_for_requests(3, std::chrono::seconds(60)));
  // Gives a wrongly started fourth file time to show up before the requests are counted. Reaching
  // three says nothing about a limit by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_.requests().size(), 3u) << "a fourth file started while three ran";
  // The id is read from the database because the events are being consumed by the other thread.
  const auto batch_id =
      pool()
          .exec("SELECT batch_id FROM workflow_run_batches WHERE user_id = $1", {pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  // One file ends: its slot goes to the fourth, and the batch still counts nothing.
  keeper_.release("notes/a.md`");
  // The fourth request is the signal that a slot was passed on, so by now the run of the released
  // file must already be stored as completed and can be read without polling.
  ASSERT_TRUE(server_.wait_for_requests(4, std::chrono::seconds(60)));
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE batch_id = $1 AND status = 'completed'",
                  batch_id),
            1);
  auto row = batch_row(batch_id);
  // One run has completed, yet six of the ten files are still undispatched, so both batch counters
  // must stay at zero.
  EXPECT_EQ(row.get<std::int32_t>(2), 0);
  EXPECT_EQ(row.get<std::int32_t>(3), 0);
  keeper_.release_all();
  auto all = events.get();
  EXPECT_EQ(all.back().data.at("completed_count"), 10);
  // Covers the whole batch, where the earlier check covered only its beginning: at no time were
  // more than three replies in progress.
  EXPECT_EQ(server_.peak_concurrent_replies(), 3);
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(FileBatches, ACancelBeforeTheFirstFileStartsNoFile) {
  for (const char* name : {"a", "b", "c"}) write(std::string("notes/") + name + ".md", "x");
  gate_ = gate::ProcessGate::load(shared_pool());
  // With a single slot, one acquired process is enough to make the next one wait.
  gate_->set_limit(1);
  // Another process holds the only slot, so the batch waits in the gate.
  const auto other = gate_->enqueue(pool(), user_, gate::ProcessKind::Conversation, std::nullopt, "other",
                                    std::nullopt, std::nullopt);
  // Kept in an optional so that the slot can be given back at a chosen point by resetting it.
  auto held = std::make_optional(gate_->acquire(pool(), other));
  const auto process = gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "batch",
                                      std::nullopt, std::nullopt);
  auto b = batch(workflow());
  b.process_id = process;
  // With a gate the call doesn't return until the wait for the slot is over, so it needs its own
  // thread. The lambda refers to `b`, which has to live until the future is collected.
  auto started = std::async(std::launch::async, [&] { return runs::run_file_batch(std::move(b)); });
  Uuid batch_id;
  // The batch row appears while the batch is still waiting, so it is polled for at most 2000 * 10
  // ms, about 20 seconds; the id stays nil if it never comes.
  for (int i = 0; i < 2000 && batch_id.is_nil(); ++i) {
    if (auto r = pool()
                     .exec("SELECT batch_id FROM workflow_run_batches WHERE user_id = $1", {pg::uuid(user_)})
                     .maybe_one())
      batch_id = r->get<Uuid>(0);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(batch_id.is_nil());
  // The row is changed directly, without touching an abort handle, so the batch has to notice the
  // status by itself once it gets the slot.
  pool().exec(
      "UPDATE workflow_run_batches SET status = 'cancelling' WHERE batch_id = $1 AND status = 'running'",
      {pg::uuid(batch_id)});
  // The slot is freed only after the row is marked. In the other order the batch could start its
  // first file before the cancel is visible.
  held.reset();
  auto rx = started.get();
  auto events = drain(rx);
  ASSERT_EQ(names(events), (std::vector<std::string>{"file_batch_start", "file_batch_done"}));
  EXPECT_EQ(events[1].data.at("status"), "cancelled");
  // The total still tells how many files were chosen, though none was started and both counters
  // are zero.
  EXPECT_EQ(events[1].data.at("total_count"), 3);
  EXPECT_EQ(events[1].data.at("completed_count"), 0);
  EXPECT_EQ(events[1].data.at("failed_count"), 0);
  EXPECT_EQ(batch_row(batch_id).get<std::string>(0), "cancelled");
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE batch_id = $1", batch_id), 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileBatches, ACancelReachesTheBatchQueuedForTheGateAndOneWaitingForASlot) {
  namespace control = zarvo_backend::services::workflow_run_control_service;
  for (const char* name : {"a", "b", "c"}) write(std::string("notes/") + name + ".md", "x");
  // Waits for the row and for the abort handle, since the cancel works through the handle and a
  // row alone isn't enough. It looks up by workflow because this test creates two batches for one
  // user. After about 10 seconds it returns whatever it has, so callers must check the result.
  auto batch_of = [&](const wf::UnifiedWorkflow& w) {
    Uuid id;
    for (int i = 0; i < 2000 && (id.is_nil() || !handles_->contains(id)); ++i) {
      if (auto r = pool()
                       .exec("SELECT batch_id FROM workflow_run_batches WHERE workflow_id = $1",
                             {pg::uuid(w.workflow_id)})
                       .maybe_one())
        id = r->get<Uuid>(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return id;
  };

  // Queued behind a workload that keeps the only slot: the cancel alone ends the wait.
  gate_ = gate::ProcessGate::load(shared_pool());
  gate_->set_limit(1);
  const auto other = gate_->enqueue(pool(), user_, gate::ProcessKind::Conversation, std::nullopt, "other",
                                    std::nullopt, std::nullopt);
  auto held = std::make_optional(gate_->acquire(pool(), other));
  const auto process = gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "batch",
                                      std::nullopt, std::nullopt);
  const auto queued_workflow = workflow();
  auto b = batch(queued_workflow);
  b.process_id = process;
  auto started = std::async(std::launch::async, [&] { return runs::run_file_batch(std::move(b)); });
  const auto queued_id = batch_of(queued_workflow);
  ASSERT_TRUE(handles_->contains(queued_id));
  control::cancel_workflow_batch(pool(), *handles_, user_, queued_id);
  // The other workload still owns the slot at this point, so the call can only have returned
  // because of the cancel.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto rx = started.get();
  auto events = drain(rx);
  ASSERT_EQ(names(events), (std::vector<std::string>{"file_batch_start", "file_batch_done"}));
  EXPECT_EQ(events[1].data.at("status"), "cancelled");
  EXPECT_EQ(batch_row(queued_id).get<std::string>(0), "cancelled");
  // The batch ends as cancelled, but its process, which never got the slot, is recorded as failed.
  EXPECT_EQ(pool()
                .exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(process)})
                .one()
                .get<std::string>(0),
            "failed");
  EXPECT_FALSE(handles_->contains(queued_id));
  EXPECT_TRUE(server_.requests().empty());
  // Given back only after the checks, so that the freed slot can't be what ended the wait.
  held.reset();

  // One file at a time: the first file's model call is held, the second waits for the slot when
  // the cancel comes; once the first ends, no other file starts.
  keeper_.hold("notes/a.md`");
  server_.set_responder([this](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    keeper_.wait(r.body);
    return text_answer("ok");
  });
  // Drops the gate for the second half. This must come before batch(), which would otherwise copy
  // it into the new run.
  gate_.reset();
  const auto bounded_workflow = workflow();
  auto bounded = batch(bounded_workflow);
  // A bound of one uses the slot logic of the parallel mode while still allowing only one file at
  // a time, so the second file has to wait for a slot.
  bounded.concurrency = {wf::ConcurrencyMode::Kind::ParallelBounded, 1};
  auto bounded_rx = runs::run_file_batch(std::move(bounded));
  auto bounded_events = std::async(std::launch::async, [&bounded_rx] { return drain(bounded_rx); });
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(60)));
  const auto bounded_id = batch_of(bounded_workflow);
  // The cancel comes before the release. Reversed, the first file could end and pass its slot to
  // the second before the cancel is seen.
  control::cancel_workflow_batch(pool(), *handles_, user_, bounded_id);
  keeper_.release_all();
  ASSERT_EQ(bounded_events.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto all = bounded_events.get();
  EXPECT_EQ(all.back().data.at("status"), "cancelled");
  // A file that never got its slot leaves no run row, so the first file's row is the only one.
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE batch_id = $1", bounded_id), 1);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body.find("notes/b.md"), std::string::npos);
  EXPECT_EQ(batch_row(bounded_id).get<std::string>(0), "cancelled");
}

TEST_F(FileBatches, AFileRunCancelledWhileItsSessionIsPreparedRunsNoAgent) {
  write("notes/a.md", "x");
  server_.set_fallback(text_answer("Tidied."));
  auto w = workflow();
  // The sessions' table is held, so the file's run waits in its preparation with its row written.
  auto hold = pool().begin();
  // This lock mode conflicts with inserts but not with reads, so the session can't be written
  // while other queries on the table still work.
  hold.exec("LOCK TABLE agent_sessions IN SHARE MODE");
  // Without a gate the call returns while the files are prepared and run in the background, so
  // this thread can go on although the file is stuck on the lock.
  auto rx = runs::run_file_batch(batch(w));
  // Returns once a statement is blocked on a lock, which places the file between its written run
  // row and its missing session.
  zarvo_test::wait_for_lock_waits(url());
  const auto run_id = pool()
                          .exec(
                              "SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1 AND batch_id "
                              "IS NOT NULL",
                              {pg::uuid(w.workflow_id)})
                          .one()
                          .get<Uuid>(0);
  // Cancelled while the lock is still held, so the request is in place before the preparation can
  // continue. The commit that follows changes no data and just frees the table.
  zarvo_backend::services::workflow_run_control_service::cancel_run(pool(), *handles_, user_, run_id);
  hold.commit();
  auto events = drain(rx);

  ASSERT_EQ(names(events), (std::vector<std::string>{"file_batch_start", "file_batch_file_start",
                                                     "file_batch_file_done", "file_batch_done"}));
  // The event has no separate status for this: it reports an error, while the run row below says
  // cancelled.
  EXPECT_EQ(events[2].data.at("status"), "error");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(pool()
                .exec("SELECT status::text FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
                .one()
                .get<std::string>(0),
            "cancelled");
  // Both the run's and the session's handles must be gone, even though the agent never ran.
  EXPECT_FALSE(handles_->contains(run_id));
  EXPECT_FALSE(handles_->contains(id_in(events[1], "session_id")));
}

TEST_F(FileBatches, ABatchAnEarlierProcessLeftUnfinishedIsClosedAtStartUp) {
  const auto w = workflow();
  // Each case gives a stored status, whether the batch had already finished, and the status
  // expected after the sweep.
  struct Case {
    std::string status;
    bool finished_before;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"running", false, "cancelled"},
      {"cancelling", false, "cancelled"},
      {"completed", true, "completed"},
      {"cancelled", true, "cancelled"},
  };
  // Keeps the stored finish time next to the id, so that the finished batches can be compared with
  // their exact earlier value; it is empty for the unfinished ones.
  std::vector<std::pair<Uuid, std::optional<platform::Timestamp>>> batches;
  for (const auto& c : cases) {
    // The CASE has no ELSE and so yields null for unfinished batches. A finish time an hour back
    // would differ visibly from one the sweep wrote anew. The counters, 1 completed and 1 failed
    // of 3, describe a batch broken off midway.
    const auto row =
        pool()
            .exec(
                "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, total_count, "
                "completed_count, failed_count, status, finished_at) VALUES ($1, $2, 'files', 3, "
                "1, 1, $3, CASE WHEN $4 THEN now() - interval '1 hour' END) "
                "RETURNING batch_id, finished_at",
                {pg::uuid(w.workflow_id), pg::uuid(user_), pg::text(c.status),
                 pg::boolean(c.finished_before)})
            .one();
    batches.emplace_back(row.get<Uuid>(0), row.get<std::optional<platform::Timestamp>>(1));
  }
  runs::sweep_orphan_runs(pool());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    const auto row = batch_row(batches[i].first);
    EXPECT_EQ(row.get<std::string>(0), cases[i].expected);
    // Closing a batch leaves its counters as they were: the third file is not counted as failed.
    EXPECT_EQ(row.get<std::int32_t>(2), 1);
    EXPECT_EQ(row.get<std::int32_t>(3), 1);
    EXPECT_TRUE(row.get<bool>(4));
    // A batch that had already finished must keep its original time and not get that of the sweep.
    if (cases[i].finished_before) {
      EXPECT_EQ(pool()
                    .exec("SELECT finished_at FROM workflow_run_batches WHERE batch_id = $1",
                          {pg::uuid(batches[i].first)})
                    .one()
                    .get<std::optional<platform::Timestamp>>(0),
                batches[i].second);
    }
  }
}

TEST_F(FileBatches, AStoppedQueuedProcessEndsTheBatchBeforeAnyFile) {
  write("notes/a.md", "x");
  gate_ = gate::ProcessGate::load(shared_pool());
  const auto process = gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "batch",
                                      std::nullopt, std::nullopt);
  // The process is ended before the batch even asks for its slot, so the gate has to find the
  // stored status and can't rely on a notification to a waiter.
  pool().exec("UPDATE processes SET status = 'failed', error = 'Stopped by user' WHERE process_id = $1",
              {pg::uuid(process)});
  auto b = batch(workflow());
  b.process_id = process;
  // Stays empty when nothing is thrown, and then the comparison with the expected message fails.
  std::string error;
  try {
    (void)runs::run_file_batch(std::move(b));
  } catch (const AppError& e) {
    error = e.text();
  }
  EXPECT_EQ(error, "Process " + process.str() + " left queue before acquire (status=failed)");
  // The call throws and returns no events, so the batch is found by its user. Its row was written
  // before the gate was asked, which is why it must still be closed.
  auto row =
      pool()
          .exec(
              "SELECT batch_id, status, finished_at IS NOT NULL FROM workflow_run_batches WHERE user_id = $1",
              {pg::uuid(user_)})
          .one();
  EXPECT_EQ(row.get<std::string>(1), "cancelled");
  EXPECT_TRUE(row.get<bool>(2));
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE batch_id = $1", row.get<Uuid>(0)), 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileBatches, APreparationThatFailsAfterTheSessionFailsOnlyThatFile) {
  write("notes/a.md", "x");
  auto w = workflow();
  // The loop limits are read after the session exists; without their table that read fails.
  pool().exec("ALTER TABLE user_loop_limits RENAME TO user_loop_limits_away");
  // Declared outside the try block and left empty if the run throws, so that the check after the
  // table is restored reports the failure.
  std::vector<Event> events;
  try {
    auto rx = runs::run_file_batch(batch(w));
    events = drain(rx);
  } catch (...) {
  }
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
  // table would keep its other name.
  pool().exec("ALTER TABLE user_loop_limits_away RENAME TO user_loop_limits");
  // No start event is sent for a file whose preparation fails; its end event is the first to carry
  // the run id.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"file_batch_start", "file_batch_file_done", "file_batch_done"}));
  const auto run_id = id_in(events[1], "run_id");
  EXPECT_EQ(events[1].data.at("status"), "error");
  const auto message = bj::value_to<std::string>(events[1].data.at("error_message"));
  // The message must name the missing table, which shows that the failure came from the intended
  // read and not from an earlier step.
  EXPECT_NE(message.find("user_loop_limits"), std::string::npos) << message;
  auto run =
      pool()
          .exec(
              "SELECT status::text, error_message, session_ids FROM unified_workflow_runs WHERE run_id = $1",
              {pg::uuid(run_id)})
          .one();
  EXPECT_EQ(run.get<std::string>(0), "failed");
  EXPECT_EQ(run.get<std::string>(1), message);
  // The run doesn't list the session, so the count that follows finds it by its link back to the
  // run.
  EXPECT_TRUE(run.get<std::vector<Uuid>>(2).empty());
  EXPECT_EQ(count("SELECT count(*) FROM agent_sessions WHERE entry_point_id = $1", run_id), 1)
      << "the session stays";
  EXPECT_EQ(events[2].data.at("failed_count"), 1);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileBatches, AFileWhoseAgentFailsEndsItsRunFailedAndTheOthersGoOn) {
  for (const char* name : {"a", "b"}) write(std::string("notes/") + name + ".md", "x");
  // Only the first file's request gets the broken ending: some text, then a finish reason that is
  // neither a normal stop nor a tool call. The second file gets a plain answer.
  server_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.body.find("notes/a.md`") != std::string::npos)
      return Reply::sse(
          {sse::text("half"), sse::finish("content_filter"), sse::usage(5, 2), std::string(sse::kDone)});
    return text_answer("ok");
  });
  auto rx = runs::run_file_batch(batch(workflow()));
  auto events = drain(rx);
  // Two files give 1 + 2 * 2 + 1 = 6 events. The count is asserted first because the lines below
  // index into them.
  ASSERT_EQ(events.size(), 6u);
  // The 2 output tokens come from the scripted usage(5, 2), and iteration 1 is the agent's first
  // and only request for this file.
  const std::string error =
      "LLM iteration 1 ended with an unrecognized finish_reason (often `content_filter`, a provider-side "
      "policy "
      "block, or an error chunk). Output: 2 tokens.";
  EXPECT_EQ(events[2].data.at("status"), "error");
  EXPECT_EQ(events[2].data.at("error_message"), bj::value(error));
  EXPECT_EQ(events[4].data.at("status"), "ok");
  const auto failed_run = id_in(events[2], "run_id");
  auto run = pool()
                 .exec("SELECT status::text, error_message FROM unified_workflow_runs WHERE run_id = $1",
                       {pg::uuid(failed_run)})
                 .one();
  EXPECT_EQ(run.get<std::string>(0), "failed");
  EXPECT_EQ(run.get<std::string>(1), error);
  EXPECT_EQ(events[5].data.at("completed_count"), 1);
  EXPECT_EQ(events[5].data.at("failed_count"), 1);
  // The batch's status tells that it ran to its end, not that each file succeeded; failures show
  // only in the counter.
  EXPECT_EQ(events[5].data.at("status"), "completed");
}

TEST_F(FileBatches, AClientThatGoesAwayDoesNotStopTheFiles) {
  for (const char* name : {"a", "b"}) write(std::string("notes/") + name + ".md", "x");
  // The delayed reply keeps the files busy long enough for the receiver to be dropped while work
  // is still going on.
  server_.set_fallback(text_answer("ok").pause_head(std::chrono::milliseconds(100)));
  auto w = workflow();
  { auto rx = runs::run_file_batch(batch(w)); }
  std::string status;
  // No events are left to wait for, so the row is polled, for 3000 * 10 ms or about 30 seconds at
  // most. It can be read at once because it exists by the time the call returns.
  for (int i = 0; i < 3000 && status != "completed"; ++i) {
    status =
        pool()
            .exec("SELECT status FROM workflow_run_batches WHERE workflow_id = $1", {pg::uuid(w.workflow_id)})
            .one()
            .get<std::string>(0);
    if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "completed");
  EXPECT_EQ(pool()
                .exec("SELECT completed_count FROM workflow_run_batches WHERE workflow_id = $1",
                      {pg::uuid(w.workflow_id)})
                .one()
                .get<std::int32_t>(0),
            2);
  // One request per file shows that both agents really ran after the receiver was gone, and that
  // neither was started twice.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
