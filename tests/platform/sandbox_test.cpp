// The sandbox launcher over bubblewrap, with real children: what a confined child can write
// (its roots and a private /tmp) and cannot (the rest of the file system, the home folder, the
// folder beside its root), the network only when allowed, its own PID namespace, no way back
// to a writable file system, and a launcher that cannot be found.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace sandbox = platform::sandbox;

// A folder outside /tmp, so that inside the sandbox its parent is the real (read-only) one.
struct OutsideTmpDir {
  fs::path path;
  OutsideTmpDir() {
    std::string tmpl = "/var/tmp/zarvo-sandbox-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~OutsideTmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

platform::process::Outcome confined_sh(const std::string& script, const sandbox::Limits& limits,
                                       const fs::path& cwd) {
  platform::process::Options inner;
  inner.argv = {"sh", "-c", script};
  inner.cwd = cwd;
  inner.stdin_data = std::string();
  return platform::process::run(sandbox::confine(inner, limits));
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::probe().available) GTEST_SKIP() << sandbox::probe().reason;
    fs::create_directories(root_);
    zarvo_test::write_file(beside_, "canary\n");
  }
  OutsideTmpDir base_;
  fs::path root_ = base_.path / "root";
  fs::path beside_ = base_.path / "canary.txt";
};

TEST_F(Sandbox, WritesLandOnlyInTheRootsAndThePrivateTmp) {
  // A root under /tmp is bound after the private /tmp: it is the real folder.
  zarvo_test::TempDir under_tmp;
  const sandbox::Limits limits{{root_, under_tmp.path}, false};
  struct Case {
    std::string script;
    bool writes;
  };
  // A home folder of the test's own, read-only inside like any folder outside the roots.
  const fs::path home = base_.path / "home";
  zarvo_test::write_file(home / ".bashrc", "# rc\n");
  const std::string private_tmp = "/tmp/zarvo-private-" + std::to_string(::getpid()) + ".txt";
  const Case cases[] = {
      {"echo x > " + (root_ / "in-root.txt").string(), true},
      {"echo x > " + (under_tmp.path / "in-tmp-root.txt").string(), true},
      {"echo x > " + private_tmp + " && cat " + private_tmp, true},
      {"echo x > /etc/zarvo-sandbox-probe", false},
      {"cd " + home.string() + " && echo x >> .bashrc", false},
      {"echo x > " + beside_.string(), false},
      {"cd .. && echo x > escaped.txt", false},
      {"mkdir " + (base_.path / "escaped.d").string(), false},
  };
  for (const auto& c : cases) {
    auto out = confined_sh(c.script, limits, root_);
    if (c.writes) {
      EXPECT_EQ(out.exit_code, 0) << c.script << ": " << out.output;
    } else {
      EXPECT_NE(out.exit_code, 0) << c.script;
      EXPECT_NE(out.output.find("Read-only file system"), std::string::npos)
          << c.script << ": " << out.output;
    }
  }
  EXPECT_EQ(zarvo_test::read_file(root_ / "in-root.txt"), "x\n");
  EXPECT_EQ(zarvo_test::read_file(under_tmp.path / "in-tmp-root.txt"), "x\n");
  EXPECT_EQ(zarvo_test::read_file(beside_), "canary\n");
  EXPECT_FALSE(fs::exists("/etc/zarvo-sandbox-probe"));
  EXPECT_FALSE(fs::exists(base_.path / "escaped.txt"));
  EXPECT_FALSE(fs::exists(base_.path / "escaped.d"));
  EXPECT_EQ(zarvo_test::read_file(home / ".bashrc"), "# rc\n");
  // The private /tmp is gone with the child.
  EXPECT_FALSE(fs::exists(private_tmp));
}

TEST_F(Sandbox, NoWayBackToAWritableFileSystemAndNoOtherProcesses) {
  const sandbox::Limits limits{{root_}, false};
  // Even as root: the capabilities are dropped, so the read-only binds stay read-only.
  auto remount = confined_sh("mount -o remount,rw / 2>&1; touch /etc/zarvo-sandbox-probe", limits, root_);
  EXPECT_NE(remount.exit_code, 0) << remount.output;
  EXPECT_FALSE(fs::exists("/etc/zarvo-sandbox-probe"));
  // Its own PID namespace: only the sandbox's few processes are visible.
  auto processes = confined_sh("ls /proc | grep -c '^[0-9]'", limits, root_);
  ASSERT_EQ(processes.exit_code, 0) << processes.output;
  EXPECT_LT(std::stoi(processes.output), 6) << processes.output;
}

