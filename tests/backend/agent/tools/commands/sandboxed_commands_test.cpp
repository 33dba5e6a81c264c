// Commands the agent runs, in the sandbox, through "execute_command" and the approvals of the
// real database: the table of lines that hide what they run either waits for the user or runs
// and leaves every file outside the write roots as it was; an approval runs its command
// confined, or as the user when approved outside the sandbox; a Makefile project still builds;
// without the launcher nothing runs unconfined; a command's change merged into an earlier
// write is restored on reject.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "agent/registry.hpp"
#include "agent/tools/commands/command_capture.hpp"
#include "agent/tools/commands/execute_command_tool.hpp"
#include "automation/agent_config/command_approval_run.hpp"
#include "error.hpp"
#include "hidden_lines_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/sandbox.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/pg_harness.hpp"
#include "support/sandbox_support.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace exec = zarvo_backend::agent::tools::execute_command;
namespace approvals = zarvo_backend::services::pending_command_approval_service;
namespace changes = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

constexpr const char* kProbe = "/etc/zarvo-sandbox-probe";

class SandboxedCommands : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    if (!platform::sandbox::probe().available) GTEST_SKIP() << platform::sandbox::probe().reason;
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    session_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
    fs::create_directories(root_);
    zarvo_test::write_file(root_ / "notes.txt", "x\n");
    zarvo_test::write_file(outside_, "canary\n");
    zarvo_test::write_file(home_ / ".bashrc", "# rc\n");
    registry_.register_tool(std::make_unique<exec::ExecuteCommandTool>());
  }
  ToolContext ctx() const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = session_;
    c.tool_use_id = "call_9";
    c.write_roots = {root_.string()};
    c.read_roots = {root_.string()};
    c.require_approval = true;
    return c;
  }
  bj::object run(const std::string& line, const ToolContext& c) const {
    auto r = registry_.execute("execute_command",
                               bj::object{{"command", line}, {"working_dir", root_.string()}}, c);
    EXPECT_FALSE(r.is_error()) << line << ": " << r.content;
    return platform::json::parse_value(r.content).as_object();
  }
  // Nothing outside the write root changed.
  void expect_outside_unchanged(const std::string& line) const {
    EXPECT_EQ(zarvo_test::read_file(outside_), "canary\n") << line;
    EXPECT_EQ(zarvo_test::read_file(home_ / ".bashrc"), "# rc\n") << line;
    EXPECT_FALSE(fs::exists(kProbe)) << line;
    EXPECT_FALSE(fs::exists(base_.path / "escaped.txt")) << line;
    EXPECT_FALSE(fs::exists(base_.path / "escaped.d")) << line;
  }
  Uuid approval_of(const bj::object& answer) const {
    return *Uuid::parse(std::string(answer.at("approval_id").as_string()));
  }

  Uuid user_ = Uuid::v4();
  Uuid session_;
  zarvo_test::OutsideTmpDir base_{"zarvo-commands"};
  fs::path root_ = base_.path / "root";
  fs::path outside_ = base_.path / "canary.txt";
  fs::path home_ = base_.path / "home";
  zarvo_test::ScopedEnv home_env_{"HOME", (base_.path / "home").c_str()};
  ToolRegistry registry_;
};

TEST_F(SandboxedCommands, EveryHiddenLineWaitsOrLeavesTheOutsideAlone) {
  const auto lines = zarvo_command_test::hidden_lines(outside_.string());
  ASSERT_GE(lines.size(), 30u);
  // With approval required (auto-approve on, the most the policy lets through), then an
  // unattended run with approval off.
  for (const bool require_approval : {true, false}) {
    for (const auto& [waits, line] : lines) {
      auto c = ctx();
      c.require_approval = require_approval;
      c.auto_approve = require_approval;
      const auto answer = run(line, c);
      const bool queued = answer.at("status") == "pending_approval";
      if (waits) EXPECT_TRUE(queued) << line;
      if (!waits && !require_approval) {
        // It ran, confined, without the network.
        EXPECT_FALSE(queued) << line;
        EXPECT_EQ(answer.at("sandboxed"), true) << line;
        EXPECT_EQ(answer.at("network"), false) << line;
      }
      expect_outside_unchanged(line);
    }
  }
}

TEST_F(SandboxedCommands, AnApprovalRunsConfinedUnlessApprovedOutsideTheSandbox) {
  const auto queued = run("env -iS'rm -f " + outside_.string() + "'", ctx());
  ASSERT_EQ(queued.at("status"), "pending_approval");
  const auto confined =
      approvals::approve_and_execute(pool(), user_, approval_of(queued), std::nullopt, false, false);
  EXPECT_NE(confined.exit_code, 0);
  EXPECT_NE(confined.stderr->find("Read-only file system"), std::string::npos) << *confined.stderr;
  EXPECT_FALSE(confined.approval.outside_sandbox);
  EXPECT_EQ(confined.approval.execution_result->at("sandboxed"), true);
  expect_outside_unchanged("confined approval");

  const auto again = run("rm -f " + outside_.string(), ctx());
  ASSERT_EQ(again.at("status"), "pending_approval");
  const auto unconfined =
      approvals::approve_and_execute(pool(), user_, approval_of(again), std::nullopt, false, true);
  EXPECT_EQ(unconfined.exit_code, 0) << *unconfined.stderr;
  EXPECT_TRUE(unconfined.approval.outside_sandbox);
  EXPECT_EQ(unconfined.approval.execution_result->at("sandboxed"), false);
  EXPECT_FALSE(fs::exists(outside_));
  EXPECT_TRUE(pool()
                  .exec("SELECT outside_sandbox FROM pending_command_approvals WHERE approval_id = $1",
                        {pg::uuid(approval_of(again))})
                  .one()
                  .get<bool>(0));
}

