// The time from sending POST /api/agent/conversations/{id}/message to the first byte of its
// event stream, over HTTP on 127.0.0.1 with the real database and the real routes, for a
// message that brings 10 pinned files of 200 KiB and 5 rows (the invoked row and four rows
// attached as retrieval chunks, each read to check its owner), beside the same message
// without context, in one run. The turn itself runs against a scripted OpenAI-compatible
// server that answers at once; it is awaited outside the measured span, and every message
// goes to a fresh conversation so no history builds up.

#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/backend/agent/sse_reader.hpp"
#include "app_state.hpp"
#include "connection_registry.hpp"
#include "platform/http_server.hpp"
#include "platform/pg.hpp"
#include "router.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace message_context_bench {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;

constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Backend {
  zarvo_backend::AppState state;
  std::unique_ptr<platform::http::Server> server;

  explicit Backend(std::shared_ptr<pg::Pool> pool) {
    state.pool = pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", pool, std::nullopt, std::nullopt});
    state.connections = registry;
    state.process_gate = zarvo_backend::services::process_gate::ProcessGate::load(pool);
    server = std::make_unique<platform::http::Server>();
    server->bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(server->local_port());
    server->serve(zarvo_backend::create_router(state));
  }
  std::uint16_t port() const { return server->local_port(); }
};

void BM_MessageToFirstByte(benchmark::State& state) {
  const Uuid user = Uuid::v4();
  setenv("ZARVO_USER_ID", user.str().c_str(), 1);
  zarvo_test::TestDatabase db;
  auto& pool = db.pool();
  pool.exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  zarvo_test::FakeLlmServer llm;
  llm.set_fallback(zarvo_test::Reply::sse(
      {sse::text("ok"), sse::finish("stop"), sse::usage(5, 1), std::string(sse::kDone)}));
  auto provider = zarvo_backend::services::local_provider_service::create(
      pool, user, {"fake", "custom", llm.url("/v1"), "m", std::nullopt});
  Backend backend(db.shared_pool());

  std::string tmpl = "/tmp/zarvo-bench-pins-XXXXXX";
  const std::filesystem::path root = mkdtemp(tmpl.data());
  bj::array pins;
  for (int i = 0; i < 10; ++i) {
    const auto file = root / ("pin" + std::to_string(i) + ".txt");
    std::ofstream(file) << std::string(200 * 1024, static_cast<char>('a' + i));
    pins.emplace_back(file.string());
  }
  const Uuid type =
      pool.exec(
              "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Row', '[]') "
              "RETURNING entity_type_id",
              {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  std::vector<Uuid> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back(pool.exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, "
                             "'{\"name\":\"row\",\"n\":1}') RETURNING row_id",
                             {pg::uuid(type), pg::uuid(user)})
                       .one()
                       .get<Uuid>(0));
  bj::array chunks;
  for (int i = 1; i < 5; ++i)
    chunks.emplace_back(
        pool.exec("INSERT INTO rag_chunks (source_kind, source_ref, content, token_count, embedding) VALUES "
                  "('entity', $1, '[Row] row', 3, array_fill(0::real, ARRAY[1024])) RETURNING id",
                  {pg::jsonb(R"({"row_id":")" + rows[i].str() + R"("})")})
            .one()
            .get<Uuid>(0)
            .str());

  const bool with_context = state.range(0) == 1;
  bj::object body{{"message", "Summarise these."}};
  if (with_context) {
    body["fs_roots"] = bj::array{root.string()};
    body["pinned_file_paths"] = pins;
    body["invoked_row_id"] = rows[0].str();
    body["attached_chunks"] = chunks;
  }
  const std::string text = bj::serialize(body);

  std::vector<double> first_byte_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      zarvo_backend::services::agent_session_service::NewSession s;
      s.user_id = user;
      s.model = "m";
      s.system_prompt = "You help.";
      s.provider_kind = "local";
      s.local_provider_id = provider.id;
      s.enabled_tools = std::vector<std::string>{};
      const auto id = zarvo_backend::services::agent_session_service::create_session(pool, s).session_id;
      const auto start = std::chrono::steady_clock::now();
      zarvo_test::SseReader reader(backend.port(), "POST",
                                   "/api/agent/conversations/" + id.str() + "/message",
                                   {"Content-Type: application/json"}, text);
      first_byte_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (reader.status() != 200) state.SkipWithError("message refused");
      reader.rest();
    }
  }
  state.counters["first_byte_us"] = median(first_byte_us);
  state.counters["body_bytes"] = static_cast<double>(text.size());
  // The size of the model's request shows the context arrived (about 2 MB with it).
  state.counters["model_request_bytes"] = static_cast<double>(llm.requests().back().body.size());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_MessageToFirstByte)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace message_context_bench

BENCHMARK_MAIN();
