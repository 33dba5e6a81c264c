/*
 * Stores and removes users' verification marks, one SQL statement per operation, with nothing
 * cached between calls. A mark is a row whose verified_at holds the time, so no row means not
 * verified. File marks are keyed by user and path, entity row marks by row id alone. Most
 * functions pass their query through database_errors, which turns pg::Error into AppError, while
 * the two apply functions and get_file_verified_at let pg::Error reach the caller.
 */
#include "services/review/verification_service.hpp"

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::verification_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Returns whatever the callable returns, including nothing for the deletes. Only pg::Error is
// translated; other exceptions pass through unchanged.
template <class F>
auto database_errors(F&& f) {
  try {
    return f();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

ZARVO_JSON_ENUM_IMPL(VerificationAction)

void apply_file_action(pg::Pool& pool, const platform::Uuid& user_id, std::string_view canonical_path,
                       VerificationAction action) {
  if (action != VerificationAction::Clear) return;
  pool.exec("DELETE FROM file_verifications WHERE user_id = $1 AND canonical_path = $2",
            {pg::uuid(user_id), pg::text(canonical_path)});
}

void apply_row_action(pg::Transaction& tx, const platform::Uuid& user_id, const platform::Uuid& row_id,
                      VerificationAction action) {
  // The delete runs on the caller's transaction, so the mark comes back if that transaction rolls
  // back.
  if (action != VerificationAction::Clear) return;
  tx.exec("DELETE FROM entity_row_verifications WHERE row_id = $1 AND user_id = $2",
          {pg::uuid(row_id), pg::uuid(user_id)});
}

std::optional<platform::Timestamp> get_file_verified_at(pg::Pool& pool, const platform::Uuid& user_id,
                                                        std::string_view canonical_path) {
  auto row =
      pool.exec("SELECT verified_at FROM file_verifications WHERE user_id = $1 AND canonical_path = $2",
                {pg::uuid(user_id), pg::text(canonical_path)})
          .maybe_one();
  if (!row) return std::nullopt;
  return row->get<platform::Timestamp>(0);
}

platform::Timestamp mark_file_verified(pg::Pool& pool, const platform::Uuid& user_id,
                                       std::string_view canonical_path) {
  // The insert leaves verified_at to the table, and the conflict branch sets it to now(). Using DO
  // UPDATE instead of DO NOTHING makes RETURNING give a row for a repeated mark too, which one()
  // needs.
  return database_errors([&] {
    return pool
        .exec(
            "INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, $2) "
            "ON CONFLICT (user_id, canonical_path) DO UPDATE SET verified_at = now() RETURNING verified_at",
            {pg::uuid(user_id), pg::text(canonical_path)})
        .one()
        .get<platform::Timestamp>(0);
  });
}

void clear_file_verification(pg::Pool& pool, const platform::Uuid& user_id, std::string_view canonical_path) {
  database_errors([&] {
    pool.exec("DELETE FROM file_verifications WHERE user_id = $1 AND canonical_path = $2",
              {pg::uuid(user_id), pg::text(canonical_path)});
  });
}

std::vector<std::string> list_verified_under(pg::Pool& pool, const platform::Uuid& user_id,
                                             std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // Exactly one slash ends the prefix, so "/a/b//" becomes "/a/b/", which matches "/a/b/c" but
  // neither "/a/bc" nor "/a/b" itself. Both "" and "/" become "/", which matches every path
  // starting with a slash.
  const std::string prefix = std::string(dir) + "/";
  return database_errors([&] {
    std::vector<std::string> out;
    // The query has no ORDER BY, so callers can't rely on the order of the paths.
    for (const auto& row : pool.exec("SELECT canonical_path FROM file_verifications WHERE user_id = $1 "
                                     "AND left(canonical_path, length($2)) = $2",
                                     {pg::uuid(user_id), pg::text(prefix)}))
      out.push_back(row.get<std::string>(0));
    return out;
  });
}

platform::Timestamp mark_row_verified(pg::Pool& pool, const platform::Uuid& row_id,
                                      const platform::Uuid& user_id) {
  // The owner check reads the row wherever its type keeps it (the shared table or a native one);
  // another user's row and a missing one answer "not found".
  (void)entity_row_service::get_entity_row(pool, user_id, row_id);
  // The conflict key is row_id alone and the update leaves user_id as it was, so the owner check
  // above must come first: it stops another user from refreshing the mark.
  return database_errors([&] {
    return pool
        .exec(
            "INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2) "
            "ON CONFLICT (row_id) DO UPDATE SET verified_at = now() RETURNING verified_at",
            {pg::uuid(row_id), pg::uuid(user_id)})
        .one()
        .get<platform::Timestamp>(0);
  });
}

void clear_row_verification(pg::Pool& pool, const platform::Uuid& row_id, const platform::Uuid& user_id) {
  database_errors([&] {
    pool.exec("DELETE FROM entity_row_verifications WHERE row_id = $1 AND user_id = $2",
              {pg::uuid(row_id), pg::uuid(user_id)});
  });
}

std::optional<platform::Timestamp> get_row_verified_at(pg::Pool& pool, const platform::Uuid& row_id,
                                                       const platform::Uuid& user_id) {
  // The return type is spelled out because nullopt and a Timestamp would deduce to different
  // types.
  return database_errors([&]() -> std::optional<platform::Timestamp> {
    auto row =
        pool.exec("SELECT verified_at FROM entity_row_verifications WHERE row_id = $1 AND user_id = $2",
                  {pg::uuid(row_id), pg::uuid(user_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    return row->get<platform::Timestamp>(0);
  });
}

}  // namespace zarvo_backend::services::verification_service
