/*
 * Judges whether one browser request may go out, giving the reason to refuse it or nothing when it
 * may. Checks that need only the URL and method run first, then the name lookup, then a test of
 * the addresses found. Fixed ranges sit in the policy, while the live ranges come from a list that
 * can be replaced while requests are judged.
 */
#include "services/browser/egress_policy.hpp"

#include <algorithm>
#include <chrono>

#include "services/outbound_url.hpp"

namespace zarvo_backend::services::browser {

namespace net = platform::net;

namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool under_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The dot test keeps badexample.org from passing as example.org: the suffix matches, but the
  // character before it is 'd'.
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::vector<net::Cidr> LiveAllowList::ranges() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it after the lock is released.
  return ranges_;
}

void LiveAllowList::replace(std::vector<net::Cidr> ranges) {
  std::lock_guard lock(mutex_);
  ranges_ = std::move(ranges);
}

EgressPolicy EgressPolicy::with_recorded_domains(const std::vector<std::string>& domains) const {
  EgressPolicy out = *this;
  out.recorded_domains.clear();
  // Lower-cased because refusal() compares them byte for byte with a lower-cased host.
  for (const auto& d : domains) out.recorded_domains.push_back(lower(d));
  return out;
}

std::vector<net::Address> resolve_host(const std::string& host) {
  // The browser sends every name under .localhost to loopback itself, whatever the system's
  // resolver says of it: judge them as the loopback they reach.
  const auto name = lower(host);
  if (name.ends_with(".localhost") || name.ends_with(".localhost.")) return {net::Address::v4(0x7f000001)};
  return net::resolve(host, std::chrono::seconds(5));
}

std::optional<std::string> EgressPolicy::refusal(std::string_view method, std::string_view url,
                                                 const EgressResolver& resolve) const {
  outbound_url::WebUrl parsed;
  try {
    parsed = outbound_url::parse_url(url);
  } catch (const outbound_url::UrlInvalid& e) {
    return std::string("not a URL: ") + e.what();
  }
  if (parsed.scheme != "http" && parsed.scheme != "https")
    return "scheme '" + parsed.scheme + "' is not http or https";
  if (!parsed.has_host || parsed.host.empty()) return std::string("URL has no host");
  // Trailing dots are dropped so that example.org. still matches a recorded example.org.
  std::string host = lower(parsed.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (phase == EgressPhase::Replay) {
    if (method != "GET" && method != "HEAD")
      return "method " + std::string(method) + " is not allowed in a replay";
    if (!allow_any_public_origin && std::none_of(recorded_domains.begin(), recorded_domains.end(),
                                                 [&](const std::string& d) { return under_domain(host, d); }))
      return "host " + host + " is not under a recorded domain";
  }
  std::vector<net::Address> addresses;
  if (auto literal = net::parse_host_literal(parsed.host)) {
    addresses.push_back(*literal);
  } else {
    try {
      addresses = resolve ? resolve(host) : resolve_host(host);
    } catch (const std::exception& e) {
      return "host " + host + " has no address: " + e.what();
    }
    if (addresses.empty()) return "host " + host + " has no address";
  }
  // Read once, so one request's addresses are all judged against the same snapshot.
  const auto live = live_allow ? live_allow->ranges() : std::vector<net::Cidr>{};
  // One bad address refuses the whole request: a name with a public and an unlisted private
  // address does not pass.
  for (const auto& a : addresses) {
    // Asked before the class test, so it applies to public addresses too.
    if (auto why = outbound_url::own_port_refusal(a, parsed.port)) return why;
    const auto c = net::classify(a);
    if (c == net::AddressClass::Public) continue;
    // These two classes are refused even when an allowed range covers them.
    const bool never = c == net::AddressClass::LinkLocal || c == net::AddressClass::Unspecified;
    if (never || !(net::any_contains(private_allow, a) || net::any_contains(live, a)))
      return "address " + a.to_string() + " of " + host + " is " + std::string(net::class_name(c)) +
             (never ? "" : " and outside the allow-list");
  }
  return std::nullopt;
}

}  // namespace zarvo_backend::services::browser
