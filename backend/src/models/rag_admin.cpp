#include "models/rag_admin.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::rag {

ZARVO_JSON_RECORD_IMPL(RagHealthResponse)
ZARVO_JSON_ENUM_IMPL(TargetState)
ZARVO_JSON_RECORD_IMPL(EnrolledEntityTypeView)
ZARVO_JSON_RECORD_IMPL(EnrolledFolderView)
ZARVO_JSON_RECORD_IMPL(QueueSummary)
ZARVO_JSON_RECORD_IMPL(IndexedTargetsResponse)
ZARVO_JSON_RECORD_IMPL(EnrollEntityTypeRequest)
ZARVO_JSON_RECORD_IMPL(ReindexRowRequest)
ZARVO_JSON_RECORD_IMPL(RagRowStatusResponse)
ZARVO_JSON_RECORD_IMPL(EnrollFolderRequest, .defaults = {"recursive", "exclude_globs"})
ZARVO_JSON_RECORD_IMPL(IndexedFileRow)
ZARVO_JSON_RECORD_IMPL(SkippedFileRow)
ZARVO_JSON_RECORD_IMPL(PagedIndexedFiles, .name = "PagedFiles")
ZARVO_JSON_RECORD_IMPL(PagedSkippedFiles, .name = "PagedFiles")
ZARVO_JSON_RECORD_IMPL(FolderFilesResponse)
ZARVO_JSON_RECORD_IMPL(FileStatusEntry)
ZARVO_JSON_RECORD_IMPL(SubdirSummary)
ZARVO_JSON_RECORD_IMPL(FileStatusesResponse)
ZARVO_JSON_RECORD_IMPL(FileActionRequest)

}  // namespace zarvo_backend::models::rag
