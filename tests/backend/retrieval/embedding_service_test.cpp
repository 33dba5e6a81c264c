// The embedding clients against scripted servers on 127.0.0.1 speaking each API: what they
// send, what they make of each answer, and how long a silent server can hold them.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "models/rag.hpp"
#include "platform/own_ports.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/embedding_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/pg_harness.hpp"
#include "support/refusing_port.hpp"
#include "support/test_errors.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace emb = zarvo_backend::services::embedding_service;
using zarvo_backend::error::AppError;
using zarvo_backend::models::rag::RagEmbeddingSettings;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// The components 0.5, 1.5, 2.5, … as an array of JSON numbers.
std::string numbers(std::size_t n) {
  // The components are i + 0.5, so every position holds a different value and a shifted or
  // reordered vector shows at once. All of them are exact in a 32-bit float, even 4095.5, which
  // lets the tests compare with plain equality.
  boost::json::array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<double>(i) + 0.5);
  return boost::json::serialize(a);
}
// Ollama's shape: one vector as a top-level member.
std::string ollama_answer(std::size_t n) {
  return R"({"embedding":)" + numbers(n) + "}";
}
// The OpenAI shape: the vector sits in an entry of `data`, so the client has to reach
// data[0].embedding.
std::string openai_answer(std::size_t n) {
  return R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" + numbers(n) + "}]}";
}

// Both dimensions are 1024, so the target is 1024 whichever of them is used; the test of the
// dimension rule overwrites both. An absent key (nullopt) and an empty one ("") are different
// inputs here: the first sends no authorization header, the second sends a bare "Bearer".
RagEmbeddingSettings settings_for(std::string provider, std::string endpoint,
                                  std::optional<std::string> key = std::nullopt) {
  RagEmbeddingSettings s;
  s.provider = std::move(provider);
  s.model = "qwen3-embedding:8b";
  s.endpoint_url = std::move(endpoint);
  s.api_key = std::move(key);
  s.output_dim = 1024;
  s.truncate_dim = 1024;
  return s;
}

// Building and embedding run inside the same guarded call, so an error of either is returned as
// text. It expects kind Internal, which makes it unfit for refusals of kind BadRequest; those
// tests call error_of themselves. The kind check is not fatal, so the text still reaches the
// caller for its own comparison.
std::string embed_error(const RagEmbeddingSettings& s, emb::RequestLimits limits = {}) {
  auto e = zarvo_test::error_of([&] { emb::build_embedder(s, limits)->embed("hello"); });
  EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  return e.text();
}

TEST(EmbeddingClients, BothApisGetTheirRequestAndTheFirstTargetComponentsUnchanged) {
  struct Case {
    const char* provider;
    const char* base;  // path after the server's address, trailing slashes included
    std::string answer;
    const char* path;
    const char* text_member;
  };
  // The 4096-component answers show the cut: 1024 values come back, the last being 1023.5, neither
  // rescaled nor averaged. The 1024-component ones need no cut. Trailing slashes of the base
  // vanish before the path is added, so "/v1//" gives "/v1/embeddings". The last case carries a
  // second `data` entry of two components, which would fail the size check if it were the one
  // taken.
  const std::vector<Case> cases = {
      {"ollama", "", ollama_answer(4096), "/api/embeddings", "prompt"},
      {"ollama", "///", ollama_answer(1024), "/api/embeddings", "prompt"},
      {"openai_compatible", "/v1", openai_answer(4096), "/v1/embeddings", "input"},
      {"openai_compatible", "/v1//",
       R"({"data":[{"embedding":)" + numbers(1024) + R"(},{"embedding":[9,9]}]})", "/v1/embeddings", "input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.base);
    FakeLlmServer server;
    server.push(Reply::json(200, c.answer));
    auto embedder = emb::build_embedder(settings_for(c.provider, server.url(c.base)));
    EXPECT_EQ(embedder->name(), c.provider);
    EXPECT_EQ(embedder->model_id(), "qwen3-embedding:8b");
    EXPECT_EQ(embedder->target_dim(), 1024u);
    auto v = embedder->embed("a \"quoted\" text");
    ASSERT_EQ(v.size(), 1024u);
    // ASSERT stops at the first wrong component and prints its index, instead of reporting up to
    // 1024 failures.
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<float>(i) + 0.5f) << i;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // Comparing parsed values leaves member order and the escaping of the quotes free, while an
    // additional member in the request would still fail. The parentheses around the expected
    // object keep the macro from splitting it at its commas.
    EXPECT_EQ(boost::json::parse(seen[0].body),
              (boost::json::object{{"model", "qwen3-embedding:8b"}, {c.text_member, "a \"quoted\" text"}}));
    EXPECT_FALSE(seen[0].header("authorization"));
  }
}

