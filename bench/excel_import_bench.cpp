// Committing a 10,000-row sheet into an entity type with key upsert, beside baselines of plain
// SQL in the same run:
//   zarvo_bench excel_import [--benchmark_*]
// CommitNew imports into an empty type (every key is new: 10,000 creates); CommitChanged imports
// a workbook whose every score differs from the stored one (10,000 updates, each with its
// history entry); CommitUnchanged imports the stored workbook again (nothing is written: 10,000
// unchanged, no history). The baselines read the workbook and run one statement: a multi-row
// INSERT of the rows (BaselineInsert), one UPDATE … FROM of every row (BaselineUpdate), one SELECT
// of the rows by key (BaselineSelect). BulkCreate stores the rows with bulk_create_rows;
// ReadWorkbook only reads the workbook. Starts a private PostgreSQL server.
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

// Also the count that the import benchmarks expect back as created, updated or unchanged.
constexpr int kRows = 10000;

// One type and its table are shared by the benchmarks, so each one that writes or queries first
// brings the table to the state it needs and relies on nothing left by an earlier one. The two
// workbooks have equal keys and differ in the score, and values holds the rows of the first
// workbook as JSON.
struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid type;
  std::string table;
  std::string workbook;
  std::string changed;            // the same rows, every score other
  std::vector<bj::value> values;  // the rows as field values, for the baseline

  Server() : BenchServer("excel") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    // The field names are lower case while the sheet's headers are capitalized; request() maps one
    // to the other.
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
    // Copied while the sheet holds just its header row, so both workbooks start with the same
    // header and then get their own rows.
    auto changed_sheet = sheet;
    for (int i = 0; i < kRows; ++i) {
      const std::string email = "person" + std::to_string(i) + "@example.org";
      sheet.push_back({XlsxValue{"Person " + std::to_string(i)}, XlsxValue{email},
                       XlsxValue{zarvo_test::XlsxDate{1950 + i % 50, 1 + i % 12, 1 + i % 28}},
                       XlsxValue{static_cast<double>(i) / 4}});
      changed_sheet.push_back({XlsxValue{"Person " + std::to_string(i)}, XlsxValue{email},
                               XlsxValue{zarvo_test::XlsxDate{1950 + i % 50, 1 + i % 12, 1 + i % 28}},
                               XlsxValue{static_cast<double>(i) / 4 + 1}});
      // Ten characters and the terminator fit in the buffer. The date must be the same day as the
      // sheet's cell, so that BM_BulkCreate stores the same rows as an import.
      char born[16];
      std::snprintf(born, sizeof born, "%04d-%02d-%02d", 1950 + i % 50, 1 + i % 12, 1 + i % 28);
      values.push_back(bj::object{{"name", "Person " + std::to_string(i)},
                                  {"email", email},
                                  {"born", born},
                                  {"score", static_cast<double>(i) / 4}});
    }
    // Both sheets carry the name that request() asks for.
    workbook = zarvo_test::write_xlsx({{"People", sheet}});
    changed = zarvo_test::write_xlsx({{"People", changed_sheet}});
  }

  // Names just the type's own table and leaves the type itself in place, so the next import can
  // use the same request.
  void empty_type() const { pool->exec("DELETE FROM " + pg::quote_ident(table)); }
  // The count covers the type's whole past in this run, so callers compare two readings and do not
  // expect zero.
  std::int64_t history_rows() const {
    return pool
        ->exec("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::int64_t>(0);
  }
  // The workbook's rows as columns of text, as a baseline statement binds them.
  struct Columns {
    // Parallel vectors: index n is the same person in all four. They must stay equal in length,
    // because unnest pads a shorter array with nulls.
    std::vector<std::string> name, email, born, score;
  };
  // Reads the cells by position, so it depends on the column order name, email, born, score, and
  // it dereferences each cell without a check, which holds because the constructor fills all four
  // in each row.
  Columns columns_of(const std::string& bytes) const {
    const auto book = platform::spreadsheet::read_xlsx(bytes);
    const auto& sheet = book.sheets.front();
    Columns c;
    // Starts one row below the first to skip the header.
    for (std::uint32_t r = sheet.first_row + 1; r < sheet.first_row + sheet.row_count; ++r) {
      c.name.push_back(sheet.cell(r, sheet.first_column)->text);
      c.email.push_back(sheet.cell(r, sheet.first_column + 1)->text);
      // Keeps the first ten characters, the length of YYYY-MM-DD, which the statements cast to a
      // date.
      c.born.push_back(sheet.cell(r, sheet.first_column + 2)->text.substr(0, 10));
      // Six decimals are enough here, as scores are quarters: 1.25 becomes 1.250000.
      c.score.push_back(std::to_string(sheet.cell(r, sheet.first_column + 3)->number));
    }
    return c;
  }

  // Maps sheet headers to field names, then gives the key by its field name, "email", not by its
  // header. Since both workbooks hold the same emails, importing one over the other finds each row
  // again.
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

// The import and the SQL baselines start from the same workbook bytes, so this shows how much of
// their time goes to reading alone.
void BM_ReadWorkbook(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(platform::spreadsheet::read_xlsx(s.workbook));
  state.counters["bytes"] = static_cast<double>(s.workbook.size());
}

void BM_CommitNew(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the second pass would find each key already stored and create nothing. The
    // deletion is kept out of the time.
    s.empty_type();
    state.ResumeTiming();
    const auto result = import::commit(*s.pool, s.user, s.request(), s.workbook);
    // A wrong count ends the run with an error, so a time is not reported for an import that did
    // less work.
    if (result.created != kRows) state.SkipWithError("not every row was created");
  }
}

