#include "platform/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

constexpr std::string_view kLogTarget = "platform::http";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// How long unread request bytes are drained after a refused body before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

struct OpResult {
  error_code ec;
  std::size_t bytes = 0;
  bool done = false;
};

// The one completion handler type of every operation here: one type (instead of a
// lambda per call site) keeps Beast's composed operations instantiated once each,
// which is most of this file's compile time.
struct Completion {
  OpResult* result;
  void operator()(error_code ec, std::size_t bytes) const {
    result->ec = ec;
    result->bytes = bytes;
    result->done = true;
  }
  void operator()(error_code ec) const { (*this)(ec, 0); }
};

// Starts one asynchronous operation on the connection's own io_context and runs that
// context on the calling thread until the operation completes. This gives blocking
// calls with Beast's timeouts; only one thread drives a connection's context at a time.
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

// One accepted connection. The socket stays open (and its descriptor reserved) until
// the connection's thread closes it under the server's connection mutex, so stop()
// can shut it down from another thread without touching a reused descriptor.
struct Connection {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  std::stop_source stop;
  std::thread thread;
  bool closed = false;  // guarded by Server::Impl::connections_mutex
  std::atomic<bool> finished{false};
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
  ServerSse(asio::io_context& ioc, beast::tcp_stream& stream, std::stop_token server_stop,
            std::chrono::milliseconds write_timeout)
      : ioc_(ioc),
        stream_(stream),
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
    stream_.expires_after(write_timeout_);
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto r = run_op(ioc_, [&](Completion done) {
      asio::async_write(stream_, asio::const_buffer(kLastChunk.data(), kLastChunk.size()), done);
    });
    stream_.expires_never();
    return !r.ec && !stop_.stop_requested();
  }

 private:
  bool write_chunk(std::string_view text) {
    std::lock_guard lock(write_mutex_);
    if (stop_.stop_requested()) return false;
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
    stream_.expires_after(write_timeout_);
    auto r = run_op(ioc_, [&](Completion done) {
      asio::async_write(stream_, asio::const_buffer(chunk.data(), chunk.size()), done);
    });
    stream_.expires_never();
    if (r.ec) {
      stop_.request_stop();
      return false;
    }
    return true;
  }

  // Watches the socket for the client going away (or the connection being shut down)
  // while the handler is busy elsewhere, and fires the stop token.
  void watch() {
    int fd = stream_.socket().native_handle();
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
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

  asio::io_context& ioc_;
  beast::tcp_stream& stream_;
  std::chrono::milliseconds write_timeout_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> server_stop_;
  std::mutex write_mutex_;  // guards writes to stream_ (and running ioc_) by any thread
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

}  // namespace

// ---- the server ----------------------------------------------------------------------

struct Server::Impl {
  ServerOptions options;
  asio::io_context ioc;  // the accept loop's
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  std::shared_ptr<const Router> router;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  bool serving = false;

  std::mutex connections_mutex;  // guards connections and each Connection::closed
  std::list<std::unique_ptr<Connection>> connections;

  explicit Impl(ServerOptions o) : options(std::move(o)) {
    if (options.upload_dir.empty())
      options.upload_dir = std::filesystem::temp_directory_path() / "zarvo-uploads";
  }

  void start_accept() {
    auto connection = std::make_unique<Connection>();
    auto& socket = connection->stream.socket();
    acceptor.async_accept(socket, [this, c = std::move(connection)](error_code ec) mutable {
      if (ec == asio::error::operation_aborted || stopping) return;
      if (ec) {
        // Out of descriptors or memory, or a connection that died in the queue:
        // log, wait a little and go on accepting.
        log::error(kLogTarget, "accepting a connection failed: {}", os_error_text(ec));
        retry_timer.expires_after(std::chrono::milliseconds(100));
        retry_timer.async_wait([this](error_code wait_ec) {
          if (!wait_ec && !stopping) start_accept();
        });
        return;
      }
      launch(std::move(c));
      start_accept();
    });
  }

  void launch(std::unique_ptr<Connection> c) {
    error_code ignored;
    c->stream.socket().set_option(tcp::no_delay(true), ignored);
    Connection* raw = c.get();
    std::lock_guard lock(connections_mutex);
    // Join the threads of connections that have ended.
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    raw->thread = std::thread([this, raw] { run_connection(*raw); });
    connections.push_back(std::move(c));
  }

