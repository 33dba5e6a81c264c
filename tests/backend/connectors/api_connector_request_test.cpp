// A connector's request as the server on the other end sees it: the secret in each of its forms,
// values percent-encoded in the URL, body values that stay one string, header values that cannot
// add a header, a redirect that leaves the origin without the secret or reaches a refused
// address, a server that never answers, and bodies decoded by their declared charset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/connectors/connector_support.hpp"
#include "error.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_connector_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zarvo_backend::error::AppError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Sends connector requests through executor::build_and_send and fetch_raw to a fake server on
// loopback, then compares what the server recorded with the expected target, headers and body. The
// fixture supplies the parts: secret() stores a credential under a name, connector() stores a
// connector that refers to it by that name, and error_of() turns a refusal into text. A secret has
// to be stored before the request that needs it. The tests at the end need no server, since they
// check credential lookup and parameter resolution directly.
class ConnectorRequests : public zarvo_test::DatabaseSuite {
 protected:
  // Clearing the credentials keeps a name such as 'gone' absent and lets several tests store 'tok'
  // afresh. The type has to exist before connector() is called, because its id goes into each
  // connector body.
  void SetUp() override {
    pool().exec("DELETE FROM integration_credentials");
    type_ = zarvo_entity_test::create_shared_type(pool(), user_, R"([{"name":"ref","field_type":"text"}])");
  }
  ac::ApiConnector connector(const std::string& members) {
    return stored_connector(
        pool(), user_, R"({"name":"Feed","target_entity_type_id":")" + type_.str() + "\"," + members + "}");
  }
  // The kind is "api_key" for each secret, also for those used as bearer or basic, so the form on
  // the wire follows the connector's auth_type and not the stored kind.
  void secret(const std::string& name, const std::string& value) {
    zarvo_backend::services::credential_service::store_credential(pool(), user_, name, "api_key", value,
                                                                  std::nullopt);
  }
  // Returns the error's display text, or an empty string when the request went through, so
  // comparing with a non-empty message also fails if nothing was refused. Only AppError is caught;
  // another exception ends the test as a failure.
  std::string error_of(const ac::ApiConnector& c, const executor::Outbound& outbound) {
    try {
      executor::build_and_send(user_, pool(), c, std::nullopt, outbound);
    } catch (const AppError& e) {
      return e.display();
    }
    return "";
  }

  // Set while the fixture is constructed, hence before SetUp and the test body, so storing and
  // reading a secret happen under the same value.
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", zarvo_settings_test::test_encryption_key().c_str()};
  Uuid user_ = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);
  Uuid type_;
};

TEST_F(ConnectorRequests, EachAuthenticationFormCarriesTheStoredSecret) {
  FakeLlmServer server;
  server.set_fallback(Reply::json(200, "[]"));
  secret("tok", "t0ken");
  secret("pair", "user:pa:ss");
  // The ampersand, space and equals sign all have a meaning in a query string, so this secret
  // shows whether it is encoded there and left as it is in a header.
  secret("key", "k&y =1");
  struct Case {
    std::string members;
    std::string header;  // lower-case name; empty: none expected
    std::string value;
    std::string target;
  };
  // An api_key without auth_config goes into the header x-api-key. In the query form both name and
  // value are form-encoded: "api key" becomes api+key, and in "k&y =1" the ampersand becomes %26,
  // the space a plus and the equals sign %3D.
  const std::vector<Case> cases = {
      {R"("auth_type":"bearer","auth_credential_ref":"tok")", "authorization", "Bearer t0ken", "/a"},
      // Split at the first colon: user "user", password "pa:ss".
      {R"("auth_type":"basic","auth_credential_ref":"pair")", "authorization",
       "Basic dXNlcjpwYTpzcw==", "/a"},
      {R"("auth_type":"api_key","auth_credential_ref":"key","auth_config":{"name":"X-Token"})", "x-token",
       "k&y =1", "/a"},
      {R"("auth_type":"api_key","auth_credential_ref":"key")", "x-api-key", "k&y =1", "/a"},
      {R"("auth_type":"api_key","auth_credential_ref":"key","auth_config":{"in":"query","name":"api key"})",
       "", "", "/a?x=1&api+key=k%26y+%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The server keeps its requests across the cases, so each case is measured against the count
    // before it.
    const auto before = server.requests().size();
    // The expected target also picks the input: where it has a query, the URL starts with one of
    // its own, which shows that the secret is appended after x=1 and does not replace it.
    const std::string url = c.target.find('?') == std::string::npos ? server.url("/a") : server.url("/a?x=1");
    const auto answer = executor::build_and_send(
        user_, pool(), connector(R"("url":")" + url + "\"," + c.members), std::nullopt, loopback_outbound());
    EXPECT_EQ(answer.status, 200);
    // Has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.target, c.target);
    if (!c.header.empty()) {
      EXPECT_EQ(seen.header(c.header).value_or("<none>"), c.value);
    }
    EXPECT_EQ(seen.header("accept").value_or(""), "*/*");
    EXPECT_FALSE(seen.header("user-agent").has_value());
  }
  // A referenced credential that is not stored, and an authentication kind that does not exist.
  EXPECT_EQ(error_of(connector(R"("url":")" + server.url("/a") +
                               R"(","auth_type":"bearer","auth_credential_ref":"gone")"),
                     loopback_outbound()),
            "Internal error: ApiConnector credential 'gone' not found");
  // With no reference at all the message differs from that of a reference that leads nowhere, and
  // here too the request is refused instead of being sent without authentication.
  EXPECT_EQ(
      error_of(connector(R"("url":")" + server.url("/a") + R"(","auth_type":"bearer")"), loopback_outbound()),
      "Internal error: ApiConnector auth is configured but no credential is referenced");
}

