/*
 * Keeps one process-wide multiset of port numbers and separately decides whether an address leads
 * back to this machine. Changes and lookups of the set share one mutex, while the address test
 * uses neither: it classifies first and reads the interface list only when that settles nothing.
 */
#include "platform/own_ports.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace platform::own_ports {

namespace {

struct Ports {
  std::mutex mutex;  // guards ports
  std::multiset<std::uint16_t> ports;
};

Ports& ports() {
  static Ports p;
  return p;
}

std::optional<net::Address> from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  net::Address out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

void add(std::uint16_t port) {
  if (port == 0) return;
  auto& own = ports();
  std::lock_guard lock(own.mutex);
  own.ports.insert(port);
}

void remove(std::uint16_t port) {
  auto& own = ports();
  std::lock_guard lock(own.mutex);
  // Erasing by iterator drops one copy; erasing by value would drop every copy of the port.
  if (auto it = own.ports.find(port); it != own.ports.end()) own.ports.erase(it);
}

bool contains(std::uint16_t port) {
  auto& own = ports();
  std::lock_guard lock(own.mutex);
  return own.ports.contains(port);
}

bool reaches_this_machine(const net::Address& address) {
  const net::Address judged = address.v6 ? address.embedded_v4().value_or(address) : address;
  const auto c = net::classify(judged);
  if (c == net::AddressClass::Loopback || c == net::AddressClass::Unspecified) return true;
  // Read each time: an interface's address may come and go while the program runs.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next)
    if (auto a = from_sockaddr(i->ifa_addr)) found = *a == judged || *a == address;
  freeifaddrs(list);
  return found;
}

}  // namespace platform::own_ports
