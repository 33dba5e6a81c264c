/*
 * Picks the starting tools through a chain of early returns: a source that yields a selection ends
 * the search, and the user's default list closes the chain.
 */
#include "services/conversations/session_tool_resolution_service.hpp"

#include "services/agent_config/tool_preset_service.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_backend::services::session_tool_resolution_service {

SessionToolSelection resolve_session_tool_selection(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const std::optional<std::vector<std::string>>& requested_tools,
    const std::optional<platform::Uuid>& requested_preset_id,
    const std::vector<tool_preset_service::CatalogPair>& catalog) {
  if (requested_tools) return {requested_tools, std::nullopt};
  // Read even when the request names a preset, so an error here ends the resolution in that case
  // too.
  const auto default_preset = user_agent_defaults_service::get_default_preset_id(pool, user_id);
  const auto preset_id = requested_preset_id ? requested_preset_id : default_preset;
  if (preset_id) {
    // No names means falling through, and the result then carries no preset id.
    if (auto names = tool_preset_service::resolve_preset_to_tool_names(pool, user_id, *preset_id, catalog))
      return {std::move(names), preset_id};
  }
  return {user_agent_defaults_service::get_default_tools(pool, user_id), std::nullopt};
}

}  // namespace zarvo_backend::services::session_tool_resolution_service
