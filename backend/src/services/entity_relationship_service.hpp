#pragma once
// Relationships between a user's entity types: listing them (all, or those touching one type),
// creating and deleting one, and keeping a type's relationships in line with its reference fields.
// Every statement runs on its own pooled connection and commits by itself; every one is scoped by
// the caller's user id.

#include <vector>

#include "models/orchestration_fields.hpp"
#include "models/orchestration_relationships.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_relationship_service {

using models::orchestration::CreateRelationshipRequest;
using models::orchestration::CustomEntityRelationship;
using models::orchestration::FieldDefinition;

// Every relationship of the caller, newest first. Throws AppError (database).
std::vector<CustomEntityRelationship> list_relationships(platform::pg::Pool& pool,
                                                         const platform::Uuid& user_id);

// The caller's relationships whose source or target is the type, newest first; the type itself is
// not looked up. Throws AppError (database).
std::vector<CustomEntityRelationship> list_relationships_for_entity_type(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& entity_type_id);

// Stores a relationship as the request gives it. Throws AppError: bad request when the
// relationship type is not one of the three (nothing run), database when the insert fails (an
// unknown type id included).
CustomEntityRelationship create_relationship(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const CreateRelationshipRequest& request);

// Deletes the caller's relationship and, through the cascade, its row links. Throws AppError:
// not found "not found" when no row was deleted, database when the statement fails.
void delete_relationship(platform::pg::Pool& pool, const platform::Uuid& relationship_id,
                         const platform::Uuid& user_id);

// Makes the relationships whose source is the type match its reference fields by name: one per
// field whose `reference_entity_type_id` is set, updated in place when its values differ,
// inserted when missing; relationships of the type named after no reference field are deleted.
// Throws AppError (database) at the first failing statement; the statements run before it stay.
void sync_relationships_from_fields(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields);

// The same sync inside the caller's transaction.
void sync_relationships_from_fields(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields);

}  // namespace zarvo_backend::services::entity_relationship_service
