#include "auth/auth_user.hpp"

#include <cstdlib>

#include "app_state.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/http.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::auth {

namespace {

platform::Uuid local_user() {
  const char* value = std::getenv("ZARVO_USER_ID");
  std::string_view text = value ? value : kDefaultUserId;
  auto id = platform::Uuid::parse(text);
  if (!id) throw error::AppError::internal("Invalid user UUID: invalid UUID text: " + std::string(text));
  return *id;
}

}  // namespace

AuthUser apply_org_override(const platform::Uuid& authenticated, const platform::http::Request& request) {
  const auto* resolved = request.extension<connection_registry::ResolvedConnection>();
  if (resolved && resolved->org_user_id)
    return {*resolved->org_user_id, authenticated, resolved->org_role.value_or(OrgRole::Editor)};
  std::optional<platform::Uuid> org_user;
  if (const char* v = std::getenv("ZARVO_ORG_USER_ID")) org_user = platform::Uuid::parse(v);
  OrgRole role = OrgRole::Editor;
  if (const char* v = std::getenv("ZARVO_ORG_ROLE"))
    if (auto parsed = org_role_from_str(v)) role = *parsed;
  if (org_user) return {*org_user, authenticated, role};
  return {authenticated, authenticated, std::nullopt};
}

AuthUser from_request_parts(const platform::http::Request& request, const AppState& state) {
  AuthUser user = apply_org_override(local_user(), request);
  const auto* resolved = request.extension<connection_registry::ResolvedConnection>();
  auto pool = resolved ? resolved->pool : state.pool;
  try {
    pool->exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT (user_id) DO NOTHING",
               {platform::pg::uuid(user.user_id)});
  } catch (const platform::pg::Error& e) {
    throw error::AppError::internal(std::string("Failed to ensure user exists: ") + e.what());
  }
  return user;
}

}  // namespace zarvo_backend::auth
