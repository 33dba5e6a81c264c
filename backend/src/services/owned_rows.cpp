/*
 * Runs the caller's statement with the row id bound as $1 and the user id as $2, and turns a
 * database error or an empty result into an AppError. Nothing here adds an ownership test, so the
 * statement itself must compare both parameters.
 */
#include "services/owned_rows.hpp"

#include "error.hpp"

namespace zarvo_backend::services::owned_rows {

namespace pg = platform::pg;
using error::AppError;

pg::Row one(pg::Pool& pool, std::string_view sql, const platform::Uuid& id, const platform::Uuid& user_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(sql, {pg::uuid(id), pg::uuid(user_id)}).maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
  return *row;
}

void remove(pg::Pool& pool, std::string_view sql, const platform::Uuid& id, const platform::Uuid& user_id) {
  std::int64_t deleted = 0;
  try {
    deleted = pool.exec(sql, {pg::uuid(id), pg::uuid(user_id)}).rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // A statement that filters on $2 also counts 0 for another user's row.
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::owned_rows
