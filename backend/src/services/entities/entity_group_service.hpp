#pragma once
// Entity groups: named folders for a user's entity types. Listing, creating, reading, changing and
// deleting a group; each is one statement on its own pooled connection, scoped by the caller's user id.
// Deleting a group leaves its entity types in place, ungrouped (the database clears their
// `group_id`).

#include <vector>

#include "models/entities/orchestration_views.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_group_service {

using models::orchestration::CreateEntityGroupRequest;
using models::orchestration::EntityGroup;
using models::orchestration::UpdateEntityGroupRequest;

// All the caller's groups, ordered by name. Throws AppError (database).
std::vector<EntityGroup> list_groups(platform::pg::Pool& pool, const platform::Uuid& user_id);
// The same list inside the caller's transaction.
std::vector<EntityGroup> list_groups(platform::pg::Transaction& tx, const platform::Uuid& user_id);

// Stores a group as the request gives it (absent optional members as NULL). Throws AppError
// (database; an unknown blueprint id fails its foreign key).
EntityGroup create_group(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const CreateEntityGroupRequest& request);

// The same insert inside the caller's transaction. Throws AppError (database); after one, the
// caller rolls the transaction back.
EntityGroup create_group(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                         const CreateEntityGroupRequest& request);

// The caller's group with that id. Throws AppError: not found "not found" for a missing group or
// another user's, database when the statement fails.
EntityGroup get_group(platform::pg::Pool& pool, const platform::Uuid& group_id,
                      const platform::Uuid& user_id);

// Sets the name, description and icon the request carries (a none member keeps the stored value)
// and updated_at, in one statement. Throws AppError: not found "not found" for a missing group or
// another user's, database when the statement fails.
EntityGroup update_group(platform::pg::Pool& pool, const platform::Uuid& group_id,
                         const platform::Uuid& user_id, const UpdateEntityGroupRequest& request);

// Deletes the caller's group, for the group's DELETE handler. Throws AppError: not found "not
// found" when no row was deleted, database when the statement fails.
void delete_group(platform::pg::Pool& pool, const platform::Uuid& group_id, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::entity_group_service
