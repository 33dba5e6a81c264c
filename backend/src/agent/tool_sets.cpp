#include "agent/tool_sets.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <set>

#include "agent/tools/authoring/file_template_tools.hpp"
#include "agent/tools/authoring/list_agent_tools.hpp"
#include "agent/tools/authoring/persona_tools.hpp"
#include "agent/tools/authoring/protocol_authoring.hpp"
#include "agent/tools/authoring/skill_authoring.hpp"
#include "agent/tools/authoring/template_tools.hpp"
#include "agent/tools/authoring/tool_preset_tools.hpp"
#include "agent/tools/authoring/workflow_tools.hpp"
#include "agent/tools/browser/browser_login.hpp"
#include "agent/tools/browser/browser_tools.hpp"
#include "agent/tools/commands/background_process.hpp"
#include "agent/tools/commands/execute_command_tool.hpp"
#include "agent/tools/commands/verify_edits.hpp"
#include "agent/tools/connectors/connector_read_tools.hpp"
#include "agent/tools/connectors/create_connector.hpp"
#include "agent/tools/connectors/create_schedule.hpp"
#include "agent/tools/connectors/save_browser_connector.hpp"
#include "agent/tools/docs/docs_tools.hpp"
#include "agent/tools/entities/entity_read.hpp"
#include "agent/tools/entities/entity_schema.hpp"
#include "agent/tools/entities/entity_write.hpp"
#include "agent/tools/entities/relationship.hpp"
#include "agent/tools/file_edits/discard_pending_change.hpp"
#include "agent/tools/file_edits/edit_file.hpp"
#include "agent/tools/file_edits/line_edit.hpp"
#include "agent/tools/file_edits/markdown_frontmatter.hpp"
#include "agent/tools/file_edits/move_file.hpp"
#include "agent/tools/file_edits/write_file.hpp"
#include "agent/tools/files/grep.hpp"
#include "agent/tools/files/list_directory.hpp"
#include "agent/tools/files/read_change_log.hpp"
#include "agent/tools/files/read_file.hpp"
#include "agent/tools/files/read_file_with_extended_info.hpp"
#include "agent/tools/integrations/messaging_tools.hpp"
#include "agent/tools/mcp_registry.hpp"
#include "agent/tools/orchestration/add_checklist_item.hpp"
#include "agent/tools/orchestration/checklist_transitions.hpp"
#include "agent/tools/orchestration/delegate_task.hpp"
#include "agent/tools/orchestration/experience.hpp"
#include "agent/tools/orchestration/spawn_subagents.hpp"
#include "agent/tools/orchestration/working_doc.hpp"
#include "agent/tools/protocols/protocol_tools.hpp"
#include "agent/tools/query/aggregate.hpp"
#include "agent/tools/query/fulltext_search.hpp"
#include "agent/tools/query/geocode_place.hpp"
#include "agent/tools/query/named_aggregates.hpp"
#include "agent/tools/query/query_rows.hpp"
#include "agent/tools/query/rag_search.hpp"
#include "agent/tools/query/spatial_tools.hpp"
#include "agent/tools/read_tool_result.hpp"
#include "agent/tools/skills/skill_tools.hpp"
#include "agent/tools/web/fetch_url.hpp"
#include "agent/tools/web/http_request.hpp"
#include "agent/tools/web/web_search.hpp"
#include "agent/tools/web/web_search_gemini.hpp"
#include "agent/tools/web/youtube_ingest.hpp"
#include "agent/tools/web/youtube_transcript_fetcher.hpp"

