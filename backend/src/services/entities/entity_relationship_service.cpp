/*
 * Stores and reads a user's relationships between entity types and the links between individual
 * rows under them. Relationships arrive by request or are derived from a type's reference fields
 * by the sync, which compares fields and stored relationships by name. The link functions first
 * resolve the relationship for the caller and only then touch the link table, whose statements
 * carry no user id of their own. Rows may sit in a shared table or in a type's native table, so
 * row reads combine both sources. The backfill ties the halves together: it reads reference values
 * out of stored rows and inserts links under the matching relationships.
 */
#include "services/entities/entity_relationship_service.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/owned_rows.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::entity_relationship_service {

namespace pg = platform::pg;
using error::AppError;
using models::orchestration::CustomEntityType;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::entity_relationship_service";

// The columns of a shared row, read as CustomEntityRow::from_row expects them.
constexpr std::string_view kRowColumns =
    "r.row_id, r.entity_type_id, r.user_id, r.data, r.source, r.created_at, r.updated_at, r.field_metadata, "
    "r.document";

// Every read selects these columns, in this order.
constexpr std::string_view kColumns =
    "relationship_id, user_id, source_entity_type_id, target_entity_type_id, relationship_type, name, "
    "foreign_key_field, parent_side, created_at";

// Puts the shared column list between two pieces of SQL, so reads and the insert's RETURNING hand
// from_row the same columns. With "SELECT " and " FROM t" it gives "SELECT relationship_id, …,
// created_at FROM t"; an insert passes only the first piece and ends with the columns. The pieces
// must bring their own spaces.
std::string with_columns(std::string_view before, std::string_view after = {}) {
  std::string sql(before);
  sql += kColumns;
  sql += after;
  return sql;
}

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

// The field must have a reference_entity_type_id, because it is dereferenced without a check;
// sync_on passes only fields that have one.
Derived derive(const FieldDefinition& field) {
  Derived d{*field.reference_entity_type_id, field.reference_cardinality.value_or("many_to_many"),
            field.reference_target_field, field.reference_parent_side};
  // A missing parent side is filled in for these two kinds only. A "one_to_many" field without one
  // gives "target", while a field without a cardinality becomes "many_to_many" and keeps an empty
  // side. The default is applied before the comparison in matches, so a relationship stored with
  // "target" counts as unchanged at the next sync.
  if (!d.parent_side && (d.relationship_type == "one_to_many" || d.relationship_type == "one_to_one"))
    d.parent_side = "target";
  return d;
}

// Compares just the four values a sync may rewrite. Name and source type are left out because the
// caller has already selected by them. Two empty optionals are equal, so an absent foreign key
// field on both sides is no difference.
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

// The type id is bound once and tested against both ends. A relationship from a type to itself
// satisfies both tests but is still one row, so it is listed once.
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

namespace {

// A template so that the pool and the transaction overloads share the same checks and insert.
template <class Db>
CustomEntityRelationship insert_relationship(Db& db, const Uuid& user_id,
                                             const CreateRelationshipRequest& request) {
  // Checked before any statement runs, so a bad kind costs no query and leaves a caller's
  // transaction usable.
  if (!models::orchestration::is_relationship_type(request.relationship_type))
    throw AppError::bad_request(std::string(models::orchestration::kInvalidRelationshipTypeMessage));
  // Both lookups are made for their exception alone: a type that is not the user's ends the call
  // here, before the insert. The foreign key cannot replace them, since it proves that a type
  // exists but not whose it is.
  entity_type_service::get_entity_type(db, request.source_entity_type_id, user_id);
  entity_type_service::get_entity_type(db, request.target_entity_type_id, user_id);
  try {
    return CustomEntityRelationship::from_row(
        db.exec(with_columns("INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, "
                             "target_entity_type_id, relationship_type, name, foreign_key_field, "
                             "parent_side) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING "),
                {pg::uuid(user_id), pg::uuid(request.source_entity_type_id),
                 pg::uuid(request.target_entity_type_id), pg::text(request.relationship_type),
                 pg::text(request.name), pg::text(request.foreign_key_field), pg::text(request.parent_side)})
            .one());
  } catch (const pg::Error& e) {
    // A type deleted after the checks above fails the insert's foreign key: it is not found.
    if (e.sqlstate() == "23503" && e.details().table == "custom_entity_relationships" &&
        e.details().constraint.find("entity_type_id") != std::string::npos)
      throw AppError::not_found("not found");
    // Other failures end up here, including a foreign key violation whose constraint name does not
    // contain entity_type_id.
    throw AppError::database(e);
  }
}

}  // namespace

