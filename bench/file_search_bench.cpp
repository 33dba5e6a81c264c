// The file branch of the global search for a word over a tree of 5,000 text files (walk, stat,
// sort by time, read and lower-case every file, count matches, build excerpts) beside
// `grep -rIic` of the same word over the same tree in the same run, and the names-only search
// (walk and stat only). The page cache is warm after the first pass of each. The excerpt of one
// 2 MiB text file (the largest whose text is searched) beside lower-casing that text once.
//   zarvo_bench file_search [--benchmark_*]
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/search/file_search_service.hpp"
#include "services/search/search_service.hpp"

namespace fs = std::filesystem;
namespace files = zarvo_backend::services::file_search_service;

namespace file_search_bench {

constexpr int kFiles = 5000;

struct Tree {
  std::string root;
  Tree() {
    char name[] = "/tmp/file-search-bench-XXXXXX";
    root = ::mkdtemp(name);
    const std::string line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n";
    for (int i = 0; i < kFiles; ++i) {
      const auto folder = root + "/d" + std::to_string(i % 50);
      fs::create_directories(folder);
      std::ofstream out(folder + "/note-" + std::to_string(i) + ".md");
      for (int l = 0; l < 40; ++l) out << (l == 20 && i % 7 == 0 ? "The Needle is here.\n" : line);
    }
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void run_search(benchmark::State& state, bool names_only) {
  files::FileSearchQuery query;
  query.query = "needle";
  query.roots = {tree().root};
  query.file_names_only = names_only;
  for (auto _ : state) {
    auto out = files::search_files_blocking(query);
    if (out.files_examined != kFiles) state.SkipWithError("unexpected file count");
    benchmark::DoNotOptimize(out);
  }
}

void BM_FileSearchWord(benchmark::State& state) {
  run_search(state, false);
}
BENCHMARK(BM_FileSearchWord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSearchNamesOnly(benchmark::State& state) {
  run_search(state, true);
}
BENCHMARK(BM_FileSearchNamesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a developer would run by hand: every file read, matched case-insensitively, counted.
void BM_GrepCountIgnoreCase(benchmark::State& state) {
  const std::string command = "grep -rIic needle " + tree().root + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GrepCountIgnoreCase)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file of the read limit with the word near its end.
const std::string& large_text() {
  static const std::string text =
      std::string(files::kMaxSearchedFileBytes - 100, 'a') + "\nThe Needle is here.\n" + std::string(78, 'b');
  return text;
}

void BM_ExcerptOfLargeFile(benchmark::State& state) {
  for (auto _ : state) {
    auto excerpt = zarvo_backend::services::search_service::build_snippet(large_text(), "needle");
    if (!excerpt) state.SkipWithError("no excerpt");
    benchmark::DoNotOptimize(excerpt);
  }
}
BENCHMARK(BM_ExcerptOfLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the lower case of the same text, which every searched file pays once.
void BM_LowerCaseOfLargeFile(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zarvo_backend::services::search_service::lower_case(large_text()));
}
BENCHMARK(BM_LowerCaseOfLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace file_search_bench

BENCHMARK_MAIN();
