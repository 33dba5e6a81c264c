// Organisation administration over a real listener and database: the admin role, the
// membership that picks the caller's organisation, and the six endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/auth_user.hpp"
#include "auth/claims.hpp"
#include "auth_test_support.hpp"
#include "connection_registry.hpp"
#include "platform/jwt.hpp"
#include "routes/account/admin.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

using zarvo_backend::auth::kDefaultUserId;

// One request as data, so the refusal tests can send the same six calls under different callers.
// An absent body means that none is sent, which differs from an empty one.
struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

// Throws if the body is not JSON or has no "error" member, so plain-text refusals must be handled
// before calling it. The value is returned by copy: a text taken from it lasts only for the same
// expression unless it is copied.
boost::json::value error_of(const zarvo_test::HttpAnswer& answer) {
  return boost::json::parse(answer.body).at("error");
}

// Runs as the local default user; the environment gives the organisation user and role.
class OrgAdmin : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // Tests depend on which organisations exist: one expects 404 when there are none, and another
    // expects the newest to be picked. Rows left by an earlier test would change both results.
    pool().exec("DELETE FROM organizations");
    backend_ = std::make_unique<RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt, Headers headers = {}) {
    // The JSON content type is filled in only when the caller passes no headers. A call with its
    // own headers must name the type itself, which the 415 check makes use of.
    if (body && headers.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_request(method, backend_->url(path), headers, body);
  }

  // An organisation created `age_s` seconds ago.
  static platform::Uuid add_org(const std::string& slug, int age_s) {
    // Both times are set back by `age_s`, so tests can put organisations in order without waiting:
    // an age of 50 is newer than 100. It also leaves room for a later update to be strictly newer
    // than the first stamp.
    return pool()
        .exec(
            "INSERT INTO organizations (slug, name, deployment, created_at, updated_at) "
            "VALUES ($1, $2, 'cloud', now() - make_interval(secs => $3), now() - make_interval(secs => $3)) "
            "RETURNING org_id",
            {pg::text(slug), pg::text(slug + " name"), pg::float8(age_s)})
        .one()
        .get<platform::Uuid>(0);
  }
  // Without a user the row gets a NULL user_id, which is the state of an invitation that no
  // account has taken up.
  static platform::Uuid add_member(const platform::Uuid& org, const std::string& email,
                                   const std::string& role,
                                   std::optional<platform::Uuid> user = std::nullopt) {
    return pool()
        .exec("INSERT INTO org_members (org_id, email, role, user_id) VALUES ($1, $2, $3, $4) RETURNING id",
              {pg::uuid(org), pg::text(email), pg::text(role), pg::uuid(user)})
        .one()
        .get<platform::Uuid>(0);
  }
  static platform::Uuid local_user() { return *platform::Uuid::parse(kDefaultUserId); }

  // The ids are random and match no member, and each body has the right shape, so the calls get as
  // far as the access checks. The role "owner" in the POST is not one an invitation accepts. When
  // that call answers 403 or 404 and not 400, the role value has not been looked at yet.
  std::vector<Call> all_six() const {
    const std::string id = platform::Uuid::v4().str();
    return {{"GET", "/api/admin/org", std::nullopt},
            {"PATCH", "/api/admin/org", R"({"name":"x"})"},
            {"GET", "/api/admin/org/members", std::nullopt},
            {"POST", "/api/admin/org/members", R"({"email":"a@b.c","role":"owner"})"},
            {"PATCH", "/api/admin/org/members/" + id, R"({"role":"viewer"})"},
            {"DELETE", "/api/admin/org/members/" + id, std::nullopt}};
  }

  std::unique_ptr<RunningBackend> backend_;
};

