#pragma once
// The settings API called as a fresh local user per test: a user without a row of agent
// defaults, so that tests of one suite do not see each other's settings.

#include <optional>
#include <string>

#include "platform/uuid.hpp"
#include "settings_api_support.hpp"
#include "support/test_util.hpp"

namespace zarvo_settings_test {

class FreshUserApi : public SettingsApi {
 protected:
  void SetUp() override {
    SettingsApi::SetUp();
    acting_.emplace("ZARVO_USER_ID", person_.str().c_str());
  }
  void TearDown() override {
    SettingsApi::TearDown();
    acting_.reset();
  }

  zarvo_test::HttpAnswer get(const std::string& path) { return call("GET", path); }
  zarvo_test::HttpAnswer put(const std::string& path, const std::string& body) {
    return call("PUT", path, body);
  }

  const platform::Uuid person_ = platform::Uuid::v4();
  std::optional<zarvo_test::ScopedEnv> acting_;
};

}  // namespace zarvo_settings_test
