/*
 * Maps field kinds to their JSON text, message name and PostgreSQL column type, and converts lists
 * of field definitions between JSON and records. One constant table answers the kind lookups:
 * kind_row indexes it by enumerator, while field_type_from_text scans it by text. Column types and
 * defaults are decided first from the field's own settings, such as a reference or a precision,
 * and fall back on the kind. Nothing here changes after it is built, so the functions can be
 * called in any order.
 */
#include "models/entities/orchestration_fields.hpp"

#include <array>
#include <string>

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

// What one kind is called in JSON, in messages and in the native table. The views point at string
// literals, so they stay valid for the whole run and can be returned to callers freely.
struct KindRow {
  FieldType type;
  std::string_view text;
  std::string_view name;
  std::string_view column;  // empty: depends on the field's options
};

// A row's position must equal its enumerator's value, because kind_row uses the value as the
// index. A new kind needs a row here, a larger kFieldTypeCount and its text in the enum
// registration below. If a row were left out, the last element would be zero-filled and carry
// FieldType::Text, which kind_row detects as a mismatch for the last kind.
constexpr std::array<KindRow, kFieldTypeCount> kKinds = {{
    {FieldType::Text, "text", "Text", "TEXT"},
    {FieldType::Number, "number", "Number", "DOUBLE PRECISION"},
    {FieldType::Date, "date", "Date", "DATE"},
    {FieldType::Datetime, "datetime", "Datetime", "TIMESTAMPTZ"},
    {FieldType::Boolean, "boolean", "Boolean", "BOOLEAN"},
    {FieldType::Select, "select", "Select", "TEXT"},
    {FieldType::Uid, "uid", "Uid", "UUID"},
    {FieldType::Integer, "integer", "Integer", "INTEGER"},
    {FieldType::Decimal, "decimal", "Decimal", ""},
    {FieldType::Currency, "currency", "Currency", ""},
    {FieldType::Percentage, "percentage", "Percentage", "DOUBLE PRECISION"},
    {FieldType::MultiSelect, "multi_select", "MultiSelect", "TEXT[]"},
    {FieldType::Email, "email", "Email", "TEXT"},
    {FieldType::Url, "url", "Url", "TEXT"},
    {FieldType::Phone, "phone", "Phone", "TEXT"},
    {FieldType::RichText, "rich_text", "RichText", "TEXT"},
    {FieldType::Rating, "rating", "Rating", "INTEGER"},
    {FieldType::Json, "json", "Json", "JSONB"},
    {FieldType::Duration, "duration", "Duration", "INTERVAL"},
    {FieldType::Time, "time", "Time", "TIME"},
    {FieldType::Color, "color", "Color", "TEXT"},
    {FieldType::AutoIncrement, "auto_increment", "AutoIncrement", "BIGINT"},
    {FieldType::Code, "code", "Code", "TEXT"},
    {FieldType::ImageUrl, "image_url", "ImageUrl", "TEXT"},
    {FieldType::FileUrl, "file_url", "FileUrl", "TEXT"},
    {FieldType::GeoPoint, "geo_point", "GeoPoint", "geometry(Geometry, 4326)"},
    {FieldType::GeoLine, "geo_line", "GeoLine", "geometry(Geometry, 4326)"},
    {FieldType::GeoPolygon, "geo_polygon", "GeoPolygon", "geometry(Geometry, 4326)"},
    {FieldType::Tags, "tags", "Tags", "TEXT[]"},
    {FieldType::Range, "range", "Range", "NUMRANGE"},
    {FieldType::Rrule, "rrule", "Rrule", "TEXT"},
    {FieldType::FileReference, "file_reference", "FileReference", "TEXT"},
}};

// Direct lookup by enumerator value, without a search. The returned reference is into the constant
// table and never expires.
const KindRow& kind_row(FieldType type) {
  const auto& row = kKinds[static_cast<std::size_t>(type)];
  // The table is in enumerator order; a mismatch is a defect of this file.
  if (row.type != type) std::abort();
  return row;
}

}  // namespace

// Repeats the text column of kKinds in the same order, so a changed or added spelling has to be
// made in both places.
ZARVO_ORCHESTRATION_ENUM_IMPL(FieldType, "text", "number", "date", "datetime", "boolean", "select", "uid",
                              "integer", "decimal", "currency", "percentage", "multi_select", "email", "url",
                              "phone", "rich_text", "rating", "json", "duration", "time", "color",
                              "auto_increment", "code", "image_url", "file_url", "geo_point", "geo_line",
                              "geo_polygon", "tags", "range", "rrule", "file_reference")

