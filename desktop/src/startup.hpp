#pragma once
// The embedded start-up: home folder, private PostgreSQL, migrations and the rest of
// the backend, run to completion before the window opens.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "automation/schedules/schedule_runner.hpp"
#include "home.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "platform/task.hpp"

namespace zarvo_desktop {

inline constexpr std::uint16_t kDefaultPgPort = 5443;
// The superuser password of data folders made before it was made at random.
inline constexpr const char* kLegacyPgPassword = "vexa_hostdb";
inline constexpr const char* kDatabaseName = "zarvo";
inline constexpr std::uint16_t kDefaultServerPort = 3013;

// ZARVO_PG_PORT as an unsigned 16-bit decimal (one leading '+' allowed); 5443 when
// unset or not such a number.
std::uint16_t pg_port_from(const char* value);

// ZARVO_SERVER_PORT read the same way; 3013 when unset or not such a number.
std::uint16_t server_port_from(const char* value);

// The superuser password: ZARVO_PG_PASSWORD, else empty (the one kept in home/pgpass, made at
// random by the first start).
std::string pg_password_from(const char* value);

struct EmbeddedServer {
  // This process's hold on the home folder. Declared first so it is released last, after
  // the database server stopped.
  std::unique_ptr<HomeLock> home_lock;
  std::uint16_t port = 0;  // the HTTP listener's port
  std::unique_ptr<platform::PostgresManager> postgres;
  std::shared_ptr<platform::pg::Pool> pool;
  std::string database_url;
  std::unique_ptr<zarvo_backend::AppState> state;
  // The workflow scheduler and its stale-claim sweeper; stopped after the listener.
  zarvo_backend::services::schedule_service::SchedulerWorkers scheduler;
  // The indexing worker of the retrieval index; stopped (and joined) before PostgreSQL.
  platform::Task rag_worker;
  // The snapshot scheduler (every ZARVO_SNAPSHOT_INTERVAL_SECONDS, default 300).
  platform::Task snapshot_scheduler;
  // The document conversion worker; stopped (and joined) before PostgreSQL.
  platform::Task smart_ingest_worker;
  // The enrolled folders' periodic scanner; stopped (and joined) before PostgreSQL.
  platform::Task smart_ingest_scanner;
  // Serves until the process ends. Declared last so it stops first.
  std::unique_ptr<platform::http::Server> http;
};

// The folder of the web UI's files served to unmatched requests: "../frontend/build"
// from the working folder, else <exe dir>/../Resources/frontend (when the executable's
// folder has a parent), else <exe dir>/frontend.
std::optional<std::filesystem::path> find_frontend_dir(const std::filesystem::path& executable);

// The backend on a migrated database: the sweeps, the shared state, the router with
// the frontend fallback, and the listener on 127.0.0.1. Fills server.state, .http, .port.
void start_backend(EmbeddedServer& server, const std::filesystem::path& home);

// Runs every start-up step in order. Throws std::exception whose what() is the text
// the user sees; a server started before the failure is stopped first.
EmbeddedServer start_embedded_server();

// The settings the start-up gives the PostgreSQL manager for a home folder.
platform::PostgresSettings postgres_settings(const std::filesystem::path& home, std::uint16_t port,
                                             std::string password);

// Brings the server up on `manager`, creates the database when missing and opens the
// default pool: the steps from "Setting up PostgreSQL" to the open pool.
std::shared_ptr<platform::pg::Pool> bring_up_database(platform::PostgresManager& manager,
                                                      const std::filesystem::path& home, std::string& url);

// The checksum repair and the migration run, with their log lines.
void migrate(platform::pg::Pool& pool);
// Logs a warning when the database lacks the PostGIS extension (or cannot be asked): geo fields
// and spatial layers then fail. Returns whether it warned.
bool warn_without_postgis(platform::pg::Pool& pool);

}  // namespace zarvo_desktop
