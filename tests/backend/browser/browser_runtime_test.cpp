// Headless Chromium driven over its debugging pipe: the launch (as an unprivileged account with
// its sandbox when we are root, no listening socket), the gate of 3, the end of a session and
// of the backend (no process of the browser's group is left), a stopped browser, and the
// egress policy on the requests of real pages served by the fixture page server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/browser/browser_test_support.hpp"
#include "platform/net_address.hpp"
#include "platform/process.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "support/fixture_pages.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace browser = zarvo_backend::services::browser;
using namespace zarvo_browser_test;
using platform::Uuid;
using Clock = std::chrono::steady_clock;

// The listening TCP sockets of these processes, as `ss -ltnp` shows them.
std::vector<std::string> listening_lines(const std::set<pid_t>& pids) {
  // Collects the `ss` lines that name one of the pids. A line that names two of them is added once
  // for each.
  std::vector<std::string> out;
  FILE* ss = popen("ss -ltnpH 2>/dev/null", "r");
  if (!ss) return out;
  char line[4096];
  while (fgets(line, sizeof line, ss)) {
    const std::string text(line);
    // The comma after the number keeps pid 12 from matching a line with pid=123.
    for (pid_t p : pids)
      if (text.find("pid=" + std::to_string(p) + ",") != std::string::npos) out.push_back(text);
  }
  pclose(ss);
  return out;
}

