#pragma once
// Which tools a new conversation starts with: the list the request names, else the tools
// of the requested (or the user's default) preset, else the user's default tool list,
// else all tools.

#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.hpp"
#include "services/agent_config/tool_preset_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::session_tool_resolution_service {

struct SessionToolSelection {
  // None: every tool of the registry (the conversation's `enabled_tools` stays NULL).
  std::optional<std::vector<std::string>> enabled_tools;
  // The preset the list was expanded from; only when it came from one.
  std::optional<platform::Uuid> preset_id;
};

// A requested list (empty included) is taken as it is without reading anything. Otherwise
// the requested preset, or else the user's default preset, is expanded against the
// catalogue (each tool's name and category); a preset the user does not have falls through to the user's
// default tool list. A failed read ends the resolution with its error (platform::pg::Error, or AppError from
// the preset expansion).
SessionToolSelection resolve_session_tool_selection(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const std::optional<std::vector<std::string>>& requested_tools,
    const std::optional<platform::Uuid>& requested_preset_id,
    const std::vector<tool_preset_service::CatalogPair>& catalog);

}  // namespace zarvo_backend::services::session_tool_resolution_service
