#include "models/entities/orchestration_entities.hpp"

#include <cstdio>

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

bool has_column(const platform::pg::Row& row, std::string_view name) {
  for (int c = 0; c < row.columns(); ++c)
    if (row.column_name(c) == name) return true;
  return false;
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(ValidityWindow)
ZARVO_JSON_RECORD_IMPL(CustomEntityType)
ZARVO_JSON_RECORD_IMPL(CustomEntityRow, .skip_if_none = {"document"})
ZARVO_JSON_RECORD_IMPL(FieldMetadataEntry, .skip_if_none = {"source_id", "confidence"})
ZARVO_JSON_RECORD_IMPL(RowChangeHistory)
ZARVO_JSON_RECORD_IMPL(CreateEntityTypeRequest)
ZARVO_JSON_RECORD_IMPL(UpdateEntityTypeRequest)
ZARVO_JSON_RECORD_IMPL(CreateEntityRowRequest, .defaults = {"document"})
ZARVO_JSON_RECORD_IMPL(UpdateEntityRowRequest, .defaults = {"document", "expected_updated_at"})
ZARVO_JSON_RECORD_IMPL(BulkDeleteEntityTypesRequest)
ZARVO_ORCHESTRATION_ENUM_IMPL(TransformStrategy, "as_is", "to_string", "to_number", "clear",
                              "number_to_duration_hours", "number_to_duration_minutes", "multiply", "divide",
                              "template")
ZARVO_JSON_RECORD_IMPL(MigrateFieldRequest, .defaults = {"transform_param"})
ZARVO_JSON_RECORD_IMPL(EntityTypeListResponse)
ZARVO_JSON_RECORD_IMPL(PaginatedEntityRowResponse)
ZARVO_JSON_RECORD_IMPL(RowChangeHistoryListResponse)
ZARVO_JSON_RECORD_IMPL(BulkDeleteEntityTypesResponse)
ZARVO_JSON_RECORD_IMPL(MigrateFieldResponse)
ZARVO_JSON_RECORD_IMPL(GlobalSearchResult)
ZARVO_JSON_RECORD_IMPL(GlobalSearchResponse)

CustomEntityType CustomEntityType::from_row(const platform::pg::Row& row) {
  CustomEntityType t;
  t.entity_type_id = row.get<Uuid>("entity_type_id");
  t.user_id = row.get<Uuid>("user_id");
  t.name = row.get<std::string>("name");
  t.description = row.get<std::optional<std::string>>("description");
  t.field_definitions = support::jsonb_column(row, "field_definitions");
  t.group_id = row.get<std::optional<Uuid>>("group_id");
  t.mcp_prompt_entity_template = row.get<std::optional<std::string>>("mcp_prompt_entity_template");
  t.mcp_prompt_row_template = row.get<std::optional<std::string>>("mcp_prompt_row_template");
  t.mcp_response_fields = row.get<std::optional<std::vector<std::string>>>("mcp_response_fields");
  t.default_view_mode = row.get<std::optional<std::string>>("default_view_mode");
  t.table_name = row.get<std::optional<std::string>>("table_name");
  t.match_key_fields = row.get<std::optional<std::vector<std::string>>>("match_key_fields");
  t.primary_geo_field = row.get<std::optional<std::string>>("primary_geo_field");
  t.validity_window = support::optional_jsonb_column(row, "validity_window");
  t.created_at = row.get<Timestamp>("created_at");
  t.updated_at = row.get<Timestamp>("updated_at");
  // Not a table column: present only when the query counts rows.
  t.row_count = has_column(row, "row_count") ? row.get<std::int64_t>("row_count") : 0;
  return t;
}

CustomEntityRow CustomEntityRow::from_row(const platform::pg::Row& row) {
  CustomEntityRow r;
  r.row_id = row.get<Uuid>("row_id");
  r.entity_type_id = row.get<Uuid>("entity_type_id");
  r.user_id = row.get<Uuid>("user_id");
  r.data = support::jsonb_column(row, "data");
  r.source = row.get<std::string>("source");
  r.created_at = row.get<Timestamp>("created_at");
  r.updated_at = row.get<Timestamp>("updated_at");
  r.field_metadata = support::jsonb_column(row, "field_metadata");
  r.document = row.get<std::optional<std::string>>("document");
  return r;
}

RowChangeHistory RowChangeHistory::from_row(const platform::pg::Row& row) {
  RowChangeHistory h;
  h.history_id = row.get<Uuid>("history_id");
  h.entity_row_id = row.get<Uuid>("entity_row_id");
  h.entity_type_id = row.get<Uuid>("entity_type_id");
  h.user_id = row.get<Uuid>("user_id");
  h.change_type = row.get<std::string>("change_type");
  h.changed_fields = support::jsonb_column(row, "changed_fields");
  h.source = row.get<std::string>("source");
  h.source_id = row.get<std::optional<Uuid>>("source_id");
  h.sync_status = row.get<std::optional<std::string>>("sync_status");
  h.near_conflict = row.get<std::optional<bool>>("near_conflict");
  h.created_at = row.get<Timestamp>("created_at");
  return h;
}

std::string metadata_time_text(Timestamp t) {
  // The JSON form ends in "Z"; field metadata writes the offset out.
  std::string text = platform::json::to_string(t);  // "\"…Z\""
  text = text.substr(1, text.size() - 3);
  return text + "+00:00";
}

}  // namespace zarvo_backend::models::orchestration