// Acting as an organisation user with the role; the local default user authenticated.
struct AsRole {
  ScopedEnv user{"ZARVO_USER_ID", nullptr};
  ScopedEnv org_user;
  ScopedEnv role;
  // A null role clears the organisation user as well, giving a plain local person with no
  // organisation. The fixed id is repeated in the test about non-members, and the two must stay
  // equal for that test to mean anything.
  explicit AsRole(const char* r)
      : org_user("ZARVO_ORG_USER_ID", r ? "0b0b0b0b-0000-4000-8000-000000000001" : nullptr),
        role("ZARVO_ORG_ROLE", r) {}
};

TEST_F(OrgAdmin, CallersWithoutTheAdminRoleAreRefusedBeforeAnyRead) {
  auto org = add_org("acme", 10);
  // The caller is an admin in the members table, yet is still refused below. The role that counts
  // for access comes from the environment, not from this row.
  add_member(org, "me@acme.test", "admin", local_user());
  // The cast gives the list a single element type; a bare nullptr next to string literals would
  // not compile here.
  for (const char* role : {static_cast<const char*>(nullptr), "editor", "viewer"}) {
    AsRole as(role);
    for (const auto& c : all_six()) {
      SCOPED_TRACE(std::string(role ? role : "(none)") + " " + c.method + " " + c.path);
      auto answer = call(c.method, c.path, c.body);
      EXPECT_EQ(answer.status, 403);
      if (role && std::string(role) == "viewer" && c.method != "GET") {
        // The organisation write guard refuses a viewer's writes before the route runs.
        EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
        // The guard's body is plain text, so error_of would throw on it. A viewer's GET requests
        // do go on to the JSON checks.
        continue;
      }
      EXPECT_EQ(error_of(answer).at("code").as_string(), "FORBIDDEN");
      EXPECT_EQ(error_of(answer).at("message").as_string(), "This action requires organization admin role");
    }
  }
  // A body that does not fit is refused as such, before the role test.
  AsRole as("editor");
  // The same editor gets 403 for fitting requests above. Here a missing email gives 422, a path id
  // that is no UUID gives 400 and a wrong content type gives 415, each ahead of the role test.
  EXPECT_EQ(call("POST", "/api/admin/org/members", R"({"role":"viewer"})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/admin/org/members/not-a-uuid", R"({"role":"viewer"})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/admin/org", "{}", {{"Content-Type", "text/plain"}}).status, 415);
}

TEST_F(OrgAdmin, AdminWithoutAnyOrganisationGets404Everywhere) {
  // "Owner" with a capital passes the admin test: the answer is 404 for the missing organisation,
  // not 403. Role names from the environment are thus matched without regard to case, and owner
  // counts as admin.
  AsRole as("Owner");
  for (const auto& c : all_six()) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(error_of(answer).at("code").as_string(), "NOT_FOUND");
    EXPECT_EQ(error_of(answer).at("message").as_string(), "not found");
  }
}

TEST_F(OrgAdmin, AdminWhoIsNoMemberIsRefused) {
  AsRole as("admin");
  // With an organisation present the refusal changes from 404 to 403, so "none exists" and "not
  // yours" are told apart.
  auto org = add_org("acme", 10);
  add_member(org, "someone@acme.test", "admin", platform::Uuid::v4());
  add_member(org, "invited@acme.test", "admin");  // not linked to an account
  for (const auto& c : all_six()) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(error_of(answer).at("message").as_string(), "You are not a member of this organization");
  }
  // Membership is that of the person who authenticated, not of the acting organisation user.
  add_member(org, "org-user@acme.test", "admin",
             *platform::Uuid::parse("0b0b0b0b-0000-4000-8000-000000000001"));
  // The acting user now has a membership, but the lookup goes by the authenticated default user,
  // who still has none.
  EXPECT_EQ(call("GET", "/api/admin/org").status, 403);
  // Exactly the three rows added by this test remain, so the refused POST did not insert anything.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM org_members").one().get<std::int64_t>(0), 3);
}

