// The OAuth connections of Gmail, LinkedIn and Reddit over a real listener, database and local
// fake providers: the whole way from /auth through the consent redirect to the callback's page,
// the vault entry it leaves, status and disconnect, and every state the callback refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/executor_wait.hpp"
#include "backend/integrations/integration_test_support.hpp"
#include "long_work.hpp"
#include "services/integrations/gmail_service.hpp"
#include "services/integrations/linkedin_service.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/integrations/reddit_service.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zarvo_integrations_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_test::Reply;
namespace common = zarvo_backend::services::oauth_common;

// Runs whole OAuth connections and refusals over HTTP and judges them by the route's answer, the
// vault row and the requests the fake provider recorded. A state comes out of /auth or /auth_url
// and goes back through the callback, whose success stores the connection that status, sending and
// disconnecting then work on. LinkedIn and Reddit need configure() before a state can be issued,
// while Gmail takes its client from the environment. The fake numbers codes and tokens across
// providers within a test, so expected values such as code-2 depend on the order of the
// connections.
class OAuthRoutes : public IntegrationApi {
 protected:
  // One send through the provider's service with the stored connection.
  bj::object send_through(const Provider& p) {
    // These are the same endpoints the backend was started with, so a send made directly through
    // the service lands in the same request record as the routes' own calls.
    auto e = fake_.endpoints();
    // Gmail and LinkedIn are matched by name and whatever remains goes to Reddit, so a provider
    // added to providers() needs its own branch here.
    if (p.name == "gmail")
      return zarvo_backend::services::gmail_service::send_email(
          pool(), e, default_user(), "bob@example.com", "Hi", "Hello", std::nullopt, std::nullopt, false);
    if (p.name == "linkedin")
      return zarvo_backend::services::linkedin_service::create_post(pool(), e, default_user(), "Hello",
                                                                    "anyone", std::nullopt, std::nullopt);
    return zarvo_backend::services::reddit_service::submit_post(pool(), e, default_user(), "r/rust", "Hi",
                                                                "Hello", std::nullopt);
  }

  // Calls the callback with a made-up code, which is enough because a refused state never gets as
  // far as the code exchange. The state goes into the URL unencoded, so pass only text without
  // reserved characters, such as a UUID.
  long callback_status(const std::string& provider, const std::string& state) {
    auto answer = zarvo_test::http_request("GET", callback_url(provider) + "?code=code-1&state=" + state);
    // Only a 400 has its message checked here; the status itself is left to the caller to judge.
    if (answer.status == 400) {
      EXPECT_EQ(error_message(answer), "Invalid OAuth state") << answer.body;
    }
    return answer.status;
  }

  // A state issued for `provider` through /auth_url.
  std::string issued_state(const std::string& provider) {
    // /auth_url hands the consent URL over as JSON instead of redirecting, so nobody visits the
    // consent page and the state stays pending for the caller.
    auto answer = call("GET", "/api/integrations/" + provider + "/auth_url");
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::string url(json_of(answer).at("url").as_string());
    // "&state=" is 7 characters and a UUID's text is 36, so the cut runs from at + 7 for 36
    // characters. The fixed length matters for Gmail and Reddit, whose URLs go on after the state,
    // for instance with "&duration=permanent".
    auto at = url.find("&state=");
    return url.substr(at + 7, 36);
  }
};

