#pragma once
// What the MCP client's tests share: the fixture stdio server, the npm server of the test
// peers (over stdio and over streamable HTTP on a port of its own), shortened client limits
// and a look at whether a process still lives.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "platform/stdio_child.hpp"
#include "services/mcp/mcp_client.hpp"

namespace zarvo_mcp_test {

namespace mcp_client = zarvo_backend::services::mcp_client;

// The display text of the AppError that `f` throws; "no error" when it returns.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const zarvo_backend::error::AppError& e) {
    return e.display();
  }
  return "no error";
}

inline std::string fixture() {
  return ZARVO_MCP_FIXTURE;
}

inline std::string everything_index() {
  return std::string(ZARVO_TEST_PEERS_DIR) +
         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

inline bool have_peers() {
  return std::filesystem::exists(everything_index());
}

// A process that has not exited (a zombie counts as gone).
inline bool process_lives(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_lives(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Collected: no process and no zombie of that id any more.
inline bool reaped(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

inline bool wait_until_reaped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processor time this process used so far, user and system.
inline std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The pid a fixture's helper process wrote, once it did.
inline pid_t read_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class ScopedLimits {
 public:
  explicit ScopedLimits(mcp_client::ClientLimits limits) : saved_(mcp_client::client_limits()) {
    mcp_client::set_client_limits(limits);
  }
  ~ScopedLimits() { mcp_client::set_client_limits(saved_); }

 private:
  mcp_client::ClientLimits saved_;
};

// Short limits for the fixture's misbehaving modes.
inline mcp_client::ClientLimits misbehaving_limits() {
  using namespace std::chrono_literals;
  return {.response_timeout = 400ms, .request_limit = 1500ms, .max_message_bytes = 1u << 20};
}

// The fixture's misbehaving modes, each with the failure of a "tools/list" under
// misbehaving_limits() (of the handshake, for a server that floods before it).
struct MisbehavingMode {
  std::string mode;
  std::string text;
};
inline std::vector<MisbehavingMode> misbehaving_modes() {
  const std::string closed = "Internal error: MCP server closed the connection during 'tools/list'";
  auto over_limit = [](std::string_view method) {
    return "Internal error: MCP server gave no reply to '" + std::string(method) +
           "' within the 1500-millisecond limit of a request";
  };
  return {
      {"flood", over_limit("tools/list")},
      {"flood-notes", over_limit("tools/list")},
      {"flood-early", over_limit("initialize")},
      {"hang", "Internal error: MCP server timed out responding to 'tools/list'"},
      {"close-output", closed},
      {"exit-after-init", closed},
      {"huge-line", "Internal error: MCP server wrote a line over the 1 MiB limit during 'tools/list'"},
  };
}

// A port that was free a moment ago: bound on port 0 and released.
inline int freed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The npm server over streamable HTTP at http://127.0.0.1:<port>/mcp, for the life of the value.
class StreamableHttpPeer {
 public:
  StreamableHttpPeer() : port_(freed_port()) {
    platform::process::Options o;
    o.argv = {"node", everything_index(), "streamableHttp"};
    o.search_path = true;
    o.set_env = {{"PORT", std::to_string(port_)}};
    child_ = platform::process::spawn_stdio(o);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the HTTP peer did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  int port_;
  std::unique_ptr<platform::process::StdioChild> child_;
};

}  // namespace zarvo_mcp_test
