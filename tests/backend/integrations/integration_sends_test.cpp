// The sends of the three integrations against local fake providers and the real vault: the
// valid-token rule and its margins, the refresh grant, the one second try after a 401, the
// Gmail message byte for byte, the providers' refusals, and time-outs that leave the stored
// token as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/integrations/integration_test_support.hpp"
#include "error.hpp"
#include "services/integrations/gmail_service.hpp"
#include "services/integrations/linkedin_service.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/integrations/reddit_service.hpp"
#include "services/integrations/telegram_service.hpp"
#include "support/log_capture.hpp"
#include "support/test_errors.hpp"

namespace {

using namespace zarvo_integrations_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_backend::error::AppError;
using zarvo_test::Reply;
namespace common = zarvo_backend::services::oauth_common;
namespace credentials = zarvo_backend::services::credential_service;
namespace gmail = zarvo_backend::services::gmail_service;
namespace linkedin = zarvo_backend::services::linkedin_service;
namespace reddit = zarvo_backend::services::reddit_service;

// `fn` fails with an AppError of `kind` whose text holds `text`.
template <class Fn>
void expect_failure(Fn&& fn, AppError::Kind kind, const std::string& text) {
  // The kind must match exactly but the text only in part, so a test can give the fixed start of a
  // message and leave out a tail that comes from the parser or the transport.
  auto e = zarvo_test::error_of(std::forward<Fn>(fn));
  EXPECT_EQ(e.kind(), kind) << e.display();
  EXPECT_THAT(e.text(), HasSubstr(text));
}

constexpr const char* kGmailSend = "/gmail/v1/users/me/messages/send";

// Each test seeds a token named "access-stored" and the fake provider numbers the tokens it issues
// "access-1", "access-2" and so on. The token in a request or in the vault therefore tells how
// many refreshes came before it.
class IntegrationSends : public IntegrationApi {
 protected:
  // A stored connection whose token lapses `seconds` from now (none: no expires_at).
  void seed(const std::string& service, std::optional<long> seconds, bool with_refresh = true,
            bj::object metadata = {}) {
    // Given seconds overwrite an expires_at in the passed metadata. With nullopt the caller's own
    // value stays, which is how a test can store an expiry that is no date.
    if (seconds)
      metadata["expires_at"] = common::format_utc(common::now_utc() + std::chrono::seconds(*seconds));
    // The defaults fill in only what is absent. LinkedIn builds the post's author from this id and
    // Gmail its From line from the address. An explicit null counts as present, so a test can
    // store an e-mail that is null.
    if (service == "linkedin" && !metadata.contains("linkedin_user_id"))
      metadata["linkedin_user_id"] = "member-7";
    if (service == "gmail" && !metadata.contains("email")) metadata["email"] = "alice@example.com";
    // Storing again replaces the entry of the same service, so a test can seed repeatedly and
    // start each time from "access-stored".
    credentials::store_credential(
        pool(), default_user(), service, "oauth2",
        common::token_secret("access-stored",
                             with_refresh ? std::optional<std::string>("refresh-stored") : std::nullopt,
                             "Bearer"),
        bj::value(metadata));
    // The LinkedIn and Reddit refreshes read their app's id and secret from a second entry in the
    // vault, here filled with the values the fake is set up with. Gmail gets no such entry.
    if (service != "gmail") {
      bj::object app{{"client_id", fake_options_.client_id},
                     {"client_secret", fake_options_.client_secret},
                     {"redirect_uri", "http://127.0.0.1/cb"}};
      credentials::store_credential(pool(), default_user(), service + "_config", "oauth2", bj::serialize(app),
                                    std::nullopt);
    }
  }
  // The vault is read again on each call, so the result shows what was really saved. The entry
  // must exist, because the optional is dereferenced unchecked.
  bj::object secret_of(const std::string& service) { return bj::parse(stored(service)->secret).as_object(); }
  std::string access_of(const std::string& service) {
    return std::string(secret_of(service).at("access_token").as_string());
  }

  bj::object send_mail(const std::string& subject = "Hi", std::optional<std::string> cc = std::nullopt,
                       std::optional<std::string> bcc = std::nullopt, bool html = false,
                       const std::string& body = "Hello") {
    return gmail::send_email(pool(), endpoints_, default_user(), "bob@example.com", subject, body, cc, bcc,
                             html);
  }

