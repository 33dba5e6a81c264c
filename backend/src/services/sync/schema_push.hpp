#pragma once
// Entity type definitions pushed by another installation: a create makes the type under the
// pushed id (so the rows pushed next find it), an update changes its name, description and
// field list, a delete is never carried out. Each handled change leaves a history entry with
// source 'sync'.

#include <vector>

#include "models/sync/sync_records.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// One result per change, in order; a failed change is its result and the next one goes on.
routes::sync::SchemaPushResponse push_schema(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const std::vector<routes::sync::SchemaChange>& changes);

}  // namespace zarvo_backend::services::sync_service
