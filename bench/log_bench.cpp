// Cost of one log call on the emitting thread with the real file writer behind it
// (standard output off), from one and from eight threads. "dropped" counts the lines
// the bounded queue refused during the run.

#include <stdlib.h>

#include "zarvo_bench.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/log.hpp"

namespace log_bench {

namespace fs = std::filesystem;
namespace plog = platform::log;

// Times single log calls in tight loops while a real writer is installed, for a plain formatted
// line, a line with a field and a debug line. Each run is bracketed by a setup hook that fills the
// two globals below and a teardown hook that empties them; both hooks run outside the worker
// threads, so the globals need no lock.
fs::path g_dir;
std::unique_ptr<plog::WriterGuard> g_guard;

void install_writer(const benchmark::State&) {
  std::string templ = (fs::temp_directory_path() / "zarvo-log-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real folder name only after this call.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  g_dir = templ;
  plog::Config config;
  config.dir = g_dir;
  config.to_stdout = false;
  g_guard = plog::install(config);
}

void release_writer(const benchmark::State&) {
  // The guard goes before the folder, so the writer is released while its directory still exists.
  g_guard.reset();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

void BM_LogCall(benchmark::State& state) {
  const std::uint64_t dropped_before = plog::dropped_lines();
  std::int64_t i = 0;
  for (auto _ : state) {
    plog::info("zarvo_backend::services::bench", "request {} handled in {} ms", ++i, 3);
  }
  state.SetItemsProcessed(state.iterations());
  // The loop ends at a barrier for all threads, so thread 0 reads the total after the last call;
  // counters are summed over threads, and reporting from each would multiply the figure.
  if (state.thread_index() == 0) {
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(plog::dropped_lines() - dropped_before));
  }
}

void BM_LogCallWithFields(benchmark::State& state) {
  const std::uint64_t dropped_before = plog::dropped_lines();
  for (auto _ : state) {
    plog::emit(plog::Level::Warn, "frontend", "Save failed", {plog::str("source", "editor")});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(plog::dropped_lines() - dropped_before));
  }
}

void BM_FilteredOutCall(benchmark::State& state) {
  for (auto _ : state) {
    plog::debug("zarvo_backend::services::bench", "not written {}", 1);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogCall)->Setup(install_writer)->Teardown(release_writer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogCallWithFields)
    ->Setup(install_writer)
    ->Teardown(release_writer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_FilteredOutCall)->Setup(install_writer)->Teardown(release_writer)->Threads(1)->Threads(8);

}  // namespace log_bench

BENCHMARK_MAIN();
