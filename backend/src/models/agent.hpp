#pragma once
// The agent's conversations as the session store reads them and the API sends them: one record
// per table row (sessions, messages, steps, recorded workflows), the detail and summary views of
// a conversation, worker usage per model and the scope mode of one entity type.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::agent {

using platform::Uuid;
using platform::json::Timestamp;

// A row of `agent_sessions` (the generated `title_tsv` is not part of it). A none
// `enabled_tools` (the full default registry) and an empty one (every tool off) stay apart.
struct AgentSession {
  Uuid session_id;
  Uuid user_id;
  std::string entry_point;
  std::optional<Uuid> entry_point_id;
  std::optional<std::string> title;
  std::string status;
  std::vector<Uuid> input_entity_type_ids;
  std::vector<Uuid> output_entity_type_ids;
  std::optional<std::vector<Uuid>> input_row_ids;
  std::optional<Uuid> path_id;
  std::string model;
  std::string system_prompt;
  std::int32_t total_input_tokens = 0;
  std::int32_t total_output_tokens = 0;
  std::optional<Uuid> extracted_workflow_id;
  bool capture_snapshots = true;
  std::optional<std::string> pre_summary_text;
  std::optional<Uuid> pre_summary_anchor_message_id;
  std::optional<Timestamp> pre_summary_generated_at;
  std::optional<std::string> user_summary_text;
  std::optional<Timestamp> user_summary_updated_at;
  std::string final_summary_mode;
  std::optional<std::string> final_summary_manual_text;
  std::int32_t next_turn_default_n = 5;
  bool next_turn_include_summary = true;
  bool next_turn_include_pre_cut_messages = false;
  std::optional<std::vector<std::string>> enabled_tools;
  std::vector<Uuid> active_mcp_servers;
  std::optional<Uuid> preset_id;
  std::optional<Uuid> persona_id;
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::vector<std::string> write_files;
  std::vector<std::string> write_folders;
  std::optional<std::string> primary_folder;
  std::optional<std::string> provider_kind;
  std::optional<std::string> cloud_provider;
  std::optional<Uuid> local_provider_id;
  std::optional<Uuid> parent_session_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> completed_at;

  // Reads every field from the column of its name; other columns are ignored. Throws
  // platform::pg::Error on a missing column, a NULL in a required field or a bad value.
  static AgentSession from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(AgentSession, (),
                      (session_id, user_id, entry_point, entry_point_id, title, status, input_entity_type_ids,
                       output_entity_type_ids, input_row_ids, path_id, model, system_prompt,
                       total_input_tokens, total_output_tokens, extracted_workflow_id, capture_snapshots,
                       pre_summary_text, pre_summary_anchor_message_id, pre_summary_generated_at,
                       user_summary_text, user_summary_updated_at, final_summary_mode,
                       final_summary_manual_text, next_turn_default_n, next_turn_include_summary,
                       next_turn_include_pre_cut_messages, enabled_tools, active_mcp_servers, preset_id,
                       persona_id, input_files, input_folders, scope_to_paths, write_files, write_folders,
                       primary_folder, provider_kind, cloud_provider, local_provider_id, parent_session_id,
                       created_at, updated_at, completed_at))
ZARVO_JSON_RECORD(AgentSession)

// A row of `agent_messages` (without `seq` and `content_tsv`: a transcript's order is the order
// it is loaded in). `content` is the array of content blocks.
struct AgentMessage {
  Uuid message_id;
  Uuid session_id;
  std::string role;
  boost::json::value content;
  std::optional<boost::json::value> tool_calls;
  std::optional<std::vector<Uuid>> pending_change_ids;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  Timestamp created_at;
  bool is_interjection = false;
  std::optional<std::int32_t> delivered_iteration;

