// The browser egress proxy's reader of a request head: a head reads as a tunnel or as an
// absolute-form request, or not at all; what it forwards to an origin never carries the proxy's
// own headers, is in origin form, and ends its head once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/browser/egress_proxy.hpp"

namespace browser = zarvo_backend::services::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto r = browser::read_proxy_request(head);
  if (!r) return 0;
  if (r->method.empty() || r->target.empty() || !r->version.starts_with("HTTP/")) std::abort();
  if (r->tunnel) {
    if (r->url != "https://" + r->target + "/") std::abort();
    return 0;
  }
  const auto& out = r->origin_head;
  if (!out.ends_with("\r\n\r\n") || out.find("\r\n\r\n") != out.size() - 4) std::abort();
  const std::string_view request_line = std::string_view(out).substr(0, out.find("\r\n"));
  if (request_line.find(" " + r->target + " ") != std::string_view::npos &&
      r->target.find("://") != std::string::npos)
    std::abort();
  std::string lowered(out);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lowered.find("\r\nproxy-authorization:") != std::string::npos) std::abort();
  return 0;
}
