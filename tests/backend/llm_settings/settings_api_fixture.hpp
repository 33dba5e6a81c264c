#pragma once
// The backend served on 127.0.0.1 over the suite's database, called as a fresh local user
// per test (a user without a row of agent defaults).

#include <memory>
#include <optional>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/uuid.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace zarvo_settings_test {

class SettingsApi : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    user_env_.emplace("ZARVO_USER_ID", user_.str().c_str());
  }
  void TearDown() override {
    backend_.reset();
    user_env_.reset();
  }

  zarvo_test::HttpAnswer get(const std::string& path) const {
    return zarvo_test::http_request("GET", backend_->url(path));
  }
  zarvo_test::HttpAnswer put(const std::string& path, const std::string& body) const {
    return zarvo_test::http_request("PUT", backend_->url(path), {{"Content-Type", "application/json"}}, body);
  }

  const platform::Uuid user_ = platform::Uuid::v4();
  zarvo_test::ScopedEnv org_user_{"ZARVO_ORG_USER_ID", nullptr};
  zarvo_test::ScopedEnv org_role_{"ZARVO_ORG_ROLE", nullptr};
  std::optional<zarvo_test::ScopedEnv> user_env_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_settings_test
