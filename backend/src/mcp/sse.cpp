#include "mcp/sse.hpp"

#include <algorithm>
#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "platform/busy_keys.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::mcp::sse {

namespace http = platform::http;
using error::AppError;
using Clock = McpSession::Clock;

struct MessageQuery {
  std::string sessionId;
};
BOOST_DESCRIBE_STRUCT(MessageQuery, (), (sessionId))
ZARVO_JSON_RECORD(MessageQuery)
ZARVO_JSON_RECORD_IMPL(MessageQuery)

namespace {

constexpr std::string_view kTarget = "zarvo_backend::mcp::sse";
constexpr std::string_view kEndpointPath = "/api/mcp/message?sessionId=";

// The error body of the router for a status AppError has no variant of.
http::Response unavailable(std::string message) {
  boost::json::object body{{"code", "SERVICE_UNAVAILABLE"},
                           {"message", std::move(message)},
                           {"request_id", platform::Uuid::v4().str()}};
  return http::Response::json(503, boost::json::serialize(boost::json::object{{"error", std::move(body)}}));
}

http::Response stalled_answer() {
  return unavailable("The MCP session's event stream is not being read; the session was closed");
}

// Ends and forgets the session once, when its stream ends or when the stream never ran.
class StreamEnd {
 public:
  StreamEnd(std::shared_ptr<SessionMap> map, std::shared_ptr<McpSession> session)
      : map_(std::move(map)), session_(std::move(session)) {}
  ~StreamEnd() { finish(); }
  McpSession& session() { return *session_; }
  void finish() {
    if (done_.exchange(true)) return;
    map_->remove(session_->id());
    platform::log::debug(kTarget, "MCP SSE session {} cleaned up", session_->id());
  }

 private:
  std::shared_ptr<SessionMap> map_;
  std::shared_ptr<McpSession> session_;
  std::atomic<bool> done_{false};
};

void forward(StreamEnd& end, const SessionLimits& limits, http::SseStream& sse) {
  McpSession& session = end.session();
  // A stream already gone shows at the next write; the loop ends then.
  sse.send("endpoint", std::string(kEndpointPath) + session.id());
  auto last_write = Clock::now();
  while (sse.open()) {
    const auto idle_at = session.last_activity() + limits.idle_timeout;
    std::string text;
    switch (session.next_reply(std::min(last_write + limits.keep_alive, idle_at), text, sse.stop_token())) {
      case McpSession::Next::Ended:
        return;
      case McpSession::Next::Reply:
        if (!sse.send("message", text)) return;
        last_write = Clock::now();
        break;
      case McpSession::Next::TimedOut: {
        const auto now = Clock::now();
        if (now >= session.last_activity() + limits.idle_timeout) {
          platform::log::info(kTarget, "MCP SSE session {} closed after {} min without a message",
                              session.id(),
                              std::chrono::duration_cast<std::chrono::minutes>(limits.idle_timeout).count());
          return;
        }
        if (now >= last_write + limits.keep_alive) {
          if (!sse.comment("keep-alive")) return;
          last_write = now;
        }
        break;
      }
    }
  }
}

}  // namespace

// ---- McpSession ---------------------------------------------------------------------------------

McpSession::McpSession(std::string id, server::McpServer server, std::size_t capacity)
    : id_(std::move(id)),
      server_(std::move(server)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      last_activity_(Clock::now()) {}

McpSession::Queued McpSession::queue_reply(std::string text, Clock::time_point deadline,
                                           std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool room =
      changed_.wait_until(lock, stop, deadline, [&] { return ended_ || replies_.size() < capacity_; });
  if (ended_) return Queued::Ended;
  if (stop.stop_requested()) return Queued::Stopped;
  if (!room) return Queued::TimedOut;
  replies_.push_back(std::move(text));
  lock.unlock();
  changed_.notify_all();
  return Queued::Sent;
}

McpSession::Next McpSession::next_reply(Clock::time_point deadline, std::string& out, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool ready = changed_.wait_until(lock, stop, deadline, [&] { return ended_ || !replies_.empty(); });
  if (ended_ || stop.stop_requested()) return Next::Ended;
  if (!ready) return Next::TimedOut;
  out = std::move(replies_.front());
  replies_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return Next::Reply;
}

void McpSession::end(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    stalled_ = stalled_ || stalled;
    replies_.clear();
  }
  changed_.notify_all();
}

bool McpSession::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

void McpSession::touch() {
  std::lock_guard lock(mutex_);
  last_activity_ = Clock::now();
}

Clock::time_point McpSession::last_activity() const {
  std::lock_guard lock(mutex_);
  return last_activity_;
}

// ---- SessionMap ---------------------------------------------------------------------------------

std::shared_ptr<McpSession> SessionMap::open(std::shared_ptr<platform::pg::Pool> pool,
                                             const platform::Uuid& user_id) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.max_sessions) return nullptr;
  std::string id = platform::Uuid::v4().str();
  auto session =
      std::make_shared<McpSession>(id, server::McpServer(std::move(pool), user_id), limits_.queue_capacity);
  sessions_.emplace(std::move(id), session);
  return session;
}