  static AgentMessage from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(AgentMessage, (),
                      (message_id, session_id, role, content, tool_calls, pending_change_ids, input_tokens,
                       output_tokens, created_at, is_interjection, delivered_iteration))
ZARVO_JSON_RECORD(AgentMessage)

// A row of `agent_steps`.
struct AgentStep {
  Uuid step_id;
  Uuid session_id;
  std::int32_t step_order = 0;
  std::string step_type;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<boost::json::value> tool_output;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> content;
  std::optional<bool> was_approved;
  std::optional<bool> was_edited;
  std::optional<boost::json::value> original_tool_input;
  std::optional<std::int32_t> duration_ms;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::vector<Uuid>> pending_change_ids;
  std::optional<boost::json::value> pinned_references;
  std::optional<std::string> stop_reason;
  Timestamp created_at;

  static AgentStep from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(AgentStep, (),
                      (step_id, session_id, step_order, step_type, tool_name, tool_input, tool_output,
                       tool_use_id, content, was_approved, was_edited, original_tool_input, duration_ms,
                       input_tokens, output_tokens, pending_change_ids, pinned_references, stop_reason,
                       created_at))
ZARVO_JSON_RECORD(AgentStep)

// A row of `agent_workflows`: a workflow extracted from a conversation's steps.
struct AgentWorkflow {
  Uuid workflow_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Uuid> input_entity_type_id;
  std::optional<Uuid> output_entity_type_id;
  std::optional<Uuid> source_session_id;
  boost::json::value steps;
  bool require_approval = true;
  std::string status;
  Timestamp created_at;
  Timestamp updated_at;

  static AgentWorkflow from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(AgentWorkflow, (),
                      (workflow_id, user_id, name, description, input_entity_type_id, output_entity_type_id,
                       source_session_id, steps, require_approval, status, created_at, updated_at))
ZARVO_JSON_RECORD(AgentWorkflow)

// What the workers of a conversation spent on one model.
struct SubagentModelUsageEntry {
  std::string model;
  std::int64_t calls = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(SubagentModelUsageEntry, (), (model, calls, input_tokens, output_tokens))
ZARVO_JSON_RECORD(SubagentModelUsageEntry)

// The full view of one conversation.
struct AgentSessionDetail {
  AgentSession session;
  std::vector<AgentMessage> messages;
  std::vector<SubagentModelUsageEntry> subagent_model_usage;
};
BOOST_DESCRIBE_STRUCT(AgentSessionDetail, (), (session, messages, subagent_model_usage))
ZARVO_JSON_RECORD(AgentSessionDetail)

// The short view of one conversation (list entries, workers, the reply of creation). The keys
// of `enabled_tools`, `preset_id`, `persona_id` and `provider_kind` are left out when none, the
// key of `subagent_model_usage` when the list is empty.
struct AgentSessionSummary {
  Uuid session_id;
  std::string entry_point;
  std::optional<Uuid> entry_point_id;
  std::optional<std::string> title;
  std::string status;
  std::string model;
  std::int64_t message_count = 0;
  std::int32_t total_input_tokens = 0;
  std::int32_t total_output_tokens = 0;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_message_at;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<Uuid> preset_id;
  std::optional<Uuid> persona_id;
  std::optional<std::string> provider_kind;
  std::vector<SubagentModelUsageEntry> subagent_model_usage;

  // Writes the members into `out` (an object), keys in field order with the omissions above.
  void write_members(boost::json::object& out) const;
};
BOOST_DESCRIBE_STRUCT(AgentSessionSummary, (),
                      (session_id, entry_point, entry_point_id, title, status, model, message_count,
                       total_input_tokens, total_output_tokens, created_at, updated_at, last_message_at,
                       enabled_tools, preset_id, persona_id, provider_kind, subagent_model_usage))
ZARVO_JSON_RECORD(AgentSessionSummary)

// The access an entity type has in a conversation's scope.
enum class ScopeAssignment { None, Read, Write, ReadWrite };
BOOST_DESCRIBE_ENUM(ScopeAssignment, None, Read, Write, ReadWrite)
ZARVO_JSON_ENUM(ScopeAssignment)

}  // namespace zarvo_backend::models::agent