namespace zarvo_backend::agent::registry {

namespace json = boost::json;
using C = tool::ToolCategory;

// The subsystem number says which part of the system builds the tool: 19 file tools, 21
// entity tools, 22 query and search tools, 23 shell tools and session aids, 24 skills, 25
// orchestration tools, 26 authoring tools, 42 browser tools, 49 connector, MCP and messaging
// tools, 50 web tools.
// clang-format off
const std::array<ToolSetEntry, kDefaultToolCount> kDefaultToolSet = {{
    {"list_entity_types", C::EntityRead, 21},
    {"get_entity_type", C::EntityRead, 21},
    {"list_rows", C::EntityRead, 21},
    {"get_row", C::EntityRead, 21},
    {"search_rows", C::EntityRead, 21},
    {"create_row", C::EntityWrite, 21},
    {"update_row", C::EntityWrite, 21},
    {"add_column", C::Schema, 21},
    {"request_scope_extension", C::Schema, 21},
    {"create_entity_type", C::Schema, 21},
    {"add_reference_column", C::Schema, 21},
    {"rename_column", C::Schema, 21},
    {"query_rows", C::Query, 22},
    {"read_tool_result", C::Query, 25},
    {"delegate_task", C::Orchestration, 25},
    {"spawn_subagents", C::Orchestration, 25},
    {"add_checklist_item", C::Orchestration, 25},
    {"mark_in_progress", C::Orchestration, 25},
    {"complete_checklist_item", C::Orchestration, 25},
    {"skip_checklist_item", C::Orchestration, 25},
    {"list_relationships", C::Relationship, 21},
    {"get_linked_rows", C::Relationship, 21},
    {"web_search", C::Web, 50},
    {"web_search_gemini", C::Web, 50},
    {"fetch_url", C::Web, 50},
    {"spatial_search", C::Search, 22},
    {"get_layer_feature", C::Search, 22},
    {"geocode_place", C::Search, 22},
    {"youtube_transcript_fetcher", C::Web, 50},
    {"ingest_youtube_url", C::Filesystem, 50},
    {"aggregate", C::Query, 22},
    {"get_named_aggregates", C::Query, 22},
    {"grep", C::Query, 19},
    {"fulltext_search", C::Query, 22},
    {"http_request", C::Web, 50},
    {"post_to_linkedin", C::Integrations, 49},
    {"send_email", C::Integrations, 49},
    {"send_telegram_message", C::Integrations, 49},
    {"submit_reddit_post", C::Integrations, 49},
    {"list_skills", C::Skills, 24},
    {"load_skill", C::Skills, 24},
    {"update_working_doc", C::Skills, 23},
    {"search_docs", C::Docs, 26},
    {"load_doc", C::Docs, 26},
    {"list_protocols", C::Protocols, 25},
    {"start_protocol", C::Protocols, 25},
    {"submit_protocol_answer", C::Protocols, 25},
    {"abort_protocol", C::Protocols, 25},
    {"read_file", C::Filesystem, 19},
    {"read_change_log", C::Filesystem, 19},
    {"list_directory", C::Filesystem, 19},
    {"read_file_with_extended_info", C::Filesystem, 19},
    {"write_file", C::Filesystem, 19},
    {"edit_file", C::Filesystem, 19},
    {"move_file", C::Filesystem, 19},
    {"delete_lines", C::Filesystem, 19},
    {"insert_lines", C::Filesystem, 19},
    {"discard_pending_change", C::Filesystem, 19},
    {"read_markdown_frontmatter", C::Filesystem, 19},
    {"update_markdown_frontmatter", C::Filesystem, 19},
    {"preview_connector", C::Library, 49},
    {"create_connector", C::Library, 49},
    {"create_schedule", C::Library, 49},
    {"list_connectors", C::Library, 49},
    {"call_connector", C::Library, 49},
    {"list_mcp_servers", C::Library, 49},
    {"create_skill", C::Authoring, 26},
    {"update_skill", C::Authoring, 26},
    {"delete_skill", C::Authoring, 26},
    {"create_tool_preset", C::Authoring, 26},
    {"update_tool_preset", C::Authoring, 26},
    {"delete_tool_preset", C::Authoring, 26},
    {"create_persona", C::Authoring, 26},
    {"update_persona", C::Authoring, 26},
    {"delete_persona", C::Authoring, 26},
    {"create_template", C::Authoring, 26},
    {"update_template", C::Authoring, 26},
    {"delete_template", C::Authoring, 26},
    {"create_file_template", C::Authoring, 26},
    {"update_file_template", C::Authoring, 26},
    {"delete_file_template", C::Authoring, 26},
    {"create_protocol", C::Authoring, 26},
    {"update_protocol", C::Authoring, 26},
    {"delete_protocol", C::Authoring, 26},
    {"create_workflow", C::Authoring, 26},
    {"update_workflow", C::Authoring, 26},
    {"delete_workflow", C::Authoring, 26},
    {"list_agent_tools", C::Authoring, 26},
    {"list_tool_presets", C::Authoring, 26},
    {"get_tool_preset", C::Authoring, 26},
    {"list_personas", C::Authoring, 26},
    {"get_persona", C::Authoring, 26},
    {"list_templates", C::Authoring, 26},
    {"get_template", C::Authoring, 26},
    {"list_file_templates", C::Authoring, 26},
    {"get_file_template", C::Authoring, 26},
    {"list_workflows", C::Authoring, 26},
    {"get_workflow", C::Authoring, 26},
}};

const std::array<ToolSetEntry, kLocalOnlyToolCount> kLocalOnlyToolSet = {{
    {"rag_search", C::Search, 22},
    {"browser_navigate", C::Browser, 42},
    {"browser_read", C::Browser, 42},
    {"browser_click", C::Browser, 42},
    {"browser_type", C::Browser, 42},
    {"browser_paste", C::Browser, 42},
    {"browser_wait", C::Browser, 42},
    {"browser_extract", C::Browser, 42},
    {"browser_scroll", C::Browser, 42},
    {"browser_snapshot", C::Browser, 42},
    {"browser_find", C::Browser, 42},
    {"vault_list_logins", C::Browser, 42},
    {"browser_login", C::Browser, 42},
    {"save_browsing_playbook", C::Browser, 42},
    {"save_browser_connector", C::Library, 49},
    {"list_mcp_tools", C::Library, 49},
    {"call_mcp_tool", C::Library, 49},
    {"execute_command", C::Execution, 23},
    {"verify_edits", C::Execution, 19},
    {"start_background_process", C::Execution, 23},
    {"background_process", C::Execution, 23},
    {"record_experience", C::Skills, 25},
    {"search_experiences", C::Skills, 25},
}};
// clang-format on

namespace {

using ToolFactory = std::function<std::unique_ptr<AgentTool>()>;

// The tools that are built, by name, one line each, such as
//   {"read_file", [] { return std::make_unique<tools::read_file::ReadFileTool>(); }},
// Every other name of the sets is a placeholder.
const std::map<std::string_view, ToolFactory, std::less<>>& built_tools() {
  static const std::map<std::string_view, ToolFactory, std::less<>> kBuilt = {
      {"write_file", [] { return std::make_unique<tools::write_file::WriteFileTool>(); }},
      {"web_search", [] { return std::make_unique<tools::web_search::WebSearchTool>(); }},
      {"browser_navigate",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(
             tools::browser_nav::BrowserAction::Navigate);
       }},
      {"browser_snapshot",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(
             tools::browser_nav::BrowserAction::Snapshot);
       }},
      {"browser_find",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Find);
       }},
      {"browser_click",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Click);
       }},
      {"browser_type",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Type);
       }},
      {"browser_paste",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Paste);
       }},
      {"browser_scroll",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Scroll);
       }},
      {"browser_wait",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Wait);
       }},
      {"browser_read",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Read);
       }},
      {"browser_extract",
       [] {
         return std::make_unique<tools::browser_nav::BrowserTool>(tools::browser_nav::BrowserAction::Extract);
       }},
      {"vault_list_logins", [] { return std::make_unique<tools::browser_nav::VaultListLoginsTool>(); }},
      {"browser_login", [] { return std::make_unique<tools::browser_nav::BrowserLoginTool>(); }},
      {"save_browsing_playbook",
       [] { return std::make_unique<tools::browser_nav::SaveBrowsingPlaybookTool>(); }},
      {"fetch_url", [] { return std::make_unique<tools::fetch_url::FetchUrlTool>(); }},
      {"http_request", [] { return std::make_unique<tools::http_request::HttpRequestTool>(); }},
      {"send_email", [] { return std::make_unique<tools::gmail::SendEmailTool>(); }},
      {"post_to_linkedin", [] { return std::make_unique<tools::linkedin::PostToLinkedInTool>(); }},
      {"submit_reddit_post", [] { return std::make_unique<tools::reddit::SubmitRedditPostTool>(); }},
      {"send_telegram_message", [] { return std::make_unique<tools::telegram::SendTelegramMessageTool>(); }},
      {"web_search_gemini", [] { return std::make_unique<tools::web_search_gemini::WebSearchGeminiTool>(); }},
      {"youtube_transcript_fetcher",
       [] { return std::make_unique<tools::youtube_transcript_fetcher::YoutubeTranscriptFetcherTool>(); }},
      {"ingest_youtube_url", [] { return std::make_unique<tools::ingest_youtube::IngestYoutubeUrlTool>(); }},
      {"edit_file", [] { return std::make_unique<tools::edit_file::EditFileTool>(); }},
      {"insert_lines", [] { return std::make_unique<tools::line_edit::InsertLinesTool>(); }},
      {"delete_lines", [] { return std::make_unique<tools::line_edit::DeleteLinesTool>(); }},
      {"move_file", [] { return std::make_unique<tools::move_file::MoveFileTool>(); }},
      {"read_file", [] { return std::make_unique<tools::read_file::ReadFileTool>(); }},
      {"discard_pending_change",
       [] { return std::make_unique<tools::discard_pending_change::DiscardPendingChangeTool>(); }},
      {"read_change_log", [] { return std::make_unique<tools::read_change_log::ReadChangeLogTool>(); }},
      {"grep", [] { return std::make_unique<tools::grep::GrepTool>(); }},
      {"list_directory", [] { return std::make_unique<tools::list_directory::ListDirectoryTool>(); }},
      {"read_file_with_extended_info",
       [] { return std::make_unique<tools::read_file_with_extended_info::ReadFileWithExtendedInfoTool>(); }},
      {"read_markdown_frontmatter",
       [] { return std::make_unique<tools::markdown_frontmatter::ReadMarkdownFrontmatterTool>(); }},
      {"update_markdown_frontmatter",
       [] { return std::make_unique<tools::markdown_frontmatter::UpdateMarkdownFrontmatterTool>(); }},
      {"verify_edits", [] { return std::make_unique<tools::verify_edits::VerifyEditsTool>(); }},
      {"execute_command", [] { return std::make_unique<tools::execute_command::ExecuteCommandTool>(); }},
      {"start_background_process",
       [] { return std::make_unique<tools::background_process::StartBackgroundProcessTool>(); }},
      {"background_process",
       [] { return std::make_unique<tools::background_process::BackgroundProcessTool>(); }},
      {"list_entity_types", [] { return std::make_unique<tools::entity_read::ListEntityTypesTool>(); }},
      {"get_entity_type", [] { return std::make_unique<tools::entity_read::GetEntityTypeTool>(); }},
      {"get_row", [] { return std::make_unique<tools::entity_read::GetRowTool>(); }},
      {"list_rows", [] { return std::make_unique<tools::entity_read::ListRowsTool>(); }},
      {"search_rows", [] { return std::make_unique<tools::entity_read::SearchRowsTool>(); }},
      {"create_row", [] { return std::make_unique<tools::entity_write::CreateRowTool>(); }},
      {"update_row", [] { return std::make_unique<tools::entity_write::UpdateRowTool>(); }},
      {"create_entity_type", [] { return std::make_unique<tools::entity_schema::CreateEntityTypeTool>(); }},
      {"add_column", [] { return std::make_unique<tools::entity_schema::AddColumnTool>(); }},
      {"add_reference_column",
       [] { return std::make_unique<tools::entity_schema::AddReferenceColumnTool>(); }},
      {"rename_column", [] { return std::make_unique<tools::entity_schema::RenameColumnTool>(); }},
      {"request_scope_extension",
       [] { return std::make_unique<tools::entity_schema::RequestScopeExtensionTool>(); }},
      {"list_relationships", [] { return std::make_unique<tools::relationship::ListRelationshipsTool>(); }},
      {"get_linked_rows", [] { return std::make_unique<tools::relationship::GetLinkedRowsTool>(); }},
      {"query_rows", [] { return std::make_unique<tools::query_rows::QueryRowsTool>(); }},
      {"aggregate", [] { return std::make_unique<tools::aggregate::AggregateTool>(); }},
      {"fulltext_search", [] { return std::make_unique<tools::fulltext_search::FulltextSearchTool>(); }},
      {"get_named_aggregates",
       [] { return std::make_unique<tools::named_aggregates::GetNamedAggregatesTool>(); }},
      {"spatial_search", [] { return std::make_unique<tools::spatial_search::SpatialSearchTool>(); }},
      {"get_layer_feature", [] { return std::make_unique<tools::get_layer_feature::GetLayerFeatureTool>(); }},
      {"geocode_place", [] { return std::make_unique<tools::geocode_place::GeocodePlaceTool>(); }},
      {"rag_search", [] { return std::make_unique<tools::rag_search::RagSearchTool>(); }},
      {"read_tool_result", [] { return std::make_unique<tools::read_tool_result::ReadToolResultTool>(); }},
      {"delegate_task", [] { return std::make_unique<tools::delegate_task::DelegateTaskTool>(); }},
      {"spawn_subagents", [] { return std::make_unique<tools::spawn_subagents::SpawnSubagentsTool>(); }},
      {"add_checklist_item",
       [] { return std::make_unique<tools::add_checklist_item::AddChecklistItemTool>(); }},
      {"mark_in_progress",
       [] { return std::make_unique<tools::checklist_transitions::MarkInProgressTool>(); }},
      {"complete_checklist_item",
       [] { return std::make_unique<tools::checklist_transitions::CompleteChecklistItemTool>(); }},
      {"skip_checklist_item",
       [] { return std::make_unique<tools::checklist_transitions::SkipChecklistItemTool>(); }},
      {"update_working_doc", [] { return std::make_unique<tools::working_doc::UpdateWorkingDocTool>(); }},
      {"record_experience", [] { return std::make_unique<tools::experience::RecordExperienceTool>(); }},
      {"search_experiences", [] { return std::make_unique<tools::experience::SearchExperiencesTool>(); }},
      {"list_protocols", [] { return std::make_unique<tools::protocols::ListProtocolsTool>(); }},
      {"start_protocol", [] { return std::make_unique<tools::protocols::StartProtocolTool>(); }},
      {"submit_protocol_answer",
       [] { return std::make_unique<tools::protocols::SubmitProtocolAnswerTool>(); }},
      {"abort_protocol", [] { return std::make_unique<tools::protocols::AbortProtocolTool>(); }},
      {"get_workflow", [] { return std::make_unique<tools::authoring::GetWorkflowTool>(); }},
      {"list_workflows", [] { return std::make_unique<tools::authoring::ListWorkflowsTool>(); }},
      {"create_workflow", [] { return std::make_unique<tools::authoring::CreateWorkflowTool>(); }},
      {"update_workflow", [] { return std::make_unique<tools::authoring::UpdateWorkflowTool>(); }},
      {"delete_workflow", [] { return std::make_unique<tools::authoring::DeleteWorkflowTool>(); }},
      {"get_template", [] { return std::make_unique<tools::authoring::GetTemplateTool>(); }},
      {"list_templates", [] { return std::make_unique<tools::authoring::ListTemplatesTool>(); }},
      {"create_template", [] { return std::make_unique<tools::authoring::CreateTemplateTool>(); }},
      {"update_template", [] { return std::make_unique<tools::authoring::UpdateTemplateTool>(); }},
      {"delete_template", [] { return std::make_unique<tools::authoring::DeleteTemplateTool>(); }},
      {"list_agent_tools", [] { return std::make_unique<tools::authoring::ListAgentToolsTool>(); }},
      {"create_protocol", [] { return std::make_unique<tools::authoring::CreateProtocolTool>(); }},
      {"update_protocol", [] { return std::make_unique<tools::authoring::UpdateProtocolTool>(); }},
      {"delete_protocol", [] { return std::make_unique<tools::authoring::DeleteProtocolTool>(); }},
      {"get_file_template", [] { return std::make_unique<tools::authoring::GetFileTemplateTool>(); }},
      {"list_file_templates", [] { return std::make_unique<tools::authoring::ListFileTemplatesTool>(); }},
      {"create_file_template", [] { return std::make_unique<tools::authoring::CreateFileTemplateTool>(); }},
      {"update_file_template", [] { return std::make_unique<tools::authoring::UpdateFileTemplateTool>(); }},
      {"delete_file_template", [] { return std::make_unique<tools::authoring::DeleteFileTemplateTool>(); }},
      {"search_docs", [] { return std::make_unique<tools::docs::SearchDocsTool>(); }},
      {"load_doc", [] { return std::make_unique<tools::docs::LoadDocTool>(); }},
      {"get_persona", [] { return std::make_unique<tools::authoring::GetPersonaTool>(); }},
      {"list_personas", [] { return std::make_unique<tools::authoring::ListPersonasTool>(); }},
      {"create_persona", [] { return std::make_unique<tools::authoring::CreatePersonaTool>(); }},
      {"update_persona", [] { return std::make_unique<tools::authoring::UpdatePersonaTool>(); }},
      {"delete_persona", [] { return std::make_unique<tools::authoring::DeletePersonaTool>(); }},
      {"get_tool_preset", [] { return std::make_unique<tools::authoring::GetToolPresetTool>(); }},
      {"list_tool_presets", [] { return std::make_unique<tools::authoring::ListToolPresetsTool>(); }},
      {"create_tool_preset", [] { return std::make_unique<tools::authoring::CreateToolPresetTool>(); }},
      {"update_tool_preset", [] { return std::make_unique<tools::authoring::UpdateToolPresetTool>(); }},
      {"delete_tool_preset", [] { return std::make_unique<tools::authoring::DeleteToolPresetTool>(); }},
      {"create_skill", [] { return std::make_unique<tools::authoring::CreateSkillTool>(); }},
      {"update_skill", [] { return std::make_unique<tools::authoring::UpdateSkillTool>(); }},
      {"delete_skill", [] { return std::make_unique<tools::authoring::DeleteSkillTool>(); }},
      {"list_skills", [] { return std::make_unique<tools::skills::ListSkills>(); }},
      {"list_mcp_servers", [] { return std::make_unique<tools::library::ListMcpServersTool>(); }},
      {"preview_connector", [] { return std::make_unique<tools::library::PreviewFeedTool>(); }},
      {"create_connector", [] { return std::make_unique<tools::library::CreateFeedTool>(); }},
      {"create_schedule", [] { return std::make_unique<tools::library::CreateScheduleTool>(); }},
      {"save_browser_connector", [] { return std::make_unique<tools::library::SaveBrowserConnectorTool>(); }},
      {"call_connector", [] { return std::make_unique<tools::library::CallFeedTool>(); }},
      {"list_connectors", [] { return std::make_unique<tools::library::ListFeedsTool>(); }},
      {"list_mcp_tools", [] { return std::make_unique<tools::library::ListMcpToolsTool>(); }},
      {"call_mcp_tool", [] { return std::make_unique<tools::library::CallMcpToolTool>(); }},
      {"load_skill", [] { return std::make_unique<tools::skills::LoadSkill>(); }},
  };
  return kBuilt;
}

