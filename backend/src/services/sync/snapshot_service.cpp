#include "services/sync/snapshot_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "auth/known_users.hpp"
#include "error.hpp"
#include "migrations.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/rows/entity_type_cache.hpp"

namespace zarvo_backend::services::snapshot_service {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using error::AppError;
using models::orchestration::FieldDefinition;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::snapshot_service";
constexpr std::string_view kSnapshotColumns =
    "snapshot_id, user_id, file_name, file_size_bytes, status, error_message, created_at";
constexpr std::string_view kConfigColumns =
    "user_id, enabled, frequency_hours, retention_days, seed_export_dir, updated_at";
// What is kept of a child's error output.
constexpr std::size_t kMaxErrorOutput = 64 * 1024;
// What is kept of a child's standard output: an archive's table of contents.
constexpr std::size_t kMaxListing = 32 * 1024 * 1024;
// How long the swap waits for the live pool's leased connections to come back.
constexpr auto kDrainTime = std::chrono::seconds(30);
constexpr std::string_view kNotSnapshot = "Archive is not a snapshot of this system";
// The bounds of the two numbers of the settings, and the stored values held to them where an
// interval is built (an older archive may bring rows from before the bounds).
constexpr std::int32_t kMaxFrequencyHours = 87600;
constexpr std::int32_t kMaxRetentionDays = 36500;
constexpr std::string_view kClampedFrequency = "LEAST(GREATEST(c.frequency_hours, 1), 87600)";
constexpr std::string_view kClampedRetention = "LEAST(GREATEST(c.retention_days, 1), 36500)";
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
  std::string scheme;           // "postgresql://"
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
    u.scheme = prefix;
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
  // The same server and options as another role, without a password.
  DatabaseUrl as(const std::string& role) const {
    DatabaseUrl u = *this;
    u.scheme_and_user = scheme + pg::url_encode(role);
    u.password.clear();
    if (u.host_part.empty() || u.host_part.front() != '@') u.host_part = "@" + u.host_part;
    return u;
  }
};

// ------------------------------------------------------------------ child programs

struct ChildResult {
  platform::process::Exit exit;
  std::string errors;  // its standard error, at most kMaxErrorOutput bytes
  std::string output;  // its standard output, at most kMaxListing bytes
  bool output_cut = false;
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
        const auto size = static_cast<std::size_t>(n);
        if (i == 1 && result.errors.size() < kMaxErrorOutput)
          result.errors.append(buffer, std::min(size, kMaxErrorOutput - result.errors.size()));
        if (i == 0) {
          result.output_cut = result.output_cut || result.output.size() + size > kMaxListing;
          result.output.append(buffer,
                               std::min(size, kMaxListing - std::min(kMaxListing, result.output.size())));
        }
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

constexpr std::string_view kPartial = ".partial";

// Reserves a new name "<prefix><UTC time>_<8 hex>.dump" in the folder: creates the empty file
// "<name>.partial" that the archive is written into, never one that exists, and answers the
// name. An archive is listed under its name only once it is whole (publish); start-up removes
// what a killed take or upload left.
std::string reserve_file(const fs::path& folder, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + utc_stamp() + "_" + short_hex() + ".dump";
    std::error_code ec;
    const bool taken = fs::exists(folder / name, ec);
    const int fd = taken ? -1
                         : ::open((folder / (name + std::string(kPartial))).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if ((!taken && errno != EEXIST) || attempt > 16)
      throw AppError::internal("Failed to create snapshot file: " + std::string(std::strerror(errno)));
  }
}

// A new file of the snapshots folder holding `content`. Throws AppError Internal.
void write_new_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  for (std::size_t at = 0; ok && at < content.size();) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!ok)
    throw AppError::internal("Restore failed: cannot write " + path.filename().string() + ": " +
                             std::strerror(saved));
}

fs::path partial_path(const fs::path& folder, const std::string& name) {
  return folder / (name + std::string(kPartial));
}

