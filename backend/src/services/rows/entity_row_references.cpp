/*
 * Turns the names a caller gives for reference fields into row ids, in place. For each reference
 * field holding text that is not already an id, the target type is loaded, its rows are searched
 * by the display field in whichever store holds them, and the single match replaces the name. No
 * match, several matches, or a field without a display field is a bad request that names the
 * field.
 */
#include "services/rows/entity_row_references.hpp"

#include <optional>
#include <string>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Limits the part of a caller's name repeated in an error, in bytes, not characters.
constexpr std::size_t kDisplayLimit = 40;

std::string quoted_name(std::string_view field_name) {
  std::string out = "'";
  out += field_name;
  out += "'";
  return out;
}

AppError no_display_field(const FieldDefinition& field, std::string_view name) {
  std::string message = quoted_name(field.name);
  message += ": reference field has no `reference_display_field` set, \n";
  message += std::string(17, ' ');
  message += "cannot resolve name '";
  message += truncate_display(name, kDisplayLimit);
  message += "' to a UID. Provide the UUID directly, \n";
  message += std::string(17, ' ');
  message += "or set a display field on the reference column.";
  return AppError::bad_request(std::move(message));
}

std::vector<Uuid> ids_of(const pg::Result& result) {
  std::vector<Uuid> ids;
  for (auto row : result) ids.push_back(row.get<Uuid>(0));
  return ids;
}

// At most two of the caller's row ids of the target type whose display field equals `name`.
std::vector<Uuid> find_rows(pg::Pool& pool, const models::orchestration::CustomEntityType& target,
                            const std::string& display_field, const std::string& name, const Uuid& user_id) {
  // Two rows are enough to tell a unique match from an ambiguous one, so both queries stop there.
  if (target.table_name) {
    std::string sql = "SELECT row_id FROM ";
    sql += *target.table_name;
    sql += " WHERE user_id = $1 AND ";
    sql += pg::quote_ident(ddl_builder::sanitize_column_name(display_field));
    sql += " = $2 LIMIT 2";
    try {
      return ids_of(pool.exec(sql, {pg::uuid(user_id), pg::text(name)}));
    } catch (const pg::Error& e) {
      throw AppError::internal(std::string("Failed to query native table for reference lookup: ") + e.what());
    }
  }
  try {
    // `->>` yields text, so a stored number 5 matches the name "5", while a missing or null
    // display value matches nothing.
    return ids_of(pool.exec(
        "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 "
        "AND data->>($3) = $4 LIMIT 2",
        {pg::uuid(target.entity_type_id), pg::uuid(user_id), pg::text(display_field), pg::text(name)}));
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("Failed to query JSONB for reference lookup: ") + e.what());
  }
}

}  // namespace

std::string truncate_display(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // With a limit of 40 and a two-byte character at bytes 39 and 40, text[40] is a continuation
  // byte, so the cut moves back to 39 and the character is dropped whole. The ellipsis comes on
  // top of the limit.
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut falls before a character's lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "…";
  return out;
}

// Expects the result of a search that stops at two ids: one is the answer, none and more than one
// each have their own message.
Uuid resolve_exactly_one(const FieldDefinition& field, std::string_view name, std::string_view type_name,
                         const std::vector<Uuid>& ids) {
  if (ids.size() == 1) return ids.front();
  std::string message = quoted_name(field.name);
  if (ids.empty()) {
    message += ": no row in '";
    message += type_name;
    message += "' matches '";
    message += truncate_display(name, kDisplayLimit);
    message += "'";
  } else {
    message += ": multiple rows in '";
    message += type_name;
    message += "' match '";
    message += truncate_display(name, kDisplayLimit);
    message += "'. Provide the UUID directly.";
  }
  throw AppError::bad_request(std::move(message));
}

// Fields are resolved one after another, so when a later one throws, the earlier ones in `data`
// already hold ids; a caller should not go on with the object after an error.
void resolve_reference_names(pg::Pool& pool, boost::json::value& data,
                             const std::vector<FieldDefinition>& fields, const Uuid& user_id) {
  auto* object = data.if_object();
  if (object == nullptr || fields.empty()) return;
  for (const auto& field : fields) {
    if (!field.reference_entity_type_id) continue;
    auto* member = object->if_contains(field.name);
    // Absent members and values that are not strings, null included, are left as they are; judging
    // them is not done here.
    if (member == nullptr || !member->is_string()) continue;
    const std::string name(member->get_string());
    if (Uuid::parse(name)) continue;  // an id already; whether its row exists is not looked at here

    if (!field.reference_display_field) throw no_display_field(field, name);

    const Uuid& target_id = *field.reference_entity_type_id;
    std::optional<models::orchestration::CustomEntityType> target;
    try {
      target = entity_type_service::get_entity_type(pool, target_id, user_id);
    } catch (const std::exception&) {
      throw AppError::bad_request(quoted_name(field.name) + ": referenced entity type " + target_id.str() +
                                  " not found");
    }

    // Only rows owned by the caller are searched, so another user's row of the same name neither
    // matches nor makes the name ambiguous.
    const auto ids = find_rows(pool, *target, *field.reference_display_field, name, user_id);
    const Uuid found = resolve_exactly_one(field, name, target->name, ids);
    // `member` stays valid: nothing was inserted into or erased from the object since the lookup.
    *member = found.str();
  }
}

}  // namespace zarvo_backend::services::entity_row_service
