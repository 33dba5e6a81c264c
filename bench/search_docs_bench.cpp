// Help page search: ten queries through search_docs' search (title, section and body tiers with
// snippets), beside a plain substring scan of the same lower-cased bodies, in the same run.
//   zarvo_bench search_docs [--benchmark_*]
#include "zarvo_bench.hpp"

#include <array>
#include <string>

#include "agent/tools/docs/docs_tools.hpp"

namespace search_docs_bench {

namespace docs = zarvo_backend::agent::tools::docs;

constexpr std::array<const char*, 10> kQueries = {"overview", "sync",         "mcp",    "protocol",
                                                  "schedule", "template",     "review", "backups",
                                                  "filter",   "no such words"};

void BM_SearchDocs(benchmark::State& state) {
  docs::doc_index();
  for (auto _ : state)
    for (const char* q : kQueries) benchmark::DoNotOptimize(docs::search(q));
}
BENCHMARK(BM_SearchDocs)->Unit(benchmark::kMicrosecond);

void BM_SubstringScan(benchmark::State& state) {
  const auto& index = docs::doc_index();
  for (auto _ : state)
    for (const char* q : kQueries) {
      std::size_t found = 0;
      for (const auto& entry : index) found += entry.body_lower.find(q) != std::string::npos;
      benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SubstringScan)->Unit(benchmark::kMicrosecond);

}  // namespace search_docs_bench

BENCHMARK_MAIN();
