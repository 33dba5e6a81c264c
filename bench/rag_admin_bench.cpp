// The RAG targets view (what GET /api/rag/indexed_targets answers) with 50 enrolled entity types,
// 20 enrolled folders, 100,000 chunks (half entity, half file) and 20,000 jobs (backfills with
// their children, most done, some queued), beside pgbench running the view's heaviest statement
// alone (and one folder's chunk count) on the same database in the same run (extended protocol,
// one client), as rates.
//   zarvo_bench rag_admin [--benchmark_*]
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace pg = platform::pg;
namespace targets = zarvo_backend::services::rag_indexed_targets_service;

namespace rag_admin_bench {

struct Server : zarvo_bench::BenchServer {
  Server() : BenchServer("rag-admin") {
    // The caller's own 50 types: the view lists the caller's types only.
    user = pool->exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
               .one()
               .get<platform::Uuid>(0);
    pool->exec(
        "INSERT INTO custom_entity_types (user_id, name, field_definitions) SELECT $1, 'Type ' || i, '[]' "
        "FROM generate_series(1, 50) i",
        {pg::uuid(user)});
    pool->exec(
        "INSERT INTO rag_indexed_entity_types (entity_type_id) SELECT entity_type_id FROM "
        "custom_entity_types WHERE user_id = $1",
        {pg::uuid(user)});
    pool->exec(
        "INSERT INTO rag_indexed_folders (root_path) SELECT '/home/u/folder_' || i FROM generate_series(1, "
        "20) i");
    // 1,000 entity chunks per type and 2,500 file chunks per folder.
    pool->exec(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding, token_count) SELECT 'entity', "
        "jsonb_build_object('entity_type_id', t.entity_type_id::text, 'row_id', gen_random_uuid()::text, "
        "'field_name', 'name', 'chunk_index', 0), '[Type] row ' || i, array_fill(0::real, ARRAY[1024]), 3 "
        "FROM "
        "rag_indexed_entity_types t, generate_series(1, 1000) i");
    pool->exec(
        "INSERT INTO rag_chunks (source_kind, source_ref, content, embedding, token_count) SELECT 'file', "
        "jsonb_build_object('absolute_path', f.root_path || '/notes/file_' || (i / 2) || '.md', "
        "'section_path', "
        "'[]'::jsonb), 'text ' || i, array_fill(0::real, ARRAY[1024]), 3 FROM rag_indexed_folders f, "
        "generate_series(1, 2500) i");
    // One backfill per target, 200 children each for types and 400 for folders: 18,000 jobs,
    // then 1,930 queued row and file jobs.
    pool->exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status, total_count) SELECT "
        "'backfill_entity_type', jsonb_build_object('entity_type_id', entity_type_id::text), 'done', 200 "
        "FROM "
        "rag_indexed_entity_types");
    pool->exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status, total_count) SELECT "
        "'backfill_folder', "
        "jsonb_build_object('root_path', root_path), 'done', 400 FROM rag_indexed_folders");
    pool->exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status, parent_job_id) SELECT "
        "'embed_entity_row', "
        "jsonb_build_object('row_id', gen_random_uuid()::text), CASE WHEN i % 10 = 0 THEN 'queued' ELSE "
        "'done' "
        "END, b.id FROM rag_ingestion_jobs b, generate_series(1, 200) i WHERE b.job_kind = "
        "'backfill_entity_type'");
    pool->exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref, status, parent_job_id) SELECT 'embed_file', "
        "jsonb_build_object('absolute_path', b.target_ref->>'root_path' || '/f' || i || '.md'), CASE WHEN i "
        "% 10 "
        "= 0 THEN 'queued' ELSE 'done' END, b.id FROM rag_ingestion_jobs b, generate_series(1, 400) i WHERE "
        "b.job_kind = 'backfill_folder'");
    pool->exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT 'embed_entity_row', "
        "jsonb_build_object('row_id', gen_random_uuid()::text) FROM generate_series(1, 1930)");
    pool->exec("VACUUM ANALYZE");
  }
  platform::Uuid user;
};

Server& server() {
  static Server s;
  return s;
}

void BM_IndexedTargetsView(benchmark::State& state) {
  auto& s = server();
  // The heaviest statement of the view, alone: the entity chunk count per type, which reads the
  // whole chunk table (each chunk carries its 4 KiB vector inline); and one folder's chunk count
  // (run once per folder), which the path index serves.
  const double type_counts_tps = s.pgbench(
      "SELECT source_ref->>'entity_type_id' AS et_id, COUNT(*)::bigint AS cnt FROM rag_chunks WHERE "
      "source_kind "
      "= 'entity' GROUP BY source_ref->>'entity_type_id';\n",
      5);
  const double folder_count_tps = s.pgbench(
      "SELECT COUNT(*)::bigint FROM rag_chunks WHERE source_kind = 'file' AND source_ref->>'absolute_path' "
      ">= "
      "'/home/u/folder_7/' AND source_ref->>'absolute_path' < '/home/u/folder_70' AND "
      "left(source_ref->>'absolute_path', length('/home/u/folder_7/')) = '/home/u/folder_7/';\n",
      3);
  std::size_t folders = 0, types = 0;
  for (auto _ : state) {
    auto view = targets::get_indexed_targets_view(*s.pool, s.user);
    folders = view.folders.size();
    types = view.entity_types.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["types"] = static_cast<double>(types);
  state.counters["folders"] = static_cast<double>(folders);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_type_counts_per_s"] = type_counts_tps;
  state.counters["pgbench_folder_count_per_s"] = folder_count_tps;
}
BENCHMARK(BM_IndexedTargetsView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace rag_admin_bench

BENCHMARK_MAIN();
