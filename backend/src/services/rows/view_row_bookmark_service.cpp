#include "services/rows/view_row_bookmark_service.hpp"

#include "error.hpp"

namespace zarvo_backend::services::view_row_bookmark_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

std::optional<ViewRowBookmark> get_bookmark(pg::Pool& pool, const Uuid& user_id,
                                            const std::string& context_key,
                                            const std::optional<Uuid>& view_id) {
  try {
    auto row =
        pool.exec(
                "SELECT bookmark_id, user_id, context_key, view_id, row_id, created_at, updated_at FROM "
                "view_row_bookmarks WHERE user_id = $1 AND context_key = $2 AND view_id IS NOT DISTINCT "
                "FROM $3 LIMIT 1",
                {pg::uuid(user_id), pg::text(context_key), pg::uuid(view_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    return ViewRowBookmark::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::view_row_bookmark_service
