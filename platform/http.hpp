#pragma once
// The HTTP types that handlers see: Request, Response, the streaming SSE and WebSocket
// interfaces, the Router with its layers, and multipart form parsing. Nothing here
// includes Beast or Asio; the server that speaks the wire protocol is in http_server.hpp.
//
// Routing rules:
// - A pattern is a path of "/"-separated segments, each literal text, a capture of the
//   whole segment written "{name}", or (last segment only) a capture of the rest of the
//   path written "{*name}". Matching is exact: "/a/" is not "/a".
// - At every segment a literal beats a capture and a capture beats a rest-capture, so
//   "/api/rows/search" wins over "/api/rows/{id}" whatever the registration order.
// - The best matching pattern decides: when it has no endpoint for the request's method
//   the answer is 405 with an Allow header (HEAD listed wherever GET is); HEAD is served
//   by the GET endpoint without a body. A path that no pattern matches goes to the
//   fallback, or is answered 404 with an empty body.
// - Layers work like tower layers: `layer(m)` wraps every endpoint registered so far and
//   the router's own 404/405 answers, and the last layer added is the outermost (the
//   first to see a request). Endpoints registered after a `layer` call are not wrapped by
//   it, and neither is a fallback set after it.
// - An exception escaping a handler or a middleware becomes a response where it escapes,
//   so outer layers always see a Response: a Rejection answers with its status and plain
//   text; then the mappers given to `on_exception` are asked in order; anything else is a
//   500 with a short plain text and an error log line.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_rejection.hpp"

namespace platform {
class Executor;
}

namespace platform::http {

inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kBodyLimitText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Trace, Connect, Other };

// "GET", "POST", ...; "OTHER" for Method::Other.
std::string_view method_name(Method method);
// Exact, case-sensitive method token; Method::Other for anything unknown.
Method parse_method(std::string_view token);

// Header fields in arrival order. Names compare case-insensitively; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Appends a field (repeats allowed).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Decodes %XX escapes (and '+' as a space when `plus_as_space`); malformed escapes are
// kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

struct Request {
  Method method = Method::Get;
  std::string method_text = "GET";  // the token as received (useful for Method::Other)
  std::string path = "/";           // raw (not percent-decoded), without the query
  std::string query;                // raw query string, without '?'
  unsigned version = 11;            // 10 or 11
  Headers headers;
  // The body of an ordinary route. Empty for routes whose body streams to a file.
  std::string body;
  // For routes with `stream_body_to_file`: the temporary file holding the body, removed
  // when the handler returns (rename or copy it to keep it).
  std::optional<std::filesystem::path> body_file;
  std::uint64_t body_size = 0;  // bytes of the body, in `body` or in `body_file`
  // Captures of the matched pattern, in pattern order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> captures;
  std::string remote_address;  // "127.0.0.1"
  std::uint16_t remote_port = 0;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::vector<std::string_view> header_values(std::string_view name) const { return headers.get_all(name); }
  std::optional<std::string_view> capture(std::string_view name) const;
  // Query pairs decoded as application/x-www-form-urlencoded, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  std::optional<std::string> query_value(std::string_view name) const;
  bool is_websocket_upgrade() const;

  // Typed values that middleware hands to the layers and handler inside it. One value
  // per type; setting again replaces it.
  template <class T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  void remove_extension() {
    extensions_.erase(std::type_index(typeid(T)));
  }

  // Set by the server when the body could not be read within the route's limit; the
  // endpoint then answers with this rejection instead of running its handler, inside
  // the layers, as if the handler had failed to read its body.
  std::optional<Rejection> body_rejection;

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

// An open Server-Sent Events response. Used by the handler's thread; `send` and `comment`
// may also be called from other threads (writes are serialised).
class SseStream {
 public:
  virtual ~SseStream() = default;
  // One event: "event: <name>" (left out when empty), one "data:" line per line of
  // `data`, and "id: <id>" when given. False once the client has gone (or the server
  // is stopping); the stream is then closed for good.
  virtual bool send(std::string_view event, std::string_view data, std::string_view id = {}) = 0;
  // A comment line (": text"), for keep-alive.
  virtual bool comment(std::string_view text) = 0;
  virtual bool open() const = 0;
  // Fires when the client disconnects or the server stops: blocking waits inside the
  // handler take it so the stream loop ends promptly.
  virtual std::stop_token stop_token() const = 0;
  // Sleeps up to `timeout`, returning early when the stream closes. Returns open().
  bool wait_for(std::chrono::milliseconds timeout) const;
};

// The body of an answer produced a piece at a time (Response::stream), sent chunked: each call
// appends the next piece to `out` (it may append nothing) and answers whether more follows. The
// server asks for a piece on a handler slot and writes it without one: a piece the socket does
// not take at once is written by the event loop while the slot serves other requests, and the
// next piece is asked for on a slot taken again once that one is out. A slow client therefore
// holds no slot and no thread, and the producer must hold nothing scarce between calls (what it
// leases, a database connection, goes back before it returns). Calls come one after another,
// each maybe on another thread. A client that leaves is noticed by the write: no further piece is
// asked for.
using BodyProducer = std::function<bool(std::string& out)>;

// An accepted WebSocket. Only the handler's thread uses it.
class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  enum class Wait { Message, Timeout, Closed };

