// The system prompt of a user with 200 entity types and 100 focused rows, beside the bare reads
// it makes (the type listing with its row counts, one read per row, one type read per row type)
// in the same run.
//   zarvo_bench system_prompt [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder; 40 of the types have native tables,
// the other 160 keep their rows in the shared table.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/context/prompt.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace prompt = zarvo_backend::agent::prompt;
namespace rows = zarvo_backend::services::entity_row_service;
namespace types = zarvo_backend::services::entity_type_service;

namespace system_prompt_bench {

constexpr int kTypes = 200;
constexpr int kNativeTypes = 40;
constexpr int kFields = 10;
constexpr int kFocusedRows = 100;
constexpr int kFocusedTypes = 10;

bj::value field_list() {
  bj::array list;
  for (int i = 0; i < kFields; ++i)
    list.push_back(
        bj::object{{"name", "field " + std::to_string(i)}, {"field_type", "text"}, {"required", false}});
  return list;
}

bj::value row_data(int n) {
  bj::object row;
  for (int i = 0; i < kFields; ++i)
    row["field " + std::to_string(i)] = "value " + std::to_string(i) + " of row " + std::to_string(n);
  return row;
}

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  prompt::AgentContextScope scope;
  prompt::ToolNames tools;

  Server() : BenchServer("prompt") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});

    std::vector<platform::Uuid> type_ids;
    const std::string fields = bj::serialize(field_list());
    for (int t = 0; t < kTypes; ++t) {
      std::string name = "Type " + std::to_string(1000 + t);
      std::string description = "Records of kind " + std::to_string(t) +
                                ", kept for the quarterly review and "
                                "shared with the whole team when the quarter closes.";
      if (t < kNativeTypes) {
        type_ids.push_back(
            types::create_entity_type_with_group(*pool, user, {name, description, field_list()}, std::nullopt)
                .entity_type_id);
      } else {
        type_ids.push_back(
            pool->exec("INSERT INTO custom_entity_types (user_id, name, description, field_definitions) "
                       "VALUES ($1, $2, $3, $4) RETURNING entity_type_id",
                       {pg::uuid(user), pg::text(name), pg::text(description), pg::jsonb(fields)})
                .one()
                .get<platform::Uuid>(0));
      }
    }
    // The focused rows: ten each of five native and five shared types.
    std::vector<platform::Uuid> row_ids;
    for (int r = 0; r < kFocusedRows; ++r) {
      const int t =
          r % kFocusedTypes < kFocusedTypes / 2 ? r % kFocusedTypes : kTypes - 1 - r % kFocusedTypes;
      row_ids.push_back(rows::create_entity_row(*pool, user, type_ids[static_cast<std::size_t>(t)],
                                                {row_data(r), std::nullopt}, "agent")
                            .row_id);
    }
    pool->exec("ANALYZE");
    scope.input_row_ids = row_ids;
    scope.input_folders = {"/home/bench/project"};
    tools = prompt::available_tool_names(
        std::vector<std::string>{"get_entity_type", "query_rows", "create_row", "update_row", "list_rows"},
        false);
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_SystemPrompt(benchmark::State& state) {
  auto& s = server();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text =
        prompt::build_system_prompt(*s.pool, s.user, s.scope, prompt::identity_prose(), s.tools);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SystemPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reads the prompt makes, with nothing rendered.
void BM_BareReads(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    benchmark::DoNotOptimize(types::list_entity_types(*s.pool, s.user));
    std::set<platform::Uuid> seen;
    for (const auto& id : *s.scope.input_row_ids) {
      auto row = rows::get_entity_row(*s.pool, s.user, id);
      if (seen.insert(row.entity_type_id).second)
        benchmark::DoNotOptimize(types::get_entity_type(*s.pool, row.entity_type_id, s.user));
      benchmark::DoNotOptimize(row);
    }
  }
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rendering alone: the hints and the identity text.
void BM_Hints(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(prompt::platform_tool_hints(s.tools));
}
BENCHMARK(BM_Hints)->Unit(benchmark::kMicrosecond);

}  // namespace system_prompt_bench

BENCHMARK_MAIN();
