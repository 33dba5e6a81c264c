#pragma once
// Organisation administration: the caller's organisation and its member list, for
// organisation administrators who are members of it.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "routes/registry.hpp"
#include "services/account/org_service.hpp"

namespace zarvo_backend::auth {
struct AuthUser;
}

namespace zarvo_backend::routes::admin {

struct OrgResponse {
  services::org_service::Organization org;
};
BOOST_DESCRIBE_STRUCT(OrgResponse, (), (org))
ZARVO_JSON_RECORD(OrgResponse)

struct MembersResponse {
  std::vector<services::org_service::OrgMember> members;
};
BOOST_DESCRIBE_STRUCT(MembersResponse, (), (members))
ZARVO_JSON_RECORD(MembersResponse)

struct MemberResponse {
  services::org_service::OrgMember member;
};
BOOST_DESCRIBE_STRUCT(MemberResponse, (), (member))
ZARVO_JSON_RECORD(MemberResponse)

struct UpdateOrgRequest {
  std::optional<std::string> name;
  std::optional<std::string> keycloak_realm;
};
BOOST_DESCRIBE_STRUCT(UpdateOrgRequest, (), (name, keycloak_realm))
ZARVO_JSON_RECORD(UpdateOrgRequest)

struct InviteMemberRequest {
  std::string email;
  std::string role = "editor";
};
BOOST_DESCRIBE_STRUCT(InviteMemberRequest, (), (email, role))
ZARVO_JSON_RECORD(InviteMemberRequest)

struct UpdateMemberRequest {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(UpdateMemberRequest, (), (role))
ZARVO_JSON_RECORD(UpdateMemberRequest)

inline constexpr const char* kAdminRequiredText = "This action requires organization admin role";
inline constexpr const char* kNotMemberText = "You are not a member of this organization";
inline constexpr const char* kBadRoleText = "Role must be 'viewer', 'editor', or 'admin'";

// The caller's organisation: the newest one whose member list links the authenticated
// user's account. Throws AppError NotFound "not found" when there is no organisation at
// all, and Forbidden when the caller is a member of none.
services::org_service::Organization resolve_org_from_context(platform::pg::Pool& pool,
                                                             const auth::AuthUser& caller);

platform::http::Response get_org(const AppState& state, platform::http::Request& request);
platform::http::Response update_org(const AppState& state, platform::http::Request& request);
platform::http::Response list_members(const AppState& state, platform::http::Request& request);
platform::http::Response invite_member(const AppState& state, platform::http::Request& request);
platform::http::Response update_member(const AppState& state, platform::http::Request& request);
platform::http::Response remove_member(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::admin
