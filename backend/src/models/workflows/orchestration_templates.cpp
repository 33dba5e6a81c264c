/*
 * Reads templates from database rows, converts their lists to and from stored JSON, and fills
 * mapped fields of a produced row without the model. A stored mapping list goes through
 * output_field_mappings_or_empty() to become typed; mapped_field_names() then tells which fields
 * to leave out of the model's schema, and apply_output_field_mappings() writes them into the row.
 * The map of row ids has its own JSON reader and writer because its member names are data, not
 * fixed fields.
 */
#include "models/workflows/orchestration_templates.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cstdio>

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

namespace bj = boost::json;

RowIdsByEntityType read_row_ids(const bj::value& v, platform::json::Context& c) {
  // The loop calls get_object(), which requires an object, so any other kind of value has to be
  // stopped here.
  if (!v.is_object()) platform::json::fail_invalid_type(c, v, "a map");
  RowIdsByEntityType out;
  for (const auto& kv : v.get_object()) {
    // The member name is read as a UUID where it stands, so a bad name is reported there.
    Uuid type_id = platform::json::read_at<Uuid>(c, bj::value(kv.key()), kv.key());
    // Assignment, not insertion, is what lets a later spelling of the same UUID replace the
    // earlier list.
    out.rows[type_id] = platform::json::read_at<std::vector<Uuid>>(c, kv.value(), kv.key());
  }
  return out;
}

bj::value write_row_ids(const RowIdsByEntityType& ids) {
  bj::object o;
  // The map is sorted by UUID, so members are written in that order and not in the order they were
  // read.
  for (const auto& [type_id, rows] : ids.rows) o[type_id.str()] = platform::json::write_ordered(rows);
  return o;
}

}  // namespace

// The three enum texts below stand in the order of the enumerators Static, CopyField and
// CurrentDate; keep both lists in step.
ZARVO_JSON_RECORD_IMPL(PromptTemplate)
ZARVO_JSON_RECORD_IMPL(FileTemplate)
ZARVO_ORCHESTRATION_ENUM_IMPL(OutputFieldMappingType, "static", "copy_field", "current_date")
ZARVO_JSON_RECORD_IMPL(OutputFieldMapping, .defaults = {"value", "source"},
                       .skip_if_none = {"value", "source"})
ZARVO_JSON_CUSTOM_IMPL(RowIdsByEntityType, read_row_ids, write_row_ids)
ZARVO_JSON_RECORD_IMPL(CreateTemplateRequest)
ZARVO_JSON_RECORD_IMPL(UpdateTemplateRequest)
ZARVO_JSON_RECORD_IMPL(RunTransformRequest)
ZARVO_JSON_RECORD_IMPL(CreateFileTemplateRequest)
ZARVO_JSON_RECORD_IMPL(UpdateFileTemplateRequest)
ZARVO_JSON_RECORD_IMPL(TemplateListResponse)
ZARVO_JSON_RECORD_IMPL(FileTemplateListResponse)

PromptTemplate PromptTemplate::from_row(const platform::pg::Row& row) {
  PromptTemplate t;
  t.template_id = row.get<Uuid>("template_id");
  t.user_id = row.get<Uuid>("user_id");
  t.name = row.get<std::string>("name");
  t.description = row.get<std::optional<std::string>>("description");
  t.prompt_text = row.get<std::string>("prompt_text");
  // Both JSONB columns stay untyped here, so a malformed mapping list does not have to be
  // understood just to load the template.
  t.input_entity_type_ids = support::jsonb_column(row, "input_entity_type_ids");
  t.output_entity_type_id = row.get<std::optional<Uuid>>("output_entity_type_id");
  t.output_field_mappings = support::jsonb_column(row, "output_field_mappings");
  t.created_at = row.get<Timestamp>("created_at");
  t.updated_at = row.get<Timestamp>("updated_at");
  return t;
}

