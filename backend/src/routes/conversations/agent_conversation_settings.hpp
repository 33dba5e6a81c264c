#pragma once
// The settings of one conversation that change between turns: its built-in tools, the MCP
// servers it activates, and its provider and model (only before its first message). Each
// route writes the conversation's row first, then refreshes the cached working state of the
// conversation store when there is one, so that the next turn sees the change.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::routes::agent {

// `enabled_tools` must be present: null clears the list (every tool), [] turns every tool off.
struct UpdateConversationToolsRequest {
  std::optional<std::optional<std::vector<std::string>>> enabled_tools;
};
BOOST_DESCRIBE_STRUCT(UpdateConversationToolsRequest, (), (enabled_tools))
ZARVO_JSON_RECORD(UpdateConversationToolsRequest)

struct UpdateConversationMcpServersRequest {
  std::vector<platform::Uuid> active_mcp_servers;
};
BOOST_DESCRIBE_STRUCT(UpdateConversationMcpServersRequest, (), (active_mcp_servers))
ZARVO_JSON_RECORD(UpdateConversationMcpServersRequest)

// Every member optional; null reads as absent.
struct UpdateConversationModelRequest {
  std::optional<std::string> model;
  std::optional<std::string> provider_kind;
  std::optional<std::string> cloud_provider;
  std::optional<platform::Uuid> local_provider_id;
};
BOOST_DESCRIBE_STRUCT(UpdateConversationModelRequest, (),
                      (model, provider_kind, cloud_provider, local_provider_id))
ZARVO_JSON_RECORD(UpdateConversationModelRequest)

struct UpdateConversationModelResponse {
  std::string model;
  std::optional<std::string> provider_kind;
};
BOOST_DESCRIBE_STRUCT(UpdateConversationModelResponse, (), (model, provider_kind))
ZARVO_JSON_RECORD(UpdateConversationModelResponse)

inline constexpr const char* kModelLockedText =
    "the model is locked once the conversation has started \u2014 start a new conversation to use a "
    "different model";

// The model a conversation runs on when nothing names one: the caller's global selection,
// else the built-in default model.
std::string default_conversation_model(platform::pg::Pool& pool, const platform::Uuid& authenticated_user_id);

platform::http::Response patch_conversation_tools(const AppState& state, platform::http::Request& request);
platform::http::Response patch_conversation_mcp_servers(const AppState& state,
                                                        platform::http::Request& request);
platform::http::Response patch_conversation_model(const AppState& state, platform::http::Request& request);

void register_conversation_settings_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
