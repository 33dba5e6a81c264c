/*
 * Converts seed documents between JSON text and the seed records. Entity types and custom field
 * types pass through private helper records, one for the array form and a derived one for the
 * object form that adds the ids. Reading picks the helper by the shape of the value and moves its
 * members into the public record; writing copies the record into the object helper, so output
 * takes the object form even when the input was an array. read_seed_text starts the parse at the
 * document's root.
 */
#include "models/sync/seed_records.hpp"

#include <utility>

#include "platform/json_record.hpp"

namespace zarvo_backend::services::seed_service {

namespace {

// The array forms of the records that carry source ids list only their named members: a seed
// given as arrays carries no ids. The object forms read and write the ids as well.
struct SeedEntityTypeMembers {
  std::string name;
  std::optional<std::string> description;
  boost::json::value field_definitions;
  std::optional<std::string> group_name;
  std::vector<boost::json::value> rows;
};
// A source id listed here would become part of the array form, which carries none. The name option
// lets both helpers go by the public record's name.
BOOST_DESCRIBE_STRUCT(SeedEntityTypeMembers, (), (name, description, field_definitions, group_name, rows))
ZARVO_JSON_RECORD(SeedEntityTypeMembers)
ZARVO_JSON_RECORD_IMPL(SeedEntityTypeMembers, .name = "SeedEntityType")

struct SeedEntityTypeObject : SeedEntityTypeMembers {
  std::optional<platform::Uuid> source_id;
  std::optional<std::vector<platform::Uuid>> row_ids;
};
// Naming the base brings its five members into the object form. Ids that are none leave their keys
// out, so a seed without ids is written without "source_id" and "row_ids".
BOOST_DESCRIBE_STRUCT(SeedEntityTypeObject, (SeedEntityTypeMembers), (source_id, row_ids))
ZARVO_JSON_RECORD(SeedEntityTypeObject)
ZARVO_JSON_RECORD_IMPL(SeedEntityTypeObject, .skip_if_none = {"source_id", "row_ids"},
                       .name = "SeedEntityType")

struct SeedCustomFieldTypeMembers {
  std::string name;
  std::optional<std::string> description;
  std::string base_type;
  boost::json::value validation_rules;
  boost::json::value display_config;
};
BOOST_DESCRIBE_STRUCT(SeedCustomFieldTypeMembers, (),
                      (name, description, base_type, validation_rules, display_config))
ZARVO_JSON_RECORD(SeedCustomFieldTypeMembers)
ZARVO_JSON_RECORD_IMPL(SeedCustomFieldTypeMembers, .name = "SeedCustomFieldType")

struct SeedCustomFieldTypeObject : SeedCustomFieldTypeMembers {
  std::optional<platform::Uuid> source_id;
};
BOOST_DESCRIBE_STRUCT(SeedCustomFieldTypeObject, (SeedCustomFieldTypeMembers), (source_id))
ZARVO_JSON_RECORD(SeedCustomFieldTypeObject)
ZARVO_JSON_RECORD_IMPL(SeedCustomFieldTypeObject, .skip_if_none = {"source_id"},
                       .name = "SeedCustomFieldType")

SeedEntityType entity_type_from(SeedEntityTypeMembers&& m) {
  // A member added to the helper must be moved here too, or both read paths drop it.
  SeedEntityType out;
  out.name = std::move(m.name);
  out.description = std::move(m.description);
  out.field_definitions = std::move(m.field_definitions);
  out.group_name = std::move(m.group_name);
  out.rows = std::move(m.rows);
  return out;
}

SeedEntityType read_entity_type(const boost::json::value& v, platform::json::Context& c) {
  // The array form ends here, leaving source_id and row_ids none, which makes the import match by
  // name.
  if (v.is_array()) return entity_type_from(platform::json::read<SeedEntityTypeMembers>(v, c));
  auto object = platform::json::read<SeedEntityTypeObject>(v, c);
  // The move binds only to the base part, so the two id members of `object` are still intact for
  // the lines below.
  auto out = entity_type_from(std::move(object));
  out.source_id = object.source_id;
  out.row_ids = std::move(object.row_ids);
  return out;
}

// Copies each member because the record is const; one missed here would vanish from exports
// without an error.
boost::json::value write_entity_type(const SeedEntityType& t) {
  SeedEntityTypeObject o;
  o.name = t.name;
  o.description = t.description;
  o.field_definitions = t.field_definitions;
  o.group_name = t.group_name;
  o.rows = t.rows;
  o.source_id = t.source_id;
  o.row_ids = t.row_ids;
  return platform::json::write_ordered(o);
}

SeedCustomFieldType custom_field_type_from(SeedCustomFieldTypeMembers&& m) {
  SeedCustomFieldType out;
  out.name = std::move(m.name);
  out.description = std::move(m.description);
  out.base_type = std::move(m.base_type);
  out.validation_rules = std::move(m.validation_rules);
  out.display_config = std::move(m.display_config);
  return out;
}

SeedCustomFieldType read_custom_field_type(const boost::json::value& v, platform::json::Context& c) {
  // Same split as for entity types: an array has no place for the id, so source_id stays none.
  if (v.is_array()) return custom_field_type_from(platform::json::read<SeedCustomFieldTypeMembers>(v, c));
  auto object = platform::json::read<SeedCustomFieldTypeObject>(v, c);
  auto out = custom_field_type_from(std::move(object));
  // Still valid after the move above, which took only the base members.
  out.source_id = object.source_id;
  return out;
}

boost::json::value write_custom_field_type(const SeedCustomFieldType& t) {
  SeedCustomFieldTypeObject o;
  o.name = t.name;
  o.description = t.description;
  o.base_type = t.base_type;
  o.validation_rules = t.validation_rules;
  o.display_config = t.display_config;
  o.source_id = t.source_id;
  return platform::json::write_ordered(o);
}

}  // namespace

// The two custom entries route their types through the functions above, wherever they occur inside
// a SeedExport.
ZARVO_JSON_RECORD_IMPL(SeedGroup)
ZARVO_JSON_CUSTOM_IMPL(SeedCustomFieldType, read_custom_field_type, write_custom_field_type)
ZARVO_JSON_CUSTOM_IMPL(SeedEntityType, read_entity_type, write_entity_type)
ZARVO_JSON_RECORD_IMPL(SeedRelationship)
ZARVO_JSON_RECORD_IMPL(SeedSelectionMeta)
ZARVO_JSON_RECORD_IMPL(SeedExport, .defaults = {"custom_field_types", "selection"},
                       .skip_if_none = {"custom_field_types", "selection"})
ZARVO_JSON_RECORD_IMPL(SeedSelection, .all_default = true)
ZARVO_JSON_RECORD_IMPL(SeedExportResult)
ZARVO_JSON_ENUM_IMPL(SeedImportMode)
ZARVO_JSON_RECORD_IMPL(SeedImportResult)
ZARVO_JSON_RECORD_IMPL(SeedImportQuery, .defaults = {"mode"})

SeedExport read_seed_text(std::string_view text) {
  SeedExport out;
  // Fills `out` in place through the codec of SeedExport; a parse or read error leaves by
  // exception, so no half-read seed is returned.
  platform::json::detail::parse_body_root(text, &out, platform::json::detail::codec_of<SeedExport>());
  return out;
}

}  // namespace zarvo_backend::services::seed_service
