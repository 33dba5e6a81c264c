#pragma once
// Field kinds and the field definitions of entity types: the JSON array stored in
// `custom_entity_types.field_definitions` reads into these records and is written back from them.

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

namespace zarvo_backend::models::orchestration {

// The 32 kinds of field, in their fixed order. JSON form: the lower snake case text
// ("multi_select"); name in messages: the enumerator's name ("MultiSelect").
enum class FieldType {
  Text,
  Number,
  Date,
  Datetime,
  Boolean,
  Select,
  Uid,
  Integer,
  Decimal,
  Currency,
  Percentage,
  MultiSelect,
  Email,
  Url,
  Phone,
  RichText,
  Rating,
  Json,
  Duration,
  Time,
  Color,
  AutoIncrement,
  Code,
  ImageUrl,
  FileUrl,
  GeoPoint,
  GeoLine,
  GeoPolygon,
  Tags,
  Range,
  Rrule,
  FileReference,
};
BOOST_DESCRIBE_ENUM(FieldType, Text, Number, Date, Datetime, Boolean, Select, Uid, Integer, Decimal, Currency,
                    Percentage, MultiSelect, Email, Url, Phone, RichText, Rating, Json, Duration, Time, Color,
                    AutoIncrement, Code, ImageUrl, FileUrl, GeoPoint, GeoLine, GeoPolygon, Tags, Range, Rrule,
                    FileReference)
ZARVO_JSON_ENUM(FieldType)

inline constexpr std::size_t kFieldTypeCount = 32;

// "multi_select"
std::string_view field_type_text(FieldType type);
// The kind whose JSON text is exactly `text` (case-sensitive).
std::optional<FieldType> field_type_from_text(std::string_view text);
// "MultiSelect": how messages name a kind.
std::string_view field_type_name(FieldType type);
// Every kind, in order.
const std::vector<FieldType>& all_field_types();

// Defaults of the options that shape a column or a value when the field leaves them unset.
inline constexpr std::uint32_t kDefaultDecimalPrecision = 12;
inline constexpr std::uint32_t kDefaultDecimalScale = 2;
inline constexpr std::uint32_t kDefaultRatingMax = 5;
inline constexpr std::int64_t kDefaultAutoIncrementStart = 1;
inline constexpr double kDefaultPercentageMin = 0;
inline constexpr double kDefaultPercentageMax = 100;

// The optional constraints and display options of one field; only set options are written.
struct FieldValidation {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::uint32_t> decimal_places;
  std::optional<double> step;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> min_date;
  std::optional<std::string> max_date;
  std::optional<std::string> currency_code;
  std::optional<std::uint32_t> rating_max;
  std::optional<std::uint32_t> precision;
  std::optional<std::uint32_t> scale;
  std::optional<std::string> prefix;
  std::optional<std::uint32_t> pad_width;
  std::optional<std::int64_t> start_at;
  std::optional<std::string> language;

  bool operator==(const FieldValidation&) const = default;
};
BOOST_DESCRIBE_STRUCT(FieldValidation, (),
                      (min, max, decimal_places, step, min_length, max_length, pattern, min_date, max_date,
                       currency_code, rating_max, precision, scale, prefix, pad_width, start_at, language))
ZARVO_JSON_RECORD(FieldValidation)

// The rule under which a field is shown; stored and carried, never evaluated by the backend.
struct FieldVisibilityCondition {
  std::string field;
  std::string operator_;  // JSON key "operator"
  std::optional<boost::json::value> value;

  bool operator==(const FieldVisibilityCondition&) const = default;
};
BOOST_DESCRIBE_STRUCT(FieldVisibilityCondition, (), (field, operator_, value))
ZARVO_JSON_RECORD(FieldVisibilityCondition)

// One field of an entity type.
struct FieldDefinition {
  std::string name;
  FieldType field_type = FieldType::Text;
  bool required = false;
  std::optional<std::vector<std::string>> options;
  std::optional<bool> allow_new_options;
  std::optional<bool> auto_id;
  std::optional<platform::Uuid> reference_entity_type_id;
  std::optional<std::string> reference_cardinality;
  std::optional<std::string> reference_target_field;
  std::optional<std::string> reference_display_field;
  std::optional<std::string> reference_parent_side;
  std::optional<std::string> instruction;
  std::optional<FieldValidation> validation;
  std::optional<bool> default_column;
  std::optional<FieldVisibilityCondition> visible_when;
  std::optional<std::string> display_format;
  std::optional<platform::Uuid> custom_type_id;
  std::optional<std::string> formula;

  bool operator==(const FieldDefinition&) const = default;
};
BOOST_DESCRIBE_STRUCT(FieldDefinition, (),
                      (name, field_type, required, options, allow_new_options, auto_id,
                       reference_entity_type_id, reference_cardinality, reference_target_field,
                       reference_display_field, reference_parent_side, instruction, validation,
                       default_column, visible_when, display_format, custom_type_id, formula))
ZARVO_JSON_RECORD(FieldDefinition)

// Reads a type's field list (a JSON array of definitions, object or array form each); the first
// element that fails fails the list. Throws platform::json::ReadError.
std::vector<FieldDefinition> read_field_definitions(const boost::json::value& list);
// The lenient read of the row services: a value that is not an array, or a list that fails to
// read, is taken as no fields.
std::vector<FieldDefinition> field_definitions_or_empty(const boost::json::value& list);
// The list as the JSON value stored in the column (keys of every object sorted).
boost::json::value write_field_definitions(const std::vector<FieldDefinition>& fields);

// The column type of the field in its type's native table: "UUID" for a reference field whatever
// its kind, otherwise by kind ("NUMERIC(12, 2)" for a decimal without options).
std::string native_column_type(const FieldDefinition& field);
// The column default a kind brings ("gen_random_uuid()" for "uid"), none for the others.
std::optional<std::string_view> native_column_default(const FieldDefinition& field);

}  // namespace zarvo_backend::models::orchestration
