#pragma once
// The home folder's `config.toml` (tables `database`, `server` and `llm`), of which the
// LLM settings use only the `llm` key as a fallback to show, and the local-mode flag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zarvo_backend::routes::llm_settings {

// A key missing from a present table takes the default written beside it; a table missing
// from the file (or no file) leaves every value zero, false or empty.
struct TomlDatabase {
  std::uint16_t port = 0;  // 5433
};
struct TomlServer {
  std::uint16_t port = 0;     // 3003
  std::string host;           // default_host()
  bool open_browser = false;  // true
};
struct TomlLlm {
  std::string provider;  // ""
  std::string api_key;   // ""
};
struct TomlConfig {
  TomlDatabase database;
  TomlServer server;
  TomlLlm llm;
};

// "127.0.0.1": the host of a `server` table that names none.
std::string default_host();

// Where `config.toml` is looked for: ZARVO_HOME as given (even empty), else `.zarvo` in
// the user's home directory, else `.zarvo` under the current directory.
std::filesystem::path config_path();

// Reads config_path() anew. No file: the all-empty configuration. Throws AppError
// internal "Failed to read config: …" for a file that cannot be read or is not UTF-8, and
// "Failed to parse config: …" for text that is not TOML, a value of the wrong type or a
// port outside 0 to 65535. Unknown tables and keys are ignored.
TomlConfig read_config();
// The same for TOML text.
TomlConfig parse_config(std::string_view text);

// The `llm` key of read_config() (provider "claude" when the file names none); none without
// a key, and for a file that cannot be read, which is logged.
struct LlmConfigKey {
  std::string provider;
  std::string api_key;
};
std::optional<LlmConfigKey> configured_llm_key();

// True when SUPABASE_URL is unset (or not UTF-8), empty, or a placeholder beginning with
// "your-"; false for any other value.
bool is_local_mode();

}  // namespace zarvo_backend::routes::llm_settings
