// The agent's folder grep of one pattern over a generated tree of 10,000 files (about
// 200 MB) in a git repository with an ignored node_modules, beside
// `grep -rinI --exclude-dir=node_modules --exclude-dir='.*'` over the same files, in one run.

#include "zarvo_bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/files/grep.hpp"
#include "platform/process.hpp"

namespace grep_tree_bench {

namespace fs = std::filesystem;
constexpr int kFiles = 10000;
constexpr std::size_t kFileBytes = 20000;

const fs::path& tree() {
  static const struct Tree {
    fs::path root;
    Tree() {
      root = fs::temp_directory_path() / ("zarvo-grep-bench-" + std::to_string(::getpid()));
      fs::create_directories(root / ".git");
      std::ofstream(root / ".gitignore") << "node_modules/\n";
      std::string body;
      for (int i = 0; body.size() < kFileBytes; ++i)
        body += "let value_" + std::to_string(i) + " = compute(input, " + std::to_string(i * 7) +
                "); // Ünïcode\n";
      body.resize(kFileBytes - 1);
      body += '\n';
      for (int i = 0; i < kFiles; ++i) {
        auto dir = root / ("pkg" + std::to_string(i / 100)) / ("mod" + std::to_string(i % 10));
        fs::create_directories(dir);
        std::ofstream out(dir / ("file" + std::to_string(i) + ".rs"), std::ios::binary);
        out << body;
        if (i % 50 == 0) out << "fn Needle_Marker() {}\n";
      }
      for (int i = 0; i < 1000; ++i) {
        auto dir = root / "node_modules" / ("dep" + std::to_string(i / 100));
        fs::create_directories(dir);
        std::ofstream(dir / ("index" + std::to_string(i) + ".js"), std::ios::binary)
            << body << "needle_marker\n";
      }
    }
    ~Tree() { fs::remove_all(root); }
  } t;
  return t.root;
}

void BM_GrepTool(benchmark::State& state) {
  const auto root = tree().string();
  std::uint64_t matches = 0;
  for (auto _ : state) {
    auto found = zarvo_backend::agent::tools::grep::grep_directory(root, "needle_marker", 50, false);
    matches = found.total_matches;
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepCommand(benchmark::State& state) {
  platform::process::Options options;
  options.argv = {"grep",          "-rinI",        "--exclude-dir=node_modules", "--exclude-dir=.*",
                  "needle_marker", tree().string()};
  options.search_path = true;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto outcome = platform::process::run(options);
    lines = static_cast<std::size_t>(std::count(outcome.output.begin(), outcome.output.end(), '\n'));
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["matches"] = static_cast<double>(lines);
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrepCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace grep_tree_bench

BENCHMARK_MAIN();
