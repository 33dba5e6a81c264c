/*
 * Turns text and host names into IPv4 or IPv6 addresses, sorts addresses into classes such as
 * public, private or loopback, and tests them against CIDR ranges. Addresses are held as bytes in
 * network order, so parsing, socket results and bitwise prefix matching share one layout. An IPv4
 * address carried inside an IPv6 one is unwrapped both when classifying and when matching an IPv4
 * range, so the IPv6 spelling gives no different answer, save for the deprecated compatible form.
 * Malformed addresses come back as nullopt, while bad ranges and failed lookups throw. Name lookup
 * blocks the caller up to a time limit or a stop request, with the system call on a detached
 * thread.
 */
#include "platform/net_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::net {

namespace {

bool in_v4(std::uint32_t value, std::uint32_t base, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (base & mask);
}

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The first match decides, and whatever no range claims is Public, so a range left out here would
// count as public.
AddressClass classify_v4(std::uint32_t v) {
  if (in_v4(v, ip4(0, 0, 0, 0), 8)) return AddressClass::Unspecified;
  if (in_v4(v, ip4(10, 0, 0, 0), 8)) return AddressClass::Private;
  if (in_v4(v, ip4(100, 64, 0, 0), 10)) return AddressClass::SharedNat;
  if (in_v4(v, ip4(127, 0, 0, 0), 8)) return AddressClass::Loopback;
  if (in_v4(v, ip4(169, 254, 0, 0), 16)) return AddressClass::LinkLocal;
  if (in_v4(v, ip4(172, 16, 0, 0), 12)) return AddressClass::Private;
  if (in_v4(v, ip4(192, 0, 0, 0), 24)) return AddressClass::Reserved;    // protocol assignments
  if (in_v4(v, ip4(192, 0, 2, 0), 24)) return AddressClass::Reserved;    // documentation
  if (in_v4(v, ip4(192, 88, 99, 0), 24)) return AddressClass::Reserved;  // 6to4 relays
  if (in_v4(v, ip4(192, 168, 0, 0), 16)) return AddressClass::Private;
  if (in_v4(v, ip4(198, 18, 0, 0), 15)) return AddressClass::Reserved;    // benchmarking
  if (in_v4(v, ip4(198, 51, 100, 0), 24)) return AddressClass::Reserved;  // documentation
  if (in_v4(v, ip4(203, 0, 113, 0), 24)) return AddressClass::Reserved;   // documentation
  if (in_v4(v, ip4(224, 0, 0, 0), 4)) return AddressClass::Multicast;
  if (v == ip4(255, 255, 255, 255)) return AddressClass::Broadcast;
  if (in_v4(v, ip4(240, 0, 0, 0), 4)) return AddressClass::Reserved;
  return AddressClass::Public;
}

// Compares the leading bits one by one. Bytes missing from prefix_bytes count as zero and still
// have to match: {0x00, 0x64, 0xff, 0x9b} with prefix 96 also demands that bytes 4 to 11 are zero.
// At most 16 bytes may be given. The family is not checked, so callers pass IPv6 addresses only.
bool in_v6(const Address& a, std::initializer_list<std::uint8_t> prefix_bytes, int prefix) {
  std::array<std::uint8_t, 16> base{};
  std::copy(prefix_bytes.begin(), prefix_bytes.end(), base.begin());
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (base[byte] & mask)) return false;
  }
  return true;
}

// One part of a loose IPv4 literal: decimal, 0-led octal or 0x-led hexadecimal.
std::optional<std::uint64_t> v4_part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    // A bare "0x" counts as zero rather than as an error.
    if (s.empty()) return std::uint64_t{0};
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(ch))) {
      digit = std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects 8 and 9 in an octal part: "010" gives 8, but "08" is no number.
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the 64-bit accumulator cannot overflow however long the input
    // is.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

std::optional<Address> parse_loose_v4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = s.find('.');
    auto part = v4_part(s.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  std::uint32_t value = 0;
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const int last_bits = 32 - 8 * static_cast<int>(n - 1);
  // With a single part last_bits is 32, and v4_part has already enforced that limit.
  if (last_bits < 32 && parts.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  value |= static_cast<std::uint32_t>(parts.back());
  return Address::v4(value);
}

// Anything but AF_INET is read as IPv6, so the caller must filter out other families first. The
// bytes are copied without swapping, as both sides use network order. An IPv6 scope id is not
// kept.
Address from_sockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
  }
  return a;
}

}  // namespace

