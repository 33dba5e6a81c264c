// A scan of an enrolled folder of unchanged PDFs (every source has a lineage row holding its
// hash, so the scan queues nothing and re-reads every file to compare), beside sha256sum over
// the same files, in one run.
//   zarvo_bench smart_ingest_scan [--benchmark_*]
// ZARVO_SCAN_BENCH_FILES (default 1000) files of 2 MB each are written to a temporary folder
// and removed afterwards; a private PostgreSQL server holds the rows.

#include "zarvo_bench.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_server.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace scan = zarvo_backend::services::smart_ingest_scan_service;

namespace smart_ingest_scan_bench {

constexpr std::size_t kFileBytes = 2u * 1024 * 1024;

int file_count() {
  const char* v = std::getenv("ZARVO_SCAN_BENCH_FILES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1000;
}

struct Server : zarvo_bench::BenchServer {
  fs::path source = home / "source";
  fs::path output = home / "output";
  zarvo_backend::models::smart_ingest::SmartIngestEnrollment enrollment;
  Server() : BenchServer("smart_ingest_scan") {
    fs::create_directories(source);
    fs::create_directories(output);
    std::mt19937_64 rng(7);
    std::string bytes(kFileBytes, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    for (int i = 0; i < file_count(); ++i) {
      const std::string tag = "%PDF-1.4 file " + std::to_string(i) + "\n";
      bytes.replace(0, tag.size(), tag);
      const auto path = source / ("doc" + std::to_string(i) + ".pdf");
      std::ofstream(path, std::ios::binary) << bytes;
      pool->exec(
          "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, "
          "source_hash) "
          "VALUES ($1, $2, 'succeeded', $3)",
          {pg::text(path.string()), pg::text((output / ("doc" + std::to_string(i) + ".md")).string()),
           pg::text(platform::crypto::sha256_hex(bytes))});
    }
    const auto row = pool->exec(
        "INSERT INTO smart_ingest_enrollments (source_dir, output_dir) VALUES ($1, $2) RETURNING *",
        {pg::text(source.string()), pg::text(output.string())});
    enrollment = zarvo_backend::models::smart_ingest::enrollment_from_row(row.one());
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ScanUnchangedFolder(benchmark::State& state) {
  auto& s = server();
  scan::ScanNowResponse counts;
  for (auto _ : state) counts = scan::scan_one(*s.pool, s.enrollment);
  state.counters["files"] = file_count();
  state.counters["enqueued"] = static_cast<double>(counts.enqueued);
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(file_count()) * kFileBytes / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanUnchangedFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The baseline: sha256sum reading and hashing the same files.
void BM_Sha256sumSameFiles(benchmark::State& state) {
  auto& s = server();
  const std::string command =
      "find '" + s.source.string() + "' -name '*.pdf' -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.counters["files"] = file_count();
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(file_count()) * kFileBytes / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace smart_ingest_scan_bench

BENCHMARK_MAIN();
