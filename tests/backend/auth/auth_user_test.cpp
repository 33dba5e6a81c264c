// The caller of a request in its three modes, over a real listener and database: local
// single user, local ES256 tokens and OIDC tokens, the organisation override and the
// user row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/auth_user.hpp"
#include "auth/claims.hpp"
#include "auth_test_support.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/jwt.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using zarvo_auth_test::LogLines;
using zarvo_auth_test::now_s;
using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_auth_test::sign;
using zarvo_auth_test::TestKey;
using zarvo_backend::auth::OrgRole;
using zarvo_backend::error::AppError;
using zarvo_test::http_request;

// oidc_state configures this issuer and the OIDC tests put it in their iss claim, so both sides
// change together.
constexpr const char* kIssuer = "https://id.example/realms/acme";
using zarvo_backend::auth::kDefaultUserId;

// Nothing is escaped, and extra is pasted in before the closing brace, so it must start with its
// own comma. For example, sub "a", exp 5 and extra ,"aud":"web" give
// {"sub":"a","exp":5,"aud":"web"}.
std::string payload(const std::string& sub, long long exp, const std::string& extra = "") {
  return R"({"sub":")" + sub + R"(","exp":)" + std::to_string(exp) + extra + "}";
}

// The authenticated user that GET /api/me reports, or the status when it fails.
std::string me(const RunningBackend& backend, const std::optional<std::string>& authorization) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (authorization) headers.emplace_back("Authorization", *authorization);
  auto answer = http_request("GET", backend.url("/api/me"), headers);
  // Returning the status as text lets one expected column in the case tables hold either a user id
  // or "401".
  if (answer.status != 200) return std::to_string(answer.status);
  return std::string(boost::json::parse(answer.body).at("user_id").as_string());
}

// Holds the key pairs and builds a state for each mode. The keys are made once per suite, not per
// test. A derived fixture uses the same static pointers, which are filled again when its own suite
// starts.
class AuthModes : public zarvo_test::DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    ec_ = new TestKey(TestKey::ec());
    rsa_ = new TestKey(TestKey::rsa());
  }
  static void TearDownTestSuite() {
    delete ec_;
    delete rsa_;
    DatabaseSuite::TearDownTestSuite();
  }
  // Setting jwt_key is what selects local token mode; the plain result of state_on, with neither
  // key set, gives the single-user mode.
  static zarvo_backend::AppState local_jwt_state() {
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.jwt_key =
        std::make_shared<platform::jwt::PublicKey>(platform::jwt::PublicKey::from_pem(ec_->public_pem));
    return state;
  }
  // Without an audience the aud claim of a token is not checked; with one, the token has to name
  // it.
  static zarvo_backend::AppState oidc_state(const TestKey& key,
                                            std::optional<std::string> audience = std::nullopt) {
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.oidc_key = std::make_shared<zarvo_backend::auth::OidcKey>(zarvo_backend::auth::OidcKey{
        platform::jwt::PublicKey::from_pem(key.public_pem), kIssuer, std::move(audience)});
    return state;
  }
  static std::int64_t user_rows(const std::string& id) {
    // The parameter is sent as text and cast to uuid, so the comparison is between UUID values and
    // not between spellings.
    return pool()
        .exec("SELECT count(*) FROM users WHERE user_id = $1::text::uuid", {pg::text(id)})
        .one()
        .get<std::int64_t>(0);
  }
  static TestKey* ec_;
  static TestKey* rsa_;
};
TestKey* AuthModes::ec_;
TestKey* AuthModes::rsa_;

