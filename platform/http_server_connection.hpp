#pragma once
// The server's connection state, shared by the files that implement it: http_server.cpp
// (accepting, handler slots, writing answers, streams), http_server_read.cpp (reading a
// request) and http_server_websocket.cpp (WebSockets). Included by those .cpp files only:
// it pulls in Asio and Beast.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http_server.hpp"
#include "platform/log.hpp"

namespace platform::http::server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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
// How long the thread that answered a request waits for the client's next one, and
// how much it reads of it, before leaving the connection to the event loop.
constexpr int kNextRequestWaitMs = 2;
constexpr std::size_t kNextRequestRead = 16 * 1024;

// Writes all of `data` to a connected socket from a thread that may block, waiting up
// to `timeout` for each step of progress. False when the peer is gone or too slow.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout);
// The parts one after another, as one send where the socket takes them (at most 8 parts).
bool send_all(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds timeout);

// Whether a header field `name` lists `token` (compared without case) among its
// comma-separated values.
bool header_has_token(const bhttp::request_header<>& header, bhttp::field name, std::string_view token);

// The status line and header of an answer, with the framing fields this server sets
// itself (a response's own Content-Length, Transfer-Encoding and Connection are
// dropped).
std::string response_head(const Response& response, std::optional<std::uint64_t> content_length, bool chunked,
                          bool keep_alive);

// Why a request cannot be accepted as a WebSocket, if it cannot.
std::optional<Response> websocket_refusal(const bhttp::request_header<>& header);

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
  // Whether a request waits for a handler slot.
  bool slot_wanted();
  void stop();
};

// One accepted connection. Its reads, writes and timers run on its strand of the event
// loop; a handler thread takes the request in between, and a stream takes the
// connection's socket to a thread of its own.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Reading, Handling, Deferred, Writing, Streaming, Closed };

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
  // The answer the connection waits for, while it waits: stop() gives it up for good.
  std::shared_ptr<DeferredAnswer> waiting_answer;

  // On any thread: the connection goes away at the next step of its strand.
  void close_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // On any thread, for stop(): ends the connection unless a handler has its request. A
  // deferred answer is given up: its stop token fires.
  void stop_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Reading || self->phase_ == Phase::Deferred) self->close();
    });
  }
  Phase phase() const { return phase_; }
  // On any thread: runs the handler on the strand with a slot passed on to it.
  void run_handler_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->run_handler(); });
  }

  void start();

  // On the strand, holding a handler slot.
  void run_handler();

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

  // ---- reading a request (http_server_read.cpp)
  void prepare_read();
  void start_read();
  // On the strand.
  void read_head();
  // On the strand, holding a handler slot: the next request read on this thread.
  bool read_next_here();
  void on_head(error_code ec, std::size_t);
  void on_continue_sent(error_code ec, std::size_t);
  void read_body();
  void on_body(error_code ec, std::size_t);
  void reject_body(Rejection rejection);
  // Runs the request's handler on this loop thread when a handler slot is free, or
  // queues it until one is.
  void dispatch();

  // ---- the handler and an ordinary answer, on the strand
  void handle();
  // Writes an answer that is not deferred: a stream, a produced body, a file or a plain body.
  void answer(Response response);

  // ---- a deferred answer, on the strand (http_server.cpp)
  // The handler's slot is gone; the connection waits for the answer with a read that notices
  // the client leaving (what a client sends ahead is kept for its next request).
  void wait_deferred(Response placeholder);
  void watch_client();
  void on_watch(error_code ec, std::size_t n);
  void on_answer_ready();
  void send_deferred();
  static std::size_t send_now(int fd, std::string_view data);
  std::string plain_answer(const Response& response) const;
  void write_response(Response response);
  // A body given a piece at a time (Response::body_producer), sent chunked: each piece is
  // produced holding a handler slot and goes out as far as the socket takes it at once; the rest
  // is written by the event loop without the slot, and the next piece waits for a slot taken
  // again. Then the next request or the end.
  void produce_body();
  void write_piece();
  void on_piece_written(error_code ec, std::size_t n);
  // The next piece: on a free slot now, or queued for one.
  void want_slot_for_body();
  void write_out();
  void on_written(error_code ec, std::size_t);
  void close_file();
  // After an answer: the next request, a drain of a refused body, or the end.
  void finish_exchange();
  void linger();
  void on_linger(error_code ec, std::size_t);
  // An answer written on a connection that ends after it (a malformed request).
  void answer_and_close(Response response);

  // ---- streams, on their own thread
  void stream(Response& response, std::stop_token server_stop);
  // True when the connection can carry another request.
  bool run_sse(Response& response, int fd, std::stop_token server_stop);
  // In http_server_websocket.cpp.
  void run_websocket(Response& response, std::stop_token server_stop);
  static void run_stream_handler(const std::function<void()>& body);

  // Ends the connection and leaves the registry; on the strand or the stream's thread
  // once nothing else uses the socket.
  void close();
  void server_forget();

  ServerState& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<Phase> phase_{Phase::Reading};
  bool first_ = true;
  bool in_handler_ = false;    // this connection's strand holds a handler slot
  bool reading_here_ = false;  // read_next_here() is passing a header on
  bool next_here_ = false;     // a request read by read_next_here() awaits its handler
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
  std::size_t out_sent_ = 0;  // of a piece of a produced body in out_, what went out
  BodyProducer producer_;     // a produced body's producer, between its pieces
  std::string body_head_;     // the head of a produced body, sent with its first piece
  int file_fd_ = -1;
  std::uint64_t file_left_ = 0;
  std::shared_ptr<DeferredAnswer> deferred_;
  Headers deferred_headers_;  // what the layers set on the deferred response
  bool watching_ = false;     // a read watches the client while the answer is awaited
  bool answer_ready_ = false;
};

}  // namespace platform::http::server_detail
