// WebSocket frames as the server's layer sees them: after a valid upgrade on a real
// connection, the client sends frames (built from the input: opcode, FIN, masked or not,
// any length and payload, control frames in between, or the input's bytes as they are)
// to a handler that echoes each message. Whatever the frames, the server answers the
// upgrade with 101, never crashes, and closes the connection within its timeouts.

#include <chrono>
#include <string>

#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "support/fuzz_input.hpp"
#include "support/socket_exchange.hpp"

namespace {

namespace http = platform::http;

std::uint16_t server_port() {
  static std::uint16_t port = [] {
    http::ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(300);
    options.read_timeout = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::milliseconds(1000);
    options.io_threads = 2;
    options.handler_threads = 2;
    http::Router router;
    router.get("/ws", [](http::Request&) {
      return http::Response::websocket([](http::WebSocket& socket) {
        http::WebSocket::Message message;
        while (true) {
          const auto wait = socket.receive_for(std::chrono::milliseconds(500), message);
          if (wait != http::WebSocket::Wait::Message) break;
          if (message.binary ? !socket.send_binary(message.data) : !socket.send_text(message.data)) break;
        }
        socket.close();
      });
    });
    static http::Server* server = new http::Server(options);  // lives as long as the process
    server->bind("127.0.0.1", 0);
    server->serve(std::move(router));
    return server->local_port();
  }();
  return port;
}

void append_frame(std::string& out, zarvo_fuzz::Input& input) {
  const std::uint8_t head = input.byte();
  const bool fin = head & 0x80;
  const std::uint8_t opcode = head & 0x0f;
  const bool masked = !(head & 0x40);  // clients must mask; an unmasked frame is a fault to handle
  const std::uint8_t rsv = head & 0x30;
  const std::string_view payload = input.part('\xff');
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const std::uint64_t n = payload.size();
  const std::uint8_t length_form = input.byte() % 4;  // the shortest form, or a longer one than needed
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126 && length_form < 2) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n < 65536 && length_form < 3) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  const std::uint32_t key = input.u32();
  if (masked)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(key >> shift));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char k = masked ? static_cast<char>(key >> (24 - 8 * (i % 4))) : 0;
    out.push_back(static_cast<char>(payload[i] ^ k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  std::string bytes =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (input.flag()) {
    bytes += input.rest();
  } else {
    for (int frames = 0; !input.empty() && frames < 64; ++frames) append_frame(bytes, input);
  }
  const auto result = zarvo_fuzz::exchange(server_port(), bytes, std::chrono::seconds(10));
  ZARVO_FUZZ_CHECK(result.connected);
  ZARVO_FUZZ_CHECK(result.closed, "the connection stayed open");
  ZARVO_FUZZ_CHECK(result.answer.starts_with("HTTP/1.1 101"), "%.200s", result.answer.c_str());
  return 0;
}
