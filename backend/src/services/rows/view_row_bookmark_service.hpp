#pragma once
// Row bookmarks: where the user was reading in a table of records, one per user, context key and
// view (a saved view, or the default table view of the context).

#include <optional>
#include <string>

#include "models/entities/orchestration_views.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::view_row_bookmark_service {

using models::orchestration::UpsertViewRowBookmarkRequest;
using models::orchestration::ViewRowBookmark;

// The caller's bookmark of the context for the saved view, or for the default view when `view_id`
// is none; the two never stand in for each other. None when there is no bookmark. Throws AppError
// (database).
std::optional<ViewRowBookmark> get_bookmark(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const std::string& context_key,
                                            const std::optional<platform::Uuid>& view_id);

// Replaces the caller's bookmark of (context, view) by a new one (fresh id and times) on the row.
// One statement: two writes of one view at once leave one bookmark, the later one. A saved view
// whose bookmark is filed under another context key is refused by the view's unique index
// (AppError database), the old bookmark kept. The row is taken as sent: a row of any table.
ViewRowBookmark upsert_bookmark(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                const UpsertViewRowBookmarkRequest& request);

// Removes the caller's bookmark of (context, view) when there is one. Throws AppError (database).
void delete_bookmark(platform::pg::Pool& pool, const platform::Uuid& user_id, const std::string& context_key,
                     const std::optional<platform::Uuid>& view_id);

}  // namespace zarvo_backend::services::view_row_bookmark_service