// Follows one browser from launch to end: it answers a script, its command line and processes have
// the expected form, and nothing of it is left afterwards.
TEST(BrowserLaunch, HeadlessSandboxedWithoutAPortAndGoneWithItsGroupWhenEnded) {
  RegistryFixture fx;
  const auto id = Uuid::v4();
  auto session = fx.registry->get_or_launch(id, fx.dir, std::nullopt, false, browser::EgressPolicy{});
  // The pid and the profile path are read now because the checks after the end still need them,
  // when the session is gone.
  const pid_t pid = session->browser_pid();
  const fs::path profile = session->profile_dir();
  {
    // The lock lives only in this block, so it is released before the session is reset and ended
    // below. A computed 3 shows that commands and answers pass over the pipe.
    auto lock = session->lock();
    auto page = session->active_page(lock);
    EXPECT_EQ(session->evaluate(lock, page, "1 + 2").as_int64(), 3);
  }
  EXPECT_TRUE(fs::is_directory(profile));
  // The profile must lie under the registry's own data directory, in "profiles".
  EXPECT_TRUE(profile.string().starts_with((fx.dir / "profiles").string()));

  // The helpers have to share the browser's process group, because the check at the end looks for
  // leftovers through that group.
  const auto group = group_of(pid);
  ASSERT_GE(group.size(), 2u) << "the browser and its helpers share its group";
  const auto cmdline = command_line(pid);
  // The browser is to be driven through a pipe and keep its sandbox, so the port switch and
  // --no-sandbox must both be absent.
  EXPECT_NE(cmdline.find("--headless"), std::string::npos);
  EXPECT_NE(cmdline.find("--remote-debugging-pipe"), std::string::npos);
  EXPECT_EQ(cmdline.find("--no-sandbox"), std::string::npos);
  EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
  // Only root can switch to another account. In any other run the browser keeps the user of the
  // test, and there is nothing to compare.
  if (geteuid() == 0) {
    const auto nobody = platform::process::find_account("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(uid_of(pid), nobody->uid) << "as root the browser runs as the unprivileged account";
  }
  // Without this flag the loop would pass even if the group held no renderer at all.
  bool renderer_seen = false;
  for (pid_t p : group) {
    if (command_line(p).find("--type=renderer") == std::string::npos) continue;
    renderer_seen = true;
    // In /proc status a Seccomp value of 2 means filter mode.
    EXPECT_EQ(status_field(p, "Seccomp"), "2") << "the renderer runs in its sandbox";
  }
  EXPECT_TRUE(renderer_seen);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(listening_lines(group).empty()) << listening_lines(group).front();

  session.reset();
  fx.registry->end(id);
  // Processes take a moment to exit and be reaped, so the group is polled for up to 5 s instead of
  // being checked once.
  EXPECT_TRUE(wait_until([&] { return group_of(pid).empty(); }, std::chrono::seconds(5)))
      << group_of(pid).size() << " processes of the group left";
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(fx.registry->running(), 0);
  fx.registry->end(id);  // an id no longer there: nothing
}

// Fills the three places, checks that asking again for a known id takes none, and then that a
// fourth id is refused until a place is given back.
TEST(BrowserLaunch, AFourthConcurrentBrowserMeetsTheGate) {
  RegistryFixture fx;
  std::vector<Uuid> ids = {Uuid::v4(), Uuid::v4(), Uuid::v4()};
  // The returned sessions are dropped at once. The registry keeps them running, as the get() below
  // relies on.
  for (const auto& id : ids) fx.registry->get_or_launch(id, fx.dir, std::nullopt, false, {});
  EXPECT_EQ(fx.registry->get_or_launch(ids[1], fx.dir, std::nullopt, false, {}), fx.registry->get(ids[1]))
      << "an id already there is the same session, no new place";
  // A try block instead of EXPECT_THROW, because the exact wording of the message is checked too.
  try {
    fx.registry->get_or_launch(Uuid::v4(), fx.dir, std::nullopt, false, {});
    ADD_FAILURE() << "a fourth browser launched";
  } catch (const browser::BrowserError& e) {
    EXPECT_STREQ(
        e.what(),
        "browser launch failed: Browser Session Gate is full (3 concurrent browsers). Close a session or "
        "try again shortly.");
  }
  // Ending one session gives its place back: 3 - 1 + 1 leaves three running after the next launch.
  fx.registry->end(ids[0]);
  const auto fourth = Uuid::v4();
  EXPECT_NO_THROW(fx.registry->get_or_launch(fourth, fx.dir, std::nullopt, false, {}));
  EXPECT_EQ(fx.registry->running(), 3);
}

TEST(BrowserLaunch, AStoppedBrowserFailsThePendingCallWithinItsLimit) {
  browser::LaunchSettings settings = test_settings();
  // The limit is set to 1 s, and the time bounds at the end of the test are measured against it.
  settings.script_limit = std::chrono::milliseconds(1000);
  RegistryFixture fx(settings);
  const auto id = Uuid::v4();
  auto session = fx.registry->get_or_launch(id, fx.dir, std::nullopt, false, {});
  auto lock = session->lock();
  // The page is fetched while the browser still answers, so the evaluation alone meets the stopped
  // process.
  auto page = session->active_page(lock);
  const pid_t pid = session->browser_pid();
  // SIGSTOP freezes the browser without closing its end of the pipe. No end of file tells the
  // caller that something is wrong, so only the time limit can end the call.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto started = Clock::now();
  try {
    session->evaluate(lock, page, "1");
    ADD_FAILURE() << "a stopped browser answered";
  } catch (const browser::BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  const auto took = Clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(8)) << "the script limit and the protocol's margin";
  // The lower bound shows that the call waited for its limit and did not fail at once for another
  // reason.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Lets the browser run again, so the tear-down deals with a process that can respond.
  kill(pid, SIGCONT);
}

// Both launches fail on their settings: first on a binary that does not exist, then, as root, on
// an account that does not exist.
TEST(BrowserLaunch, AMissingBinaryOrAccountFailsTheLaunchNamingTheCause) {
  auto settings = test_settings();
  settings.chromium = "/nonexistent/chromium";
  RegistryFixture missing(settings);
  try {
    missing.registry->get_or_launch(Uuid::v4(), missing.dir, std::nullopt, false, {});
    ADD_FAILURE();
  } catch (const browser::BrowserError& e) {
    EXPECT_EQ(std::string(e.what()),
              "browser launch failed: the browser binary /nonexistent/chromium is missing");
  }
  EXPECT_EQ(missing.registry->running(), 0) << "a failed launch gives its place back";
  if (geteuid() == 0) {
    // Starts again from the default settings, so the missing binary of the first part cannot be
    // what fails here.
    settings = test_settings();
    settings.account = "no-such-account-zarvo";
    RegistryFixture no_account(settings);
    EXPECT_THROW(no_account.registry->get_or_launch(Uuid::v4(), no_account.dir, std::nullopt, false, {}),
                 browser::BrowserError);
  }
}

// A shell script stands in for the browser: it writes a bus error and a fatal sandbox error to
// stderr and exits with 1. The launch must fail with the second line in its message and without
// the first.
TEST(BrowserLaunch, ABrowserWhoseSandboxCannotStartFailsTheLaunchWithItsWords) {
  TempDir bin;
  const auto fake = bin.path / "chromium";
  // The temporary stream closes the file at the end of this statement. A script still open for
  // writing could not be executed.
  std::ofstream(fake)
      << "#!/bin/sh\n"
         "echo '[1:1:1219/120000.000000:ERROR:dbus/bus.cc:405] Failed to connect to the bus' >&2\n"
         "echo '[1:1:1219/120000.000000:FATAL:zygote_host_impl_linux.cc:128] No usable sandbox!' >&2\n"
         "exit 1\n";
  // Others need read and execute rights because, when the test runs as root, the browser is
  // started under an unprivileged account.
  fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto settings = test_settings();
  settings.chromium = fake;
  RegistryFixture fx(settings);
  try {
    fx.registry->get_or_launch(Uuid::v4(), fx.dir, std::nullopt, false, {});
    ADD_FAILURE() << "launched";
  } catch (const browser::BrowserError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("browser launch failed: ")) << what;
    EXPECT_NE(what.find("No usable sandbox!"), std::string::npos) << what;
    EXPECT_EQ(what.find("dbus"), std::string::npos) << "the bus noise is left out: " << what;
  }
  EXPECT_EQ(fx.registry->running(), 0);
  EXPECT_TRUE(fs::is_empty(fx.dir / "profiles")) << "the failed launch leaves no profile";
}

