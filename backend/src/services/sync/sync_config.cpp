/*
 * Turns sync.toml and the environment into connection settings, and settings back into the file.
 * Text passes through parse_toml and each_sync_block to block_config and block_secret, which judge
 * one block at a time. The two parse functions let a syntax error reach their caller, while
 * saved_blocks logs it and answers an empty map, so reading goes on with environment and defaults.
 * Writing merges the request with the saved secrets, renders the whole text anew and renames it
 * into place. Nothing is cached: each call reads its sources again.
 */
#include "services/sync/sync_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <toml++/toml.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

namespace fs = std::filesystem;
using error::AppError;
using routes::sync::SyncConnectionConfig;

namespace {

constexpr std::string_view kConfigTarget = "zarvo_backend::services::sync_config";
// In seconds. It also stands in for an interval that is present but unusable, such as -1 in the
// file or "10s" in the environment.
constexpr std::uint64_t kDefaultInterval = 5;

// What the file holds for one connection. saved_blocks fills the first three members for each
// block it keeps, so there only the secret can be missing.
struct Saved {
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<bool> enabled;
  std::optional<std::string> secret;
};

// The text of sync.toml; none when the file is missing or not a regular file.
std::optional<std::string> saved_text(const fs::path& file) {
  std::error_code ec;
  // With the error code the test does not throw: a path that cannot be examined counts as no file.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Translates the library's exception, so that callers handle a single error type.
toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw AppError::bad_request("not TOML: " + std::string(e.description()));
  }
}

// Each table of the file's [[sync]] array.
template <class Fn>
void each_sync_block(const toml::table& root, Fn&& fn) {
  // A plain [sync] table is not an array, so it yields no blocks, just as a missing key does.
  const auto* blocks = root["sync"].as_array();
  if (!blocks) return;
  for (const auto& node : *blocks)
    if (const auto* block = node.as_table()) fn(*block);
}

// A block's connection, none without its id and URL.
std::optional<SyncConnectionConfig> block_config(const toml::table& block) {
  auto id = block["connection_id"].value<std::string>();
  auto url = block["sync_url"].value<std::string>();
  const auto interval = block["sync_interval_secs"].value<std::int64_t>();
  // An empty URL is still a URL here: the block is kept, with sync off unless it says otherwise.
  if (!id || !url) return std::nullopt;
  SyncConnectionConfig config{std::move(*id), "", false, std::move(*url), kDefaultInterval};
  // A negative number would wrap to a huge one in the cast, so it keeps the default: -1 gives 5,
  // while 0 stays 0.
  if (interval && *interval >= 0) config.sync_interval_secs = static_cast<std::uint64_t>(*interval);
  // Without the setting, having an address decides. The test reads config.sync_url because `url`
  // has been moved from.
  config.sync_enabled = block["sync_enabled"].value<bool>().value_or(!config.sync_url.empty());
  return config;
}

// A block's connection id and its non-empty secret.
std::optional<std::pair<std::string, std::string>> block_secret(const toml::table& block) {
  auto id = block["connection_id"].value<std::string>();
  auto secret = block["sync_secret"].value<std::string>();
  // No URL is asked for, so a block that block_config skips can still supply a secret.
  if (!id || !secret || secret->empty()) return std::nullopt;
  return std::pair{std::move(*id), std::move(*secret)};
}

