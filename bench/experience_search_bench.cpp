// The agent's experience search (search_experiences: list both folders, read every note's
// front matter, filter, answer) over a library of 2,000 notes, beside `grep -rli` of the
// same word over the same folder (one child process), in one run.

#include "zarvo_bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/orchestration/experience.hpp"
#include "platform/process.hpp"

namespace experience_search_bench {

namespace fs = std::filesystem;
constexpr int kNotes = 2000;
// Must not occur in the word list or the fixed text of the notes, so that just the tagged ones
// match: 2000 / 40 = 50 files.
constexpr const char* kWord = "websocket";

// Writes the library on the first call and removes it when the program exits normally. The process
// id in the folder name keeps two runs apart, so neither deletes the other's notes.
const fs::path& project() {
  static const struct Project {
    fs::path root;
    Project() {
      root = fs::temp_directory_path() / ("zarvo-experience-bench-" + std::to_string(::getpid()));
      const fs::path library = root / ".qelmar" / "experiences";
      fs::create_directories(library / "errors");
      fs::create_directories(library / "practices");
      const char* words[] = {"build", "cargo", "npm", "docker", "postgres", "timeout", "login", "cache"};
      for (int i = 0; i < kNotes; ++i) {
        // One note in three is a practice: 667 practices and 1,333 errors, so the search has to
        // read both folders.
        const bool error = i % 3 != 0;
        // The first word changes with each note and the second after every eight, so the pairs
        // repeat after 64 notes. Note 10 gets npm and cargo.
        const std::string a = words[i % 8];
        const std::string b = words[(i / 8) % 8];
        // Every 40th note carries the word, in its tags.
        const std::string tags =
            "  - " + a + "\n  - " + b + (i % 40 == 0 ? std::string("\n  - ") + kWord : "");
        std::ofstream out(library / (error ? "errors" : "practices") / ("note-" + std::to_string(i) + ".md"),
                          std::ios::binary);
        // The lines between the two --- marks are the front matter. The text under pattern is
        // indented because it is a YAML block, and tags has no newline at its end because the next
        // piece begins with one.
        out << "---\nkind: " << (error ? "error" : "practice") << "\ntitle: \"" << a << " " << b << " issue "
            << i << "\"\npattern: |\n  " << a << " failed with exit code " << i % 7 << "\n  while running "
            << b << "\ntags:\n"
            << tags << "\nrelated_files:\n  - src/" << a << "/" << b << ".rs\nfrequency: " << 1 + i % 5
            << "\ncreated: 2026-12-18T08:00:00+00:00\nupdated: 2026-12-18T08:00:00+00:00\n---\n\n"
            << "## Root Cause\n\nThe " << a << " step read a stale " << b << " setting.\n\n"
            << "## Solution\n\nClear the " << b << " state, then run the " << a << " step again.\n\n";
      }
    }
    ~Project() { fs::remove_all(root); }
  } p;
  return p.root;
}

// The tool gets the project's root and not the notes folder, so finding the library below it is
// part of the measured call.
void BM_SearchExperiences(benchmark::State& state) {
  zarvo_backend::agent::tool::ToolContext ctx;
  ctx.write_roots = {project().string()};
  const zarvo_backend::agent::tools::experience::SearchExperiencesTool tool;
  std::size_t found = 0;
  for (auto _ : state) {
    // The limit equals the 50 notes that carry the word. The request is parsed anew in each pass
    // and counts towards the time, as does reading the total from the answer.
    auto result = tool.call(boost::json::parse(std::string(R"({"limit":50,"query":")") + kWord + "\"}"), ctx);
    found = boost::json::parse(result.content).at("total").as_int64();
    benchmark::DoNotOptimize(result);
  }
  state.counters["matches"] = static_cast<double>(found);
  // A pass covers the whole library, so the rate is notes times passes over wall time, computed
  // alike in both benchmarks.
  state.counters["notes_per_s"] = benchmark::Counter(
      static_cast<double>(kNotes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchExperiences)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepFolder(benchmark::State& state) {
  platform::process::Options options;
  // -r descends into both folders, -i ignores case and -l prints each matching file once, so the
  // number of newlines in the output is the number of matching files.
  options.argv = {"grep", "-rli", kWord, (project() / ".qelmar" / "experiences").string()};
  // grep is given without a folder, so it has to be looked up on the PATH.
  options.search_path = true;
  std::size_t files = 0;
  for (auto _ : state) {
    // Each pass starts a new process, so the cost of launching it is part of the figure.
    auto outcome = platform::process::run(options);
    files = static_cast<std::size_t>(std::count(outcome.output.begin(), outcome.output.end(), '\n'));
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["matches"] = static_cast<double>(files);
  state.counters["notes_per_s"] = benchmark::Counter(
      static_cast<double>(kNotes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrepFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace experience_search_bench

BENCHMARK_MAIN();
