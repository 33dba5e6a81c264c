#pragma once
// Relationships between a user's entity types: listing them (all, or those touching one type),
// creating and deleting one, and keeping a type's relationships in line with its reference fields;
// and the links between rows under a relationship. Every statement runs on its own pooled
// connection and commits by itself; every one is scoped by the caller's user id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "models/entities/orchestration_relationships.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_relationship_service {

using models::orchestration::CreateRelationshipRequest;
using models::orchestration::CustomEntityRelationship;
using models::orchestration::CustomEntityRow;
using models::orchestration::CustomEntityRowLink;
using models::orchestration::FieldDefinition;
using models::orchestration::RelationshipLinkCount;
using models::orchestration::RowLinkCount;
using models::orchestration::RowLinkPair;

// Every relationship of the caller, newest first. Throws AppError (database).
std::vector<CustomEntityRelationship> list_relationships(platform::pg::Pool& pool,
                                                         const platform::Uuid& user_id);

// The caller's relationships whose source or target is the type, newest first; the type itself is
// not looked up. Throws AppError (database).
std::vector<CustomEntityRelationship> list_relationships_for_entity_type(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& entity_type_id);

// Stores a relationship as the request gives it, once the kind is one of the three and both types
// are the caller's. Throws AppError: bad request "relationship_type must be 'one_to_one',
// 'one_to_many', or 'many_to_many'" (nothing run); not found "not found" when the source or the
// target is not a type of the caller (nothing stored); database when a statement fails.
CustomEntityRelationship create_relationship(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const CreateRelationshipRequest& request);

// The same checks and insert inside the caller's transaction. Throws the same AppErrors; after
// one, the caller rolls the transaction back.
CustomEntityRelationship create_relationship(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                             const CreateRelationshipRequest& request);

// Deletes the caller's relationship and, through the cascade, its row links. Throws AppError:
// not found "not found" when no row was deleted, database when the statement fails.
void delete_relationship(platform::pg::Pool& pool, const platform::Uuid& relationship_id,
                         const platform::Uuid& user_id);

// Makes the relationships whose source is the type match its reference fields by name: one per
// field whose `reference_entity_type_id` names a type of the caller, updated in place when its
// values differ, inserted (marked as made by a field) when missing; relationships a field made
// whose field is gone are deleted. A relationship created on its own is never deleted here: when
// a reference field has its name it is updated to the field's values, and it stays when the
// field goes. A reference to a type that is not the caller's is skipped with a warning, so no
// relationship points at another user's type. Throws AppError (database) at the first failing
// statement; the statements run before it stay.
void sync_relationships_from_fields(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields);

// The same sync inside the caller's transaction.
void sync_relationships_from_fields(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields);

// Every relationship of the caller with its number of stored links (0 for none), in no defined
// order. Throws AppError (database).
std::vector<RelationshipLinkCount> relationship_link_counts(platform::pg::Pool& pool,
                                                            const platform::Uuid& user_id);

// The caller's relationship. Throws AppError: not found "not found" for one that is not the
// caller's; database.
CustomEntityRelationship get_relationship(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& relationship_id);

// ---- Row links ---------------------------------------------------------------------------------

// Links the two rows under the caller's relationship, or answers the existing link of the same
// triple (same id and creation time). The rows are not looked up. Throws AppError: not found "not
// found" for a relationship that is not the caller's; database.
CustomEntityRowLink link_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const platform::Uuid& relationship_id, const platform::Uuid& source_row_id,
                              const platform::Uuid& target_row_id);

// Removes the link of the triple, if there is one. Throws AppError: not found "not found" for a
// relationship that is not the caller's; database.
void unlink_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                 const platform::Uuid& relationship_id, const platform::Uuid& source_row_id,
                 const platform::Uuid& target_row_id);

// The caller's rows that the source row links to under the relationship, newest first: rows of the
// shared table and rows of the relationship's target type's native table. Links to rows that do
// not exist (any more) are left out. Throws AppError: not found "not found" for a relationship
// that is not the caller's; database; internal "Native SELECT failed on <table>: …".
std::vector<CustomEntityRow> list_linked_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& relationship_id,
                                              const platform::Uuid& source_row_id);

// Per row of the caller's type (shared or native) and relationship, the number of link ends the
// row is: a link between two rows of the type counts for both, a self-link twice. Rows without
// links do not occur; a type that is not the caller's gives an empty list. Throws AppError
// (database).
std::vector<RowLinkCount> row_link_counts_for_entity_type(platform::pg::Pool& pool,
                                                          const platform::Uuid& user_id,
                                                          const platform::Uuid& entity_type_id);

// Each link end that is a row of the caller's type, with the row at the other end, ordered by row
// id and relationship name; a type that is not the caller's gives an empty list. Throws AppError
// (database).
std::vector<RowLinkPair> row_link_pairs_for_entity_type(platform::pg::Pool& pool,
                                                        const platform::Uuid& user_id,
                                                        const platform::Uuid& entity_type_id);

// The strings of a reference value: a non-empty string itself; of an array its string elements in
// order (empty ones included); nothing for anything else.
std::vector<std::string> reference_strings(const boost::json::value* value);

// The target row ids a reference value names: without a target field every string that is a
// UUID; with one, a UUID string as it is and any other the id of the first row of the caller's
// target type (native or shared) whose target field holds that text. Lookups that fail or find
// nothing drop the string.
std::vector<platform::Uuid> extract_ref_ids(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const boost::json::value* value,
                                            const platform::Uuid& target_entity_type_id,
                                            const std::optional<std::string>& target_field);

// Links every row of the caller's types to the rows its reference fields name, under the
// relationship of the field's name whose source is the type; an existing link is kept. Returns
// how many links were inserted. A type whose field list does not read, or whose native table does
// not read, is skipped. Throws AppError (database) when the types, the relationships, shared rows
// or an insert fail; links inserted before stay.
std::uint64_t backfill_links_from_row_data(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::entity_relationship_service
