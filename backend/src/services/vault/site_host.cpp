#include "services/vault/site_host.hpp"

#include <libpsl.h>

#include <vector>

#include "platform/text.hpp"
#include "services/agent_config/playbook_service.hpp"

namespace zarvo_backend::services::site_host {

namespace {

std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    out.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

namespace {

// The host of `text` (a host name or a URL) in lower case without trailing dots, when it is one.
std::optional<std::string> host_of(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  text = platform::text::trim(text);
  if (text.empty()) return std::nullopt;
  std::string url =
      text.find("://") != std::string_view::npos ? std::string(text) : "http://" + std::string(text);
  auto host = playbook_service::url_host(url);
  if (!host) return std::nullopt;
  if (host->starts_with('[')) return host;
  while (host->ends_with('.')) host->pop_back();
  if (host->empty()) return std::nullopt;
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_host_char(c)) return std::nullopt;
  }
  for (auto label : labels_of(*host))
    if (label.empty()) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> normalize(std::string_view text) {
  auto host = host_of(text);
  // A stored site is compared as written: it must read back as itself (the URL reader may
  // rewrite what it was given, such as an address of many parts).
  if (!host || host_of(*host) != host) return std::nullopt;
  return host;
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.starts_with("0x") || last.starts_with("0X")) {
    last.remove_prefix(2);
    return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_public_suffix(std::string_view host) {
  if (is_ip_literal(host)) return false;
  static const psl_ctx_t* const suffixes = psl_builtin();
  if (!suffixes) return false;
  std::string name(host);
  // Without the implicit "*" rule a single unlisted label ("localhost", "intranet") is a host.
  return psl_is_public_suffix2(suffixes, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool host_matches(std::string_view page_host, std::string_view site_host) {
  if (page_host.empty() || site_host.empty()) return false;
  if (is_ip_literal(page_host) || is_ip_literal(site_host)) return page_host == site_host;
  auto page = labels_of(page_host);
  auto site = labels_of(site_host);
  if (site.size() > page.size()) return false;
  for (std::size_t i = 1; i <= site.size(); ++i)
    if (page[page.size() - i] != site[site.size() - i]) return false;
  return true;
}

}  // namespace zarvo_backend::services::site_host