  // This is the test's own copy, made from the base class's fake, so a test can shorten the
  // time-out for its own calls.
  zarvo_backend::services::integrations::ProviderEndpoints endpoints_ = fake_.endpoints();
};

// The cases bracket a margin of 300 seconds for Gmail and Reddit and of 86400 seconds for
// LinkedIn. They stay ten seconds away from each limit, so the time the test itself takes cannot
// tip a case over. A token without an expiry is used as it is.
TEST_F(IntegrationSends, TheTokenIsRefreshedFirstOnlyInsideTheMargin) {
  struct Case {
    std::string service;
    std::optional<long> seconds;
    bool refreshes;
  };
  // Past, just inside and just outside each margin; no expiry, and one that is not RFC 3339.
  const std::vector<Case> cases = {
      {"gmail", -10, true},       {"gmail", 290, true},           {"gmail", 310, false},
      {"reddit", 290, true},      {"reddit", 310, false},         {"linkedin", 86390, true},
      {"linkedin", 86410, false}, {"gmail", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + (c.seconds ? std::to_string(*c.seconds) : "none"));
    seed(c.service, c.seconds);
    // The count runs on through the whole loop, so each case checks the difference. A new token
    // bears the running total as its number, not a number for its service.
    const int before = fake_.tokens_issued();
    std::string token = c.service == "gmail" ? gmail::get_valid_token(pool(), endpoints_, default_user())
                        : c.service == "linkedin"
                            ? linkedin::get_valid_token(pool(), endpoints_, default_user())
                            : reddit::get_valid_token(pool(), endpoints_, default_user());
    EXPECT_EQ(fake_.tokens_issued() - before, c.refreshes ? 1 : 0);
    EXPECT_EQ(token, c.refreshes ? "access-" + std::to_string(fake_.tokens_issued()) : "access-stored");
    // The token handed back must also be the one in the vault; otherwise the next call would start
    // again from the old token.
    EXPECT_EQ(access_of(c.service), token);
    if (c.refreshes) {
      // The refresh keeps the stored refresh token (the answer has none) and moves the expiry.
      EXPECT_EQ(secret_of(c.service).at("refresh_token"), "refresh-stored");
      auto at = common::parse_rfc3339(std::string(stored(c.service)->metadata.at("expires_at").as_string()));
      ASSERT_TRUE(at);
      // A lower bound is enough here, as the clock moves on between the refresh and this check.
      EXPECT_GT(*at, common::now_utc() + std::chrono::seconds(3000));
    }
  }
  // An expiry that cannot be parsed is read in two ways: get_valid_token uses the stored token
  // without a refresh, while get_status reports the connection as expired.
  seed("gmail", std::nullopt, true, bj::object{{"expires_at", "tomorrow"}});
  EXPECT_EQ(gmail::get_valid_token(pool(), endpoints_, default_user()), "access-stored");
  auto status = gmail::get_status(pool(), default_user());
  EXPECT_EQ(status.at("is_expired"), true);
}

TEST_F(IntegrationSends, ASendNearExpiryRefreshesFirstAndA401RefreshesOnce) {
  // Sixty seconds lie inside the margin of 300, so "access-1" is fetched before the first sending.
  // The refresh moves the expiry far ahead, and the next send starts with that same token.
  seed("gmail", 60);
  auto first = send_mail();
  EXPECT_EQ(first.at("success"), true);
  EXPECT_EQ(first.at("message_id"), "msg-1");
  auto sends = fake_.requests_to(kGmailSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].header("authorization"), "Bearer access-1");

  // 401, then 200: one refresh, the second answer's short form.
  fake_.script(kGmailSend, Reply::json(401, R"({"error":"expired"})"));
  // The scripted 401 serves a single request, so the second try meets the fake's normal answer.
  // The result of a second try has the status and no message id, unlike that of a first one.
  auto second = send_mail();
  EXPECT_EQ(bj::serialize(second), R"({"status":200,"success":true})");
  sends = fake_.requests_to(kGmailSend);
  // One request comes from the first send and two from the second, the refused one and its repeat.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[1].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sends[2].header("authorization"), "Bearer access-2");
  EXPECT_EQ(fake_.tokens_issued(), 2);

  // 401 twice: no third sending.
  fake_.script(kGmailSend, Reply::json(401, "a"));
  // Scripted replies are used in order. The first 401 sets off the refresh, and the body of the
  // second is the one quoted in the error.
  fake_.script(kGmailSend, Reply::json(401, "still expired"));
  expect_failure([&] { send_mail(); }, AppError::Kind::Internal,
                 "Gmail send failed after refresh (401 Unauthorized): still expired");
  // Three earlier requests and two from this send make five; a third try would make it six.
  EXPECT_EQ(fake_.requests_to(kGmailSend).size(), 5u);