CustomEntityRelationship create_relationship(pg::Pool& pool, const Uuid& user_id,
                                             const CreateRelationshipRequest& request) {
  return insert_relationship(pool, user_id, request);
}

CustomEntityRelationship create_relationship(pg::Transaction& tx, const Uuid& user_id,
                                             const CreateRelationshipRequest& request) {
  // The checks and the insert run on the transaction's own connection, so a type created earlier
  // in the same transaction is found although it is not committed yet.
  return insert_relationship(tx, user_id, request);
}

void delete_relationship(pg::Pool& pool, const Uuid& relationship_id, const Uuid& user_id) {
  // Ownership is part of the DELETE itself, which leaves no gap between checking the owner and
  // removing the row.
  owned_rows::remove(pool,
                     "DELETE FROM custom_entity_relationships WHERE relationship_id = $1 AND user_id = $2",
                     relationship_id, user_id);
}

namespace {

// Each write runs under a savepoint of its own, so a failing one leaves those before it standing.
void sync_on(pg::Transaction& db, const Uuid& user_id, const Uuid& entity_type_id,
             const std::vector<FieldDefinition>& fields) {
  // Gathers the referenced ids first, so that ownership is settled with one query for the whole
  // field list instead of one per field. Duplicates do no harm in ANY or in the set.
  std::vector<Uuid> targets;
  for (const auto& field : fields)
    if (field.reference_entity_type_id) targets.push_back(*field.reference_entity_type_id);

  try {
    // Two syncs of one type at once would both miss a relationship and both insert it: the type's
    // row is held until the sync commits.
    db.exec("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2 FOR NO KEY UPDATE",
            {pg::uuid(entity_type_id), pg::uuid(user_id)});
    // Only references to the caller's own types stand for relationships.
    std::set<Uuid> owned;
    // Without references the query is skipped, but the function goes on: the last loop still has
    // to delete the relationships of fields that were removed.
    if (!targets.empty())
      for (auto row : db.exec("SELECT entity_type_id FROM custom_entity_types WHERE user_id = $1 AND "
                              "entity_type_id = ANY($2)",
                              {pg::uuid(user_id), pg::uuid_array(targets)}))
        owned.insert(row.get<Uuid>(0));
    // Holds pointers into the caller's field list, in field order. Only fields that pass the
    // ownership test get in, and both the write loop and the delete loop work from this list.
    std::vector<const FieldDefinition*> references;
    for (const auto& field : fields) {
      if (!field.reference_entity_type_id) continue;
      if (owned.count(*field.reference_entity_type_id)) {
        references.push_back(&field);
        continue;
      }
      platform::log::warn(kTarget,
                          "reference field '{}' of entity type {} points at {}, which is not a type of the "
                          "user; no relationship kept for it",
                          field.name, entity_type_id.str(), field.reference_entity_type_id->str());
    }

    // Loaded once; matching below is by name against this list as it was read.
    struct Existing {
      // from_field is not part of the shared column list, so it is kept next to the relationship.
      // It decides both which entry a field prefers and which entries may be deleted.
      CustomEntityRelationship relationship;
      bool from_field = false;
    };
    std::vector<Existing> existing;
    for (auto row : db.exec(with_columns("SELECT ",
                                         ", from_field FROM custom_entity_relationships WHERE user_id = $1 "
                                         "AND source_entity_type_id = $2"),
                            {pg::uuid(user_id), pg::uuid(entity_type_id)}))
      existing.push_back({CustomEntityRelationship::from_row(row), row.get<bool>("from_field")});

    for (const auto* field : references) {
      // Each reference field ends in one of three ways: its relationship already has the derived
      // values and nothing is written, it exists with other values and is updated, or it is
      // missing and is inserted.
      const Derived d = derive(*field);
      // The field's own relationship first; else one of the same name created on its own, which
      // the field then takes over.
      const CustomEntityRelationship* found = nullptr;
      // Pass 0 accepts only entries made by a field, pass 1 accepts any entry of that name. If the
      // list holds a separately created "author" followed by a field-made "author", pass 0 skips
      // the first and picks the second; without the second, pass 1 picks the first. The result
      // points into `existing`, so that list must not grow inside this loop.
      for (int pass = 0; pass < 2 && !found; ++pass)
        for (const auto& e : existing)
          if (e.relationship.name == field->name && (pass == 1 || e.from_field)) {
            found = &e.relationship;
            break;
          }
      if (found && matches(*found, d)) continue;
      if (found) {
        // from_field is not among the updated columns. A relationship taken over by a field
        // therefore stays unmarked, and the delete loop below leaves it alone once the field is
        // gone. The id stays the same too, so existing row links remain attached.
        db.savepoint([&] {
          db.exec(
              "UPDATE custom_entity_relationships SET target_entity_type_id = $1, relationship_type = $2, "
              "foreign_key_field = $3, parent_side = $4 WHERE relationship_id = $5",
              {pg::uuid(d.target), pg::text(d.relationship_type), pg::text(d.foreign_key_field),
               pg::text(d.parent_side), pg::uuid(found->relationship_id)});
        });
      } else {
        // Only this insert sets from_field to true, which is what later allows a sync to delete
        // the relationship again.
        db.savepoint([&] {
          db.exec(
              "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, "
              "target_entity_type_id, relationship_type, name, foreign_key_field, parent_side, from_field) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, true)",
              {pg::uuid(user_id), pg::uuid(entity_type_id), pg::uuid(d.target), pg::text(d.relationship_type),
               pg::text(field->name), pg::text(d.foreign_key_field), pg::text(d.parent_side)});
        });
      }
    }

    // A relationship a reference field made goes with the field; one created on its own is never
    // removed here, nor are its row links.
    for (const auto& e : existing) {
      if (!e.from_field) continue;
      // Names are compared against the accepted references, not against all fields. Renaming a
      // reference field from "author" to "writer" thus inserts "writer" above and deletes "author"
      // here, along with the links stored under it. A field that no longer refers to a type of the
      // user counts as gone as well.
      bool current = false;
      for (const auto* field : references)
        if (field->name == e.relationship.name) {
          current = true;
          break;
        }
      if (!current)
        db.savepoint([&] {
          db.exec("DELETE FROM custom_entity_relationships WHERE relationship_id = $1",
                  {pg::uuid(e.relationship.relationship_id)});
        });
    }
  } catch (const pg::Error& e) {
    // Every database error leaves as an AppError, and the pool overload below depends on that: its
    // handler for a failed sync catches AppError only.
    throw AppError::database(e);
  }
}

}  // namespace

