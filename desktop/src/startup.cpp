/*
 * Brings the process from an empty or existing home folder to a served API: lock, PostgreSQL,
 * pool, migrations, then shared state, workers and the HTTP listener. start_embedded_server drives
 * this and gathers the results in one EmbeddedServer, which later steps read and add to. The order
 * matters: the database steps need the lock, and the backend needs the migrated schema. Failures
 * reach the caller as exceptions while the partly filled EmbeddedServer unwinds; a process gate
 * that fails to load ends the process on the spot instead.
 */
#include "startup.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "automation/schedules/schedule_runner.hpp"
#include "error.hpp"
#include "home.hpp"
#include "migrations.hpp"
#include "outbound_environment.hpp"
#include "platform/log.hpp"
#include "platform/sandbox.hpp"
#include "router.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/connectors/connector_run_set.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"
#include "services/ingest/smart_ingest_worker.hpp"
#include "services/ingest/structured/extraction_run_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/processes/process_gate.hpp"
#include "services/retrieval/rag_ingestion_agent.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/sync/snapshot_service.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {
constexpr std::string_view kTarget = "zarvo_desktop";
}

namespace {

// Falls back unless the whole text is a decimal that fits 16 bits. "+5443" gives 5443. "++1" and
// "-1" fail the digit check, "80x" stops before the end, and "70000" is out of range, so these
// take the fallback. "0" is a valid result, and callers must be ready for it.
std::uint16_t port_from(const char* value, std::uint16_t fallback) {
  if (!value) return fallback;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return fallback;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return port;
}

// An unreadable link gives an empty path, which find_frontend_dir takes as "executable unknown".
fs::path current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace

std::uint16_t pg_port_from(const char* value) {
  return port_from(value, kDefaultPgPort);
}
std::uint16_t server_port_from(const char* value) {
  return port_from(value, kDefaultServerPort);
}

// For /opt/app/bin/zarvo the second candidate is /opt/app/Resources/frontend, and when that is
// missing the search ends there. The folder beside the executable is tried only when its folder
// has no parent of its own, as for /zarvo, whose folder is the root.
std::optional<fs::path> find_frontend_dir(const fs::path& executable) {
  std::error_code ec;
  const fs::path dev = "../frontend/build";
  // Relative to the working folder, so the result depends on where the process was started.
  // symlink_status does not follow links: a link by this name is enough.
  if (fs::exists(fs::symlink_status(dev, ec))) return dev;
  const fs::path exe_dir = executable.parent_path();
  if (!executable.empty() && exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
    fs::path bundle = exe_dir.parent_path() / "Resources" / "frontend";
    if (fs::exists(bundle, ec)) return bundle;
    return std::nullopt;
  }
  if (!executable.empty()) {
    fs::path beside = exe_dir / "frontend";
    if (fs::exists(beside, ec)) return beside;
  }
  return std::nullopt;
}

void start_backend(EmbeddedServer& server, const fs::path& home) {
  using namespace zarvo_backend;
  // These sweeps come before the scheduler, the workers and the listener exist, so work begun by
  // this process cannot be taken for work an earlier one left. They stand outside any try block
  // here: an exception from one ends the start-up.
  services::unified_workflow_run_service::sweep_orphan_runs(*server.pool);
  services::pending_filesystem_change_service::sweep_interrupted_approvals(*server.pool);
  services::pending_command_approval_service::sweep_interrupted(*server.pool);
  services::pending_external_action_service::sweep_interrupted(*server.pool);
  services::api_connector_service::sweep_interrupted_runs(*server.pool);
  services::extraction_run_service::sweep_interrupted(*server.pool);
  // Every command the agent runs is sandboxed; without the sandbox each one waits for approval.
  if (const auto sandbox = platform::sandbox::probe(); !sandbox.available)
    platform::log::warn(kTarget,
                        "Agent commands cannot be sandboxed ({}); every command will wait for approval",
                        sandbox.reason);

  // The default database's vector index, before anything searches or writes chunks.
  services::rag_vector_index::load_at_startup(*server.pool);

  auto registry = std::make_shared<connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", server.pool, std::nullopt, std::nullopt});

  std::shared_ptr<services::process_gate::ProcessGate> gate;
  try {
    gate = services::process_gate::ProcessGate::load(server.pool);
  } catch (const error::AppError& e) {
    // Without the gate nothing can run: an orderly stop, not the failure dialog.
    std::fprintf(stderr, "ProcessGate failed to load \u2014 DB migration may not have run: %s\n",
                 e.debug().c_str());
    // _Exit need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::_Exit(101);
  }

  // Held by pointer, so the state keeps its address when the EmbeddedServer is moved to the
  // caller.
  server.state = std::make_unique<AppState>();
  AppState& state = *server.state;
  state.pool = server.pool;
  state.database_url = server.database_url;
  state.snapshots_dir = (home / "snapshots").string();
  if (server.postgres) state.pg_bin_dir = server.postgres->bin_dir().string();
  state.connections = registry;
  state.process_gate = gate;
  // Its constructor sweeps the browser profiles earlier runs left.
  state.browser_sessions = std::make_shared<services::browser::BrowserSessionRegistry>(
      services::browser::cft_base_dir(home), services::browser::launch_settings_from_environment());
  state.default_llm = services::llm_resolution::build_default_provider();
  // Has to run before outbound_allow is read: the log line below and the connector runners' policy
  // both take it from state.
  for (const auto& warning : read_outbound_environment(state)) platform::log::warn(kTarget, "{}", warning);
  if (!state.outbound_allow.empty())
    platform::log::info(kTarget, "Outbound allow-list: {} range(s)", state.outbound_allow.size());
  install_web_tool_settings(state);
  {
    services::api_connector_executor::Outbound outbound;
    outbound.policy.allow = state.outbound_allow;
    state.connector_runners = std::make_shared<services::connector_run_set::ConnectorRunSet>(
        std::move(outbound), state.browser_sessions);
  }
  // The result holds either a watcher or the error text. Failure is not fatal: file_watcher stays
  // as it was and the start goes on.
  auto watcher = services::file_watcher::FileWatcher::create(state.file_change_tx);
  if (auto* created = std::get_if<std::shared_ptr<services::file_watcher::FileWatcher>>(&watcher)) {
    state.file_watcher = std::move(*created);
  } else {
    platform::log::warn(kTarget, "File watcher unavailable: {} \u2014 live file refresh disabled",
                        std::get<std::string>(watcher));
  }

  const auto frontend = find_frontend_dir(current_executable());
  if (frontend) {
    platform::log::info(kTarget, "Serving frontend from {}", frontend->string());
  } else {
    platform::log::warn(kTarget, "Frontend build directory not found \u2014 API-only mode");
  }
  platform::http::Router router = create_router(state, frontend);

  // Unlike the sweeps at the top, an AppError here costs only a warning, and the scheduler still
  // starts.
  try {
    services::schedule_service::sweep_orphaned_running_flags(*server.pool);
  } catch (const error::AppError& e) {
    platform::log::warn(kTarget, "[scheduler] startup sweep failed: {}", e.display());
  }
  {
    // The pool, gate and connector runners are shared pointers, so scheduled work uses the same
    // objects as the rest of the backend.
    services::schedule_service::SchedulerHandles scheduler;
    scheduler.pool = server.pool;
    scheduler.default_llm = state.default_llm;
    scheduler.gateway = state.gateway;
    scheduler.abort_handles = state.abort_handles;
    scheduler.registry = state.workflow_runs;
    scheduler.gate = state.process_gate;
    scheduler.connectors = state.connector_runners;
    scheduler.events = state.scheduler_events;
    server.scheduler = services::schedule_service::start_scheduler_workers(std::move(scheduler));
  }
  // The interval is at least one second: "0" parses as 0 and is raised to 1, "900" stays 900, and
  // "70000" does not fit 16 bits and becomes 300.
  server.snapshot_scheduler = services::snapshot_service::start_scheduler(
      server.pool, {state.database_url, state.snapshots_dir, state.pg_bin_dir},
      std::chrono::seconds(
          std::max<std::uint16_t>(1, port_from(std::getenv("ZARVO_SNAPSHOT_INTERVAL_SECONDS"), 300))));

  const std::uint16_t port = server_port_from(std::getenv("ZARVO_SERVER_PORT"));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto http = std::make_unique<platform::http::Server>();
  // Binding comes before the indexing and ingest workers start, so a port already in use stops the
  // start-up without them. The rethrown text is what the user reads in the failure dialog, hence
  // the advice in it.
  try {
    http->bind("127.0.0.1", port);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to bind " + address + ": " + e.what() + "\nRun `lsof -i :" +
                             std::to_string(port) + "` to see what's holding the port.\n" +
                             "Stop the conflicting process, or override with ZARVO_SERVER_PORT.");
  }
  // The indexing worker, once the default database's index has loaded and the start can no
  // longer fail.
  server.rag_worker = services::rag_ingestion_agent::start(
      server.pool, models::rag::RagIngestionConfig::defaults(), state.process_gate);
  auto smart_ingest_config = services::smart_ingest_worker::SmartIngestWorkerConfig::defaults();
  // The two base addresses come from the shared state, replacing whatever defaults() set.
  smart_ingest_config.youtube.gemini_base_url = state.gemini_base_url;
  smart_ingest_config.youtube.oembed_base_url = state.oembed_base_url;
  server.smart_ingest_worker =
      services::smart_ingest_worker::start(server.pool, std::move(smart_ingest_config), state.process_gate);
  server.smart_ingest_scanner = services::smart_ingest_scan_service::start(server.pool);
  // Asked of the listener rather than taken from `port`: with ZARVO_SERVER_PORT=0 the system picks
  // the number, and only the bound socket knows it. It is stored in the state before serve() is
  // called.
  server.port = http->local_port();
  state.server_port->store(server.port);
  platform::log::info(kTarget, "API server listening on http://127.0.0.1:{}", server.port);
  http->serve(std::move(router));
  // Until this move the listener belongs to this function, so an exception above destroys it
  // before the caller's EmbeddedServer, with the state and the pool, unwinds.
  server.http = std::move(http);
}

