#pragma once
// The HTTP/1.1 server: one accept thread, and one thread per connection that reads
// requests (keep-alive), runs them through the Router and writes the answers. An SSE
// stream or a WebSocket keeps its connection's thread for its life.
//
// Request bodies are read before the handler runs, within the limit of the route that
// will serve the request (RouteOptions::body_limit): a Content-Length above the limit is
// refused without reading the body, a chunked body as soon as it passes the limit; the
// endpoint then answers 413 inside the router's layers. Routes with
// RouteOptions::stream_body_to_file receive their body in a temporary file, written as
// the bytes arrive and removed as soon as the handler returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/http.hpp"

namespace platform::http {

struct ServerOptions {
  // An open connection with no request in progress is closed after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Silence allowed while a request's header or body is being read.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Time allowed for one write to the client to make progress.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Where streamed bodies are written; empty: "<system temp>/zarvo-uploads".
  std::filesystem::path upload_dir;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the first address of `address` (a host name or an IP
  // literal) that accepts the bind. Throws std::runtime_error: "could not resolve to
  // any address", or the OS error as "<text> (os error <n>)", for instance
  // "Address already in use (os error 98)".
  void bind(std::string_view address, std::uint16_t port);
  // The bound port (the one the OS chose when 0 was asked for).
  std::uint16_t local_port() const;
  // Starts the accept thread and returns. Requires bind(); called once.
  void serve(Router router);
  // Closes the listener and every open connection (streams see their stop token fire
  // and their writes fail), then joins all threads. A handler that blocks without
  // watching a stop token delays this until it returns. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
