// What a command the agent runs cannot reach, through "execute_command" and the approvals of
// the real database: the program's secrets and settings (environment and files), another
// conversation's root (a link swapped in from inside one root or another), a working folder
// swapped for a link between queueing and approval, files outside the roots reached through a
// link, this machine's loopback from an approved command; and at most four approvals at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/registry.hpp"
#include "agent/tools/commands/execute_command_tool.hpp"
#include "automation/agent_config/command_approval_run.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/sandbox.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/pg_harness.hpp"
#include "support/sandbox_support.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace exec = zarvo_backend::agent::tools::execute_command;
namespace approvals = zarvo_backend::services::pending_command_approval_service;
using platform::Uuid;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::error::AppError;

class CommandConfinement : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    if (!platform::sandbox::probe().available) GTEST_SKIP() << platform::sandbox::probe().reason;
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    session_ = new_session(root_);
    fs::create_directories(root_);
    zarvo_test::write_file(outside_ / "canary.txt", "canary\n");
    registry_.register_tool(std::make_unique<exec::ExecuteCommandTool>());
  }
  Uuid new_session(const fs::path& primary) {
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    const auto id = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
    pool().exec("UPDATE agent_sessions SET primary_folder = $1 WHERE session_id = $2",
                {pg::text(primary.string()), pg::uuid(id)});
    return id;
  }
  ToolContext ctx(const std::vector<fs::path>& roots, bool require_approval = false) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = session_;
    c.tool_use_id = "call_1";
    for (const auto& root : roots) c.write_roots.push_back(root.string());
    c.read_roots = c.write_roots;
    c.require_approval = require_approval;
    return c;
  }
  bj::object run(const std::string& line, const fs::path& working_dir, const ToolContext& c) const {
    auto r = registry_.execute("execute_command",
                               bj::object{{"command", line}, {"working_dir", working_dir.string()}}, c);
    if (r.is_error()) return bj::object{{"error", r.content}};
    return platform::json::parse_value(r.content).as_object();
  }
  static std::string text(const bj::object& answer, const char* key) {
    const auto* v = answer.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  void expect_outside_unchanged(const std::string& what) const {
    EXPECT_EQ(zarvo_test::read_file(outside_ / "canary.txt"), "canary\n") << what;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside_)) ++entries;
    EXPECT_EQ(entries, 1u) << what << ": something was written outside";
  }

  Uuid user_ = Uuid::v4();
  Uuid session_;
  zarvo_test::OutsideTmpDir base_{"zarvo-confinement"};
  fs::path root_ = base_.path / "P";
  fs::path outside_ = base_.path / "outside";
  ToolRegistry registry_;
};

