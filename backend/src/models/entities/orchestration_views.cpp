/*
 * Turns rows of entity groups, saved views, bookmarks and custom field types into records, and
 * defines the JSON conversions of these, their requests and their seed forms. Each from_row picks
 * its columns by name and fills a fresh record. JSONB columns go through support::jsonb_column,
 * which parses the text and sorts the object keys. Texts such as base_type are copied as stored,
 * with no check here.
 */
#include "models/entities/orchestration_views.hpp"

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

ZARVO_JSON_RECORD_IMPL(EntityGroup)
ZARVO_JSON_RECORD_IMPL(SavedView)
ZARVO_JSON_RECORD_IMPL(ViewRowBookmark)
ZARVO_JSON_RECORD_IMPL(CustomFieldType)
ZARVO_JSON_RECORD_IMPL(EntityGroupListResponse)
ZARVO_JSON_RECORD_IMPL(SavedViewListResponse)
ZARVO_JSON_RECORD_IMPL(CustomFieldTypeListResponse)
ZARVO_JSON_RECORD_IMPL(CreateEntityGroupRequest)
ZARVO_JSON_RECORD_IMPL(UpdateEntityGroupRequest)
ZARVO_JSON_RECORD_IMPL(CreateSavedViewRequest)
ZARVO_JSON_RECORD_IMPL(UpdateSavedViewRequest)
ZARVO_JSON_RECORD_IMPL(UpsertViewRowBookmarkRequest)
ZARVO_JSON_RECORD_IMPL(ViewRowBookmarkQuery)
ZARVO_JSON_RECORD_IMPL(CreateCustomFieldTypeRequest)
ZARVO_JSON_RECORD_IMPL(UpdateCustomFieldTypeRequest)
ZARVO_JSON_RECORD_IMPL(SeedGroup)
ZARVO_JSON_RECORD_IMPL(SeedCustomFieldType)

std::string entity_type_context_key(const Uuid& entity_type_id) {
  // No space follows the colon. Saved views hold this text as their context_key, so a changed
  // prefix would no longer match the keys already stored.
  return "entity_type:" + entity_type_id.str();
}

EntityGroup EntityGroup::from_row(const platform::pg::Row& row) {
  EntityGroup g;
  g.group_id = row.get<Uuid>("group_id");
  g.user_id = row.get<Uuid>("user_id");
  g.name = row.get<std::string>("name");
  g.description = row.get<std::optional<std::string>>("description");
  g.icon = row.get<std::optional<std::string>>("icon");
  g.source_blueprint_id = row.get<std::optional<Uuid>>("source_blueprint_id");
  g.created_at = row.get<Timestamp>("created_at");
  g.updated_at = row.get<Timestamp>("updated_at");
  return g;
}

SavedView SavedView::from_row(const platform::pg::Row& row) {
  SavedView v;
  v.view_id = row.get<Uuid>("view_id");
  v.user_id = row.get<Uuid>("user_id");
  v.context_key = row.get<std::string>("context_key");
  v.name = row.get<std::string>("name");
  // SQL NULL here fails the whole read, while a stored JSON null is kept as a null value.
  v.config = support::jsonb_column(row, "config");
  v.is_default = row.get<bool>("is_default");
  v.created_at = row.get<Timestamp>("created_at");
  v.updated_at = row.get<Timestamp>("updated_at");
  return v;
}

ViewRowBookmark ViewRowBookmark::from_row(const platform::pg::Row& row) {
  ViewRowBookmark b;
  b.bookmark_id = row.get<Uuid>("bookmark_id");
  b.user_id = row.get<Uuid>("user_id");
  b.context_key = row.get<std::string>("context_key");
  // None has a meaning of its own, the default table view, so it must not be replaced by a made-up
  // id.
  b.view_id = row.get<std::optional<Uuid>>("view_id");
  b.row_id = row.get<Uuid>("row_id");
  b.created_at = row.get<Timestamp>("created_at");
  b.updated_at = row.get<Timestamp>("updated_at");
  return b;
}

CustomFieldType CustomFieldType::from_row(const platform::pg::Row& row) {
  CustomFieldType t;
  t.type_id = row.get<Uuid>("type_id");
  // Read apart from is_system; nothing here checks that the two agree.
  t.user_id = row.get<std::optional<Uuid>>("user_id");
  t.name = row.get<std::string>("name");
  t.description = row.get<std::optional<std::string>>("description");
  t.base_type = row.get<std::string>("base_type");
  // Neither this column nor display_config may be NULL: a type without rules needs a JSON value
  // such as {} in the row.
  t.validation_rules = support::jsonb_column(row, "validation_rules");
  t.display_config = support::jsonb_column(row, "display_config");
  t.is_system = row.get<bool>("is_system");
  t.created_at = row.get<Timestamp>("created_at");
  t.updated_at = row.get<Timestamp>("updated_at");
  return t;
}

}  // namespace zarvo_backend::models::orchestration
