// GET /api/me/llm-usage with a cloud gateway in the state: the gateway's answer passed
// on, asked for the authenticated user, and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "llm/remote.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::http_request;
using zarvo_test::Reply;

// The backend runs with a fake gateway that records requests and replies from a queue. The
// environment members are built before SetUp runs, so the backend starts with no user settings
// from the surrounding shell.
class UsageThroughGateway : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    auto state = zarvo_auth_test::state_on(shared_pool());
    // The address is given with a trailing slash on purpose: the double slash in the request
    // target checked below comes from it.
    state.gateway = zarvo_backend::llm::remote::GatewayClient::make(gateway_.url("/"), "usage-token");
    backend_ = std::make_unique<RunningBackend>(std::move(state));
  }
  // Stops the backend first, while the fake gateway and the environment settings it uses are still
  // alive.
  void TearDown() override { backend_.reset(); }
  zarvo_test::HttpAnswer usage() { return http_request("GET", backend_->url("/api/me/llm-usage")); }

  zarvo_test::FakeLlmServer gateway_;
  std::unique_ptr<RunningBackend> backend_;
  ScopedEnv user_{"ZARVO_USER_ID", nullptr};
  ScopedEnv org_user_{"ZARVO_ORG_USER_ID", nullptr};
  ScopedEnv org_role_{"ZARVO_ORG_ROLE", nullptr};
};

TEST_F(UsageThroughGateway, GatewayAnswerIsPassedOnForTheAuthenticatedUser) {
  // A random acting user, so that the fixed default id in the gateway request can only be the
  // authenticated person's.
  auto org = platform::Uuid::v4();
  ScopedEnv acting("ZARVO_ORG_USER_ID", org.str().c_str());
  gateway_.push(Reply::json(200, R"({"requests_used":3,"year_month":"1999-01","has_own_key":true,"x":1})"));
  auto answer = usage();
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer is read and written anew, not copied: the fields take a fixed order, the unknown
  // "x" is dropped and the missing token counts become 0. The month "1999-01" shows that the
  // gateway's value is kept over the clock's.
  EXPECT_EQ(
      answer.body,
      R"({"has_own_key":true,"year_month":"1999-01","requests_used":3,"input_tokens":0,"output_tokens":0})");
  auto seen = gateway_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The base address ends with "/": the join keeps both slashes.
  EXPECT_EQ(seen[0].target, "//v1/usage/me?user_id=a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer usage-token");
}

TEST_F(UsageThroughGateway, FailuresAnswer500AndLogTheirDetail) {
  zarvo_test::LogLines logs;
  // A bad status or a body that is not JSON is a failed fetch, while valid JSON of the wrong shape
  // is a failed parse. The two have different log texts.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::json(401, "{}"), "Gateway usage fetch failed: HTTP status 401"},
      {Reply::json(503, "{}"), "Gateway usage fetch failed: HTTP status 503"},
      {Reply::text(200, "<html>"), "Gateway usage fetch failed: error decoding response body"},
      {Reply::json(200, R"({"has_own_key":true,"year_month":"2026-01"})"),
       "Gateway response parse failed: missing field `requests_used`"},
      {Reply::json(200, R"({"has_own_key":true,"year_month":"2026-01","requests_used":1,"requests_used":2})"),
       "Gateway response parse failed: duplicate field `requests_used`"},
  };
  for (const auto& [reply, detail] : cases) {
    SCOPED_TRACE(detail);
    // One reply is queued for the one request that follows, so each pass of the loop meets its own
    // failure.
    gateway_.push(reply);
    auto answer = usage();
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(answer.body, ::testing::HasSubstr("An internal error occurred"));
    // The log gathers lines over the whole loop, and each detail text is unique in the table, so
    // exactly one line must match. The caller sees just the general message.
    EXPECT_EQ(logs.count(detail), 1);
  }
  // Checked after the loop, so it covers the log lines of all five failures.
  EXPECT_EQ(logs.count("usage-token"), 0);
}

}  // namespace
