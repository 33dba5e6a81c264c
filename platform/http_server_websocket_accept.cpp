// The WebSocket handshake: its own file, as Beast's handshake (an HTTP answer written
// through the WebSocket stream) is the costliest part of the WebSocket code to compile.

#include <optional>

#include "platform/http_server_connection.hpp"
#include "platform/http_server_websocket.hpp"

namespace platform::http::server_detail {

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

bool accept_websocket(asio::io_context& ioc, WebSocketStream& ws, const bhttp::request_header<>& header,
                      const Headers& extra) {
  ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
    for (const auto& [name, value] : extra) res.set(name, value);
  }));
  bhttp::request<bhttp::empty_body> request(header);
  return !run_op(ioc, [&](Completion handler) { ws.async_accept(request, handler); }).ec;
}

}  // namespace platform::http::server_detail
