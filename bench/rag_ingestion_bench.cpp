// The indexing pipeline's own cost beside the statements it cannot avoid, in the same run:
// a folder backfill of 1,000 Markdown files run to its end (walk, child jobs, reads, chunking,
// one embedding request per chunk to a local server that answers at once, the chunk
// transactions) beside as many plain chunk INSERTs; and a staleness scan of 10,000 unchanged
// files beside a plain stat walk of the same tree.
//   zarvo_bench rag_ingestion [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder and an embedding server on 127.0.0.1.
#include <sys/stat.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "bench_server.hpp"
#include "models/rag.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_staleness_scan.hpp"

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pg = platform::pg;

namespace rag_ingestion_bench {

namespace agent = zarvo_backend::services::rag_ingestion_agent;
namespace scan = zarvo_backend::services::rag_staleness_scan;

constexpr int kMarkdownFiles = 1000;
constexpr int kScanFiles = 10000;

std::string embedding_answer() {
  bj::array a;
  for (int i = 0; i < 1024; ++i) a.push_back(0.001 * i);
  return bj::serialize(bj::object{{"embedding", a}});
}

struct Server : zarvo_bench::BenchServer {
  platform::http::Server http;
  fs::path docs = home / "docs";
  fs::path tree = home / "tree";
  std::int64_t chunks_per_backfill = 0;

  Server() : BenchServer("rag_ingestion") {
    const std::string answer = embedding_answer();
    platform::http::Router router;
    router.post("/api/embeddings",
                [answer](platform::http::Request&) { return platform::http::Response::json(200, answer); });
    http.bind("127.0.0.1", 0);
    http.serve(std::move(router));
    pool->exec("UPDATE rag_embedding_settings SET endpoint_url = $1",
               {pg::text("http://127.0.0.1:" + std::to_string(http.local_port()))});
    for (int i = 0; i < kMarkdownFiles; ++i) {
      fs::create_directories(docs / std::to_string(i % 10));
      std::ofstream(docs / std::to_string(i % 10) / ("note" + std::to_string(i) + ".md"))
          << "# Note " << i << "\nThe first section of note " << i << ".\n\n## Details\n"
          << std::string(300, 'd') << "\n";
    }
    for (int i = 0; i < kScanFiles; ++i) {
      fs::create_directories(tree / std::to_string(i % 100));
      std::ofstream(tree / std::to_string(i % 100) / ("f" + std::to_string(i) + ".md")) << "file " << i;
    }
    pool->exec("INSERT INTO rag_indexed_folders (root_path) VALUES ($1), ($2)",
               {pg::text(docs.string()), pg::text(tree.string())});
    // The scanned tree is indexed as it stands: fingerprints equal to the files.
    auto tx = pool->begin();
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const auto state = zarvo_backend::services::rag_folder_walk::file_state(e.path().string());
      tx.exec(
          "INSERT INTO rag_indexed_files (absolute_path, content_hash, mtime, size) VALUES ($1, '', $2, $3)",
          {pg::text(e.path().string()), pg::timestamptz(state->mtime), pg::int8(state->size)});
    }
    tx.commit();
    pool->exec("ANALYZE");
  }
  ~Server() { http.stop(); }
};

Server& server() {
  static Server s;
  return s;
}

void BM_Backfill1000MarkdownFiles(benchmark::State& state) {
  auto& s = server();
  auto config = zarvo_backend::models::rag::RagIngestionConfig::defaults();
  for (auto _ : state) {
    s.pool->exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_folder', $1)",
                 {pg::jsonb(bj::serialize(bj::object{{"root_path", s.docs.string()}}))});
    int jobs = 0;
    while (auto job = agent::dequeue_next_job(*s.pool)) {
      if (agent::run_dequeued_job(*s.pool, config, *job).kind != agent::JobResult::Kind::Done)
        state.SkipWithError("a job did not end done");
      ++jobs;
    }
    if (jobs != kMarkdownFiles + 1) state.SkipWithError("not every file had its job");
  }
  s.chunks_per_backfill =
      s.pool->exec("SELECT count(*) FROM rag_chunks WHERE source_kind = 'file'").one().get<std::int64_t>(0);
  state.counters["chunks"] = static_cast<double>(s.chunks_per_backfill);
}
BENCHMARK(BM_Backfill1000MarkdownFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The baseline: the same number of chunk rows, one INSERT each, nothing else.
void BM_PlainChunkInserts(benchmark::State& state) {
  auto& s = server();
  const std::int64_t n = s.chunks_per_backfill > 0 ? s.chunks_per_backfill : 2 * kMarkdownFiles;
  const std::vector<float> v(1024, 0.5f);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < n; ++i)
      s.pool->exec(
          "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding) VALUES ('file', $1, $2, $3)",
          {pg::jsonb("{\"absolute_path\": \"/baseline/" + std::to_string(i) + ".md\"}"),
           pg::text("plain chunk " + std::to_string(i)), pg::float4_array(v)});
  }
  state.counters["chunks"] = static_cast<double>(n);
}
BENCHMARK(BM_PlainChunkInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Scan10000UnchangedFiles(benchmark::State& state) {
  auto& s = server();
  s.pool->exec("DELETE FROM rag_indexed_folders WHERE root_path = $1", {pg::text(s.docs.string())});
  s.pool->exec("DELETE FROM rag_ingestion_jobs");
  for (auto _ : state) {
    const auto counts = scan::staleness_scan_files(*s.pool);
    if (counts.updates + counts.deletes != 0) state.SkipWithError("an unchanged file was queued");
  }
  state.counters["files"] = kScanFiles;
}
BENCHMARK(BM_Scan10000UnchangedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The baseline: the same tree walked and every file stat'ed, nothing compared.
void BM_PlainStatWalk(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    std::int64_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.tree)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    if (files != kScanFiles) state.SkipWithError("the walk missed files");
  }
  state.counters["files"] = kScanFiles;
}
BENCHMARK(BM_PlainStatWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace rag_ingestion_bench

BENCHMARK_MAIN();
