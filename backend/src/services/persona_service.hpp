#pragma once
// A user's personas as the agent's delegation tools offer them.

#include <string>
#include <utility>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::persona_service {

// (name, description) of the user's personas, built-in first, then by name; the
// description is empty when none was given. Throws AppError for a database failure.
std::vector<std::pair<std::string, std::string>> list_persona_name_description(platform::pg::Pool& pool,
                                                                               const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::persona_service
