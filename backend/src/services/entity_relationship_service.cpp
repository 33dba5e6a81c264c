/*
 * Reads and writes the custom_entity_relationships table and turns the pg errors it catches into
 * AppError. The reads and the returning insert share one column list, so the rows they give back
 * fit the same mapper. The sync half starts from a type's field definitions: it keeps the
 * reference fields, derives the relationship each one stands for, looks for a stored row of the
 * same name, and updates, inserts or deletes accordingly. One template does this for both a pool
 * and a transaction, and it works from a single snapshot of the stored rows.
 */
#include "services/entity_relationship_service.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "services/owned_rows.hpp"

namespace zarvo_backend::services::entity_relationship_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Every read selects these columns, in this order.
constexpr std::string_view kColumns =
    "relationship_id, user_id, source_entity_type_id, target_entity_type_id, relationship_type, name, "
    "foreign_key_field, parent_side, created_at";

// Nothing is put between the pieces, so `before` must end with a space and a non-empty `after`
// must begin with one. The default empty `after` suits a statement that ends in RETURNING.
std::string with_columns(std::string_view before, std::string_view after = {}) {
  std::string sql(before);
  sql += kColumns;
  sql += after;
  return sql;
}

// Keeps the order of the result, so a query's ORDER BY carries through to the caller; no rows give
// an empty vector.
std::vector<CustomEntityRelationship> read_all(const pg::Result& result) {
  std::vector<CustomEntityRelationship> out;
  out.reserve(static_cast<std::size_t>(result.size()));
  for (auto row : result) out.push_back(CustomEntityRelationship::from_row(row));
  return out;
}

// The values of the relationship a reference field stands for.
struct Derived {
  Uuid target;
  std::string relationship_type;
  std::optional<std::string> foreign_key_field;
  std::optional<std::string> parent_side;
};

// The field must have `reference_entity_type_id` set, since it is dereferenced without a check;
// sync_on passes only such fields.
Derived derive(const FieldDefinition& field) {
  Derived d{*field.reference_entity_type_id, field.reference_cardinality.value_or("many_to_many"),
            field.reference_target_field, field.reference_parent_side};
  // A stated parent side is kept. Without one, "one_to_many" and "one_to_one" get "target", while
  // a field with no cardinality becomes "many_to_many" and its parent side stays empty.
  if (!d.parent_side && (d.relationship_type == "one_to_many" || d.relationship_type == "one_to_one"))
    d.parent_side = "target";
  return d;
}

// Name, source and user are left out because the caller's query and name lookup have already fixed
// them. Two empty optionals are equal, but an empty one differs from a set one and so leads to an
// update.
bool matches(const CustomEntityRelationship& r, const Derived& d) {
  return r.target_entity_type_id == d.target && r.relationship_type == d.relationship_type &&
         r.foreign_key_field == d.foreign_key_field && r.parent_side == d.parent_side;
}

}  // namespace

