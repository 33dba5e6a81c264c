#pragma once
// The HTTP/1.1 server. A fixed set of event-loop threads drives every connection while
// it is idle or sending its request: such a connection costs one descriptor and no
// thread. A complete request runs through the Router on a loop thread holding one of
// `handler_threads` handler slots, so at most that many handlers run at once and
// `io_threads` loop threads always stay free for reading and writing; a request that
// finds every slot taken waits in a queue (never dropped). An SSE stream or a WebSocket
// gets a thread of its own for its life. A handler that answers with a deferred response
// (Response::deferred_to) gives its slot back at once; the connection then waits like an idle
// one, with no thread, until a task answers, and a client that leaves meanwhile closes it and
// fires the answer's stop token.
//
// Connections are capped below what the process's descriptors allow. At the cap the
// connection idle the longest (a keep-alive connection between requests, or one that
// has not sent anything yet) is closed to admit a new one; new connections are refused
// only when none is idle. Serving raises the soft descriptor limit to the hard one.
//
// Request bodies are read before the handler runs, within the limit of the route that
// will serve the request (RouteOptions::body_limit): a Content-Length above the limit is
// refused without reading the body, a chunked body as soon as it passes the limit; the
// endpoint then answers 413 inside the router's layers. Routes with
// RouteOptions::stream_body_to_file receive their body in a temporary file, written as
// the bytes arrive and removed as soon as the handler returns. A body must arrive
// whole within `body_timeout`; a Transfer-Encoding other than "chunked" is answered 400.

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
  // Time allowed for the whole body of a request, from the end of its header.
  std::chrono::milliseconds body_timeout{std::chrono::minutes(10)};
  // Where streamed bodies are written; empty: "<system temp>/zarvo-uploads".
  std::filesystem::path upload_dir;
  // Event-loop threads that are never taken by a handler.
  unsigned io_threads = 4;
  // Handlers that may run at once (each on an event-loop thread of its own, added to
  // io_threads).
  unsigned handler_threads = 16;
  // Most connections open at once; 0: derived from the descriptor limit at serve().
  std::size_t max_connections = 0;
};

// Raises the soft limit of open descriptors to the hard limit (once per process) and
// logs both. Returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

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
  // Starts the threads and returns. Requires bind(); called once.
  void serve(Router router);
  // The connection cap in force (after serve()).
  std::size_t connection_cap() const;
  // Closes the listener, the connections that wait for or send a request and those that wait
  // for a deferred answer (whose stop token fires); requests
  // already with a handler finish and get their answer (with "connection: close");
  // streams see their stop token fire and their writes fail. Then joins all threads.
  // A handler that blocks without watching a stop token delays this until it returns.
  // Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
