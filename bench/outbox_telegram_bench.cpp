// 500 queued Telegram messages approved one by one through the outbox's approval
// (approve_and_execute: the claim, the stored input checked, the vault read and decryption, the
// Bot API call with a client of its own, the outcome recorded) against a scripted Bot API on
// 127.0.0.1, beside 500 bare POSTs of the same bodies to the same server through
// platform::http_client in the same run, with one client throughout and with a fresh client per
// POST: the ratios are the outbox's own cost per message.
//   zarvo_bench outbox_telegram [--benchmark_*]

#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "services/integrations/telegram_service.hpp"
#include "services/review/outbox/action_context.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_llm_server.hpp"

namespace outbox_telegram_bench {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace outbox = zarvo_backend::services::pending_external_action_service;
namespace telegram = zarvo_backend::services::telegram_service;

constexpr int kMessages = 500;
constexpr const char* kToken = "123456:bench-bot-token";

std::string text_of(int i) {
  return "Deploy " + std::to_string(i) + " finished: all checks green";
}

struct Rig {
  zarvo_bench::BenchServer db{"outbox_telegram"};
  zarvo_test::FakeLlmServer bot;
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::services::outbox::ActionEnvironment env;

  Rig() {
    std::vector<std::uint8_t> key(32, 0x5a);
    setenv("ENCRYPTION_KEY", platform::crypto::base64_encode(key).c_str(), 1);
    bot.set_fallback(zarvo_test::Reply::json(200, R"({"ok":true,"result":{"message_id":42}})"));
    env.endpoints.telegram_api_url = bot.url();
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    zarvo_backend::services::credential_service::store_credential(
        *db.pool, user, "telegram", "api_key", kToken,
        boost::json::value(boost::json::object{{"chat_id", "chat-1"}}));
  }

  std::vector<platform::Uuid> queue() {
    std::vector<platform::Uuid> ids;
    for (int i = 0; i < kMessages; ++i) {
      outbox::EnqueueRequest r;
      r.user_id = user;
      r.tool_name = "send_telegram_message";
      r.tool_input = boost::json::object{{"chat_id", "chat-1"}, {"text", text_of(i)}};
      r.display_summary = "Telegram to chat-1: " + text_of(i);
      ids.push_back(outbox::enqueue(*db.pool, r).action_id);
    }
    return ids;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

platform::http_client::Request bare_request(int i) {
  return {.method = "POST",
          .url = rig().bot.url(std::string("/bot") + kToken + "/sendMessage"),
          .headers = {{"Content-Type", "application/json"}},
          .body = telegram::message_body("chat-1", text_of(i), std::nullopt)};
}

void BM_BarePost(benchmark::State& state) {
  platform::http_client::Client client;
  int i = 0;
  for (auto _ : state) {
    auto answer = client.send(bare_request(i++ % kMessages), 20s);
    if (answer.head.status != 200) state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(answer.body.data());
  }
}

void BM_BarePostFreshClient(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    platform::http_client::Client client;
    auto answer = client.send(bare_request(i++ % kMessages), 20s);
    if (answer.head.status != 200) state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(answer.body.data());
  }
}

void BM_ApproveQueuedMessage(benchmark::State& state) {
  auto& r = rig();
  auto ids = r.queue();
  std::size_t next = 0;
  for (auto _ : state) {
    auto answer =
        outbox::approve_and_execute(*r.db.pool, *r.db.pool, r.user, ids[next++ % ids.size()], r.env);
    if (!answer.execution_success) state.SkipWithError("approval failed");
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(BM_BarePost)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePostFreshClient)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApproveQueuedMessage)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace outbox_telegram_bench

BENCHMARK_MAIN();
