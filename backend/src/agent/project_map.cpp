#include "agent/project_map.hpp"

#include <stdexcept>

namespace zarvo_backend::agent::project_map {

// The code outlines behind the map are not part of this build yet: every call fails, and
// callers take their failure path.
std::string build_project_map(const std::filesystem::path& root) {
  throw std::runtime_error("project map is not available in this build: " + root.string());
}

}  // namespace zarvo_backend::agent::project_map
