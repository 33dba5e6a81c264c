// The warm process pool with real fixture processes: the gate of four and its text, a dead
// process replaced under a full gate, idle eviction, holds that keep an entry, a server's
// eviction, concurrent first uses that share one spawn (and one failure), and a failed spawn
// that leaves no entry and no permit taken.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <future>
#include <set>
#include <thread>

#include "backend/mcp/mcp_test_support.hpp"
#include "error.hpp"
#include "services/mcp/process_pool.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace mpool = zarvo_backend::services::mcp_process_pool;
namespace mclient = zarvo_backend::services::mcp_client;
using platform::Uuid;
using zarvo_backend::error::AppError;

const std::string kGateText =
    "Bad request: MCP Process Gate is full (4 concurrent local MCP servers). Deactivate one, or try again "
    "shortly.";

mclient::ResolvedLaunch serve(mclient::StringPairs env = {}) {
  return {zarvo_mcp_test::fixture(), {"serve"}, std::move(env)};
}

std::string echo(mpool::McpProcessPool& pool, const Uuid& server, const mclient::ResolvedLaunch& launch,
                 const std::string& message) {
  auto lease = pool.acquire(server, launch);
  auto result = lease.with_connection([&](mclient::StdioMcpConnection& c) {
    return c.call_tool("echo", json::object{{"message", message}});
  });
  return std::string(result.at("content").at(0).at("text").as_string());
}

using zarvo_mcp_test::failure;

TEST(McpProcessPool, AFifthServerGetsTheGateTextWhileFourAnswerAndADeadOneIsReplaced) {
  auto pool = mpool::McpProcessPool::create();
  std::vector<Uuid> servers;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(Uuid::v4());
    EXPECT_EQ(echo(*pool, servers.back(), serve(), "warm"), "Echo: warm");
  }
  EXPECT_EQ(pool->size(), 4u);
  EXPECT_EQ(pool->free_permits(), 0u);
  const Uuid fifth = Uuid::v4();
  EXPECT_EQ(failure([&] { pool->acquire(fifth, serve()); }), kGateText);
  // A new launch of a pooled server is a new key, and needs a permit too.
  EXPECT_EQ(failure([&] { pool->acquire(servers[0], serve({{"CHANGED", "1"}})); }), kGateText);
  for (const auto& s : servers) EXPECT_EQ(echo(*pool, s, serve(), "still"), "Echo: still");
  // Many calls, one process per server.
  const auto pid = pool->pids(servers[1]).at(0);
  for (int i = 0; i < 30; ++i) echo(*pool, servers[1], serve(), "again");
  EXPECT_EQ(pool->pids(servers[1]), std::vector<pid_t>{pid});

  // A killed process: the next use of its key replaces it, full gate or not.
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && zarvo_mcp_test::process_lives(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo(*pool, servers[1], serve(), "reborn"), "Echo: reborn");
  ASSERT_EQ(pool->pids(servers[1]).size(), 1u);
  EXPECT_NE(pool->pids(servers[1]).at(0), pid);
  EXPECT_EQ(pool->size(), 4u);

  // Clearing ends every process and frees the gate.
  auto pids = pool->pids();
  pool->clear();
  for (auto p : pids) EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(p)) << p;
  EXPECT_EQ(pool->free_permits(), 4u);
  EXPECT_EQ(echo(*pool, fifth, serve(), "fits"), "Echo: fits");
}

