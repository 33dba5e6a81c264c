#pragma once
// The browser's only way out: an HTTP proxy on 127.0.0.1 that every connection of the browser
// goes through (plain http and ws requests in absolute form, https and wss as CONNECT tunnels).
// Each target is judged by the session's egress policy on its addresses, resolved once here,
// and the connection goes to the vetted address (a second lookup cannot move it). It covers what
// the browser's request interception does not see, WebSocket connections among them.
// Refusals are answered 403 and logged "[browser-egress] BLOCKED …".

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/browser/egress_policy.hpp"

namespace zarvo_backend::services::browser {

// One request to the proxy, read from its head (the request line and the header lines, each
// ending in CRLF, without the blank line).
struct ProxyRequest {
  std::string method;
  std::string target;  // host:port for CONNECT, else an absolute URL
  std::string version;
  bool tunnel = false;
  // What the policy judges: https://host:port/ for a tunnel, else the target.
  std::string url;
  // For a request that is not a tunnel: the head sent to the origin, in origin form, without
  // the proxy's headers, and with "Connection: close" unless it is an upgrade.
  std::string origin_head;
};
// None when the head is not a proxy request (no absolute URL, a malformed request line).
std::optional<ProxyRequest> read_proxy_request(std::string_view head);

class EgressProxy {
 public:
  // Binds a port of the system's choice on 127.0.0.1 and starts accepting. Throws BrowserError.
  explicit EgressProxy(EgressPolicy policy);
  // Stops accepting, ends every connection and joins their threads.
  ~EgressProxy();
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Ends every open connection (a tunnel, a kept connection) whose target the policy now
  // refuses, as after an allow-list entry was deleted.
  void end_refused();

 private:
  // What a connection was let through to, judged again by end_refused.
  struct Target {
    std::string url;
    std::vector<platform::net::Address> addresses;
  };
  void accept_loop(std::stop_token stop);
  void serve(int client, std::stop_token stop, const std::shared_ptr<std::optional<Target>>& let_through);

  EgressPolicy policy_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  struct Connection {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    // Set (under mutex_) once the connection is let through.
    std::shared_ptr<std::optional<Target>> target = std::make_shared<std::optional<Target>>();
    std::jthread thread;
  };
  std::mutex mutex_;  // guards connections_ and their targets
  std::list<Connection> connections_;
  std::jthread acceptor_;
};

}  // namespace zarvo_backend::services::browser