TEST_F(Sandbox, TheNetworkOnlyWhenAllowed) {
  // A listener of ours on 127.0.0.1.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo connected";
  platform::process::Options inner;
  inner.argv = {"bash", "--noprofile", "--norc", "-c", connect};
  inner.cwd = root_;
  inner.stdin_data = std::string();
  auto offline = platform::process::run(sandbox::confine(inner, {{root_}, false}));
  EXPECT_NE(offline.exit_code, 0) << offline.output;
  EXPECT_EQ(offline.output.find("connected"), std::string::npos);
  auto online = platform::process::run(sandbox::confine(inner, {{root_}, true}));
  EXPECT_EQ(online.exit_code, 0) << online.output;
  EXPECT_NE(online.output.find("connected"), std::string::npos);
  ::close(listener);
}

// Whether a live process has `marker` in its arguments.
bool marked_alive(const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = zarvo_test::read_file(entry.path() / "cmdline");
    if (args.find(marker) == std::string::npos || args.find("ZARVO_SANDBOX_ID") != std::string::npos)
      continue;
    const auto stat = zarvo_test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

TEST_F(Sandbox, ALauncherEndedDuringItsSetupLeavesNothingRunning) {
  // bwrap arms the sandbox's death with its launcher only after a few milliseconds of setup;
  // a launcher ended before that (SIGTERM, then SIGKILL after the grace, as the runner does)
  // is followed by end_leftovers.
  for (int delay_ms = 0; delay_ms <= 16; ++delay_ms) {
    const std::string marker = "391." + std::to_string(::getpid() % 100000) + std::to_string(delay_ms);
    platform::process::Options inner;
    inner.argv = {"sh", "-c", "sleep " + marker + " & sleep " + marker};
    inner.cwd = root_;
    const auto options = sandbox::confine(inner, {{root_}, false});
    const auto id = sandbox::sandbox_id(options);
    ASSERT_TRUE(id);
    auto child = platform::process::spawn_piped(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.end_group(std::chrono::milliseconds(2000));
    sandbox::end_leftovers(*id);
    bool gone = false;
    // A sandbox left running would start its command, which then stays.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !marked_alive(marker);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "a sandbox outlived its launcher, ended after " << delay_ms << " ms";
  }
}

TEST(SandboxAvailability, WithoutTheLauncherNothingIsConfinedAndTheCauseIsNamed) {
  zarvo_test::TempDir bin;
  fs::create_symlink("/bin/sh", bin.path / "sh");
  {
    zarvo_test::ScopedEnv path("PATH", bin.path.c_str());
    const auto missing = sandbox::probe();
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.reason, "bwrap (package bubblewrap) was not found on PATH");
    EXPECT_FALSE(sandbox::availability().available);
    platform::process::Options inner;
    inner.argv = {"sh", "-c", "true"};
    try {
      sandbox::confine(inner, {});
      ADD_FAILURE() << "a child was confined without the launcher";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "the sandbox is not available: bwrap (package bubblewrap) was not found on PATH");
    }
  }
  // A launcher that exits without starting anything.
  zarvo_test::write_file(bin.path / "bwrap",
                         "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  fs::permissions(bin.path / "bwrap", fs::perms::owner_all);
  {
    zarvo_test::ScopedEnv path("PATH", bin.path.c_str());
    const auto refused = sandbox::probe();
    EXPECT_FALSE(refused.available);
    EXPECT_EQ(refused.reason,
              "bwrap could not start a sandbox: bwrap: No permissions to create new namespace");
  }
  sandbox::probe();
}

TEST(SandboxArguments, RootsAreBoundAfterThePrivateTmpOuterFirst) {
  OutsideTmpDir base;
  fs::create_directories(base.path / "a" / "b");
  const auto args = sandbox::bwrap_arguments(
      {{base.path / "a" / "b", base.path / "a", base.path / "missing"}, false}, base.path / "a");
  auto at = [&](const std::string& word) { return std::find(args.begin(), args.end(), word) - args.begin(); };
  const auto outer = (base.path / "a").string();
  const auto inner = (base.path / "a" / "b").string();
  EXPECT_LT(at("/tmp"), at(outer));
  EXPECT_LT(at(outer), at(inner));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--bind"), 2);
  EXPECT_EQ(at((base.path / "missing").string()), static_cast<long>(args.size()));
  EXPECT_NE(at("--unshare-net"), static_cast<long>(args.size()));
  EXPECT_NE(at("--die-with-parent"), static_cast<long>(args.size()));
  EXPECT_NE(at("--new-session"), static_cast<long>(args.size()));
  EXPECT_EQ(args.back(), "--");
  const auto online = sandbox::bwrap_arguments({{}, true}, "/");
  EXPECT_EQ(std::find(online.begin(), online.end(), "--unshare-net"), online.end());
}

}  // namespace
