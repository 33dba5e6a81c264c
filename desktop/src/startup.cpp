#include "startup.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "home.hpp"
#include "installers.hpp"
#include "migrations.hpp"
#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {
constexpr std::string_view kTarget = "zarvo_desktop";
}

std::uint16_t pg_port_from(const char* value) {
  if (!value) return kDefaultPgPort;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return kDefaultPgPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultPgPort;
  return port;
}

std::string pg_password_from(const char* value) {
  return value && *value ? std::string(value) : std::string(kDefaultPgPassword);
}

platform::PostgresSettings postgres_settings(const fs::path& home, std::uint16_t port, std::string password) {
  platform::PostgresSettings s;
  s.installation_dir = home / "pg";
  s.data_dir = home / "data";
  s.password_file = home / "pgpass";
  s.port = port;
  s.password = std::move(password);
  return s;
}

std::shared_ptr<platform::pg::Pool> bring_up_database(platform::PostgresManager& manager, const fs::path& home,
                                                      std::string& url) {
  platform::log::info(kTarget, "Setting up PostgreSQL (first run will download binaries)...");
  manager.setup();

  try {
    install_pgvector_if_needed(home / "pg");
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "pgvector installation failed (RAG features unavailable): {}", e.what());
  }
  try {
    install_pdfium_if_needed(home / "lib");
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "pdfium installation failed (Smart Ingestion PDF rendering unavailable): {}",
                        e.what());
  }

  platform::log::info(kTarget, "Starting PostgreSQL on port {}...", manager.settings().port);
  manager.start();
  if (!manager.database_exists(kDatabaseName)) {
    platform::log::info(kTarget, "Creating database '{}'...", kDatabaseName);
    manager.create_database(kDatabaseName);
  }
  url = manager.url(kDatabaseName);
  platform::log::info(kTarget, "Database ready");
  return platform::pg::Pool::connect(url, platform::pg::Pool::Options{});
}

void migrate(platform::pg::Pool& pool) {
  zarvo_backend::migration_repair::repair_known_checksums(pool);
  try {
    zarvo_backend::migrations::run(pool);
  } catch (const zarvo_backend::migrations::MigrateError& e) {
    platform::log::error(kTarget, "Migration failed: {}", e.what());
    throw;
  }
  platform::log::info(kTarget, "Migrations complete");
}

EmbeddedServer start_embedded_server() {
  const fs::path home = zarvo_home();
  ensure_directories(home);
  platform::log::info(kTarget, "Zarvo home: {}", home.string());

  const std::uint16_t port = pg_port_from(std::getenv("ZARVO_PG_PORT"));
  cleanup_stale_pidfile(home / "data");

  EmbeddedServer server;
  server.postgres = std::make_unique<platform::PostgresManager>(
      postgres_settings(home, port, pg_password_from(std::getenv("ZARVO_PG_PASSWORD"))));
  // From here on a failure unwinds through `server`, whose manager stops the
  // PostgreSQL server it started.
  server.pool = bring_up_database(*server.postgres, home, server.database_url);
  migrate(*server.pool);
  return server;
}

}  // namespace zarvo_desktop
