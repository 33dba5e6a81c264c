/*
 * Fills two key variables from files under the home folder, reads the switch that skips the
 * embedded backend and words the start-up failure dialog. Both key loaders return early when their
 * variable already holds an acceptable value, and both catch the error of a home folder that
 * cannot be determined, so start-up can go on without the key.
 */
#include "environment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "home.hpp"
#include "platform/log.hpp"
#include "services/llm/llm_key_service.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool web_backend_mode(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  if (v == "1") return true;
  // The length check keeps the loop inside both strings and turns away longer words that merely
  // begin with "true".
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "true"[i]) return false;
  return true;
}

void bootstrap_encryption_key_env() {
  // A variable that is set but empty still counts as set here, unlike ARC_API_KEY below.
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
  // The stream is false when the file could not be opened; a file of nothing but white space gets
  // past that test and is caught by the empty key.
  if (in && is_utf8(key) && !key.empty()) {
    // Overwriting is needed because a blank or non-UTF-8 value may still be in the variable.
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

}  // namespace zarvo_desktop
