#include "services/sync/snapshot_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "auth/known_users.hpp"
#include "error.hpp"
#include "migrations.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/process.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/rows/entity_type_cache.hpp"

namespace zarvo_backend::services::snapshot_service {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::snapshot_service";
constexpr std::string_view kSnapshotColumns =
    "snapshot_id, user_id, file_name, file_size_bytes, status, error_message, created_at";
constexpr std::string_view kConfigColumns =
    "user_id, enabled, frequency_hours, retention_days, seed_export_dir, updated_at";
// What is kept of a child's error output.
constexpr std::size_t kMaxErrorOutput = 64 * 1024;
// How long the swap waits for the live pool's leased connections to come back.
constexpr auto kDrainTime = std::chrono::seconds(30);
constexpr std::string_view kNotSnapshot = "Archive is not a snapshot of this system";
constexpr std::string_view kInvalidArchive = "File does not appear to be a valid snapshot archive";

Snapshot snapshot_of(const pg::Row& row) {
  Snapshot s;
  s.snapshot_id = row.get<Uuid>("snapshot_id");
  s.user_id = row.get<Uuid>("user_id");
  s.file_name = row.get<std::string>("file_name");
  s.file_size_bytes = row.get<std::optional<std::int64_t>>("file_size_bytes");
  s.status = row.get<std::string>("status");
  s.error_message = row.get<std::optional<std::string>>("error_message");
  s.created_at = row.get<pg::Timestamp>("created_at");
  return s;
}

SnapshotConfig config_of(const pg::Row& row) {
  SnapshotConfig c;
  c.user_id = row.get<Uuid>("user_id");
  c.enabled = row.get<bool>("enabled");
  c.frequency_hours = row.get<std::int32_t>("frequency_hours");
  c.retention_days = row.get<std::int32_t>("retention_days");
  c.seed_export_dir = row.get<std::optional<std::string>>("seed_export_dir");
  c.updated_at = row.get<pg::Timestamp>("updated_at");
  return c;
}

// ------------------------------------------------------------------ database URLs

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A postgresql:// URL taken apart: the password goes to a child in PGPASSWORD, never in its
// arguments.
struct DatabaseUrl {
  std::string scheme_and_user;  // "postgresql://user"
  std::string password;         // decoded
  std::string host_part;        // "@host:port" (empty without user info)
  std::string database;         // decoded
  std::string query;            // "?…" or empty

  static DatabaseUrl parse(const std::string& url) {
    DatabaseUrl u;
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    auto path = url.find('/', start);
    if (path == std::string::npos) path = url.size();
    std::string_view authority(url.data() + start, path - start);
    const auto at = authority.rfind('@');
    std::string prefix = url.substr(0, start);
    if (at == std::string_view::npos) {
      u.scheme_and_user = prefix;
      u.host_part = std::string(authority);
    } else {
      std::string_view info = authority.substr(0, at);
      const auto colon = info.find(':');
      u.scheme_and_user = prefix + std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) u.password = percent_decode(info.substr(colon + 1));
      u.host_part = std::string(authority.substr(at));
    }
    std::string rest = path < url.size() ? url.substr(path + 1) : std::string();
    const auto q = rest.find('?');
    if (q != std::string::npos) {
      u.query = rest.substr(q);
      rest.resize(q);
    }
    u.database = percent_decode(rest);
    return u;
  }
  // The URL of `name` on the same server; with the password for our own connections, without
  // it for a child's arguments.
  std::string of(const std::string& name, bool with_password) const {
    std::string out = scheme_and_user;
    if (with_password && !password.empty()) out += ":" + pg::url_encode(password);
    return out + host_part + "/" + pg::url_encode(name) + query;
  }
};

// ------------------------------------------------------------------ child programs

struct ChildResult {
  platform::process::Exit exit;
  std::string errors;  // its standard error, at most kMaxErrorOutput bytes
  bool ok() const { return exit.exit_code == 0 && exit.signal == 0; }
};

// Runs a program of the private installation with the database password in its environment
// and nothing of ours but the basics; waits for its end, reading both outputs. The child is
// killed with this process and ended when `stop` fires (then Stopped is thrown). Throws
// std::runtime_error when it cannot be started.
ChildResult run_pg_program(const fs::path& bin_dir, const std::string& program, std::vector<std::string> args,
                           const std::string& password, std::stop_token stop) {
  platform::process::Options options;
  options.argv.push_back(fs::absolute(bin_dir / program).string());  // the child starts in /
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.keep_env = {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};
  options.set_env = {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "10"}};
  options.new_session = true;
  options.die_with_parent = true;
  auto child = platform::process::spawn_piped(options);
  ChildResult result;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    if (stop.stop_requested()) {
      child.end_group(std::chrono::seconds(2));
      throw Stopped();
    }
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? child.stdout_fd() : child.stderr_fd()) : -1;
    const int ready = ::poll(fds, 2, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (i == 1 && result.errors.size() < kMaxErrorOutput)
          result.errors.append(buffer,
                               std::min(static_cast<std::size_t>(n), kMaxErrorOutput - result.errors.size()));
      } else if (n == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
  }
  result.exit = child.wait();
  return result;
}

