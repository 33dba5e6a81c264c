#pragma once
// Advisory edit locks on entity types, shared by every user of a database: at most one lock per
// type, lapsing 30 minutes after it was taken or last refreshed. Nothing else reads the locks;
// expired ones are purged by the status and take operations.

#include <optional>

#include <boost/describe/class.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_lock_service {

using platform::Uuid;

struct EntityLockResponse {
  Uuid lock_id;
  Uuid entity_type_id;
  Uuid user_id;
  platform::json::Timestamp locked_until{};
};
BOOST_DESCRIBE_STRUCT(EntityLockResponse, (), (lock_id, entity_type_id, user_id, locked_until))
ZARVO_JSON_RECORD(EntityLockResponse)

struct EntityLockStatus {
  bool locked = false;
  std::optional<EntityLockResponse> lock;
};
BOOST_DESCRIBE_STRUCT(EntityLockStatus, (), (locked, lock))
ZARVO_JSON_RECORD(EntityLockStatus)

inline constexpr const char* kLockedByOtherText = "Entity type is locked by another user";

// The current lock of the type, after purging every expired lock. Throws AppError (database).
EntityLockStatus get_lock(platform::pg::Pool& pool, const Uuid& entity_type_id);

struct Acquired {
  EntityLockResponse lock;
  bool created = false;  // a new lock, not a refresh of the caller's own
};

// Takes the type's lock for the caller, or refreshes the caller's current lock, for 30 minutes.
// Takes that race each other are settled by the unique type id: one inserts, the others see its
// lock. Throws AppError: conflict "Entity type is locked by another user" when another user holds
// a current lock (nothing written); database on a failed statement.
Acquired acquire_lock(platform::pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id);

// Removes the type's lock when the caller holds it, or any holder's when `is_admin`, expired or
// not. Throws AppError: not found "not found" when nothing was removed; database.
void release_lock(platform::pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id, bool is_admin);

}  // namespace zarvo_backend::services::entity_lock_service
