#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of the LLM clients: it stands in for
// an LLM service, a local model server or the cloud gateway, and lets a test control
// every byte of an answer and its timing.
//
// Each request that arrives is recorded whole (method, target, headers, body) and
// answered with the next scripted Reply; with the queue empty, the fallback reply
// answers (404 "no scripted reply" unless set). Connections are kept alive between
// complete replies, so a client that reuses its connection is seen doing so
// (RecordedRequest::connection).
//
//   zarvo_test::FakeLlmServer server;
//   server.push(zarvo_test::Reply::sse({"data: {\"a\":1}\n\n", "data: [DONE]\n\n"})
//                   .pause_each(std::chrono::milliseconds(20)));
//   server.push(zarvo_test::Reply::json(429, R"({"error":"slow down"})").header("retry-after", "3"));
//   call_the_client(server.url("/v1"));
//   auto seen = server.requests();          // what the client sent
//   EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
//
// Reply options, all combinable:
// - framing: Length (Content-Length, the default), Chunked (one chunk per piece, so the
//   client sees the pieces as separate blocks), Close (the body ends when the server
//   closes the connection) or Raw (no head and no framing: the pieces are all the bytes
//   written, then the connection closes; for malformed answers);
// - a pause before the head (head_pause) and before each piece (Piece::pause);
// - silent(): read the request and never answer; the connection stays open until the
//   client goes away (reported as an early close) or the server stops;
// - cut(): close the connection after the last piece without finishing the body (the
//   chunked end is never sent; with Length framing the announced length is one byte more
//   than what is sent).
// While it pauses or stays silent the server watches the connection: a client that
// closes it before the reply is complete is counted by early_closes(), and so is a write
// that fails. Pieces are written with TCP_NODELAY, each as soon as its pause is over; the
// body bytes written so far are counted (body_bytes_written()), which shows when a client
// holds back reading.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo_test {

// libcurl counts a transfer's time limit in whole milliseconds, so a call to a silent server
// may end up to a millisecond before the limit has passed on the caller's clock.
inline constexpr std::chrono::milliseconds kCurlLimitSlack{2};

struct Piece {
  std::string bytes;
  // Waited before the piece is written.
  std::chrono::milliseconds pause{0};
};

struct Reply {
  enum class Framing { Length, Chunked, Close, Raw };

  int status = 200;
  // Empty: the usual phrase of the status ("OK", "Too Many Requests", …).
  std::string reason;
  // Written as given, after the status line; the framing header is added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  Framing framing = Framing::Length;
  std::chrono::milliseconds head_pause{0};
  bool is_silent = false;
  bool is_cut = false;
  // Called with a piece's index before the piece is written (after its pause), on the server's
  // thread: a test can hold a piece back until the client has taken the ones before it.
  std::function<void(std::size_t)> before_piece;

  // A whole body with the given content type.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  // An event stream: content type text/event-stream, chunked, one chunk per piece.
  static Reply sse(std::vector<std::string> pieces);
  // Never answers.
  static Reply silence();
  // Exactly these bytes, then the connection closes.
  static Reply raw(std::vector<std::string> pieces);

  Reply& header(std::string name, std::string value);
  Reply& framed(Framing f);
  // The same pause before every piece.
  Reply& pause_each(std::chrono::milliseconds pause);
  Reply& pause_head(std::chrono::milliseconds pause);
  Reply& before_each(std::function<void(std::size_t)> hook);
  Reply& cut();
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  // Names lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 1 for the first connection the server accepted, 2 for the second, …
  int connection = 0;

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct FakeServerOptions {
  // SO_SNDBUF of accepted connections; 0 keeps the system's.
  int send_buffer = 0;
  // The loopback address it listens on (any of 127.0.0.0/8).
  std::string address = "127.0.0.1";
};

class FakeLlmServer {
 public:
  explicit FakeLlmServer(FakeServerOptions options = {});
  // Closes every connection and joins the server's threads.
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  std::uint16_t port() const;
  // "http://<address>:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Queues the reply of the next request without a reply.
  void push(Reply reply);
  // The reply used when the queue is empty.
  void set_fallback(Reply reply);
  // Picks the reply of a request, once it is recorded, before the queue is asked (none: the
  // queue's or the fallback answers). Called on the connection's thread; it may wait.
  void set_responder(std::function<std::optional<Reply>(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have arrived; false when the time ran out first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connections() const;
  // Replies whose client went away before they were complete.
  int early_closes() const;
  bool wait_for_early_closes(int count, std::chrono::milliseconds timeout) const;
  // The most requests that were waiting for their reply at one time: a request waits from its
  // arrival until only its reply's last data is left to write.
  int peak_concurrent_replies() const;
  // Body bytes written to clients so far, over all replies.
  std::size_t body_bytes_written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_test
