#pragma once
// Conversion of one stored field value by a chosen strategy, as the migrate-field operation applies
// it to every row of a type. Pure: no I/O, and it never fails.

#include <optional>

#include <boost/json/value.hpp>

#include "models/orchestration_entities.hpp"

namespace zarvo_backend::services::field_migration_service {

using models::orchestration::TransformStrategy;

// The converted value. Null stays null for every strategy; a value the strategy cannot convert
// becomes null, or is read as zero by the numeric strategies. Only `multiply`, `divide` and
// `template` look at `param` (a JSON null counts as no parameter).
boost::json::value apply_transform(const boost::json::value& value, TransformStrategy strategy,
                                   const std::optional<boost::json::value>& param);

}  // namespace zarvo_backend::services::field_migration_service
