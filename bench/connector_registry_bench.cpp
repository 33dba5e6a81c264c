// The agent's "list_connectors" with a query over 500 API connectors and 50 MCP servers, beside
// pgbench running the registry's two statements with the same values on the same database in the
// same run (extended protocol, one client), as a ratio.
//   zarvo_bench connector_registry [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. One API connector in 10 carries the
// searched word in its description, one in 25 in a parameter's name.
#include "zarvo_bench.hpp"

#include <boost/json/parse.hpp>
#include <string>

#include "agent/tools/connectors/connector_read_tools.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"

namespace pg = platform::pg;
namespace bj = boost::json;

namespace connector_registry_bench {

constexpr int kApiConnectors = 500;
constexpr int kMcpServers = 50;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();

  Server() : BenchServer("connectors") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto type =
        pool->exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, "
                "'Rows', '[]') RETURNING entity_type_id",
                {pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
    pool->exec(
        "INSERT INTO api_connectors (user_id, name, description, url, target_entity_type_id, parameters, "
        "response_parser, field_mapping, "
        "created_at) SELECT $1, 'Connector ' || i, CASE WHEN i % 10 = 0 THEN 'Weather for a city' ELSE "
        "'Prices of the day ' || md5(i::text) END, 'https://api' || i || '.example.com/v1/items', $2, "
        "jsonb_build_array(jsonb_build_object('name', CASE WHEN i % 25 = 0 THEN 'weather_city' ELSE 'q' "
        "END)), '$.data', '[{\"source_path\":\"$.a\",\"target_field\":\"a\"}]', "
        "now() - make_interval(secs => i) FROM generate_series(1, $3) AS i",
        {pg::uuid(user), pg::uuid(type), pg::int4(kApiConnectors)});
    pool->exec(
        "INSERT INTO mcp_servers (user_id, name, description, transport, url, created_at) SELECT $1, 'Server "
        "' || "
        "i, 'Tools ' || i, 'http', 'https://mcp' || i || '.example.com/', now() - make_interval(secs => i) "
        "FROM "
        "generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kMcpServers)});
    pool->exec("VACUUM ANALYZE");
  }

  std::string registry_script() const {
    const std::string u = "'" + user.str() + "'::uuid";
    return "SELECT * FROM api_connectors WHERE user_id = " + u +
           " ORDER BY created_at DESC;\n"
           "SELECT * FROM mcp_servers WHERE user_id = " +
           u + " ORDER BY created_at DESC, mcp_server_id;\n";
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ListConnectorsWithQuery(benchmark::State& state) {
  auto& s = server();
  const double pgbench_tps = s.pgbench(s.registry_script(), 3);
  zarvo_backend::agent::tools::library::ListFeedsTool tool;
  zarvo_backend::agent::tool::ToolContext ctx;
  ctx.db = s.pool;
  ctx.user_id = s.user;
  const auto args = bj::parse(R"({"query":"Weather"})");
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = tool.call(args, ctx);
    found = bj::parse(result.content).at("count").to_number<std::size_t>();
    benchmark::DoNotOptimize(result);
  }
  state.counters["matches"] = static_cast<double>(found);
  const double per_s = static_cast<double>(state.iterations());
  state.counters["per_s"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_ListConnectorsWithQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace connector_registry_bench

BENCHMARK_MAIN();
