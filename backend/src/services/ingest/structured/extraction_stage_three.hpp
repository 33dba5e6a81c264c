#pragma once

// The matching stage of structured imports: proposed rows (from a spreadsheet, a model's
// extraction or a seed) are compared with stored rows through the comparable text of their
// values.
//
// For an extraction run the stage takes the rows the model read and the type's key fields
// (`match_key_fields`), reads the key values of every stored row of the type in one statement
// and the present values of the rows that matched in one more, and proposes per model row:
// - no key (the type names none, or the row lacks a key value): a "create";
// - a key no stored row holds: a "create"; model rows sharing such a key are merged into one,
//   the later row's values winning;
// - a key one stored row holds: an "update" of the fields whose comparable text differs from
//   the stored value, or nothing when none differs;
// - a key several stored rows hold: nothing (the row is reported, never guessed).

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::extraction_stage_three {

// The comparable text of a JSON value: none for an absent value or null; for a string its text
// without leading and trailing Unicode white space, none when that leaves nothing; for any other
// value (boolean, number, array, object) its compact JSON text with object keys sorted. The
// number 12 and the string "12" compare equal; 1 and 1.0 do not.
std::optional<std::string> value_as_comparable(const boost::json::value* value);
std::optional<std::string> value_as_comparable(const std::optional<boost::json::value>& value);

// One row the model read, its members already limited to fields of the type, and its
// confidences (a number from 0 to 1) of some of those fields.
struct ModelRow {
  boost::json::object values;
  boost::json::object confidence;
};

// The kind of each field of the type, by name.
using FieldKinds = std::unordered_map<std::string, models::orchestration::FieldType>;
FieldKinds field_kinds(const std::vector<models::orchestration::FieldDefinition>& fields);

// The comparable text of a value of the field `name`. For the number kinds (number, integer,
// decimal, currency, percentage, rating) a number, or a text that reads wholly as one, compares
// by its value: 5, 5.0 and "5.00" alike, as a native column gives back 5.0 for a stored 5 and
// "12.50" for a stored 12.5. Any other value, and every value of other kinds, compares by
// value_as_comparable.
std::optional<std::string> field_comparable(const boost::json::value* value, const FieldKinds& kinds,
                                            std::string_view name);

// The composite key of comparable texts, each part prefixed by its length so that no two
// different lists give the same key.
std::string join_key(const std::vector<std::string>& parts);

// The key of `values` over `key_fields`; none when the list is empty or a key field has no
// comparable text in `values`.
std::optional<std::string> key_of(const std::vector<std::string>& key_fields,
                                  const boost::json::object& values, const FieldKinds& kinds = {});

// A stored key and the row holding it; none when more than one row holds it.
using KeyIndex = std::unordered_map<std::string, std::optional<platform::Uuid>>;

// Adds one stored row's key (the comparable texts of its key fields, none where it has none).
void add_stored_key(KeyIndex& index, const std::vector<std::optional<std::string>>& parts,
                    const platform::Uuid& row_id);

// The key fields of the type that are among its fields, in the type's order of them.
std::vector<std::string> usable_key_fields(const models::orchestration::CustomEntityType& type,
                                           const std::vector<models::orchestration::FieldDefinition>& fields);

// The keys of every stored row of the caller's type, in one statement (the shared row table or
// the type's native table). Throws AppError (database, or internal for a native table that
// cannot be read).
KeyIndex read_key_index(platform::pg::Pool& pool, const platform::Uuid& user_id,
                        const models::orchestration::CustomEntityType& type,
                        const std::vector<models::orchestration::FieldDefinition>& fields,
                        const std::vector<std::string>& key_fields);

// A model row with the stored row its key names, if any.
struct KeyedRow {
  ModelRow row;
  std::optional<platform::Uuid> row_id;
};

struct Assigned {
  std::vector<KeyedRow> rows;
  std::size_t merged = 0;     // model rows folded into an earlier row of the same new key
  std::size_t ambiguous = 0;  // model rows whose key several stored rows hold
  std::vector<std::string> warnings;
};

// Gives each model row its stored row by key, merging rows of the same new key (also rows of
// the same stored key: one update per stored row).
Assigned assign_rows(std::vector<ModelRow> rows, const std::vector<std::string>& key_fields,
                     const KeyIndex& index, const FieldKinds& kinds = {});

// One change to propose.
struct Proposal {
  std::string change_type;  // "create" or "update"
  std::optional<platform::Uuid> row_id;
  boost::json::object values;
  boost::json::object confidence;
};

struct Matched {
  std::vector<Proposal> proposals;
  std::size_t unchanged = 0;  // matched rows that hold every proposed value already
  std::size_t merged = 0;
  std::size_t ambiguous = 0;
  std::size_t vanished = 0;  // matched rows gone before their values were read
  std::vector<std::string> warnings;
};

// The changes of the assigned rows, given the present data of the matched stored rows; a matched
// row missing from `stored` was removed meanwhile and proposes nothing.
Matched propose_changes(Assigned assigned,
                        const std::unordered_map<platform::Uuid, boost::json::value>& stored,
                        const FieldKinds& kinds = {});

// The whole stage against the database: one statement for the key values, one for the present
// values of the matched rows. Throws AppError.
Matched match_model_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const models::orchestration::CustomEntityType& type, std::vector<ModelRow> rows);

}  // namespace zarvo_backend::services::extraction_stage_three
