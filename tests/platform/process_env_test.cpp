// The environment of child processes: this process's own secrets reach none of them, and a
// child started with a list of variables to keep gets only those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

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
