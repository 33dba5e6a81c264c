/*
 * Routes requests through middleware to handlers, builds responses, serves static files and splits
 * multipart bodies. A router keeps its endpoints in a vector and finds them through a tree of path
 * segments; each endpoint carries its own layers, and exceptions become responses on the way out.
 * A handler that meets a busy key is run again on an executor, its result travelling through a
 * DeferredAnswer whose mutex orders completion against the connection's end. Registration takes no
 * lock, so routes, layers and mappers must be in place before threads share the router.
 */
#include "platform/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/busy_keys.hpp"
#include "platform/executor.hpp"
#include "platform/key_lock.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kLogTarget = "platform::http";

// ASCII letters alone are folded, whatever the locale, so header names compare the same everywhere
// and other bytes pass unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on `sep` keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into `s` and live no longer than its buffer; Router::Impl::find relies on
  // that to work out offsets. An empty `s` gives one empty piece, and "a//b" gives "a", "" and
  // "b".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // Whole pieces are compared: "keep-alive, Upgrade" holds "upgrade", while "upgrade-x" does not.
  for (auto piece : split(value, ',')) {
    if (iequals(trim(piece), token)) return true;
  }
  return false;
}

// ---- routing -------------------------------------------------------------------------

using Layers = std::vector<std::shared_ptr<const Middleware>>;

// A literal matches its own text, a capture one non-empty segment, and a rest capture everything
// that is left of the path.
enum class SegmentKind { Literal, Capture, Rest };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal text or capture name
};

// Turns "/files/{id}/{*path}" into the literal "files", the capture "id" and the rest capture
// "path". A trailing slash yields an empty literal at the end, so "/a" and "/a/" are different
// routes, and "/" is a single empty literal.
std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> segments;
  auto pieces = split(pattern.substr(1), '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (!piece.empty() && piece.front() == '{') {
      // The size check refuses "{}", so the name taken below has at least one character and
      // front() is defined.
      if (piece.back() != '}' || piece.size() < 3) {
        throw std::invalid_argument("malformed capture in route pattern: " + std::string(pattern));
      }
      std::string_view name = piece.substr(1, piece.size() - 2);
      SegmentKind kind = SegmentKind::Capture;
      if (name.front() == '*') {
        // A rest capture swallows the remaining path, so a segment after it could not be reached.
        // The size check refuses "{*}", which has no name.
        if (i + 1 != pieces.size() || name.size() < 2) {
          throw std::invalid_argument("a rest capture must end the route pattern: " + std::string(pattern));
        }
        name.remove_prefix(1);
        kind = SegmentKind::Rest;
      }
      if (name.find_first_of("{}*/") != std::string_view::npos) {
        throw std::invalid_argument("malformed capture in route pattern: " + std::string(pattern));
      }
      segments.push_back({kind, std::string(name)});
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("braces inside a literal segment: " + std::string(pattern));
      }
      segments.push_back({SegmentKind::Literal, std::string(piece)});
    }
  }
  return segments;
}

std::string join_prefix(std::string_view prefix, std::string_view pattern) {
  // The inner root maps to the prefix itself: "/api" with "/" gives "/api" and not "/api/", which
  // would be another route.
  if (pattern == "/") return std::string(prefix);
  return std::string(prefix) + std::string(pattern);
}

// Serves twice: as the order of names in an Allow header and as the list parse_method searches, so
// a method left out here would be parsed as Other.
constexpr std::array<Method, 9> kAllowOrder = {Method::Get,     Method::Head,  Method::Post,
                                               Method::Put,     Method::Patch, Method::Delete,
                                               Method::Options, Method::Trace, Method::Connect};

}  // namespace

// ---- small helpers ---------------------------------------------------------------------

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
    case Method::Options:
      return "OPTIONS";
    case Method::Trace:
      return "TRACE";
    case Method::Connect:
      return "CONNECT";
    case Method::Other:
      return "OTHER";
  }
  return "OTHER";
}

