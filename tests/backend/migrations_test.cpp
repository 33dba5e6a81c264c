/*
 * Runs the migration runner and the checksum repair against throwaway PostgreSQL databases and
 * checks what they leave behind. FakeSet builds small migration sets whose checksums match their
 * texts, run() applies them, and run_error turns a refusal into text that a test can compare. What
 * really happened is then read back through SQL, from the `_schema_migrations` rows and from the
 * tables the migrations create. Where a repair is tested it comes before the run, because the run
 * compares the stored checksums and stops at a mismatch.
 */
#include "migrations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "embedded_migrations.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
using zarvo_backend::migrations::Migration;
using zarvo_backend::migrations::MigrateError;
using zarvo_test::TestDatabase;

// Migrations made up for a test, with their checksums computed like the build does.
struct FakeSet {
  std::vector<std::string> sql;  // keeps the texts alive
  // Entry i belongs to text i in `sql`, so the two vectors must grow together.
  std::vector<Migration> set;

  // Stores the text first and hashes the stored copy, since `text` has been moved from by then.
  // Each push_back may move the strings to new memory, and the characters of a short string move
  // with the string object. The loop therefore points every entry at its text again, not just the
  // newest one. Returns itself so that calls can be chained.
  FakeSet& add(std::int64_t version, std::string_view description, std::string text) {
    sql.push_back(std::move(text));
    set.push_back({version, description, {}, platform::crypto::sha384(sql.back())});
    for (std::size_t i = 0; i < set.size(); ++i) set[i].sql = sql[i];
    return *this;
  }
};

using LogCapture = zarvo_test::LogLines;

std::int64_t count(pg::Pool& pool, const std::string& sql) {
  return pool.exec(sql).one().get<std::int64_t>(0);
}

// to_regclass gives NULL for an unknown relation instead of raising an error, so a missing table
// reads as false and the test can go on.
bool table_exists(pg::Pool& pool, const std::string& name) {
  return pool.exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(name)}).one().get<bool>(0);
}

// Catches only MigrateError; an exception of an unrelated type passes through and is not mistaken
// for a refusal.
std::string run_error(pg::Pool& pool, const std::vector<Migration>& set) {
  try {
    zarvo_backend::migrations::run(pool, set);
  } catch (const MigrateError& e) {
    return e.what();
  }
  return "";
}

TEST(EmbeddedMigrations, EveryFileIsListedUnderItsDescriptionWithItsChecksum) {
  const auto& list = zarvo_backend::migrations::list();
  // The comparison is strict, so two neighbours with the same version still count as sorted. The
  // set below is what catches such duplicates.
  ASSERT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.version < b.version; }));
  std::set<std::int64_t> versions;
  for (const auto& l : list) EXPECT_TRUE(versions.insert(l.version).second) << "duplicate " << l.version;

  for (const auto& file : zarvo_backend::embedded_migrations::files()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.version == file.version; });
    // Must stop the test here, because `it` is dereferenced on the next line.
    ASSERT_NE(it, list.end()) << "migration file " << file.version << " is not in the list";
    std::string expected(it->description);
    // File names carry underscores where descriptions have spaces: "rag worker control" is
    // expected as "rag_worker_control".
    std::replace(expected.begin(), expected.end(), ' ', '_');
    EXPECT_EQ(file.file_description, expected) << file.version;
    EXPECT_EQ(file.checksum, platform::crypto::sha384(file.sql)) << file.version;
  }
  // The loop only walks from the files to the list. Comparing the counts also shows a migrator
  // that holds more or fewer entries than there are files.
  EXPECT_EQ(zarvo_backend::migrations::migrator().size(), zarvo_backend::embedded_migrations::files().size());
}

TEST(MigrationRunner, FreshDatabaseGetsEveryEmbeddedMigrationRecorded) {
  TestDatabase db(/*from_template=*/false);
  LogCapture logs;
  zarvo_backend::migration_repair::repair_known_checksums(db.pool());
  zarvo_backend::migrations::run(db.pool());

  const auto& set = zarvo_backend::migrations::migrator();
  auto rows = db.pool().exec("SELECT version, success, execution_time, checksum FROM _schema_migrations ORDER BY version");
  // Stops on a differing count, because the loop indexes `set` by row number and relies on both
  // being ordered by version.
  ASSERT_EQ(rows.size(), static_cast<int>(set.size()));
  for (int i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].get<std::int64_t>(0), set[i].version);
    EXPECT_TRUE(rows[i].get<bool>(1));
    EXPECT_GE(rows[i].get<std::int64_t>(2), 0);
    auto stored = rows[i].get<std::vector<std::uint8_t>>(3);
    // With both end iterators given, std::equal also fails when the lengths differ, so a truncated
    // checksum does not pass as a prefix.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), set[i].checksum.begin(), set[i].checksum.end()));
  }
  // The database started without this row, so finding it shows that the statements themselves ran
  // and not only the bookkeeping.
  EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM users WHERE display_name = 'Default Dev User'"), 1);

  // A second run applies nothing and repairs nothing.
  auto before = db.pool().exec("SELECT max(installed_on)::text FROM _schema_migrations").one().get<std::string>(0);
  zarvo_backend::migration_repair::repair_known_checksums(db.pool());
  zarvo_backend::migrations::run(db.pool());
  EXPECT_EQ(db.pool().exec("SELECT max(installed_on)::text FROM _schema_migrations").one().get<std::string>(0),
            before);
  // The capture began before the first repair, so this covers both calls: neither the empty
  // database nor the migrated one gets a checksum rewritten.
  EXPECT_TRUE(logs.matching("Repaired stored checksum").empty());
}

