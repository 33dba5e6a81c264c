#pragma once
// Blueprints: portable packages of entity-type structure (entity types with their fields,
// relationships, saved views and prompt templates, no rows). Inside a manifest the pieces name
// one another by manifest-local refs ("task") instead of ids, so one manifest can be applied any
// number of times. The stored row keeps the manifest as a plain JSON value; the blueprint service
// reads it into BlueprintManifest to validate and to apply it.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::orchestration {

// One row of `orchestration_blueprints`. Written only; every key always present, none as null.
struct Blueprint {
  platform::Uuid blueprint_id;
  std::optional<platform::Uuid> user_id;  // none for a system blueprint
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
  boost::json::value manifest;  // as stored, not read into BlueprintManifest
  bool is_system = false;
  std::string version;
  platform::json::Timestamp created_at{};
  platform::json::Timestamp updated_at{};

  // Reads the eleven columns by name; a missing column, another type or a NULL where the member
  // cannot be none throws the database layer's error.
  static Blueprint from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Blueprint, (),
                      (blueprint_id, user_id, name, description, icon, category, manifest, is_system, version,
                       created_at, updated_at))
ZARVO_JSON_RECORD(Blueprint)

// One field of a blueprint entity type: the keys of FieldDefinition, with a reference naming its
// target by manifest ref, without reference_target_field, custom_type_id and formula, and with
// "required" optional (false). Optional members are left out of the output when none.
struct BlueprintFieldDefinition {
  std::string name;
  FieldType field_type = FieldType::Text;
  bool required = false;
  std::optional<std::vector<std::string>> options;
  std::optional<bool> allow_new_options;
  std::optional<bool> auto_id;
  std::optional<std::string> reference_entity_type_ref;
  std::optional<std::string> reference_cardinality;
  std::optional<std::string> reference_display_field;
  std::optional<std::string> reference_parent_side;
  std::optional<std::string> instruction;
  std::optional<FieldValidation> validation;
  std::optional<bool> default_column;
  std::optional<FieldVisibilityCondition> visible_when;
  std::optional<std::string> display_format;

  bool operator==(const BlueprintFieldDefinition&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlueprintFieldDefinition, (),
                      (name, field_type, required, options, allow_new_options, auto_id,
                       reference_entity_type_ref, reference_cardinality, reference_display_field,
                       reference_parent_side, instruction, validation, default_column, visible_when,
                       display_format))
ZARVO_JSON_RECORD(BlueprintFieldDefinition)

// An entity type of a manifest, identified by its ref.
struct BlueprintEntityType {
  std::string ref;
  std::string name;
  std::optional<std::string> description;
  std::vector<BlueprintFieldDefinition> field_definitions;

  bool operator==(const BlueprintEntityType&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlueprintEntityType, (), (ref, name, description, field_definitions))
ZARVO_JSON_RECORD(BlueprintEntityType)

// An explicit relationship between two entity types of the manifest.
struct BlueprintRelationship {
  std::string name;
  std::string source_ref;
  std::string target_ref;
  std::string relationship_type = "one_to_many";  // the default relationship type

  bool operator==(const BlueprintRelationship&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlueprintRelationship, (), (name, source_ref, target_ref, relationship_type))
ZARVO_JSON_RECORD(BlueprintRelationship)

// A saved view of one entity type of the manifest; its context key is made from the ref.
struct BlueprintSavedView {
  std::string entity_type_ref;
  std::string name;
  bool is_default = false;
  boost::json::value config;  // required; any JSON value, null included

