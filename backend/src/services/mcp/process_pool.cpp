/*
 * Lends warm server processes to callers from a map that one mutex guards. acquire and hold both
 * go through obtain, which returns a live entry, waits for a start already in progress, or takes a
 * permit and calls spawn_entry. Under the lock, free_ plus the entries plus the starts in progress
 * equals the gate size, so code that removes an entry or fails a start must return its permit.
 * Removed connections are carried out of the locked block, because ending a process there would
 * hold up the other callers. A sweeper thread removes dead and idle entries until the destructor
 * joins it.
 */
#include "services/mcp/process_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "error.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::mcp_process_pool {

namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;
using error::AppError;
using mcp_client::CallBounds;
using mcp_client::ResolvedLaunch;

constexpr std::string_view kPoolTarget = "zarvo_backend::services::mcp_process_pool";

// How often the sweeper looks: a tenth of the idle time, between 50 ms and the pool's interval.
std::chrono::milliseconds sweep_tick(const PoolOptions& options) {
  // An idle time of 5 minutes gives 30 s, cut to the 1 s interval; 2 s gives 200 ms; 100 ms gives
  // 10 ms, raised to 50. The inner max keeps the upper bound from falling below the lower one,
  // which std::clamp requires.
  return std::clamp(options.idle_timeout / 10, std::chrono::milliseconds(50),
                    std::max(options.sweep_interval, std::chrono::milliseconds(50)));
}

std::string limit_text() {
  return mcp_client::describe_duration(mcp_client::client_limits().request_limit);
}

// The failure of a wait that ended by its stop token.
AppError cancelled_while_waiting(std::string_view waited_for) {
  return AppError::internal(fmt::format("MCP request was cancelled while it waited for {}", waited_for));
}

}  // namespace

void GuardedConnection::take_turn(const CallBounds& bounds) {
  std::unique_lock lock(mutex_);
  // The wait returns the state of the predicate, so a turn that comes free just as the stop or the
  // deadline arrives is still taken. Only a failed wait has to tell the two causes apart.
  if (!turn_free_.wait_until(lock, bounds.stop, bounds.deadline, [&] { return !busy_; })) {
    if (bounds.stop.stop_requested()) throw cancelled_while_waiting("the server");
    throw AppError::internal(fmt::format(
        "MCP server was busy with another request for the whole {} limit of this one", limit_text()));
  }
  busy_ = true;
}

void GuardedConnection::give_turn() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // One release frees one turn, so waking one waiter is enough.
  turn_free_.notify_one();
}

// When take_turn throws, the Turn was never constructed and its destructor does not run, so a turn
// that belongs to another caller is not given away.
McpProcessLease::Turn::Turn(McpProcessLease& l) : lease(l) {
  lease.connection_->take_turn(lease.bounds_);
}

// Runs when the work throws as well, which is how a request that broke its connection gets the
// entry removed.
McpProcessLease::Turn::~Turn() {
  lease.connection_->give_turn();
  if (lease.pool_) lease.pool_->drop_if_broken(lease.key_, lease.connection_);
}

McpProcessLease::~McpProcessLease() {
  // A moved-from lease has a null pool_, so a lease that was moved is counted down once.
  if (pool_) pool_->lease_ended(key_, connection_);
}

std::shared_ptr<McpProcessPool> McpProcessPool::create(PoolOptions options) {
  // The constructor is private, which rules out make_shared. The pool must be owned by a
  // shared_ptr because acquire calls shared_from_this.
  return std::shared_ptr<McpProcessPool>(new McpProcessPool(options));
}

McpProcessPool::McpProcessPool(PoolOptions options) : options_(options), free_(options.gate_size) {
  // Started in the body, when every member the loop uses has been initialised.
  sweeper_ = std::thread([this] { sweep_loop(); });
}

// The flag is set under the lock, so the sweeper cannot miss the wake-up between its check and its
// wait. It is joined before clear() and before the members it uses are destroyed. Leases own the
// pool, so none is left at this point.
McpProcessPool::~McpProcessPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  clear();
}