TEST_F(ConnectorRequests, ValuesInTheUrlArePercentEncodedAndBodyValuesStayOneString) {
  FakeLlmServer server;
  server.set_fallback(Reply::json(200, "{}"));
  // Closes the string it is put into and opens new members. Pasted as text into "query":"{{q}}" it
  // would give "query":"","admin":true,"x":"", which is valid JSON with an added admin member.
  const std::string injected = R"(","admin":true,"x":")";
  auto c = connector(R"("http_method":"POST","url":")" + server.url("/items") +
                     R"(?since={{cursor}}&t={{last_run_at}}&q={{q}}",)"
                     R"("parameters":[{"name":"q","default":"a&b #c+d/e"},{"name":"n","default":10}],)"
                     R"("body_template":{"query":"{{q}}","limit":"{{n}}","{{q}}":1,"nested":["{{n}}",2]},)"
                     R"("headers":{"X-Q":"{{n}}","X-Skip":42})");
  // Set on the object in memory only. last_run_at is left unset, which is why the expected target
  // has an empty t.
  c.cursor_value = "2026-06-20T08:00:00.123456+00:00";
  // Only q is supplied, so it overrides its default in the first request while n falls back to 10.
  // The second request supplies nothing and uses both defaults.
  executor::SuppliedValues supplied{{"q", injected}};
  executor::build_and_send(user_, pool(), c, supplied, loopback_outbound());
  c.parameters.as_array()[0].as_object()["default"] = "a&b #c+d/e";
  executor::build_and_send(user_, pool(), c, std::nullopt, loopback_outbound());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // An unencoded plus could be read as a space by the server, and an unencoded # would begin the
  // fragment and cut off the rest of the query. Here a space becomes %20, unlike the plus used for
  // the api_key parameter.
  EXPECT_EQ(seen[1].target,
            "/items?since=2026-06-20T08%3A00%3A00.123456%2B00%3A00&t=&q=a%26b%20%23c%2Bd%2Fe");
  EXPECT_EQ(seen[1].header("x-q").value_or(""), "10");
  // A header whose template value is not a string, here the number 42, is left out and not turned
  // into text.
  EXPECT_FALSE(seen[1].header("x-skip").has_value());
  EXPECT_EQ(seen[1].header("content-type").value_or(""), "application/json");
  // The injected value is the value of its members and of a member name, never new members.
  const auto body = bj::parse(seen[0].body).as_object();
  // The four are query, limit, the member named by {{q}}, and nested. A value that broke out of
  // its string would change this count.
  EXPECT_EQ(body.size(), 4u) << seen[0].body;
  EXPECT_EQ(body.at("query"), bj::value(injected));
  // The default is the number 10, but a placeholder inside a JSON string yields a string. The
  // literal 2 in nested has no placeholder and stays a number.
  EXPECT_EQ(body.at("limit"), bj::value("10"));
  EXPECT_TRUE(body.contains(injected));
  EXPECT_FALSE(body.contains("admin"));
  EXPECT_EQ(body.at("nested"), bj::parse(R"(["10",2])"));
  // A placeholder without a parameter stays as it stands, which no URL may hold.
  EXPECT_EQ(error_of(connector(R"("url":")" + server.url("/a?k={{undeclared}}") + "\""), loopback_outbound())
                .rfind("Bad request: ApiConnector request failed: ", 0),
            0u);
  // A GET carries no body whatever its template.
  c.http_method = "post";
  executor::build_and_send(user_, pool(), c, std::nullopt, loopback_outbound());
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "");
}