  // A 403 is not about an expired token, so it fails at once and the message does not speak of a
  // refresh.
  fake_.script(kGmailSend, Reply::json(403, "no"));
  expect_failure([&] { send_mail(); }, AppError::Kind::Internal, "Gmail send failed (403 Forbidden): no");
}

TEST_F(IntegrationSends, AMissingRefreshTokenFallsBackToTheStoredTokenWithAWarning) {
  // Thirty seconds are inside the margin, so a refresh is tried, and it fails for want of a
  // refresh token. The stored token has not lapsed yet, so the send goes on with it and the
  // failure is only logged.
  seed("reddit", 30, false);
  zarvo_test::LogCapture log;
  auto result =
      reddit::submit_post(pool(), endpoints_, default_user(), "  r/r/rust ", "Title", "body", std::nullopt);
  EXPECT_EQ(result.at("success"), true);
  // The spaces and both "r/" prefixes are stripped from the name given, in the result and in the
  // submitted form alike.
  EXPECT_EQ(result.at("subreddit"), "rust");
  EXPECT_TRUE(log.contains(
      "Reddit token refresh failed: Internal error: No refresh token stored, using existing token"));
  auto submits = fake_.requests_to("/api/submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].header("authorization"), "Bearer access-stored");
  // Without a link the post is of the kind "self" and carries its body as "text".
  EXPECT_EQ(submits[0].body, "api_type=json&sr=rust&kind=self&title=Title&text=body");
  EXPECT_EQ(access_of("reddit"), "access-stored");
}

TEST_F(IntegrationSends, TheGmailMessageArrivesByteForByte) {
  seed("gmail", 3600);
  // The subject goes out as plain UTF-8, and the line break inside the body must survive
  // unchanged.
  send_mail("Grüße – ☃", std::string("carol@example.com, dave@example.com"), std::string("eve@example.com"),
            true, "<p>Hi\r\nthere</p>");
  // An empty Cc still writes its header line with nothing after it, while a Bcc that is not given
  // writes no line at all.
  send_mail("Plain", std::string(""), std::nullopt, false, "x");
  auto messages = fake_.gmail_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: Grüße – ☃\r\n"
            "Cc: carol@example.com, dave@example.com\r\nBcc: eve@example.com\r\n"
            "Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n<p>Hi\r\nthere</p>");
  EXPECT_EQ(messages[1],
            "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: Plain\r\nCc: \r\n"
            "Content-Type: text/plain; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\nx");
  // The message travels as base64 in the URL alphabet without padding, so the three characters
  // that only the ordinary form uses must not occur.
  for (const auto& r : fake_.requests_to(kGmailSend)) {
    auto raw = std::string(bj::parse(r.body).at("raw").as_string());
    EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
  }

  // A line break in any header value is refused before anything is sent.
  const auto sent = fake_.requests().size();
  // A lone line feed, a lone carriage return and the pair are each refused, in the subject and in
  // the Cc. A break would end the header and let the rest of the value start a new one, as the
  // first case tries with a Bcc line.
  for (const auto& bad : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"Hi\nBcc: mallory@example.com", std::nullopt},
           {"Hi\r", std::nullopt},
           {"Hi", "a@example.com\r\nX: y"}}) {
    expect_failure([&] { send_mail(bad.first, bad.second); }, AppError::Kind::BadRequest,
                   "must not contain a line break");
  }
  // The count covers requests to all of the fake's endpoints, so not even a token request may go
  // out for a refused message.
  EXPECT_EQ(fake_.requests().size(), sent);

  // Without an e-mail address in the metadata the sender is "me".
  seed("gmail", 3600, true, bj::object{{"email", nullptr}});
  send_mail();
  EXPECT_THAT(fake_.gmail_messages().back(), StartsWith("From: me\r\n"));
}

