#pragma once
// The outcomes of resolved file changes (approved, rejected, failed, …) as the text the
// agent reads, so that it acts on the user's review without being told.

#include <string>
#include <vector>

#include "models/filesystem.hpp"

namespace zarvo_backend::agent::change_log_block {

// The header and one line per change in the given order (with a second line for a stated
// intent); the caller chooses, orders and bounds the list.
std::string render_body(const std::vector<models::filesystem::PendingFilesystemChange>& changes);

}  // namespace zarvo_backend::agent::change_log_block
