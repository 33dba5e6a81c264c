#pragma once
// The checks a row's values pass before any writer stores or proposes them: every value present
// in the data object is tested by the kind of its field, and required fields must have a value.
// Pure functions: no database, no state; the data is read and never rewritten. A failure is one
// bad request listing every problem of the row.
//
// Patterns (the fixed ones and a field's own) are RE2 expressions searched anywhere in the
// value, in linear time; \d and \s stand for any Unicode decimal digit and white space, and ^ and
// $ match only at the ends of the whole value.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "models/entities/orchestration_fields.hpp"

namespace zarvo_backend::services::entity_row_service {

using models::orchestration::FieldDefinition;
using models::orchestration::FieldValidation;

// Checks every member of `data` that names a checked field and is not null. Data that is not an
// object, or a type without fields, passes. Throws AppError (bad request) "Validation failed: "
// + every "<field>: <message>" joined by "; ".
void validate_row_data(const std::vector<FieldDefinition>& fields, const boost::json::value& data);

// Throws AppError (bad request) "Missing required field(s): a, b" naming, in definition order,
// every required checked field that `data` lacks or holds as null. Data that is not an object
// passes.
void validate_required_fields_present(const std::vector<FieldDefinition>& fields,
                                      const boost::json::value& data);

// The length (UTF-8 bytes) and pattern checks of a text value; appends their messages.
void validate_text(std::string_view value, const FieldValidation& validation,
                   std::vector<std::string>& errors);

// The bound, decimal-place and step checks of a number; appends their messages.
void validate_number(const FieldValidation& validation, std::vector<std::string>& errors, double value);

// A number as messages write it: the shortest digits that read back as the same double, never an
// exponent, no fraction when whole ("100", "0.0000001", "2.5").
std::string plain_number(double value);

// A user's pattern with \d, \D and \s (inside and outside brackets) and \S (outside brackets)
// turned into their Unicode classes, ready for RE2.
std::string unicode_pattern(std::string_view pattern);

}  // namespace zarvo_backend::services::entity_row_service
