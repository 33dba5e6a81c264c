// The live browser view over HTTP on 127.0.0.1 with real Chromium and the real database: a
// session opened, navigated, watched (screencast frames), clicked and typed into; its trace in
// the web flow form without typed text; a takeover that turns the agent's tools away without
// touching the page; close; another user's id 404 on every route; the launch gate under eight
// creates at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/browser/browser_tools.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "platform/cdp.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "support/fixture_pages.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace nav = zarvo_backend::agent::tools::browser_nav;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_test::HttpAnswer;
using zarvo_test::SseReader;

// A button that counts its clicks in the title, and an input.
constexpr const char* kPage = R"html(<!doctype html><title>Start</title><body style="margin:0">
<button style="position:absolute;left:0;top:0;width:200px;height:100px"
        onclick="document.title = 'Clicked ' + (++window.clicks)">Press</button>
<input aria-label="Secret" style="position:absolute;left:0;top:200px;width:200px;height:40px">
<script>window.clicks = 0;</script>)html";

// One marker for all searches: the trace, the error bodies and the captured log are each searched
// for this exact text, so typed input in a test must contain it unchanged to be caught.
constexpr const char* kTyped = "hunter2-Typed";

// HTTP calls, agent tools and direct registry access all meet in fx_.registry, which the backend
// shares. A test can therefore open a session by one way and watch or end it by another.
class BrowserLiveView : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // Both users exist from the start, so a 404 for the second one is about ownership and not
    // about an unknown user.
    pool().exec("INSERT INTO users (user_id) VALUES ($1), ($2)",
                {platform::pg::uuid(user_), platform::pg::uuid(other_)});
    // Pages are served on loopback, which the browser may reach only through an allow-list entry.
    // user_ gets one and other_ gets none.
    zarvo_backend::services::browser_egress_service::create_entry(
        pool(), user_, {.cidr = "127.0.0.0/8", .label = std::nullopt});
    pages_.add("/start", kPage);
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.browser_sessions = fx_.registry;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  // Stops the backend while the registry, the pages and the environment setting it works with
  // still exist.
  void TearDown() override { backend_.reset(); }

  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt) const {
    // Without a body no Content-Type is sent either, as for the plain POST routes such as /close.
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  static bj::value json(const HttpAnswer& a) { return platform::json::parse_value(a.body); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  std::string open_session() {
    const auto created = call("POST", "/api/browser/session");
    EXPECT_EQ(created.status, 200) << created.body;
    return std::string(json(created).at("session_id").as_string());
  }
  std::string title(const std::string& id) {
    const auto s = call("GET", "/api/browser/session/" + id + "/status");
    EXPECT_EQ(s.status, 200) << s.body;
    return std::string(json(s).at("title").as_string());
  }
  // Calls the tool in this process as the agent would, with the browser session's id as its
  // session_id, so it finds the same browser the HTTP routes drive. The button is found by its
  // name, not by coordinates.
  zarvo_backend::agent::tool::ToolResult agent_click(const std::string& id) {
    ToolContext ctx;
    ctx.db = shared_pool();
    ctx.user_id = user_;
    ctx.session_id = *Uuid::parse(id);
    ctx.browser_sessions = fx_.registry;
    ctx.is_local = true;
    return nav::BrowserTool(nav::BrowserAction::Click).call(bj::parse(R"({"target":{"name":"Press"}})"), ctx);
  }

  const Uuid user_ = Uuid::v4();
  const Uuid other_ = Uuid::v4();
  // Decides which user HTTP calls act as. It reads user_, and members are initialised in the order
  // they are declared, so it must stay below it.
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_browser_test::RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(BrowserLiveView, WatchClickTypeTakeOverAndClose) {
  // Opened before the session so that it covers the log of the whole run, up to the count at the
  // end.
  zarvo_test::LogCapture logs;
  const auto id = open_session();
  const auto base = "/api/browser/session/" + id;
  auto session = fx_.registry->get(*Uuid::parse(id));
  ASSERT_TRUE(session);
  // Kept now because the session is gone by the time the test looks for leftover processes.
  const auto group = session->browser_pid();

  const auto url = pages_.url("/start");
  const auto loaded = call("POST", base + "/navigate", bj::serialize(bj::object{{"url", url}}));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(json(loaded).at("title").as_string(), "Start");
  EXPECT_EQ(json(loaded).at("url").as_string(), url);

  SseReader cast(port(), "GET", base + "/screencast", {});
  ASSERT_EQ(cast.status(), 200);
  std::optional<std::string> frame;
  // Other events may come before the first frame, so up to ten are read and those without a frame
  // are skipped.
  for (int i = 0; i < 10 && !frame; ++i) {
    auto e = cast.next(std::chrono::seconds(10));
    ASSERT_TRUE(e) << "no screencast event";
    if (e->find("event: frame") != std::string::npos) frame = SseReader::data_of(*e);
  }
  ASSERT_TRUE(frame);
  const auto f = bj::parse(*frame).as_object();
  // A JPEG file begins with the bytes FF D8 FF, which are "/9j/" in base64.
  EXPECT_TRUE(f.at("data").as_string().starts_with("/9j/")) << "a JPEG in base64";
  EXPECT_GT(f.at("metadata").at("deviceWidth").to_number<double>(), 0);

  // A click at the button's place changes the page.
  ASSERT_EQ(call("POST", base + "/input", R"({"type":"click","x":50,"y":50})").status, 204);
  // The point (50, 50) is inside the 200 by 100 button at the top left; the page has no margin, so
  // page and view coordinates agree. The counter in the title goes from 0 to 1.
  EXPECT_EQ(title(id), "Clicked 1");
  // Typed text reaches the input and nothing else.
  ASSERT_EQ(call("POST", base + "/input", R"({"type":"click","x":50,"y":220})").status, 204);
  ASSERT_EQ(
      call("POST", base + "/input", bj::serialize(bj::object{{"type", "text"}, {"text", kTyped}})).status,
      204);
  ASSERT_EQ(
      call("POST", base + "/input", R"({"type":"key","event":"keyDown","key":"a","code":"KeyA","text":"a"})")
          .status,
      204);
  {
    // The value is read from the page itself, since no route gives typed text back. The session
    // lock is handed to both calls and ends with this block, before the next HTTP request.
    auto lock = session->lock();
    const auto value =
        session->evaluate(lock, session->active_page(lock), "document.querySelector('input').value");
    // The text event filled the input and the single keyDown added one more character, so both
    // kinds of input are shown to arrive, in order.
    EXPECT_EQ(value.as_string(), std::string(kTyped) + "a");
  }

  const auto traced = call("GET", base + "/trace");
  ASSERT_EQ(traced.status, 200);
  // The whole array is compared, so the two clicks, the text and the key sent through /input must
  // leave no entry at all, not merely one without the text.
  EXPECT_EQ(json(traced), bj::parse(R"([{"action":"navigate","url":")" + url + R"("}])")) << traced.body;
  EXPECT_EQ(traced.body.find(kTyped), std::string::npos);

  // The agent is turned away during a takeover, and the page stays as it was.
  ASSERT_EQ(call("POST", base + "/takeover/start").status, 204);
  // A takeover is reported as an error result the agent can read, not as an exception.
  const auto refused = agent_click(id);
  EXPECT_TRUE(refused.is_error());
  EXPECT_NE(refused.content.find("the user has taken over this browser"), std::string::npos)
      << refused.content;
  EXPECT_EQ(title(id), "Clicked 1");
  const auto back = call("POST", base + "/takeover/end");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json(back).at("taken_over"), bj::value(false));
  const auto clicked = agent_click(id);
  EXPECT_FALSE(clicked.is_error()) << clicked.content;
  // The count goes on from 1 to 2, which also shows that the page was not reloaded while the user
  // had it.
  EXPECT_EQ(title(id), "Clicked 2");

  // Dropped before the close, because a reference left here could keep the session object alive
  // after the route has ended it.
  session.reset();  // the test's own hold
  EXPECT_EQ(call("POST", base + "/close").status, 204);
  // The screencast ends with the session.
  bool ended = false;
  // Frames sent before the close may still be waiting in the stream, so they are read past until
  // the end event. If nothing more comes, the loop stops and the check below fails.
  for (int i = 0; i < 50 && !ended; ++i) {
    auto e = cast.next(std::chrono::seconds(5));
    if (!e) break;
    ended = e->find("event: end") != std::string::npos;
  }
  EXPECT_TRUE(ended);
  // Chromium runs as several processes and they exit some time after the close is answered, so the
  // group is polled until it is empty.
  EXPECT_TRUE(zarvo_browser_test::wait_until([&] { return zarvo_browser_test::group_of(group).empty(); },
                                             std::chrono::seconds(10)))
      << "no Chromium process left";
  EXPECT_EQ(call("GET", base + "/status").status, 404);
  EXPECT_EQ(logs.count(kTyped), 0u) << "typed text is never logged";
}

TEST_F(BrowserLiveView, AnotherUsersSessionIsNotFoundOnEveryRoute) {
  const auto id = open_session();
  const auto base = "/api/browser/session/" + id;
  ASSERT_EQ(call("POST", base + "/navigate", bj::serialize(bj::object{{"url", pages_.url("/start")}})).status,
            200);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // Each body is one the route would accept from the owner, so the 404 comes from the ownership
  // check and not from a refused body.
  const std::vector<Case> routes = {
      {"POST", "/navigate", R"({"url":"http://127.0.0.1:1/"})"},
      {"POST", "/control", R"({"action":"reload"})"},
      {"GET", "/screencast", std::nullopt},
      {"POST", "/input", R"({"type":"click","x":50,"y":50})"},
      {"GET", "/trace", std::nullopt},
      {"GET", "/status", std::nullopt},
      {"POST", "/takeover/start", std::nullopt},
      {"POST", "/takeover/end", std::nullopt},
      {"POST", "/close", std::nullopt},
  };
  {
    // The backend runs in this process, so changing the variable changes who the next requests act
    // as. The end of the block puts the owner back.
    zarvo_auth_test::ScopedEnv as_other{"ZARVO_USER_ID", other_.str().c_str()};
    for (const auto& r : routes) {
      const auto answer = call(r.method, base + r.path, r.body);
      EXPECT_EQ(answer.status, 404) << r.method << " " << r.path << " " << answer.body;
      EXPECT_NE(answer.body.find("browser session not found"), std::string::npos) << answer.body;
    }
    // An unknown id answers alike, and a malformed one is a bad request.
    EXPECT_EQ(call("GET", "/api/browser/session/" + Uuid::v4().str() + "/status").status, 404);
    // 400 means the id cannot be a UUID at all, 404 that it is well formed but names no session of
    // this user.
    EXPECT_EQ(call("GET", "/api/browser/session/not-an-id/status").status, 400);
    // The other user's own session is theirs alone.
    const auto theirs = open_session();
    // Switches back to the first user inside the block, to show that the refusal holds in both
    // directions.
    zarvo_auth_test::ScopedEnv as_owner{"ZARVO_USER_ID", user_.str().c_str()};
    EXPECT_EQ(call("POST", "/api/browser/session/" + theirs + "/close").status, 404);
    // Ended through the registry, since requests now act as a user whose close was just refused.
    // Otherwise the browser would go on holding a place at the gate.
    fx_.registry->end(*Uuid::parse(theirs));
  }
  // Nothing the other user sent reached the page: no takeover, no click, session still open.
  const auto status = call("GET", base + "/status");
  // The title would read "Clicked 1" if the other user's click had landed, and a reload or a close
  // would show here too or answer 404.
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json(status).at("title").as_string(), "Start");
  EXPECT_EQ(json(status).at("taken_over"), bj::value(false));
  EXPECT_EQ(call("POST", base + "/close").status, 204);
}

TEST_F(BrowserLiveView, BadBodiesAreRefusedWithoutEchoingTypedText) {
  const auto id = open_session();
  const auto base = "/api/browser/session/" + id;
  struct Case {
    std::string path, body;
    int status;
  };
  // A url that is missing or not a string answers 422. A value of the right type that the route
  // does not accept answers 400, and so does a click without x. The bodies with typed text begin
  // with or equal kTyped, so an echo of the input would be found.
  const std::vector<Case> cases = {
      {"/navigate", R"({"url":"file:///etc/passwd"})", 400},
      {"/navigate", R"({"url":5})", 422},
      {"/navigate", R"({})", 422},
      {"/control", R"({"action":"explode"})", 400},
      {"/input", R"({"type":"click","x":-1,"y":5})", 400},
      {"/input", R"({"type":"click","y":5})", 400},
      {"/input", R"({"type":"mouse","event":"mouseFly","x":1,"y":1})", 400},
      {"/input", R"({"type":"key","event":"keyDown","text":"hunter2-Typed-too-long-for-a-key"})", 400},
      {"/input", R"({"type":"text","text":""})", 400},
      {"/input", R"({"type":"paste","text":"hunter2-Typed"})", 400},
  };
  for (const auto& c : cases) {
    const auto answer = call("POST", base + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << " " << answer.body;
    EXPECT_EQ(answer.body.find(kTyped), std::string::npos) << answer.body;
  }
  // Navigating to an address the allow-list does not hold is the browser's refusal.
  const auto blocked = call("POST", base + "/navigate", R"({"url":"http://10.255.255.1/"})");
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_NE(blocked.body.find("navigation failed"), std::string::npos) << blocked.body;
  const auto traced = call("GET", base + "/trace");
  EXPECT_EQ(json(traced), bj::array{}) << "a failed navigation is not recorded";
  EXPECT_EQ(call("POST", base + "/close").status, 204);
}

TEST_F(BrowserLiveView, TheAgentsOwnSessionIsWatchedByItsUserOnly) {
  // A conversation's session, launched by a tool, is the user's.
  const auto conversation = Uuid::v4();
  // No session is opened over HTTP here. The conversation's id doubles as the browser session's
  // id, and the first navigate launches the browser under it.
  ToolContext ctx;
  ctx.db = shared_pool();
  ctx.user_id = user_;
  ctx.session_id = conversation;
  ctx.browser_sessions = fx_.registry;
  ctx.is_local = true;
  const auto r =
      nav::BrowserTool(nav::BrowserAction::Navigate).call(bj::value{{"url", pages_.url("/start")}}, ctx);
  ASSERT_FALSE(r.is_error()) << r.content;
  EXPECT_EQ(title(conversation.str()), "Start");
  {
    zarvo_auth_test::ScopedEnv as_other{"ZARVO_USER_ID", other_.str().c_str()};
    EXPECT_EQ(call("GET", "/api/browser/session/" + conversation.str() + "/status").status, 404);
  }
  // Another user's conversation tool never drives it.
  ctx.user_id = other_;
  // Another user's session is refused with an exception, where a takeover gives an error result.
  // The context still names the same session; only the user has changed.
  EXPECT_THROW(nav::BrowserTool(nav::BrowserAction::Snapshot).call(bj::object{}, ctx),
               zarvo_backend::agent::tool::ToolError);
  fx_.registry->end(conversation);
}

TEST_F(BrowserLiveView, EightCreatesAtOnceMeetTheGateOfThree) {
  // Sized in advance so that each thread writes its own element. No lock is needed, and the
  // answers are read only after the threads have been joined.
  std::vector<HttpAnswer> answers(8);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = call("POST", "/api/browser/session"); });
  // The launches hold no handler slot: /api/me answers while they run.
  int me_answers = 0;
  // Asks every 50 ms for as long as the creates run and counts only answers that are good and took
  // under 2 seconds, so requests stuck behind a launch do not count.
  std::thread me([&] {
    while (!done) {
      const auto started = std::chrono::steady_clock::now();
      const auto a = call("GET", "/api/me");
      if (a.status == 200 && std::chrono::steady_clock::now() - started < std::chrono::seconds(2))
        ++me_answers;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the creates have been joined, so the polling covers all the launches and then
  // stops.
  done = true;
  me.join();
  EXPECT_GT(me_answers, 0);
  int opened = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++opened;
      // Sessions are ended only once all eight answers are in. Ending one earlier would free its
      // place, and a fourth create could then succeed.
      fx_.registry->end(*Uuid::parse(std::string(json(a).at("session_id").as_string())));
    } else {
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_NE(
          a.body.find("browser launch failed: Browser Session Gate is full (3 concurrent browsers). Close a "
                      "session or try again shortly."),
          std::string::npos)
          << a.body;
    }
  }
  // Of eight creates three open and the other five answer 409 at once or later, but none waits for
  // a place and then opens.
  EXPECT_EQ(opened, 3);
}

}  // namespace

namespace {

// A canvas of fresh noise every 30 ms: every frame differs and compresses badly.
constexpr const char* kNoise = R"html(<!doctype html><title>Noise</title><body style="margin:0">
<canvas id="c" width="800" height="600"></canvas>
<script>
const g = document.getElementById('c').getContext('2d');
const img = g.createImageData(800, 600);
setInterval(() => {
  for (let i = 0; i < img.data.length; i++) img.data[i] = (Math.random() * 256) | 0;
  g.putImageData(img, 0, 0);
}, 30);
</script>)html";

// Reads this process's own memory, which includes the backend because it runs here; frames queued
// for a slow client would show up in it. The field is in kB, stol stops at the unit, and a missing
// field gives 0.
long resident_kb() {
  const auto v = zarvo_browser_test::status_field(::getpid(), "VmRSS");
  return v.empty() ? 0 : std::stol(v);
}

TEST_F(BrowserLiveView, AScreencastNobodyReadsHoldsTheBrowserBackInsteadOfQueueing) {
  pages_.add("/noise", kNoise);
  const auto id = open_session();
  const auto base = "/api/browser/session/" + id;
  ASSERT_EQ(call("POST", base + "/navigate", bj::serialize(bj::object{{"url", pages_.url("/noise")}})).status,
            200);
  auto session = fx_.registry->get(*Uuid::parse(id));
  // Counts frames as they arrive from the browser, whether or not the client reads them. Comparing
  // this with what the client reads tells a held-back browser from a growing queue.
  std::atomic<int> delivered{0};
  const auto counter =
      session->cdp().on("Page.screencastFrame", [&](const bj::object&, const std::string&) { ++delivered; });

  SseReader cast(port(), "GET", base + "/screencast", {}, {}, 4096);
  ASSERT_EQ(cast.status(), 200);
  int frames = 0;
  // Three frames are read first, so the later silence cannot be mistaken for a screencast that
  // never started.
  for (int i = 0; i < 20 && frames < 3; ++i)
    if (auto e = cast.next(std::chrono::seconds(10)); e && e->find("event: frame") != std::string::npos)
      ++frames;
  ASSERT_EQ(frames, 3);

  // The client stops reading: once the socket's buffers are full the browser gets no more
  // acknowledgements and stops sending, and the process keeps no queue. How soon the buffers
  // fill depends on how fast the browser paints, so the wait is for the frames to stop.
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = delivered;
    auto quiet_since = std::chrono::steady_clock::now();
    // Each new frame restarts the 1.5 seconds of quiet: one noticed at 4.0 s moves the earliest
    // end to 5.5 s. The deadline of 60 seconds turns a browser that never stops into a failure
    // instead of a hang.
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(1500)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the browser kept sending to a client that reads nothing";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (delivered != seen) {
        seen = delivered;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
  }
  // Measured only after the frames have stopped, so filling the buffers does not count as growth.
  const auto rss_before = resident_kb();
  const int delivered_before = delivered;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(call("GET", base + "/trace").status, 200) << "other routes answer meanwhile";
  }
  // The page repaints about every 30 ms, so the 3 seconds above give it time for some hundred
  // paints. A browser that was not held back would pass the two stray frames allowed here at once.
  EXPECT_LE(delivered - delivered_before, 2) << "the browser kept sending to a client that reads nothing";
  // The limit is 20 MB, written in kB to match resident_kb().
  EXPECT_LT(resident_kb() - rss_before, 20 * 1024) << "memory grew while nobody read";

  // Reading again, what the buffers held comes first, then fresh frames from the browser.
  int resumed = 0;
  // The loop ends on frames newly arrived from the browser, not on frames read, because the first
  // ones read are old ones from the buffers and prove nothing about the browser resuming.
  for (int i = 0; i < 400 && delivered - delivered_before < 5; ++i)
    if (auto e = cast.next(std::chrono::seconds(10)); e && e->find("event: frame") != std::string::npos)
      ++resumed;
  EXPECT_GE(delivered - delivered_before, 5);
  EXPECT_GT(resumed, 2);
  // The handler refers to the local counter, so it is removed while the session and the counter
  // both still exist.
  session->cdp().off(counter);
  cast.close();
  session.reset();
  EXPECT_EQ(call("POST", base + "/close").status, 204);
}

