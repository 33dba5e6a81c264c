/*
 * Supplies the JSON conversions for reviewing pending file changes, browsing and editing files,
 * watching them for changes, and looking up symbols and UIDs. It holds no logic of its own: the
 * options given to each record decide which members a body may leave out, and the member
 * initialisers in the header give the values those then take.
 */
#include "models/filesystem.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::filesystem {

// With all_default an empty object is a valid body: approving then has no write roots and keeps
// the verification mark. A delete without `permanent` reads it as false, so that default must stay
// false.
ZARVO_JSON_RECORD_IMPL(PendingFilesystemChange)
ZARVO_JSON_RECORD_IMPL(SessionChangeSummary)
ZARVO_JSON_RECORD_IMPL(PendingFilesystemChangeListResponse)
ZARVO_JSON_RECORD_IMPL(SessionChangeSummaryListResponse)
ZARVO_JSON_RECORD_IMPL(ApplyFilesystemChangeRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(RejectFilesystemChangeRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(ListDirectoryRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(FsEntry)
ZARVO_JSON_RECORD_IMPL(DirectoryListing)
ZARVO_JSON_RECORD_IMPL(ReadFileRequest, .defaults = {"roots", "offset", "limit"})
ZARVO_JSON_RECORD_IMPL(FileContents)
ZARVO_JSON_RECORD_IMPL(WriteFileRequest, .defaults = {"roots"})
ZARVO_JSON_RECORD_IMPL(CreateFolderRequest, .defaults = {"roots"})
ZARVO_JSON_RECORD_IMPL(WriteFileResponse)
ZARVO_JSON_RECORD_IMPL(FsOpResponse)
ZARVO_JSON_RECORD_IMPL(MoveRequest, .defaults = {"roots"})
ZARVO_JSON_RECORD_IMPL(MoveResponse)
ZARVO_JSON_RECORD_IMPL(DeleteRequest, .defaults = {"roots", "permanent"})
ZARVO_JSON_RECORD_IMPL(DeleteResponse)
ZARVO_JSON_RECORD_IMPL(FsSubscribeMessage, .defaults = {"roots"})
ZARVO_JSON_RECORD_IMPL(FsUnsubscribeMessage)
ZARVO_JSON_RECORD_IMPL(SymbolCatalogRequest)
ZARVO_JSON_RECORD_IMPL(FindByUidResponse)
ZARVO_JSON_RECORD_IMPL(RebuildIndexRequest, .defaults = {"force"})
ZARVO_JSON_RECORD_IMPL(RebuildIndexResponse)
ZARVO_JSON_RECORD_IMPL(ReferencingRowsRequest)

}  // namespace zarvo_backend::models::filesystem
