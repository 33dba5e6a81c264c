// What the sandbox costs a command: `true` started through bubblewrap (read-only file system,
// one write root, private /tmp, new PID, IPC and network namespaces, capabilities dropped)
// beside the same `true` started bare, in one run. Both go through platform::process::run.
// BM_SandboxedBesideBare runs both in each iteration and prints their means, the ratio
// ("x_bare") and the cost of the sandbox per command ("ms_over_bare").

#include "zarvo_bench.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "platform/sandbox.hpp"

namespace sandbox_launch_bench {

namespace sandbox = platform::sandbox;
using Clock = std::chrono::steady_clock;

platform::process::Options bare_true() {
  platform::process::Options options;
  options.argv = {"true"};
  options.search_path = true;
  options.stdin_data = std::string();
  options.cwd = std::filesystem::temp_directory_path();
  return options;
}

void BM_BareTrue(benchmark::State& state) {
  const auto options = bare_true();
  for (auto _ : state) benchmark::DoNotOptimize(platform::process::run(options));
}
BENCHMARK(BM_BareTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SandboxedTrue(benchmark::State& state) {
  if (!sandbox::probe().available) {
    state.SkipWithError(sandbox::probe().reason.c_str());
    return;
  }
  const auto options = sandbox::confine(bare_true(), {{std::filesystem::temp_directory_path()}, false});
  for (auto _ : state) {
    auto outcome = platform::process::run(options);
    if (outcome.exit_code != 0) state.SkipWithError("the sandboxed true failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in each iteration, timed apart, so that the ratio compares like with like.
void BM_SandboxedBesideBare(benchmark::State& state) {
  if (!sandbox::probe().available) {
    state.SkipWithError(sandbox::probe().reason.c_str());
    return;
  }
  const auto bare = bare_true();
  const auto confined = sandbox::confine(bare, {{std::filesystem::temp_directory_path()}, false});
  Clock::duration bare_total{}, confined_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(platform::process::run(bare));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(platform::process::run(confined));
    auto t2 = Clock::now();
    bare_total += t1 - t0;
    confined_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_total).count() / n;
  const double confined_ms = std::chrono::duration<double, std::milli>(confined_total).count() / n;
  state.counters["bare_ms"] = bare_ms;
  state.counters["sandboxed_ms"] = confined_ms;
  state.counters["x_bare"] = confined_ms / bare_ms;
  state.counters["ms_over_bare"] = confined_ms - bare_ms;
}
BENCHMARK(BM_SandboxedBesideBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace sandbox_launch_bench

BENCHMARK_MAIN();
