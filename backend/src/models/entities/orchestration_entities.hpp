#pragma once
// Entity types, rows and row history: their row mappings, the request bodies that create and
// change them and the answers that carry them.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::orchestration {

using platform::Uuid;
using platform::json::Timestamp;

// The pair of date or datetime fields bounding the valid-time period of a type's rows.
struct ValidityWindow {
  std::string from_field;
  std::string to_field;

  bool operator==(const ValidityWindow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ValidityWindow, (), (from_field, to_field))
ZARVO_JSON_RECORD(ValidityWindow)

// A row of `custom_entity_types`, with the row count a listing attaches.
struct CustomEntityType {
  Uuid entity_type_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  boost::json::value field_definitions;  // JSON array of FieldDefinition objects
  std::optional<Uuid> group_id;
  std::optional<std::string> mcp_prompt_entity_template;
  std::optional<std::string> mcp_prompt_row_template;
  std::optional<std::vector<std::string>> mcp_response_fields;
  std::optional<std::string> default_view_mode;
  std::optional<std::string> table_name;
  std::optional<std::vector<std::string>> match_key_fields;
  std::optional<std::string> primary_geo_field;
  std::optional<boost::json::value> validity_window;  // a ValidityWindow object
  Timestamp created_at;
  Timestamp updated_at;
  std::int64_t row_count = 0;

  // Reads the sixteen table columns by name, and `row_count` when the result has that column
  // (0 when it has none). Throws platform::pg::Error.
  static CustomEntityType from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(CustomEntityType, (),
                      (entity_type_id, user_id, name, description, field_definitions, group_id,
                       mcp_prompt_entity_template, mcp_prompt_row_template, mcp_response_fields,
                       default_view_mode, table_name, match_key_fields, primary_geo_field, validity_window,
                       created_at, updated_at, row_count))
ZARVO_JSON_RECORD(CustomEntityType)

// A row of an entity type (`custom_entity_rows`, or a native table read into the same shape).
struct CustomEntityRow {
  Uuid row_id;
  Uuid entity_type_id;
  Uuid user_id;
  boost::json::value data;  // JSON object keyed by field name
  std::string source;
  Timestamp created_at;
  Timestamp updated_at;
  boost::json::value field_metadata;    // JSON object: field name -> FieldMetadataEntry
  std::optional<std::string> document;  // left out of the JSON when none

  static CustomEntityRow from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(CustomEntityRow, (),
                      (row_id, entity_type_id, user_id, data, source, created_at, updated_at, field_metadata,
                       document))
ZARVO_JSON_RECORD(CustomEntityRow)

// The provenance of one field value, under the field's name in a row's "field_metadata".
struct FieldMetadataEntry {
  std::string source;  // "human" or "agent"
  std::optional<std::string> source_id;
  std::optional<double> confidence;
  std::string updated_at;  // RFC 3339, offset written +00:00
  std::string updated_by;
};
BOOST_DESCRIBE_STRUCT(FieldMetadataEntry, (), (source, source_id, confidence, updated_at, updated_by))
ZARVO_JSON_RECORD(FieldMetadataEntry)

// RFC 3339 text of `t` in UTC with the offset written "+00:00", as field metadata stores it.
std::string metadata_time_text(Timestamp t);

// A row of `entity_row_change_history`.
struct RowChangeHistory {
  Uuid history_id;
  Uuid entity_row_id;
  Uuid entity_type_id;
  Uuid user_id;
  std::string change_type;
  boost::json::value changed_fields;
  std::string source;
  std::optional<Uuid> source_id;
  std::optional<std::string> sync_status;
  std::optional<bool> near_conflict;
  Timestamp created_at;

