// The sandbox launcher over bubblewrap, with real children: what a confined child can write
// (its roots and a private /tmp) and cannot (the rest of the file system, the home folder, the
// folder beside its root), the network only when allowed, its own PID namespace, no way back
// to a writable file system, and a launcher that cannot be found.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "support/sandbox_support.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace sandbox = platform::sandbox;

using zarvo_test::outside_address;
using zarvo_test::OutsideTmpDir;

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

// A listener of ours on `address` (an IPv4 or IPv6 text), on a port of its own; closed with it.
struct Listener {
  int fd = -1;
  std::string port;
  explicit Listener(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = std::to_string(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port));
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// What a confined bash prints when it tries host:port for three seconds: "connected", or why
// not. Started as the runner starts commands (spawn_piped), which brings an allowed network up.
std::string try_connect(const std::string& host, const std::string& port, const sandbox::Limits& limits,
                        const fs::path& cwd) {
  platform::process::Options inner;
  inner.argv = {"bash", "--noprofile", "--norc", "-c",
                "timeout 3 bash -c 'exec 3<>/dev/tcp/" + host + "/" + port +
                    "' 2>&1 && echo connected || echo \"not connected: $?\""};
  inner.cwd = cwd;
  auto child = platform::process::spawn_piped(sandbox::confine(inner, limits));
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  child.wait();
  return out;
}

bool connects(const std::string& host, const std::string& port, const sandbox::Limits& limits,
              const fs::path& cwd) {
  return try_connect(host, port, limits, cwd) == "connected\n";
}

TEST_F(Sandbox, AnAllowedNetworkGoesOutButNeverToThisMachinesLoopback) {
  if (!sandbox::availability().slirp.size()) GTEST_SKIP() << "slirp4netns is not installed";
  const auto outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address outside its loopback";
  // The program's API and database listen on the loopback: out of reach, by every name.
  Listener v4("127.0.0.1"), v6("::1"), lan(outside);
  ASSERT_GE(v4.fd, 0);
  ASSERT_GE(lan.fd, 0);
  const sandbox::Limits online{{root_}, true};
  const sandbox::Limits offline{{root_}, false};
  struct Case {
    std::string host, port;
    bool online_reaches;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", v4.port, false},
      {"10.0.2.2", v4.port, false},  // slirp4netns's name for the host's loopback
      {outside, lan.port, true},
  };
  if (v6.fd >= 0) cases.push_back({"::1", v6.port, false});
  for (const auto& c : cases) {
    const auto allowed = try_connect(c.host, c.port, online, root_);
    EXPECT_EQ(allowed == "connected\n", c.online_reaches) << "allowed, " << c.host << ": " << allowed;
    EXPECT_FALSE(connects(c.host, c.port, offline, root_)) << "not allowed, " << c.host;
  }
  // The name server is slirp4netns's.
  platform::process::Options inner;
  inner.argv = {"cat", "/etc/resolv.conf"};
  inner.cwd = root_;
  auto child = platform::process::spawn_piped(sandbox::confine(inner, online));
  char buffer[256];
  const auto n = ::read(child.stdout_fd(), buffer, sizeof buffer);
  child.wait();
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "nameserver 10.0.2.3\n");
}

TEST(SandboxNetwork, WithoutSlirp4netnsAnAllowedChildHasNoNetworkAndTheCauseIsNamed) {
  // Outside /tmp: the sandbox's PATH is this folder too.
  OutsideTmpDir bin;
  for (const char* program : {"bwrap", "bash", "sh", "timeout", "true"})
    if (auto found = std::string("/usr/bin/") + program; fs::exists(found))
      fs::create_symlink(found, bin.path / program);
  const auto outside = outside_address();
  Listener lan(outside.empty() ? "127.0.0.1" : outside);
  OutsideTmpDir base;
  {
    zarvo_test::ScopedEnv path("PATH", bin.path.c_str());
    ASSERT_TRUE(sandbox::probe().available) << sandbox::probe().reason;
    EXPECT_TRUE(sandbox::availability().slirp.empty());
    ASSERT_TRUE(sandbox::network_unavailable_reason());
    EXPECT_NE(sandbox::network_unavailable_reason()->find("slirp4netns"), std::string::npos);
    EXPECT_FALSE(connects(outside.empty() ? "127.0.0.1" : outside, lan.port, {{base.path}, true}, base.path));
  }
  sandbox::probe();
}

