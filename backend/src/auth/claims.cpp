/*
 * Supplies the JSON side of the claim records and picks an organisation role from a token's realm
 * roles.
 */
#include "auth/claims.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::auth {

ZARVO_JSON_RECORD_IMPL(Claims)
ZARVO_JSON_RECORD_IMPL(RealmAccess, .defaults = {"roles"})
ZARVO_JSON_RECORD_IMPL(OidcClaims, .defaults = {"email", "realm_access"})

std::optional<OrgRole> oidc_org_role(const OidcClaims& claims) {
  if (!claims.realm_access) return std::nullopt;
  // Order decides, not rank: "zarvo-viewer" before "zarvo-admin" gives Viewer. Other names are
  // skipped.
  for (const auto& role : claims.realm_access->roles) {
    if (role == "zarvo-editor") return OrgRole::Editor;
    if (role == "zarvo-viewer") return OrgRole::Viewer;
    if (role == "zarvo-admin") return OrgRole::Admin;
  }
  return std::nullopt;
}

}  // namespace zarvo_backend::auth