TEST_F(AuthModes, LocalJwtTokenCases) {
  RunningBackend backend(local_jwt_state());
  const std::string user = platform::Uuid::v4().str();
  // Read once for the whole table. Time spent before a request only makes tokens older, so the
  // case at 61 seconds cannot slip back into the tolerated range, and the one at 30 seconds has
  // room to spare.
  const long long now = now_s();
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::string expected;  // the user id, or the status
    bool warns;
  };
  const auto bearer = [](const std::string& token) { return "Bearer " + token; };
  // The expiry rows place the tolerated clock skew between 30 and 61 seconds. Refusals fall into
  // two groups: a token that fails validation logs a warning, while a missing header, a scheme
  // other than exactly "Bearer " or a validated token whose sub is not a UUID gives 401 without
  // one.
  const std::vector<Case> cases = {
      {"valid", bearer(sign(*ec_, "ES256", payload(user, now + 300))), user, false},
      {"aud authenticated",
       bearer(sign(*ec_, "ES256", payload(user, now + 300, R"(,"aud":"authenticated")"))), user, false},
      {"aud list holding authenticated",
       bearer(sign(*ec_, "ES256", payload(user, now + 300, R"(,"aud":["web","authenticated"])"))), user,
       false},
      {"expired 30 s ago", bearer(sign(*ec_, "ES256", payload(user, now - 30))), user, false},
      {"expired 61 s ago", bearer(sign(*ec_, "ES256", payload(user, now - 61))), "401", true},
      {"expired an hour ago", bearer(sign(*ec_, "ES256", payload(user, now - 3600))), "401", true},
      {"no exp", bearer(sign(*ec_, "ES256", R"({"sub":")" + user + "\"}")), "401", true},
      {"aud of another service", bearer(sign(*ec_, "ES256", payload(user, now + 300, R"(,"aud":"web")"))),
       "401", true},
      {"RS256", bearer(sign(*rsa_, "RS256", payload(user, now + 300))), "401", true},
      {"alg none", bearer(sign(*ec_, "none", payload(user, now + 300))), "401", true},
      {"HS256 keyed with the public key",
       bearer(
           sign(*ec_, "HS256", R"({"alg":"HS256","typ":"JWT"})", payload(user, now + 300), ec_->public_pem)),
       "401", true},
      {"sub not a UUID", bearer(sign(*ec_, "ES256", payload("alice", now + 300))), "401", false},
      {"no sub", bearer(sign(*ec_, "ES256", R"({"exp":)" + std::to_string(now + 300) + "}")), "401", true},
      {"no header", std::nullopt, "401", false},
      {"lower-case scheme", "bearer " + sign(*ec_, "ES256", payload(user, now + 300)), "401", false},
      {"no space", "Bearer" + sign(*ec_, "ES256", payload(user, now + 300)), "401", false},
      {"other scheme", std::string("Basic dXNlcjpwdw=="), "401", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so that the count below covers this request alone.
    LogLines logs;
    EXPECT_EQ(me(backend, c.authorization), c.expected);
    auto warned = logs.matching("JWT validation failed: ");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns && !warned.empty()) {
      EXPECT_THAT(warned[0], ::testing::HasSubstr("WARN"));
      // The searched text is also the tail of the OIDC message, so a match alone would not show
      // which mode refused the token.
      EXPECT_THAT(warned[0], ::testing::Not(::testing::HasSubstr("OIDC")));
    }
  }
  // Four of the cases were accepted for this user, yet the row was inserted just once.
  EXPECT_EQ(user_rows(user), 1);
  // A 401 answers with the JSON error body.
  auto refused = http_request("GET", backend.url("/api/me"));
  EXPECT_EQ(refused.status, 401);
  auto error = boost::json::parse(refused.body).at("error");
  EXPECT_EQ(error.at("code").as_string(), "UNAUTHORIZED");
  EXPECT_EQ(error.at("message").as_string(), "unauthorized");
}

// "Bearer " with nothing after it: the transport strips a trailing space from a header
// value, so this is checked on the extractor itself.
TEST_F(AuthModes, EmptyBearerTokenIsRefusedWithTheWarnLine) {
  auto state = local_jwt_state();
  platform::http::Request request;
  request.headers.add("authorization", "Bearer ");
  LogLines logs;
  // Written as try and catch instead of EXPECT_THROW because both the kind and the text of the
  // error are checked. FAIL records the failure and returns, so the handler does not hide it.
  try {
    zarvo_backend::auth::from_request_parts(request, state);
    FAIL() << "accepted an empty token";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Unauthorized);
    EXPECT_EQ(e.text(), "unauthorized");
  }
  EXPECT_EQ(logs.matching("JWT validation failed: InvalidToken").size(), 1u);
  // A header value with a byte outside tab and printable ASCII is refused silently.
  platform::http::Request odd;
  // The literal is split because a hex escape takes in every hex digit that follows: written as
  // one piece, \x01abc would be read as a single escape and not as byte 1 followed by abc.
  odd.headers.add("authorization", std::string("Bearer \x01") + "abc");
  EXPECT_THROW(zarvo_backend::auth::from_request_parts(odd, state), AppError);
  // The same collector is still listening, so the count of 1 is the line from the empty token, and
  // the second request added none.
  EXPECT_EQ(logs.matching("JWT validation failed").size(), 1u);
}

