#pragma once
// A tool preset: a user's named selection of tools by category, plus names added and
// removed, and the MCP servers a conversation started from it activates. One row of
// `tool_presets` (without `is_built_in`, which no answer reveals).

#include <boost/describe/class.hpp>
#include <string>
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

}  // namespace zarvo_backend::models::tool_preset
