/*
 * Brings URLs into one normal form, decides whether their host may be reached, and runs HTTP
 * exchanges that follow redirects under the same rules. parse_url yields a WebUrl,
 * validate_url_safety resolves and judges its host and returns it with one address, and fetch
 * passes that address to the client as the pinned one. fetch expects its first hop to be vetted
 * already; it vets each redirect target itself before going there. One deadline covers all the
 * hops and the lookups between them.
 */
#include "services/outbound_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "platform/own_ports.hpp"

namespace zarvo_backend::services::outbound_url {

namespace net = platform::net;
namespace http = platform::http_client;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be.
std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 0 stands for a scheme without a known default, and from_boost also reads it as "not a web URL".
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

WebUrl from_boost(boost::urls::url u) {
  // The query and the fragment keep their encoding: decoding %26 or %2B there would change
  // what a value means ("a%26b" is one value, "a&b" two members).
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();
  WebUrl out;
  out.scheme = lower_text(u.scheme());
  if (u.has_port() && default_port(out.scheme) != 0 && u.port_number() == default_port(out.scheme))
    u.remove_port();
  out.has_host = u.has_authority() && !u.host().empty();
  out.host = u.has_authority() ? u.host() : std::string();
  out.port = u.has_port() ? u.port_number() : default_port(out.scheme);
  out.text = std::string(u.buffer());
  // An empty path of a web URL is "/" (the library's own setter would write "/./").
  if (u.has_authority() && u.encoded_path().empty() && default_port(out.scheme) != 0)
    out.text.insert(u.scheme().size() + 3 + u.encoded_authority().size(), "/");
  // The text is what the connection asks for, the host what the screen judges: they must agree
  // (normalising "http:////x", with an empty authority, would give the host "x").
  auto again = boost::urls::parse_uri(out.text);
  if (!again || again->has_authority() != u.has_authority() ||
      (u.has_authority() && again->host() != out.host))
    throw UrlInvalid("the URL has no stable normal form");
  return out;
}

// Case and one trailing dot are ignored, so "LOCALHOST." matches. ".localhost" has 10 characters,
// so the size test asks for at least one character in front of it.
bool is_localhost(std::string host) {
  host = lower_text(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

// Throws UrlRefused when the address may not be reached.
void judge(const net::Address& address, std::uint16_t port, const OutboundPolicy& policy) {
  // The order matters: the program's own ports are refused before the allow list is read, so an
  // allowed address does not open them. The allow list in turn comes before the class test, so it
  // can admit private addresses.
  if (auto why = own_port_refusal(address, port)) throw UrlRefused(*why);
  if (net::any_contains(policy.allow, address)) return;
  if (net::classify(address) != net::AddressClass::Public)
    throw UrlRefused("requests to private/internal IP " + address.to_string() + " are not allowed");
}

std::vector<net::Address> lookup(const std::string& host, const OutboundPolicy& policy, std::stop_token stop,
                                 std::chrono::milliseconds limit) {
  // Failures of the policy's resolver and of the built-in one both leave as UrlUnresolved, which
  // fetch tells apart from a refusal.
  try {
    if (policy.resolver) return policy.resolver(host, stop);
    return net::resolve(host, limit, stop);
  } catch (const net::ResolveError& e) {
    throw UrlUnresolved(e.what());
  }
}

bool is_redirect(int status) {
  // Other 3xx codes, such as 304, are final responses even with a Location header.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const WebUrl& a, const WebUrl& b) {
  return a.scheme == b.scheme && lower_text(a.host) == lower_text(b.host) && a.port == b.port;
}

bool is_credential_header(std::string_view name) {
  const std::string n = lower_text(name);
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

bool is_body_header(std::string_view name) {
  const std::string n = lower_text(name);
  return n == "content-type" || n == "content-length" || n == "content-encoding";
}

std::optional<std::uint64_t> declared_length(const http::ResponseHead& head) {
  auto value = head.header("content-length");
  // 19 digits always fit in 64 bits and 20 may not, so longer values are treated as undeclared.
  // The cap on received bytes in fetch still applies to them.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  // 30000 ms reads "30s" and 1500 ms reads "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::optional<std::string> own_port_refusal(const net::Address& address, std::uint16_t port) {
  // Both conditions must hold: the same port number on another machine is no reason to refuse.
  if (!platform::own_ports::contains(port) || !platform::own_ports::reaches_this_machine(address))
    return std::nullopt;
  return "requests to this program's own port " + std::to_string(port) + " are not allowed";
}

WebUrl parse_url(std::string_view text) {
  // parse_uri demands a scheme, so relative text fails here. Which schemes may be used is decided
  // later, in validate_url_safety.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw UrlInvalid(parsed.error().message());
  auto out = from_boost(boost::urls::url(*parsed));
  // The text the connection asks for must read back as itself ("http://a:./2" would become
  // "http://a:2", a URL of another port).
  auto again = boost::urls::parse_uri(out.text);
  if (!again || from_boost(boost::urls::url(*again)).text != out.text)
    throw UrlInvalid("the URL has no stable normal form");
  return out;
}

VettedUrl validate_url_safety(const WebUrl& url, const OutboundPolicy& policy, std::stop_token stop,
                              std::chrono::milliseconds resolve_limit) {
  if (url.scheme != "http" && url.scheme != "https")
    throw UrlRefused("unsupported scheme '" + url.scheme + "'. Only http and https are allowed");
  if (!url.has_host) throw UrlRefused("URL has no host");
  if (is_localhost(url.host)) throw UrlRefused("requests to localhost are not allowed");
  // An address written in the URL is judged directly, without a lookup.
  if (auto literal = net::parse_host_literal(url.host)) {
    judge(*literal, url.port, policy);
    return {url, *literal};
  }
  // A bracketed host that did not parse as an address is not a name to look up. front() is valid
  // because has_host implies a host that is not empty.
  if (url.host.front() == '[') throw UrlUnresolved("could not resolve host '" + url.host + "'");
  const auto answers = lookup(url.host, policy, stop, resolve_limit);
  if (answers.empty()) throw UrlUnresolved("could not resolve host '" + url.host + "': no address");
  // Every answer is judged, not just the one returned: a name with one public and one private
  // address is refused unless the policy allows the private one.
  for (const auto& address : answers) judge(address, url.port, policy);
  return {url, answers.front()};
}

FetchResponse fetch(const http::Client& client, const FetchRequest& request, VettedUrl first,
                    const FetchLimits& limits, const OutboundPolicy& policy, std::stop_token stop) {
  // A time-out of zero or less fails before any connection is made.
  if (limits.timeout.count() <= 0)
    throw FetchError(FetchError::Kind::Timeout,
                     "the time-out of " + seconds_text(limits.timeout) + " elapsed");
  // Set once for the whole exchange, so a chain of redirects cannot extend it.
  const auto deadline = http::Clock::now() + limits.timeout;
  auto timed_out = [&] {
    return FetchError(FetchError::Kind::Timeout,
                      "the time-out of " + seconds_text(limits.timeout) + " elapsed");
  };

  VettedUrl hop = std::move(first);
  http::Request current{
      .method = request.method, .url = hop.url.text, .headers = request.headers, .body = request.body};
  for (int redirects = 0;; ++redirects) {
    // The address was judged earlier, for the first hop by the caller, so the own-port rule is
    // applied again right before the request.
    if (auto why = own_port_refusal(hop.address, hop.url.port))
      throw FetchError(FetchError::Kind::Refused, *why);
    current.url = hop.url.text;
    // The URL keeps the host name, while the connection is given the address that was judged, not
    // whatever a new lookup of the name might answer.
    current.pinned_address = hop.address.to_string();
    FetchResponse out;
    bool redirected = false;
    bool over_cap = false;
    bool skipped = false;
    http::StreamCallbacks callbacks;
    // Returning false ends the transfer, and the flags set here let the handler below tell such an
    // end from a real failure. Redirects are tested first, otherwise skip_error_bodies would end a
    // 302 as a final response. A redirect status without a Location falls through and is treated
    // as final.
    callbacks.on_head = [&](const http::ResponseHead& head) {
      out.head = head;
      if (is_redirect(head.status) && head.header("location")) {
        redirected = true;
        return false;  // its body is not wanted
      }
      if (limits.skip_error_bodies && (head.status < 200 || head.status > 299)) {
        skipped = true;
        return false;
      }
      // A cap of 0 means no limit, here and in on_data.
      if (limits.body_cap > 0 && limits.refuse_declared_over_cap) {
        auto declared = declared_length(head);
        if (declared && *declared > limits.body_cap) {
          out.declared_over_cap = declared;
          over_cap = true;
          return false;
        }
      }
      return true;
    };
    callbacks.on_data = [&](std::string_view block) {
      // body_length counts what arrived, body what was kept. With a cap of 10 and two blocks of 6,
      // body gets 6 and then 4 bytes, body_length is 12 and cut is set. A body of exactly 10 bytes
      // is not cut.
      out.body_length += block.size();
      if (limits.body_cap == 0) {
        out.body.append(block);
        return true;
      }
      if (out.body.size() < limits.body_cap)
        out.body.append(block.substr(0, limits.body_cap - out.body.size()));
      // A byte past the cap ends the transfer: an endless body is not read to its time-out.
      out.cut = out.body_length > limits.body_cap;
      return !out.cut;
    };
    callbacks.deadline = [&]() -> std::optional<http::Clock::time_point> { return deadline; };
    try {
      client.stream(current, callbacks, stop);
    } catch (const http::Error& e) {
      // An abort that one of the callbacks asked for is a normal outcome: the code goes on to the
      // redirect or returns the response as it stands.
      const bool ours =
          e.kind() == http::Error::Kind::Aborted && (redirected || over_cap || skipped || out.cut);
      if (!ours) {
        switch (e.kind()) {
          case http::Error::Kind::Deadline:
          case http::Error::Kind::Timeout:
            throw timed_out();
          case http::Error::Kind::Connect:
            throw FetchError(FetchError::Kind::Connect, e.what());
          case http::Error::Kind::Stopped:
            throw FetchError(FetchError::Kind::Stopped, e.what());
          case http::Error::Kind::Refused:
            throw FetchError(FetchError::Kind::Refused, e.what());
          default:
            throw FetchError(FetchError::Kind::Transfer, e.what());
        }
      }
    }
    if (!redirected) {
      out.final_url = hop.url.text;
      return out;
    }

    // The next hop.
    const std::string location(*out.head.header("location"));
    // With a maximum of 3, redirects 0, 1 and 2 are followed and the fourth one fails; with 0 the
    // first one fails.
    if (redirects >= limits.max_redirects)
      throw FetchError(FetchError::Kind::Transfer,
                       "too many redirects (more than " + std::to_string(limits.max_redirects) + ")");
    auto base = boost::urls::parse_uri(hop.url.text);
    auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference)
      throw FetchError(FetchError::Kind::Transfer, "redirect to an invalid location '" + location + "'");
    boost::urls::url target;
    if (auto resolved = boost::urls::resolve(*base, *reference, target); !resolved)
      throw FetchError(FetchError::Kind::Transfer, "redirect to an invalid location '" + location + "'");
    WebUrl next;
    try {
      next = from_boost(target);
    } catch (const UrlInvalid&) {
      throw FetchError(FetchError::Kind::Transfer, "redirect to an invalid location '" + location + "'");
    }
    try {
      // The lookup of a hop waits no longer than the exchange has left.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - http::Clock::now());
      if (left.count() <= 0) throw timed_out();
      VettedUrl vetted =
          validate_url_safety(next, policy, stop, std::min<std::chrono::milliseconds>(left, kResolveLimit));
      // Headers are removed from `current`, which is carried from hop to hop, so credentials
      // dropped on the way from A to B stay dropped if B redirects back to A.
      if (!same_origin(hop.url, vetted.url))
        std::erase_if(current.headers, [&](const http::Header& h) {
          if (is_credential_header(h.first)) return true;
          const std::string name = lower_text(h.first);
          for (const auto& secret : request.secret_headers)
            if (lower_text(secret) == name) return true;
          return false;
        });
      const int status = out.head.status;
      // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST.
      // Otherwise, as with 307, 308 or a PUT answered by 302, method and body are sent again. The
      // body headers go with the body they describe.
      if (status == 303 || ((status == 301 || status == 302) && current.method == "POST")) {
        if (current.method != "HEAD") current.method = "GET";
        current.body.clear();
        std::erase_if(current.headers, [](const http::Header& h) { return is_body_header(h.first); });
      }
      // Reached only when the target has passed the checks, so hop never names an unjudged
      // address.
      hop = std::move(vetted);
    } catch (const UrlRefused& e) {
      throw FetchError(FetchError::Kind::Refused, "redirect to " + next.text + " refused: " + e.what());
    } catch (const UrlUnresolved& e) {
      // The lookup may have failed because its limit was cut to the time left, and that is
      // reported as the time-out.
      if (http::Clock::now() >= deadline) throw timed_out();
      throw FetchError(FetchError::Kind::Connect, e.what());
    }
    // A lookup that succeeded can still have used up the remaining time.
    if (http::Clock::now() >= deadline) throw timed_out();
  }
}

}  // namespace zarvo_backend::services::outbound_url
