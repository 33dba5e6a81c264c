/*
 * Finds the home folder's config.toml, reads it as bytes, checks the encoding and turns the TOML
 * into a `TomlConfig`, with defaults filled in per table. Type and range errors travel inside as
 * `ConfigError` and leave `parse_config` as `AppError`, the same type as read failures.
 * `configured_llm_key` sits on top and turns any such error into a logged "no key". No result is
 * cached, so file and environment are looked at again on each call.
 */
#include "routes/llm/llm_settings_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::routes::llm_settings {

namespace {

namespace fs = std::filesystem;
using error::AppError;

// A value of the file that does not fit the configuration.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string_view kind_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// A string given as the server port yields "invalid type: string, expected u16 for key
// `server.port`". Being `noreturn`, it lets callers use the pointer they tested without a further
// branch.
[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected, std::string_view key) {
  throw ConfigError("invalid type: " + std::string(kind_name(node.type())) + ", expected " +
                    std::string(expected) + " for key `" + std::string(key) + "`");
}

// The value of `name` in a table, `fallback` when the key is missing; `expected` names the
// type in the message of a value of another type.
template <class T>
T value_of(const toml::table& table, std::string_view table_name, std::string_view name, T fallback,
           std::string_view expected) {
  const toml::node* node = table.get(name);
  if (!node) return fallback;
  // The match is exact, without conversion: `open_browser = 1` is an integer and is refused, not
  // read as true.
  const auto* value = node->as<T>();
  if (!value) wrong_type(*node, expected, std::string(table_name) + "." + std::string(name));
  return value->get();
}

std::uint16_t port_of(const toml::table& table, std::string_view table_name, std::uint16_t fallback) {
  // Read as 64 bits and checked before the cast, which would otherwise wrap: 65536 would become
  // port 0. Port 0 itself is accepted.
  std::int64_t port = value_of<std::int64_t>(table, table_name, "port", fallback, "u16");
  if (port < 0 || port > 65535) {
    throw ConfigError("invalid value: integer `" + std::to_string(port) + "`, expected u16 for key `" +
                      std::string(table_name) + ".port`");
  }
  return static_cast<std::uint16_t>(port);
}

std::string text_of(const toml::table& table, std::string_view table_name, std::string_view name,
                    std::string fallback) {
  return value_of<std::string>(table, table_name, name, std::move(fallback), "a string");
}

// The table under `name`, or none when the file has no such key.
const toml::table* table_of(const toml::table& root, std::string_view name, std::string_view struct_name) {
  // The returned pointer refers into `root` and is valid only as long as that table lives. A plain
  // value under the name, such as `llm = 5`, is refused with "expected struct TomlLlm".
  const toml::node* node = root.get(name);
  if (!node) return nullptr;
  const auto* table = node->as_table();
  if (!table) wrong_type(*node, "struct " + std::string(struct_name), name);
  return table;
}

// The file's bytes into `out`; 0, or the errno of the failing call.
int read_whole_file(const fs::path& path, std::string& out) {
  // `O_CLOEXEC` keeps the descriptor from being inherited by programs the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without losing data, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved at once, because `close` below may overwrite `errno`. `out` can then hold part of
      // the file, so callers must look at the result first.
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

// An empty HOME counts as unset and leads to the password database. An empty path means that
// neither source names a directory.
fs::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string default_host() {
  return "127.0.0.1";
}

fs::path config_path() {
  // Unlike HOME, an empty value is honoured here: the path is then plain "config.toml", relative
  // to the current directory.
  if (const char* home = std::getenv("ZARVO_HOME"); home && platform::text::is_valid_utf8(home)) {
    return fs::path(home) / "config.toml";
  }
  fs::path user = user_home();
  if (user.empty()) return fs::path(".zarvo") / "config.toml";
  return user / ".zarvo" / "config.toml";
}

TomlConfig parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The position comes from the parser and is put into the message, so that the user can find
    // the spot in the file.
    const auto& at = e.source().begin;
    throw AppError::internal("Failed to parse config: " + std::string(e.description()) + " at line " +
                             std::to_string(at.line) + " column " + std::to_string(at.column));
  }
  TomlConfig config;
  // Defaults apply only inside a table that is present. A `[server]` table with just a host gets
  // port 3003 and `open_browser` true; without the table the port stays 0 and the flag false.
  try {
    if (const auto* database = table_of(root, "database", "TomlDatabase")) {
      config.database.port = port_of(*database, "database", 5433);
    }
    if (const auto* server = table_of(root, "server", "TomlServer")) {
      config.server.port = port_of(*server, "server", 3003);
      config.server.host = text_of(*server, "server", "host", default_host());
      config.server.open_browser = value_of<bool>(*server, "server", "open_browser", true, "a boolean");
    }
    if (const auto* llm = table_of(root, "llm", "TomlLlm")) {
      // The provider stays empty here when the file names none; `configured_llm_key` fills in its
      // own default later.
      config.llm.provider = text_of(*llm, "llm", "provider", "");
      config.llm.api_key = text_of(*llm, "llm", "api_key", "");
    }
  } catch (const ConfigError& e) {
    throw AppError::internal(std::string("Failed to parse config: ") + e.what());
  }
  return config;
}

TomlConfig read_config() {
  const fs::path path = config_path();
  std::error_code ec;
  // No file (its metadata cannot be read): every value empty.
  if (auto st = fs::status(path, ec); ec || !fs::exists(st)) return {};

  std::string text;
  if (auto err = read_whole_file(path, text)) {
    throw AppError::internal("Failed to read config: " + std::system_category().message(err));
  }
  // Checked ahead of the parser, so a badly encoded file is reported as a read failure and not as
  // a syntax error.
  if (!platform::text::is_valid_utf8(text)) {
    throw AppError::internal("Failed to read config: stream did not contain valid UTF-8");
  }
  return parse_config(text);
}

std::optional<LlmConfigKey> configured_llm_key() {
  TomlConfig config;
  try {
    config = read_config();
  } catch (const error::AppError& e) {
    platform::log::emit(platform::log::Level::Warn, "zarvo_backend::routes::llm_settings",
                        "config.toml ignored: it could not be read", {platform::log::str("error", e.text())});
    return std::nullopt;
  }
  // A provider without a key counts as nothing configured.
  if (config.llm.api_key.empty()) return std::nullopt;
  return LlmConfigKey{config.llm.provider.empty() ? std::string("claude") : std::move(config.llm.provider),
                      std::move(config.llm.api_key)};
}

bool is_local_mode() {
  const char* value = std::getenv("SUPABASE_URL");
  // The null test must come first, since neither the check nor the view below can take a null
  // pointer.
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return true;
  std::string_view url(value);
  // The prefix is compared case-sensitively: "your-project" means local mode, "Your-project" does
  // not.
  return url.empty() || url.starts_with("your-");
}

}  // namespace zarvo_backend::routes::llm_settings
