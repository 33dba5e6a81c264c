#pragma once
// What a row read needs of entity types, kept in the process: a type's table and decoded
// field list, and the type each row was last read from. An entry is never trusted alone: the
// statement that reads through it also checks that the type's stored row is still the one the
// entry was made from (its version, PostgreSQL's xmin, changes with every update by any
// connection), so a type changed, renamed or dropped elsewhere is seen by the very next read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_type_cache {

struct CachedType {
  platform::Uuid entity_type_id;
  platform::Uuid user_id;
  std::optional<std::string> table_name;  // quoted as stored; none: rows in custom_entity_rows
  std::vector<models::orchestration::FieldDefinition> fields;
  std::string version;  // the xmin of the custom_entity_types row it was read from
};

// The cached type of the database behind `pool`, or null.
std::shared_ptr<const CachedType> find(const platform::pg::Pool& pool, const platform::Uuid& entity_type_id);
// The cached type `row_id` was last read from, or null.
std::shared_ptr<const CachedType> of_row(const platform::pg::Pool& pool, const platform::Uuid& row_id);

// Reads the user's type with its version in one statement and keeps it. Null when the user
// has no such type. Throws platform::pg::Error.
std::shared_ptr<const CachedType> load(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                                       const platform::Uuid& user_id);
// Notes that `row_id` belongs to the type.
void remember_row(const platform::pg::Pool& pool, const platform::Uuid& row_id,
                  const platform::Uuid& entity_type_id);
// Drops a type whose entry turned out outdated.
void forget(const platform::pg::Pool& pool, const platform::Uuid& entity_type_id);
// Drops every entry of the database at `database_url` (its content was replaced whole).
void forget_database(const std::string& database_url);

// The SQL condition that the type is still the cached one, for a statement whose parameters
// $<type>, $<user> and $<version> bind its id (uuid), the user's id (uuid) and its version (text).
std::string still_current(int type_param, int user_param, int version_param);

}  // namespace zarvo_backend::services::entity_type_cache
