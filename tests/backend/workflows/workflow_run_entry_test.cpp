// The entry of every workflow run, against the real database and a scripted OpenAI-compatible
// service on 127.0.0.1: the run's effective settings (spend caps, concurrency by precedence,
// approval), and the dispatch of each (mode, input) to its run or to its refusal, which leaves no
// run behind.
#include "automation/workflows/workflow_run_entry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abort_handles.hpp"
#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
namespace streams = zarvo_backend::services::workflow_run_streams;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_test::error_of;
using zarvo_test::Reply;

// Requests are written as JSON text in the cases and parsed into the request type here, so a
// member left out of the text is left out of the request too.
wf::RunUnifiedWorkflowRequest request_of(std::string_view text) {
  return platform::json::parse<wf::RunUnifiedWorkflowRequest>(text);
}

// One unified_workflows row and whether it gets a step. An empty optional is stored as SQL NULL,
// which differs from an empty value. The cases fill it with designated initializers, so they must
// name members in the order declared here.
struct WorkflowSpec {
  std::string mode = "agent";
  std::optional<std::string> config;
  std::optional<std::string> default_concurrency;
  // Folder cases have to add "files"; with this default a folder input is refused.
  std::vector<std::string> accepted_input_kinds = {"rows"};
  // Stored as allowed_fs_roots. NULL leaves the choice to the request, while an empty array counts
  // as set and wins over the request's roots.
  std::optional<std::vector<std::string>> read_roots;
  // JSON text that is combined with the request's scope: {"limit":1} here and a folder_path in the
  // request give one file out of the folder's two.
  std::optional<std::string> default_file_scope;
  bool with_steps = true;
};

// The fixture gives every test a new user, two entity types, a folder with two files and its own
// handles. Rows stay in the database between cases, so counts are taken per user and compared with
// an earlier count.
class RunEntry : public zarvo_test::DatabaseSuite {
 protected:
  // This static function hides the base's, and GoogleTest calls only this one, so the base setup
  // has to be called by name, and before pool() is used.
  static void SetUpTestSuite() {
    zarvo_test::DatabaseSuite::SetUpTestSuite();
    // The table refuses other modes; a value written before that rule, or by hand, still reaches
    // the entry, which refuses it by name.
    pool().exec("ALTER TABLE unified_workflows DROP CONSTRAINT unified_workflows_execution_mode_check");
  }

  // The order matters: the user's row goes in before the entity types that carry its id, and the
  // workflows made later refer to both.
  void SetUp() override {
    // No test here scripts another reply, so a model call gets this stream: one text, a "stop"
    // finish with no tool call, the usage and the end marker.
    server_.set_fallback(
        Reply::sse({sse::text("Done."), sse::finish("stop"), sse::usage(20, 3), std::string(sse::kDone)}));
    handles_.pool = shared_pool();
    // The base URL is the local server's, so model calls made through these handles stay on this
    // machine.
    handles_.provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    handles_.registry = std::make_shared<streams::WorkflowRunRegistry>();
    handles_.abort_handles = std::make_shared<zarvo_backend::AbortHandles>();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // The type that workflow() declares as the workflow's only input type.
    tasks_ = zarvo_entity_test::create_shared_type(
        pool(), user_, R"([{"name":"title","field_type":"text","required":false}])", "Tasks");
    // No workflow here declares this type. A row of it sent in the request is still counted, which
    // the case over both types shows.
    notes_ = zarvo_entity_test::create_shared_type(
        pool(), user_, R"([{"name":"title","field_type":"text","required":false}])", "Notes");
    // The random id in the name keeps runs of the suite that overlap from sharing or deleting each
    // other's folder.
    folder_ = fs::temp_directory_path() / ("run-entry-" + Uuid::v4().str());
    fs::create_directories(folder_);
    // Each stream is a temporary that is destroyed at the end of its statement, so the file is
    // flushed and closed before a run can read it. Two files give the total_count of 2 expected
    // below.
    std::ofstream(folder_ / "a.md") << "# a\n";
    std::ofstream(folder_ / "b.md") << "# b\n";
  }
  // GoogleTest calls this after a failed assertion as well, so the folder does not outlive its
  // test.
  void TearDown() override { fs::remove_all(folder_); }