TEST_F(ConnectorRequests, AHeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
  FakeLlmServer server;
  server.set_fallback(Reply::json(200, "{}"));
  // Covers CR LF, a lone LF and a lone CR. The value enters through the placeholder, so the check
  // has to look at the header after substitution, not at its template.
  for (const std::string value : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
    auto c = connector(R"("url":")" + server.url("/a") +
                       R"(","headers":{"X-Trace":"{{v}}"},"parameters":[{"name":"v"}])");
    try {
      executor::build_and_send(user_, pool(), c, executor::SuppliedValues{{"v", value}}, loopback_outbound());
      ADD_FAILURE() << "sent";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(),
                "Bad request: ApiConnector request failed: the value of header 'X-Trace' holds a "
                "line break");
    }
  }
  // The exception alone would not prove that nothing was sent; the empty record does.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectorRequests, ARedirectToAnotherHostGoesWithoutTheSecretAndARefusedHopFailsWithTheScreensText) {
  // A second loopback address counts as another host while loopback_outbound() still lets it
  // through. It is declared before first, whose responder refers to it, and so is destroyed after
  // it.
  FakeLlmServer other({.address = "127.0.0.2"});
  other.set_fallback(Reply::json(200, R"({"data":[]})"));
  FakeLlmServer first;
  first.set_responder([&](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.target == "/same") return Reply::text(302, "").header("Location", "/landed");
    if (r.target == "/away") return Reply::text(302, "").header("Location", other.url("/landed"));
    if (r.target == "/meta") return Reply::text(302, "").header("Location", "http://169.254.169.254/latest");
    return Reply::json(200, "{}");
  });
  secret("tok", "t0ken");
  secret("key", "s3cret");
  // Two header forms are tried because the secret may sit in a header of its own, x-api-key, and
  // dropping only Authorization on the way to another host would leave that one in place.
  for (const auto& auth : {std::string(R"("auth_type":"bearer","auth_credential_ref":"tok")"),
                           std::string(R"("auth_type":"api_key","auth_credential_ref":"key")")}) {
    SCOPED_TRACE(auth);
    executor::build_and_send(user_, pool(), connector(R"("url":")" + first.url("/same") + "\"," + auth),
                             std::nullopt, loopback_outbound());
    const auto same = first.requests().back();
    EXPECT_EQ(same.target, "/landed");
    // Which header is set depends on the case, so either will do. On the same host the secret has
    // to survive the redirect.
    EXPECT_TRUE(same.header("authorization") || same.header("x-api-key"));

    executor::build_and_send(user_, pool(), connector(R"("url":")" + first.url("/away") + "\"," + auth),
                             std::nullopt, loopback_outbound());
    const auto away = other.requests().back();
    EXPECT_EQ(away.target, "/landed");
    EXPECT_FALSE(away.header("authorization").has_value());
    EXPECT_FALSE(away.header("x-api-key").has_value());
  }
  // The first hop is allowed and only the redirect target is refused, so the address check has to
  // run again for each hop.
  EXPECT_THAT(error_of(connector(R"("url":")" + first.url("/meta") + "\""), loopback_outbound()),
              HasSubstr("requests to private/internal IP 169.254.169.254 are not allowed"));
  // Without the allow-list the fake itself is a refused address.
  EXPECT_EQ(error_of(connector(R"("url":")" + first.url("/a") + "\""), executor::Outbound{}),
            "Bad request: ApiConnector request failed: requests to private/internal IP 127.0.0.1 are not "
            "allowed");
}

