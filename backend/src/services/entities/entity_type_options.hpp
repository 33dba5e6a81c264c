#pragma once
// Growth of a select field's option list from the values rows are written with: a select field
// that allows new options takes a new value written to it as one of its options.

#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_type_service {

// Called after a row of the type was stored with `row_data`. Every string value of a `select`
// field whose `allow_new_options` is true, trimmed of white space, that is neither empty nor one
// of the field's options (compared exactly) is appended to that field's options in the stored
// field list; select fields that allow new options and have no list get an empty one. On a
// native table the value-list CHECK constraint of each grown column is dropped, and an "update"
// history entry records the new list. When no value is new nothing is read or written.
// Statements run one at a time on the pool, without a transaction.
// Throws AppError: the errors of get_entity_type (not found "not found" for a type that is gone);
// database when the list update fails; internal "serialize field_definitions: <message>".
void absorb_new_select_options(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& entity_type_id,
                               const std::vector<models::orchestration::FieldDefinition>& fields,
                               const boost::json::value& row_data);

}  // namespace zarvo_backend::services::entity_type_service
