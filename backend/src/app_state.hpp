#pragma once
// The one value that holds what the backend shares between requests and background
// work. Built once at start-up and never changed: whatever changes lives inside a
// shared member with its own synchronisation, so copies are cheap and safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "connection_registry.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend {

namespace services::process_gate {
class ProcessGate;
}

struct AppState {
  std::shared_ptr<platform::pg::Pool> pool;  // the default database
  std::string database_url;
  std::string snapshots_dir;
  std::shared_ptr<const connection_registry::ConnectionRegistry> connections;
  std::shared_ptr<services::process_gate::ProcessGate> process_gate;
  // The port the HTTP listener is bound to, set once the bind succeeded (0 before);
  // requests must name it in their Host header.
  std::shared_ptr<std::atomic<std::uint16_t>> server_port = std::make_shared<std::atomic<std::uint16_t>>(0);
};

}  // namespace zarvo_backend
