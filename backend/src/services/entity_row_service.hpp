#pragma once
// Reads of entity rows whichever table stores them: a type whose `table_name` is set keeps its
// rows in its native table, a type without one in the shared table custom_entity_rows. Every
// statement is scoped by the caller's user id, so another user's row or type behaves exactly like
// a missing one.

#include <vector>

#include "models/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_row_service {

using models::orchestration::CustomEntityRow;

// The caller's row by its id alone. Probes custom_entity_rows first; a row found there is read
// from where its type keeps rows; otherwise the caller's native tables are searched one after
// another. Throws AppError: not found "not found"; database when the probe, the listing of
// native types or the shared-table read fails; the native read's internal error for a type
// known from the probe.
CustomEntityRow get_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& row_id);

// The search over the caller's native tables: the first table holding the row answers it; a
// table that fails is skipped. Throws AppError: not found "not found" when no table holds it,
// database when the native types cannot be listed.
CustomEntityRow get_entity_row_from_native(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           const platform::Uuid& row_id);

// Every row of the caller's type, newest first. Throws AppError: not found "not found" for a
// type that is missing or another user's; internal "Native SELECT failed on <table>: ..." when
// the native table cannot be read; a row's mapping error; database when the shared-table read
// fails.
std::vector<CustomEntityRow> list_entity_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& entity_type_id);

}  // namespace zarvo_backend::services::entity_row_service