// Gives the whole archive its name; a file of that name is never replaced.
void publish(const fs::path& folder, const std::string& name) {
  const auto partial = partial_path(folder, name);
  if (::link(partial.c_str(), (folder / name).c_str()) != 0)
    throw AppError::internal("Failed to name snapshot file: " + std::string(std::strerror(errno)));
  ::unlink(partial.c_str());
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

// Applies to the restored database the migrations it lacks (its versions were checked against
// this build's before). Throws AppError.
void migrate_restored(const std::string& url) {
  auto pool = pg::Pool::connect(url, pg::Pool::Options{.max_connections = 1});
  struct Closer {
    pg::Pool& pool;
    ~Closer() { pool.close(); }
  } closer{*pool};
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

// ------------------------------------------------------------------ reading an archive

// The kinds of table-of-contents entry a snapshot of this system holds, a longer kind before a
// shorter one it begins with.
constexpr std::array<std::string_view, 16> kArchiveKinds = {
    "TABLE DATA", "SEQUENCE SET", "SEQUENCE OWNED BY", "FK CONSTRAINT", "DEFAULT ACL", "TYPE",    "FUNCTION",
    "TABLE",      "SEQUENCE",     "DEFAULT",           "CONSTRAINT",    "INDEX",       "TRIGGER", "COMMENT",
    "EXTENSION",  "ACL"};
// The tables extensions fill themselves: the admin connection creates the extensions first.
constexpr std::array<std::string_view, 1> kExtensionTables = {"spatial_ref_sys"};

// pg_restore's reason: its first "error:" line (else its first line), with the archive's folder
// left out.
std::string archive_reason(std::string_view errors, const fs::path& archive) {
  std::string line = first_line(errors);
  for (std::size_t at = 0; at < errors.size();) {
    auto end = errors.find('\n', at);
    if (end == std::string_view::npos) end = errors.size();
    const auto candidate = errors.substr(at, end - at);
    if (candidate.find(" error: ") != std::string_view::npos) {
      line = std::string(candidate);
      break;
    }
    at = end + 1;
  }
  for (const std::string& path : {archive.string(), archive.parent_path().string() + "/"}) {
    for (auto at = line.find(path); !path.empty() && at != std::string::npos; at = line.find(path))
      line.replace(at, path.size(), path == archive.string() ? archive.filename().string() : "");
  }
  return line;
}

// Whether pg_restore failed for the machine's sake (no server, no room) rather than the archive's.
bool machine_failure(std::string_view errors) {
  for (std::string_view sign : {"could not connect", "connection to server", "No space left", "out of memory",
                                "password authentication failed", "could not open input file"})
    if (errors.find(sign) != std::string_view::npos) return true;
  return false;
}

std::string list_archive(const fs::path& archive, const fs::path& bin_dir) {
  if (!has_archive_magic(archive)) throw AppError::bad_request(std::string(kInvalidArchive));
  ChildResult listing;
  try {
    listing = run_pg_program(bin_dir, "pg_restore", {"--list", archive.string()}, "", {});
  } catch (const std::exception& e) {
    throw AppError::internal("Failed to run pg_restore: " + std::string(e.what()));
  }
  if (!listing.ok()) {
    if (machine_failure(listing.errors))
      throw AppError::internal("Failed to read archive: " + archive_reason(listing.errors, archive));
    platform::log::info(kTarget, "Archive refused: {}", archive_reason(listing.errors, archive));
    throw AppError::bad_request(std::string(kInvalidArchive));
  }
  if (listing.output_cut) throw AppError::bad_request("Archive lists too many entries");
  return std::move(listing.output);
}

// ------------------------------------------------------------------ the restore role

// The role that loads archives: no superuser, no role or database creation, in no role, able to
// log in only while a load runs and then with a password of that load.
std::string restore_role(const std::string& live) {
  return live + "_restorer";
}

std::string random_password() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : platform::crypto::random_bytes(24)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Makes the role what a load needs and nothing more, owner of `database`; answers the password
// it may log in with until lock_restore_role.
std::string open_restore_role(pg::Connection& admin, const std::string& role, const std::string& database) {
  const std::string q = pg::quote_ident(role);
  if (admin.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {pg::text(role)}).empty()) {
    try {
      admin.exec("CREATE ROLE " + q + " NOLOGIN");
    } catch (const pg::Error& e) {
      if (e.sqlstate() != "42710") throw;  // made meanwhile by another process
    }
  }
  const std::string password = random_password();
  admin.exec("ALTER ROLE " + q +
             " NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT CONNECTION LIMIT 4 "
             "LOGIN PASSWORD '" +
             password + "'");
  for (auto row : admin.exec("SELECT r.rolname FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid "
                             "JOIN pg_roles u ON u.oid = m.member WHERE u.rolname = $1",
                             {pg::text(role)}))
    admin.exec("REVOKE " + pg::quote_ident(row.get<std::string>(0)) + " FROM " + q);
  admin.exec("ALTER DATABASE " + pg::quote_ident(database) + " OWNER TO " + q);
  return password;
}

void lock_restore_role(pg::Connection& admin, const std::string& role) {
  try {
    admin.exec("ALTER ROLE " + pg::quote_ident(role) + " NOLOGIN PASSWORD NULL");
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1", {pg::text(role)});
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "Could not lock the restore role {}: {}", role, first_line(e.what()));
  }
}

