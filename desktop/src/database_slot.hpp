#pragma once
// The running PostgreSQL server's handle, shared by the entry routine and the exit
// hook. Whoever takes the handle out stops the server, so it is stopped once.

#include <memory>
#include <mutex>

#include "platform/postgres_manager.hpp"

namespace zarvo_desktop {

class DatabaseSlot {
 public:
  void put(std::unique_ptr<platform::PostgresManager> server);
  std::unique_ptr<platform::PostgresManager> take();

 private:
  std::mutex mutex_;  // guards server_
  std::unique_ptr<platform::PostgresManager> server_;
};

// Takes the server out of the slot and stops it, logging "Stopping embedded
// PostgreSQL..." and "PostgreSQL stopped"; does nothing (and logs nothing) when the
// slot is empty. Called for each exit event.
void stop_embedded_postgres(DatabaseSlot& slot);

}  // namespace zarvo_desktop
