// Reading a request: its header, then its body into memory or a file, within the
// limits of the route that will serve it.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http_server_connection.hpp"

namespace platform::http::server_detail {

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

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Connection::prepare_read() {
  request_ = Request{};
  request_.remote_address = remote_address_;
  request_.remote_port = remote_port_;
  body_file_.reset();
  body_left_unread_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // the route's limit is applied once the route is known
}

void Connection::start_read() {
  stream_.expires_after(first_ ? server_.options.read_timeout : server_.options.idle_timeout);
  first_ = false;
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Connection::on_head, shared_from_this()));
}

// On the strand.
void Connection::read_head() {
  if (server_stopping()) return close();
  phase_ = Phase::Reading;
  prepare_read();
  const std::uint64_t generation = begin_waiting();
  if (in_handler_ && read_next_here()) return;
  // Nothing of a next request has arrived yet.
  if (buffer_.size() == 0) mark_idle(generation);
  start_read();
}

// A keep-alive client often sends its next request as soon as it has read the answer.
// The thread that answered, still holding its handler slot, waits a moment for it and
// serves it itself, without passing it through the event loop and waking another
// thread. Only what has arrived is read; a header not yet whole, a body to read, or a
// request waiting for a slot leave the connection to the event loop as usual.
bool Connection::read_next_here() {
  if (server_.slot_wanted()) return false;
  if (buffer_.size() == 0) {
    const int fd = stream_.socket().native_handle();
    pollfd ready{fd, POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&ready, 1, kNextRequestWaitMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    auto space = buffer_.prepare(kNextRequestRead);
    ssize_t got = 0;
    do {
      got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;  // the end or an error: the event loop's read finds it again
    buffer_.commit(static_cast<std::size_t>(got));
  }
  error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) return false;
  reading_here_ = true;
  on_head(ec, 0);
  reading_here_ = false;
  return true;
}

void Connection::on_head(error_code ec, std::size_t) {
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
      return asio::async_write(stream_, asio::const_buffer(kContinue.data(), kContinue.size()),
                               beast::bind_front_handler(&Connection::on_continue_sent, shared_from_this()));
    }
    read_body();
  });
}

void Connection::on_continue_sent(error_code ec, std::size_t) {
  guarded([&] {
    if (ec) return close();
    read_body();
  });
}

void Connection::read_body() {
  if (server_stopping()) return close();
  chunk_.resize(kFileChunk);
  parser_->get().body().data = chunk_.data();
  parser_->get().body().size = chunk_.size();
  // Silence is allowed for read_timeout at a time, the whole body for body_timeout.
  stream_.expires_at(std::min(Clock::now() + server_.options.read_timeout, body_deadline_));
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Connection::on_body, shared_from_this()));
}

void Connection::on_body(error_code ec, std::size_t) {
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

void Connection::reject_body(Rejection rejection) {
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
void Connection::dispatch() {
  stream_.expires_never();
  if (body_left_unread_) keep_alive_ = false;
  phase_ = Phase::Handling;
  if (reading_here_) {
    next_here_ = true;  // run_handler() serves it with the slot it holds
    return;
  }
  if (server_.take_slot(shared_from_this())) run_handler();
}

}  // namespace platform::http::server_detail
