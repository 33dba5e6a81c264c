#include "services/browser/egress_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/own_ports.hpp"
#include "services/browser/browser_error.hpp"
#include "services/outbound_url.hpp"

namespace zarvo_backend::services::browser {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProxyTarget = "browser-egress";
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr auto kHeadWait = std::chrono::seconds(15);
constexpr auto kConnectWait = std::chrono::seconds(15);

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits for `events` on `fd` until `deadline` or a stop; false when neither came.
bool wait_for(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool write_all(int fd, std::string_view data, const std::stop_token& stop) {
  while (!data.empty()) {
    const auto n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, Clock::now() + std::chrono::seconds(30), stop)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A connection to `address`:`port`, waited for at most kConnectWait; -1 when none was made.
int connect_to(const net::Address& address, std::uint16_t port, const std::stop_token& stop) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  if (!wait_for(fd, POLLOUT, Clock::now() + kConnectWait, stop)) {
    close(fd);
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void splice(int a, int b, const std::stop_token& stop) {
  char buffer[65536];
  bool a_open = true, b_open = true;
  while (!stop.stop_requested() && (a_open || b_open)) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    const int r = poll(p, 2, 200);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const auto n = recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        if (i == 0)
          a_open = false;
        else
          b_open = false;
        shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)), stop)) return;
    }
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::optional<ProxyRequest> read_proxy_request(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1 + 1 || sp2 + 1 >= line.size()) return std::nullopt;
  ProxyRequest r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (r.target.find(' ') != std::string::npos || !r.version.starts_with("HTTP/")) return std::nullopt;
  // A method is a token: a line opening with a blank or holding other bytes is no request.
  const auto token_char = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), token_char)) return std::nullopt;
  r.tunnel = r.method == "CONNECT";
  if (r.tunnel) {
    r.url = "https://" + r.target + "/";
    return r;
  }
  // Absolute form only: a proxy is never asked for a path of its own.
  const auto scheme = r.target.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  r.url = r.target;
  const auto slash = r.target.find('/', scheme + 3);
  const std::string path = slash == std::string::npos ? "/" : r.target.substr(slash);
  // The request in origin form, without the proxy's own headers; a request that is not an
  // upgrade asks the origin to close after its answer, so the next request comes on a new
  // connection and is judged again.
  const bool upgrade = ascii_lower(head).find("\r\nupgrade:") != std::string::npos;
  r.origin_head = r.method + " " + path + " " + r.version + "\r\n";
  std::string_view headers = head.substr(line_end + 2);
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    const std::string_view h = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    if (h.empty()) continue;
    const std::string name = ascii_lower(h.substr(0, h.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || (!upgrade && name == "connection"))
      continue;
    r.origin_head.append(h).append("\r\n");
  }
  if (!upgrade) r.origin_head += "Connection: close\r\n";
  r.origin_head += "\r\n";
  return r;
}

EgressProxy::EgressProxy(EgressPolicy policy) : policy_(std::move(policy)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw BrowserError::launch(std::string("egress proxy: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    const std::string why = std::strerror(errno);
    close(listener_);
    throw BrowserError::launch("egress proxy: " + why);
  }
  port_ = ntohs(a.sin_port);
  platform::own_ports::add(port_);
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

EgressProxy::~EgressProxy() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.request_stop();
  connections.clear();  // joins
  if (listener_ >= 0) close(listener_);
  platform::own_ports::remove(port_);
}

void EgressProxy::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!wait_for(listener_, POLLIN, Clock::now() + std::chrono::seconds(1), stop)) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.remove_if([](const Connection& c) { return c.done->load(); });  // ended: joined here
    auto& c = connections_.emplace_back();
    c.thread = std::jthread([this, client, done = c.done, target = c.target](std::stop_token s) {
      serve(client, s, target);
      done->store(true);
    });
  }
}

void EgressProxy::end_refused() {
  std::lock_guard lock(mutex_);
  for (auto& c : connections_) {
    if (c.done->load() || !*c.target) continue;
    const auto& [url, addresses] = **c.target;
    const EgressResolver pinned = [&addresses = addresses](const std::string&) { return addresses; };
    if (auto why = policy_.refusal("GET", url, pinned)) {
      platform::log::warn(kProxyTarget, "[browser-egress] CLOSED {}: {}", url, *why);
      c.thread.request_stop();
    }
  }
}

void EgressProxy::serve(int client_fd, std::stop_token stop,
                        const std::shared_ptr<std::optional<Target>>& let_through) {
  Fd client(client_fd);
  std::string head;
  char buffer[8192];
  const auto deadline = Clock::now() + kHeadWait;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kHeadLimit || !wait_for(client.fd, POLLIN, deadline, stop)) return;
    const auto n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // the request line and the header lines, each ending in CRLF
  const auto request = read_proxy_request(head);
  if (!request) {
    write_all(client.fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
    return;
  }
  const std::string& method = request->method;
  const std::string& target = request->target;
  const bool tunnel = request->tunnel;
  const std::string& url = request->url;

  auto refuse = [&](const std::string& why) {
    platform::log::warn(kProxyTarget, "[browser-egress] BLOCKED {} {}: {}", method, tunnel ? target : url,
                        why);
    write_all(client.fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
  };
  outbound_url::WebUrl parsed;
  try {
    parsed = outbound_url::parse_url(url);
  } catch (const std::exception& e) {
    return refuse(std::string("not a URL: ") + e.what());
  }
  // The addresses are resolved once; the policy judges exactly these and the connection goes
  // to one of them.
  std::vector<net::Address> addresses;
  std::string host = ascii_lower(parsed.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (auto literal = net::parse_host_literal(parsed.host)) {
    addresses.push_back(*literal);
  } else {
    try {
      addresses = policy_.resolver ? policy_.resolver(host) : resolve_host(host);
    } catch (const std::exception& e) {
      return refuse("host " + host + " has no address: " + e.what());
    }
  }
  const EgressResolver pinned = [&](const std::string&) { return addresses; };
  // The method is judged by the request interception; here the host and its addresses are.
  if (auto why = policy_.refusal("GET", url, pinned)) return refuse(*why);
  if (parsed.port == 0) return refuse("no port");
  {
    std::lock_guard lock(mutex_);
    *let_through = Target{url, addresses};
  }
  // An entry deleted while this one was judged: end_refused may have passed this connection by.
  if (auto why = policy_.refusal("GET", url, pinned)) return refuse(*why);
  Fd upstream;
  for (const auto& a : addresses) {
    upstream.fd = connect_to(a, parsed.port, stop);
    if (upstream.fd >= 0) break;
  }
  if (upstream.fd < 0) {
    write_all(client.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop);
    return;
  }
  if (tunnel) {
    if (!write_all(client.fd, "HTTP/1.1 200 Connection Established\r\n\r\n", stop)) return;
    if (!rest.empty() && !write_all(upstream.fd, rest, stop)) return;
    return splice(client.fd, upstream.fd, stop);
  }
  const std::string& forwarded = request->origin_head;
  if (!write_all(upstream.fd, forwarded + rest, stop)) return;
  splice(client.fd, upstream.fd, stop);
}

}  // namespace zarvo_backend::services::browser
