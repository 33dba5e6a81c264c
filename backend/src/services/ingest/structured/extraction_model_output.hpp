#pragma once
// What an extraction run sends its model and reads back: the text cut into passages that fit one
// call, the prompt and JSON schema of one passage, and the reading of the model's answer into
// rows of the type. The answer is untrusted: members that are no field the model may fill are
// dropped, confidences outside 0..1 are dropped, and anything not shaped as asked fails the
// passage with a message. Pure functions: no database, no state.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"

namespace zarvo_backend::services::extraction_model_output {

using models::orchestration::FieldDefinition;

// The text in passages of at most `max_chars` bytes (at least 1), cut at the last blank line,
// else line break, else space before the limit, never inside a UTF-8 sequence: a character wider
// than the limit is a passage of its own. Passages of white space only are left out; an empty
// text gives none.
std::vector<std::string> split_passages(std::string_view text, std::size_t max_chars);

// Whether the model may fill the field: not a generated field (uid, auto id, auto-increment,
// formula, default column) and not a reference (the model cannot know row ids).
bool model_fills(const FieldDefinition& field);

// {"type":"object","properties":{"rows":{"type":"array","items":{"type":"object","properties":
// {"values":{...one property per field the model fills...},"confidence":{...}},"required":
// ["values"]}}},"required":["rows"]}.
boost::json::object answer_schema(const std::vector<FieldDefinition>& fields);

// The prompt of passage `index` (from 0) of `count`.
std::string build_prompt(std::string_view type_name, const std::vector<FieldDefinition>& fields,
                         std::string_view instructions, std::string_view passage, std::size_t index,
                         std::size_t count);

// An answer that is not shaped as asked; what() is the message the run fails with.
class ModelOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedRows {
  std::vector<extraction_stage_three::ModelRow> rows;
  std::size_t members_dropped = 0;  // members that are no field the model fills
  std::size_t rows_empty = 0;       // rows left without any value
};

// Reads an answer: a JSON object with a "rows" list (a bare list is taken too; one Markdown code
// fence around the JSON is allowed). Each element is an object, {"values": {...}, "confidence":
// {...}} or the values themselves. Throws ModelOutputError.
ParsedRows parse_model_rows(std::string_view answer, const std::vector<FieldDefinition>& fields);

}  // namespace zarvo_backend::services::extraction_model_output
