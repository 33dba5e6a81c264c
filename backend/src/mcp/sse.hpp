#pragma once
// The MCP server's transport: `GET /api/mcp/sse` opens a session and answers with its event
// stream, whose first event "endpoint" names where to post; `POST /api/mcp/message?sessionId=`
// carries one JSON-RPC message, answered 202 while the reply travels as a "message" event.
//
// A session is bound to the pool and the user of the request that opened it. Its stream's own
// thread forwards the queued replies in order and writes ": keep-alive" after a silence. The
// sessions are bounded: at most `max_sessions` open (the next GET answers 503); a session ends
// when its stream fails a write or the client leaves, when it had no message for
// `idle_timeout`, and when a POST found its queue full for `post_wait` (the client does not
// read its stream: that POST answers 503).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/server.hpp"
#include "platform/http.hpp"

namespace zarvo_backend {
struct AppState;
namespace routes {
class RouteRegistry;
}
}  // namespace zarvo_backend

namespace zarvo_backend::mcp::sse {

struct SessionLimits {
  std::size_t max_sessions = 16;
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds post_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(30)};
};

// One open session: its server and the queue of reply texts its stream forwards.
class McpSession {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Queued { Sent, Ended, TimedOut, Stopped };
  enum class Next { Reply, Ended, TimedOut };

  McpSession(std::string id, server::McpServer server, std::size_t capacity);

  const std::string& id() const { return id_; }
  const server::McpServer& server() const { return server_; }

  // Queues a reply, waiting until `deadline` while the queue is full. Ended once the session
  // ended; Stopped when `stop` fired first. Any thread.
  Queued queue_reply(std::string text, Clock::time_point deadline, std::stop_token stop = {});
  // The stream's side: the next reply (in `out`), waiting until `deadline`. Ended when the
  // session ended or `stop` fired.
  Next next_reply(Clock::time_point deadline, std::string& out, std::stop_token stop);

  // Ends the session: waiting senders and the stream wake up; queued replies are dropped.
  // `stalled`: because its client did not read the stream.
  void end(bool stalled = false);
  bool stalled() const;
  // A message arrived: the idle time starts again.
  void touch();
  Clock::time_point last_activity() const;

 private:
  const std::string id_;
  const server::McpServer server_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards replies_, ended_, stalled_ and last_activity_
  std::condition_variable_any changed_;
  std::deque<std::string> replies_;
  bool ended_ = false;
  bool stalled_ = false;
  Clock::time_point last_activity_;
};

// The sessions of the process by id. Exactly one per backend, in AppState.
class SessionMap {
 public:
  // A new session (random v4 id) bound to the pool and user; none when `max_sessions` are open.
  std::shared_ptr<McpSession> open(std::shared_ptr<platform::pg::Pool> pool, const platform::Uuid& user_id);
  std::shared_ptr<McpSession> find(std::string_view id) const;
  // Ends the session and forgets it; nothing when the id is unknown.
  void remove(const std::string& id, bool stalled = false);
  std::size_t size() const;

  SessionLimits limits() const;
  void set_limits(const SessionLimits& limits);

 private:
  mutable std::mutex mutex_;  // guards sessions_ and limits_
  std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions_;
  SessionLimits limits_;
};

std::shared_ptr<SessionMap> new_session_map();

platform::http::Response sse_handler(const AppState& state, platform::http::Request& request);
platform::http::Response message_handler(const AppState& state, platform::http::Request& request);

void register_routes(routes::RouteRegistry& registry);

}  // namespace zarvo_backend::mcp::sse