TEST_F(Sandbox, UnixSocketsAreRefusedSocketPairsAreNot) {
  // A server of the machine's on a unix socket outside the roots.
  const fs::path path = base_.path / "service.sock";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  const std::string script =
      "import socket, errno\n"
      "a, b = socket.socketpair()\n"
      "a.send(b'x'); assert b.recv(1) == b'x'\n"
      "try:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect('" +
      path.string() +
      "')\n"
      "    print('connected')\n"
      "except OSError as e:\n"
      "    print('refused', errno.errorcode[e.errno])\n";
  for (const bool network : {false, true}) {
    platform::process::Options inner;
    inner.argv = {"/usr/bin/python3", "-c", script};
    inner.cwd = root_;
    auto child = platform::process::spawn_piped(sandbox::confine(inner, {{root_}, network}));
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    const auto exit = child.wait();
    EXPECT_EQ(exit.exit_code, 0) << out;
    EXPECT_EQ(out, "refused EPERM\n") << "network " << network;
  }
  ::close(server);
}

// Whether a live process has `marker` in its arguments.
bool marked_alive(const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = zarvo_test::read_file(entry.path() / "cmdline");
    if (args.find(marker) == std::string::npos || args.find("AGENT_SANDBOX_ID") != std::string::npos)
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

// What a child sees empty, even inside its own root: the program's folders, the user's keys,
// /run and the runtime folder, and the roots of others (another conversation's root inside
// this one's included).
TEST_F(Sandbox, SecretsAndOtherRootsAreEmptyEvenInsideARoot) {
  const fs::path home = root_ / "home";
  const fs::path program_home = root_ / "zarvo-home";
  const fs::path private_dir = root_ / "private";
  const fs::path runtime = root_ / "runtime";
  const fs::path front = root_ / "front";               // another conversation's root, inside this one's
  const fs::path elsewhere = base_.path / "elsewhere";  // another project's root
  zarvo_test::write_file(home / ".ssh" / "id_ed25519", "ssh-secret\n");
  zarvo_test::write_file(home / ".gnupg" / "key", "gpg-secret\n");
  zarvo_test::write_file(program_home / "pgpass", "pg-secret\n");
  zarvo_test::write_file(private_dir / "encryption_key", "vault-secret\n");
  zarvo_test::write_file(runtime / "bus", "runtime-secret\n");
  zarvo_test::write_file(front / "canary.txt", "front-canary\n");
  zarvo_test::write_file(elsewhere / "canary.txt", "elsewhere-canary\n");
  zarvo_test::ScopedEnv home_env("HOME", home.c_str());
  zarvo_test::ScopedEnv zarvo_home("ZARVO_HOME", program_home.c_str());
  zarvo_test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.c_str());
  sandbox::set_private_folders({private_dir});
  sandbox::Limits limits{{root_}, false};
  limits.hidden = {front, elsewhere, root_};  // its own root is never hidden
  const std::string script =
      "for f in " + (home / ".ssh/id_ed25519").string() + " " + (home / ".gnupg/key").string() + " " +
      (program_home / "pgpass").string() + " " + (private_dir / "encryption_key").string() + " " +
      (runtime / "bus").string() + " " + (front / "canary.txt").string() + " " +
      (elsewhere / "canary.txt").string() + "; do cat $f 2>/dev/null; done; ls -A /run; (echo x > " +
      (front / "canary.txt").string() + ") 2>/dev/null || echo front-refused; mv " + front.string() + " " +
      (root_ / "front.moved").string() + " 2>/dev/null || echo move-refused; echo own > " +
      (root_ / "own.txt").string() + " && echo done";
  auto out = confined_sh(script, limits, root_);
  sandbox::set_private_folders({});
  EXPECT_EQ(out.output, "front-refused\nmove-refused\ndone\n");
  EXPECT_EQ(zarvo_test::read_file(front / "canary.txt"), "front-canary\n");
  EXPECT_EQ(zarvo_test::read_file(root_ / "own.txt"), "own\n");
  // No mount point was made on disk for what does not exist.
  EXPECT_FALSE(fs::exists(home / ".config"));
}

// A root holding the user's home: the home and its dot-folders read-only (no start-up file can
// be planted), its other folders writable as before.
TEST_F(Sandbox, AHomeInsideARootKeepsItsDotFilesReadOnly) {
  const fs::path home = root_ / "me";
  zarvo_test::write_file(home / ".config" / "tool.toml", "setting\n");
  zarvo_test::write_file(home / "projects" / "app" / "main.c", "int main;\n");
  zarvo_test::ScopedEnv home_env("HOME", home.c_str());
  struct Case {
    std::string script;
    bool writes;
  };
  const Case cases[] = {
      {"echo x > ~/.zshrc", false},
      {"echo x > ~/.bashrc", false},
      {"echo x >> ~/.config/tool.toml", false},
      {"mkdir ~/.local", false},
      {"echo x > ~/new-file", false},
      {"echo x > ~/projects/app/out.txt", true},
      {"echo x > " + (root_ / "beside-home.txt").string(), true},
  };
  for (const auto& c : cases) {
    auto out = confined_sh(c.script, {{root_}, false}, root_);
    EXPECT_EQ(out.exit_code == 0, c.writes) << c.script << ": " << out.output;
  }
  EXPECT_FALSE(fs::exists(home / ".zshrc"));
  EXPECT_EQ(zarvo_test::read_file(home / ".config" / "tool.toml"), "setting\n");
  EXPECT_EQ(zarvo_test::read_file(home / "projects" / "app" / "out.txt"), "x\n");
}

