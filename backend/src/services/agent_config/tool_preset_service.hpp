#pragma once
// Tool presets expanded against the live tool catalogue: categories select the catalogue's
// tools of those categories, `also_include` adds names the catalogue knows, `also_exclude`
// removes names, and the result is sorted and free of repeats.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/agent_config/tool_preset.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::tool_preset_service {

// (tool name, category name), one per catalogue entry.
using CatalogPair = std::pair<std::string, std::string>;

// The user's preset; AppError not found "not found" when the user has none of this id,
// the database variant of AppError when the read fails.
models::tool_preset::ToolPreset get_preset(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           const platform::Uuid& preset_id);

// The expansion of the preset against the pairs; pure.
std::vector<std::string> resolve_preset_tools(const models::tool_preset::ToolPreset& preset,
                                              const std::vector<CatalogPair>& catalog);

// The expansion of the user's preset; none when the user has no preset of this id. A
// failed or undecodable read is the database variant of AppError.
std::optional<std::vector<std::string>> resolve_preset_to_tool_names(platform::pg::Pool& pool,
                                                                     const platform::Uuid& user_id,
                                                                     const platform::Uuid& preset_id,
                                                                     const std::vector<CatalogPair>& catalog);

}  // namespace zarvo_backend::services::tool_preset_service
