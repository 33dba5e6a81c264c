#pragma once
// The backend served on 127.0.0.1 for the conversation routes, acting as one fresh signed-in
// user, with a fake OpenAI-compatible server on 127.0.0.1 that the user's local provider points
// at, and the calls and stored rows the tests of those routes share.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "backend/agent/local_conversation.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "llm_core/mock.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_conversation_test {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

// A conversation row of `user` with nothing but the required columns.
using zarvo_agent_config_test::insert_session;

class ConversationSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.default_llm = std::make_shared<zarvo_llm_core::mock::MockLlmProvider>(
        zarvo_llm_core::mock::MockLlmProvider::with_response("{}"));
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  static std::string at(const Uuid& id, const std::string& tail) {
    return "/api/agent/conversations/" + id.str() + tail;
  }
  static bj::value json(const zarvo_test::HttpAnswer& a) { return platform::json::parse_value(a.body); }
  static std::string message(const zarvo_test::HttpAnswer& a) {
    return std::string(json(a).at("error").at("message").as_string());
  }
  static std::string code(const zarvo_test::HttpAnswer& a) {
    return std::string(json(a).at("error").at("code").as_string());
  }

  static Uuid new_user() {
    const Uuid u = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(u)});
    return u;
  }
  // A local provider of `owner` that is the fake server.
  Uuid fake_provider(const Uuid& owner) const { return zarvo_test::fake_local_provider(pool(), owner, llm_); }
  // A conversation of `owner` pinned to a fresh fake provider.
  Uuid local_conversation(const Uuid& owner, const std::string& system_prompt = "You help.") const {
    return zarvo_test::local_conversation(pool(), owner, llm_, system_prompt);
  }
  // A stored message with one text block; its id.
  static Uuid say(const Uuid& session, const std::string& role, const std::string& text) {
    return zarvo_backend::services::agent_session_service::save_message(
               pool(), session, role, bj::array{bj::object{{"type", "text"}, {"text", text}}})
        .message_id;
  }
  // A streamed answer of the fake server carrying `text`.
  static zarvo_test::Reply answer(const std::string& text) {
    namespace sse = zarvo_test::openai_sse;
    return zarvo_test::Reply::sse(
        {sse::text(text), sse::finish("stop"), sse::usage(12, 3), std::string(sse::kDone)});
  }

  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_conversation_test
