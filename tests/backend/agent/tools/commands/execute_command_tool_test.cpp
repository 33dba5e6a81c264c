// "execute_command" through ToolRegistry::execute over real commands run by sh and the real
// database: the argument and folder refusals, the lines queued for approval with their rows,
// a run whose file changes are staged (and applied at once under auto-approve), the hint of
// exit code 127, and the project map rewritten after a run.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "agent/registry.hpp"
#include "agent/tools/commands/execute_command_tool.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace exec = zarvo_backend::agent::tools::execute_command;
using platform::Uuid;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

class ExecuteCommand : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    session_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
    root_ = fs::canonical(tmp_.path).string() + "/project";
    fs::create_directories(root_);
    registry_.register_tool(std::make_unique<exec::ExecuteCommandTool>());
  }
  ToolContext ctx() const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = session_;
    c.tool_use_id = "call_7";
    c.write_roots = {root_};
    c.read_roots = {root_};
    c.agent_shell = "sh";
    c.require_approval = true;
    return c;
  }
  ToolResult run(bj::object args, const ToolContext& c) const {
    if (!args.contains("working_dir")) args["working_dir"] = root_;
    return registry_.execute("execute_command", args, c);
  }
  ToolResult run(bj::object args) const { return run(std::move(args), ctx()); }
  static bj::object object_of(const ToolResult& r) {
    EXPECT_FALSE(r.is_error()) << r.content;
    return platform::json::parse_value(r.content).as_object();
  }
  std::int64_t approvals() const {
    return pool()
        .exec("SELECT count(*) FROM pending_command_approvals WHERE user_id = $1", {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }

  Uuid user_ = Uuid::v4();
  Uuid session_;
  zarvo_test::TempDir tmp_;
  std::string root_;
  ToolRegistry registry_;
};

TEST_F(ExecuteCommand, BadArgumentsAndFoldersOutsideTheRootsRunNothing) {
  const std::string outside = (tmp_.path / "outside").string();
  fs::create_directories(outside);
  struct Case {
    bj::object args;
    std::string answer;
    bool error_result;
  };
  const std::vector<Case> cases = {
      {{{"command", 3}}, "Invalid input: missing 'command'", true},
      {{{"command", std::string("printf x > marker\0; ls", 22)}},
       "Invalid input: 'command' holds a NUL byte",
       true},
      {{{"command", "touch marker"}, {"working_dir", nullptr}},
       "Invalid input: no 'working_dir' given and this conversation has no Primary Folder — set one in the "
       "Scope panel or pass an absolute working_dir inside the Write Allowlist.",
       true},
      {{{"command", "touch marker"}, {"working_dir", root_ + "/missing"}},
       "Invalid input: working_dir '" + root_ +
           "/missing' does not exist or is not accessible: No such file "
           "or directory (os error 2)",
       true},
      {{{"command", "touch marker"}, {"working_dir", outside}},
       "working_dir '" + outside +
           "' is outside the Write Allowlist. The user must add this directory to their write-allowed roots "
           "in "
           "Settings → LLM → File access.",
       true},
      {{{"command", "rm -rf build"}, {"working_dir", outside}},
       "working_dir '" + outside +
           "' is outside the Write Allowlist. The user must add this directory to their write-allowed roots "
           "in "
           "Settings → LLM → File access.",
       true},
  };
  auto c = ctx();
  c.write_roots = {};  // no Primary Folder either
  for (const auto& k : cases) {
    auto with_roots = ctx();
    auto r =
        run(k.args, k.args.contains("working_dir") && k.args.at("working_dir").is_null() ? c : with_roots);
    EXPECT_EQ(r.is_error(), k.error_result) << r.content;
    EXPECT_EQ(r.content, k.answer);
  }
  EXPECT_FALSE(fs::exists(fs::path(outside) / "marker"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "marker"));
  EXPECT_EQ(approvals(), 0);
}

TEST_F(ExecuteCommand, LinesThePolicyHoldsAreQueuedWithTheirRow) {
  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_, {});
  struct Case {
    std::string line;
    bool auto_approve;
    std::string binary;
    bool denylisted;
    bool opaque = false;
  };
  const std::vector<Case> cases = {
      {"rm -rf build", false, "rm", true},
      {"rm -rf build", true, "rm", true},
      {"npm test && rm -rf dist", false, "rm", true},
      {"my-script --x", false, "my-script", false},
      {"echo $(id)", true, "$(", false, true},
  };
  for (const auto& k : cases) {
    auto c = ctx();
    c.auto_approve = k.auto_approve;
    auto answer = object_of(run({{"command", k.line}, {"description", "why"}}, c));
    EXPECT_EQ(answer.at("status"), "pending_approval") << k.line;
    EXPECT_EQ(answer.at("binary"), k.binary.c_str()) << k.line;
    EXPECT_EQ(answer.at("denylisted"), k.denylisted) << k.line;
    EXPECT_EQ(
        answer.at("reason"),
        bj::value(k.denylisted ? "'" + k.binary + "' is on the command denylist and requires approval."
                  : k.opaque
                      ? "'" + k.binary + "' hides what the command runs, so the command waits for approval."
                      : "'" + k.binary +
                            "' is not in the command allowlist. The user can add it in Settings or "
                            "approve this one-time."))
        << k.line;
    EXPECT_EQ(answer.at("working_dir"), root_.c_str());
    auto row = pool()
                   .exec("SELECT * FROM pending_command_approvals WHERE approval_id = $1",
                         {pg::uuid(*Uuid::parse(std::string(answer.at("approval_id").as_string())))})
                   .one();
    EXPECT_EQ(row.get<std::string>("status"), "pending");
    EXPECT_EQ(row.get<std::string>("command"), k.line);
    EXPECT_EQ(row.get<std::optional<std::string>>("binary"), k.binary);
    EXPECT_EQ(row.get<std::optional<std::string>>("description"), "why");
    EXPECT_EQ(row.get<std::optional<Uuid>>("session_id"), session_);
    EXPECT_EQ(row.get<std::optional<std::string>>("triggering_tool_call_id"), "call_7");
    EXPECT_FALSE(row.get<bool>("allowlisted"));
  }
  EXPECT_EQ(approvals(), static_cast<std::int64_t>(cases.size()));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "dist"));
}

