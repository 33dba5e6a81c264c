#pragma once
// The host a stored login belongs to, and the rule that decides whether a page may be
// given its secret.

#include <optional>
#include <string>
#include <string_view>

namespace zarvo_backend::services::site_host {

// The host of a host name or URL as a user or a browser wrote it ("https://Bank.Example:8443/
// login" gives "bank.example"): lower case, in its ASCII form, without scheme, user, port,
// path or trailing dots; an IPv6 address in brackets. None when no host can be read (empty
// labels, blanks, no host at all).
std::optional<std::string> normalize(std::string_view text);

// Whether a normalised host is an IP address: an IPv6 address in brackets, or a host whose
// last label is a number (browsers read such a host as an IPv4 address).
bool is_ip_literal(std::string_view host);

// Whether the host is a public suffix of the Public Suffix List itself ("com", "co.uk",
// "github.io"): a login there would match every site under it.
bool is_public_suffix(std::string_view host);

// Whether a page on `page_host` belongs to the site `site_host` (both normalised): the same
// host, or a subdomain of it, compared label by label ("bank.example" covers
// "www.bank.example" but neither "evilbank.example" nor "bank.example.evil.test"). An IP
// address matches only itself.
bool host_matches(std::string_view page_host, std::string_view site_host);

}  // namespace zarvo_backend::services::site_host
