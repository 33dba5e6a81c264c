/*
 * Stores blueprints, builds them from a user's entity types and turns them back into a new group
 * of types. A manifest points at types by text refs instead of ids, so export maps each id to a
 * ref, and apply maps each ref to the id of the type it has just created. Reads cover system
 * blueprints and the user's own, while edits and deletions reach only the user's own. Apply works
 * in one transaction and creates the types before the relationships, views and templates that
 * point at them.
 */
#include "services/entities/blueprint_service.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "services/entities/entity_group_service.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/owned_rows.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/saved_view_service.hpp"
#include "services/templates/template_service.hpp"

namespace zarvo_backend::services::blueprint_service {

namespace pg = platform::pg;
namespace models = zarvo_backend::models::orchestration;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kColumns =
    "blueprint_id, user_id, name, description, icon, category, manifest, is_system, version, created_at, "
    "updated_at";

// Export looks up views under this key and apply stores them under it, so both sides must build it
// the same way or the views lose their type.
std::string view_context(const Uuid& entity_type_id) {
  return "entity_type:" + entity_type_id.str();
}

// Prefix "Test" and name "Task" give "Test Task"; an absent or empty prefix gives "Task" with no
// leading space.
std::string prefixed(const std::optional<std::string>& prefix, const std::string& name) {
  if (!prefix || prefix->empty()) return name;
  return *prefix + " " + name;
}

boost::json::value fields_json(const std::vector<FieldDefinition>& fields) {
  try {
    return models::write_field_definitions(fields);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Failed to serialize fields: ") + e.what());
  }
}

// The result depends on how full `ids` is at the time of the call: a reference whose ref is not in
// the map yet comes out without a target. Applying a manifest therefore converts the same fields
// twice.
std::vector<FieldDefinition> converted_fields(const models::BlueprintEntityType& type, const RefToId& ids) {
  std::vector<FieldDefinition> fields;
  fields.reserve(type.field_definitions.size());
  for (const auto& field : type.field_definitions) fields.push_back(blueprint_field_to_field_def(field, ids));
  return fields;
}

// Null means the ref is unknown, and the caller decides whether that drops a reference or ends the
// work. The pointer leads into the map, so it must not outlive it.
const Uuid* find_ref(const RefToId& ids, const std::string& ref) {
  const auto it = ids.find(ref);
  return it == ids.end() ? nullptr : &it->second;
}

// A manifest sent to be stored must read as one. Throws AppError (bad request) "Invalid manifest:
// <reader's message>".
void check_manifest(const boost::json::value& manifest) {
  try {
    // The result is dropped because only the reader's error matters here; what gets stored is the
    // JSON as it was sent.
    models::read_manifest(manifest);
  } catch (const platform::json::ReadError& e) {
    throw AppError::bad_request("Invalid manifest: " + e.message());
  }
}

}  // namespace

