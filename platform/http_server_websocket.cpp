// WebSockets: the messages of a WebSocket on its own thread, with blocking calls.

#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>

#include "platform/http_server_connection.hpp"
#include "platform/http_server_websocket.hpp"

namespace platform::http::server_detail {

namespace {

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
    open_ = accept_websocket(ws_, header, extra);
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
  WebSocketStream ws_;  // its own timeouts, not those of the tcp_stream
  std::stop_token stop_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool read_started_ = false;  // a read was started and its message not yet taken
  OpResult read_;              // the state of the last read started
};

}  // namespace

void Connection::run_websocket(Response& response, std::stop_token server_stop) {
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

}  // namespace platform::http::server_detail