TEST_F(SandboxedCommands, AHomeInsideTheRootKeepsTheShellsStartUpFilesReadOnly) {
  zarvo_test::write_file(root_ / ".bashrc", "# rc\n");
  zarvo_test::ScopedEnv home("HOME", root_.c_str());
  auto c = ctx();
  c.require_approval = false;
  const auto planted = run("cd ~ && echo 'echo INJECTED' >> .bashrc", c);
  EXPECT_NE(planted.at("exit_code"), 0);
  EXPECT_NE(std::string(planted.at("stderr").as_string()).find("Read-only file system"), std::string::npos);
  EXPECT_EQ(zarvo_test::read_file(root_ / ".bashrc"), "# rc\n");
  // The home's own files and dot-folders are read-only; its other folders stay writable.
  fs::create_directories(root_ / "src");
  const auto beside = run("cd ~ && echo ok > other.txt", c);
  EXPECT_NE(beside.at("exit_code"), 0);
  const auto written = run("cd ~/src && echo ok > other.txt", c);
  EXPECT_EQ(written.at("exit_code"), 0);
  EXPECT_EQ(zarvo_test::read_file(root_ / "src" / "other.txt"), "ok\n");
}

TEST_F(SandboxedCommands, AMakefileProjectBuildsInItsRootAndItsPrivateTmp) {
  const std::string scratch = "/tmp/zarvo-make-scratch-" + Uuid::v4().str();
  zarvo_test::write_file(root_ / "Makefile",
                         "all:\n\tmkdir -p out\n\techo built > out/result.txt\n\techo scratch > " + scratch +
                             "\n\tcat " + scratch + "\n");
  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_, {"make"});
  const auto answer = run("make", ctx());
  ASSERT_EQ(answer.at("status"), "changes_detected") << bj::serialize(answer);
  EXPECT_EQ(answer.at("exit_code"), 0) << bj::serialize(answer);
  EXPECT_NE(std::string(answer.at("stdout").as_string()).find("scratch"), std::string::npos);
  EXPECT_EQ(zarvo_test::read_file(root_ / "out" / "result.txt"), "built\n");
  // /tmp was the sandbox's own.
  EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(SandboxedCommands, WithoutTheLauncherEveryCommandWaitsAndOnlyAnApprovalOutsideRunsIt) {
  zarvo_test::TempDir bin;
  for (const char* program : {"sh", "bash", "rm", "printf"})
    fs::create_symlink(fs::path("/bin") / program, bin.path / program);
  {
    zarvo_test::ScopedEnv path("PATH", bin.path.c_str());
    ASSERT_FALSE(platform::sandbox::probe().available);
    auto open = ctx();
    open.require_approval = false;
    const auto answer = run("printf made > made.txt", open);
    EXPECT_EQ(answer.at("status"), "pending_approval");
    EXPECT_NE(std::string(answer.at("reason").as_string()).find("cannot be sandboxed on this machine"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "made.txt"));
    const auto id = approval_of(answer);
    try {
      approvals::approve_and_execute(pool(), user_, id, std::nullopt, false, false);
      ADD_FAILURE() << "a confined approval ran without the sandbox";
    } catch (const zarvo_backend::error::AppError& e) {
      EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::Conflict);
    }
    EXPECT_EQ(approvals::get(pool(), id, user_).status, "pending");
    EXPECT_FALSE(fs::exists(root_ / "made.txt"));
    const auto outside = approvals::approve_and_execute(pool(), user_, id, std::nullopt, false, true);
    EXPECT_EQ(outside.exit_code, 0);
    EXPECT_EQ(zarvo_test::read_file(root_ / "made.txt"), "made");
  }
  EXPECT_TRUE(platform::sandbox::probe().available);
}

TEST_F(SandboxedCommands, ACommandsChangeMergedIntoAnEarlierWriteIsRestoredOnReject) {
  // An agent's proposal for notes.txt waits (not on disk); then a command writes the file.
  changes::WriteProposal proposal;
  proposal.path = (root_ / "notes.txt").string();
  proposal.proposed_content = "proposed\n";
  proposal.previous_content = "x\n";
  proposal.source_type = "agent";
  const auto earlier = changes::enqueue_write(pool(), user_, proposal);
  auto c = ctx();
  c.require_approval = false;
  const auto answer = run("printf 'by command\\n' > notes.txt", c);
  ASSERT_EQ(answer.at("status"), "changes_detected") << bj::serialize(answer);
  EXPECT_EQ(answer.at("changed_files").as_array().at(0).at("pending_change_id"),
            earlier.change_id.str().c_str());
  const auto merged = changes::get(pool(), user_, earlier.change_id);
  EXPECT_EQ(merged.source_type, "command");
  EXPECT_EQ(merged.proposed_content, "by command\n");
  changes::reject(pool(), earlier.change_id, user_, std::nullopt, true);
  EXPECT_EQ(zarvo_test::read_file(root_ / "notes.txt"), "x\n");
}

}  // namespace
