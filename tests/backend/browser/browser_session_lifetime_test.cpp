// How long a browser lives: the idle sweep, a full gate that takes the place of the conversation
// idle longest (never one in use, never a live view), and a user's live allow-list, which the
// running browser and its proxy read for every request, so a deleted entry stops admitting at
// once and ends the tunnels it had let through.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/browser/browser_test_support.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"
#include "support/fixture_pages.hpp"

namespace {

namespace browser = zarvo_backend::services::browser;
using namespace zarvo_browser_test;
using platform::Uuid;
using namespace std::chrono_literals;

std::shared_ptr<browser::BrowserSession> launch(RegistryFixture& fx, const Uuid& id,
                                                browser::SessionKind kind,
                                                browser::EgressPolicy policy = {}) {
  return fx.registry->get_or_launch(id, fx.dir, std::nullopt, false, std::move(policy), std::nullopt, kind);
}

bool ended(RegistryFixture& fx, const Uuid& id, pid_t pid) {
  return !fx.registry->get(id) && wait_until([&] { return group_of(pid).empty(); }, 10s);
}

TEST(BrowserLifetime, ASessionNothingHoldsEndsWhenIdleAndAHeldOneStays) {
  auto settings = test_settings();
  settings.idle_limit = 800ms;
  RegistryFixture fx(settings);
  const auto idle = Uuid::v4(), held = Uuid::v4();
  const pid_t idle_pid = launch(fx, idle, browser::SessionKind::Conversation)->browser_pid();
  auto session = launch(fx, held, browser::SessionKind::LiveView);
  const pid_t held_pid = session->browser_pid();
  {
    const auto use = session->use();  // a tool call or a screencast on view
    session.reset();
    EXPECT_TRUE(wait_until([&] { return !fx.registry->get(idle); }, 10s)) << "the idle session stayed";
    EXPECT_TRUE(ended(fx, idle, idle_pid));
    std::this_thread::sleep_for(1500ms);  // well past the limit while held
    EXPECT_TRUE(fx.registry->get(held)) << "a held session was ended";
    EXPECT_FALSE(group_of(held_pid).empty());
  }
  EXPECT_TRUE(wait_until([&] { return !fx.registry->get(held); }, 10s)) << "idle once let go";
  EXPECT_TRUE(ended(fx, held, held_pid));
  EXPECT_TRUE(wait_until([&] { return fx.registry->running() == 0; }, 5s)) << "a gate place was kept";
}

TEST(BrowserLifetime, AFullGateEndsTheConversationIdleLongestAndNeverOneInUseOrALiveView) {
  RegistryFixture fx;
  const auto oldest = Uuid::v4(), live = Uuid::v4(), recent = Uuid::v4();
  const pid_t oldest_pid = launch(fx, oldest, browser::SessionKind::Conversation)->browser_pid();
  launch(fx, live, browser::SessionKind::LiveView);
  auto recent_session = launch(fx, recent, browser::SessionKind::Conversation);
  { const auto use = recent_session->use(); }  // used after the others
  const auto fourth = Uuid::v4();
  EXPECT_NO_THROW(launch(fx, fourth, browser::SessionKind::Conversation));
  EXPECT_TRUE(ended(fx, oldest, oldest_pid)) << "the conversation idle longest gave its place";
  EXPECT_TRUE(fx.registry->get(live));
  EXPECT_TRUE(fx.registry->get(recent));
  EXPECT_EQ(fx.registry->running(), 3);

  // With the conversations in use and a live view, no place is taken from anyone.
  const auto use_recent = recent_session->use();
  const auto use_fourth = fx.registry->get(fourth)->use();
  try {
    launch(fx, Uuid::v4(), browser::SessionKind::Conversation);
    ADD_FAILURE() << "a fourth browser launched";
  } catch (const browser::BrowserError& e) {
    EXPECT_STREQ(
        e.what(),
        "browser launch failed: Browser Session Gate is full (3 concurrent browsers). Close a session "
        "or try again shortly.");
  }
  EXPECT_TRUE(fx.registry->get(live) && fx.registry->get(recent) && fx.registry->get(fourth));
  EXPECT_EQ(fx.registry->running(), 3);
}

class LiveAllowList : public ::testing::Test {
 protected:
  const Uuid user_ = Uuid::v4();
  RegistryFixture fx_;
  zarvo_test::FixturePages pages_;

  void allow(std::vector<std::string> ranges) {
    fx_.registry->refresh_allow_list(user_, [&] {
      std::vector<platform::net::Cidr> out;
      for (const auto& r : ranges) out.push_back(platform::net::parse_cidr(r));
      return out;
    });
  }
  browser::EgressPolicy live_policy() {
    browser::EgressPolicy policy;
    policy.live_allow = fx_.registry->allow_list(user_);
    return policy;
  }
};

TEST_F(LiveAllowList, ADeletedEntryRefusesTheRunningBrowserAtOnce) {
  pages_.add("/page", "<p>fixture</p>");
  allow({"127.0.0.0/8"});
  const auto id = Uuid::v4();
  auto session = launch(fx_, id, browser::SessionKind::LiveView, live_policy());
  auto lock = session->lock();
  const auto page = session->active_page(lock);
  EXPECT_NO_THROW(session->navigate(lock, page, pages_.url("/page")));
  EXPECT_EQ(pages_.requested("/page"), 1u);
  allow({});  // the entry deleted
  try {
    session->navigate(lock, page, pages_.url("/page?again"));
    ADD_FAILURE() << "the running browser still reached the page server";
  } catch (const browser::BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << e.what();
  }
  EXPECT_EQ(pages_.requested("/page"), 1u) << "the page server saw the request";
  allow({"127.0.0.1/32"});  // and an entry added is read at once
  EXPECT_NO_THROW(session->navigate(lock, page, pages_.url("/page")));
  EXPECT_EQ(pages_.requested("/page"), 2u);
}

TEST_F(LiveAllowList, ADeletedEntryEndsTheTunnelsItAdmitted) {
  allow({"127.0.0.0/8"});
  // The running browser's own proxy, as its command line names it.
  const auto session = launch(fx_, Uuid::v4(), browser::SessionKind::LiveView, live_policy());
  const auto line = command_line(session->browser_pid());
  const auto at = line.find("--proxy-server=http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const auto proxy_port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 32)));
  // A tunnel through the proxy to the page server, as the browser's CONNECT makes one.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string hello = "CONNECT 127.0.0.1:" + std::to_string(pages_.port()) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  const auto read_some = [&](std::chrono::milliseconds wait) -> std::optional<std::string> {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[512];
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  };
  const auto established = read_some(5s);
  ASSERT_TRUE(established);
  EXPECT_TRUE(established->starts_with("HTTP/1.1 200")) << *established;
  EXPECT_FALSE(read_some(300ms)) << "the tunnel is open and quiet";
  allow({"10.0.0.0/8"});  // the loopback entry deleted: the refresh ends what it no longer admits
  const auto after = read_some(5s);
  EXPECT_TRUE(after && after->empty()) << "the tunnel stayed open after its entry was deleted";
  close(fd);
}

}  // namespace
