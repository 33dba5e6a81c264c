// 1,000 files moved into the Trash by descriptor (platform::trash::move_to_trash_at: the
// folder opened once without following links, one renameat and one `.trashinfo` each)
// beside the same 1,000 through GIO's g_file_trash by path, in the same run and on the same
// disk, each into its own temporary XDG_DATA_HOME. The ratio of the two times is what the
// descriptor Trash costs against the library it replaced.
//   zarvo_bench trash [--benchmark_*]
#include <gio/gio.h>
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/safe_files.hpp"
#include "platform/trash.hpp"

namespace fs = std::filesystem;

namespace trash_bench {

constexpr int kFiles = 1000;

// A temporary folder with a data home (the Trash) and a folder of `kFiles` small files.
struct Round {
  fs::path base;
  fs::path folder;
  Round() {
    std::string tmpl = (fs::temp_directory_path() / "zarvo-trash-bench-XXXXXX").string();
    base = fs::canonical(::mkdtemp(tmpl.data()));
    folder = base / "files";
    fs::create_directories(folder);
    fs::create_directories(base / "data");
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content " << i;
  }
  ~Round() { fs::remove_all(base); }
  std::string name(int i) const { return "file-" + std::to_string(i) + ".txt"; }
};

void BM_DescriptorTrash(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Round round;
    state.ResumeTiming();
    auto dir = platform::safe_files::open_dir(round.folder.string());
    for (int i = 0; i < kFiles; ++i) platform::trash::move_to_trash_at(dir, round.name(i));
    state.PauseTiming();
    if (!fs::is_empty(round.folder)) state.SkipWithError("files left behind");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_GioTrash(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Round round;
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      GFile* file = g_file_new_for_path((round.folder / round.name(i)).c_str());
      GError* error = nullptr;
      if (!g_file_trash(file, nullptr, &error)) {
        state.SkipWithError(error ? error->message : "g_file_trash failed");
        if (error) g_error_free(error);
      }
      g_object_unref(file);
    }
    state.PauseTiming();
    if (!fs::is_empty(round.folder)) state.SkipWithError("files left behind");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_DescriptorTrash)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GioTrash)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace trash_bench

BENCHMARK_MAIN();
