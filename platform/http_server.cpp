#include "platform/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/log.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "platform::http";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// How long unread request bytes are drained after a refused body before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Descriptors kept for everything but connections (the database pool, log and body
// files, the descriptors of streams) when the cap is derived from the limit.
constexpr std::uint64_t kReservedDescriptors = 128;
// How often the cap and accept failures are logged while they last.
constexpr auto kReportInterval = std::chrono::minutes(1);
// The wait before accepting again when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

struct OpResult {
  error_code ec;
  std::size_t bytes = 0;
  bool done = false;
};

// The one completion handler type of the WebSocket's blocking operations: one type
// (instead of a lambda per call site) keeps Beast's composed operations instantiated
// once each.
struct Completion {
  OpResult* result;
  void operator()(error_code ec, std::size_t bytes) const {
    result->ec = ec;
    result->bytes = bytes;
    result->done = true;
  }
  void operator()(error_code ec) const { (*this)(ec, 0); }
};

// Starts one asynchronous operation on a private io_context and runs that context on
// the calling thread until the operation completes: blocking calls with Beast's
// timeouts, for a WebSocket's own thread.
template <class Initiate>
OpResult run_op(asio::io_context& ioc, Initiate&& initiate) {
  OpResult result;
  initiate(Completion{&result});
  ioc.restart();
  while (!result.done) {
    if (ioc.run_one() == 0) {
      // Cannot happen while the operation is pending; answer as if it was cancelled.
      assert(false && "io_context ran out of work before the operation completed");
      result.ec = asio::error::operation_aborted;
      break;
    }
  }
  return result;
}

