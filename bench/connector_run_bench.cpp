// An API connector run that appends 10,000 records from a scripted API on 127.0.0.1 into a type
// with a table of its own (request, parse, extraction, mapping, one transaction of rows with a
// savepoint, a history entry and an origin stamp each), beside writing the same 10,000 mapped
// rows with create_entity_row in a loop in the same run: the ratio is what the run adds to (or
// saves on) the row writes. Then an upsert run of 10,000 records (half of them matching) into a
// type of 100,000 rows: its time and the process's peak memory before and after it.

#include <sys/resource.h>
#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <string>

#include "bench_server.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "platform/net_address.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/fake_llm_server.hpp"

namespace connector_run_bench {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace ac = zarvo_backend::models::api_connector;
namespace store = zarvo_backend::services::api_connector_service;
namespace executor = zarvo_backend::services::api_connector_executor;
namespace rows = zarvo_backend::services::entity_row_service;
using platform::Uuid;

constexpr int kRecords = 10'000;
constexpr int kExisting = 100'000;

// Only the refs start at first_ref; names and sizes count from zero. For example, records_json(2,
// 5) gives refs r5 and r6 with the names "Record number 0" and "Record number 1". A count of zero
// gives an empty data array.
std::string records_json(int count, int first_ref) {
  std::string out = R"({"data":[)";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += R"({"ref":"r)" + std::to_string(first_ref + i) + R"(","name":"Record number )" +
           std::to_string(i) + R"(","size":)" + std::to_string(i % 97) + "}";
  }
  return out + "]}";
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it never falls, even after memory
// is freed. RUSAGE_SELF leaves out the PostgreSQL server, which is a process of its own.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One database, one scripted API and one user serve all three benchmarks. They stay apart by
// creating a new entity type for each iteration, so no run meets rows left by an earlier one.
struct Rig {
  zarvo_bench::BenchServer db{"connector-run"};
  zarvo_test::FakeLlmServer api;
  Uuid user = Uuid::v4();
  executor::Outbound outbound;

  Rig() {
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    // The scripted API listens on the loopback address, so the outbound policy handed to each run
    // has to list it as allowed.
    outbound.policy.allow = platform::net::parse_cidr_list("127.0.0.1/32");
  }
  // The random part of the name keeps repeated calls for the same user from producing two types
  // with one name.
  Uuid new_type() {
    zarvo_backend::models::orchestration::CreateEntityTypeRequest request{
        "Items " + Uuid::v4().str(), std::nullopt,
        bj::parse(R"([{"name":"ref","field_type":"text","required":false},)"
                  R"({"name":"name","field_type":"text","required":false},)"
                  R"({"name":"size","field_type":"number","required":false}])")};
    return zarvo_backend::services::entity_type_service::create_entity_type_with_group(*db.pool, user,
                                                                                       request, std::nullopt)
        .entity_type_id;
  }
  // Both modes share this definition, match key included, so append and upsert runs differ only in
  // write_mode. The JSON is joined from plain strings without escaping, so mode must hold no
  // quotes or backslashes.
  ac::ApiConnector connector(const Uuid& type, const std::string& mode) {
    return store::create_connector(
        *db.pool, user,
        platform::json::parse<ac::CreateConnectorRequest>(
            R"({"name":"Bench","url":")" + api.url("/items") +
            R"(","response_parser":"$.data","write_mode":")" + mode +
            R"(","match_keys":["ref"],"target_entity_type_id":")" + type.str() +
            R"(","field_mapping":[{"source_path":"$.ref","target_field":"ref"},)"
            R"({"source_path":"$.name","target_field":"name"},{"source_path":"$.size","target_field":"size",)"
            R"("coercion":"number"}]})"));
  }
  // run_connector hands back only the run's id; the status, the counts and the error text are read
  // from its stored row.
  ac::ConnectorRun run(const Uuid& run_id) {
    return ac::ConnectorRun::from_row(
        db.pool->exec("SELECT * FROM connector_runs WHERE run_id = $1", {pg::uuid(run_id)}).one());
  }
};

