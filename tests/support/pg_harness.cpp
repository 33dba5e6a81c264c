#include "support/pg_harness.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/postgres_manager.hpp"
#include "startup.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace zarvo_test {

namespace {

// Stops whatever server a postmaster.pid in data names and waits for it to go.
void stop_pid_in(const fs::path& data) {
  std::ifstream in(data / "postmaster.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  if (kill(pid, SIGINT) != 0) return;
  for (int i = 0; i < 3000 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  {
    // The run's databases are thrown away with it, so nothing is synced to disk: each
    // suite's DROP DATABASE forces a checkpoint, which would otherwise wait for the disk
    // on every suite of every program at once.
    auto conn = platform::pg::Connection::connect(manager->url("postgres"));
    conn->exec("ALTER SYSTEM SET fsync = off");
    conn->exec("ALTER SYSTEM SET synchronous_commit = off");
    conn->exec("ALTER SYSTEM SET full_page_writes = off");
    conn->exec("SELECT pg_reload_conf()");
    if (manager->database_exists(kTemplateDatabase))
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

namespace {

void remove_run_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) {
    const fs::path target = fs::read_symlink(dir, ec);
    if (!ec) fs::remove_all(target, ec);
    fs::remove(dir, ec);
  }
}

// The run's server lives in memory when there is room: every test copies the template's
// thousand files into a database of its own and drops it after, and on a disk each of those
// files is a journalled create and unlink. `dir` is then a link to the folder under /dev/shm.
void make_run_folder(const fs::path& dir) {
  remove_run_folder(dir);
  std::error_code ec;
  if (memory_folder_has_room() && !fs::exists(dir, ec)) {
    char tmpl[] = "/dev/shm/zarvo-test-pg-XXXXXX";
    if (mkdtemp(tmpl)) {
      fs::create_directories(dir.parent_path());
      fs::create_directory_symlink(tmpl, dir, ec);
      if (!ec) return;
      fs::remove_all(tmpl, ec);
    }
  }
  fs::create_directories(dir);
}

}  // namespace

std::string start_run_server(const fs::path& dir) {
  if (fs::exists(dir / "data")) stop_pid_in(dir / "data");
  fs::remove_all(dir / "data");
  fs::remove(dir / "url");
  make_run_folder(dir);
  auto manager = bring_up(dir);
  std::string url = manager->url("postgres");
  std::ofstream(dir / "url") << url;
  manager->detach();
  return url;
}

void stop_run_server(const fs::path& dir) {
  stop_pid_in(dir / "data");
  remove_run_folder(dir);
}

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

namespace {

std::string fresh_name() {
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

void create_database(platform::pg::Connection& admin, const std::string& name, bool from_template) {
  // Copied file by file: the template's thousand relations logged page by page cost
  // several times as much.
  admin.exec("CREATE DATABASE " + platform::pg::quote_ident(name) + " TEMPLATE " +
             (from_template ? kTemplateDatabase : "template0") + " STRATEGY FILE_COPY");
}

// Makes and drops the test databases beside the tests: the next migrated copy is made
// while a test runs, and a dropped one (a DROP DATABASE waits for a checkpoint) goes
// after its test has ended. Never destroyed: a forked child must not join its thread;
// the process drains it at exit.
class Churn {
 public:
  static Churn& get() {
    static Churn* churn = [] {
      auto* c = new Churn();
      std::atexit([] { get().drain(); });
      return c;
    }();
    return *churn;
  }

  // The name of a fresh database cloned from the template.
  std::string take() {
    std::unique_lock lock(mutex_);
    if (!spare_wanted_) {
      spare_wanted_ = true;
      wake_.notify_all();
    }
    done_.wait(lock, [&] { return spare_ready_ || spare_failed_; });
    if (spare_failed_) {
      spare_failed_ = false;
      spare_wanted_ = false;
      lock.unlock();
      // Made here, so the failure reaches the test that asked.
      auto admin = platform::pg::Connection::connect(admin_url());
      const std::string name = fresh_name();
      create_database(*admin, name, true);
      return name;
    }
    std::string name = std::move(spare_);
    spare_ready_ = false;
    spare_wanted_ = true;  // the next one is made while this one is in use
    wake_.notify_all();
    return name;
  }

  void drop_later(std::string name) {
    std::lock_guard lock(mutex_);
    drops_.push_back(std::move(name));
    wake_.notify_all();
  }

 private:
  Churn() : owner_(getpid()) {
    admin_url();
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !drops_.empty() || (spare_wanted_ && !spare_ready_); });
      if (!drops_.empty()) {
        std::string name = std::move(drops_.front());
        drops_.pop_front();
        lock.unlock();
        drop(name);
        lock.lock();
        continue;
      }
      if (stopping_) break;
      lock.unlock();
      std::string name = fresh_name();
      bool made = false;
      try {
        create_database(admin(), name, true);
        made = true;
      } catch (...) {
        admin_.reset();
      }
      lock.lock();
      if (made) {
        spare_ = std::move(name);
        spare_ready_ = true;
      } else {
        spare_failed_ = true;
      }
      spare_wanted_ = false;
      done_.notify_all();
    }
    if (spare_ready_) {
      spare_ready_ = false;
      lock.unlock();
      drop(spare_);
      lock.lock();
    }
    drained_ = true;
    done_.notify_all();
  }

  void drop(const std::string& name) {
    try {
      admin().exec("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name) + " WITH (FORCE)");
    } catch (...) {
      admin_.reset();
    }
  }

  platform::pg::Connection& admin() {
    if (!admin_) admin_ = platform::pg::Connection::connect(admin_url());
    return *admin_;
  }

  void drain() {
    if (getpid() != owner_) return;
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    done_.wait_for(lock, std::chrono::minutes(2), [&] { return drained_; });
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> drops_;
  std::string spare_;
  bool spare_wanted_ = false;
  bool spare_ready_ = false;
  bool spare_failed_ = false;
  bool stopping_ = false;
  bool drained_ = false;
  std::unique_ptr<platform::pg::Connection> admin_;  // used by the thread only
};

}  // namespace

TestDatabase::TestDatabase(bool from_template) {
  if (from_template) {
    name_ = Churn::get().take();
  } else {
    name_ = fresh_name();
    auto admin = platform::pg::Connection::connect(admin_url());
    create_database(*admin, name_, false);
  }
  url_ = database_url(name_);
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->close();
  pool_.reset();
  Churn::get().drop_later(name_);
}

platform::pg::Pool& TestDatabase::pool() {
  return *shared_pool();
}

std::shared_ptr<platform::pg::Pool> TestDatabase::shared_pool() {
  if (!pool_) pool_ = platform::pg::Pool::connect(url_);
  return pool_;
}

std::unique_ptr<TestDatabase> DatabaseSuite::db_;

void DatabaseSuite::SetUpTestSuite() {
  db_ = std::make_unique<TestDatabase>();
}
void DatabaseSuite::TearDownTestSuite() {
  db_.reset();
}
platform::pg::Pool& DatabaseSuite::pool() {
  return db_->pool();
}
std::shared_ptr<platform::pg::Pool> DatabaseSuite::shared_pool() {
  return db_->shared_pool();
}
const std::string& DatabaseSuite::url() {
  return db_->url();
}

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