  virtual ~WebSocket() = default;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  // Blocks until the next message; nullopt once the connection is closed.
  virtual std::optional<Message> receive() = 0;
  // Waits up to `timeout` for the next message (stored in `out`). A timeout leaves the
  // connection as it was, so a session can interleave its own sends with receiving.
  virtual Wait receive_for(std::chrono::milliseconds timeout, Message& out) = 0;
  // Starts (and completes) the closing handshake; further sends fail.
  virtual void close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  virtual bool open() const = 0;
  // Fires when the server stops.
  virtual std::stop_token stop_token() const = 0;
};

namespace server_detail {
class Connection;
struct ServerState;
}  // namespace server_detail

class DeferredAnswer;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A file sent as the body (streamed by the server); `body` is then unused.
  std::optional<std::filesystem::path> body_file;
  // Likewise, a regular file the handler opened itself (Response::open_file), sent from its
  // start to the size it has when sending begins; closed when the last copy goes.
  std::shared_ptr<const int> body_fd;
  // Streaming answers: when set, the server runs the function after sending the headers.
  std::function<void(SseStream&)> sse_handler;
  std::function<void(WebSocket&)> websocket_handler;
  // A body produced after the handler returned, a piece at a time, each written as it is produced
  // (chunked; see BodyProducer). The head goes out with the first piece. An exception from the
  // producer before that is answered 500; after it, the connection ends without the closing
  // chunk, so the client sees the body incomplete.
  BodyProducer body_producer;
  // An answer given later by a task (Response::deferred): the handler's slot is released at
  // once and the connection waits without a thread.
  std::shared_ptr<DeferredAnswer> deferred;

  static Response text(int status, std::string text);
  static Response json(int status, std::string json);
  static Response html(int status, std::string html);
  static Response bytes(int status, std::string content_type, std::string data);
  // 303 See Other, 307 Temporary or 308 Permanent Redirect (or any other 3xx).
  static Response redirect(int status, std::string location);
  static Response empty(int status);
  static Response file(int status, std::string content_type, std::filesystem::path path);
  // The regular file open on `fd`, which the response takes over (it is closed with the last
  // copy of the response). Nothing is opened by name again, so what the handler checked is
  // what is sent, and sending needs no thread of its own.
  static Response open_file(int status, std::string content_type, int fd);
  // 200 text/event-stream, no caching.
  static Response sse(std::function<void(SseStream&)> handler);
  // Accepts the WebSocket upgrade of the request and runs `handler` with it. A request
  // that is not a valid upgrade is refused with 400/405 and the reason as plain text.
  static Response websocket(std::function<void(WebSocket&)> handler);
  // `status` with `content_type` and the body `producer` gives (see body_producer).
  static Response stream(int status, std::string content_type, BodyProducer producer);
  // The answer `answer` gives later. The layers see this response on its way out: the headers
  // they set on it are kept on the final answer, unless that sets the same field itself.
  static Response deferred_to(std::shared_ptr<DeferredAnswer> answer);
  // Makes the body plain: runs body_producer here, on this thread, into `body`. Returns
  // `body`.
  const std::string& collect_body();

  Response& with_header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  bool is_streaming() const { return sse_handler != nullptr || websocket_handler != nullptr; }
};

// The far end of a deferred answer: the task that does a request's long work holds it and
// answers once, from any thread, while the connection waits with no thread of its own.
//
//   auto answer = http::DeferredAnswer::create();
//   start_task([answer] { try { answer->complete(json_ok(work(answer->stop_token()))); }
//                         catch (...) { answer->fail(std::current_exception()); } });
//   return http::Response::deferred_to(answer);
//
// The stop token fires when the client goes away or the server stops before the answer was
// given: work that belongs to the request (a preview) stops then, work that must finish (an
// approved command) ignores it and keeps its result where it keeps it anyway.
class DeferredAnswer {
 public:
  static std::shared_ptr<DeferredAnswer> create() {
    return std::shared_ptr<DeferredAnswer>(new DeferredAnswer);
  }
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;