// Runs one table against three backends that differ in key type and configured audience. Every
// accepted token carries the configured issuer; a missing or different one is refused.
TEST_F(AuthModes, OidcTokenCases) {
  RunningBackend rsa_backend(oidc_state(*rsa_));
  RunningBackend ec_backend(oidc_state(*ec_));
  // The one backend with an audience. The others show that aud is ignored when none is configured.
  RunningBackend aud_backend(oidc_state(*rsa_, "zarvo-api"));
  const std::string user = platform::Uuid::v4().str();
  const long long now = now_s();
  // Starts with a comma because it is passed to payload() as extra. Cases that need more claims
  // append them to it.
  const std::string iss = std::string(R"(,"iss":")") + kIssuer + "\"";
  struct Case {
    std::string name;
    // Points at one of the backends above, which are declared first and so outlive the table.
    const RunningBackend* backend;
    std::string token;
    std::string expected;
    bool warns;
  };
  // A list in aud passes when it contains the configured audience, while a lone different value or
  // no aud at all fails. A realm_access that is an array where an object is expected makes the
  // whole token invalid, so it counts as a validation failure with a warning, unlike a sub that is
  // not a UUID.
  const std::vector<Case> cases = {
      {"RS256 valid", &rsa_backend, sign(*rsa_, "RS256", payload(user, now + 300, iss)), user, false},
      {"ES256 valid", &ec_backend, sign(*ec_, "ES256", payload(user, now + 300, iss)), user, false},
      {"expired 30 s ago", &rsa_backend, sign(*rsa_, "RS256", payload(user, now - 30, iss)), user, false},
      {"expired 61 s ago", &rsa_backend, sign(*rsa_, "RS256", payload(user, now - 61, iss)), "401", true},
      {"ES256 token for an RSA key", &rsa_backend, sign(*ec_, "ES256", payload(user, now + 300, iss)), "401",
       true},
      {"alg none", &rsa_backend, sign(*rsa_, "none", payload(user, now + 300, iss)), "401", true},
      {"HS256 keyed with the public key", &rsa_backend,
       sign(*rsa_, "HS256", R"({"alg":"HS256"})", payload(user, now + 300, iss), rsa_->public_pem), "401",
       true},
      {"issuer of another realm", &rsa_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, R"(,"iss":"https://id.example/realms/other")")), "401",
       true},
      {"no issuer", &rsa_backend, sign(*rsa_, "RS256", payload(user, now + 300)), "401", true},
      {"audience not checked without one configured", &rsa_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, iss + R"(,"aud":"anything")")), user, false},
      {"configured audience", &aud_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, iss + R"(,"aud":["account","zarvo-api"])")), user,
       false},
      {"wrong audience", &aud_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, iss + R"(,"aud":"account")")), "401", true},
      {"audience missing where one is configured", &aud_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, iss)), "401", true},
      {"sub not a UUID", &rsa_backend, sign(*rsa_, "RS256", payload("alice", now + 300, iss)), "401", false},
      {"realm_access of the wrong type", &rsa_backend,
       sign(*rsa_, "RS256", payload(user, now + 300, iss + R"(,"realm_access":["zarvo-admin"])")), "401",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    EXPECT_EQ(me(*c.backend, "Bearer " + c.token), c.expected);
    EXPECT_EQ(logs.matching("OIDC JWT validation failed: ").size(), c.warns ? 1u : 0u);
  }
}

TEST_F(AuthModes, LocalSingleUserIgnoresTheAuthorizationHeader) {
  RunningBackend backend(zarvo_auth_test::state_on(shared_pool()));
  // Unset for the test, since a value from the surrounding environment would replace the default
  // user that is expected below.
  ScopedEnv id("ZARVO_USER_ID", nullptr);
  EXPECT_EQ(me(backend, std::nullopt), kDefaultUserId);
  EXPECT_EQ(me(backend, std::string("Bearer not-a-token")), kDefaultUserId);
  EXPECT_EQ(me(backend, std::string("garbage")), kDefaultUserId);
}

