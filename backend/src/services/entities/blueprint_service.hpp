#pragma once
// Blueprints: reading one, storing one, exporting a set of the caller's entity types (with their
// relationships, saved views and prompt templates) as a new blueprint, and applying a blueprint,
// which builds a new group of fresh entity types from its manifest.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/entities/orchestration_blueprints.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::blueprint_service {

using models::orchestration::ApplyBlueprintResponse;
using models::orchestration::Blueprint;
using models::orchestration::BlueprintFieldDefinition;
using models::orchestration::CreateBlueprintRequest;
using models::orchestration::ExportBlueprintFromGroupRequest;
using models::orchestration::ExportBlueprintRequest;
using models::orchestration::FieldDefinition;
using models::orchestration::UpdateBlueprintRequest;

using RefToId = std::unordered_map<std::string, platform::Uuid>;
using IdToRef = std::unordered_map<platform::Uuid, std::string>;

// A system blueprint or one of the caller's. Throws AppError: not found "not found"; database.
Blueprint get_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                        const platform::Uuid& blueprint_id);

// Every system blueprint by name, then the caller's own by name. Throws AppError (database).
std::vector<Blueprint> list_blueprints(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Stores a user blueprint once its manifest reads; the manifest is stored exactly as received.
// Version: the request's, else "1.0". Throws AppError: bad request "Invalid manifest: <reader's
// message>" (nothing written); database.
Blueprint create_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const CreateBlueprintRequest& request);

// Sets each given member of the caller's blueprint in one statement; an absent or null member keeps
// its value, and a given manifest must read as in create_blueprint. Throws AppError: not found "not
// found" for a blueprint the caller cannot see, or one gone before the update; bad request "Cannot
// edit system blueprints", "Invalid manifest: <reader's message>" (nothing written); database.
Blueprint update_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const platform::Uuid& blueprint_id, const UpdateBlueprintRequest& request);

// Deletes the caller's blueprint; the groups made from it stay, their link cleared by the database.
// Throws AppError: not found "not found"; bad request "Cannot delete system blueprints"; database.
void delete_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                      const platform::Uuid& blueprint_id);

// The manifest of the caller's listed types (refs: the name lower-cased with full Unicode rules,
// blanks as "_"), their explicit relationships among themselves, their saved views and the
// templates wholly over them, stored as a new blueprint. Throws AppError: bad request "At least
// one entity type ID is required"; the errors of get_entity_type for a type that is not the
// caller's (nothing stored); database.
Blueprint export_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const ExportBlueprintRequest& request);

// export_blueprint over every entity type of the caller's group, with the request's name,
// description, icon and category (not the group's). Throws AppError: not found "not found" for a
// group that is not the caller's; bad request "Group has no entity types to export"; the errors of
// export_blueprint.
Blueprint export_blueprint_from_group(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const platform::Uuid& group_id,
                                      const ExportBlueprintFromGroupRequest& request);

// The ref of an entity type's name.
std::string type_ref(std::string_view name);

// The field with its reference target named by ref (none when the id is not in the map); the
// target field, custom type and formula are dropped.
BlueprintFieldDefinition field_def_to_blueprint_field(const FieldDefinition& field, const IdToRef& refs);

// The field with its reference target named by id (none when the ref is not in the map).
FieldDefinition blueprint_field_to_field_def(const BlueprintFieldDefinition& field, const RefToId& ids);

// Builds the blueprint's manifest for the caller: a new group (named after the blueprint, with the
// prefix and a blank before it when a prefix is given), a fresh entity type with a native table
// per manifest type (two passes so that references in any order, cycles and self-references
// resolve), the derived relationships, the explicit relationships not already derived, the saved
// views under "entity_type:<id>" and the templates, all in one transaction on one connection: a
// failure at any step leaves no group, type, native table, relationship, view or template behind.
// Throws AppError: not found "not found" for a blueprint the caller cannot see;
// internal "Failed to parse blueprint manifest: …"; bad request "Failed to create entity type
// '<name>': …" and the unknown-ref texts of relationships, views and templates; the errors of the
// services it calls.
ApplyBlueprintResponse apply_blueprint(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const platform::Uuid& blueprint_id,
                                       const std::optional<std::string>& name_prefix);

}  // namespace zarvo_backend::services::blueprint_service