  bool operator==(const BlueprintSavedView&) const = default;
};
BOOST_DESCRIBE_STRUCT(BlueprintSavedView, (), (entity_type_ref, name, is_default, config))
ZARVO_JSON_RECORD(BlueprintSavedView)

// A prompt template over entity types of the manifest, by ref.
struct BlueprintTemplate {
  std::string name;
  std::optional<std::string> description;
  std::string prompt_text;
  std::vector<std::string> input_entity_type_refs;
  std::optional<std::string> output_entity_type_ref;
  std::vector<OutputFieldMapping> output_field_mappings;
};
BOOST_DESCRIBE_STRUCT(BlueprintTemplate, (),
                      (name, description, prompt_text, input_entity_type_refs, output_entity_type_ref,
                       output_field_mappings))
ZARVO_JSON_RECORD(BlueprintTemplate)

// The content of a blueprint. {"name": "X"} is a whole manifest: version "1.0", four empty lists.
struct BlueprintManifest {
  std::string name;
  std::optional<std::string> description;
  std::string version = "1.0";
  std::optional<std::string> icon;
  std::optional<std::string> category;
  std::vector<BlueprintEntityType> entity_types;
  std::vector<BlueprintRelationship> relationships;
  std::vector<BlueprintSavedView> saved_views;
  std::vector<BlueprintTemplate> templates;
};
BOOST_DESCRIBE_STRUCT(BlueprintManifest, (),
                      (name, description, version, icon, category, entity_types, relationships, saved_views,
                       templates))
ZARVO_JSON_RECORD(BlueprintManifest)

// Body of creating a user blueprint; the manifest is stored as given once it reads as a
// BlueprintManifest.
struct CreateBlueprintRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
  boost::json::value manifest;
  std::optional<std::string> version;  // none: the row gets "1.0"
};
BOOST_DESCRIBE_STRUCT(CreateBlueprintRequest, (), (name, description, icon, category, manifest, version))
ZARVO_JSON_RECORD(CreateBlueprintRequest)

// Body of changing a user blueprint; a none member leaves its column unchanged.
struct UpdateBlueprintRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
  std::optional<boost::json::value> manifest;
  std::optional<std::string> version;
};
BOOST_DESCRIBE_STRUCT(UpdateBlueprintRequest, (), (name, description, icon, category, manifest, version))
ZARVO_JSON_RECORD(UpdateBlueprintRequest)

// Body of applying a blueprint: an optional prefix (followed by a space) for the names of the new
// group and entity types; none or empty leaves them unchanged.
struct ApplyBlueprintRequest {
  std::optional<std::string> name_prefix;
};
BOOST_DESCRIBE_STRUCT(ApplyBlueprintRequest, (), (name_prefix))
ZARVO_JSON_RECORD(ApplyBlueprintRequest)

// Body of exporting chosen entity types, in this order, into a new user blueprint.
struct ExportBlueprintRequest {
  std::vector<platform::Uuid> entity_type_ids;  // an empty list reads, the export refuses it
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
};
BOOST_DESCRIBE_STRUCT(ExportBlueprintRequest, (), (entity_type_ids, name, description, icon, category))
ZARVO_JSON_RECORD(ExportBlueprintRequest)

// Body of exporting every entity type of the group named in the route.
struct ExportBlueprintFromGroupRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
};
BOOST_DESCRIBE_STRUCT(ExportBlueprintFromGroupRequest, (), (name, description, icon, category))
ZARVO_JSON_RECORD(ExportBlueprintFromGroupRequest)

// One entity type created by applying a blueprint.
struct AppliedEntityType {
  platform::Uuid entity_type_id;
  std::string name;      // as created, prefix included
  std::string ref_name;  // the manifest ref it was created from
};
BOOST_DESCRIBE_STRUCT(AppliedEntityType, (), (entity_type_id, name, ref_name))
ZARVO_JSON_RECORD(AppliedEntityType)

// The answer of applying a blueprint.
struct ApplyBlueprintResponse {
  platform::Uuid group_id;
  std::string group_name;
  std::vector<AppliedEntityType> entity_types_created;
  std::uint64_t relationships_created = 0;
  std::uint64_t views_created = 0;
  std::uint64_t templates_created = 0;
};
BOOST_DESCRIBE_STRUCT(ApplyBlueprintResponse, (),
                      (group_id, group_name, entity_types_created, relationships_created, views_created,
                       templates_created))
ZARVO_JSON_RECORD(ApplyBlueprintResponse)

// The blueprint list: system blueprints first, then by name.
struct BlueprintListResponse {
  std::vector<Blueprint> data;
};
BOOST_DESCRIBE_STRUCT(BlueprintListResponse, (), (data))
ZARVO_JSON_RECORD(BlueprintListResponse)

// A manifest read from a JSON value (the stored column, or the "manifest" of a create or update
// request). Throws platform::json::ReadError.
BlueprintManifest read_manifest(const boost::json::value& manifest);
// The manifest as the JSON value that export stores (keys sorted, optional members left out
// when none).
boost::json::value write_manifest(const BlueprintManifest& manifest);

}  // namespace zarvo_backend::models::orchestration