// ------------------------------------------------------------------ definitions

// Every definition of a database that can run code or shape what is stored, one line each:
// (kind, table or "", detail). Built-in objects and members of extensions are left out; read
// with the catalogs alone on the search path, so nothing of the database runs.
constexpr std::string_view kDefinitionsSql = R"SQL(
WITH ns AS (
  SELECT oid, nspname FROM pg_namespace
   WHERE nspname NOT IN ('pg_catalog', 'information_schema') AND nspname NOT LIKE 'pg\_toast%'
     AND nspname NOT LIKE 'pg\_temp\_%'),
ext AS (SELECT classid, objid FROM pg_depend WHERE deptype = 'e'),
rel AS (
  SELECT c.oid, c.relname, c.relkind, n.nspname FROM pg_class c JOIN ns n ON n.oid = c.relnamespace
   WHERE c.relkind NOT IN ('i', 'I', 't')
     AND NOT EXISTS (SELECT 1 FROM ext WHERE (ext.classid = 'pg_class'::regclass AND ext.objid = c.oid)
                        OR (ext.classid = 'pg_type'::regclass AND ext.objid = c.reltype)))
SELECT 'schema'::text AS kind, ''::text AS tab, nspname::text AS detail FROM ns
UNION ALL SELECT 'relation', relname, nspname || ' ' || relkind::text FROM rel
UNION ALL SELECT 'row security', r.relname, r.relname FROM rel r JOIN pg_class c ON c.oid = r.oid
   WHERE c.relrowsecurity OR c.relforcerowsecurity
UNION ALL SELECT 'column', r.relname, a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' ||
       a.attgenerated::text || a.attidentity::text
  FROM rel r JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
UNION ALL SELECT 'default', r.relname, a.attname || ' ' || pg_get_expr(d.adbin, d.adrelid)
  FROM rel r JOIN pg_attrdef d ON d.adrelid = r.oid
  JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum = d.adnum
UNION ALL SELECT 'constraint', coalesce(r.relname, t.typname),
       c.contype::text || ' ' || regexp_replace(pg_get_constraintdef(c.oid), ' NOT VALID$', '')
  FROM pg_constraint c LEFT JOIN rel r ON r.oid = c.conrelid
  LEFT JOIN pg_type t ON t.oid = c.contypid AND t.typnamespace IN (SELECT oid FROM ns)
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_type'::regclass AND ext.objid = t.oid)
 WHERE r.oid IS NOT NULL OR t.oid IS NOT NULL
UNION ALL SELECT 'index', r.relname,
       regexp_replace(pg_get_indexdef(i.indexrelid), '^CREATE (UNIQUE )?INDEX \S+ ON ', 'CREATE \1INDEX ON ')
  FROM pg_index i JOIN rel r ON r.oid = i.indrelid
UNION ALL SELECT 'trigger', r.relname, pg_get_triggerdef(t.oid) || ' ' || t.tgenabled::text
  FROM pg_trigger t JOIN rel r ON r.oid = t.tgrelid WHERE NOT t.tgisinternal
UNION ALL SELECT 'rule', r.relname, w.rulename FROM pg_rewrite w JOIN rel r ON r.oid = w.ev_class
UNION ALL SELECT 'policy', r.relname, p.polname FROM pg_policy p JOIN rel r ON r.oid = p.polrelid
UNION ALL SELECT 'function', '', n.nspname || '.' || p.proname || '(' ||
       pg_get_function_identity_arguments(p.oid) || ') ' || p.prokind::text || ' ' || l.lanname ||
       ' definer=' || p.prosecdef::text || ' ' || p.provolatile::text || ' ' || p.proleakproof::text ||
       ' config=' || coalesce(array_to_string(p.proconfig, ','), '') || ' returns ' ||
       coalesce(pg_get_function_result(p.oid), '') || ' body ' ||
       md5(coalesce(p.prosrc, '') || '|' || coalesce(p.probin, '') || '|' ||
           coalesce(pg_get_expr(p.prosqlbody, 0), ''))
  FROM pg_proc p JOIN ns n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang
 WHERE NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_proc'::regclass AND ext.objid = p.oid)