  // Writes a new workflow on every call and returns its id. require_approval is stored as false,
  // so a true in the settled result can only come from the request.
  Uuid workflow(const WorkflowSpec& spec = {}) {
    const auto id =
        pool()
            .exec(
                "INSERT INTO unified_workflows (user_id, name, execution_mode, input_entity_type_ids, "
                "config, "
                "default_concurrency, accepted_input_kinds, allowed_fs_roots, default_file_scope, "
                "require_approval) VALUES ($1, 'Entry', $2, $3, $4, $5, $6, $7, $8, false) RETURNING "
                "workflow_id",
                {pg::uuid(user_), pg::text(spec.mode), pg::jsonb("[\"" + tasks_.str() + "\"]"),
                 spec.config ? pg::jsonb(*spec.config) : pg::null(pg::oid::kJsonb),
                 spec.default_concurrency ? pg::jsonb(*spec.default_concurrency) : pg::null(pg::oid::kJsonb),
                 pg::text_array(spec.accepted_input_kinds),
                 spec.read_roots ? pg::text_array(*spec.read_roots) : pg::null(1009),
                 spec.default_file_scope ? pg::jsonb(*spec.default_file_scope) : pg::null(pg::oid::kJsonb)})
            .one()
            .get<Uuid>(0);
    // One prompt step is enough for a run to start; without it the entry refuses with "Workflow
    // has no steps".
    if (spec.with_steps)
      pool().exec(
          "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
          "'user_prompt', 'Look at it')",
          {pg::uuid(id)});
    return id;
  }

