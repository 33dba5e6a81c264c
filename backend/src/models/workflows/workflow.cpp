/*
 * Builds workflow, step, validator, batch and approval records from database rows, and checks a
 * workflow's config and input kinds. The row readers share two helpers for JSON columns, one that
 * refuses SQL NULL and one that maps it to an empty optional; which one a field uses decides
 * whether the column is required. The validators work on values already in memory, touch no row,
 * and return a message for the first fault or nothing when the value is accepted.
 */
#include "models/workflows/workflow.hpp"

#include <algorithm>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::workflow {

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;

// A JSON column as the server sent it.
bj::value json_of(const pg::Row& row, std::string_view column) {
  const int c = row.column(column);
  if (row.is_null(c))
    throw pg::Error(pg::Error::Kind::Decode, "error occurred while decoding column \"" + std::string(column) +
                                                 "\": unexpected null; try decoding as an `Option`");
  return platform::json::parse_value(row.raw(c));
}

// Keeps two kinds of nothing apart: SQL NULL gives an empty optional, while a stored JSON `null`
// gives an optional that holds a JSON null. Callers that treat both as unset must test for both.
std::optional<bj::value> optional_json_of(const pg::Row& row, std::string_view column) {
  const int c = row.column(column);
  if (row.is_null(c)) return std::nullopt;
  return platform::json::parse_value(row.raw(c));
}