// ------------------------------------------------------------------ files

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return text;
}

std::string short_hex() {
  return Uuid::v4().str().substr(0, 8);
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::internal("Failed to create snapshots directory: " + ec.message());
}

// Creates a new empty file "<prefix><UTC time>_<8 hex>.dump" in the folder, never one that
// exists, and answers its name.
std::string reserve_file(const fs::path& folder, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + utc_stamp() + "_" + short_hex() + ".dump";
    const int fd =
        ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST || attempt > 16)
      throw AppError::internal("Failed to create snapshot file: " + std::string(std::strerror(errno)));
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool has_archive_magic(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char magic[5] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 5 && std::memcmp(magic, "PGDMP", 5) == 0;
}

Snapshot insert_row(pg::Pool& pool, const Uuid& user_id, const std::string& file_name,
                    std::optional<std::int64_t> size, std::string_view status,
                    const std::optional<std::string>& error_message) {
  return snapshot_of(
      pool.exec(std::string("INSERT INTO snapshots (user_id, file_name, file_size_bytes, status, "
                            "error_message) VALUES ($1, $2, $3, $4, $5) RETURNING ") +
                    std::string(kSnapshotColumns),
                {pg::uuid(user_id), pg::text(file_name), pg::int8(size), pg::text(status),
                 pg::text(error_message)})
          .one());
}

std::optional<Snapshot> find_row(pg::Pool& pool, const Uuid& user_id, const Uuid& snapshot_id) {
  auto result = pool.exec(std::string("SELECT ") + std::string(kSnapshotColumns) +
                              " FROM snapshots WHERE snapshot_id = $1 AND user_id = $2",
                          {pg::uuid(snapshot_id), pg::uuid(user_id)});
  if (result.empty()) return std::nullopt;
  return snapshot_of(result.one());
}

// ------------------------------------------------------------------ restore

std::mutex& restore_mutex() {
  static std::mutex m;  // one restore at a time in the process
  return m;
}

struct SwapHook {
  std::mutex mutex;  // guards hook
  std::function<void()> hook;
};
SwapHook& swap_hook() {
  static SwapHook h;
  return h;
}

void drop_database(pg::Connection& admin, const std::string& name) {
  admin.exec("DROP DATABASE IF EXISTS " + pg::quote_ident(name) + " WITH (FORCE)");
}

void drop_quietly(pg::Connection& admin, const std::string& name) {
  try {
    drop_database(admin, name);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "Could not drop database {}: {}", name, e.what());
  }
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// Checks that the restored database carries this system's migrations and none newer, then
// applies the ones it lacks. Throws AppError.
void migrate_restored(const std::string& url) {
  auto pool = pg::Pool::connect(url, pg::Pool::Options{.max_connections = 1});
  struct Closer {
    pg::Pool& pool;
    ~Closer() { pool.close(); }
  } closer{*pool};
  if (pool->exec("SELECT to_regclass('public._schema_migrations') IS NULL").one().get<bool>(0))
    throw AppError::bad_request(std::string(kNotSnapshot));
  std::set<std::int64_t> known;
  for (const auto& m : migrations::migrator()) known.insert(m.version);
  for (auto row : pool->exec("SELECT version FROM _schema_migrations"))
    if (!known.contains(row.get<std::int64_t>(0)))
      throw AppError::bad_request("Snapshot was taken by a newer version");
  migration_repair::repair_known_checksums(*pool);
  try {
    migrations::run(*pool);
  } catch (const migrations::MigrateError& e) {
    throw AppError::internal("Restore failed: " + std::string(e.what()));
  }
}

