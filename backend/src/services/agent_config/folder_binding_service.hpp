#pragma once
// Folder bindings: an entity type or group of the user bound to folders on disk (a subject may
// have several folders; a folder is bound to a subject once). The folder is kept as the client
// wrote it, trimmed; it is neither resolved nor checked against any root. Every statement is
// scoped by the caller.

#include <string_view>

#include "models/agent_config/folder_binding.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::folder_binding_service {

// The binding, or the one that already binds that folder to that subject (unchanged). Throws
// AppError: bad request "folder_path cannot be empty", "scope <kind> <id> not found" when the
// caller owns no such entity type or group (scope_binding_service::validate_scope_ownership);
// database.
models::folder_binding::FolderBinding create_binding(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::folder_binding::CreateFolderBindingRequest& request);

// The subject's bindings by folder. Throws AppError: bad request "invalid scope_kind '…'
// (expected 'entity_type' or 'group')"; database.
models::folder_binding::FolderBindingListResponse list_for_subject(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::folder_binding::FolderBindingQuery& query);

// Throws AppError: not found "not found" when the caller has no such binding; database.
void delete_binding(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& binding_id);

}  // namespace zarvo_backend::services::folder_binding_service
