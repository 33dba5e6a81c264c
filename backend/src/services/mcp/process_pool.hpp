#pragma once
// The warm processes of local (stdio) MCP servers, shared by every caller: one entry per
// (server id, launch fingerprint), each owning one permit of the MCP Process Gate (4 by
// default). A tool call or a discovery borrows an entry for one request (a lease); a
// conversation holds the entries of its active servers. An entry with neither holders nor
// leases ends after an idle time; editing or deleting a server ends its entries whose launch
// is no longer the server's, with their running requests and their spawns; clear() ends them
// all (at shutdown).
//
// A process that exited or whose connection broke (a time-out, the end of its output) leaves
// the pool at once: when its request ends, at the next look of the sweeper (every second), or
// when a start finds the gate full, which first collects such entries of every server, then
// idle ones, before it refuses. Its permit is free then and its process is collected.
//
// Every wait is bounded by the call's own bounds (its deadline and stop token): the wait for a
// spawn in progress, which later first uses of its key share, and the wait for a process that
// runs another caller's request. The map's lock is never held across a spawn, a handshake or a
// request; each process serves one caller at a time.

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
#include <stop_token>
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
  // How often exited processes and idle entries are looked for, at most.
  std::chrono::milliseconds sweep_interval{std::chrono::seconds(1)};
};

// One process and the turn of its one caller at a time.
class GuardedConnection {
 public:
  explicit GuardedConnection(std::unique_ptr<mcp_client::StdioMcpConnection> connection)
      : connection_(std::move(connection)) {}
  mcp_client::StdioMcpConnection& connection() { return *connection_; }
  // Waits for the turn within the call's bounds. Internal "MCP server was busy with another
  // request for the whole <limit> limit of this one" when the deadline passes first, "MCP
  // request was cancelled while it waited for the server" when the stop token fires.
  void take_turn(const mcp_client::CallBounds& bounds);
  void give_turn();

 private:
  std::mutex mutex_;  // guards busy_
  std::condition_variable_any turn_free_;
  bool busy_ = false;
  std::unique_ptr<mcp_client::StdioMcpConnection> connection_;
};

class McpProcessPool;

// One borrowed process for one operation, within the bounds of its call; ending it (dropping
// it) lowers the entry's lease count and stamps its last use.
class McpProcessLease {
 public:
  McpProcessLease(std::shared_ptr<GuardedConnection> connection, std::shared_ptr<McpProcessPool> pool,
                  PoolKey key, mcp_client::CallBounds bounds)
      : connection_(std::move(connection)),
        pool_(std::move(pool)),
        key_(std::move(key)),
        bounds_(std::move(bounds)) {}
  McpProcessLease(McpProcessLease&&) = default;
  McpProcessLease& operator=(McpProcessLease&&) = delete;
  ~McpProcessLease();
  // Runs `work` on the connection in its turn, waited for within the call's bounds (which
  // `work` hands on to its request). A connection that broke leaves the pool when `work` ends.
  template <class F>
  auto with_connection(F&& work) {
    Turn turn(*this);
    return work(connection_->connection());
  }
  const mcp_client::CallBounds& bounds() const { return bounds_; }

 private:
  struct Turn {
    explicit Turn(McpProcessLease& lease);
    ~Turn();
    McpProcessLease& lease;
  };
  std::shared_ptr<GuardedConnection> connection_;
  std::shared_ptr<McpProcessPool> pool_;
  PoolKey key_;
  mcp_client::CallBounds bounds_;
};

class McpProcessPool final : public zarvo_backend::McpProcessPool,
                             public std::enable_shared_from_this<McpProcessPool> {
 public:
  static std::shared_ptr<McpProcessPool> create(PoolOptions options = {});
  ~McpProcessPool() override;

  // A lease on the live process of (server, launch), spawned and initialised when there is
  // none, for a call within `bounds` (by default the request limit from now). Bad request "MCP
  // Process Gate is full (4 concurrent local MCP servers). Deactivate one, or try again
  // shortly." when a new process has no permit; launch and handshake failures of the client
  // pass on, to every caller waiting for the same spawn.
  McpProcessLease acquire(const platform::Uuid& server_id, const mcp_client::ResolvedLaunch& launch);
  McpProcessLease acquire(const platform::Uuid& server_id, const mcp_client::ResolvedLaunch& launch,
                          const mcp_client::CallBounds& bounds);
  // Adds the conversation to the holders of the live process of (server, launch), spawning
  // it as acquire does.
  void hold(const platform::Uuid& conversation_id, const platform::Uuid& server_id,
            const mcp_client::ResolvedLaunch& launch, std::stop_token stop = {});
  void set_conversation_activations(const platform::Uuid& conversation_id, const McpLaunchList& launches,
                                    std::stop_token stop = {}) override;
  void release_conversation(const platform::Uuid& conversation_id) override;

  // Ends the server's entries and spawns, except those of the launch fingerprint `keep`: their
  // running requests fail at once and their processes are killed.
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
    bool retry = false;        // ended by its own caller's stop: a waiter starts another
    std::stop_source evicted;  // the server was edited or deleted meanwhile
  };
  using Ended = std::vector<std::shared_ptr<GuardedConnection>>;
  explicit McpProcessPool(PoolOptions options);
  // The live entry's connection, spawning one when needed; `hold` adds the holder, else a
  // lease is counted.
  std::shared_ptr<GuardedConnection> obtain(const PoolKey& key, const mcp_client::ResolvedLaunch& launch,
                                            std::optional<platform::Uuid> holder,
                                            const mcp_client::CallBounds& bounds);
  // Spawns the process of `key` (its permit taken) and makes its entry.
  std::shared_ptr<GuardedConnection> spawn_entry(const PoolKey& key, const mcp_client::ResolvedLaunch& launch,
                                                 std::optional<platform::Uuid> holder,
                                                 const mcp_client::CallBounds& bounds,
                                                 const std::shared_ptr<Spawn>& spawn);
  void lease_ended(const PoolKey& key, const std::shared_ptr<GuardedConnection>& connection);
  // Drops the entry of `key` when it still is `connection` and that is no longer alive.
  void drop_if_broken(const PoolKey& key, const std::shared_ptr<GuardedConnection>& connection);
  // Remove entries into `out` (ended once the lock is released), each returning its permit.
  // Under mutex_. Those whose process exited or whose connection broke, of every server:
  void take_dead(Ended& out);
  // Those without holders and leases unused for the idle time:
  void take_idle(Ended& out, bool only_one);
  void sweep_loop();

  PoolOptions options_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any spawned_;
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
