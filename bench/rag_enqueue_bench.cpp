// Row updates of an entity type enrolled for retrieval indexing (each update's transaction also
// queues an embedding job) beside the same updates of a type that is not enrolled (one
// enrolment lookup, no job), in the same run.
//   zarvo_bench rag_enqueue [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder and makes two native types of 10
// fields with one row each; one run of 10,000 updates of that row per type.
#include "zarvo_bench.hpp"

#include <string>

#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "entity_bench_data.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;
using platform::Uuid;

namespace rag_enqueue_bench {

constexpr int kFields = 10;
constexpr int kUpdates = 10000;

struct Server : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  Uuid types[2];  // not enrolled, enrolled
  Uuid row_ids[2];

  Server() : BenchServer("rag_enqueue") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    for (int enrolled = 0; enrolled < 2; ++enrolled) {
      types[enrolled] =
          zarvo_backend::services::entity_type_service::create_entity_type_with_group(
              *pool, user,
              {"Bench " + std::to_string(enrolled), std::nullopt, zarvo_bench::field_list(kFields)},
              std::nullopt)
              .entity_type_id;
      row_ids[enrolled] = rows::create_entity_row(*pool, user, types[enrolled],
                                                  {zarvo_bench::row_data(kFields), std::nullopt}, "user")
                              .row_id;
    }
    pool->exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(types[1])});
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

std::int64_t queued_jobs(Server& s) {
  return s.pool->exec("SELECT count(*) FROM rag_ingestion_jobs WHERE job_kind = 'embed_entity_row'")
      .one()
      .get<std::int64_t>(0);
}

void BM_10000RowUpdates(benchmark::State& state) {
  auto& s = server();
  const int enrolled = static_cast<int>(state.range(0));
  const std::int64_t jobs_before = queued_jobs(s);
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUpdates; ++i) {
      bj::object data;
      data["f0"] = "value " + std::to_string(++n);
      benchmark::DoNotOptimize(rows::update_entity_row(*s.pool, s.user, s.row_ids[enrolled],
                                                       {bj::value(data), std::nullopt, std::nullopt}));
    }
  }
  const std::int64_t jobs = queued_jobs(s) - jobs_before;
  if (jobs != (enrolled ? n : 0)) state.SkipWithError("the queued jobs do not match the updates");
  state.counters["jobs_queued"] = static_cast<double>(jobs);
  state.counters["ms_per_update"] = benchmark::Counter(
      static_cast<double>(n) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_10000RowUpdates)
    ->ArgName("enrolled")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace rag_enqueue_bench

BENCHMARK_MAIN();
