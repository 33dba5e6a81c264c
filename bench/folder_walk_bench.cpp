// The folder walk of a folder-scoped workflow run with a front-matter query over a generated
// tree of 20,000 files (5,000 Markdown notes with front matter, a quarter of them matching),
// beside the same walk without the query and a bare ignore-aware listing of the same tree, in
// one run.

#include "zarvo_bench.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ignore_walk.hpp"
#include "platform/json.hpp"
#include "services/workflows/workflow_folder_walk.hpp"

namespace folder_walk_bench {

namespace fs = std::filesystem;
namespace wf = zarvo_backend::models::workflow;
constexpr int kFiles = 20000;
constexpr int kNotes = 5000;

// Builds the tree on the first call and shares it among the three benchmarks. Each one calls this
// before its timed loop, so the building is not measured.
const fs::path& tree() {
  static const struct Tree {
    fs::path root;
    Tree() {
      // The process id keeps two benchmark processes running at once out of each other's tree.
      root = fs::temp_directory_path() / ("zarvo-walk-bench-" + std::to_string(::getpid()));
      std::string body(2000, 'x');
      for (int i = 0; i < kFiles; ++i) {
        // Gives 20 areas of 20 parts with 50 files each; file 1234 goes to area1/part14. As 20 is
        // a multiple of 4, a part holds either notes only or text files only.
        auto dir = root / ("area" + std::to_string(i / 1000)) / ("part" + std::to_string(i % 20));
        fs::create_directories(dir);
        if (i % 4 == 0) {
          std::ofstream out(dir / ("note" + std::to_string(i) + ".md"), std::ios::binary);
          // The status is "done" when i is a multiple of 16, which makes 1,250 of the 5,000 notes:
          // note 16 is done, note 20 is open.
          out << "---\ntitle: Note " << i << "\nstatus: " << ((i / 4) % 4 == 0 ? "done" : "open")
              << "\ntags: [a, b, c]\npriority: " << (i % 7) << "\n---\n"
              << body << "\n";
        } else {
          std::ofstream(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << body << "\n";
        }
      }
    }
    // Runs at normal program exit, when the static object is destroyed.
    ~Tree() { fs::remove_all(root); }
  } t;
  return t.root;
}

void BM_WalkWithFrontmatterQuery(benchmark::State& state) {
  const auto root = tree().string();
  // Parsed once, outside the timed loop. The tags condition holds for each note, so it adds
  // checking work while the status alone narrows the result.
  const auto query = platform::json::parse<wf::FrontmatterQuery>(
      R"({"predicates":[{"field":"status","op":"eq","value":"done"},{"field":"tags","op":"contains","value":"b"}]})");
  std::size_t matched = 0;
  for (auto _ : state) {
    auto files = zarvo_backend::services::unified_workflow_run_service::walk_folder_blocking(
        root, true, std::nullopt, {"md"}, {root}, query, std::nullopt);
    matched = files.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["matched"] = static_cast<double>(matched);
  // Counts the whole tree per pass, not just the matches: passes of 100 ms would show 200,000
  // files per second.
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkWithFrontmatterQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same walk without the query: roots, canonical paths and the extension filter alone.
void BM_WalkWithoutQuery(benchmark::State& state) {
  const auto root = tree().string();
  std::size_t matched = 0;
  for (auto _ : state) {
    // Differs from the walk above only in the absent query, so the gap between the two times is
    // the cost of the front matter.
    auto files = zarvo_backend::services::unified_workflow_run_service::walk_folder_blocking(
        root, true, std::nullopt, {"md"}, {root}, std::nullopt, std::nullopt);
    matched = files.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_WalkWithoutQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareIgnoreWalk(benchmark::State& state) {
  const auto root = tree();
  std::size_t files = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports one walk and not the sum of them all.
    files = 0;
    platform::ignore_walk::walk(root, [&](const platform::ignore_walk::Entry& e) {
      // The walk reports other kinds of entry too, and only files count towards the total.
      if (e.kind == platform::ignore_walk::EntryKind::File) ++files;
      return true;
    });
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareIgnoreWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace folder_walk_bench

BENCHMARK_MAIN();
