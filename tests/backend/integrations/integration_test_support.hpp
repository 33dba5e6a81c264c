#pragma once
// A backend on 127.0.0.1 whose OAuth providers are the local fakes of FakeOAuthProvider,
// called as the local default user, with Google's application in the environment; and the
// browser's way through a connection: /auth, the provider's consent redirect, the callback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "backend/llm/settings/settings_api_support.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_oauth_provider.hpp"
#include "support/http_client.hpp"

namespace zarvo_integrations_test {

namespace bj = boost::json;

struct Provider {
  std::string name;          // "gmail"
  std::string display_name;  // "Gmail"
  bool brings_app;           // LinkedIn and Reddit store their app
};

inline const std::vector<Provider>& providers() {
  static const std::vector<Provider> all = {
      {"gmail", "Gmail", false}, {"linkedin", "LinkedIn", true}, {"reddit", "Reddit", true}};
  return all;
}

class IntegrationApi : public zarvo_settings_test::SettingsApi {
 protected:
  void SetUp() override {
    SettingsApi::SetUp();
    pool().exec("DELETE FROM integration_credentials");
    start_backend();
  }

  // (Re)starts the backend over a fresh pending-state table with `lifetime`.
  void start_backend(std::chrono::milliseconds lifetime = std::chrono::minutes(10)) {
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.integration_endpoints = endpoints();
    state.oauth_states = std::make_shared<zarvo_backend::services::oauth_states::OAuthStates>(lifetime);
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(state);
    setenv("GOOGLE_REDIRECT_URI", callback_url("gmail").c_str(), 1);
  }

  virtual zarvo_backend::services::integrations::ProviderEndpoints endpoints() { return fake_.endpoints(); }

  std::string callback_url(const std::string& provider) {
    return backend_->url("/api/integrations/" + provider + "/callback");
  }

  // Stores the provider's app (LinkedIn, Reddit) with the fake's client.
  void configure(const Provider& p) {
    if (!p.brings_app) return;
    auto answer = call("POST", "/api/integrations/" + p.name + "/config",
                       bj::serialize(bj::object{{"client_id", fake_options_.client_id},
                                                {"client_secret", fake_options_.client_secret},
                                                {"redirect_uri", callback_url(p.name)}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"saved":true})");
  }

  // The callback URL the provider's consent page sends the browser to.
  std::string consent_redirect(const std::string& provider) {
    auto auth = call("GET", "/api/integrations/" + provider + "/auth");
    EXPECT_EQ(auth.status, 307) << auth.body;
    auto consent = zarvo_test::http_request("GET", auth.header("location").value_or(""));
    EXPECT_EQ(consent.status, 302) << consent.body;
    return consent.header("location").value_or("");
  }

  // /auth, consent, /callback: the callback's answer.
  zarvo_test::HttpAnswer connect(const Provider& p) {
    configure(p);
    return zarvo_test::http_request("GET", consent_redirect(p.name));
  }

  static std::optional<zarvo_backend::services::credential_service::DecryptedCredential> stored(
      const std::string& service) {
    return zarvo_backend::services::credential_service::get_credential(pool(), default_user(), service);
  }

  zarvo_test::FakeOAuthOptions fake_options_;
  zarvo_test::FakeOAuthProvider fake_{fake_options_};
  zarvo_auth_test::ScopedEnv google_id_{"GOOGLE_CLIENT_ID", "client id&1"};
  zarvo_auth_test::ScopedEnv google_secret_{"GOOGLE_CLIENT_SECRET", "client-secret-1"};
  zarvo_auth_test::ScopedEnv google_redirect_{"GOOGLE_REDIRECT_URI", nullptr};
};

}  // namespace zarvo_integrations_test