// Built on first use rather than at program start, then shared until the process ends.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_AppendRun10k(benchmark::State& state) {
  auto& r = rig();
  r.api.set_fallback(zarvo_test::Reply::json(200, records_json(kRecords, 0)));
  for (auto _ : state) {
    // Creating the type and the connector is set-up, so it happens while the clock is stopped.
    state.PauseTiming();
    const auto c = r.connector(r.new_type(), "append");
    state.ResumeTiming();
    // The timed part also includes reading the run's row back, a single select beside 10,000 row
    // writes.
    const auto done = r.run(executor::run_connector(*r.db.pool, r.user, c.connector_id, r.outbound));
    // Both the status and the count must fit, so a run that ended early or skipped rows is
    // reported as an error and not as a speed.
    if (done.status != "completed" || done.rows_created != kRecords)
      state.SkipWithError(("run ended " + done.status + ": " + done.error_message.value_or("")).c_str());
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CreateEntityRowLoop10k(benchmark::State& state) {
  auto& r = rig();
  // These are the values records_json(kRecords, 0) yields once mapped, with size as a double. They
  // are prepared before the loop, so the timing covers the row writes and not the building of the
  // data.
  std::vector<bj::value> mapped;
  for (int i = 0; i < kRecords; ++i)
    mapped.push_back(bj::object{{"name", "Record number " + std::to_string(i)},
                                {"ref", "r" + std::to_string(i)},
                                {"size", static_cast<double>(i % 97)}});
  for (auto _ : state) {
    state.PauseTiming();
    const auto type = r.new_type();
    state.ResumeTiming();
    // Each row goes through its own create_entity_row call, which is the per-row cost the append
    // run is compared with.
    for (const auto& data : mapped) {
      rows::CreateEntityRowRequest request;
      request.data = data;
      benchmark::DoNotOptimize(rows::create_entity_row(*r.db.pool, r.user, type, request, "feed"));
    }
  }
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UpsertInto100kRows(benchmark::State& state) {
  auto& r = rig();
  // Records r95000..r104999: the first 5,000 match existing rows, the rest are new.
  r.api.set_fallback(zarvo_test::Reply::json(200, records_json(kRecords, kExisting - kRecords / 2)));
  long before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto type = r.new_type();
    // Each type's rows live in a table of its own, whose name has to be looked up before the table
    // can be filled directly.
    const auto table =
        r.db.pool
            ->exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)})
            .one()
            .get<std::string>(0);
    // A single set-based insert fills refs r0 to r99999 off the clock. The table name is joined
    // into the text because SQL parameters can stand for values but not for identifiers. A match
    // changes the row: r95000 goes from "Existing 95000" to "Record number 0".
    r.db.pool->exec(
        "INSERT INTO " + table +
            " (user_id, \"ref\", \"name\", \"size\") SELECT $1, 'r' || g, 'Existing ' || g, g % 97 "
            "FROM generate_series(0, $2 - 1) g",
        {pg::uuid(r.user), pg::int4(kExisting)});
    const auto c = r.connector(type, "upsert");
    // Read after the table is filled and right before the run, so a rise between the two readings
    // comes from the run itself. A run that stays below an earlier peak shows no rise.
    before = peak_rss_kb();
    state.ResumeTiming();
    const auto done = r.run(executor::run_connector(*r.db.pool, r.user, c.connector_id, r.outbound));
    // The clock stops before the memory reading and the checks, and starts again at the end of the
    // body, so that the pause and resume calls stay paired.
    state.PauseTiming();
    after = peak_rss_kb();
    // Exactly 5,000 updates and 5,000 inserts are required; any other split means the match on ref
    // went wrong.
    if (done.status != "completed" || done.rows_updated != kRecords / 2 || done.rows_created != kRecords / 2)
      state.SkipWithError(("run ended " + done.status + ": " + done.error_message.value_or("")).c_str());
    state.ResumeTiming();
  }
  state.counters["peak_rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_after_MiB"] = static_cast<double>(after) / 1024.0;
}

// Iteration counts are fixed, since each iteration leaves a filled table behind. Real time is used
// because much of the work happens in the database server, which this process's CPU time would
// miss.
BENCHMARK(BM_AppendRun10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CreateEntityRowLoop10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// With a single iteration, the two memory counters describe that one run. It is registered last,
// so its first reading already includes the peak of the benchmarks before it.
BENCHMARK(BM_UpsertInto100kRows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}  // namespace connector_run_bench

BENCHMARK_MAIN();