void McpProcessPool::sweep_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // There is no predicate: a spurious wake-up only makes one look come early.
    sweep_wake_.wait_for(lock, sweep_tick(options_));
    if (stopping_) break;
    Ended ended;
    take_dead(ended);
    take_idle(ended, false);
    lock.unlock();
    ended.clear();  // the processes end and are collected here, outside the lock
    lock.lock();
  }
}

// Holders and leases do not protect a dead entry. They are forgotten with it, and a conversation
// counts as a holder again only after another hold.
void McpProcessPool::take_dead(Ended& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.connection->connection().is_alive()) {
      out.push_back(it->second.connection);
      it = entries_.erase(it);
      ++free_;
    } else {
      ++it;
    }
  }
}

// With only_one the first idle entry in key order goes, not the one idle longest, since obtain
// needs a single permit.
void McpProcessPool::take_idle(Ended& out, bool only_one) {
  const auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.holders.empty() && e.leases == 0 && now - e.last_used >= options_.idle_timeout) {
      out.push_back(e.connection);
      it = entries_.erase(it);
      ++free_;
      if (only_one) return;
    } else {
      ++it;
    }
  }
}

std::shared_ptr<GuardedConnection> McpProcessPool::obtain(const PoolKey& key, const ResolvedLaunch& launch,
                                                          std::optional<platform::Uuid> holder,
                                                          const CallBounds& bounds) {
  // Each pass looks at the map afresh, because it may have changed whenever the lock was released.
  // The caller's claim, a holder or a lease, is recorded under the same lock that found the entry,
  // so the sweeper cannot take it as idle in between.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      // The look never waits: a request running on the process does not hold it up.
      auto connection = it->second.connection;
      if (connection->connection().is_alive()) {
        if (holder)
          it->second.holders.insert(*holder);
        else
          ++it->second.leases;
        it->second.last_used = Clock::now();
        return connection;
      }
      entries_.erase(it);
      ++free_;
      lock.unlock();
      connection.reset();  // a dead process: collected here unless a lease still has it
      continue;
    }
    if (auto it = spawning_.find(key); it != spawning_.end()) {
      // This copy keeps the Spawn readable after spawn_entry has erased it from the map.
      auto spawn = it->second;
      if (!spawned_.wait_until(lock, bounds.stop, bounds.deadline, [&] { return spawn->done; })) {
        lock.unlock();
        if (bounds.stop.stop_requested()) throw cancelled_while_waiting("the server to start");
        throw AppError::internal(fmt::format(
            "MCP server was still starting at the end of the {} limit of a request", limit_text()));
      }
      // After a successful start the next pass finds the entry and adds this caller's own claim.
      // If caller A cancels its start while B waits, retry is set and B's next pass starts a
      // process within B's bounds; other failures reach B as they are.
      if (spawn->error && !spawn->retry) std::rethrow_exception(spawn->error);
      continue;
    }
    Ended collected;
    // Dead entries go first, and a warm idle one is given up only if that freed nothing.
    if (free_ == 0) take_dead(collected);
    if (free_ == 0) take_idle(collected, true);
    if (free_ == 0) {
      lock.unlock();
      throw AppError::bad_request(fmt::format(
          "MCP Process Gate is full ({} concurrent local MCP servers). Deactivate one, or try again shortly.",
          options_.gate_size));
    }
    // The permit and the Spawn are recorded in one locked step, so a second caller of the same key
    // waits instead of starting another process, and processes still starting count towards the
    // gate.
    --free_;
    auto spawn = std::make_shared<Spawn>();
    spawning_[key] = spawn;
    lock.unlock();
    collected.clear();
    return spawn_entry(key, launch, holder, bounds, spawn);
  }
}

