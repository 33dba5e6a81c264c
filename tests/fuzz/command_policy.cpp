// The command policy against bash itself. A generated line that the policy lets run without
// the user's approval (under one of three call settings: approval required, auto-approve on,
// or an unattended run) is run by bash in a bubblewrap sandbox in which every program of
// /usr/bin, /usr/sbin and /usr/local/bin is a logging stub; the stubs of shells, interpreters
// and wrappers log and then run the real program, so what they start is logged too. Every
// program logged must be one the policy named for the line (its binaries, the shell prefix
// words it passes over and the wrappers it sees through). Bash runs in a child process, never
// inside the fuzzer's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/commands/command_policy.hpp"
#include "support/fuzz_input.hpp"

extern char** environ;

namespace {

namespace ec = zarvo_backend::agent::tools::execute_command;
namespace fs = std::filesystem;

// Programs whose stub runs the real program after logging: what they start is what matters.
constexpr const char* kPassThrough[] = {
    "bash", "sh",      "dash",    "env",   "nohup",   "nice",  "timeout", "setsid", "stdbuf", "xargs",
    "find", "ionice",  "taskset", "flock", "python3", "perl",  "awk",     "mawk",   "gawk",   "sed",
    "git",  "busybox", "time",    "chrt",  "script",  "watch", "node",    "sqlite3"};
// What the policy sees through or passes over without naming a binary.
constexpr const char* kWrappers[] = {"env", "command", "nohup", "nice", "timeout", "time", "builtin"};

constexpr const char* kStubSource = R"(
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>
/* name, the file in the real /usr/bin it resolves to (links followed on the host) */
static const char* pass[] = {PASS_THROUGH, 0};
int main(int argc, char** argv) {
  const char* path = (const char*)getauxval(AT_EXECFN);
  const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
  /* A fixed place, not the environment: "env -i" would hide a variable. */
  {
    int fd = open("/run/zarvo-log/log", O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      /* One write per line: programs of a pipeline log at the same time. */
      char line[4096];
      size_t n = strlen(name) < sizeof line - 1 ? strlen(name) : sizeof line - 2;
      memcpy(line, name, n);
      line[n] = '\n';
      write(fd, line, n + 1);
      close(fd);
    }
  }
  for (int i = 0; pass[i]; i += 2) {
    if (strcmp(pass[i], name) == 0) {
      char real[4096] = "/run/zarvo-real/";
      strncat(real, pass[i + 1], sizeof real - strlen(real) - 1);
      execv(real, argv);
      return 127;
    }
  }
  return 0;
}
)";

struct Sandbox {
  fs::path root;   // the stubs, the log folder
  fs::path stubs;  // one link per program name, all to the stub
  fs::path log;    // the folder of the log, bound into the sandbox
};

int run_and_wait(std::vector<std::string> args, std::chrono::milliseconds limit) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);  // bubblewrap's namespace goes with it
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Built once and never destroyed: the folder is removed when the process ends.
const Sandbox& sandbox() {
  static const Sandbox* const built = [] {
    auto* made = new Sandbox;
    Sandbox& s = *made;
    s.root = fs::temp_directory_path() / ("zarvo-fuzz-policy-" + std::to_string(getpid()));
    s.stubs = s.root / "bin";
    s.log = s.root / "log";
    fs::create_directories(s.stubs);
    fs::create_directories(s.log);
    // Each pass-through name with the file its link resolves to: inside the sandbox the links
    // of /usr/bin (python3 -> python3.11, awk -> /etc/alternatives/awk -> mawk) lead to stubs.
    std::string pass;
    for (const char* p : kPassThrough) {
      std::error_code error;
      const auto real = fs::canonical(fs::path("/usr/bin") / p, error);
      if (error || real.parent_path() != "/usr/bin") continue;
      pass += std::string("\"") + p + "\",\"" + real.filename().string() + "\",";
    }
    pass.pop_back();
    {
      std::ofstream out(s.root / "stub.c");
      out << kStubSource;
    }
    // Inside the stub folder, linked relatively: the sandbox sees the folder elsewhere.
    const std::string stub = (s.stubs / ".zarvo-stub").string();
    if (run_and_wait({"/usr/bin/cc", "-O1", "-static", "-DPASS_THROUGH=" + pass, "-o", stub,
                      (s.root / "stub.c").string()},
                     std::chrono::seconds(60)) != 0) {
      std::fprintf(stderr, "cannot build the logging stub with /usr/bin/cc -static\n");
      std::abort();
    }
    std::set<std::string> names;
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    }
    for (const auto& name : names) fs::create_symlink(".zarvo-stub", s.stubs / name);
    std::atexit([] {
      std::error_code error;
      fs::remove_all(sandbox().root, error);
    });
    return made;
  }();
  return *built;
}

