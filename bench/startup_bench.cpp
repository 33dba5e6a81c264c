// Warm start: from process start to "Migrations complete", on a home folder whose
// PostgreSQL is installed and whose database is migrated already.
//   zarvo_bench startup [--benchmark_*]   (binary from ZARVO_BENCH_BINARY, else ./zarvo-desktop)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "zarvo_bench.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Runs the application as a child process with its stdout on a pipe and times how long a given log
// line takes to appear there. One untimed start fills a fresh home folder, then ten timed starts
// reuse it. Each launch is paired with a stop that reaps the child, so two instances never share
// the folder.
extern char** environ;
namespace fs = std::filesystem;

namespace startup_bench {

fs::path binary() {
  if (const char* b = std::getenv("ZARVO_BENCH_BINARY")) return b;
  return fs::current_path() / "zarvo-desktop";
}

// Starts the executable on `home` and returns (pid, read end of its stdout).
std::pair<pid_t, int> launch(const fs::path& home) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  // The child gets these six variables and nothing else from the caller's environment.
  std::vector<std::string> env = {"ZARVO_HOME=" + home.string(),
                                  "QELMAR_LOG_DIR=" + (home / "logs").string(),
                                  "ZARVO_PG_PORT=0",
                                  "ZARVO_SERVER_PORT=0",
                                  "NO_COLOR=1",
                                  "PATH=/usr/bin:/bin"};
  // These pointers refer into the strings of env, so env must stay unchanged until the spawn; the
  // list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary().string();
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("could not start " + bin);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or reads would never see end of output after
  // the child exits.
  close(out[1]);
  return {pid, out[0]};
}

// Reads until the needle appears; false at end of output.
bool read_until(int fd, const std::string& needle) {
  // Output accumulates across reads, so a needle split as "Migrations com" and "plete" is still
  // found.
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(needle) != std::string::npos) return true;
  }
}

void stop(pid_t pid, int fd) {
  kill(pid, SIGTERM);
  char buf[4096];
  // Draining to end of output keeps a child that logs during shutdown from blocking on a full pipe
  // before waitpid.
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  waitpid(pid, nullptr, 0);
}

void BM_WarmStart(benchmark::State& state) {
  char tmpl[] = "/tmp/zarvo-bench-start-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  fs::permissions(home, fs::perms::all, fs::perm_options::replace);
  {
    auto [pid, fd] = launch(home);  // first start: install, initialise, migrate
    if (!read_until(fd, "Migrations complete")) state.SkipWithError("first start failed");
    stop(pid, fd);
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [pid, fd] = launch(home);
    bool ok = read_until(fd, "Migrations complete");
    auto t1 = std::chrono::steady_clock::now();
    stop(pid, fd);
    if (!ok) {
      state.SkipWithError("start failed");
      break;
    }
    // Only launch to needle counts; the shutdown is left out.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  fs::remove_all(home);
}
BENCHMARK(BM_WarmStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace startup_bench

BENCHMARK_MAIN();