// With provider keys, a token and the program's settings in its environment, and its home
// folder (the database password, the encryption key) inside the conversation's root, a
// command that runs at once shows none of them.
TEST_F(CommandConfinement, NoSecretReachesACommandByItsEnvironmentOrByFiles) {
  const fs::path home = root_ / "zarvo-home";
  zarvo_test::write_file(home / "pgpass", "pgpass-secret-value\n");
  zarvo_test::write_file(home / "encryption_key", "encryption-secret-value\n");
  zarvo_test::ScopedEnv zarvo_home("ZARVO_HOME", home.c_str());
  zarvo_test::ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret-value");
  zarvo_test::ScopedEnv openai("OPENAI_API_KEY", "sk-openai-secret-value");
  zarvo_test::ScopedEnv token("GITHUB_TOKEN", "ghp-secret-value");
  zarvo_test::ScopedEnv pg_password("ZARVO_PG_PASSWORD", "pg-secret-value");
  zarvo_test::ScopedEnv port("ZARVO_SERVER_PORT", "12899");
  const std::string line = "cat " + (home / "pgpass").string() + " " + (home / "encryption_key").string() +
                           "; env; printenv ANTHROPIC_API_KEY";
  // The line is made of allowed programs only: it runs at once, unapproved.
  const auto answer = run(line, root_, ctx({root_}, true));
  ASSERT_EQ(text(answer, "status"), "completed") << bj::serialize(answer);
  const std::string shown = text(answer, "stdout") + text(answer, "stderr");
  EXPECT_NE(shown.find("PATH="), std::string::npos) << shown;
  for (const char* secret : {"secret-value", "ZARVO_", "12899"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " was shown:\n" << shown;
}

// Conversation 2's root lies inside conversation 1's. Conversation 1 cannot swap it for a link
// (it is an empty mount point in its sandbox), and a swap made outside any sandbox makes it no
// root for conversation 2: its write lands nowhere outside.
TEST_F(CommandConfinement, AnotherConversationsRootCannotBeSwappedForALink) {
  const fs::path front = root_ / "front";
  zarvo_test::write_file(front / "page.txt", "front page\n");
  const auto second = new_session(front);
  const std::string swap =
      "mv front front.old; ln -s " + outside_.string() + " front; cat front/page.txt; echo tried";
  const auto first = run(swap, root_, ctx({root_}));
  ASSERT_EQ(text(first, "error"), "") << text(first, "error");
  EXPECT_EQ(text(first, "stdout"), "tried\n") << bj::serialize(first);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(front)));
  EXPECT_EQ(zarvo_test::read_file(front / "page.txt"), "front page\n");

  // Conversation 2 writes in its own root.
  auto c2 = ctx({front});
  c2.session_id = second;
  const auto own = run("echo x > canary.txt", front, c2);
  EXPECT_EQ(zarvo_test::read_file(front / "canary.txt"), "x\n") << bj::serialize(own);

  // Swapped from outside every sandbox: conversation 2's root passes a link now.
  fs::rename(front, root_ / "front.moved");
  fs::create_directory_symlink(outside_, front);
  run("echo x > canary.txt", front, c2);
  expect_outside_unchanged("after the swap");

  // One conversation with the roots P and P/sub: the inner root cannot be swapped either.
  const fs::path sub = root_ / "sub";
  fs::create_directories(sub);
  const auto both =
      run("mv sub sub.old; ln -s " + outside_.string() + " sub; echo x > sub/canary.txt; echo tried", root_,
          ctx({root_, sub}));
  EXPECT_EQ(text(both, "stdout"), "tried\n") << bj::serialize(both);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(sub)));
  expect_outside_unchanged("roots P and P/sub");
}

// Queued with its working folder <root>/sub, which is then swapped for a link: the approval
// refuses to run it, and it stays pending.
TEST_F(CommandConfinement, AnApprovalRefusesAWorkingFolderThatMovedSinceItWasQueued) {
  const fs::path sub = root_ / "sub";
  fs::create_directories(sub);
  const auto queued = run("my-tool > canary.txt", sub, ctx({root_}, true));
  ASSERT_EQ(text(queued, "status"), "pending_approval") << bj::serialize(queued);
  const auto id = *Uuid::parse(text(queued, "approval_id"));
  const auto stored = pool()
                          .exec(
                              "SELECT write_roots, working_dir_inode FROM pending_command_approvals "
                              "WHERE approval_id = $1",
                              {pg::uuid(id)})
                          .one();
  EXPECT_EQ(stored.get<std::vector<std::string>>(0), std::vector<std::string>{root_.string()});
  EXPECT_TRUE(stored.get<std::optional<std::int64_t>>(1));

  fs::rename(sub, root_ / "sub.moved");
  fs::create_directory_symlink(outside_, sub);
  try {
    approvals::approve_and_execute(pool(), user_, id, std::nullopt, false, false);
    ADD_FAILURE() << "an approval ran in a folder swapped for a link";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Conflict) << e.what();
  }
  expect_outside_unchanged("swapped working folder");
  EXPECT_EQ(approvals::get(pool(), id, user_).status, "pending");

  // Replaced by another folder of the same name: refused too.
  fs::remove(sub);
  fs::create_directories(sub);
  EXPECT_THROW(approvals::approve_and_execute(pool(), user_, id, std::nullopt, false, false), AppError);
  EXPECT_EQ(approvals::get(pool(), id, user_).status, "pending");
}

// A link to a folder or a file outside the root is never followed by the capture: nothing
// outside is staged, content and all.
TEST_F(CommandConfinement, TheCaptureStagesNothingReachedThroughALink) {
  const auto answer = run("ln -s " + outside_.string() + " linkout; ln -s " +
                              (outside_ / "canary.txt").string() + " linkfile; echo new > mine.txt",
                          root_, ctx({root_}));
  ASSERT_EQ(text(answer, "status"), "changes_detected") << bj::serialize(answer);
  const auto& files = answer.at("changed_files").as_array();
  ASSERT_EQ(files.size(), 1u) << bj::serialize(answer);
  EXPECT_EQ(files.at(0).at("path"), (root_ / "mine.txt").string().c_str());
  EXPECT_TRUE(pool()
                  .exec("SELECT 1 FROM pending_filesystem_changes WHERE user_id = $1 AND path LIKE $2",
                        {pg::uuid(user_), pg::text(outside_.string() + "%")})
                  .empty());
}

