// Committing a 10,000-row sheet into an entity type with key upsert, beside bulk_create_rows of
// the same rows in the same run:
//   zarvo_bench excel_import [--benchmark_*]
// CommitNew imports into an empty type (every key is new: 10,000 creates); CommitMatched imports
// the same workbook again (every key matches: 10,000 updates, each with its history entry);
// BulkCreate stores the same rows, already turned into field values, with bulk_create_rows (the
// baseline); ReadWorkbook only reads the workbook. Starts a private PostgreSQL server.
#include "zarvo_bench.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "platform/spreadsheet.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/ingest/structured/excel_import_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/xlsx_writer.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace import = zarvo_backend::services::excel_import_service;
namespace rows = zarvo_backend::services::entity_row_service;
using zarvo_test::XlsxValue;

namespace excel_import_bench {

constexpr int kRows = 10000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid type;
  std::string table;
  std::string workbook;
  std::vector<bj::value> values;  // the rows as field values, for the baseline

  Server() : BenchServer("excel") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto fields = bj::parse(
        R"([{"name":"name","field_type":"text","required":true},{"name":"email","field_type":"text","required":false},)"
        R"({"name":"born","field_type":"date","required":false},{"name":"score","field_type":"number","required":false}])");
    const auto created = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
        *pool, user,
        zarvo_backend::models::orchestration::CreateEntityTypeRequest{"Import", std::nullopt, fields},
        std::nullopt);
    type = created.entity_type_id;
    table = *created.table_name;
    std::vector<std::vector<XlsxValue>> sheet{
        {XlsxValue{std::string("Name")}, XlsxValue{std::string("Email")}, XlsxValue{std::string("Born")},
         XlsxValue{std::string("Score")}}};
    for (int i = 0; i < kRows; ++i) {
      const std::string email = "person" + std::to_string(i) + "@example.org";
      sheet.push_back({XlsxValue{"Person " + std::to_string(i)}, XlsxValue{email},
                       XlsxValue{zarvo_test::XlsxDate{1950 + i % 50, 1 + i % 12, 1 + i % 28}},
                       XlsxValue{static_cast<double>(i) / 4}});
      char born[16];
      std::snprintf(born, sizeof born, "%04d-%02d-%02d", 1950 + i % 50, 1 + i % 12, 1 + i % 28);
      values.push_back(bj::object{{"name", "Person " + std::to_string(i)},
                                  {"email", email},
                                  {"born", born},
                                  {"score", static_cast<double>(i) / 4}});
    }
    workbook = zarvo_test::write_xlsx({{"People", sheet}});
  }

  void empty_type() const { pool->exec("DELETE FROM " + pg::quote_ident(table)); }

  zarvo_backend::models::excel_import::CommitRequest request() const {
    return {type,
            std::string("People"),
            {{"Name", "name"}, {"Email", "email"}, {"Born", "born"}, {"Score", "score"}},
            std::vector<std::string>{"email"}};
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ReadWorkbook(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(platform::spreadsheet::read_xlsx(s.workbook));
  state.counters["bytes"] = static_cast<double>(s.workbook.size());
}

void BM_CommitNew(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    s.empty_type();
    state.ResumeTiming();
    const auto result = import::commit(*s.pool, s.user, s.request(), s.workbook);
    if (result.created != kRows) state.SkipWithError("not every row was created");
  }
}

void BM_CommitMatched(benchmark::State& state) {
  auto& s = server();
  s.empty_type();
  import::commit(*s.pool, s.user, s.request(), s.workbook);
  for (auto _ : state) {
    const auto result = import::commit(*s.pool, s.user, s.request(), s.workbook);
    if (result.updated != kRows) state.SkipWithError("not every row was updated");
  }
}

void BM_BulkCreate(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    s.empty_type();
    state.ResumeTiming();
    if (rows::bulk_create_rows(*s.pool, s.user, s.type, s.values, "excel_import") != kRows)
      state.SkipWithError("not every row was stored");
  }
}

BENCHMARK(BM_ReadWorkbook)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BulkCreate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CommitNew)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CommitMatched)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace excel_import_bench

BENCHMARK_MAIN();
