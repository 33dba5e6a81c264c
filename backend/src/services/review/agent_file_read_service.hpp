#pragma once
// The agent's reads of files (`agent_file_reads`): the last time it read each path for a
// user, and whether an applied change of the path came after that read.

#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::agent_file_read_service {

// Records a read of `path` now; a later read only ever moves the time forward. Database
// failures are thrown (platform::pg::Error).
void record_read(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view path);

// True when a change of `path` was applied after the user's last recorded read of it (after
// the epoch when it was never read). Database failures are thrown.
bool applied_since_last_read(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view path);

}  // namespace zarvo_backend::services::agent_file_read_service
