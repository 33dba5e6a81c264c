// URLs a model names, through the outbound screen with a resolver that answers every name from
// the input's own bytes (no DNS): each URL parses or is refused, and a URL that passes names an
// address that the screen allows.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/outbound_url.hpp"

namespace {

namespace net = platform::net;
namespace outbound = zarvo_backend::services::outbound_url;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The last four bytes, when there are more than four, are the address every name resolves to.
  const std::string_view url = size > 4 ? input.substr(0, size - 4) : input;
  net::Address answer = net::Address::v4(0x5db8d822);  // a public address
  if (size > 4)
    answer = net::Address::v4((std::uint32_t{data[size - 4]} << 24) | (std::uint32_t{data[size - 3]} << 16) |
                              (std::uint32_t{data[size - 2]} << 8) | std::uint32_t{data[size - 1]});
  outbound::OutboundPolicy policy;
  policy.resolver = [&](const std::string&, std::stop_token) { return std::vector<net::Address>{answer}; };
  try {
    auto parsed = outbound::parse_url(url);
    auto again = outbound::parse_url(parsed.text);
    if (again.text != parsed.text) {
      std::fprintf(stderr, "the normal form is not stable: '%s' then '%s'\n", parsed.text.c_str(),
                   again.text.c_str());
      std::abort();
    }
    auto vetted = outbound::validate_url_safety(parsed, policy);
    if (net::classify(vetted.address) != net::AddressClass::Public) {
      std::fprintf(stderr, "passed a refused address %s\n", vetted.address.to_string().c_str());
      std::abort();
    }
  } catch (const outbound::UrlInvalid&) {
  } catch (const outbound::UrlRefused&) {
  } catch (const outbound::UrlUnresolved&) {
  }
  return 0;
}
