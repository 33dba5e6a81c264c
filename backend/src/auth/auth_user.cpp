/*
 * Works out who is calling and makes sure that the acting user has a row in users. The key held in
 * the state picks one of three modes, and each yields an Authenticated value. The organisation
 * override then works from the user id alone, and a role from the token is laid over its result.
 * The row is ensured last, because only then is the acting user known. Token failures are answered
 * alike, with the reason left to the log where verification failed.
 */
#include "auth/auth_user.hpp"

#include <cassert>
#include <cstdlib>

#include "app_state.hpp"
#include "auth/claims.hpp"
#include "auth/known_users.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "middleware.hpp"
#include "platform/http.hpp"
#include "platform/jwt.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::auth {

namespace {

constexpr std::string_view kLogTarget = "zarvo_backend::auth";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kLocalAudience = "authenticated";
// With 60 seconds, a token that expired 30 seconds ago can still pass, while one that expired 90
// seconds ago cannot.
constexpr std::chrono::seconds kExpiryLeeway{60};

error::AppError unauthorized() {
  return error::AppError::unauthorized("unauthorized");
}

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  // The returned view points into the environment's own storage, so it must not be kept across a
  // change of the variable.
  const char* value = std::getenv(name);
  if (!value || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

platform::Uuid local_user() {
  std::string_view text = env_text("ZARVO_USER_ID").value_or(kDefaultUserId);
  // Only an unset variable or one with invalid UTF-8 falls back to the default user; a malformed
  // id throws instead of quietly acting as that user.
  auto id = platform::Uuid::parse(text);
  if (!id) throw error::AppError::internal("Invalid user UUID: invalid UUID text: " + std::string(text));
  return *id;
}

// The token of the first "authorization" header, which must read "Bearer <token>".
std::string_view bearer_token(const platform::http::Request& request) {
  auto value = middleware::usable_header(request, "authorization");
  // The match is exact in letter case: "Bearer abc" yields "abc", while "bearer abc" is refused.
  if (!value || !value->starts_with(kBearerPrefix)) throw unauthorized();
  return value->substr(kBearerPrefix.size());
}

platform::Uuid subject(const std::string& sub) {
  auto id = platform::Uuid::parse(sub);
  // A provider whose subjects are not UUIDs cannot be used: its tokens verify, yet end here as
  // unauthorized.
  if (!id) throw unauthorized();
  return *id;
}

// Verifies before parsing, so T is read only from a payload that passed. The three caught failures
// fall through to the one throw at the end; other exceptions pass to the caller.
template <class T>
T verified_claims(std::string_view token, const platform::jwt::PublicKey& key,
                  const platform::jwt::Validation& validation, std::string_view failure) {
  try {
    return platform::json::parse<T>(platform::jwt::verify(token, key, validation));
  } catch (const platform::jwt::VerifyError& e) {
    platform::log::warn(kLogTarget, "{}{}", failure, e.what());
  } catch (const platform::json::ReadError& e) {
    platform::log::warn(kLogTarget, "{}JSON error: {}", failure, e.what());
  } catch (const platform::json::ParseError& e) {
    platform::log::warn(kLogTarget, "{}JSON error: {}", failure, e.what());
  }
  throw unauthorized();
}

struct Authenticated {
  platform::Uuid user;
  // Set only in OIDC mode; empty means that the role from the override stands.
  std::optional<OrgRole> token_role;
};

Authenticated oidc_user(const platform::http::Request& request, const OidcKey& key) {
  std::string_view token = bearer_token(request);
  platform::jwt::Validation validation;
  validation.algorithms = {platform::jwt::Algorithm::RS256, platform::jwt::Algorithm::ES256};
  validation.required_claims = {"exp", "iss"};
  validation.leeway = kExpiryLeeway;
  validation.issuer = key.issuer;
  // Without a configured audience, neither the claim nor a list of accepted values is asked for.
  if (key.audience) {
    validation.required_claims.push_back("aud");
    validation.audiences = std::vector<std::string>{*key.audience};
  }
  auto claims = verified_claims<OidcClaims>(token, key.key, validation, "OIDC JWT validation failed: ");
  return {subject(claims.sub), oidc_org_role(claims)};
}

Authenticated local_jwt_user(const platform::http::Request& request, const platform::jwt::PublicKey& key) {
  std::string_view token = bearer_token(request);
  platform::jwt::Validation validation;
  validation.algorithms = {platform::jwt::Algorithm::ES256};
  validation.required_claims = {"exp"};
  validation.leeway = kExpiryLeeway;
  validation.audiences = std::vector<std::string>{std::string(kLocalAudience)};
  auto claims = verified_claims<Claims>(token, key, validation, "JWT validation failed: ");
  return {subject(claims.sub), std::nullopt};
}

}  // namespace

AuthUser apply_org_override(const platform::Uuid& authenticated, const platform::http::Request& request) {
  const auto* resolved = request.extension<connection_registry::ResolvedConnection>();
  // A connection without an organisation user falls through to the environment variables.
  if (resolved && resolved->org_user_id)
    return {*resolved->org_user_id, authenticated, resolved->org_role.value_or(OrgRole::Editor)};
  std::optional<platform::Uuid> org_user;
  // An id that does not parse counts as no override, unlike a malformed ZARVO_USER_ID, which
  // throws.
  if (auto v = env_text("ZARVO_ORG_USER_ID")) org_user = platform::Uuid::parse(*v);
  // Unknown role text leaves Editor in place, and the role is dropped when there is no
  // organisation user.
  OrgRole role = OrgRole::Editor;
  if (auto v = env_text("ZARVO_ORG_ROLE"))
    if (auto parsed = org_role_from_str(*v)) role = *parsed;
  if (org_user) return {*org_user, authenticated, role};
  return {authenticated, authenticated, std::nullopt};
}

AuthUser from_request_parts(const platform::http::Request& request, const AppState& state) {
  Authenticated who;
  // With both keys set only OIDC is tried: a token that fails there is not retried with the local
  // key.
  if (state.oidc_key) {
    who = oidc_user(request, *state.oidc_key);
  } else if (state.jwt_key) {
    who = local_jwt_user(request, *state.jwt_key);
  } else {
    who = {local_user(), std::nullopt};
  }
  AuthUser user = apply_org_override(who.user, request);
  // Must follow the override, which sets a role of its own. A connection role of Viewer with
  // "zarvo-admin" in the token ends as Admin.
  if (who.token_role) user.org_role = who.token_role;

  const auto* resolved = request.extension<connection_registry::ResolvedConnection>();
  auto pool = resolved ? resolved->pool : state.pool;
  assert(pool && "the start-up always gives the state and every connection a pool");
  // A read ensures the row once per process and user; a write, whose statements need the
  // row, every time (one more statement beside its own), so a row removed by hand is
  // created again by the next write. A write that still fails for want of it makes reads
  // ensure it again too (known_users::forget_all).
  const bool reads_only = request.method == platform::http::Method::Get ||
                          request.method == platform::http::Method::Head ||
                          request.method == platform::http::Method::Options;
  // The lookup uses the acting user, not the authenticated one, since that is the row ensured
  // below.
  if (reads_only && known_users::known(pool->url(), user.user_id)) return user;
  try {
    // Two requests may both get here for a new user; the conflict clause lets the second succeed
    // without a change.
    pool->exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT (user_id) DO NOTHING",
               {platform::pg::uuid(user.user_id)});
  } catch (const platform::pg::Error& e) {
    throw error::AppError::internal(std::string("Failed to ensure user exists: ") + e.what());
  }
  // Comes after the insert: remembering a user whose insert failed would let later reads skip the
  // row.
  known_users::remember(pool->url(), user.user_id);
  return user;
}

}  // namespace zarvo_backend::auth
