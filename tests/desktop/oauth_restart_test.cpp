// The built program with its Reddit integration pointed at a local fake: a pending OAuth state
// lives only in the process, so a callback that arrives after a restart is refused and stores
// nothing, while one that arrives before it connects.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/desktop_process.hpp"
#include "support/fake_oauth_provider.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

class OAuthRestart : public ::testing::Test {
 protected:
  void start() {
    desktop_.reset();
    desktop_ = std::make_unique<zarvo_test::DesktopProcess>(env_);
    ASSERT_TRUE(desktop_->wait_for_health(3min)) << desktop_->output();
  }
  zarvo_test::HttpAnswer get(const std::string& path) {
    return zarvo_test::http_request("GET", desktop_->url(path));
  }
  // The callback URL of the consent that /auth starts, through the fake's redirect.
  std::string consent() {
    auto auth = get("/api/integrations/reddit/auth");
    EXPECT_EQ(auth.status, 307) << auth.body;
    auto back = zarvo_test::http_request("GET", auth.header("location").value_or(""));
    EXPECT_EQ(back.status, 302) << back.body;
    return back.header("location").value_or("");
  }
  bool has_reddit_entry() {
    auto list = bj::parse(get("/api/integrations/credentials").body).as_array();
    for (const auto& entry : list)
      if (entry.at("service_name") == "reddit") return true;
    return false;
  }

  zarvo_test::TempDir dir_{zarvo_test::TempDir::InMemory{}};
  zarvo_test::FakeOAuthProvider fake_;
  zarvo_test::EnvChanges env_ = zarvo_test::headless_env(
      dir_.path, {{"ZARVO_REDDIT_URL", fake_.url()}, {"ZARVO_REDDIT_OAUTH_URL", fake_.url()}});
  std::unique_ptr<zarvo_test::DesktopProcess> desktop_;
};

TEST_F(OAuthRestart, ACallbackAfterARestartIsRefusedAndStoresNothing) {
  start();
  auto saved = zarvo_test::http_request(
      "POST", desktop_->url("/api/integrations/reddit/config"), {{"Content-Type", "application/json"}},
      bj::serialize(bj::object{{"client_id", "client id&1"},
                               {"client_secret", "client-secret-1"},
                               {"redirect_uri", desktop_->url("/api/integrations/reddit/callback")}}));
  ASSERT_EQ(saved.status, 200) << saved.body;

  // Before the restart a state connects.
  auto connected = zarvo_test::http_request("GET", consent());
  ASSERT_EQ(connected.status, 200) << connected.body;
  ASSERT_TRUE(has_reddit_entry());
  ASSERT_EQ(get("/api/integrations/reddit/disconnect").status, 405);
  ASSERT_EQ(zarvo_test::http_request("POST", desktop_->url("/api/integrations/reddit/disconnect")).status,
            200);

  auto pending = consent();
  desktop_->kill9();
  start();
  const auto tokens_before = fake_.requests_to("/api/v1/access_token").size();
  auto late = zarvo_test::http_request("GET", pending);
  EXPECT_EQ(late.status, 400) << late.body;
  EXPECT_EQ(bj::parse(late.body).at("error").at("message"), "Invalid OAuth state");
  EXPECT_EQ(fake_.requests_to("/api/v1/access_token").size(), tokens_before);
  EXPECT_FALSE(has_reddit_entry());
  EXPECT_EQ(get("/api/integrations/reddit/config").body, R"({"configured":true})");
}

}  // namespace