TEST(McpProcessPool, IdleEntriesEndAndFreeTheirSlotsButHeldOnesStay) {
  auto pool = mpool::McpProcessPool::create({.gate_size = 2, .idle_timeout = 300ms});
  const Uuid conversation = Uuid::v4();
  const Uuid held = Uuid::v4(), used = Uuid::v4(), third = Uuid::v4();
  pool->hold(conversation, held, serve());
  pool->hold(conversation, held, serve());  // holding twice is one hold
  EXPECT_EQ(pool->holders(held), std::set<Uuid>{conversation});
  echo(*pool, used, serve(), "once");
  const auto used_pid = pool->pids(used).at(0);
  const auto held_pid = pool->pids(held).at(0);
  EXPECT_EQ(
      failure([&] { pool->acquire(third, serve()); }),
      "Bad request: MCP Process Gate is full (2 concurrent local MCP servers). Deactivate one, or try again "
      "shortly.");
  // The tool call's entry goes idle and ends; the held one stays.
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(used_pid, 5s));
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_TRUE(zarvo_mcp_test::process_lives(held_pid));
  EXPECT_EQ(echo(*pool, third, serve(), "slot"), "Echo: slot");
  // A lease still out keeps its entry however long it lasts.
  {
    auto lease = pool->acquire(third, serve());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pool->pids(third).size(), 1u);
  }
  // Released by its conversation, the held entry goes idle too.
  pool->release_conversation(conversation);
  EXPECT_TRUE(pool->holders(held).empty());
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(held_pid, 5s));
}

TEST(McpProcessPool, ActivationsHoldReleaseAndEvictByServer) {
  auto pool = mpool::McpProcessPool::create();
  const Uuid a = Uuid::v4(), b = Uuid::v4(), broken = Uuid::v4();
  const Uuid one = Uuid::v4(), two = Uuid::v4();
  pool->set_conversation_activations(one,
                                     {{a, serve()}, {broken, {"/nonexistent/server", {}, {}}}, {b, serve()}});
  pool->set_conversation_activations(two, {{a, serve()}});
  EXPECT_EQ(pool->holders(a), (std::set<Uuid>{one, two}));
  EXPECT_EQ(pool->holders(b), std::set<Uuid>{one});
  EXPECT_EQ(pool->size(), 2u);  // the failed launch left nothing
  EXPECT_EQ(pool->free_permits(), 2u);
  pool->set_conversation_activations(one, {{b, serve()}});
  EXPECT_EQ(pool->holders(a), std::set<Uuid>{two});
  pool->set_conversation_activations(one, {});
  EXPECT_TRUE(pool->holders(b).empty());
  EXPECT_EQ(pool->size(), 2u);  // deactivating ends no process

  // A server's entries end on its edit, except the one of its current launch.
  const auto a_pid = pool->pids(a).at(0);
  pool->evict_server(a, serve().fingerprint());
  EXPECT_EQ(pool->pids(a), std::vector<pid_t>{a_pid});
  pool->evict_server(a, serve({{"NEW", "launch"}}).fingerprint());
  EXPECT_TRUE(pool->pids(a).empty());
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(a_pid));
  EXPECT_EQ(pool->free_permits(), 3u);
}

// Warming a conversation's servers ends with its caller (a client that left the route): a server
// that never answers its handshake is ended at once, holds nothing and leaves its permit free,
// and the servers after it are not started.
TEST(McpProcessPool, ActivationsStopWhenTheirCallerStops) {
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 30s, .request_limit = 60s, .max_message_bytes = 1 << 20});
  auto pool = mpool::McpProcessPool::create();
  const Uuid silent = Uuid::v4(), after = Uuid::v4(), conversation = Uuid::v4();
  const mclient::ResolvedLaunch never{zarvo_mcp_test::fixture(), {"silent"}, {}};
  std::stop_source stop;
  auto warming = std::async(std::launch::async, [&] {
    pool->set_conversation_activations(conversation, {{silent, never}, {after, serve()}}, stop.get_token());
  });
  std::this_thread::sleep_for(400ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_EQ(warming.wait_for(5s), std::future_status::ready) << "the handshake was waited for to its limit";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(pool->holders(silent).empty());
  EXPECT_TRUE(pool->holders(after).empty());
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->free_permits(), 4u);
}