TEST_F(BrowserLiveView, AReopenedScreencastReplacesTheOneLeftBehind) {
  const auto id = open_session();
  const auto base = "/api/browser/session/" + id;
  pages_.add("/noise", kNoise);
  ASSERT_EQ(call("POST", base + "/navigate", bj::serialize(bj::object{{"url", pages_.url("/noise")}})).status,
            200);
  SseReader first(port(), "GET", base + "/screencast", {});
  // One event is awaited so that the first screencast is really running before the second one is
  // opened.
  ASSERT_TRUE(first.next(std::chrono::seconds(10)));
  SseReader second(port(), "GET", base + "/screencast", {});
  int frames = 0;
  // Unlike the other loops, this one counts any event that is not a frame as a failure: the new
  // screencast must deliver frames from the start, with no end event meant for the old one.
  for (int i = 0; i < 20 && frames < 3; ++i)
    if (auto e = second.next(std::chrono::seconds(10)); e && e->find("event: frame") != std::string::npos)
      ++frames;
    else
      ADD_FAILURE() << (e ? *e : std::string("(nothing)"));
  EXPECT_EQ(frames, 3);
  // The first one's body ends; the session stays.
  bool first_ended = false;
  // Events already sent to the first reader come out before its end, so up to a hundred are read
  // until next() gives nothing.
  for (int i = 0; i < 100 && !first_ended; ++i) first_ended = !first.next(std::chrono::seconds(5));
  EXPECT_TRUE(first_ended);
  // Replacing a screencast ends only the stream; the browser behind it still answers.
  EXPECT_EQ(call("GET", base + "/status").status, 200);
  EXPECT_EQ(call("POST", base + "/close").status, 204);
}

}  // namespace

namespace {

TEST_F(BrowserLiveView, ACreateWhoseClientLeftEndsItsSession) {
  // A bare socket is used because the HTTP helper returns only with an answer, while this client
  // has to leave before it gets one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The zero length and the blank line make the request complete, so the backend can start the
  // launch without waiting for a body.
  const std::string request =
      "POST /api/browser/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
      "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The launch has begun (a gate place is taken) when the client goes.
  ASSERT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 1; }, std::chrono::seconds(5)))
      << [&] {
           // Runs only when the wait has failed, to show what the backend answered instead.
           // MSG_DONTWAIT keeps it from blocking when nothing was sent, and the zeroed buffer with
           // one byte held back keeps the text terminated.
           char buf[512] = {};
           ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
           return std::string(buf);
         }();
  ::close(fd);
  // The client never learned the session's id, so no request could close it. The backend has to
  // notice the lost connection and end the session itself, which brings the count back to 0.
  EXPECT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 0; }, std::chrono::seconds(15)))
      << "the session nobody can name still holds a place at the gate";
}

}  // namespace