TEST(EmbeddingClients, AKeyTravelsAsABearerOnlyToTheOpenAiCompatibleServer) {
  FakeLlmServer server;
  // The fallback answers both OpenAI-compatible calls. It is swapped before the Ollama call
  // because that client looks for the vector elsewhere in the answer.
  server.set_fallback(Reply::json(200, openai_answer(1024)));
  emb::build_embedder(settings_for("openai_compatible", server.url("/v1"), "sk-1"))->embed("x");
  emb::build_embedder(settings_for("openai_compatible", server.url("/v1"), ""))->embed("x");
  server.set_fallback(Reply::json(200, ollama_answer(1024)));
  emb::build_embedder(settings_for("ollama", server.url(), "sk-1"))->embed("x");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[1].header("authorization"),
            "Bearer");  // the empty key; the line's trailing space is no part of it
  EXPECT_FALSE(seen[2].header("authorization"));
}

// An endpoint that leads to this program's own port is refused before a connection, as the
// caller's to mend (a bad request naming why, never retried as an unreachable server).
TEST(EmbeddingClients, AnEndpointAtThisProgramsOwnPortIsRefusedNamingWhy) {
  // The server would answer this request properly, so an error can come from the port check alone
  // and not from a failed transfer.
  FakeLlmServer server;
  server.set_fallback(Reply::json(200, ollama_answer(1024)));
  // The port register belongs to the whole process. The entry must be removed at the end, or a
  // later test whose server is given the same port would be refused too. The loop uses EXPECT,
  // which does not return early, so the removal is reached after a mismatch.
  platform::own_ports::add(server.port());
  const std::string own =
      "requests to this program's own port " + std::to_string(server.port()) + " are not allowed";
  for (const auto& [provider, url] :
       {std::pair<std::string, std::string>{"ollama", server.url() + "/api/embeddings"},
        {"openai_compatible", server.url("/v1") + "/embeddings"}}) {
    SCOPED_TRACE(provider);
    const auto base = provider == "ollama" ? server.url() : server.url("/v1");
    auto e =
        zarvo_test::error_of([&] { emb::build_embedder(settings_for(provider, base), {})->embed("hello"); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.display();
    EXPECT_EQ(e.text(), (provider == "ollama" ? "Ollama" : "OpenAI-compatible") +
                            std::string(" embedding request to ") + url + " refused: " + own);
  }
  platform::own_ports::remove(server.port());
  // The refusal has to come before any connection, not after one that is then dropped.
  EXPECT_EQ(server.connections(), 0);
}

TEST(EmbeddingClients, EachBadAnswerGivesItsError) {
  struct Case {
    const char* what;
    const char* provider;
    Reply reply;
    std::string error;  // the whole text, or its beginning when `prefix`
    bool prefix;
  };
  FakeLlmServer server;
  const std::string ollama_url = server.url() + "/api/embeddings";
  const std::string openai_url = server.url("/v1") + "/embeddings";
  // Where the text ends in words of the JSON parser or the transfer library, just the beginning is
  // compared. In the case beyond 32 bits, numbers(1023).substr(1) drops the opening bracket, so
  // 1e39 plus 1023 values make 1024 components. The length is then right and the range check is
  // reached; 1e39 exceeds the largest float, about 3.4e38.
  const std::vector<Case> cases = {
      {"768 of 1024 from Ollama", "ollama", Reply::json(200, ollama_answer(768)),
       "Ollama returned 768-dim embedding, expected at least 1024 (is model 'qwen3-embedding:8b' pulled?)",
       false},
      {"768 of 1024 from the other", "openai_compatible", Reply::json(200, openai_answer(768)),
       "Embedding provider returned 768-dim vector, expected at least 1024 (model 'qwen3-embedding:8b')",
       false},
      {"no data", "openai_compatible", Reply::json(200, R"({"data": []})"),
       "Embedding provider returned empty data array", false},
      {"401 from the other", "openai_compatible", Reply::json(401, R"({"data": [], "error": "bad key"})"),
       "Embedding provider returned an error: HTTP status 401 Unauthorized for url (" + openai_url + ")",
       false},
      {"500 from Ollama", "ollama", Reply::text(500, "boom"),
       "Ollama embedding endpoint returned an error: HTTP status 500 Internal Server Error for url (" +
           ollama_url + ")",
       false},
      {"not JSON from Ollama", "ollama", Reply::text(200, "<html>"),
       "Ollama embedding response did not parse as JSON: ", true},
      {"no embedding member", "ollama", Reply::json(200, R"({"embeddings": [[1]]})"),
       "Ollama embedding response did not parse as JSON: missing field `embedding`", true},
      {"a string component", "openai_compatible", Reply::json(200, R"({"data": [{"embedding": ["1"]}]})"),
       "Embedding provider response did not parse as JSON: ", true},
      {"a component beyond 32 bits", "ollama",
       Reply::json(200, R"({"embedding":[1e39,)" + numbers(1023).substr(1) + "}"),
       "Ollama returned component 0 outside the range of a 32-bit number", false},
      {"a cut answer", "openai_compatible", Reply::json(200, openai_answer(1024)).cut(),
       "OpenAI-compatible embedding request to " + openai_url + " failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One reply is queued for each case and the one embed call below takes it, which keeps replies
    // and cases in step on the shared server.
    server.push(c.reply);
    const std::string base = std::string(c.provider) == "ollama" ? server.url() : server.url("/v1");
    const std::string text = embed_error(settings_for(c.provider, base));
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    else
      EXPECT_EQ(text, c.error);
  }
}

TEST(EmbeddingClients, ARefusedConnectionNamesTheUrl) {
  zarvo_test::RefusingPort refused;
  // The base has no "/v1", and the OpenAI-compatible URL below has none either: the client adds
  // "/embeddings" and nothing more. The question whether Ollama is running belongs to the Ollama
  // message alone.
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port());
  EXPECT_TRUE(embed_error(settings_for("ollama", base))
                  .starts_with("Ollama embedding request to " + base +
                               "/api/embeddings failed (is Ollama running?): "));
  EXPECT_TRUE(embed_error(settings_for("openai_compatible", base))
                  .starts_with("OpenAI-compatible embedding request to " + base + "/embeddings failed: "));
}

TEST(EmbeddingClients, ASilentServerEndsWithTheTimeoutErrorWithinTheLimit) {
  FakeLlmServer server;
  server.set_fallback(Reply::silence());
  // The total limit is the shorter one on purpose of the check: the connection succeeds at once,
  // so the 300 ms of the whole transfer run out and are the figure named in the error.
  const emb::RequestLimits limits{.connect = std::chrono::milliseconds(500),
                                  .total = std::chrono::milliseconds(300)};
  for (const char* provider : {"ollama", "openai_compatible"}) {
    SCOPED_TRACE(provider);
    const auto started = std::chrono::steady_clock::now();
    const std::string text = embed_error(settings_for(provider, server.url()), limits);
    // Far below the default 60 s: the given limit ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(text.ends_with(" failed (is Ollama running?): no complete answer within 300 ms") ||
                text.ends_with(" failed: no complete answer within 300 ms"))
        << text;
  }
  // One early close per provider: after the timeout the client drops its connection rather than
  // leaving it open to the silent server.
  EXPECT_TRUE(server.wait_for_early_closes(2, std::chrono::seconds(5)));
}

TEST(EmbeddingClients, AStopEndsTheWaitOnASilentServer) {
  FakeLlmServer server;
  server.set_fallback(Reply::silence());
  std::stop_source stop;
  auto embedder = emb::build_embedder(settings_for("ollama", server.url()));  // the 60 s default
  // The stop is requested once the request has arrived, so it interrupts a wait already under way.
  // If no request came, the stop would still follow after 10 s and the embed call would not hold
  // the test for its full 60 s. The thread is declared after the server and the stop source, so it
  // is joined before the objects it refers to are destroyed.
  std::jthread stopper([&] {
    server.wait_for_requests(1, std::chrono::seconds(10));
    stop.request_stop();
  });
  auto e = zarvo_test::error_of([&] { embedder->embed("x", stop.get_token()); });
  EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  EXPECT_TRUE(e.text().ends_with("failed (is Ollama running?): the transfer was stopped")) << e.text();
  EXPECT_TRUE(server.wait_for_early_closes(1, std::chrono::seconds(5)));
}

TEST(EmbeddingClients, TheProviderWordAndDimensionDecideTheBackEnd) {
  struct Case {
    std::string provider;
    std::optional<std::int32_t> truncate;
    std::int32_t output;
    std::string error;  // empty: built, with `dim`
    std::size_t dim;
  };
  // The provider word must match exactly, capitals included. A set truncate_dim wins over
  // output_dim (768 against 1024 gives 768), a null one falls back to output_dim, and a resulting
  // 0 is refused. These refusals are BadRequest, as they concern the settings and not the server.
  const std::vector<Case> cases = {
      {"", 1024, 1024, "RAG embedding provider not configured. Configure in Settings → RAG.", 0},
      {"Ollama", 1024, 1024, "Unknown embedding provider: 'Ollama'. Supported: ollama, openai_compatible.",
       0},
      {"openai", 1024, 1024, "Unknown embedding provider: 'openai'. Supported: ollama, openai_compatible.",
       0},
      {"ollama", std::nullopt, 1024, "", 1024},
      {"ollama", 768, 1024, "", 768},
      {"openai_compatible", std::nullopt, 0, "Embedding dimension must be at least 1 (got 0)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto s = settings_for(c.provider, "http://127.0.0.1:1");
    s.truncate_dim = c.truncate;
    s.output_dim = c.output;
    // Building must succeed although no server was started for the endpoint; the dimension is
    // known without a request.
    if (c.error.empty()) {
      EXPECT_EQ(emb::build_embedder(s)->target_dim(), c.dim);
    } else {
      auto e = zarvo_test::error_of([&] { emb::build_embedder(s); });
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

class EmbedText : public zarvo_test::DatabaseSuite {};

TEST_F(EmbedText, EveryCallReadsTheStoredSettingsAndTheirKey) {
  // The variable stays set for the whole test, so sealing the key and reading it back in
  // embed_text happen under the same value.
  zarvo_test::ScopedEnv key("ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  FakeLlmServer server;
  server.set_fallback(Reply::json(200, openai_answer(1024)));
  // A blank provider fails before anything is sent, which the empty request list confirms.
  pool().exec("UPDATE rag_embedding_settings SET provider = '' WHERE id = 1");
  auto e = zarvo_test::error_of([&] { emb::embed_text(pool(), "x"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(server.requests().size(), 0u);

  // The column receives the sealed key, yet the header checked below carries the plain "sk-9":
  // embed_text opens it on the way.
  pool().exec(
      "UPDATE rag_embedding_settings SET provider = 'openai_compatible', endpoint_url = $1, api_key = $2, "
      "model = "
      "'m1' WHERE id = 1",
      {pg::text(server.url("/v1/")),
       pg::text(zarvo_backend::services::rag_settings_service::seal_key("sk-9"))});
  EXPECT_EQ(emb::embed_text(pool(), "x").size(), 1024u);
  // Changing the row between two calls shows that nothing is kept from the first: the second
  // request names m2 and the same 1024-component answer is now cut to 512.
  pool().exec("UPDATE rag_embedding_settings SET model = 'm2', truncate_dim = 512 WHERE id = 1");
  EXPECT_EQ(emb::embed_text(pool(), "y").size(), 512u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-9");
  EXPECT_EQ(boost::json::parse(seen[0].body).at("model"), "m1");
  EXPECT_EQ(boost::json::parse(seen[1].body).at("model"), "m2");
  // Row 1 is left pointing at an ordinary Ollama endpoint without a key, not at the scripted
  // server, which ends with this test.
  pool().exec(
      "UPDATE rag_embedding_settings SET provider = 'ollama', endpoint_url = 'http://127.0.0.1:11434', "
      "api_key = "
      "NULL, model = 'qwen3-embedding:8b', truncate_dim = 1024 WHERE id = 1");
}

}  // namespace
