// "start_background_process" and "background_process" through ToolRegistry::execute over real
// child processes run by sh: the ready wait (ready, exited with the crash tail, timeout), a
// pattern that would backtrack, the gate, the policy, logs and stop of whole process groups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/background_process.hpp"
#include "agent/registry.hpp"
#include "agent/tools/commands/background_process.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "process_group_support.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace tools = zarvo_backend::agent::tools::background_process;
using platform::Uuid;
using zarvo_backend::agent::background_process::BackgroundProcessRegistry;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

class BackgroundTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {platform::pg::uuid(user_)});
    zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(
        pool(), user_, {"serve", "crash", "quiet", "bomb"});
    root_ = fs::canonical(tmp_.path).string() + "/project";
    fs::create_directories(root_);
    script("serve.sh", "sleep 1\necho Listening on 8080\nexec sleep 300\n");
    script("crash.sh", "echo 'bind: address already in use'\nexit 3\n");
    script("quiet.sh", "echo quiet line one\necho ERROR two\nexec sleep 300\n");
    script("bomb.sh", "head -c 1048576 /dev/zero | tr '\\0' a; echo b\nexec sleep 300\n");
    registry_.register_tool(std::make_unique<tools::StartBackgroundProcessTool>());
    registry_.register_tool(std::make_unique<tools::BackgroundProcessTool>());
  }
  void script(const std::string& name, const std::string& body) const {
    zarvo_test::write_file(root_ + "/" + name, "#!/bin/sh\n" + body);
    ::chmod((root_ + "/" + name).c_str(), 0755);
  }
  ToolContext ctx() const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = session_;
    c.write_roots = {root_};
    c.read_roots = {root_};
    c.agent_shell = "sh";
    c.background_processes = processes_;
    return c;
  }
  ToolResult start(bj::object args, const ToolContext& c) const {
    args["working_dir"] = root_;
    return registry_.execute("start_background_process", args, c);
  }
  ToolResult start(bj::object args) const { return start(std::move(args), ctx()); }
  ToolResult control(const bj::object& args, const ToolContext& c) const {
    return registry_.execute("background_process", args, c);
  }
  ToolResult control(const bj::object& args) const { return control(args, ctx()); }
  static bj::object object_of(const ToolResult& r) {
    EXPECT_FALSE(r.is_error()) << r.content;
    return platform::json::parse_value(r.content).as_object();
  }
  static std::string text(const bj::object& o, const char* key) { return std::string(o.at(key).as_string()); }

  Uuid user_ = Uuid::v4();
  Uuid session_ = Uuid::v4();
  zarvo_test::TempDir tmp_;
  std::string root_;
  std::shared_ptr<BackgroundProcessRegistry> processes_ =
      std::make_shared<BackgroundProcessRegistry>(tmp_.path / "private");
  ToolRegistry registry_;
};

TEST_F(BackgroundTools, TheReadyWaitEndsReadyExitedOrTimedOut) {
  auto ready = object_of(start({{"command", "./serve.sh"}, {"ready_log_pattern", "Listening on \\d+"}}));
  EXPECT_EQ(text(ready, "status"), "ready");

  auto exited = object_of(start({{"command", "./crash.sh"}, {"ready_log_pattern", "never"}}));
  EXPECT_EQ(text(exited, "status"), "exited");
  EXPECT_EQ(exited.at("exit_code"), 3);
  EXPECT_NE(text(exited, "log_tail").find("address already in use"), std::string::npos);

  auto quiet = object_of(
      start({{"command", "./quiet.sh"}, {"ready_log_pattern", "never"}, {"ready_timeout_secs", 1}}));
  EXPECT_EQ(text(quiet, "status"), "timeout");
  EXPECT_EQ(text(quiet, "message").rfind("No log line matched the ready pattern within 1s", 0), 0u);

  // A pattern that would backtrack for ever over 1 MB of "a" then "b": linear time, timeout.
  auto bomb = object_of(
      start({{"command", "./bomb.sh"}, {"ready_log_pattern", "(a+)+$"}, {"ready_timeout_secs", 2}}));
  EXPECT_EQ(text(bomb, "status"), "timeout");

  // An invalid pattern is refused after the start: the process stays registered.
  auto invalid = start({{"command", "./quiet.sh"}, {"ready_log_pattern", "("}});
  EXPECT_TRUE(invalid.is_error());
  EXPECT_EQ(invalid.content.rfind("Invalid input: invalid ready_log_pattern regex: ", 0), 0u)
      << invalid.content;
  auto list = object_of(control({{"action", "list"}}));
  EXPECT_EQ(list.at("count"), 5);
  for (const auto& p : list.at("processes").as_array())
    if (p.at("command") == "./crash.sh")
      EXPECT_EQ(p.at("state"), (bj::value{{"exit_code", 3}, {"status", "exited"}}));
    else
      EXPECT_EQ(p.at("state"), (bj::value{{"status", "running"}}));
}