// One pass per provider in the order of providers(): Gmail takes the fake's first code and token,
// LinkedIn the second. The checks after the loop rely on that order.
TEST_F(OAuthRoutes, EachProviderConnectsSendsAndDisconnects) {
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    const std::string base = "/api/integrations/" + p.name;
    auto before = call("GET", base + "/status");
    ASSERT_EQ(before.status, 200) << before.body;
    // SetUp emptied the credential table, so this first answer shows the status route's form when
    // there is no row at all.
    EXPECT_EQ(before.body, R"({"connected":false})");

    auto page = connect(p);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.header("content-type").value_or(""), StartsWith("text/html"));
    EXPECT_THAT(page.body, HasSubstr("<title>" + p.display_name + " connected</title>"));
    EXPECT_THAT(page.body, HasSubstr("<h1>" + p.display_name + " connected</h1>"));

    // The vault entry: the token in the secret, the expiry in the metadata.
    auto entry = stored(p.name);
    // Must be fatal, since the entry is dereferenced from here on.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->credential_type, "oauth2");
    auto secret = bj::parse(entry->secret).as_object();
    EXPECT_THAT(std::string(secret.at("access_token").as_string()), StartsWith("access-"));
    EXPECT_THAT(std::string(secret.at("refresh_token").as_string()), StartsWith("refresh-"));
    EXPECT_EQ(secret.at("token_type"), "Bearer");
    // The expiry has one home, the metadata; a second copy in the secret could disagree with it
    // after a refresh.
    EXPECT_FALSE(secret.contains("expires_at"));
    std::string expires_at(entry->metadata.at("expires_at").as_string());
    // The time is stored with a numeric UTC offset, not with a trailing Z.
    EXPECT_THAT(expires_at, HasSubstr("+00:00"));
    auto at = common::parse_rfc3339(expires_at);
    ASSERT_TRUE(at);
    // The token should last 3600 s from its issue. The 30 s of tolerance cover the time since the
    // exchange: 3598 s left passes, 3569 s does not.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(*at - common::now_utc()).count(), 3600, 30);

    auto status = json_of(call("GET", base + "/status")).as_object();
    EXPECT_EQ(status.at("connected"), true);
    EXPECT_EQ(status.at("is_expired"), false);
    // Compared as text, because the route passes on the stored expiry unchanged.
    EXPECT_EQ(status.at("expires_at"), expires_at.c_str());
    // The account fields differ by provider. LinkedIn's member id is looked for in the vault
    // metadata, not in the status answer.
    if (p.name == "gmail") {
      EXPECT_EQ(status.at("email"), "alice@example.com");
      EXPECT_EQ(status.at("profile_name"), "Alice Example");
    } else if (p.name == "linkedin") {
      EXPECT_EQ(status.at("profile_name"), "Alice Example");
      EXPECT_EQ(entry->metadata.at("linkedin_user_id"), "member-7");
    } else {
      EXPECT_EQ(status.at("username"), "alice_r");
    }

    // The send has to come before the disconnect, because it reads its token from the vault entry
    // that the disconnect removes.
    auto sent = send_through(p);
    EXPECT_EQ(sent.at("success"), true) << bj::serialize(sent);

    auto gone = call("POST", base + "/disconnect");
    ASSERT_EQ(gone.status, 200) << gone.body;
    // The raw-string pieces join around the name, giving {"disconnected":"gmail"} for the first
    // provider.
    EXPECT_EQ(gone.body, R"({"disconnected":")" + p.name + R"("})");
    EXPECT_EQ(call("GET", base + "/status").body, R"({"connected":false})");
    EXPECT_FALSE(stored(p.name));
    // The app stays for the next connection.
    if (p.brings_app) {
      // The app's credentials outlive the connection, so disconnecting must not remove more than
      // the provider's own entry.
      EXPECT_EQ(call("GET", base + "/config").body, R"({"configured":true})");
    }
  }
  // What reached the providers: Reddit's client in basic authentication only, everyone's own
  // user agent on every Reddit request, the others' client in the form.
  auto reddit_tokens = fake_.requests_to("/api/v1/access_token");
  // One request means the code exchange alone: Reddit's token, with about an hour left, was used
  // for the post without a refresh.
  ASSERT_EQ(reddit_tokens.size(), 1u);
  auto form = zarvo_test::parse_form(reddit_tokens[0].body);
  // Two of the three fields are checked below, which leaves room for the code only. A client id or
  // secret repeated in the form would raise the count.
  EXPECT_EQ(form.size(), 3u);
  EXPECT_EQ(zarvo_test::form_value(form, "grant_type"), "authorization_code");
  EXPECT_EQ(zarvo_test::form_value(form, "redirect_uri"), callback_url("reddit"));
  for (const auto* path : {"/api/v1/access_token", "/api/v1/me", "/api/submit"})
    for (const auto& r : fake_.requests_to(path))
      EXPECT_EQ(r.header("user-agent"), "Zarvo/1.0 (Zarvo agent Reddit integration)") << path;
  // LinkedIn's token lapses within its day of margin, so the post refreshed it first.
  auto linkedin_tokens = fake_.requests_to("/oauth/v2/accessToken");
  // The first request is the code exchange, the second the refresh made by the send: 3600 s left
  // is far less than a day's 86400 s.
  ASSERT_EQ(linkedin_tokens.size(), 2u);
  // The expected text is exactly 48 characters long, so the comparison ends right after the token
  // and ignores the fields behind it. It is refresh-2 because Gmail's connection took the first
  // number.
  EXPECT_EQ(linkedin_tokens[1].body.substr(0, 48), "grant_type=refresh_token&refresh_token=refresh-2");
  // 42 characters reach just past the "&" after the code, which pins the code to code-2 and keeps
  // something like code-20 from matching.
  EXPECT_EQ(linkedin_tokens[0].body.substr(0, 42), "grant_type=authorization_code&code=code-2&");
  EXPECT_EQ(zarvo_test::form_value(zarvo_test::parse_form(linkedin_tokens[0].body), "client_secret"),
            "client-secret-1");
}

