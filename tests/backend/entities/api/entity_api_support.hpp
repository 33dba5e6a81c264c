#pragma once
// The backend router served on 127.0.0.1 over the suite's database, with each test acting as a
// fresh user of its own (the organisation user of the environment), and the JSON calls of the
// entity routes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_entity_api_test {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::HttpAnswer;

class EntityApiSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    caller_ = new_user();
    acting_ = std::make_unique<ScopedEnv>("ZARVO_ORG_USER_ID", caller_.str().c_str());
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  void TearDown() override {
    backend_.reset();
    acting_.reset();
  }

  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // The request with a JSON body when one is given.
  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt) const {
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }

  static bj::value json(const HttpAnswer& answer) { return platform::json::parse_value(answer.body); }
  static std::string message(const HttpAnswer& answer) {
    return std::string(json(answer).at("error").at("message").as_string());
  }

  // A type created through the API; its id.
  Uuid create_type(const std::string& name, const std::string& fields) const {
    auto answer = call("POST", "/api/orchestration/entity-types",
                       R"({"name":")" + name + R"(","field_definitions":)" + fields + "}");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return *Uuid::parse(json(answer).at("entity_type_id").as_string());
  }

  // A type whose rows live in the shared table (no native table).
  static Uuid create_shared_type(const Uuid& user, const std::string& fields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields);
  }

  // A row of a type without a native table.
  static Uuid shared_row(const Uuid& type, const Uuid& user, const std::string& data) {
    return zarvo_entity_test::insert_shared_row(pool(), type, user, data);
  }

  static std::optional<std::string> table_of(const Uuid& type) {
    return pool()
        .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::optional<std::string>>(0);
  }

  static bool relation_exists(const std::string& name) {
    return pool().exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(name)}).one().get<bool>(0);
  }

  Uuid caller_;
  std::unique_ptr<ScopedEnv> acting_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

// A type's one optional text field, "name".
inline constexpr const char* kNameField = R"([{"name":"name","field_type":"text","required":false}])";

}  // namespace zarvo_entity_api_test
