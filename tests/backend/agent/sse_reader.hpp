/*
 * Speaks HTTP/1.1 to a loopback port and hands back server-sent events one block at a time. The
 * constructor sends the request and blocks until the header is in; bytes that came after it stay
 * in raw_. next() moves raw_ through dechunk() into body_, cuts off the first block that ends in a
 * blank line, and calls fill() only when no block is complete. Nothing is received outside these
 * calls, so a test that stops calling next() lets the server's data back up. The final chunk or a
 * closed connection sets ended_, but complete events already in body_ are still delivered first.
 */
#pragma once
// A raw SSE client over a plain socket: reads one event at a time, can stop reading while
// keeping the connection, and can drop it with a reset, as real clients do.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo_test {

class SseReader {
 public:
  // Sends the request and reads the status line and header.
  SseReader(std::uint16_t port, const std::string& method, const std::string& path,
            const std::vector<std::string>& headers = {}, const std::string& body = {},
            int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the receive window is agreed while the connection is being set
    // up.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // A POST states its length even when the body is empty, so the server does not have to wait
    // for or guess at a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) throw std::runtime_error("no answer");
      head = raw_;
    }
    std::size_t end = raw_.find("\r\n\r\n");
    header_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the code stands at characters 9 to 11.
    status_ = std::stoi(header_.substr(9, 3));
    chunked_ = header_.find("chunked") != std::string::npos;
  }
  ~SseReader() { close(); }
  // The object owns the socket; a copy would close the same descriptor a second time.
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  int status() const { return status_; }
  const std::string& header() const { return header_; }

  // The next event block (its lines without the blank line that ends it); none when the
  // body ended or nothing came within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // One deadline for the whole call, so data that trickles in without completing an event cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      dechunk();
      std::size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string event = body_.substr(0, end);
        body_.erase(0, end + 2);
        return event;
      }
      if (ended_) return std::nullopt;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }

  // Every data payload until the body ends.
  std::vector<std::string> rest(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> out;
    // The timeout holds for each event and not for the whole loop. A timeout ends the loop just as
    // the end of the body does; ended() tells the two apart.
    while (auto e = next(timeout)) {
      if (auto d = data_of(*e)) out.push_back(*d);
    }
    return out;
  }

  bool ended() const { return ended_; }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, as when the destructor runs after reset().
    fd_ = -1;
  }

  static std::optional<std::string> data_of(const std::string& event) {
    // Takes the first "data: " line only. The 6 skips the prefix, and a line without a newline
    // after it runs to the end of the block.
    auto pos = event.find("data: ");
    if (pos == std::string::npos) return std::nullopt;
    auto end = event.find('\n', pos);
    return event.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
  }
  static std::optional<std::string> id_of(const std::string& event) {
    auto pos = event.find("id: ");
    if (pos == std::string::npos) return std::nullopt;
    auto end = event.find('\n', pos);
    return event.substr(pos + 4, end == std::string::npos ? std::string::npos : end - pos - 4);
  }

 private:
  bool fill(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns false and leaves ended_ unset, so the connection can still be read later;
    // only a close or an error below marks the end.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void dechunk() {
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    while (true) {
      std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // Waits for the whole chunk and its closing CRLF. Nothing has been removed from raw_ yet, so
      // the next call starts again at the same size line.
      if (raw_.size() < line + 2 + size + 2) return;
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      body_.append(raw_, line + 2, size);
      // Drops the size line, its CRLF, the data and the CRLF after it; a size line of "1a" stands
      // for 26 bytes of data.
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
  std::string header_;
  std::string raw_;
  std::string body_;
};

}  // namespace zarvo_test