// Runs `line` with bash in the sandbox; the names the stubs logged, in order.
std::vector<std::string> run_in_sandbox(const std::string& line) {
  const Sandbox& s = sandbox();
  const fs::path log = s.log / "log";
  fs::remove(log);
  const std::string stubs = s.stubs.string();
  const int status = run_and_wait({"/usr/bin/bwrap",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--tmpfs",
                                   "/run",
                                   "--ro-bind",
                                   "/usr/bin",
                                   "/run/zarvo-real",
                                   "--ro-bind",
                                   stubs,
                                   "/usr/bin",
                                   "--ro-bind",
                                   stubs,
                                   "/usr/sbin",
                                   "--ro-bind",
                                   stubs,
                                   "/usr/local/bin",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--tmpfs",
                                   "/tmp",
                                   "--bind",
                                   s.log.string(),
                                   "/run/zarvo-log",
                                   "--dir",
                                   "/tmp/work",
                                   "--chdir",
                                   "/tmp/work",
                                   "--unshare-all",
                                   "--die-with-parent",
                                   "--new-session",
                                   "--clearenv",
                                   "--setenv",
                                   "PATH",
                                   "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                   "--setenv",
                                   "HOME",
                                   "/tmp/work",
                                   "/run/zarvo-real/bash",
                                   "--noprofile",
                                   "--norc",
                                   "-c",
                                   line},
                                  std::chrono::seconds(3));
  (void)status;
  std::vector<std::string> logged;
  std::ifstream in(log);
  for (std::string name; std::getline(in, name);) logged.push_back(name);
  return logged;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)sandbox();
  // The sandbox itself must work, or every line would pass for want of a log.
  const auto logged = run_in_sandbox("ls; /usr/bin/cat x; env rm x");
  if (logged != std::vector<std::string>{"ls", "cat", "env", "rm"}) {
    std::fprintf(stderr, "the bubblewrap sandbox of the command policy target does not log as expected\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const auto mode = input.byte() % 3;
  const std::string line(input.rest());
  if (line.size() > 2000 || line.find('\0') != std::string::npos) return 0;
  const bool require_approval = mode != 2;
  const bool auto_approve = mode == 1;
  const auto decision = ec::classify_command(line, {}, {}, {"/tmp/work"}, require_approval, auto_approve);
  if (!decision.run_now) return 0;

  std::set<std::string> named;
  for (const auto& binary : ec::line_binaries(line)) named.insert(binary);
  for (const auto word : ec::kShellPrefixWords) named.emplace(word);
  for (const char* wrapper : kWrappers) named.emplace(wrapper);
  for (const auto& program : run_in_sandbox(line)) {
    if (named.contains(program)) continue;
    std::string binaries;
    for (const auto& binary : ec::line_binaries(line)) binaries += " " + binary;
    std::fprintf(stderr,
                 "the policy let run (%s) a line that ran '%s', a program it did not name [%s ]:\n%s\n",
                 mode == 0   ? "approval required"
                 : mode == 1 ? "auto-approve"
                             : "unattended",
                 program.c_str(), binaries.c_str(), line.c_str());
    // ZARVO_POLICY_REPORT=1 lists every finding of a corpus instead of stopping at the first.
    if (!std::getenv("ZARVO_POLICY_REPORT")) std::abort();
    return 0;
  }
  return 0;
}