TEST_F(OrgAdmin, MembershipPicksTheNewestOfTheCallersOrganisations) {
  AsRole as("admin");
  auto older = add_org("older", 100);
  auto newer = add_org("newer", 50);
  // The newest organisation of all, but the caller does not belong to it. If the query took the
  // newest without looking at membership, this one would be returned.
  add_org("newest-foreign", 1);
  add_member(older, "me@older.test", "admin", local_user());
  auto got = call("GET", "/api/admin/org");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(boost::json::parse(got.body).at("org").at("slug").as_string(), "older");
  // The caller now belongs to organisations aged 100 s and 50 s, so the answer must move from
  // "older" to "newer".
  add_member(newer, "me@newer.test", "admin", local_user());
  got = call("GET", "/api/admin/org");
  auto org = boost::json::parse(got.body).at("org").as_object();
  EXPECT_EQ(org.at("slug").as_string(), "newer");
  EXPECT_EQ(org.at("org_id").as_string(), newer.str());
  std::vector<std::string> keys;
  for (const auto& kv : org) keys.emplace_back(kv.key());
  // Boost.JSON keeps members in the order they were parsed, so this list pins the order of the
  // fields and shows that no further ones are sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"org_id", "slug", "name", "deployment", "database_name",
                                            "database_host", "keycloak_realm", "created_at", "updated_at"}));
  EXPECT_TRUE(org.at("keycloak_realm").is_null());
  EXPECT_TRUE(org.at("created_at").as_string().ends_with("Z"));
}

TEST_F(OrgAdmin, TextWithANulByteIsRefusedWhole) {
  AsRole as("admin");
  auto org = add_org("acme", 100);
  add_member(org, "me@acme.test", "admin", local_user());
  // The JSON escape decodes to a NUL byte, which text cannot store: never cut to "abc".
  auto refused = call("PATCH", "/api/admin/org", R"({"name":"abc\u0000def"})");
  ASSERT_EQ(refused.status, 400) << refused.body;
  // Copied into a string of its own because the value from error_of is gone at the end of this
  // statement.
  const std::string message(error_of(refused).at("message").as_string());
  EXPECT_THAT(message, testing::HasSubstr("NUL"));
  // Both halves must be in the message. If the text were cut at the NUL byte, "def" would be lost.
  EXPECT_THAT(message, testing::HasSubstr("abc"));
  EXPECT_THAT(message, testing::HasSubstr("def"));
  EXPECT_EQ(error_of(refused).at("code").as_string(), "BAD_REQUEST");
  auto name = pool()
                  .exec("SELECT name FROM organizations WHERE org_id = $1", {pg::uuid(org)})
                  .one()
                  .get<std::string>(0);
  // Read straight from the table: the old name is intact, so the refused update stored no part of
  // the new one.
  EXPECT_EQ(name, "acme name");
}

