#pragma once
// The clean-up after a file or folder was moved away or deleted: what other tables keep
// under its old path (the search index, the user's verification marks, the user's pending
// changes) is removed or failed, so that nothing points at a path that is gone.

#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::fs_ripple_service {

// Runs ten statements one by one, each committing on its own: for `old_path` itself, and
// for a folder also for everything under it (matched as a literal prefix, so "_" and "%" in
// a name are plain characters). A failing statement is logged as a warning with the prefix
// "[fs-cleanup] " and the rest still run; never throws. The index tables are shared by all
// users; the verification and pending-change statements touch only `user_id`'s rows.
void cleanup_path_ripple(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view old_path,
                         bool is_dir);

}  // namespace zarvo_backend::services::fs_ripple_service
