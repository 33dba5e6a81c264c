/*
 * Runs a scripted HTTP/1.1 server on plain sockets: one thread accepts connections and starts a
 * thread for each, which reads a request, records it, picks a reply and writes it, until the
 * connection has to close. The reply comes from the responder, else from the queue, else from the
 * fallback. One mutex guards the scripts, records and counters that these threads share with the
 * test, and a condition variable wakes the waits for requests and early closes. Shutdown ends the
 * acceptor first, then the connections.
 */
#include "support/fake_llm_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

namespace zarvo_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is defined only for EOF and the values of an unsigned char, so a negative char has to
  // be converted first.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Site Overloaded";
    default:
      return "Status";
  }
}

// Chunk sizes are sent in hexadecimal without a prefix: 26 bytes are announced as "1a".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body.push_back({std::move(body), milliseconds(0)});
  return r;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::sse(std::vector<std::string> pieces) {
  Reply r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.framing = Framing::Chunked;
  for (auto& p : pieces) r.body.push_back({std::move(p), milliseconds(0)});
  return r;
}

Reply Reply::silence() {
  Reply r;
  r.is_silent = true;
  return r;
}

Reply Reply::raw(std::vector<std::string> pieces) {
  Reply r;
  r.framing = Framing::Raw;
  for (auto& p : pieces) r.body.push_back({std::move(p), milliseconds(0)});
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::framed(Framing f) {
  framing = f;
  return *this;
}
// Reaches only the pieces already in the body, so it has to come after they are added.
Reply& Reply::pause_each(milliseconds pause) {
  for (auto& p : body) p.pause = pause;
  return *this;
}
Reply& Reply::before_each(std::function<void(std::size_t)> hook) {
  before_piece = std::move(hook);
  return *this;
}

Reply& Reply::pause_head(milliseconds pause) {
  head_pause = pause;
  return *this;
}
Reply& Reply::cut() {
  is_cut = true;
  return *this;
}

// The stored names are lower case and the comparison is exact, so `lower_name` must be lower case
// to match. When a header was sent twice, the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// The options, the listener and the port are set before the acceptor thread starts and stay
// unchanged afterwards, so the threads read them without the mutex. `stopping` is atomic because
// the loops test it without the lock.
struct FakeLlmServer::Impl {
  FakeServerOptions options;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  std::deque<Reply> queue;
  Reply fallback = Reply::text(404, "no scripted reply");
  std::vector<RecordedRequest> recorded;
  // One thread for each accepted connection; a finished one stays here until the destructor joins
  // it.
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  int accepted = 0;
  int early = 0;
  int answering = 0;
  int peak_answering = 0;
  std::function<std::optional<Reply>(const RecordedRequest&)> responder;
  // Counts the bytes of pieces only; heads, chunk sizes and chunk terminators are left out.
  std::size_t written = 0;

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit bounds how long the acceptor takes to notice `stopping`, since the
      // destructor leaves the listener open until this thread has ended.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // Without TCP_NODELAY the system could hold a small piece back until earlier data is
      // acknowledged, which would blur the scripted timing.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (options.send_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.send_buffer, sizeof options.send_buffer);
      // Held until the thread is stored: the new thread needs this mutex to record a request or to
      // close, so its descriptor is in `open_fds` before it can try to remove it.
      std::lock_guard lock(mutex);
      int id = ++accepted;
      open_fds.insert(fd);
      workers.emplace_back([this, fd, id] { serve_connection(fd, id); });
    }
  }

  void count_early_close() {
    std::lock_guard lock(mutex);
    ++early;
    changed.notify_all();
  }

  // Waits `d` while watching the connection; false when the client closed it meanwhile
  // (or the server is stopping).
  bool wait_watching(int fd, milliseconds d) {
    auto end = Clock::now() + d;
    while (!stopping) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN, 0};
      // Waiting at most 20 ms at a time keeps a long pause from delaying shutdown.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
      if (n <= 0) continue;
      char b;
      // Peeking leaves the byte in place for read_request. A result of 0 is the client's orderly
      // close, while EAGAIN only means there is nothing to read. With data pending, poll returns
      // at once, so the sleep below keeps this loop from spinning.
      ssize_t got = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      // The client sent more (a next request): it is read after this reply.
      std::this_thread::sleep_for(std::min(left, milliseconds(20)));
    }
    return false;
  }

  bool write_all(int fd, std::string_view bytes, bool is_body) {
    while (!bytes.empty()) {
      // Slices let `written` grow while a large piece is still on its way, even if the client
      // stops reading: 40000 bytes go out as 16384, 16384 and 7232 when each send takes its full
      // slice.
      std::size_t slice = std::min<std::size_t>(bytes.size(), 16 * 1024);
      // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
      // could end the whole test process.
      ssize_t n = ::send(fd, bytes.data(), slice, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (is_body) {
        std::lock_guard lock(mutex);
        written += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  // Reads one request; none when the connection ended first.
  std::optional<RecordedRequest> read_request(int fd, std::string& buffer) {
    // Appends whatever has arrived, which may reach into the next request. `buffer` belongs to the
    // connection, not to this call, so such bytes are kept for the next read.
    auto fill = [&]() {
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    // `head` and the views cut from it point into `buffer`, so everything needed is copied into
    // `r` before the buffer is filled or erased again.
    std::string_view head(buffer.data(), head_end);
    RecordedRequest r;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // For "GET /v1 HTTP/1.1", s1 is 3 and s2 is 7, so the target is the 7 - 3 - 1 = 3 characters
    // "/v1".
    auto s1 = line.find(' ');
    auto s2 = line.find(' ', s1 + 1);
    r.method = std::string(line.substr(0, s1));
    r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      r.headers.emplace_back(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
    // Drops the head and its four closing bytes, so that the buffer starts with the body.
    buffer.erase(0, head_end + 4);
    // A client that sent this header may hold its body back until the interim answer arrives, so
    // the answer has to go out before the body is read.
    if (auto expect = r.header("expect"); expect && lower(*expect) == "100-continue")
      write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", false);
    if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buffer.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        std::size_t size = std::stoul(buffer.substr(0, e), nullptr, 16);
        // The size line takes e + 2 bytes and the data is followed by two more: for
        // "5\r\nhello\r\n", e is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed. The closing
        // "0\r\n\r\n" fits the same sum with 5.
        while (buffer.size() < e + 2 + size + 2)
          if (!fill()) return std::nullopt;
        r.body.append(buffer, e + 2, size);
        buffer.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = r.header("content-length")) {
      // Chunked framing is looked at first; with neither header the body stays empty and nothing
      // more is read.
      std::size_t size = std::stoul(*cl);
      while (buffer.size() < size)
        if (!fill()) return std::nullopt;
      r.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    return r;
  }

  // The reply no longer waits: its last data goes out next. A client that has read that data
  // may send its next request before this thread wrote the chunked body's terminator or took the
  // lock again, so the count ends before the client can see the data.
  void end_answering(bool& answering_counted) {
    // The flag belongs to one request and makes repeated calls harmless: answer() ends the count
    // before the last data, and serve_connection calls again for replies that returned before that
    // point.
    if (!answering_counted) return;
    answering_counted = false;
    std::lock_guard lock(mutex);
    --answering;
  }

  // Writes one reply, ending its count in `answering` (through `answering_counted`) once only
  // its last data is left to write; false when the connection must close afterwards.
  bool answer(int fd, const Reply& reply, bool client_wants_close, bool& answering_counted) {
    if (reply.is_silent) {
      while (wait_watching(fd, milliseconds(50))) {
      }
      // The wait also ends when the server stops, which must not be counted as the client leaving.
      if (!stopping) count_early_close();
      return false;
    }
    if (reply.head_pause.count() > 0 && !wait_watching(fd, reply.head_pause)) {
      if (!stopping) count_early_close();
      return false;
    }
    // The length goes into the head, so it has to be known before the first piece is written.
    std::size_t total = 0;
    for (const auto& p : reply.body) total += p.bytes.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? std::string(phrase(reply.status)) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Reply::Framing::Length:
        // A cut reply with 10 body bytes announces 11, so the client is still waiting for one when
        // the connection closes.
        head += "content-length: " + std::to_string(total + (reply.is_cut ? 1 : 0)) + "\r\n";
        break;
      case Reply::Framing::Chunked:
        head += "transfer-encoding: chunked\r\n";
        break;
      case Reply::Framing::Close:
        head += "connection: close\r\n";
        break;
      case Reply::Framing::Raw:
        break;
    }
    head += "\r\n";
    if (reply.framing == Reply::Framing::Raw) head.clear();
    // Without pieces the head is the last data, so the count has to end before it is written.
    if (reply.body.empty()) end_answering(answering_counted);
    if (!write_all(fd, head, false)) {
      count_early_close();
      return false;
    }
    for (std::size_t index = 0; index < reply.body.size(); ++index) {
      const auto& p = reply.body[index];
      if (p.pause.count() > 0 && !wait_watching(fd, p.pause)) {
        if (!stopping) count_early_close();
        return false;
      }
      // Runs without the mutex, so the hook may block or call the server's own methods. It comes
      // before the count ends, so a request whose last piece is held back here still counts as
      // waiting.
      if (reply.before_piece) reply.before_piece(index);
      if (index + 1 == reply.body.size()) end_answering(answering_counted);
      bool ok = true;
      if (reply.framing == Reply::Framing::Chunked) {
        if (p.bytes.empty()) continue;  // an empty chunk would end the body
        ok = write_all(fd, hex(p.bytes.size()) + "\r\n", false) && write_all(fd, p.bytes, true) &&
             write_all(fd, "\r\n", false);
      } else {
        ok = write_all(fd, p.bytes, true);
      }
      if (!ok) {
        if (!stopping) count_early_close();
        return false;
      }
    }
    // Close and Raw replies carry no end mark added by the server, so closing is what ends them. A
    // cut chunked reply returns here too, before its terminator would be written.
    if (reply.is_cut || reply.framing == Reply::Framing::Close || reply.framing == Reply::Framing::Raw)
      return false;
    if (reply.framing == Reply::Framing::Chunked && !write_all(fd, "0\r\n\r\n", false)) {
      count_early_close();
      return false;
    }
    return !client_wants_close;
  }

  void serve_connection(int fd, int id) {
    std::string buffer;
    while (!stopping) {
      auto request = read_request(fd, buffer);
      if (!request) break;
      request->connection = id;
      bool wants_close = false;
      if (auto c = request->header("connection"); c && lower(*c) == "close") wants_close = true;
      Reply reply;
      std::function<std::optional<Reply>(const RecordedRequest&)> pick;
      {
        // Recording, counting and waking share one lock, so a test released by wait_for_requests
        // finds the request in requests() and already included in the peak.
        std::lock_guard lock(mutex);
        recorded.push_back(*request);
        peak_answering = std::max(peak_answering, ++answering);
        // Copied so that it can be called without the mutex; it may block, and other connections
        // and the test need the lock meanwhile.
        pick = responder;
        changed.notify_all();
      }
      // The responder may take its time (a test holding a request back): the request counts as
      // waiting for its reply meanwhile.
      std::optional<Reply> picked = pick ? pick(*request) : std::nullopt;
      {
        std::lock_guard lock(mutex);
        if (picked) {
          reply = std::move(*picked);
        } else if (queue.empty()) {
          // Copied because the fallback can serve many requests, whereas a queued reply is moved
          // out and used once.
          reply = fallback;
        } else {
          reply = std::move(queue.front());
          queue.pop_front();
        }
      }
      bool answering_counted = true;
      const bool keep = answer(fd, reply, wants_close, answering_counted);
      end_answering(answering_counted);
      if (!keep) break;
    }
    std::lock_guard lock(mutex);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that was closed here and may have been reused by the system.
    if (open_fds.erase(fd)) ::close(fd);
  }
};

FakeLlmServer::FakeLlmServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + options.address);
  }
  // Port 0 lets the system choose a free port, so several servers can run side by side;
  // getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener at once. The socket is already listening, so
  // a client that connects before the first poll waits in the backlog.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeLlmServer::~FakeLlmServer() {
  impl_->stopping = true;
  // Joined before the workers are collected, so that no connection or thread can be added after
  // the list is taken.
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads and writes
    // Moved out so that the joins happen without the mutex: each worker needs it to close its
    // descriptor, and joining under the lock would deadlock.
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::uint16_t FakeLlmServer::port() const {
  return impl_->port;
}

std::string FakeLlmServer::url(std::string_view path) const {
  return "http://" + impl_->options.address + ":" + std::to_string(impl_->port) + std::string(path);
}

void FakeLlmServer::push(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

void FakeLlmServer::set_fallback(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

void FakeLlmServer::set_responder(std::function<std::optional<Reply>(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

int FakeLlmServer::peak_concurrent_replies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak_answering;
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

bool FakeLlmServer::wait_for_requests(std::size_t count, milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait, so requests that are already recorded satisfy
  // it at once. `count` is the total since the server started, not a number of new requests.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

int FakeLlmServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeLlmServer::early_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->early;
}

bool FakeLlmServer::wait_for_early_closes(int count, milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // As with requests, `count` is a running total, and earlier closes are included.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->early >= count; });
}

std::size_t FakeLlmServer::body_bytes_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->written;
}

}  // namespace zarvo_test