void BM_CommitChanged(benchmark::State& state) {
  auto& s = server();
  s.empty_type();
  import::commit(*s.pool, s.user, s.request(), s.workbook);
  // The setup import stored the first workbook, so the passes must begin with the changed one and
  // then alternate. Row 4 goes from score 1 to 2 and back to 1; importing the same file twice in a
  // row would leave nothing to update.
  bool flip = true;
  for (auto _ : state) {
    const auto result = import::commit(*s.pool, s.user, s.request(), flip ? s.changed : s.workbook);
    flip = !flip;
    if (result.updated != kRows) state.SkipWithError("not every row was updated");
  }
}

void BM_CommitUnchanged(benchmark::State& state) {
  auto& s = server();
  s.empty_type();
  import::commit(*s.pool, s.user, s.request(), s.workbook);
  // Read after the setup import, so entries from it or from earlier benchmarks do not count
  // against the loop.
  const auto history = s.history_rows();
  for (auto _ : state) {
    const auto result = import::commit(*s.pool, s.user, s.request(), s.workbook);
    // Both counts are checked: all rows must be reported unchanged and none updated.
    if (result.unchanged != kRows || result.updated != 0) state.SkipWithError("a row was written");
  }
  if (s.history_rows() != history) state.SkipWithError("an unchanged row has a history entry");
  state.counters["history_added"] = static_cast<double>(s.history_rows() - history);
}

void BM_BaselineInsert(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    s.empty_type();
    state.ResumeTiming();
    // Reading the workbook stays in the timed part, because the import it is compared with also
    // starts from the bytes.
    const auto c = s.columns_of(s.workbook);
    // unnest walks the four arrays in step, so element n of each forms one row. The values travel
    // as text and the statement casts the date and the score.
    s.pool->exec(
        "INSERT INTO " + pg::quote_ident(s.table) +
            " (user_id, source, name, email, born, score) SELECT $1, 'excel_import', n, e, b::date, "
            "sc::float8 FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) AS u(n, e, b, sc)",
        {pg::uuid(s.user), pg::text_array(c.name), pg::text_array(c.email), pg::text_array(c.born),
         pg::text_array(c.score)});
  }
}

void BM_BaselineUpdate(benchmark::State& state) {
  auto& s = server();
  s.empty_type();
  import::commit(*s.pool, s.user, s.request(), s.workbook);
  // The same alternation as in BM_CommitChanged, so both update from the same sequence of
  // workbooks.
  bool flip = true;
  for (auto _ : state) {
    const auto c = s.columns_of(flip ? s.changed : s.workbook);
    flip = !flip;
    s.pool->exec(
        "UPDATE " + pg::quote_ident(s.table) +
            " AS t SET name = u.n, born = u.b::date, score = u.sc::float8 FROM unnest($2::text[], "
            "$3::text[], $4::text[], $5::text[]) AS u(n, e, b, sc) WHERE t.email = u.e AND t.user_id = $1",
        {pg::uuid(s.user), pg::text_array(c.name), pg::text_array(c.email), pg::text_array(c.born),
         pg::text_array(c.score)});
  }
}

// Fetches the stored rows by their emails in one query and writes nothing, which makes it the
// counterpart of BM_CommitUnchanged.
void BM_BaselineSelect(benchmark::State& state) {
  auto& s = server();
  s.empty_type();
  import::commit(*s.pool, s.user, s.request(), s.workbook);
  for (auto _ : state) {
    const auto c = s.columns_of(s.workbook);
    benchmark::DoNotOptimize(s.pool->exec(
        "SELECT * FROM " + pg::quote_ident(s.table) + " WHERE user_id = $1 AND email = ANY($2::text[])",
        {pg::uuid(s.user), pg::text_array(c.email)}));
  }
}

// Takes rows already built as JSON, so its time has no workbook reading in it, unlike
// BM_CommitNew. The table is emptied before each pass to keep its size the same at the start.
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

// With a fixed iteration count the library does not call a function again to find one, so the
// setup imports are not repeated for that.
BENCHMARK(BM_ReadWorkbook)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BulkCreate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CommitNew)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineUpdate)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_BaselineSelect)->Unit(benchmark::kMillisecond)->Iterations(5);
// Four passes store the changed workbook twice and the first one twice, so the table ends with the
// scores it started with.
BENCHMARK(BM_CommitChanged)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CommitUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace excel_import_bench

BENCHMARK_MAIN();