void sync_relationships_from_fields(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields) {
  // Optional so that a failure of begin can be translated on its own while the transaction
  // outlives that try block.
  std::optional<pg::Transaction> tx;
  try {
    tx.emplace(pool.begin());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    sync_on(*tx, user_id, entity_type_id, fields);
  } catch (const AppError&) {
    // The writes before the failing one stay.
    try {
      // Committing after a failure works because a failed write was rolled back to its savepoint,
      // which leaves the transaction usable. If the third write fails, the first two are kept. The
      // lock and the reads run outside savepoints, but they come before the first write, so when
      // one of them fails there is nothing to keep.
      tx->commit();
    } catch (const pg::Error&) {
      // The failure above is the one answered.
    }
    throw;
  }
  try {
    tx->commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void sync_relationships_from_fields(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                    const std::vector<FieldDefinition>& fields) {
  // Does not commit: the writes and the lock on the type's row last until the caller ends the
  // transaction.
  sync_on(tx, user_id, entity_type_id, fields);
}

std::vector<RelationshipLinkCount> relationship_link_counts(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<RelationshipLinkCount> out;
    // COUNT(l.link_id) skips the NULL that the LEFT JOIN yields for a relationship without links,
    // which gives 0; COUNT(*) would count that joined row and give 1.
    for (auto row : pool.exec("SELECT r.relationship_id, COUNT(l.link_id)::bigint AS link_count FROM "
                              "custom_entity_relationships r LEFT JOIN custom_entity_row_links l ON "
                              "l.relationship_id = r.relationship_id WHERE r.user_id = $1 GROUP BY "
                              "r.relationship_id",
                              {pg::uuid(user_id)}))
      out.push_back(RelationshipLinkCount::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// ---- Row links ---------------------------------------------------------------------------------

namespace {

// Loads a relationship by id and owner in one statement. The link functions also use it purely as
// a permission check and then ignore the result.
CustomEntityRelationship owned_relationship(pg::Pool& pool, const Uuid& relationship_id,
                                            const Uuid& user_id) {
  return CustomEntityRelationship::from_row(owned_rows::one(
      pool,
      with_columns("SELECT ",
                   " FROM custom_entity_relationships WHERE relationship_id = $1 AND user_id = $2"),
      relationship_id, user_id));
}

// The caller's type, or none for an id that names no type of the caller.
std::optional<CustomEntityType> owned_type(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id) {
  try {
    return entity_type_service::get_entity_type(pool, entity_type_id, user_id);
  } catch (const AppError& e) {
    // Only "not found" turns into an empty result. A database failure goes on to the caller, so it
    // cannot be mistaken for a type that does not exist.
    if (e.kind() == AppError::Kind::NotFound) return std::nullopt;
    throw;
  }
}

// The caller's row ids of the type ($1 the type, $2 the caller), from the shared table and from
// the type's native table.
std::string type_row_ids(const CustomEntityType& type) {
  // The text is embedded in larger queries, so whoever uses it must bind the type as $1 and the
  // user as $2. A table name cannot be a bound parameter, hence the quoted identifier. UNION drops
  // repeated ids.
  std::string sql = "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2";
  if (type.table_name)
    sql += " UNION SELECT row_id FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $2";
  return sql;
}

// Each link end that is a row of the type: the row, the row at the other end and the relationship.
std::string link_ends(const CustomEntityType& type) {
  // The first half reports links by their source row, the second by their target row with the two
  // ends swapped. A link from A to B, both of this type, gives (A, B) and (B, A). A link from A to
  // itself gives (A, A) twice, and UNION ALL is needed to keep both; UNION would merge them.
  const std::string rows = type_row_ids(type);
  return "SELECT l.source_row_id AS row_id, l.target_row_id AS linked_row_id, r.relationship_id, r.name AS "
         "relationship_name FROM custom_entity_row_links l JOIN custom_entity_relationships r ON "
         "r.relationship_id = l.relationship_id WHERE r.user_id = $2 AND l.source_row_id IN (" +
         rows +
         ") UNION ALL SELECT l.target_row_id, l.source_row_id, r.relationship_id, r.name FROM "
         "custom_entity_row_links l JOIN custom_entity_relationships r ON r.relationship_id = "
         "l.relationship_id "
         "WHERE r.user_id = $2 AND l.target_row_id IN (" +
         rows + ")";
}

}  // namespace

CustomEntityRowLink link_rows(pg::Pool& pool, const Uuid& user_id, const Uuid& relationship_id,
                              const Uuid& source_row_id, const Uuid& target_row_id) {
  // Must come before the insert: the link table statements below name no user, so this is where a
  // foreign relationship id is turned away.
  owned_relationship(pool, relationship_id, user_id);
  // Shared by both statements below, which number relationship, source and target as $1, $2 and $3
  // alike.
  const std::initializer_list<pg::Param> triple = {pg::uuid(relationship_id), pg::uuid(source_row_id),
                                                   pg::uuid(target_row_id)};
  // Both halves of the statement see the table as it was when the statement began. A link inserted
  // by the first half is therefore invisible to the select and is not returned twice. On a
  // conflict DO NOTHING returns no row, and the select supplies the link that was already there.
  try {
    // A new link comes from the insert, an existing one from the select.
    auto row =
        pool.exec(
                "WITH inserted AS (INSERT INTO custom_entity_row_links (relationship_id, source_row_id, "
                "target_row_id) VALUES ($1, $2, $3) ON CONFLICT (relationship_id, source_row_id, "
                "target_row_id) DO NOTHING RETURNING link_id, relationship_id, source_row_id, "
                "target_row_id, created_at) SELECT * FROM inserted UNION ALL SELECT link_id, "
                "relationship_id, source_row_id, target_row_id, created_at FROM custom_entity_row_links "
                "WHERE relationship_id = $1 AND source_row_id = $2 AND target_row_id = $3 LIMIT 1",
                triple)
            .maybe_one();
    // A link of the same triple that another request committed while this statement waited on it is
    // not in the statement's snapshot; a statement of its own sees it.
    if (!row)
      row = pool.exec(
                    "SELECT link_id, relationship_id, source_row_id, target_row_id, created_at FROM "
                    "custom_entity_row_links WHERE relationship_id = $1 AND source_row_id = $2 AND "
                    "target_row_id = $3",
                    triple)
                .maybe_one();
    // Removed again in between: the unlink was the later request.
    if (!row) throw AppError::not_found("not found");
    return CustomEntityRowLink::from_row(*row);
  } catch (const pg::Error& e) {
    // The relationship was deleted after the check above: the insert's only foreign key fails.
    if (e.sqlstate() == "23503") throw AppError::not_found("not found");
    throw AppError::database(e);
  }
}

void unlink_rows(pg::Pool& pool, const Uuid& user_id, const Uuid& relationship_id, const Uuid& source_row_id,
                 const Uuid& target_row_id) {
  owned_relationship(pool, relationship_id, user_id);
  try {
    // The number of deleted rows is not looked at, so removing a link that does not exist succeeds
    // and the call can be repeated.
    pool.exec(
        "DELETE FROM custom_entity_row_links WHERE relationship_id = $1 AND source_row_id = $2 AND "
        "target_row_id = $3",
        {pg::uuid(relationship_id), pg::uuid(source_row_id), pg::uuid(target_row_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

CustomEntityRelationship get_relationship(pg::Pool& pool, const Uuid& user_id, const Uuid& relationship_id) {
  return owned_relationship(pool, relationship_id, user_id);
}

std::vector<CustomEntityRow> list_linked_rows(pg::Pool& pool, const Uuid& user_id,
                                              const Uuid& relationship_id, const Uuid& source_row_id) {
  // Does double duty: it rejects a relationship of another user and supplies the target type that
  // decides whether a native table is read as well.
  const auto relationship = owned_relationship(pool, relationship_id, user_id);
  std::vector<CustomEntityRow> rows;
  try {
    // The inner join leaves out links whose target is not in the shared table. The filter on
    // r.user_id is needed in addition to the relationship check, because link_rows stores row ids
    // without looking up their owner.
    for (auto row :
         pool.exec("SELECT " + std::string(kRowColumns) +
                       " FROM custom_entity_rows r JOIN custom_entity_row_links l ON l.target_row_id = "
                       "r.row_id WHERE l.relationship_id = $1 AND l.source_row_id = $2 AND r.user_id = $3",
                   {pg::uuid(relationship_id), pg::uuid(source_row_id), pg::uuid(user_id)}))
      rows.push_back(CustomEntityRow::from_row(row));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  // Rows of a target type with its own table live there.
  if (const auto target = owned_type(pool, relationship.target_entity_type_id, user_id);
      target && target->table_name) {
    const auto fields = models::orchestration::field_definitions_or_empty(target->field_definitions);
    const auto table = pg::quote_ident(*target->table_name);
    // Declared outside the try so that only a failing query is reported as a native SELECT
    // failure; decoding happens after the block.
    pg::Result result;
    try {
      result = pool.exec(
          "SELECT * FROM " + table +
              " WHERE user_id = $3 AND row_id IN (SELECT target_row_id FROM custom_entity_row_links "
              "WHERE relationship_id = $1 AND source_row_id = $2)",
          {pg::uuid(relationship_id), pg::uuid(source_row_id), pg::uuid(user_id)});
    } catch (const pg::Error& e) {
      throw query_builder::native_failure("SELECT", *target->table_name, e);
    }
    // The decoder is built from the first row, so an empty result must not reach it. That one
    // decoder then serves all rows of the result.
    if (!result.empty()) {
      const query_builder::RowDecoder decoder(result[0], fields);
      for (auto row : result) rows.push_back(decoder.entity_row(row, target->entity_type_id));
    }
  }
  // Neither query sorts, and the rows come from two tables, so the order is made here. Rows with
  // equal creation times keep their place, with shared rows ahead of native ones.
  std::stable_sort(rows.begin(), rows.end(), [](const CustomEntityRow& a, const CustomEntityRow& b) {
    return a.created_at > b.created_at;
  });
  return rows;
}

std::vector<RowLinkCount> row_link_counts_for_entity_type(pg::Pool& pool, const Uuid& user_id,
                                                          const Uuid& entity_type_id) {
  const auto type = owned_type(pool, entity_type_id, user_id);
  // Ends before link_ends, which needs the type's record to know whether there is a native table
  // to include.
  if (!type) return {};
  try {
    std::vector<RowLinkCount> out;
    // Groups the ends from link_ends by row and relationship. If row A is the source of two links
    // and the target of a third under one relationship, its link_count is 3.
    for (auto row : pool.exec("SELECT combined.row_id, combined.relationship_id, combined.relationship_name, "
                              "COUNT(*)::bigint AS link_count FROM (" +
                                  link_ends(*type) +
                                  ") combined GROUP BY combined.row_id, combined.relationship_id, "
                                  "combined.relationship_name",
                              {pg::uuid(entity_type_id), pg::uuid(user_id)}))
      out.push_back(RowLinkCount::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::vector<RowLinkPair> row_link_pairs_for_entity_type(pg::Pool& pool, const Uuid& user_id,
                                                        const Uuid& entity_type_id) {
  const auto type = owned_type(pool, entity_type_id, user_id);
  if (!type) return {};
  try {
    std::vector<RowLinkPair> out;
    // Built on the same link_ends as the counts, so on unchanged data the pairs of a row under a
    // relationship are as many as its link_count. The two queries should keep sharing that helper.
    for (auto row :
         pool.exec("SELECT combined.row_id, combined.linked_row_id, combined.relationship_id, "
                   "combined.relationship_name FROM (" +
                       link_ends(*type) + ") combined ORDER BY combined.row_id, combined.relationship_name",
                   {pg::uuid(entity_type_id), pg::uuid(user_id)}))
      out.push_back(RowLinkPair::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::vector<std::string> reference_strings(const boost::json::value* value) {
  std::vector<std::string> out;
  // A null pointer stands for a field the row does not have; the backfill passes it in that case.
  if (!value) return out;
  if (const auto* text = value->if_string()) {
    if (!text->empty()) out.emplace_back(*text);
  } else if (const auto* list = value->if_array()) {
    // Elements that are not strings are passed over, without failing the whole list: ["a", 3, ""]
    // gives "a" and "". A lone "" gives nothing, because of the test above.
    for (const auto& element : *list)
      if (const auto* item = element.if_string()) out.emplace_back(*item);
  }
  return out;
}

std::vector<Uuid> extract_ref_ids(pg::Pool& pool, const Uuid& user_id, const boost::json::value* value,
                                  const Uuid& target_entity_type_id,
                                  const std::optional<std::string>& target_field) {
  std::vector<Uuid> ids;
  const auto strings = reference_strings(value);
  if (strings.empty()) return ids;
  // Without a target field there is nothing to search by, so this path runs no query, and text
  // that is not a UUID is dropped. Whether a row with such an id exists is not checked.
  if (!target_field) {
    for (const auto& text : strings)
      if (auto id = Uuid::parse(text)) ids.push_back(*id);
    return ids;
  }

  // Looked up once for the whole value. It stays empty when the target type has no native table,
  // is not the user's, or when the query fails; all three lead to the shared table below.
  std::optional<std::string> table;
  try {
    if (auto row =
            pool.exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2 "
                      "AND table_name IS NOT NULL",
                      {pg::uuid(target_entity_type_id), pg::uuid(user_id)})
                .maybe_one())
      table = row->get<std::string>(0);
  } catch (const pg::Error&) {
    // Looked for in the shared table instead.
  }
  for (const auto& text : strings) {
    // A UUID is taken as the row id itself before any search by field. With the texts U (a UUID),
    // "Paris" and "nowhere", and one row whose target field is "Paris", the result is U followed
    // by that row's id. Ids are not deduplicated.
    if (auto id = Uuid::parse(text)) {
      ids.push_back(*id);
      continue;
    }
    try {
      std::optional<pg::Row> found;
      if (table) {
        // The column name has to be part of the SQL text, so it is sanitized and quoted; the
        // searched text stays a bound parameter. The cast to text lets a column of another type be
        // compared with it. There is no ORDER BY, so with several matches it is not defined which
        // row is taken.
        found = pool.exec("SELECT row_id FROM " + pg::quote_ident(*table) + " WHERE user_id = $1 AND " +
                              pg::quote_ident(ddl_builder::sanitize_column_name(*target_field)) +
                              "::text = $2 LIMIT 1",
                          {pg::uuid(user_id), pg::text(text)})
                    .maybe_one();
      } else {
        // Here the field name is a JSON key and can be bound like any value. The ->> operator
        // yields text, so a stored number 42 matches the text "42".
        found =
            pool.exec(
                    "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND "
                    "data->>$3 = $4 LIMIT 1",
                    {pg::uuid(target_entity_type_id), pg::uuid(user_id), pg::text(*target_field),
                     pg::text(text)})
                .maybe_one();
      }
      if (found) ids.push_back(found->get<Uuid>(0));
    } catch (const pg::Error&) {
      // A failing lookup drops the text.
    }
  }
  return ids;
}

std::uint64_t backfill_links_from_row_data(pg::Pool& pool, const Uuid& user_id) {
  const auto types = entity_type_service::list_entity_types(pool, user_id).data;
  // Read once for all types and not changed afterwards; the pairs below point into this vector.
  std::vector<CustomEntityRelationship> relationships;
  try {
    relationships =
        read_all(pool.exec(with_columns("SELECT ", " FROM custom_entity_relationships WHERE user_id = $1"),
                           {pg::uuid(user_id)}));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  std::uint64_t created = 0;
  for (const auto& type : types) {
    std::vector<FieldDefinition> fields;
    try {
      // Read strictly, so that a broken field list skips this one type and the others are still
      // processed.
      fields = models::orchestration::read_field_definitions(type.field_definitions);
    } catch (const std::exception&) {
      continue;
    }
    // Each reference field with the relationship of its name whose source is the type.
    std::vector<std::pair<const FieldDefinition*, const CustomEntityRelationship*>> pairs;
    // Takes the first relationship that matches by source type and name. A field without one is
    // left out: the backfill creates links but no relationships. The pairs point into `fields` and
    // `relationships`, so neither may be resized while they are in use.
    for (const auto& field : fields) {
      if (!field.reference_entity_type_id) continue;
      const auto it = std::find_if(relationships.begin(), relationships.end(), [&](const auto& r) {
        return r.source_entity_type_id == type.entity_type_id && r.name == field.name;
      });
      if (it != relationships.end()) pairs.emplace_back(&field, &*it);
    }
    // Avoids loading all rows of a type that cannot produce a link.
    if (pairs.empty()) continue;

    std::vector<CustomEntityRow> rows;
    if (type.table_name) {
      try {
        rows = query_builder::select_all(pool, *type.table_name, type.entity_type_id, fields, user_id);
      } catch (const AppError& e) {
        // After the warning `rows` is still empty, so the loop below does nothing for this type. A
        // failure on the shared table, in contrast, ends the whole backfill.
        platform::log::warn(kTarget, "link backfill skips the rows of {}: {}", *type.table_name, e.display());
      }
    } else {
      try {
        for (auto row :
             pool.exec("SELECT " + std::string(kRowColumns) +
                           " FROM custom_entity_rows r WHERE r.entity_type_id = $1 AND r.user_id = $2",
                       {pg::uuid(type.entity_type_id), pg::uuid(user_id)}))
          rows.push_back(CustomEntityRow::from_row(row));
      } catch (const pg::Error& e) {
        throw AppError::database(e);
      }
    }

    for (const auto& row : rows) {
      const auto* data = row.data.if_object();
      for (const auto& [field, relationship] : pairs) {
        // Row data that is not a JSON object, or lacks the field, gives a null pointer, and
        // extract_ref_ids answers that with no ids and no query.
        const auto* value = data ? data->if_contains(field->name) : nullptr;
        // The type to search comes from the stored relationship, the field to search by from the
        // field definition. Each value that is not a plain UUID costs its own query, so the
        // running time grows with rows times reference values.
        for (const auto& target : extract_ref_ids(pool, user_id, value, relationship->target_entity_type_id,
                                                  field->reference_target_field)) {
          try {
            // Adds 1 for a new link and 0 when the conflict clause skips it. A row that names the
            // same target twice adds 1 in total, and a second run over unchanged data adds
            // nothing.
            created += static_cast<std::uint64_t>(
                pool.exec(
                        "INSERT INTO custom_entity_row_links (relationship_id, source_row_id, target_row_id) "
                        "VALUES ($1, $2, $3) ON CONFLICT (relationship_id, source_row_id, target_row_id) DO "
                        "NOTHING",
                        {pg::uuid(relationship->relationship_id), pg::uuid(row.row_id), pg::uuid(target)})
                    .rows_affected());
          } catch (const pg::Error& e) {
            throw AppError::database(e);
          }
        }
      }
    }
  }
  return created;
}

}  // namespace zarvo_backend::services::entity_relationship_service