TEST_F(IntegrationSends, LinkedInPostsCarryTheVersionAndReportTheRateLimit) {
  // 200000 seconds are well outside LinkedIn's margin of a day, so the tokens counted below can
  // come only from the answer to a 401.
  seed("linkedin", 200000);
  // The lower-case "connections" selects the restricted audience. A link without a title uses its
  // own address as the title.
  auto posted = linkedin::create_post(pool(), endpoints_, default_user(), "Hello", "connections",
                                      std::string("https://example.com/a"), std::nullopt);
  EXPECT_EQ(bj::serialize(posted), R"({"response":"","status":201,"success":true})");
  auto posts = fake_.requests_to("/rest/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("linkedin-version"), "202401");
  EXPECT_EQ(posts[0].body,
            R"({"author":"urn:li:person:member-7","commentary":"Hello","content":{"article":{"source":)"
            R"("https://example.com/a","title":"https://example.com/a"}},"distribution":{"feedDistribution":)"
            R"("MAIN_FEED"},"lifecycleState":"PUBLISHED","visibility":"CONNECTIONS"})");

  struct Case {
    Reply reply;
    std::string message;
  };
  // The list is not const because each reply is moved out of it into the fake.
  std::vector<Case> cases;
  cases.push_back(
      {Reply::json(429, "{}").header("Retry-After", "7"), "LinkedIn rate limit hit. Retry after 7 seconds."});
  cases.push_back({Reply::json(429, "{}"), "LinkedIn rate limit hit. Retry after unknown seconds."});
  // A Retry-After value with a control character in it is treated like a missing one, so the
  // character does not reach the message.
  cases.push_back({Reply::json(429, "{}").header("Retry-After", "7\x01"),
                   "LinkedIn rate limit hit. Retry after unknown seconds."});
  for (auto& c : cases) {
    fake_.script("/rest/posts", std::move(c.reply));
    expect_failure(
        [&] {
          linkedin::create_post(pool(), endpoints_, default_user(), "Hi", "Connections", std::nullopt,
                                std::nullopt);
        },
        AppError::Kind::BadRequest, c.message);
  }
  // Written with a capital, "Connections" is not recognised and the post goes out as PUBLIC. Only
  // the exact lower-case word restricts it.
  EXPECT_THAT(fake_.requests_to("/rest/posts").back().body, HasSubstr(R"("visibility":"PUBLIC")"));
  EXPECT_EQ(fake_.tokens_issued(), 0);  // a 429 is not retried

  // A 401 refreshes once; a 429 on the second sending is that sending's failure.
  fake_.script("/rest/posts", Reply::json(401, "{}"));
  // On a first sending a 429 is a BadRequest that names the waiting time. After a refresh it
  // becomes an Internal error with the status and the body, and the 9 seconds are not mentioned.
  fake_.script("/rest/posts", Reply::json(429, "slow down").header("Retry-After", "9"));
  expect_failure(
      [&] {
        linkedin::create_post(pool(), endpoints_, default_user(), "Hi", "anyone", std::nullopt, std::nullopt);
      },
      AppError::Kind::Internal, "LinkedIn post failed after refresh (429 Too Many Requests): slow down");
  EXPECT_EQ(fake_.tokens_issued(), 1);
  // The new token stays in the vault although the post failed, so the next call need not refresh
  // again.
  EXPECT_EQ(access_of("linkedin"), "access-1");
}

TEST_F(IntegrationSends, RedditReadsItsErrorsAndRefreshesOnceOn401) {
  seed("reddit", 3600);
  // Reddit reports a refusal inside a 200 answer, so the status alone does not mean success. Each
  // error is a list of code and message. An empty list gives "ERROR: " with no message, and a code
  // that is not a string, like 7, is replaced by "ERROR" while its message "x" is kept.
  fake_.script(
      "/api/submit",
      Reply::json(200, R"({"json":{"errors":[["SUBREDDIT_NOEXIST","that subreddit doesn't exist","sr"],)"
                       R"([],[7,"x"]],"data":{}}})"));
  expect_failure(
      [&] {
        reddit::submit_post(pool(), endpoints_, default_user(), "/nosuch", "T", std::nullopt, std::nullopt);
      },
      AppError::Kind::BadRequest,
      "Reddit rejected the post — SUBREDDIT_NOEXIST: that subreddit doesn't exist; ERROR: ; ERROR: x");

  fake_.script("/api/submit", Reply::json(401, "no"));
  // The refresh between the two replies succeeds, yet the second try is refused too. That ends the
  // call with the second body in the message, which for Reddit has no "after refresh".
  fake_.script("/api/submit", Reply::json(401, "still no"));
  expect_failure(
      [&] {
        // Both a text and a link are given. The link wins: the form checked below has the kind
        // "link" and a "url", and the text is left out.
        reddit::submit_post(pool(), endpoints_, default_user(), "rust", "T", "t",
                            std::string("https://x.example"));
      },
      AppError::Kind::Internal, "Reddit submit failed (401 Unauthorized): still no");
  // The rejected post made one request and the pair of 401 answers two more, so index 2 is the
  // repeat with the new token.
  auto submits = fake_.requests_to("/api/submit");
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(submits[2].header("authorization"), "Bearer access-1");
  EXPECT_EQ(submits[2].body, "api_type=json&sr=rust&kind=link&title=T&url=https%3A%2F%2Fx.example");
  auto refresh = zarvo_test::parse_form(fake_.requests_to("/api/v1/access_token").at(0).body);
  // The whole form is compared, so the refresh must send these two pairs and nothing else; the
  // app's id and secret are not in the body.
  EXPECT_EQ(refresh,
            (zarvo_test::FormPairs{{"grant_type", "refresh_token"}, {"refresh_token", "refresh-stored"}}));

  fake_.script("/api/submit", Reply::json(429, "{}").header("Retry-After", "30"));
  expect_failure(
      [&] {
        reddit::submit_post(pool(), endpoints_, default_user(), "rust", "T", std::nullopt, std::nullopt);
      },
      AppError::Kind::BadRequest, "Reddit rate limit hit. Retry after 30 seconds.");
  // An answer without errors and without "data" is still a success; the permalink is then null.
  fake_.script("/api/submit", Reply::json(200, R"({"json":{"errors":[]}})"));
  auto plain =
      reddit::submit_post(pool(), endpoints_, default_user(), "rust", "T", std::nullopt, std::nullopt);
  EXPECT_EQ(bj::serialize(plain), R"({"permalink":null,"subreddit":"rust","success":true})");
}

TEST_F(IntegrationSends, ASilentProviderEndsTheCallWithinItsTimeOutAndKeepsTheToken) {
  // The shorter limit has to be set before the calls, as they read it from endpoints_. It keeps
  // the three silent replies from holding up the test.
  endpoints_.call_timeout = std::chrono::milliseconds(400);
  seed("gmail", 3600);
  seed("linkedin", 3600);  // inside LinkedIn's day of margin: the send refreshes first
  // The token endpoint never answers: the refresh ends with a time-out, the stored token stays.
  fake_.script("/token", Reply::silence());
  // Called directly, a refresh that times out throws. The post further down refreshes by way of
  // get_valid_token, where the same failure is only logged.
  expect_failure([&] { gmail::refresh_token(pool(), endpoints_, default_user()); }, AppError::Kind::Internal,
                 "Gmail token refresh failed: ");
  EXPECT_EQ(access_of("gmail"), "access-stored");
  EXPECT_EQ(secret_of("gmail").at("refresh_token"), "refresh-stored");

  fake_.script("/oauth/v2/accessToken", Reply::silence());
  zarvo_test::LogCapture log;
  // The silent token endpoint uses up its time-out first. The post then goes out with the stored
  // token, which still has an hour to run, and succeeds.
  auto posted =
      linkedin::create_post(pool(), endpoints_, default_user(), "Hi", "anyone", std::nullopt, std::nullopt);
  EXPECT_EQ(posted.at("success"), true);
  EXPECT_TRUE(log.contains("LinkedIn token refresh failed: "));
  EXPECT_EQ(access_of("linkedin"), "access-stored");

  // The send endpoint never answers.
  fake_.script(kGmailSend, Reply::silence());
  // The steady clock is not moved by changes of the system time. Ten seconds is far more than the
  // 400 milliseconds set above, so a slow machine passes and only a call that ignores its limit
  // fails.
  auto started = std::chrono::steady_clock::now();
  expect_failure([&] { send_mail(); }, AppError::Kind::Internal, "Gmail send failed: ");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A time-out is no 401, so it starts no refresh and the token is left alone.
  EXPECT_EQ(access_of("gmail"), "access-stored");
}

TEST_F(IntegrationSends, StoredCredentialsThatCannotBeUsedFailClearly) {
  struct Case {
    std::string secret;
    std::string message;
  };
  // Text that is not JSON has its own message. A token that is no string and JSON that is no
  // object share the other one.
  const std::vector<Case> cases = {
      {"not json", "Invalid stored credential: "},
      {R"({"access_token":5})", "No access token in credential"},
      {R"([1])", "No access token in credential"},
  };
  for (const auto& c : cases) {
    // Each case replaces the Gmail entry of the one before. No metadata is stored, so there is no
    // expiry to start a refresh, and the failure comes from the secret alone.
    credentials::store_credential(pool(), default_user(), "gmail", "oauth2", c.secret, std::nullopt);
    expect_failure([&] { send_mail(); }, AppError::Kind::Internal, c.message);
  }
  credentials::delete_credential(pool(), default_user(), "gmail");
  // A missing connection is a BadRequest, something the user can mend by connecting; an entry that
  // exists but cannot be read is an Internal error.
  expect_failure([&] { send_mail(); }, AppError::Kind::BadRequest, "Gmail not connected. Please connect");
  expect_failure([&] { gmail::refresh_token(pool(), endpoints_, default_user()); },
                 AppError::Kind::BadRequest, "Gmail not connected");
  // Neither a Reddit connection nor its app entry exists here. The message shows that the app
  // credentials are looked for first.
  expect_failure([&] { reddit::refresh_token(pool(), endpoints_, default_user()); },
                 AppError::Kind::BadRequest,
                 "Reddit app credentials not configured. Please add your Client ID, Client Secret, and "
                 "Redirect URI in Settings.");
  // All of these calls fail on what the vault holds, before any request is made.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(IntegrationSends, TokenAnswersThatCannotBeReadStoreNothing) {
  seed("reddit", 3600);
  struct Case {
    std::string body;
    std::string message;
  };
  // All four bodies come with the status 200, so only reading them can fail. A negative lifetime
  // is refused. 18446744073709551615 is the largest unsigned 64-bit number and too big for a
  // signed count of seconds, so it is refused by name and cannot wrap to a time in the past.
  const std::vector<Case> cases = {
      {R"({"expires_in":3600})", "Failed to parse refresh response: missing field `access_token`"},
      {R"({"access_token":"a","expires_in":-1})", "Failed to parse refresh response: "},
      {R"({"access_token":"a","expires_in":18446744073709551615})",
       "Failed to parse refresh response: expires_in"},
      {"<html>", "Failed to parse refresh response: "},
  };
  for (const auto& c : cases) {
    fake_.script("/api/v1/access_token", Reply::json(200, c.body));
    expect_failure([&] { reddit::refresh_token(pool(), endpoints_, default_user()); },
                   AppError::Kind::Internal, c.message);
    // The answer has to be read in full before anything is saved, or a bad lifetime next to a
    // usable "access_token" would replace a token that still works.
    EXPECT_EQ(access_of("reddit"), "access-stored");
  }
  // With an error status the body is not parsed for a token but quoted whole in the message.
  fake_.script("/api/v1/access_token", Reply::json(400, R"({"error":"invalid_grant"})"));
  expect_failure([&] { reddit::refresh_token(pool(), endpoints_, default_user()); }, AppError::Kind::Internal,
                 R"(Reddit token refresh error: {"error":"invalid_grant"})");
}

TEST(TelegramReply, ReadsOkResultAndDescription) {
  namespace telegram = zarvo_backend::services::telegram_service;
  EXPECT_EQ(telegram::read_reply(200, R"({"ok":true,"result":{"message_id":42}})"), 42);
  // Once "ok" is true the message counts as sent, so an id of the wrong type, or no result at all,
  // gives 0 instead of an error that might lead the caller to send it again.
  EXPECT_EQ(telegram::read_reply(200, R"({"ok":true,"result":{"message_id":"x"}})"), 0);
  EXPECT_EQ(telegram::read_reply(200, R"({"ok":true})"), 0);
  expect_failure([] { telegram::read_reply(400, R"({"ok":false,"description":"chat not found"})"); },
                 AppError::Kind::Internal, "Telegram API error: chat not found");
  // Without a description the message falls back to the HTTP status and its reason phrase.
  expect_failure([] { telegram::read_reply(502, R"({"ok":false,"error_code":502})"); },
                 AppError::Kind::Internal, "Telegram API error: HTTP 502 Bad Gateway");
  // An answer without "ok" fails even with the status 200 and a result, since nothing in it says
  // that the call succeeded.
  expect_failure([] { telegram::read_reply(200, R"({"result":1})"); }, AppError::Kind::Internal,
                 "Failed to parse Telegram response: missing field `ok`");
  expect_failure([] { telegram::read_reply(200, R"({"ok":"yes"})"); }, AppError::Kind::Internal,
                 "Failed to parse Telegram response: ");
}

}  // namespace
