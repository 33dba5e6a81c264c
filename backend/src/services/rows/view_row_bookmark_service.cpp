#include "services/rows/view_row_bookmark_service.hpp"

#include <string_view>
#include <vector>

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

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO view_row_bookmarks (user_id, context_key, view_id, row_id) VALUES ($1, $2, $3, $4) ";
constexpr std::string_view kReturning =
    " RETURNING bookmark_id, user_id, context_key, view_id, row_id, created_at, updated_at";
// A replaced bookmark is a new one: new id, both times the transaction's.
constexpr std::string_view kReplace =
    "DO UPDATE SET bookmark_id = EXCLUDED.bookmark_id, row_id = EXCLUDED.row_id, "
    "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at";

}  // namespace

ViewRowBookmark upsert_bookmark(pg::Pool& pool, const Uuid& user_id,
                                const UpsertViewRowBookmarkRequest& request) {
  const std::vector<pg::Param> params = {pg::uuid(user_id), pg::text(request.context_key),
                                         pg::uuid(request.view_id), pg::uuid(request.row_id)};
  try {
    std::string sql(kInsert);
    if (request.view_id)
      // A saved view keeps one bookmark whatever its context; one filed under another context is
      // not this key's to replace.
      sql += "ON CONFLICT (user_id, view_id) WHERE view_id IS NOT NULL " + std::string(kReplace) +
             " WHERE view_row_bookmarks.context_key = EXCLUDED.context_key";
    else
      sql += "ON CONFLICT (user_id, context_key) WHERE view_id IS NULL " + std::string(kReplace);
    sql += kReturning;
    if (auto row = pool.exec(sql, params).maybe_one()) return ViewRowBookmark::from_row(*row);
    // The view's bookmark stands under another context: the plain insert reports the index it breaks
    // (and stores the bookmark when that one has gone meanwhile).
    return ViewRowBookmark::from_row(pool.exec(std::string(kInsert) + std::string(kReturning), params).one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void delete_bookmark(pg::Pool& pool, const Uuid& user_id, const std::string& context_key,
                     const std::optional<Uuid>& view_id) {
  try {
    pool.exec(
        "DELETE FROM view_row_bookmarks WHERE user_id = $1 AND context_key = $2 AND view_id IS NOT DISTINCT "
        "FROM $3",
        {pg::uuid(user_id), pg::text(context_key), pg::uuid(view_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::view_row_bookmark_service
