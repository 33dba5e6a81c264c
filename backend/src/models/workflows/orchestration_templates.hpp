#pragma once
// Prompt templates with their output field mappings, file templates, their requests, and the
// application of output field mappings to a produced row.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::orchestration {

// A row of `prompt_templates`. The two JSONB columns are kept as stored.
struct PromptTemplate {
  Uuid template_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::string prompt_text;
  boost::json::value input_entity_type_ids;  // JSON array of UUID texts
  std::optional<Uuid> output_entity_type_id;
  boost::json::value output_field_mappings;  // JSON array of OutputFieldMapping objects
  Timestamp created_at;
  Timestamp updated_at;

  static PromptTemplate from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(PromptTemplate, (),
                      (template_id, user_id, name, description, prompt_text, input_entity_type_ids,
                       output_entity_type_id, output_field_mappings, created_at, updated_at))
ZARVO_JSON_RECORD(PromptTemplate)

// A row of `file_templates`.
struct FileTemplate {
  Uuid template_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::string body;
  std::optional<std::string> file_extension;  // exactly as given
  Timestamp created_at;
  Timestamp updated_at;

  static FileTemplate from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(FileTemplate, (),
                      (template_id, user_id, name, description, body, file_extension, created_at, updated_at))
ZARVO_JSON_RECORD(FileTemplate)

// How one mapped field of a produced row gets its value.
enum class OutputFieldMappingType { Static, CopyField, CurrentDate };
BOOST_DESCRIBE_ENUM(OutputFieldMappingType, Static, CopyField, CurrentDate)
ZARVO_JSON_ENUM(OutputFieldMappingType)

// One field of a produced row filled without the model. "value" and "source" are left out of the
// JSON when none; JSON null as "value" reads as none.
struct OutputFieldMapping {
  std::string field_name;
  OutputFieldMappingType mapping_type = OutputFieldMappingType::Static;
  std::optional<boost::json::value> value;  // for "static"
  std::optional<std::string> source;        // for "copy_field": "EntityName.field_name"

  bool operator==(const OutputFieldMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutputFieldMapping, (), (field_name, mapping_type, value, source))
ZARVO_JSON_RECORD(OutputFieldMapping)

// The named inputs of a run: input name (in a transform run, the input row's entity type name)
// to that input row's data object.
using NamedInputs = std::map<std::string, boost::json::value, std::less<>>;

// Applies `mappings` in order to `row` (nothing when it is not a JSON object): "static" sets
// "value" (skipped without one); "copy_field" copies the field that "source" names, split at "."
// into exactly an input name and a field name (skipped when either is missing from `inputs`);
// "current_date" sets `today` as "%Y-%m-%d". The later of two mappings of a field wins.
void apply_output_field_mappings(boost::json::value& row, const std::vector<OutputFieldMapping>& mappings,
                                 const NamedInputs& inputs, std::chrono::sys_days today);
// The same with today's date in UTC.
void apply_output_field_mappings(boost::json::value& row, const std::vector<OutputFieldMapping>& mappings,
                                 const NamedInputs& inputs);

// "2026-03-01"
std::string mapping_date_text(std::chrono::sys_days day);

// The fields that mappings fill, which a run leaves out of the schema it asks the model for.
std::vector<std::string> mapped_field_names(const std::vector<OutputFieldMapping>& mappings);

// A stored mapping list read back; a value that does not read as a list of mappings is no mappings.
std::vector<OutputFieldMapping> output_field_mappings_or_empty(const boost::json::value& stored);

// The JSON values stored for a template's lists on creation or change: the given list in order
// (an empty array for none); mappings in their JSON form.
boost::json::value stored_input_entity_type_ids(const std::optional<std::vector<Uuid>>& ids);
boost::json::value stored_output_field_mappings(
    const std::optional<std::vector<OutputFieldMapping>>& mappings);

// Row ids by entity type id: a JSON object whose member names are UUID texts and whose values are
// lists of UUIDs. The later of two names for one entity type replaces the earlier.
struct RowIdsByEntityType {
  std::map<Uuid, std::vector<Uuid>> rows;

  bool operator==(const RowIdsByEntityType&) const = default;
};
ZARVO_JSON_RECORD(RowIdsByEntityType)

// ------------------------------------------------------------------------------------------------
// Requests.

struct CreateTemplateRequest {
  std::string name;
  std::optional<std::string> description;
  std::string prompt_text;
  std::optional<std::vector<Uuid>> input_entity_type_ids;
  std::optional<Uuid> output_entity_type_id;
  std::optional<std::vector<OutputFieldMapping>> output_field_mappings;
};
BOOST_DESCRIBE_STRUCT(CreateTemplateRequest, (),
                      (name, description, prompt_text, input_entity_type_ids, output_entity_type_id,
                       output_field_mappings))
ZARVO_JSON_RECORD(CreateTemplateRequest)

struct UpdateTemplateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> prompt_text;
  std::optional<std::vector<Uuid>> input_entity_type_ids;
  std::optional<Uuid> output_entity_type_id;
  std::optional<std::vector<OutputFieldMapping>> output_field_mappings;
};
BOOST_DESCRIBE_STRUCT(UpdateTemplateRequest, (),
                      (name, description, prompt_text, input_entity_type_ids, output_entity_type_id,
                       output_field_mappings))
ZARVO_JSON_RECORD(UpdateTemplateRequest)

struct RunTransformRequest {
  RowIdsByEntityType input_rows;
};
BOOST_DESCRIBE_STRUCT(RunTransformRequest, (), (input_rows))
ZARVO_JSON_RECORD(RunTransformRequest)

struct CreateFileTemplateRequest {
  std::string name;
  std::optional<std::string> description;
  std::string body;
  std::optional<std::string> file_extension;
};
BOOST_DESCRIBE_STRUCT(CreateFileTemplateRequest, (), (name, description, body, file_extension))
ZARVO_JSON_RECORD(CreateFileTemplateRequest)

struct UpdateFileTemplateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<std::string> file_extension;
};
BOOST_DESCRIBE_STRUCT(UpdateFileTemplateRequest, (), (name, description, body, file_extension))
ZARVO_JSON_RECORD(UpdateFileTemplateRequest)

struct TemplateListResponse {
  std::vector<PromptTemplate> data;
};
BOOST_DESCRIBE_STRUCT(TemplateListResponse, (), (data))
ZARVO_JSON_RECORD(TemplateListResponse)

struct FileTemplateListResponse {
  std::vector<FileTemplate> data;
};
BOOST_DESCRIBE_STRUCT(FileTemplateListResponse, (), (data))
ZARVO_JSON_RECORD(FileTemplateListResponse)

}  // namespace zarvo_backend::models::orchestration
