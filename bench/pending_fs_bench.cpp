// Approving pending 4 KiB file writes through approve_and_apply beside a plain loop of the
// same disk work (temporary file, fsync, rename, fsync of the folder) on the same folder in the
// same run; the ratio of the two times is the queue's own cost per change.
//   zarvo_bench pending_fs [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder; 1,000 changes each.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace service = zarvo_backend::services::pending_filesystem_change_service;

namespace pending_fs_bench {

constexpr int kChanges = 1000;
const std::string kContent(4096, 'w');

struct Server : zarvo_bench::BenchServer {
  std::string root;
  platform::Uuid user = platform::Uuid::v4();

  Server() : BenchServer("pending") {
    root = fs::canonical(home).string() + "/files";
    fs::create_directories(root);
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  }
  std::string file(const std::string& prefix, int i) const {
    return root + "/" + prefix + std::to_string(i) + ".txt";
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ApproveAndApply(benchmark::State& state) {
  auto& s = server();
  std::vector<platform::Uuid> ids;
  for (int i = 0; i < kChanges; ++i) {
    const auto path = s.file("q", i);
    std::ofstream(path) << "previous text " << i << "\n";
    service::WriteProposal p;
    p.path = path;
    p.proposed_content = kContent;
    p.previous_content = "previous text " + std::to_string(i) + "\n";
    p.source_type = "agent";
    ids.push_back(service::enqueue_write(*s.pool, s.user, p).change_id);
  }
  const std::vector<std::string> roots{s.root};
  std::size_t next = 0;
  for (auto _ : state) {
    auto applied =
        service::approve_and_apply(*s.pool, s.user, ids[next++], roots,
                                   zarvo_backend::services::verification_service::VerificationAction::Keep);
    if (applied.status != "applied")
      state.SkipWithError(applied.failure_reason.value_or("not applied").c_str());
  }
}
BENCHMARK(BM_ApproveAndApply)->Iterations(kChanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same writes with nothing around them.
void BM_PlainAtomicWrite(benchmark::State& state) {
  auto& s = server();
  for (int i = 0; i < kChanges; ++i) std::ofstream(s.file("p", i)) << "previous text " << i << "\n";
  int dir = ::open(s.root.c_str(), O_RDONLY | O_DIRECTORY);
  int i = 0;
  for (auto _ : state) {
    const auto target = "p" + std::to_string(i++) + ".txt";
    const auto temp = "." + target + ".tmp";
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat(dir, temp.c_str(), dir, target.c_str()) != 0 ||
        ::fsync(dir) != 0)
      state.SkipWithError("write failed");
  }
  ::close(dir);
}
BENCHMARK(BM_PlainAtomicWrite)->Iterations(kChanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace pending_fs_bench

BENCHMARK_MAIN();