std::shared_ptr<McpSession> SessionMap::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionMap::remove(const std::string& id, bool stalled) {
  std::shared_ptr<McpSession> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  gone->end(stalled);
}

std::size_t SessionMap::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

SessionLimits SessionMap::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void SessionMap::set_limits(const SessionLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

std::shared_ptr<SessionMap> new_session_map() {
  return std::make_shared<SessionMap>();
}

// ---- Routes -------------------------------------------------------------------------------------

http::Response sse_handler(const AppState& state, http::Request& request) {
  // With bearer tokens the backend serves more than the desktop's own user: a session would
  // outlive the token that opened it.
  if (state.jwt_key || state.oidc_key) throw AppError::forbidden("MCP is only available in the desktop app");
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto& map = state.mcp_sessions;
  const auto limits = map->limits();
  auto session = map->open(std::move(pool), caller.user_id);
  if (!session)
    return unavailable("Too many open MCP sessions (" + std::to_string(limits.max_sessions) +
                       "); close one and try again");
  auto end = std::make_shared<StreamEnd>(map, std::move(session));
  return http::Response::sse([end, limits](http::SseStream& sse) {
    forward(*end, limits, sse);
    end->finish();
  });
}

namespace {

http::Response closed_answer(const McpSession& session) {
  if (session.stalled()) return stalled_answer();
  throw AppError::internal("MCP session stream closed");
}

// The reply text of a "tools/call". A tool answers its failures as error results; one that failed
// because other work holds a key it needs (an import of the type) rolled back and gave its
// connection up: the call waits for the key, off any connection, and is made again.
std::optional<std::string> call_tool(McpSession& session, const protocol::JsonRpcRequest& message) {
  for (int attempt = 0;; ++attempt) {
    platform::key_locks::take_met();
    auto reply = session.server().handle_request(message);
    if (!reply) return std::nullopt;
    std::string text = reply->to_json();
    const auto met = platform::key_locks::take_met();
    if (!met || text.find(met->what()) == std::string::npos) return text;
    if (!platform::pg::wait_out(*met, platform::pg::LongWork::stop_token(), attempt)) return text;
  }
}

// Puts a reply on the session's stream and answers the POST: at once when the queue has room,
// otherwise after waiting for room (up to the session's limit) with `stop`.
http::Response queue_and_answer(SessionMap& map, McpSession& session, std::string text,
                                Clock::time_point deadline, std::stop_token stop) {
  switch (session.queue_reply(std::move(text), deadline, stop)) {
    case McpSession::Queued::Sent:
    case McpSession::Queued::Stopped:  // the client left; nobody reads the answer
      return http::Response::empty(202);
    case McpSession::Queued::Ended:
      return closed_answer(session);
    case McpSession::Queued::TimedOut:
      break;
  }
  platform::log::warn(kTarget, "MCP SSE session {} closed: its stream was not read for {} ms", session.id(),
                      map.limits().post_wait.count());
  map.remove(session.id(), true);
  return stalled_answer();
}

}  // namespace

http::Response message_handler(const AppState& state, http::Request& request) {
  const auto query = http::read_query<MessageQuery>(request.query);
  auto message = http::read_json_body<protocol::JsonRpcRequest>(request.header("content-type"), request.body);
  auto map = state.mcp_sessions;
  auto session = map->find(query.sessionId);
  if (!session) throw AppError::not_found("not found");
  session->touch();

  if (message.method == "tools/call") {
    // A tool works on the database (and may wait on its locks): it runs on the tools' executor,
    // a few at once, and the POST answers 202 there once its reply is queued. A tool's writes
    // run on when the poster leaves.
    return http::defer_to(long_work::mcp_tools(), http::OnLeave::RunOn,
                          [map, session, message = std::move(message)](std::stop_token stop) {
                            auto reply = call_tool(*session, message);
                            if (!reply) return http::Response::empty(202);
                            return queue_and_answer(*map, *session, std::move(*reply),
                                                    Clock::now() + map->limits().post_wait, stop);
                          });
  }

  auto reply = session->server().handle_request(message);
  if (!reply) return http::Response::empty(202);
  std::string text = reply->to_json();
  // The common case queues at once; a full queue is waited for off the handler slots.
  const auto now = Clock::now();
  switch (session->queue_reply(text, now)) {
    case McpSession::Queued::Sent:
      return http::Response::empty(202);
    case McpSession::Queued::Ended:
      return closed_answer(*session);
    case McpSession::Queued::Stopped:
    case McpSession::Queued::TimedOut:
      break;
  }
  const auto deadline = now + map->limits().post_wait;
  return http::defer_to(long_work::mcp_tools(), http::OnLeave::Stop,
                        [map, session, text = std::move(text), deadline](std::stop_token stop) {
                          return queue_and_answer(*map, *session, text, deadline, stop);
                        });
}

void register_routes(routes::RouteRegistry& registry) {
  registry.add("GET", "/api/mcp/sse", sse_handler);
  registry.add("POST", "/api/mcp/message", message_handler);
}

}  // namespace zarvo_backend::mcp::sse
