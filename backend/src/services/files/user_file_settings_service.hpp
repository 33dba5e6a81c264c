#pragma once
// The user's file settings: the front-matter keys that carry a file's UID.

#include <string>
#include <vector>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::user_file_settings_service {

// The user's keys in priority order; the one key "uid" when the user has no row or an empty
// list. Throws AppError (database).
std::vector<std::string> get_reference_keys(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Stores the keys in the given order, each trimmed of Unicode white space, empty and repeated ones
// dropped (the first kept); "uid" alone when nothing is left. Answers the stored list. Throws
// AppError (database), storing nothing.
std::vector<std::string> set_reference_keys(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const std::vector<std::string>& keys);

}  // namespace zarvo_backend::services::user_file_settings_service