class PlaceholderTool final : public AgentTool {
 public:
  explicit PlaceholderTool(const ToolSetEntry& entry) : entry_(entry) {}
  std::string_view name() const override { return entry_.name; }
  tool::ToolDefinition definition() const override {
    json::object schema;
    schema["properties"] = json::object();
    schema["type"] = "object";
    return {std::string(entry_.name), "Not available in this build.", std::move(schema)};
  }
  tool::ToolCategory category() const override { return entry_.category; }
  ToolResult call(json::value, const ToolContext&) const override {
    return ToolResult::error(fmt::format("Tool `{}` is not available in this build", entry_.name));
  }

 private:
  const ToolSetEntry& entry_;
};

// Only built tools join a registry: a placeholder offered to the model costs its definition
// in every request and can only answer that it is not there.
template <std::size_t N>
void register_set(ToolRegistry& registry, const std::array<ToolSetEntry, N>& set,
                  const std::function<bool(std::string_view)>& keep) {
  for (const auto& entry : set)
    if (is_built(entry) && keep(entry.name)) registry.register_tool(make_set_tool(entry));
}

bool always_kept(std::string_view name) {
  return std::find(kAlwaysKeptTools.begin(), kAlwaysKeptTools.end(), name) != kAlwaysKeptTools.end();
}