// The comparison is case-sensitive, as HTTP methods are: "get" becomes Other.
Method parse_method(std::string_view token) {
  for (Method m : kAllowOrder) {
    if (method_name(m) == token) return m;
  }
  return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the percent sign. If they are absent or not hex digits,
    // the percent sign is copied as it stands: "%41" gives "A", while "%4" and "%zz" stay
    // unchanged. For "%2F" the value is 2 * 16 + 15 = 47, a slash. Output is not decoded again, so
    // "%2541" gives "%41".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The first field of that name wins. The view points into the stored value, so a later change
    // to the headers can invalidate it.
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing comes first because it reads `name`, which the next line moves away. It drops every
  // field of that name, so exactly one is left, at the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Request::capture(std::string_view name) const {
  for (const auto& [n, v] : captures) {
    // Capture names are compared exactly, unlike header names, and the values were already
    // percent-decoded by dispatch.
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  // Splitting happens before decoding, so an encoded "%26" or "%3D" stays inside its name or
  // value. "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y", as just the
  // first equals sign separates.
  for (auto piece : split(query, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece, true), std::string());
    } else {
      out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // The whole query is decoded again at each call, so code that needs several values does better
  // with one call of query_pairs(). The first of repeated names wins.
  for (auto& [n, v] : query_pairs()) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

bool Request::is_websocket_upgrade() const {
  if (method != Method::Get) return false;
  bool connection_upgrade = false;
  // Connection is a list that may be spread over several fields and hold other tokens, so each
  // field is searched.
  for (auto v : headers.get_all("connection"))
    connection_upgrade = connection_upgrade || has_token(v, "upgrade");
  auto upgrade = headers.get("upgrade");
  return connection_upgrade && upgrade && has_token(*upgrade, "websocket") &&
         headers.contains("sec-websocket-key");
}

bool SseStream::wait_for(std::chrono::milliseconds timeout) const {
  std::mutex mutex;  // guards nothing: the wait below only needs a lock to wait on
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up does not end the wait; the timeout or
  // a stop request does. Returning open() afterwards lets a sending loop use this call as its
  // condition.
  cv.wait_for(lock, stop_token(), timeout, [] { return false; });
  return open();
}

// ---- responses -----------------------------------------------------------------------

Response Response::text(int status, std::string text) {
  return bytes(status, std::string(kTextPlain), std::move(text));
}

Response Response::json(int status, std::string json) {
  return bytes(status, "application/json", std::move(json));
}

Response Response::html(int status, std::string html) {
  return bytes(status, "text/html; charset=utf-8", std::move(html));
}

// text(), json() and html() end here too, so the content type is stored in one place and replaces
// an earlier one instead of adding a second field.
Response Response::bytes(int status, std::string content_type, std::string data) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(data);
  return r;
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.set("location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::file(int status, std::string content_type, std::filesystem::path path) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  // Just the path is stored: nothing here opens the file or checks that it exists.
  r.body_file = std::move(path);
  return r;
}

Response Response::open_file(int status, std::string content_type, int fd) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  // The response takes the descriptor over. Copies of the response share it, and the last one to
  // go closes it, so the caller must not close `fd` itself.
  r.body_fd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  return r;
}

Response Response::sse(std::function<void(SseStream&)> handler) {
  assert(handler);
  Response r;
  r.status = 200;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.sse_handler = std::move(handler);
  return r;
}

Response Response::websocket(std::function<void(WebSocket&)> handler) {
  assert(handler);
  Response r;
  r.status = 101;
  r.websocket_handler = std::move(handler);
  return r;
}

Response Response::stream(int status, std::string content_type, BodyProducer producer) {
  assert(producer);
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body_producer = std::move(producer);
  return r;
}

const std::string& Response::collect_body() {
  if (!body_producer) return body;
  // The producer is taken out before it runs, so a second call returns the collected body instead
  // of producing again, even after a throw.
  auto produce = std::move(body_producer);
  // A moved-from std::function has an unspecified state; clearing it makes the check at the top
  // dependable.
  body_producer = nullptr;
  body.clear();
  // The producer gets the same string again until it returns false, and what that last call added
  // is kept.
  while (produce(body)) {
  }
  return body;
}

Response Response::deferred_to(std::shared_ptr<DeferredAnswer> answer) {
  assert(answer);
  Response r;
  r.status = 202;  // what the layers see; the answer given later replaces it
  r.deferred = std::move(answer);
  return r;
}

// ---- deferred answers ----------------------------------------------------------------

bool DeferredAnswer::complete(Response response) {
  if (response.deferred) {
    log::error(kLogTarget, "a deferred answer was completed with another deferred answer");
    // The answer is settled with a 500 rather than refused, since the client is already waiting
    // and would otherwise get nothing.
    return settle(Response::text(500, "Internal Server Error"), nullptr);
  }
  if (response.websocket_handler) {
    log::error(kLogTarget, "a deferred answer cannot open a WebSocket");
    return settle(Response::text(500, "Internal Server Error"), nullptr);
  }
  if (response.body_producer) {
    try {
      // The producer runs on the completing thread and before settle() takes the lock, so a slow
      // body holds up neither attach() nor abandon(), and a failure can still become an error
      // answer in place of half a body.
      response.collect_body();
    } catch (...) {
      return settle(std::nullopt, std::current_exception());
    }
  }
  return settle(std::move(response), nullptr);
}

bool DeferredAnswer::fail(std::exception_ptr error) {
  // A null exception_ptr cannot be rethrown, and take() would return neither a response nor an
  // error, so it is turned into a response here.
  if (!error) return settle(Response::text(500, "Internal Server Error"), nullptr);
  return settle(std::nullopt, std::move(error));
}

bool DeferredAnswer::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

bool DeferredAnswer::settle(std::optional<Response> response, std::exception_ptr error) {
  // `ready` runs under the lock: the connection's close takes the same lock to forget it, so
  // it never runs for a connection that has gone.
  std::lock_guard lock(mutex_);
  // The first answer wins: a later one is dropped and its sender told so by false.
  if (answered_) return false;
  answered_ = true;
  response_ = std::move(response);
  error_ = std::move(error);
  // The answer counts as given although the connection has gone. False tells the sender that
  // nobody will receive it, and DeferredJob then calls its `unanswered` function.
  if (abandoned_) return false;
  if (ready_) {
    // It is moved out so that it runs once. The mutex is held while it runs, so it should just
    // signal: a call from it to take() or answered() would ask for the same mutex.
    auto ready = std::move(ready_);
    ready_ = nullptr;
    ready();
  }
  return true;
}

void DeferredAnswer::attach(std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return;
  // The work may finish before the connection attaches. Whichever of settle() and attach() comes
  // second runs `ready`, so the signal is not lost; here it runs at once on the attaching thread,
  // again under the lock.
  if (answered_) return ready();
  ready_ = std::move(ready);
}

void DeferredAnswer::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    // As settle() calls `ready` under this lock, it is neither running nor able to start once
    // abandon() has returned, and what it refers to may then be destroyed.
    ready_ = nullptr;
    // Work that has already answered needs no stop request.
    if (answered_) return;
  }
  stop_.request_stop();  // outside the lock: callbacks may ask whether it was answered
}

