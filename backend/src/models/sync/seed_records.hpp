#pragma once
// The records of seeds: the seed document with its groups, custom field types, entity types and
// relationships (all named, never by the exporting database's ids, apart from the source ids
// below), the selection an export is made from, the import modes and the answers of export and
// import.
//
// Beside the named members, an export writes `source_id` on entity types and custom field types
// and `row_ids` beside `rows`: the exporting database's ids, by which an import maps the
// references of field definitions and rows onto what it finds or creates. Seeds without them
// import by name alone.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::seed_service {

inline constexpr std::uint32_t kSeedVersion = 2;

struct SeedGroup {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
};
BOOST_DESCRIBE_STRUCT(SeedGroup, (), (name, description, icon))
ZARVO_JSON_RECORD(SeedGroup)

struct SeedCustomFieldType {
  std::string name;
  std::optional<std::string> description;
  std::string base_type;
  boost::json::value validation_rules;
  boost::json::value display_config;
  std::optional<platform::Uuid> source_id;
};
BOOST_DESCRIBE_STRUCT(SeedCustomFieldType, (),
                      (name, description, base_type, validation_rules, display_config, source_id))
ZARVO_JSON_RECORD(SeedCustomFieldType)

struct SeedEntityType {
  std::string name;
  std::optional<std::string> description;
  boost::json::value field_definitions;
  std::optional<std::string> group_name;
  std::vector<boost::json::value> rows;
  std::optional<platform::Uuid> source_id;
  // One entry per element of `rows` when present: the row's id in the exporting database.
  std::optional<std::vector<platform::Uuid>> row_ids;
};
BOOST_DESCRIBE_STRUCT(SeedEntityType, (),
                      (name, description, field_definitions, group_name, rows, source_id, row_ids))
ZARVO_JSON_RECORD(SeedEntityType)

struct SeedRelationship {
  std::string source_entity_type_name;
  std::string target_entity_type_name;
  std::string relationship_type;
  std::string name;
  std::optional<std::string> foreign_key_field;
  std::optional<std::string> parent_side;
};
BOOST_DESCRIBE_STRUCT(SeedRelationship, (),
                      (source_entity_type_name, target_entity_type_name, relationship_type, name,
                       foreign_key_field, parent_side))
ZARVO_JSON_RECORD(SeedRelationship)

struct SeedSelectionMeta {
  std::vector<std::string> entity_type_names;
  std::vector<std::string> schema_only_names;
  std::uint32_t detached_reference_count = 0;
};
BOOST_DESCRIBE_STRUCT(SeedSelectionMeta, (), (entity_type_names, schema_only_names, detached_reference_count))
ZARVO_JSON_RECORD(SeedSelectionMeta)

// The document. `custom_field_types` is left out when none (an export writes none for an empty
// list); absent reads as none.
struct SeedExport {
  std::uint32_t version = kSeedVersion;
  std::vector<SeedGroup> groups;
  std::vector<SeedEntityType> entity_types;
  std::vector<SeedRelationship> relationships;
  std::optional<std::vector<SeedCustomFieldType>> custom_field_types;
  std::optional<SeedSelectionMeta> selection;
};
BOOST_DESCRIBE_STRUCT(SeedExport, (),
                      (version, groups, entity_types, relationships, custom_field_types, selection))
ZARVO_JSON_RECORD(SeedExport)

// The body of a selective export.
struct SeedSelection {
  std::vector<std::string> entity_type_names;
  std::vector<std::string> schema_only_names;
};
BOOST_DESCRIBE_STRUCT(SeedSelection, (), (entity_type_names, schema_only_names))
ZARVO_JSON_RECORD(SeedSelection)

struct SeedExportResult {
  std::string path;
  std::string file_name;
  std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(SeedExportResult, (), (path, file_name, bytes))
ZARVO_JSON_RECORD(SeedExportResult)

enum class SeedImportMode { Merge, SkipDuplicates, Replace };
BOOST_DESCRIBE_ENUM(SeedImportMode, Merge, SkipDuplicates, Replace)
ZARVO_JSON_ENUM(SeedImportMode)

struct SeedImportResult {
  std::uint64_t groups_created = 0;
  std::uint64_t entity_types_created = 0;
  std::uint64_t entity_types_merged = 0;
  std::uint64_t rows_created = 0;
  std::uint64_t rows_updated = 0;
  std::uint64_t rows_skipped = 0;
  std::uint64_t relationships_created = 0;
  std::uint64_t custom_field_types_created = 0;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(SeedImportResult, (),
                      (groups_created, entity_types_created, entity_types_merged, rows_created, rows_updated,
                       rows_skipped, relationships_created, custom_field_types_created, warnings))
ZARVO_JSON_RECORD(SeedImportResult)

// The query of the seed file upload.
struct SeedImportQuery {
  SeedImportMode mode = SeedImportMode::Merge;
};
BOOST_DESCRIBE_STRUCT(SeedImportQuery, (), (mode))
ZARVO_JSON_RECORD(SeedImportQuery)

// Reads a seed document from JSON text: members in any order, unknown members ignored, the
// array forms of the records accepted. Throws platform::json::ParseError or ReadError, whose
// what() ends with the line and column where reading stopped.
SeedExport read_seed_text(std::string_view text);

}  // namespace zarvo_backend::services::seed_service
