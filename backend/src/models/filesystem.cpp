#include "models/filesystem.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::filesystem {

ZARVO_JSON_RECORD_IMPL(PendingFilesystemChange)
ZARVO_JSON_RECORD_IMPL(SessionChangeSummary)
ZARVO_JSON_RECORD_IMPL(PendingFilesystemChangeListResponse)
ZARVO_JSON_RECORD_IMPL(SessionChangeSummaryListResponse)
ZARVO_JSON_RECORD_IMPL(ApplyFilesystemChangeRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(RejectFilesystemChangeRequest, .all_default = true)

}  // namespace zarvo_backend::models::filesystem
