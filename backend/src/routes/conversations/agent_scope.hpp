#pragma once
// The entity-type and path scope of a conversation, changed while it goes on:
// the row is written first, then a cached working state of the conversation
// takes the new scope and a system prompt rebuilt for it, and a step records
// the edit.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "models/agent.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::routes::agent {

struct ExtendScopeRequest {
  std::vector<platform::Uuid> entity_type_ids;
  services::agent_session_service::ExtendMode mode = services::agent_session_service::ExtendMode::ReadWrite;
};
BOOST_DESCRIBE_STRUCT(ExtendScopeRequest, (), (entity_type_ids, mode))
ZARVO_JSON_RECORD(ExtendScopeRequest)

struct SetScopeModeRequest {
  platform::Uuid entity_type_id;
  models::agent::ScopeAssignment mode = models::agent::ScopeAssignment::None;
};
BOOST_DESCRIBE_STRUCT(SetScopeModeRequest, (), (entity_type_id, mode))
ZARVO_JSON_RECORD(SetScopeModeRequest)

// `write_folders` absent or null: kept; `primary_folder` absent: kept, null:
// cleared.
struct SetPathScopeRequest {
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::optional<std::vector<std::string>> write_folders;
  std::optional<std::optional<std::string>> primary_folder;
};
BOOST_DESCRIBE_STRUCT(SetPathScopeRequest, (),
                      (input_files, input_folders, scope_to_paths, write_folders, primary_folder))
ZARVO_JSON_RECORD(SetPathScopeRequest)

platform::http::Response extend_scope(const AppState& state, platform::http::Request& request);
platform::http::Response patch_scope_mode(const AppState& state, platform::http::Request& request);
platform::http::Response patch_path_scope(const AppState& state, platform::http::Request& request);

void register_scope_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
