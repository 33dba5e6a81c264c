#pragma once
// The private PostgreSQL server of a test run, and fresh databases for test suites,
// cloned from a template that the migrations built once.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/pg.hpp"

namespace zarvo_test {

inline constexpr const char* kTemplateDatabase = "zarvo_template";
inline constexpr const char* kTestPassword = "zarvo_test_pw";

// Starts a server in `dir` (removing what an earlier run left there), builds the
// migrated template database and leaves the server running. Returns its admin URL.
std::string start_run_server(const std::filesystem::path& dir);
// Stops the server that start_run_server left in `dir`.
void stop_run_server(const std::filesystem::path& dir);

// The admin URL (database "postgres") of this run's server: the one that
// ZARVO_TEST_PG_DIR names, or else one started for this process and stopped at exit.
const std::string& admin_url();
// The folder of the run server's private PostgreSQL programs (pg_dump, pg_restore).
std::filesystem::path pg_bin_dir();
// The URL of another database on the same server.
std::string database_url(const std::string& name);
// Waits until `sessions` sessions of the database at `url` wait for a lock, as a statement
// that a transaction of the test holds back does; throws after a minute.
void wait_for_lock_waits(const std::string& url, std::int64_t sessions = 1);

// A database of its own, dropped on destruction. `from_template` false gives an
// empty database (no migrations applied).
class TestDatabase {
 public:
  explicit TestDatabase(bool from_template = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // A pool on the database (opened on first use).
  platform::pg::Pool& pool();
  std::shared_ptr<platform::pg::Pool> shared_pool();

 private:
  std::string name_;
  std::string url_;
  std::shared_ptr<platform::pg::Pool> pool_;
};

// Base fixture for suites that need the database: one fresh migrated database per
// suite, shared by the suite's tests.
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static platform::pg::Pool& pool();
  static std::shared_ptr<platform::pg::Pool> shared_pool();
  static const std::string& url();

 private:
  static std::unique_ptr<TestDatabase> db_;
};

}  // namespace zarvo_test