std::string os_error_text(const error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Writes all of `data` to a connected socket from a thread that may block, waiting up
// to `timeout` for each step of progress. False when the peer is gone or too slow.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Logs at most once per interval; the first call logs.
class Throttle {
 public:
  bool due() {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_.load();
    const auto interval = std::chrono::duration_cast<Clock::duration>(kReportInterval).count();
    if (last != kNever && now - last < interval) return false;
    return last_.compare_exchange_strong(last, now);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

// A temporary file for a streamed request body, removed when this goes away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close_fd();
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

  // Throws std::runtime_error when the folder or the file cannot be made.
  void create(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string name = (dir / "upload-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0)
      throw std::runtime_error("cannot create a temporary file in " + dir.string() + ": " +
                               std::strerror(errno));
    path_ = name;
  }
  void write(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

bool header_has_token(const bhttp::request_header<>& header, bhttp::field name, std::string_view token) {
  for (auto it = header.find(name); it != header.end() && it->name() == name; ++it) {
    std::string_view value = it->value();
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view piece = value.substr(start, end - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (iequals(piece, token)) return true;
      start = end + 1;
    }
  }
  return false;
}

// Why a request cannot be accepted as a WebSocket, if it cannot.
std::optional<Response> websocket_refusal(const bhttp::request_header<>& header) {
  if (header.method() != bhttp::verb::get) return Response::text(405, "Request method must be `GET`");
  if (!header_has_token(header, bhttp::field::connection, "upgrade")) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  if (!header_has_token(header, bhttp::field::upgrade, "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (header[bhttp::field::sec_websocket_version] != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (header.find(bhttp::field::sec_websocket_key) == header.end()) {
    return Response::text(400, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

// Header text without line breaks, so no value can add fields or end the header.
void append_field_text(std::string& out, std::string_view text) {
  for (char ch : text) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

// The status line and header of an answer, with the framing fields this server sets
// itself (a response's own Content-Length, Transfer-Encoding and Connection are
// dropped).
std::string response_head(const Response& response, std::optional<std::uint64_t> content_length, bool chunked,
                          bool keep_alive) {
  const auto status = static_cast<unsigned>(response.status);
  const auto known = bhttp::int_to_status(status);
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", status,
                  known == bhttp::status::unknown ? std::string_view("Unknown")
                                                  : std::string_view(bhttp::obsolete_reason(known)));
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
        iequals(name, "connection")) {
      continue;
    }
    append_field_text(out, name);
    out += ": ";
    append_field_text(out, value);
    out += "\r\n";
  }
  if (content_length) out += fmt::format("content-length: {}\r\n", *content_length);
  if (chunked) out += "transfer-encoding: chunked\r\n";
  out += keep_alive ? "connection: keep-alive\r\n" : "connection: close\r\n";
  out += "\r\n";
  return out;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// ---- SSE -----------------------------------------------------------------------------

class ServerSse final : public SseStream {
 public:
  ServerSse(int fd, std::stop_token server_stop, std::chrono::milliseconds write_timeout)
      : fd_(fd),
        write_timeout_(write_timeout),
        server_stop_(std::move(server_stop), [this] { stop_.request_stop(); }) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ >= 0) watcher_ = std::thread([this] { watch(); });
  }

  ~ServerSse() override {
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
      watcher_.join();
      ::close(wake_fd_);
    }
  }

  bool send(std::string_view event, std::string_view data, std::string_view id) override {
    std::string text;
    if (!event.empty()) {
      text += "event: ";
      append_field_text(text, event);  // a line break would end the field early
      text += '\n';
    }
    if (!id.empty()) {
      text += "id: ";
      append_field_text(text, id);
      text += '\n';
    }
    std::size_t start = 0;
    while (true) {
      std::size_t end = data.find('\n', start);
      std::string_view line =
          data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text += "data: ";
      text += line;
      text += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    text += '\n';
    return write_chunk(text);
  }

  bool comment(std::string_view comment_text) override {
    std::string text;
    std::size_t start = 0;
    while (true) {
      std::size_t end = comment_text.find('\n', start);
      text += ": ";
      text +=
          comment_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      text += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    text += '\n';
    return write_chunk(text);
  }

  bool open() const override { return !stop_.stop_requested(); }
  std::stop_token stop_token() const override { return stop_.get_token(); }

  // Ends the chunked body after the handler returned. True when the connection can
  // carry another request.
  bool finish() {
    std::lock_guard lock(write_mutex_);
    if (stop_.stop_requested()) return false;
    return send_all(fd_, "0\r\n\r\n", write_timeout_) && !stop_.stop_requested();
  }

 private:
  bool write_chunk(std::string_view text) {
    std::lock_guard lock(write_mutex_);
    if (stop_.stop_requested()) return false;
    if (!send_all(fd_, fmt::format("{:x}\r\n{}\r\n", text.size(), text), write_timeout_)) {
      stop_.request_stop();
      return false;
    }
    return true;
  }

  // Watches the socket for the client going away (or the connection being shut down)
  // while the handler is busy elsewhere, and fires the stop token.
  void watch() {
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        stop_.request_stop();
        return;
      }
    }
  }

  int fd_;
  std::chrono::milliseconds write_timeout_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> server_stop_;
  std::mutex write_mutex_;  // serialises writes to fd_ by any thread
  int wake_fd_ = -1;
  std::thread watcher_;
};

// ---- WebSocket -----------------------------------------------------------------------

class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(asio::io_context& ioc, tcp::socket& socket, std::stop_token stop)
      : ioc_(ioc), ws_(socket), stop_(std::move(stop)) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
  }

  // Completes the handshake, adding the response's own headers to the 101 answer.
  bool accept(const bhttp::request_header<>& header, const Headers& extra) {
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& [name, value] : extra) res.set(name, value);
    }));
    bhttp::request<bhttp::empty_body> request(header);
    auto r = run_op(ioc_, [&](Completion handler) { ws_.async_accept(request, handler); });
    open_ = !r.ec;
    return open_;
  }

  bool send_text(std::string_view text) override { return write(text, true); }
  bool send_binary(std::string_view data) override { return write(data, false); }

  std::optional<Message> receive() override {
    Message message;
    while (true) {
      switch (receive_for(std::chrono::hours(1), message)) {
        case Wait::Message:
          return message;
        case Wait::Closed:
          return std::nullopt;
        case Wait::Timeout:
          break;
      }
    }
  }

  Wait receive_for(std::chrono::milliseconds timeout, Message& out) override {
    if (!read_started_) {
      if (!open_) return Wait::Closed;
      start_read();
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ioc_.restart();
    while (!read_.done) {
      if (ioc_.run_one_until(deadline) == 0) break;
    }
    if (!read_.done) return Wait::Timeout;
    read_started_ = false;
    if (read_.ec) {
      open_ = false;
      return Wait::Closed;
    }
    out.binary = !ws_.got_text();
    out.data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return Wait::Message;
  }

  void close(std::uint16_t code, std::string_view reason) override {
    if (!open_) return;
    open_ = false;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    run_op(ioc_, [&](Completion done) { ws_.async_close(why, done); });
    finish_read();
  }

  bool open() const override { return open_; }
  std::stop_token stop_token() const override { return stop_; }

  // Ends a read still pending before the stream goes away.
  void drain() {
    if (!read_pending()) return;
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    finish_read();
  }

 private:
  bool read_pending() const { return read_started_ && !read_.done; }

  void start_read() {
    read_started_ = true;
    read_ = OpResult{};
    ws_.async_read(buffer_, Completion{&read_});
  }

  void finish_read() {
    ioc_.restart();
    while (read_pending() && ioc_.run_one() > 0) {
    }
  }

  bool write(std::string_view data, bool text) {
    if (!open_) return false;
    ws_.text(text);
    auto r =
        run_op(ioc_, [&](Completion done) { ws_.async_write(asio::buffer(data.data(), data.size()), done); });
    if (r.ec) open_ = false;
    return !r.ec;
  }

  asio::io_context& ioc_;
  websocket::stream<tcp::socket&> ws_;  // its own timeouts, not those of the tcp_stream
  std::stop_token stop_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool read_started_ = false;  // a read was started and its message not yet taken
  OpResult read_;              // the state of the last read started
};