// A root swapped for a link: before the launch it is no root; after its folder was opened, the
// launch binds the folder it opened or refuses, never the link's target.
TEST_F(Sandbox, ARootSwappedForALinkNeverLeadsOutside) {
  const fs::path outside = base_.path / "outside";
  fs::create_directories(outside);
  const fs::path front = root_ / "front";
  fs::create_directories(front);
  platform::process::Options inner;
  inner.argv = {"sh", "-c", "echo x > " + (front / "canary.txt").string()};
  inner.cwd = root_;
  inner.stdin_data = std::string();
  // Opened, then swapped.
  const auto options = sandbox::confine(inner, {{front}, false});
  fs::rename(front, root_ / "front.opened");
  fs::create_directory_symlink(outside, front);
  platform::process::run(options);
  EXPECT_FALSE(fs::exists(outside / "canary.txt"));
  // Swapped before: the link is no root, the write is refused.
  auto out = platform::process::run(sandbox::confine(inner, {{front}, false}));
  EXPECT_NE(out.exit_code, 0);
  EXPECT_FALSE(fs::exists(outside / "canary.txt"));
}

TEST_F(Sandbox, ProcessesTmpAndDevAreBounded) {
  sandbox::Limits limits{{root_}, false};
  limits.tmp_bytes = 1024 * 1024;
  limits.shm_bytes = 1024 * 1024;
  limits.max_processes = 30;
  auto tmp = confined_sh("head -c 2000000 /dev/zero > /tmp/fill", limits, root_);
  EXPECT_NE(tmp.exit_code, 0);
  EXPECT_NE(tmp.output.find("No space left on device"), std::string::npos) << tmp.output;
  auto shm = confined_sh("head -c 2000000 /dev/zero > /dev/shm/fill", limits, root_);
  EXPECT_NE(shm.exit_code, 0) << shm.output;
  auto dev = confined_sh("touch /dev/planted", limits, root_);
  EXPECT_NE(dev.output.find("Read-only file system"), std::string::npos) << dev.output;
  if (!sandbox::process_groups_available())
    GTEST_SKIP() << "no writable pids cgroup here: the process limit is RLIMIT_NPROC, which binds no root";
  const std::string forks =
      "import os, time\n"
      "n = 0\n"
      "for i in range(80):\n"
      "    try:\n"
      "        pid = os.fork()\n"
      "    except OSError:\n"
      "        break\n"
      "    if pid == 0:\n"
      "        time.sleep(3)\n"
      "        os._exit(0)\n"
      "    n += 1\n"
      "print(n)\n";
  platform::process::Options inner;
  inner.argv = {"/usr/bin/python3", "-c", forks};
  inner.cwd = root_;
  inner.stdin_data = std::string();
  auto out = platform::process::run(sandbox::confine(inner, limits));
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_LT(std::stoi(out.output), 30) << out.output;
  EXPECT_GT(std::stoi(out.output), 10) << out.output;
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

TEST(SandboxArguments, RootsAreBoundByDescriptorAfterThePrivateTmpOuterFirst) {
  OutsideTmpDir base;
  fs::create_directories(base.path / "a" / "b");
  fs::create_directories(base.path / "real");
  fs::create_directory_symlink(base.path / "real", base.path / "link");
  const auto args = sandbox::bwrap_arguments(
      {{base.path / "a" / "b", base.path / "a", base.path / "missing", base.path / "link"}, false},
      base.path / "a");
  auto at = [&](const std::string& word) { return std::find(args.begin(), args.end(), word) - args.begin(); };
  const auto outer = (base.path / "a").string();
  const auto inner = (base.path / "a" / "b").string();
  EXPECT_LT(at("/tmp"), at(outer));
  EXPECT_LT(at(outer), at(inner));
  EXPECT_EQ(args[at(outer) - 2], "--bind-fd");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--bind-fd"), 2);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--bind"), 0);
  // Missing, and reached through a link: neither is bound.
  EXPECT_EQ(at((base.path / "missing").string()), static_cast<long>(args.size()));
  EXPECT_EQ(at((base.path / "link").string()), static_cast<long>(args.size()));
  EXPECT_EQ(at((base.path / "real").string()), static_cast<long>(args.size()));
  for (const char* flag : {"--unshare-net", "--die-with-parent", "--new-session", "--unshare-pid"})
    EXPECT_NE(at(flag), static_cast<long>(args.size())) << flag;
  EXPECT_EQ(args.back(), "--");
  // With the network too, the child has a namespace of its own (slirp4netns fills it).
  const auto online = sandbox::bwrap_arguments({{}, true}, "/");
  EXPECT_NE(std::find(online.begin(), online.end(), "--unshare-net"), online.end());
}

}  // namespace
