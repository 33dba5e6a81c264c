#pragma once
// A tool preset: a user's named selection of tools by category, plus names added and
// removed, and the MCP servers a conversation started from it activates. One row of
// `tool_presets` (without `is_built_in`, which no answer reveals).

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_config/scope_binding.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::tool_preset {

// The names of the 17 tool categories in declaration order (the position is the category's
// value): what every tool reports, presets select and the category check lists.
inline constexpr std::array<std::string_view, 17> TOOL_CATEGORY_NAMES = {
    "entity_read", "entity_write",  "schema",     "query",     "relationship", "web",
    "browser",     "integrations",  "filesystem", "search",    "skills",       "docs",
    "protocols",   "orchestration", "library",    "authoring", "execution",
};

struct ToolPreset {
  platform::Uuid preset_id;
  platform::Uuid user_id;
  std::string name;
  std::vector<std::string> included_categories;
  std::vector<std::string> also_include;
  std::vector<std::string> also_exclude;
  std::vector<platform::Uuid> mcp_servers;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  static ToolPreset from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ToolPreset, (),
                      (preset_id, user_id, name, included_categories, also_include, also_exclude, mcp_servers,
                       created_at, updated_at))
ZARVO_JSON_RECORD(ToolPreset)

// One entry of the preset list: the stored lists counted, and the number of tools the preset
// expands to against the catalogue of the request.
struct ToolPresetSummary {
  platform::Uuid preset_id;
  std::string name;
  std::vector<std::string> included_categories;
  std::uint64_t also_include_count = 0;
  std::uint64_t also_exclude_count = 0;
  std::uint64_t resolved_tool_count = 0;
  platform::json::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(ToolPresetSummary, (),
                      (preset_id, name, included_categories, also_include_count, also_exclude_count,
                       resolved_tool_count, updated_at))
ZARVO_JSON_RECORD(ToolPresetSummary)

struct ToolPresetListResponse {
  std::vector<ToolPresetSummary> presets;
};
BOOST_DESCRIBE_STRUCT(ToolPresetListResponse, (), (presets))
ZARVO_JSON_RECORD(ToolPresetListResponse)

// The body of create: an absent list is empty, a null one is refused.
struct CreateToolPresetRequest {
  std::string name;
  std::vector<std::string> included_categories;
  std::vector<std::string> also_include;
  std::vector<std::string> also_exclude;
  std::vector<platform::Uuid> mcp_servers;
};
BOOST_DESCRIBE_STRUCT(CreateToolPresetRequest, (),
                      (name, included_categories, also_include, also_exclude, mcp_servers))
ZARVO_JSON_RECORD(CreateToolPresetRequest)

// The body of update: an absent or null member keeps the stored value, a list replaces the
// stored one whole.
struct UpdateToolPresetRequest {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> included_categories;
  std::optional<std::vector<std::string>> also_include;
  std::optional<std::vector<std::string>> also_exclude;
  std::optional<std::vector<platform::Uuid>> mcp_servers;
};
BOOST_DESCRIBE_STRUCT(UpdateToolPresetRequest, (),
                      (name, included_categories, also_include, also_exclude, mcp_servers))
ZARVO_JSON_RECORD(UpdateToolPresetRequest)

// One listed template.
struct ToolPresetTemplateView {
  std::string name;
  std::string description;
  std::vector<std::string> included_categories;
  std::vector<std::string> also_include;
  std::vector<std::string> also_exclude;
};
BOOST_DESCRIBE_STRUCT(ToolPresetTemplateView, (),
                      (name, description, included_categories, also_include, also_exclude))
ZARVO_JSON_RECORD(ToolPresetTemplateView)

struct ToolPresetTemplateListResponse {
  std::vector<ToolPresetTemplateView> templates;
};
BOOST_DESCRIBE_STRUCT(ToolPresetTemplateListResponse, (), (templates))
ZARVO_JSON_RECORD(ToolPresetTemplateListResponse)

// A built-in starting point for a preset: the categories it includes (its also-include and
// also-exclude lists are empty in every template).
struct ToolPresetTemplate {
  std::string_view name;
  std::string_view description;
  std::span<const std::string_view> included_categories;
};

// The five templates, in the order they are offered.
extern const std::array<ToolPresetTemplate, 5> TOOL_PRESET_TEMPLATES;

// The template of that exact name; none for any other name.
const ToolPresetTemplate* find_template(std::string_view name);

// A binding of one entity type or group of the user (its scope) to one tool preset: the stored row.
struct ToolPresetBinding {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  platform::Uuid preset_id;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ToolPresetBinding, (),
                      (binding_id, user_id, scope_kind, scope_id, preset_id, created_at))
ZARVO_JSON_RECORD(ToolPresetBinding)

// A listed binding, with the names of its scope and of what it binds.
struct ToolPresetBindingView {
  platform::Uuid binding_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  std::string scope_name;
  platform::Uuid preset_id;
  std::string preset_name;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ToolPresetBindingView, (),
                      (binding_id, scope_kind, scope_id, scope_name, preset_id, preset_name, created_at))
ZARVO_JSON_RECORD(ToolPresetBindingView)

struct CreateToolPresetBindingRequest {
  scope_binding::ScopeKind scope_kind = scope_binding::ScopeKind::EntityType;
  platform::Uuid scope_id;
  platform::Uuid preset_id;
};
BOOST_DESCRIBE_STRUCT(CreateToolPresetBindingRequest, (), (scope_kind, scope_id, preset_id))
ZARVO_JSON_RECORD(CreateToolPresetBindingRequest)

struct UpdateToolPresetBindingRequest {
  platform::Uuid preset_id;
};
BOOST_DESCRIBE_STRUCT(UpdateToolPresetBindingRequest, (), (preset_id))
ZARVO_JSON_RECORD(UpdateToolPresetBindingRequest)

}  // namespace zarvo_backend::models::tool_preset
