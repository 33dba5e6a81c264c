/*
 * Supplies the JSON conversions of the outbox and command approval records, each in the namespace
 * of its type to match the header's declaration.
 */
#include "models/workflows/workflow_outbox.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::workflow {

// An approval body may leave out auto_approve and outside_sandbox; both then keep their
// initializer, so {} asks for neither.
ZARVO_JSON_RECORD_IMPL(PendingExternalAction)
ZARVO_JSON_RECORD_IMPL(PendingExternalActionListResponse)
ZARVO_JSON_RECORD_IMPL(PendingExternalActionCountResponse)
ZARVO_JSON_RECORD_IMPL(BulkExternalActionResponse)
ZARVO_JSON_RECORD_IMPL(ApproveExternalActionResponse)
ZARVO_JSON_RECORD_IMPL(UpdateExternalActionRequest)
ZARVO_JSON_RECORD_IMPL(BulkExternalActionRequest)
ZARVO_JSON_RECORD_IMPL(ApproveCommandApprovalRequest, .defaults = {"auto_approve", "outside_sandbox"})
ZARVO_JSON_RECORD_IMPL(PendingCommandApproval)
ZARVO_JSON_RECORD_IMPL(ApproveCommandApprovalResponse)

}  // namespace zarvo_backend::models::workflow

namespace zarvo_backend::routes::orchestration {

ZARVO_JSON_RECORD_IMPL(ExternalActionQueryParams)

}  // namespace zarvo_backend::routes::orchestration
