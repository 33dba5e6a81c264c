// Memory of idle connections: an HTTP server in this process holds N loopback
// connections that never send anything; the resident set grows by rss_per_connection
// bytes for each (the client ends live in the kernel only). "health_ms" is the time a
// GET /health on a new connection takes while they are held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zarvo_bench.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_server.hpp"

namespace idle_connections_bench {

namespace http = platform::http;
namespace fs = std::filesystem;

std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

double health_ms(std::uint16_t port) {
  const auto started = std::chrono::steady_clock::now();
  int fd = connect_loopback(port);
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) < 0) std::abort();
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void BM_IdleConnections(benchmark::State& state) {
  http::raise_descriptor_limit();
  const auto held_count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    http::Server server;
    server.bind("127.0.0.1", 0);
    http::Router router;
    router.get("/health", [](http::Request&) { return http::Response::text(200, "ok"); });
    server.serve(std::move(router));
    health_ms(server.local_port());  // every thread has started and touched its stack
    const std::size_t fds_before = open_descriptors();
    const std::int64_t rss_before = resident_bytes();
    std::vector<int> held;
    for (std::size_t i = 0; i < held_count; ++i) held.push_back(connect_loopback(server.local_port()));
    // Both ends are in this process: wait until the server has accepted every one.
    while (open_descriptors() < fds_before + 2 * held_count)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t rss_after = resident_bytes();
    state.counters["rss_per_connection"] =
        static_cast<double>(rss_after - rss_before) / static_cast<double>(held_count);
    state.counters["health_ms"] = health_ms(server.local_port());
    for (int fd : held) ::close(fd);
    server.stop();
  }
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace idle_connections_bench

BENCHMARK_MAIN();
