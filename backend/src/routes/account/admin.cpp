/*
 * Lets an organisation's administrators read and change their organisation and its members. Each
 * handler first extracts the caller and the request's pool, then reads path and body where it has
 * them, and then calls admin_org, which checks the role and finds the organisation. The
 * organisation id passed to org_service comes from the caller's own membership, not from the path
 * or body. Results leave as JSON records, failures as AppError exceptions.
 */
#include "routes/account/admin.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"

namespace zarvo_backend::routes::admin {

// An invitation may leave out "role" and then keeps the struct's initial "editor";
// UpdateMemberRequest names no such default.
ZARVO_JSON_RECORD_IMPL(OrgResponse)
ZARVO_JSON_RECORD_IMPL(MembersResponse)
ZARVO_JSON_RECORD_IMPL(MemberResponse)
ZARVO_JSON_RECORD_IMPL(UpdateOrgRequest)
ZARVO_JSON_RECORD_IMPL(InviteMemberRequest, .defaults = {"role"})
ZARVO_JSON_RECORD_IMPL(UpdateMemberRequest)

namespace http = platform::http;
namespace org_service = services::org_service;
using error::AppError;

namespace {

// The caller and the request's pool, in the order every endpoint extracts them.
struct Context {
  auth::AuthUser caller;
  std::shared_ptr<platform::pg::Pool> pool;
};

// The caller is worked out before the pool, so a request that fails authentication ends with that
// error whatever connection it names.
Context extract(const AppState& state, const http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  return {caller, std::move(pool)};
}

// Admin role first: nothing of the organisation is read for anyone else.
org_service::Organization admin_org(const Context& ctx) {
  if (ctx.caller.org_role != auth::OrgRole::Admin) throw AppError::forbidden(kAdminRequiredText);
  return resolve_org_from_context(*ctx.pool, ctx.caller);
}

// Exact and case-sensitive: "editor" passes, "Editor" and an empty text are a bad request.
void check_role_text(const std::string& role) {
  if (role != "viewer" && role != "editor" && role != "admin") throw AppError::bad_request(kBadRoleText);
}

}  // namespace

org_service::Organization resolve_org_from_context(platform::pg::Pool& pool, const auth::AuthUser& caller) {
  if (auto org = org_service::member_org(pool, caller.authenticated_user_id)) return *org;
  // Asked only once the caller turned out to have no organisation, to tell "none exists" (not
  // found) from "exists, but not yours" (forbidden).
  if (!org_service::any_org(pool)) throw AppError::not_found("not found");
  throw AppError::forbidden(kNotMemberText);
}

http::Response get_org(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  return json_ok(OrgResponse{admin_org(ctx)});
}

http::Response update_org(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  // The body is parsed before the role check, so an unreadable body is reported as such even to a
  // caller who is no administrator.
  auto body = json_body<UpdateOrgRequest>(request);
  auto org = admin_org(ctx);
  // Both fields are optional and are handed over as received, so the service can tell a field that
  // was left out from one that was given.
  auto updated = org_service::update_org(*ctx.pool, org.org_id, body.name, body.keycloak_realm);
  if (!updated) throw AppError::not_found("not found");
  return json_ok(OrgResponse{std::move(*updated)});
}

http::Response list_members(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  auto org = admin_org(ctx);
  return json_ok(MembersResponse{org_service::list_members(*ctx.pool, org.org_id)});
}

http::Response invite_member(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  auto body = json_body<InviteMemberRequest>(request);
  auto org = admin_org(ctx);
  // Placed after admin_org, so a caller who is no administrator gets forbidden even with a wrong
  // role text; an administrator sending "owner" gets a bad request.
  check_role_text(body.role);
  auto member = org_service::invite_member(*ctx.pool, org.org_id, body.email, body.role,
                                           ctx.caller.authenticated_user_id);
  return json_ok(MemberResponse{std::move(member)});
}

http::Response update_member(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  auto id = http::read_path<platform::Uuid>(request.captures);
  auto body = json_body<UpdateMemberRequest>(request);
  auto org = admin_org(ctx);
  check_role_text(body.role);
  // The member id comes from the path, so the caller's organisation id goes with it; an empty
  // result is answered as not found.
  auto member = org_service::update_member_role(*ctx.pool, id, org.org_id, body.role);
  if (!member) throw AppError::not_found("not found");
  return json_ok(MemberResponse{std::move(*member)});
}

http::Response remove_member(const AppState& state, http::Request& request) {
  auto ctx = extract(state, request);
  auto id = http::read_path<platform::Uuid>(request.captures);
  auto org = admin_org(ctx);
  // The service returns a count, and 0 means there was nothing to remove: not found instead of
  // 204.
  if (org_service::remove_member(*ctx.pool, id, org.org_id) == 0) throw AppError::not_found("not found");
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/admin/org", get_org);
  registry.add("PATCH", "/api/admin/org", update_org);
  registry.add("GET", "/api/admin/org/members", list_members);
  registry.add("POST", "/api/admin/org/members", invite_member);
  // The {id} segment is the capture that update_member and remove_member read as a Uuid.
  registry.add("PATCH", "/api/admin/org/members/{id}", update_member);
  registry.add("DELETE", "/api/admin/org/members/{id}", remove_member);
}

}  // namespace zarvo_backend::routes::admin