// Prepares the profiles directory as an earlier run could have left it, then constructs a registry
// and watches which of the two profiles survives.
TEST(BrowserLaunch, TheStartUpSweepKeepsOnlyThePersistentProfile) {
  TempDir dir;
  fs::create_directories(dir.path / "profiles" / "persistent");
  fs::create_directories(dir.path / "profiles" / "left-by-a-crash" / "data");
  std::ofstream(dir.path / "profiles" / "left-by-a-crash" / "data" / "Cookies") << "x";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set after the contents are created, since adding an entry to the directory would renew its
  // time. The leftover now looks an hour old.
  fs::last_write_time(dir.path / "profiles" / "left-by-a-crash", old);
  browser::BrowserSessionRegistry registry(dir.path, test_settings());
  // Polled, so the sweep need not be finished when the constructor returns. The persistent profile
  // is checked only after the leftover is gone, when the sweep is known to have run.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir.path / "profiles" / "left-by-a-crash"); },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(dir.path / "profiles" / "persistent"));
}

// Not a test of its own: run by BrowserLaunch.NoBrowserOutlivesAKilledBackend in a child
// process, it launches a browser, reports its pid and waits to be killed.
TEST(BrowserHolder, HoldsABrowserUntilKilled) {
  // The variable both marks the child run and carries its data directory. In an ordinary run it is
  // not set and the test is skipped.
  const char* holder = std::getenv("ZARVO_BROWSER_HOLDER");
  if (!holder) GTEST_SKIP() << "only run as the child of NoBrowserOutlivesAKilledBackend";
  browser::BrowserSessionRegistry registry(holder, test_settings());
  auto session = registry.get_or_launch(Uuid::v4(), holder, std::nullopt, false, {});
  {
    // Asks for a page first, so the pid is reported only for a browser that already answers.
    auto lock = session->lock();
    session->active_page(lock);
  }
  std::printf("browser-pid %d\n", session->browser_pid());
  // Stdout is a pipe here and therefore fully buffered. Without the flush the line would stay in
  // the buffer during the sleep and the parent would not see it.
  std::fflush(stdout);
  // Longer than the 40 s the parent waits for the pid, but finite, so a holder that is not killed
  // still ends by itself.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(BrowserLaunch, NoBrowserOutlivesAKilledBackend) {
  TempDir dir;
  platform::process::Options options;
  // Starts this same test binary again, with a filter that selects only the holder test.
  options.argv = {fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=BrowserHolder.HoldsABrowserUntilKilled"};
  options.set_env = {{"ZARVO_BROWSER_HOLDER", dir.path.string()}};
  // The holder runs its one test whatever share of the tests this run was given.
  options.unset_env = {"ZARVO_TEST_SHARD", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
  auto holder = platform::process::spawn_piped(options);
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  pid_t browser_pid = 0;
  while (Clock::now() < deadline && !browser_pid) {
    // A read may bring only part of the output, so it is gathered in `out` and searched again
    // after each read. End of output or an error ends the loop.
    char buf[512];
    const auto n = read(holder.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The number is parsed only once its newline has arrived; otherwise "browser-pid 12" followed
    // by "345" would give pid 12. The offset 12 is the length of "browser-pid " with its space.
    if (auto at = out.find("browser-pid ");
        at != std::string::npos && out.find('\n', at) != std::string::npos)
      browser_pid = std::stoi(out.substr(at + 12));
  }
  ASSERT_GT(browser_pid, 0) << out;
  // The group must be alive before the kill, or finding it empty afterwards would prove nothing.
  ASSERT_GE(group_of(browser_pid).size(), 2u);
  // SIGKILL cannot be caught, so no destructor or handler of the holder gets to close the browser.
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  holder.wait();
  EXPECT_TRUE(wait_until([&] { return group_of(browser_pid).empty(); }, std::chrono::seconds(10)))
      << group_of(browser_pid).size() << " processes of the browser's group outlived the backend";
}

// The registry and the page server are ordinary members, so each test gets new ones and its
// request counts start at zero.
class BrowserEgress : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {platform::pg::uuid(user)});
    return user;
  }
  // Loads `url` in a fresh session under `policy` (held until `held` returns): the navigation's
  // error text, empty when it loaded.
  std::string load(const browser::EgressPolicy& policy, const std::string& url,
                   const std::function<void()>& held = {}) {
    const auto id = Uuid::v4();
    auto session = fx_.registry->get_or_launch(id, fx_.dir, std::nullopt, false, policy);
    std::string error;
    {
      auto lock = session->lock();
      auto page = session->active_page(lock);
      // Only a BrowserError becomes the returned text. Any other exception passes through and
      // fails the test.
      try {
        session->navigate(lock, page, url);
      } catch (const browser::BrowserError& e) {
        error = e.what();
      }
    }
    // Runs with the lock released and the session still open, so requests the page makes after the
    // navigation can still finish while the callback waits for them.
    if (held) held();
    session.reset();
    fx_.registry->end(id);
    return error;
  }
  RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
};

