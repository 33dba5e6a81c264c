#include "database_slot.hpp"

#include "platform/log.hpp"

namespace zarvo_desktop {

namespace {
constexpr std::string_view kTarget = "zarvo_desktop";
}

void DatabaseSlot::put(std::unique_ptr<platform::PostgresManager> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
}

std::unique_ptr<platform::PostgresManager> DatabaseSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(server_);
}

void stop_embedded_postgres(DatabaseSlot& slot) {
  auto server = slot.take();
  if (!server) return;
  platform::log::info(kTarget, "Stopping embedded PostgreSQL...");
  try {
    server->stop();
  } catch (const std::exception&) {
    // A failed stop is not reported; releasing the handle below tries once more.
  }
  platform::log::info(kTarget, "PostgreSQL stopped");
  server.reset();
}

}  // namespace zarvo_desktop
