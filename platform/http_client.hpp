#pragma once
// The HTTP client: our layer over libcurl.
//
// A Client is a cheap shared handle to one configured client with its pool of
// connections (also DNS answers and TLS sessions); copies share the pool, so every call
// of one holder reuses its connections. A call runs on the calling thread.
//
//   platform::http_client::Client client({.read_timeout = std::chrono::seconds(600)});
//   Request request{.method = "POST", .url = url, .headers = {{"content-type", "application/json"}},
//                   .body = body};
//   // streamed: the head, then each body block as it arrives
//   client.stream(request, {.on_head = [&](const ResponseHead& head) { return head.status == 200; },
//                           .on_data = [&](std::string_view block) { return tx.send(...); }},
//                 stop);
//   // whole body, bounded by an overall timeout
//   Response answer = client.send(request, std::chrono::seconds(30), stop);
//
// Only http and https URLs are accepted and redirects are never followed (a 302 is
// returned as it is). No connection is made to a port this process listens on at an address
// of this machine (platform::own_ports): its own API and its own PostgreSQL are never a
// peer, whatever URL a setting names (a URL naming this machine never goes through a proxy, so
// the address it reaches is the one judged); every other address and port is the caller's to
// judge. A request may
// name the address its connection goes to (the URL's host is then not resolved, and no proxy is used), and
// may cap the body it keeps. Failures throw Error, whose text is libcurl's description (or ours for the read
// timeout, a stop and a deadline); request headers, where API keys travel, never appear in it and are never
// logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_client {

using Clock = std::chrono::steady_clock;
using Header = std::pair<std::string, std::string>;

struct ClientOptions {
  // Establishing one connection, TLS handshake included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Each single wait for data from the server (the response head, every next piece of
  // the body); restarted by every arrival. Zero: no read timeout.
  std::chrono::milliseconds read_timeout{0};
  // Idle time of a connection before the system starts sending keep-alive probes (at
  // libcurl's default interval). Zero: off.
  std::chrono::seconds tcp_keepalive{0};
  // How long an idle connection stays in the pool for reuse.
  std::chrono::seconds idle_connection_timeout{std::chrono::seconds(118)};
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order.
  std::vector<Header> headers;
  // Sent when not empty, or for POST, PUT and PATCH.
  std::string body;
  // An IP address ("93.184.216.34", "2001:db8::1"): the connection goes there whatever the
  // URL's host resolves to, and never through a proxy; the Host header, TLS name and
  // certificate check stay the URL's. None: the host is resolved, the system proxy honoured.
  std::optional<std::string> pinned_address;
  // send(): at most this many body bytes are kept; the transfer ends at the first block past
  // them (Response::body_length then counts what came until then). Zero: no cap.
  std::size_t body_cap = 0;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  // Names lower-cased, in arrival order.
  std::vector<Header> headers;

  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
  // Body bytes received, kept or not (larger than body.size() when the body went past the cap,
  // which ended the transfer: the whole body is longer still).
  std::uint64_t body_length = 0;
};

// The standard reason phrase of a status code ("OK", "Not Found", "Too Many Requests"); empty
// for a code without one.
std::string_view reason_phrase(int status);

class Error : public std::runtime_error {
 public:
  enum class Kind {
    InvalidRequest,  // a URL that is malformed or not http/https, an unknown method
    Connect,         // resolving or connecting (refused, unreachable, connect timeout, TLS)
    Refused,         // the connection would have reached this process's own port: never made
    Timeout,         // the read timeout, or send's overall timeout
    Stopped,         // the stop token fired
    Deadline,        // the caller's deadline passed
    Aborted,         // a callback asked to end the transfer
    Transfer,        // anything else on the way (connection reset, malformed response)
  };
  Error(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct StreamCallbacks {
  // The status and headers of the final response (after any 100 Continue). Returning
  // false ends the transfer (Error::Kind::Aborted). Optional.
  std::function<bool(const ResponseHead&)> on_head;
  // One block of the body, as it arrived. The call may block: reading waits meanwhile,
  // which holds the server back once the socket buffers are full. Returning false ends
  // the transfer (Error::Kind::Aborted).
  std::function<bool(std::string_view)> on_data;
  // Asked while the transfer waits: the moment after which it ends with
  // Error::Kind::Deadline, or none. Called on the transfer's thread, between the other
  // callbacks, so it may read state they keep. Optional.
  std::function<std::optional<Clock::time_point>()> deadline;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  const ClientOptions& options() const;

  // Runs one transfer, handing the body to `callbacks` as it arrives; returns when the
  // body has ended. Throws Error; a fired `stop` ends the transfer and closes its
  // connection at once (a body callback that is blocked returns first).
  void stream(const Request& request, const StreamCallbacks& callbacks, std::stop_token stop = {}) const;

  // Runs one transfer and returns the whole answer, whatever its status. `overall` bounds
  // the transfer from start to end (zero: unbounded). Throws Error.
  Response send(const Request& request, std::chrono::milliseconds overall, std::stop_token stop = {}) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::http_client
