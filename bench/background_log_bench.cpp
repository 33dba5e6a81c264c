// The tail of a background process's log: read_log_tail of the last 16384 bytes of a 1 GB
// log, beside `tail -c 16384` of the same file and a read of the whole file (what a tail
// without a seek would cost), in one run.

#include "zarvo_bench.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/background_process.hpp"
#include "platform/process.hpp"

namespace background_log_bench {

namespace fs = std::filesystem;
constexpr std::size_t kLogBytes = std::size_t{1} << 30;
constexpr std::size_t kTail = 16384;

// A 1 GB log of numbered lines, written once and removed at exit.
const fs::path& big_log() {
  static const struct Log {
    fs::path path;
    Log() {
      path = fs::temp_directory_path() / ("zarvo-log-bench-" + std::to_string(::getpid()) + ".log");
      std::ofstream out(path, std::ios::binary);
      std::string block;
      for (int i = 0; block.size() < (1 << 20); ++i) block += "build step " + std::to_string(i) + " done\n";
      block.resize(1 << 20);
      for (std::size_t written = 0; written < kLogBytes; written += block.size())
        out.write(block.data(), block.size());
    }
    ~Log() { fs::remove(path); }
  } log;
  return log.path;
}

void BM_ReadLogTail(benchmark::State& state) {
  const auto& path = big_log();
  for (auto _ : state) {
    auto text = zarvo_backend::agent::background_process::read_log_tail(path, kTail, std::nullopt);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadLogTail)->Unit(benchmark::kMicrosecond);

void BM_TailCommand(benchmark::State& state) {
  const auto& path = big_log();
  platform::process::Options options;
  options.argv = {"tail", "-c", std::to_string(kTail), path.string()};
  options.search_path = true;
  for (auto _ : state) {
    auto outcome = platform::process::run(options);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_TailCommand)->Unit(benchmark::kMicrosecond);

void BM_ReadWholeLog(benchmark::State& state) {
  const auto& path = big_log();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(all.data() + all.size() - kTail);
  }
}
BENCHMARK(BM_ReadWholeLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace background_log_bench

BENCHMARK_MAIN();