  void run_connection(Connection& c) {
    try {
      serve_connection(c);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "connection failed: {}", e.what());
    }
    {
      std::lock_guard lock(connections_mutex);
      error_code ignored;
      c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c.stream.socket().close(ignored);
      c.closed = true;
    }
    c.finished = true;
  }

  // Reads the body of a request within `limit`, into `memory` or into `file`. Returns
  // the rejection to answer with, or sets `broken` when the connection cannot go on.
  std::optional<Rejection> read_body(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                     std::uint64_t limit, std::string* memory, TempFile* file,
                                     std::uint64_t& size, bool& broken) {
    const auto too_large = [] { return Rejection(413, std::string(kBodyLimitText)); };
    parser.body_limit(limit);  // counts chunked bodies down as they arrive
    std::vector<char> chunk(kFileChunk);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      c.stream.expires_after(options.read_timeout);
      auto r =
          run_op(c.ioc, [&](Completion done) { bhttp::async_read_some(c.stream, buffer, parser, done); });
      if (r.ec == bhttp::error::need_buffer) r.ec = {};
      if (r.ec == bhttp::error::body_limit) return too_large();
      if (r.ec) {
        broken = true;
        return std::nullopt;
      }
      std::size_t n = chunk.size() - parser.get().body().size;
      size += n;
      if (size > limit) return too_large();
      if (file) {
        file->write(chunk.data(), n);
      } else {
        memory->append(chunk.data(), n);
      }
    }
    c.stream.expires_never();
    return std::nullopt;
  }

  bool write_bytes(Connection& c, std::string_view data) {
    c.stream.expires_after(options.write_timeout);
    auto r = run_op(c.ioc, [&](Completion done) {
      asio::async_write(c.stream, asio::const_buffer(data.data(), data.size()), done);
    });
    c.stream.expires_never();
    return !r.ec;
  }

  // Sends an ordinary answer. Returns false when the connection broke.
  bool write_plain(Connection& c, const Response& response, bool head, bool keep_alive) {
    if (response.body_file) {
      int fd = ::open(response.body_file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return write_plain(c, Response::empty(404), head, keep_alive);
      }
      bool ok = write_bytes(
          c, response_head(response, static_cast<std::uint64_t>(info.st_size), false, keep_alive));
      std::vector<char> chunk(kFileChunk);
      while (ok && !head) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
          ok = false;  // the announced length cannot be kept: drop the connection
          break;
        }
        ok = write_bytes(c, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      }
      ::close(fd);
      return ok;
    }
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    std::string out = response_head(response, no_body ? std::nullopt : std::optional(response.body.size()),
                                    false, keep_alive);
    if (head || no_body) return write_bytes(c, out);
    if (response.body.size() <= kFileChunk) {
      out += response.body;
      return write_bytes(c, out);
    }
    return write_bytes(c, out) && write_bytes(c, response.body);
  }

  // Discards what the client still sends after a refused body, for a short while, so
  // that closing does not reset the connection before the client read the answer.
  void linger(Connection& c, beast::flat_buffer& buffer) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::vector<char> sink(kFileChunk);
    buffer.consume(buffer.size());
    while (std::chrono::steady_clock::now() < deadline) {
      c.stream.expires_at(deadline);
      auto r =
          run_op(c.ioc, [&](Completion handler) { c.stream.async_read_some(asio::buffer(sink), handler); });
      if (r.ec) break;
    }
  }

  void serve_connection(Connection& c) {
    Request base;
    {
      error_code ec;
      auto remote = c.stream.socket().remote_endpoint(ec);
      if (!ec) {
        base.remote_address = remote.address().to_string();
        base.remote_port = remote.port();
      }
    }
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping && !c.stop.stop_requested()) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the route's limit is applied once the route is known
      c.stream.expires_after(first ? options.read_timeout : options.idle_timeout);
      first = false;
      auto r = run_op(
          c.ioc, [&](Completion handler) { bhttp::async_read_header(c.stream, buffer, parser, handler); });
      if (r.ec) {
        if (r.ec != bhttp::error::end_of_stream && r.ec != bhttp::error::partial_message &&
            r.ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
          // A malformed request: answer and give up on the connection.
          write_plain(c, Response::text(400, "Bad Request"), false, false);
        }
        return;
      }
      c.stream.expires_never();

      const auto& header = parser.get();
      Request request;
      request.remote_address = base.remote_address;
      request.remote_port = base.remote_port;
      request.method_text = std::string(header.method_string());
      request.method = parse_method(request.method_text);
      std::string_view target = header.target();
      auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
      request.version = header.version();
      for (const auto& field : header)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
      bool keep_alive = header.keep_alive();
      bhttp::request_header<> header_copy = header;

      // The body, within the limit of the route that will serve the request.
      RouteOptions route_options = router->options_for(request.method, request.path);
      std::optional<TempFile> body_file;
      bool body_left_unread = false;
      if (!parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > route_options.body_limit) {
          request.body_rejection = Rejection(413, std::string(kBodyLimitText));
          body_left_unread = true;
        } else {
          if (header_has_token(header_copy, bhttp::field::expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            c.stream.expires_after(options.write_timeout);
            auto w = run_op(c.ioc, [&](Completion handler) {
              asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()), handler);
            });
            if (w.ec) return;
          }
          bool broken = false;
          std::optional<Rejection> rejection;
          if (route_options.stream_body_to_file) {
            try {
              body_file.emplace();
              body_file->create(options.upload_dir);
              rejection = read_body(c, buffer, parser, route_options.body_limit, nullptr, &*body_file,
                                    request.body_size, broken);
              body_file->close_fd();
              request.body_file = body_file->path();
            } catch (const std::runtime_error& e) {
              // The temporary folder is unusable or full: the request cannot be served.
              log::error(kLogTarget, "cannot store a request body: {}", e.what());
              rejection = Rejection(500, "Internal Server Error");
            }
          } else {
            rejection = read_body(c, buffer, parser, route_options.body_limit, &request.body, nullptr,
                                  request.body_size, broken);
          }
          if (broken) return;
          if (rejection) {
            request.body_rejection = std::move(rejection);
            request.body.clear();
            request.body_file.reset();
            body_file.reset();
            body_left_unread = true;
          }
        }
      }
      if (body_left_unread || stopping) keep_alive = false;

      Response response = router->handle(request);
      body_file.reset();  // the handler is done with it
      const bool head = request.method == Method::Head;

      if (response.websocket_handler) {
        if (auto refusal = websocket_refusal(header_copy)) {
          write_plain(c, *refusal, head, false);
          return;
        }
        c.stream.expires_never();
        ServerWebSocket socket(c.ioc, c.stream.socket(), c.stop.get_token());
        if (!socket.accept(header_copy, response.headers)) return;
        run_stream_handler([&] { response.websocket_handler(socket); });
        socket.close(1000, {});
        socket.drain();
        return;
      }

      if (response.sse_handler && !head) {
        if (!write_bytes(c, response_head(response, std::nullopt, true, keep_alive))) return;
        ServerSse stream(c.ioc, c.stream, c.stop.get_token(), options.write_timeout);
        run_stream_handler([&] { response.sse_handler(stream); });
        if (!stream.finish()) return;
      } else {
        if (!write_plain(c, response, head, keep_alive)) return;
      }
      if (body_left_unread) {
        linger(c, buffer);
        return;
      }
      if (!keep_alive) return;
    }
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

  void stop() {
    stopping = true;
    if (accept_thread.joinable()) {
      asio::post(ioc, [this] {
        error_code ignored;
        acceptor.close(ignored);
        retry_timer.cancel();
      });
      accept_thread.join();
    } else {
      error_code ignored;
      acceptor.close(ignored);
    }
    std::list<std::unique_ptr<Connection>> open;
    {
      std::lock_guard lock(connections_mutex);
      for (auto& c : connections) {
        c->stop.request_stop();
        if (!c->closed) ::shutdown(c->stream.socket().native_handle(), SHUT_RDWR);
      }
      open.swap(connections);
    }
    for (auto& c : open) c->thread.join();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
}

void Server::bind(std::string_view address, std::uint16_t port) {
  assert(!impl_->acceptor.is_open() && !impl_->serving);
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results =
      resolver.resolve(std::string(address), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw std::runtime_error("could not resolve to any address");
  error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl_->ioc);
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
  impl_->start_accept();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

void Server::stop() {
  impl_->stop();
}

}  // namespace platform::http