TEST_F(ConnectorRequests, FetchRawDecodesTheDeclaredCharsetAndKeepsTextThatIsNotJson) {
  FakeLlmServer server;
  // The byte E9 is é in ISO-8859-1 but not a complete character in UTF-8. Replies are served in
  // the order pushed, one for each fetch below.
  server.push(Reply::text(200, "{\"name\":\"Caf\xe9\"}", "application/json; charset=ISO-8859-1"));
  server.push(Reply::text(404, "<html>gone</html>", "text/html"));
  server.push(Reply::text(200, "{\"name\":\"Caf\xe9\"}", "application/json"));
  const auto c = connector(R"("url":")" + server.url("/a") + "\"");
  auto [status, body] = executor::fetch_raw(user_, std::nullopt, pool(), c, loopback_outbound());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, bj::parse(R"({"name":"Café"})"));
  std::tie(status, body) = executor::fetch_raw(user_, std::nullopt, pool(), c, loopback_outbound());
  // fetch_raw hands back an error status instead of throwing, and a body that does not parse as
  // JSON comes back as one JSON string.
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, bj::value("<html>gone</html>"));
  // Malformed UTF-8 becomes the replacement character.
  std::tie(status, body) = executor::fetch_raw(user_, std::nullopt, pool(), c, loopback_outbound());
  EXPECT_EQ(body, bj::parse(R"({"name":"Caf\ufffd"})"));
}

TEST_F(ConnectorRequests, TheCredentialCountsAsResolvedOnlyWhenItIsStored) {
  secret("tok", "t0ken");
  struct Case {
    std::string members;
    bool resolved;
  };
  // With "none" the reference is not looked at, and an unknown kind such as oauth2 also counts as
  // resolved. The three known kinds need a reference that names a stored credential.
  const std::vector<Case> cases = {
      {R"("auth_type":"none","auth_credential_ref":"gone")", true},
      {R"("auth_type":"oauth2")", true},
      {R"("auth_type":"bearer","auth_credential_ref":"tok")", true},
      {R"("auth_type":"basic","auth_credential_ref":"gone")", false},
      {R"("auth_type":"api_key")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto request =
        platform::json::parse<ac::CreateConnectorRequest>(R"({"name":"a","url":"u",)" + c.members + "}");
    EXPECT_EQ(store::auth_credential_resolved(pool(), user_, std::move(request).to_transient_feed(user_)),
              c.resolved);
  }
}

TEST_F(ConnectorRequests, ParametersResolveFromSuppliedValuesThenDefaults) {
  // Stores a valid connector first and then replaces the parameters in memory, so malformed lists
  // reach the resolver without passing through creation.
  auto with = [&](const std::string& parameters) {
    auto c = connector(R"("url":"http://x.test/")");
    c.parameters = bj::parse(parameters);
    return c;
  };
  const auto c =
      with(R"([{"name":"a","default":25},{"name":"b","default":true},{"name":"c","default":["x","y"]},)"
           R"({"name":"d"},{"name":"e","required":true}])");
  // An empty supplied value satisfies the required e, the undeclared zz is dropped, and d, with
  // neither value nor default, becomes empty. Defaults that are not strings are turned into their
  // JSON text.
  const auto values = executor::resolve_param_values(c, executor::SuppliedValues{{"e", ""}, {"zz", "1"}});
  EXPECT_EQ(values,
            (executor::ParamValues{{"a", "25"}, {"b", "true"}, {"c", R"(["x","y"])"}, {"d", ""}, {"e", ""}}));
  try {
    executor::resolve_param_values(c, std::nullopt);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Bad request: Missing required parameter 'e'");
  }
  // A list that is not one of parameters counts as none.
  EXPECT_TRUE(executor::resolve_param_values(with(R"({"name":"a"})"), std::nullopt).empty());
  // One entry without a name voids the whole list, so the valid a is dropped too.
  EXPECT_TRUE(
      executor::resolve_param_values(with(R"([{"name":"a"},{"type":"string"}])"), std::nullopt).empty());
  // cursor and last_run_at are built in and become empty when unset, while an unknown name keeps
  // its braces.
  EXPECT_EQ(executor::substitute_templates("s={{cursor}}&t={{last_run_at}}&{{x}}", with("[]"), {}),
            "s=&t=&{{x}}");
}

}  // namespace