TEST(McpProcessPool, ConcurrentFirstUsesShareOneSpawnAndOneFailure) {
  auto pool = mpool::McpProcessPool::create();
  const Uuid server = Uuid::v4();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(
        std::async(std::launch::async, [&, i] { return echo(*pool, server, serve(), std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get(), "Echo: " + std::to_string(i));
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->pids(server).size(), 1u);

  // A server that never answers its handshake: every waiting caller gets the timeout text,
  // at the shortened limit, and the permit comes back.
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 400ms, .request_limit = 5s, .max_message_bytes = 1 << 20});
  const Uuid silent = Uuid::v4();
  const mclient::ResolvedLaunch quiet{zarvo_mcp_test::fixture(), {"silent"}, {}};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> waits;
  for (int i = 0; i < 6; ++i)
    waits.push_back(
        std::async(std::launch::async, [&] { return failure([&] { pool->acquire(silent, quiet); }); }));
  for (auto& w : waits) EXPECT_EQ(w.get(), "Internal error: MCP server timed out responding to 'initialize'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(pool->pids(silent).empty());
  EXPECT_EQ(pool->free_permits(), 3u);
}

// Calls to a hung server: the ones waiting for its process end with the first one's time-out,
// together, not one limit after another; the broken process leaves the pool at once.
TEST(McpProcessPool, CallsToAHungServerEndTogetherAndItsProcessLeavesAtOnce) {
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 600ms, .request_limit = 10s, .max_message_bytes = 1 << 20});
  auto pool = mpool::McpProcessPool::create({.gate_size = 4, .idle_timeout = 1h, .sweep_interval = 1h});
  const Uuid server = Uuid::v4();
  const mclient::ResolvedLaunch hang{zarvo_mcp_test::fixture(), {"hang"}, {}};
  { auto warm = pool->acquire(server, hang); }
  const pid_t pid = pool->pids(server).at(0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return failure([&] {
        auto lease = pool->acquire(server, hang);
        lease.with_connection([&](mclient::StdioMcpConnection& c) {
          return c.call_tool("anything", json::object(), lease.bounds());
        });
      });
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "Internal error: MCP server timed out responding to 'tools/call'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(pool->pids(server).empty());
  EXPECT_EQ(pool->free_permits(), 4u);
  EXPECT_TRUE(zarvo_mcp_test::reaped(pid));
  // The next call starts a fresh process.
  { auto again = pool->acquire(server, hang); }
  ASSERT_EQ(pool->pids(server).size(), 1u);
  EXPECT_NE(pool->pids(server).at(0), pid);
}

// Each misbehaviour through the pool: the call ends within the limits with its text, the entry
// is gone, its permit free and its process collected; nothing is left running.
TEST(McpProcessPool, AMisbehavingServerLeavesThePoolWithItsPermitAndItsProcess) {
  zarvo_mcp_test::ScopedLimits limits(zarvo_mcp_test::misbehaving_limits());
  auto pool = mpool::McpProcessPool::create({.gate_size = 4, .idle_timeout = 1h, .sweep_interval = 1h});
  for (const auto& [mode, text] : zarvo_mcp_test::misbehaving_modes()) {
    SCOPED_TRACE(mode);
    const Uuid server = Uuid::v4();
    const mclient::ResolvedLaunch launch{zarvo_mcp_test::fixture(), {mode}, {}};
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        failure([&] {
          auto lease = pool->acquire(server, launch);
          pid = pool->pids(server).at(0);
          lease.with_connection([&](mclient::StdioMcpConnection& c) { return c.list_tools(lease.bounds()); });
        }),
        text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE(pool->pids(server).empty());
    EXPECT_EQ(pool->free_permits(), 4u);
    if (pid) EXPECT_TRUE(zarvo_mcp_test::reaped(pid)) << pid;
  }
  const auto before = zarvo_mcp_test::cpu_time();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(zarvo_mcp_test::cpu_time() - before, 100ms);
}

