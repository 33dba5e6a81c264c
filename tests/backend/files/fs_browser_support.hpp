/*
 * Gives file browser tests a running backend and two ways to talk to it: JSON requests over HTTP
 * and a WebSocket connection. Before each test the fixture stores a user, names it in the
 * environment, makes the root folder and only then starts the server; teardown stops the server
 * first. The request helpers build on that server's address, and `port()` supplies what the
 * WebSocket client needs to connect. The client appends received bytes to one buffer, from which
 * the upgrade answer and then whole frames are cut in order.
 */
#pragma once
// The file browser routes served on 127.0.0.1 over the suite's database with a real file
// watcher, each test acting as a fresh user inside a temporary folder whose canonical path
// is the root; and a WebSocket client written by hand on a plain socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "backend/auth/auth_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/files/file_watcher.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace zarvo_fs_browser_test {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::Uuid;
using zarvo_backend::services::file_watcher::FileWatcher;
using zarvo_test::HttpAnswer;

// A JSON string literal of `text`.
inline std::string json_text(const std::string& text) {
  // Serializing adds the quotes and escapes, so a path can be spliced into a request body built by
  // hand.
  return bj::serialize(bj::value(text));
}

// A WebSocket client on a plain socket: the upgrade, masked text frames out, frames in.
class WsClient {
 public:
  // Connects and sends the upgrade request; `status()` tells how the server answered.
  WsClient(std::uint16_t port, const std::string& path, const std::string& extra_headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    set_timeout(std::chrono::seconds(10));
    // Each line in `extra_headers` must end with its own CRLF, because the last CRLF added here
    // closes the header block.
    send_all(
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n" +
        extra_headers + "\r\n");
    const std::string head = read_until("\r\n\r\n");
    // In "HTTP/1.1 101" the code starts at offset 9. A refusal such as 403 is stored, not thrown,
    // so a test can check it.
    status_ = std::stoi(head.substr(9, 3));
  }
  ~WsClient() { ::close(fd_); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int status() const { return status_; }

  void send_text(const std::string& payload) { send_frame(0x1, payload); }
  // The two bytes are 0x03e8, or 1000 in network byte order: the status code for a normal closure.
  void send_close() { send_frame(0x8, std::string("\x03\xe8", 2)); }

  // The next text frame as JSON, or none when nothing arrives within `wait` (pings are
  // answered on the way; a close frame or the end of the stream throws).
  std::optional<bj::object> next(std::chrono::milliseconds wait) {
    // The limit applies to each receive, not to the whole call, so a frame arriving in pieces can
    // take longer than `wait`.
    set_timeout(wait);
    for (;;) {
      auto frame = read_frame();
      if (!frame) return std::nullopt;
      if (frame->first == 0x1) return platform::json::parse_value(frame->second).as_object();
      if (frame->first == 0x8) throw std::runtime_error("closed by the server");
    }
  }
  // The frames that arrive within `wait`, in order.
  std::vector<bj::object> collect(std::chrono::milliseconds wait) {
    std::vector<bj::object> out;
    // The deadline is fixed once and each `next` gets only the time left, so a steady stream of
    // frames cannot prolong the collection.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      auto frame = next(left);
      if (!frame) return out;
      out.push_back(std::move(*frame));
    }
  }