// Each spelling of one UUID has to be reported in the lower-case hyphenated form and lead to the
// same row.
TEST_F(AuthModes, UserIdFromTheEnvironmentInAnyUuidFormCreatesOneRow) {
  RunningBackend backend(zarvo_auth_test::state_on(shared_pool()));
  const auto id = platform::Uuid::v4();
  const std::string hyphenated = id.str();
  std::string simple, upper;
  // Builds two spellings in one pass: simple drops the hyphens, and upper keeps them and raises
  // the letters. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (char ch : hyphenated) {
    if (ch != '-') simple += ch;
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ(user_rows(hyphenated), 0);
  for (const std::string& form :
       {hyphenated, upper, "{" + hyphenated + "}", simple, "urn:uuid:" + hyphenated}) {
    // The server runs in this process and so sees the variable. It was started before the variable
    // was set, which means the value has to be read later than start-up.
    ScopedEnv env("ZARVO_USER_ID", form.c_str());
    EXPECT_EQ(me(backend, std::nullopt), hyphenated) << form;
  }
  EXPECT_EQ(user_rows(hyphenated), 1);
  // Equal timestamps show that the four later requests did not move updated_at on the row the
  // first one created.
  auto row = pool()
                 .exec("SELECT display_name IS NULL, created_at = updated_at FROM users WHERE user_id = $1",
                       {pg::uuid(id)})
                 .one();
  EXPECT_TRUE(row.get<bool>(0));
  EXPECT_TRUE(row.get<bool>(1));
  // The first request also seeded the new user's model registry (trigger on users),
  // when that table exists in this schema.
}

TEST_F(AuthModes, UnusableUserIdAnswers500AndWritesNothing) {
  RunningBackend backend(zarvo_auth_test::state_on(shared_pool()));
  // The bad value cannot be looked up as a UUID, so the total number of rows is compared before
  // and after.
  auto before = pool().exec("SELECT count(*) FROM users").one().get<std::int64_t>(0);
  {
    ScopedEnv env("ZARVO_USER_ID", "not-a-uuid");
    LogLines logs;
    auto answer = http_request("GET", backend.url("/api/me"));
    EXPECT_EQ(answer.status, 500);
    auto error = boost::json::parse(answer.body).at("error");
    EXPECT_EQ(error.at("code").as_string(), "INTERNAL_ERROR");
    // The client gets a general message, and the cause is found in the log line checked next.
    EXPECT_EQ(error.at("message").as_string(), "An internal error occurred");
    EXPECT_EQ(logs.matching("Invalid user UUID: ").size(), 1u);
  }
  EXPECT_EQ(pool().exec("SELECT count(*) FROM users").one().get<std::int64_t>(0), before);
  {
    // Not valid UTF-8: the default user.
    ScopedEnv env("ZARVO_USER_ID", "\xff\xfe");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Such a value is treated as if the variable
    // were unset, whereas readable text that is not a UUID ends in a 500.
    EXPECT_EQ(me(backend, std::nullopt), kDefaultUserId);
  }
}

// from_request_parts itself, where the answer of a route does not show every field.
class OrgOverride : public AuthModes {
 protected:
  // Builds a request without a server. The resolved connection travels as a request extension, and
  // leaving it out makes the extractor fall back to the state and the environment.
  static platform::http::Request request_with(
      const std::optional<zarvo_backend::connection_registry::ResolvedConnection>& resolved,
      const std::optional<std::string>& authorization = std::nullopt) {
    platform::http::Request request;
    if (resolved) request.set_extension(*resolved);
    if (authorization) request.headers.add("authorization", *authorization);
    return request;
  }
};

// Covers the override that comes from the environment alone: authenticated_user_id stays the local
// user while user_id and org_role follow the two variables.
TEST_F(OrgOverride, EnvironmentNamesTheOrganisationUserAndRole) {
  auto state = zarvo_auth_test::state_on(shared_pool());
  const auto org_user = platform::Uuid::v4();
  // Kept in a named variable because the table stores c_str() pointers into it.
  const auto org_text = org_user.str();
  const auto local = *platform::Uuid::parse(kDefaultUserId);
  struct Case {
    const char* org_user;
    const char* role;
    platform::Uuid user_id;
    std::optional<OrgRole> org_role;
  };
  // The role counts only together with a usable organisation user; with that variable unset, empty
  // or not a UUID, the local user acts with no role. When the user is valid, an unset or unknown
  // role becomes Editor. " admin" is unknown because the space is not trimmed.
  const std::vector<Case> cases = {
      {org_text.c_str(), "Owner", org_user, OrgRole::Admin},
      {org_text.c_str(), "VIEWER", org_user, OrgRole::Viewer},
      {org_text.c_str(), nullptr, org_user, OrgRole::Editor},
      {org_text.c_str(), "superuser", org_user, OrgRole::Editor},
      {org_text.c_str(), " admin", org_user, OrgRole::Editor},
      {nullptr, "admin", local, std::nullopt},
      {"not-a-uuid", "admin", local, std::nullopt},
      {"", "admin", local, std::nullopt},
  };
  ScopedEnv id("ZARVO_USER_ID", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.org_user ? c.org_user : "(unset)") + " / " + (c.role ? c.role : "(unset)"));
    ScopedEnv u("ZARVO_ORG_USER_ID", c.org_user);
    ScopedEnv r("ZARVO_ORG_ROLE", c.role);
    auto request = request_with(std::nullopt);
    auto user = zarvo_backend::auth::from_request_parts(request, state);
    EXPECT_EQ(user.user_id, c.user_id);
    EXPECT_EQ(user.authenticated_user_id, local);
    EXPECT_EQ(user.org_role, c.org_role);
  }
  // The acting user's row was ensured, not only the authenticated one's.
  EXPECT_EQ(user_rows(org_text), 1);
}

