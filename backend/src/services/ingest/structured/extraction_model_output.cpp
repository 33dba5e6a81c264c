#include "services/ingest/structured/extraction_model_output.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/text.hpp"
#include "services/templates/transform_service.hpp"

namespace zarvo_backend::services::extraction_model_output {

namespace bj = boost::json;
using models::orchestration::FieldType;

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Where to end a passage that starts at `from` and may run to `limit` (exclusive).
std::size_t cut_point(std::string_view text, std::size_t from, std::size_t limit) {
  const std::string_view window = text.substr(from, limit - from);
  for (std::string_view mark : {"\n\n", "\n", " "}) {
    const auto at = window.rfind(mark);
    // A cut in the first half would make many tiny passages; cut hard instead.
    if (at != std::string_view::npos && at > window.size() / 2) return from + at + mark.size();
  }
  std::size_t end = limit;
  while (end > from && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  if (end > from) return end;
  // Not even the first character fits: the passage is that character alone (at most the four
  // bytes of one UTF-8 sequence), never a part of it.
  end = from + 1;
  while (end < text.size() && end < from + 4 && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

std::string_view strip_fence(std::string_view text) {
  text = platform::text::trim(text);
  if (!text.starts_with("```")) return text;
  const auto first_line = text.find('\n');
  if (first_line == std::string_view::npos) return text;
  text.remove_prefix(first_line + 1);
  text = platform::text::trim(text);
  if (text.ends_with("```")) text.remove_suffix(3);
  return text;
}

}  // namespace

std::vector<std::string> split_passages(std::string_view text, std::size_t max_chars) {
  max_chars = std::max<std::size_t>(max_chars, 1);
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.size();
    if (text.size() - from > max_chars) end = cut_point(text, from, from + max_chars);
    const auto passage = text.substr(from, end - from);
    if (!blank(passage)) out.emplace_back(passage);
    from = end;
  }
  return out;
}

bool model_fills(const FieldDefinition& field) {
  return !field.auto_id.value_or(false) && field.field_type != FieldType::Uid &&
         field.field_type != FieldType::AutoIncrement && !field.reference_entity_type_id &&
         !field.default_column.value_or(false) && !field.formula;
}

bj::object answer_schema(const std::vector<FieldDefinition>& fields) {
  std::vector<FieldDefinition> filled;
  for (const auto& f : fields)
    if (model_fills(f)) filled.push_back(f);
  auto values = transform_service::build_output_schema(filled, {});
  // The text may not state every field: nothing is required of one row.
  values.erase("required");
  bj::object confidence{{"type", "object"}, {"additionalProperties", bj::object{{"type", "number"}}}};
  bj::object item{
      {"type", "object"},
      {"properties", bj::object{{"values", std::move(values)}, {"confidence", std::move(confidence)}}},
      {"required", bj::array{"values"}}};
  return bj::object{
      {"type", "object"},
      {"properties", bj::object{{"rows", bj::object{{"type", "array"}, {"items", std::move(item)}}}}},
      {"required", bj::array{"rows"}}};
}

std::string build_prompt(std::string_view type_name, const std::vector<FieldDefinition>& fields,
                         std::string_view instructions, std::string_view passage, std::size_t index,
                         std::size_t count) {
  std::string p = "Read the text below and list every \"";
  p += type_name;
  p += "\" record it states.\n\nAnswer with one JSON object {\"rows\": [...]}. Each element is "
       "{\"values\": {...}, \"confidence\": {...}}: \"values\" holds the fields below that the text "
       "gives for that record (leave out what it does not state; never invent values), and "
       "\"confidence\" holds, for each of those fields, how sure you are of it, from 0 to 1. With no "
       "record in the text, answer {\"rows\": []}.\n\nFields:\n";
  for (const auto& f : fields) {
    if (!model_fills(f)) continue;
    p += "- ";
    p += f.name;
    p += " (";
    p += models::orchestration::field_type_text(f.field_type);
    if (f.options && !f.options->empty()) {
      p += "; one of:";
      for (const auto& o : *f.options) p += " \"" + o + "\"";
    }
    p += ")";
    if (f.instruction && !f.instruction->empty()) p += ": " + *f.instruction;
    p += "\n";
  }
  if (!instructions.empty()) {
    p += "\nInstructions:\n";
    p += instructions;
    p += "\n";
  }
  p += "\nText";
  if (count > 1) p += " (part " + std::to_string(index + 1) + " of " + std::to_string(count) + ")";
  p += ":\n";
  p += passage;
  return p;
}

ParsedRows parse_model_rows(std::string_view answer, const std::vector<FieldDefinition>& fields) {
  const std::string_view text = strip_fence(answer);
  if (text.empty()) throw ModelOutputError("The model answered nothing");
  boost::system::error_code ec;
  bj::value parsed = bj::parse(text, ec);
  if (ec) throw ModelOutputError("The model's answer is not JSON: " + ec.message());
  const bj::array* list = parsed.if_array();
  if (const auto* object = parsed.if_object()) {
    const auto* rows = object->if_contains("rows");
    list = rows ? rows->if_array() : nullptr;
  }
  if (!list) throw ModelOutputError("The model's answer has no \"rows\" list");

  ParsedRows out;
  std::size_t position = 0;
  for (const auto& element : *list) {
    ++position;
    const auto* item = element.if_object();
    if (!item)
      throw ModelOutputError("Row " + std::to_string(position) + " of the model's answer is not an object");
    const bj::object* values = item;
    const bj::object* confidence = nullptr;
    if (const auto* v = item->if_contains("values")) {
      values = v->if_object();
      if (!values)
        throw ModelOutputError("The values of row " + std::to_string(position) +
                               " of the model's answer are not an object");
      if (const auto* c = item->if_contains("confidence")) confidence = c->if_object();
    }
    extraction_stage_three::ModelRow row;
    for (const auto& [name, value] : *values) {
      if (values == item && name == "confidence") {
        confidence = value.if_object();
        continue;
      }
      const auto field =
          std::find_if(fields.begin(), fields.end(),
                       [&, key = std::string_view(name)](const auto& f) { return f.name == key; });
      if (field == fields.end() || !model_fills(*field)) {
        ++out.members_dropped;
        continue;
      }
      if (value.is_null()) continue;
      row.values[name] = value;
    }
    if (confidence) {
      for (const auto& [name, value] : *confidence) {
        if (!row.values.contains(name) || !value.is_number()) continue;
        const double c = value.to_number<double>();
        if (c >= 0.0 && c <= 1.0) row.confidence[name] = c;
      }
    }
    if (row.values.empty()) {
      ++out.rows_empty;
      continue;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace zarvo_backend::services::extraction_model_output
