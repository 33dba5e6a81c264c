// Fuzz target: the readers of the vault's user-given texts, a login's site (host name or
// URL, also the page URL a browser reports) and a pasted TOTP secret. Invariants: a
// normalised host matches itself and normalises to itself, and a secret that is accepted
// gives a six-digit code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/totp.hpp"
#include "services/vault/site_host.hpp"

namespace site_host = zarvo_backend::services::site_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto host = site_host::normalize(text)) {
    if (!site_host::host_matches(*host, *host)) std::abort();
    auto again = site_host::normalize(*host);
    if (!again || *again != *host) std::abort();
    site_host::host_matches(*host, "bank.example");
    site_host::host_matches("www.bank.example", *host);
    site_host::is_public_suffix(*host);
  }
  if (size <= 512) {
    if (auto secret = platform::totp::normalize_secret(text)) {
      auto code = platform::totp::code(*secret, 59);
      if (code.size() != platform::totp::kDigits) std::abort();
    }
  }
  return 0;
}
