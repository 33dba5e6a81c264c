#pragma once
// Where a browser may send requests. Only http and https pass. In the replay phase only GET and
// HEAD pass, to a host equal to a recorded domain or under one (unless any public origin is
// allowed). In every phase the host's addresses (the literal, else every address the name
// resolves to) are judged first against this program's own ports (refused on this machine's
// addresses whatever a list says), then by the outbound URL screen's classes: link-local and
// unspecified ones are always refused, every other non-public one (loopback, private,
// unique-local, …) passes only inside a range of the private allow-list or of the user's live
// list, which is read for every request (a deleted entry stops admitting at once).
//
//   auto policy = EgressPolicy{.phase = EgressPhase::Replay}.with_recorded_domains({"Example.com"});
//   if (auto why = policy.refusal("GET", "https://shop.example.com/", resolve)) ...

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.hpp"

namespace zarvo_backend::services::browser {

enum class EgressPhase { Live, Replay };

// A host name to its addresses; throws platform::net::ResolveError when it has none.
using EgressResolver = std::function<std::vector<platform::net::Address>(const std::string& host)>;

// A user's browser allow-list as the live sessions read it: replaced whole after each change of
// the stored list is committed, read for every request.
class LiveAllowList {
 public:
  std::vector<platform::net::Cidr> ranges() const;
  void replace(std::vector<platform::net::Cidr> ranges);

 private:
  mutable std::mutex mutex_;  // guards ranges_
  std::vector<platform::net::Cidr> ranges_;
};

struct EgressPolicy {
  // Non-public addresses that pass whatever the live list says: a replay's are the ranges the
  // process was started with; a live session has none.
  std::vector<platform::net::Cidr> private_allow;
  // A live session's: its user's list, shared by every session of the user.
  std::shared_ptr<const LiveAllowList> live_allow;
  // Lower-case host names.
  std::vector<std::string> recorded_domains;
  bool allow_any_public_origin = false;
  EgressPhase phase = EgressPhase::Live;
  // How the browser's interceptor resolves names; the system resolver when empty.
  EgressResolver resolver;

  // The same policy with these recorded domains, each lower-cased.
  EgressPolicy with_recorded_domains(const std::vector<std::string>& domains) const;

  // Why a request may not go out, or none when it may. `resolve` gives the addresses of a name
  // (the system resolver when empty).
  std::optional<std::string> refusal(std::string_view method, std::string_view url,
                                     const EgressResolver& resolve = {}) const;
};

// The system resolver, bounded to a few seconds.
std::vector<platform::net::Address> resolve_host(const std::string& host);

}  // namespace zarvo_backend::services::browser
