// The change capture around a command over 20,000 text files of 2 KB: the snapshot before
// and the detection after (one file changed), beside `find … -print0 | xargs -0 sha256sum`
// hashing the same tree, in one run.

#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/commands/command_capture.hpp"
#include "platform/process.hpp"

namespace command_capture_bench {

namespace fs = std::filesystem;
namespace cmd = zarvo_backend::agent::tools::execute_command;

// 20,000 files of 2048 bytes in 200 folders of 100, made once per process.
const fs::path& tree() {
  // The process id in the name keeps two runs at the same time in separate trees.
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("zarvo-capture-bench-" + std::to_string(::getpid()));
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(r / ("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        // 2,047 letters and the newline below make 2,048 bytes. The letter follows d + f, so
        // dir7/file7.txt is filled with "o" (14 past "a").
        std::string text(2047, static_cast<char>('a' + (d + f) % 26));
        text += '\n';
        std::ofstream(r / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << text;
      }
    }
    return r;
  }();
  return root;
}

// Must be a local of the main function: it then runs before static objects are destroyed, while
// the path inside tree() still exists.
struct TreeRemover {
  ~TreeRemover() {
    std::error_code ec;
    fs::remove_all(tree(), ec);
  }
};

void BM_SnapshotAndDetection(benchmark::State& state) {
  const std::vector<fs::path> roots{tree()};
  const fs::path changed = tree() / "dir7" / "file7.txt";
  for (auto _ : state) {
    auto snapshot = cmd::capture_scope_snapshot(roots);
    // Appending grows the file by a byte in every iteration, so it always differs from the
    // snapshot just taken. The temporary stream closes at the semicolon, which puts the byte on
    // disk before detection starts.
    std::ofstream(changed, std::ios::app) << "x";
    auto changes = cmd::detect_changes(roots, snapshot);
    if (changes.changes.size() != 1) state.SkipWithError("the change was not detected once");
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_SnapshotAndDetection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindXargsSha256sum(benchmark::State& state) {
  platform::process::Options options;
  // Null-separated names keep the find and xargs ends in agreement for any path, and the hashes
  // are discarded so that printing them costs little.
  options.argv = {"sh", "-c",
                  "find '" + tree().string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null"};
  options.search_path = true;
  for (auto _ : state) {
    auto outcome = platform::process::run(options);
    benchmark::DoNotOptimize(outcome);
  }
}
// Real time, because the hashing runs in child processes whose CPU time is not the benchmark's
// own.
BENCHMARK(BM_FindXargsSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace command_capture_bench

// A main of its own gives the remover a scope that ends after the benchmarks. Calling tree() first
// builds the 20,000 files before the library starts timing.
int command_capture_main(int argc, char** argv) {
  using namespace command_capture_bench;
  TreeRemover remover;
  tree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

ZARVO_BENCH_PROGRAM(command_capture_main);