// The same page is loaded three times: with only another user's entry, with the user's own, and
// after that one is deleted. The policy is built anew for each load, so each reflects the entries
// of that moment.
TEST_F(BrowserEgress, ALiveSessionLoadsItsUsersAllowListAndNoOneElses) {
  namespace egress = zarvo_backend::services::browser_egress_service;
  pages_.add("/page", "<p>fixture</p>");
  const auto user = new_user();
  const auto other = new_user();
  egress::create_entry(pool(), other, {.cidr = "127.0.0.0/8", .label = std::nullopt});
  zarvo_test::LogCapture log;
  EXPECT_NE(load(egress::live_policy(pool(), *fx_.registry, user), pages_.url("/page"))
                .find("ERR_BLOCKED_BY_CLIENT"),
            std::string::npos)
      << "another user's entry is not loaded";
  // The server saw nothing, so the request was refused before it reached the network and not
  // merely hidden from the page.
  EXPECT_EQ(pages_.requested("/page"), 0u);
  EXPECT_TRUE(log.contains("[browser-egress] BLOCKED GET " + pages_.url("/page")));

  const auto entry = egress::create_entry(pool(), user, {.cidr = "127.0.0.1/8", .label = "loopback"});
  EXPECT_EQ(entry.cidr, "127.0.0.0/8");
  EXPECT_EQ(load(egress::live_policy(pool(), *fx_.registry, user), pages_.url("/page")), "");
  EXPECT_EQ(pages_.requested("/page"), 1u);

  egress::delete_entry(pool(), user, entry.entry_id);
  EXPECT_NE(load(egress::live_policy(pool(), *fx_.registry, user), pages_.url("/page"))
                .find("ERR_BLOCKED_BY_CLIENT"),
            std::string::npos);
  // Still 1 from the allowed load, so the load after the deletion added no request.
  EXPECT_EQ(pages_.requested("/page"), 1u);
}

TEST_F(BrowserEgress, WithoutAnAllowListLoopbackIsRefusedByAddressAndByName) {
  pages_.add("/page", "<p>fixture</p>");
  zarvo_test::LogCapture log;
  // One URL holds the address and the other a name that leads to it, so a check of literal
  // addresses alone would not be enough.
  for (const auto& url : {pages_.url("/page"), pages_.url_as("localhost", "/page")}) {
    SCOPED_TRACE(url);
    EXPECT_NE(load(browser::EgressPolicy{}, url).find("ERR_BLOCKED_BY_CLIENT"), std::string::npos);
    EXPECT_TRUE(log.contains("[browser-egress] BLOCKED GET " + url));
  }
  EXPECT_EQ(pages_.requested("/page"), 0u);
}