std::once_flag descriptor_limit_once;
std::uint64_t descriptor_limit = 0;

}  // namespace

std::uint64_t raise_descriptor_limit() {
  std::call_once(descriptor_limit_once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      descriptor_limit = 1024;
      return;
    }
    const auto soft = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    descriptor_limit = limit.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 20 : limit.rlim_cur;
    log::info(kLogTarget, "Descriptor limit: soft {} raised to {} (hard limit {})",
              soft == RLIM_INFINITY ? std::string("unlimited") : std::to_string(soft), descriptor_limit,
              limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max));
  });
  return descriptor_limit;
}

// ---- the server ----------------------------------------------------------------------

namespace {

class Connection;

struct ServerState {
  ServerOptions options;
  asio::io_context loop;
  // Keeps the loop threads running while every connection is with a handler.
  asio::executor_work_guard<asio::io_context::executor_type> loop_work = asio::make_work_guard(loop);
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(loop);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry_timer{accept_strand};
  std::shared_ptr<const Router> router;
  std::vector<std::thread> io_threads;
  // Handler slots: at most this many handlers run at once, so the other loop threads
  // are always free for the connections' reads and writes.
  std::mutex slots_mutex;  // guards free_slots and waiting
  unsigned free_slots = 0;
  std::deque<std::shared_ptr<Connection>> waiting;  // requests waiting for a slot, oldest first
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;  // fires for streams when the server stops
  bool serving = false;
  bool stopped = false;
  std::size_t cap = 0;
  Throttle evict_report;
  Throttle refuse_report;
  Throttle accept_report;

  // Guards connections, idle, each Connection's registry fields, streams and the
  // stream descriptors.
  std::mutex registry_mutex;
  std::condition_variable registry_changed;
  std::list<std::shared_ptr<Connection>> connections;
  // Connections waiting for a request, longest waiting first.
  std::list<Connection*> idle;
  struct StreamThread {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::list<StreamThread> streams;

  explicit ServerState(ServerOptions o) : options(std::move(o)) {
    if (options.upload_dir.empty())
      options.upload_dir = std::filesystem::temp_directory_path() / "zarvo-uploads";
  }

  void start_accept();
  void on_accept(error_code ec, tcp::socket socket);
  void admit(tcp::socket socket);
  void run_stream(std::function<void(std::stop_token)> body);
  // Takes a handler slot for `c`, or queues it for the next slot released.
  bool take_slot(const std::shared_ptr<Connection>& c);
  // Passes the slot on to the longest waiting request, if any.
  void release_slot();
  void stop();
};

// One accepted connection. Its reads, writes and timers run on its strand of the event
// loop; a handler thread takes the request in between, and a stream takes the
// connection's socket to a thread of its own.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Reading, Handling, Writing, Streaming, Closed };