std::shared_ptr<GuardedConnection> McpProcessPool::spawn_entry(const PoolKey& key,
                                                               const ResolvedLaunch& launch,
                                                               std::optional<platform::Uuid> holder,
                                                               const CallBounds& bounds,
                                                               const std::shared_ptr<Spawn>& spawn) {
  // The handshake runs without the lock, and whatever it throws is kept rather than passed on at
  // once. The code below must run in either case: it clears the key, settles the permit and wakes
  // the waiters.
  std::unique_ptr<mcp_client::StdioMcpConnection> connection;
  std::exception_ptr failure;
  {
    // The caller's stop or the server's eviction ends the handshake.
    std::stop_source stop;
    // The client takes one token, so both stops feed one source. A stop requested earlier fires
    // the callback at once, and the callbacks are destroyed before the source they refer to.
    std::stop_callback by_caller(bounds.stop, [&stop] { stop.request_stop(); });
    std::stop_callback by_eviction(spawn->evicted.get_token(), [&stop] { stop.request_stop(); });
    try {
      connection =
          mcp_client::StdioMcpConnection::connect_resolved(launch, {bounds.deadline, stop.get_token()});
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::unique_lock lock(mutex_);
  spawning_.erase(key);
  // An evicted start fails alike for every caller, whether or not its handshake got through.
  if (spawn->evicted.stop_requested())
    failure = std::make_exception_ptr(AppError::internal("MCP server was stopped during 'initialize'"));
  spawn->done = true;
  spawn->error = failure;
  // Set only for a stop by this caller, which says nothing about the server.
  spawn->retry = failure && bounds.stop.stop_requested() && !spawn->evicted.stop_requested();
  std::shared_ptr<GuardedConnection> guarded;
  if (failure) {
    // On success the permit stays taken and passes to the new entry.
    ++free_;
  } else {
    guarded = std::make_shared<GuardedConnection>(std::move(connection));
    // The entry starts with its first claim: a holder and 0 leases, or no holder and 1 lease.
    // Without it the entry could be taken as idle once the lock is released.
    Entry entry{guarded, {}, holder ? 0u : 1u, Clock::now()};
    if (holder) entry.holders.insert(*holder);
    entries_[key] = std::move(entry);
  }
  lock.unlock();
  // Waiters of every key share this condition variable, so all are woken and each checks its own
  // Spawn.
  spawned_.notify_all();
  connection.reset();  // an evicted start: its process ends outside the lock
  if (failure) std::rethrow_exception(failure);
  return guarded;
}

McpProcessLease McpProcessPool::acquire(const platform::Uuid& server_id, const ResolvedLaunch& launch) {
  return acquire(server_id, launch, CallBounds::from_now());
}

McpProcessLease McpProcessPool::acquire(const platform::Uuid& server_id, const ResolvedLaunch& launch,
                                        const CallBounds& bounds) {
  // The fingerprint is part of the key, so a changed launch of the same server gets its own
  // process.
  PoolKey key{server_id, launch.fingerprint()};
  auto connection = obtain(key, launch, std::nullopt, bounds);
  return McpProcessLease(std::move(connection), shared_from_this(), key, bounds);
}

void McpProcessPool::hold(const platform::Uuid& conversation_id, const platform::Uuid& server_id,
                          const ResolvedLaunch& launch, std::stop_token stop) {
  // The returned connection is dropped: the conversation's id among the holders is what keeps the
  // entry warm.
  obtain({server_id, launch.fingerprint()}, launch, conversation_id, CallBounds::from_now(std::move(stop)));
}

void McpProcessPool::lease_ended(const PoolKey& key, const std::shared_ptr<GuardedConnection>& connection) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The key may by now belong to a newer process. A lease on an evicted process must not lower the
  // count of its replacement.
  if (it == entries_.end() || it->second.connection != connection) return;
  if (it->second.leases > 0) --it->second.leases;
  it->second.last_used = Clock::now();
}

void McpProcessPool::drop_if_broken(const PoolKey& key,
                                    const std::shared_ptr<GuardedConnection>& connection) {
  if (connection->connection().is_alive()) return;
  // Declared outside the locked block so that the entry's reference is released after the lock.
  std::shared_ptr<GuardedConnection> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.connection != connection) return;
    dropped = std::move(it->second.connection);
    entries_.erase(it);
    ++free_;
  }
}

void McpProcessPool::set_conversation_activations(const platform::Uuid& conversation_id,
                                                  const McpLaunchList& launches, std::stop_token stop) {
  // Going from servers A and B to B and C, A loses this holder, B keeps it and C is started. A's
  // process is not ended here; its idle time starts now.
  std::set<PoolKey> wanted;
  for (const auto& [server, launch] : launches) wanted.insert({server, launch.fingerprint()});
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_)
      if (!wanted.contains(key) && entry.holders.erase(conversation_id)) entry.last_used = Clock::now();
  }
  for (const auto& [server, launch] : launches) {
    if (stop.stop_requested()) return;
    // A server that fails to start is logged and the others are still warmed. A stop ends the loop
    // but leaves the holds already made.
    try {
      hold(conversation_id, server, launch, stop);
    } catch (const std::exception& e) {
      const std::string text =
          dynamic_cast<const AppError*>(&e) ? static_cast<const AppError&>(e).display() : e.what();
      log::emit(log::Level::Warn, kPoolTarget, "failed to warm active MCP server: " + text,
                {log::str("server_id", server.str())});
    }
  }
}