TEST_F(OrgOverride, ConnectionOrganisationUserWinsOverTheEnvironment) {
  auto state = zarvo_auth_test::state_on(shared_pool());
  // A second database makes it visible which pool the user row was written through.
  zarvo_test::TestDatabase other_db;
  const auto conn_user = platform::Uuid::v4();
  ScopedEnv u("ZARVO_ORG_USER_ID", platform::Uuid::v4().str().c_str());
  // Differs from the Editor expected below, which shows that the environment's role is not mixed
  // in when the connection supplies the user.
  ScopedEnv r("ZARVO_ORG_ROLE", "viewer");
  zarvo_backend::connection_registry::ResolvedConnection resolved{"org", other_db.shared_pool(), conn_user,
                                                                  std::nullopt};
  auto request = request_with(resolved);
  auto user = zarvo_backend::auth::from_request_parts(request, state);
  EXPECT_EQ(user.user_id, conn_user);
  // The connection names a user but no role, so the role defaults to Editor.
  EXPECT_EQ(user.org_role, OrgRole::Editor);
  // The insert ran on the connection's pool.
  EXPECT_EQ(other_db.pool()
                .exec("SELECT count(*) FROM users WHERE user_id = $1", {pg::uuid(conn_user)})
                .one()
                .get<std::int64_t>(0),
            1);
  // The suite's own database must stay without this user, or the insert went through the wrong
  // pool.
  EXPECT_EQ(user_rows(conn_user.str()), 0);

  // A connection without an organisation user falls back to the environment.
  resolved.org_user_id.reset();
  // Set to Admin so that the Viewer result below proves the connection's role is dropped along
  // with its missing user. User and role are taken from the same source.
  resolved.org_role = OrgRole::Admin;
  auto plain = request_with(resolved);
  auto fallback = zarvo_backend::auth::from_request_parts(plain, state);
  // The random id was not kept in a variable, so it is read back while the scoped value is still
  // in place.
  EXPECT_EQ(fallback.user_id.str(), std::getenv("ZARVO_ORG_USER_ID"));
  EXPECT_EQ(fallback.org_role, OrgRole::Viewer);
}

