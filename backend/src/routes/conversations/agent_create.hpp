#pragma once
// Opening a conversation: its creation with the context it starts with, the preview of the
// tools a new conversation would get, and the catalogue of every tool the agent can offer.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

// The body of POST /api/agent/conversations; every member may be left out.
struct CreateConversationRequest {
  std::optional<std::string> entry_point;
  std::optional<platform::Uuid> entry_point_id;
  std::vector<platform::Uuid> input_entity_type_ids;
  std::optional<platform::Uuid> output_entity_type_id;
  std::optional<std::vector<platform::Uuid>> input_row_ids;
  std::optional<platform::Uuid> path_id;
  std::optional<std::string> model;
  std::optional<std::string> provider_kind;
  std::optional<std::string> cloud_provider;
  std::optional<platform::Uuid> local_provider_id;
  std::optional<std::string> title;
  std::optional<platform::Uuid> workflow_id;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<platform::Uuid> enabled_tools_preset_id;
  std::optional<platform::Uuid> persona_id;
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::vector<std::string> write_files;
  std::vector<std::string> write_folders;
  std::vector<platform::Uuid> pre_attached_chunks;
  std::vector<platform::Uuid> added_skill_ids;
};
BOOST_DESCRIBE_STRUCT(CreateConversationRequest, (),
                      (entry_point, entry_point_id, input_entity_type_ids, output_entity_type_id,
                       input_row_ids, path_id, model, provider_kind, cloud_provider, local_provider_id, title,
                       workflow_id, enabled_tools, enabled_tools_preset_id, persona_id, input_files,
                       input_folders, scope_to_paths, write_files, write_folders, pre_attached_chunks,
                       added_skill_ids))
ZARVO_JSON_RECORD(CreateConversationRequest)

struct PreviewConversationRequest {
  std::vector<platform::Uuid> input_entity_type_ids;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<platform::Uuid> enabled_tools_preset_id;
};
BOOST_DESCRIBE_STRUCT(PreviewConversationRequest, (),
                      (input_entity_type_ids, enabled_tools, enabled_tools_preset_id))
ZARVO_JSON_RECORD(PreviewConversationRequest)

// Members left out when absent.
// `unavailable_tools`: the names the selection admits whose tool is not built, which no turn
// offers (always written, empty when there is none).
struct PreviewConversationResponse {
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<platform::Uuid> preset_id;
  std::optional<std::string> preset_name;
  std::vector<std::string> unavailable_tools;
};
BOOST_DESCRIBE_STRUCT(PreviewConversationResponse, (),
                      (enabled_tools, preset_id, preset_name, unavailable_tools))
ZARVO_JSON_RECORD(PreviewConversationResponse)

// The model of a conversation when neither the request nor the user's settings name one.
inline constexpr const char* kFallbackModel = "claude-sonnet-4-20250514";

platform::http::Response create_conversation(const AppState& state, platform::http::Request& request);
platform::http::Response get_tool_catalog(const AppState& state, platform::http::Request& request);
platform::http::Response preview_conversation_tools(const AppState& state, platform::http::Request& request);

void register_creation_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
