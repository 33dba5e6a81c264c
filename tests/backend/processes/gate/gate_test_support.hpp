#pragma once
// A fresh gate on the suite's database for every test, rows to play with, and waiters on
// threads of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/processes/process_gate.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_gate_test {

namespace pg = platform::pg;
namespace gate = zarvo_backend::services::process_gate;
using platform::Uuid;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The unloading requests a gate would send, recorded instead of sent.
struct SentUnloads {
  std::mutex mutex;  // guards urls and bodies
  std::vector<std::string> urls;
  std::vector<std::string> bodies;

  gate::Unloading unloading(std::optional<gate::EmbeddingSettings> embedding = std::nullopt) {
    gate::Unloading u;
    u.llm_endpoint = [](pg::Pool&) { return std::optional<std::string>(); };
    u.embedding_settings = [embedding](pg::Pool&) {
      if (!embedding) throw std::runtime_error("no embedding settings");
      return *embedding;
    };
    u.post = [this](const std::string& url, const std::string& body, std::chrono::milliseconds,
                    std::stop_token) {
      std::lock_guard lock(mutex);
      urls.push_back(url);
      bodies.push_back(body);
    };
    return u;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return urls.size();
  }
};

class GateSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("DELETE FROM processes");
    pool().exec(
        "UPDATE process_gate_settings SET concurrency_limit = 1, priority_enabled = TRUE, "
        "history_ttl_minutes = 30, default_row_concurrency = '{\"kind\":\"sequential\"}'");
  }

  // A gate whose waiters only ever wake when woken: a lost wake-up hangs.
  std::shared_ptr<gate::ProcessGate> load(std::optional<gate::Unloading> unloading = std::nullopt,
                                          std::chrono::milliseconds tick = std::chrono::hours(1)) {
    gate::GateOptions options;
    options.tick = tick;
    options.unloading = unloading ? *unloading : sent_.unloading();
    return gate::ProcessGate::load(shared_pool(), std::move(options));
  }

  Uuid enqueue(gate::ProcessGate& g, gate::ProcessKind kind,
               std::optional<std::string> model = std::nullopt) {
    return g.enqueue(pool(), user_, kind, std::nullopt, "test", model, std::nullopt);
  }

  // A running transform's permit, held until the optional is reset.
  std::optional<gate::ProcessPermit> hold_a_permit(gate::ProcessGate& g) {
    return g.acquire(pool(), enqueue(g, gate::ProcessKind::Transform));
  }

  static std::string status_of(const Uuid& id) {
    auto row = pool().exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(id)}).maybe_one();
    return row ? row->get<std::string>(0) : "(gone)";
  }
  static bool reaches(const Uuid& id, const std::string& status) {
    return eventually([&] { return status_of(id) == status; });
  }
  // Whether, within the wait, one statement of this suite's database that begins with `start`
  // waits on a lock.
  static bool waits_on_a_lock(const std::string& start) {
    return eventually([&] {
      return pool()
                 .exec(
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND starts_with(query, $1)",
                     {pg::text(start)})
                 .one()
                 .get<std::int64_t>(0) == 1;
    });
  }

  Uuid user_ = Uuid::v4();
  SentUnloads sent_;
};

// The order in which waiters were admitted.
class Admissions {
 public:
  void add(const Uuid& id) {
    std::lock_guard lock(mutex_);
    order_.push_back(id);
  }
  std::vector<Uuid> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;  // guards order_
  std::vector<Uuid> order_;
};

// Acquires on a thread of its own; records the admission and drops the permit at once.
// The future holds the error text of a failed acquire ("" when admitted).
inline std::future<std::string> wait_in_turn(std::shared_ptr<gate::ProcessGate> g, pg::Pool& pool, Uuid id,
                                             Admissions& admissions, std::stop_token stop = {}) {
  return std::async(std::launch::async, [g, &pool, id, &admissions, stop] {
    try {
      auto permit = g->acquire(pool, id, stop);
      admissions.add(id);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
}

}  // namespace zarvo_gate_test
