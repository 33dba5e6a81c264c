// An API connector's work on one large answer: a 50 MB body of 10,000 records parsed, the
// records selected by "$.data" and each mapped with six entries (source queries and coercions),
// beside parsing the same body with Boost.JSON alone in the same run. The mapping alone, over
// an already parsed body, is the third line.

#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "services/connectors/api_connector_executor.hpp"

namespace connector_mapping_bench {

namespace bj = boost::json;
namespace ac = zarvo_backend::models::api_connector;
namespace ex = zarvo_backend::services::api_connector_executor;

constexpr int kRecords = 10'000;

// The text is built on the first call and kept for the life of the process, so later calls return
// the same string. 10,000 records with 5,100 filler characters each give about 51 MB.
const std::string& body() {
  static const std::string text = [] {
    const std::string filler(5'100, 'x');
    bj::array data;
    for (int i = 0; i < kRecords; ++i) {
      // The values make the coercions work: record 7 has the price " 7.25 " with blanks around it
      // and "yes" for active, while record 8 has "No". The filler under meta is not named by any
      // mapping entry; it only weighs on the parse.
      data.push_back(bj::object{
          {"id", i},
          {"title", "Item " + std::to_string(i)},
          {"price", " " + std::to_string(i % 500) + ".25 "},
          {"active", i % 2 ? "yes" : "No"},
          {"meta", bj::object{{"created", "2024-05-01T10:00:00Z"}, {"notes", filler}}},
          {"tags", bj::array{"a", "b", "c"}},
      });
    }
    return bj::serialize(bj::object{{"data", std::move(data)}, {"next", nullptr}});
  }();
  return text;
}

// Parsed once into a static, so reading the mapping's own JSON is not repeated per record. The
// last entry names no coercion.
const std::vector<ac::FieldMappingEntry>& mapping() {
  static const auto entries = platform::json::parse<std::vector<ac::FieldMappingEntry>>(R"([
    {"source_path": "$.id", "target_field": "external_id", "coercion": "integer"},
    {"source_path": "$.title", "target_field": "title", "coercion": "text"},
    {"source_path": "$.price", "target_field": "price", "coercion": "number"},
    {"source_path": "$.active", "target_field": "active", "coercion": "boolean"},
    {"source_path": "$.meta.created", "target_field": "created", "coercion": "datetime"},
    {"source_path": "$.tags[0]", "target_field": "tag"}
  ])");
  return entries;
}

// Set once at start-up, so all records of all iterations are mapped against the same moment.
const ac::MappingContext kContext{
    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), std::nullopt};

// Forwarding keeps the caller's value category: the parse-and-map benchmark hands over a value it
// no longer needs, while the mapping-only one passes a const value that must survive for its next
// iteration.
template <class Response>
std::size_t map_all(Response&& response) {
  std::size_t mapped = 0;
  for (const auto& record : ex::extract_records(std::forward<Response>(response), "$.data")) {
    auto m = ex::map_record(record, mapping(), kContext);
    // One record that fails to map ends the benchmark with an exception, so a broken mapping
    // cannot pass for a fast one.
    if (!m.ok()) throw std::runtime_error(m.error);
    mapped += m.object.size();
  }
  return mapped;
}

void BM_BoostJsonParseOnly(benchmark::State& state) {
  // Fetched before the loop, which keeps building the body out of the timing.
  const auto& text = body();
  for (auto _ : state) {
    auto v = bj::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseExtractAndMap(benchmark::State& state) {
  const auto& text = body();
  for (auto _ : state) {
    auto v = bj::parse(text);
    benchmark::DoNotOptimize(map_all(std::move(v)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = kRecords;
}

void BM_ExtractAndMapParsed(benchmark::State& state) {
  // Parsed once outside the loop, so the timed part holds extraction and mapping alone.
  const auto v = bj::parse(body());
  for (auto _ : state) benchmark::DoNotOptimize(map_all(v));
  state.counters["records"] = kRecords;
}

BENCHMARK(BM_BoostJsonParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseExtractAndMap)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractAndMapParsed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace connector_mapping_bench

BENCHMARK_MAIN();
