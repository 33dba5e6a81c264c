// The tool catalogue tool: a fresh catalogue built and written for every call, beside writing one
// catalogue built once, in the same run (the cost of always listing the tools compiled in).
//   zarvo_bench agent_tool_list [--benchmark_*]
#include "zarvo_bench.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tool_sets.hpp"
#include "agent/tools/authoring/list_agent_tools.hpp"
#include "platform/json.hpp"

namespace agent_tool_list_bench {

namespace json = boost::json;
namespace authoring = zarvo_backend::agent::tools::authoring;

void BM_ListAgentTools(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(authoring::agent_tools_text(true));
}
BENCHMARK(BM_ListAgentTools)->Unit(benchmark::kMicrosecond);

void BM_CachedCatalogueWritten(benchmark::State& state) {
  const auto catalog = zarvo_backend::agent::registry::tool_catalog(true);
  json::array tools;
  for (const auto& entry : catalog)
    tools.push_back(
        json::object{{"category", entry.category}, {"description", entry.description}, {"name", entry.name}});
  const json::value cached = json::object{{"count", catalog.size()}, {"tools", std::move(tools)}};
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::to_string(cached));
}
BENCHMARK(BM_CachedCatalogueWritten)->Unit(benchmark::kMicrosecond);

}  // namespace agent_tool_list_bench

BENCHMARK_MAIN();
