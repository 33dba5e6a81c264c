#include "platform/task.hpp"

#include "platform/log.hpp"

namespace platform {

void log_escaped_task_failure(std::string_view what) noexcept {
  try {
    log::error("platform::task", "a detached task failed: {}", what);
  } catch (...) {
  }
}

}  // namespace platform
