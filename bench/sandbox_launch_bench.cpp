// What the sandbox costs a command: `true` started through bubblewrap as an unapproved command
// runs (read-only file system, one write root bound by descriptor, private /tmp and /dev/shm of
// bounded size, the system-call filter, new PID, IPC and network namespaces, a cgroup or
// resource limits, capabilities dropped) and as an approved one (the same with its outbound
// network: slirp4netns brought up before the command starts), beside the same `true` started
// bare, in one run. A confined start's options are made for it (confine), as the runner does.
// BM_SandboxedBesideBare runs the three in each iteration and prints their means, the ratios
// to the bare start ("x_bare", "approved_x_bare") and the cost per command over it.

#include <unistd.h>
#include "zarvo_bench.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "platform/sandbox.hpp"

namespace sandbox_launch_bench {

namespace fs = std::filesystem;
namespace sandbox = platform::sandbox;
using Clock = std::chrono::steady_clock;

// A folder outside /tmp, as a user's project is; removed when the run ends.
struct Project {
  fs::path path;
  Project() {
    std::string tmpl = "/var/tmp/zarvo-launch-bench-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& project() {
  static const Project made;
  return made.path;
}

platform::process::Options bare_true() {
  platform::process::Options options;
  options.argv = {"true"};
  options.search_path = true;
  options.stdin_data = std::string();
  options.cwd = project();
  return options;
}

// One start as the runner starts a command, to its end.
void start(const platform::process::Options& options, benchmark::State& state) {
  auto child = platform::process::spawn_piped(options);
  if (child.wait().exit_code != 0) state.SkipWithError("the started true failed");
}

void BM_BareTrue(benchmark::State& state) {
  const auto options = bare_true();
  for (auto _ : state) start(options, state);
}
BENCHMARK(BM_BareTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnapprovedSandboxedTrue(benchmark::State& state) {
  if (!sandbox::probe().available) {
    state.SkipWithError(sandbox::probe().reason.c_str());
    return;
  }
  for (auto _ : state) start(sandbox::confine(bare_true(), {{project()}, false}), state);
}
BENCHMARK(BM_UnapprovedSandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApprovedSandboxedTrue(benchmark::State& state) {
  if (auto missing = sandbox::network_unavailable_reason()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  for (auto _ : state) start(sandbox::confine(bare_true(), {{project()}, true}), state);
}
BENCHMARK(BM_ApprovedSandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three in each iteration, timed apart, so that the ratios compare like with like.
void BM_SandboxedBesideBare(benchmark::State& state) {
  if (!sandbox::probe().available) {
    state.SkipWithError(sandbox::probe().reason.c_str());
    return;
  }
  const bool network = !sandbox::network_unavailable_reason();
  const auto bare = bare_true();
  Clock::duration bare_total{}, confined_total{}, approved_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    start(bare, state);
    auto t1 = Clock::now();
    start(sandbox::confine(bare, {{project()}, false}), state);
    auto t2 = Clock::now();
    if (network) start(sandbox::confine(bare, {{project()}, true}), state);
    auto t3 = Clock::now();
    bare_total += t1 - t0;
    confined_total += t2 - t1;
    approved_total += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  state.counters["bare_ms"] = ms(bare_total);
  state.counters["sandboxed_ms"] = ms(confined_total);
  state.counters["x_bare"] = ms(confined_total) / ms(bare_total);
  state.counters["ms_over_bare"] = ms(confined_total) - ms(bare_total);
  if (network) {
    state.counters["approved_ms"] = ms(approved_total);
    state.counters["approved_x_bare"] = ms(approved_total) / ms(bare_total);
    state.counters["approved_x_unapproved"] = ms(approved_total) / ms(confined_total);
  }
}
BENCHMARK(BM_SandboxedBesideBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace sandbox_launch_bench

BENCHMARK_MAIN();
