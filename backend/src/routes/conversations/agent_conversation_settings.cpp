/*
 * Three PATCH handlers change settings of a conversation, and they share one sequence: read
 * caller, id and body, validate, update the row for that id and user, then set the same value in
 * the cached state. Validation throws before anything is written, so a rejected request leaves
 * both places as they were. The number of updated rows decides whether the cache is touched at
 * all. The MCP handler goes on to start servers in deferred work, and the model handler refuses
 * once the conversation has messages.
 */
#include "routes/conversations/agent_conversation_settings.hpp"

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/turns/conversation_store.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm_core/claude.hpp"
#include "long_work.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/mcp/mcp_server_service.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

// A body without the field must still parse, with the outer optional left empty, so that the
// handler can answer with its own message.
ZARVO_JSON_RECORD_IMPL(UpdateConversationToolsRequest, .defaults = {"enabled_tools"})
ZARVO_JSON_RECORD_IMPL(UpdateConversationMcpServersRequest)
ZARVO_JSON_RECORD_IMPL(UpdateConversationModelRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(UpdateConversationModelResponse)

namespace http = platform::http;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
using error::AppError;
using platform::Uuid;

// Takes the authenticated user's id, which the callers keep apart from the user_id that
// conversations are looked up by.
std::string default_conversation_model(platform::pg::Pool& pool, const Uuid& authenticated_user_id) {
  auto model = res::default_model_for_user(pool, authenticated_user_id);
  return model ? *model : std::string(zarvo_llm_core::claude::kDefaultModel);
}

http::Response patch_conversation_tools(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<UpdateConversationToolsRequest>(request);
  // The outer optional tells whether the field was sent, the inner one whether it was null. So {}
  // is refused here, null goes on as an empty inner optional, and [] as a list without names.
  if (!body.enabled_tools)
    throw AppError::bad_request("enabled_tools field is required (use null to clear, [] for no tools)");
  const auto& tools = *body.enabled_tools;
  // Null has no names to check. Otherwise a single unknown name rejects the whole list.
  if (tools) {
    for (const auto& name : *tools)
      if (!zarvo_backend::agent::registry::is_set_tool(name))
        throw AppError::bad_request("Unknown tool name: '" + name + "'");
  }
  // No row was updated, so the cached state must stay as it is: refresh below is given only the
  // conversation id and cannot tell whose conversation it is. The answer is the same 204.
  if (store::update_session_enabled_tools(*state.pool, id, caller.user_id, tools) == 0)
    return http::Response::empty(204);
  turns::get_conversation_store()->refresh(
      id, [&](zarvo_backend::agent::types::ConversationState& s) { s.enabled_tools = tools; });
  return http::Response::empty(204);
}

http::Response patch_conversation_mcp_servers(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<UpdateConversationMcpServersRequest>(request);
  const auto& servers = body.active_mcp_servers;
  for (const auto& server : servers) {
    try {
      // The result is not used; the lookup is made for its exception, which becomes a 400 that
      // names the server's id. This runs for the whole list before anything is stored.
      services::mcp_server_service::get_mcp_server(*state.pool, caller.user_id, server);
    } catch (const std::exception&) {
      throw AppError::bad_request("No MCP server with id " + server.str());
    }
  }
  if (store::update_session_active_mcp_servers(*state.pool, id, caller.user_id, servers) == 0)
    return http::Response::empty(204);
  // Done before the deferred part, so the cached state has the new list even if the client leaves
  // while the servers are starting.
  turns::get_conversation_store()->refresh(
      id, [&](zarvo_backend::agent::types::ConversationState& s) { s.active_mcp_servers = servers; });
  // Holding spawns and initialises the stdio servers (up to the client's time limits each):
  // the answer waits for that on a thread of its own, not in a handler slot, and no longer than
  // its client does (the activation is stored; a server not warmed starts at its first use).
  return http::defer_to(long_work::general(), http::OnLeave::Stop,
                        [pool = state.pool, processes = state.mcp_pool, user_id = caller.user_id, id,
                         servers](std::stop_token stop) {
                          // The launches are resolved from copies held by the lambda: servers
                          // refers into the request body, which is gone once the handler returns.
                          auto launches =
                              services::mcp_server_service::resolve_stdio_launches(*pool, user_id, servers);
                          // Without a process pool there is nothing to start, and the stored
                          // activation is still answered with 204.
                          if (processes) processes->set_conversation_activations(id, launches, stop);
                          return http::Response::empty(204);
                        });
}

http::Response patch_conversation_model(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<UpdateConversationModelRequest>(request);
  // Settles that the conversation is the caller's before the message check, which is given only
  // the conversation id.
  store::get_session(*state.pool, id, caller.user_id);
  if (store::conversation_has_messages(*state.pool, id)) throw AppError::conflict(kModelLockedText);
  // The provider choice is resolved for the authenticated user, while the row is updated under
  // user_id.
  auto pick = res::normalize_provider_snapshot(
      *state.pool, caller.authenticated_user_id,
      {body.provider_kind, body.cloud_provider, body.local_provider_id, body.model});
  // The default is looked up only if the normalized choice names no model, so the row gets a
  // definite model in either case.
  std::string model =
      pick.model ? *pick.model : default_conversation_model(*state.pool, caller.authenticated_user_id);
  // The statement itself refuses once a message is stored: a first message that raced in
  // after the check above locks the model just the same.
  if (store::update_session_provider_snapshot(*state.pool, id, caller.user_id, model, pick.provider_kind,
                                              pick.cloud_provider, pick.local_provider_id) == 0)
    throw AppError::conflict(kModelLockedText);
  // Reached only after the row has changed. Just the model is set in the cached state; the
  // provider members are written to the row alone.
  turns::get_conversation_store()->refresh(
      id, [&](zarvo_backend::agent::types::ConversationState& s) { s.model = model; });
  // Returns the model that was stored, which for a request without one can be the default, so the
  // client need not work it out.
  return json_ok(UpdateConversationModelResponse{model, pick.provider_kind});
}

void register_conversation_settings_routes(RouteRegistry& registry) {
  registry.add("PATCH", "/api/agent/conversations/{id}/tools", patch_conversation_tools);
  registry.add("PATCH", "/api/agent/conversations/{id}/mcp-servers", patch_conversation_mcp_servers);
  registry.add("PATCH", "/api/agent/conversations/{id}/model", patch_conversation_model);
}

}  // namespace zarvo_backend::routes::agent
