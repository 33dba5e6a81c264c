#pragma once
// The embedded start-up: home folder, private PostgreSQL, migrations and the rest of
// the backend, run to completion before the window opens.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"

namespace zarvo_desktop {

inline constexpr std::uint16_t kDefaultPgPort = 5443;
inline constexpr const char* kDefaultPgPassword = "vexa_hostdb";
inline constexpr const char* kDatabaseName = "zarvo";

// ZARVO_PG_PORT as an unsigned 16-bit decimal (one leading '+' allowed); 5443 when
// unset or not such a number.
std::uint16_t pg_port_from(const char* value);

// The superuser password: ZARVO_PG_PASSWORD, else the built-in default.
std::string pg_password_from(const char* value);

struct EmbeddedServer {
  std::uint16_t port = 0;  // the HTTP listener's port, once there is one
  std::unique_ptr<platform::PostgresManager> postgres;
  std::shared_ptr<platform::pg::Pool> pool;
  std::string database_url;
};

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

}  // namespace zarvo_desktop
