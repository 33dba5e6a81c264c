// Admission latency of the process gate: from the moment a holder drops its permit to the
// moment the next waiter in line is admitted, with 1, 16 and 64 waiters in the queue,
// beside the same hand-off over a bare mutex and condition variable between threads.
// The gate's figure holds the outcome write, the wake-up, the queue look and the
// admission's UPDATE on a private PostgreSQL started for the run.
//   zarvo_bench process_gate [--benchmark_*]
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/postgres_manager.hpp"
#include "services/processes/process_gate.hpp"
#include "startup.hpp"

namespace fs = std::filesystem;
namespace gate = zarvo_backend::services::process_gate;
using Clock = std::chrono::steady_clock;

namespace process_gate_bench {

// Two migrated databases on a private server, for the whole run: one as the system runs
// it, one whose commits do not wait for the disk (the gate's own cost without fsync).
struct BenchDatabase {
  fs::path dir;
  std::unique_ptr<platform::PostgresManager> manager;
  std::string url, url_no_fsync_wait;

  BenchDatabase() {
    char tmpl[] = "/tmp/zarvo-bench-gate-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
    manager =
        std::make_unique<platform::PostgresManager>(zarvo_desktop::postgres_settings(dir, 0, "bench_pw"));
    manager->setup();
    manager->start();
    for (const char* name : {"bench", "bench_async"}) {
      manager->create_database(name);
      auto pool = platform::pg::Pool::connect(manager->url(name));
      zarvo_desktop::migrate(*pool);
      pool->close();
    }
    platform::pg::Connection::connect(manager->url("postgres"))
        ->exec("ALTER DATABASE bench_async SET synchronous_commit = off");
    url = manager->url("bench");
    url_no_fsync_wait = manager->url("bench_async");
  }
  ~BenchDatabase() {
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchDatabase& database() {
  static BenchDatabase db;
  return db;
}

// The moment of the last release and of the admission that followed it.
struct Relay {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  Clock::time_point released, admitted;
  std::uint64_t admissions = 0;
  std::uint64_t go = 0;  // releases the main thread asked for
  bool stop = false;

  // By the thread just admitted: records the moment and waits until the main thread asks
  // for the next release; false when the run ends instead.
  bool admitted_now() {
    std::unique_lock lock(mutex);
    admitted = Clock::now();
    ++admissions;
    changed.notify_all();
    const std::uint64_t seen = go;
    changed.wait(lock, [&] { return stop || go != seen; });
    return !stop;
  }
  void releasing_now() {
    std::lock_guard lock(mutex);
    released = Clock::now();
  }
};

// Once the first holder is admitted and `ready` returned: one release per iteration, timed
// from the release to the admission that follows it; then tells the threads to end.
template <class Ready>
void measure(benchmark::State& state, Relay& relay, Ready ready) {
  {
    std::unique_lock lock(relay.mutex);
    relay.changed.wait(lock, [&] { return relay.admissions == 1; });
  }
  ready();
  std::uint64_t done = 1;
  for (auto _ : state) {
    std::unique_lock lock(relay.mutex);
    ++relay.go;
    relay.changed.notify_all();
    relay.changed.wait(lock, [&] { return relay.admissions > done; });
    done = relay.admissions;
    state.SetIterationTime(std::chrono::duration<double>(relay.admitted - relay.released).count());
  }
  std::lock_guard lock(relay.mutex);
  relay.stop = true;
  relay.changed.notify_all();
}

// Arguments: the waiters in line, and whether commits wait for the disk.
void BM_GateAdmissionAfterRelease(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  auto& db = database();
  platform::pg::Pool::Options options;
  options.max_connections = static_cast<std::size_t>(waiters) + 4;
  auto pool = platform::pg::Pool::connect(state.range(1) ? db.url : db.url_no_fsync_wait, options);
  pool->exec("DELETE FROM processes");
  pool->exec("UPDATE process_gate_settings SET concurrency_limit = 1, priority_enabled = TRUE");
  gate::GateOptions gate_options;
  gate_options.unloading.post = [](const std::string&, const std::string&, std::chrono::milliseconds,
                                   std::stop_token) {};
  auto g = gate::ProcessGate::load(pool, gate_options);
  const auto user = platform::Uuid::v4();

  Relay relay;
  std::vector<std::thread> threads;
  // One thread more than the waiters: one of them always holds the permit.
  for (int i = 0; i <= waiters; ++i) {
    threads.emplace_back([&] {
      auto id = g->enqueue(*pool, user, gate::ProcessKind::WorkflowRun, std::nullopt, "bench", std::nullopt,
                           std::nullopt);
      for (;;) {
        std::optional<gate::ProcessPermit> permit;
        try {
          permit.emplace(g->acquire(*pool, id));
        } catch (const std::exception&) {
          return;  // stopped at the end of the run
        }
        if (!relay.admitted_now()) return;
        // The next row first, so that the queue keeps its length at the release.
        id = g->enqueue(*pool, user, gate::ProcessKind::WorkflowRun, std::nullopt, "bench", std::nullopt,
                        std::nullopt);
        relay.releasing_now();
        permit.reset();
      }
    });
  }
  measure(state, relay, [&] {
    while (static_cast<int>(g->waiting()) < waiters)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Waiters still in line leave when their rows leave the queue.
  pool->exec("UPDATE processes SET status = 'failed' WHERE status = 'queued'");
  g->wake_all();
  for (auto& t : threads) t.join();
}

// The same relay over one mutex and condition variable: the releaser frees the token and
// wakes everyone; the first waiter to see it takes it.
void BM_BareHandOffAfterRelease(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  std::mutex token_mutex;  // guards free_tokens and stop
  std::condition_variable token_freed;
  int free_tokens = 1;
  bool stop = false;
  Relay relay;
  std::vector<std::thread> threads;
  for (int i = 0; i <= waiters; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        {
          std::unique_lock lock(token_mutex);
          token_freed.wait(lock, [&] { return stop || free_tokens > 0; });
          if (stop) return;
          --free_tokens;
        }
        if (!relay.admitted_now()) return;
        relay.releasing_now();
        {
          std::lock_guard lock(token_mutex);
          ++free_tokens;
        }
        token_freed.notify_all();
      }
    });
  }
  measure(state, relay, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others reach their wait
  });
  {
    std::lock_guard lock(token_mutex);
    stop = true;
  }
  token_freed.notify_all();
  for (auto& t : threads) t.join();
}

// The floor under the gate's figure: one committed single-row UPDATE on the same server
// (the admission holds one, the outcome write another).
void BM_OneRowUpdate(benchmark::State& state) {
  auto pool = platform::pg::Pool::connect(state.range(0) ? database().url : database().url_no_fsync_wait);
  auto id =
      pool->exec(
              "INSERT INTO processes (user_id, kind, label) VALUES (gen_random_uuid(), 'transform', 'b') "
              "RETURNING process_id")
          .one()
          .get<platform::Uuid>(0);
  for (auto _ : state)
    pool->exec("UPDATE processes SET started_at = now() WHERE process_id = $1", {platform::pg::uuid(id)});
}

BENCHMARK(BM_OneRowUpdate)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateAdmissionAfterRelease)
    ->ArgNames({"waiters", "durable"})
    ->ArgsProduct({{1, 16, 64}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHandOffAfterRelease)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace process_gate_bench

BENCHMARK_MAIN();
