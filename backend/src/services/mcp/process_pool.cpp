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
using mcp_client::ResolvedLaunch;

constexpr std::string_view kPoolTarget = "zarvo_backend::services::mcp_process_pool";

// How often idle entries are looked for: a tenth of the idle time, between 50 ms and 30 s.
std::chrono::milliseconds sweep_interval(std::chrono::milliseconds idle) {
  return std::clamp(idle / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(30000));
}

}  // namespace

McpProcessLease::~McpProcessLease() {
  if (pool_) pool_->lease_ended(key_, connection_);
}

std::shared_ptr<McpProcessPool> McpProcessPool::create(PoolOptions options) {
  return std::shared_ptr<McpProcessPool>(new McpProcessPool(options));
}

McpProcessPool::McpProcessPool(PoolOptions options) : options_(options), free_(options.gate_size) {
  sweeper_ = std::thread([this] { sweep_loop(); });
}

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
    sweep_wake_.wait_for(lock, sweep_interval(options_.idle_timeout));
    if (stopping_) break;
    std::vector<std::shared_ptr<GuardedConnection>> ended;
    take_idle(ended, false);
    lock.unlock();
    ended.clear();  // the processes end here, outside the lock
    lock.lock();
  }
}

void McpProcessPool::take_idle(std::vector<std::shared_ptr<GuardedConnection>>& out, bool only_one) {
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
                                                          std::optional<platform::Uuid> holder) {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      auto connection = it->second.connection;
      lock.unlock();
      bool alive;
      {
        std::lock_guard guard(connection->mutex);
        alive = connection->connection->is_alive();
      }
      lock.lock();
      auto again = entries_.find(key);
      const bool same = again != entries_.end() && again->second.connection == connection;
      if (alive) {
        if (same) {
          if (holder)
            again->second.holders.insert(*holder);
          else
            ++again->second.leases;
          again->second.last_used = Clock::now();
        }
        return connection;
      }
      if (same) {
        entries_.erase(again);
        ++free_;
      }
      lock.unlock();
      connection.reset();  // a dead process: collected here unless a lease still has it
      continue;
    }
    if (auto it = spawning_.find(key); it != spawning_.end()) {
      auto spawn = it->second;
      spawned_.wait(lock, [&] { return spawn->done; });
      if (spawn->error) std::rethrow_exception(spawn->error);
      continue;
    }
    std::vector<std::shared_ptr<GuardedConnection>> idle;
    if (free_ == 0) take_idle(idle, true);
    if (free_ == 0) {
      lock.unlock();
      throw AppError::bad_request(fmt::format(
          "MCP Process Gate is full ({} concurrent local MCP servers). Deactivate one, or try again shortly.",
          options_.gate_size));
    }
    --free_;
    auto spawn = std::make_shared<Spawn>();
    spawning_[key] = spawn;
    lock.unlock();
    idle.clear();

    std::unique_ptr<mcp_client::StdioMcpConnection> connection;
    std::exception_ptr failure;
    try {
      connection = mcp_client::StdioMcpConnection::connect_resolved(launch);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    spawning_.erase(key);
    spawn->done = true;
    spawn->error = failure;
    std::shared_ptr<GuardedConnection> guarded;
    if (failure) {
      ++free_;
    } else {
      guarded = std::make_shared<GuardedConnection>();
      guarded->connection = std::move(connection);
      Entry entry{guarded, {}, holder ? 0u : 1u, Clock::now()};
      if (holder) entry.holders.insert(*holder);
      entries_[key] = std::move(entry);
    }
    lock.unlock();
    spawned_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return guarded;
  }
}

McpProcessLease McpProcessPool::acquire(const platform::Uuid& server_id, const ResolvedLaunch& launch) {
  PoolKey key{server_id, launch.fingerprint()};
  auto connection = obtain(key, launch, std::nullopt);
  return McpProcessLease(std::move(connection), shared_from_this(), key);
}

void McpProcessPool::hold(const platform::Uuid& conversation_id, const platform::Uuid& server_id,
                          const ResolvedLaunch& launch) {
  obtain({server_id, launch.fingerprint()}, launch, conversation_id);
}

void McpProcessPool::lease_ended(const PoolKey& key, const std::shared_ptr<GuardedConnection>& connection) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.connection != connection) return;
  if (it->second.leases > 0) --it->second.leases;
  it->second.last_used = Clock::now();
}

void McpProcessPool::set_conversation_activations(const platform::Uuid& conversation_id,
                                                  const McpLaunchList& launches) {
  std::set<PoolKey> wanted;
  for (const auto& [server, launch] : launches) wanted.insert({server, launch.fingerprint()});
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_)
      if (!wanted.contains(key) && entry.holders.erase(conversation_id)) entry.last_used = Clock::now();
  }
  for (const auto& [server, launch] : launches) {
    try {
      hold(conversation_id, server, launch);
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

void McpProcessPool::evict_server(const platform::Uuid& server_id, std::optional<std::uint64_t> keep) {
  std::vector<std::shared_ptr<GuardedConnection>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.first == server_id && (!keep || it->first.second != *keep)) {
        ended.push_back(it->second.connection);
        it = entries_.erase(it);
        ++free_;
      } else {
        ++it;
      }
    }
  }
}

std::size_t McpProcessPool::evict_idle() {
  std::vector<std::shared_ptr<GuardedConnection>> ended;
  {
    std::lock_guard lock(mutex_);
    take_idle(ended, false);
  }
  return ended.size();
}

void McpProcessPool::clear() {
  std::vector<std::shared_ptr<GuardedConnection>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) ended.push_back(entry.connection);
    free_ += entries_.size();
    entries_.clear();
  }
}

std::size_t McpProcessPool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t McpProcessPool::free_permits() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::set<platform::Uuid> McpProcessPool::holders(const platform::Uuid& server_id) const {
  std::lock_guard lock(mutex_);
  std::set<platform::Uuid> out;
  for (const auto& [key, entry] : entries_)
    if (key.first == server_id) out.insert(entry.holders.begin(), entry.holders.end());
  return out;
}

std::vector<pid_t> McpProcessPool::pids(std::optional<platform::Uuid> server_id) const {
  std::vector<std::shared_ptr<GuardedConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_)
      if (!server_id || key.first == *server_id) connections.push_back(entry.connection);
  }
  std::vector<pid_t> out;
  for (const auto& c : connections) out.push_back(c->connection->pid());
  return out;
}

std::shared_ptr<McpProcessPool> global_pool() {
  static std::shared_ptr<McpProcessPool>* pool = [] {
    PoolOptions options;
    if (const char* v = std::getenv("ZARVO_MCP_IDLE_SECONDS"); v && *v) {
      char* end = nullptr;
      long seconds = std::strtol(v, &end, 10);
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
