/*
 * Reads the custom field types a user may see, which are the user's own and the system ones. Both
 * queries share one column list and differ in the text appended to it.
 */
#include "services/custom_field_type_service.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "services/owned_rows.hpp"

namespace zarvo_backend::services::custom_field_type_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kColumns =
    "type_id, user_id, name, description, base_type, validation_rules, display_config, is_system, "
    "created_at, "
    "updated_at";

// Nothing is put between the columns and `after`, so `after` must begin with a space; without it
// the text would run together as "updated_atFROM".
std::string with_columns(std::string_view after) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += after;
  return sql;
}

}  // namespace

CustomFieldType get_custom_field_type(pg::Pool& pool, const Uuid& type_id, const Uuid& user_id) {
  // The statement expects the type as $1 and the user as $2, matching the argument order.
  return CustomFieldType::from_row(owned_rows::one(
      pool,
      with_columns(" FROM custom_field_types WHERE type_id = $1 AND (user_id = $2 OR is_system = true)"),
      type_id, user_id));
}

std::vector<CustomFieldType> list_custom_field_types(pg::Pool& pool, const Uuid& user_id) {
  try {
    // PostgreSQL sorts true above false, so the descending order lists system types first, then
    // the rest, each part by name.
    auto result = pool.exec(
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

}  // namespace zarvo_backend::services::custom_field_type_service
