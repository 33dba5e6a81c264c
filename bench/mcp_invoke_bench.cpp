// Warm MCP tool calls: 1,000 sequential "echo" calls through invoke_tool (the server row read,
// the pool's lookup and liveness check, the lease and the JSON-RPC round trip to the pooled
// npm reference server), the same calls on a connection of the client alone (its bounds: the
// deadline and stop token checked before every read, the stop callbacks of each request), beside
// the same JSON-RPC lines written on a bare pipe to one process of the same server, in one run.
// Prints p50 and p99 of each, their ratios to the pipe, and the process's descriptors and child
// processes before and after (they must not grow).
//   zarvo_bench mcp_invoke [calls]      (needs scripts/install-deps for the npm server)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/stdio_child.hpp"
#include "services/mcp/mcp_client.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "zarvo_bench.hpp"

namespace mcp_invoke_bench {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace registry = zarvo_backend::services::mcp_server_service;
using Clock = std::chrono::steady_clock;

std::string everything_index() {
  return std::string(ZARVO_TEST_PEERS_DIR) +
         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

std::size_t child_processes() {
  std::size_t n = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
    if (!f) continue;
    char buf[512];
    std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, len);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = stat.substr(close + 2);  // "S ppid ..."
    auto space = rest.find(' ');
    auto ppid = rest.substr(space + 1, rest.find(' ', space + 1) - space - 1);
    if (ppid == me) ++n;
  }
  return n;
}

struct Stats {
  double p50_us, p99_us;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The baseline: the same request lines on the server's own pipe, the reply found by its id.
std::vector<double> bare_pipe(int calls) {
  platform::process::Options o;
  o.argv = {"node", everything_index(), "stdio"};
  o.search_path = true;
  auto child = platform::process::spawn_stdio(o);
  std::string pending;
  auto deadline = [] { return Clock::now() + std::chrono::seconds(60); };
  auto roundtrip = [&](std::int64_t id, const std::string& line) {
    child->write_all(line + "\n", deadline());
    char buf[8192];
    const std::string needle = "\"id\":" + std::to_string(id) + "}";
    for (;;) {
      auto nl = pending.find('\n');
      while (nl != std::string::npos) {
        std::string got = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (got.find(needle) != std::string::npos) return;
        nl = pending.find('\n');
      }
      auto n = child->read_some(buf, sizeof buf, deadline());
      if (!n || *n == 0) throw std::runtime_error("the server went away");
      pending.append(buf, *n);
    }
  };
  roundtrip(1, zarvo_backend::services::mcp_client::message_text(
                   1, "initialize",
                   json::parse(R"({"capabilities":{},"clientInfo":{"name":"zarvo","version":"0.1.0"},)"
                               R"("protocolVersion":"2024-11-05"})")));
  child->write_all(zarvo_backend::services::mcp_client::message_text(
                       std::nullopt, "notifications/initialized", json::object()) +
                       "\n",
                   deadline());
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const std::int64_t id = i + 2;
    const auto line = zarvo_backend::services::mcp_client::message_text(
        id, "tools/call", json::parse(R"({"arguments":{"message":"bench"},"name":"echo"})"));
    const auto start = Clock::now();
    roundtrip(id, line);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

// The client's own connection: the same calls with a stop token the request watches.
std::vector<double> bounded_connection(int calls) {
  namespace mc = zarvo_backend::services::mcp_client;
  auto c = mc::StdioMcpConnection::connect_resolved({"node", {everything_index(), "stdio"}, {}});
  const json::value args = json::parse(R"({"message":"bench"})");
  std::stop_source stop;
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    c->call_tool("echo", args, mc::CallBounds::from_now(stop.get_token()));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

}  // namespace mcp_invoke_bench

int mcp_invoke_main(int argc, char** argv) {
  using namespace mcp_invoke_bench;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!fs::exists(everything_index())) {
    std::fprintf(stderr, "the npm test peers are not installed (scripts/install-deps)\n");
    return 2;
  }
  zarvo_bench::BenchServer db("mcp");
  auto& pool = *db.pool;
  const auto user = pool.exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
                        .one()
                        .get<platform::Uuid>(0);
  zarvo_backend::models::mcp_server::CreateMcpServerRequest r;
  r.name = "everything";
  r.command = "node";
  r.args = json::array{json::value(everything_index()), "stdio"};
  const auto server = registry::create_mcp_server(pool, user, r).mcp_server_id;
  const json::value args = json::parse(R"({"message":"bench"})");
  registry::invoke_tool(pool, user, server, "echo", args);  // warm: the spawn and the handshake

  const std::size_t fds_before = open_descriptors(), children_before = child_processes();
  std::vector<double> through;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    registry::invoke_tool(pool, user, server, "echo", args);
    through.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const std::size_t fds_after = open_descriptors(), children_after = child_processes();
  const auto pids = zarvo_backend::services::mcp_process_pool::global_pool()->pids(server);

  auto connection = bounded_connection(calls);
  auto baseline = bare_pipe(calls);
  const Stats a = stats(through), c = stats(connection), b = stats(baseline);
  std::printf("warm echo calls: %d, one pooled process (%zu in the pool)\n", calls, pids.size());
  std::printf("  invoke_tool          p50 %8.1f us   p99 %8.1f us\n", a.p50_us, a.p99_us);
  std::printf("  bounded connection   p50 %8.1f us   p99 %8.1f us\n", c.p50_us, c.p99_us);
  std::printf("  bare pipe (baseline) p50 %8.1f us   p99 %8.1f us\n", b.p50_us, b.p99_us);
  std::printf("  invoke_tool / pipe   p50 %8.2f x    p99 %8.2f x\n", a.p50_us / b.p50_us,
              a.p99_us / b.p99_us);
  std::printf("  connection / pipe    p50 %8.2f x    p99 %8.2f x\n", c.p50_us / b.p50_us,
              c.p99_us / b.p99_us);
  std::printf("  descriptors %zu -> %zu, child processes %zu -> %zu\n", fds_before, fds_after,
              children_before, children_after);
  zarvo_backend::services::mcp_process_pool::global_pool()->clear();
  return fds_after == fds_before && children_after == children_before ? 0 : 1;
}

ZARVO_BENCH_PROGRAM(mcp_invoke_main);
