// The sync notification WebSocket with Python's websockets library as the client: one frame per
// push that applied changes, to every client connected at the time, pings answered, the Origin
// guard, and a session that fell behind the channel.
#include <thread>

#include "backend/sync/sync_test_support.hpp"
#include "backend/sync/sync_ws_client.hpp"
#include "support/test_util.hpp"

namespace zarvo_sync_test {
namespace {

using namespace std::chrono_literals;

class SyncWebSocket : public SyncSuite {
 protected:
  std::string port() const {
    const auto url = backend_->url("");
    return url.substr(url.rfind(':') + 1);
  }
  // Waits (bounded) until `n` lines hold `text`.
  static bool wait_for_lines(const zarvo_test::LogLines& log, const std::string& text, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (log.matching(text).size() >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(SyncWebSocket, ClientsConnectedAtThePushHearOneFrameOfWhatWasApplied) {
  zarvo_test::LogLines log("info");
  const Uuid type = native_type(R"([{"name":"t","field_type":"text","required":false}])");
  const std::string rows = Uuid::v4().str() + " " + Uuid::v4().str() + " " + Uuid::v4().str();
  WsClientProcess client("scenario " + port() + " " + type.str() + " " + rows);
  const auto report = parse(client.rest());
  EXPECT_EQ(report.at("pushed"), parse(R"(["synced","synced","synced"])"));
  EXPECT_EQ(report.at("a"), parse(R"([{"event":"changes_received","count":3}])"));
  EXPECT_EQ(report.at("b"), parse(R"([{"event":"changes_received","count":3}])"));
  EXPECT_EQ(report.at("late"), parse("[]"));
  EXPECT_EQ(report.at("errors_pushed"), parse(R"(["error","skipped"])"));
  EXPECT_EQ(report.at("after_errors"), parse("[]"));
  EXPECT_EQ(report.at("pong"), "x");
  EXPECT_EQ(report.at("after_text"), parse("[]"));
  ASSERT_TRUE(wait_for_lines(log, "[sync-ws] Client disconnected", 3))
      << "three sessions end with their close";
  EXPECT_EQ(log.matching("[sync-ws] Client connected").size(), 3u);
}

TEST_F(SyncWebSocket, AnUpgradeFromAForeignPageIsRefused) {
  zarvo_test::LogLines log("info");
  WsClientProcess client("origin " + port());
  EXPECT_EQ(client.rest(), "403\n");
  EXPECT_TRUE(log.matching("[sync-ws]").empty());
}

TEST_F(SyncWebSocket, ASessionThatFellBehindLogsTheLossAndSendsWhatTheChannelHolds) {
  // The session looks at the channel once every 3 s here, so the burst below lands while it waits.
  start(3s);
  zarvo_test::LogLines log("info");
  WsClientProcess client("idle " + port() + " 4");
  ASSERT_EQ(client.line(), "connected");
  ASSERT_TRUE(wait_for_lines(log, "[sync-ws] Client connected", 1));
  std::this_thread::sleep_for(200ms);
  auto sender = backend_->state().sync_tx;
  for (std::uint64_t i = 1; i <= 150; ++i) ASSERT_TRUE(sender.send({"changes_received", i}));
  const auto frames = parse(client.line()).as_array();
  ASSERT_EQ(frames.size(), 100u);
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i], (bj::object{{"event", "changes_received"}, {"count", 51 + i}}));
  EXPECT_EQ(log.matching("[sync-ws] Lagged by 50 messages").size(), 1u);
}

}  // namespace
}  // namespace zarvo_sync_test
