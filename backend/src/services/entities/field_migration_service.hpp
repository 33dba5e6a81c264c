#pragma once
// Conversion of one stored field value by a chosen strategy, as the migrate-field operation applies
// it to every row of a type. Pure: no I/O, and it never fails.

#include <optional>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::field_migration_service {

using models::orchestration::MigrateFieldRequest;
using models::orchestration::MigrateFieldResponse;
using models::orchestration::TransformStrategy;

// The converted value. Null stays null for every strategy; a value the strategy cannot convert
// becomes null, or is read as zero by the numeric strategies. Only `multiply`, `divide` and
// `template` look at `param` (a JSON null counts as no parameter).
boost::json::value apply_transform(const boost::json::value& value, TransformStrategy strategy,
                                   const std::optional<boost::json::value>& param);

// Converts the stored values of one field in every row of the caller's type that holds it (a null
// value included), in one transaction that reads the rows under row locks, with a savepoint per
// row: a write landing during the run waits and applies on top. A new value that the field's
// checks refuse, or that the store refuses, is counted in `errors` and its row keeps what it had,
// while the others commit. The duration strategies write the one form durations have, D:HH:MM
// (to the nearest minute), whatever the field's kind. A native type's rows are written through the row update,
// so each value is bound as its column expects. Answers the counts and the type as read after
// the commit.
// Throws AppError: the errors of get_entity_type; bad request "Field '<name>' not found in entity
// type"; database when a read, the transaction or its commit fails (nothing is then changed).
MigrateFieldResponse migrate_field(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                   const platform::Uuid& entity_type_id, const MigrateFieldRequest& request);

}  // namespace zarvo_backend::services::field_migration_service
