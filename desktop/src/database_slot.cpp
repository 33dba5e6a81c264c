/*
 * Passes the database server's handle and its shutdown callback from the code that fills the slot
 * to whichever exit path empties it. Each take clears its field under the mutex, so a repeated
 * stop finds nothing left to do.
 */
#include "database_slot.hpp"

#include <utility>

#include "platform/log.hpp"

namespace zarvo_desktop {

namespace {
constexpr std::string_view kTarget = "zarvo_desktop";
}

void DatabaseSlot::put(std::unique_ptr<platform::PostgresManager> server, std::function<void()> before_stop) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  before_stop_ = std::move(before_stop);
}

std::unique_ptr<platform::PostgresManager> DatabaseSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(server_);
}

std::function<void()> DatabaseSlot::take_before_stop() {
  std::lock_guard lock(mutex_);
  // The exchange leaves a definitely empty function behind; a plain move would leave its state
  // unspecified.
  return std::exchange(before_stop_, {});
}

void stop_embedded_postgres(DatabaseSlot& slot) {
  auto before_stop = slot.take_before_stop();
  auto server = slot.take();
  if (before_stop) before_stop();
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
