// Restores through the built program, each ended by SIGKILL at a random moment within the
// restore's duration: every next start serves either the state before the restore or the
// snapshot's state, whole, and leaves no restore database and no pg_restore behind.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using namespace std::chrono_literals;

std::shared_ptr<pg::Pool> snapshot_program_database(const fs::path& home, const std::string& name = "zarvo") {
  std::ifstream pid_file(home / "data" / "postmaster.pid");
  std::string line, port;
  for (int i = 0; i < 4 && std::getline(pid_file, line); ++i) port = line;
  std::ifstream password_file(home / "pgpass");
  std::string password;
  std::getline(password_file, password);
  return pg::Pool::connect("postgresql://postgres:" + pg::url_encode(password) + "@127.0.0.1:" + port + "/" +
                           name);
}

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

TEST(SnapshotRestoreKill, EveryStartAfterAKilledRestoreServesOneWholeState) {
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  const auto env = zarvo_test::headless_env(dir.path);
  const fs::path home = dir.path / "home";
  auto desktop = std::make_unique<zarvo_test::DesktopProcess>(env);
  ASSERT_TRUE(desktop->wait_for_health(3min)) << desktop->output();
  ASSERT_EQ(zarvo_test::http_request("GET", desktop->url("/api/me")).status, 200);

  auto db = snapshot_program_database(home);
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

  // One whole restore, to learn how long one takes.
  prepare(*db);
  const auto started = std::chrono::steady_clock::now();
  auto whole = zarvo_test::http_request("POST", desktop->url("/api/snapshots/" + id + "/restore"));
  const auto duration = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.status, 204) << whole.body;
  EXPECT_EQ(fingerprint(*db), snapshot_state);

  // Half the rounds anywhere within the restore, half within its last quarter, where the
  // migrations, the swap and the drop of the replaced database run.
  std::mt19937 random(20261219);
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  std::uniform_int_distribution<std::int64_t> anywhere(0, whole_ms);
  std::uniform_int_distribution<std::int64_t> late(whole_ms * 3 / 4, whole_ms);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? anywhere(random) : late(random)));
    desktop->kill9();
    request.wait();
    desktop.reset();

    desktop = std::make_unique<zarvo_test::DesktopProcess>(env);
    ASSERT_TRUE(desktop->wait_for_health(3min)) << desktop->output();
    db = snapshot_program_database(home);
    const auto state = fingerprint(*db);
    EXPECT_TRUE(state == state_before || state == snapshot_state) << state;
    (state == snapshot_state ? restored : kept)++;
    EXPECT_EQ(leftover_databases(*db), 0);
    EXPECT_EQ(pg_restores_of(home), 0);
  }
  std::printf(
      "[ kill ] restore of %lld ms: %d rounds ended in the snapshot's state, %d in the state before\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
      restored, kept);
  db.reset();
  desktop->signal(SIGTERM);
  EXPECT_EQ(desktop->wait_exit(1min), 0) << desktop->output();
}

}  // namespace