// With the gate full, processes that exited while idle, of other servers, make room for a new
// one before the gate refuses; the sweeper collects such processes too.
TEST(McpProcessPool, AFullGateCollectsTheExitedProcessesOfEveryServerFirst) {
  auto pool = mpool::McpProcessPool::create({.gate_size = 4, .idle_timeout = 1h, .sweep_interval = 1h});
  std::vector<Uuid> servers;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(Uuid::v4());
    EXPECT_EQ(echo(*pool, servers.back(), serve(), "warm"), "Echo: warm");
  }
  const pid_t first = pool->pids(servers[0]).at(0), second = pool->pids(servers[1]).at(0);
  ::kill(first, SIGKILL);
  ::kill(second, SIGKILL);
  for (int i = 0; i < 200 && (zarvo_mcp_test::process_lives(first) || zarvo_mcp_test::process_lives(second));
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(zarvo_mcp_test::reaped(first));  // zombies the pool still holds
  EXPECT_EQ(echo(*pool, Uuid::v4(), serve(), "fifth"), "Echo: fifth");
  EXPECT_TRUE(zarvo_mcp_test::reaped(first));
  EXPECT_TRUE(zarvo_mcp_test::reaped(second));
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_EQ(echo(*pool, Uuid::v4(), serve(), "sixth"), "Echo: sixth");
  EXPECT_EQ(failure([&] { pool->acquire(Uuid::v4(), serve()); }), kGateText);

  // The sweeper looks every interval.
  auto swept = mpool::McpProcessPool::create({.gate_size = 4, .idle_timeout = 1h, .sweep_interval = 100ms});
  const Uuid one = Uuid::v4();
  echo(*swept, one, serve(), "x");
  const pid_t pid = swept->pids(one).at(0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(zarvo_mcp_test::wait_until_reaped(pid, 3s));
  EXPECT_EQ(swept->size(), 0u);
  EXPECT_EQ(swept->free_permits(), 4u);
}

// Evicting a server (its edit or deletion) ends its running request and its process at once,
// and a start in progress with them; a caller's stop ends its wait for a busy process.
TEST(McpProcessPool, EvictionAndTheCallersStopEndRunningWorkAtOnce) {
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 30s, .request_limit = 60s, .max_message_bytes = 1 << 20});
  auto pool = mpool::McpProcessPool::create();
  const Uuid server = Uuid::v4();
  const mclient::ResolvedLaunch flood{zarvo_mcp_test::fixture(), {"flood"}, {}};
  pid_t pid = 0;
  auto call = std::async(std::launch::async, [&] {
    return failure([&] {
      auto lease = pool->acquire(server, flood);
      pid = pool->pids(server).at(0);
      lease.with_connection([&](mclient::StdioMcpConnection& c) { return c.list_tools(lease.bounds()); });
    });
  });
  std::this_thread::sleep_for(400ms);
  const auto evicted = std::chrono::steady_clock::now();
  pool->evict_server(server);
  EXPECT_EQ(call.get(), "Internal error: MCP server was stopped during 'tools/list'");
  EXPECT_LT(std::chrono::steady_clock::now() - evicted, 1s);
  EXPECT_TRUE(zarvo_mcp_test::wait_until_reaped(pid, 1s));
  EXPECT_EQ(pool->free_permits(), 4u);

  // A start that floods before its handshake, and two callers waiting for it.
  const mclient::ResolvedLaunch early{zarvo_mcp_test::fixture(), {"flood-early"}, {}};
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 3; ++i)
    starts.push_back(
        std::async(std::launch::async, [&] { return failure([&] { pool->acquire(server, early); }); }));
  std::this_thread::sleep_for(400ms);
  const auto second = std::chrono::steady_clock::now();
  pool->evict_server(server);
  for (auto& s : starts) EXPECT_EQ(s.get(), "Internal error: MCP server was stopped during 'initialize'");
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->free_permits(), 4u);

  // A caller waiting for a process busy with another's request leaves when it is stopped.
  const Uuid slow = Uuid::v4();
  auto busy = std::async(std::launch::async, [&] {
    auto lease = pool->acquire(slow, serve());
    return lease.with_connection([&](mclient::StdioMcpConnection& c) {
      return c.call_tool("slow", json::object{{"ms", 1500}}, lease.bounds());
    });
  });
  std::this_thread::sleep_for(300ms);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return failure([&] {
      auto lease = pool->acquire(slow, serve(), mclient::CallBounds::from_now(stop.get_token()));
      lease.with_connection([&](mclient::StdioMcpConnection& c) {
        return c.call_tool("echo", json::object(), lease.bounds());
      });
    });
  });
  std::this_thread::sleep_for(200ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_EQ(waiting.get(), "Internal error: MCP request was cancelled while it waited for the server");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 300ms);
  EXPECT_EQ(busy.get().at("content").at(0).at("text"), "slow done");
}

}  // namespace
