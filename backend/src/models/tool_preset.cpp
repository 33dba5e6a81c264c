/*
 * Fills a ToolPreset from a database row by column name and supplies the JSON implementation its
 * header declares.
 */
#include "models/tool_preset.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::tool_preset {

ZARVO_JSON_RECORD_IMPL(ToolPreset)

ToolPreset ToolPreset::from_row(const platform::pg::Row& row) {
  // A query whose rows come here must yield all nine columns read below, under exactly these names
  // and with types that fit the members.
  ToolPreset p;
  p.preset_id = row.get<platform::Uuid>("preset_id");
  p.user_id = row.get<platform::Uuid>("user_id");
  p.name = row.get<std::string>("name");
  p.included_categories = row.get<std::vector<std::string>>("included_categories");
  p.also_include = row.get<std::vector<std::string>>("also_include");
  p.also_exclude = row.get<std::vector<std::string>>("also_exclude");
  p.mcp_servers = row.get<std::vector<platform::Uuid>>("mcp_servers");
  p.created_at = row.get<platform::json::Timestamp>("created_at");
  p.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return p;
}

}  // namespace zarvo_backend::models::tool_preset
