/*
 * Drives the HTTP server, router and multipart parser, and the executor and task group beside
 * them, mostly through real loopback connections. A test fills a Router, hands it to the fixture's
 * start(), which binds a free port and serves it, and then talks to it through Client, a libcurl
 * wrapper, or RawConnection, which writes the bytes by hand where timing or framing matters.
 * Handlers run on the server's threads, so what they share with a test is atomic, guarded by a
 * mutex or passed through a promise. Where a wait could hang, it is bounded by kGuard, and the
 * checks rest on counts and order, with elapsed time used in a few places.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/executor.hpp"
#include "platform/http_server.hpp"
#include "platform/key_lock.hpp"
#include "platform/log.hpp"
#include "platform/own_ports.hpp"
#include "platform/task_group.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;
using http::Method;
using http::Request;
using http::Response;
using http::Router;

// Guard against a hang in a broken build; no test measures time.
constexpr auto kGuard = 30s;

// ---- helpers -------------------------------------------------------------------------

using zarvo_test::read_file;
using zarvo_test::TempDir;
using zarvo_test::write_file;

// Large bodies are compared by digest, so a mismatch prints two short strings instead of megabytes
// of binary data.
std::string sha256_hex(std::string_view data) {
  return platform::crypto::hex_encode(platform::crypto::sha256(data));
}

// The same seed gives the same bytes in each run, so a failure can be repeated; different seeds
// keep the bodies of one test apart. One step of the generator is spent on each byte and its low
// eight bits are kept.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holds for bytes above 0x7f where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-cased names
  curl_off_t content_length = -1;
  // How many connections libcurl had to open for this call: 0 means that it reused one, which is
  // how the tests check that a connection survived the previous answer.
  long new_connections = -1;

  // The name must be given in lower case, as that is how collect_header stores it. An absent
  // header and an empty one both give an empty string; has_header tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// When `mime` is set, Client::call takes the body from it and ignores `body` and `chunked`.
struct CallOptions {
  std::string body;
  std::vector<std::string> headers;
  bool chunked = false;       // send the body with Transfer-Encoding: chunked
  bool follow = false;        // follow redirects
  bool path_as_is = false;    // keep "/../" in the path
  curl_mime* mime = nullptr;  // multipart form (owned by the caller)
};

// A read position in a body it does not own; the string has to live until the transfer is over,
// which holds in Client::call because the options outlive the perform.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// Copies as much as fits and moves on. A body of 10 bytes read through a buffer of 4 gives 4, 4, 2
// and then 0, which libcurl takes as the end of the body. `take` is capped by what is left, so the
// offset cannot pass the size and the subtraction cannot wrap.
size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t take = std::min(size * n, up->data->size() - up->offset);
  std::memcpy(buf, up->data->data() + up->offset, take);
  up->offset += take;
  return take;
}

size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl expects the number of bytes taken; a smaller number would end the transfer with a
  // write error.
  return size * n;
}

// Called by libcurl once per header line. "Content-Type: text/html\r\n" is stored as
// "content-type" with "text/html"; the status line of a plain answer and the blank line that ends
// the head have no colon and are passed over.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100, redirects)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace(lower(line.substr(0, colon)), value);
  }
  return size * n;
}

// One libcurl handle; reusing it reuses its connection (keep-alive).
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  // The handle is a raw pointer that the destructor cleans up, so a copy would clean it up twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one request and waits for the whole answer. Any HTTP status is returned as a Reply; a
  // transfer that fails or is cut short throws std::runtime_error, which tests rely on to
  // recognise an incomplete body.
  Reply call(std::string_view method, const std::string& url, const CallOptions& options = {}) {
    Reply reply;
    Upload upload{&options.body};
    // Clears the options of the previous call, among them pointers to locals that no longer exist.
    // libcurl keeps the handle's open connections through a reset, so keep-alive still works.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    // Clients are used from several threads at once, and libcurl must not use signals for its
    // timeouts there.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
    if (options.mime) {
      curl_easy_setopt(curl_, CURLOPT_MIMEPOST, options.mime);
    } else if (!options.body.empty() || method == "POST" || method == "PUT") {
      // Sends the body through read_upload. Upload mode makes the method PUT, so any other method
      // is put back by name on the next line.
      curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
      if (method != "PUT") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
      curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_upload);
      if (options.chunked) {
        // Without a known size the body goes out in chunks; with the size set below, it goes out
        // with a Content-Length.
        list = curl_slist_append(list, "Transfer-Encoding: chunked");
      } else {
        // curl_easy_setopt is variadic and cannot convert its argument, so the value must already
        // have the type the option reads.
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
      }
    }
    // Set only after the last append: the list starts out null, and the chunked header may be its
    // first entry.
    if (list) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (options.follow) curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    if (options.path_as_is) curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
    CURLcode rc = curl_easy_perform(curl_);
    // libcurl does not copy the header list, so it has to live through the perform. It is freed
    // before the check below, which can throw.
    if (list) curl_slist_free_all(list);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.content_length);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    return reply;
  }

  // For callers that need libcurl directly: sse_get installs its own write callback, and a
  // multipart form is created for a particular handle.
  CURL* handle() { return curl_; }

 private:
  CURL* curl_;
};

// A plain TCP connection for what a library client hides (idle timeouts, WebSocket
// frames written by hand).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each recv by the guard, so a server that neither answers nor closes makes a read fail
    // after 30 s instead of hanging the test.
    timeval tv{static_cast<long>(std::chrono::seconds(kGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawConnection() { ::close(fd_); }

  // A send may take part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns writing
  // to a closed connection into an error; without it SIGPIPE would end the test process.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // False at end of stream (or on the guard's timeout).
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Returns the text up to and including `end` and leaves what follows in buffer_ for the next
  // read. With "ab\r\n\r\nxyz" buffered and "\r\n\r\n" asked for, it returns 6 characters and
  // keeps "xyz". The search covers the whole buffer each time, so an end split over two receives
  // is found.
  std::string read_until(std::string_view end) {
    while (buffer_.find(end) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection ended before the expected text");
    }
    auto pos = buffer_.find(end) + end.size();
    std::string out = buffer_.substr(0, pos);
    buffer_.erase(0, pos);
    return out;
  }
  // Takes bytes left over by an earlier read first and receives only when they are not enough.
  std::string read_exact(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) throw std::runtime_error("connection ended early");
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // Reads until the peer closes; returns what arrived.
  std::string read_to_end() {
    while (fill()) {
    }
    // Hands out the buffer and leaves it empty, including anything that read_until or read_exact
    // had left over.
    return std::exchange(buffer_, {});
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Waits for the end of the stream on the socket itself and does not look at buffer_. A byte that
  // still arrives, a reset and the receive timeout all give false, so an expected answer has to be
  // read completely before this is called.
  bool peer_closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // WebSocket frames as a client writes them (masked).
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // 0x80 is the FIN bit: each message is sent as a single frame. The opcodes used here are 1 for
    // text, 2 for binary and 8 for close.
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      // In the second byte 0x80 says that the payload is masked, and lengths below 126 fit into
      // the other seven bits.
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      // 126 announces a length of two bytes, high byte first: 300 is sent as 0x01 0x2c. The
      // eight-byte form is not written, so a payload must stay below 65536 bytes.
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    // The protocol requires clients to mask what they send by XOR with a four-byte key that
    // travels in the frame. A constant key serves, as the receiver undoes it the same way.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    send(frame);
  }
  // Returns the opcode without the FIN bit, and the payload. Frames from a server are not masked,
  // so the payload follows the length directly.
  std::pair<std::uint8_t, std::string> read_frame() {
    std::string head = read_exact(2);
    std::uint8_t opcode = static_cast<std::uint8_t>(head[0]) & 0x0f;
    std::uint64_t len = static_cast<std::uint8_t>(head[1]) & 0x7f;
    if (len == 126) {
      std::string ext = read_exact(2);
      // Two bytes, high byte first: the 600-byte echo in the tests has 0x02 0x58, which is 2 * 256
      // + 88. The casts keep bytes above 0x7f from being taken as negative numbers.
      len = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
    } else if (len == 127) {
      std::string ext = read_exact(8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    return {opcode, read_exact(static_cast<std::size_t>(len))};
  }

 private:
  int fd_;
  std::string buffer_;
};

// Members are destroyed in reverse order: the client and its connections first, then the server,
// and last the upload folder the server writes to.
class HttpTest : public ::testing::Test {
 protected:
  void start(Router router, http::ServerOptions options = {}) {
    // A test that names no upload folder gets the fixture's temporary one, which lets it check
    // afterwards that nothing was left there.
    if (options.upload_dir.empty()) options.upload_dir = uploads_.path;
    server_ = std::make_unique<http::Server>(std::move(options));
    // Port 0 lets the system choose a free port, so tests can run side by side. url() and port()
    // ask the server for the number and work only after start().
    server_->bind("127.0.0.1", 0);
    server_->serve(std::move(router));
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->local_port()) + std::string(path);
  }
  std::uint16_t port() const { return server_->local_port(); }

  TempDir uploads_;
  std::unique_ptr<http::Server> server_;
  Client client_;
};

Response text(std::string s) {
  return Response::text(200, std::move(s));
}

// ---- routing -------------------------------------------------------------------------

Router routing_router(bool literal_first) {
  Router r;
  auto search = [](Request&) { return text("search"); };
  // Captures arrive percent-decoded: a request for "/api/rows/a%20b" is answered with "row:a b".
  auto by_id = [](Request& q) { return text("row:" + std::string(*q.capture("id"))); };
  // The same two patterns in either order. Both variants are run against one table, so a router
  // that took the first pattern registered would fail in one of them.
  if (literal_first) {
    r.get("/api/rows/search", search);
    r.get("/api/rows/{id}", by_id);
  } else {
    r.get("/api/rows/{id}", by_id);
    r.get("/api/rows/search", search);
  }
  r.post("/api/rows/{id}", [](Request& q) { return text("posted:" + std::string(*q.capture("id"))); });
  r.get("/api/a/{x}/b/{y}", [](Request& q) {
    std::string out;
    for (const auto& [name, value] : q.captures) out += name + "=" + value + ";";
    return text(out);
  });
  r.get("/api/a/{x}/b/fixed", [](Request& q) { return text("fixed:" + std::string(*q.capture("x"))); });
  r.get("/files/{*rest}", [](Request& q) { return text("rest:" + std::string(*q.capture("rest"))); });
  r.get("/health", [](Request&) { return text("ok"); });
  // Returns the decoded value beside the raw query: "q=a+b%21&z=1" gives "a b!", as the plus
  // stands for a space, and then the query unchanged.
  r.get("/query", [](Request& q) { return text(q.query_value("q").value_or("-") + "|" + q.query); });

  Router pins;
  pins.get("/", [](Request&) { return text("pins-root"); });
  pins.post("/", [](Request&) { return Response::json(201, "{}"); });
  pins.get("/{id}", [](Request& q) { return text("pin:" + std::string(*q.capture("id"))); });
  pins.del("/{id}", [](Request& q) { return Response::empty(204); });
  // The nested router's "/" answers at "/api/nav-pins" itself. The form with a trailing slash is
  // not the same path and gives 404.
  r.nest("/api/nav-pins", std::move(pins));

  Router deep;
  deep.get("/x", [](Request&) { return text("deep-x"); });
  Router mid;
  mid.nest("/inner", std::move(deep));
  // Nests over two levels, with a capture in the outer prefix: "/api/outer/acme/inner/x" reaches
  // the route "/x".
  r.nest("/api/outer/{org}", std::move(mid));
  return r;
}

struct RouteCase {
  std::string method;
  std::string path;
  long status;
  std::string body;
  std::string allow;  // expected Allow header ("" = none)
};

class RoutingTest : public HttpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoutingTest, MatchesLikeTheTable) {
  start(routing_router(GetParam()));
  // Besides the matches, the table fixes two rules. A capture needs at least one character, so
  // "/api/rows/" and "/files/" are 404. A path that matches with the wrong method is 405 and lists
  // the methods of that pattern, with HEAD added wherever GET is registered.
  const RouteCase cases[] = {
      {"GET", "/api/rows/search", 200, "search", ""},
      {"GET", "/api/rows/42", 200, "row:42", ""},
      {"GET", "/api/rows/a%20b", 200, "row:a b", ""},
      // The best pattern decides alone: no fall back to "{id}" for another method.
      {"POST", "/api/rows/search", 405, "", "GET,HEAD"},
      {"POST", "/api/rows/12", 200, "posted:12", ""},
      {"GET", "/api/rows/", 404, "", ""},
      {"GET", "/api/rows", 404, "", ""},
      {"GET", "/api/a/1/b/2", 200, "x=1;y=2;", ""},
      {"GET", "/api/a/1/b/fixed", 200, "fixed:1", ""},
      {"GET", "/files/a/b.txt", 200, "rest:a/b.txt", ""},
      {"GET", "/files/", 404, "", ""},
      {"GET", "/api/nav-pins", 200, "pins-root", ""},
      {"POST", "/api/nav-pins", 201, "{}", ""},
      {"GET", "/api/nav-pins/", 404, "", ""},
      {"GET", "/api/nav-pins/7", 200, "pin:7", ""},
      {"DELETE", "/api/nav-pins/7", 204, "", ""},
      {"GET", "/api/outer/acme/inner/x", 200, "deep-x", ""},
      {"GET", "/query?q=a+b%21&z=1", 200, "a b!|q=a+b%21&z=1", ""},
      {"DELETE", "/health", 405, "", "GET,HEAD"},
      {"PUT", "/api/rows/5", 405, "", "GET,HEAD,POST"},
      {"PATCH", "/api/nav-pins/3", 405, "", "GET,HEAD,DELETE"},
      {"OPTIONS", "/api/nav-pins", 405, "", "GET,HEAD,POST"},
      {"GET", "/nothing/here", 404, "", ""},
      {"POST", "/nothing", 404, "", ""},
      {"GET", "/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply reply = client_.call(c.method, url(c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      // An empty answer still has to state its length; without it the client could not tell where
      // the answer ends on a connection that stays open.
      EXPECT_EQ(reply.header("content-length"), "0");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RegistrationOrder, RoutingTest, ::testing::Values(true, false));

TEST_F(HttpTest, HeadIsServedByGetWithoutABody) {
  std::atomic<int> calls{0};
  Router r;
  r.get("/doc", [&](Request& q) {
    ++calls;
    // A HEAD request runs the GET handler, but the handler still sees the real method.
    EXPECT_EQ(q.method, Method::Head);
    return Response::bytes(200, "application/x-doc", std::string(1234, 'd')).with_header("x-doc", "yes");
  });
  start(std::move(r));
  Reply reply = client_.call("HEAD", url("/doc"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // The length is that of the body a GET would have received, although no byte of it is sent.
  EXPECT_EQ(reply.content_length, 1234);
  EXPECT_EQ(reply.header("content-type"), "application/x-doc");
  EXPECT_EQ(reply.header("x-doc"), "yes");
  EXPECT_EQ(calls.load(), 1);
  // The connection is still in step: the next request on it is answered normally.
  Reply after = client_.call("HEAD", url("/doc"));
  EXPECT_EQ(after.status, 200);
  // Body bytes sent after a HEAD answer would be taken for the start of the next one; reusing the
  // connection shows that there were none.
  EXPECT_EQ(after.new_connections, 0);
}

TEST(HttpRouter, RefusesMalformedAndDuplicateRoutes) {
  auto ok = [](Request&) { return text("x"); };
  // In order: no leading slash, a brace left open, a capture without a name, a catch-all that is
  // not last, a capture that fills only part of a segment, and a slash inside the braces.
  const char* bad[] = {"no-slash", "/a/{", "/a/{}", "/a/{*rest}/b", "/a/x{y}", "/a/{b/c}"};
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    Router r;
    EXPECT_THROW(r.get(pattern, ok), std::invalid_argument);
  }
  Router r;
  r.get("/a/{id}", ok);
  // A route is identified by method and pattern together: a second GET is refused, while a POST on
  // the same pattern is accepted.
  EXPECT_THROW(r.get("/a/{id}", ok), std::invalid_argument);
  EXPECT_NO_THROW(r.post("/a/{id}", ok));
  Router inner;
  inner.get("/", ok);
  Router outer;
  outer.get("/p", ok);
  // Nesting would put the inner "/" at "/p", where the outer router already has a GET, so
  // duplicates are found across routers too. The call after it is refused because its prefix ends
  // in a slash.
  EXPECT_THROW(outer.nest("/p", inner), std::invalid_argument);
  EXPECT_THROW(outer.nest("/q/", inner), std::invalid_argument);
}

TEST(HttpRouter, OptionsForFollowTheServingEndpoint) {
  Router r;
  r.post("/upload", [](Request&) { return text(""); },
         {.body_limit = 512u << 20, .stream_body_to_file = true});
  r.get("/upload", [](Request&) { return text(""); });
  // Options belong to one method of a path: the 512 MiB of the POST do not carry over to the GET
  // beside it. A path without a route gets the defaults.
  EXPECT_EQ(r.options_for(Method::Post, "/upload").body_limit, 512u << 20);
  EXPECT_TRUE(r.options_for(Method::Post, "/upload").stream_body_to_file);
  EXPECT_EQ(r.options_for(Method::Get, "/upload").body_limit, http::kDefaultBodyLimit);
  EXPECT_FALSE(r.options_for(Method::Get, "/upload").stream_body_to_file);
  EXPECT_EQ(r.options_for(Method::Post, "/elsewhere").body_limit, http::kDefaultBodyLimit);
}

// ---- errors --------------------------------------------------------------------------

struct AppFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(HttpTest, ExceptionsBecomeResponses) {
  std::vector<std::string> errors;
  std::mutex errors_mutex;  // guards errors
  int observer =
      platform::log::add_observer([&](platform::log::Level level, std::string_view, std::string_view line) {
        // The observer is called on whichever thread logs, hence the mutex, and keeps errors only,
        // so the count at the end is not disturbed by other messages.
        if (level != platform::log::Level::Error) return;
        std::lock_guard lock(errors_mutex);
        errors.emplace_back(line);
      });
  Router r;
  r.get("/reject",
        [](Request&) -> Response { throw http::Rejection(422, "Failed to deserialize the JSON body"); });
  r.get("/boom", [](Request&) -> Response { throw std::logic_error("secret detail"); });
  r.get("/app", [](Request&) -> Response { throw AppFailure("not found: thing"); });
  // The mapper may decline: an exception it does not know gives nullopt, and the router then makes
  // its own answer for it. Rejections carry their own status and text and need no mapping.
  r.on_exception([](std::exception_ptr e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const AppFailure& f) {
      return Response::json(404, std::string("{\"error\":\"") + f.what() + "\"}");
    } catch (...) {
      return std::nullopt;
    }
  });
  // An outer layer sees every failure as a response.
  r.layer([](Request& q, const http::Next& next) {
    Response res = next(q);
    // The header proves that the layer received a response and not an exception: it shows 422 for
    // the rejection and 500 for the unmapped error.
    res.headers.set("x-seen-status", std::to_string(res.status));
    return res;
  });
  start(std::move(r));

  Reply rejected = client_.call("GET", url("/reject"));
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body, "Failed to deserialize the JSON body");
  EXPECT_EQ(rejected.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rejected.header("x-seen-status"), "422");

  Reply mapped = client_.call("GET", url("/app"));
  EXPECT_EQ(mapped.status, 404);
  EXPECT_EQ(mapped.body, "{\"error\":\"not found: thing\"}");
  EXPECT_EQ(mapped.header("content-type"), "application/json");

  Reply failed = client_.call("GET", url("/boom"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("x-seen-status"), "500");
  EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body.find("secret detail"), std::string::npos);
  // The observer refers to locals of this test, so it has to be removed before they go out of
  // scope.
  platform::log::remove_observer(observer);
  std::lock_guard lock(errors_mutex);
  // Just the unmapped exception counts as an error in the log. Its detail belongs there and is
  // kept out of the answer, as the check on the body above shows.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("secret detail"), std::string::npos);
}

// ---- layers and extensions -----------------------------------------------------------

struct Trace {
  std::vector<std::string> steps;
};

// Makes a layer that leaves a mark on both ways: its name in the request's Trace going in, and an
// x-out header going out. The two together give the nesting order. The name is captured by value
// because the layer outlives this call.
http::Middleware tracer(std::string name) {
  return [name](Request& q, const http::Next& next) {
    // The outermost tracer creates the Trace; the ones inside find it and add to it.
    if (!q.extension<Trace>()) q.set_extension(Trace{});
    q.extension<Trace>()->steps.push_back(name);
    Response res = next(q);
    // Added, not set, so that the marks of several layers stay side by side.
    res.headers.add("x-out", name);
    return res;
  };
}

std::string joined(const Request& q) {
  std::string out;
  if (auto* t = q.extension<Trace>()) {
    for (const auto& s : t->steps) out += s + ">";
  }
  return out + "handler";
}

// A layer wraps the routes registered before it. "/early" is therefore inside both, "/middle" is
// inside "outer" alone, and "/late" is inside none.
TEST_F(HttpTest, LayersWrapWhatCameBeforeWithTheLastOutermost) {
  Router r;
  r.get("/early", [](Request& q) { return text(joined(q)); });
  r.layer(tracer("inner"));
  r.get("/middle", [](Request& q) { return text(joined(q)); });
  r.layer(tracer("outer"));
  r.get("/late", [](Request& q) { return text(joined(q)); });
  start(std::move(r));

  Reply early = client_.call("GET", url("/early"));
  EXPECT_EQ(early.body, "outer>inner>handler");
  std::vector<std::string> out;
  // A multimap keeps equal keys in the order they were inserted, so this is the order of the
  // headers on the wire.
  for (auto [it, end] = early.headers.equal_range("x-out"); it != end; ++it) out.push_back(it->second);
  EXPECT_EQ(out, (std::vector<std::string>{"inner", "outer"}));  // responses leave inside out

  EXPECT_EQ(client_.call("GET", url("/middle")).body, "outer>handler");
  EXPECT_EQ(client_.call("GET", url("/late")).body, "handler");
  // The router's own answers pass through the layers too.
  Reply missing = client_.call("GET", url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.count("x-out"), 2u);
  Reply refused = client_.call("DELETE", url("/early"));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.count("x-out"), 2u);
}

TEST_F(HttpTest, FallbackSetAfterTheLayersIsNotWrapped) {
  TempDir site;
  write_file(site.path / "index.html", "<html>app</html>");
  Router r;
  r.get("/health", [](Request&) { return text("ok"); });
  r.layer(tracer("chain"));
  // Added after the layer, so its answers do not carry the mark while those of "/health" do. The
  // path asked for does not exist in the folder, and static_files answers it with index.html.
  r.fallback(http::static_files(site.path));
  start(std::move(r));
  Reply page = client_.call("GET", url("/settings/profile"));
  EXPECT_EQ(page.body, "<html>app</html>");
  EXPECT_FALSE(page.has_header("x-out"));
  EXPECT_EQ(client_.call("GET", url("/health")).header("x-out"), "chain");
}

TEST_F(HttpTest, MiddlewareHandsTypedValuesToTheHandler) {
  struct User {
    std::string name;
  };
  Router r;
  r.get("/me", [](Request& q) {
    auto* user = q.extension<User>();
    // Extensions are looked up by type, and the result is a pointer to the stored value. For a
    // stored unique_ptr that makes two steps to the number: `*token` is the unique_ptr and
    // `**token` the int.
    auto* token = q.extension<std::unique_ptr<int>>();
    if (!user) return Response::text(401, "no user");
    return text(user->name + ":" + std::to_string(token && *token ? **token : -1));
  });
  r.layer([](Request& q, const http::Next& next) {
    if (auto who = q.header("X-User")) {
      q.set_extension(User{std::string(*who)});
      q.set_extension(std::make_unique<int>(7));  // move-only values work too
    }
    return next(q);
  });
  start(std::move(r));
  EXPECT_EQ(client_.call("GET", url("/me"), {.headers = {"x-user: ada"}}).body, "ada:7");
  Reply anonymous = client_.call("GET", url("/me"));
  EXPECT_EQ(anonymous.status, 401);
}

TEST(HttpRequest, HeadersAreCaseInsensitiveAndKeepRepeats) {
  Request q;
  q.headers.add("Accept", "text/html");
  q.headers.add("X-Tag", "a");
  q.headers.add("x-tag", "b");
  EXPECT_EQ(q.header("accept"), "text/html");
  EXPECT_EQ(q.header("ACCEPT"), "text/html");
  EXPECT_EQ(q.header_values("X-TAG"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(q.header("missing"));
  // set() replaces all values of the name, whatever the case they were added with: "a" and "b"
  // both go and "c" remains.
  q.headers.set("x-TAG", "c");
  EXPECT_EQ(q.header_values("x-tag"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(q.extension<int>(), nullptr);
  q.set_extension(5);
  // There is one value per type, so the second int takes the place of the first.
  q.set_extension(6);
  EXPECT_EQ(*q.extension<int>(), 6);
  q.remove_extension<int>();
  EXPECT_EQ(q.extension<int>(), nullptr);
}

// ---- bodies --------------------------------------------------------------------------

TEST_F(HttpTest, BodiesAboveTheRouteLimitAre413) {
  Router r;
  r.post("/small", [](Request& q) { return text(std::to_string(q.body.size()) + ":" + sha256_hex(q.body)); });
  r.post("/large", [](Request& q) { return text(std::to_string(q.body.size())); }, {.body_limit = 8u << 20});
  r.layer(tracer("chain"));
  start(std::move(r));

  // Exactly the default limit: the limit itself is still allowed. The other body is above the
  // default but below the 8 MiB of "/large".
  const std::string at_limit = random_bytes(http::kDefaultBodyLimit, 1);
  const std::string over = random_bytes(3'000'000, 2);
  struct Case {
    std::string path;
    const std::string* body;
    bool chunked;
    long status;
    std::string reply;
  };
  // Each body is sent with and without an announced length. A sized body can be judged by its
  // header, while a chunked one shows its size only as it is read; both must end in the same
  // answer.
  const Case cases[] = {
      {"/small", &at_limit, false, 200, std::to_string(at_limit.size()) + ":" + sha256_hex(at_limit)},
      {"/small", &at_limit, true, 200, std::to_string(at_limit.size()) + ":" + sha256_hex(at_limit)},
      {"/small", &over, false, 413, std::string(http::kBodyLimitText)},
      {"/small", &over, true, 413, std::string(http::kBodyLimitText)},
      {"/large", &over, false, 200, std::to_string(over.size())},
      {"/large", &over, true, 200, std::to_string(over.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.chunked ? " chunked" : " sized") + " " + std::to_string(c.body->size()));
    // A new client for each case, so a connection ended by a refused upload has no effect on the
    // next one.
    Client fresh;
    Reply reply = fresh.call("POST", url(c.path), {.body = *c.body, .chunked = c.chunked});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.header("x-out"), "chain");  // a refused body is answered inside the layers
  }
}

TEST_F(HttpTest, StreamedBodiesGoToATemporaryFile) {
  struct Seen {
    std::string body_in_memory;
    std::uint64_t size = 0;
    std::string digest;
    fs::path file;
  };
  std::mutex seen_mutex;  // guards seen
  Seen seen;
  Router r;
  r.post("/import",
         [&](Request& q) {
           std::lock_guard lock(seen_mutex);
           seen.body_in_memory = q.body;
           seen.size = q.body_size;
           seen.file = q.body_file.value_or(fs::path());
           // The file is read inside the handler because it exists only while the request is being
           // answered; the test later checks that it has gone.
           std::string data = read_file(seen.file);
           seen.digest = sha256_hex(data);
           return text(std::to_string(data.size()));
         },
         {.body_limit = 64u << 20, .stream_body_to_file = true});
  r.post("/tiny-import", [](Request&) { return text("never"); },
         {.body_limit = 1u << 20, .stream_body_to_file = true});
  start(std::move(r));

  // 20 MiB: within the 64 MiB of "/import" and far above the 1 MiB of "/tiny-import".
  const std::string upload = random_bytes(20u << 20, 3);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    Reply reply = client_.call("POST", url("/import"), {.body = upload, .chunked = chunked});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::to_string(upload.size()));
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen.body_in_memory.empty());
    EXPECT_EQ(seen.size, upload.size());
    EXPECT_EQ(seen.digest, sha256_hex(upload));
    EXPECT_EQ(seen.file.parent_path(), uploads_.path);
    EXPECT_FALSE(fs::exists(seen.file)) << "the temporary file outlived the response";
  }
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked over the limit" : "sized over the limit");
    Client fresh;
    Reply reply = fresh.call("POST", url("/tiny-import"), {.body = upload, .chunked = chunked});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, http::kBodyLimitText);
  }
  // Refused uploads must leave nothing behind either, including a chunked one that is found too
  // long only after part of it has arrived.
  EXPECT_TRUE(fs::is_empty(uploads_.path));
}

// ---- connections ---------------------------------------------------------------------

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  Router r;
  // The client's port names the connection as the server sees it: equal answers mean the same
  // connection, independently of what libcurl reports.
  r.get("/whoami", [](Request& q) { return text(q.remote_address + ":" + std::to_string(q.remote_port)); });
  r.post("/echo", [](Request& q) { return text(q.body); });
  start(std::move(r));
  Reply first = client_.call("GET", url("/whoami"));
  Reply second = client_.call("POST", url("/echo"), {.body = "payload"});
  Reply third = client_.call("GET", url("/whoami"));
  EXPECT_EQ(first.new_connections, 1);
  EXPECT_EQ(second.new_connections, 0);
  EXPECT_EQ(third.new_connections, 0);
  EXPECT_EQ(second.body, "payload");
  EXPECT_EQ(first.body.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(first.body, third.body);  // same client port: same connection
  Client other;
  EXPECT_NE(other.call("GET", url("/whoami")).body, first.body);
}

TEST_F(HttpTest, PipelinedRequestsAndConnectionClose) {
  Router r;
  r.get("/n/{n}", [](Request& q) { return text(std::string(*q.capture("n"))); });
  start(std::move(r));
  RawConnection raw(port());
  // Both requests are sent in one go, before any answer is read. The blank line that ends a head
  // followed by 1 or 2 marks the two bodies, and their positions show that the answers came in
  // request order.
  raw.send(
      "GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /n/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = raw.read_to_end();  // ends because the server closes after the second
  auto first = all.find("\r\n\r\n1");
  auto second = all.find("\r\n\r\n2");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  RawConnection old(port());
  old.send("GET /n/3 HTTP/1.0\r\n\r\n");
  std::string reply = old.read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
  // The last five characters are the blank line and the one-byte body, so nothing was sent after
  // it.
  EXPECT_EQ(reply.substr(reply.size() - 5), "\r\n\r\n3");
}

TEST_F(HttpTest, IdleConnectionsAreClosed) {
  Router r;
  r.get("/x", [](Request&) { return text("x"); });
  start(std::move(r), {.idle_timeout = 100ms, .read_timeout = 100ms});
  RawConnection silent(port());
  EXPECT_TRUE(silent.peer_closed());  // never sent anything
  RawConnection used(port());
  used.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(used.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  // The body has to be taken off the socket first, because peer_closed() would read it as data and
  // report the connection as open.
  EXPECT_EQ(used.read_exact(1), "x");
  EXPECT_TRUE(used.peer_closed());  // idle after its answer
}

TEST_F(HttpTest, MalformedRequestsGet400) {
  Router r;
  r.get("/x", [](Request&) { return text("x"); });
  start(std::move(r));
  RawConnection raw(port());
  raw.send("NOT A REQUEST\r\n\r\n");
  std::string reply = raw.read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
}

TEST_F(HttpTest, ABoundPortIsAmongTheProcesssOwnUntilTheServerGoes) {
  std::uint16_t bound = 0;
  {
    http::Server server;
    server.bind("127.0.0.1", 0);
    bound = server.local_port();
    // Registered by bind() alone, before anything is served. The entry goes when the server is
    // destroyed at the end of the block.
    EXPECT_TRUE(platform::own_ports::contains(bound));
  }
  EXPECT_FALSE(platform::own_ports::contains(bound));
}

TEST_F(HttpTest, BindReportsAPortInUse) {
  Router r;
  start(std::move(r));
  http::Server second;
  try {
    second.bind("127.0.0.1", port());
    FAIL() << "bound a port that is taken";
  } catch (const std::runtime_error& e) {
    // 98 is the number Linux gives to the error for an address in use; the text is part of what
    // callers see.
    EXPECT_STREQ(e.what(), "Address already in use (os error 98)");
  }
}

// ---- responses -----------------------------------------------------------------------

TEST_F(HttpTest, RedirectsAndRawBytes) {
  Router r;
  r.get("/old", [](Request&) { return Response::redirect(303, "/new"); });
  r.get("/new", [](Request&) { return text("arrived"); });
  r.get("/inject", [](Request&) { return text("x").with_header("x-note", "a\r\nset-cookie: evil=1"); });
  r.get("/blob", [](Request&) {
    // The length is given because the data starts with a zero byte; built from the pointer alone,
    // the string would be empty.
    return Response::bytes(200, "application/octet-stream", std::string("\0\1\2\xff", 4));
  });
  start(std::move(r));
  Reply redirect = client_.call("GET", url("/old"));
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/new");
  Reply followed = client_.call("GET", url("/old"), {.follow = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  Reply injected = client_.call("GET", url("/inject"));
  EXPECT_FALSE(injected.has_header("set-cookie"));
  // Each of the two control characters became a space, hence two spaces, and the rest stays part
  // of the one value instead of becoming a header of its own.
  EXPECT_EQ(injected.header("x-note"), "a  set-cookie: evil=1");
  Reply blob = client_.call("GET", url("/blob"));
  EXPECT_EQ(blob.body, std::string("\0\1\2\xff", 4));
  EXPECT_EQ(blob.header("content-type"), "application/octet-stream");
}

TEST_F(HttpTest, StaticFilesServeTheFolderAndTheAppShell) {
  TempDir root;
  const fs::path site = root.path / "site";
  write_file(site / "index.html", "<html>shell</html>");
  write_file(site / "assets" / "app.js", "console.log(1)");
  write_file(site / "docs" / "index.html", "<html>docs</html>");
  write_file(site / "empty-dir" / "readme.md", "# hi");
  // Lies beside the served folder, not in it, so any answer that contains "secret" means a path
  // has left the folder.
  write_file(root.path / "secret.txt", "secret");
  Router r;
  r.get("/health", [](Request&) { return text("ok"); });
  r.fallback(http::static_files(site));
  start(std::move(r));

  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
    std::string type;
  };
  // Existing files are served with the type of their extension, and a folder with its index.html.
  // Everything else asked for with GET gets the application's shell with status 200: unknown
  // paths, a folder without an index, and paths that climb out, plain or percent-encoded.
  const Case cases[] = {
      {"GET", "/settings/profile", 200, "<html>shell</html>", "text/html"},
      {"GET", "/", 200, "<html>shell</html>", "text/html"},
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript"},
      {"GET", "/docs", 200, "<html>docs</html>", "text/html"},
      {"GET", "/empty-dir", 200, "<html>shell</html>", "text/html"},
      {"GET", "/empty-dir/readme.md", 200, "# hi", "text/markdown"},
      {"GET", "/../secret.txt", 200, "<html>shell</html>", "text/html"},
      {"GET", "/%2e%2e/secret.txt", 200, "<html>shell</html>", "text/html"},
      {"GET", "/health", 200, "ok", "text/plain; charset=utf-8"},
      {"POST", "/settings/profile", 405, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // libcurl would otherwise shorten "/../secret.txt" before sending it, and the server would not
    // see the case being tested.
    Reply reply = client_.call(c.method, url(c.path), {.path_as_is = true});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), c.type);
  }
  Reply head = client_.call("HEAD", url("/assets/app.js"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, 14);
  EXPECT_EQ(head.body, "");
}

// ---- server-sent events --------------------------------------------------------------

struct SseCapture {
  std::string raw;
  std::vector<std::string> events;  // complete event blocks, in order
  std::size_t stop_after = 0;       // abort the transfer after this many (0: never)
};

// Cuts the stream into events at each blank line. The data may arrive split anywhere: "data:
// a\n\nda" gives the event "data: a" and leaves "da" in `raw` until the rest comes.
size_t collect_events(char* data, size_t size, size_t n, void* user) {
  auto* capture = static_cast<SseCapture*>(user);
  capture->raw.append(data, size * n);
  std::size_t end;
  while ((end = capture->raw.find("\n\n")) != std::string::npos) {
    capture->events.push_back(capture->raw.substr(0, end));
    capture->raw.erase(0, end + 2);
  }
  // Taking none of the bytes makes libcurl end the transfer with CURLE_WRITE_ERROR and drop the
  // connection, which serves as a client that leaves.
  if (capture->stop_after && capture->events.size() >= capture->stop_after) return 0;  // hang up
  return size * n;
}

// Returns libcurl's code instead of throwing, since one test expects the transfer to fail. The
// status can be read from the handle afterwards.
CURLcode sse_get(Client& client, const std::string& url, SseCapture& capture) {
  CURL* curl = client.handle();
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_events);
  return curl_easy_perform(curl);
}

TEST_F(HttpTest, SseEventsArriveInOrderAndTheStreamEnds) {
  Router r;
  r.get("/events", [](Request&) {
    return Response::sse([](http::SseStream& s) {
      s.comment("hello");
      s.send("", "first");
      s.send("update", "line one\nline two", "7");
      s.send("done", "{\"n\":3}");
    });
  });
  start(std::move(r));
  SseCapture capture;
  ASSERT_EQ(sse_get(client_, url("/events"), capture), CURLE_OK);
  // What the four calls become: a comment starts with a colon, an empty event name gives no event
  // line, and data with a line break is split into two data lines of the same event.
  EXPECT_EQ(capture.events, (std::vector<std::string>{": hello", "data: first",
                                                      "event: update\nid: 7\ndata: line one\ndata: line two",
                                                      "event: done\ndata: {\"n\":3}"}));
  long status = 0;
  curl_easy_getinfo(client_.handle(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  // The finished stream leaves the connection usable.
  Reply next = client_.call("GET", url("/events"));
  EXPECT_EQ(next.new_connections, 0);
  EXPECT_EQ(next.header("content-type"), "text/event-stream");
}

TEST_F(HttpTest, ClientHangingUpEndsTheStreamLoop) {
  std::promise<std::pair<int, bool>> ended;  // events sent, open() at the end
  Router r;
  r.get("/feed", [&](Request&) {
    return Response::sse([&](http::SseStream& s) {
      int sent = 0;
      // send() reports whether the event could be sent; all three have to succeed because the
      // client leaves only after the third has reached it.
      for (int i = 0; i < 3; ++i) sent += s.send("tick", std::to_string(i)) ? 1 : 0;
      // Nothing more to send: only the client leaving can end this wait.
      while (s.wait_for(1h)) {
      }
      ended.set_value({sent, s.open()});
    });
  });
  start(std::move(r));
  SseCapture capture;
  capture.stop_after = 3;
  // The write error is the wanted result here: collect_events ends the transfer after the third
  // event.
  EXPECT_EQ(sse_get(client_, url("/feed"), capture), CURLE_WRITE_ERROR);
  EXPECT_EQ(capture.events, (std::vector<std::string>{"event: tick\ndata: 0", "event: tick\ndata: 1",
                                                      "event: tick\ndata: 2"}));
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(result.get(), std::make_pair(3, false));
}

TEST_F(HttpTest, StopEndsOpenStreams) {
  std::promise<void> streaming;
  std::promise<bool> token_fired;
  Router r;
  r.get("/feed", [&](Request&) {
    return Response::sse([&](http::SseStream& s) {
      s.send("", "hi");
      streaming.set_value();
      // With nothing left to send, the loop can end within the guard only because stop() wakes the
      // wait, which is set to an hour.
      while (s.wait_for(1h)) {
      }
      token_fired.set_value(s.stop_token().stop_requested());
    });
  });
  start(std::move(r));
  // Reading blocks until the stream ends, so it needs a thread of its own while the test stops the
  // server.
  std::thread reader([&] {
    Client c;
    SseCapture capture;
    sse_get(c, url("/feed"), capture);
  });
  ASSERT_EQ(streaming.get_future().wait_for(kGuard), std::future_status::ready);
  server_->stop();  // returns only once the stream's thread has been joined
  auto fired = token_fired.get_future();
  // No waiting is allowed: the handler sets this promise before its thread ends, and stop() has
  // already joined that thread.
  ASSERT_EQ(fired.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fired.get());
  reader.join();
}

// ---- bodies produced as they are written ------------------------------------------------

// The pieces a producer writes: many small ones, an empty one and one above a chunk's size.
std::vector<std::string> produced_pieces() {
  std::vector<std::string> pieces;
  // Each piece starts with its number, so one that is lost, doubled or out of place changes the
  // digest. The filler of 0 to 96 characters varies the lengths, so that the pieces do not line up
  // with the chunks.
  for (int i = 0; i < 3000; ++i) pieces.push_back(std::to_string(i) + std::string(i % 97, 'x') + ",");
  // An empty piece must not be written as a chunk of its own, because a chunk of size zero ends
  // the body.
  pieces.emplace_back();
  pieces.push_back(random_bytes(100 * 1024, 7));
  pieces.push_back("end");
  return pieces;
}

std::string joined_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

TEST_F(HttpTest, ProducedBodiesArriveWholeInChunks) {
  const auto pieces = produced_pieces();
  std::atomic<int> runs{0};
  Router r;
  r.get("/list", [&](Request&) {
    // The producer appends its next piece to `out` and returns whether more will follow. The
    // position lives in the lambda, which the handler creates anew for each request, so each
    // answer starts at piece 0; `runs` counts those starts.
    return Response::stream(200, "application/json", [&, next = std::size_t(0)](std::string& out) mutable {
      if (next == 0) ++runs;
      out += pieces[next];
      return ++next < pieces.size();
    });
  });
  r.get("/health", [](Request&) { return text("ok"); });
  Request direct;
  direct.path = "/list";
  // The router can be called without a server; the body is then produced in memory. This must
  // happen before the router is moved into start().
  EXPECT_EQ(r.handle(direct).collect_body(), joined_pieces(pieces));
  start(std::move(r));
  for (int round = 0; round < 2; ++round) {
    Reply reply = client_.call("GET", url("/list"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(sha256_hex(reply.body), sha256_hex(joined_pieces(pieces)));
    // The closing chunk leaves the connection in step for the next request.
    EXPECT_EQ(reply.new_connections, round == 0 ? 1 : 0);
  }
  const int before_head = runs.load();
  Reply head = client_.call("HEAD", url("/list"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(runs.load(), before_head);  // HEAD does not run the producer
  Reply after = client_.call("GET", url("/health"));
  EXPECT_EQ(after.body, "ok");
  EXPECT_EQ(after.new_connections, 0);
}

TEST_F(HttpTest, AProducerFailingBeforeItsFirstChunkIsAnswered500AndAfterItCutsTheBody) {
  Router r;
  r.get("/early", [](Request&) {
    return Response::stream(200, "application/json", [](std::string& out) -> bool {
      out += "{\"data\":[";  // the first piece is not whole: nothing has gone out yet
      throw std::runtime_error("the database went away");
    });
  });
  r.get("/late", [](Request&) {
    return Response::stream(200, "application/json", [first = true](std::string& out) mutable -> bool {
      // The first call finds `first` true, sets it to false and goes on; the second call throws,
      // when the head and part of the body have already been sent.
      if (!std::exchange(first, false)) throw std::runtime_error("the database went away");
      out += std::string(1024 * 1024, 'a');  // a whole piece: the head goes out with it
      return true;
    });
  });
  r.get("/health", [](Request&) { return text("ok"); });
  start(std::move(r));
  zarvo_test::LogCapture logs;
  Reply early = client_.call("GET", url("/early"));
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "Internal Server Error");
  // The failure came before anything was sent, so a complete 500 could be written and the
  // connection remains usable.
  EXPECT_EQ(client_.call("GET", url("/health")).new_connections, 0);
  // After the head went out the client must see the body is incomplete, not a short list.
  EXPECT_THROW(client_.call("GET", url("/late")), std::runtime_error);
  EXPECT_EQ(client_.call("GET", url("/health")).body, "ok");
  EXPECT_TRUE(logs.contains("producing a response body failed: the database went away"));
}

TEST_F(HttpTest, AClientLeavingMidBodyStopsTheProducerAndFreesItsSlot) {
  std::promise<std::pair<std::uint64_t, bool>> ended;  // bytes produced, whether it stopped early
  Router r;
  r.get("/endless", [&](Request&) {
    // Bounded so a broken server cannot hang the test: 4 GB is far beyond any buffer. The
    // producer's last copy goes when the connection does, which ends the count.
    struct Count {
      explicit Count(std::promise<std::pair<std::uint64_t, bool>>& e) : ended(e) {}
      std::promise<std::pair<std::uint64_t, bool>>& ended;
      std::uint64_t produced = 0;
      // Runs when the last copy of the producer is gone, not when it returns, and reports how much
      // was produced. Staying below 4 GiB means that it was stopped and did not reach its own end.
      ~Count() { ended.set_value({produced, produced < (std::uint64_t(4) << 30)}); }
    };
    // Copies of the lambda share one count through the pointer; a count held by value would be
    // destroyed, and would set the promise, once per copy.
    auto count = std::make_shared<Count>(ended);
    return Response::stream(200, "text/plain", [count](std::string& out) {
      out.append(1024, 'p');
      count->produced += 1024;
      return count->produced < (std::uint64_t(4) << 30);
    });
  });
  r.get("/health", [](Request&) { return text("ok"); });
  // One handler slot: the next request is served only if the producer gave its slot back.
  start(std::move(r), {.handler_threads = 1});
  auto raw = std::make_unique<RawConnection>(port());
  raw->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = raw->read_until("\r\n\r\n");
  EXPECT_NE(lower(head).find("transfer-encoding: chunked"), std::string::npos);
  // Reading 64 KiB first makes sure that the body is really under way when the connection is
  // closed.
  raw->read_exact(64 * 1024);
  raw.reset();  // hangs up with the rest unread
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  const auto [produced, stopped_early] = result.get();
  EXPECT_TRUE(stopped_early);
  EXPECT_GE(produced, 64u * 1024);
  Reply after = Client().call("GET", url("/health"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "ok");
}

// The body of a chunked answer whose head was read, to its closing chunk.
std::string read_chunked_body(RawConnection& raw) {
  std::string body;
  for (;;) {
    const std::string size_line = raw.read_until("\r\n");
    // Chunk sizes are hexadecimal, and the conversion stops by itself at the line end. After the
    // chunk of size zero one more empty line follows, which is read too so that the connection is
    // in step.
    const std::size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
      raw.read_until("\r\n");
      return body;
    }
    body += raw.read_exact(size);
    EXPECT_EQ(raw.read_exact(2), "\r\n");
  }
}

TEST_F(HttpTest, AProducedBodyWaitingOnASlowClientHoldsNoSlot) {
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr int kPieces = 128;  // 32 MB: far beyond what the sockets buffer
  Router r;
  r.get("/big", [](Request&) {
    return Response::stream(200, "text/plain", [left = kPieces](std::string& out) mutable {
      // The letter changes from piece to piece, so a swapped or missing piece changes the digest.
      // `left` counts down from 128, which makes the first piece 'y', as 128 % 26 is 24. The
      // expected text below uses the same formula.
      out.append(kPiece, static_cast<char>('a' + left % 26));
      return --left > 0;
    });
  });
  r.get("/health", [](Request&) { return text("ok"); });
  // One handler slot and a write time-out far beyond the test's: only a slot given back while the
  // readers stall lets the next request in.
  start(std::move(r), {.write_timeout = 10min, .handler_threads = 1});
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port()));
    stalled.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(lower(stalled.back()->read_until("\r\n\r\n")).find("transfer-encoding: chunked"),
              std::string::npos);
  }
  // Each reader now reads nothing: its answer waits on it with the sockets full.
  auto answered = std::async(std::launch::async, [&] { return Client().call("GET", url("/health")); });
  ASSERT_EQ(answered.wait_for(kGuard), std::future_status::ready) << "a stalled reader holds the slot";
  EXPECT_EQ(answered.get().body, "ok");
  // Read afterwards, every body is whole and in order.
  std::string expected;
  for (int left = kPieces; left > 0; --left) expected.append(kPiece, static_cast<char>('a' + left % 26));
  for (auto& raw : stalled) EXPECT_EQ(sha256_hex(read_chunked_body(*raw)), sha256_hex(expected));
}

// A reader that takes a long body slowly but steadily makes progress within the write time-out,
// however much the socket could buffer: the kernel wakes a writer only once a third of what it
// queued has gone, which from a socket buffer grown to megabytes takes this reader longer than the
// time-out, so the answer was cut part-way. Both bodies written a piece at a time: produced, and
// read from a file.
TEST_F(HttpTest, ALongBodyReadSlowlyButSteadilyIsWhole) {
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr int kPieces = 24;  // 6 MB
  std::string expected;
  for (int left = kPieces; left > 0; --left) expected.append(kPiece, static_cast<char>('a' + left % 26));
  // The process id keeps test runs that go on at the same time from using the same file.
  const auto file = std::filesystem::temp_directory_path() / ("zarvo-slow-" + std::to_string(::getpid()));
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // server reads it.
  std::ofstream(file, std::ios::binary) << expected;
  Router r;
  r.get("/produced", [](Request&) {
    return Response::stream(200, "text/plain", [left = kPieces](std::string& out) mutable {
      out.append(kPiece, static_cast<char>('a' + left % 26));
      return --left > 0;
    });
  });
  r.get("/file", [&](Request&) { return Response::file(200, "text/plain", file); });
  start(std::move(r), {.write_timeout = 400ms});
  for (const std::string path : {"/produced", "/file"}) {
    SCOPED_TRACE(path);
    const int window = 64 * 1024;  // what this reader's socket takes ahead of it
    const int fd = zarvo_test::connect_loopback(port(), std::chrono::seconds(kGuard), window);
    ASSERT_GE(fd, 0);
    // With "Connection: close" the server ends the stream after the answer, which is what ends the
    // reading loop below.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // About 1.3 MB/s, 64 KB at a time: a third of a socket buffer of 4 MB takes a second to
    // drain, more than the time-out's 400 ms; a third of the bounded buffer takes 70 ms.
    std::string answer;
    char buf[64 * 1024];
    // MSG_WAITALL returns once the buffer is full or the stream ends. Without it small receives
    // would each be followed by the pause, and the reader would be slower than intended.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_WAITALL)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    std::string body = answer.substr(body_at + 4);
    if (path == "/produced") {
      // The chunks' sizes and ends taken out, what is left is the body.
      body.clear();
      // Walks through the chunks by position. For "5\r\nhello\r\n0\r\n" counted from 0, the size
      // line ends at 1, the data starts at 3, and 3 + 5 + 2 leads to 10, where the next size
      // stands. An answer that was cut fails one of the two checks, with the length reached so
      // far.
      for (std::size_t at = body_at + 4;;) {
        const auto line_end = answer.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos) << "cut after " << body.size() << " bytes";
        const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) break;
        ASSERT_GE(answer.size(), at + size) << "cut after " << body.size() << " bytes";
        body.append(answer, at, size);
        at += size + 2;
      }
    }
    // Compared before the digest because it says how much is missing.
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_EQ(sha256_hex(body), sha256_hex(expected));
  }
  std::filesystem::remove(file);
}

// ---- WebSocket -----------------------------------------------------------------------

std::string upgrade_request(std::string_view path) {
  return std::string("GET ") + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(HttpTest, WebSocketEchoUntilTheClientCloses) {
  std::promise<std::vector<std::string>> session;
  Router r;
  r.get("/ws", [&](Request& q) {
    EXPECT_TRUE(q.is_websocket_upgrade());
    return Response::websocket([&](http::WebSocket& ws) {
             std::vector<std::string> log;
             ws.send_text("welcome");
             // receive() gives no message once the connection is closing, which ends the loop; the
             // state logged after it must then be "closed".
             while (auto message = ws.receive()) {
               log.push_back((message->binary ? "bin:" : "text:") + message->data);
               if (message->binary) {
                 ws.send_binary(message->data + message->data);
               } else {
                 ws.send_text("echo:" + message->data);
               }
             }
             log.push_back(ws.open() ? "open" : "closed");
             session.set_value(log);
           })
        .with_header("x-session", "s1");
  });
  start(std::move(r));

  RawConnection raw(port());
  raw.send(upgrade_request("/ws"));
  std::string handshake = raw.read_until("\r\n\r\n");
  EXPECT_EQ(handshake.rfind("HTTP/1.1 101", 0), 0u) << handshake;
  // The key of RFC 6455's example gives its example answer.
  EXPECT_NE(handshake.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << handshake;
  EXPECT_NE(lower(handshake).find("x-session: s1"), std::string::npos) << handshake;

  // The handler speaks first, directly after the handshake, so this frame may already be in the
  // buffer together with the handshake and is read from there.
  EXPECT_EQ(raw.read_frame(), std::make_pair(std::uint8_t{1}, std::string("welcome")));
  raw.send_frame(1, "hello");
  EXPECT_EQ(raw.read_frame(), std::make_pair(std::uint8_t{1}, std::string("echo:hello")));
  // Above 125 bytes, so this frame and the doubled reply of 600 bytes both use the two-byte
  // length.
  const std::string big(300, 'b');
  raw.send_frame(2, big);
  EXPECT_EQ(raw.read_frame(), std::make_pair(std::uint8_t{2}, big + big));
  // A close frame carries its code as two bytes, high byte first: 0x03e8 is 1000, the normal
  // closure.
  raw.send_frame(8, std::string("\x03\xe8", 2));  // close, 1000
  auto [opcode, payload] = raw.read_frame();
  EXPECT_EQ(opcode, 8);
  raw.shutdown_write();  // as a client does once the closing handshake is done
  auto result = session.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<std::string>{"text:hello", "bin:" + big, "closed"}));
  EXPECT_TRUE(raw.peer_closed());
}

TEST_F(HttpTest, WebSocketCanWaitWithATimeoutAndClose) {
  Router r;
  r.get("/ws", [&](Request&) {
    return Response::websocket([](http::WebSocket& ws) {
      http::WebSocket::Message message;
      int timeouts = 0;
      // Count quiet periods until the client speaks, then report and close.
      while (true) {
        auto wait = ws.receive_for(10ms, message);
        if (wait == http::WebSocket::Wait::Timeout) {
          ++timeouts;
          // Reported once, at the first quiet period. The test speaks only after it has read this,
          // so a timeout is certain to have come before the message.
          if (timeouts == 1) ws.send_text("quiet");
          continue;
        }
        if (wait == http::WebSocket::Wait::Message) ws.send_text("got:" + message.data);
        break;
      }
      ws.close(4000, "bye");
      // After close() nothing more can be sent, and the attempt is reported as false.
      EXPECT_FALSE(ws.send_text("late"));
    });
  });
  start(std::move(r));
  RawConnection raw(port());
  raw.send(upgrade_request("/ws"));
  raw.read_until("\r\n\r\n");
  EXPECT_EQ(raw.read_frame(), std::make_pair(std::uint8_t{1}, std::string("quiet")));
  raw.send_frame(1, "now");
  EXPECT_EQ(raw.read_frame(), std::make_pair(std::uint8_t{1}, std::string("got:now")));
  auto [opcode, payload] = raw.read_frame();
  EXPECT_EQ(opcode, 8);
  // 0x0fa0 is 4000, followed by the reason, 5 bytes in all. The literal is split because a
  // hexadecimal escape takes as many digits as it finds, and the 'b' of "bye" would be read as
  // one.
  EXPECT_EQ(payload, std::string("\x0f\xa0"
                                 "bye",
                                 5));
}

TEST_F(HttpTest, WebSocketRouteRefusesPlainRequests) {
  Router r;
  r.get("/ws", [](Request&) { return Response::websocket([](http::WebSocket&) {}); });
  start(std::move(r));
  Reply plain = client_.call("GET", url("/ws"));
  EXPECT_EQ(plain.status, 400);
  // The conditions are reported one at a time: a plain request already fails on the Connection
  // header, while the second request has that and the Upgrade header and fails on the version.
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  Reply no_version =
      client_.call("GET", url("/ws"), {.headers = {"Connection: upgrade", "Upgrade: websocket"}});
  EXPECT_EQ(no_version.status, 400);
  EXPECT_EQ(no_version.body, "`Sec-WebSocket-Version` header did not include '13'");
}

// ---- multipart -----------------------------------------------------------------------

TEST(HttpMultipart, ParsesFieldsAndFiles) {
  // One body with the awkward cases in it: text before the first delimiter and after the last,
  // spaces after a delimiter, header names in lower case, a data line that only begins like a
  // delimiter, a file name given in two forms, and a part without data.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Quarterly; \"report\"\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a b.csv\"\r\n"
      "Content-Type: text/csv\r\n"
      "\r\n"
      "x,y\r\n1,2\r\n--XyZnot-a-boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"u\"; filename=\"x\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto parts = http::parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "title");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].data, "Quarterly; \"report\"");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "a b.csv");
  EXPECT_EQ(parts[1].content_type, "text/csv");
  // The line break before a delimiter belongs to the delimiter, so it is missing at the end of the
  // data. The breaks within the data stay, as does the line that resembles a delimiter.
  EXPECT_EQ(parts[1].data, "x,y\r\n1,2\r\n--XyZnot-a-boundary");
  // The encoded form of the name wins over the plain "x", with each %C3%A9 decoded to the two
  // UTF-8 bytes of one letter.
  EXPECT_EQ(parts[2].filename, "\xc3\xa9t\xc3\xa9.txt");
  EXPECT_EQ(parts[2].data, "");
}

TEST(HttpMultipart, RefusesWhatItCannotRead) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string message;
  };
  const std::string bad_boundary = "Invalid `boundary` for `multipart/form-data` request";
  const std::string bad_body = "Error parsing `multipart/form-data` request";
  // The first two fail on the content type, which gives no usable boundary. The other three fail
  // on the body: no delimiter, no closing delimiter, and a header line without a colon.
  const Case cases[] = {
      {"multipart/form-data", "--a\r\n\r\n--a--", bad_boundary},
      {"application/json", "{}", bad_boundary},
      {"multipart/form-data; boundary=a", "no boundary at all", bad_body},
      {"multipart/form-data; boundary=a",
       "--a\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated", bad_body},
      {"multipart/form-data; boundary=a", "--a\r\nno-colon-line\r\n\r\nv\r\n--a--", bad_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      http::parse_multipart(c.content_type, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const http::Rejection& r) {
      EXPECT_EQ(r.status(), 400);
      EXPECT_EQ(r.text(), c.message);
    }
  }
}

TEST(HttpMultipart, FileBodiesFindBoundariesAcrossReadChunks) {
  TempDir dir;
  // The file is scanned in 1 MiB pieces: put the delimiter on and around a piece's edge.
  const std::string head =
      "--B0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d.bin\"\r\n\r\n";
  for (std::size_t shift : {0u, 1u, 5u, 11u, 12u, 13u}) {
    SCOPED_TRACE(shift);
    // Makes the delimiter start `shift` bytes before the 1 MiB edge. "\r\n--B0undary" is 12 bytes
    // long: shift 0 starts it on the edge, 1, 5 and 11 split it across, 12 ends it on the edge,
    // and 13 ends it one byte earlier.
    std::size_t data_size = (1u << 20) - head.size() - shift;
    std::string data = random_bytes(data_size, static_cast<unsigned>(shift));
    std::string body =
        head + data +
        "\r\n--B0undary\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--B0undary--\r\n";
    fs::path file = dir.path / "body";
    write_file(file, body);
    auto parts = http::parse_multipart_file("multipart/form-data; boundary=\"B0undary\"", file);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size, data.size());
    EXPECT_EQ(sha256_hex(parts[0].read()), sha256_hex(data));
    parts[0].copy_to(dir.path / "copy");
    EXPECT_EQ(read_file(dir.path / "copy"), data);
    EXPECT_EQ(parts[1].name, "k");
    EXPECT_EQ(parts[1].read(), "v");
  }
}

TEST_F(HttpTest, MultipartFormsFromARealClient) {
  Router r;
  // Works for both kinds of part: they share name, file name and type, and `data_of` hides that
  // one holds its data in memory while the other reads it from the file.
  auto describe = [](const auto& parts, auto data_of) {
    std::string out;
    for (const auto& p : parts) {
      out += p.name + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" +
             sha256_hex(data_of(p)) + "\n";
    }
    return out;
  };
  r.post("/form", [&](Request& q) {
    auto parts = http::parse_multipart(q.header("content-type").value_or(""), q.body);
    return text(describe(parts, [](const http::MultipartPart& p) { return p.data; }));
  });
  r.post("/upload",
         [&](Request& q) {
           auto parts = http::parse_multipart_file(q.header("content-type").value_or(""), *q.body_file);
           return text(describe(parts, [](const http::MultipartFilePart& p) { return p.read(); }));
         },
         {.body_limit = 64u << 20, .stream_body_to_file = true});
  start(std::move(r));

  struct Case {
    std::string path;
    std::size_t size;
    long status;
  };
  // The last two cases use the same route, which has the default limit: 1 MiB passes and 3 MiB is
  // refused, while the upload route takes the larger size.
  const Case cases[] = {{"/upload", 3u << 20, 200}, {"/form", 1u << 20, 200}, {"/form", 3u << 20, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    const std::string payload = random_bytes(c.size, 9);
    curl_mime* mime = curl_mime_init(client_.handle());
    curl_mimepart* note = curl_mime_addpart(mime);
    curl_mime_name(note, "note");
    curl_mime_data(note, "hello world", CURL_ZERO_TERMINATED);
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, "snap");
    curl_mime_filename(file, "snap.zip");
    curl_mime_type(file, "application/zip");
    curl_mime_data(file, payload.data(), payload.size());
    Reply reply;
    // The form is not owned by the client, so it is freed on the failing path too. It has to live
    // until the call is over.
    try {
      reply = client_.call("POST", url(c.path), {.mime = mime});
    } catch (...) {
      curl_mime_free(mime);
      throw;
    }
    curl_mime_free(mime);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "note|-|-|" + sha256_hex("hello world") + "\n" +
                                "snap|snap.zip|application/zip|" + sha256_hex(payload) + "\n");
    }
  }
}

// ---- connections, limits and deadlines ------------------------------------------------

std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  // For /proc/self/fd the count includes the descriptor that the listing itself holds open. It is
  // in each such count, so differences between two counts are right.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

using zarvo_test::LogCapture;

// Waits (bounded by the guard) until `done` holds.
template <class Fn>
bool eventually(Fn done) {
  // The condition is tested before the time, so it is checked at least once. It is called again
  // every 10 ms and must bear being repeated.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(HttpTest, IdleConnectionsHoldADescriptorAndNoThread) {
  Router r;
  r.get("/health", [](Request&) { return text("ok"); });
  start(std::move(r), {.io_threads = 2, .handler_threads = 4});
  // Run before the counts so that the client's own connection, which stays open, is part of both.
  ASSERT_EQ(client_.call("GET", url("/health")).status, 200);
  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t fds_before = entries_of("/proc/self/fd");
  constexpr std::size_t kHeld = 300;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(std::make_unique<RawConnection>(port()));
  // Both ends live in this process: the client's socket and the accepted one.
  ASSERT_TRUE(eventually([&] { return entries_of("/proc/self/fd") >= fds_before + 2 * kHeld; }));
  // 300 connections add 600 descriptors, one for each end; four more are tolerated. The threads
  // below may not grow at all, since an idle connection must not cost one.
  EXPECT_LE(entries_of("/proc/self/fd"), fds_before + 2 * kHeld + 4);
  EXPECT_EQ(entries_of("/proc/self/task"), threads_before);
  // They are all still served.
  held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(held.back()->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST_F(HttpTest, AFullHandlerPoolQueuesRequests) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  Router r;
  r.get("/slow", [&](Request&) {
    int now = ++running;
    // Raises `peak` to `now` without a lock. A failed exchange loads the current value into
    // `seen`, so the loop ends either when the value is stored or when another thread has stored
    // one at least as high.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(100ms);
    --running;
    return text("done");
  });
  start(std::move(r), {.handler_threads = 3});
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 12; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return Client().call("GET", url("/slow")); }));
  for (auto& f : replies) {
    Reply reply = f.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
  }
  // Exactly 3: a higher value would break the limit, and a lower one would mean that slots stayed
  // empty while twelve requests were waiting.
  EXPECT_EQ(peak.load(), 3);
}

// A keep-alive client's next request, however it arrives, is answered as if it were the
// first: whole at once, in pieces, with a body, malformed, or never.
TEST_F(HttpTest, TheNextRequestOnAConnectionIsReadWhicheverWayItArrives) {
  Router r;
  r.get("/n/{n}", [](Request& q) { return text(std::string(*q.capture("n"))); });
  r.post("/echo", [](Request& q) { return text(q.body); });
  start(std::move(r), {.handler_threads = 1});
  const std::string get = "GET /n/7 HTTP/1.1\r\nHost: x\r\n\r\n";
  // Reads one whole answer and returns its status line and body, such as "HTTP/1.1 200 OK|7". The
  // body's length comes from the header, 16 being the length of "content-length: "; lowering the
  // case does not move positions. Nothing beyond the answer is consumed, so a second answer can be
  // read after it.
  auto answer_of = [](RawConnection& raw) {
    std::string head = raw.read_until("\r\n\r\n");
    auto at = lower(head).find("content-length: ");
    if (at == std::string::npos) return head;
    return head.substr(0, head.find("\r\n")) + "|" + raw.read_exact(std::stoul(head.substr(at + 16)));
  };
  struct Case {
    std::string name;
    std::function<void(RawConnection&)> send_next;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole", [&](RawConnection& raw) { raw.send(get); }, "HTTP/1.1 200 OK|7"},
      {"header in pieces",
       [&](RawConnection& raw) {
         raw.send(get.substr(0, 9));
         std::this_thread::sleep_for(30ms);  // longer than the answering thread waits
         raw.send(get.substr(9, 10));
         std::this_thread::sleep_for(1ms);
         raw.send(get.substr(19));
       },
       "HTTP/1.1 200 OK|7"},
      {"with a body",
       [&](RawConnection& raw) {
         raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
       },
       "HTTP/1.1 200 OK|hello"},
      {"body after a pause",
       [&](RawConnection& raw) {
         raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
         std::this_thread::sleep_for(30ms);
         raw.send("llo");
       },
       "HTTP/1.1 200 OK|hello"},
      {"two at once", [&](RawConnection& raw) { raw.send(get + "GET /n/8 HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "HTTP/1.1 200 OK|7"},
      {"after a pause",
       [&](RawConnection& raw) {
         std::this_thread::sleep_for(50ms);
         raw.send(get);
       },
       "HTTP/1.1 200 OK|7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port());
    // Each round sends an ordinary request first, so the case is always the next request on a
    // connection in use; repeating it shows that the connection is still in step.
    for (int round = 0; round < 3; ++round) {
      raw.send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(answer_of(raw), "HTTP/1.1 200 OK|1");
      c.send_next(raw);
      ASSERT_EQ(answer_of(raw), c.expected);
      // The second request of the pair has its own answer, which must be taken before the next
      // round.
      if (c.name == "two at once") ASSERT_EQ(answer_of(raw), "HTTP/1.1 200 OK|8");
    }
  }
  // A malformed next request is answered 400 and ends the connection.
  RawConnection bad(port());
  bad.send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(answer_of(bad), "HTTP/1.1 200 OK|1");
  bad.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.read_to_end().rfind("HTTP/1.1 400", 0), 0u);
  // A client that leaves after its answer frees the only handler slot.
  {
    RawConnection leaving(port());
    leaving.send(get);
    ASSERT_EQ(answer_of(leaving), "HTTP/1.1 200 OK|7");
  }
  // There is one handler slot, so an answer here means that the client that left is not holding
  // it.
  EXPECT_EQ(client_.call("GET", url("/n/9")).body, "9");
}

// A client that sends request after request on one connection does not keep the handler
// slot from a request that waits for it.
TEST_F(HttpTest, AClientSendingWithoutPauseDoesNotHoldTheOnlyHandlerSlot) {
  Router r;
  r.get("/n/{n}", [](Request& q) {
    std::this_thread::sleep_for(1ms);
    return text(std::string(*q.capture("n")));
  });
  start(std::move(r), {.handler_threads = 1});
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<bool> busy_failed{false};
  std::thread busy([&] {
    // An exception that leaves a std::thread ends the process, so a failure is kept in a flag and
    // checked after the join.
    try {
      RawConnection raw(port());
      while (!stop) {
        raw.send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n");
        raw.read_until("\r\n\r\n");
        raw.read_exact(1);
        ++answered;
      }
    } catch (const std::exception&) {
      busy_failed = true;
    }
  });
  // Waits until the busy client is well under way, so the other request does meet a slot in
  // constant use.
  EXPECT_TRUE(eventually([&] { return answered.load() >= 20; }));
  Reply other = Client().call("GET", url("/n/2"));
  const int answered_before = answered.load();
  // The busy client is still being served: the other request did not wait for it to stop.
  EXPECT_TRUE(eventually([&] { return answered.load() > answered_before + 5; }));
  stop = true;
  busy.join();
  EXPECT_FALSE(busy_failed);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "2");
}

TEST_F(HttpTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  // Created before the server starts, because one of the messages checked is logged while it
  // starts.
  LogCapture log;
  std::promise<void> release;
  // A shared future, as several handlers wait for the one release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  Router r;
  r.get("/health", [](Request&) { return text("ok"); });
  r.get("/block", [&](Request&) {
    ++blocked;
    released.wait();
    return text("released");
  });
  constexpr std::size_t kCap = 6;
  start(std::move(r), {.max_connections = kCap});
  // However the test ends, the blocked handlers are let go and the server stops before
  // what they use goes out of scope.
  struct ReleaseAndStop {
    std::promise<void>& release;
    http::Server& server;
    bool released = false;
    ~ReleaseAndStop() {
      // A promise can be set once; a second time would throw, here from a destructor. The flag
      // tells the guard that the test has already released the handlers.
      if (!released) release.set_value();
      server.stop();
    }
  } guard{release, *server_};
  EXPECT_EQ(server_->connection_cap(), kCap);
  EXPECT_TRUE(log.contains("Connection cap: 6 open connections"));

  // Silent connections fill the cap; a new one closes the oldest of them.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (std::size_t i = 0; i < kCap; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port()));
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  Reply health = client_.call("GET", url("/health"));
  EXPECT_EQ(health.status, 200);
  // The new connection would have been the seventh. The oldest silent one made room for it, which
  // leaves five silent ones and the client's own, now idle too.
  EXPECT_TRUE(silent.front()->peer_closed());
  EXPECT_TRUE(log.contains("Connection cap of 6 reached; closing the longest idle connections"));

  // Busy connections take the places of the idle ones; with none idle left, a new
  // connection is refused while the busy ones are served to the end.
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (std::size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port()));
    busy.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until the handler has the request before opening the next connection; until then this
    // one could itself pass for idle and be closed. After six rounds all idle connections have
    // been replaced.
    ASSERT_TRUE(eventually([&] { return blocked.load() == static_cast<int>(i + 1); }))
        << "busy connection " << i << " was not served; the server logged:\n"
        << log.text();
  }
  RawConnection refused(port());
  refused.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closed without an answer: not a byte arrives.
  EXPECT_EQ(refused.read_to_end(), "");
  EXPECT_TRUE(log.contains("Connection cap of 6 reached with no idle connection"));
  release.set_value();
  guard.released = true;
  for (auto& b : busy) {
    EXPECT_NE(b->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
    EXPECT_EQ(b->read_exact(8), "released");
  }
}

TEST_F(HttpTest, ABodyMustArriveWithinItsDeadline) {
  std::atomic<bool> handled{false};
  Router r;
  r.post("/upload", [&](Request&) {
    handled = true;
    return text("got it");
  });
  // The two limits are set far apart, so that the elapsed time shows which one ended the request.
  start(std::move(r), {.read_timeout = 10s, .body_timeout = 3s});
  RawConnection raw(port());
  raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  // One byte every 2 s: never silent for the read timeout, yet far too slow.
  std::thread trickle([&] {
    while (!done) {
      // Sending fails once the server has closed the connection, which is the expected end of this
      // thread.
      try {
        raw.send("a");
      } catch (const std::exception&) {
        return;
      }
      // Two seconds in steps of 100 ms, so that the thread notices `done` soon and the join does
      // not wait for long.
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const std::string reply = raw.read_to_end();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  done = true;
  trickle.join();
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(handled);
  // The bounds leave room around the body limit of 3 s and stay below the read limit of 10 s.
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_LT(elapsed, 9s);
}

TEST_F(HttpTest, ChunkedIsTheOnlyTransferCoding) {
  Router r;
  r.post("/echo", [](Request& q) { return text(q.body); });
  start(std::move(r));
  struct Case {
    std::string fields;
    bool accepted;
  };
  // One "chunked" and nothing else is accepted. Any further coding is refused in either order, and
  // so is the same field given twice.
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // A connection for each case, since a refused request ends the one it came on.
    RawConnection raw(port());
    raw.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n5\r\nhello\r\n0\r\n\r\n");
    if (c.accepted) {
      EXPECT_NE(raw.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
      EXPECT_EQ(raw.read_exact(5), "hello");
    } else {
      // The answer, then the end of the connection.
      const std::string reply = raw.read_to_end();
      EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    }
  }
}

TEST_F(HttpTest, StopFinishesRequestsWithAHandlerAndClosesTheRest) {
  std::atomic<int> entered{0};
  Router r;
  r.get("/slow", [&](Request&) {
    ++entered;
    std::this_thread::sleep_for(300ms);
    return text("whole answer");
  });
  start(std::move(r));
  RawConnection idle(port());
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port()));
    busy.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // All five must have a handler before the server is stopped, because that is what entitles them
  // to a whole answer.
  ASSERT_TRUE(eventually([&] { return entered.load() == 5; }));
  // stop() waits for the running handlers, so it runs beside the test, which reads the answers
  // meanwhile.
  std::thread stopper([&] { server_->stop(); });
  for (auto& b : busy) {
    const std::string reply = b->read_to_end();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    // The requests did not ask for this: the server announces by itself that it will close.
    EXPECT_NE(reply.find("connection: close"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("whole answer"));
  }
  EXPECT_TRUE(idle.peer_closed());
  stopper.join();
}

TEST_F(HttpTest, RunningOutOfDescriptorsDelaysAcceptingAndNothingElse) {
  LogCapture log;
  Router r;
  r.get("/health", [](Request&) { return text("ok"); });
  start(std::move(r));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Leaves room for about 24 more descriptors. A connection uses two of them, one for each end, so
  // they run out long before the loop's 200 sockets.
  low.rlim_cur = entries_of("/proc/self/fd") + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Connections are opened until this process has no descriptor left; the server's
  // accepts then fail for the rest of the queue.
  std::vector<int> sockets;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockets.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  // Kept in a variable and checked later: the sockets must be closed and the limit restored first,
  // whatever the result, or the rest of the process would go on without descriptors.
  const bool logged = eventually([&] { return log.contains("accepting a connection failed"); });
  for (int fd : sockets) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(logged);
  // The server accepts again once descriptors are free, without a restart.
  EXPECT_EQ(client_.call("GET", url("/health")).status, 200);
}

// ---- deferred answers -----------------------------------------------------------------

// Answers parked by a route until the test gives them, by the request's capture.
struct ParkedAnswers {
  std::mutex mutex;  // guards by_name
  std::map<std::string, std::shared_ptr<http::DeferredAnswer>> by_name;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return by_name.size();
  }
  // Returns null for an unknown name. The pointer is shared, so the answer can be used after the
  // lock is gone.
  std::shared_ptr<http::DeferredAnswer> get(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  }
};

platform::Executor& deferred_work() {
  // Static, so it is created on first use and outlives the server of any one test.
  static platform::Executor executor({.name = "test work", .max_running = 2});
  return executor;
}

// "/later/{name}" parks its answer; a layer marks every answer; AppFailure maps to 404 JSON.
Router deferring_router(ParkedAnswers& parked) {
  Router r;
  r.get("/later/{name}", [&parked](Request& q) {
    auto answer = http::DeferredAnswer::create();
    {
      std::lock_guard lock(parked.mutex);
      // Stored under the lock, as handlers on several threads park answers while the test looks
      // them up.
      parked.by_name[std::string(*q.capture("name"))] = answer;
    }
    return Response::deferred_to(answer);
  });
  r.get("/health", [](Request&) { return text("ok"); });
  r.get("/worked", [](Request&) {
    // The work runs on the executor, not in a handler slot. It may return any response, here a
    // stream of events, and an exception thrown in it is mapped like one from a handler, as
    // "/failed" shows.
    return http::defer_to(deferred_work(), http::OnLeave::Stop, [](std::stop_token) -> Response {
      return Response::sse([](http::SseStream& sse) {
        sse.send("step", "1");
        sse.send("done", "2");
      });
    });
  });
  r.get("/failed", [](Request&) {
    return http::defer_to(deferred_work(), http::OnLeave::Stop,
                          [](std::stop_token) -> Response { throw AppFailure("no such run"); });
  });
  r.on_exception([](std::exception_ptr e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const AppFailure& f) {
      return Response::json(404, std::string("{\"error\":\"") + f.what() + "\"}");
    } catch (...) {
      return std::nullopt;
    }
  });
  r.layer([](Request& q, const http::Next& next) {
    Response answer = next(q);
    answer.headers.set("x-layer", "seen");
    return answer;
  });
  return r;
}

TEST_F(HttpTest, PendingDeferredAnswersHoldNoThreadAndEachGetsItsAnswer) {
  ParkedAnswers parked;
  // Four handler slots: a deferred answer that kept its slot would let only four through.
  start(deferring_router(parked), {.io_threads = 2, .handler_threads = 4});
  ASSERT_EQ(client_.call("GET", url("/health")).status, 200);
  const std::size_t threads_before = entries_of("/proc/self/task");
  constexpr std::size_t kPending = 1000;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kPending; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send("GET /later/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return parked.size() == kPending; }));
  // A thousand waiting answers may add two threads at most, so they cannot be holding one each.
  EXPECT_LE(entries_of("/proc/self/task"), threads_before + 2);
  // The server still answers others while they all wait.
  EXPECT_EQ(client_.call("GET", url("/health")).body, "ok");

  // Every third answer fails: a mapped exception, a rejection, anything else.
  for (std::size_t i = 0; i < kPending; ++i) {
    auto answer = parked.get(std::to_string(i));
    ASSERT_NE(answer, nullptr);
    bool given = false;
    // Decided by i % 4, 250 answers each: 0 completes with 201, 1 fails with the mapped exception
    // and becomes 404, 2 fails with a rejection and becomes 422, and the rest fail with an
    // unmapped exception and become 500.
    switch (i % 4) {
      case 0:
        given = answer->complete(Response::json(201, "{\"n\":" + std::to_string(i) + "}"));
        break;
      case 1:
        given = answer->fail(std::make_exception_ptr(AppFailure("gone " + std::to_string(i))));
        break;
      case 2:
        given = answer->fail(std::make_exception_ptr(http::Rejection(422, "bad " + std::to_string(i))));
        break;
      default:
        given = answer->fail(std::make_exception_ptr(std::logic_error("internal detail")));
        break;
    }
    EXPECT_TRUE(given) << i;
    // An answer can be given once. The second attempt reports false and changes nothing of what
    // the client receives, which the reading loop below confirms.
    EXPECT_FALSE(answer->complete(Response::text(200, "twice"))) << i;
  }
  for (std::size_t i = 0; i < kPending; ++i) {
    std::string head = held[i]->read_until("\r\n\r\n");
    const std::string n = std::to_string(i);
    std::string expected_status, expected_body;
    switch (i % 4) {
      case 0:
        expected_status = "HTTP/1.1 201 ", expected_body = "{\"n\":" + n + "}";
        break;
      case 1:
        expected_status = "HTTP/1.1 404 ", expected_body = "{\"error\":\"gone " + n + "\"}";
        break;
      case 2:
        expected_status = "HTTP/1.1 422 ", expected_body = "bad " + n;
        break;
      default:
        expected_status = "HTTP/1.1 500 ", expected_body = "Internal Server Error";
        break;
    }
    ASSERT_EQ(head.rfind(expected_status, 0), 0u) << i << ": " << head;
    // The mark of the layer is on each answer, failed ones included, although the answers were
    // given long after the handler had returned.
    EXPECT_NE(lower(head).find("x-layer: seen"), std::string::npos) << i;
    EXPECT_EQ(held[i]->read_exact(expected_body.size()), expected_body) << i;
  }
  // The connection carries its next request afterwards.
  held[0]->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(held[0]->read_until("\r\n\r\nok").find("200 OK"), std::string::npos);
}

TEST_F(HttpTest, AClientThatLeavesADeferredAnswerFiresItsStopToken) {
  ParkedAnswers parked;
  start(deferring_router(parked), {.io_threads = 2, .handler_threads = 2});
  std::atomic<bool> told{false};
  {
    RawConnection leaving(port());
    leaving.send("GET /later/left HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return parked.size() == 1; }));
    EXPECT_FALSE(parked.get("left")->stop_token().stop_requested());
  }
  auto answer = parked.get("left");
  // If the stop has already been requested, the callback runs at once while it is being
  // registered, so it does not matter whether the server notices the departure before or after
  // this line.
  std::stop_callback on_stop(answer->stop_token(), [&] { told = true; });
  EXPECT_TRUE(eventually([&] { return told.load(); }));
  // Nobody waits for it any more.
  EXPECT_FALSE(answer->complete(Response::text(200, "late")));

  // A client that stays is not told, and one that sends its next request ahead while it waits
  // gets both answers in order.
  RawConnection staying(port());
  staying.send(
      "GET /later/stay HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return parked.size() == 2; }));
  // Gives the server time to notice the second request, whose bytes must not be mistaken for a
  // client that leaves.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(parked.get("stay")->stop_token().stop_requested());
  EXPECT_TRUE(parked.get("stay")->complete(Response::text(200, "first")));
  EXPECT_NE(staying.read_until("\r\n\r\nfirst").find("200 OK"), std::string::npos);
  EXPECT_NE(staying.read_until("\r\n\r\nok").find("200 OK"), std::string::npos);
}

TEST_F(HttpTest, ADeferredAnswerCanBeAStreamAndStoppingTheServerGivesUpTheRest) {
  ParkedAnswers parked;
  start(deferring_router(parked), {.io_threads = 2, .handler_threads = 2});
  Reply streamed = client_.call("GET", url("/worked"));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_EQ(streamed.body, "event: step\ndata: 1\n\nevent: done\ndata: 2\n\n");
  Reply failed = client_.call("GET", url("/failed"));
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, "{\"error\":\"no such run\"}");
  EXPECT_EQ(failed.header("x-layer"), "seen");

  RawConnection waiting(port());
  waiting.send("GET /later/pending HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return parked.size() == 1; }));
  server_->stop();
  // Stopping the server has the same effect on a pending answer as a client that leaves: its token
  // fires. The connection is then closed without an answer.
  EXPECT_TRUE(parked.get("pending")->stop_token().stop_requested());
  EXPECT_TRUE(waiting.peer_closed());
}

// A handler that meets a key other work holds runs again, off the slots, once the key is free;
// meanwhile the other slots serve, and the answer is the rerun's.
TEST_F(HttpTest, AHandlerThatMeetsABusyKeyRunsAgainOffTheSlotsOnceTheKeyIsFree) {
  Router r;
  std::atomic<int> runs = 0;
  r.post("/write", [&](Request& q) {
    ++runs;
    // Taken without waiting: while the key is held exclusively this fails, and the exception tells
    // the server which key to wait for. On success the key is given back at once, as the test
    // needs no more than the attempt.
    if (!platform::key_locks::try_take("type 1", platform::KeyMode::Shared))
      throw platform::KeyBusy("type 1", platform::KeyMode::Shared, false);
    platform::key_locks::give_back("type 1", platform::KeyMode::Shared);
    return text("written " + q.body);
  });
  r.get("/health", [](Request&) { return text("ok"); });
  start(std::move(r), {.io_threads = 2, .handler_threads = 1});
  ASSERT_TRUE(platform::key_locks::try_take("type 1", platform::KeyMode::Exclusive));
  std::vector<std::unique_ptr<RawConnection>> writers;
  for (int i = 0; i < 5; ++i) {
    writers.push_back(std::make_unique<RawConnection>(port()));
    writers.back()->send("POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
  }
  // Each writer has run once and met the busy key. That all five got so far with one slot shows
  // that none of them kept it.
  ASSERT_TRUE(eventually([&] { return runs.load() == 5; }));
  // One handler slot, five writers waiting for the key: the slot is free for others.
  EXPECT_EQ(client_.call("GET", url("/health")).body, "ok");
  EXPECT_EQ(runs.load(), 5);
  platform::key_locks::give_back("type 1", platform::KeyMode::Exclusive);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(writers[i]->read_until("written " + std::to_string(i)).find("200 OK"), std::string::npos);
  // Five first runs and five reruns: a handler is not run again before the key is free, and once
  // is enough then. The answers above also contain the right bodies, so a rerun sees the request
  // as it was sent.
  EXPECT_EQ(runs.load(), 10);
}

// The executor runs at most its limit at once; what waits holds no thread, and a full queue refuses.
TEST(Executor, RunsAtMostItsLimitAndQueuedWorkHoldsNoThread) {
  const std::size_t threads_before = entries_of("/proc/self/task");
  std::atomic<bool> go = false;
  std::atomic<int> done = 0;
  {
    platform::Executor executor({.name = "test", .max_running = 3, .max_queued = 50});
    // Keeps its thread until the test sets `go`. Both flags are declared outside the block, so
    // they outlive the executor and the work that uses them.
    const auto blocked = [&](std::stop_token) {
      while (!go) std::this_thread::sleep_for(1ms);
      ++done;
    };
    // Three run and hold their threads; the fifty after them wait in the queue.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.post(blocked));
    // Waits until all three are running before more is posted, so that the fifty that follow fill
    // the queue exactly and the next one is refused.
    ASSERT_TRUE(eventually([&] { return executor.running() == 3; }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(executor.post(blocked));
    EXPECT_FALSE(executor.post([](std::stop_token) {})) << "past max_queued";
    EXPECT_EQ(executor.queued(), 50u);
    EXPECT_LE(entries_of("/proc/self/task"), threads_before + 3);
    go = true;
    // 3 running and 50 queued make 53; the refused item is not among them.
    ASSERT_TRUE(eventually([&] { return done.load() == 53; }));
    EXPECT_EQ(executor.peak_running(), 3u);
  }
}

// Threads left idle by earlier work do not cap what runs later: items posted at once beside them
// all run up to the limit.
TEST(Executor, ItemsPostedAtOnceBesideIdleThreadsRunUpToTheLimit) {
  platform::Executor executor({.name = "test", .max_running = 16});
  std::atomic<int> done = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(executor.post([&](std::stop_token) { ++done; }));
  // Both conditions are needed: an item counts itself as done while it is still running, and its
  // thread is idle only afterwards.
  ASSERT_TRUE(eventually([&] { return done.load() == 10 && executor.running() == 0; }));
  // Ten threads are idle now; twenty items that wait for the test come at once.
  std::atomic<bool> go = false;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(executor.post([&](std::stop_token) {
      while (!go) std::this_thread::sleep_for(1ms);
      ++done;
    }));
  const bool full = eventually([&] { return executor.running() == 16; });
  const auto running = executor.running(), queued = executor.queued();
  // Set before anything is checked, so the items end even if the limit was not reached. The
  // numbers for the message were taken just before.
  go = true;
  EXPECT_TRUE(full) << running << " ran and " << queued << " waited";
  ASSERT_TRUE(eventually([&] { return done.load() == 30; }));
  EXPECT_EQ(executor.peak_running(), 16u);
}

// The task group's threads follow the same rule: members spawned at once beside threads that
// earlier members left idle all start up to the group's limit.
TEST(TaskGroup, MembersSpawnedAtOnceBesideIdleThreadsAllStartUpToTheLimit) {
  platform::TaskGroup<int> group(16);
  for (int i = 0; i < 10; ++i) group.spawn([i](std::stop_token) { return i; });
  // Joining all ten makes sure that the first members have finished before the next ones are
  // spawned.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(group.join_next().has_value());
  // Ten threads are idle now; twenty members that wait for the test come at once.
  std::atomic<bool> go = false;
  std::atomic<int> started = 0;
  for (int i = 0; i < 20; ++i)
    group.spawn([&](std::stop_token) {
      ++started;
      while (!go) std::this_thread::sleep_for(1ms);
      return 1;
    });
  // Sixteen can start while `go` is unset, and the other four have to wait for a free place.
  const bool full = eventually([&] { return started.load() == 16; });
  const int seen = started.load();
  go = true;
  EXPECT_TRUE(full) << seen << " of 16 started";
  int joined = 0;
  while (auto done = group.join_next()) joined += std::get<int>(*done);
  // Each member returns 1, so the sum is the number of members that were joined with a value;
  // std::get would throw on a result of another kind.
  EXPECT_EQ(joined, 20);
  EXPECT_EQ(started.load(), 20);
}

}  // namespace