// Renames the live database away and the fresh one to the live name, in one transaction on
// the server's maintenance database: a kill leaves one or the other under the live name.
// Sessions that reach the live database meanwhile are ended; a few attempts.
void rename_in(pg::Connection& admin, const std::string& live, const std::string& fresh,
               const std::string& replaced) {
  for (int attempt = 1;; ++attempt) {
    admin.exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname IN ($1, $2) AND pid <> "
        "pg_backend_pid()",
        {pg::text(live), pg::text(fresh)});
    try {
      admin.exec("BEGIN");
      admin.exec("ALTER DATABASE " + pg::quote_ident(live) + " RENAME TO " + pg::quote_ident(replaced));
      admin.exec("ALTER DATABASE " + pg::quote_ident(fresh) + " RENAME TO " + pg::quote_ident(live));
      admin.exec("COMMIT");
      return;
    } catch (const pg::Error& e) {
      try {
        admin.exec("ROLLBACK");
      } catch (const pg::Error&) {
      }
      // 55006: the database is still being accessed by another session.
      if (e.sqlstate() != "55006" || attempt >= 5) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ settings

SnapshotConfig get_config(pg::Pool& pool, const Uuid& user_id) {
  pool.exec("INSERT INTO snapshot_config (user_id) VALUES ($1) ON CONFLICT (user_id) DO NOTHING",
            {pg::uuid(user_id)});
  return config_of(pool.exec(std::string("SELECT ") + std::string(kConfigColumns) +
                                 " FROM snapshot_config WHERE user_id = $1",
                             {pg::uuid(user_id)})
                       .one());
}

SnapshotConfig update_config(pg::Pool& pool, const Uuid& user_id,
                             const UpdateSnapshotConfigRequest& request) {
  if (request.frequency_hours && *request.frequency_hours < 1)
    throw AppError::bad_request("frequency_hours must be at least 1");
  if (request.retention_days && *request.retention_days < 1)
    throw AppError::bad_request("retention_days must be at least 1");
  pool.exec("INSERT INTO snapshot_config (user_id) VALUES ($1) ON CONFLICT (user_id) DO NOTHING",
            {pg::uuid(user_id)});
  const auto int4_or_null = [](const std::optional<std::int32_t>& v) {
    return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
  };
  return config_of(
      pool.exec(std::string("UPDATE snapshot_config SET enabled = COALESCE($2, enabled), "
                            "frequency_hours = COALESCE($3, frequency_hours), retention_days = "
                            "COALESCE($4, retention_days), seed_export_dir = COALESCE($5, "
                            "seed_export_dir), updated_at = now() WHERE user_id = $1 RETURNING ") +
                    std::string(kConfigColumns),
                {pg::uuid(user_id), pg::boolean(request.enabled), int4_or_null(request.frequency_hours),
                 int4_or_null(request.retention_days), pg::text(request.seed_export_dir)})
          .one());
}

// ------------------------------------------------------------------ archives

std::vector<Snapshot> list_snapshots(pg::Pool& pool, const Uuid& user_id) {
  std::vector<Snapshot> out;
  for (auto row : pool.exec(std::string("SELECT ") + std::string(kSnapshotColumns) +
                                " FROM snapshots WHERE user_id = $1 ORDER BY created_at DESC",
                            {pg::uuid(user_id)}))
    out.push_back(snapshot_of(row));
  return out;
}

Snapshot create_snapshot(pg::Pool& pool, const Uuid& user_id, const Archives& archives,
                         std::stop_token stop) {
  make_folder(archives.folder);
  const std::string name = reserve_file(archives.folder, "zarvo_snapshot_");
  const fs::path path = archives.folder / name;
  const auto url = DatabaseUrl::parse(archives.database_url);
  ChildResult dump;
  try {
    dump = run_pg_program(archives.bin_dir, "pg_dump",
                          {"--format=custom", "--no-owner", "--no-privileges", "--file=" + path.string(),
                           "--dbname=" + url.of(url.database, false)},
                          url.password, stop);
  } catch (const Stopped&) {
    remove_quietly(path);
    throw;
  } catch (const std::exception& e) {
    remove_quietly(path);
    throw AppError::internal("Failed to run pg_dump: " + std::string(e.what()));
  }
  if (!dump.ok()) {
    remove_quietly(path);
    std::string reason = dump.errors;
    if (reason.empty() && dump.exit.signal != 0)
      reason = "ended by signal " + std::to_string(dump.exit.signal);
    return insert_row(pool, user_id, name, std::nullopt, "failed", "pg_dump failed: " + reason);
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  try {
    return insert_row(pool, user_id, name, ec ? 0 : static_cast<std::int64_t>(size), "completed",
                      std::nullopt);
  } catch (...) {
    remove_quietly(path);  // an archive nobody lists would only take room
    throw;
  }
}

Snapshot import_snapshot(pg::Pool& pool, const Uuid& user_id, const Archives& archives,
                         const std::string& uploaded_name, std::uint64_t size,
                         const std::function<void(const fs::path&)>& write_into) {
  make_folder(archives.folder);
  if (!uploaded_name.ends_with(".dump")) throw AppError::bad_request("Only .dump files are accepted");
  const std::string name = reserve_file(archives.folder, "zarvo_import_");
  const fs::path path = archives.folder / name;
  try {
    write_into(path);
  } catch (const std::exception& e) {
    remove_quietly(path);
    throw AppError::internal("Failed to write imported snapshot: " + std::string(e.what()));
  }
  bool readable = has_archive_magic(path);
  if (readable) {
    try {
      readable = run_pg_program(archives.bin_dir, "pg_restore", {"--list", path.string()}, "", {}).ok();
    } catch (const std::exception& e) {
      remove_quietly(path);
      throw AppError::internal("Failed to run pg_restore: " + std::string(e.what()));
    }
  }
  if (!readable) {
    remove_quietly(path);
    throw AppError::bad_request(std::string(kInvalidArchive));
  }
  try {
    return insert_row(pool, user_id, name, static_cast<std::int64_t>(size), "completed", std::nullopt);
  } catch (...) {
    remove_quietly(path);
    throw;
  }
}

void delete_snapshot(pg::Pool& pool, const Uuid& user_id, const Uuid& snapshot_id, const fs::path& folder) {
  auto row = find_row(pool, user_id, snapshot_id);
  if (!row) throw AppError::not_found("not found");
  // A name from the table never leaves the folder.
  if (row->file_name.find('/') == std::string::npos) remove_quietly(folder / row->file_name);
  pool.exec("DELETE FROM snapshots WHERE snapshot_id = $1 AND user_id = $2",
            {pg::uuid(snapshot_id), pg::uuid(user_id)});
}

// ------------------------------------------------------------------ restore

void set_swap_hook(std::function<void()> hook) {
  auto& h = swap_hook();
  std::lock_guard lock(h.mutex);
  h.hook = std::move(hook);
}

void restore_snapshot(pg::Pool& rows, const Uuid& user_id, const Uuid& snapshot_id, const Archives& archives,
                      pg::Pool& live, const std::function<void()>& after_swap) {
  auto row = find_row(rows, user_id, snapshot_id);
  if (!row) throw AppError::not_found("not found");
  if (row->status != "completed") throw AppError::bad_request("Cannot restore a failed snapshot");
  const fs::path path = archives.folder / row->file_name;
  std::error_code ec;
  if (row->file_name.find('/') != std::string::npos || !fs::is_regular_file(path, ec))
    throw AppError::bad_request("Snapshot file not found on disk");

  std::lock_guard one_at_a_time(restore_mutex());
  const auto url = DatabaseUrl::parse(archives.database_url);
  const std::string live_name = url.database;
  // Both derived names must stay whole within PostgreSQL's 63 bytes, or they would be cut.
  if (live_name.size() + std::string_view("_replaced_12345678").size() > 63)
    throw AppError::internal("Restore failed: the database name " + live_name + " is too long");
  const std::string fresh = live_name + "_restore_" + short_hex();
  const std::string replaced = live_name + "_replaced_" + short_hex();
  auto admin = pg::Connection::connect(url.of("postgres", true));
  admin->exec("CREATE DATABASE " + pg::quote_ident(fresh) + " TEMPLATE template0");

  // Up to the swap, any failure drops the fresh database and leaves the live one as it was.
  try {
    ChildResult load;
    try {
      load = run_pg_program(archives.bin_dir, "pg_restore",
                            {"--no-owner", "--no-privileges", "--exit-on-error", "--single-transaction",
                             "--dbname=" + url.of(fresh, false), path.string()},
                            url.password, {});
    } catch (const std::exception& e) {
      throw AppError::internal("Restore failed: " + std::string(e.what()));
    }
    if (!load.ok()) throw AppError::internal("Restore failed: " + load.errors);
    migrate_restored(url.of(fresh, true));
  } catch (const AppError&) {
    drop_quietly(*admin, fresh);
    throw;
  } catch (const std::exception& e) {
    drop_quietly(*admin, fresh);
    throw AppError::internal("Restore failed: " + std::string(e.what()));
  }

  // The swap: requests wait at the paused pool while the names change.
  const bool drained = live.pause(kDrainTime);
  struct Resume {
    pg::Pool& pool;
    ~Resume() { pool.resume(); }
  } resume{live};
  if (!drained) {
    drop_quietly(*admin, fresh);
    throw AppError::internal("Restore failed: the database stayed in use for 30 seconds");
  }
  {
    std::function<void()> hook;
    {
      auto& h = swap_hook();
      std::lock_guard lock(h.mutex);
      hook = h.hook;
    }
    if (hook) hook();
  }
  try {
    rename_in(*admin, live_name, fresh, replaced);
  } catch (const std::exception& e) {
    drop_quietly(*admin, fresh);
    throw AppError::internal("Restore failed: " + std::string(e.what()));
  }
  // What the process keeps of the old content goes before the first request reaches the new.
  entity_type_cache::forget_database(live.url());
  entity_type_cache::forget_database(archives.database_url);
  auth::known_users::forget_all();
  rag_vector_index::clear_all();
  live.resume();
  if (after_swap) {
    try {
      after_swap();
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "After the restore: {}", e.what());
    }
  }
  drop_quietly(*admin, replaced);
  platform::log::info(kTarget, "Snapshot {} restored", snapshot_id.str());
}

void drop_leftover_databases(const std::string& database_url) {
  const auto url = DatabaseUrl::parse(database_url);
  try {
    auto admin = pg::Connection::connect(url.of("postgres", true));
    const std::string restore_prefix = url.database + "_restore_";
    const std::string replaced_prefix = url.database + "_replaced_";
    for (auto row : admin->exec("SELECT datname FROM pg_database WHERE left(datname, length($1)) = $1 OR "
                                "left(datname, length($2)) = $2",
                                {pg::text(restore_prefix), pg::text(replaced_prefix)})) {
      const auto name = row.get<std::string>(0);
      platform::log::info(kTarget, "Dropping database {} left by an interrupted restore", name);
      drop_quietly(*admin, name);
    }
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "Could not look for databases left by a restore: {}", first_line(e.what()));
  }
}

// ------------------------------------------------------------------ scheduler

void cleanup_expired_snapshots(pg::Pool& pool, const fs::path& folder) {
  // The rows go first: a file is removed only once nothing lists it.
  auto removed = pool.exec(
      "DELETE FROM snapshots s USING snapshot_config c WHERE s.user_id = c.user_id AND s.created_at < now() "
      "- "
      "(c.retention_days || ' days')::interval RETURNING s.file_name");
  for (auto row : removed) {
    const auto name = row.get<std::string>(0);
    if (name.find('/') == std::string::npos) remove_quietly(folder / name);
  }
}

void run_scheduler_pass(pg::Pool& pool, const Archives& archives, std::stop_token stop) {
  try {
    cleanup_expired_snapshots(pool, archives.folder);
  } catch (const AppError& e) {
    platform::log::error(kTarget, "Snapshot cleanup error: {}", e.display());
  } catch (const pg::Error& e) {
    platform::log::error(kTarget, "Snapshot cleanup error: {}", AppError::database(e).display());
  }
  std::vector<SnapshotConfig> due;
  try {
    for (auto row : pool.exec(std::string("SELECT ") + std::string(kConfigColumns) +
                              " FROM snapshot_config c WHERE c.enabled = true AND NOT EXISTS (SELECT 1 FROM "
                              "snapshots s WHERE s.user_id = c.user_id AND s.status = 'completed' AND "
                              "s.created_at > now() - (c.frequency_hours || ' hours')::interval)"))
      due.push_back(config_of(row));
  } catch (const pg::Error& e) {
    platform::log::error(kTarget, "Failed to query snapshot configs: {}", e.what());
    return;
  }
  for (const auto& config : due) {
    if (stop.stop_requested()) return;
    const auto user = config.user_id.str();
    platform::log::info(kTarget, "Creating scheduled snapshot for user {}", user);
    try {
      auto s = create_snapshot(pool, config.user_id, archives, stop);
      platform::log::info(kTarget, "Snapshot {} created for user {} (status: {})", s.snapshot_id.str(), user,
                          s.status);
    } catch (const Stopped&) {
      return;
    } catch (const AppError& e) {
      platform::log::error(kTarget, "Failed to create snapshot for user {}: {}", user, e.display());
    } catch (const pg::Error& e) {
      platform::log::error(kTarget, "Failed to create snapshot for user {}: {}", user,
                           AppError::database(e).display());
    }
  }
}

platform::Task start_scheduler(std::shared_ptr<pg::Pool> pool, Archives archives,
                               std::chrono::milliseconds interval) {
  return platform::Task(
      [pool = std::move(pool), archives = std::move(archives), interval](std::stop_token stop) {
        std::mutex mutex;  // guards nothing; the wait needs one
        std::condition_variable_any wake;
        for (;;) {
          {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, interval, [] { return false; });
          }
          if (stop.stop_requested()) return;
          try {
            run_scheduler_pass(*pool, archives, stop);
          } catch (const std::exception& e) {
            platform::log::error(kTarget, "Snapshot scheduler pass failed: {}", e.what());
          }
        }
      });
}

}  // namespace zarvo_backend::services::snapshot_service
