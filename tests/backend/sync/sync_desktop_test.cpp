// The built program, started headless on a home of its own: a push of 2,000 creates cut short by
// kill -9 leaves only whole rows, each with its one history entry, and the same push sent again
// completes the set; the sync WebSocket as a page's script would use it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "backend/sync/sync_ws_client.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace zarvo_sync_test {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

class SyncDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_port_ = std::to_string(zarvo_test::free_port());
    start();
  }
  void start() {
    desktop_.reset();
    desktop_ = std::make_unique<zarvo_test::DesktopProcess>(zarvo_test::headless_env(
        dir_.path, {{"ZARVO_PG_PORT", pg_port_}, {"ZARVO_PG_PASSWORD", "sync-test-password"}}));
    ASSERT_TRUE(desktop_->wait_for_health(3min)) << desktop_->output();
  }
  zarvo_test::HttpAnswer post(const std::string& path, const std::string& body) const {
    return zarvo_test::http_request("POST", desktop_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  std::shared_ptr<pg::Pool> database() const {
    return pg::Pool::connect("postgresql://postgres:sync-test-password@127.0.0.1:" + pg_port_ + "/zarvo");
  }

  zarvo_test::TempDir dir_{zarvo_test::TempDir::InMemory{}};
  std::string pg_port_;
  std::unique_ptr<zarvo_test::DesktopProcess> desktop_;
};

TEST_F(SyncDesktop, APushKilledHalfWayLeavesWholeRowsAndSentAgainCompletesTheSet) {
  auto made = post("/api/orchestration/entity-types",
                   R"({"name":"Killed","field_definitions":[{"name":"n","field_type":"integer"},)"
                   R"({"name":"t","field_type":"text"},{"name":"d","field_type":"date"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto type = bj::parse(made.body).as_object();
  const std::string type_id(type.at("entity_type_id").as_string());
  const std::string table(type.at("table_name").as_string());

  bj::array changes;
  for (int i = 0; i < 2000; ++i)
    changes.push_back(
        bj::object{{"entity_type_id", type_id},
                   {"row_id", Uuid::v4().str()},
                   {"change_type", "create"},
                   {"data", bj::object{{"n", i}, {"t", "row " + std::to_string(i)}, {"d", "2026-03-01"}}}});
  const std::string body = bj::serialize(bj::object{{"changes", changes}});

  std::thread pusher([&] {
    try {
      post("/api/sync/push", body);
    } catch (const std::exception&) {
      // The connection dies with the program.
    }
  });
  std::int64_t present = 0;
  {
    auto db = database();
    for (int i = 0; i < 3000 && present < 100; ++i) {
      present = db->exec("SELECT count(*) FROM " + table).one().get<std::int64_t>(0);
      if (present < 100) std::this_thread::sleep_for(5ms);
    }
    desktop_->kill9();
    db->close();
  }
  pusher.join();
  ASSERT_GE(present, 100) << "the push was to be under way";

  start();
  auto db = database();
  const auto rows = db->exec("SELECT count(*) FROM " + table).one().get<std::int64_t>(0);
  ASSERT_GE(rows, present);
  ASSERT_LT(rows, 2000) << "the kill was to come before the push ended";
  // Every row whole, with exactly one history entry; no entry without its row.
  EXPECT_EQ(
      db->exec("SELECT count(*) FROM " + table +
               " WHERE n IS NULL OR t IS DISTINCT FROM 'row ' || n OR d IS DISTINCT FROM DATE '2026-03-01'")
          .one()
          .get<std::int64_t>(0),
      0);
  EXPECT_EQ(
      db->exec("SELECT count(*) FROM " + table +
               " r WHERE (SELECT count(*) FROM entity_row_change_history h WHERE h.entity_row_id = r.row_id "
               "AND h.source = 'sync' AND h.sync_status = 'synced') <> 1")
          .one()
          .get<std::int64_t>(0),
      0);
  EXPECT_EQ(
      db->exec("SELECT count(*) FROM entity_row_change_history h WHERE h.entity_type_id = $1 AND NOT EXISTS "
               "(SELECT 1 FROM " +
                   table + " r WHERE r.row_id = h.entity_row_id)",
               {pg::uuid(*Uuid::parse(type_id))})
          .one()
          .get<std::int64_t>(0),
      0);

  auto again = post("/api/sync/push", body);
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 500);
  std::int64_t synced = 0, skipped = 0;
  const bj::value answer = bj::parse(again.body);
  for (const auto& r : answer.at("results").as_array()) {
    if (r.at("status") == "synced") ++synced;
    if (r.at("status") == "skipped") ++skipped;
  }
  EXPECT_EQ(skipped, rows);
  EXPECT_EQ(synced, 2000 - rows);
  EXPECT_EQ(db->exec("SELECT count(*) FROM " + table).one().get<std::int64_t>(0), 2000);
  EXPECT_EQ(db->exec("SELECT count(*) FROM entity_row_change_history WHERE entity_type_id = $1",
                     {pg::uuid(*Uuid::parse(type_id))})
                .one()
                .get<std::int64_t>(0),
            2000);
  db->close();
}

TEST_F(SyncDesktop, TheWebSocketRelaysAppliedPushesAndRefusesAForeignPage) {
  auto made = post("/api/orchestration/entity-types", R"({"name":"Heard","field_definitions":[]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string type_id(bj::parse(made.body).at("entity_type_id").as_string());
  const std::string port = std::to_string(desktop_->port());
  WsClientProcess client("scenario " + port + " " + type_id + " " + Uuid::v4().str() + " " +
                         Uuid::v4().str() + " " + Uuid::v4().str());
  const auto report = platform::json::parse_value(client.rest());
  EXPECT_EQ(bj::serialize(report.at("a")), R"([{"event":"changes_received","count":3}])");
  EXPECT_EQ(bj::serialize(report.at("b")), R"([{"event":"changes_received","count":3}])");
  EXPECT_EQ(bj::serialize(report.at("late")), "[]");
  EXPECT_EQ(bj::serialize(report.at("after_errors")), "[]");
  EXPECT_EQ(report.at("pong"), "x");
  for (int i = 0; i < 100 && desktop_->lines_with("[sync-ws] Client disconnected").size() < 3; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(desktop_->lines_with("[sync-ws] Client connected").size(), 3u);
  EXPECT_EQ(desktop_->lines_with("[sync-ws] Client disconnected").size(), 3u);

  WsClientProcess foreign("origin " + port);
  EXPECT_EQ(foreign.rest(), "403\n");
  EXPECT_EQ(desktop_->lines_with("[sync-ws] Client connected").size(), 3u);
}

}  // namespace
}  // namespace zarvo_sync_test
