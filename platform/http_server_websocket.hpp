#pragma once
// The WebSocket stream of the server and its blocking calls, shared by the two files that
// implement WebSockets: http_server_websocket_accept.cpp (the handshake) and
// http_server_websocket.cpp (messages). Included by those .cpp files only: it pulls in
// Beast's WebSocket stream.

#include <cassert>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/http.hpp"

namespace platform::http::server_detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A WebSocket on a socket of its own event loop; without permessage-deflate (never
// offered), so no compression code is built.
using WebSocketStream = websocket::stream<tcp::socket&, false>;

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

// Completes the handshake of `ws` for the request `header`, adding `extra` to the 101
// answer. False when the client is gone or the handshake fails.
bool accept_websocket(WebSocketStream& ws, const bhttp::request_header<>& header, const Headers& extra);

}  // namespace platform::http::server_detail
