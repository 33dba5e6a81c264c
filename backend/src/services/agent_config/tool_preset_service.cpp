#include "services/agent_config/tool_preset_service.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::tool_preset_service {

namespace pg = platform::pg;
using error::AppError;
using models::tool_preset::ToolPreset;

namespace {

std::optional<ToolPreset> find_preset(pg::Pool& pool, const platform::Uuid& user_id,
                                      const platform::Uuid& preset_id) {
  try {
    auto row =
        pool.exec(
                "SELECT preset_id, user_id, name, included_categories, also_include, also_exclude, "
                "mcp_servers, created_at, updated_at FROM tool_presets WHERE preset_id = $1 AND user_id = $2",
                {pg::uuid(preset_id), pg::uuid(user_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    return ToolPreset::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

ToolPreset get_preset(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id) {
  auto preset = find_preset(pool, user_id, preset_id);
  if (!preset) throw AppError::not_found("not found");
  return std::move(*preset);
}

std::vector<std::string> resolve_preset_tools(const ToolPreset& preset,
                                              const std::vector<CatalogPair>& catalog) {
  const std::unordered_set<std::string> categories(preset.included_categories.begin(),
                                                   preset.included_categories.end());
  std::unordered_set<std::string> known;
  std::set<std::string> result;
  for (const auto& [name, category] : catalog) {
    known.insert(name);
    if (categories.contains(category)) result.insert(name);
  }
  for (const auto& name : preset.also_include)
    if (known.contains(name)) result.insert(name);
  for (const auto& name : preset.also_exclude) result.erase(name);
  return {result.begin(), result.end()};
}

std::optional<std::vector<std::string>> resolve_preset_to_tool_names(
    pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id,
    const std::vector<CatalogPair>& catalog) {
  auto preset = find_preset(pool, user_id, preset_id);
  if (!preset) return std::nullopt;
  return resolve_preset_tools(*preset, catalog);
}

}  // namespace zarvo_backend::services::tool_preset_service