  // Answers with `response`: an ordinary answer (a body in memory or a file; a produced body
  // is collected here, on the caller's thread) or an SSE stream, which then gets a thread of
  // its own as a handler's stream does. False when an answer was given before or nobody waits
  // for it any more.
  bool complete(Response response);
  // Answers with what the router makes of the exception, as if a handler had thrown it: a
  // Rejection's status and text, the JSON error body of the mappers, otherwise 500.
  bool fail(std::exception_ptr error);
  // Fires when the client leaves or the server stops before the answer was given.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool answered() const;

 private:
  friend class server_detail::Connection;
  friend struct server_detail::ServerState;
  DeferredAnswer() = default;
  // The server's side. `ready` runs once the answer is there (at once when it is already), on
  // the thread that gave it; it must not block.
  void attach(std::function<void()> ready);
  // Nobody waits any more (the connection closed): the stop token fires.
  void abandon();
  // The answer given: a response or an error.
  std::pair<std::optional<Response>, std::exception_ptr> take();
  bool settle(std::optional<Response> response, std::exception_ptr error);

  mutable std::mutex mutex_;  // guards everything below
  bool answered_ = false;
  bool abandoned_ = false;
  std::optional<Response> response_;
  std::exception_ptr error_;
  std::function<void()> ready_;
  std::stop_source stop_;
};

// What deferred work does when its client leaves before the answer.
enum class OnLeave {
  // The work belongs to the request (a search, a replay, a walk, a summary): queued, it is
  // dropped; running, it sees the answer's stop token fire, and so do its waits for a
  // connection or a key.
  Stop,
  // The work is a write that must finish (an import, a connector run): it runs on, and its
  // waits stop only with the executor.
  RunOn,
};

// Answers later with what `work` returns, or with the router's answer to what it throws. `work`
// waits in `executor`'s queue, holding no thread, then runs there with the answer's stop token
// as long work (platform::pg::LongWork: it leases within long work's share of a pool and waits
// for it without a time-out). A platform::KeyBusy escaping `work` gives its connection back with
// it: `work` is queued again once the key could be taken (no thread waits for it meanwhile), so
// `work` keeps its effects inside the transaction that met the key. A full queue is answered
// 503. `unanswered`, when given, runs after `work` returned an answer nobody took any more (the
// client left while it ran): what the answer handed out (a session, say) is undone there.
Response defer_to(Executor& executor, OnLeave on_leave, std::function<Response(std::stop_token)> work,
                  std::function<void()> unanswered = {});

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;
using ExceptionMapper = std::function<std::optional<Response>(std::exception_ptr)>;

struct RouteOptions {
  std::uint64_t body_limit = kDefaultBodyLimit;
  // The body is written to a temporary file (Request::body_file) as it arrives instead
  // of being held in memory.
  bool stream_body_to_file = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&);
  Router& operator=(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern or a (method, pattern) that is
  // already registered (a programming error of the caller).
  Router& route(Method method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& put(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& patch(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Adds the endpoints of `inner` under `prefix` ("/api/x", no trailing "/"); the inner
  // path "/" stands for the prefix itself. The inner layers stay on the inner endpoints;
  // the inner exception mappers are appended to this router's. The inner fallback is not
  // used.
  Router& nest(std::string_view prefix, Router inner);
  Router& layer(Middleware middleware);
  Router& fallback(Handler handler);
  Router& on_exception(ExceptionMapper mapper);

  // Runs the request through the layers to its endpoint, the 405 answer, the fallback or
  // the 404 answer. Never throws. A HEAD request gets the GET answer with its body (the
  // server leaves the body out).
  Response handle(Request& request) const;
  // What a handler's failure is answered with: a Rejection's status and text, the first
  // answer of the mappers, otherwise 500 (logged). Never throws.
  Response answer_for(std::exception_ptr error) const;
  // The body options of the endpoint that would serve (method, path); the default when
  // none would.
  RouteOptions options_for(Method method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves the files of `folder` for a web UI: GET and HEAD only (others get 405); a path
// naming a file answers with the file, a folder with its index.html, and anything else
// with the top-level index.html and 200. Paths cannot leave the folder.
Handler static_files(std::filesystem::path folder);
// Content type guessed from a file name's extension ("application/octet-stream" when
// unknown).
std::string_view content_type_for(const std::filesystem::path& path);

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// A part of a multipart body kept in a file: its data is the byte range
// [offset, offset + size) of that file.
struct MultipartFilePart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  std::string read() const;  // the data in memory (for small fields)
  void copy_to(const std::filesystem::path& target) const;
};

// Parses a multipart/form-data body. Throws Rejection (400) when the content type has no
// boundary or the body is malformed.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body);
std::vector<MultipartFilePart> parse_multipart_file(std::string_view content_type,
                                                    const std::filesystem::path& body_file);

}  // namespace platform::http
