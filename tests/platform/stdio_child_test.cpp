// A child spoken to over its standard input and output: the variables set for it (and the
// secret ones it never gets), a write after its exit that is an error and no signal, a
// spawn from a thread that ends at once, and the kill of its whole group when dropped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "platform/stdio_child.hpp"

namespace {

using namespace std::chrono_literals;
namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

std::string read_all(proc::StdioChild& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = child.read_some(buf, sizeof buf, Clock::now() + 5s);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A process that has not exited (a zombie counts as gone).
bool lives(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

TEST(StdioChild, TheVariablesSetForTheChildNeverIncludeTheSecretOnes) {
  ::setenv("ENCRYPTION_KEY", "backend-secret", 1);
  ::setenv("STDIO_CHILD_OURS", "ours", 1);
  proc::Options o;
  o.argv = {"sh", "-c", "echo \"$A|$B|$ENCRYPTION_KEY|$STDIO_CHILD_OURS|$ZARVO_PG_PASSWORD\""};
  o.search_path = true;
  o.keep_env = {"PATH", "STDIO_CHILD_OURS"};
  o.set_env = {{"A", "first"},
               {"B", "b"},
               {"A", "second"},
               {"ENCRYPTION_KEY", "from-row"},
               {"ZARVO_PG_PASSWORD", "x"},
               {"BAD=NAME", "y"}};
  auto child = proc::spawn_stdio(o);
  EXPECT_EQ(read_all(*child), "second|b||ours|\n");
  auto env = proc::child_environment(o);
  EXPECT_EQ(std::count(env.begin(), env.end(), "A=second"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("A="); }),
            1);
  ::unsetenv("ENCRYPTION_KEY");
  ::unsetenv("STDIO_CHILD_OURS");
}

TEST(StdioChild, AWriteAfterTheChildExitedIsAnErrorAndTheDropKillsItsGroup) {
  proc::Options o;
  o.argv = {"sh", "-c", "exit 0"};
  o.search_path = true;
  auto gone = proc::spawn_stdio(o);
  while (gone->is_alive()) std::this_thread::sleep_for(5ms);
  std::string big(1 << 20, 'x');
  try {
    gone->write_all(big, Clock::now() + 5s);
    ADD_FAILURE() << "the write succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPIPE);
  }

  // Spawned from a thread that ends at once, the child lives on; dropped, it ends with the
  // grandchild it started.
  std::unique_ptr<proc::StdioChild> child;
  std::thread([&] {
    proc::Options s;
    s.argv = {"sh", "-c", "sleep 60 & echo $!; wait"};
    s.search_path = true;
    child = proc::spawn_stdio(s);
  }).join();
  char buf[64];
  auto n = child->read_some(buf, sizeof buf, Clock::now() + 5s);
  ASSERT_TRUE(n && *n > 0);
  const pid_t grandchild = std::atoi(std::string(buf, *n).c_str());
  std::this_thread::sleep_for(200ms);
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->is_alive());
  EXPECT_TRUE(lives(grandchild));
  child.reset();
  EXPECT_FALSE(lives(pid));
  for (int i = 0; i < 100 && lives(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lives(grandchild));
  EXPECT_THROW(proc::spawn_stdio({.argv = {"/nonexistent/program"}}), std::runtime_error);
}

// A read and a write that would wait return when their stop token fires, long before their
// deadline; terminate() kills the group from another thread and the read finds the end.
TEST(StdioChild, AStopTokenEndsAWaitAndTerminateEndsTheGroup) {
  proc::Options o;
  o.argv = {"sh", "-c", "sleep 60 & echo $!; wait"};
  o.search_path = true;
  auto child = proc::spawn_stdio(o);
  char buf[64];
  auto n = child->read_some(buf, sizeof buf, Clock::now() + 5s);
  ASSERT_TRUE(n && *n > 0);
  const pid_t grandchild = std::atoi(std::string(buf, *n).c_str());

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  auto started = Clock::now();
  EXPECT_FALSE(child->read_some(buf, sizeof buf, Clock::now() + 30s, stop.get_token()));
  stopper.join();
  EXPECT_LT(Clock::now() - started, 2s);
  // A fired token ends the wait at once; the child is untouched.
  EXPECT_FALSE(child->read_some(buf, sizeof buf, Clock::now() + 30s, stop.get_token()));
  EXPECT_TRUE(child->is_alive());
  // The child reads nothing: a write fills the pipe, and waits, until the stop.
  std::stop_source write_stop;
  std::thread write_stopper([&] {
    std::this_thread::sleep_for(150ms);
    write_stop.request_stop();
  });
  started = Clock::now();
  EXPECT_THROW(child->write_all(std::string(4 << 20, 'x'), Clock::now() + 30s, write_stop.get_token()),
               std::runtime_error);
  write_stopper.join();
  EXPECT_LT(Clock::now() - started, 2s);

  std::thread([&] { child->terminate(); }).join();
  n = child->read_some(buf, sizeof buf, Clock::now() + 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The kernel closes a killed process's pipes before it reports the process ended.
  for (int i = 0; i < 250 && child->is_alive(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(child->is_alive());
  for (int i = 0; i < 100 && lives(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lives(grandchild));
}

}  // namespace
