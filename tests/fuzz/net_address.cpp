// Host literals, addresses and ranges as outbound URLs and ZARVO_OUTBOUND_ALLOW_CIDRS carry them:
// every input parses or is refused without failing, a parsed address prints in a form that
// parses back to itself, an embedded IPv4 address has its own class, and a range contains its
// own base.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net_address.hpp"

namespace {

namespace net = platform::net;

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void judge(const net::Address& a, std::string_view input) {
  const std::string text = a.to_string();
  auto again = net::parse_address(text);
  check(again && *again == a, "the standard text does not parse back", input);
  (void)net::class_name(net::classify(a));
  if (auto inner = a.embedded_v4()) {
    check(!inner->v6, "an embedded address is IPv6", input);
    const bool compatible = a.bytes[10] == 0 && a.bytes[11] == 0 && a.bytes[0] == 0;
    if (!compatible)
      check(net::classify(a) == net::classify(*inner), "an embedded address has another class", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto a = net::parse_host_literal(input)) judge(*a, input);
  if (auto a = net::parse_address(input)) judge(*a, input);
  try {
    for (const auto& range : net::parse_cidr_list(input)) {
      check(range.contains(range.base), "a range does not contain its base", input);
      auto again = net::parse_cidr(range.to_string());
      check(again.base == range.base && again.prefix == range.prefix, "a range does not parse back", input);
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
