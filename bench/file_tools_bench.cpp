// "read_file" of a 2 MiB, 40,000-line file through the tool registry (access checks, the
// read record, the pending look-up, the verification look-up, the numbered view of the whole
// file) beside a plain read and line split of the same file in the same run; the ratio of the
// two times is the tool's own cost.
//   zarvo_bench file_tools [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <boost/json/object.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "zarvo_bench.hpp"

#include "agent/registry.hpp"
#include "agent/tools/files/read_file.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"

namespace fs = std::filesystem;
namespace pg = platform::pg;

namespace file_tools_bench {

constexpr int kLines = 40000;
constexpr std::size_t kBytes = 2097152;

struct Server {
  zarvo_bench::BenchServer db{"read"};
  std::string root;
  std::string path;
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::agent::registry::ToolRegistry registry;
  zarvo_backend::agent::tool::ToolContext ctx;

  Server() {
    root = fs::canonical(db.home).string() + "/files";
    fs::create_directories(root);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});

    // 40,000 lines of 51 bytes and a line feed, the last one padded to make exactly 2 MiB.
    path = root + "/big.txt";
    std::string text;
    text.reserve(kBytes);
    for (int i = 0; i < kLines - 1; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(51, 'x');
      text += line + "\n";
    }
    text += std::string(kBytes - text.size() - 1, 'y') + "\n";
    std::ofstream(path, std::ios::binary) << text;

    registry.register_tool(std::make_unique<zarvo_backend::agent::tools::read_file::ReadFileTool>());
    ctx.db = db.pool;
    ctx.user_id = user;
    ctx.read_roots = {root};
    ctx.write_roots = {root};
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ReadFileTool(benchmark::State& state) {
  auto& s = server();
  boost::json::object args{{"path", s.path}, {"limit", kLines}};
  for (auto _ : state) {
    auto result = s.registry.execute("read_file", args, s.ctx);
    if (result.is_error()) state.SkipWithError(result.content.c_str());
    benchmark::DoNotOptimize(result.content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_ReadFileTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file read whole and cut into lines, nothing else.
void BM_PlainReadAndSplit(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    std::ifstream in(s.path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      auto end = lf == std::string_view::npos ? rest.size() : lf + 1;
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (lines.size() != kLines) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_PlainReadAndSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace file_tools_bench

BENCHMARK_MAIN();