template <std::size_t N>
void add_catalog_entries(std::vector<ToolCatalogEntry>& out, const std::array<ToolSetEntry, N>& set) {
  for (const auto& entry : set) {
    auto tool = make_set_tool(entry);
    auto def = tool->definition();
    ToolCatalogEntry row;
    row.name = std::move(def.name);
    row.description = std::move(def.description);
    row.category = std::string(tool::category_name(tool->category()));
    row.effects = tool->effect_schema();
    row.tier = effects::tier_of(row.effects);
    row.input_schema = std::move(def.input_schema);
    row.available = is_built(entry);
    out.push_back(std::move(row));
  }
}

}  // namespace

std::unique_ptr<AgentTool> make_set_tool(const ToolSetEntry& entry) {
  const auto& built = built_tools();
  if (auto it = built.find(entry.name); it != built.end()) return it->second();
  return std::make_unique<PlaceholderTool>(entry);
}

bool is_built(const ToolSetEntry& entry) {
  return built_tools().contains(entry.name);
}

bool is_built_tool(std::string_view name) {
  return built_tools().contains(name);
}

bool is_set_tool(std::string_view name) {
  auto named = [&](const ToolSetEntry& e) { return e.name == name; };
  return std::any_of(kDefaultToolSet.begin(), kDefaultToolSet.end(), named) ||
         std::any_of(kLocalOnlyToolSet.begin(), kLocalOnlyToolSet.end(), named);
}