TEST_F(ExecuteCommand, ARunStagesItsFileChangesAndRewritesTheProjectMap) {
  zarvo_test::write_file(fs::path(root_) / ".qelmar" / "folder_structure.md", "stale map");
  zarvo_test::write_file(fs::path(root_) / "src" / "main.py", "def main():\n    pass\n");
  auto answer = object_of(run({{"command", "printf abcd > notes.txt && cat notes.txt"}}));
  EXPECT_EQ(answer.at("status"), "changes_detected");
  EXPECT_EQ(answer.at("exit_code"), 0);
  EXPECT_EQ(answer.at("stdout"), "abcd\n");
  EXPECT_EQ(answer.at("stderr"), "");
  EXPECT_FALSE(answer.contains("hint"));
  EXPECT_EQ(answer.at("changed_count"), 1);
  const auto& file = answer.at("changed_files").as_array().at(0).as_object();
  EXPECT_EQ(file.at("path"), (root_ + "/notes.txt").c_str());
  EXPECT_EQ(file.at("bytes_old"), 0);
  EXPECT_EQ(file.at("bytes_new"), 4);
  EXPECT_EQ(file.at("status"), "pending");
  EXPECT_EQ(
      answer.at("message"),
      "Command modified 1 file(s). Changes have been staged as Pending Changes for your review. Approve "
      "to keep the changes, reject to restore the original content.");
  auto row = pool()
                 .exec(
                     "SELECT source_type, source_id, triggering_tool_call_id, previous_content, status FROM "
                     "pending_filesystem_changes WHERE change_id = $1",
                     {pg::uuid(*Uuid::parse(std::string(file.at("pending_change_id").as_string())))})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "command");
  EXPECT_EQ(row.get<std::optional<Uuid>>(1), session_);
  EXPECT_EQ(row.get<std::optional<std::string>>(2), "call_7");
  EXPECT_EQ(row.get<std::optional<std::string>>(3), "");
  EXPECT_EQ(row.get<std::string>(4), "pending");
  // The next run in the root starts after the map was written: the rewrite is not its change.
  auto again = object_of(run({{"command", "cat notes.txt"}}));
  EXPECT_EQ(again.at("status"), "completed") << again;
  EXPECT_FALSE(again.contains("changed_files"));
  EXPECT_FALSE(again.contains("message"));
  exec::wait_for_project_map_refreshes();
  const auto map = zarvo_test::read_file(fs::path(root_) / ".qelmar" / "folder_structure.md");
  EXPECT_NE(map, "stale map");
  EXPECT_NE(map.find("main.py"), std::string::npos) << map;
}

