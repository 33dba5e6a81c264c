/*
 * Supplies the JSON conversions of the run views; no record here names a member to skip, so an
 * absent value still shows up as null.
 */
#include "models/workflows/workflow_run_views.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::workflow {

ZARVO_JSON_RECORD_IMPL(RunSessionInfo)
ZARVO_JSON_RECORD_IMPL(ActiveRowSummary)
ZARVO_JSON_RECORD_IMPL(ActiveRunSummary)
ZARVO_JSON_RECORD_IMPL(ActiveRunsResponse)
ZARVO_JSON_RECORD_IMPL(WorkflowRunSummary)
ZARVO_JSON_RECORD_IMPL(WorkflowRunsResponse)
ZARVO_JSON_RECORD_IMPL(RunDetailResponse)
ZARVO_JSON_RECORD_IMPL(ValidatorResult)
ZARVO_JSON_RECORD_IMPL(RunValidatorsResponse)
ZARVO_JSON_RECORD_IMPL(SetRunOutcomeResponse)

}  // namespace zarvo_backend::models::workflow
