#pragma once
// A backend on 127.0.0.1 over the suite's database, called as the local default user,
// with an encryption key in the environment.

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_settings_test {

using zarvo_backend::auth::kDefaultUserId;

inline std::string test_encryption_key() {
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0x40 + i);
  return platform::crypto::base64_encode(raw);
}

class SettingsApi : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  void TearDown() override { backend_.reset(); }

  // JSON bodies are sent with the JSON content type.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return zarvo_test::http_request(method, backend_->url(path), headers, body);
  }

  static boost::json::value json_of(const zarvo_test::HttpAnswer& answer) {
    return boost::json::parse(answer.body);
  }
  static std::string error_message(const zarvo_test::HttpAnswer& answer) {
    return std::string(json_of(answer).at("error").at("message").as_string());
  }
  static std::string error_code(const zarvo_test::HttpAnswer& answer) {
    return std::string(json_of(answer).at("error").at("code").as_string());
  }

  static platform::Uuid default_user() { return *platform::Uuid::parse(kDefaultUserId); }
  // A user row of its own (which the database seeds with the built-in models).
  static platform::Uuid new_user() {
    auto id = platform::Uuid::v4();
    pool().exec("INSERT INTO users (user_id, display_name) VALUES ($1, 'other')", {platform::pg::uuid(id)});
    return id;
  }

  zarvo_auth_test::ScopedEnv user_{"ZARVO_USER_ID", nullptr};
  zarvo_auth_test::ScopedEnv org_user_{"ZARVO_ORG_USER_ID", nullptr};
  zarvo_auth_test::ScopedEnv org_role_{"ZARVO_ORG_ROLE", nullptr};
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", test_encryption_key().c_str()};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_settings_test
