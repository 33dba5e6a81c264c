#pragma once
// Background turns over the real routes: a user whose global LLM selection is a local
// provider served by a fake OpenAI-compatible server on 127.0.0.1, the real process gate and
// the real database, with waits for what the turns leave behind.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "backend/agent/local_conversation.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "llm_core/mock.hpp"
#include "platform/pg.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_background_test {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

class BackgroundTurnSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    namespace providers = zarvo_backend::services::local_provider_service;
    auto provider =
        providers::create(pool(), user_, {"fake-llm", "custom", llm_.url("/v1"), "m", std::nullopt});
    providers::set_active(pool(), user_, provider.id);
    providers::set_use_local(pool(), user_, true);
  }
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    *body);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }
  const zarvo_backend::AppState& state() const { return backend_->state(); }

  // A plain answer of the model, each piece after `pause`.
  static zarvo_test::Reply answer(const std::string& text, std::chrono::milliseconds pause = 0ms) {
    namespace sse = zarvo_test::openai_sse;
    return zarvo_test::Reply::sse(
               {sse::text(text), sse::finish("stop"), sse::usage(12, 3), std::string(sse::kDone)})
        .pause_each(pause);
  }

  // Polls until `done` holds (true) or about ten seconds passed (false).
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return done();
  }
  // The status of the newest processes row of the object.
  static std::optional<std::string> process_status(const Uuid& object) {
    auto row =
        pool()
            .exec("SELECT status FROM processes WHERE object_id = $1 ORDER BY enqueued_at DESC LIMIT 1",
                  {pg::uuid(object)})
            .maybe_one();
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  }
  static bool finished(const Uuid& object) {
    auto s = process_status(object);
    return s && *s != "queued" && *s != "running";
  }

  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_background_test
