/*
 * Reads, lists, creates, changes and deletes rows of custom_field_types. Reads admit the caller's
 * rows and system rows, while an update or delete first passes refuse_system_type, which reads the
 * type, and then names the owner again in its own WHERE clause. The list and insert statements are
 * templates over the database handle, so the pool and transaction overloads run the same SQL. A
 * pg::Error caught here leaves as AppError::database.
 */
#include "services/entities/custom_field_type_service.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "services/owned_rows.hpp"

namespace zarvo_backend::services::custom_field_type_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// CustomFieldType::from_row is fed from this list by the selects and by both RETURNING clauses, so
// a column it needs is added here once and not per statement.
constexpr std::string_view kColumns =
    "type_id, user_id, name, description, base_type, validation_rules, display_config, is_system, "
    "created_at, "
    "updated_at";

// The text in `after` must start with a blank, since nothing is put between it and the last
// column: "FROM" alone would give "updated_atFROM".
std::string with_columns(std::string_view after) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += after;
  return sql;
}

// The JSON text of a rule set or display settings; none and JSON null both give none.
std::optional<std::string> json_text(const std::optional<boost::json::value>& value) {
  // A none reaches SQL as NULL, which the insert's COALESCE turns into an empty object and the
  // update's into the stored value. A JSON null therefore cannot clear stored rules, but an empty
  // object can, because it serializes to "{}" and replaces them.
  if (!value || value->is_null()) return std::nullopt;
  return boost::json::serialize(*value);
}

// The caller's own type after the system-type check; `refusal` answers a system type.
void refuse_system_type(pg::Pool& pool, const Uuid& type_id, const Uuid& user_id, const char* refusal) {
  // The read throws first for an id the caller cannot see, so the refusal text is only given for a
  // system type that exists.
  if (get_custom_field_type(pool, type_id, user_id).is_system) throw AppError::bad_request(refusal);
}

}  // namespace

CustomFieldType get_custom_field_type(pg::Pool& pool, const Uuid& type_id, const Uuid& user_id) {
  // The parentheses around the OR matter: AND binds tighter, so without them every system type
  // would match whatever id was asked for.
  return CustomFieldType::from_row(owned_rows::one(
      pool,
      with_columns(" FROM custom_field_types WHERE type_id = $1 AND (user_id = $2 OR is_system = true)"),
      type_id, user_id));
}

namespace {

template <class Db>
std::vector<CustomFieldType> list_visible(Db& db, const Uuid& user_id) {
  try {
    // PostgreSQL sorts true after false, so DESC on is_system puts the system types first; the
    // name then orders each part.
    auto result = db.exec(
        with_columns(
            " FROM custom_field_types WHERE user_id = $1 OR is_system = true ORDER BY is_system DESC, name"),
        {pg::uuid(user_id)});
    std::vector<CustomFieldType> out;
    out.reserve(static_cast<std::size_t>(result.size()));
    for (auto row : result) out.push_back(CustomFieldType::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

template <class Db>
CustomFieldType insert_type(Db& db, const Uuid& user_id, const CreateCustomFieldTypeRequest& request) {
  try {
    // The column list leaves out is_system, so no request can set it. INSERT with one VALUES row
    // returns exactly one row, which is why one() fits here.
    return CustomFieldType::from_row(
        db.exec("INSERT INTO custom_field_types (user_id, name, description, base_type, validation_rules, "
                "display_config) VALUES ($1, $2, $3, $4, COALESCE($5, '{}'::jsonb), COALESCE($6, "
                "'{}'::jsonb)) RETURNING " +
                    std::string(kColumns),
                {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.base_type), pg::jsonb(json_text(request.validation_rules)),
                 pg::jsonb(json_text(request.display_config))})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

std::vector<CustomFieldType> list_custom_field_types(pg::Pool& pool, const Uuid& user_id) {
  return list_visible(pool, user_id);
}

std::vector<CustomFieldType> list_custom_field_types(pg::Transaction& tx, const Uuid& user_id) {
  return list_visible(tx, user_id);
}

CustomFieldType create_custom_field_type(pg::Pool& pool, const Uuid& user_id,
                                         const CreateCustomFieldTypeRequest& request) {
  return insert_type(pool, user_id, request);
}

// After a failed insert PostgreSQL rejects further statements in the transaction, so the caller
// has to roll back before going on.
CustomFieldType create_custom_field_type(pg::Transaction& tx, const Uuid& user_id,
                                         const CreateCustomFieldTypeRequest& request) {
  return insert_type(tx, user_id, request);
}

CustomFieldType update_custom_field_type(pg::Pool& pool, const Uuid& type_id, const Uuid& user_id,
                                         const UpdateCustomFieldTypeRequest& request) {
  // Without this check a system type would fall through to the owner condition below and be
  // answered as not found, not with its own refusal.
  refuse_system_type(pool, type_id, user_id, kSystemModifyText);
  std::optional<pg::Row> row;
  try {
    // Each NULL parameter keeps its column through COALESCE: a request with only a name changes
    // name and updated_at. A description can thus be replaced, even by an empty text, but not set
    // back to NULL.
    row =
        pool.exec(
                "UPDATE custom_field_types SET name = COALESCE($3, name), description = COALESCE($4, "
                "description), base_type = COALESCE($5, base_type), validation_rules = COALESCE($6, "
                "validation_rules), display_config = COALESCE($7, display_config), updated_at = now() "
                "WHERE type_id = $1 AND user_id = $2 RETURNING " +
                    std::string(kColumns),
                {pg::uuid(type_id), pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.base_type), pg::jsonb(json_text(request.validation_rules)),
                 pg::jsonb(json_text(request.display_config))})
            .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The check and the update are separate statements, so the type can be deleted between them; the
  // update then returns no row.
  if (!row) throw AppError::not_found("not found");
  return CustomFieldType::from_row(*row);
}

void delete_custom_field_type(pg::Pool& pool, const Uuid& type_id, const Uuid& user_id) {
  refuse_system_type(pool, type_id, user_id, kSystemDeleteText);
  // The owner condition is repeated here so that the statement itself, and not only the earlier
  // read, limits the delete to the caller's row.
  owned_rows::remove(pool, "DELETE FROM custom_field_types WHERE type_id = $1 AND user_id = $2", type_id,
                     user_id);
}

}  // namespace zarvo_backend::services::custom_field_type_service