std::string pg_password_from(const char* value) {
  return value && *value ? std::string(value) : std::string();
}

platform::PostgresSettings postgres_settings(const fs::path& home, std::uint16_t port, std::string password) {
  platform::PostgresSettings s;
  s.stop_with_this_process = true;
  s.installation_dir = home / "pg";
  // start_embedded_server clears the stale pidfile in this same folder, spelling the path out
  // again; change both together.
  s.data_dir = home / "data";
  s.password_file = home / "pgpass";
  s.port = port;
  s.password = std::move(password);
  s.legacy_password = kLegacyPgPassword;
  return s;
}

std::shared_ptr<platform::pg::Pool> bring_up_database(platform::PostgresManager& manager,
                                                      const fs::path& home, std::string& url) {
  platform::log::info(
      kTarget, "Setting up PostgreSQL (the first run copies the server's programs into the home folder)...");
  manager.setup();

  platform::log::info(kTarget, "Starting PostgreSQL on port {}...", manager.settings().port);
  manager.start();
  // Asked only after start(), since it takes a running server to answer. On later starts the
  // database is found and creation is skipped.
  if (!manager.database_exists(kDatabaseName)) {
    platform::log::info(kTarget, "Creating database '{}'...", kDatabaseName);
    manager.create_database(kDatabaseName);
  }
  // Written through the reference for the caller: start_backend later passes it to the shared
  // state and the snapshot scheduler. The clean-up below also needs it, and runs before the pool
  // opens its connections.
  url = manager.url(kDatabaseName);
  // A restore killed half-way leaves its fresh or its replaced database beside the live one.
  zarvo_backend::services::snapshot_service::drop_leftover_databases(url);
  // A take or an upload killed half-way leaves its unfinished file.
  zarvo_backend::services::snapshot_service::remove_partial_files(home / "snapshots");
  platform::log::info(kTarget, "Database ready");
  return platform::pg::Pool::connect(url, platform::pg::Pool::Options{});
}

