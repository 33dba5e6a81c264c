// A run's row query resolved to its input: 20 entity types whose queries match 500 rows each
// (10,000 row ids in all, with the two records of how they came about), beside running the same
// 20 built statements straight on the pool.
//   zarvo_bench run_input_resolver [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder, as the desktop does.
#include "zarvo_bench.hpp"

#include <string>
#include <vector>

#include "bench_server.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/schedules/schedule_query_service.hpp"
#include "services/workflows/run_input_resolver.hpp"

namespace pg = platform::pg;
namespace sq = zarvo_backend::services::schedule_query_service;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;

namespace run_input_resolver_bench {

constexpr int kTypes = 20;
// Above the query's limit of 500, so the limit does the cutting: 20 x 600 = 12,000 rows are stored
// and 20 x 500 = 10,000 come back.
constexpr int kRowsPerType = 600;

// Holds the same query in two forms over one data set: `spec` for the resolver and `built` as
// finished statements, so that both benchmarks ask for the same rows.
struct Rows : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  wf::RunInputSpec spec;
  wf::UnifiedWorkflow workflow;
  std::vector<std::pair<Uuid, sq::BuiltQuery>> built;

  Rows() : BenchServer("run-input-resolver") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto fields = platform::json::parse_value(
        R"([{"name":"amount","field_type":"number","required":false},{"name":"status","field_type":"text","required":false}])");
    // With amounts of i % 100 over 600 rows, each amount occurs six times. The descending sort
    // therefore takes all rows from 99 down to 17 (83 x 6 = 498) and two of the six with 16.
    const auto query = platform::json::parse<zarvo_backend::models::query::EntityQuery>(
        R"({"predicates":[{"field":"status","op":"eq","value":"open"}],"sort":[{"field":"amount","direction":"desc"}],
            "limit":500})");
    spec.kind = wf::RunInputSpec::Kind::RowQuery;
    for (int i = 0; i < kTypes; ++i) {
      const auto type =
          pool->exec(
                  "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
                  "RETURNING entity_type_id",
                  {pg::uuid(user), pg::text("Type " + std::to_string(i)),
                   pg::jsonb(platform::json::to_string(fields))})
              .one()
              .get<Uuid>(0);
      // Every row is 'open', so the status predicate is evaluated but drops nothing.
      pool->exec(
          "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
          "jsonb_build_object('amount', i % 100, 'status', 'open') FROM generate_series(1, $3) i",
          {pg::uuid(type), pg::uuid(user), pg::int8(kRowsPerType)});
      spec.queries.emplace(type, query);
      const auto entity_type =
          zarvo_backend::services::entity_type_service::get_entity_type(*pool, type, user);
      // Built during setup, which keeps the cost of building the SQL out of the direct benchmark's
      // time.
      built.emplace_back(
          type, sq::build_query(entity_type, sq::parse_field_definitions(entity_type.field_definitions),
                                query, "row_id", true));
    }
    workflow.workflow_id = Uuid::v4();
    // Runs after the last insert, so the planner has statistics for the full tables before either
    // benchmark starts.
    pool->exec("ANALYZE");
  }
};

// The first call starts the server and fills the tables. Both benchmarks call it ahead of their
// timed loop, so setup is not measured.
Rows& rows() {
  static Rows r;
  return r;
}

void BM_ResolveRowQuery(benchmark::State& state) {
  auto& r = rows();
  std::size_t ids = 0;
  for (auto _ : state) {
    auto out = zarvo_backend::services::run_input_resolver::resolve(r.spec, *r.pool, r.workflow, r.user);
    // Overwritten on each iteration, so the counter reports one resolve and not a sum.
    ids = out.input.input_row_ids->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["row_ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_ResolveRowQuery)->Unit(benchmark::kMillisecond);

void BM_BuiltStatementsDirectly(benchmark::State& state) {
  auto& r = rows();
  std::size_t ids = 0;
  for (auto _ : state) {
    // Without this reset the count would grow with the iterations: three passes would report
    // 30,000 instead of 10,000.
    ids = 0;
    for (const auto& [type, query] : r.built) {
      // Binding the parameters is part of the measured time, and the statements run one after
      // another.
      auto result = r.pool->exec(query.sql, sq::parameters(query, type, r.user));
      ids += static_cast<std::size_t>(result.size());
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["row_ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_BuiltStatementsDirectly)->Unit(benchmark::kMillisecond);

}  // namespace run_input_resolver_bench

BENCHMARK_MAIN();
