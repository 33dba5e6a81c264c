#pragma once
// A Chrome DevTools Protocol client over a browser's remote-debugging pipe: NUL-framed JSON
// messages on the child's descriptors 3 and 4 (no listening port another local process could
// drive). Calls carry request ids and wait for their answer within a limit; flat target
// sessions are addressed by their session id; events go to registered handlers and waiters.
// Every wait is bounded and stoppable.
//
//   platform::cdp::Connection cdp(platform::process::spawn_fd_pair(options));
//   auto version = cdp.call("Browser.getVersion");
//   auto id = cdp.on("Page.javascriptDialogOpening", [&](const auto& params, const auto& session) {...});

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/stdio_child.hpp"

namespace platform::cdp {

// A failed call: the protocol's error, a time-out, a stop, or the pipe's end.
class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a byte stream into messages, each ended by a NUL byte.
class FrameReader {
 public:
  // One message longer than `max_message` bytes ends the stream (FrameTooLong).
  explicit FrameReader(std::size_t max_message = kDefaultMaxMessage) : max_(max_message) {}
  static constexpr std::size_t kDefaultMaxMessage = std::size_t{256} << 20;

  class FrameTooLong : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // Adds bytes and appends the messages they complete to `out`, in order. Throws FrameTooLong.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // Bytes of a message not yet ended.
  std::size_t pending() const { return partial_.size(); }

 private:
  std::size_t max_;
  std::string partial_;
};

inline constexpr std::chrono::milliseconds kDefaultCallLimit{30000};

class Connection {
 public:
  using Handler = std::function<void(const boost::json::object& params, const std::string& session_id)>;

  // Takes the child and starts the reader thread.
  explicit Connection(std::unique_ptr<process::StdioChild> child);
  // Stops the reader thread and kills the child's process group.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `method` (to the target session `session_id`, the browser when empty) and waits for
  // its answer's result. Throws CdpError: "<method>: <the protocol's message>", "<method> timed
  // out after N ms", "<method> stopped", "the browser closed its debugging pipe".
  boost::json::value call(std::string_view method, boost::json::object params = {},
                          std::string_view session_id = {},
                          std::chrono::milliseconds limit = kDefaultCallLimit, std::stop_token stop = {});
  // Sends without waiting; the answer is dropped. Safe from an event handler. Throws CdpError
  // when the message cannot be written.
  void send(std::string_view method, boost::json::object params = {}, std::string_view session_id = {});

  // Calls `handler` on the reader thread for every event `method` (of any session). A handler
  // must not wait for a call's answer (`send` is fine). Returns the id `off` takes.
  std::uint64_t on(std::string method, Handler handler);
  void off(std::uint64_t id);

  // Waits for the next event `method` of `session_id` whose parameters `accept` (any when
  // empty), registered before the call returns. None when `limit` passed or `stop` fired.
  class Waiter;
  std::unique_ptr<Waiter> expect(std::string method, std::string session_id,
                                 std::function<bool(const boost::json::object&)> accept = {});

  bool is_closed() const;
  process::StdioChild& child() { return *child_; }

 private:
  struct HandlerEntry {
    std::uint64_t id;
    std::string method;
    std::shared_ptr<Handler> handler;
  };
  void read_loop(std::stop_token stop);
  void dispatch(std::string_view message);
  std::int64_t write_message(std::string_view method, boost::json::object params, std::string_view session_id,
                             bool want_answer);

  std::unique_ptr<process::StdioChild> child_;
  std::mutex write_mutex_;  // one message written at a time
  // Held while handlers run: `off` returns only once its handler is no longer running.
  std::recursive_mutex dispatch_mutex_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any answered_;
  std::int64_t next_id_ = 1;
  // Calls waiting for their answer: the answer (a whole message) once it came.
  std::map<std::int64_t, std::optional<boost::json::object>> pending_;
  std::vector<HandlerEntry> handlers_;
  std::uint64_t next_handler_ = 1;
  bool closed_ = false;

  std::jthread reader_;
};

class Connection::Waiter {
 public:
  ~Waiter();
  // The event's parameters, or none when `limit` passed, `stop` fired or the pipe closed.
  std::optional<boost::json::object> wait(std::chrono::milliseconds limit, std::stop_token stop = {});

 private:
  friend class Connection;
  Connection* connection_ = nullptr;
  std::uint64_t handler_ = 0;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<boost::json::object> event_;
};

}  // namespace platform::cdp
