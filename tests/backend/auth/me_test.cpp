// The current-user endpoints over a real listener and database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth_test_support.hpp"
#include "connection_registry.hpp"
#include "routes/account/user.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_backend::routes::user::LlmUsageResponse;
using zarvo_test::http_request;

// Runs the backend without a gateway. The three variables are cleared before SetUp, so a test sees
// the default user unless it sets another one itself.
class CurrentUser : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  void TearDown() override { backend_.reset(); }
  std::unique_ptr<RunningBackend> backend_;
  ScopedEnv user_{"ZARVO_USER_ID", nullptr};
  ScopedEnv org_user_{"ZARVO_ORG_USER_ID", nullptr};
  ScopedEnv org_role_{"ZARVO_ORG_ROLE", nullptr};
};

TEST_F(CurrentUser, DesktopDefaultsAnswerTheSeededUser) {
  auto answer = http_request("GET", backend_->url("/api/me"));
  EXPECT_EQ(answer.status, 200);
  // The body is compared as a whole, which fixes the order of the fields and the lack of spaces as
  // well as the values.
  EXPECT_EQ(answer.body,
            R"({"user_id":"a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1","display_name":"Default Dev User"})");
  EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST_F(CurrentUser, NewUserHasNoDisplayNameAndOrganisationUsersAreNotReported) {
  const auto person = platform::Uuid::v4();
  const auto org_user = platform::Uuid::v4();
  // The variable is set after SetUp has started the backend and still decides the answer, so
  // identity is read while a request is handled, not at start-up.
  ScopedEnv id("ZARVO_USER_ID", person.str().c_str());
  auto first = http_request("GET", backend_->url("/api/me"));
  EXPECT_EQ(first.body, R"({"user_id":")" + person.str() + R"(","display_name":null})");
  // This update relies on the first request having created the person's row. Without that row it
  // would change nothing, and "Pat" could not appear in the next answer.
  pool().exec("UPDATE users SET display_name = 'Pat' WHERE user_id = $1", {pg::uuid(person)});
  ScopedEnv ou("ZARVO_ORG_USER_ID", org_user.str().c_str());
  auto acting = http_request("GET", backend_->url("/api/me"));
  EXPECT_EQ(acting.body, R"({"user_id":")" + person.str() + R"(","display_name":"Pat"})");
  // The acting organisation user's row was the one ensured.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM users WHERE user_id = $1", {pg::uuid(org_user)})
                .one()
                .get<std::int64_t>(0),
            1);
}

TEST_F(CurrentUser, DisplayNameComesFromTheDefaultDatabaseWhateverTheConnection) {
  zarvo_test::TestDatabase other;
  auto state = zarvo_auth_test::state_on(shared_pool());
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  // Both connections are real databases, and the header on the request below selects "other". This
  // separates the place where the user row is ensured from the place where the name is read.
  registry->add({"default", "Local", shared_pool(), std::nullopt, std::nullopt});
  registry->add({"other", "Other", other.shared_pool(), std::nullopt, std::nullopt});
  state.connections = registry;
  RunningBackend backend(std::move(state));
  const auto person = platform::Uuid::v4();
  pool().exec("INSERT INTO users (user_id, display_name) VALUES ($1, 'From default')", {pg::uuid(person)});
  ScopedEnv id("ZARVO_USER_ID", person.str().c_str());
  auto answer = http_request("GET", backend.url("/api/me"), {{"X-Zarvo-Connection", "other"}});
  EXPECT_EQ(answer.body, R"({"user_id":")" + person.str() + R"(","display_name":"From default"})");
  // The user row was ensured on the connection's database.
  auto row = other.pool().exec("SELECT display_name FROM users WHERE user_id = $1", {pg::uuid(person)}).one();
  // The row created there has no name, so "From default" in the answer cannot have come from this
  // database.
  EXPECT_TRUE(row.is_null(0));

  // A user that has a row only in the other database reads as null from the default one.
  const auto elsewhere = platform::Uuid::v4();
  other.pool().exec("INSERT INTO users (user_id, display_name) VALUES ($1, 'Elsewhere')",
                    {pg::uuid(elsewhere)});
  // The state is built on the shared pool, but its registry knows only "other" and names it as the
  // default. The null answer shows that the name is read through the state's own pool, not through
  // the registry's default connection.
  auto conn_state = zarvo_auth_test::state_on(shared_pool());
  auto only_other = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("other");
  only_other->add({"other", "Other", other.shared_pool(), std::nullopt, std::nullopt});
  conn_state.connections = only_other;
  RunningBackend backend2(std::move(conn_state));
  // Replaces the id set earlier in this test for the second backend's request.
  ScopedEnv id2("ZARVO_USER_ID", elsewhere.str().c_str());
  EXPECT_EQ(http_request("GET", backend2.url("/api/me")).body,
            R"({"user_id":")" + elsewhere.str() + R"(","display_name":null})");
}

