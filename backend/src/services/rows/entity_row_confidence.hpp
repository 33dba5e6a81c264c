#pragma once
// The confidence of one field of one row, kept in the row's field metadata next to the field's
// recorded source, in whichever store holds the row.

#include <optional>
#include <string>

#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_row_service {

inline constexpr const char* kConfidenceRangeText = "confidence must be between 0.0 and 1.0";

// Replaces the field's metadata entry with one that keeps its source (a string, else "human") and
// source id, and carries the confidence (none clears it), the time and the caller; the row's data
// and history stay untouched. Returns the row as read again after the write.
// Throws AppError: bad request "confidence must be between 0.0 and 1.0" for a value outside
// [0, 1] (nothing read); not found "not found" for a row or type the caller does not have;
// database when a statement fails.
models::orchestration::CustomEntityRow set_field_confidence(platform::pg::Pool& pool,
                                                            const platform::Uuid& row_id,
                                                            const platform::Uuid& user_id,
                                                            const std::string& field,
                                                            std::optional<double> confidence);

}  // namespace zarvo_backend::services::entity_row_service
