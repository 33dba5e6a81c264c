// The walk of the tag scan (list, lstat, open by descriptor, read, UTF-8 check, recognise tags)
// over 10,000 Markdown notes of 10 KB each (100 MB in 100 folders), beside
// `grep -rcE '(^|[[:space:]])#[A-Za-z]'` over the same tree in the same run: grep reads every
// file and counts its tagged lines, so the ratio of the two is the scan's own cost. The page
// cache is warm after the first pass of each.
//   zarvo_bench tag_scan [--benchmark_*]
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/workflows/tag_scanner.hpp"

namespace fs = std::filesystem;
namespace scanner = zarvo_backend::services::tag_scanner;

namespace tag_scan_bench {

constexpr int kNotes = 10000;
constexpr std::size_t kNoteBytes = 10 * 1024;

struct Tree {
  std::string root;
  Tree() {
    char name[] = "/tmp/tag-scan-bench-XXXXXX";
    root = ::mkdtemp(name);
    const std::string plain = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\n";
    const std::string tagged = "- [ ] call Bob about the plan #todo and `#not` a ~~#done~~ tag #later\n";
    const std::string fence = "```\n#inside a fence\n```\n";
    for (int i = 0; i < kNotes; ++i) {
      const auto folder = root + "/d" + std::to_string(i % 100);
      fs::create_directories(folder);
      std::string text;
      for (int line = 0; text.size() < kNoteBytes; ++line)
        text += line % 25 == 0 ? tagged : line % 40 == 7 ? fence : plain;
      text.resize(kNoteBytes);
      std::ofstream(folder + "/note-" + std::to_string(i) + ".md", std::ios::binary) << text;
    }
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_TagScanWalk(benchmark::State& state) {
  for (auto _ : state) {
    auto out = scanner::walk_and_parse({tree().root});
    if (out.files_scanned != kNotes) state.SkipWithError("unexpected file count");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kNotes * kNoteBytes);
}
BENCHMARK(BM_TagScanWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same files read and their tagged lines counted by grep.
void BM_GrepCountTaggedLines(benchmark::State& state) {
  const std::string command = "grep -rcE '(^|[[:space:]])#[A-Za-z]' " + tree().root + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kNotes * kNoteBytes);
}
BENCHMARK(BM_GrepCountTaggedLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace tag_scan_bench

BENCHMARK_MAIN();
