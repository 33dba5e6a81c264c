#include "models/entities/orchestration_blueprints.hpp"

#include <string>

#include "models/entities/orchestration_support.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

namespace pj = platform::json;
namespace pjd = platform::json::detail;

// The array form of a record that stops before a member without a default names that member's
// position, not the array's length: ["Classify Feedback"] as a template is "invalid length 2",
// the position of "prompt_text" (the description between them has a default).
void read_record_by_position(const pjd::Codec& self, const boost::json::value& v, void* out, pj::Context& c) {
  const pjd::RecordInfo& info = *self.record;
  if (v.is_array()) {
    const std::size_t given = v.get_array().size();
    for (std::size_t m = given; m < info.members.size(); ++m) {
      if (info.members[m].has_default) continue;
      const std::size_t n = info.members.size();
      pj::fail(c, "invalid length " + std::to_string(m) + ", expected struct " + info.name + " with " +
                      std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
  }
  // The engine's own reader, the same function for every record.
  static const auto read_generic = pjd::record_codec(info).read;
  read_generic(self, v, out, c);
}

pjd::Codec positional(const pjd::RecordInfo& info) {
  pjd::Codec k = pjd::record_codec(info);
  k.read = &read_record_by_position;
  return k;
}

}  // namespace

// Like ZARVO_JSON_RECORD_IMPL, with the array form's positional length message.
#define ZARVO_BLUEPRINT_RECORD_IMPL(T, ...)                                                              \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<T>) {            \
    static const ::platform::json::detail::RecordInfo info =                                             \
        ::platform::json::detail::make_record_info<T>(#T, ::platform::json::RecordOptions{__VA_ARGS__}); \
    static const ::platform::json::detail::Codec codec = positional(info);                               \
    return codec;                                                                                        \
  }

ZARVO_JSON_RECORD_IMPL(Blueprint)

ZARVO_BLUEPRINT_RECORD_IMPL(
    BlueprintFieldDefinition,
    .defaults = {"required", "options", "allow_new_options", "auto_id", "reference_entity_type_ref",
                 "reference_cardinality", "reference_display_field", "reference_parent_side", "instruction",
                 "validation", "default_column", "visible_when", "display_format"},
    .skip_if_none = {"options", "allow_new_options", "auto_id", "reference_entity_type_ref",
                     "reference_cardinality", "reference_display_field", "reference_parent_side",
                     "instruction", "validation", "default_column", "visible_when", "display_format"})

ZARVO_BLUEPRINT_RECORD_IMPL(BlueprintEntityType, .defaults = {"description", "field_definitions"},
                            .skip_if_none = {"description"})

ZARVO_BLUEPRINT_RECORD_IMPL(BlueprintRelationship, .defaults = {"relationship_type"})

ZARVO_BLUEPRINT_RECORD_IMPL(BlueprintSavedView, .defaults = {"is_default"})

ZARVO_BLUEPRINT_RECORD_IMPL(BlueprintTemplate,
                            .defaults = {"description", "input_entity_type_refs", "output_entity_type_ref",
                                         "output_field_mappings"},
                            .skip_if_none = {"description", "output_entity_type_ref"})

ZARVO_BLUEPRINT_RECORD_IMPL(BlueprintManifest,
                            .defaults = {"description", "version", "icon", "category", "entity_types",
                                         "relationships", "saved_views", "templates"},
                            .skip_if_none = {"description", "icon", "category"})

ZARVO_JSON_RECORD_IMPL(CreateBlueprintRequest)
ZARVO_JSON_RECORD_IMPL(UpdateBlueprintRequest)
ZARVO_JSON_RECORD_IMPL(ApplyBlueprintRequest, .defaults = {"name_prefix"})
ZARVO_JSON_RECORD_IMPL(ExportBlueprintRequest)
ZARVO_JSON_RECORD_IMPL(ExportBlueprintFromGroupRequest)
ZARVO_JSON_RECORD_IMPL(AppliedEntityType)
ZARVO_JSON_RECORD_IMPL(ApplyBlueprintResponse)
ZARVO_JSON_RECORD_IMPL(BlueprintListResponse)

Blueprint Blueprint::from_row(const platform::pg::Row& row) {
  Blueprint b;
  b.blueprint_id = row.get<platform::Uuid>("blueprint_id");
  b.user_id = row.get<std::optional<platform::Uuid>>("user_id");
  b.name = row.get<std::string>("name");
  b.description = row.get<std::optional<std::string>>("description");
  b.icon = row.get<std::optional<std::string>>("icon");
  b.category = row.get<std::optional<std::string>>("category");
  b.manifest = support::jsonb_column(row, "manifest");
  b.is_system = row.get<bool>("is_system");
  b.version = row.get<std::string>("version");
  b.created_at = row.get<platform::pg::Timestamp>("created_at");
  b.updated_at = row.get<platform::pg::Timestamp>("updated_at");
  return b;
}

BlueprintManifest read_manifest(const boost::json::value& manifest) {
  return pj::read<BlueprintManifest>(manifest);
}

boost::json::value write_manifest(const BlueprintManifest& manifest) {
  return pj::write(manifest);
}

}  // namespace zarvo_backend::models::orchestration
