// Unloading on a change of model class, through the platform's HTTP client to a scripted
// model server on 127.0.0.1 that records what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gate_test_support.hpp"
#include "support/fake_llm_server.hpp"

namespace zarvo_gate_test {
namespace {

using Kind = gate::ProcessKind;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Checks which URLs count as loopback endpoints, and which unload requests the gate posts when an
// admission switches between embedding work and LLM work. The fixture keeps the real sender but
// counts its calls and points the endpoints at the scripted server. Each run() enqueues, admits
// and finishes one row before the next starts, so the order of run() calls in a test is the order
// of admissions the gate compares. The tests then look at the counter, at the requests the server
// recorded, or at the time an admission took.
TEST(LoopbackEndpoints, OnlyAParsedLoopbackHostCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:11434", true},
      {"HTTP://LocalHost:11434/", true},
      {"http://127.0.0.1:11434", true},
      {"http://127.9.8.7", true},
      {"http://[::1]:11434", true},
      {"http://user:pw@127.0.0.1:1/x", true},
      {"https://ollama.example.com", false},
      {"http://ollama:11434", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:11434.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://localhost@10.0.0.5:11434", false},
      {"http://example.com/127.0.0.1", false},
      {"http://0.0.0.0:11434", false},
      {"http://10.0.0.5:11434", false},
      {"http://[::2]:11434", false},
      {"localhost:11434", false},
      {"127.0.0.1", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(gate::is_loopback_endpoint(url), loopback) << url;
}

class GateUnload : public GateSuite {
 protected:
  // The installation's own sender and embedding settings lookup, the sender counted, with the
  // LLM endpoint pointed at the scripted server. The embedding settings go into the stored row;
  // none stores a key that cannot be decrypted, so the row cannot be read.
  gate::Unloading unloading(std::optional<gate::EmbeddingSettings> embedding = std::nullopt,
                            std::optional<std::string> llm_endpoint = std::nullopt) {
    // Only the LLM lookup and the sender are replaced below; the embedding lookup stays the
    // default one, which is why the settings go into the database row.
    auto u = gate::default_unloading();
    u.llm_endpoint = [llm_endpoint, this](pg::Pool&) {
      // The trailing slashes must not end up in the request path: the class change test expects
      // exactly /api/generate.
      return llm_endpoint ? llm_endpoint : std::optional<std::string>(server_.url("//"));
    };
    // Without `embedding` the row still names a usable ollama model on loopback, so the unreadable
    // key is the only reason left for sending nothing.
    const auto stored = embedding.value_or(gate::EmbeddingSettings{"ollama", "e5", server_.url()});
    pool().exec(
        "UPDATE rag_embedding_settings SET locked_at = NULL, provider = $1, model = $2, endpoint_url = $3, "
        "api_key = $4 WHERE id = 1",
        {pg::text(stored.provider), pg::text(stored.model), pg::text(stored.endpoint_url),
         embedding ? pg::null(pg::oid::kText) : pg::text("not a sealed key")});
    // Taken out before u.post is overwritten, so the wrapper calls the original sender and not
    // itself.
    auto send = u.post;
    u.post = [this, send](const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                          std::stop_token stop) {
      // Counted before sending, so an attempt that throws, or that goes to another host, shows up
      // here even if the scripted server sees nothing.
      ++posts_;
      send(url, body, timeout, stop);
    };
    return u;
  }
  // Admits a row of `kind` and lets it end at once.
  void run(gate::ProcessGate& g, Kind kind, std::optional<std::string> model = std::nullopt) {
    auto id = enqueue(g, kind, std::move(model));
    { auto permit = g.acquire(pool(), id); }
    // With a concurrency limit of 1 the next row needs this slot back. A failed ASSERT leaves only
    // run(), not the test that called it.
    ASSERT_TRUE(reaches(id, "done"));
  }
  gate::EmbeddingSettings ollama() const { return {"ollama", "nomic-embed-text", server_.url("/")}; }

  FakeLlmServer server_;
  std::atomic<int> posts_ = 0;
};

TEST_F(GateUnload, TheClassChangeUnloadsTheOtherModelAndTheFirstAdmissionNothing) {
  server_.set_fallback(Reply::json(200, "{}"));
  auto g = load(unloading(ollama()));
  run(*g, Kind::RagIndexing);  // first admission after the start
  run(*g, Kind::RagIndexing);  // same class
  EXPECT_EQ(posts_.load(), 0);

  // Embedding work gives way to LLM work: the embedding model is unloaded, which is the first
  // request.
  run(*g, Kind::Conversation, "llama-old");
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  // Same class, so nothing is sent, but llama-new replaces llama-old as the model to unload later.
  run(*g, Kind::Conversation, "llama-new");
  run(*g, Kind::WorkflowRun);  // no model name: not the one to unload
  run(*g, Kind::RagIndexing);
  ASSERT_TRUE(server_.wait_for_requests(2, 5s));
  run(*g, Kind::Conversation);

  // No wait is needed for the third request, because an unload is posted before the admission it
  // belongs to returns.
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  struct Expected {
    std::string target;
    std::string model;
  };
  const std::vector<Expected> expected = {{"/api/embeddings", "nomic-embed-text"},
                                          {"/api/generate", "llama-new"},
                                          {"/api/embeddings", "nomic-embed-text"}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, expected[i].target);
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    // Compared as parsed JSON, so key order and spacing do not matter. A keep_alive of 0 makes
    // Ollama drop the model at once.
    EXPECT_EQ(boost::json::parse(seen[i].body),
              (boost::json::value{{"model", expected[i].model}, {"keep_alive", 0}}));
  }
}

TEST_F(GateUnload, NothingIsSentWithoutAnOllamaEmbeddingModelOnLoopbackOrWithoutALoopbackLlmServer) {
  struct Case {
    std::string name;
    std::optional<gate::EmbeddingSettings> embedding;
  };
  const std::vector<Case> cases = {
      {"settings unreadable", std::nullopt},
      {"another provider", gate::EmbeddingSettings{"openai_compatible", "e5", server_.url()}},
      {"no model", gate::EmbeddingSettings{"ollama", "", server_.url()}},
      {"no endpoint", gate::EmbeddingSettings{"ollama", "e5", ""}},
      {"not loopback", gate::EmbeddingSettings{"ollama", "e5", "https://ollama.example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, so its first run is again a first admission and the two after it
    // are the class changes.
    auto g = load(unloading(c.embedding, "https://ollama.example.com"));
    run(*g, Kind::Conversation, "llama");
    run(*g, Kind::RagIndexing);   // the LLM server is not on loopback
    run(*g, Kind::Conversation);  // the embedding side has nothing to unload
  }
  // The counter runs on over all the cases, so a single attempt in one of them fails here.
  EXPECT_EQ(posts_.load(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GateUnload, WithoutAConfiguredLlmEndpointTheLocalDefaultServerIsAsked) {
  for (bool lookup_fails : {false, true}) {
    SCOPED_TRACE(lookup_fails);
    // The recording sender is used because the expected address is a fixed local port, where a
    // real server might be listening.
    auto u = sent_.unloading();
    u.llm_endpoint = [lookup_fails](pg::Pool&) -> std::optional<std::string> {
      if (lookup_fails) throw std::runtime_error("no providers table");
      return std::string();
    };
    auto g = load(u);
    run(*g, Kind::Conversation, "llama");
    run(*g, Kind::RagIndexing);
  }
  std::lock_guard lock(sent_.mutex);
  // One URL per pass: an empty endpoint and a throwing lookup both end at the same default.
  EXPECT_EQ(sent_.urls, (std::vector<std::string>{"http://127.0.0.1:11434/api/generate",
                                                  "http://127.0.0.1:11434/api/generate"}));
}

TEST_F(GateUnload, AServerThatNeverAnswersOnlyDelaysTheAdmission) {
  server_.set_fallback(Reply::silence());
  auto u = unloading(ollama());
  u.timeout = 300ms;
  auto g = load(u);
  run(*g, Kind::Conversation, "llama");
  auto rag = enqueue(*g, Kind::RagIndexing);
  const auto started = std::chrono::steady_clock::now();
  auto permit = g->acquire(pool(), rag);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the admission waits for the request; the upper one, that the 300 ms
  // timeout ends that wait.
  EXPECT_GE(waited, 300ms - zarvo_test::kCurlLimitSlack);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(status_of(rag), "running");
  // The timed-out request is not repeated.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace zarvo_gate_test