 private:
  void set_timeout(std::chrono::milliseconds wait) {
    timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
    // A zero timeval would turn the timeout off and let `recv` block forever, so a wait of 0
    // becomes 1 ms.
    if (wait.count() <= 0) tv.tv_usec = 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send_all(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // peer into an error here instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    // The high bit marks a final fragment, so each message is a single frame; text starts with
    // 0x81.
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      // The marker 126 announces a 16-bit big-endian length: 300 bytes give 0xfe, 0x01, 0x2c. This
      // form holds up to 65535 bytes.
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xff));
    }
    // The protocol requires client frames to be masked. The server undoes the XOR with the key
    // sent ahead of the payload, so a constant key works.
    const char mask[4] = {0x1a, 0x2b, 0x3c, 0x4d};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    send_all(out);
  }
  // False on the receive timeout; throws at the end of the stream.
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) throw std::runtime_error("connection ended");
    if (n < 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string read_until(std::string_view end) {
    while (buffer_.find(end) == std::string::npos)
      if (!fill()) throw std::runtime_error("no answer to the upgrade");
    auto pos = buffer_.find(end) + end.size();
    std::string out = buffer_.substr(0, pos);
    // Bytes after the terminator stay buffered, since the first frames can arrive together with
    // the upgrade answer.
    buffer_.erase(0, pos);
    return out;
  }
  bool have(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    return true;
  }
  // Nothing is erased until the whole frame is buffered, so after a timeout the next call parses
  // the same frame again from its first byte.
  std::optional<std::pair<std::uint8_t, std::string>> read_frame() {
    if (!have(2)) return std::nullopt;
    std::uint64_t len = static_cast<std::uint8_t>(buffer_[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (!have(4)) return std::nullopt;
      len = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
      head = 4;
    } else if (len == 127) {
      if (!have(10)) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer_[i]);
      head = 10;
    }
    if (!have(head + len)) return std::nullopt;
    std::uint8_t opcode = static_cast<std::uint8_t>(buffer_[0]) & 0x0f;
    std::string payload = buffer_.substr(head, len);
    buffer_.erase(0, head + len);
    return std::pair{opcode, std::move(payload)};
  }

  int fd_ = -1;
  int status_ = 0;
  std::string buffer_;
};

class FsBrowserSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    acting_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_ORG_USER_ID", user_.str().c_str());
    // The canonical path has no links in it, so tests can compare it literally with the paths in
    // answers.
    root_ = fs::canonical(tmp_.path).string() + "/root";
    fs::create_directories(root_);
    start(zarvo_auth_test::state_on(shared_pool()), true);
  }
  void TearDown() override {
    backend_.reset();
    acting_.reset();
  }

  // Serves `state`, with a fresh watcher when `watch` is set.
  void start(zarvo_backend::AppState state, bool watch) {
    backend_.reset();
    if (watch) {
      // The watcher must be made from this state's own channel before the state is moved into the
      // backend. If creation fails, `backend_` stays null; from SetUp, gtest then skips the test
      // body.
      auto created = FileWatcher::create(state.file_change_tx);
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<FileWatcher>>(created));
      state.file_watcher = std::get<std::shared_ptr<FileWatcher>>(created);
    }
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }

  HttpAnswer post(const std::string& route, const std::string& body) const {
    return zarvo_test::http_request("POST", backend_->url("/api/filesystem/" + route),
                                    {{"Content-Type", "application/json"}}, body);
  }
  // `members` (a JSON object's members, without braces) plus the test's root.
  HttpAnswer call(const std::string& route, const std::string& members) const {
    // The comma appears only when there are members: `"path":"a"` gives
    // `{"path":"a","roots":[...]}`, and an empty string gives `{"roots":[...]}`.
    return post(route,
                "{" + members + (members.empty() ? "" : ",") + "\"roots\":[" + json_text(root_) + "]}");
  }
  static bj::object json(const HttpAnswer& answer) {
    return platform::json::parse_value(answer.body).as_object();
  }
  static std::string message(const HttpAnswer& answer) {
    // Throws when the body has no error message, so a success answer passed here by mistake fails
    // the test.
    return std::string(json(answer).at("error").at("message").as_string());
  }
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  std::uint16_t port() const {
    auto url = backend_->url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // Valid only while a backend started with a watcher is running.
  FileWatcher& watcher() const { return *backend_->state().file_watcher; }

  Uuid user_;
  zarvo_test::TempDir tmp_;
  std::string root_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> acting_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_fs_browser_test
