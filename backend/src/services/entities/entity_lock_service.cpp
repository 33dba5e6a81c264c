/*
 * Gives one user at a time a timed lock on an entity type, held as a row in entity_locks. Taking a
 * lock tries an insert, then a refresh of the caller's own row, then a look at the row in the way,
 * and repeats if that row has lapsed or gone. Reading and taking purge expired rows first, yet
 * their statements still test locked_until, so a failed purge does not make an old lock count as
 * current.
 */
#include "services/entities/entity_lock_service.hpp"

#include <chrono>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::entity_lock_service {

ZARVO_JSON_RECORD_IMPL(EntityLockResponse)
ZARVO_JSON_RECORD_IMPL(EntityLockStatus)

namespace pg = platform::pg;
using error::AppError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::entity_lock_service";
// A refresh starts the full length again and does not add to the rest: taken at 10:00 and
// refreshed at 10:20, a lock ends at 10:50.
constexpr auto kLockLength = std::chrono::minutes(30);
// Each round either answers or saw the row change under it (released, or lapsed unpurged);
// a few rounds settle any interleaving of a handful of takes.
constexpr int kTakeRounds = 5;

// The values are given by position and the first three share the type Uuid, so a swapped pair
// would still compile.
EntityLockResponse lock_from_row(const pg::Row& row) {
  return {row.get<Uuid>("lock_id"), row.get<Uuid>("entity_type_id"), row.get<Uuid>("user_id"),
          row.get<pg::Timestamp>("locked_until")};
}

// Expired locks of every type; a failure is only logged, the request goes on.
void purge_expired(pg::Pool& pool) {
  // The purge is housekeeping, so its error must not reach the caller.
  try {
    pool.exec("DELETE FROM entity_locks WHERE locked_until < now()");
  } catch (const pg::Error& e) {
    platform::log::warn(kTarget, "purge of expired entity locks failed: {}", e.what());
  }
}

// The cast brings the system clock's value to the precision of pg::Timestamp.
pg::Timestamp new_expiry() {
  return std::chrono::time_point_cast<pg::Timestamp::duration>(std::chrono::system_clock::now() +
                                                               kLockLength);
}

}  // namespace

EntityLockStatus get_lock(pg::Pool& pool, const Uuid& entity_type_id) {
  purge_expired(pool);
  try {
    // The expiry test is needed even after the purge, which may have failed or run just before the
    // lock lapsed.
    const auto row = pool.exec(
                             "SELECT lock_id, entity_type_id, user_id, locked_until FROM entity_locks WHERE "
                             "entity_type_id = $1 AND locked_until > now()",
                             {pg::uuid(entity_type_id)})
                         .maybe_one();
    if (!row) return {};
    return {true, lock_from_row(*row)};
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Acquired acquire_lock(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id) {
  purge_expired(pool);
  try {
    // The statements of a round are separate, so other requests can change the row between them.
    // With a lapsed row left over, round 0 inserts nothing, refreshes nothing, reads current as
    // false and deletes the row; round 1 then inserts.
    for (int round = 0; round < kTakeRounds; ++round) {
      const auto expiry = new_expiry();
      // The conflict target needs a unique index on entity_type_id, which lets only one of several
      // simultaneous inserts win. The losers get no row instead of an error and go on to the
      // refresh. The flag in the result tells a new lock (true) from a refreshed one (false).
      if (auto row =
              pool.exec("INSERT INTO entity_locks (entity_type_id, user_id, locked_until) VALUES ($1, $2, "
                        "$3) ON CONFLICT (entity_type_id) DO NOTHING RETURNING lock_id, entity_type_id, "
                        "user_id, locked_until",
                        {pg::uuid(entity_type_id), pg::uuid(user_id), pg::timestamptz(expiry)})
                  .maybe_one())
        return {lock_from_row(*row), true};
      // A row stands: the caller's current lock is refreshed in place.
      if (auto row =
              pool.exec("UPDATE entity_locks SET locked_until = $1 WHERE entity_type_id = $2 AND user_id = "
                        "$3 AND locked_until > now() RETURNING lock_id, entity_type_id, user_id, "
                        "locked_until",
                        {pg::timestamptz(expiry), pg::uuid(entity_type_id), pg::uuid(user_id)})
                  .maybe_one())
        return {lock_from_row(*row), false};
      // Three outcomes follow: a current row ends the call with a conflict, a lapsed row is
      // deleted, and no row at all leads straight to the next round.
      const auto holder = pool.exec(
                                  "SELECT locked_until > now() AS current FROM entity_locks WHERE "
                                  "entity_type_id = $1",
                                  {pg::uuid(entity_type_id)})
                              .maybe_one();
      if (holder && holder->get<bool>("current")) throw AppError::conflict(kLockedByOtherText);
      // Lapsed since the purge, or released meanwhile: clear a lapsed row and take again.
      if (holder)
        pool.exec("DELETE FROM entity_locks WHERE entity_type_id = $1 AND locked_until <= now()",
                  {pg::uuid(entity_type_id)});
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Reached when the row kept changing through every round; the caller gets the same conflict as
  // for a held lock.
  throw AppError::conflict(kLockedByOtherText);
}

void release_lock(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id, bool is_admin) {
  std::int64_t deleted = 0;
  try {
    // With is_admin true the last condition holds for any owner, so the lock goes whoever took it.
    // Expiry is not tested, so a lapsed row that is still stored counts as released too.
    deleted = pool.exec("DELETE FROM entity_locks WHERE entity_type_id = $1 AND (user_id = $2 OR $3)",
                        {pg::uuid(entity_type_id), pg::uuid(user_id), pg::boolean(is_admin)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Zero rows means either no lock or, for a caller who is not an admin, one held by another user;
  // both get the same answer.
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::entity_lock_service
