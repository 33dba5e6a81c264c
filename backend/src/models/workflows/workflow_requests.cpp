/*
 * Supplies the JSON conversions of the automation request bodies; the defaults lists name members
 * that a body may leave out.
 */
#include "models/workflows/workflow_requests.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::workflow {

// A create body without validators gets an empty list, but steps is not among the defaults and
// must be given, even if empty.
ZARVO_JSON_RECORD_IMPL(CreateStepRequest)
ZARVO_JSON_RECORD_IMPL(UpdateStepRequest)
ZARVO_JSON_RECORD_IMPL(UpsertValidatorRequest)
ZARVO_JSON_RECORD_IMPL(CreateUnifiedWorkflowRequest, .defaults = {"validators"})
ZARVO_JSON_RECORD_IMPL(UpdateUnifiedWorkflowRequest, .defaults = {"validators"})
ZARVO_JSON_RECORD_IMPL(TagTriggeredInput)
ZARVO_JSON_RECORD_IMPL(ExtractWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(RunUnifiedWorkflowRequest,
                       .defaults = {"input", "fs_roots", "fs_write_roots", "model_id", "require_approval",
                                    "end_of_run_row_updates", "max_input_tokens", "max_total_tokens",
                                    "max_cost_micro_usd"})

}  // namespace zarvo_backend::models::workflow

namespace zarvo_backend::routes::automation_workflows {

// A preview without recursive stays in false, its initializer, and one without extensions has an
// empty list; folder_path and fs_roots have no default and must be given.
ZARVO_JSON_RECORD_IMPL(PreviewFilesRequest, .defaults = {"recursive", "extensions", "limit"})
ZARVO_JSON_RECORD_IMPL(PreviewFile)
ZARVO_JSON_RECORD_IMPL(PreviewFilesResult)
ZARVO_JSON_RECORD_IMPL(RevertRunRequest, .defaults = {"allowed_fs_write_roots"})
ZARVO_JSON_RECORD_IMPL(SetRunOutcomeRequest)

}  // namespace zarvo_backend::routes::automation_workflows