UNION ALL SELECT 'type', '', n.nspname || '.' || t.typname || ' ' || t.typtype::text || ' ' ||
       format_type(t.typbasetype, t.typtypmod) || ' ' || t.typinput::text || ' ' || t.typoutput::text ||
       ' ' || coalesce((SELECT string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) FROM pg_enum e
                         WHERE e.enumtypid = t.oid), '') ||
       coalesce((SELECT ' ' || g.rngsubdiff::text || ' ' || g.rngcanonical::text FROM pg_range g
                  WHERE g.rngtypid = t.oid), '')
  FROM pg_type t JOIN ns n ON n.oid = t.typnamespace
 WHERE t.typrelid = 0 AND NOT EXISTS (SELECT 1 FROM pg_type a WHERE a.typarray = t.oid)
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_type'::regclass AND ext.objid = t.oid)
UNION ALL SELECT 'extension', '', extname FROM pg_extension
UNION ALL SELECT 'operator', '', o.oprname || ' ' || o.oprleft::regtype || ' ' || o.oprright::regtype
  FROM pg_operator o WHERE o.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_operator'::regclass AND ext.objid = o.oid)
UNION ALL SELECT 'cast', '', c.castsource::regtype || ' ' || c.casttarget::regtype
  FROM pg_cast c WHERE c.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_cast'::regclass AND ext.objid = c.oid)
UNION ALL SELECT 'operator class', '', o.opcname FROM pg_opclass o WHERE o.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_opclass'::regclass AND ext.objid = o.oid)
UNION ALL SELECT 'operator family', '', o.opfname FROM pg_opfamily o WHERE o.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_opfamily'::regclass AND ext.objid = o.oid)
UNION ALL SELECT 'collation', '', c.collname FROM pg_collation c WHERE c.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_collation'::regclass AND ext.objid = c.oid)
UNION ALL SELECT 'conversion', '', c.conname FROM pg_conversion c WHERE c.oid >= 16384
UNION ALL SELECT 'text search configuration', '', c.cfgname FROM pg_ts_config c WHERE c.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_ts_config'::regclass AND ext.objid = c.oid)
UNION ALL SELECT 'text search dictionary', '', d.dictname FROM pg_ts_dict d WHERE d.oid >= 16384
   AND NOT EXISTS (SELECT 1 FROM ext WHERE ext.classid = 'pg_ts_dict'::regclass AND ext.objid = d.oid)
UNION ALL SELECT 'language', '', l.lanname FROM pg_language l WHERE l.oid >= 16384
UNION ALL SELECT 'publication', '', pubname FROM pg_publication
UNION ALL SELECT 'statistics', '', stxname FROM pg_statistic_ext
UNION ALL SELECT 'foreign server', '', srvname FROM pg_foreign_server
UNION ALL SELECT 'default privileges', '', defaclobjtype::text FROM pg_default_acl
UNION ALL SELECT 'large object', '', oid::text FROM pg_largeobject_metadata
UNION ALL SELECT 'event trigger', '', evtname FROM pg_event_trigger
UNION ALL SELECT 'transform', '', trftype::regtype::text FROM pg_transform
UNION ALL SELECT 'database setting', '', array_to_string(setconfig, ',') FROM pg_db_role_setting
 WHERE setdatabase = (SELECT oid FROM pg_database WHERE datname = current_database())
)SQL";

struct Definition {
  std::string kind;
  std::string table;
  std::string detail;
  auto operator<=>(const Definition&) const = default;
  std::string text() const { return kind + (table.empty() ? "" : " of " + table) + ": " + detail; }
};

std::set<Definition> definitions_of(pg::Connection& db) {
  db.exec("SET search_path = pg_catalog");
  std::set<Definition> out;
  for (auto row : db.exec(kDefinitionsSql))
    out.insert({row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)});
  return out;
}

// A native table's name as entity types make it: "et_" and 8 to 32 lower-case hex digits.
bool is_native_table(std::string_view name) {
  if (!name.starts_with("et_") || name.size() < 11 || name.size() > 35) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

[[noreturn]] void refuse_definition(std::string_view what, const Definition& d) {
  throw AppError::bad_request(std::string(what) + d.text());
}

// The versions the archive's database recorded; each must be one this build carries.
std::vector<migrations::Migration> archive_migrations(pg::Connection& fresh) {
  fresh.exec("SET search_path = pg_catalog");
  if (fresh.exec("SELECT to_regclass('public._schema_migrations') IS NULL").one().get<bool>(0))
    throw AppError::bad_request(std::string(kNotSnapshot));
  std::set<std::int64_t> recorded;
  for (auto row : fresh.exec("SELECT version::int8 FROM public._schema_migrations"))
    recorded.insert(row.get<std::int64_t>(0));
  std::vector<migrations::Migration> out;
  for (const auto& m : migrations::migrator())
    if (recorded.erase(m.version)) out.push_back(m);
  if (!recorded.empty()) throw AppError::bad_request("Snapshot was taken by a newer version");
  return out;
}

}  // namespace

