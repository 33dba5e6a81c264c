#include "platform/http_server.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "platform/http_server_connection.hpp"
#include "platform/log.hpp"
#include "platform/own_ports.hpp"

namespace platform::http {

namespace server_detail {

namespace {

std::string os_error_text(const error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Header text without line breaks, so no value can add fields or end the header.
void append_field_text(std::string& out, std::string_view text) {
  for (char ch : text) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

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

// How much of a body written a piece at a time (produced, or read from a file) waits unsent in
// its socket before a write waits: Linux wakes a writer of a plain socket only once a third of
// what it queued has gone, so with the megabytes a socket's buffer grows to, a reader taking a
// steady 20 KB/s showed no progress within the write time-out and was cut. What a fast reader's
// socket has taken in does not count.
constexpr int kPieceUnsentBytes = 128 * 1024;

void bound_unsent(int fd) {
  const int bytes = kPieceUnsentBytes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Where a piece's chunk size goes before the piece is produced after it: hex digits with leading
// zeros, filled in once its length is known.
constexpr std::string_view kChunkSizeBlank = "00000000\r\n";
constexpr std::size_t kChunkSizeDigits = 8;

}  // namespace

bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  const std::string_view parts[] = {data};
  return send_all(fd, parts, timeout);
}

bool send_all(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds timeout) {
  constexpr std::size_t kMostParts = 8;
  assert(parts.size() <= kMostParts);
  iovec vec[kMostParts];
  std::size_t count = 0;
  for (std::string_view part : parts)
    if (!part.empty()) vec[count++] = {const_cast<char*>(part.data()), part.size()};
  iovec* next = vec;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Past what went out: whole parts, then into the first one left.
      auto sent = static_cast<std::size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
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

void Connection::start() {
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

// On the strand, holding a handler slot.
void Connection::run_handler() {
  in_handler_ = true;
  // A slot given to a body between its pieces produces the next one.
  bool body_left = producer_ != nullptr;
  do {
    next_here_ = false;
    guarded([&] {
      if (phase_ == Phase::Closed) return;
      if (body_left) return produce_body();
      handle();
    });
    body_left = false;
  } while (next_here_ && phase_ == Phase::Handling);
  in_handler_ = false;
  server_.release_slot();
}

void Connection::handle() {
  if (server_stopping()) return close();  // queued when the server began to stop
  Response response;
  try {
    response = server_.router->handle(request_);
  } catch (...) {
    // Router::handle answers every failure itself; this is the last guard.
    response = Response::text(500, "Internal Server Error");
  }
  body_file_.reset();  // the handler is done with it
  if (response.deferred) return wait_deferred(std::move(response));
  answer(std::move(response));
}

void Connection::answer(Response response) {
  if (server_stopping()) keep_alive_ = false;
  if (response.websocket_handler || (response.sse_handler && request_.method != Method::Head)) {
    phase_ = Phase::Streaming;
    auto self = shared_from_this();
    auto shared = std::make_shared<Response>(std::move(response));
    server_.run_stream([self, shared](std::stop_token stop) { self->stream(*shared, stop); });
    return;
  }
  if (response.body_producer && request_.method != Method::Head) {
    assert(in_handler_);  // a deferred answer's body was produced where it was given
    phase_ = Phase::Writing;
    producer_ = std::move(response.body_producer);
    body_head_ = response_head(response, std::nullopt, true, keep_alive_);
    bound_unsent(stream_.socket().native_handle());
    return produce_body();
  }
  if (response.body_producer) {
    // HEAD: the head the GET answer would have, without running the producer.
    phase_ = Phase::Writing;
    out_ = response_head(response, std::nullopt, true, keep_alive_);
    return write_out();
  }
  if (response.body_file || response.body_fd) return write_response(std::move(response));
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

void Connection::wait_deferred(Response placeholder) {
  phase_ = Phase::Deferred;
  deferred_ = std::move(placeholder.deferred);
  deferred_headers_ = std::move(placeholder.headers);
  answer_ready_ = false;
  {
    std::lock_guard lock(server_.registry_mutex);
    waiting_answer = deferred_;
  }
  stream_.expires_never();
  watch_client();
  // Runs under the answer's lock, which close() takes to give the answer up: it never runs
  // for a connection that has closed.
  deferred_->attach([weak = weak_from_this()] {
    if (auto self = weak.lock())
      asio::post(self->stream_.get_executor(), [self] { self->on_answer_ready(); });
  });
}

void Connection::watch_client() {
  watching_ = true;
  stream_.socket().async_read_some(buffer_.prepare(kNextRequestRead),
                                   beast::bind_front_handler(&Connection::on_watch, shared_from_this()));
}

void Connection::on_watch(error_code ec, std::size_t n) {
  guarded([&] {
    watching_ = false;
    if (phase_ != Phase::Deferred) return;
    buffer_.commit(n);
    if (answer_ready_) return send_deferred();
    // The end of the stream or a broken connection: the client has left.
    if (ec) return close();
    // A client that sends this much ahead is not watched any further; its answer still goes out.
    if (buffer_.size() >= kHeaderLimit) return;
    watch_client();
  });
}

void Connection::on_answer_ready() {
  guarded([&] {
    if (phase_ != Phase::Deferred) return;
    answer_ready_ = true;
    if (!watching_) return send_deferred();
    // The read ends at once and passes on what it got; then the answer goes out.
    error_code ignored;
    stream_.socket().cancel(ignored);
  });
}

void Connection::send_deferred() {
  auto given = std::move(deferred_);
  deferred_.reset();
  {
    std::lock_guard lock(server_.registry_mutex);
    waiting_answer.reset();
  }
  auto [response, error] = given->take();
  Response out = response ? std::move(*response) : server_.router->answer_for(error);
  // The layers saw the deferred response, not this one: a failure is logged here.
  if (out.status >= 500)
    log::error(kLogTarget, "deferred answer failed method={} uri={} status={}", request_.method_text,
               request_.path, out.status);
  for (const auto& [name, value] : deferred_headers_)
    if (!out.headers.contains(name)) out.headers.add(name, value);
  deferred_headers_ = Headers{};
  phase_ = Phase::Handling;
  answer(std::move(out));
}

// What the socket takes of `data` without waiting.
std::size_t Connection::send_now(int fd, std::string_view data) {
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
std::string Connection::plain_answer(const Response& response) const {
  const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
  std::string out = response_head(response, no_body ? std::nullopt : std::optional(response.body.size()),
                                  false, keep_alive_);
  if (request_.method != Method::Head && !no_body) out += response.body;
  return out;
}

void Connection::write_response(Response response) {
  phase_ = Phase::Writing;
  const bool head = request_.method == Method::Head;
  if (response.body_file || response.body_fd) {
    // An opened file is read through a descriptor of our own, from its start.
    int fd = response.body_fd ? ::fcntl(*response.body_fd, F_DUPFD_CLOEXEC, 0)
                              : ::open(response.body_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && response.body_fd && ::lseek(fd, 0, SEEK_SET) != 0) {
      ::close(fd);
      fd = -1;
    }
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      return write_response(Response::empty(404));
    }
    file_fd_ = fd;
    bound_unsent(stream_.socket().native_handle());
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

void Connection::produce_body() {
  if (server_stopping()) return close();
  const int fd = stream_.socket().native_handle();
  for (;;) {
    // The head (with the first piece), the chunk's size, the piece, the chunk's end.
    out_.clear();
    const bool first = !body_head_.empty();
    if (first) out_.swap(body_head_);
    const std::size_t size_at = out_.size();
    out_ += kChunkSizeBlank;
    bool more = false;
    try {
      more = producer_(out_);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "producing a response body failed: {}", e.what());
      producer_ = nullptr;
      if (first) return write_response(Response::text(500, "Internal Server Error"));
      return close();
    } catch (...) {
      log::error(kLogTarget, "producing a response body failed with an unknown exception");
      producer_ = nullptr;
      if (first) return write_response(Response::text(500, "Internal Server Error"));
      return close();
    }
    const std::size_t piece = out_.size() - size_at - kChunkSizeBlank.size();
    if (piece == 0) {
      out_.resize(size_at);  // an empty chunk would end the body
    } else {
      fmt::format_to_n(out_.data() + size_at, kChunkSizeDigits, "{:08x}", piece);
      out_ += "\r\n";
    }
    if (!more) {
      producer_ = nullptr;  // what it holds goes now
      out_ += "0\r\n\r\n";
    }
    // What the socket takes now goes from here; the rest is the event loop's, without the slot.
    out_sent_ = send_now(fd, out_);
    if (out_sent_ < out_.size()) return write_piece();
    if (!more) {
      std::string().swap(out_);
      return finish_exchange();
    }
    if (server_.slot_wanted()) {
      // Other requests wait for a slot: the next piece waits for its turn behind them.
      asio::post(stream_.get_executor(),
                 [self = shared_from_this()] { self->guarded([&] { self->want_slot_for_body(); }); });
      return;
    }
  }
}

void Connection::write_piece() {
  // Each write has write_timeout to make progress, however slowly the client reads.
  stream_.expires_after(server_.options.write_timeout);
  stream_.async_write_some(asio::const_buffer(out_.data() + out_sent_, out_.size() - out_sent_),
                           beast::bind_front_handler(&Connection::on_piece_written, shared_from_this()));
}

void Connection::on_piece_written(error_code ec, std::size_t n) {
  guarded([&] {
    if (ec) return close();
    out_sent_ += n;
    if (out_sent_ < out_.size()) return write_piece();
    stream_.expires_never();
    if (!producer_) {
      std::string().swap(out_);
      return finish_exchange();
    }
    want_slot_for_body();
  });
}

void Connection::want_slot_for_body() {
  if (server_stopping()) return close();
  if (server_.take_slot(shared_from_this())) run_handler();
}

void Connection::write_out() {
  stream_.expires_after(server_.options.write_timeout);
  asio::async_write(stream_, asio::const_buffer(out_.data(), out_.size()),
                    beast::bind_front_handler(&Connection::on_written, shared_from_this()));
}

void Connection::on_written(error_code ec, std::size_t) {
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

void Connection::close_file() {
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
  file_left_ = 0;
}

// After an answer: the next request, a drain of a refused body, or the end.
void Connection::finish_exchange() {
  if (body_left_unread_) return linger();
  if (!keep_alive_ || server_stopping()) return close();
  read_head();
}

// Discards what the client still sends after a refused body, for a short while, so
// that closing does not reset the connection before the client read the answer.
void Connection::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.consume(buffer_.size());
  chunk_.resize(kFileChunk);
  stream_.expires_after(kLingerTime);
  stream_.async_read_some(asio::buffer(chunk_),
                          beast::bind_front_handler(&Connection::on_linger, shared_from_this()));
}

void Connection::on_linger(error_code ec, std::size_t) {
  guarded([&] {
    if (ec || server_stopping()) return close();
    stream_.async_read_some(asio::buffer(chunk_),
                            beast::bind_front_handler(&Connection::on_linger, shared_from_this()));
  });
}

// An answer written on a connection that ends after it (a malformed request).
void Connection::answer_and_close(Response response) {
  keep_alive_ = false;
  body_left_unread_ = false;
  write_response(std::move(response));
}

void Connection::stream(Response& response, std::stop_token server_stop) {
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
bool Connection::run_sse(Response& response, int fd, std::stop_token server_stop) {
  if (!send_all(fd, response_head(response, std::nullopt, true, keep_alive_), server_.options.write_timeout))
    return false;
  ServerSse sse(fd, std::move(server_stop), server_.options.write_timeout);
  run_stream_handler([&] { response.sse_handler(sse); });
  return sse.finish() && keep_alive_;
}

// Streams run after their headers are out: a failure can only be logged.
void Connection::run_stream_handler(const std::function<void()>& body) {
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
void Connection::close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  producer_ = nullptr;  // what the body's producer holds goes now
  if (deferred_) {
    // Nobody waits for the answer any more: the task's stop token fires.
    deferred_->abandon();
    deferred_.reset();
  }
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

void Connection::server_forget() {
  std::shared_ptr<Connection> keep;  // released after the lock
  {
    std::lock_guard lock(server_.registry_mutex);
    if (is_idle) server_.idle.erase(idle_pos);
    is_idle = false;
    waiting_answer.reset();
    if (registered) {
      keep = std::move(*registry_pos);
      server_.connections.erase(registry_pos);
      registered = false;
    }
  }
  server_.registry_changed.notify_all();
}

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

bool ServerState::slot_wanted() {
  std::lock_guard lock(slots_mutex);
  return !waiting.empty();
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
    // A connection that did not close in time forgets its answer here, before the loop goes.
    for (auto& c : connections)
      if (c->waiting_answer) std::exchange(c->waiting_answer, nullptr)->abandon();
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

}  // namespace server_detail

using namespace server_detail;

namespace {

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

struct Server::Impl : ServerState {
  using ServerState::ServerState;
  // The bound port, among the process's own ports while the server lives.
  std::uint16_t own_port = 0;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
  if (impl_->own_port) ::platform::own_ports::remove(impl_->own_port);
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
    impl_->own_port = local_port();
    ::platform::own_ports::add(impl_->own_port);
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
