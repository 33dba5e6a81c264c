/*
 * Brings a database's schema up to the embedded migrations, with one transaction for each. run()
 * keeps a single pooled session throughout, because the advisory lock belongs to that session;
 * under the lock it reads the recorded versions, compares them with the set and applies what is
 * missing, in the set's order. The repair functions rewrite stored checksums for a few versions,
 * which helps only before run(), since run() rejects a checksum that differs.
 */
#include "migrations.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "embedded_migrations.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::migrations {

namespace pg = platform::pg;

namespace {

MigrateError db_failure(const pg::Error& e) { return MigrateError(std::string("while executing migrations: ") + e.what()); }

}  // namespace

const std::vector<Migration>& migrator() {
  static const std::vector<Migration> kSet = [] {
    std::map<std::int64_t, const embedded_migrations::SqlFile*> files;
    for (const auto& f : embedded_migrations::files()) files[f.version] = &f;
    std::vector<Migration> set;
    for (const auto& listed : list()) {
      auto it = files.find(listed.version);
      // A listed version without SQL is left out of the set, so run() would refuse a database that
      // has it recorded.
      if (it == files.end()) continue;
      set.push_back({listed.version, listed.description, it->second->sql, it->second->checksum});
    }
    return set;
  }();
  return kSet;
}

std::int64_t lock_key(std::string_view database_name) {
  // FNV-1a over a fixed prefix and the name: stable across builds and processes.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Changing the prefix or the constants changes the key, and processes using the old and the new
  // key would no longer exclude each other.
  for (char c : std::string("zarvo-migrations:") + std::string(database_name)) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::int64_t>(h);
}

void run(pg::Pool& pool, const std::vector<Migration>& set) {
  // Optional, so that acquiring can fail inside the try block while the lease itself lives until
  // the function ends.
  std::optional<pg::Lease> lease;
  std::int64_t key = 0;
  try {
    lease.emplace(pool.acquire());
    auto db = (**lease).exec("SELECT current_database()").one().get<std::string>(0);
    key = lock_key(db);
    (**lease).exec("SELECT pg_advisory_lock($1)", {pg::int8(key)});
  } catch (const pg::Error& e) {
    throw db_failure(e);
  }
  pg::Connection& conn = **lease;

  // The lock is the session's: release it on every way out, or the pooled
  // connection would keep holding it.
  struct Unlock {
    // The guard is declared after the lease and so destroyed before it, while the session is still
    // held.
    pg::Connection& conn;
    std::int64_t key;
    bool armed = true;
    ~Unlock() {
      if (!armed) return;
      try {
        // PostgreSQL refuses other commands in an aborted transaction, so the rollback has to come
        // before the unlock. Errors are swallowed because an exception leaving a destructor would
        // end the process.
        if (conn.in_transaction()) conn.exec("ROLLBACK");
        conn.exec("SELECT pg_advisory_unlock($1)", {pg::int8(key)});
      } catch (...) {
      }
    }
  } unlock{conn, key};

  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  try {
    conn.exec(
        "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BYTEA NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ")");
    // This function records only success = TRUE, inside the migration's own transaction, so it
    // never leaves a false row itself.
    auto dirty = conn.exec("SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!dirty.empty()) {
      throw MigrateError(fmt::format(
          "migration {} is partially applied; fix and remove row from `_schema_migrations` table",
          dirty.one().get<std::int64_t>(0)));
    }
    for (auto row : conn.exec("SELECT version, checksum FROM _schema_migrations ORDER BY version"))
      applied[row.get<std::int64_t>(0)] = row.get<std::vector<std::uint8_t>>(1);
  } catch (const pg::Error& e) {
    throw db_failure(e);
  }

  // Runs before anything is applied: a database with a version that the set lacks is refused
  // unchanged.
  for (const auto& [version, _] : applied) {
    bool known = std::any_of(set.begin(), set.end(), [v = version](const Migration& m) { return m.version == v; });
    if (!known)
      throw MigrateError(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
  }

  for (const auto& m : set) {
    if (auto it = applied.find(m.version); it != applied.end()) {
      // The four-iterator form compares lengths too, so a stored checksum that is not 48 bytes
      // long counts as modified.
      if (!std::equal(it->second.begin(), it->second.end(), m.checksum.begin(), m.checksum.end()))
        throw MigrateError(fmt::format("migration {} was previously applied but has been modified", m.version));
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      conn.exec("BEGIN");
    } catch (const pg::Error& e) {
      throw db_failure(e);
    }
    try {
      conn.batch(m.sql);
    } catch (const pg::Error& e) {
      // A failing rollback is ignored so that the migration's own error is the one reported.
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
      throw MigrateError(fmt::format("while executing migration {}: {}", m.version, e.what()));
    }
    try {
      // The row commits together with the SQL, so neither exists without the other. The -1 stands
      // until the time is known.
      conn.exec(
          "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
          "VALUES ($1, $2, TRUE, $3, -1)",
          {pg::int8(m.version), pg::text(m.description), pg::bytea(m.checksum)});
      conn.exec("COMMIT");
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
      // Runs after the commit, so the nanoseconds include it. If this fails, run() throws but the
      // migration stays applied, with -1 as its time.
      conn.exec("UPDATE _schema_migrations SET execution_time = $1 WHERE version = $2",
                {pg::int8(elapsed), pg::int8(m.version)});
    } catch (const pg::Error& e) {
      throw db_failure(e);
    }
  }

  // Disarmed first, so the unlock is sent once, by a statement whose failure is reported.
  unlock.armed = false;
  try {
    conn.exec("SELECT pg_advisory_unlock($1)", {pg::int8(key)});
  } catch (const pg::Error& e) {
    throw db_failure(e);
  }
}

}  // namespace zarvo_backend::migrations

namespace zarvo_backend::migration_repair {

namespace pg = platform::pg;

namespace {
constexpr std::string_view kTarget = "zarvo_backend::migration_repair";
}

void repair_known_checksums(pg::Pool& pool, const std::vector<migrations::Migration>& set) {
  for (const auto& m : set) {
    if (std::find(kRepairList.begin(), kRepairList.end(), m.version) == kRepairList.end()) continue;
    try {
      // The checksum <> $1 condition leaves matching rows alone, so a repeated call changes and
      // logs nothing.
      auto result = pool.exec("UPDATE _schema_migrations SET checksum = $1 WHERE version = $2 AND checksum <> $1",
                              {pg::bytea(m.checksum), pg::int8(m.version)});
      if (result.rows_affected() > 0)
        platform::log::info(kTarget, "Repaired stored checksum for edited migration {}", m.version);
    } catch (const pg::Error& e) {
      // On a new database the table does not exist until run() creates it; that error ends here
      // and the loop goes on.
      platform::log::debug(kTarget, "Checksum repair skipped for {}: {}", m.version, e.what());
    }
  }
}

void repair_known_checksums(pg::Pool& pool) { repair_known_checksums(pool, migrations::migrator()); }

}  // namespace zarvo_backend::migration_repair
