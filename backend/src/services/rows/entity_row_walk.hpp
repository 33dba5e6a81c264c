#pragma once
// A walk over every row of a user's entity type that holds one batch at a time, for readers that
// may stop early (a search that has found enough) and must not load a large type whole.

#include <cstdint>
#include <functional>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_row_service {

// Hands every row of the caller's type `type` (as loaded for the caller) to `visit`, newest first
// and, at equal creation times, by descending row id, `batch` rows at a time (the last batch may be
// shorter), until `visit` returns false or the rows run out. The rows come from one cursor of one
// read-only transaction, so the type is sorted once and at most one batch is held in memory; an
// exception of `visit` ends the walk and passes through. Throws AppError: internal "Native SELECT
// failed on <table>: ..."; a row's mapping error; database when the shared-table read fails.
void walk_entity_rows(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::orchestration::CustomEntityType& type, std::int64_t batch,
    const std::function<bool(std::vector<models::orchestration::CustomEntityRow>& rows)>& visit);

}  // namespace zarvo_backend::services::entity_row_service