  Connection(ServerState& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  // Registry fields, guarded by ServerState::registry_mutex.
  std::list<std::shared_ptr<Connection>>::iterator registry_pos;
  std::list<Connection*>::iterator idle_pos;
  bool is_idle = false;
  bool evicted = false;
  bool registered = false;
  bool waiting_for_head = false;
  std::uint64_t read_generation = 0;
  int stream_fd = -1;  // the socket a stream's thread writes to, while it runs

  // On any thread: the connection goes away at the next step of its strand.
  void close_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // On any thread, for stop(): ends the connection unless a handler has its request.
  void stop_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Reading) self->close();
    });
  }
  Phase phase() const { return phase_; }
  // On any thread: runs the handler on the strand with a slot passed on to it.
  void run_handler_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->run_handler(); });
  }

  void start() {
    guarded([&] {
      error_code ec;
      stream_.socket().set_option(tcp::no_delay(true), ec);
      auto remote = stream_.socket().remote_endpoint(ec);
      if (!ec) {
        remote_address_ = remote.address().to_string();
        remote_port_ = remote.port();
      }
      read_head();
    });
  }

 private:
  // Runs a step of the connection; nothing escapes it: a failure ends the connection.
  template <class Fn>
  void guarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "connection failed: {}", e.what());
      close();
    } catch (...) {
      log::error(kLogTarget, "connection failed with an unknown exception");
      close();
    }
  }

  bool server_stopping() const { return server_.stopping.load(); }

  // A read for the next request is about to start.
  std::uint64_t begin_waiting() {
    std::lock_guard lock(server_.registry_mutex);
    waiting_for_head = true;
    return ++read_generation;
  }

  // The connection may be closed for another at the cap while its read waits for a
  // request's first byte, unless that read has completed or another started since.
  void mark_idle(std::uint64_t generation) {
    std::lock_guard lock(server_.registry_mutex);
    if (generation != read_generation || !waiting_for_head || is_idle || evicted) return;
    idle_pos = server_.idle.insert(server_.idle.end(), this);
    is_idle = true;
  }

  // The read for a request has completed.
  void end_waiting() {
    std::lock_guard lock(server_.registry_mutex);
    waiting_for_head = false;
    if (is_idle) server_.idle.erase(idle_pos);
    is_idle = false;
  }

  bool was_evicted() {
    std::lock_guard lock(server_.registry_mutex);
    return evicted;
  }

  void prepare_read() {
    request_ = Request{};
    request_.remote_address = remote_address_;
    request_.remote_port = remote_port_;
    body_file_.reset();
    body_left_unread_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the route's limit is applied once the route is known
    stream_.expires_after(first_ ? server_.options.read_timeout : server_.options.idle_timeout);
    first_ = false;
  }

  void start_read() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Connection::on_head, shared_from_this()));
  }

  // On the strand.
  void read_head() {
    if (server_stopping()) return close();
    phase_ = Phase::Reading;
    prepare_read();
    const std::uint64_t generation = begin_waiting();
    // Nothing of a next request has arrived yet.
    if (buffer_.size() == 0) mark_idle(generation);
    start_read();
  }

  void on_head(error_code ec, std::size_t) {
    guarded([&] {
      end_waiting();
      if (was_evicted() || phase_ == Phase::Closed) return close();
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
            ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
          // A malformed request: answer and give up on the connection.
          return answer_and_close(Response::text(400, "Bad Request"));
        }
        return close();
      }
      if (server_stopping()) return close();
      stream_.expires_never();
      const auto& header = parser_->get();
      request_.method_text = std::string(header.method_string());
      request_.method = parse_method(request_.method_text);
      std::string_view target = header.target();
      auto question = target.find('?');
      request_.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) request_.query = std::string(target.substr(question + 1));
      request_.version = header.version();
      for (const auto& field : header)
        request_.headers.add(std::string(field.name_string()), std::string(field.value()));
      keep_alive_ = header.keep_alive();

      // Only "chunked" is a transfer coding this server decodes; with any other the
      // body's end cannot be found, so the connection cannot go on.
      auto codings = request_.headers.get_all("transfer-encoding");
      if (!codings.empty() && (codings.size() != 1 || !iequals(trim_blanks(codings.front()), "chunked")))
        return answer_and_close(Response::text(400, "Unsupported Transfer-Encoding"));

      route_ = server_.router->options_for(request_.method, request_.path);
      if (parser_->is_done()) return dispatch();
      auto length = parser_->content_length();
      if (length && *length > route_.body_limit) {
        request_.body_rejection = Rejection(413, std::string(kBodyLimitText));
        body_left_unread_ = true;
        return dispatch();
      }
      body_deadline_ = Clock::now() + server_.options.body_timeout;
      if (route_.stream_body_to_file) {
        try {
          body_file_.emplace();
          body_file_->create(server_.options.upload_dir);
        } catch (const std::runtime_error& e) {
          // The temporary folder is unusable or full: the request cannot be served.
          log::error(kLogTarget, "cannot store a request body: {}", e.what());
          body_file_.reset();
          return answer_and_close(Response::text(500, "Internal Server Error"));
        }
      }
      parser_->body_limit(route_.body_limit);  // counts chunked bodies down as they arrive
      if (header_has_token(header, bhttp::field::expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(server_.options.write_timeout);
        return asio::async_write(
            stream_, asio::const_buffer(kContinue.data(), kContinue.size()),
            beast::bind_front_handler(&Connection::on_continue_sent, shared_from_this()));
      }
      read_body();
    });
  }

  static std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  void on_continue_sent(error_code ec, std::size_t) {
    guarded([&] {
      if (ec) return close();
      read_body();
    });
  }

  void read_body() {
    if (server_stopping()) return close();
    chunk_.resize(kFileChunk);
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    // Silence is allowed for read_timeout at a time, the whole body for body_timeout.
    stream_.expires_at(std::min(Clock::now() + server_.options.read_timeout, body_deadline_));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Connection::on_body, shared_from_this()));
  }

  void on_body(error_code ec, std::size_t) {
    guarded([&] {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) return reject_body(Rejection(413, std::string(kBodyLimitText)));
      if (ec) {
        if (ec == beast::error::timeout && Clock::now() >= body_deadline_) {
          log::warn(kLogTarget, "request body from {}:{} not received within {} s; connection closed",
                    remote_address_, remote_port_,
                    std::chrono::duration_cast<std::chrono::seconds>(server_.options.body_timeout).count());
        }
        return close();
      }
      const std::size_t n = chunk_.size() - parser_->get().body().size;
      request_.body_size += n;
      if (request_.body_size > route_.body_limit)
        return reject_body(Rejection(413, std::string(kBodyLimitText)));
      if (body_file_) {
        body_file_->write(chunk_.data(), n);
      } else {
        request_.body.append(chunk_.data(), n);
      }
      if (!parser_->is_done()) return read_body();
      std::vector<char>().swap(chunk_);
      if (body_file_) {
        body_file_->close_fd();
        request_.body_file = body_file_->path();
      }
      dispatch();
    });
  }

  void reject_body(Rejection rejection) {
    request_.body_rejection = std::move(rejection);
    request_.body.clear();
    request_.body_file.reset();
    body_file_.reset();
    std::vector<char>().swap(chunk_);
    body_left_unread_ = true;
    dispatch();
  }

  // Runs the request's handler on this loop thread when a handler slot is free, or
  // queues it until one is.
  void dispatch() {
    stream_.expires_never();
    if (body_left_unread_) keep_alive_ = false;
    phase_ = Phase::Handling;
    if (server_.take_slot(shared_from_this())) run_handler();
  }

 public:
  // On the strand, holding a handler slot.
  void run_handler() {
    guarded([&] { handle(); });
    server_.release_slot();
  }

 private:
  void handle() {
    if (server_stopping()) return close();  // queued when the server began to stop
    Response response;
    try {
      response = server_.router->handle(request_);
    } catch (...) {
      // Router::handle answers every failure itself; this is the last guard.
      response = Response::text(500, "Internal Server Error");
    }
    body_file_.reset();  // the handler is done with it
    if (server_stopping()) keep_alive_ = false;
    if (response.websocket_handler || (response.sse_handler && request_.method != Method::Head)) {
      phase_ = Phase::Streaming;
      auto self = shared_from_this();
      auto shared = std::make_shared<Response>(std::move(response));
      server_.run_stream([self, shared](std::stop_token stop) { self->stream(*shared, stop); });
      return;
    }
    if (response.body_file) return write_response(std::move(response));
    // The answer goes out at once as far as the socket takes it; the rest is written
    // when the socket has room.
    phase_ = Phase::Writing;
    out_ = plain_answer(response);
    const std::size_t sent = send_now(stream_.socket().native_handle(), out_);
    if (sent < out_.size()) {
      out_.erase(0, sent);
      return write_out();
    }
    std::string().swap(out_);
    finish_exchange();
  }

  // What the socket takes of `data` without waiting.
  static std::size_t send_now(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // full for now, or broken: the event loop's write finds out which
      }
    }
    return sent;
  }

  // The head and body of an answer held in memory.
  std::string plain_answer(const Response& response) const {
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    std::string out = response_head(response, no_body ? std::nullopt : std::optional(response.body.size()),
                                    false, keep_alive_);
    if (request_.method != Method::Head && !no_body) out += response.body;
    return out;
  }

  // ---- writing an ordinary answer, on the strand

  void write_response(Response response) {
    phase_ = Phase::Writing;
    const bool head = request_.method == Method::Head;
    if (response.body_file) {
      int fd = ::open(response.body_file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return write_response(Response::empty(404));
      }
      file_fd_ = fd;
      out_ = response_head(response, static_cast<std::uint64_t>(info.st_size), false, keep_alive_);
      file_left_ = head ? 0 : static_cast<std::uint64_t>(info.st_size);
      return write_out();
    }
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    out_ = response_head(response, no_body ? std::nullopt : std::optional(response.body.size()), false,
                         keep_alive_);
    if (!head && !no_body) out_ += response.body;
    write_out();
  }

  void write_out() {
    stream_.expires_after(server_.options.write_timeout);
    asio::async_write(stream_, asio::const_buffer(out_.data(), out_.size()),
                      beast::bind_front_handler(&Connection::on_written, shared_from_this()));
  }

  void on_written(error_code ec, std::size_t) {
    guarded([&] {
      if (ec) return close();
      if (file_fd_ >= 0 && file_left_ > 0) {
        out_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_left_)));
        ssize_t n;
        do {
          n = ::read(file_fd_, out_.data(), out_.size());
        } while (n < 0 && errno == EINTR);
        // A file that shrank or fails cannot keep the announced length: drop the connection.
        if (n <= 0) return close();
        out_.resize(static_cast<std::size_t>(n));
        file_left_ -= static_cast<std::uint64_t>(n);
        return write_out();
      }
      close_file();
      std::string().swap(out_);
      stream_.expires_never();
      finish_exchange();
    });
  }

  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_left_ = 0;
  }

  // After an answer: the next request, a drain of a refused body, or the end.
  void finish_exchange() {
    if (body_left_unread_) return linger();
    if (!keep_alive_ || server_stopping()) return close();
    read_head();
  }

  // Discards what the client still sends after a refused body, for a short while, so
  // that closing does not reset the connection before the client read the answer.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    chunk_.resize(kFileChunk);
    stream_.expires_after(kLingerTime);
    stream_.async_read_some(asio::buffer(chunk_),
                            beast::bind_front_handler(&Connection::on_linger, shared_from_this()));
  }

  void on_linger(error_code ec, std::size_t) {
    guarded([&] {
      if (ec || server_stopping()) return close();
      stream_.async_read_some(asio::buffer(chunk_),
                              beast::bind_front_handler(&Connection::on_linger, shared_from_this()));
    });
  }

  // An answer written on a connection that ends after it (a malformed request).
  void answer_and_close(Response response) {
    keep_alive_ = false;
    body_left_unread_ = false;
    write_response(std::move(response));
  }

  // ---- streams, on their own thread

  void stream(Response& response, std::stop_token server_stop) {
    const int fd = stream_.socket().native_handle();
    {
      std::lock_guard lock(server_.registry_mutex);
      stream_fd = fd;
    }
    bool resume = false;
    if (response.websocket_handler) {
      run_websocket(response, server_stop);
    } else {
      resume = run_sse(response, fd, server_stop);
    }
    {
      std::lock_guard lock(server_.registry_mutex);
      stream_fd = -1;
    }
    if (resume && !server_stopping()) {
      asio::post(stream_.get_executor(),
                 [self = shared_from_this()] { self->guarded([&] { self->read_head(); }); });
    } else {
      close_soon();
    }
  }

  // True when the connection can carry another request.
  bool run_sse(Response& response, int fd, std::stop_token server_stop) {
    if (!send_all(fd, response_head(response, std::nullopt, true, keep_alive_),
                  server_.options.write_timeout))
      return false;
    ServerSse sse(fd, std::move(server_stop), server_.options.write_timeout);
    run_stream_handler([&] { response.sse_handler(sse); });
    return sse.finish() && keep_alive_;
  }

  void run_websocket(Response& response, std::stop_token server_stop) {
    const auto& header = parser_->get();
    if (auto refusal = websocket_refusal(header)) {
      const bool no_body = request_.method == Method::Head;
      std::string out = response_head(*refusal, refusal->body.size(), false, false);
      if (!no_body) out += refusal->body;
      send_all(stream_.socket().native_handle(), out, server_.options.write_timeout);
      return;
    }
    // The socket moves to a private event loop that this thread runs for the
    // WebSocket's blocking calls. The descriptor stays registered in stream_fd, so stop()
    // can shut it down; it is closed when the connection closes.
    asio::io_context ioc;
    error_code ec;
    const auto protocol = stream_.socket().local_endpoint(ec).protocol();
    if (ec) return;
    int fd = stream_.socket().release(ec);
    if (ec) return;
    tcp::socket socket(ioc);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    {
      ServerWebSocket ws(ioc, socket, std::move(server_stop));
      if (ws.accept(header, response.headers)) {
        run_stream_handler([&] { response.websocket_handler(ws); });
        ws.close(1000, {});
        ws.drain();
      }
    }
    // Closed under the registry mutex, so stop() never shuts down a reused descriptor.
    std::lock_guard lock(server_.registry_mutex);
    stream_fd = -1;
    socket.close(ec);
  }

  // Streams run after their headers are out: a failure can only be logged.
  static void run_stream_handler(const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "stream handler failed: {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "stream handler failed with an unknown exception");
    }
  }

  // Ends the connection and leaves the registry; on the strand or the stream's thread
  // once nothing else uses the socket.
  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    close_file();
    body_file_.reset();
    {
      std::lock_guard lock(server_.registry_mutex);
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    }
    server_forget();
  }

  void server_forget() {
    std::shared_ptr<Connection> keep;  // released after the lock
    {
      std::lock_guard lock(server_.registry_mutex);
      if (is_idle) server_.idle.erase(idle_pos);
      is_idle = false;
      if (registered) {
        keep = std::move(*registry_pos);
        server_.connections.erase(registry_pos);
        registered = false;
      }
    }
    server_.registry_changed.notify_all();
  }

  ServerState& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<Phase> phase_{Phase::Reading};
  bool first_ = true;
  bool keep_alive_ = true;
  bool body_left_unread_ = false;
  std::string remote_address_;
  std::uint16_t remote_port_ = 0;
  Request request_;
  RouteOptions route_;
  std::optional<TempFile> body_file_;
  std::vector<char> chunk_;
  Clock::time_point body_deadline_{};
  std::string out_;
  int file_fd_ = -1;
  std::uint64_t file_left_ = 0;
};