std::pair<std::optional<Response>, std::exception_ptr> DeferredAnswer::take() {
  std::lock_guard lock(mutex_);
  // Taking empties the store, so a second call gives nullopt and null, the same as a call before
  // any answer. The moment to call it is after `ready` has run.
  return {std::exchange(response_, std::nullopt), std::exchange(error_, nullptr)};
}

namespace {

constexpr std::string_view kQueueFullText = "Too much work of this kind is waiting; try again later";

// One deferred request's work on its executor; it queues itself again after a busy key.
class DeferredJob : public std::enable_shared_from_this<DeferredJob> {
 public:
  // The executor is held by reference and must outlive the job. The job must be owned by a
  // shared_ptr, as post() calls shared_from_this().
  DeferredJob(Executor& executor, std::function<Response(std::stop_token)> work, OnLeave on_leave,
              std::shared_ptr<DeferredAnswer> answer, std::function<void()> unanswered)
      : executor_(executor),
        work_(std::move(work)),
        on_leave_(on_leave),
        answer_(std::move(answer)),
        unanswered_(std::move(unanswered)) {}

  bool post() {
    // The queued task owns the job, so nobody else has to keep it. Callers treat false as a full
    // queue.
    return executor_.post([self = shared_from_this()](std::stop_token stop) { self->run(stop); });
  }

 private:
  void run(std::stop_token executor_stop) {
    const auto leave = answer_->stop_token();
    if (on_leave_ == OnLeave::Stop && leave.stop_requested()) return;  // nobody waits for it
    // The key is carried out of the block below so that `lane` and `busy_keys_here` are gone
    // before the requeue, which can block this thread in a back-off.
    std::optional<KeyBusy> busy;
    {
      // The mode decides which token ends the waits here and in requeue(): the client's departure
      // for Stop, the executor's own stop otherwise. The work is handed the departure token in
      // both cases and can look at it itself.
      pg::LongWork lane(on_leave_ == OnLeave::Stop ? leave : executor_stop);
      key_locks::BusyKeysToCaller busy_keys_here;
      try {
        if (!answer_->complete(work_(leave)) && unanswered_) unanswered_();
        return;
      } catch (const KeyBusy& b) {
        // Nothing has been answered at this point, so the work will run again from its start.
        // Whatever it did before it met the key must be rolled back or bear repeating.
        busy.emplace(b);
      } catch (...) {
        answer_->fail(std::current_exception());
        return;
      }
    }
    requeue(*busy, on_leave_ == OnLeave::Stop ? leave : executor_stop);
  }

  void requeue(const KeyBusy& busy, std::stop_token stop) {
    // The retry may be called much later by whoever frees the key, so it owns the job. By then
    // there is no caller to throw to, and a full queue becomes a 503 in the answer instead.
    auto again = [self = shared_from_this()] {
      if (!self->post())
        self->answer_->fail(std::make_exception_ptr(Rejection(503, std::string(kQueueFullText))));
    };
    if (busy.elsewhere()) {
      // Another process holds it: a back-off here, on this executor's thread, as nothing in
      // this process will say when it frees.
      if (!pg::wait_out(busy, stop, attempts_++)) return;
      return again();
    }
    // The holder is in this process, so no thread has to wait: the callback queues the job again
    // when the key frees.
    key_locks::when_free(busy.key(), busy.mode(), std::move(again));
  }

  Executor& executor_;
  std::function<Response(std::stop_token)> work_;
  OnLeave on_leave_;
  std::shared_ptr<DeferredAnswer> answer_;
  std::function<void()> unanswered_;
  int attempts_ = 0;  // tries after a busy key of another process
};

// Handlers that met a busy key wait for it here, off the handler slots.
Executor& key_waiters() {
  // Created on first use and never deleted, so jobs that hold it by reference do not see it
  // destroyed while the process exits.
  static auto* executor = new Executor({.name = "key waits", .max_running = 8});
  return *executor;
}

}  // namespace

Response defer_to(Executor& executor, OnLeave on_leave, std::function<Response(std::stop_token)> work,
                  std::function<void()> unanswered) {
  assert(work);
  // The answer is shared by both sides: the job fills it, and the response carries it to the
  // connection.
  auto answer = DeferredAnswer::create();
  auto job =
      std::make_shared<DeferredJob>(executor, std::move(work), on_leave, answer, std::move(unanswered));
  // A full queue is reported while the caller can still answer directly, so no deferred response
  // goes out that nothing would complete.
  if (!job->post()) throw Rejection(503, std::string(kQueueFullText));
  return Response::deferred_to(std::move(answer));
}

// ---- router --------------------------------------------------------------------------

struct Router::Impl {
  // The pattern text is kept beside its parsed segments because the duplicate check compares it
  // and nest() puts a prefix before it.
  struct Endpoint {
    Method method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
    Layers layers;  // innermost first
  };

