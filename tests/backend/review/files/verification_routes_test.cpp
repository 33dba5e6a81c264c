// The verification marks over HTTP on a real database: files marked, read, cleared and listed
// below a folder (a plain prefix, no wildcards), and rows of both kinds of types marked by their
// owner only, the mark going with its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;
using platform::Uuid;

// Sends real HTTP requests to a backend started anew for every test and checks both the JSON
// answers and the rows left in the mark tables. The requests run as the default user, while other
// users' data is set up by direct SQL or support helpers on the suite's pool. A mark's whole state
// is read from one value, "verified_at": a string when marked, null when not. Paths and ids are
// random, so exact counts hold whatever else the database contains.
const Uuid kUser = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

class VerificationRoutes : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  void TearDown() override { backend_.reset(); }
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
    return zarvo_test::http_request(method, backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  // The "verified_at" of an answer that must be 200.
  bj::value verified_at(const zarvo_test::HttpAnswer& a) {
    // A wrong status is recorded without stopping, so the parse still runs; a body that is no
    // JSON, or one without the key, then throws and ends the test.
    EXPECT_EQ(a.status, 200) << a.body;
    return bj::parse(a.body).at("verified_at");
  }
  static std::string path_body(const std::string& path) { return bj::serialize(bj::object{{"path", path}}); }
  static std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // Set up with the fixture object, hence before SetUp starts the backend, and undone after
  // TearDown has stopped it; the backend runs wholly under this setting.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(VerificationRoutes, FilesAreMarkedOnceReadClearedAndListedByPlainPrefix) {
  const std::string file = "/v/" + Uuid::v4().str() + "/a.md";
  const auto first = verified_at(call("POST", "/api/verifications/files", path_body(file)));
  ASSERT_TRUE(first.is_string());
  // The second mark sends the path as a one-element JSON array instead of an object, and the route
  // must accept both forms.
  const auto second = verified_at(call("POST", "/api/verifications/files", "[\"" + file + "\"]"));
  ASSERT_TRUE(second.is_string());
  // The times are compared as text, and equality is allowed because two quick calls may get the
  // same instant.
  EXPECT_GE(std::string(second.as_string()), std::string(first.as_string()));
  EXPECT_EQ(count("SELECT count(*) FROM file_verifications WHERE canonical_path = $1", {pg::text(file)}), 1);
  EXPECT_EQ(verified_at(call("GET", "/api/verifications/files?path=" + file)), second);
  // Clearing answers 200 with a null mark, and doing it again below gives the same answer, so a
  // repeated DELETE is no error.
  EXPECT_TRUE(verified_at(call("DELETE", "/api/verifications/files", path_body(file))).is_null());
  EXPECT_TRUE(verified_at(call("GET", "/api/verifications/files?path=" + file)).is_null());
  EXPECT_TRUE(verified_at(call("DELETE", "/api/verifications/files", path_body(file))).is_null());

  const std::string base = "/l" + Uuid::v4().str().substr(0, 8);
  // Each name tests one way a prefix match can go wrong: as a LIKE pattern "a_b" would also match
  // "axb", a bare text prefix would also take "a_bc", and "a%b" holds the other wildcard.
  for (const auto& p : {base + "/a_b", base + "/a_b/c", base + "/a_b/c/d", base + "/axb/x", base + "/a_bc/y",
                        base + "/a%b/z"})
    ASSERT_EQ(call("POST", "/api/verifications/files", path_body(p)).status, 200);
  auto listed = [&](const std::string& dir) {
    auto a = call("GET", "/api/verifications/files/under?dir=" + dir);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const auto json = bj::parse(a.body);
    for (const auto& v : json.at("paths").as_array()) out.emplace_back(v.as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The folder's own mark is left out: "/a_b" is marked too, yet the list holds just what lies
  // below it, at every depth.
  EXPECT_EQ(listed(base + "/a_b"), (std::vector<std::string>{base + "/a_b/c", base + "/a_b/c/d"}));
  EXPECT_EQ(listed(base + "/a_b//"), listed(base + "/a_b"));
  // "%25" decodes to "%", so the folder asked for is "a%"; as a pattern it would match the marked
  // paths, as plain text nothing lies below it.
  EXPECT_TRUE(listed(base + "/a%25").empty()) << "a percent sign is no wildcard";
  // Below the root, marks from elsewhere in the database may appear as well, so this asks for a
  // superset and not for equality.
  EXPECT_THAT(listed("/"), testing::IsSupersetOf({base + "/a_b", base + "/axb/x", base + "/a%b/z"}));

  EXPECT_EQ(call("GET", "/api/verifications/files").status, 400);
  EXPECT_NE(call("POST", "/api/verifications/files", "{}").status, 200);
}

TEST_F(VerificationRoutes, RowsOfBothKindsAreMarkedByTheirOwnerAndTheMarkGoesWithTheRow) {
  const auto shared_type = zarvo_entity_test::create_shared_type(
      pool(), kUser, R"([{"name":"title","field_type":"text","required":false}])", "S" + Uuid::v4().str());
  const auto shared_row =
      zarvo_entity_test::insert_shared_row(pool(), shared_type, kUser, R"({"title":"s"})");
  zarvo_backend::models::orchestration::CreateEntityTypeRequest request{
      "Native " + Uuid::v4().str(), std::nullopt,
      zarvo_entity_test::field_list(R"([{"name":"title","field_type":"text"}])")};
  const auto native = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
      pool(), kUser, request, std::nullopt);
  // A table name of its own is what tells the native type from the shared one; without it the loop
  // below would test the same kind twice.
  ASSERT_TRUE(native.table_name.has_value());
  const auto native_row = rows::create_entity_row(pool(), kUser, native.entity_type_id,
                                                  {bj::object{{"title", "n"}}, std::nullopt}, "user")
                              .row_id;

  for (const auto& row : {shared_row, native_row}) {
    const auto path = "/api/verifications/rows/" + row.str();
    const auto first = verified_at(call("POST", path));
    ASSERT_TRUE(first.is_string()) << row.str();
    const auto second = verified_at(call("POST", path));
    EXPECT_GE(std::string(second.as_string()), std::string(first.as_string()));
    EXPECT_EQ(verified_at(call("GET", path)), second);
    EXPECT_EQ(count("SELECT count(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row)}), 1);
    // The row is deleted through the service and no clearing request is sent, so the mark has to
    // disappear as part of the row's deletion.
    rows::delete_entity_row(pool(), row, kUser);
    EXPECT_EQ(count("SELECT count(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row)}), 0)
        << "the mark goes with its row";
  }

  // Another user's row, and a row that does not exist: 404, nothing written.
  const Uuid stranger = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  const auto their_type =
      zarvo_entity_test::create_shared_type(pool(), stranger, "[]", "X" + Uuid::v4().str());
  const auto their_row = zarvo_entity_test::insert_shared_row(pool(), their_type, stranger, "{}");
  // The second id is random and belongs to no row. Both cases must give the same status and
  // message, so the answer does not reveal that the stranger's row exists.
  for (const auto& row : {their_row, Uuid::v4()}) {
    auto refused = call("POST", "/api/verifications/rows/" + row.str());
    EXPECT_EQ(refused.status, 404) << refused.body;
    EXPECT_EQ(bj::parse(refused.body).at("error").at("message"), bj::value("not found"));
    EXPECT_EQ(count("SELECT count(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row)}), 0);
  }
  // The owner's mark is neither shown to nor cleared by another user.
  pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(their_row), pg::uuid(stranger)});
  // Unlike POST, reading and clearing a foreign row answer 200 with null; the count below shows
  // that the DELETE left the owner's mark in place.
  EXPECT_TRUE(verified_at(call("GET", "/api/verifications/rows/" + their_row.str())).is_null());
  EXPECT_TRUE(verified_at(call("DELETE", "/api/verifications/rows/" + their_row.str())).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(their_row)}),
            1);
  EXPECT_EQ(call("GET", "/api/verifications/rows/not-a-uuid").status, 400);
}

}  // namespace
