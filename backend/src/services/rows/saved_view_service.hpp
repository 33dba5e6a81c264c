#pragma once
// Saved views: named view configurations kept per user and per context key, with at most one
// default view in a context. A write that makes a view the default clears the old default in the
// same transaction; every other statement commits by itself. Every one is scoped by the caller's
// user id.

#include <cstdint>
#include <string>
#include <vector>

#include "models/entities/orchestration_views.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::saved_view_service {

using models::orchestration::CreateSavedViewRequest;
using models::orchestration::SavedView;
using models::orchestration::UpdateSavedViewRequest;

// The caller's views of the context (key compared exactly): the default first, then by name.
// Throws AppError (database).
std::vector<SavedView> list_saved_views(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const std::string& context_key);

// Stores a view. A default view first clears the default of its context, in the same transaction
// as the insert and under a lock of the context, so a failed insert leaves the old default in place
// and two default views created at once leave one. Throws AppError (database).
SavedView create_saved_view(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const CreateSavedViewRequest& request);

// The same lock, clear and insert inside the caller's transaction (the context stays locked until
// it ends). Throws AppError (database); after one, the caller rolls the transaction back.
SavedView create_saved_view(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                            const CreateSavedViewRequest& request);

// Makes every default view of the caller's context a plain one and answers how many changed.
// Throws AppError (database).
std::int64_t clear_default(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const std::string& context_key);

// Sets the name, configuration and default flag the request carries (a none member keeps the
// stored value) and updated_at. Making the view the default first clears the default of its
// context (read from the caller's view) under the context's lock; the clear and the write share
// one transaction, so a view that is not the caller's, or a failed write, leaves the context's
// default alone. false clears the view's own flag only. Throws AppError: not found "not found"; database.
SavedView update_saved_view(platform::pg::Pool& pool, const platform::Uuid& view_id,
                            const platform::Uuid& user_id, const UpdateSavedViewRequest& request);

// The caller's view with that id, for the view's GET handler. Throws AppError: not found "not
// found" for a missing view or another user's, database when the statement fails.
SavedView get_saved_view(platform::pg::Pool& pool, const platform::Uuid& view_id,
                         const platform::Uuid& user_id);

// Deletes the caller's view, for the view's DELETE handler; no other view becomes the default.
// Throws AppError: not found "not found" when no row was deleted, database when the statement
// fails.
void delete_saved_view(platform::pg::Pool& pool, const platform::Uuid& view_id,
                       const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::saved_view_service
