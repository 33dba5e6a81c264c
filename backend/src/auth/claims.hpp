#pragma once
// The claim records read from the payload of a bearer token, and the verification keys
// the two token modes use.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/org_role.hpp"
#include "platform/json.hpp"
#include "platform/jwt.hpp"

namespace zarvo_backend::auth {

// Local JWT mode.
struct Claims {
  std::string sub;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (sub))
ZARVO_JSON_RECORD(Claims)

struct RealmAccess {
  std::vector<std::string> roles;  // absent: empty
};
BOOST_DESCRIBE_STRUCT(RealmAccess, (), (roles))
ZARVO_JSON_RECORD(RealmAccess)

// OIDC mode.
struct OidcClaims {
  std::string sub;
  std::optional<std::string> email;  // read, not used
  std::optional<RealmAccess> realm_access;
};
BOOST_DESCRIBE_STRUCT(OidcClaims, (), (sub, email, realm_access))
ZARVO_JSON_RECORD(OidcClaims)

// The role that the realm roles give: the first of "zarvo-editor", "zarvo-viewer" and
// "zarvo-admin" in the token's order (exact letter case), else none.
std::optional<OrgRole> oidc_org_role(const OidcClaims& claims);

// The OIDC provider's signing key with what its tokens must carry: the provider's issuer
// ("iss", always checked) and, when the deployment names one, the audience ("aud",
// then required).
struct OidcKey {
  platform::jwt::PublicKey key;
  std::string issuer;
  std::optional<std::string> audience;
};

}  // namespace zarvo_backend::auth
