// The WebSocket handshake: its own file, as Beast's handshake (an HTTP answer written
// through the WebSocket stream) is the costliest part of the WebSocket code to compile.
// The 101 answer is written with the blocking call: a few hundred bytes on a connection
// that has sent nothing back yet fit the socket's send buffer, so it cannot stall, and
// the blocking form costs a third less to compile than the composed asynchronous one.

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

bool accept_websocket(WebSocketStream& ws, const bhttp::request_header<>& header, const Headers& extra) {
  ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
    for (const auto& [name, value] : extra) res.set(name, value);
  }));
  bhttp::request<bhttp::empty_body> request(header);
  error_code ec;
  ws.accept(request, ec);
  return !ec;
}

}  // namespace platform::http::server_detail
