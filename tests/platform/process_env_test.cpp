// The environment of child processes: this process's own secrets reach none of them, and a
// child started with a list of variables to keep gets only those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_util.hpp"

namespace {

namespace process = platform::process;

// The child's environment through each way of starting one.
struct Runner {
  const char* name;
  std::function<std::string(process::Options)> environment;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

const Runner kRunners[] = {
    {"run", [](process::Options o) { return process::run(o).output; }},
    {"spawn_piped",
     [](process::Options o) {
       auto child = process::spawn_piped(o);
       auto out = read_all(child.stdout_fd());
       child.wait();
       return out;
     }},
    {"spawn",
     [](process::Options o) {
       zarvo_test::TempDir tmp;
       const auto path = tmp.path / "env.txt";
       const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       o.output_fd = fd;
       const pid_t pid = process::spawn(o);
       int status = 0;
       ::waitpid(pid, &status, 0);
       ::close(fd);
       return zarvo_test::read_file(path);
     }},
};

TEST(ChildEnvironment, SecretsReachNoChild) {
  zarvo_test::ScopedEnv key("ENCRYPTION_KEY", "key-of-the-vault");
  zarvo_test::ScopedEnv arc("ARC_API_KEY", "arc-secret");
  zarvo_test::ScopedEnv pg("ZARVO_PG_PASSWORD", "pg-secret");
  zarvo_test::ScopedEnv plain("ZARVO_CHILD_PLAIN", "plain-value");
  for (const auto& runner : kRunners) {
    auto env = runner.environment({.argv = {"/usr/bin/env"}});
    EXPECT_NE(env.find("ZARVO_CHILD_PLAIN=plain-value\n"), std::string::npos) << runner.name;
    for (const char* secret : {"key-of-the-vault", "arc-secret", "pg-secret"})
      EXPECT_EQ(env.find(secret), std::string::npos) << runner.name << " passed on " << secret;

    // A list of variables to keep: only those, and never a secret even when listed.
    auto kept = runner.environment(
        {.argv = {"/usr/bin/env"}, .keep_env = {"ZARVO_CHILD_PLAIN", "ENCRYPTION_KEY", "UNSET_NAME"}});
    EXPECT_EQ(kept, "ZARVO_CHILD_PLAIN=plain-value\n") << runner.name;
  }
}

}  // namespace

namespace {

// The rule for the children of agent tools, name by name.
TEST(AgentChildEnvironment, TheRuleNamesSecretsAndSettings) {
  struct Case {
    const char* name;
    bool hidden;
  };
  const Case cases[] = {
      {"ANTHROPIC_API_KEY", true},
      {"openai_api_key", true},
      {"GITHUB_TOKEN", true},
      {"MyServiceToken", true},
      {"AWS_SECRET", true},
      {"DB_PASSWORD", true},
      {"LDAP_PASSWD", true},
      {"GCP_CREDENTIALS", true},
      {"ZARVO_PG_PORT", true},
      {"ZARVO_HOME", true},
      {"QELMAR_LOG_DIR", true},
      {"DATABASE_URL", true},
      {"CORS_ORIGIN", true},
      {"SUPABASE_URL", true},
      {"PATH", false},
      {"HOME", false},
      {"LANG", false},
      {"XDG_CONFIG_HOME", false},
      {"MONKEYS", true},  // holds KEY: the rule errs on hiding
      {"DATABASE_URL_2", false},
      {"XZARVO_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(process::is_agent_hidden_variable(c.name), c.hidden) << c.name;
  // A name the .env file set is hidden from then on.
  EXPECT_FALSE(process::is_agent_hidden_variable("PROJECT_DEPLOY_HOST"));
  process::mark_private_variable("PROJECT_DEPLOY_HOST");
  EXPECT_TRUE(process::is_agent_hidden_variable("PROJECT_DEPLOY_HOST"));
}

// Every variable the program reads (getenv("…") or variable("…") in its sources) is set, and an
// agent's child started each way is asked for its environment: only the machine's own
// variables pass, never a secret or a setting of the program.
TEST(AgentChildEnvironment, NoVariableTheProgramReadsReachesAnAgentChildButTheMachines) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::set<std::string> names;
  const std::regex read(R"re((?:getenv|variable)\("([A-Za-z_][A-Za-z0-9_]*)"\))re");
  for (const char* folder : {"backend/src", "desktop/src", "platform", "llm_core"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source / folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const std::string text = zarvo_test::read_file(it->path());
      for (std::sregex_iterator m(text.begin(), text.end(), read), end; m != end; ++m) names.insert((*m)[1]);
    }
  }
  ASSERT_GT(names.size(), 10u) << "the sources were not found under " << source;
  // The machine's variables a command needs; nothing of the program's own.
  const std::set<std::string> machine = {
      "HOME",  "PATH",  "NO_COLOR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
      "SHELL", "TMPDIR"};
  std::vector<std::unique_ptr<zarvo_test::ScopedEnv>> set;
  names.insert("ANTHROPIC_API_KEY");
  names.insert("CI_DEPLOY_TOKEN");
  for (const auto& name : names)
    if (!machine.contains(name))
      set.push_back(std::make_unique<zarvo_test::ScopedEnv>(name, ("probe-value-" + name).c_str()));
  for (const auto& runner : kRunners) {
    process::Options options{.argv = {"/usr/bin/env"}};
    options.agent_child = true;
    // A variable given for the child does not pass either when it is a secret.
    options.set_env = {{"GIT_TOKEN", "probe-value-GIT_TOKEN"}, {"GIT_PAGER", "cat"}};
    const auto env = runner.environment(options);
    EXPECT_EQ(env.find("probe-value-"), std::string::npos) << runner.name << " passed on:\n" << env;
    EXPECT_NE(env.find("GIT_PAGER=cat\n"), std::string::npos) << runner.name;
    EXPECT_NE(env.find("PATH="), std::string::npos) << runner.name;
  }
}

}  // namespace

namespace {

// The signal mask and the ignored signals as /proc tells them ("SigBlk:\t0000000000000000").
std::string signal_line(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
}

}  // namespace

TEST(ChildSignals, AChildStartsWithNothingBlockedAndSigpipeAtItsDefault) {
  // This process blocks SIGINT and SIGTERM and ignores SIGPIPE, as the desktop does.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {
  }, was{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &was), 0);
  for (const auto& runner : kRunners) {
    SCOPED_TRACE(runner.name);
    process::Options o;
    o.argv = {"/bin/cat", "/proc/self/status"};
    const std::string status = runner.environment(o);
    EXPECT_EQ(signal_line(status, "SigBlk"), "SigBlk:\t0000000000000000") << status;
    // Bit 13 is SIGPIPE.
    const std::string ignored = signal_line(status, "SigIgn");
    ASSERT_EQ(ignored.size(), std::string("SigIgn:\t").size() + 16) << status;
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGPIPE, &was, nullptr);
}