  // One node stands for one path position, and endpoints that differ in method share it. Capture
  // names are not kept here but in each endpoint's segments, so two methods on the same path may
  // name a capture differently.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> capture;
    std::unique_ptr<Node> rest;
    // Indices stay valid when the vector of endpoints grows and moves its elements, which pointers
    // would not.
    std::vector<std::size_t> endpoints;  // indices into Impl::endpoints
  };

  struct Fallback {
    Handler handler;
    Layers layers;
  };

  struct Match {
    const Node* node = nullptr;
    std::vector<std::string_view> values;  // raw capture values, in pattern order
  };

  std::vector<Endpoint> endpoints;
  Node root;
  Fallback fallback{[](Request&) { return Response::empty(404); }, {}};
  std::vector<ExceptionMapper> mappers;

  Impl() = default;
  Impl(const Impl& other) : endpoints(other.endpoints), fallback(other.fallback), mappers(other.mappers) {
    // The tree owns its nodes uniquely and cannot be copied, but it follows entirely from the
    // endpoints, so it is rebuilt from the copied list. Middleware objects stay shared with the
    // original.
    for (std::size_t i = 0; i < endpoints.size(); ++i) index(i);
  }

  void add(Endpoint endpoint) {
    // The check comes before any change, so a refused route leaves the router as it was.
    for (const auto& e : endpoints) {
      if (e.method == endpoint.method && e.pattern == endpoint.pattern) {
        throw std::invalid_argument("route registered twice: " + std::string(method_name(e.method)) + " " +
                                    e.pattern);
      }
    }
    endpoints.push_back(std::move(endpoint));
    index(endpoints.size() - 1);
  }

  void index(std::size_t i) {
    // Walks down from the root and creates the nodes that are missing. "/users/{id}" goes from the
    // root to literals["users"], then to that node's capture, where the index is stored.
    Node* node = &root;
    for (const auto& seg : endpoints[i].segments) {
      // Points at the owning slot rather than the node, so one line below can create a missing
      // node for all three kinds.
      std::unique_ptr<Node>* next = nullptr;
      switch (seg.kind) {
        case SegmentKind::Literal:
          next = &node->literals[seg.text];
          break;
        case SegmentKind::Capture:
          next = &node->capture;
          break;
        case SegmentKind::Rest:
          next = &node->rest;
          break;
      }
      if (!*next) *next = std::make_unique<Node>();
      node = next->get();
    }
    node->endpoints.push_back(i);
  }

  // Depth first, literal before capture before rest: the first hit is the best match.
  bool find(const Node& node, std::string_view path, const std::vector<std::string_view>& segs,
            std::size_t idx, Match& out) const {
    if (idx == segs.size()) {
      // A node without endpoints is just a step towards longer routes, so reaching it is no match
      // and the search goes back to try other branches.
      if (node.endpoints.empty()) return false;
      out.node = &node;
      return true;
    }
    if (auto it = node.literals.find(segs[idx]); it != node.literals.end()) {
      if (find(*it->second, path, segs, idx + 1, out)) return true;
    }
    // An empty segment is not captured: "/users/" does not match "/users/{id}".
    if (node.capture && !segs[idx].empty()) {
      out.values.push_back(segs[idx]);
      if (find(*node.capture, path, segs, idx + 1, out)) return true;
      // A failed branch takes back its value, so `values` again fits the path walked so far. With
      // "/a/b/c" and "/a/{x}/d", the path "/a/b/d" first follows the literal "b", fails at "d",
      // returns here and matches with x as "b".
      out.values.pop_back();
    }
    if (node.rest && !node.rest->endpoints.empty()) {
      // The rest of the path from this segment on, as a view into the path.
      std::size_t start = static_cast<std::size_t>(segs[idx].data() - path.data());
      // For "/files/{*path}" and the path "/files/a/b", the second segment starts at offset 7, so
      // the value is "a/b", slashes included. "/files/" leaves nothing after that offset and does
      // not match.
      std::string_view rest = path.substr(start);
      if (!rest.empty()) {
        out.values.push_back(rest);
        out.node = node.rest.get();
        return true;
      }
    }
    return false;
  }

  std::optional<Match> match(std::string_view path) const {
    // A target such as "*" has no leading slash and ends up at the fallback. The values of a match
    // are views into `path`, which must outlive it.
    if (path.empty() || path.front() != '/') return std::nullopt;
    auto segs = split(path.substr(1), '/');
    Match m;
    if (!find(root, path, segs, 0, m)) return std::nullopt;
    return m;
  }

  const Endpoint* endpoint_for(const Node& node, Method method) const {
    for (std::size_t i : node.endpoints) {
      if (endpoints[i].method == method) return &endpoints[i];
    }
    // HEAD is answered by the GET endpoint when it has none of its own; the loop above has already
    // given an explicit one precedence.
    if (method == Method::Head) return endpoint_for(node, Method::Get);
    return nullptr;
  }

  std::string allow_header(const Node& node) const {
    std::string allow;
    for (Method m : kAllowOrder) {
      bool present = false;
      for (std::size_t i : node.endpoints) {
        // HEAD is listed wherever GET is, in step with endpoint_for. A path with GET and POST
        // gives "GET,HEAD,POST", whatever order they were registered in.
        present =
            present || endpoints[i].method == m || (m == Method::Head && endpoints[i].method == Method::Get);
      }
      if (!present) continue;
      if (!allow.empty()) allow += ',';
      allow += method_name(m);
    }
    return allow;
  }

  Response map_exception(std::exception_ptr error) const {
    try {
      std::rethrow_exception(error);
    } catch (const Rejection& rejection) {
      return Response::text(rejection.status(), rejection.text());
    } catch (...) {
    }
    std::string what = "unknown exception";
    try {
      for (const auto& mapper : mappers) {
        // Mappers are asked in the order of registration, and the first to return a response wins.
        // One that throws ends the loop, and its own exception is then the one logged.
        if (auto response = mapper(error)) return std::move(*response);
      }
      // Nobody mapped it; rethrowing is the way to reach the message inside an exception_ptr. The
      // message goes to the log alone, and the client gets a fixed text.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error(kLogTarget, "request handler failed: {}", what);
    return Response::text(500, "Internal Server Error");
  }

  Response guarded(const Handler& handler, Request& request) const {
    try {
      key_locks::BusyKeysToCaller busy_keys_here;
      return handler(request);
    } catch (const KeyBusy& busy) {
      // The handler gave its connection back when it met the key: it runs again, off the
      // slots, once the key is free (what it wrote was rolled back with its transaction).
      if (request.body_file) return map_exception(std::current_exception());
      return wait_for_key(handler, request, busy);
    } catch (...) {
      return map_exception(std::current_exception());
    }
  }

  Response wait_for_key(const Handler& handler, Request& request, const KeyBusy& busy) const {
    // The rerun can come after the caller's request has gone, so the job owns a copy, captures
    // included.
    auto copy = std::make_shared<Request>(request);
    auto first = std::make_shared<std::optional<KeyBusy>>(busy);
    try {
      // The first run only hands the key to the job, which queues the rerun by the key.
      return defer_to(key_waiters(), OnLeave::Stop, [handler, copy, first](std::stop_token) {
        // The first run finds the key, throws it, and DeferredJob queues the job behind that key.
        // The exchange leaves nullopt, so the second run falls through to the handler. If that
        // meets another busy key, the job goes round again by itself.
        if (auto met = std::exchange(*first, std::nullopt)) throw KeyBusy(std::move(*met));
        // The rerun calls the handler alone. The layers have by then run around the deferred
        // response and are not entered again.
        return handler(*copy);
      });
    } catch (...) {
      return map_exception(std::current_exception());
    }
  }

  // Runs `inner` inside layers[0..n), the outermost (layers[n-1]) first.
  Response run(const Layers& layers, std::size_t n, Request& request, const Handler& inner) const {
    if (n == 0) return guarded(inner, request);
    // With two layers, layers[1] runs first, then layers[0], then `inner`: the layer added last is
    // outermost.
    const Middleware& middleware = *layers[n - 1];
    // The lambda refers to this call's arguments, so a middleware may call it before it returns
    // but must not keep it. It may also leave it uncalled and answer by itself.
    Next next = [&](Request& r) { return run(layers, n - 1, r, inner); };
    try {
      return middleware(request, next);
    } catch (...) {
      // Each level catches for itself, so an outer layer gets a response from `next` when
      // something inside fails and can still add its headers or log it.
      return map_exception(std::current_exception());
    }
  }

  Response dispatch(Request& request) const {
    // Routing happens before any layer runs, so a layer that changes the path does not change the
    // endpoint.
    auto m = match(request.path);
    if (!m) return run(fallback.layers, fallback.layers.size(), request, fallback.handler);
    const Node& node = *m->node;
    const Endpoint* endpoint = endpoint_for(node, request.method);
    if (!endpoint) {
      // The path exists but not for this method. The refusal runs through the layers of the first
      // endpoint registered there, so it is treated like a route. find() accepts no node without
      // endpoints, so front() is defined.
      const Endpoint& first = endpoints[node.endpoints.front()];
      std::string allow = allow_header(node);
      Handler refuse = [allow](Request&) { return Response::empty(405).with_header("allow", allow); };
      return run(first.layers, first.layers.size(), request, refuse);
    }
    request.captures.clear();
    std::size_t v = 0;
    for (const auto& seg : endpoint->segments) {
      if (seg.kind == SegmentKind::Literal) continue;
      // Values were collected in pattern order, so they pair up with the segments that are not
      // literals: "/a/{x}/b/{y}" on "/a/1/b/2" gives x as "1" and y as "2". Decoding after the
      // match keeps an encoded slash inside its capture: "x%2Fy" becomes "x/y".
      assert(v < m->values.size());
      request.captures.emplace_back(seg.text, percent_decode(m->values[v++]));
    }
    // Holds a pointer into the endpoints, and a deferred rerun may keep a copy of this handler.
    // The router must therefore stay alive and unchanged while such work is pending.
    Handler call = [endpoint](Request& r) -> Response {
      // Thrown at the innermost point, so the layers come first: one that refuses the request
      // answers before this does, and the others see the rejection as a response.
      if (r.body_rejection) throw *r.body_rejection;
      return endpoint->handler(r);
    };
    return run(endpoint->layers, endpoint->layers.size(), request, call);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(const Router& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler, RouteOptions options) {
  assert(handler);
  // parse_method gives Other for every name it does not know, so a route on it would stand for
  // unrelated methods.
  if (method == Method::Other) throw std::invalid_argument("route needs a standard method");
  // A new route starts without layers: layer() wraps the routes present when it is called, and
  // later ones stay outside it.
  impl_->add({method, std::string(pattern), parse_pattern(pattern), std::move(handler), options, {}});
  return *this;
}

Router& Router::get(std::string_view p, Handler h, RouteOptions o) {
  return route(Method::Get, p, std::move(h), o);
}
Router& Router::post(std::string_view p, Handler h, RouteOptions o) {
  return route(Method::Post, p, std::move(h), o);
}
Router& Router::put(std::string_view p, Handler h, RouteOptions o) {
  return route(Method::Put, p, std::move(h), o);
}
Router& Router::patch(std::string_view p, Handler h, RouteOptions o) {
  return route(Method::Patch, p, std::move(h), o);
}
Router& Router::del(std::string_view p, Handler h, RouteOptions o) {
  return route(Method::Delete, p, std::move(h), o);
}

Router& Router::nest(std::string_view prefix, Router inner) {
  // The inner patterns bring their own leading slash, so a prefix ending in one would give a
  // double slash and with it an empty segment.
  if (prefix.empty() || prefix.front() != '/' || prefix.back() == '/') {
    throw std::invalid_argument("a nesting prefix starts with '/' and does not end with it: " +
                                std::string(prefix));
  }
  for (auto& e : inner.impl_->endpoints) {
    std::string full = join_prefix(prefix, e.pattern);
    // The joined pattern is parsed afresh so that the segments include the prefix. The endpoint
    // keeps the layers it had in the inner router, and layers added here later go around them.
    auto segments = parse_pattern(full);
    impl_->add({e.method, std::move(full), std::move(segments), std::move(e.handler), e.options,
                std::move(e.layers)});
  }
  // Mappers are not bound to the prefix: they join the end of this router's list and apply to its
  // other routes too. The inner fallback is not carried over.
  for (auto& mapper : inner.impl_->mappers) impl_->mappers.push_back(std::move(mapper));
  return *this;
}

Router& Router::layer(Middleware middleware) {
  assert(middleware);
  // One middleware object is shared by the endpoints and the fallback, so any state it keeps is
  // common to them and may be used by several requests at once.
  auto shared = std::make_shared<const Middleware>(std::move(middleware));
  for (auto& e : impl_->endpoints) e.layers.push_back(shared);
  impl_->fallback.layers.push_back(shared);
  return *this;
}

Router& Router::fallback(Handler handler) {
  assert(handler);
  // The new fallback starts without layers, as a new route does; those added before wrapped the
  // one it replaces.
  impl_->fallback = Impl::Fallback{std::move(handler), {}};
  return *this;
}

Router& Router::on_exception(ExceptionMapper mapper) {
  assert(mapper);
  impl_->mappers.push_back(std::move(mapper));
  return *this;
}

Response Router::handle(Request& request) const {
  try {
    // run() handles what layers and handlers throw; this catches the rest, such as a failed
    // allocation during matching.
    return impl_->dispatch(request);
  } catch (...) {
    return impl_->map_exception(std::current_exception());
  }
}

Response Router::answer_for(std::exception_ptr error) const {
  return impl_->map_exception(std::move(error));
}

RouteOptions Router::options_for(Method method, std::string_view path) const {
  // Makes the same lookup as dispatch, with HEAD falling back to GET, but runs nothing. An unknown
  // path or method gives the default options.
  auto m = impl_->match(path);
  if (!m) return {};
  const auto* endpoint = impl_->endpoint_for(*m->node, method);
  return endpoint ? endpoint->options : RouteOptions{};
}

// ---- static files --------------------------------------------------------------------

std::string_view content_type_for(const std::filesystem::path& path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain"},       {".md", "text/markdown"},
      {".csv", "text/csv"},         {".xml", "application/xml"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},
      {".avif", "image/avif"},      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},        {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},  {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},        {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // The last extension alone counts, with its dot: "app.js.map" gives ".map" and "PHOTO.JPG" gives
  // ".jpg" after folding. A name without an extension gives an empty string, which is not in the
  // table.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

Handler static_files(std::filesystem::path folder) {
  return [folder = std::move(folder)](Request& request) -> Response {
    if (request.method != Method::Get && request.method != Method::Head) {
      return Response::empty(405).with_header("allow", "GET,HEAD");
    }
    std::error_code ec;
    // Decoding comes before splitting, so an encoded "%2e%2e" or "%2F" is checked below in the
    // form the file system would see.
    std::string decoded = percent_decode(request.path);
    std::filesystem::path relative;
    bool inside = true;
    for (auto seg : split(decoded, '/')) {
      // Empty and "." segments are dropped: "/a//./b" becomes "a/b".
      if (seg.empty() || seg == ".") continue;
      if (seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos) {
        inside = false;
        break;
      }
      // A segment is never empty here and holds no slash, so it is appended. An absolute operand
      // would replace the whole path instead.
      relative /= std::string(seg);
    }
    if (inside && !relative.empty()) {
      std::filesystem::path target = folder / relative;
      // The error_code overloads do not throw, so a path that cannot be examined counts as not
      // found.
      if (std::filesystem::is_regular_file(target, ec)) {
        return Response::file(200, std::string(content_type_for(target)), target);
      }
      if (std::filesystem::is_directory(target, ec) &&
          std::filesystem::is_regular_file(target / "index.html", ec)) {
        return Response::file(200, "text/html", target / "index.html");
      }
    }
    // A path with no file behind it gets the folder's index page with status 200, which lets a
    // single-page application handle its own routes. A refused path ends here too, and without an
    // index page the answer is 404.
    std::filesystem::path index = folder / "index.html";
    if (std::filesystem::is_regular_file(index, ec)) return Response::file(200, "text/html", index);
    return Response::empty(404);
  };
}

// ---- multipart -----------------------------------------------------------------------

namespace {

constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";
constexpr std::string_view kMalformedMultipart = "Error parsing `multipart/form-data` request";
// Limits how much of a part is read while looking for the blank line that ends its header; a part
// without one within 16384 bytes is malformed.
constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

// Reads parameters "; a=b; c=\"d\"" into name (lower-cased) and value pairs.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // The text before the first semicolon is the main value and is skipped. A value such as
  // form-data; name="a;b"; x=1 gives name as "a;b" and x as "1".
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      // A parameter without an equals sign is skipped. The index stays on the semicolon, which the
      // top of the loop steps over, or becomes npos and ends it.
      i = eq;
      continue;
    }
    std::string name(trim(value.substr(i, eq - i)));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    i = eq + 1;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash inside quotes makes the next character literal and is itself dropped, so an
        // escaped quote does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i++]);
      }
      if (i < value.size()) ++i;  // closing quote
      // Anything between the closing quote and the next semicolon is ignored.
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      v = std::string(
          trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

std::string boundary_of(std::string_view content_type) {
  std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(media, "multipart/form-data")) throw Rejection(400, std::string(kInvalidBoundary));
  for (auto& [name, value] : header_params(content_type)) {
    // An empty or overlong boundary is treated as a missing one. The first usable one is returned.
    if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
  }
  throw Rejection(400, std::string(kInvalidBoundary));
}

// Random access to the bytes of a body, in memory or in a file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::string read(std::uint64_t offset, std::size_t n) = 0;
  virtual std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::string read(std::uint64_t offset, std::size_t n) override {
    // An offset equal to the size gives an empty string, but one beyond it makes substr throw, so
    // callers must stay within the body.
    return std::string(data_.substr(offset, n));
  }
  std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from) override {
    auto pos = data_.find(needle, from);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
  }

 private:
  std::string_view data_;
};