// Indexes the file by connection id in two passes, secrets first. For a repeated id the first
// usable block wins, and the first non-empty secret wins separately: if block one of "a" has no
// secret and block two has one, the entry has block one's URL with block two's secret.
std::map<std::string, Saved> saved_blocks(const fs::path& file) {
  std::map<std::string, Saved> out;
  const auto text = saved_text(file);
  if (!text) return out;
  toml::table root;
  try {
    root = parse_toml(*text);
  } catch (const AppError& e) {
    platform::log::warn(kConfigTarget, "{} does not read: {}", file.string(), e.text());
    return out;
  }
  std::map<std::string, std::string> secrets;
  each_sync_block(root, [&](const toml::table& block) {
    if (auto secret = block_secret(block)) secrets.insert(std::move(*secret));
  });
  each_sync_block(root, [&](const toml::table& block) {
    auto config = block_config(block);
    if (!config) return;
    Saved saved{std::move(config->sync_url), config->sync_interval_secs, config->sync_enabled, std::nullopt};
    if (auto found = secrets.find(config->connection_id); found != secrets.end())
      saved.secret = found->second;
    out.emplace(config->connection_id, std::move(saved));
  });
  return out;
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> variable(const std::string& name) {
  // A variable set to nothing comes back as an empty string, not as none; callers give the two
  // different meanings.
  const char* value = std::getenv(name.c_str());
  if (!value || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string toml_string(const std::string& text) {
  // A basic string: quoted, with TOML's escapes (literal strings cannot hold every text).
  const toml::value<std::string> value(text);
  // The flags replace the formatter's defaults, which leaves out literal and multi-line strings,
  // so a line break in the text is escaped and the setting stays on one line.
  std::ostringstream out;
  out << toml::toml_formatter(value, toml::format_flags::allow_unicode_strings);
  return out.str();
}

}  // namespace

fs::path sync_home() {
  // Taken as the folder itself, without ".zarvo" added. An empty HOME below counts as unset.
  if (auto home = variable("ZARVO_HOME")) return fs::path(*home);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".zarvo";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir) / ".zarvo";
  return fs::current_path() / ".zarvo";
}

std::string connection_variable(std::string_view connection_id, std::string_view suffix) {
  std::string upper;
  // The root locale keeps the name the same on each machine; a Turkish one would turn "i" into a
  // dotted capital. The result may be longer than the id, as "ß" becomes "SS".
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(connection_id.data(), static_cast<int32_t>(connection_id.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return "ZARVO_CONN_" + upper + std::string(suffix);
}

std::optional<std::uint64_t> read_interval(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. At
    // 1844674407370955161 a next digit 5 gives exactly the maximum and passes; for 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Repeated ids are all kept here, and the connection name stays empty because the file does not
// hold one.
std::vector<SyncConnectionConfig> parse_sync_toml(std::string_view text) {
  std::vector<SyncConnectionConfig> out;
  each_sync_block(parse_toml(text), [&](const toml::table& block) {
    if (auto config = block_config(block)) out.push_back(std::move(*config));
  });
  return out;
}

std::map<std::string, std::string> parse_sync_secrets(std::string_view text) {
  std::map<std::string, std::string> out;
  each_sync_block(parse_toml(text), [&](const toml::table& block) {
    if (auto secret = block_secret(block)) out.insert(std::move(*secret));
  });
  return out;
}

std::optional<std::string> read_sync_secret(std::string_view connection_id, const fs::path& home) {
  // An empty variable does not hide the file's secret; it falls through to it.
  if (auto secret = variable(connection_variable(connection_id, "_SYNC_SECRET")); secret && !secret->empty())
    return secret;
  const auto saved = saved_blocks(home / "sync.toml");
  if (auto found = saved.find(std::string(connection_id)); found != saved.end()) return found->second.secret;
  return std::nullopt;
}

std::vector<SyncConnectionConfig> read_sync_config(
    const std::vector<connection_registry::ConnectionInfo>& connections, const fs::path& home) {
  const auto saved = saved_blocks(home / "sync.toml");
  std::vector<SyncConnectionConfig> out;
  for (const auto& connection : connections) {
    SyncConnectionConfig config{connection.id, connection.name, false, "", kDefaultInterval};
    const Saved* stored = nullptr;
    if (auto found = saved.find(connection.id); found != saved.end()) stored = &found->second;
    // URL and interval are settled separately, so one may come from the environment and the other
    // from the file. A URL from the environment also overrides the stored sync_enabled: non-empty
    // turns sync on, empty turns it off.
    if (auto url = variable(connection_variable(connection.id, "_SYNC_URL"))) {
      config.sync_url = *url;
      config.sync_enabled = !url->empty();
    } else if (stored && stored->url) {
      config.sync_url = *stored->url;
      config.sync_enabled = stored->enabled.value_or(false);
    }
    // An unreadable variable gives the default, not the stored interval: "10s" yields 5 even when
    // the file says 30.
    if (auto text = variable(connection_variable(connection.id, "_SYNC_INTERVAL")))
      config.sync_interval_secs = read_interval(*text).value_or(kDefaultInterval);
    else if (stored && stored->interval)
      config.sync_interval_secs = *stored->interval;
    const auto secret = variable(connection_variable(connection.id, "_SYNC_SECRET"));
    // The settings tell whether a secret exists, not what it is.
    config.sync_secret_set = (secret && !secret->empty()) || (stored && stored->secret);
    out.push_back(std::move(config));
  }
  return out;
}

std::string render_sync_config(const std::vector<SyncConnectionConfig>& connections,
                               const std::map<std::string, std::string>& secrets) {
  std::string out;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& c = connections[i];
    if (i > 0) out += '\n';
    out += "[[sync]]\n";
    out += "connection_id = " + toml_string(c.connection_id) + "\n";
    out += "sync_url = " + toml_string(c.sync_url) + "\n";
    out += "sync_interval_secs = " + std::to_string(c.sync_interval_secs) + "\n";
    out += std::string("sync_enabled = ") + (c.sync_enabled ? "true" : "false") + "\n";
    if (auto secret = secrets.find(c.connection_id); secret != secrets.end() && !secret->second.empty())
      out += "sync_secret = " + toml_string(secret->second) + "\n";
  }
  return out;
}

// The list replaces the whole file: a saved block whose connection is not listed is dropped,
// together with its secret.
fs::path write_sync_config(const std::vector<routes::sync::SyncConnectionUpdate>& connections,
                           const fs::path& home) {
  for (const auto& c : connections)
    if (c.sync_interval_secs > static_cast<std::uint64_t>(INT64_MAX))
      throw AppError::bad_request("sync_interval_secs must be at most 9223372036854775807");
  const fs::path target = home / "sync.toml";
  // Read from the file alone, so a secret that comes from the environment is not copied to disk.
  const auto saved = saved_blocks(target);
  std::vector<SyncConnectionConfig> settings;
  std::map<std::string, std::string> secrets;
  for (const auto& c : connections) {
    settings.push_back(
        {c.connection_id, c.connection_name, c.sync_enabled, c.sync_url, c.sync_interval_secs});
    if (c.sync_secret) {
      if (!c.sync_secret->empty()) secrets[c.connection_id] = *c.sync_secret;
    } else if (auto kept = saved.find(c.connection_id); kept != saved.end() && kept->second.secret) {
      secrets[c.connection_id] = *kept->second.secret;
    }
  }
  const std::string text = render_sync_config(settings, secrets);
  // In the same folder as the target, because a rename is atomic only within one filesystem. The
  // random part keeps two writers from sharing a file.
  const fs::path temporary = home / (".sync.toml." + platform::Uuid::v4().str());
  // Takes the error number as an argument because unlink may change errno before the message is
  // built.
  auto fail = [&](int error) -> AppError {
    ::unlink(temporary.c_str());
    return AppError::internal("Failed to write sync config: " + std::string(std::strerror(error)));
  };
  // The mode is set at creation, so the secrets are not readable by other users even for a moment.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw fail(errno);
  std::size_t written = 0;
  // A write may take only part of the text, so the loop goes on from the count reached.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw fail(errno);
  // Readers see either the old text or the new one, not a mixture.
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw fail(errno);
  return target;
}

}  // namespace zarvo_backend::services::sync_service