// Checks how roles inside an OIDC token combine with the role of a connection. The token decides
// the role when it names a known one, and the connection still decides who the acting user is.
TEST_F(OrgOverride, OidcRealmRoles) {
  auto state = oidc_state(*rsa_);
  const auto person = platform::Uuid::v4();
  const auto conn_user = platform::Uuid::v4();
  const std::string iss = std::string(R"(,"iss":")") + kIssuer + "\"";
  // Signs a new token on each call, valid for 300 seconds from then. An empty realm_access leaves
  // just the issuer as an extra claim.
  auto token = [&](const std::string& realm_access) {
    return "Bearer " + sign(*rsa_, "RS256", payload(person.str(), now_s() + 300, iss + realm_access));
  };
  // Has both an organisation user and a role, so a case can show whether the token's role replaces
  // Editor or leaves it.
  zarvo_backend::connection_registry::ResolvedConnection org_conn{"org", shared_pool(), conn_user,
                                                                  OrgRole::Editor};
  struct Case {
    std::string name;
    std::string realm_access;
    bool via_connection;
    std::optional<OrgRole> expected;
  };
  // The order inside the token decides, not the rank of the role: with offline_access,
  // zarvo-viewer, zarvo-admin the first is skipped as unknown and the result is Viewer. Names are
  // compared with their letter case, unlike ZARVO_ORG_ROLE. An empty or null realm_access is
  // accepted and gives no role.
  const std::vector<Case> cases = {
      {"first match wins", R"(,"realm_access":{"roles":["offline_access","zarvo-viewer","zarvo-admin"]})",
       false, OrgRole::Viewer},
      {"admin", R"(,"realm_access":{"roles":["zarvo-admin"]})", false, OrgRole::Admin},
      {"editor before admin", R"(,"realm_access":{"roles":["zarvo-editor","zarvo-admin"]})", false,
       OrgRole::Editor},
      {"letter case differs", R"(,"realm_access":{"roles":["Zarvo-Admin"]})", false, std::nullopt},
      {"no roles list", R"(,"realm_access":{})", false, std::nullopt},
      {"realm_access null", R"(,"realm_access":null)", false, std::nullopt},
      {"no realm_access keeps the connection's role", "", true, OrgRole::Editor},
      {"realm role replaces the connection's role", R"(,"realm_access":{"roles":["zarvo-admin"]})", true,
       OrgRole::Admin},
  };
  // Without this, an organisation user from the environment could act in the cases that have no
  // connection.
  ScopedEnv u("ZARVO_ORG_USER_ID", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request =
        request_with(c.via_connection ? std::optional(org_conn) : std::nullopt, token(c.realm_access));
    auto user = zarvo_backend::auth::from_request_parts(request, state);
    EXPECT_EQ(user.authenticated_user_id, person);
    // The connection changes the acting user only; the person from the token remains the
    // authenticated one.
    EXPECT_EQ(user.user_id, c.via_connection ? conn_user : person);
    EXPECT_EQ(user.org_role, c.expected);
  }
}

TEST(AuthClaims, RecordsReadBothFormsAndRefuseDuplicates) {
  using zarvo_backend::auth::OidcClaims;
  // An unknown key such as extra is skipped, and a null email reads the same as an absent one.
  auto claims = platform::json::parse<OidcClaims>(
      R"({"sub":"s","email":null,"realm_access":{"roles":["a"]},"exp":5,"extra":{"x":1}})");
  EXPECT_EQ(claims.sub, "s");
  EXPECT_FALSE(claims.email);
  ASSERT_TRUE(claims.realm_access);
  EXPECT_EQ(claims.realm_access->roles, std::vector<std::string>{"a"});
  // A record may also be an array with its fields in order. One element fills sub, and the
  // optional fields after it stay empty.
  auto short_array = platform::json::parse<OidcClaims>(R"(["s"])");
  EXPECT_FALSE(short_array.realm_access);
  // A missing roles list reads as an empty one and not as an error, so a token with an empty
  // realm_access can still be accepted.
  auto no_roles = platform::json::parse<OidcClaims>(R"({"sub":"s","realm_access":{}})");
  EXPECT_TRUE(no_roles.realm_access->roles.empty());
  // A repeated key is an error, so neither of the two sub values wins silently.
  EXPECT_THROW(platform::json::parse<OidcClaims>(R"({"sub":"a","sub":"b"})"), platform::json::ReadError);
  // sub is required in both forms: the object lacks the key, and the empty array further down
  // lacks its first element.
  EXPECT_THROW(platform::json::parse<zarvo_backend::auth::Claims>(R"({"email":"a"})"),
               platform::json::ReadError);
  EXPECT_THROW(platform::json::parse<zarvo_backend::auth::Claims>(R"([])"), platform::json::ReadError);
}

TEST(AuthOrgRole, FromStrLowerCasesWithoutTrimming) {
  using zarvo_backend::auth::org_role_from_str;
  // Owner is a second name for Admin and not a role of its own.
  EXPECT_EQ(org_role_from_str("OWNER"), OrgRole::Admin);
  EXPECT_EQ(org_role_from_str("Admin"), OrgRole::Admin);
  EXPECT_EQ(org_role_from_str("eDiToR"), OrgRole::Editor);
  EXPECT_EQ(org_role_from_str("viewer"), OrgRole::Viewer);
  // A leading space makes the name unknown, and the result is empty. The Editor default seen in
  // the environment tests is therefore applied by the caller and not here.
  EXPECT_EQ(org_role_from_str(" viewer"), std::nullopt);
  EXPECT_EQ(org_role_from_str(""), std::nullopt);
  // The enumerators have to stay in order of rising rank for comparisons between roles to hold.
  EXPECT_TRUE(OrgRole::Viewer < OrgRole::Editor && OrgRole::Editor < OrgRole::Admin);
}

}  // namespace
