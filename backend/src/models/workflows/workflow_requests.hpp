#pragma once
// The request bodies of the automation API: workflow create and update with their steps and
// validators, the run body with its tag input, and the bodies of the preview, revert and outcome
// routes. Plain data: every check of a value's meaning belongs to the operation that consumes it.
//
// Read with the record reader: unknown members ignored, a member given twice refused, required
// members named when missing, absent and null alike for optional members except the four
// clearable members of the update body, which tell absent (none), null (some(none)) and a value
// apart.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow_specs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::workflow {

using platform::Uuid;

// One step of a create body: "template" uses `template_id`, "tool_call" `tool_name` and
// `tool_input`, "user_prompt" `content`.
struct CreateStepRequest {
  std::int32_t step_order = 0;
  std::string step_type;
  std::optional<Uuid> template_id;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<std::string> content;

  bool operator==(const CreateStepRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateStepRequest, (),
                      (step_order, step_type, template_id, tool_name, tool_input, content))
ZARVO_JSON_RECORD(CreateStepRequest)

// One step of an update body: with `step_id` the stored step is rewritten, without it a new one
// is made.
struct UpdateStepRequest {
  std::optional<Uuid> step_id;
  std::int32_t step_order = 0;
  std::string step_type;
  std::optional<Uuid> template_id;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<std::string> content;
};
BOOST_DESCRIBE_STRUCT(UpdateStepRequest, (),
                      (step_id, step_order, step_type, template_id, tool_name, tool_input, content))
ZARVO_JSON_RECORD(UpdateStepRequest)

// One validator of a create or update body; `config` is required, null counting as given.
struct UpsertValidatorRequest {
  std::optional<Uuid> validator_id;
  std::int32_t sort_order = 0;
  std::string kind;
  boost::json::value config;
};
BOOST_DESCRIBE_STRUCT(UpsertValidatorRequest, (), (validator_id, sort_order, kind, config))
ZARVO_JSON_RECORD(UpsertValidatorRequest)

struct CreateUnifiedWorkflowRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> execution_mode;
  std::optional<std::vector<Uuid>> input_entity_type_ids;
  std::optional<Uuid> output_entity_type_id;
  std::optional<bool> require_approval;
  std::optional<ConcurrencyMode> default_concurrency;
  std::optional<boost::json::value> config;
  std::optional<std::vector<std::string>> accepted_input_kinds;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<std::vector<std::string>> allowed_fs_roots;
  std::optional<std::vector<std::string>> allowed_fs_write_roots;
  std::optional<std::vector<RowWriteConstraint>> row_write_constraints;
  std::optional<boost::json::value> default_file_scope;  // raw; checked by the store
  std::vector<CreateStepRequest> steps;
  std::vector<UpsertValidatorRequest> validators;  // empty when absent; null refused
};
BOOST_DESCRIBE_STRUCT(CreateUnifiedWorkflowRequest, (),
                      (name, description, execution_mode, input_entity_type_ids, output_entity_type_id,
                       require_approval, default_concurrency, config, accepted_input_kinds, enabled_tools,
                       allowed_fs_roots, allowed_fs_write_roots, row_write_constraints, default_file_scope,
                       steps, validators))
ZARVO_JSON_RECORD(CreateUnifiedWorkflowRequest)

// A partial update: a member not given keeps the stored value. The four clearable members:
// none = keep, some(none) = clear (store NULL), some(value) = set.
struct UpdateUnifiedWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> execution_mode;
  std::optional<std::vector<Uuid>> input_entity_type_ids;
  std::optional<Uuid> output_entity_type_id;
  std::optional<bool> require_approval;
  std::optional<ConcurrencyMode> default_concurrency;
  std::optional<boost::json::value> config;
  std::optional<std::vector<std::string>> accepted_input_kinds;
  std::optional<std::optional<std::vector<std::string>>> enabled_tools;
  std::optional<std::optional<std::vector<std::string>>> allowed_fs_roots;
  std::optional<std::optional<std::vector<std::string>>> allowed_fs_write_roots;
  std::optional<std::vector<RowWriteConstraint>> row_write_constraints;
  std::optional<std::optional<boost::json::value>> default_file_scope;
  std::optional<std::vector<UpdateStepRequest>> steps;            // given: replaces the step list
  std::optional<std::vector<UpsertValidatorRequest>> validators;  // given: replaces the validators
};
BOOST_DESCRIBE_STRUCT(UpdateUnifiedWorkflowRequest, (),
                      (name, description, execution_mode, input_entity_type_ids, output_entity_type_id,
                       require_approval, default_concurrency, config, accepted_input_kinds, enabled_tools,
                       allowed_fs_roots, allowed_fs_write_roots, row_write_constraints, default_file_scope,
                       steps, validators))