// True covers two cases, a missing extension and a failed query. A database error is logged and
// not passed on, so this check alone does not stop the start.
bool warn_without_postgis(platform::pg::Pool& pool) {
  try {
    if (!pool.exec("SELECT 1 FROM pg_extension WHERE extname = 'postgis'").empty()) return false;
    platform::log::warn(kTarget,
                        "PostGIS is not installed in the database: entity types with geo fields "
                        "cannot be created and spatial layers are unavailable");
  } catch (const platform::pg::Error& e) {
    platform::log::warn(kTarget, "Could not check for PostGIS: {}", e.what());
  }
  return true;
}

void migrate(platform::pg::Pool& pool) {
  // Comes before the run so that the migrations see the repaired checksums. It is outside the try,
  // so its own errors pass to the caller without the "Migration failed" line.
  zarvo_backend::migration_repair::repair_known_checksums(pool);
  try {
    zarvo_backend::migrations::run(pool);
  } catch (const zarvo_backend::migrations::MigrateError& e) {
    platform::log::error(kTarget, "Migration failed: {}", e.what());
    throw;
  }
  platform::log::info(kTarget, "Migrations complete");
  warn_without_postgis(pool);
}

EmbeddedServer start_embedded_server() {
  const fs::path home = zarvo_home();
  ensure_directories(home);
  // One instance per home folder: what follows (the database server above all) belongs
  // to the process that holds the lock.
  auto home_lock = lock_home(home);
  platform::log::info(kTarget, "Zarvo home: {}", home.string());
  // The database's password and the encryption key live here: no agent command sees it.
  platform::sandbox::set_private_folders({home});

  const std::uint16_t port = pg_port_from(std::getenv("ZARVO_PG_PORT"));
  // Must stay below the lock: without it, a second start on the same home could take the pidfile
  // of a running database server for a leftover.
  cleanup_stale_pidfile(home / "data");

  EmbeddedServer server;
  server.home_lock = std::move(home_lock);
  auto settings = postgres_settings(home, port, pg_password_from(std::getenv("ZARVO_PG_PASSWORD")));
  // The port start_backend binds later, read from the same variable by the same function so the
  // two agree. With neither variable set, the manager gets port 5443 and avoid_port 3013.
  settings.avoid_port = server_port_from(std::getenv("ZARVO_SERVER_PORT"));
  server.postgres = std::make_unique<platform::PostgresManager>(std::move(settings));
  // From here on a failure unwinds through `server`, whose manager stops the
  // PostgreSQL server it started.
  server.pool = bring_up_database(*server.postgres, home, server.database_url);
  // Must precede start_backend, whose sweeps and process gate work on the migrated tables.
  migrate(*server.pool);
  start_backend(server, home);
  return server;
}

}  // namespace zarvo_desktop
