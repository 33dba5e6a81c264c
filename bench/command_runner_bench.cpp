// A command printing 100,000 lines: through run_command_inner with a live consumer of its
// progress events (what an agent turn pays for the streamed output), beside the same line
// run through platform::process::run with its output to the null device, in one run.

#include "zarvo_bench.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/tools/commands/command_runner.hpp"
#include "agent/types.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"

namespace command_runner_bench {

namespace cmd = zarvo_backend::agent::tools::execute_command;
namespace types = zarvo_backend::agent::types;

constexpr const char* kLine =
    "i=0; while [ $i -lt 100000 ]; do echo \"line $i of the build output\"; i=$((i+1)); done";

void BM_RunnerWithProgressConsumer(benchmark::State& state) {
  for (auto _ : state) {
    auto [sender, receiver] = platform::channel<types::AgentEvent>(64);
    auto events = std::make_shared<types::EventSender>(std::move(sender));
    std::jthread consumer([receiver = std::move(receiver)]() mutable {
      while (receiver.receive()) {
      }
    });
    // In the sandbox, as every agent command runs.
    auto result = cmd::run_command_inner("toolu_bench", std::chrono::seconds(120), kLine,
                                         std::filesystem::temp_directory_path(), events, "sh", {});
    events.reset();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunnerWithProgressConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellToNullDevice(benchmark::State& state) {
  platform::process::Options options;
  options.argv = {"sh", "-c", std::string(kLine) + " > /dev/null"};
  options.search_path = true;
  for (auto _ : state) {
    auto outcome = platform::process::run(options);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ShellToNullDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace command_runner_bench

BENCHMARK_MAIN();