  static RowChangeHistory from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(RowChangeHistory, (),
                      (history_id, entity_row_id, entity_type_id, user_id, change_type, changed_fields,
                       source, source_id, sync_status, near_conflict, created_at))
ZARVO_JSON_RECORD(RowChangeHistory)

// ------------------------------------------------------------------------------------------------
// Requests.

struct CreateEntityTypeRequest {
  std::string name;
  std::optional<std::string> description;
  boost::json::value field_definitions;  // required; null is handed on as null
};
BOOST_DESCRIBE_STRUCT(CreateEntityTypeRequest, (), (name, description, field_definitions))
ZARVO_JSON_RECORD(CreateEntityTypeRequest)

// A clearable member: none = not given (absent); some(none) = given as empty (null);
// some(some(v)) = given.
template <class T>
using Clearable = std::optional<std::optional<T>>;

struct UpdateEntityTypeRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<boost::json::value> field_definitions;
  Clearable<Uuid> group_id;
  Clearable<std::string> mcp_prompt_entity_template;
  Clearable<std::string> mcp_prompt_row_template;
  Clearable<std::vector<std::string>> mcp_response_fields;
  Clearable<std::string> default_view_mode;
  Clearable<std::vector<std::string>> match_key_fields;
  Clearable<std::string> primary_geo_field;
  Clearable<ValidityWindow> validity_window;
};
BOOST_DESCRIBE_STRUCT(UpdateEntityTypeRequest, (),
                      (name, description, field_definitions, group_id, mcp_prompt_entity_template,
                       mcp_prompt_row_template, mcp_response_fields, default_view_mode, match_key_fields,
                       primary_geo_field, validity_window))
ZARVO_JSON_RECORD(UpdateEntityTypeRequest)

struct CreateEntityRowRequest {
  boost::json::value data;  // required; null is handed on as null
  std::optional<std::string> document;
};
BOOST_DESCRIBE_STRUCT(CreateEntityRowRequest, (), (data, document))
ZARVO_JSON_RECORD(CreateEntityRowRequest)

struct UpdateEntityRowRequest {
  std::optional<boost::json::value> data;
  std::optional<std::string> document;
  std::optional<std::string> expected_updated_at;
};
BOOST_DESCRIBE_STRUCT(UpdateEntityRowRequest, (), (data, document, expected_updated_at))
ZARVO_JSON_RECORD(UpdateEntityRowRequest)

struct BulkDeleteEntityTypesRequest {
  std::vector<Uuid> ids;
};
BOOST_DESCRIBE_STRUCT(BulkDeleteEntityTypesRequest, (), (ids))
ZARVO_JSON_RECORD(BulkDeleteEntityTypesRequest)

// The conversion a field migration applies to each stored value.
enum class TransformStrategy {
  AsIs,
  ToString,
  ToNumber,
  Clear,
  NumberToDurationHours,
  NumberToDurationMinutes,
  Multiply,
  Divide,
  Template,
};
BOOST_DESCRIBE_ENUM(TransformStrategy, AsIs, ToString, ToNumber, Clear, NumberToDurationHours,
                    NumberToDurationMinutes, Multiply, Divide, Template)
ZARVO_JSON_ENUM(TransformStrategy)

struct MigrateFieldRequest {
  std::string field_name;
  TransformStrategy transform = TransformStrategy::AsIs;
  std::optional<boost::json::value> transform_param;
};
BOOST_DESCRIBE_STRUCT(MigrateFieldRequest, (), (field_name, transform, transform_param))
ZARVO_JSON_RECORD(MigrateFieldRequest)

// ------------------------------------------------------------------------------------------------
// Answers.

struct EntityTypeListResponse {
  std::vector<CustomEntityType> data;
};
BOOST_DESCRIBE_STRUCT(EntityTypeListResponse, (), (data))
ZARVO_JSON_RECORD(EntityTypeListResponse)

struct PaginatedEntityRowResponse {
  std::vector<CustomEntityRow> data;
  std::int64_t total_count = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  bool has_more = false;
};
BOOST_DESCRIBE_STRUCT(PaginatedEntityRowResponse, (), (data, total_count, limit, offset, has_more))
ZARVO_JSON_RECORD(PaginatedEntityRowResponse)

struct RowChangeHistoryListResponse {
  std::vector<RowChangeHistory> data;
};
BOOST_DESCRIBE_STRUCT(RowChangeHistoryListResponse, (), (data))
ZARVO_JSON_RECORD(RowChangeHistoryListResponse)

struct BulkDeleteEntityTypesResponse {
  std::uint64_t deleted = 0;
};
BOOST_DESCRIBE_STRUCT(BulkDeleteEntityTypesResponse, (), (deleted))
ZARVO_JSON_RECORD(BulkDeleteEntityTypesResponse)

struct MigrateFieldResponse {
  std::int64_t rows_updated = 0;
  std::int64_t errors = 0;
  CustomEntityType entity_type;
};
BOOST_DESCRIBE_STRUCT(MigrateFieldResponse, (), (rows_updated, errors, entity_type))
ZARVO_JSON_RECORD(MigrateFieldResponse)

struct GlobalSearchResult {
  Uuid row_id;
  Uuid entity_type_id;
  std::string entity_type_name;
  std::optional<std::string> group_name;
  boost::json::value data;
  std::vector<std::string> matching_fields;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(GlobalSearchResult, (),
                      (row_id, entity_type_id, entity_type_name, group_name, data, matching_fields,
                       created_at, updated_at))
ZARVO_JSON_RECORD(GlobalSearchResult)

struct GlobalSearchResponse {
  std::string query;
  std::vector<GlobalSearchResult> results;
  std::int64_t total_count = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  bool has_more = false;
};
BOOST_DESCRIBE_STRUCT(GlobalSearchResponse, (), (query, results, total_count, limit, offset, has_more))
ZARVO_JSON_RECORD(GlobalSearchResponse)

}  // namespace zarvo_backend::models::orchestration
