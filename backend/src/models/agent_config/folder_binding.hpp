#pragma once
// A folder bound to an entity type or an entity group of the user: one row of
// `folder_bindings`, with the bodies and the query of its routes.

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

#include "models/agent_config/scope_binding.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::folder_binding {

using BindingScopeKind = scope_binding::ScopeKind;

struct FolderBinding {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  BindingScopeKind scope_kind = BindingScopeKind::EntityType;
  platform::Uuid scope_id;
  std::string folder_path;
  platform::json::Timestamp created_at;

  // Reads the six columns of `kFolderBindingColumns` by name.
  static FolderBinding from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(FolderBinding, (), (binding_id, user_id, scope_kind, scope_id, folder_path, created_at))
ZARVO_JSON_RECORD(FolderBinding)

// The columns every statement that answers bindings returns, in this order.
inline constexpr const char* kFolderBindingColumns =
    "binding_id, user_id, scope_kind, scope_id, folder_path, created_at";

struct FolderBindingListResponse {
  std::vector<FolderBinding> bindings;
};
BOOST_DESCRIBE_STRUCT(FolderBindingListResponse, (), (bindings))
ZARVO_JSON_RECORD(FolderBindingListResponse)

struct CreateFolderBindingRequest {
  std::string folder_path;
  BindingScopeKind scope_kind = BindingScopeKind::EntityType;
  platform::Uuid scope_id;
};
BOOST_DESCRIBE_STRUCT(CreateFolderBindingRequest, (), (folder_path, scope_kind, scope_id))
ZARVO_JSON_RECORD(CreateFolderBindingRequest)

// The query string of the list route; the kind is checked by the service, so that a wrong one
// is answered with its own message.
struct FolderBindingQuery {
  std::string subject_kind;
  platform::Uuid subject_id;
};
BOOST_DESCRIBE_STRUCT(FolderBindingQuery, (), (subject_kind, subject_id))
ZARVO_JSON_RECORD(FolderBindingQuery)

}  // namespace zarvo_backend::models::folder_binding