// LinkedIn and Reddit, at indexes 1 and 2 of providers(), must have their app stored first, or
// /auth_url would refuse them.
TEST_F(OAuthRoutes, ConsentUrlsEncodeEveryValueButTheState) {
  configure(providers()[1]);
  configure(providers()[2]);
  // The prefix stops right before the port, which the test leaves open; the rest of the redirect
  // URI is matched separately below.
  const std::string encoded_redirect_prefix = "http%3A%2F%2F127.0.0.1%3A";
  struct Case {
    std::string provider;
    std::string path;
    std::string scope;
    std::string tail;
  };
  // Gmail's scope is a single value: adjacent literals are joined, even where the split falls
  // inside an escape, as in "%" followed by "2Fuserinfo.". The last member of each case is what
  // follows the state.
  const std::vector<Case> cases = {
      {"gmail", "/o/oauth2/v2/auth",
       "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send%20https%3A%2F%2Fwww.googleapis.com%2Fauth%"
       "2Fuserinfo."
       "email%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile",
       "&access_type=offline&prompt=consent"},
      {"linkedin", "/oauth/v2/authorization", "openid%20profile%20w_member_social", ""},
      {"reddit", "/api/v1/authorize", "identity%20submit", "&duration=permanent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // This first state serves only for comparison with the one in the URL requested next.
    auto state = issued_state(c.provider);
    auto answer = call("GET", "/api/integrations/" + c.provider + "/auth_url");
    std::string url(json_of(answer).at("url").as_string());
    // The client id "client id&1" becomes client%20id%261. Left unencoded, its "&" would end the
    // value early and turn the "1" into a parameter of its own.
    const std::string head =
        fake_.url(c.path) +
        "?response_type=code&client_id=client%20id%261&redirect_uri=" + encoded_redirect_prefix;
    EXPECT_THAT(url, StartsWith(head));
    EXPECT_THAT(
        url, HasSubstr("%2Fapi%2Fintegrations%2F" + c.provider + "%2Fcallback&scope=" + c.scope + "&state="));
    auto at = url.find("&state=");
    auto issued = url.substr(at + 7, 36);
    EXPECT_TRUE(platform::Uuid::parse(issued));
    EXPECT_NE(issued, state);  // every consent request its own state
    // Everything behind the 36 characters of the state must equal the tail, so an empty tail, as
    // for LinkedIn, means that the state ends the URL.
    EXPECT_EQ(url.substr(at + 7 + 36), c.tail);
  }
}

TEST_F(OAuthRoutes, TheCallbackRefusesEveryStateThatIsNotPendingForIt) {
  configure(providers()[1]);
  configure(providers()[2]);
  // Used once already.
  auto used = consent_redirect("reddit");
  // The first use has to succeed, otherwise the 400 that follows would not prove that redeeming a
  // state uses it up.
  ASSERT_EQ(zarvo_test::http_request("GET", used).status, 200);
  auto again = zarvo_test::http_request("GET", used);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_message(again), "Invalid OAuth state");
  // Removes the connection just made, so that the final check can expect no entry for any
  // provider. The apps must survive this, because issued_state() still needs them.
  pool().exec("DELETE FROM integration_credentials WHERE service_name = 'reddit'");
  // Taken after the one successful exchange, so any rise by the end of the test means a refused
  // callback reached the token endpoint.
  const int tokens_before = fake_.tokens_issued();

  // Another integration's, never issued, not a UUID, an upper-case copy.
  EXPECT_EQ(callback_status("linkedin", issued_state("reddit")), 400);
  // A well-formed UUID that was never issued, which shows that the form alone is not enough.
  EXPECT_EQ(callback_status("gmail", platform::Uuid::v4().str()), 400);
  EXPECT_EQ(callback_status("reddit", "not-a-uuid"), 400);
  auto upper = issued_state("linkedin");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits and hyphens stay as they are.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(callback_status("linkedin", upper), 400);

  // Expired: a table whose states live 50 ms.
  start_backend(std::chrono::milliseconds(50));
  // The restarted backend has a new callback URL, so the app is stored again with a redirect URI
  // that matches it.
  configure(providers()[1]);
  auto late = issued_state("linkedin");
  // 120 ms is more than twice the 50 ms lifetime, so the state has surely lapsed however coarse
  // the timer is.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(callback_status("linkedin", late), 400);

  // A callback without code or state is the query reader's refusal.
  auto bare = zarvo_test::http_request("GET", callback_url("gmail") + "?state=x");
  // This refusal is plain text, not the JSON error body, hence the check on the raw body instead
  // of error_message().
  EXPECT_EQ(bare.status, 400);
  EXPECT_THAT(bare.body, StartsWith("Failed to deserialize query string"));

  EXPECT_EQ(fake_.tokens_issued(), tokens_before);  // no code was exchanged
  for (auto name : {"gmail", "linkedin", "reddit"}) EXPECT_FALSE(stored(name)) << name;
}

