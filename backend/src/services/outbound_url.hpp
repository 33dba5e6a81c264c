#pragma once
// The screen every outbound URL that a model or a user names passes before a connection: the
// scheme, the host, `localhost`, and every address the host stands for (literal or resolved),
// of which loopback, private, link-local, unique-local, shared-NAT, unspecified, multicast,
// broadcast and reserved ones are refused. The connection then goes to the vetted address
// only (a second lookup cannot move it), and redirects are followed here, hop by hop, each
// target screened the same way.
//
//   auto url = outbound_url::parse_url(text);                    // UrlInvalid
//   auto vetted = outbound_url::validate_url_safety(url, policy); // UrlRefused, UrlUnresolved
//   auto answer = outbound_url::fetch(client, request, vetted, limits, policy, stop);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/net_address.hpp"

namespace zarvo_backend::services::outbound_url {

// A host name to its addresses; throws platform::net::ResolveError when it has none.
using Resolver = std::function<std::vector<platform::net::Address>(const std::string& host, std::stop_token)>;

// How long the system resolver may take for one name.
inline constexpr std::chrono::seconds kResolveLimit{10};

struct OutboundPolicy {
  // Addresses that pass whatever their class: the ranges of ZARVO_OUTBOUND_ALLOW_CIDRS, read
  // once at start-up (empty by default; never set from a request).
  std::vector<platform::net::Cidr> allow;
  // Empty: the system resolver, bounded by kResolveLimit.
  Resolver resolver;
};

// The URL is not an absolute URL; the text is the parser's description.
class UrlInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The screen refused the URL; the text is written for the model.
class UrlRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The host has no address (or the lookup failed).
class UrlUnresolved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebUrl {
  // The normal form: scheme and host lower-cased, a default port dropped, an empty path "/".
  std::string text;
  std::string scheme;
  // The host as the URL names it, percent-decoded; an IPv6 address keeps its brackets. Empty
  // when the URL has no authority.
  std::string host;
  bool has_host = false;
  std::uint16_t port = 0;  // the explicit port, else the scheme's default (0 for others)
};

// Parses an absolute URL. Throws UrlInvalid.
WebUrl parse_url(std::string_view text);

struct VettedUrl {
  WebUrl url;
  // Where the connection goes.
  platform::net::Address address;
};

// Why a connection to `address` at `port` may not be made whatever an allow-list says: the
// address reaches this machine (loopback, unspecified, an interface's, also in an IPv6 form that
// embeds one) and the port is one this process listens on ("requests to this program's own
// port N are not allowed"). None when it may.
std::optional<std::string> own_port_refusal(const platform::net::Address& address, std::uint16_t port);

// In this order: the scheme must be http or https ("unsupported scheme '…'. Only http and
// https are allowed"); the URL must have a host ("URL has no host"); `localhost`, with a
// trailing dot or as the parent of the host, is refused ("requests to localhost are not
// allowed"); then the host's addresses (the literal, else every answer of the resolver) are
// judged, first against this program's own ports (own_port_refusal, before any allow-list),
// and the first refused one ends the screen ("requests to private/internal IP " + the
// address + " are not allowed"). Returns the address to connect to (the first answer). Throws
// UrlRefused, or UrlUnresolved when the name has no address or the lookup outlasts
// `resolve_limit` (the system resolver's wait; a resolver hook is not timed).
VettedUrl validate_url_safety(const WebUrl& url, const OutboundPolicy& policy, std::stop_token stop = {},
                              std::chrono::milliseconds resolve_limit = kResolveLimit);

struct FetchRequest {
  std::string method = "GET";
  std::vector<platform::http_client::Header> headers;
  std::string body;
  // Further headers that carry a secret (an API key's own header): dropped, like Authorization
  // and Cookie, when a redirect leaves the origin. Names compare without letter case.
  std::vector<std::string> secret_headers;
};

struct FetchLimits {
  // Redirects followed at most; one more is an error.
  int max_redirects = 10;
  // The whole exchange, every hop and the body included. Zero ends the exchange before it
  // starts.
  std::chrono::milliseconds timeout{30000};
  // Body bytes read at most (0: all): the transfer ends at the first byte past it, and the
  // answer is marked cut.
  std::size_t body_cap = 0;
  // A declared Content-Length above body_cap ends the exchange before the body is read.
  bool refuse_declared_over_cap = false;
  // A final answer outside 200 to 299 is returned without its body (nothing of it is read).
  bool skip_error_bodies = false;
};

struct FetchResponse {
  platform::http_client::ResponseHead head;
  std::string body;
  // Body bytes received (kept or not).
  std::uint64_t body_length = 0;
  // Set when the body went past body_cap: the transfer was ended there, and body_length counts
  // only what came until then (the whole body is longer than body_cap).
  bool cut = false;
  // Set when the declared length was over the cap: the body was not read.
  std::optional<std::uint64_t> declared_over_cap;
  // The normal form of the URL of the final hop.
  std::string final_url;
};

class FetchError : public std::runtime_error {
 public:
  enum class Kind {
    Timeout,   // the exchange's time-out elapsed
    Connect,   // no connection was made
    Stopped,   // the stop token fired
    Refused,   // a hop the screen refused (a redirect's target, this program's own port)
    Transfer,  // anything else: a malformed redirect, too many redirects, a broken answer
  };
  FetchError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Runs the request against the vetted first hop (judged again against this program's own
// ports) and follows redirects by hand (301, 302 and
// 303 turn a POST into a GET without body, 307 and 308 keep it; credentials are dropped when
// the origin changes), each target screened by validate_url_safety before a connection is
// made to it. Throws FetchError.
FetchResponse fetch(const platform::http_client::Client& client, const FetchRequest& request, VettedUrl first,
                    const FetchLimits& limits, const OutboundPolicy& policy, std::stop_token stop = {});

}  // namespace zarvo_backend::services::outbound_url