void ServerState::start_accept() {
  acceptor.async_accept(asio::make_strand(loop),
                        [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void ServerState::on_accept(error_code ec, tcp::socket socket) {
  try {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors or memory, or a connection that died in the queue: wait a
      // little where waiting helps, and go on accepting.
      const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                             ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      if (accept_report.due()) log::error(kLogTarget, "accepting a connection failed: {}", os_error_text(ec));
      if (!exhausted) return start_accept();
      retry_timer.expires_after(kAcceptBackoff);
      retry_timer.async_wait([this](error_code wait_ec) {
        if (!wait_ec && !stopping) start_accept();
      });
      return;
    }
    admit(std::move(socket));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "accepting a connection failed: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "accepting a connection failed with an unknown exception");
  }
  if (!stopping) start_accept();
}

void ServerState::admit(tcp::socket socket) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(registry_mutex);
    if (connections.size() >= cap) {
      if (idle.empty()) {
        if (refuse_report.due())
          log::warn(kLogTarget,
                    "Connection cap of {} reached with no idle connection; refusing new connections", cap);
        error_code ignored;
        socket.close(ignored);
        return;
      }
      if (evict_report.due())
        log::warn(kLogTarget, "Connection cap of {} reached; closing the longest idle connections", cap);
      Connection* oldest = idle.front();
      idle.pop_front();
      oldest->is_idle = false;
      oldest->evicted = true;
      oldest->close_soon();
    }
    connection = std::make_shared<Connection>(*this, std::move(socket));
    connection->registry_pos = connections.insert(connections.end(), connection);
    connection->registered = true;
  }
  connection->start();
}

