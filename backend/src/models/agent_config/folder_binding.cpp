/*
 * Turns `folder_bindings` rows into records and gives the binding, its list reply, the create body
 * and the list query their JSON conversions.
 */
#include "models/agent_config/folder_binding.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::folder_binding {

ZARVO_JSON_RECORD_IMPL(FolderBinding)
ZARVO_JSON_RECORD_IMPL(FolderBindingListResponse)
ZARVO_JSON_RECORD_IMPL(CreateFolderBindingRequest)
ZARVO_JSON_RECORD_IMPL(FolderBindingQuery)

FolderBinding FolderBinding::from_row(const platform::pg::Row& row) {
  FolderBinding b;
  b.binding_id = row.get<platform::Uuid>("binding_id");
  b.user_id = row.get<platform::Uuid>("user_id");
  // The column holds the kind as a tag, and `value()` throws on an unknown one, so a bad row never
  // passes as the default `EntityType`.
  b.scope_kind = platform::json::enum_from_tag<BindingScopeKind>(row.get<std::string>("scope_kind")).value();
  b.scope_id = row.get<platform::Uuid>("scope_id");
  b.folder_path = row.get<std::string>("folder_path");
  b.created_at = row.get<platform::json::Timestamp>("created_at");
  return b;
}

}  // namespace zarvo_backend::models::folder_binding
