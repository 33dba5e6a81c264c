/*
 * Chooses the log folder and installs process-wide logging that writes into it. init_tracing
 * completes the configuration first, then installs it and logs the first line, and hands the
 * writer's guard to the caller, who decides how long it lives.
 */
#include "logging.hpp"

#include <cstdlib>
#include <system_error>

#include "home.hpp"

namespace zarvo_desktop {

namespace {
namespace plog = platform::log;

constexpr const char* kFilterVariable = "ZARVO_LOG";
}  // namespace

std::filesystem::path qelmar_log_dir() {
  if (const char* dir = std::getenv("QELMAR_LOG_DIR"); dir && is_utf8(dir)) return std::filesystem::path(dir);

#if defined(__APPLE__)
  // The platform's place for an application's logs.
  if (const std::filesystem::path home = user_home_dir(); !home.empty()) {
    std::filesystem::path candidate = home / "Library" / "Logs" / "Qelmar";
    std::error_code ec;
    std::filesystem::create_directories(candidate, ec);
    if (!ec) return candidate;
  }
#endif

  // Elsewhere the logs stay with the rest of Zarvo's files, in the home folder.
  std::filesystem::path fallback = zarvo_home() / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(fallback, ignored);
  return fallback;
}

std::unique_ptr<plog::WriterGuard> init_tracing() {
  const std::filesystem::path dir = qelmar_log_dir();

  plog::Config config;
  config.dir = dir;
  config.prefix = "zarvo-desktop";
  config.suffix = "log";
  config.max_files = 7;
  config.queue_capacity = 128000;
  // The default goes in first, so an unset or unparsable variable simply leaves it in place.
  config.filter = plog::Filter::default_info();
  if (const char* directives = std::getenv(kFilterVariable)) {
    if (auto parsed = plog::Filter::parse(directives)) config.filter = std::move(*parsed);
  }
  const char* no_color = std::getenv("NO_COLOR");
  config.to_stdout = true;
  // An empty NO_COLOR keeps the styling, while NO_COLOR=1 turns it off.
  config.stdout_styled = !(no_color && *no_color);

  auto guard = plog::install(config);
  plog::emit(plog::Level::Info, "zarvo_desktop", "tracing initialized",
             {plog::display("log_dir", dir.string())});
  return guard;
}

}  // namespace zarvo_desktop