FileTemplate FileTemplate::from_row(const platform::pg::Row& row) {
  FileTemplate t;
  t.template_id = row.get<Uuid>("template_id");
  t.user_id = row.get<Uuid>("user_id");
  t.name = row.get<std::string>("name");
  t.description = row.get<std::optional<std::string>>("description");
  t.body = row.get<std::string>("body");
  t.file_extension = row.get<std::optional<std::string>>("file_extension");
  t.created_at = row.get<Timestamp>("created_at");
  t.updated_at = row.get<Timestamp>("updated_at");
  return t;
}

std::string mapping_date_text(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  char buf[32];
  // Pads with zeros, so 1 March 2026 gives "2026-03-01"; such texts sort by date for four-digit
  // years.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

void apply_output_field_mappings(bj::value& row, const std::vector<OutputFieldMapping>& mappings,
                                 const NamedInputs& inputs, std::chrono::sys_days today) {
  if (!row.is_object() || mappings.empty()) return;
  auto& out = row.get_object();
  for (const auto& m : mappings) {
    switch (m.mapping_type) {
      case OutputFieldMappingType::Static:
        // Without a value the field keeps whatever the row already had, as in the skipped cases
        // below.
        if (m.value) out[m.field_name] = *m.value;
        break;
      case OutputFieldMappingType::CopyField: {
        if (!m.source) break;
        std::string_view source = *m.source;
        auto dot = source.find('.');
        // Requires exactly one dot. "Order.total" has it at 5 and splits into "Order" and "total";
        // "total" has none and "a.b.c" has a second one, so both are skipped.
        if (dot == std::string_view::npos || source.find('.', dot + 1) != std::string_view::npos) break;
        // The map's transparent comparator allows this lookup by string_view without building a
        // string.
        auto input = inputs.find(source.substr(0, dot));
        if (input == inputs.end() || !input->second.is_object()) break;
        const bj::value* value = input->second.get_object().if_contains(source.substr(dot + 1));
        // Tests for a missing member only; a member that is present with JSON null is copied as
        // null.
        if (!value) break;
        out[m.field_name] = *value;
        break;
      }
      case OutputFieldMappingType::CurrentDate:
        out[m.field_name] = mapping_date_text(today);
        break;
    }
  }
}

void apply_output_field_mappings(bj::value& row, const std::vector<OutputFieldMapping>& mappings,
                                 const NamedInputs& inputs) {
  // The clock is read once, so all date mappings of this call get the same day. floor() cuts the
  // time of day off: 23:59 UTC still counts as that day.
  apply_output_field_mappings(row, mappings, inputs,
                              std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

std::vector<std::string> mapped_field_names(const std::vector<OutputFieldMapping>& mappings) {
  std::vector<std::string> names;
  // Keeps the first appearance of each name in order: a, b, a gives a, b.
  for (const auto& m : mappings)
    if (std::find(names.begin(), names.end(), m.field_name) == names.end()) names.push_back(m.field_name);
  return names;
}

std::vector<OutputFieldMapping> output_field_mappings_or_empty(const bj::value& stored) {
  try {
    // The list is read as a whole, so one unreadable mapping drops the others too; exceptions
    // other than ReadError still reach the caller.
    return platform::json::read<std::vector<OutputFieldMapping>>(stored);
  } catch (const platform::json::ReadError&) {
    return {};
  }
}

bj::value stored_input_entity_type_ids(const std::optional<std::vector<Uuid>>& ids) {
  // None and an empty list are both stored as [], so the difference is lost; an update that must
  // keep the stored list has to check for none before calling this.
  if (!ids) return bj::array();
  return platform::json::write(*ids);
}

bj::value stored_output_field_mappings(const std::optional<std::vector<OutputFieldMapping>>& mappings) {
  // Stores [] and not null, which output_field_mappings_or_empty() reads back as an empty list.
  if (!mappings) return bj::array();
  return platform::json::write(*mappings);
}

}  // namespace zarvo_backend::models::orchestration