std::vector<Blueprint> list_blueprints(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<Blueprint> out;
    for (auto row : pool.exec("SELECT " + std::string(kColumns) +
                                  " FROM orchestration_blueprints WHERE is_system = true OR user_id = $1 "
                                  "ORDER BY is_system DESC, name",
                              {pg::uuid(user_id)}))
      out.push_back(Blueprint::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Blueprint get_blueprint(pg::Pool& pool, const Uuid& user_id, const Uuid& blueprint_id) {
  try {
    auto row =
        pool.exec("SELECT " + std::string(kColumns) +
                      " FROM orchestration_blueprints WHERE blueprint_id = $1 AND (is_system = true OR "
                      "user_id = $2)",
                  {pg::uuid(blueprint_id), pg::uuid(user_id)})
            .maybe_one();
    // Another user's blueprint gives the same answer as one that does not exist, so a caller
    // cannot tell the two apart.
    if (!row) throw AppError::not_found("not found");
    return Blueprint::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Blueprint create_blueprint(pg::Pool& pool, const Uuid& user_id, const CreateBlueprintRequest& request) {
  // Checked ahead of the insert, so that a manifest the reader rejects is never stored through
  // this path.
  check_manifest(request.manifest);
  try {
    return Blueprint::from_row(
        pool.exec(
                "INSERT INTO orchestration_blueprints (user_id, name, description, icon, category, manifest, "
                "version) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " +
                    std::string(kColumns),
                {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.icon), pg::text(request.category),
                 pg::jsonb(boost::json::serialize(request.manifest)),
                 pg::text(request.version.value_or("1.0"))})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Blueprint update_blueprint(pg::Pool& pool, const Uuid& user_id, const Uuid& blueprint_id,
                           const UpdateBlueprintRequest& request) {
  // Reading first separates the answers: a missing or foreign blueprint is "not found", a system
  // one is a bad request. The update alone would return no row in both cases.
  if (get_blueprint(pool, user_id, blueprint_id).is_system)
    throw AppError::bad_request("Cannot edit system blueprints");
  // A JSON null keeps the stored manifest like an absent one.
  const bool new_manifest = request.manifest && !request.manifest->is_null();
  if (new_manifest) check_manifest(*request.manifest);
  std::optional<pg::Row> row;
  // A null parameter keeps the stored column through COALESCE. A column can thus be replaced by an
  // update but not set back to null.
  try {
    // The owner test in the statement also keeps system rows (no owner) out of reach.
    row = pool.exec(
                  "UPDATE orchestration_blueprints SET name = COALESCE($3, name), description = "
                  "COALESCE($4, description), icon = COALESCE($5, icon), category = COALESCE($6, "
                  "category), manifest = COALESCE($7, manifest), version = COALESCE($8, version), "
                  "updated_at = now() WHERE blueprint_id = $1 AND user_id = $2 RETURNING " +
                      std::string(kColumns),
                  {pg::uuid(blueprint_id), pg::uuid(user_id), pg::text(request.name),
                   pg::text(request.description), pg::text(request.icon), pg::text(request.category),
                   new_manifest ? pg::jsonb(boost::json::serialize(*request.manifest))
                                : pg::null(pg::oid::kJsonb),
                   pg::text(request.version)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The row was there at the read above, but it can be deleted before the update runs, which then
  // returns nothing.
  if (!row) throw AppError::not_found("not found");
  return Blueprint::from_row(*row);
}

void delete_blueprint(pg::Pool& pool, const Uuid& user_id, const Uuid& blueprint_id) {
  // The read gives a system blueprint its own message; the owner test in the DELETE still holds by
  // itself.
  if (get_blueprint(pool, user_id, blueprint_id).is_system)
    throw AppError::bad_request("Cannot delete system blueprints");
  owned_rows::remove(pool, "DELETE FROM orchestration_blueprints WHERE blueprint_id = $1 AND user_id = $2",
                     blueprint_id, user_id);
}

// "Purchase Order" becomes "purchase_order". Only the plain space is replaced, one underscore for
// each, and other punctuation stays.
std::string type_ref(std::string_view name) {
  std::string ref = entity_row_service::unicode_lower(name);
  std::replace(ref.begin(), ref.end(), ' ', '_');
  return ref;
}

namespace {

// The members a field and its blueprint form share, copied unchanged.
template <class From, class To>
void copy_common_members(const From& from, To& to) {
  // The type reference is left out on purpose: it is an id on one side and a ref on the other, so
  // the two converters below set it. A member added to both forms must be added here too, or it is
  // silently lost on export and on apply.
  to.name = from.name;
  to.field_type = from.field_type;
  to.required = from.required;
  to.options = from.options;
  to.allow_new_options = from.allow_new_options;
  to.auto_id = from.auto_id;
  to.reference_cardinality = from.reference_cardinality;
  to.reference_display_field = from.reference_display_field;
  to.reference_parent_side = from.reference_parent_side;
  to.instruction = from.instruction;
  to.validation = from.validation;
  to.default_column = from.default_column;
  to.visible_when = from.visible_when;
  to.display_format = from.display_format;
}

}  // namespace

// A reference to a type that is not part of the export has no ref and is dropped; the field itself
// is still exported, with its other members unchanged.
BlueprintFieldDefinition field_def_to_blueprint_field(const FieldDefinition& field, const IdToRef& refs) {
  BlueprintFieldDefinition out;
  copy_common_members(field, out);
  if (field.reference_entity_type_id)
    if (const auto it = refs.find(*field.reference_entity_type_id); it != refs.end())
      out.reference_entity_type_ref = it->second;
  return out;
}

// The reverse of the conversion above, equally lenient: an unknown ref leaves the field without a
// target instead of throwing, which the first pass of applying a manifest relies on.
FieldDefinition blueprint_field_to_field_def(const BlueprintFieldDefinition& field, const RefToId& ids) {
  FieldDefinition out;
  copy_common_members(field, out);
  if (field.reference_entity_type_ref)
    if (const auto* id = find_ref(ids, *field.reference_entity_type_ref)) out.reference_entity_type_id = *id;
  return out;
}

Blueprint export_blueprint(pg::Pool& pool, const Uuid& user_id, const ExportBlueprintRequest& request) {
  if (request.entity_type_ids.empty()) throw AppError::bad_request("At least one entity type ID is required");

  std::vector<models::CustomEntityType> types;
  IdToRef refs;
  // All refs are gathered before any field is converted. If the first type has a field pointing at
  // the third, the third's ref must already be in the map, or the reference would be dropped.
  for (const auto& id : request.entity_type_ids) {
    types.push_back(entity_type_service::get_entity_type(pool, id, user_id));
    refs[id] = type_ref(types.back().name);
  }

  models::BlueprintManifest manifest;
  manifest.name = request.name;
  manifest.description = request.description;
  manifest.icon = request.icon;
  manifest.category = request.category;
  manifest.version = "1.0";
  // The parsed fields are kept for each type, since the relationship step below needs them again.
  std::unordered_map<Uuid, std::vector<FieldDefinition>> fields_of;
  for (const auto& type : types) {
    auto fields = models::field_definitions_or_empty(type.field_definitions);
    models::BlueprintEntityType entry;
    entry.ref = refs.at(type.entity_type_id);
    entry.name = type.name;
    entry.description = type.description;
    for (const auto& field : fields)
      entry.field_definitions.push_back(field_def_to_blueprint_field(field, refs));
    manifest.entity_types.push_back(std::move(entry));
    // Moved only after the loop above has read the fields; the order of these steps matters.
    fields_of.emplace(type.entity_type_id, std::move(fields));
  }

  for (const auto& r : entity_relationship_service::list_relationships(pool, user_id)) {
    // A relationship is exported only when both of its ends are, because the manifest could not
    // name the other end.
    if (!refs.count(r.source_entity_type_id) || !refs.count(r.target_entity_type_id)) continue;
    const auto& source_fields = fields_of.at(r.source_entity_type_id);
    // A relationship with the same name as a reference field of its source type counts as derived
    // from that field. It is left out because applying the blueprint syncs relationships from the
    // fields again; a source field "customer" that references a type therefore covers a
    // relationship "customer".
    const bool derived = std::any_of(
        source_fields.begin(), source_fields.end(),
        [&](const FieldDefinition& f) { return f.name == r.name && f.reference_entity_type_id.has_value(); });
    if (derived) continue;
    manifest.relationships.push_back(
        {r.name, refs.at(r.source_entity_type_id), refs.at(r.target_entity_type_id), r.relationship_type});
  }

  for (const auto& type : types) {
    for (const auto& view :
         saved_view_service::list_saved_views(pool, user_id, view_context(type.entity_type_id)))
      manifest.saved_views.push_back({refs.at(type.entity_type_id), view.name, view.is_default, view.config});
  }

  for (const auto& t : template_service::list_templates(pool, user_id)) {
    std::vector<Uuid> inputs;
    try {
      // Input ids that cannot be read are treated as no inputs, so the template is skipped and the
      // export goes on.
      inputs = platform::json::read<std::vector<Uuid>>(t.input_entity_type_ids);
    } catch (const std::exception&) {
      inputs.clear();
    }
    if (inputs.empty()) continue;
    // Every input must be among the exported types, since the `refs.at` calls below throw for an
    // id that is not in the map.
    if (!std::all_of(inputs.begin(), inputs.end(), [&](const Uuid& id) { return refs.count(id) > 0; }))
      continue;
    // A template without an output type passes; one whose output lies outside the export is
    // skipped whole, not exported with the output missing.
    if (t.output_entity_type_id && !refs.count(*t.output_entity_type_id)) continue;
    models::BlueprintTemplate entry;
    entry.name = t.name;
    entry.description = t.description;
    entry.prompt_text = t.prompt_text;
    for (const auto& id : inputs) entry.input_entity_type_refs.push_back(refs.at(id));
    if (t.output_entity_type_id) entry.output_entity_type_ref = refs.at(*t.output_entity_type_id);
    entry.output_field_mappings = models::output_field_mappings_or_empty(t.output_field_mappings);
    manifest.templates.push_back(std::move(entry));
  }

  CreateBlueprintRequest create;
  create.name = request.name;
  create.description = request.description;
  create.icon = request.icon;
  create.category = request.category;
  // The name, description, icon and category are stored twice, in the manifest and in the row's
  // own columns; the manifest is written out here.
  try {
    create.manifest = models::write_manifest(manifest);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Failed to serialize manifest: ") + e.what());
  }
  create.version = "1.0";
  // Storing goes through the ordinary creation, so the manifest just written is read once more as
  // a check, and the new blueprint belongs to the exporting user.
  return create_blueprint(pool, user_id, create);
}

Blueprint export_blueprint_from_group(pg::Pool& pool, const Uuid& user_id, const Uuid& group_id,
                                      const ExportBlueprintFromGroupRequest& request) {
  // The returned group is not used; the call comes first so that a group it rejects ends the
  // export before any types are read.
  entity_group_service::get_group(pool, group_id, user_id);
  ExportBlueprintRequest export_request;
  try {
    for (auto row :
         pool.exec("SELECT entity_type_id FROM custom_entity_types WHERE group_id = $1 AND user_id = $2",
                   {pg::uuid(group_id), pg::uuid(user_id)}))
      export_request.entity_type_ids.push_back(row.get<Uuid>(0));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Tested here so that the message speaks of the group; export_blueprint would otherwise complain
  // about missing type ids, which the caller never sent.
  if (export_request.entity_type_ids.empty())
    throw AppError::bad_request("Group has no entity types to export");
  export_request.name = request.name;
  export_request.description = request.description;
  export_request.icon = request.icon;
  export_request.category = request.category;
  return export_blueprint(pool, user_id, export_request);
}

namespace {

// Steps 3 to 8 of applying a read manifest, inside `tx`. Throws AppError, or pg::Error from the
// statements run here.
ApplyBlueprintResponse apply_manifest(pg::Transaction& tx, const Uuid& user_id, const Blueprint& blueprint,
                                      const models::BlueprintManifest& manifest,
                                      const std::optional<std::string>& name_prefix) {
  // 3. The group.
  ApplyBlueprintResponse out;
  out.group_name = prefixed(name_prefix, blueprint.name);
  models::CreateEntityGroupRequest group{out.group_name, blueprint.description, blueprint.icon,
                                         blueprint.blueprint_id};
  // The group has to come first, because each type below is created with its id.
  out.group_id = entity_group_service::create_group(tx, user_id, group).group_id;

  // 4. First pass: every type, its references resolved as far as the types made so far allow.
  RefToId ids;
  // With types A and B in this order, a field of A that references B is stored without its target,
  // since B has no id yet. A type that references itself is in the same position. The second pass
  // fills in both.
  for (const auto& type : manifest.entity_types) {
    const std::string name = prefixed(name_prefix, type.name);
    models::CreateEntityTypeRequest request{name, type.description, fields_json(converted_fields(type, ids))};
    models::CustomEntityType created;
    try {
      created = entity_type_service::create_entity_type_with_group(tx, user_id, request, out.group_id);
    } catch (const AppError& e) {
      // The service's error is reworded as a bad request that names the type, prefix included. A
      // pg::Error is not caught here and reaches apply_blueprint.
      throw AppError::bad_request("Failed to create entity type '" + name + "': " + e.display());
    }
    // Entered only after creation, so `ids` holds nothing but types that exist in this
    // transaction.
    ids[type.ref] = created.entity_type_id;
    out.entity_types_created.push_back({created.entity_type_id, name, type.ref});
  }

  // 5. Second pass: the references again against every type, then the derived relationships.
  for (const auto& type : manifest.entity_types) {
    const bool has_reference = std::any_of(
        type.field_definitions.begin(), type.field_definitions.end(),
        [](const BlueprintFieldDefinition& f) { return f.reference_entity_type_ref.has_value(); });
    // Without a reference the first pass already stored the type's final fields, so a second
    // update would change nothing.
    if (!has_reference) continue;
    const Uuid id = ids.at(type.ref);
    models::UpdateEntityTypeRequest update;
    // `ids` now covers every type of the manifest. A ref still not found names none of them, and
    // its field stays without a target; unlike the steps below, this raises no error.
    update.field_definitions = fields_json(converted_fields(type, ids));
    const auto updated = entity_type_service::update_entity_type(tx, user_id, id, update);
    std::vector<FieldDefinition> fields;
    try {
      // Read from the updated type rather than from the manifest, so the sync works on the fields
      // as the service returned them. If they cannot be read, only this type's sync is skipped.
      fields = models::read_field_definitions(updated.field_definitions);
    } catch (const std::exception&) {
      continue;
    }
    try {
      // PostgreSQL refuses further statements in a transaction after one has failed. The savepoint
      // confines a failed sync to itself, so that swallowing the error leaves the transaction
      // usable for the steps that follow.
      tx.savepoint(
          [&] { entity_relationship_service::sync_relationships_from_fields(tx, user_id, id, fields); });
    } catch (const std::exception&) {
      // The types stand; their relationships follow at the next sync.
    }
  }

  // 6. Explicit relationships, unless one of that name already joins the two types.
  for (const auto& r : manifest.relationships) {
    // An unknown ref is an error here, in contrast to field references, and it undoes the whole
    // apply, including the group and the types already made.
    const auto* source = find_ref(ids, r.source_ref);
    if (!source)
      throw AppError::bad_request("Relationship '" + r.name + "' references unknown source_ref '" +
                                  r.source_ref + "'");
    const auto* target = find_ref(ids, r.target_ref);
    if (!target)
      throw AppError::bad_request("Relationship '" + r.name + "' references unknown target_ref '" +
                                  r.target_ref + "'");
    // The sync in the second pass may already have made this relationship from a reference field,
    // and a manifest may list it twice. Direction is part of the match: the same name from B to A
    // does not block one from A to B.
    const auto existing = tx.exec(
                                "SELECT COUNT(*) FROM custom_entity_relationships WHERE user_id = $1 AND "
                                "source_entity_type_id = $2 AND target_entity_type_id = $3 AND name = $4",
                                {pg::uuid(user_id), pg::uuid(*source), pg::uuid(*target), pg::text(r.name)})
                              .one()
                              .get<std::int64_t>(0);
    if (existing > 0) continue;
    models::CreateRelationshipRequest request;
    request.source_entity_type_id = *source;
    request.target_entity_type_id = *target;
    request.relationship_type = r.relationship_type;
    request.name = r.name;
    // These two kinds get the target as their parent side; for other kinds the request keeps its
    // default.
    if (r.relationship_type == "one_to_many" || r.relationship_type == "one_to_one")
      request.parent_side = "target";
    entity_relationship_service::create_relationship(tx, user_id, request);
    // Counts only the relationships made in this step; those synced from fields or skipped as
    // existing are not included.
    ++out.relationships_created;
  }

  // 7. Saved views.
  for (const auto& view : manifest.saved_views) {
    const auto* type = find_ref(ids, view.entity_type_ref);
    if (!type)
      throw AppError::bad_request("Saved view '" + view.name + "' references unknown entity_type_ref '" +
                                  view.entity_type_ref + "'");
    // The context is built from the id of the newly created type, which ties the copied view to
    // that type and not to the one it was exported from.
    saved_view_service::create_saved_view(tx, user_id,
                                          {view_context(*type), view.name, view.config, view.is_default});
    ++out.views_created;
  }

  // 8. Templates.
  for (const auto& t : manifest.templates) {
    models::CreateTemplateRequest request;
    request.name = t.name;
    request.description = t.description;
    request.prompt_text = t.prompt_text;
    // Refs become ids in the manifest's order, and a single unknown one ends the apply.
    std::vector<Uuid> inputs;
    for (const auto& ref : t.input_entity_type_refs) {
      const auto* id = find_ref(ids, ref);
      if (!id)
        throw AppError::bad_request("Template '" + t.name + "' references unknown input ref '" + ref + "'");
      inputs.push_back(*id);
    }
    request.input_entity_type_ids = std::move(inputs);
    // The output type is optional, but once it is named it must be found like the inputs.
    if (t.output_entity_type_ref) {
      const auto* id = find_ref(ids, *t.output_entity_type_ref);
      if (!id)
        throw AppError::bad_request("Template '" + t.name + "' references unknown output ref '" +
                                    *t.output_entity_type_ref + "'");
      request.output_entity_type_id = *id;
    }
    request.output_field_mappings = t.output_field_mappings;
    // Runs on the transaction's own connection, so the templates are committed or taken back
    // together with everything else.
    template_service::create_template(tx.connection(), user_id, request);
    ++out.templates_created;
  }
  return out;
}

}  // namespace

ApplyBlueprintResponse apply_blueprint(pg::Pool& pool, const Uuid& user_id, const Uuid& blueprint_id,
                                       const std::optional<std::string>& name_prefix) {
  // 1-2. The blueprint and its manifest.
  const auto blueprint = get_blueprint(pool, user_id, blueprint_id);
  models::BlueprintManifest manifest;
  try {
    // The same reader error is a bad request when a manifest is sent, but internal here, because
    // this one comes from storage and the caller cannot correct it in the request.
    manifest = models::read_manifest(blueprint.manifest);
  } catch (const platform::json::ReadError& e) {
    throw AppError::internal("Failed to parse blueprint manifest: " + e.message());
  }

  // 3-8 in one transaction: DDL included, a failure at any step takes back everything before it.
  try {
    auto tx = pool.begin();
    auto out = apply_manifest(tx, user_id, blueprint, manifest, name_prefix);
    // Nothing created above is visible to other connections before this point. An AppError from a
    // step passes the handler below unchanged and skips the commit, while a pg::Error, one from
    // the commit included, becomes the database error.
    tx.commit();
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::blueprint_service