  // Adds up runs and batches, because a started run may show in either table and a refusal must
  // leave both as they were. The number grows over a test, so callers compare it with one taken
  // before.
  std::int64_t runs_written() {
    return pool()
        .exec(
            "SELECT (SELECT count(*) FROM unified_workflow_runs WHERE user_id = $1) + (SELECT count(*) FROM "
            "workflow_run_batches WHERE user_id = $1)",
            {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }

  // The run's events, or the refusal's text.
  struct Started {
    // Event name and parsed data, in the order received; the data is a JSON null for a frame that
    // carried none.
    std::vector<std::pair<std::string, bj::value>> events;
    // Set only when an AppError was caught, which is how callers tell a refusal from a run.
    std::optional<std::string> refused;
  };
  // Reads the stream to its end before returning, so what the run wrote can be counted afterwards.
  // An exception other than AppError is not caught and fails the test.
  Started start(const Uuid& workflow_id, std::string_view request) {
    Started out;
    try {
      auto events = runs::run_workflow(handles_, user_, workflow_id, Uuid{}, request_of(request));
      // Empty data becomes a null value without being parsed, since bj::parse throws on an empty
      // text.
      while (auto frame = events.receive())
        out.events.emplace_back(std::string(frame->event),
                                frame->data.empty() ? bj::value() : bj::parse(frame->data));
    } catch (const AppError& e) {
      // A non-fatal check, so the text is still kept and the caller can compare it even when the
      // kind is wrong.
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.text();
      out.refused = e.text();
    }
    return out;
  }

  Uuid user_ = Uuid::v4();
  Uuid tasks_, notes_;
  fs::path folder_;
  // Declared before handles_ and so destroyed after it: the fixture lets go of its provider before
  // the server it points to is gone.
  zarvo_test::FakeLlmServer server_;
  runs::WorkflowRunHandles handles_;
};

// The request's caps are written into the config of the loaded workflow. A missing config becomes
// an object, an array is left alone, and an object keeps its other members while the request's
// value replaces its own: max_total_tokens 3 with a request of 9 gives 9.
TEST_F(RunEntry, SpendCapsAreFoldedIntoTheLoadedConfigOnly) {
  struct Case {
    std::optional<std::string> config;
    std::string request;
    // Empty means that the config must stay absent, not turn into an empty object.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"max_cost_micro_usd":2500})", R"({"max_cost_micro_usd":2500})"},
      {R"([1,2])", R"({"max_total_tokens":9})", "[1,2]"},
      {R"({"mode":"x","max_total_tokens":3})", R"({"max_total_tokens":9,"max_input_tokens":4})",
       R"({"max_input_tokens":4,"max_total_tokens":9,"mode":"x"})"},
      {std::nullopt, "{}", std::nullopt},
      {R"({"mode":"x"})", "{}", R"({"mode":"x"})"},
  };
  // Each case has its own workflow. The closing query uses IS NOT DISTINCT FROM because a plain =
  // between two NULL configs would give NULL instead of true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto id = workflow({.config = c.config});
    const auto settings = runs::settle_run_settings(pool(), user_, id, request_of(c.request));
    if (!c.expected) {
      EXPECT_FALSE(settings.workflow.config.has_value());
      continue;
    }
    // Fatal, because the next line dereferences the config.
    ASSERT_TRUE(settings.workflow.config.has_value());
    // Compared as JSON values, so the order of the members does not matter.
    EXPECT_EQ(*settings.workflow.config, bj::parse(*c.expected));
    // The stored workflow keeps its own config.
    EXPECT_EQ(
        pool()
            .exec(
                "SELECT config IS NOT DISTINCT FROM $2::jsonb FROM unified_workflows WHERE workflow_id = $1",
                {pg::uuid(id), c.config ? pg::jsonb(*c.config) : pg::null(pg::oid::kJsonb)})
            .one()
            .get<bool>(0),
        true);
  }
}

// The order is request, then workflow, then the process_gate_settings row. Unreadable values
// differ by source: one on the workflow falls through to the settings, one in the settings ends
// the search with bounded 4.
TEST_F(RunEntry, ConcurrencyComesFromTheFirstSourceThatGivesOne) {
  using Kind = wf::ConcurrencyMode::Kind;
  struct Case {
    std::string name;
    std::optional<std::string> workflow_mode;
    std::string request;
    // Empty puts the column back to its DEFAULT, which settles as sequential.
    std::optional<std::string> stored_default;  // process_gate_settings.default_row_concurrency
    // The second member is the bound; it is 0 for the kinds that have none.
    wf::ConcurrencyMode expected;
  };
  const std::vector<Case> cases = {
      {"request beats workflow",
       R"({"kind":"sequential"})",
       R"({"concurrency":{"kind":"parallel_unbounded"}})",
       std::nullopt,
       {Kind::ParallelUnbounded, 0}},
      {"workflow beats settings",
       R"({"kind":"parallel_bounded","max":2})",
       "{}",
       R"({"kind":"parallel_unbounded"})",
       {Kind::ParallelBounded, 2}},
      {"nothing set: the column default", std::nullopt, "{}", std::nullopt, {Kind::Sequential, 0}},
      {"an unreadable workflow value is passed over",
       R"("fast")",
       "{}",
       R"({"kind":"parallel_unbounded"})",
       {Kind::ParallelUnbounded, 0}},
      {"an unreadable setting gives bounded 4",
       std::nullopt,
       "{}",
       R"({"kind":"warp"})",
       {Kind::ParallelBounded, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings row is shared by the cases, so each writes it, if only to reset it; otherwise
    // the value of the case before would decide the result.
    if (c.stored_default)
      pool().exec("UPDATE process_gate_settings SET default_row_concurrency = $1 WHERE id = 1",
                  {pg::jsonb(*c.stored_default)});
    else
      pool().exec("UPDATE process_gate_settings SET default_row_concurrency = DEFAULT WHERE id = 1");
    const auto id = workflow({.default_concurrency = c.workflow_mode});
    EXPECT_EQ(runs::settle_run_settings(pool(), user_, id, request_of(c.request)).concurrency, c.expected);
  }
  // The last case leaves an unreadable setting behind. The reset keeps it from the checks below
  // and from later tests on this database.
  pool().exec("UPDATE process_gate_settings SET default_row_concurrency = DEFAULT WHERE id = 1");

  // A bounded mode of 0 is refused from any source.
  const auto zero = workflow({.default_concurrency = R"({"kind":"parallel_bounded","max":0})"});
  // The stored value is readable but out of range, so it is refused rather than passed over like
  // the unreadable "fast".
  EXPECT_EQ(error_of([&] { runs::settle_run_settings(pool(), user_, zero, request_of("{}")); }).text(),
            "ParallelBounded.max must be >= 1");
  // This workflow has no mode of its own, so the 0 can only come from the request.
  EXPECT_EQ(error_of([&] {
              runs::settle_run_settings(pool(), user_, workflow(),
                                        request_of(R"({"concurrency":{"kind":"parallel_bounded","max":0}})"));
            }).text(),
            "ParallelBounded.max must be >= 1");
  // Approval: the request's choice over the workflow's.
  EXPECT_TRUE(runs::settle_run_settings(pool(), user_, workflow(), request_of(R"({"require_approval":true})"))
                  .require_approval);
  // With no choice in the request, the false that workflow() stored comes through.
  EXPECT_FALSE(runs::settle_run_settings(pool(), user_, workflow(), request_of("{}")).require_approval);
}

// A table of cases, each started on a new workflow. Where two refusals could apply, the expected
// text also fixes which check comes first.
TEST_F(RunEntry, EachModeAndInputReachesItsRunOrItsRefusal) {
  const Uuid task = zarvo_entity_test::insert_shared_row(pool(), tasks_, user_, R"({"title":"a"})");
  const Uuid note = zarvo_entity_test::insert_shared_row(pool(), notes_, user_, R"({"title":"b"})");
  // Pasted into JSON text below without escaping, so the path must hold no quote or backslash.
  const std::string folder = folder_.string();
  // The flat list is empty and the map names one row per type, so the expected total of 2 comes
  // from the map alone.
  const std::string rows_both = R"({"input":{"kind":"rows","input_row_ids":[],"input_rows":{")" +
                                tasks_.str() + R"(":[")" + task.str() + R"("],")" + notes_.str() + R"(":[")" +
                                note.str() + R"("]}}})";
  // Row ids without their type. An agent run counts the one row, while a chain runs over none and
  // goes straight to workflow_done.
  const std::string ids_only = R"({"input":{"kind":"rows","input_row_ids":[")" + task.str() + R"("]}})";
  // The only row of this type has the title "a", so the query for "zz" finds nothing. That is a
  // run with total_rows 0, not a refusal.
  const std::string no_match =
      R"({"input":{"kind":"row_query","queries":{")" + tasks_.str() +
      R"(":{"predicates":[{"field":"title","op":"eq","value":"zz"}],"sort":[{"field":"title","direction":"asc"}],"limit":5}}}})";
  // A member without its enclosing braces, to be joined into a request beside another input.
  const std::string tag =
      R"("tag_input":{"file_path":"n/a.md","line_number":3,"line_text":"x #t","tag":"t"})";
  // The folder is both the scope and the only root, so a refusal of this request comes from the
  // workflow's side.
  const std::string folder_input = R"({"input":{"kind":"folder","scope":{"folder_path":")" + folder +
                                   R"("}},"fs_roots":[")" + folder + R"("]})";
  const std::vector<std::string> files = {"rows", "files"};
  // Expected for mode "Agent" as well, which shows that a folder input is checked against the mode
  // before an unknown mode is reported.
  const std::string folder_message = "Folder-scoped runs require execution_mode = 'agent'";
  const std::string roots_message =
      "fs_roots is required for folder-scoped runs (set them on the desktop or as a per-workflow override)";

  struct Case {
    std::string name;
    WorkflowSpec workflow;
    std::string request;
    // The first event of the run and the member to check in it, or the refusal.
    std::string outcome;
    // Left empty for refusals and for runs where the event's name is check enough.
    std::optional<std::pair<std::string, bj::value>> member;
  };
  // In the case of unusable roots, one is relative, one is missing and one is a file. None of them
  // counts, so the message is the same as when no roots are given.
  const std::vector<Case> cases = {
      {"agent over the rows of both types",
       {},
       rows_both,
       "run_start",
       std::pair{"total_rows", bj::value(2)}},
      {"agent over the flat list", {}, ids_only, "run_start", std::pair{"total_rows", bj::value(1)}},
      {"agent without input", {}, "{}", "run_start", std::pair{"total_rows", bj::value(0)}},
      {"agent over a query matching nothing",
       {},
       no_match,
       "run_start",
       std::pair{"total_rows", bj::value(0)}},
      {"agent over a folder, the request's roots",
       {.accepted_input_kinds = files},
       folder_input,
       "file_batch_start",
       std::pair{"total_count", bj::value(2)}},
      {"the scope's limit caps the files",
       {.accepted_input_kinds = files, .default_file_scope = R"({"limit":1})"},
       folder_input,
       "file_batch_start",
       std::pair{"total_count", bj::value(1)}},
      {"chain with only a flat list runs over no rows",
       {.mode = "template_chain"},
       ids_only,
       "workflow_done",
       {}},
      {"chain without input", {.mode = "template_chain"}, "{}", "workflow_done", {}},
      {"tag run ignores its rows",
       {.mode = "tag_triggered"},
       R"({"input":{"kind":"rows"},)" + tag + "}",
       "tag_run_start",
       std::pair{"line_number", bj::value(3)}},
      {"tag run without tag_input",
       {.mode = "tag_triggered"},
       "{}",
       "tag_triggered workflow run requires `tag_input`",
       {}},
      {"capital Agent is unknown", {.mode = "Agent"}, "{}", "Unknown execution_mode: Agent", {}},
      {"unknown mode with rows", {.mode = "batch"}, ids_only, "Unknown execution_mode: batch", {}},
      {"folder on a chain",
       {.mode = "template_chain", .accepted_input_kinds = files},
       folder_input,
       folder_message,
       {}},
      {"folder on a tag run",
       {.mode = "tag_triggered", .accepted_input_kinds = files},
       folder_input,
       folder_message,
       {}},
      {"folder on an unknown mode",
       {.mode = "Agent", .accepted_input_kinds = files},
       folder_input,
       folder_message,
       {}},
      {"folder without a path",
       {.accepted_input_kinds = files},
       R"({"input":{"kind":"folder"},"fs_roots":["/"]})",
       "folder_path is required for folder-scoped runs (set it on the request or on the workflow's "
       "default_file_scope)",
       {}},
      {"folder on a workflow without files",
       {},
       folder_input,
       "Workflow does not declare 'files' in accepted_input_kinds",
       {}},
      {"the workflow's empty roots beat the request's",
       {.accepted_input_kinds = files, .read_roots = std::vector<std::string>{}},
       folder_input,
       roots_message,
       {}},
      {"request roots that are no existing absolute folders",
       {.accepted_input_kinds = files},
       R"({"input":{"kind":"folder","scope":{"folder_path":")" + folder +
           R"("}},"fs_roots":["relative/dir",")" + folder + R"(/missing",")" + folder + R"(/a.md"]})",
       roots_message,
       {}},
      {"no roots anywhere",
       {.accepted_input_kinds = files},
       R"({"input":{"kind":"folder","scope":{"folder_path":")" + folder + R"("}}})",
       roots_message,
       {}},
      {"a workflow without steps", {.with_steps = false}, "{}", "Workflow has no steps", {}},
      {"a bounded mode of 0",
       {.default_concurrency = R"({"kind":"parallel_bounded","max":0})"},
       "{}",
       "ParallelBounded.max must be >= 1",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because earlier cases have already written runs for the same user.
    const auto before = runs_written();
    const auto id = workflow(c.workflow);
    auto started = start(id, c.request);
    // No flag says which ending a case expects: a refusal where a run was expected fails here on
    // the text, and a run where a refusal was expected fails below on the event's name.
    if (started.refused) {
      EXPECT_EQ(*started.refused, c.outcome);
      EXPECT_EQ(runs_written(), before);
      continue;
    }
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(started.events.empty());
    EXPECT_EQ(started.events.front().first, c.outcome);
    if (c.member) {
      EXPECT_EQ(started.events.front().second.at(c.member->first), c.member->second);
    }
    // Only growth is checked, not an exact number, since the count covers two tables.
    EXPECT_GT(runs_written(), before);
  }
}

TEST_F(RunEntry, TheRunIsLoggedWithItsModeAndConcurrency) {
  // Created before the run starts, so that the line logged at the entry is captured.
  zarvo_test::LogCapture log;
  const auto id = workflow({.default_concurrency = R"({"kind":"parallel_bounded","max":3})"});
  auto started = start(id, "{}");
  // The refusal's text is dereferenced only when the assertion fails, and then it is present.
  ASSERT_FALSE(started.refused.has_value()) << *started.refused;
  EXPECT_TRUE(log.contains("running workflow workflow_id=" + id.str() +
                           " execution_mode=agent concurrency=ParallelBounded { max: 3 }"));
  // Another user's workflow is not found.
  const Uuid stranger = Uuid::v4();
  // The stranger is a real user, so the refusal turns on who owns the workflow and not on an
  // unknown user.
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  // Calls run_workflow directly, because start() runs as user_ and expects BadRequest.
  EXPECT_EQ(error_of([&] { runs::run_workflow(handles_, stranger, id, Uuid{}, request_of("{}")); }).kind(),
            AppError::Kind::NotFound);
}

}  // namespace
