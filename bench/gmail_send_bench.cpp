// 1,000 Gmail sends through gmail_service::send_email (the vault read and decryption, the
// valid-token rule, a second vault read for the sender, composing and encoding the message, a
// client of its own) against a scripted Gmail on 127.0.0.1, beside 1,000 bare POSTs of the same
// body to the same server through platform::http_client in the same run: the ratio is the
// integration's own cost per send. A third run makes a fresh client for each bare POST, which
// separates the cost of the new connection from the rest.

#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "bench_server.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "services/integrations/gmail_service.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_llm_server.hpp"

namespace gmail_send_bench {

using namespace std::chrono_literals;
namespace gmail = zarvo_backend::services::gmail_service;
namespace common = zarvo_backend::services::oauth_common;
namespace pg = platform::pg;

constexpr const char* kBody = "Hello Bob,\r\n\r\nthe report is attached below.\r\n\r\nAlice";

struct Rig {
  zarvo_bench::BenchServer db{"gmail"};
  zarvo_test::FakeLlmServer gmail_api;
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::services::integrations::ProviderEndpoints endpoints;

  Rig() {
    std::vector<std::uint8_t> key(32, 0x5a);
    setenv("ENCRYPTION_KEY", platform::crypto::base64_encode(key).c_str(), 1);
    gmail_api.set_fallback(zarvo_test::Reply::json(200, R"({"id":"msg-1","threadId":"t-1"})"));
    endpoints.gmail_api_url = gmail_api.url();
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    boost::json::object metadata{
        {"email", "alice@example.com"},
        {"expires_at", common::format_utc(common::now_utc() + std::chrono::hours(24))}};
    zarvo_backend::services::credential_service::store_credential(
        *db.pool, user, "gmail", "oauth2",
        common::token_secret("ya29.bench-access-token", "1//refresh", "Bearer"),
        boost::json::value(metadata));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_BarePost(benchmark::State& state) {
  auto& r = rig();
  auto message = gmail::compose_message("alice@example.com", "bob@example.com", "Quarterly report", kBody,
                                        std::nullopt, std::nullopt, false);
  platform::http_client::Client client;
  platform::http_client::Request request{
      .method = "POST",
      .url = r.gmail_api.url("/gmail/v1/users/me/messages/send"),
      .headers = {{"Authorization", "Bearer ya29.bench-access-token"}, {"Content-Type", "application/json"}},
      .body = boost::json::serialize(boost::json::object{{"raw", common::base64url(message)}})};
  for (auto _ : state) {
    auto answer = client.send(request, 20s);
    if (answer.head.status != 200) state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(answer.body.data());
  }
}

// The same POST with a client of its own each time, as every send makes one: a new connection.
void BM_BarePostFreshClient(benchmark::State& state) {
  auto& r = rig();
  auto message = gmail::compose_message("alice@example.com", "bob@example.com", "Quarterly report", kBody,
                                        std::nullopt, std::nullopt, false);
  platform::http_client::Request request{
      .method = "POST",
      .url = r.gmail_api.url("/gmail/v1/users/me/messages/send"),
      .headers = {{"Authorization", "Bearer ya29.bench-access-token"}, {"Content-Type", "application/json"}},
      .body = boost::json::serialize(boost::json::object{{"raw", common::base64url(message)}})};
  for (auto _ : state) {
    platform::http_client::Client client;
    auto answer = client.send(request, 20s);
    if (answer.head.status != 200) state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(answer.body.data());
  }
}

void BM_SendEmail(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto result = gmail::send_email(*r.db.pool, r.endpoints, r.user, "bob@example.com", "Quarterly report",
                                    kBody, std::nullopt, std::nullopt, false);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_BarePost)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePostFreshClient)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendEmail)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace gmail_send_bench

BENCHMARK_MAIN();
