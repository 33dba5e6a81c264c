#pragma once
// Custom field types: named refinements of a field kind. System types (no owner, `is_system`
// true, seeded by the schema) are visible to every user; a user's own types only to that user.

#include <vector>

#include "models/entities/orchestration_views.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::custom_field_type_service {

using models::orchestration::CreateCustomFieldTypeRequest;
using models::orchestration::CustomFieldType;
using models::orchestration::UpdateCustomFieldTypeRequest;

inline constexpr const char* kSystemModifyText = "System types cannot be modified";
inline constexpr const char* kSystemDeleteText = "System types cannot be deleted";

// The type with that id when it is the caller's or a system type. Throws AppError: not found
// "not found" for a missing id or another user's type, database when the statement fails.
CustomFieldType get_custom_field_type(platform::pg::Pool& pool, const platform::Uuid& type_id,
                                      const platform::Uuid& user_id);

// Every type the caller sees: the system types, then the caller's own, each part ordered by name.
// Throws AppError (database).
std::vector<CustomFieldType> list_custom_field_types(platform::pg::Pool& pool, const platform::Uuid& user_id);
// The same list inside the caller's transaction.
std::vector<CustomFieldType> list_custom_field_types(platform::pg::Transaction& tx, const platform::Uuid& user_id);

// A new type of the caller (never a system type); absent or null rule set and display settings are
// stored as empty objects. Throws AppError (database), a name the caller already uses included.
CustomFieldType create_custom_field_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                         const CreateCustomFieldTypeRequest& request);
// The same insert inside the caller's transaction.
CustomFieldType create_custom_field_type(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                         const CreateCustomFieldTypeRequest& request);

// Replaces the members the request gives (absent or null keep the stored value) and sets
// updated_at. Throws AppError: not found "not found" for a type the caller cannot see or that
// vanished; bad request "System types cannot be modified"; database.
CustomFieldType update_custom_field_type(platform::pg::Pool& pool, const platform::Uuid& type_id,
                                         const platform::Uuid& user_id,
                                         const UpdateCustomFieldTypeRequest& request);

// Deletes the caller's type; field definitions naming it stay as they are. Throws AppError: not
// found "not found"; bad request "System types cannot be deleted"; database.
void delete_custom_field_type(platform::pg::Pool& pool, const platform::Uuid& type_id,
                              const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::custom_field_type_service
