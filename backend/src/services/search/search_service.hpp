#pragma once
// The global search over a user's entity rows. For now it runs the entity branch only: a request
// whose scope leaves entities out finds nothing.

#include "models/entities/search.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::search_service {

// The page of hits for the request: limit 20 when absent, clamped to 1..100; offset 0 when absent
// or negative. Entity hits are the caller's rows whose text contains `q` (case-insensitive),
// restricted to the listed types and groups when the lists are non-empty, newest first;
// total_count counts them before paging. Throws AppError: the errors of listing the caller's
// entity types.
models::search::SearchPage execute_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const models::search::SearchRequest& request);

}  // namespace zarvo_backend::services::search_service
