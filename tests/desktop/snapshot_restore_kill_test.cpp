// Restores through the built program, each ended by SIGKILL at a random moment within the
// restore's duration: every next start serves either the state before the restore or the
// snapshot's state, whole, and leaves no restore database and no pg_restore behind.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "desktop/program_database.hpp"
#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using namespace std::chrono_literals;

// Row counts and a checksum over the rows a restore replaces (ids and data: both are the
// same in every state the test makes).
std::string fingerprint(pg::Pool& db) {
  return db
      .exec(
          "SELECT count(*) || ':' || coalesce(md5(string_agg(row_id::text || data::text, ',' ORDER BY "
          "row_id)), '') FROM custom_entity_rows")
      .one()
      .get<std::string>(0);
}

// The state after the take: some rows changed, some added (ids derived from their number).
void change_after_take(pg::Pool& db, const std::string& type) {
  db.exec(
      "UPDATE custom_entity_rows SET data = jsonb_build_object('i', -1) WHERE entity_type_id = $1::uuid AND "
      "(data->>'i')::int BETWEEN 1 AND 200",
      {pg::text(type)});
  db.exec(
      "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data) SELECT md5('later' || "
      "n)::uuid, "
      "$1::uuid, t.user_id, jsonb_build_object('later', n) FROM generate_series(1, 500) n, "
      "custom_entity_types t "
      "WHERE t.entity_type_id = $1::uuid",
      {pg::text(type)});
}

// pg_restore processes of this program's installation (under its home).
int pg_restores_of(const fs::path& home) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = zarvo_test::read_file(entry.path() / "cmdline");
    if (cmdline.find("pg_restore") != std::string::npos && cmdline.find(home.string()) != std::string::npos)
      ++found;
  }
  return found;
}

std::int64_t leftover_databases(pg::Pool& db) {
  return db
      .exec(
          "SELECT count(*) FROM pg_database WHERE datname LIKE 'zarvo\\_restore\\_%' OR datname LIKE "
          "'zarvo\\_replaced\\_%'")
      .one()
      .get<std::int64_t>(0);
}

// Two points of a restore, as its program's server shows them: the archive was checked (its
// reference database was there and is gone: the migration of the restored database and the
// swap of the names follow), and the names were swapped (the live name is another database's:
// the drop of the replaced database follows).
struct RestorePoints {
  std::optional<std::chrono::steady_clock::time_point> checked, swapped;
};
enum class Until { Checked, Swapped };

