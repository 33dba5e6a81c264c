#pragma once
// The running PostgreSQL server's handle, shared by the entry routine and the exit
// hook. Whoever takes the handle out stops the server, so it is stopped once.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/postgres_manager.hpp"

namespace zarvo_desktop {

class DatabaseSlot {
 public:
  // `before_stop` runs before the server stops: it ends what uses the database (the
  // HTTP server, then the background tasks).
  void put(std::unique_ptr<platform::PostgresManager> server, std::function<void()> before_stop = {});
  std::unique_ptr<platform::PostgresManager> take();
  // The `before_stop` given with the server, taken out with it.
  std::function<void()> take_before_stop();

 private:
  std::mutex mutex_;  // guards server_ and before_stop_
  std::unique_ptr<platform::PostgresManager> server_;
  std::function<void()> before_stop_;
};

// Takes the server out of the slot, runs its `before_stop` and stops it, logging
// "Stopping embedded PostgreSQL..." and "PostgreSQL stopped"; does nothing (and logs
// nothing) when the slot is empty. Called for each exit event.
void stop_embedded_postgres(DatabaseSlot& slot);

}  // namespace zarvo_desktop
