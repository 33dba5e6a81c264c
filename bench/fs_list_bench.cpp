// "POST /api/filesystem/list" of a folder of 2,000 files over HTTP (the request guard, the
// caller, canonicalisation, containment, one lstat per entry, the sort and the JSON answer)
// beside a plain readdir + lstat + sort loop over the same folder in the same run; the ratio
// of the two times is the route's own cost.
//   zarvo_bench fs_list [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder (the caller's row lives there).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"

namespace fs = std::filesystem;
namespace http = platform::http;
namespace pg = platform::pg;

namespace fs_list_bench {

constexpr int kEntries = 2000;

struct Rig {
  zarvo_bench::BenchServer db{"fslist"};
  platform::Uuid user = platform::Uuid::v4();
  std::string folder;
  zarvo_backend::AppState state;
  http::Server backend;
  platform::http_client::Client client;
  platform::http_client::Request request;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    folder = fs::canonical(db.home).string() + "/files";
    fs::create_directories(folder);
    for (int i = 0; i < kEntries; ++i) {
      const auto name = "note-" + std::to_string((i * 7919) % kEntries) + (i % 10 == 0 ? "" : ".md");
      if (i % 10 == 0)
        fs::create_directories(folder + "/" + name);
      else
        std::ofstream(folder + "/" + name) << "entry " << i << "\n";
    }

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));

    const std::string host = "127.0.0.1:" + std::to_string(backend.local_port());
    request.method = "POST";
    request.url = "http://" + host + "/api/filesystem/list";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{\"roots\":[\"" + folder + "\"],\"limit\":2000}";
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ListRoute(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto answer = r.client.send(r.request, std::chrono::seconds(30));
    if (answer.head.status != 200 || answer.body.find("\"total_entries\":2000") == std::string::npos)
      state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Plain {
  std::string name;
  bool is_dir;
  off_t size;
};

// What the route must do at least: read the folder, lstat every entry, sort folders first.
void BM_PlainReaddirLstatSort(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::vector<Plain> entries;
    DIR* dir = ::opendir(r.folder.c_str());
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back({std::string(name), S_ISDIR(st.st_mode), st.st_size});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(), [](const Plain& a, const Plain& b) {
      return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name;
    });
    if (entries.size() != kEntries) state.SkipWithError("unexpected entry count");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainReaddirLstatSort)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace fs_list_bench

BENCHMARK_MAIN();
