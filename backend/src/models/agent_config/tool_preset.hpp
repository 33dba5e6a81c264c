#pragma once
// A tool preset: a user's named selection of tools by category, plus names added and
// removed, and the MCP servers a conversation started from it activates. One row of
// `tool_presets` (without `is_built_in`, which no answer reveals).

#include <array>
#include <boost/describe/class.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::tool_preset {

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

}  // namespace zarvo_backend::models::tool_preset
