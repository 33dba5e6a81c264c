#pragma once
// IP addresses for outbound connections: parsing the literal forms a host may take, the
// classes of addresses (loopback, private, link-local, …), CIDR ranges and name resolution
// through the system resolver.
//
//   auto a = platform::net::parse_host_literal("127.1");     // 127.0.0.1, as inet_aton reads it
//   platform::net::classify(*a) == AddressClass::Loopback;
//   auto answers = platform::net::resolve("example.org", std::chrono::seconds(5), stop);

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// One IPv4 or IPv6 address (no zone).
struct Address {
  bool v6 = false;
  // IPv4: the first four bytes, the rest zero.
  std::array<std::uint8_t, 16> bytes{};

  static Address v4(std::uint32_t host_order);
  // The IPv4 address as a number (only for v4).
  std::uint32_t v4_value() const;
  // The standard text: dotted IPv4, compressed IPv6 ("::1", "::ffff:127.0.0.1").
  std::string to_string() const;
  // The IPv4 address an IPv6 address stands for: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
  // (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4 (2002:AABB:CCDD::/48); none for the others.
  std::optional<Address> embedded_v4() const;
  bool operator==(const Address&) const = default;
};

// A dotted IPv4 address of four decimal parts, or an IPv6 address (without brackets).
std::optional<Address> parse_address(std::string_view text);

// A host as a URL carries it, when it is an address literal: an IPv6 address in brackets
// (a zone suffix "%…" is refused), or an IPv4 address in any form inet_aton accepts (one to four
// parts, each decimal, octal with a leading 0 or hexadecimal with 0x), which is how the system
// resolver and libcurl read such a host. A trailing dot is allowed after an IPv4 form.
std::optional<Address> parse_host_literal(std::string_view host);

enum class AddressClass {
  Public,
  Unspecified,  // 0.0.0.0/8, ::
  Loopback,     // 127.0.0.0/8, ::1
  Private,      // 10/8, 172.16/12, 192.168/16, fec0::/10
  LinkLocal,    // 169.254/16, fe80::/10
  UniqueLocal,  // fc00::/7
  SharedNat,    // 100.64/10 (carrier-grade NAT)
  Multicast,    // 224/4, ff00::/8
  Broadcast,    // 255.255.255.255
  Reserved,     // documentation, benchmarking, protocol assignments, 240/4, and IPv6 outside 2000::/3
};

// The class of an address; an IPv6 form that embeds an IPv4 address is judged by that address.
AddressClass classify(const Address& address);
std::string_view class_name(AddressClass c);

// An address range.
struct Cidr {
  Address base;  // with the bits past the prefix cleared
  int prefix = 0;

  // True when `address` (or the IPv4 address it embeds, for an IPv4 range) lies in the range.
  bool contains(const Address& address) const;
  std::string to_string() const;
};

// "10.0.0.0/8", "fd00::/8", or a lone address (a /32 or /128). Throws std::invalid_argument
// naming the entry.
Cidr parse_cidr(std::string_view text);
// Entries separated by commas and/or white space; empty text gives none. Throws
// std::invalid_argument naming the first bad entry.
std::vector<Cidr> parse_cidr_list(std::string_view text);
bool any_contains(const std::vector<Cidr>& ranges, const Address& address);

class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The addresses the system resolver gives for `host` (IPv4 and IPv6, duplicates dropped, in
// the resolver's order). Waits at most `limit`; a fired `stop` ends the wait. Throws
// ResolveError when the name has no address, the lookup fails or the wait ends.
std::vector<Address> resolve(const std::string& host, std::chrono::milliseconds limit,
                             std::stop_token stop = {});

}  // namespace platform::net
