#include "run.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "database_slot.hpp"
#include "env_file.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "platform/log.hpp"
#include "services/llm_key_service.hpp"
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

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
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

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// JavaScriptCore starts a thread from its library initialiser, before main. Had that
// thread SIGINT or SIGTERM unblocked, the kernel would deliver the signal there and
// its default action would end the process. An executable's pre-initialisers run
// before any shared library's initialisers, so blocking here reaches every thread.
void block_termination_signals(int, char**, char**) {
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kBlockTerminationSignals)(int, char**, char**) = block_termination_signals;

// Blocks until SIGINT or SIGTERM arrives (both blocked in every thread from the start).
void wait_for_termination(const sigset_t& signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  platform::log::info(kTarget, "Received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
}

}  // namespace

bool web_backend_mode(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "true"[i]) return false;
  return true;
}

void bootstrap_encryption_key_env() {
  if (std::getenv("ENCRYPTION_KEY")) return;
  fs::path path;
  try {
    path = zarvo_home() / "encryption_key";
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "Failed to bootstrap ENCRYPTION_KEY: {}", e.what());
    return;
  }
  const std::string quoted = platform::log::quoted(path.string());
  try {
    std::string key = zarvo_backend::services::llm_key_service::bootstrap_encryption_key(path);
    setenv("ENCRYPTION_KEY", key.c_str(), 1);
    platform::log::info(kTarget, "ENCRYPTION_KEY bootstrapped from {}", quoted);
  } catch (const std::exception& e) {
    platform::log::error(
        kTarget,
        "Failed to bootstrap ENCRYPTION_KEY at {}: {}. Saving LLM API keys via Settings will not "
        "work until this is fixed.",
        quoted, e.what());
  }
}

void load_arc_api_key() {
  if (const char* v = std::getenv("ARC_API_KEY"); v && is_utf8(v) && !trim(v).empty()) return;
  fs::path path;
  try {
    path = zarvo_home() / "arc_api_key";
  } catch (const std::exception&) {
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  std::string key = trim(content.str());
  if (in && is_utf8(key) && !key.empty()) {
    setenv("ARC_API_KEY", key.c_str(), 1);
    platform::log::info(kTarget, "ARC_API_KEY loaded from {}", platform::log::quoted(path.string()));
    return;
  }
  platform::log::debug(
      kTarget,
      "No ARC_API_KEY in env or {}; the /arc page will report it as unconfigured until a key is "
      "provided.",
      platform::log::quoted(path.string()));
}

std::string failure_dialog_title() {
  return "Qelmar could not start";
}

std::string failure_dialog_body(const std::string& error, const std::string& log_dir) {
  return "The embedded database/server failed to start:\n\n" + error +
         "\n\nDetails are in the log directory:\n" + log_dir;
}

void run() {
  // SIGINT and SIGTERM are taken by the main thread alone: they are blocked before
  // any thread exists (above, before the libraries start theirs; again here when run()
  // is called from elsewhere) so every thread inherits the mask.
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
    slot->put(std::move(server->postgres));
  }

  if (window_available()) {
    // The main thread runs the window until it closes or SIGINT/SIGTERM arrives; the
    // exit hook stops PostgreSQL on the first of the two exit events.
    run_window(slot);
  } else {
    platform::log::info(kTarget, "No display: running headless until SIGINT or SIGTERM");
    wait_for_termination(signals);
    stop_embedded_postgres(*slot);
    stop_embedded_postgres(*slot);  // the second exit event finds the slot empty
  }
  slot.reset();
  server.reset();
  log_guard.reset();
}

}  // namespace zarvo_desktop