TEST_F(ExecuteCommand, ExitCodesAndTheHintNamingTheShell) {
  auto failed = object_of(run({{"command", "ls no-such-file"}}));
  EXPECT_EQ(failed.at("status"), "completed");
  EXPECT_NE(failed.at("exit_code"), 0);
  EXPECT_FALSE(failed.contains("hint"));

  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_,
                                                                              {"no-such-program-here"});
  auto missing = object_of(run({{"command", "no-such-program-here"}}));
  EXPECT_EQ(missing.at("exit_code"), 127);
  const std::string hint(missing.at("hint").as_string());
  EXPECT_EQ(
      hint.rfind("Exit code 127 usually means the shell could not find the binary ('command not found'). "
                 "Commands run through the Agent shell (currently `sh`).",
                 0),
      0u)
      << hint;
}

TEST_F(ExecuteCommand, AutoApproveAppliesWhatItCanAndSummarisesTheRest) {
  auto c = ctx();
  c.auto_approve = true;
  // The second file is eligible for capture but larger than a change may apply.
  auto answer = object_of(
      run({{"command", "printf ok > small.txt && awk 'BEGIN{while(i++<300000)printf \"a\"}' > big.txt"}}, c));
  ASSERT_EQ(answer.at("changed_count"), 2) << answer;
  std::map<std::string, std::string> statuses;
  for (const auto& f : answer.at("changed_files").as_array())
    statuses[std::string(f.at("path").as_string())] = std::string(f.at("status").as_string());
  EXPECT_EQ(statuses[root_ + "/small.txt"], "applied");
  EXPECT_EQ(statuses[root_ + "/big.txt"], "pending");
  EXPECT_EQ(answer.at("message"),
            "Command modified 2 file(s): 1 auto-applied, 1 staged as Pending Changes for your review.");
  EXPECT_EQ(zarvo_test::read_file(fs::path(root_) / "small.txt"), "ok");

  auto all = object_of(run({{"command", "printf more >> small.txt"}}, c));
  EXPECT_EQ(all.at("message"),
            "Command modified 1 file(s); changes auto-applied (auto-approve is on). Use the Session tab to "
            "revert if needed.");
}

TEST_F(ExecuteCommand, AFileWhoseNameIsNotUtf8IsNotStagedAndTheRunStillAnswers) {
  auto answer =
      object_of(run({{"command", "awk 'BEGIN{printf \"x\" > \"caf\\351.txt\"}' && printf y > plain.txt"}}));
  EXPECT_EQ(answer.at("exit_code"), 0);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "caf\xe9.txt"));
  ASSERT_EQ(answer.at("changed_count"), 1) << answer;
  EXPECT_EQ(answer.at("changed_files").as_array().at(0).at("path"), (root_ + "/plain.txt").c_str());
}

TEST_F(ExecuteCommand, TheDefinitionSaysWhatIsWatched) {
  exec::ExecuteCommandTool tool;
  auto def = tool.definition();
  EXPECT_NE(def.description.find("snapshots the text files under the Write Allowlist roots"),
            std::string::npos);
  EXPECT_NE(def.description.find("Every command runs in a sandbox"), std::string::npos);
  EXPECT_EQ(def.description.find("will still be detected"), std::string::npos);
  EXPECT_EQ(def.input_schema.at("required"), (bj::array{"command"}));
  EXPECT_EQ(def.input_schema.at("properties").at("timeout_secs").at("maximum"), 600);
  EXPECT_EQ(tool.result_size_threshold(), 16384u);
}

}  // namespace