// Watches a restore that is under way until `until` was seen, or for `limit`.
RestorePoints watch_restore(const fs::path& home, Until until, std::chrono::milliseconds limit) {
  auto server = zarvo_test::program_database(home, "postgres");
  const auto number = [&](const char* sql) { return server->exec(sql).one().get<std::int64_t>(0); };
  const auto live_oid = [&] {
    return number("SELECT COALESCE(max(oid::int8), 0) FROM pg_database WHERE datname = 'zarvo'");
  };
  const std::int64_t live = live_oid();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RestorePoints seen;
  bool reference = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (!seen.checked) {
      const bool there =
          number("SELECT count(*) FROM pg_database WHERE datname LIKE 'zarvo\\_restore\\_%\\_ref'") > 0;
      if (reference && !there) seen.checked = now;
      reference = reference || there;
    }
    if (seen.checked && until == Until::Checked) break;
    if (const auto oid = live_oid(); oid != 0 && oid != live) {
      seen.swapped = now;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen;
}

TEST(SnapshotRestoreKill, EveryStartAfterAKilledRestoreServesOneWholeState) {
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  const auto env = zarvo_test::headless_env(dir.path);
  const fs::path home = dir.path / "home";
  auto desktop = std::make_unique<zarvo_test::DesktopProcess>(env);
  ASSERT_TRUE(desktop->wait_for_health(3min)) << desktop->output();
  ASSERT_EQ(zarvo_test::http_request("GET", desktop->url("/api/me")).status, 200);

  auto db = zarvo_test::program_database(home);
  const auto type =
      db->exec(
            "INSERT INTO custom_entity_types (user_id, name, field_definitions) SELECT user_id, "
            "'Kill test', '[]' FROM users LIMIT 1 RETURNING entity_type_id::text")
          .one()
          .get<std::string>(0);
  db->exec(
      "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data) SELECT md5('row' || n)::uuid, "
      "$1::uuid, t.user_id, jsonb_build_object('i', n, 'pad', repeat('x', 200)) FROM generate_series(1, "
      "20000) n, "
      "custom_entity_types t WHERE t.entity_type_id = $1::uuid",
      {pg::text(type)});
  auto taken = zarvo_test::http_request("POST", desktop->url("/api/snapshots"));
  ASSERT_EQ(taken.status, 201) << taken.body;
  const auto snapshot = boost::json::parse(taken.body).as_object();
  ASSERT_EQ(snapshot.at("status"), "completed") << taken.body;
  const std::string id(snapshot.at("snapshot_id").as_string());
  const std::string user(snapshot.at("user_id").as_string());
  const std::string file(snapshot.at("file_name").as_string());
  const std::string snapshot_state = fingerprint(*db);
  change_after_take(*db, type);
  const std::string state_before = fingerprint(*db);
  ASSERT_NE(snapshot_state, state_before);

  // The restored database lacks the archive's own row, and holds the snapshot's rows: put back
  // the row and the state before, so that each round restores from that state.
  const auto prepare = [&](pg::Pool& live) {
    live.exec(
        "INSERT INTO snapshots (snapshot_id, user_id, file_name, status) VALUES ($1::uuid, $2::uuid, $3, "
        "'completed') ON CONFLICT (snapshot_id) DO NOTHING",
        {pg::text(id), pg::text(user), pg::text(file)});
    if (fingerprint(live) == snapshot_state) change_after_take(live, type);
    ASSERT_EQ(fingerprint(live), state_before);
  };

  // One whole restore, to learn how long one takes, and how long its parts after the check and
  // after the swap.
  prepare(*db);
  const auto started = std::chrono::steady_clock::now();
  auto whole_request = std::async(std::launch::async, [&] {
    return zarvo_test::http_request("POST", desktop->url("/api/snapshots/" + id + "/restore"));
  });
  const auto points = watch_restore(home, Until::Swapped, std::chrono::minutes(3));
  auto whole = whole_request.get();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(whole.status, 204) << whole.body;
  ASSERT_TRUE(points.checked && points.swapped) << "the restore's check or swap was not seen";
  EXPECT_EQ(fingerprint(*db), snapshot_state);

  // Half the rounds anywhere within the restore; the other half by turns between its check and
  // its swap (the migrations of the restored database, the drain, the swap) and after the swap
  // (the drop of the replaced database).
  std::mt19937 random(20261219);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const std::int64_t whole_ms = ms(ended - started), before_swap_ms = ms(*points.swapped - *points.checked),
                     after_swap_ms = ms(ended - *points.swapped);
  std::uniform_int_distribution<std::int64_t> anywhere(0, whole_ms);
  std::uniform_int_distribution<std::int64_t> before_swap(0, before_swap_ms);
  std::uniform_int_distribution<std::int64_t> after_swap(0, after_swap_ms);
  int restored = 0, kept = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    prepare(*db);
    db.reset();
    const std::string url = desktop->url("/api/snapshots/" + id + "/restore");
    auto request = std::async(std::launch::async, [url] {
      try {
        return zarvo_test::http_request("POST", url).status;
      } catch (const std::exception&) {
        return 0L;  // the program died under the request
      }
    });
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(anywhere(random)));
    } else {
      const bool swap = round % 4 == 3;
      const auto seen = watch_restore(home, swap ? Until::Swapped : Until::Checked, std::chrono::minutes(3));
      ASSERT_TRUE(swap ? seen.swapped.has_value() : seen.checked.has_value())
          << "the restore never got there";
      std::this_thread::sleep_for(std::chrono::milliseconds(swap ? after_swap(random) : before_swap(random)));
    }
    desktop->kill9();
    request.wait();
    desktop.reset();

    desktop = std::make_unique<zarvo_test::DesktopProcess>(env);
    ASSERT_TRUE(desktop->wait_for_health(3min)) << desktop->output();
    db = zarvo_test::program_database(home);
    const auto state = fingerprint(*db);
    EXPECT_TRUE(state == state_before || state == snapshot_state) << state;
    (state == snapshot_state ? restored : kept)++;
    EXPECT_EQ(leftover_databases(*db), 0);
    EXPECT_EQ(pg_restores_of(home), 0);
  }
  std::printf(
      "[ kill ] restore of %lld ms (check to swap %lld ms, swap to end %lld ms): %d rounds ended in the "
      "snapshot's state, %d in the state before\n",
      static_cast<long long>(whole_ms), static_cast<long long>(before_swap_ms),
      static_cast<long long>(after_swap_ms), restored, kept);
  db.reset();
  desktop->signal(SIGTERM);
  EXPECT_EQ(desktop->wait_exit(1min), 0) << desktop->output();
}

}  // namespace
