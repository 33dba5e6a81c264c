/*
 * Turns database rows into the agent models and connects those models to the JSON layer. Each
 * from_row reads its columns by name into a fresh object, with an optional type where NULL is
 * accepted. Most models use the plain record macros, but AgentSessionSummary has its own reader
 * and writer, which share one codec so that both follow the same member rules. Its write_members
 * reuses that writer to put a summary's keys into an object the caller is building.
 */
#include "models/agent.hpp"

#include <boost/json/object.hpp>

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::agent {

namespace {

namespace bj = boost::json;
using orchestration::support::jsonb_column;
using orchestration::support::optional_jsonb_column;
using platform::json::detail::Codec;

// The summary's members with the four optional keys left out when none; the usage list is taken
// out afterwards when empty (it is the last key, so the order of the others stays).
const Codec& summary_members_codec() {
  // Both statics are built once, on the first call, and the language makes that safe between
  // threads. The info comes first because the codec is made from it, and being static it outlives
  // any reference the codec may keep.
  static const platform::json::detail::RecordInfo info =
      platform::json::detail::make_record_info<AgentSessionSummary>(
          "AgentSessionSummary",
          {.defaults = {"enabled_tools", "preset_id", "persona_id", "provider_kind", "subagent_model_usage"},
           .skip_if_none = {"enabled_tools", "preset_id", "persona_id", "provider_kind"}});
  static const Codec codec = platform::json::detail::record_codec(info);
  return codec;
}

AgentSessionSummary read_summary(const bj::value& v, platform::json::Context& c) {
  AgentSessionSummary s;
  const Codec& codec = summary_members_codec();
  // The codec is a table of functions that takes itself as its first argument and the target as an
  // untyped pointer, so the compiler cannot check that the pointer matches. It must point to an
  // AgentSessionSummary, the type the codec was built for.
  codec.read(codec, v, &s, c);
  return s;
}

bj::value write_summary(const AgentSessionSummary& s) {
  bj::value out;
  const Codec& codec = summary_members_codec();
  codec.write(codec, &s, out);
  // get_object() does not check the kind and relies on the codec having written an object. Boost's
  // erase fills the gap with the last element, so a member added after this one would change
  // places whenever the list is empty; stable_erase would then be needed.
  if (s.subagent_model_usage.empty()) out.get_object().erase("subagent_model_usage");
  return out;
}

}  // namespace

// The plain records are handled member by member. Only the summary names its own two functions,
// because it leaves an empty list out of its output.
ZARVO_JSON_RECORD_IMPL(AgentSession)
ZARVO_JSON_RECORD_IMPL(AgentMessage)
ZARVO_JSON_RECORD_IMPL(AgentStep)
ZARVO_JSON_RECORD_IMPL(AgentWorkflow)
ZARVO_JSON_RECORD_IMPL(SubagentModelUsageEntry)
ZARVO_JSON_RECORD_IMPL(AgentSessionDetail)
ZARVO_JSON_CUSTOM_IMPL(AgentSessionSummary, read_summary, write_summary)
ZARVO_JSON_ENUM_IMPL_TAGS(ScopeAssignment, "none", "read", "write", "read_write")

void AgentSessionSummary::write_members(bj::object& out) const {
  // Going through write_summary keeps the omission rules the same as for a summary written alone.
  // A key already in the target is overwritten, but an omitted one is not removed: with preset_id
  // none, a preset_id that the caller had set stays. The values can be moved because v is local.
  bj::value v = write_summary(*this);
  for (auto& kv : v.get_object()) out[kv.key()] = std::move(kv.value());
}

// Columns are found by name, so their order in the query is free, but the query has to deliver
// every name read here. A new member needs its line here as well, or it keeps its default value
// without any error.
AgentSession AgentSession::from_row(const platform::pg::Row& row) {
  AgentSession s;
  s.session_id = row.get<Uuid>("session_id");
  s.user_id = row.get<Uuid>("user_id");
  s.entry_point = row.get<std::string>("entry_point");
  s.entry_point_id = row.get<std::optional<Uuid>>("entry_point_id");
  s.title = row.get<std::optional<std::string>>("title");
  s.status = row.get<std::string>("status");
  s.input_entity_type_ids = row.get<std::vector<Uuid>>("input_entity_type_ids");
  s.output_entity_type_ids = row.get<std::vector<Uuid>>("output_entity_type_ids");
  // Optional around the list, unlike the two type lists above, so NULL and an empty array remain
  // two different values.
  s.input_row_ids = row.get<std::optional<std::vector<Uuid>>>("input_row_ids");
  s.path_id = row.get<std::optional<Uuid>>("path_id");
  s.model = row.get<std::string>("model");
  s.system_prompt = row.get<std::string>("system_prompt");
  s.total_input_tokens = row.get<std::int32_t>("total_input_tokens");
  s.total_output_tokens = row.get<std::int32_t>("total_output_tokens");
  s.extracted_workflow_id = row.get<std::optional<Uuid>>("extracted_workflow_id");
  s.capture_snapshots = row.get<bool>("capture_snapshots");
  s.pre_summary_text = row.get<std::optional<std::string>>("pre_summary_text");
  s.pre_summary_anchor_message_id = row.get<std::optional<Uuid>>("pre_summary_anchor_message_id");
  s.pre_summary_generated_at = row.get<std::optional<Timestamp>>("pre_summary_generated_at");
  s.user_summary_text = row.get<std::optional<std::string>>("user_summary_text");
  s.user_summary_updated_at = row.get<std::optional<Timestamp>>("user_summary_updated_at");
  s.final_summary_mode = row.get<std::string>("final_summary_mode");
  s.final_summary_manual_text = row.get<std::optional<std::string>>("final_summary_manual_text");
  s.next_turn_default_n = row.get<std::int32_t>("next_turn_default_n");
  s.next_turn_include_summary = row.get<bool>("next_turn_include_summary");
  s.next_turn_include_pre_cut_messages = row.get<bool>("next_turn_include_pre_cut_messages");
  // NULL and an empty list stay apart here too, and the summary's JSON keeps the difference by
  // leaving the key out only for none.
  s.enabled_tools = row.get<std::optional<std::vector<std::string>>>("enabled_tools");
  s.active_mcp_servers = row.get<std::vector<Uuid>>("active_mcp_servers");
  s.preset_id = row.get<std::optional<Uuid>>("preset_id");
  s.persona_id = row.get<std::optional<Uuid>>("persona_id");
  s.input_files = row.get<std::vector<std::string>>("input_files");
  s.input_folders = row.get<std::vector<std::string>>("input_folders");
  s.scope_to_paths = row.get<bool>("scope_to_paths");
  s.write_files = row.get<std::vector<std::string>>("write_files");
  s.write_folders = row.get<std::vector<std::string>>("write_folders");
  s.primary_folder = row.get<std::optional<std::string>>("primary_folder");
  s.provider_kind = row.get<std::optional<std::string>>("provider_kind");
  s.cloud_provider = row.get<std::optional<std::string>>("cloud_provider");
  s.local_provider_id = row.get<std::optional<Uuid>>("local_provider_id");
  s.parent_session_id = row.get<std::optional<Uuid>>("parent_session_id");
  s.created_at = row.get<Timestamp>("created_at");
  s.updated_at = row.get<Timestamp>("updated_at");
  // The only one of the three closing timestamps that may be NULL; the other two are required.
  s.completed_at = row.get<std::optional<Timestamp>>("completed_at");
  return s;
}

AgentMessage AgentMessage::from_row(const platform::pg::Row& row) {
  AgentMessage m;
  m.message_id = row.get<Uuid>("message_id");
  m.session_id = row.get<Uuid>("session_id");
  m.role = row.get<std::string>("role");
  // The content is required and the tool calls may be NULL, hence the two different helpers for
  // JSON columns.
  m.content = jsonb_column(row, "content");
  m.tool_calls = optional_jsonb_column(row, "tool_calls");
  m.pending_change_ids = row.get<std::optional<std::vector<Uuid>>>("pending_change_ids");
  // The token counts are optional here, while the session's totals are plain integers, so a
  // message can have no count, which is not the same as 0.
  m.input_tokens = row.get<std::optional<std::int32_t>>("input_tokens");
  m.output_tokens = row.get<std::optional<std::int32_t>>("output_tokens");
  m.created_at = row.get<Timestamp>("created_at");
  m.is_interjection = row.get<bool>("is_interjection");
  m.delivered_iteration = row.get<std::optional<std::int32_t>>("delivered_iteration");
  return m;
}

AgentStep AgentStep::from_row(const platform::pg::Row& row) {
  AgentStep s;
  s.step_id = row.get<Uuid>("step_id");
  s.session_id = row.get<Uuid>("session_id");
  s.step_order = row.get<std::int32_t>("step_order");
  s.step_type = row.get<std::string>("step_type");
  s.tool_name = row.get<std::optional<std::string>>("tool_name");
  // The four JSON columns of a step may all be NULL, so each goes through the optional helper.
  s.tool_input = optional_jsonb_column(row, "tool_input");
  s.tool_output = optional_jsonb_column(row, "tool_output");
  s.tool_use_id = row.get<std::optional<std::string>>("tool_use_id");
  s.content = row.get<std::optional<std::string>>("content");
  // Three states each: NULL gives an empty optional, which is distinct from false. Code that tests
  // these must look at the value and not only at whether there is one.
  s.was_approved = row.get<std::optional<bool>>("was_approved");
  s.was_edited = row.get<std::optional<bool>>("was_edited");
  s.original_tool_input = optional_jsonb_column(row, "original_tool_input");
  s.duration_ms = row.get<std::optional<std::int32_t>>("duration_ms");
  s.input_tokens = row.get<std::optional<std::int32_t>>("input_tokens");
  s.output_tokens = row.get<std::optional<std::int32_t>>("output_tokens");
  s.pending_change_ids = row.get<std::optional<std::vector<Uuid>>>("pending_change_ids");
  s.pinned_references = optional_jsonb_column(row, "pinned_references");
  s.stop_reason = row.get<std::optional<std::string>>("stop_reason");
  s.created_at = row.get<Timestamp>("created_at");
  return s;
}

// The steps are the one JSON column and are required. The two entity types and the source session
// may each be NULL, so a workflow can be read without them.
AgentWorkflow AgentWorkflow::from_row(const platform::pg::Row& row) {
  AgentWorkflow w;
  w.workflow_id = row.get<Uuid>("workflow_id");
  w.user_id = row.get<Uuid>("user_id");
  w.name = row.get<std::string>("name");
  w.description = row.get<std::optional<std::string>>("description");
  w.input_entity_type_id = row.get<std::optional<Uuid>>("input_entity_type_id");
  w.output_entity_type_id = row.get<std::optional<Uuid>>("output_entity_type_id");
  w.source_session_id = row.get<std::optional<Uuid>>("source_session_id");
  w.steps = jsonb_column(row, "steps");
  w.require_approval = row.get<bool>("require_approval");
  w.status = row.get<std::string>("status");
  w.created_at = row.get<Timestamp>("created_at");
  w.updated_at = row.get<Timestamp>("updated_at");
  return w;
}

}  // namespace zarvo_backend::models::agent
