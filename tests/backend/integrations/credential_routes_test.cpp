// The generic routes over the caller's credential vault entries: the order of the checks, the
// upsert that keeps an entry's identity, lists without secrets, and the integrations' own
// entries, which keep the shape the integrations read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/integrations/integration_test_support.hpp"

namespace {

using namespace zarvo_integrations_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Storing and listing use this path as it stands; deleting appends a slash and the percent-encoded
// service name.
constexpr const char* kCredentials = "/api/integrations/credentials";

class CredentialRoutes : public IntegrationApi {};

TEST_F(CredentialRoutes, StoringTwiceKeepsOneEntryWithTheFirstIdAndTheSecondHint) {
  // No credential_type is sent, so the entry gets the default "bearer_token".
  auto first = call("POST", kCredentials,
                    R"({"service_name":"telegram","secret":"first-bot-token-1111","metadata":{"chat":"a"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto one = json_of(first).as_object();
  EXPECT_EQ(one.at("credential_type"), "bearer_token");
  // The hint is the first four and the last four characters of the secret with three dots between
  // them.
  EXPECT_EQ(one.at("key_hint"), "firs...1111");
  // The second store changes the type and the secret and sends null metadata. That null replaces
  // the earlier object with an empty one; the old "chat" entry is not kept.
  auto second = call("POST", kCredentials,
                     R"({"service_name":"telegram","credential_type":"api_key","secret":"second-token-2222",)"
                     R"("metadata":null})");
  ASSERT_EQ(second.status, 200) << second.body;
  auto two = json_of(second).as_object();
  // The id and the creation time come from the first store, so whatever refers to the entry by its
  // id still finds it after the secret is replaced.
  EXPECT_EQ(two.at("credential_id"), one.at("credential_id"));
  EXPECT_EQ(two.at("created_at"), one.at("created_at"));
  EXPECT_EQ(two.at("key_hint"), "seco...2222");
  EXPECT_EQ(two.at("metadata"), bj::object{});
  EXPECT_EQ(two.at("credential_type"), "api_key");

  // The name sorts before "telegram" although it is stored later, which shows that the list is
  // ordered by name. Its secret has five characters, so four from each end would give it all away,
  // and the hint is "****".
  ASSERT_EQ(call("POST", kCredentials, R"({"service_name":"aardvark","secret":"short"})").status, 200);
  auto listed = call("GET", kCredentials);
  ASSERT_EQ(listed.status, 200);
  auto all = json_of(listed).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("service_name"), "aardvark");
  EXPECT_EQ(all[0].at("key_hint"), "****");
  EXPECT_EQ(all[1].at("credential_id"), one.at("credential_id"));
  // The hint shows only "seco" of this secret, so the longer piece could appear in the list only
  // if the secret itself were sent.
  EXPECT_THAT(listed.body, Not(HasSubstr("second-token")));
  EXPECT_THAT(listed.body, Not(HasSubstr("short")));
  EXPECT_THAT(listed.body, Not(HasSubstr("\"secret\"")));

  auto deleted = call("DELETE", std::string(kCredentials) + "/telegram");
  EXPECT_EQ(deleted.body, R"({"deleted":"telegram"})");
  // Deleting a name that was not stored answers just like a real deletion, so a repeated request
  // does no harm. The %20 of the path comes back as a space.
  auto never = call("DELETE", std::string(kCredentials) + "/never%20stored");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, R"({"deleted":"never stored"})");
  EXPECT_EQ(json_of(call("GET", kCredentials)).as_array().size(), 1u);
}

TEST_F(CredentialRoutes, ChecksRunInTheirOrderAndReservedNamesKeepTheirShape) {
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // The first two bodies break two rules each, and the message shows which check runs first: the
  // name before the secret, the secret before the type. The type must match exactly, so other
  // capitals or a trailing space are refused. The reserved names are checked for shape last;
  // "reddit" is checked even when no type is given, and a token that is the number 7 does not
  // count as a string.
  const std::vector<Case> cases = {
      {R"({"service_name":"","secret":""})", 400, "service_name is required"},
      {R"({"service_name":"x","secret":"","credential_type":"nope"})", 400, "secret is required"},
      {R"({"service_name":"x","secret":"s","credential_type":"OAuth2"})", 400,
       "credential_type must be one of: oauth2, api_key, bearer_token"},
      {R"({"service_name":"x","secret":"s","credential_type":"api_key "})", 400,
       "credential_type must be one of: oauth2, api_key, bearer_token"},
      {R"({"service_name":"gmail","secret":"plain text","credential_type":"oauth2"})", 400,
       "the secret of \"gmail\" must be a JSON object with a string access_token"},
      {R"({"service_name":"reddit","secret":"{\"access_token\":7}"})", 400,
       "the secret of \"reddit\" must be a JSON object with a string access_token"},
      {R"({"service_name":"linkedin_config","secret":"{\"client_id\":\"a\",\"client_secret\":\"b\"}"})", 400,
       "the secret of \"linkedin_config\" must be a JSON object with string client_id, client_secret and "
       "redirect_uri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call("POST", kCredentials, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_message(answer), c.message);
  }
  // A body without service_name answers 422, whereas an empty service_name answers 400 with a
  // message of its own.
  EXPECT_EQ(call("POST", kCredentials, R"({"secret":"s"})").status, 422);
  // None of the refused bodies may have left an entry behind.
  EXPECT_EQ(json_of(call("GET", kCredentials)).as_array().size(), 0u);

  // The right shapes are stored, and the integrations read them.
  auto token =
      call("POST", kCredentials,
           R"({"service_name":"linkedin","credential_type":"oauth2","secret":"{\"access_token\":\"tok\"}"})");
  EXPECT_EQ(token.status, 200) << token.body;
  auto app = call("POST", kCredentials,
                  R"({"service_name":"reddit_config","credential_type":"oauth2",)"
                  R"("secret":"{\"client_id\":\"a\",\"client_secret\":\"b\",\"redirect_uri\":\"c\"}"})");
  EXPECT_EQ(app.status, 200) << app.body;
  // The entry came in through the generic route, and Reddit's own route finds it under
  // "reddit_config".
  EXPECT_EQ(call("GET", "/api/integrations/reddit/config").body, R"({"configured":true})");
  // The LinkedIn token was stored without metadata. The status still says connected, falls back to
  // "Unknown" for the name, gives an empty expiry and counts the connection as expired.
  auto status = json_of(call("GET", "/api/integrations/linkedin/status")).as_object();
  EXPECT_EQ(status.at("connected"), true);
  EXPECT_EQ(status.at("profile_name"), "Unknown");
  EXPECT_EQ(status.at("expires_at"), "");
  EXPECT_EQ(status.at("is_expired"), true);
}

TEST_F(CredentialRoutes, EntriesBelongToTheirUser) {
  auto other = new_user();
  // The entry goes in through the service, because the requests of this test act for a different
  // user.
  zarvo_backend::services::credential_service::store_credential(pool(), other, "telegram", "bearer_token",
                                                                "other-users-token", std::nullopt);
  EXPECT_EQ(call("GET", kCredentials).body, "[]");
  // The answer is not checked, since a deletion answers 200 whether or not the entry exists. The
  // proof is that the other user's entry can still be read afterwards.
  call("DELETE", std::string(kCredentials) + "/telegram");
  EXPECT_TRUE(zarvo_backend::services::credential_service::get_credential(pool(), other, "telegram"));
}

}  // namespace
