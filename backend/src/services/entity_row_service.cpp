#include "services/entity_row_service.hpp"

#include <optional>
#include <string>

#include "error.hpp"
#include "models/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "services/entity_type_service.hpp"
#include "services/query_builder.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
using error::AppError;
using models::orchestration::field_definitions_or_empty;
using platform::Uuid;

namespace {

constexpr std::string_view kSharedColumns =
    "row_id, entity_type_id, user_id, data, source, created_at, updated_at, field_metadata, document";

// A type's stored field list; a value that cannot be read (not an array, or an element that
// fails) counts as no fields. The column text is parsed here so that a stored value the JSON
// reader refuses also counts as no fields instead of failing the read.
std::vector<models::orchestration::FieldDefinition> fields_of_column(const pg::Row& row) {
  try {
    if (row.is_null("field_definitions")) return {};
    return field_definitions_or_empty(platform::json::parse_value(row.raw(row.column("field_definitions"))));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

CustomEntityRow get_entity_row(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  std::optional<Uuid> entity_type_id;
  try {
    auto row = pool.exec("SELECT entity_type_id FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2",
                         {pg::uuid(row_id), pg::uuid(user_id)})
                   .maybe_one();
    if (row) entity_type_id = row->get<Uuid>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!entity_type_id) return get_entity_row_from_native(pool, user_id, row_id);

  const auto type = entity_type_service::get_entity_type(pool, *entity_type_id, user_id);
  if (type.table_name) {
    return query_builder::select_one(pool, *type.table_name, type.entity_type_id,
                                     field_definitions_or_empty(type.field_definitions), row_id, user_id);
  }
  try {
    std::string sql = "SELECT ";
    sql += kSharedColumns;
    sql += " FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2";
    return CustomEntityRow::from_row(pool.exec(sql, {pg::uuid(row_id), pg::uuid(user_id)}).one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

CustomEntityRow get_entity_row_from_native(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  pg::Result types;
  try {
    types = pool.exec(
        "SELECT entity_type_id, table_name, field_definitions FROM custom_entity_types "
        "WHERE user_id = $1 AND table_name IS NOT NULL",
        {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  for (auto type : types) {
    try {
      const auto entity_type_id = type.get<Uuid>("entity_type_id");
      const auto table = type.get<std::string>("table_name");
      return query_builder::select_one(pool, table, entity_type_id, fields_of_column(type), row_id, user_id);
    } catch (const AppError&) {
      // Not in this table, or the table cannot be read: the next type may hold the row.
    } catch (const pg::Error&) {
      // An unreadable listing row counts as a type that does not hold the row.
    }
  }
  throw AppError::not_found("not found");
}

std::vector<CustomEntityRow> list_entity_rows(pg::Pool& pool, const Uuid& user_id,
                                              const Uuid& entity_type_id) {
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  if (type.table_name) {
    return query_builder::select_all(pool, *type.table_name, type.entity_type_id,
                                     field_definitions_or_empty(type.field_definitions), user_id);
  }
  std::vector<CustomEntityRow> rows;
  try {
    std::string sql = "SELECT ";
    sql += kSharedColumns;
    sql += " FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC";
    for (auto row : pool.exec(sql, {pg::uuid(entity_type_id), pg::uuid(user_id)}))
      rows.push_back(CustomEntityRow::from_row(row));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return rows;
}

}  // namespace zarvo_backend::services::entity_row_service
