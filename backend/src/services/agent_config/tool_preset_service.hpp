#pragma once
// A user's tool presets: their checks and writes, and their expansion against the live tool
// catalogue: categories select the catalogue's tools of those categories, `also_include` adds
// names the catalogue knows, `also_exclude` removes names, and the result is sorted and free of
// repeats.

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_config/tool_preset.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Error;
class Pool;
}  // namespace platform::pg

namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::tool_preset_service {

// (tool name, category name), one per catalogue entry.
using CatalogPair = std::pair<std::string, std::string>;

inline constexpr std::size_t kMaxPresetNameChars = 80;

// The name without leading and trailing Unicode white space; AppError bad request "preset name
// cannot be empty" or "preset name too long (max 80 characters)" (code points counted).
std::string normalize_name(std::string_view name);

// Succeeds when every name is one of the 17 category names exactly; else AppError bad request
// "unknown ToolCategory: '<first failing name>'. Valid values: [\"entity_read\", …]".
void validate_categories(const std::vector<std::string>& names);

// The refusal of tool names in `also_include` or `also_exclude` of a write's arguments that
// `known` does not hold: "'<member>' references tool name(s) that don't exist: [\"a\", …]. Call
// `list_agent_tools` …"; none when every named tool is known (or the arguments are no object).
std::optional<std::string> unknown_tool_names(const boost::json::value& args,
                                              const std::set<std::string, std::less<>>& known);

// A unique violation becomes the conflict "a preset with this name already exists", any other
// error the database variant.
error::AppError map_create_error(const platform::pg::Error& e);

// The user's presets, the most recently changed first.
std::vector<models::tool_preset::ToolPreset> list_presets(platform::pg::Pool& pool,
                                                          const platform::Uuid& user_id);

// Name, then categories, then one INSERT; the lists are stored as received.
models::tool_preset::ToolPreset create_preset(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const models::tool_preset::CreateToolPresetRequest& request);

// The stored preset, locked, merged with the given members (existence, name, then the merged
// category list are checked), written in one UPDATE that also moves `updated_at`.
models::tool_preset::ToolPreset update_preset(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& preset_id,
                                              const models::tool_preset::UpdateToolPresetRequest& request);

// Deletes a preset that is not built in; AppError forbidden "built-in Tool Presets cannot be
// deleted" for a built-in one, not found "not found" when the user has none of this id.
void delete_preset(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id);

// The preset as a list entry, its expansion counted against the pairs.
models::tool_preset::ToolPresetSummary summarize(const models::tool_preset::ToolPreset& preset,
                                                 const std::vector<CatalogPair>& catalog);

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