// Puts the most significant byte first whatever the machine's byte order; v4_value is the inverse.
Address Address::v4(std::uint32_t host_order) {
  Address a;
  a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(host_order);
  return a;
}

std::uint32_t Address::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::string Address::to_string() const {
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// Finds the IPv4 address inside the mapped, compatible, NAT64 and 6to4 forms. 6to4 keeps it right
// after the 16-bit prefix, the others in the last four bytes: 2002:7f00:1:: and ::ffff:7f00:1 both
// yield 127.0.0.1.
std::optional<Address> Address::embedded_v4() const {
  if (!v6) return std::nullopt;
  auto tail = [&](std::size_t at) {
    return Address::v4((std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                       (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]});
  };
  const bool first80_zero = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
  if (first80_zero && bytes[10] == 0xff && bytes[11] == 0xff) return tail(12);  // ::ffff:a.b.c.d
  if (first80_zero && bytes[10] == 0 && bytes[11] == 0) {
    // ::a.b.c.d, but not :: and ::1 themselves
    const std::uint32_t v = tail(12).v4_value();
    if (v > 1) return tail(12);
    return std::nullopt;
  }
  if (in_v6(*this, {0x00, 0x64, 0xff, 0x9b}, 96)) return tail(12);  // NAT64 well-known prefix
  if (in_v6(*this, {0x20, 0x02}, 16)) return tail(2);               // 6to4
  return std::nullopt;
}

// Strict counterpart of parse_host_literal: IPv4 must be four plain decimal parts, so "127.1" is
// refused. The copy is needed because inet_pton wants a terminated string and a string_view need
// not have one.
std::optional<Address> parse_address(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  Address a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// Brackets or a colon commit the text to IPv6; anything else is tried as loose IPv4. An ordinary
// name such as "example.com" gives nullopt just like a malformed literal, so the result alone does
// not tell them apart.
std::optional<Address> parse_host_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    if (inner.find(':') == std::string_view::npos) return std::nullopt;
    auto a = parse_address(inner);
    if (a && a->v6) return a;
    return std::nullopt;
  }
  if (host.find(':') != std::string_view::npos) {
    auto a = parse_address(host);
    if (a && a->v6) return a;
    return std::nullopt;
  }
  return parse_loose_v4(host);
}

AddressClass classify(const Address& a) {
  if (!a.v6) return classify_v4(a.v4_value());
  if (auto v4 = a.embedded_v4()) {
    // A deprecated IPv4-compatible form is no address a public service uses.
    const bool compatible = std::all_of(a.bytes.begin(), a.bytes.begin() + 12, [](auto b) { return b == 0; });
    if (compatible) return AddressClass::Reserved;
    return classify_v4(v4->v4_value());
  }
  const bool zero_head = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](auto b) { return b == 0; });
  if (zero_head && a.bytes[15] == 0) return AddressClass::Unspecified;
  if (zero_head && a.bytes[15] == 1) return AddressClass::Loopback;
  if (in_v6(a, {0xff}, 8)) return AddressClass::Multicast;
  if (in_v6(a, {0xfe, 0x80}, 10)) return AddressClass::LinkLocal;
  if (in_v6(a, {0xfe, 0xc0}, 10)) return AddressClass::Private;  // site-local, deprecated
  if (in_v6(a, {0xfc}, 7)) return AddressClass::UniqueLocal;
  // Not caught by embedded_v4, whose /96 test needs bytes 4 to 11 to be zero, while here byte 5 is
  // 1.
  if (in_v6(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return AddressClass::Private;  // local-use NAT64
  if (in_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return AddressClass::Reserved;             // documentation
  if (in_v6(a, {0x20, 0x01, 0x00, 0x00}, 23)) return AddressClass::Reserved;  // protocol assignments
  // Has to follow the tests for fc00::/7, fe80::/10 and the like: those lie outside 2000::/3 too
  // and would lose their more exact class.
  if (!in_v6(a, {0x20}, 3)) return AddressClass::Reserved;                    // not global unicast
  return AddressClass::Public;
}

std::string_view class_name(AddressClass c) {
  switch (c) {
    case AddressClass::Public:
      return "public";
    case AddressClass::Unspecified:
      return "unspecified";
    case AddressClass::Loopback:
      return "loopback";
    case AddressClass::Private:
      return "private";
    case AddressClass::LinkLocal:
      return "link-local";
    case AddressClass::UniqueLocal:
      return "unique-local";
    case AddressClass::SharedNat:
      return "shared NAT";
    case AddressClass::Multicast:
      return "multicast";
    case AddressClass::Broadcast:
      return "broadcast";
    case AddressClass::Reserved:
      return "reserved";
  }
  // Reached only by a value that matches no case.
  return "reserved";
}

bool Cidr::contains(const Address& address) const {
  const Address* a = &address;
  std::optional<Address> inner;
  if (!base.v6 && address.v6) {
    inner = address.embedded_v4();
    if (!inner) return false;
    a = &*inner;
  }
  if (a->v6 != base.v6) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((a->bytes[byte] & mask) != (base.bytes[byte] & mask)) return false;
  }
  return true;
}

std::string Cidr::to_string() const {
  return base.to_string() + "/" + std::to_string(prefix);
}

// Without a slash the range is the single address, /32 or /128. The address part goes through the
// strict parser, so short forms such as "10/8" throw.
Cidr parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  auto address = parse_address(text.substr(0, slash));
  if (!address) throw std::invalid_argument("not an address range: '" + std::string(text) + "'");
  const int width = address->v6 ? 128 : 32;
  int prefix = width;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    // Three digits at most keep std::stoi from overflowing; signs and blanks, which it would
    // accept, are refused here.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::invalid_argument("not an address range: '" + std::string(text) + "'");
    prefix = std::stoi(std::string(digits));
    if (prefix > width) throw std::invalid_argument("not an address range: '" + std::string(text) + "'");
  }
  Cidr range{*address, prefix};
  for (int bit = prefix; bit < width; ++bit)
    range.base.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  return range;
}

