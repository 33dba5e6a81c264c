// The agent turn loop's own time per iteration against a scripted OpenAI-compatible server
// on 127.0.0.1 that answers at once with a call of a tool that does nothing, over a history
// of 500 messages; beside it, in the same run, a bare libcurl round trip of the same request
// body to the same server read to its end, and the same call through the client alone.
// Variant 0 runs without a conversation; variant 1
// with a stored conversation and iteration snapshots on; variant 2 with a stored
// conversation and a project folder, so that every context block is built each iteration
// (checklist, experience index, project map, configuration, AGENT.md, error log, template,
// working document).

#include <curl/curl.h>
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace agent_loop_bench {

namespace agent = zarvo_backend::agent;
namespace sse = zarvo_test::openai_sse;
using agent::types::AgentEvent;

constexpr std::uint32_t kIterations = 10;
constexpr int kRounds = 20;

class NoopTool : public agent::tool::AgentTool {
 public:
  std::string_view name() const override { return "noop"; }
  agent::tool::ToolDefinition definition() const override {
    return {"noop", "Does nothing.", boost::json::object{{"type", "object"}}};
  }
  agent::tool::ToolCategory category() const override { return agent::tool::ToolCategory::Query; }
  agent::tool::ToolResult call(boost::json::value, const agent::tool::ToolContext&) const override {
    return agent::tool::ToolResult::success("ok");
  }
};

agent::types::ConversationState history(const platform::Uuid& user) {
  agent::types::ConversationState state(user, "You are a helpful agent.", {}, "");
  const std::string filler(200, 'w');
  for (int i = 0; i < 500; ++i) {
    auto m = zarvo_llm_core::types::Message::user(std::to_string(i) + filler);
    if (i % 2) m.role = zarvo_llm_core::types::Role::Assistant;
    state.push_message(std::move(m), std::nullopt);
  }
  return state;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A project folder with every file the context blocks read; removed with its contents.
struct ProjectFolder {
  std::filesystem::path root;
  ProjectFolder() {
    std::string tmpl = "/tmp/zarvo-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    auto write = [&](const std::filesystem::path& relative, const std::string& text) {
      std::filesystem::create_directories((root / relative).parent_path());
      std::ofstream(root / relative, std::ios::binary) << text;
    };
    write(".qelmar/AGENT.md", "# Rules\n" + std::string(2000, 'r') + "\n");
    write(".qelmar/project.json",
          R"({"name":"demo","language":"Rust","frameworks":["Cargo"],"build_commands":["cargo build"],)"
          R"("test_commands":["cargo test"],"verify_commands":[],"conventions":{}})");
    for (int i = 0; i < 25; ++i)
      write(".qelmar/experiences/errors/e" + std::to_string(i) + ".md",
            "---\nkind: error\ntitle: Note " + std::to_string(i) + "\nfrequency: " + std::to_string(i) +
                "\ntags: [a, b]\n---\n");
    for (int i = 0; i < 40; ++i)
      write("src/m" + std::to_string(i) + ".rs", "fn f" + std::to_string(i) + "() {}\n");
  }
  ~ProjectFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_TurnIteration(benchmark::State& state) {
  const bool with_session = state.range(0) >= 1;
  const bool with_blocks = state.range(0) == 2;
  ProjectFolder project;
  zarvo_test::FakeLlmServer server;
  server.set_fallback(
      zarvo_test::Reply::sse({sse::tool_calls({{0, "call_1", "noop", "{}"}}), sse::finish("tool_calls"),
                              sse::usage(40000, 5), std::string(sse::kDone)}));
  auto provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
      zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server.url("/v1"), "m"));
  agent::registry::ToolRegistry registry;
  registry.register_tool(std::make_unique<NoopTool>());

  zarvo_test::TestDatabase db;
  const auto user = platform::Uuid::v4();
  agent::tool::ToolContext ctx;
  ctx.db = db.shared_pool();
  ctx.user_id = user;
  if (with_session) {
    ctx.session_id =
        db.pool()
            .exec(
                "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, '', 's') "
                "RETURNING session_id",
                {platform::pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
  }
  if (with_blocks) {
    ctx.write_roots = {project.root.string()};
    ctx.error_log = agent::error_log::new_error_log();
    db.pool().exec(
        "INSERT INTO agent_session_checklist_items (session_id, position, text, status) VALUES ($1, 0, "
        "'step', "
        "'in_progress')",
        {platform::pg::uuid(*ctx.session_id)});
    db.pool().exec(
        "INSERT INTO session_working_docs (session_id, document) VALUES ($1, "
        "'{\"task\":\"ship\",\"plan\":[\"a\",\"b\"],\"checkpoints\":[],\"log\":[]}')",
        {platform::pg::uuid(*ctx.session_id)});
  }
  agent::loop_limits::LoopConfig config;
  config.max_iterations = kIterations;
  config.max_same_tool_same_input = 1'000'000;
  const auto base = history(user);

  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer k");
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = server.url("/v1/chat/completions");

  // The first request of a turn, as the loop builds it, for the client's own round trips.
  zarvo_llm_core::types::CompletionRequest first_request;
  first_request.system = base.system_prompt;
  first_request.messages = base.messages;
  first_request.messages.push_back(zarvo_llm_core::types::Message::user("go"));
  first_request.tools = registry.definitions();
  first_request.max_tokens = config.max_tokens;

  std::vector<double> loop_us, bare_us, client_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto conversation = base;
      auto [tx, rx] = platform::channel<AgentEvent>(256);
      std::thread reader([rx = std::move(rx)]() mutable {
        while (rx.receive()) {
        }
      });
      const auto before = server.requests().size();
      auto start = std::chrono::steady_clock::now();
      agent::agentic_loop::run_turn("go", provider, registry, conversation, config, ctx, std::move(tx),
                                    nullptr, {});
      loop_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
          kIterations);
      reader.join();

      // The first request of the turn, sent bare as many times as the turn made calls.
      const std::string body = server.requests()[before].body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
      for (std::uint32_t i = 0; i < kIterations; ++i) {
        start = std::chrono::steady_clock::now();
        curl_easy_perform(curl);
        bare_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      // The same call through the client alone, its stream read to the end.
      for (std::uint32_t i = 0; i < kIterations; ++i) {
        start = std::chrono::steady_clock::now();
        auto stream = provider->stream_conversation(first_request);
        while (stream.next()) {
        }
        client_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  const double loop = median(loop_us), bare = median(bare_us), client = median(client_us);
  state.counters["loop_per_iteration_us"] = loop;
  state.counters["bare_round_trip_us"] = bare;
  state.counters["loop_own_us"] = loop - bare;
  state.counters["ratio"] = loop / bare;
  state.counters["client_round_trip_us"] = client;
  state.counters["loop_over_client_us"] = loop - client;
  state.counters["request_bytes"] = static_cast<double>(server.requests().back().body.size());
}
BENCHMARK(BM_TurnIteration)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace agent_loop_bench

BENCHMARK_MAIN();