TEST_F(OAuthRoutes, TwoCallbacksWithOneStateGiveOneConnection) {
  configure(providers()[2]);
  // The token endpoint takes its time, so both callbacks are in flight together.
  fake_.script("/api/v1/access_token", Reply::json(200, R"({"access_token":"access-slow","expires_in":3600,)"
                                                        R"("refresh_token":"refresh-slow"})")
                                           .pause_head(std::chrono::milliseconds(300)));
  // Both requests use this one URL and therefore the same state; a consent for each would give two
  // valid states and two connections.
  auto target = consent_redirect("reddit");
  // std::launch::async gives each request its own thread. A deferred one would start only at
  // get(), after the other had finished.
  auto first = std::async(std::launch::async, [&] { return zarvo_test::http_request("GET", target); });
  auto second = std::async(std::launch::async, [&] { return zarvo_test::http_request("GET", target); });
  std::vector<long> statuses = {first.get().status, second.get().status};
  // Either callback may win the race, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 400}));
  // The loser was turned away before its exchange, so the state is redeemed before the provider is
  // called, not after it answers.
  EXPECT_EQ(fake_.requests_to("/api/v1/access_token").size(), 1u);
  ASSERT_TRUE(stored("reddit"));
}

TEST_F(OAuthRoutes, ASlowProviderDoesNotHoldAHandlerSlot) {
  configure(providers()[1]);
  // The executor is shared by the whole process: leftover work would occupy places, and the count
  // of sixteen below would not be reached.
  ASSERT_TRUE(zarvo_backend_test::wait_until_idle(zarvo_backend::long_work::general()))
      << "work of an earlier test still runs on the executor";
  // 20 callbacks whose code exchange the fake holds until the test lets go: more than the
  // server's handler slots. The status route still answers while they wait.
  std::promise<void> release;
  // Each scripted reply holds a copy of this shared future, so one set_value() lets all 20 go at
  // once.
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 20; ++i)
    fake_.script("/oauth/v2/accessToken",
                 Reply::json(500, "busy").before_each([released](std::size_t) { released.wait(); }));
  std::vector<std::string> targets;
  for (int i = 0; i < 20; ++i) targets.push_back(consent_redirect("linkedin"));
  // The consents are finished by now, so whatever the fake records beyond this count is a code
  // exchange. With 20 seen, the wait below is for 36.
  const auto seen = fake_.requests().size();
  std::vector<std::future<zarvo_test::HttpAnswer>> waiting;
  for (const auto& t : targets)
    waiting.push_back(std::async(std::launch::async, [t] { return zarvo_test::http_request("GET", t); }));
  // The exchanges run on the bounded executor of deferred work: its sixteen reach the provider
  // at once, the rest wait for a place holding no slot.
  const bool all_waiting = fake_.server().wait_for_requests(seen + 16, std::chrono::seconds(30));
  const auto& general = zarvo_backend::long_work::general();
  // Written down before the release, because afterwards the executor drains and the numbers would
  // no longer explain a failure.
  const std::string executor_then = "the executor ran " + std::to_string(general.running()) + " and queued " +
                                    std::to_string(general.queued()) + "; the provider had " +
                                    std::to_string(fake_.requests().size() - seen) + " exchanges";
  // Runs on its own thread so that a blocked route shows as a timeout after 20 s instead of
  // hanging the test.
  auto status =
      std::async(std::launch::async, [&] { return call("GET", "/api/integrations/linkedin/status"); });
  const bool answered = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The release must come before the fatal check. Returning early would destroy the waiting
  // futures first, and those of std::async block until their requests end, which needs this very
  // release.
  release.set_value();
  EXPECT_TRUE(all_waiting) << executor_then;
  ASSERT_TRUE(answered) << "the status route waited for the provider";
  EXPECT_EQ(status.get().status, 200);
  // All 20 get the failure of their exchange, including the four that were still queued when the
  // fake let go.
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 500);
  EXPECT_FALSE(stored("linkedin"));
}

