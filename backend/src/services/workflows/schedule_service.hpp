#pragma once
// Workflow schedules.

#include <cstdint>

#include "platform/pg.hpp"

namespace zarvo_backend::services::schedule_service {

// Clears schedule claims that name no pending or running run. Returns how many were
// cleared; throws AppError (Database).
std::int64_t sweep_orphaned_running_flags(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::schedule_service
