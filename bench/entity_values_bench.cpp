// Row values: validating rows beside parsing them, and decoding a native result beside reading
// its raw cells.
//   zarvo_bench entity_values [--benchmark_*]
// The decoding benchmarks start a private PostgreSQL server in a temporary folder (as the
// desktop does) and fill one native table of 30 columns with 10,000 rows.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench_server.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/rows/query_builder.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace models = zarvo_backend::models::orchestration;

namespace entity_values_bench {

constexpr int kRows = 10000;

// Thirty fields of the kinds rows mostly hold, several with checks.
bj::value field_list() {
  bj::array list;
  // Builds one definition from the three common keys and then assigns the extras, so an extra key
  // with the same name as a common one would replace it.
  auto add = [&](std::string name, std::string kind, bj::object extra = {}) {
    bj::object f{{"name", name}, {"field_type", kind}, {"required", false}};
    for (auto& [k, v] : extra) f[k] = v;
    list.push_back(std::move(f));
  };
  for (int i = 0; i < 8; ++i)
    add("text " + std::to_string(i), "text", {{"validation", {{"max_length", 200}}}});
  add("pattern", "text", {{"validation", {{"pattern", "^[A-Z]{3}-\\d+$"}}}});
  add("email", "email");
  add("url", "url");
  add("phone", "phone");
  for (int i = 0; i < 5; ++i)
    add("number " + std::to_string(i), "number",
        {{"validation", {{"min", 0}, {"max", 1e6}, {"step", 0.01}}}});
  for (int i = 0; i < 4; ++i) add("integer " + std::to_string(i), "integer");
  add("decimal", "decimal", {{"validation", {{"scale", 2}}}});
  add("rating", "rating");
  add("when", "datetime");
  add("day", "date", {{"validation", {{"min_date", "2000-01-01"}}}});
  add("done", "boolean");
  add("status", "select", {{"options", {"open", "done"}}});
  add("labels", "multi_select", {{"options", {"a", "b", "c"}}});
  add("tags", "tags");
  return list;
}

// The keys must equal the names in field_list, and the values keep to the checks set there, so
// BM_ValidateRows times rows that meet them. For r = 9999, "number 4" is 2503.75, below the
// maximum of 1e6 and a multiple of 0.01, and the pattern field is ABC-9999.
std::string rows_text() {
  bj::array rows;
  for (int r = 0; r < kRows; ++r) {
    bj::object row;
    for (int i = 0; i < 8; ++i) row["text " + std::to_string(i)] = "some words of row " + std::to_string(r);
    row["pattern"] = "ABC-" + std::to_string(r);
    row["email"] = "user" + std::to_string(r) + "@example.com";
    row["url"] = "https://example.com/" + std::to_string(r);
    row["phone"] = "+1 (555) 123-4567";
    for (int i = 0; i < 5; ++i) row["number " + std::to_string(i)] = r * 0.25 + i;
    for (int i = 0; i < 4; ++i) row["integer " + std::to_string(i)] = r + i;
    row["decimal"] = 12.5;
    // Cycles through 0 to 5.
    row["rating"] = r % 6;
    row["when"] = "2026-03-01T08:15:30Z";
    row["day"] = "2026-03-01";
    row["done"] = r % 2 == 0;
    row["status"] = "open";
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // string. These elements are plain strings, so this is an array of two.
    row["labels"] = {"a", "c"};
    row["tags"] = {"x", "y"};
    rows.push_back(std::move(row));
  }
  return bj::serialize(rows);
}

// Built on the first call and kept, so the parsing, the validation and the native table all work
// from the same text.
const std::string& sample_rows() {
  static const std::string text = rows_text();
  return text;
}

// The yardstick for BM_ValidateRows: both report rows per second over the same 10,000 rows, so the
// two figures divide directly.
void BM_ParseRows(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = bj::parse(sample_rows());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ParseRows)->Unit(benchmark::kMillisecond);

void BM_ValidateRows(benchmark::State& state) {
  // Field definitions and parsed rows are prepared before the loop, which leaves validation alone
  // in the timed part.
  const auto fields = models::read_field_definitions(field_list());
  // The array is taken by value because the parsed document is a temporary; a reference into it
  // would dangle after this line.
  const auto rows = bj::parse(sample_rows()).as_array();
  for (auto _ : state) {
    for (const auto& row : rows) zarvo_backend::services::entity_row_service::validate_row_data(fields, row);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ValidateRows)->Unit(benchmark::kMillisecond);

// A private server with one native table of 10,000 rows, read once with SELECT *.
struct NativeTable : zarvo_bench::BenchServer {
  platform::Uuid type_id;
  std::vector<models::FieldDefinition> fields;
  // Holds the whole SELECT in memory, so the decoding loops never wait for the server.
  pg::Result result;

  // Builds the table in steps that depend on each other: the user, the type, one row filled
  // through the query builder, the copies of that row, then the read. Each row of the result
  // therefore carries the values of the first sample row.
  NativeTable() : BenchServer("values") {
    const platform::Uuid user = platform::Uuid::v4();
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto list = field_list();
    fields = models::read_field_definitions(list);
    const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
        *pool, user, {"Bench", std::nullopt, list}, std::nullopt);
    type_id = type.entity_type_id;
    const auto rows = bj::parse(sample_rows()).as_array();
    // The row starts with just its user, because update_row below needs the id of an existing row
    // to write the field values into.
    const auto row_id =
        pool->exec("INSERT INTO " + *type.table_name + " (user_id) VALUES ($1) RETURNING row_id",
                   {pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
    zarvo_backend::services::query_builder::update_row(*pool, *type.table_name, type_id, row_id, user, fields,
                                                       rows[0], {}, std::nullopt);
    // Column names come from the query builder's own map and are quoted, since field names such as
    // "text 0" contain a space and need not equal the column name. row_id stays out so that copies
    // do not repeat it.
    std::string columns = "user_id";
    for (const auto& c : zarvo_backend::services::query_builder::field_name_map(fields))
      columns += ", " + pg::quote_ident(c.column);
    // One row times the 9,999 numbers from 2 to 10,000, plus the original, makes 10,000.
    pool->exec("INSERT INTO " + *type.table_name + " (" + columns + ") SELECT " + columns + " FROM " +
               *type.table_name + ", generate_series(2, " + std::to_string(kRows) + ")");
    result = pool->exec("SELECT * FROM " + *type.table_name);
  }
};

// The first decoding benchmark to run starts the server and fills the table; the others reuse it.
// Parsing and validation never call this and need no server.
NativeTable& native_table() {
  static NativeTable table;
  return table;
}

// The lower bound for decoding: it visits each cell but converts nothing. Nulls count as zero
// bytes, and the sum goes to DoNotOptimize so that the compiler can't drop the loop.
void BM_ReadRawCells(benchmark::State& state) {
  auto& t = native_table();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (auto row : t.result)
      for (int c = 0; c < row.columns(); ++c) bytes += row.is_null(c) ? 0 : row.raw(c).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * t.result.size());
}
BENCHMARK(BM_ReadRawCells)->Unit(benchmark::kMillisecond);

void BM_DecodeRows(benchmark::State& state) {
  auto& t = native_table();
  for (auto _ : state) {
    // Built once per pass from the first row and used for all the rows after it, which works
    // because they share one result's columns. It needs a result with at least one row. Being
    // inside the loop, its cost counts once per 10,000 rows.
    const zarvo_backend::services::query_builder::RowDecoder decoder(t.result[0], t.fields);
    for (auto row : t.result) benchmark::DoNotOptimize(decoder.entity_row(row, t.type_id));
  }
  state.SetItemsProcessed(state.iterations() * t.result.size());
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond);

// The same mapping with the columns looked up again for every row.
void BM_DecodeRowsLookingUpColumnsPerRow(benchmark::State& state) {
  // Passes the field list with each row instead of using a decoder, so comparing with
  // BM_DecodeRows shows what preparing the columns once saves.
  auto& t = native_table();
  for (auto _ : state)
    for (auto row : t.result)
      benchmark::DoNotOptimize(
          zarvo_backend::services::query_builder::row_to_entity_row(row, t.type_id, t.fields));
  state.SetItemsProcessed(state.iterations() * t.result.size());
}
BENCHMARK(BM_DecodeRowsLookingUpColumnsPerRow)->Unit(benchmark::kMillisecond);

}  // namespace entity_values_bench

BENCHMARK_MAIN();
