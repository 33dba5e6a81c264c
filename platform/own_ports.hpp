#pragma once
// The ports this process listens on (its HTTP server, its PostgreSQL, each browser's egress
// proxy), so that no outbound screen lets a request come back into the program. Each is added
// as it binds and taken out as it closes (a port added twice stays until taken out twice).
//
//   platform::own_ports::add(port);
//   if (platform::own_ports::contains(url.port) && platform::own_ports::reaches_this_machine(a)) ...

#include <cstdint>

#include "platform/net_address.hpp"

namespace platform::own_ports {

void add(std::uint16_t port);
void remove(std::uint16_t port);
bool contains(std::uint16_t port);

// True when a connection to the address reaches this machine: loopback and unspecified ones
// (the IPv4 address an IPv6 form embeds judged as itself) and the addresses of its interfaces.
bool reaches_this_machine(const net::Address& address);

}  // namespace platform::own_ports
