#pragma once
// Placeholders of workflow steps and template prompts: "${", a name running to the next "}" on
// the same line, and "}". A resolver answers a name with its text or not at all; a name without
// an answer stays exactly as written. One left-to-right pass per text: answers are appended and
// never scanned again, so no value can make substitution loop. Pure: no database, no I/O.
//
//   auto resolve = compose_resolvers(input_row_resolver(row_id, type_id, created, updated, data),
//                                    workflow_config_resolver(workflow.config));
//   auto steps = substitute_steps_with_resolver(workflow_steps, resolve);

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// Answers the inner text of one placeholder; none when it does not know it. Owns its data and
// may be called from any thread.
using Resolver = std::function<std::optional<std::string>(std::string_view)>;

// The outputs of finished template steps by step order, each a JSON array with one element per
// row of the step that succeeded.
using StepOutputs = std::unordered_map<std::int32_t, boost::json::value>;

// The text with every placeholder the resolver answers replaced by its answer.
std::string substitute_str_with_resolver(std::string_view text, const Resolver& resolver);
// A copy of `value` whose strings, at any depth, went through substitute_str_with_resolver;
// member names and non-string values are copied, and a string stays a string.
boost::json::value substitute_json_strings(const boost::json::value& value, const Resolver& resolver);
// A copy of the steps, in order, with `content` and every string of `tool_input` substituted.
std::vector<models::workflow::UnifiedWorkflowStep> substitute_steps_with_resolver(
    const std::vector<models::workflow::UnifiedWorkflowStep>& steps, const Resolver& resolver);

// The text a JSON value is replaced by: "" for null, the content of a string, the JSON text of
// anything else (compact, object keys in ascending order, numbers in their shortest form).
std::string stringify_json_for_substitution(const boost::json::value& value);

// Asks `first`, and `second` only when `first` has no answer.
Resolver compose_resolvers(Resolver first, Resolver second);

// "input_row.id", "input_row.entity_type_id", "input_row.created_at", "input_row.updated_at"
// (these four win over data members of the same name) and "input_row.<member>": one top-level
// member of `data`, whose name may contain dots.
Resolver input_row_resolver(const platform::Uuid& row_id, const std::optional<platform::Uuid>& entity_type_id,
                            const std::optional<platform::Timestamp>& created_at,
                            const std::optional<platform::Timestamp>& updated_at, boost::json::value data);
// "steps[N].output" (the whole output of step N) and "steps[N].output.<member>" (a member of the
// first element of its array), N a decimal 32-bit number with an optional sign.
Resolver step_output_resolver(StepOutputs outputs);
// "workflow.config.<key>": a top-level member of the configuration object.
Resolver workflow_config_resolver(std::optional<boost::json::value> config);
// "file_path", "file_name", "file_extension", "file_relative_path" and "folder_path" of one
// matched file of a folder run.
Resolver file_resolver(std::string file_path, std::string file_name, std::string file_extension,
                       std::string file_relative_path, std::string folder_path);
// "file_path", "line_number", "line_text" and "tag" of the tag occurrence that fired a run.
Resolver tag_resolver(models::workflow::TagTriggeredInput input);

// (step order, texts of the step) for validate_step_output_refs.
using StepTexts = std::pair<std::int32_t, std::vector<std::string>>;

// Refuses a text that refers to the output of its own step or a later one: AppError bad request
// "step <order>: forward reference to ${steps[<N>]...} (only steps before this one can be
// referenced)" for the first such reference. References that do not parse are ignored.
void validate_step_output_refs(const std::vector<StepTexts>& steps);

}  // namespace zarvo_backend::services::unified_workflow_run_service