// Reads through one window of the file that slides forward as the scan goes, so a
// scan reads each byte of the body about once, however many false boundary hits it
// meets.
class FileSource final : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot open the body file " + path.string());
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot read the body file " + path.string() + ": " + ec.message());
  }
  std::uint64_t size() const override { return size_; }
  std::string read(std::uint64_t offset, std::size_t n) override {
    if (offset >= size_) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    // A read larger than the window bypasses it, so the window keeps its place and its size.
    if (n > kWindow) return read_direct(offset, n);
    std::string_view view = window(offset, n);
    return std::string(view.substr(0, std::min(n, view.size())));
  }
  std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from) override {
    std::uint64_t pos = from;
    while (pos < size_) {
      std::string_view view = window(pos, needle.size());
      // The window holds fewer bytes than asked for just when the file ends, so no later match is
      // possible.
      if (view.size() < needle.size()) return std::nullopt;
      auto hit = view.find(needle);
      if (hit != std::string_view::npos) return pos + hit;
      // The overlap catches a needle cut by the window's end: with a window of 1048576 bytes and a
      // needle of 10, the next search starts 9 bytes before that end. The step is at least one
      // byte, so the loop moves forward.
      pos += view.size() - (needle.size() - 1);  // the next window overlaps by the needle less a byte
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;

  // The file's bytes from `offset` to the end of the window, holding at least `n`
  // bytes unless the file ends first. Reloads the window only when it lacks them.
  std::string_view window(std::uint64_t offset, std::size_t n) {
    const std::uint64_t want_end = std::min<std::uint64_t>(offset + n, size_);
    if (offset < window_start_ || want_end > window_start_ + window_.size()) {
      window_ = read_direct(offset, kWindow);
      window_start_ = offset;
    }
    // The view points into window_ and is good until the next reload, so read() copies from it and
    // find() finishes with it before asking again.
    return std::string_view(window_).substr(static_cast<std::size_t>(offset - window_start_));
  }

  std::string read_direct(std::uint64_t offset, std::size_t n) {
    // Callers pass an offset below size_; a larger one would make the unsigned subtraction wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::string out(n, '\0');
    // A read that came up short leaves the stream in a failed state, in which the next seek and
    // read would do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(n));
    // If the file has shrunk since it was measured, the result is shorter than asked, and callers
    // can detect that by its size.
    out.resize(static_cast<std::size_t>(in_.gcount()));
    return out;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::string window_;
  std::uint64_t window_start_ = 0;
};

// Describes the data by its place in the body instead of holding it, which lets one scanner serve
// bodies in memory and in files.
struct RawPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::vector<RawPart> scan_multipart(std::string_view content_type, Source& source) {
  const std::string boundary = boundary_of(content_type);
  const std::string dash = "--" + boundary;
  // The CRLF before a boundary line belongs to the delimiter, not to the data. For the boundary
  // "xyz", `dash` is "--xyz" and `delimiter` is CRLF followed by "--xyz".
  const std::string delimiter = "\r\n" + dash;
  const auto malformed = [] { return Rejection(400, std::string(kMalformedMultipart)); };

  // Whether a delimiter (dash boundary) at `at` is a real one: followed by "--" (the
  // last) or by optional blanks and CRLF. Anything else is part of the data.
  const auto is_delimiter = [&](std::uint64_t at) {
    // Padding is looked at within 256 bytes. With the boundary "xyz", a data line starting
    // "--xyzabc" is no delimiter, as neither "--" nor blanks and a CRLF follow.
    std::string after = source.read(at + dash.size(), 256);
    if (after.compare(0, 2, "--") == 0) return true;
    std::size_t skip = 0;
    while (skip < after.size() && (after[skip] == ' ' || after[skip] == '\t')) ++skip;
    return after.compare(skip, 2, "\r\n") == 0;
  };
  // The next real "CRLF dash-boundary" from `from`, as the position of its dash boundary.
  const auto next_delimiter = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
    while (auto hit = source.find(delimiter, from)) {
      if (is_delimiter(*hit + 2)) return *hit + 2;
      // A false hit is part of the data, so the search goes on one byte further.
      from = *hit + 1;
    }
    return std::nullopt;
  };

  // The first boundary: at the start, or after a preamble ending in CRLF.
  std::uint64_t at = 0;
  // A body may open with its boundary without a CRLF before it, which the delimiter search would
  // miss.
  if (source.read(0, dash.size()) != dash || !is_delimiter(0)) {
    auto hit = next_delimiter(0);
    if (!hit) throw malformed();
    at = *hit;
  }
  std::vector<RawPart> parts;
  while (true) {
    std::uint64_t pos = at + dash.size();
    if (source.read(pos, 2) == "--") return parts;  // the closing delimiter
    std::string line = source.read(pos, 256);
    std::size_t skip = 0;
    while (skip < line.size() && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
    // is_delimiter has already checked that blanks and a CRLF follow. With "--xyz" at 0 and no
    // padding, `pos` is 5 and `start` is 7.
    std::uint64_t start = pos + skip + 2;  // past the padding and CRLF
    auto boundary_at = next_delimiter(start);
    // Each part needs a delimiter after it, so a body cut off before its closing one is refused as
    // a whole.
    if (!boundary_at) throw malformed();
    const std::uint64_t data_end = *boundary_at - 2;  // the CRLF before it belongs to the delimiter

    // This block may already contain data; just its first `head_end` bytes are parsed as header
    // fields.
    std::string head = source.read(
        start, static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPartHeaderBytes, data_end - start)));
    std::size_t head_end = 0;
    if (head.compare(0, 2, "\r\n") == 0) {
      head_end = 2;  // no header fields
    } else {
      auto hit = head.find("\r\n\r\n");
      if (hit == std::string::npos) throw malformed();
      // The header includes its blank line. If `start` is 7 and the header is one line of 40
      // characters, the hit is at 40, `head_end` is 44 and the data begins at 51.
      head_end = hit + 4;
    }
    RawPart part;
    bool has_disposition = false;
    for (auto field_line : split(std::string_view(head).substr(0, head_end), '\n')) {
      if (!field_line.empty() && field_line.back() == '\r') field_line.remove_suffix(1);
      if (field_line.empty()) continue;
      auto colon = field_line.find(':');
      if (colon == std::string_view::npos) throw malformed();
      std::string_view name = trim(field_line.substr(0, colon));
      std::string_view value = trim(field_line.substr(colon + 1));
      if (iequals(name, "content-disposition")) {
        has_disposition = true;
        // Kept apart until the loop ends so that the extended form wins whatever the order of the
        // two parameters. Its charset label is not used: the decoded bytes are taken as they are.
        std::optional<std::string> extended_filename;
        for (auto& [pname, pvalue] : header_params(value)) {
          if (pname == "name") part.name = pvalue;
          if (pname == "filename") part.filename = pvalue;
          if (pname == "filename*") {
            // RFC 5987: charset'language'percent-encoded
            auto second_quote = pvalue.find('\'', pvalue.find('\'') + 1);
            if (second_quote != std::string::npos)
              extended_filename = percent_decode(pvalue.substr(second_quote + 1));
          }
        }
        if (extended_filename) part.filename = std::move(extended_filename);
      } else if (iequals(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) throw malformed();
    part.offset = start + head_end;
    // With data from 51 and the next boundary line at 55, `data_end` is 53 and the size is 2.
    part.size = data_end - part.offset;
    parts.push_back(std::move(part));
    at = *boundary_at;
  }
}

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body) {
  MemorySource source(body);
  std::vector<MultipartPart> out;
  for (auto& raw : scan_multipart(content_type, source)) {
    // Each part gets its own copy of its data, so the result does not depend on `body`.
    out.push_back({std::move(raw.name), std::move(raw.filename), std::move(raw.content_type),
                   std::string(body.substr(raw.offset, raw.size))});
  }
  return out;
}

std::vector<MultipartFilePart> parse_multipart_file(std::string_view content_type,
                                                    const std::filesystem::path& body_file) {
  FileSource source(body_file);
  std::vector<MultipartFilePart> out;
  for (auto& raw : scan_multipart(content_type, source)) {
    // No data is read into the parts: each has the path and a range, so the body file must stay in
    // place and unchanged until read() or copy_to() has been called.
    out.push_back({std::move(raw.name), std::move(raw.filename), std::move(raw.content_type), body_file,
                   raw.offset, raw.size});
  }
  return out;
}

std::string MultipartFilePart::read() const {
  FileSource source(file);
  std::string data = source.read(offset, static_cast<std::size_t>(size));
  // FileSource returns what it can get without an error, so a file that has become shorter shows
  // up in this comparison.
  if (data.size() != size)
    throw std::runtime_error("the body file " + file.string() + " is shorter than its parts");
  return data;
}

void MultipartFilePart::copy_to(const std::filesystem::path& target) const {
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!in || !out) throw std::runtime_error("cannot copy a multipart part to " + target.string());
  in.seekg(static_cast<std::streamoff>(offset));
  // Copies in blocks of 65536 bytes, so memory use does not grow with the part. A part of 150000
  // bytes takes two full blocks and one of 18928.
  std::vector<char> buffer(1 << 16);
  std::uint64_t left = size;
  while (left > 0) {
    auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
    in.read(buffer.data(), n);
    // A short read stops the copy with an error; the target then holds the blocks written so far,
    // and removing it is up to the caller.
    if (in.gcount() != n)
      throw std::runtime_error("the body file " + file.string() + " is shorter than its parts");
    out.write(buffer.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
  // Flushing brings out a write error, such as a full disk, while it can still be reported; the
  // stream's destructor would swallow it.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

}  // namespace platform::http