TEST_F(OrgAdmin, UpdateOrgChangesOnlyNameAndRealm) {
  AsRole as("admin");
  auto org = add_org("acme", 100);
  add_member(org, "me@acme.test", "admin", local_user());
  // Reads the stored time from the table instead of the answer, so the comparisons below do not
  // depend on how times are written in JSON.
  auto stamp = [&] {
    return pool()
        .exec("SELECT updated_at FROM organizations WHERE org_id = $1", {pg::uuid(org)})
        .one()
        .get<pg::Timestamp>(0);
  };
  auto before = stamp();
  // A null name means "leave as it is". Slug and deployment are not part of the request, so they
  // are ignored without an error and must come back unchanged.
  auto kept = call("PATCH", "/api/admin/org", R"({"name":null,"slug":"hijack","deployment":"x"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto body = boost::json::parse(kept.body).at("org");
  EXPECT_EQ(body.at("name").as_string(), "acme name");
  EXPECT_EQ(body.at("slug").as_string(), "acme");
  EXPECT_EQ(body.at("deployment").as_string(), "cloud");
  // The stamp moves even though no field changed, and the empty object below does the same. An
  // accepted update always counts as a change.
  EXPECT_GT(stamp(), before);
  before = stamp();
  EXPECT_EQ(call("PATCH", "/api/admin/org", "{}").status, 200);
  EXPECT_GT(stamp(), before);

  // An empty realm is a value and is stored as "", unlike null or a missing member, which keep the
  // old one.
  auto renamed = call("PATCH", "/api/admin/org", R"({"name":"Acme Ltd","keycloak_realm":""})");
  body = boost::json::parse(renamed.body).at("org");
  EXPECT_EQ(body.at("name").as_string(), "Acme Ltd");
  EXPECT_EQ(body.at("keycloak_realm").as_string(), "");
  // The array form goes by position, name then realm. The null in first place keeps "Acme Ltd"
  // from the call before.
  auto array_form = call("PATCH", "/api/admin/org", R"([null,"acme-realm"])");
  body = boost::json::parse(array_form.body).at("org");
  EXPECT_EQ(body.at("name").as_string(), "Acme Ltd");
  EXPECT_EQ(body.at("keycloak_realm").as_string(), "acme-realm");
  // Valid JSON that does not fit, such as a repeated or wrongly typed member, gives 422. Text that
  // is not complete JSON, as in the last line here, gives 400.
  EXPECT_EQ(call("PATCH", "/api/admin/org", R"({"name":"a","name":"b"})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/admin/org", R"({"name":5})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/admin/org", R"({"name":)").status, 400);
}

TEST_F(OrgAdmin, InviteListChangeAndRemoveMembers) {
  AsRole as("admin");
  auto org = add_org("acme", 100);
  auto foreign = add_org("foreign", 10);
  auto me = add_member(org, "me@acme.test", "admin", local_user());
  // A member of an organisation the caller does not belong to. It must never appear in the list,
  // and the caller must not be able to change or remove it.
  auto theirs = add_member(foreign, "x@foreign.test", "viewer");

  // No role is given, so the default "editor" is used. The mixed-case address must come back as
  // typed, which the first two table rows build on.
  auto invited = call("POST", "/api/admin/org/members", R"({"email":"New@Acme.test"})");
  ASSERT_EQ(invited.status, 200) << invited.body;
  auto member = boost::json::parse(invited.body).at("member").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : member) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "org_id", "user_id", "email", "role", "invited_by",
                                            "invited_at", "accepted_at"}));
  EXPECT_EQ(member.at("email").as_string(), "New@Acme.test");
  EXPECT_EQ(member.at("role").as_string(), "editor");
  EXPECT_EQ(member.at("org_id").as_string(), org.str());
  // Recorded as sent by the person who authenticated, not by the acting organisation user.
  EXPECT_EQ(member.at("invited_by").as_string(), kDefaultUserId);
  EXPECT_TRUE(member.at("user_id").is_null());
  EXPECT_TRUE(member.at("accepted_at").is_null());
  // The id of this invitation is kept for the change and removal steps at the end, so those depend
  // on this call having succeeded.
  const std::string new_id(member.at("id").as_string());

  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // The rows run in order against the same organisation. The 409 needs the invitation made above,
  // while the lower-case spelling of that address is a new member, so addresses are compared by
  // case. An empty address is accepted. Roles must match exactly, without capitals or spaces. A
  // null role is refused with 422, although a missing one falls back to "editor".
  const std::vector<Case> cases = {
      {R"({"email":"New@Acme.test","role":"viewer"})", 409,
       "This email is already a member of the organization"},
      {R"({"email":"new@acme.test","role":"viewer"})", 200, ""},
      {R"({"email":"","role":"admin"})", 200, ""},
      {R"(["array@acme.test"])", 200, ""},
      {R"({"email":"o@acme.test","role":"owner"})", 400, "Role must be 'viewer', 'editor', or 'admin'"},
      {R"({"email":"o@acme.test","role":"Admin"})", 400, "Role must be 'viewer', 'editor', or 'admin'"},
      {R"({"email":"o@acme.test","role":" admin"})", 400, "Role must be 'viewer', 'editor', or 'admin'"},
      {R"({"email":"o@acme.test","role":null})", 422, ""},
      {R"({"role":"viewer"})", 422, ""},
      {R"(["a@acme.test","viewer","extra"])", 400, ""},  // values beyond the members: trailing characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call("POST", "/api/admin/org/members", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty message means that only the status is checked, either because the call succeeds or
    // because the wording is not pinned here.
    if (!c.message.empty()) {
      EXPECT_EQ(error_of(answer).at("message").as_string(), c.message);
    }
  }

  auto listed = call("GET", "/api/admin/org/members");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> emails;
  const auto members = boost::json::parse(listed.body);
  for (const auto& m : members.at("members").as_array()) emails.emplace_back(m.at("email").as_string());
  // Five rows in the order they were added: the caller, the first invitation and the three
  // accepted table rows. Refused invitations left nothing behind, and the other organisation's
  // member is absent.
  EXPECT_EQ(emails, (std::vector<std::string>{"me@acme.test", "New@Acme.test", "new@acme.test", "",
                                              "array@acme.test"}));

  auto changed = call("PATCH", "/api/admin/org/members/" + new_id, R"({"role":"viewer"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(boost::json::parse(changed.body).at("member").at("role").as_string(), "viewer");
  // Changing a role follows the same list as inviting, so "owner" is refused here too.
  EXPECT_EQ(call("PATCH", "/api/admin/org/members/" + new_id, R"({"role":"owner"})").status, 400);
  auto too_short = call("PATCH", "/api/admin/org/members/" + new_id, "[]");
  // An array that is too short gives 422, whereas one that is too long gives 400 in the table
  // above.
  EXPECT_EQ(too_short.status, 422);
  EXPECT_THAT(too_short.body,
              ::testing::HasSubstr("invalid length 0, expected struct UpdateMemberRequest with 1 element"));
  // Another organisation's member is out of reach.
  EXPECT_EQ(call("PATCH", "/api/admin/org/members/" + theirs.str(), R"({"role":"admin"})").status, 404);
  EXPECT_EQ(call("DELETE", "/api/admin/org/members/" + theirs.str()).status, 404);
  // Confirms in the table that neither refused call touched the row: it is still there and still a
  // viewer.
  EXPECT_EQ(
      pool().exec("SELECT role FROM org_members WHERE id = $1", {pg::uuid(theirs)}).one().get<std::string>(0),
      "viewer");

  auto removed = call("DELETE", "/api/admin/org/members/" + new_id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // Removal is not repeatable: the second call finds no row and gets 404, as does a role change on
  // the same id.
  EXPECT_EQ(call("DELETE", "/api/admin/org/members/" + new_id).status, 404);
  EXPECT_EQ(call("PATCH", "/api/admin/org/members/" + new_id, R"({"role":"admin"})").status, 404);
  EXPECT_EQ(call("DELETE", "/api/admin/org/members/nope").status, 400);
  (void)me;
}

// The admin role and the person's identity from OIDC tokens; no write guard applies to
// realm roles, so a viewer's write reaches the route and gets its JSON refusal.
TEST_F(OrgAdmin, RealmRolesOfOidcTokens) {
  auto key = zarvo_auth_test::TestKey::rsa();
  auto state = zarvo_auth_test::state_on(shared_pool());
  // The issuer given here must equal the "iss" that the bearer lambda writes, or each token would
  // be refused before its role is read.
  state.oidc_key = std::make_shared<zarvo_backend::auth::OidcKey>(zarvo_backend::auth::OidcKey{
      platform::jwt::PublicKey::from_pem(key.public_pem), "https://id.test", std::nullopt});
  RunningBackend oidc(std::move(state));
  const auto person = platform::Uuid::v4();
  auto org = add_org("acme", 100);
  add_member(org, "p@acme.test", "admin", person);
  // These tokens are checked by a running backend against the real clock, so the expiry is the
  // current time plus 300 s and not a fixed number. The role name goes in as the single entry of
  // realm_access.roles.
  auto bearer = [&](const std::string& role) {
    return "Bearer " +
           zarvo_auth_test::sign(key, "RS256",
                                 R"({"sub":")" + person.str() + R"(","iss":"https://id.test","exp":)" +
                                     std::to_string(zarvo_auth_test::now_s() + 300) +
                                     R"(,"realm_access":{"roles":[")" + role + R"("]}})");
  };
  // Cleared so that the person in the token is the only identity in play.
  ScopedEnv u("ZARVO_ORG_USER_ID", nullptr);
  auto admin = http_request("GET", oidc.url("/api/admin/org"), {{"Authorization", bearer("zarvo-admin")}});
  EXPECT_EQ(admin.status, 200) << admin.body;
  auto viewer =
      http_request("POST", oidc.url("/api/admin/org/members"),
                   {{"Authorization", bearer("zarvo-viewer")}, {"Content-Type", "application/json"}},
                   std::string(R"({"email":"v@acme.test"})"));
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(error_of(viewer).at("message").as_string(), "This action requires organization admin role");
  auto invited =
      http_request("POST", oidc.url("/api/admin/org/members"),
                   {{"Authorization", bearer("zarvo-admin")}, {"Content-Type", "application/json"}},
                   std::string(R"({"email":"v@acme.test"})"));
  ASSERT_EQ(invited.status, 200) << invited.body;
  // The inviter is the token's subject, not the local default user that the other tests see.
  EXPECT_EQ(boost::json::parse(invited.body).at("member").at("invited_by").as_string(), person.str());
  // With an OIDC key configured, a request without a token gets 401 and does not fall back to the
  // default user.
  EXPECT_EQ(http_request("GET", oidc.url("/api/admin/org")).status, 401);
}

TEST_F(OrgAdmin, MissingTablesAnswerDatabaseError) {
  // A separate database, so dropping tables here does not disturb the one the other tests share.
  zarvo_test::TestDatabase bare;
  bare.pool().exec("DROP TABLE org_members");
  bare.pool().exec("DROP TABLE organizations");
  RunningBackend on_bare(zarvo_auth_test::state_on(bare.shared_pool()));
  {
    // The inner block ends this role before the next one is set, so the two settings do not
    // overlap.
    AsRole as("admin");
    auto answer = http_request("GET", on_bare.url("/api/admin/org"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_of(answer).at("code").as_string(), "DATABASE_ERROR");
  }
  AsRole none(nullptr);
  // The same broken database gives 403 instead of 500 when the role is missing, so the role test
  // runs before any query on these tables.
  EXPECT_EQ(http_request("GET", on_bare.url("/api/admin/org")).status, 403);
}

TEST(OrgAdminRecords, RequestBodiesInBothForms) {
  using zarvo_backend::routes::admin::InviteMemberRequest;
  using zarvo_backend::routes::admin::UpdateMemberRequest;
  // A one-element array is enough, since the role in second place has a default.
  EXPECT_EQ(platform::json::parse<InviteMemberRequest>(R"(["a@b"])").role, "editor");
  try {
    platform::json::parse<InviteMemberRequest>("[]");
    FAIL();
  } catch (const platform::json::ReadError& e) {
    // The message names the full count of 2, although a single value would be accepted. An empty
    // array fails because the email has no default.
    EXPECT_EQ(e.message(), "invalid length 0, expected struct InviteMemberRequest with 2 elements");
  }
  // A repeated member is an error; neither the first nor the last value wins.
  EXPECT_THROW(platform::json::parse<UpdateMemberRequest>(R"({"role":"a","role":"b"})"),
               platform::json::ReadError);
}

}  // namespace