std::string checked_table_of_contents(std::string_view listing) {
  std::string kept;
  std::size_t at = 0;
  while (at < listing.size()) {
    auto end = listing.find('\n', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == ';') {
      kept.append(line).push_back('\n');
      continue;
    }
    // "<id>; <table oid> <oid> <KIND> <schema> <tag> <owner>"
    std::string_view rest = line;
    const auto semicolon = rest.find("; ");
    if (semicolon != std::string_view::npos) rest.remove_prefix(semicolon + 2);
    for (int skip = 0; skip < 2 && !rest.empty(); ++skip) {
      const auto space = rest.find(' ');
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    const std::string entry(rest);
    const auto kind = std::find_if(kArchiveKinds.begin(), kArchiveKinds.end(), [&](std::string_view k) {
      return rest.starts_with(std::string(k) + " ");
    });
    if (kind == kArchiveKinds.end())
      throw AppError::bad_request("Archive holds an entry a snapshot never holds: " + entry);
    rest.remove_prefix(kind->size() + 1);
    const auto space = rest.find(' ');
    const std::string_view schema = rest.substr(0, space);
    const std::string_view tag =
        space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // Extensions are this build's, made before the load; grants are not restored.
    const bool extension = *kind == "EXTENSION" || (*kind == "COMMENT" && tag.starts_with("EXTENSION "));
    const bool extension_data =
        *kind == "TABLE DATA" && schema == "public" &&
        std::any_of(kExtensionTables.begin(), kExtensionTables.end(),
                    [&](std::string_view t) { return tag.starts_with(std::string(t) + " "); });
    if (extension || extension_data || *kind == "ACL" || *kind == "DEFAULT ACL") continue;
    const bool public_schema_comment =
        *kind == "COMMENT" && schema == "-" && tag.starts_with("SCHEMA public ");
    if (schema != "public" && !public_schema_comment)
      throw AppError::bad_request("Archive holds an entry outside the public schema: " + entry);
    kept.append(line).push_back('\n');
  }
  return kept;
}

namespace {

// Step three: the loaded database's definitions against those of `reference`, a database this
// build migrated to the archive's version beside it; each native table against what its stored
// fields make. Throws AppError BadRequest naming the first object that differs.
void check_definitions(pg::Connection& fresh, pg::Connection& reference) {
  const auto loaded = definitions_of(fresh);
  const auto native = [](const Definition& d) { return is_native_table(d.table); };
  {
    const auto ours = definitions_of(reference);
    for (const auto& d : loaded)
      if (!native(d) && !ours.contains(d))
        refuse_definition("Archive holds a definition this version does not make: ", d);
    for (const auto& d : ours)
      if (!loaded.contains(d)) refuse_definition("Archive lacks a definition this version makes: ", d);
  }
  // The fixed tables are ours now, so the stored types can be read.
  std::map<Uuid, std::string> tables;
  std::vector<std::pair<std::string, std::vector<FieldDefinition>>> native_types;
  for (auto row : fresh.exec("SELECT * FROM public.custom_entity_types WHERE table_name IS NOT NULL")) {
    const auto type = models::orchestration::CustomEntityType::from_row(row);
    if (!is_native_table(*type.table_name))
      throw AppError::bad_request("Archive holds an entity type with the table name '" + *type.table_name +
                                  "'");
    tables.emplace(type.entity_type_id, *type.table_name);
    native_types.emplace_back(*type.table_name,
                              models::orchestration::field_definitions_or_empty(type.field_definitions));
  }
  std::set<std::string> listed;
  for (const auto& [id, table] : tables) listed.insert(table);
  for (const auto& d : loaded)
    if (d.kind == "relation" && native(d) && !listed.contains(d.table))
      refuse_definition("Archive holds a table no entity type has: ", d);
  // The builder's statements name the tables and the trigger function bare, as in the live database.
  reference.exec("SET search_path = public");
  reference.exec("BEGIN");
  for (const auto& [table, fields] : native_types) {
    for (const auto& statement : ddl_builder::build_create_table(table, fields)) reference.exec(statement);
    for (const auto& field : fields)
      for (const auto& statement : ddl_builder::build_kind_checks(table, field)) reference.exec(statement);
  }
  for (const auto& [table, fields] : native_types)
    for (const auto& statement : ddl_builder::build_foreign_keys(table, fields, tables))
      reference.exec(statement);
  reference.exec("COMMIT");
  // A native table may lack what a later edit of its fields left out (a default, a CHECK), never
  // hold what its fields do not make.
  const auto made = definitions_of(reference);
  for (const auto& d : loaded)
    if (native(d) && !made.contains(d))
      refuse_definition("Archive holds a definition its entity type does not make: ", d);
}

// The live list of archives goes into the restored database, so every archive on disk stays
// listed; a row whose user the archive lacks goes to the user who restores.
void keep_archive_rows(pg::Connection& live, pg::Connection& fresh, const Uuid& restorer) {
  const auto rows = live.exec("SELECT coalesce(jsonb_agg(to_jsonb(s)), '[]')::text FROM snapshots s")
                        .one()
                        .get<std::string>(0);
  fresh.exec("BEGIN");
  fresh.exec("DELETE FROM public.snapshots");
  fresh.exec(
      "INSERT INTO public.snapshots (snapshot_id, user_id, file_name, file_size_bytes, status, "
      "error_message, "
      "created_at) SELECT r.snapshot_id, CASE WHEN EXISTS (SELECT 1 FROM public.users u WHERE u.user_id = "
      "r.user_id) THEN r.user_id ELSE $2 END, r.file_name, r.file_size_bytes, r.status, r.error_message, "
      "r.created_at FROM jsonb_populate_recordset(NULL::public.snapshots, $1) r WHERE EXISTS (SELECT 1 FROM "
      "public.users u WHERE u.user_id = r.user_id OR u.user_id = $2)",
      {pg::jsonb(rows), pg::uuid(restorer)});
  fresh.exec("COMMIT");
}

// The users with settings, in a stable order.
std::vector<Uuid> configured_users(pg::Pool& pool) {
  std::vector<Uuid> out;
  for (auto row : pool.exec("SELECT user_id FROM snapshot_config ORDER BY user_id"))
    out.push_back(row.get<Uuid>(0));
  return out;
}

// Retention of one user: the rows of archives older than the user's retention_days go first, a
// file only once nothing lists it.
void expire_user_snapshots(pg::Pool& pool, const Uuid& user_id, const fs::path& folder) {
  auto removed = pool.exec(
      "DELETE FROM snapshots s USING snapshot_config c WHERE c.user_id = $1 AND s.user_id = c.user_id AND "
      "s.created_at < now() - make_interval(days => " +
          std::string(kClampedRetention) + ") RETURNING s.file_name",
      {pg::uuid(user_id)});
  for (auto row : removed) {
    const auto name = row.get<std::string>(0);
    if (name.find('/') == std::string::npos) remove_quietly(folder / name);
  }
}

// Retention of each user alone: a row that makes one user's statement fail costs that user the
// pass only.
void expire_each(pg::Pool& pool, const std::vector<Uuid>& users, const fs::path& folder) {
  for (const auto& user_id : users) {
    try {
      expire_user_snapshots(pool, user_id, folder);
    } catch (const pg::Error& e) {
      platform::log::error(kTarget, "Snapshot cleanup error for user {}: {}", user_id.str(),
                           AppError::database(e).display());
    }
  }
}

// An export folder as the settings accept it: empty, or absolute with no ".." component, the
// white space at its ends aside (as the export reads it).
bool is_export_folder(std::string_view dir) {
  dir = platform::text::trim(dir);
  if (dir.empty()) return true;
  if (dir.front() != '/' || dir.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(std::string(dir)))
    if (part == "..") return false;
  return true;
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
  if (request.frequency_hours && *request.frequency_hours > kMaxFrequencyHours)
    throw AppError::bad_request("frequency_hours must be at most " + std::to_string(kMaxFrequencyHours));
  if (request.retention_days && *request.retention_days < 1)
    throw AppError::bad_request("retention_days must be at least 1");
  if (request.retention_days && *request.retention_days > kMaxRetentionDays)
    throw AppError::bad_request("retention_days must be at most " + std::to_string(kMaxRetentionDays));
  if (request.seed_export_dir && !is_export_folder(*request.seed_export_dir))
    throw AppError::bad_request("seed_export_dir must be empty or an absolute path without '..'");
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
  const fs::path partial = partial_path(archives.folder, name);
  const auto url = DatabaseUrl::parse(archives.database_url);
  ChildResult dump;
  try {
    dump = run_pg_program(archives.bin_dir, "pg_dump",
                          {"--format=custom", "--no-owner", "--no-privileges", "--file=" + partial.string(),
                           "--dbname=" + url.of(url.database, false)},
                          url.password, stop);
  } catch (const Stopped&) {
    remove_quietly(partial);
    throw;
  } catch (const std::exception& e) {
    remove_quietly(partial);
    throw AppError::internal("Failed to run pg_dump: " + std::string(e.what()));
  }
  if (!dump.ok()) {
    remove_quietly(partial);
    std::string reason = dump.errors;
    if (reason.empty() && dump.exit.signal != 0)
      reason = "ended by signal " + std::to_string(dump.exit.signal);
    return insert_row(pool, user_id, name, std::nullopt, "failed", "pg_dump failed: " + reason);
  }
  std::error_code ec;
  const auto size = fs::file_size(partial, ec);
  try {
    publish(archives.folder, name);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  try {
    return insert_row(pool, user_id, name, ec ? 0 : static_cast<std::int64_t>(size), "completed",
                      std::nullopt);
  } catch (...) {
    remove_quietly(archives.folder / name);  // an archive nobody lists would only take room
    throw;
  }
}

Snapshot import_snapshot(pg::Pool& pool, const Uuid& user_id, const Archives& archives,
                         const std::string& uploaded_name, std::uint64_t size,
                         const std::function<void(const fs::path&)>& write_into) {
  make_folder(archives.folder);
  if (!uploaded_name.ends_with(".dump")) throw AppError::bad_request("Only .dump files are accepted");
  const std::string name = reserve_file(archives.folder, "zarvo_import_");
  const fs::path partial = partial_path(archives.folder, name);
  try {
    write_into(partial);
  } catch (const std::exception& e) {
    remove_quietly(partial);
    throw AppError::internal("Failed to write imported snapshot: " + std::string(e.what()));
  }
  try {
    // An upload is examined as every restore examines its archive, so a refusal comes now.
    (void)checked_table_of_contents(list_archive(partial, archives.bin_dir));
    publish(archives.folder, name);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  try {
    return insert_row(pool, user_id, name, static_cast<std::int64_t>(size), "completed", std::nullopt);
  } catch (...) {
    remove_quietly(archives.folder / name);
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
  // Every derived name must stay whole within PostgreSQL's 63 bytes, or it would be cut.
  if (live_name.size() + std::string_view("_restore_12345678_ref").size() > 63)
    throw AppError::internal("Restore failed: the database name " + live_name + " is too long");
  // Step one: only what snapshots hold, and the list pg_restore loads.
  const std::string use_list = checked_table_of_contents(list_archive(path, archives.bin_dir));
  const std::string hex = short_hex();
  const std::string fresh = live_name + "_restore_" + hex;
  const std::string reference = fresh + "_ref";
  const std::string replaced = live_name + "_replaced_" + short_hex();
  const std::string role = restore_role(live_name);
  const fs::path list_file = archives.folder / (fresh + ".list" + std::string(kPartial));
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() { remove_quietly(path); }
  } remove_list{list_file};
  write_new_file(list_file, use_list);

  auto admin = pg::Connection::connect(url.of("postgres", true));
  std::vector<std::string> extensions;
  for (auto r : live.exec("SELECT extname FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY extname"))
    extensions.push_back(r.get<std::string>(0));
  const auto create_with_extensions = [&](pg::Connection& on, const std::string& name) {
    on.exec("CREATE DATABASE " + pg::quote_ident(name) + " TEMPLATE template0");
    auto db = pg::Connection::connect(url.of(name, true));
    for (const auto& e : extensions)
      db->exec("CREATE EXTENSION IF NOT EXISTS " + pg::quote_ident(e) + " SCHEMA public");
  };
  // The reference: a database this build migrates to `versions`. Throws AppError.
  const auto make_reference = [&](pg::Connection& on, const std::vector<migrations::Migration>& versions) {
    create_with_extensions(on, reference);
    auto ref_pool = pg::Pool::connect(url.of(reference, true), pg::Pool::Options{.max_connections = 1});
    struct Closer {
      pg::Pool& pool;
      ~Closer() { pool.close(); }
    } closer{*ref_pool};
    try {
      migrations::run(*ref_pool, versions);
    } catch (const migrations::MigrateError& e) {
      throw AppError::internal("Restore failed: " + std::string(e.what()));
    }
  };
  // Up to the swap, any failure drops the two databases and leaves the live one as it was.
  try {
    create_with_extensions(*admin, fresh);
    // An archive mostly comes from this build's versions: the reference is migrated to all of them
    // on a connection of its own while the archive loads, and made again below for an archive that
    // recorded fewer. Leaving this block waits for it, so a failure drops a reference no longer made.
    auto whole_reference = std::async(std::launch::async, [&] {
      auto own = pg::Connection::connect(url.of("postgres", true));
      make_reference(*own, migrations::migrator());
    });
    // Step two: the load, as the restore role.
    ChildResult load;
    {
      struct Lock {
        pg::Connection& admin;
        const std::string& role;
        ~Lock() { lock_restore_role(admin, role); }
      } lock{*admin, role};
      const std::string password = open_restore_role(*admin, role, fresh);
      const auto as_role = url.as(role);
      try {
        load = run_pg_program(
            archives.bin_dir, "pg_restore",
            {"--no-owner", "--no-privileges", "--exit-on-error", "--single-transaction",
             "--use-list=" + list_file.string(), "--dbname=" + as_role.of(fresh, false), path.string()},
            password, {});
      } catch (const std::exception& e) {
        throw AppError::internal("Restore failed: " + std::string(e.what()));
      }
    }
    whole_reference.get();
    if (!load.ok()) {
      if (machine_failure(load.errors)) throw AppError::internal("Restore failed: " + load.errors);
      throw AppError::bad_request("Restore refused: " + archive_reason(load.errors, path));
    }
    // Step three: before anything of ours runs there, the definitions must be this build's.
    {
      auto loaded = pg::Connection::connect(url.of(fresh, true));
      const auto versions = archive_migrations(*loaded);
      if (versions.size() != migrations::migrator().size()) {
        drop_database(*admin, reference);
        make_reference(*admin, versions);
      }
      auto ref = pg::Connection::connect(url.of(reference, true));
      check_definitions(*loaded, *ref);
      // What the role made is ours from now on, the database too.
      loaded->exec("REASSIGN OWNED BY " + pg::quote_ident(role) + " TO CURRENT_USER");
      admin->exec("ALTER DATABASE " + pg::quote_ident(fresh) + " OWNER TO CURRENT_USER");
    }
    drop_quietly(*admin, reference);
    migrate_restored(url.of(fresh, true));
  } catch (const AppError&) {
    drop_quietly(*admin, reference);
    drop_quietly(*admin, fresh);
    throw;
  } catch (const std::exception& e) {
    drop_quietly(*admin, reference);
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
    {
      auto from = pg::Connection::connect(url.of(live_name, true));
      auto into = pg::Connection::connect(url.of(fresh, true));
      keep_archive_rows(*from, *into, user_id);
    }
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

void remove_partial_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.ends_with(kPartial) || !it->is_regular_file(ec)) continue;
    platform::log::info(kTarget, "Removing {} left by an interrupted snapshot", name);
    remove_quietly(it->path());
  }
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
    // A load killed half-way leaves the restore role able to log in.
    const std::string role = restore_role(url.database);
    if (!admin->exec("SELECT 1 FROM pg_roles WHERE rolname = $1 AND rolcanlogin", {pg::text(role)}).empty())
      lock_restore_role(*admin, role);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "Could not look for databases left by a restore: {}", first_line(e.what()));
  }
}

// ------------------------------------------------------------------ scheduler

void cleanup_expired_snapshots(pg::Pool& pool, const fs::path& folder) {
  expire_each(pool, configured_users(pool), folder);
}

void run_scheduler_pass(pg::Pool& pool, const Archives& archives, std::stop_token stop) {
  std::vector<Uuid> users;
  try {
    users = configured_users(pool);
  } catch (const pg::Error& e) {
    platform::log::error(kTarget, "Failed to query snapshot configs: {}", e.what());
    return;
  }
  expire_each(pool, users, archives.folder);
  for (const auto& user_id : users) {
    if (stop.stop_requested()) return;
    const auto user = user_id.str();
    bool due = false;
    try {
      due = !pool.exec(
                     "SELECT 1 FROM snapshot_config c WHERE c.user_id = $1 AND c.enabled AND NOT EXISTS "
                     "(SELECT 1 FROM snapshots s WHERE s.user_id = c.user_id AND s.status = 'completed' "
                     "AND s.created_at > now() - make_interval(hours => " +
                         std::string(kClampedFrequency) + "))",
                     {pg::uuid(user_id)})
                 .empty();
    } catch (const pg::Error& e) {
      platform::log::error(kTarget, "Failed to query snapshot config of user {}: {}", user, e.what());
      continue;
    }
    if (!due) continue;
    platform::log::info(kTarget, "Creating scheduled snapshot for user {}", user);
    try {
      auto s = create_snapshot(pool, user_id, archives, stop);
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