TEST_F(CurrentUser, UsageWithoutGatewayIsZeroForTheCurrentUtcMonth) {
  // The month is taken on both sides of the request, because it can change in between. If it goes
  // from January to February during the call, either answer is right.
  auto before = zarvo_backend::routes::user::utc_year_month(std::chrono::system_clock::now());
  auto answer = http_request("GET", backend_->url("/api/me/llm-usage"));
  auto after = zarvo_backend::routes::user::utc_year_month(std::chrono::system_clock::now());
  EXPECT_EQ(answer.status, 200);
  const auto expected = [](const std::string& month) {
    return R"({"has_own_key":false,"year_month":")" + month +
           R"(","requests_used":0,"input_tokens":0,"output_tokens":0})";
  };
  EXPECT_THAT(answer.body, ::testing::AnyOf(expected(before), expected(after)));
  // The id is not a UUID, so the endpoint fails with 500 even though no gateway is involved and
  // the usage would be all zeros.
  ScopedEnv bad("ZARVO_USER_ID", "nope");
  EXPECT_EQ(http_request("GET", backend_->url("/api/me/llm-usage")).status, 500);
}

TEST(UsageMonth, IsTheUtcCalendarMonth) {
  using namespace std::chrono;
  using zarvo_backend::routes::user::utc_year_month;
  // Builds the instant from UTC parts through sys_days, so the TZ setting below cannot shift the
  // input and can only affect the function under test.
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return system_clock::time_point(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) +
                                    seconds(s));
  };
  ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14: the local date is already the next day
  // In the zone set above this instant is already 13:59:59 on 1 January 2027, so code that used
  // local time would answer "2027-01".
  EXPECT_EQ(utc_year_month(at(2026, 12, 31, 23, 59, 59)), "2026-12");
  // One second after the case above. It also shows that a month of one digit is padded to two.
  EXPECT_EQ(utc_year_month(at(2027, 1, 1, 0, 0, 0)), "2027-01");
  EXPECT_EQ(utc_year_month(at(2026, 2, 28, 12, 0, 0)), "2026-02");
}

TEST(UsageRecord, GatewayAnswerDefaultsTheTokenCounts) {
  // The extra "plan" member is ignored, so the gateway can add fields without breaking the reader.
  auto full = platform::json::parse<LlmUsageResponse>(
      R"({"has_own_key":true,"year_month":"2026-11","requests_used":7,"input_tokens":10,"output_tokens":20,"plan":"x"})");
  EXPECT_TRUE(full.has_own_key);
  EXPECT_EQ(full.requests_used, 7);
  EXPECT_EQ(full.output_tokens, 20);
  auto short_form = platform::json::parse<LlmUsageResponse>(
      R"({"has_own_key":false,"year_month":"2026-11","requests_used":3})");
  EXPECT_EQ(short_form.input_tokens, 0);
  EXPECT_EQ(short_form.output_tokens, 0);
  // A record may also come as an array, matched by position: own key, month, requests. The token
  // counts at the end may be left out here too.
  auto array = platform::json::parse<LlmUsageResponse>(R"([true,"2026-10",1])");
  EXPECT_EQ(array.year_month, "2026-10");
  EXPECT_EQ(array.input_tokens, 0);
  // The request count has no default. Leaving it out is an error, not a silent 0.
  EXPECT_THROW(platform::json::parse<LlmUsageResponse>(R"({"has_own_key":false,"year_month":"2026-11"})"),
               platform::json::ReadError);
  // 3000000000 is above 2147483647, the largest signed 32-bit number. It is refused instead of
  // wrapping to a negative count.
  EXPECT_THROW(platform::json::parse<LlmUsageResponse>(
                   R"({"has_own_key":false,"year_month":"x","requests_used":3000000000})"),
               platform::json::ReadError);
  // The array form has the same rule: two values stop short of the request count.
  EXPECT_THROW(platform::json::parse<LlmUsageResponse>(R"([true,"2026-10"])"), platform::json::ReadError);
}

}  // namespace