// Plain range tests, independent of the locale. Upper-case letters and bytes outside ASCII fail.
bool is_key_start(char ch) {
  return ch == '_' || (ch >= 'a' && ch <= 'z');
}
bool is_key_char(char ch) {
  return is_key_start(ch) || (ch >= '0' && ch <= '9');
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(UnifiedWorkflow)
ZARVO_JSON_RECORD_IMPL(UnifiedWorkflowStep)
ZARVO_JSON_RECORD_IMPL(WorkflowValidator)
ZARVO_JSON_RECORD_IMPL(UnifiedWorkflowStepDetail)
ZARVO_JSON_RECORD_IMPL(UnifiedWorkflowDetail)
ZARVO_JSON_RECORD_IMPL(UnifiedWorkflowListResponse)
ZARVO_JSON_RECORD_IMPL(KnownConfigKey)
ZARVO_JSON_RECORD_IMPL(WorkflowRunBatch)
ZARVO_JSON_RECORD_IMPL(WorkflowRunBatchFileEntry)
ZARVO_JSON_RECORD_IMPL(WorkflowRunBatchDetail)

UnifiedWorkflow UnifiedWorkflow::from_row(const pg::Row& row) {
  // Each field's type must agree with the column's nullability: a plain type makes NULL an error,
  // an optional lets it through. Loosening a column in the database therefore needs a change here
  // too.
  UnifiedWorkflow w;
  w.workflow_id = row.get<Uuid>("workflow_id");
  w.user_id = row.get<Uuid>("user_id");
  w.name = row.get<std::string>("name");
  w.description = row.get<std::optional<std::string>>("description");
  // Stays a JSON value and is not unpacked into ids, so a malformed id inside it goes unnoticed by
  // this reader.
  w.input_entity_type_ids = json_of(row, "input_entity_type_ids");
  w.output_entity_type_id = row.get<std::optional<Uuid>>("output_entity_type_id");
  w.source_session_id = row.get<std::optional<Uuid>>("source_session_id");
  w.execution_mode = row.get<std::string>("execution_mode");
  w.require_approval = row.get<bool>("require_approval");
  w.status = row.get<std::string>("status");
  w.default_concurrency = optional_json_of(row, "default_concurrency");
  // Nothing here runs `validate_workflow_config`; a stored config is returned as it is.
  w.config = optional_json_of(row, "config");
  w.accepted_input_kinds = row.get<std::vector<std::string>>("accepted_input_kinds");
  // For this and the two root lists below, NULL gives an empty optional and an empty array gives
  // an optional holding an empty vector. The two must not be merged, or the difference is lost to
  // consumers.
  w.enabled_tools = row.get<std::optional<std::vector<std::string>>>("enabled_tools");
  w.allowed_fs_roots = row.get<std::optional<std::vector<std::string>>>("allowed_fs_roots");
  w.allowed_fs_write_roots = row.get<std::optional<std::vector<std::string>>>("allowed_fs_write_roots");
  w.row_write_constraints = json_of(row, "row_write_constraints");
  w.default_file_scope = optional_json_of(row, "default_file_scope");
  w.created_at = row.get<Timestamp>("created_at");
  w.updated_at = row.get<Timestamp>("updated_at");
  return w;
}

UnifiedWorkflowStep UnifiedWorkflowStep::from_row(const pg::Row& row) {
  UnifiedWorkflowStep s;
  s.step_id = row.get<Uuid>("step_id");
  s.workflow_id = row.get<Uuid>("workflow_id");
  s.step_order = row.get<std::int32_t>("step_order");
  s.step_type = row.get<std::string>("step_type");
  s.template_id = row.get<std::optional<Uuid>>("template_id");
  s.tool_name = row.get<std::optional<std::string>>("tool_name");
  // Optional, as are the template id, tool name and content: the reader does not check that the
  // fields present suit `step_type`.
  s.tool_input = optional_json_of(row, "tool_input");
  s.content = row.get<std::optional<std::string>>("content");
  s.metadata = json_of(row, "metadata");
  s.created_at = row.get<Timestamp>("created_at");
  return s;
}

WorkflowValidator WorkflowValidator::from_row(const pg::Row& row) {
  WorkflowValidator v;
  v.validator_id = row.get<Uuid>("validator_id");
  v.workflow_id = row.get<Uuid>("workflow_id");
  v.sort_order = row.get<std::int32_t>("sort_order");
  v.kind = row.get<std::string>("kind");
  // Required here, unlike the `config` of a workflow; NULL throws.
  v.config = json_of(row, "config");
  v.created_at = row.get<Timestamp>("created_at");
  return v;
}

WorkflowRunBatch WorkflowRunBatch::from_row(const pg::Row& row) {
  WorkflowRunBatch b;
  b.batch_id = row.get<Uuid>("batch_id");
  b.workflow_id = row.get<Uuid>("workflow_id");
  b.user_id = row.get<Uuid>("user_id");
  b.input_kind = row.get<std::string>("input_kind");
  b.input_folder_path = row.get<std::optional<std::string>>("input_folder_path");
  // NULL stays distinct from false, so test for a value before reading the flag.
  b.recursive = row.get<std::optional<bool>>("recursive");
  b.include_glob = row.get<std::optional<std::string>>("include_glob");
  b.extensions = row.get<std::optional<std::vector<std::string>>>("extensions");
  // The three counters are read as stored; nothing checks that completed and failed add up to no
  // more than the total.
  b.total_count = row.get<std::int32_t>("total_count");
  b.completed_count = row.get<std::int32_t>("completed_count");
  b.failed_count = row.get<std::int32_t>("failed_count");
  b.status = row.get<std::string>("status");
  b.started_at = row.get<Timestamp>("started_at");
  b.finished_at = row.get<std::optional<Timestamp>>("finished_at");
  b.process_id = row.get<std::optional<Uuid>>("process_id");
  return b;
}

PendingExternalAction PendingExternalAction::from_row(const pg::Row& row) {
  PendingExternalAction a;
  a.action_id = row.get<Uuid>("action_id");
  a.user_id = row.get<Uuid>("user_id");
  a.tool_name = row.get<std::string>("tool_name");
  // The input is required for an action, though it is optional for a workflow step.
  a.tool_input = json_of(row, "tool_input");
  a.display_summary = row.get<std::string>("display_summary");
  a.source_type = row.get<std::string>("source_type");
  a.source_id = row.get<std::optional<Uuid>>("source_id");
  a.triggering_tool_call_id = row.get<std::optional<std::string>>("triggering_tool_call_id");
  a.workflow_id = row.get<std::optional<Uuid>>("workflow_id");
  a.blocked_on_action_id = row.get<std::optional<Uuid>>("blocked_on_action_id");
  a.status = row.get<std::string>("status");
  // Result and error are read independently of `status`, and both may be absent.
  a.execution_result = optional_json_of(row, "execution_result");
  a.execution_error = row.get<std::optional<std::string>>("execution_error");
  a.reviewed_by = row.get<std::optional<Uuid>>("reviewed_by");
  a.reviewed_at = row.get<std::optional<Timestamp>>("reviewed_at");
  a.created_at = row.get<Timestamp>("created_at");
  return a;
}

PendingCommandApproval PendingCommandApproval::from_row(const pg::Row& row) {
  PendingCommandApproval a;
  a.approval_id = row.get<Uuid>("approval_id");
  a.user_id = row.get<Uuid>("user_id");
  // An approval may have no session, so code that follows this id must handle its absence.
  a.session_id = row.get<std::optional<Uuid>>("session_id");
  a.command = row.get<std::string>("command");
  a.working_dir = row.get<std::string>("working_dir");
  a.binary = row.get<std::optional<std::string>>("binary");
  a.description = row.get<std::optional<std::string>>("description");
  a.allowlisted = row.get<bool>("allowlisted");
  a.status = row.get<std::string>("status");
  a.execution_result = optional_json_of(row, "execution_result");
  a.execution_error = row.get<std::optional<std::string>>("execution_error");
  a.triggering_tool_call_id = row.get<std::optional<std::string>>("triggering_tool_call_id");
  a.reviewed_by = row.get<std::optional<Uuid>>("reviewed_by");
  a.reviewed_at = row.get<std::optional<Timestamp>>("reviewed_at");
  a.created_at = row.get<Timestamp>("created_at");
  a.outside_sandbox = row.get<bool>("outside_sandbox");
  return a;
}

// The list is built once, on the first call, and the initialization is thread-safe. The returned
// reference stays valid for later calls, so callers need not copy it. It is descriptive only:
// `validate_workflow_config` does not consult it, so adding a key here changes neither what is
// accepted nor what runs do.
const std::vector<KnownConfigKey>& known_config_keys() {
  static const std::vector<KnownConfigKey> kKeys = {
      {"model_id", "string",
       "Override the LLM model id used for this workflow's agent runs. Falls back to the server's "
       "DEFAULT_AGENT_MODEL if unset.",
       "\"claude-sonnet-4-20250514\""},
      {"max_input_tokens", "integer",
       "Hard cap on cumulative input tokens per run. 0 or absent = unlimited. The turn aborts with a "
       "spend-cap "
       "error when exceeded.",
       "100000"},
      {"max_total_tokens", "integer",
       "Hard cap on cumulative total (input + output) tokens per run. 0 or absent = unlimited.", "200000"},
      {"max_cost_micro_usd", "integer",
       "Hard cap on estimated cost in micro-dollars (\u00b5$) per run. 1_000_000 \u00b5$ = $1.00. 0 or "
       "absent = "
       "unlimited. Cost is estimated using built-in pricing: $3/M input + $15/M output for cloud, $0/M for "
       "local. "
       "The turn aborts with a spend-cap error when exceeded.",
       "50000"},
  };
  return kKeys;
}

// Checks the shape of the keys only; unknown names and values of any type pass. For example,
// {"max-cost": 1} is refused at the "-", while {"max_cost": "x"} is accepted.
std::optional<std::string> validate_workflow_config(const bj::value& config) {
  // Comes before the object test, which would otherwise refuse a JSON null.
  if (config.is_null()) return std::nullopt;
  if (!config.is_object()) return "workflow config must be a JSON object";
  std::vector<std::string_view> keys;
  for (const auto& kv : config.get_object()) keys.push_back(kv.key());
  // Sorting makes the reported fault independent of the order in the body: with "b-1" and "A" both
  // wrong, "A" is always reported, as byte 0x41 precedes 0x62. The views borrow from `config`,
  // which outlives them.
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    // Guards the `key[0]` below.
    if (key.empty()) return "workflow config keys must not be empty";
    const std::string quoted = "workflow config key " + debug_string(key);
    if (!is_key_start(key[0])) return quoted + ": must start with [a-z_]";
    // Starts at 1 because the first character has its own, stricter rule: digits are allowed from
    // here on, so "a1" passes and "1a" does not.
    for (std::size_t i = 1; i < key.size();) {
      if (is_key_char(key[i])) {
        ++i;
        continue;
      }
      // Passes the key and an offset, not a single char, as the offending character may span
      // several bytes. All bytes before `i` are ASCII, so `i` is at the start of a character.
      return quoted + ": only [a-z0-9_] allowed (got " + debug_char(key, i) + ")";
    }
  }
  return std::nullopt;
}

// The comparison is exact, so "Rows" is refused. Duplicates pass: {"rows", "rows"} is accepted and
// is not reduced to one entry.
std::optional<std::string> validate_accepted_input_kinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return "accepted_input_kinds must contain at least one of: rows, files";
  for (const auto& kind : kinds)
    if (kind != "rows" && kind != "files")
      return "accepted_input_kinds: unknown value " + debug_string(kind) + " (allowed: rows, files)";
  return std::nullopt;
}

}  // namespace zarvo_backend::models::workflow
