#pragma once
// The backend state of chat tests, and a stored conversation whose provider is a new local
// provider pointing at a fake OpenAI-compatible server, so its turns reach that server.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "llm_core/mock.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"

namespace zarvo_test {

// The state a backend serving chat turns runs on: the process gate loaded from `pool`, and
// a default model that answers "{}" (turns of these tests go to their conversation's provider).
inline zarvo_backend::AppState chat_state(std::shared_ptr<platform::pg::Pool> pool) {
  auto state = zarvo_auth_test::state_on(pool);
  state.process_gate = zarvo_backend::services::process_gate::ProcessGate::load(pool);
  state.default_llm = std::make_shared<zarvo_llm_core::mock::MockLlmProvider>(
      zarvo_llm_core::mock::MockLlmProvider::with_response("{}"));
  return state;
}

// A local provider of `owner` at `llm`, with a fresh name; its id.
inline platform::Uuid fake_local_provider(platform::pg::Pool& pool, const platform::Uuid& owner,
                                          const FakeLlmServer& llm) {
  return zarvo_backend::services::local_provider_service::create(
             pool, owner,
             {"fake-" + platform::Uuid::v4().str().substr(0, 8), "custom", llm.url("/v1"), "m", std::nullopt})
      .id;
}

// A conversation of `owner` with model "m", no tools, on a fresh provider at `llm`.
inline platform::Uuid local_conversation(platform::pg::Pool& pool, const platform::Uuid& owner,
                                         const FakeLlmServer& llm,
                                         const std::string& system_prompt = "You help.") {
  zarvo_backend::services::agent_session_service::NewSession s;
  s.user_id = owner;
  s.model = "m";
  s.system_prompt = system_prompt;
  s.provider_kind = "local";
  s.local_provider_id = fake_local_provider(pool, owner, llm);
  s.enabled_tools = std::vector<std::string>{};
  return zarvo_backend::services::agent_session_service::create_session(pool, s).session_id;
}

}  // namespace zarvo_test
