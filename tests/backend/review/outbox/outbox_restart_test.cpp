// The built program killed with SIGKILL while an approved "http_request" waits on a server that
// never answers: after the restart the row is 'failed' with the interrupted text, not 'approved'
// for ever.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

TEST(OutboxRestart, AnApprovalKilledHalfWayIsFailedAtTheNextStart) {
  zarvo_test::FakeLlmServer silent;
  silent.set_fallback(zarvo_test::Reply::silence());
  zarvo_test::TempDir dir{zarvo_test::TempDir::InMemory{}};
  const std::string pg_port = std::to_string(zarvo_test::free_port());
  auto start = [&] {
    auto desktop = std::make_unique<zarvo_test::DesktopProcess>(
        zarvo_test::headless_env(dir.path, {{"ZARVO_PG_PORT", pg_port},
                                            {"ZARVO_PG_PASSWORD", "outbox-test-password"},
                                            {"ZARVO_OUTBOUND_ALLOW_CIDRS", "127.0.0.1/32"}}));
    EXPECT_TRUE(desktop->wait_for_health(3min)) << desktop->output();
    return desktop;
  };
  auto desktop = start();
  const auto me = bj::parse(zarvo_test::http_request("GET", desktop->url("/api/me")).body);
  const auto user = *Uuid::parse(std::string(me.at("user_id").as_string()));
  auto database = [&] {
    return pg::Pool::connect("postgresql://postgres:outbox-test-password@127.0.0.1:" + pg_port + "/zarvo");
  };
  Uuid id;
  {
    auto db = database();
    id = db->exec(
               "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary) "
               "VALUES ($1, 'http_request', $2, 'POST') RETURNING action_id",
               {pg::uuid(user), pg::jsonb(bj::serialize(bj::object{
                                    {"method", "POST"}, {"url", silent.url("/send")}, {"body", 1}}))})
             .one()
             .get<Uuid>(0);
    db->close();
  }
  std::thread approver([&] {
    try {
      zarvo_test::http_request("POST",
                               desktop->url("/api/orchestration/external-actions/" + id.str() + "/approve"));
    } catch (const std::exception&) {
      // The connection dies with the program.
    }
  });
  ASSERT_TRUE(silent.wait_for_requests(1, 20s));
  desktop->kill9();
  approver.join();

  desktop = start();
  auto answer =
      zarvo_test::http_request("GET", desktop->url("/api/orchestration/external-actions/" + id.str()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto row = bj::parse(answer.body);
  EXPECT_EQ(row.at("status"), "failed");
  EXPECT_EQ(row.at("execution_error"), "interrupted during approval; it may or may not have been performed");
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_FALSE(desktop->lines_with("outbox actions interrupted by a restart marked failed").empty());
}

}  // namespace