ZARVO_JSON_RECORD_IMPL(FieldValidation, .all_default = true,
                       .skip_if_none = {"min", "max", "decimal_places", "step", "min_length", "max_length",
                                        "pattern", "min_date", "max_date", "currency_code", "rating_max",
                                        "precision", "scale", "prefix", "pad_width", "start_at", "language"})

ZARVO_JSON_RECORD_IMPL(FieldVisibilityCondition, .defaults = {"value"}, .skip_if_none = {"value"},
                       .rename = {{"operator_", "operator"}})

ZARVO_JSON_RECORD_IMPL(FieldDefinition,
                       .defaults = {"options", "allow_new_options", "auto_id", "reference_entity_type_id",
                                    "reference_cardinality", "reference_target_field",
                                    "reference_display_field", "reference_parent_side", "instruction",
                                    "validation", "default_column", "visible_when", "display_format",
                                    "custom_type_id", "formula"},
                       .skip_if_none = {"options", "allow_new_options", "auto_id", "reference_entity_type_id",
                                        "reference_cardinality", "reference_target_field",
                                        "reference_display_field", "reference_parent_side", "instruction",
                                        "validation", "default_column", "visible_when", "display_format",
                                        "custom_type_id", "formula"})

std::string_view field_type_text(FieldType type) {
  return kind_row(type).text;
}

std::optional<FieldType> field_type_from_text(std::string_view text) {
  // A linear scan over the 32 rows; text that matches none, such as "Text" with a capital, falls
  // through to none.
  for (const auto& k : kKinds)
    if (k.text == text) return k.type;
  return std::nullopt;
}

std::string_view field_type_name(FieldType type) {
  return kind_row(type).name;
}

const std::vector<FieldType>& all_field_types() {
  // Built from the table on the first call and kept for the rest of the run, so callers may hold
  // on to the returned reference. The order is that of the table, which is the enumerator order.
  static const std::vector<FieldType> all = [] {
    std::vector<FieldType> v;
    for (const auto& k : kKinds) v.push_back(k.type);
    return v;
  }();
  return all;
}

std::vector<FieldDefinition> read_field_definitions(const boost::json::value& list) {
  // Members are read in the order of an in-memory JSON value, keys ascending, whatever order the
  // caller's value kept, so that of two bad values the one under the earlier key is reported.
  boost::json::value sorted = list;
  // Sorting works in place, hence the copy: the caller's value keeps its own key order.
  platform::json::sort_keys(sorted);
  return platform::json::read<std::vector<FieldDefinition>>(sorted);
}

std::vector<FieldDefinition> field_definitions_or_empty(const boost::json::value& list) {
  // Answers non-arrays, JSON null included, without going through an exception.
  if (!list.is_array()) return {};
  try {
    // Reading is all or nothing: with three definitions of which one is malformed, the result is
    // empty and not the two good ones. Exceptions other than ReadError still reach the caller.
    return read_field_definitions(list);
  } catch (const platform::json::ReadError&) {
    return {};
  }
}

boost::json::value write_field_definitions(const std::vector<FieldDefinition>& fields) {
  return platform::json::write(fields);
}

std::string native_column_type(const FieldDefinition& field) {
  // Tested before the kind, so a reference field of kind "text" still gets a UUID column.
  if (field.reference_entity_type_id) return "UUID";
  // These two kinds have an empty column text in kKinds, because their type depends on options;
  // they must be handled before the table lookup at the end.
  if (field.field_type == FieldType::Decimal || field.field_type == FieldType::Currency) {
    std::uint32_t precision = kDefaultDecimalPrecision;
    std::uint32_t scale = kDefaultDecimalScale;
    if (field.validation) {
      // Each option falls back separately: a validation with precision 10 and no scale gives
      // "NUMERIC(10, 2)". The numbers are passed on as given, with no range check here.
      precision = field.validation->precision.value_or(precision);
      scale = field.validation->scale.value_or(scale);
    }
    return "NUMERIC(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
  }
  // The view is copied into a string because the numeric branch has to return text it built
  // itself.
  return std::string(kind_row(field.field_type).column);
}

std::optional<std::string_view> native_column_default(const FieldDefinition& field) {
  // A reference field is excluded even when its kind is "uid": its value has to identify an
  // existing target, which a freshly generated id would not do.
  if (!field.reference_entity_type_id && field.field_type == FieldType::Uid)
    return std::string_view("gen_random_uuid()");
  return std::nullopt;
}

}  // namespace zarvo_backend::models::orchestration