void McpProcessPool::release_conversation(const platform::Uuid& conversation_id) {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_)
    if (entry.holders.erase(conversation_id)) entry.last_used = Clock::now();
}

// With `keep` set to the fingerprint of the current launch, only processes of other launches of
// the server end; without it, all of them do.
void McpProcessPool::evict_server(const platform::Uuid& server_id, std::optional<std::uint64_t> keep) {
  Ended ended;
  {
    std::lock_guard lock(mutex_);
    auto evicted = [&](const PoolKey& key) {
      return key.first == server_id && (!keep || key.second != *keep);
    };
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (evicted(it->first)) {
        ended.push_back(it->second.connection);
        it = entries_.erase(it);
        ++free_;
      } else {
        ++it;
      }
    }
    // A start in progress is only signalled. spawn_entry removes it and returns its permit once
    // the handshake has ended.
    for (auto& [key, spawn] : spawning_)
      if (evicted(key)) spawn->evicted.request_stop();
  }
  // A lease still running a request does not keep the process: it ends now.
  for (auto& c : ended) c->connection().end();
}

std::size_t McpProcessPool::evict_idle() {
  Ended ended;
  {
    std::lock_guard lock(mutex_);
    take_idle(ended, false);
  }
  return ended.size();
}

void McpProcessPool::clear() {
  Ended ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) ended.push_back(entry.connection);
    // Counts the entries alone, because starts in progress return their own permits in
    // spawn_entry.
    free_ += entries_.size();
    entries_.clear();
    for (auto& [key, spawn] : spawning_) spawn->evicted.request_stop();
  }
  for (auto& c : ended) c->connection().end();
}

std::size_t McpProcessPool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t McpProcessPool::free_permits() const {
  std::lock_guard lock(mutex_);
  return free_;
}

// A server can have entries for several launches, so this is the union of their holders.
std::set<platform::Uuid> McpProcessPool::holders(const platform::Uuid& server_id) const {
  std::lock_guard lock(mutex_);
  std::set<platform::Uuid> out;
  for (const auto& [key, entry] : entries_)
    if (key.first == server_id) out.insert(entry.holders.begin(), entry.holders.end());
  return out;
}

std::vector<pid_t> McpProcessPool::pids(std::optional<platform::Uuid> server_id) const {
  // The copied pointers keep the connections valid while their ids are read without the lock.
  Ended connections;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_)
      if (!server_id || key.first == *server_id) connections.push_back(entry.connection);
  }
  std::vector<pid_t> out;
  for (const auto& c : connections) out.push_back(c->connection().pid());
  return out;
}

std::shared_ptr<McpProcessPool> global_pool() {
  // The pointer is never deleted, so the pool's destructor does not run at exit, and ending the
  // processes at shutdown takes a call of clear().
  static std::shared_ptr<McpProcessPool>* pool = [] {
    PoolOptions options;
    if (const char* v = std::getenv("ZARVO_MCP_IDLE_SECONDS"); v && *v) {
      char* end = nullptr;
      long seconds = std::strtol(v, &end, 10);
      // Only a whole positive number counts: "30" gives 30 s, while "30s", "0" and "-5" leave the
      // default.
      if (end && *end == '\0' && seconds > 0) options.idle_timeout = std::chrono::seconds(seconds);
    }
    return new std::shared_ptr<McpProcessPool>(
        McpProcessPool::create(options));  // lives as long as the process
  }();
  return *pool;
}

}  // namespace zarvo_backend::services::mcp_process_pool

namespace zarvo_backend {

std::shared_ptr<McpProcessPool> default_mcp_pool() {
  return services::mcp_process_pool::global_pool();
}

}  // namespace zarvo_backend
