#pragma once
// The caller of a request: the acting user (whose data it works on), the user who
// authenticated, and the organisation role.

#include <optional>

#include "auth/org_role.hpp"
#include "platform/uuid.hpp"

namespace platform::http {
struct Request;
}
namespace zarvo_backend {
struct AppState;
}

namespace zarvo_backend::auth {

inline constexpr const char* kDefaultUserId = "a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1";

struct AuthUser {
  platform::Uuid user_id;
  platform::Uuid authenticated_user_id;
  std::optional<OrgRole> org_role;
};

// Establishes the caller of a request and makes sure the acting user's row exists.
// With an OIDC key in the state: an RS256/ES256 bearer token of the provider (issuer and
// configured audience checked), whose realm roles may set the role; else with a local
// key: an ES256 bearer token for the audience "authenticated"; else the local user
// (ZARVO_USER_ID or the default user). Throws AppError: Unauthorized "unauthorized" for
// a missing or failing token, Internal for an unusable ZARVO_USER_ID or a failed insert.
AuthUser from_request_parts(const platform::http::Request& request, const AppState& state);

// The organisation override: the connection's organisation user, else
// ZARVO_ORG_USER_ID with ZARVO_ORG_ROLE (editor by default), else the caller.
AuthUser apply_org_override(const platform::Uuid& authenticated, const platform::http::Request& request);

}  // namespace zarvo_backend::auth