TEST(MigrationRunner, RefusesDatabasesThatDoNotFit) {
  FakeSet base;
  base.add(1, "one", "CREATE TABLE one (id INT)").add(2, "two", "CREATE TABLE two (id INT)");

  struct Case {
    std::string name;
    std::function<void(pg::Pool&)> tamper;  // run after the base set is applied
    // Returns a copy of the entries, but their texts stay in the FakeSet passed in, which has to
    // outlive the run.
    std::function<std::vector<Migration>(const FakeSet&)> next_set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"modified",
       [](pg::Pool& p) { p.exec("UPDATE _schema_migrations SET checksum = '\\x00' WHERE version = 2"); },
       [](const FakeSet& s) { return s.set; }, "migration 2 was previously applied but has been modified"},
      {"missing", [](pg::Pool&) {},
       [](const FakeSet& s) { return std::vector<Migration>{s.set[0]}; },
       "migration 2 was previously applied but is missing in the resolved migrations"},
      {"half applied", [](pg::Pool& p) { p.exec("UPDATE _schema_migrations SET success = false WHERE version = 1"); },
       [](const FakeSet& s) { return s.set; },
       "migration 1 is partially applied; fix and remove row from `_schema_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so one case's tampering cannot decide the outcome of the
    // next.
    TestDatabase db(false);
    zarvo_backend::migrations::run(db.pool(), base.set);
    c.tamper(db.pool());
    EXPECT_EQ(run_error(db.pool(), c.next_set(base)), c.error);
    // The lock was released on the way out: another run can take it at once.
    auto conn = pg::Connection::connect(db.url());
    // The key is derived from the database name. The attempt uses a connection of its own because
    // PostgreSQL lets a session take an advisory lock it already holds, so a session that still
    // had the lock would succeed as well.
    auto key = zarvo_backend::migrations::lock_key(db.name());
    EXPECT_TRUE(conn->exec("SELECT pg_try_advisory_lock($1)", {pg::int8(key)}).one().get<bool>(0));
  }
}

// Shows that versions are handled in ascending order, each one checked or applied in its turn.
// Version 1 matches, version 2 is new and gets applied, and version 3 stops the run because INT
// became BIGINT and its checksum changed. The work done for version 2 stays.
TEST(MigrationRunner, PendingMigrationBelowAModifiedOneIsAppliedBeforeTheRunStops) {
  TestDatabase db(false);
  FakeSet first;
  first.add(1, "one", "CREATE TABLE one (id INT)").add(3, "three", "CREATE TABLE three (id INT)");
  zarvo_backend::migrations::run(db.pool(), first.set);

  FakeSet second;
  second.add(1, "one", "CREATE TABLE one (id INT)")
      .add(2, "two", "CREATE TABLE two (id INT)")
      .add(3, "three", "CREATE TABLE three (id BIGINT)");
  EXPECT_EQ(run_error(db.pool(), second.set), "migration 3 was previously applied but has been modified");
  EXPECT_TRUE(table_exists(db.pool(), "two"));
  EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM _schema_migrations WHERE version = 2 AND success"), 1);
}

// The first two statements of version 2 would succeed alone; the third fails. Table `half` must
// then be gone, while `good` from version 1 stays, so each migration commits or rolls back
// separately.
TEST(MigrationRunner, FailingStatementRollsBackItsWholeMigration) {
  TestDatabase db(false);
  FakeSet set;
  set.add(1, "good", "CREATE TABLE good (id INT)")
      .add(2, "bad", "CREATE TABLE half (id INT); INSERT INTO half VALUES (1); SELECT no_such_function();")
      .add(3, "after", "CREATE TABLE after_bad (id INT)");
  std::string err = run_error(db.pool(), set.set);
  // Only the fixed beginning and the function name are compared, because the rest of the text is
  // worded by the database server.
  EXPECT_THAT(err, ::testing::StartsWith("while executing migration 2: error returned from database: "));
  EXPECT_THAT(err, ::testing::HasSubstr("no_such_function"));
  EXPECT_TRUE(table_exists(db.pool(), "good"));
  EXPECT_FALSE(table_exists(db.pool(), "half"));
  EXPECT_FALSE(table_exists(db.pool(), "after_bad"));
  // The one row is version 1. The failed migration leaves no row behind, not even one marked as
  // unsuccessful, so a later run does not find it partially applied.
  EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM _schema_migrations"), 1);
}

