/*
 * Stores, lists and removes the folders a user has bound to an entity type or a group. Input is
 * checked first and the statement then runs inside a shared wrapper that turns database errors
 * into application errors. Creation also checks that the user owns the subject, whereas listing
 * and deletion rely on the user id in their conditions.
 */
#include "services/agent_config/folder_binding_service.hpp"

#include <string>

#include "error.hpp"
#include "platform/text.hpp"
#include "services/agent_config/scope_binding_service.hpp"

namespace zarvo_backend::services::folder_binding_service {

namespace pg = platform::pg;
using error::AppError;
using models::folder_binding::BindingScopeKind;
using models::folder_binding::FolderBinding;
using models::folder_binding::kFolderBindingColumns;
using platform::Uuid;

namespace {

// Gives the enum's JSON tag as text; the same text is used for the ownership check and the stored
// `scope_kind`.
std::string kind_text(BindingScopeKind kind) {
  return std::string(platform::json::enum_tag(kind));
}

// Runs the callable and hands back its result by value. Only `pg::Error` is translated; any other
// exception passes through unchanged.
template <class F>
auto on_database(F&& run) {
  try {
    return run();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

FolderBinding create_binding(pg::Pool& pool, const Uuid& user_id,
                             const models::folder_binding::CreateFolderBindingRequest& request) {
  // Trimming comes before the emptiness test, so a path made only of blanks is rejected too.
  const std::string folder(platform::text::trim(request.folder_path));
  if (folder.empty()) throw AppError::bad_request("folder_path cannot be empty");
  scope_binding_service::validate_scope_ownership(pool, user_id, kind_text(request.scope_kind),
                                                  request.scope_id);
  return on_database([&] {
    // DO UPDATE writes the value the row already has, because DO NOTHING would return no row on a
    // conflict and leave `one()` without a binding to read.
    return FolderBinding::from_row(
        pool.exec(std::string(
                      "INSERT INTO folder_bindings (user_id, scope_kind, scope_id, folder_path) "
                      "VALUES ($1, $2, $3, $4) ON CONFLICT (user_id, scope_kind, scope_id, folder_path) "
                      "DO UPDATE SET folder_path = EXCLUDED.folder_path RETURNING ") +
                      kFolderBindingColumns,
                  {pg::uuid(user_id), pg::text(kind_text(request.scope_kind)), pg::uuid(request.scope_id),
                   pg::text(folder)})
            .one());
  });
}

models::folder_binding::FolderBindingListResponse list_for_subject(
    pg::Pool& pool, const Uuid& user_id, const models::folder_binding::FolderBindingQuery& query) {
  // Here the kind arrives as free text rather than as the enum used on creation, so it has to be
  // checked.
  if (!scope_binding_service::is_scope_kind(query.subject_kind))
    throw AppError::bad_request("invalid scope_kind '" + query.subject_kind +
                                "' (expected 'entity_type' or 'group')");
  models::folder_binding::FolderBindingListResponse out;
  on_database([&] {
    // A subject the user does not own is no error: the `user_id` condition simply leaves the list
    // empty.
    for (auto row :
         pool.exec(std::string("SELECT ") + kFolderBindingColumns +
                       " FROM folder_bindings WHERE user_id = $1 AND scope_kind = $2 AND scope_id = $3 "
                       "ORDER BY folder_path",
                   {pg::uuid(user_id), pg::text(query.subject_kind), pg::uuid(query.subject_id)}))
      out.bindings.push_back(FolderBinding::from_row(row));
    return 0;
  });
  return out;
}

void delete_binding(pg::Pool& pool, const Uuid& user_id, const Uuid& binding_id) {
  // Another user's binding and a missing one both delete 0 rows, so the caller gets the same
  // answer for the two.
  const auto removed = on_database([&] {
    return pool
        .exec("DELETE FROM folder_bindings WHERE binding_id = $1 AND user_id = $2",
              {pg::uuid(binding_id), pg::uuid(user_id)})
        .rows_affected();
  });
  if (removed == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::folder_binding_service
