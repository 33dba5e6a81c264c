#pragma once

// The matching stage of structured imports: proposed rows (from a spreadsheet, a model's
// extraction or a seed) are compared with stored rows through the comparable text of their
// values.

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>

namespace zarvo_backend::services::extraction_stage_three {

// The comparable text of a JSON value: none for an absent value or null; for a string its text
// without leading and trailing Unicode white space, none when that leaves nothing; for any other
// value (boolean, number, array, object) its compact JSON text with object keys sorted. The
// number 12 and the string "12" compare equal; 1 and 1.0 do not.
std::optional<std::string> value_as_comparable(const boost::json::value* value);
std::optional<std::string> value_as_comparable(const std::optional<boost::json::value>& value);

}  // namespace zarvo_backend::services::extraction_stage_three
