#include "support/pg_harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/postgres_manager.hpp"
#include "startup.hpp"

namespace fs = std::filesystem;

namespace zarvo_test {

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stops whatever server a postmaster.pid in data names and waits for it to go.
void stop_pid_in(const fs::path& data) {
  std::ifstream in(data / "postmaster.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  if (kill(pid, SIGINT) != 0) return;
  for (int i = 0; i < 3000 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A server owned by this process when no run-wide one exists.
struct OwnServer {
  fs::path dir;
  std::unique_ptr<platform::PostgresManager> manager;
  ~OwnServer() {
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<platform::PostgresManager> bring_up(const fs::path& dir) {
  auto manager = std::make_unique<platform::PostgresManager>(
      zarvo_desktop::postgres_settings(dir, /*port=*/0, kTestPassword));
  manager->setup();
  manager->start();
  if (manager->database_exists(kTemplateDatabase)) {
    auto conn = platform::pg::Connection::connect(manager->url("postgres"));
    conn->exec(std::string("DROP DATABASE ") + kTemplateDatabase);
  }
  manager->create_database(kTemplateDatabase);
  {
    auto pool = platform::pg::Pool::connect(manager->url(kTemplateDatabase));
    zarvo_desktop::migrate(*pool);
    pool->close();
  }
  return manager;
}

std::atomic<int> counter{0};

}  // namespace

std::string start_run_server(const fs::path& dir) {
  if (fs::exists(dir / "data")) stop_pid_in(dir / "data");
  fs::remove_all(dir / "data");
  fs::remove(dir / "url");
  fs::create_directories(dir);
  auto manager = bring_up(dir);
  std::string url = manager->url("postgres");
  std::ofstream(dir / "url") << url;
  manager->detach();
  return url;
}

void stop_run_server(const fs::path& dir) { stop_pid_in(dir / "data"); }

namespace {
fs::path& run_dir() {
  static fs::path dir;  // set once by admin_url()
  return dir;
}
}  // namespace

const std::string& admin_url() {
  static std::once_flag once;
  static std::string url;
  static std::unique_ptr<OwnServer> own;
  std::call_once(once, [] {
    if (const char* dir = std::getenv("ZARVO_TEST_PG_DIR"); dir && fs::exists(fs::path(dir) / "url")) {
      url = read_file(fs::path(dir) / "url");
      run_dir() = dir;
      return;
    }
    own = std::make_unique<OwnServer>();
    char tmpl[] = "/tmp/zarvo-test-pg-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    own->dir = tmpl;
    run_dir() = own->dir;
    own->manager = bring_up(own->dir);
    url = own->manager->url("postgres");
    // Stopped when the program ends.
    static struct Stopper {
      ~Stopper() { own.reset(); }
    } stopper;
  });
  return url;
}

fs::path pg_bin_dir() {
  admin_url();
  std::error_code ec;
  for (const auto& release : fs::directory_iterator(run_dir() / "pg", ec))
    if (fs::exists(release.path() / "bin" / "pg_dump")) return fs::absolute(release.path() / "bin");
  throw std::runtime_error("no PostgreSQL programs under " + (run_dir() / "pg").string());
}

std::string database_url(const std::string& name) {
  const std::string& admin = admin_url();
  return admin.substr(0, admin.rfind('/') + 1) + name;
}

TestDatabase::TestDatabase(bool from_template) {
  name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  auto admin = platform::pg::Connection::connect(admin_url());
  admin->exec("CREATE DATABASE " + platform::pg::quote_ident(name_) + " TEMPLATE " +
              (from_template ? kTemplateDatabase : "template0"));
  url_ = database_url(name_);
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->close();
  pool_.reset();
  try {
    auto admin = platform::pg::Connection::connect(admin_url());
    admin->exec("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name_) + " WITH (FORCE)");
  } catch (...) {
  }
}

platform::pg::Pool& TestDatabase::pool() { return *shared_pool(); }

std::shared_ptr<platform::pg::Pool> TestDatabase::shared_pool() {
  if (!pool_) pool_ = platform::pg::Pool::connect(url_);
  return pool_;
}

std::unique_ptr<TestDatabase> DatabaseSuite::db_;

void DatabaseSuite::SetUpTestSuite() { db_ = std::make_unique<TestDatabase>(); }
void DatabaseSuite::TearDownTestSuite() { db_.reset(); }
platform::pg::Pool& DatabaseSuite::pool() { return db_->pool(); }
std::shared_ptr<platform::pg::Pool> DatabaseSuite::shared_pool() { return db_->shared_pool(); }
const std::string& DatabaseSuite::url() { return db_->url(); }

void wait_for_lock_waits(const std::string& url, std::int64_t sessions) {
  auto watcher = platform::pg::Connection::connect(url);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (watcher
             ->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'")
             .one()
             .get<std::int64_t>(0) < sessions) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no session came to wait for a lock within a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zarvo_test
