#include "run.hpp"

#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "agent/tools/commands/execute_command_tool.hpp"
#include "database_slot.hpp"
#include "env_file.hpp"
#include "environment.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "platform/log.hpp"
#include "services/mcp/process_pool.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "startup.hpp"
#include "window.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// A display we can open: set when DISPLAY or WAYLAND_DISPLAY names one and the
// toolkit can open it. A display that is named but cannot be opened is a warning, and
// the process goes on without a window.
bool window_available() {
  if (!platform::window::has_display()) return false;
  if (platform::window::init_toolkit()) return true;
  platform::log::warn(kTarget, "A display is set but cannot be opened; going on without a window");
  return false;
}

// The failure dialog when there is a display; otherwise the failure goes to standard error.
void show_failure(const std::string& title, const std::string& body) {
  if (window_available()) {
    show_failure_dialog(title, body);
    return;
  }
  std::fprintf(stderr, "%s\n\n%s\n", title.c_str(), body.c_str());
  std::fflush(stderr);
}

// Set when the database server stopped and could not be started again: the process then
// shuts down as on SIGTERM and ends with status 1.
std::atomic<bool> database_lost{false};

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks until SIGINT or SIGTERM arrives (both blocked in every thread from the start).
void wait_for_termination(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  platform::log::info(kTarget, "Received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
}

}  // namespace

void run() {
  // SIGINT and SIGTERM are taken by the main thread alone: the executable blocks them
  // before any library starts a thread (main.cpp), and again here when run() is called
  // from elsewhere, so every thread inherits the mask.
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 1. Logging.
  std::unique_ptr<platform::log::WriterGuard> log_guard;
  try {
    log_guard = init_tracing();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  // 2. The .env file.
  load_dotenv();
  // 3 and 4. Key files.
  bootstrap_encryption_key_env();
  load_arc_api_key();
  // 5. Backend mode.
  const bool web_backend = web_backend_mode(std::getenv("ZARVO_USE_WEB_BACKEND"));

  auto slot = std::make_shared<DatabaseSlot>();
  std::optional<EmbeddedServer> server;
  if (web_backend) {
    platform::log::info(
        kTarget,
        "ZARVO_USE_WEB_BACKEND set \u2014 skipping embedded server, frontend will proxy to dev-web "
        "backend");
  } else {
    try {
      server.emplace(start_embedded_server());
    } catch (const std::exception& e) {
      platform::log::error(kTarget, "Failed to start embedded server: {}", e.what());
      show_failure(failure_dialog_title(), failure_dialog_body(e.what(), qelmar_log_dir().string()));
      log_guard.reset();
      std::_Exit(1);
    }
    platform::log::info(kTarget, "Embedded server ready on port {}", server->port);
    // A database server that exits on its own (killed, crashed) is started again; when
    // that fails the process quits the orderly way rather than answer every request with
    // an error.
    server->postgres->keep_running([](const std::string& error) {
      platform::log::error(kTarget,
                           "The database server stopped and could not be started again: {}. Zarvo is "
                           "quitting; start it again.",
                           error);
      database_lost = true;
      kill(getpid(), SIGTERM);
    });
    // At exit the HTTP server stops first (requests in flight finish or are cut), then
    // the background tasks, and PostgreSQL last, so no request meets a stopped database.
    slot->put(std::move(server->postgres),
              [http = server->http.get(), scheduler = &server->scheduler, rag_worker = &server->rag_worker,
               smart_ingest_worker = &server->smart_ingest_worker,
               smart_ingest_scanner = &server->smart_ingest_scanner] {
                platform::log::info(kTarget, "Stopping the HTTP server...");
                http->stop();
                scheduler->stop();
                rag_worker->request_stop();
                smart_ingest_worker->request_stop();
                smart_ingest_scanner->request_stop();
                rag_worker->join();
                smart_ingest_worker->join();
                smart_ingest_scanner->join();
                zarvo_backend::services::rag_vector_index::stop_listeners();
                zarvo_backend::agent::tools::execute_command::wait_for_project_map_refreshes();
                // The warm MCP server processes end with the backend.
                zarvo_backend::services::mcp_process_pool::global_pool()->clear();
              });
  }

  if (window_available()) {
    // The main thread runs the window until it closes or SIGINT/SIGTERM arrives; the
    // exit hook stops PostgreSQL on the first of the two exit events.
    run_window(slot, server ? std::optional<std::uint16_t>(server->port) : std::nullopt);
  } else {
    platform::log::info(kTarget, "No display: running headless until SIGINT or SIGTERM");
    wait_for_termination(signals);
    stop_embedded_postgres(*slot);
    stop_embedded_postgres(*slot);  // the second exit event finds the slot empty
  }
  slot.reset();
  server.reset();
  log_guard.reset();
  if (database_lost) std::_Exit(1);
}

}  // namespace zarvo_desktop