TEST_F(BrowserEgress, AReplayRefusesPostsAndOffDomainSubresources) {
  // Names under shop.localhost point at the fixture server (Chromium sends *.localhost to
  // loopback itself); the test's policy admits loopback so that only the replay rules decide.
  browser::EgressPolicy replay;
  replay.phase = browser::EgressPhase::Replay;
  replay.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
  // 0x7f000001 is 127.0.0.1. Any other name fails to resolve, so the outcome does not depend on
  // the machine's DNS.
  replay.resolver = [](const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost"))
      return std::vector<platform::net::Address>{platform::net::Address::v4(0x7f000001)};
    throw platform::net::ResolveError("no such name");
  };
  replay = replay.with_recorded_domains({"SHOP.LOCALHOST"});
  const auto off_domain = pages_.url("/off.png");
  pages_.add("/ok.txt", "ok", "text/plain");
  // The page makes one request of each kind: an image off the domain, a POST to its own host and a
  // plain GET to its own host. The GET must pass, which shows that subresources are not refused
  // altogether.
  pages_.add("/list", "<p>list</p><img src=\"" + off_domain +
                          "\"><script>fetch('/post', {method: 'POST', body: 'x'}).catch(() => {});"
                          "fetch('/ok.txt').catch(() => {});</script>");
  zarvo_test::LogCapture log;
  const auto start = pages_.url_as("a.shop.localhost", "/list");
  // The navigation can return before the script's requests are decided. Waiting for the GET to
  // arrive and the POST to be logged keeps the session open until both have happened.
  const auto held = [&] {
    EXPECT_TRUE(wait_until([&] { return pages_.requested("/ok.txt") == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(
        wait_until([&] { return log.contains("[browser-egress] BLOCKED POST"); }, std::chrono::seconds(5)));
  };
  EXPECT_EQ(load(replay, start, held), "") << "a sub-domain of the recorded domain, given in capitals";
  EXPECT_TRUE(log.contains("[browser-egress] BLOCKED GET " + off_domain));
  // The zero counts are read after the session has ended, so no late request can still arrive and
  // change them.
  EXPECT_EQ(pages_.requested("/post"), 0u);
  EXPECT_EQ(pages_.requested("/off.png"), 0u);
  EXPECT_EQ(pages_.requested("/list"), 1u);
  EXPECT_NE(load(replay, pages_.url_as("localhost", "/list")).find("ERR_BLOCKED_BY_CLIENT"),
            std::string::npos)
      << "the parent of the recorded domain is not under it";
}

TEST_F(BrowserEgress, WebSocketsPassThePolicyToo) {
  // WebSocket connections never reach the request interception; the browser's proxy judges them.
  const auto ws = "ws://127.0.0.1:" + std::to_string(pages_.port()) + "/ws";
  // Opens the socket in a session of its own and returns nothing. The caller judges by the
  // server's count and the log.
  const auto open_socket = [&](const browser::EgressPolicy& policy) {
    const auto id = Uuid::v4();
    auto session = fx_.registry->get_or_launch(id, fx_.dir, std::nullopt, false, policy);
    {
      auto lock = session->lock();
      auto page = session->active_page(lock);
      // The promise resolves on open, on error or after 3 s and is never rejected, so a refused
      // socket does not make the evaluation throw.
      session->evaluate(lock, page,
                        "new Promise((done) => { const s = new WebSocket('" + ws +
                            "'); s.onopen = () => done('open'); s.onerror = () => done('error'); "
                            "setTimeout(() => done('waited'), 3000); })");
    }
    session.reset();
    fx_.registry->end(id);
  };
  zarvo_test::LogCapture log;
  open_socket(browser::EgressPolicy{});
  EXPECT_EQ(pages_.requested("/ws"), 0u) << "without an allow-list the handshake never reaches 127.0.0.1";
  // The log names a CONNECT and only host and port, because the proxy is asked for a tunnel and
  // not for a URL.
  EXPECT_TRUE(log.contains("[browser-egress] BLOCKED CONNECT 127.0.0.1:" + std::to_string(pages_.port())));
  browser::EgressPolicy allowed;
  allowed.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
  open_socket(allowed);
  // The count goes from 0 to 1, so the single handshake seen is that of the allowed session.
  EXPECT_EQ(pages_.requested("/ws"), 1u) << "inside the allow-list it does";
}

}  // namespace