// Three of these four versions are on the repair's list; 20260515000001 is not, and serves as the
// counterexample throughout.
TEST(MigrationRepair, RewritesOnlyListedVersionsAndLogsEachRepair) {
  TestDatabase db(false);
  FakeSet set;
  set.add(20260513000006, "rag worker control", "SELECT 1")
      .add(20260513000007, "rag worker paused by default", "SELECT 2")
      .add(20260514000004, "rag staleness detection", "SELECT 3")
      .add(20260515000001, "smart ingest init", "SELECT 4");

  {
    LogCapture logs;
    // Fresh database: the bookkeeping table is missing; each repair is skipped at debug.
    zarvo_backend::migration_repair::repair_known_checksums(db.pool(), set.set);
    EXPECT_EQ(logs.matching("Checksum repair skipped for ").size(), 3u);
  }
  zarvo_backend::migrations::run(db.pool(), set.set);
  // Two bytes can never equal a 48-byte SHA-384 checksum, so both rows are certain to mismatch:
  // one listed version and one unlisted.
  db.pool().exec("UPDATE _schema_migrations SET checksum = '\\xdead' WHERE version IN (20260513000007, 20260515000001)");

  // A new capture, so that the lines of the first repair call are not counted here.
  LogCapture logs;
  zarvo_backend::migration_repair::repair_known_checksums(db.pool(), set.set);
  auto repaired = logs.matching("Repaired stored checksum for edited migration ");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_THAT(repaired[0], ::testing::EndsWith("Repaired stored checksum for edited migration 20260513000007\n"));
  // The listed version passes now; the unlisted one still fails the run.
  EXPECT_EQ(run_error(db.pool(), set.set), "migration 20260515000001 was previously applied but has been modified");
}

TEST(MigrationRunner, TwoRunnersRacingForOneDatabaseApplyEachMigrationOnce) {
  TestDatabase db(false);
  FakeSet set;
  // pg_sleep keeps the first runner inside the lock long enough for the second to wait.
  set.add(1, "slow", "SELECT pg_sleep(0.3); CREATE TABLE slow (id INT)").add(2, "next", "CREATE TABLE next (id INT)");
  // Each runner gets its own pool and with it its own database session. Advisory locks belong to
  // sessions, so a shared session would not make the second runner wait.
  auto pool_a = pg::Pool::connect(db.url());
  auto pool_b = pg::Pool::connect(db.url());
  std::string err_a, err_b;
  // Each thread writes only its own string, and the strings are read after both joins, so no
  // further locking is needed. If both runners applied version 1, the second CREATE TABLE would
  // fail and its error would show up here.
  std::thread a([&] { err_a = run_error(*pool_a, set.set); });
  std::thread b([&] { err_b = run_error(*pool_b, set.set); });
  a.join();
  b.join();
  EXPECT_EQ(err_a, "");
  EXPECT_EQ(err_b, "");
  EXPECT_EQ(count(db.pool(), "SELECT COUNT(*) FROM _schema_migrations"), 2);
}

TEST(MigrationRunner, ArcTablesHaveTheirKeysAndIndexes) {
  // Built without from_template=false, unlike the runner tests, so the arc tables are already
  // there and no run is needed.
  TestDatabase db;
  auto& p = db.pool();
  auto session = platform::Uuid::v4();
  // The user id is random and no such user is inserted, so this also shows that a session row can
  // exist without a matching user.
  p.exec("INSERT INTO arc_sessions (id, user_id, game_id, card_id) VALUES ($1, $2, 'g', 'c')",
         {pg::uuid(session), pg::uuid(platform::Uuid::v4())});
  p.exec("INSERT INTO arc_events (session_id, seq, kind, payload) VALUES ($1, 1, 'step', '{}')", {pg::uuid(session)});
  // Repeats sequence number 1 within the same session, which the key on the pair must refuse.
  EXPECT_THROW(p.exec("INSERT INTO arc_events (session_id, seq, kind, payload) VALUES ($1, 1, 'step', '{}')",
                      {pg::uuid(session)}),
               pg::Error);
  // Deleting the session has to take its event with it. It was the only session that received
  // events, so the whole table must be empty afterwards.
  p.exec("DELETE FROM arc_sessions WHERE id = $1", {pg::uuid(session)});
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM arc_events"), 0);
  EXPECT_EQ(count(p, "SELECT COUNT(*) FROM pg_indexes WHERE indexname IN "
                     "('arc_sessions_user_created_idx', 'arc_events_session_seq_idx')"),
            2);
  // LIMIT 0 returns no rows, but the server still has to resolve the three column names, so a
  // missing column would throw.
  auto row = p.exec("SELECT status, levels_completed, total_steps FROM arc_sessions LIMIT 0");
  EXPECT_EQ(row.size(), 0);
}

}  // namespace