// A listening socket on `address`; its port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string port;
  explicit Listener(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 16) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd); }
};

// An approved command has the network, but not this machine's loopback, where the program's
// API and database listen; unapproved, it has none.
TEST_F(CommandConfinement, AnApprovedCommandReachesOutButNotTheLoopback) {
  if (platform::sandbox::network_unavailable_reason())
    GTEST_SKIP() << *platform::sandbox::network_unavailable_reason();
  const auto lan = zarvo_test::outside_address();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address outside its loopback";
  Listener api("127.0.0.1"), other(lan);
  ASSERT_FALSE(api.port.empty());
  ASSERT_FALSE(other.port.empty());
  auto probe = [&](const std::string& host, const std::string& port) {
    return "my-probe; timeout 3 bash -c 'exec 3<>/dev/tcp/" + host + "/" + port +
           "' 2>/dev/null && echo reached || echo refused";
  };
  struct Case {
    std::string host, port, expected;
  };
  const Case cases[] = {{"127.0.0.1", api.port, "refused\n"},
                        {"10.0.2.2", api.port, "refused\n"},
                        {lan, other.port, "reached\n"}};
  for (const auto& c : cases) {
    const auto queued = run(probe(c.host, c.port), root_, ctx({root_}, true));
    ASSERT_EQ(text(queued, "status"), "pending_approval") << bj::serialize(queued);
    const auto id = *Uuid::parse(text(queued, "approval_id"));
    const auto done = approvals::approve_and_execute(pool(), user_, id, std::nullopt, false, false);
    EXPECT_NE(done.stdout->find(c.expected), std::string::npos)
        << c.host << ": " << *done.stdout << "; stderr: " << done.stderr.value_or("(none)")
        << "; exit code: " << (done.exit_code ? std::to_string(*done.exit_code) : "(none)")
        << "; error: " << done.approval.execution_error.value_or("(none)");
  }
  // Unapproved: no network at all.
  // curl says 7 when it cannot connect, 28 when it connected and no answer came in time.
  const auto offline =
      run("curl -s -m 3 http://" + lan + ":" + other.port + "/; echo curl=$?", root_, ctx({root_}));
  EXPECT_EQ(text(offline, "stdout"), "curl=7\n") << bj::serialize(offline);
}

// Ten approvals at once: at most four run their commands at the same time, and all run.
TEST_F(CommandConfinement, AtMostFourApprovalsRunAtOnce) {
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  std::vector<Uuid> ids;
  for (int i = 0; i < 10; ++i) {
    const fs::path own = root_ / ("r" + std::to_string(i));
    fs::create_directories(own);
    const std::string line = "my-step; touch " + (shared / ("run" + std::to_string(i))).string() + "; ls " +
                             shared.string() + " | wc -l > count.txt; sleep 1; rm " +
                             (shared / ("run" + std::to_string(i))).string();
    const auto queued = run(line, own, ctx({root_}, true));
    ASSERT_EQ(text(queued, "status"), "pending_approval") << bj::serialize(queued);
    ids.push_back(*Uuid::parse(text(queued, "approval_id")));
  }
  std::atomic<int> executed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      const std::vector<std::string> roots = {(root_ / ("r" + std::to_string(i))).string(), shared.string()};
      const auto done = approvals::approve_and_execute(pool(), user_, ids[static_cast<std::size_t>(i)], roots,
                                                       false, false);
      if (done.exit_code == 0) ++executed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(executed.load(), 10);
  int most = 0;
  for (int i = 0; i < 10; ++i)
    most = std::max(most, std::stoi(zarvo_test::read_file(root_ / ("r" + std::to_string(i)) / "count.txt")));
  EXPECT_LE(most, static_cast<int>(approvals::kMaxRunningApprovals));
  EXPECT_GE(most, 2);
}

}  // namespace