ZARVO_JSON_RECORD(UpdateUnifiedWorkflowRequest)

// The tag occurrence that fires a tag-triggered run; `tag` without its "#".
struct TagTriggeredInput {
  std::string file_path;
  std::uint32_t line_number = 0;
  std::string line_text;
  std::string tag;
};
BOOST_DESCRIBE_STRUCT(TagTriggeredInput, (), (file_path, line_number, line_text, tag))
ZARVO_JSON_RECORD(TagTriggeredInput)

// The schedule a scheduled run comes from, with the row query in force and the row ids it
// matched: written on every run row the run inserts.
struct ScheduleStamp {
  Uuid schedule_id;
  std::optional<boost::json::value> query_spec;
  std::optional<boost::json::value> resolved_row_ids;

  bool operator==(const ScheduleStamp&) const = default;
};

// The body of a run; every member optional, {} runs with the workflow's own settings.
struct RunUnifiedWorkflowRequest {
  std::optional<RunInputSpec> input;
  std::optional<std::vector<std::string>> fs_roots;
  std::optional<std::vector<std::string>> fs_write_roots;
  std::optional<ConcurrencyMode> concurrency;
  std::optional<TagTriggeredInput> tag_input;
  std::optional<bool> is_dry_run;
  std::optional<std::string> model_id;
  std::optional<bool> require_approval;
  std::optional<std::vector<EndOfRunRowUpdate>> end_of_run_row_updates;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_cost_micro_usd;
  // Set by the scheduler only; no member of the body: the JSON reader and writer never see it.
  std::optional<ScheduleStamp> schedule_stamp;
};
BOOST_DESCRIBE_STRUCT(RunUnifiedWorkflowRequest, (),
                      (input, fs_roots, fs_write_roots, concurrency, tag_input, is_dry_run, model_id,
                       require_approval, end_of_run_row_updates, max_input_tokens, max_total_tokens,
                       max_cost_micro_usd))
ZARVO_JSON_RECORD(RunUnifiedWorkflowRequest)

// The body of a conversation's workflow extraction: the new workflow's name (as given) and
// description.
struct ExtractWorkflowRequest {
  std::string name;
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(ExtractWorkflowRequest, (), (name, description))
ZARVO_JSON_RECORD(ExtractWorkflowRequest)

}  // namespace zarvo_backend::models::workflow

namespace zarvo_backend::routes::automation_workflows {

// The body of the file preview: the folder, its filters and the roots it must lie in.
struct PreviewFilesRequest {
  std::string folder_path;
  bool recursive = false;
  std::optional<std::string> include_glob;
  std::vector<std::string> extensions;
  std::optional<models::workflow::FrontmatterQuery> frontmatter_query;
  std::vector<std::string> fs_roots;
  std::optional<std::uint32_t> limit;
};
BOOST_DESCRIBE_STRUCT(PreviewFilesRequest, (),
                      (folder_path, recursive, include_glob, extensions, frontmatter_query, fs_roots, limit))
ZARVO_JSON_RECORD(PreviewFilesRequest)

// One file of a preview.
struct PreviewFile {
  std::string file_path;
  std::string file_relative_path;
  std::string file_name;
};
BOOST_DESCRIBE_STRUCT(PreviewFile, (), (file_path, file_relative_path, file_name))
ZARVO_JSON_RECORD(PreviewFile)

// The answer of the preview: how many files match (up to the counting cap), whether there were
// more, and the first of them.
struct PreviewFilesResult {
  std::uint64_t matched_count = 0;
  bool matched_count_capped = false;
  std::vector<PreviewFile> files;
};
BOOST_DESCRIBE_STRUCT(PreviewFilesResult, (), (matched_count, matched_count_capped, files))
ZARVO_JSON_RECORD(PreviewFilesResult)

// The folders inside which file changes of a run may be undone; {} asks for none.
struct RevertRunRequest {
  std::vector<std::string> allowed_fs_write_roots;
};
BOOST_DESCRIBE_STRUCT(RevertRunRequest, (), (allowed_fs_write_roots))
ZARVO_JSON_RECORD(RevertRunRequest)

// The manual outcome of a run: true for failed.
struct SetRunOutcomeRequest {
  bool outcome_failed = false;
};
BOOST_DESCRIBE_STRUCT(SetRunOutcomeRequest, (), (outcome_failed))
ZARVO_JSON_RECORD(SetRunOutcomeRequest)

}  // namespace zarvo_backend::routes::automation_workflows