void ServerState::run_stream(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(registry_mutex);
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->finished) {
      it->thread.join();
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
  auto& entry = streams.emplace_back();
  entry.thread = std::thread([&entry, body = std::move(body), stop = stop_source.get_token()] {
    body(stop);
    entry.finished = true;
  });
}

bool ServerState::take_slot(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(slots_mutex);
  if (free_slots > 0) {
    --free_slots;
    return true;
  }
  waiting.push_back(c);
  return false;
}

void ServerState::release_slot() {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard lock(slots_mutex);
    if (waiting.empty()) {
      ++free_slots;
      return;
    }
    next = std::move(waiting.front());
    waiting.pop_front();
  }
  // The slot passes to the waiting request, run on its own strand.
  next->run_handler_soon();
}

void ServerState::stop() {
  if (stopped) return;
  stopped = true;
  stopping = true;
  if (!serving) {
    error_code ignored;
    acceptor.close(ignored);
    return;
  }
  asio::post(accept_strand, [this] {
    error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
  });
  stop_source.request_stop();
  {
    std::lock_guard lock(registry_mutex);
    for (auto& c : connections) {
      if (c->stream_fd >= 0) {
        ::shutdown(c->stream_fd, SHUT_RDWR);
      } else {
        c->stop_soon();
      }
    }
  }
  // Requests with a handler finish and write their answers; then every connection is
  // gone.
  {
    std::unique_lock lock(registry_mutex);
    registry_changed.wait_for(lock, options.write_timeout + options.read_timeout,
                              [&] { return connections.empty(); });
    for (auto& c : connections) c->close_soon();
  }
  {
    std::unique_lock lock(registry_mutex);
    registry_changed.wait_for(lock, std::chrono::seconds(5), [&] { return connections.empty(); });
  }
  std::list<StreamThread> ended;
  {
    std::lock_guard lock(registry_mutex);
    ended.swap(streams);
  }
  for (auto& s : ended) s.thread.join();
  loop_work.reset();
  loop.stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  {
    std::lock_guard lock(slots_mutex);
    waiting.clear();
  }
  std::lock_guard lock(registry_mutex);
  connections.clear();
  idle.clear();
}

}  // namespace

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
}