TEST_F(BackgroundTools, OnlyPlainAllowedLinesStartAndTheGateHoldsEight) {
  for (const char* line : {"rm x", "echo $(id)", "./quiet.sh; rm x", "sh -c ls", "my-server"}) {
    auto r = start({{"command", line}});
    EXPECT_TRUE(r.is_error()) << line;
    EXPECT_EQ(r.content.rfind("Background processes only start allowlisted binaries; `", 0), 0u) << r.content;
  }
  auto cut = start({{"command", std::string("./quiet.sh\0; rm x", 17)}});
  EXPECT_EQ(cut.content, "Invalid input: 'command' holds a NUL byte");
  EXPECT_EQ(object_of(control({{"action", "list"}})).at("count"), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(text(object_of(start({{"command", "./quiet.sh"}})), "status"), "started");
  auto ninth = start({{"command", "./quiet.sh"}});
  EXPECT_EQ(ninth.content,
            "Internal error: Background Process Gate is full (8 concurrent processes). Stop one with "
            "background_process(action=\"stop\") before starting another.");
}

TEST_F(BackgroundTools, LogsAndStopReachOnlyTheConversationsProcess) {
  auto started = object_of(start({{"command", "./quiet.sh"}, {"ready_log_pattern", "ERROR"}}));
  const std::string handle = text(started, "handle");
  auto logs = object_of(control({{"action", "logs"}, {"handle", handle}, {"filter", "ERROR"}}));
  EXPECT_EQ(text(logs, "log_tail"), "ERROR two");
  EXPECT_EQ(logs.at("state"), (bj::value{{"status", "running"}}));

  // Another conversation does not see it.
  auto other = ctx();
  other.session_id = Uuid::v4();
  EXPECT_EQ(control({{"action", "logs"}, {"handle", handle}}, other).content,
            "no background process with handle " + handle + ".");
  EXPECT_EQ(object_of(control({{"action", "list"}}, other)).at("count"), 0);

  auto process = processes_->get(*Uuid::parse(handle), session_);
  ASSERT_TRUE(process);
  const pid_t group = process->process_group();
  process.reset();
  EXPECT_TRUE(zarvo_command_test::group_alive(group));
  EXPECT_EQ(object_of(control({{"action", "stop"}, {"handle", handle}})).at("status"), "stopped");
  EXPECT_TRUE(zarvo_command_test::group_ends_within(group)) << "a process of the group survived the stop";
  EXPECT_EQ(control({{"action", "stop"}, {"handle", handle}}).content,
            "no background process with handle " + handle + " (it may have been stopped or reaped).");
}

// A deny list that cannot be read stops the start: running on without it would let a program the
// user denied through. (The column is renamed away in this suite's own database for the call.)
TEST_F(BackgroundTools, AnUnreadableDenyListRefusesTheStart) {
  pool().exec("ALTER TABLE user_agent_defaults RENAME COLUMN command_denylist TO command_denylist_away");
  auto refused = start({{"command", "./serve.sh"}});
  pool().exec("ALTER TABLE user_agent_defaults RENAME COLUMN command_denylist_away TO command_denylist");
  ASSERT_TRUE(refused.is_error());
  EXPECT_NE(refused.content.find("Failed to load the command deny list"), std::string::npos)
      << refused.content;
  EXPECT_EQ(object_of(control({{"action", "list"}})).at("count"), 0);
}

}  // namespace
