#pragma once
// The warm processes of local (stdio) MCP servers, shared by every caller: one entry per
// (server id, launch fingerprint), each owning one permit of the MCP Process Gate (4 by
// default). A tool call or a discovery borrows an entry for one request (a lease); a
// conversation holds the entries of its active servers. An entry with neither holders nor
// leases ends after an idle time; editing or deleting a server ends its entries whose launch
// is no longer the server's; clear() ends them all (at shutdown).
//
// Concurrent first uses of one key wait for the one spawn in progress and share its outcome.
// The map's lock is never held across a spawn, a handshake or a request; each process has
// its own lock, held for one request or one liveness check.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "mcp_process_pool.hpp"
#include "platform/uuid.hpp"
#include "services/mcp/mcp_client.hpp"

namespace zarvo_backend::services::mcp_process_pool {

using PoolKey = std::pair<platform::Uuid, std::uint64_t>;

struct PoolOptions {
  std::size_t gate_size = 4;
  // How long an entry without holders and leases stays warm.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

// One process behind its lock.
struct GuardedConnection {
  std::mutex mutex;  // one request or one liveness check at a time
  std::unique_ptr<mcp_client::StdioMcpConnection> connection;
};

class McpProcessPool;

// One borrowed process for one operation; ending it (dropping it) lowers the entry's lease
// count and stamps its last use.
class McpProcessLease {
 public:
  McpProcessLease(std::shared_ptr<GuardedConnection> connection, std::shared_ptr<McpProcessPool> pool,
                  PoolKey key)
      : connection_(std::move(connection)), pool_(std::move(pool)), key_(std::move(key)) {}
  McpProcessLease(McpProcessLease&&) = default;
  McpProcessLease& operator=(McpProcessLease&&) = delete;
  ~McpProcessLease();
  // Runs `work` on the connection under its lock.
  template <class F>
  auto with_connection(F&& work) {
    std::lock_guard lock(connection_->mutex);
    return work(*connection_->connection);
  }

 private:
  std::shared_ptr<GuardedConnection> connection_;
  std::shared_ptr<McpProcessPool> pool_;
  PoolKey key_;
};

class McpProcessPool final : public zarvo_backend::McpProcessPool,
                             public std::enable_shared_from_this<McpProcessPool> {
 public:
  static std::shared_ptr<McpProcessPool> create(PoolOptions options = {});
  ~McpProcessPool() override;

  // A lease on the live process of (server, launch), spawned and initialised when there is
  // none. Bad request "MCP Process Gate is full (4 concurrent local MCP servers). Deactivate
  // one, or try again shortly." when a new process has no permit; launch and handshake
  // failures of the client pass on.
  McpProcessLease acquire(const platform::Uuid& server_id, const mcp_client::ResolvedLaunch& launch);
  // Adds the conversation to the holders of the live process of (server, launch), spawning
  // it as acquire does.
  void hold(const platform::Uuid& conversation_id, const platform::Uuid& server_id,
            const mcp_client::ResolvedLaunch& launch);
  void set_conversation_activations(const platform::Uuid& conversation_id,
                                    const McpLaunchList& launches) override;
  void release_conversation(const platform::Uuid& conversation_id) override;

  // Ends the server's entries, except the one of the launch fingerprint `keep`.
  void evict_server(const platform::Uuid& server_id, std::optional<std::uint64_t> keep = std::nullopt);
  // Ends the entries without holders and leases unused for the idle time; the count ended.
  std::size_t evict_idle();
  // Ends every entry.
  void clear();

  std::size_t size() const;
  std::size_t free_permits() const;
  std::size_t gate_size() const { return options_.gate_size; }
  // The conversations holding any entry of the server.
  std::set<platform::Uuid> holders(const platform::Uuid& server_id) const;
  // The process ids of the entries (of one server when given).
  std::vector<pid_t> pids(std::optional<platform::Uuid> server_id = std::nullopt) const;

 private:
  friend class McpProcessLease;
  struct Entry {
    std::shared_ptr<GuardedConnection> connection;
    std::set<platform::Uuid> holders;
    std::size_t leases = 0;
    std::chrono::steady_clock::time_point last_used;
  };
  // A spawn in progress, which later first uses of its key wait for.
  struct Spawn {
    bool done = false;
    std::exception_ptr error;
  };
  explicit McpProcessPool(PoolOptions options);
  // The live entry's connection, spawning one when needed; `hold` adds the holder, else a
  // lease is counted.
  std::shared_ptr<GuardedConnection> obtain(const PoolKey& key, const mcp_client::ResolvedLaunch& launch,
                                            std::optional<platform::Uuid> holder);
  void lease_ended(const PoolKey& key, const std::shared_ptr<GuardedConnection>& connection);
  // Removes idle entries into `out` (ended once the lock is released). Under mutex_.
  void take_idle(std::vector<std::shared_ptr<GuardedConnection>>& out, bool only_one);
  void sweep_loop();

  PoolOptions options_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable spawned_;
  std::map<PoolKey, Entry> entries_;
  std::map<PoolKey, std::shared_ptr<Spawn>> spawning_;
  std::size_t free_;
  bool stopping_ = false;
  std::condition_variable sweep_wake_;
  std::thread sweeper_;
};

// The one pool of the process, created on first use (gate of 4; idle time 5 minutes, or
// ZARVO_MCP_IDLE_SECONDS seconds).
std::shared_ptr<McpProcessPool> global_pool();

}  // namespace zarvo_backend::services::mcp_process_pool