void Server::bind(std::string_view address, std::uint16_t port) {
  assert(!impl_->acceptor.is_open() && !impl_->serving);
  error_code ec;
  tcp::resolver resolver(impl_->loop);
  auto results =
      resolver.resolve(std::string(address), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw std::runtime_error("could not resolve to any address");
  error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl_->accept_strand);
    if (acceptor.open(entry.endpoint().protocol(), ec); ec) {
      last = ec;
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(entry.endpoint(), ec); ec) {
      last = ec;
      continue;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      last = ec;
      continue;
    }
    impl_->acceptor = std::move(acceptor);
    return;
  }
  throw std::runtime_error(os_error_text(last));
}

std::uint16_t Server::local_port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::serve(Router router) {
  assert(impl_->acceptor.is_open() && !impl_->serving);
  impl_->serving = true;
  impl_->router = std::make_shared<const Router>(std::move(router));
  const std::uint64_t limit = raise_descriptor_limit();
  // Each connection holds one descriptor; the rest of the process keeps a reserve, and a
  // stream's few extra descriptors are counted in the half left over.
  const std::uint64_t derived = limit > 2 * kReservedDescriptors ? (limit - kReservedDescriptors) / 2 : 16;
  impl_->cap =
      impl_->options.max_connections ? impl_->options.max_connections : static_cast<std::size_t>(derived);
  log::info(kLogTarget, "Connection cap: {} open connections (descriptor limit {})", impl_->cap, limit);
  impl_->free_slots = std::max(1u, impl_->options.handler_threads);
  impl_->start_accept();
  // The loop threads: handler_threads of them may be running handlers at once, the
  // other io_threads are always left for reading and writing.
  const unsigned threads = std::max(1u, impl_->options.io_threads) + impl_->free_slots;
  for (unsigned i = 0; i < threads; ++i)
    impl_->io_threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->loop.run();
          return;
        } catch (const std::exception& e) {
          log::error(kLogTarget, "event loop failed: {}", e.what());
        }
      }
    });
}

std::size_t Server::connection_cap() const {
  return impl_->cap;
}

void Server::stop() {
  impl_->stop();
}

}  // namespace platform::http