// Runs of separators count as one, and blank text gives an empty list. A single bad entry throws
// out of parse_cidr and discards the whole list.
std::vector<Cidr> parse_cidr_list(std::string_view text) {
  std::vector<Cidr> out;
  std::size_t i = 0;
  auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    if (end > i) out.push_back(parse_cidr(text.substr(i, end - i)));
    i = end;
  }
  return out;
}

// An empty list contains nothing.
bool any_contains(const std::vector<Cidr>& ranges, const Address& address) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& r) { return r.contains(address); });
}

// Returns at least one address, without duplicates and in the resolver's order, or throws
// ResolveError. A finished lookup wins over a stop request or timeout noticed at the same moment,
// because the wait loop tests done first.
std::vector<Address> resolve(const std::string& host, std::chrono::milliseconds limit, std::stop_token stop) {
  // A lookup asked to stop before it starts is not made, however fast it would answer.
  if (stop.stop_requested()) throw ResolveError("the lookup of '" + host + "' was stopped");
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a wait that ends
  // first leaves it to finish into state nobody reads any more.
  struct Lookup {
    std::mutex mutex;  // guards everything below
    std::condition_variable done_cv;
    bool done = false;
    int code = 0;
    std::vector<Address> answers;
  };
  auto lookup = std::make_shared<Lookup>();
  // Captures the shared_ptr and the host by value, since the thread may outlive this call and its
  // arguments.
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<Address> answers;
    if (code == 0) {
      for (addrinfo* it = found; it; it = it->ai_next) {
        if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
        Address a = from_sockaddr(it->ai_addr);
        if (std::find(answers.begin(), answers.end(), a) == answers.end()) answers.push_back(a);
      }
      freeaddrinfo(found);
    }
    // Taken only after the lookup, so a waiting caller can reach its deadline or see a stop while
    // getaddrinfo still blocks.
    std::lock_guard lock(lookup->mutex);
    lookup->code = code;
    lookup->answers = std::move(answers);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  // Must be constructed before the lock below: if stop was already requested, the callback runs at
  // once on this thread and would deadlock on the mutex. On the way out the lock is released
  // first, so a callback waiting for it can finish before this destructor, which waits for it,
  // returns.
  std::stop_callback wake(stop, [&] {
    // Holding the mutex closes the gap between the loop's stop check and its wait, where a
    // notification would otherwise be lost.
    std::lock_guard inner(lookup->mutex);
    lookup->done_cv.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  // Fixed once, so spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lookup->done) {
    if (stop.stop_requested()) throw ResolveError("the lookup of '" + host + "' was stopped");
    if (lookup->done_cv.wait_until(lock, deadline) == std::cv_status::timeout && !lookup->done)
      throw ResolveError("the lookup of '" + host + "' timed out");
  }
  if (lookup->code != 0)
    throw ResolveError("could not resolve host '" + host + "': " + gai_strerror(lookup->code));
  // A lookup can succeed and still leave nothing once other address families are skipped.
  if (lookup->answers.empty()) throw ResolveError("could not resolve host '" + host + "': no address");
  return lookup->answers;
}

}  // namespace platform::net
