/*
 * Keeps the entity_groups rows of each user: every statement here carries the user id, either as
 * the stored owner or as a condition, so another user's group looks the same as a missing one.
 * Listing and inserting are templates over the database handle, which lets the pool and
 * transaction overloads share one statement each. Rows become EntityGroup values through from_row,
 * and a pg::Error caught here is rethrown as AppError::database.
 */
#include "services/entities/entity_group_service.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "services/owned_rows.hpp"

namespace zarvo_backend::services::entity_group_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Every read and every RETURNING clause names these columns, in this order.
constexpr std::string_view kColumns =
    "group_id, user_id, name, description, icon, source_blueprint_id, created_at, updated_at";

// Places the column list between two pieces of SQL. A SELECT needs both pieces, while INSERT and
// UPDATE end in "RETURNING " and pass an empty `after`; the blanks around the list must come from
// the pieces.
std::string with_columns(std::string_view before, std::string_view after) {
  std::string sql(before);
  sql += kColumns;
  sql += after;
  return sql;
}

}  // namespace

namespace {

template <class Db>
std::vector<EntityGroup> list_of(Db& db, const Uuid& user_id) {
  try {
    // Run on a transaction, this also sees groups that the same transaction has inserted but not
    // yet committed.
    auto result = db.exec(with_columns("SELECT ", " FROM entity_groups WHERE user_id = $1 ORDER BY name"),
                          {pg::uuid(user_id)});
    std::vector<EntityGroup> out;
    out.reserve(static_cast<std::size_t>(result.size()));
    // A user without groups gets an empty vector, not an error.
    for (auto row : result) out.push_back(EntityGroup::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

std::vector<EntityGroup> list_groups(pg::Pool& pool, const Uuid& user_id) {
  return list_of(pool, user_id);
}

std::vector<EntityGroup> list_groups(pg::Transaction& tx, const Uuid& user_id) {
  return list_of(tx, user_id);
}

namespace {

template <class Db>
EntityGroup insert_group(Db& db, const Uuid& user_id, const CreateEntityGroupRequest& request) {
  try {
    // The stored row is read back through RETURNING, so the id and timestamps in the result come
    // from the database without a second query.
    return EntityGroup::from_row(
        db.exec(with_columns(
                    "INSERT INTO entity_groups (user_id, name, description, icon, source_blueprint_id) "
                    "VALUES ($1, $2, $3, $4, $5) RETURNING ",
                    ""),
                {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.icon), pg::uuid(request.source_blueprint_id)})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

EntityGroup create_group(pg::Pool& pool, const Uuid& user_id, const CreateEntityGroupRequest& request) {
  return insert_group(pool, user_id, request);
}

EntityGroup create_group(pg::Transaction& tx, const Uuid& user_id, const CreateEntityGroupRequest& request) {
  return insert_group(tx, user_id, request);
}

EntityGroup get_group(pg::Pool& pool, const Uuid& group_id, const Uuid& user_id) {
  // Id and owner are tested in one condition, so the result does not reveal whether an id belongs
  // to someone else.
  return EntityGroup::from_row(owned_rows::one(
      pool, with_columns("SELECT ", " FROM entity_groups WHERE group_id = $1 AND user_id = $2"), group_id,
      user_id));
}

EntityGroup update_group(pg::Pool& pool, const Uuid& group_id, const Uuid& user_id,
                         const UpdateEntityGroupRequest& request) {
  try {
    // A none member arrives as NULL and COALESCE keeps the column: a request with only an icon
    // leaves name and description alone. It follows that this statement cannot reset a description
    // or icon to NULL. source_blueprint_id is not in the SET list, so the link made at creation
    // stays.
    auto row =
        pool.exec(with_columns("UPDATE entity_groups SET name = COALESCE($3, name), description = "
                               "COALESCE($4, description), icon = COALESCE($5, icon), updated_at = now() "
                               "WHERE group_id = $1 AND user_id = $2 RETURNING ",
                               ""),
                  {pg::uuid(group_id), pg::uuid(user_id), pg::text(request.name),
                   pg::text(request.description), pg::text(request.icon)})
            .maybe_one();
    // No earlier read is needed, because the WHERE clause checks the owner and an empty result
    // covers both a missing and a foreign group.
    if (!row) throw AppError::not_found("not found");
    return EntityGroup::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void delete_group(pg::Pool& pool, const Uuid& group_id, const Uuid& user_id) {
  owned_rows::remove(pool, "DELETE FROM entity_groups WHERE group_id = $1 AND user_id = $2", group_id,
                     user_id);
}

}  // namespace zarvo_backend::services::entity_group_service
