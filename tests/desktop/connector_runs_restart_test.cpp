// A connector run whose process is killed with SIGKILL half-way stays 'running' in the database;
// the next start of the program closes it as 'failed' with "interrupted".
#include <gtest/gtest.h>

#include <string>

#include "desktop/program_database.hpp"
#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;

using zarvo_test::program_database;

TEST(ConnectorRunsAfterRestart, ARunLeftByAKilledProcessReadsFailed) {
  // The folder outlives both processes, so the second start opens the home and the database the
  // first one left.
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  const auto env = zarvo_test::headless_env(dir.path);
  const fs::path home = dir.path / "home";
  std::string run_id;
  {
    zarvo_test::DesktopProcess desktop(env);
    ASSERT_TRUE(desktop.wait_for_health(std::chrono::minutes(3))) << desktop.output();
    auto db = program_database(home);
    // The row is written straight by SQL, so no connector is at work that could finish it. The
    // owner is taken from the users the program already has.
    run_id = db->exec(
                   "INSERT INTO connector_runs (connector_id, connector_kind, user_id, status) "
                   "SELECT gen_random_uuid(), 'api', user_id, 'running' FROM users LIMIT 1 RETURNING run_id")
                 .one()
                 .get<std::string>(0);
    // The test's own connection is closed before the kill, so the program's processes are the only
    // ones cut off.
    db.reset();
    desktop.kill9();
  }
  zarvo_test::DesktopProcess again(env);
  ASSERT_TRUE(again.wait_for_health(std::chrono::minutes(3))) << again.output();
  auto db = program_database(home);
  // Read once, without polling, as soon as the health check passes: the old run has to be closed
  // by then.
  const auto row = db->exec(
                         "SELECT status, error_message, finished_at IS NOT NULL FROM connector_runs "
                         "WHERE run_id = $1::uuid",
                         {pg::text(run_id)})
                       .one();
  EXPECT_EQ(row.get<std::string>(0), "failed");
  EXPECT_EQ(row.get<std::string>(1), "interrupted");
  EXPECT_TRUE(row.get<bool>(2));
  db.reset();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(std::chrono::minutes(1)), 0) << again.output();
}

}  // namespace