TEST_F(OAuthRoutes, AppConfigIsRequiredWholeAndGmailNamesItsMissingVariable) {
  for (const std::string provider : {"linkedin", "reddit"}) {
    SCOPED_TRACE(provider);
    const std::string base = "/api/integrations/" + provider;
    EXPECT_EQ(call("GET", base + "/config").body, R"({"configured":false})");
    auto unconfigured = call("GET", base + "/auth");
    EXPECT_EQ(unconfigured.status, 400);
    EXPECT_THAT(error_message(unconfigured), HasSubstr("app credentials not configured"));
    // An empty value is readable JSON and fails the route's own check with 400, while the absent
    // member below already fails the reading of the body with 422.
    auto empty = call("POST", base + "/config", R"({"client_id":"a","client_secret":"b","redirect_uri":""})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(error_message(empty), "client_id, client_secret, and redirect_uri are all required");
    auto missing = call("POST", base + "/config", R"({"client_id":"a","client_secret":"b"})");
    EXPECT_EQ(missing.status, 422) << missing.body;
    // Neither refused request left a partly stored app behind.
    EXPECT_EQ(call("GET", base + "/config").body, R"({"configured":false})");
  }
  zarvo_test::LogCapture log;
  unsetenv("GOOGLE_CLIENT_SECRET");
  // The backend was not restarted after the variable was removed, so it has to read the
  // environment at the request, not once at start.
  auto answer = call("GET", "/api/integrations/gmail/auth");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(log.contains("GOOGLE_CLIENT_SECRET not configured"));
  // Both variables are unset now, and the log must still name the id, so a missing secret does not
  // hide it.
  unsetenv("GOOGLE_CLIENT_ID");
  call("GET", "/api/integrations/gmail/auth_url");
  EXPECT_TRUE(log.contains("GOOGLE_CLIENT_ID not configured"));
}

}  // namespace

namespace {

TEST_F(OAuthRoutes, AnUnreadableAccountLookupOrNoRefreshTokenStillConnects) {
  // Starts from a copy of the fixture's options, so the client id and secret still match what
  // configure() stores and only the refresh token is withheld.
  fake_.set_options([&] {
    auto o = fake_options_;
    o.issue_refresh_token = false;
    return o;
  }());
  const std::map<std::string, std::string> lookup = {
      {"gmail", "/oauth2/v2/userinfo"}, {"linkedin", "/v2/userinfo"}, {"reddit", "/api/v1/me"}};
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    // The account lookup fails twice over, by its status and by a body that is not JSON.
    fake_.script(lookup.at(p.name), Reply::text(500, "<html>down</html>", "text/html"));
    auto page = connect(p);
    ASSERT_EQ(page.status, 200) << page.body;
    auto entry = stored(p.name);
    ASSERT_TRUE(entry);
    // The member is kept with a null value; at() would throw if it were left out.
    EXPECT_TRUE(bj::parse(entry->secret).at("refresh_token").is_null());
    auto status = json_of(call("GET", "/api/integrations/" + p.name + "/status")).as_object();
    EXPECT_EQ(status.at("connected"), true);
    if (p.name == "gmail") {
      EXPECT_TRUE(entry->metadata.at("email").is_null());
      EXPECT_EQ(status.at("email"), "");
      EXPECT_EQ(status.at("profile_name"), "");
      EXPECT_EQ(entry->metadata.at("scope").as_array().size(), 3u);
    } else if (p.name == "linkedin") {
      EXPECT_EQ(entry->metadata.at("linkedin_user_id"), "unknown");
      EXPECT_EQ(status.at("profile_name"), "Unknown");
      EXPECT_EQ(bj::serialize(entry->metadata.at("scope")), R"(["openid","profile","w_member_social"])");
    } else {
      EXPECT_TRUE(entry->metadata.at("username").is_null());
      EXPECT_EQ(status.at("username"), "Unknown");
      // Reddit keeps its list under "scopes", where the other two use "scope".
      EXPECT_EQ(bj::serialize(entry->metadata.at("scopes")), R"(["identity","submit"])");
    }
  }
  // A token endpoint that refuses the code: the JSON error body, nothing stored.
  pool().exec("DELETE FROM integration_credentials WHERE service_name = 'reddit'");
  fake_.script("/api/v1/access_token", Reply::json(400, R"({"error":"invalid_grant"})"));
  auto refused = zarvo_test::http_request("GET", consent_redirect("reddit"));
  // The provider's 400 reaches the browser as a 500; in these tests a 400 from the callback means
  // that its own query or state was refused.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(error_code(refused), "INTERNAL_ERROR");
  EXPECT_FALSE(stored("reddit"));
}

}  // namespace
