#include "models/agent_config/tool_preset.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::tool_preset {

ZARVO_JSON_RECORD_IMPL(ToolPresetBinding)
ZARVO_JSON_RECORD_IMPL(ToolPresetBindingView)
ZARVO_JSON_RECORD_IMPL(CreateToolPresetBindingRequest)
ZARVO_JSON_RECORD_IMPL(UpdateToolPresetBindingRequest)
ZARVO_JSON_RECORD_IMPL(ToolPreset)
ZARVO_JSON_RECORD_IMPL(ToolPresetSummary)
ZARVO_JSON_RECORD_IMPL(ToolPresetListResponse)
ZARVO_JSON_RECORD_IMPL(CreateToolPresetRequest,
                       .defaults = {"included_categories", "also_include", "also_exclude", "mcp_servers"})
ZARVO_JSON_RECORD_IMPL(UpdateToolPresetRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(ToolPresetTemplateView)
ZARVO_JSON_RECORD_IMPL(ToolPresetTemplateListResponse)

ToolPreset ToolPreset::from_row(const platform::pg::Row& row) {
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

namespace {

constexpr std::string_view kReadOnly[] = {"entity_read", "query", "relationship", "schema",
                                          "search",      "docs",  "skills",       "orchestration"};
constexpr std::string_view kReadAndPropose[] = {"entity_read",  "entity_write", "query",
                                                "relationship", "schema",       "search",
                                                "docs",         "skills",       "orchestration"};
constexpr std::string_view kOutreach[] = {"integrations", "web", "entity_read", "relationship"};
constexpr std::string_view kFilesystemRead[] = {"entity_read", "query", "relationship", "filesystem"};
constexpr std::string_view kCoding[] = {"execution", "filesystem", "entity_read",  "entity_write",
                                        "schema",    "query",      "relationship", "search",
                                        "web",       "skills",     "docs",         "orchestration"};

}  // namespace

const std::array<ToolPresetTemplate, 5> TOOL_PRESET_TEMPLATES = {{
    {"Read-only",
     "Reads entity data, runs queries, follows relationships, and consults skills/docs. Never proposes "
     "writes or hits external services. Can delegate sub-investigations to scoped worker agents.",
     kReadOnly},
    {"Read & Propose Writes",
     "Read-only plus the entity-write tools. Writes still queue into the Pending Change review flow. Can "
     "delegate sub-investigations to scoped worker agents.",
     kReadAndPropose},
    {"Outreach",
     "External integrations (email, LinkedIn, Telegram) plus web search and the minimum entity reads to look "
     "up who to contact.",
     kOutreach},
    {"Filesystem-read",
     "Reads files and directories under the user's Read Allowlist, plus the entity reads to cross-reference "
     "filenames with data.",
     kFilesystemRead},
    {"Coding",
     "Full coding-agent capabilities: shell execution, filesystem read/write, git, build tools, and entity "
     "management. Command execution runs shell commands with backup-first snapshot-and-diff (Tier 0/1) and "
     "pre-approval for unknown binaries (Tier 2).",
     kCoding},
}};

const ToolPresetTemplate* find_template(std::string_view name) {
  for (const auto& t : TOOL_PRESET_TEMPLATES)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace zarvo_backend::models::tool_preset