std::vector<CustomEntityRelationship> list_relationships(pg::Pool& pool, const Uuid& user_id) {
  try {
    return read_all(pool.exec(
        with_columns("SELECT ",
                     " FROM custom_entity_relationships WHERE user_id = $1 ORDER BY created_at DESC"),
        {pg::uuid(user_id)}));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// A relationship from the type to itself meets both sides of the OR but is still one row, so it is
// listed once.
std::vector<CustomEntityRelationship> list_relationships_for_entity_type(pg::Pool& pool, const Uuid& user_id,
                                                                         const Uuid& entity_type_id) {
  try {
    return read_all(pool.exec(with_columns("SELECT ",
                                           " FROM custom_entity_relationships WHERE user_id = $1 AND "
                                           "(source_entity_type_id = $2 OR target_entity_type_id = $2) "
                                           "ORDER BY created_at DESC"),
                              {pg::uuid(user_id), pg::uuid(entity_type_id)}));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Stores the parent side as requested, without the "target" default that derive fills in for
// reference fields.
CustomEntityRelationship create_relationship(pg::Pool& pool, const Uuid& user_id,
                                             const CreateRelationshipRequest& request) {
  if (!models::orchestration::is_relationship_type(request.relationship_type))
    throw AppError::bad_request(std::string(models::orchestration::kInvalidRelationshipTypeMessage));
  try {
    // RETURNING hands back the stored row, including relationship_id and created_at, which the
    // insert does not supply.
    return CustomEntityRelationship::from_row(
        pool.exec(
                with_columns("INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, "
                             "target_entity_type_id, relationship_type, name, foreign_key_field, "
                             "parent_side) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "),
                {pg::uuid(user_id), pg::uuid(request.source_entity_type_id),
                 pg::uuid(request.target_entity_type_id), pg::text(request.relationship_type),
                 pg::text(request.name), pg::text(request.foreign_key_field), pg::text(request.parent_side)})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The user id in the WHERE clause makes another user's relationship look the same as a missing
// one.
void delete_relationship(pg::Pool& pool, const Uuid& relationship_id, const Uuid& user_id) {
  owned_rows::remove(pool,
                     "DELETE FROM custom_entity_relationships WHERE relationship_id = $1 AND user_id = $2",
                     relationship_id, user_id);
}

namespace {

template <class Db>
void sync_on(Db& db, const Uuid& user_id, const Uuid& entity_type_id,
             const std::vector<FieldDefinition>& fields) {
  // Holds pointers into `fields`, which stay valid because the caller's vector is not changed
  // during the call. With no reference fields this stays empty, and the last loop then deletes
  // every relationship that has this type as source.
  std::vector<const FieldDefinition*> references;
  for (const auto& field : fields)
    if (field.reference_entity_type_id) references.push_back(&field);

  try {
    // Loaded once; matching below is by name against this list as it was read.
    const auto existing = read_all(db.exec(
        with_columns("SELECT ",
                     " FROM custom_entity_relationships WHERE user_id = $1 AND source_entity_type_id = $2"),
        {pg::uuid(user_id), pg::uuid(entity_type_id)}));

    for (const auto* field : references) {
      const Derived d = derive(*field);
      const CustomEntityRelationship* found = nullptr;
      for (const auto& r : existing)
        if (r.name == field->name) {
          found = &r;
          break;
        }
      // Skipping equal rows means that a sync with nothing to change runs only the SELECT.
      if (found && matches(*found, d)) continue;
      if (found) {
        // Updating in place keeps the relationship_id, so row links that hang on it survive a
        // change of target or cardinality. The id alone is enough here because it came from the
        // SELECT scoped by user.
        db.exec(
            "UPDATE custom_entity_relationships SET target_entity_type_id = $1, relationship_type = $2, "
            "foreign_key_field = $3, parent_side = $4 WHERE relationship_id = $5",
            {pg::uuid(d.target), pg::text(d.relationship_type), pg::text(d.foreign_key_field),
             pg::text(d.parent_side), pg::uuid(found->relationship_id)});
      } else {
        db.exec(
            "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, target_entity_type_id, "
            "relationship_type, name, foreign_key_field, parent_side) VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {pg::uuid(user_id), pg::uuid(entity_type_id), pg::uuid(d.target), pg::text(d.relationship_type),
             pg::text(field->name), pg::text(d.foreign_key_field), pg::text(d.parent_side)});
      }
    }

    // Walks the snapshot, so rows inserted above are not considered. Renaming a field from "owner"
    // to "manager" therefore inserts "manager" and then deletes "owner" with its row links. A
    // field that still exists but is no longer a reference loses its relationship too.
    for (const auto& r : existing) {
      bool current = false;
      for (const auto* field : references)
        if (field->name == r.name) {
          current = true;
          break;
        }
      if (!current)
        db.exec("DELETE FROM custom_entity_relationships WHERE relationship_id = $1",
                {pg::uuid(r.relationship_id)});
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

void sync_relationships_from_fields(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields) {
  sync_on(pool, user_id, entity_type_id, fields);
}

// The caller commits. After an AppError from here PostgreSQL refuses further statements in the
// transaction until it is rolled back, whole or to a savepoint.
void sync_relationships_from_fields(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields) {
  sync_on(tx, user_id, entity_type_id, fields);
}

}  // namespace zarvo_backend::services::entity_relationship_service