ToolRegistry build_default_registry() {
  ToolRegistry registry;
  register_set(registry, kDefaultToolSet, [](std::string_view) { return true; });
  return registry;
}

void register_local_only_tools(ToolRegistry& registry) {
  register_set(registry, kLocalOnlyToolSet, [](std::string_view) { return true; });
}

ToolRegistry build_filtered_registry(const std::optional<std::vector<std::string>>& enabled,
                                     bool include_local_only) {
  if (!enabled) {
    ToolRegistry registry = build_default_registry();
    if (include_local_only) register_local_only_tools(registry);
    return registry;
  }
  const std::set<std::string, std::less<>> wanted(enabled->begin(), enabled->end());
  auto keep = [&](std::string_view name) { return always_kept(name) || wanted.contains(name); };
  ToolRegistry registry;
  register_set(registry, kDefaultToolSet, keep);
  if (include_local_only) register_set(registry, kLocalOnlyToolSet, keep);
  return registry;
}

json::value ToolCatalogEntry::to_json() const {
  json::object o;
  o["name"] = name;
  o["description"] = description;
  o["category"] = category;
  o["effects"] = effects::effects_to_json(effects);
  o["tier"] = effects::name(tier);
  o["input_schema"] = input_schema;
  o["available"] = available;
  return o;
}

std::vector<ToolCatalogEntry> tool_catalog(bool include_local_only) {
  std::vector<ToolCatalogEntry> catalog;
  add_catalog_entries(catalog, kDefaultToolSet);
  if (include_local_only) add_catalog_entries(catalog, kLocalOnlyToolSet);
  std::sort(catalog.begin(), catalog.end(), [](const ToolCatalogEntry& a, const ToolCatalogEntry& b) {
    return std::tie(a.category, a.name) < std::tie(b.category, b.name);
  });
  return catalog;
}

json::value catalog_to_json(const std::vector<ToolCatalogEntry>& catalog) {
  json::array a;
  for (const auto& entry : catalog) a.push_back(entry.to_json());
  return a;
}

std::vector<std::pair<std::string, std::string>> catalog_pairs(const std::vector<ToolCatalogEntry>& catalog) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(catalog.size());
  for (const auto& entry : catalog) pairs.emplace_back(entry.name, entry.category);
  return pairs;
}

}  // namespace zarvo_backend::agent::registry
