#pragma once
// Workflow definitions: the rows of `unified_workflows`, `unified_workflow_steps` and
// `workflow_validators` with their JSON forms, the answers built from them, the known
// configuration keys and the checks of a workflow's config and input kinds; and the folder batch
// of a file run with its per-file runs. The run specifications, request bodies and outbox records
// live in the headers included below, in the same namespace.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow_outbox.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::workflow {

using platform::Uuid;
using platform::json::Timestamp;

// A row of `unified_workflows`. The JSON columns stay as stored; each consumer parses what it needs.
struct UnifiedWorkflow {
  Uuid workflow_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  boost::json::value input_entity_type_ids;
  std::optional<Uuid> output_entity_type_id;
  std::optional<Uuid> source_session_id;
  std::string execution_mode;
  bool require_approval = true;
  std::string status;
  std::optional<boost::json::value> default_concurrency;
  std::optional<boost::json::value> config;
  std::vector<std::string> accepted_input_kinds;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<std::vector<std::string>> allowed_fs_roots;
  std::optional<std::vector<std::string>> allowed_fs_write_roots;
  boost::json::value row_write_constraints;
  std::optional<boost::json::value> default_file_scope;
  Timestamp created_at;
  Timestamp updated_at;

  // Reads the columns by name; throws platform::pg::Error (Decode) for a missing column, a NULL
  // in a required one or a value of another type.
  static UnifiedWorkflow from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(UnifiedWorkflow, (),
                      (workflow_id, user_id, name, description, input_entity_type_ids, output_entity_type_id,
                       source_session_id, execution_mode, require_approval, status, default_concurrency,
                       config, accepted_input_kinds, enabled_tools, allowed_fs_roots, allowed_fs_write_roots,
                       row_write_constraints, default_file_scope, created_at, updated_at))
ZARVO_JSON_RECORD(UnifiedWorkflow)

// A row of `unified_workflow_steps`.
struct UnifiedWorkflowStep {
  Uuid step_id;
  Uuid workflow_id;
  std::int32_t step_order = 0;
  std::string step_type;
  std::optional<Uuid> template_id;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<std::string> content;
  boost::json::value metadata;
  Timestamp created_at;

  static UnifiedWorkflowStep from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(UnifiedWorkflowStep, (),
                      (step_id, workflow_id, step_order, step_type, template_id, tool_name, tool_input,
                       content, metadata, created_at))
ZARVO_JSON_RECORD(UnifiedWorkflowStep)

// A row of `workflow_validators`.
struct WorkflowValidator {
  Uuid validator_id;
  Uuid workflow_id;
  std::int32_t sort_order = 0;
  std::string kind;
  boost::json::value config;
  Timestamp created_at;

  static WorkflowValidator from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(WorkflowValidator, (),
                      (validator_id, workflow_id, sort_order, kind, config, created_at))
ZARVO_JSON_RECORD(WorkflowValidator)

// A step as a workflow read returns it, with the name of its prompt template.
struct UnifiedWorkflowStepDetail {
  Uuid step_id;
  std::int32_t step_order = 0;
  std::string step_type;
  std::optional<Uuid> template_id;
  std::optional<std::string> template_name;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<std::string> content;
  boost::json::value metadata;
};
BOOST_DESCRIBE_STRUCT(UnifiedWorkflowStepDetail, (),
                      (step_id, step_order, step_type, template_id, template_name, tool_name, tool_input,
                       content, metadata))
ZARVO_JSON_RECORD(UnifiedWorkflowStepDetail)

struct UnifiedWorkflowDetail {
  UnifiedWorkflow workflow;
  std::vector<UnifiedWorkflowStepDetail> steps;
  std::vector<WorkflowValidator> validators;
};
BOOST_DESCRIBE_STRUCT(UnifiedWorkflowDetail, (), (workflow, steps, validators))
ZARVO_JSON_RECORD(UnifiedWorkflowDetail)

struct UnifiedWorkflowListResponse {
  std::vector<UnifiedWorkflow> data;
};
BOOST_DESCRIBE_STRUCT(UnifiedWorkflowListResponse, (), (data))
ZARVO_JSON_RECORD(UnifiedWorkflowListResponse)

// One configuration key that runs read; `example` is JSON text.
struct KnownConfigKey {
  std::string name;
  std::string value_type;
  std::string description;
  std::string example;
};
BOOST_DESCRIBE_STRUCT(KnownConfigKey, (), (name, value_type, description, example))
ZARVO_JSON_RECORD(KnownConfigKey)

// The four known keys, "model_id" first.
const std::vector<KnownConfigKey>& known_config_keys();

// A workflow's `config`: JSON null, or an object whose keys match [a-z_][a-z0-9_]*, checked in
// ascending byte order. The first fault as a message.
std::optional<std::string> validate_workflow_config(const boost::json::value& config);
// A workflow's `accepted_input_kinds`: at least one, each "rows" or "files". The first fault.
std::optional<std::string> validate_accepted_input_kinds(const std::vector<std::string>& kinds);

// A row of `workflow_run_batches`: one folder run, the parent of its per-file runs.
struct WorkflowRunBatch {
  Uuid batch_id;
  Uuid workflow_id;
  Uuid user_id;
  std::string input_kind;
  std::optional<std::string> input_folder_path;
  std::optional<bool> recursive;
  std::optional<std::string> include_glob;
  std::optional<std::vector<std::string>> extensions;
  std::int32_t total_count = 0;
  std::int32_t completed_count = 0;
  std::int32_t failed_count = 0;
  std::string status;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  std::optional<Uuid> process_id;

  static WorkflowRunBatch from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(WorkflowRunBatch, (),
                      (batch_id, workflow_id, user_id, input_kind, input_folder_path, recursive, include_glob,
                       extensions, total_count, completed_count, failed_count, status, started_at,
                       finished_at, process_id))
ZARVO_JSON_RECORD(WorkflowRunBatch)

// One per-file run of a folder batch.
struct WorkflowRunBatchFileEntry {
  Uuid run_id;
  std::optional<Uuid> session_id;  // the run's first agent session
  std::optional<std::string> file_path;
  std::string status;
  std::optional<std::string> error_message;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunBatchFileEntry, (), (run_id, session_id, file_path, status, error_message))
ZARVO_JSON_RECORD(WorkflowRunBatchFileEntry)

// A batch with its per-file runs, as one flat object: the batch's members, then `files`.
struct WorkflowRunBatchDetail : WorkflowRunBatch {
  std::vector<WorkflowRunBatchFileEntry> files;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunBatchDetail, (WorkflowRunBatch), (files))
ZARVO_JSON_RECORD(WorkflowRunBatchDetail)

}  // namespace zarvo_backend::models::workflow
