// The window under a real (virtual) X display: run by ctest through xvfb-run.

#include "window.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace {

namespace fs = std::filesystem;
namespace plog = platform::log;
namespace pw = platform::window;

// Drives real windows inside the test process and checks what the page, the scheme handler and the
// log saw. A test builds a window, registers a load callback and calls run(), which blocks. The
// callback starts a chain of scripts, and the last step requests the exit that lets run() return.
// The results gather in locals captured by reference and are checked after that.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pw::has_display()) << "these tests need a display: run them under xvfb-run";
    ASSERT_TRUE(pw::init_toolkit()) << "the display cannot be opened";
  }
};

// Runs the script bodies one after another in the page, storing each result, then
// calls `then`.
void run_scripts(pw::Window& window, std::vector<std::string> bodies, std::vector<pw::ScriptResult>& results,
                 std::function<void()> then) {
  // The scripts finish asynchronously, after run_scripts has returned, so their state lives on the
  // heap. The pending callback holds a shared_ptr to it, and the chain is freed once the last
  // callback is gone.
  struct Chain {
    pw::Window& window;
    std::vector<std::string> bodies;
    // Belongs to the caller and must outlive the chain; the tests keep it in a local that lasts
    // beyond run().
    std::vector<pw::ScriptResult>& results;
    std::function<void()> then;
    std::size_t next = 0;
    // Starts one script and returns; its callback stores the result and calls step again. With
    // four bodies next runs from 0 to 4, and the fifth call runs then. An empty list calls then at
    // once.
    void step(std::shared_ptr<Chain> self) {
      if (next == bodies.size()) {
        then();
        return;
      }
      window.call_javascript(bodies[next++], [self](pw::ScriptResult r) {
        // A failed script is stored like the others and does not stop the chain, so results line
        // up with bodies by index.
        self->results.push_back(std::move(r));
        self->step(self);
      });
    }
  };
  auto chain = std::make_shared<Chain>(Chain{window, std::move(bodies), results, std::move(then)});
  chain->step(chain);
}

// --- the window layer ----------------------------------------------------------

TEST_F(DisplayTest, WindowServesItsSchemeRelaysMessagesAndReportsBothExitEvents) {
  // Declared before the window, so these outlive the callbacks that write to them.
  std::vector<std::string> served;
  std::vector<std::string> messages;
  std::vector<pw::AppEvent> events;

  pw::WindowConfig config;
  config.title = "Probe";
  config.width = 640;
  config.height = 480;
  config.scheme = "probe";
  config.serve = [&](std::string_view path) -> std::optional<pw::SchemeReply> {
    // Recorded before the check, so refused paths show up in served too.
    served.emplace_back(path);
    if (path != "/page.html") return std::nullopt;
    // The two escaped bytes are é in UTF-8; the script result must bring them back unchanged,
    // which depends on the charset given below.
    return pw::SchemeReply{
        "<!doctype html><html><head><title>T</title></head><body><p>h\xc3\xa9llo</p><script>"
        "window.webkit.messageHandlers.relay.postMessage({n: 1, s: 'two', list: [true, null]});"
        "</script></body></html>",
        "text/html; charset=utf-8"};
  };
  config.message_handler = "relay";
  config.on_message = [&](pw::Window&, std::string_view json) { messages.emplace_back(json); };
  // Records the ready state when it runs; the "loading" expected below proves that this is before
  // the document has been parsed.
  config.init_script = "window.__stateAtStart = document.readyState;";
  config.start_url = "probe://host/page.html";
  config.on_event = [&](pw::AppEvent e) { events.push_back(e); };

  pw::Window window(config);
  std::vector<pw::ScriptResult> results;
  int loads = 0;
  window.on_load_finished([&] {
    // A second load would run the scripts again; it is counted, so the check on loads reports it,
    // but starts nothing.
    if (++loads > 1) return;
    run_scripts(window,
                {
                    "return [document.title, document.querySelector('p').textContent, window.__stateAtStart, "
                    "innerWidth, innerHeight]",
                    "return await new Promise(resolve => { const img = new Image(); "
                    "img.onload = () => resolve('loaded'); img.onerror = () => resolve('failed'); "
                    "img.src = 'probe://host/missing.png'; });",
                    "throw new Error('boom')",
                    "return undefined",
                },
                results, [&] { window.request_exit(); });
  });
  window.run();

  EXPECT_EQ(loads, 1);
  // Fatal, because the checks below index into results.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].ok) << results[0].value;
  // Values arrive as JSON text, so strings carry their quotes and the array has no spaces.
  EXPECT_EQ(results[0].value, "[\"T\",\"h\xc3\xa9llo\",\"loading\",640,480]")
      << "title, text, init script, size";
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(results[1].value, R"("failed")") << "a path the handler does not know is not found";
  EXPECT_FALSE(results[2].ok);
  EXPECT_NE(results[2].value.find("boom"), std::string::npos) << results[2].value;
  EXPECT_TRUE(results[3].ok);
  // JSON has no undefined, so it arrives as null with ok set.
  EXPECT_EQ(results[3].value, "null");

  EXPECT_EQ(messages, std::vector<std::string>{R"({"n":1,"s":"two","list":[true,null]})"});
  // Searched for rather than compared as a whole list, which leaves room for other requests from
  // the web view.
  EXPECT_NE(std::find(served.begin(), served.end(), "/page.html"), served.end());
  EXPECT_NE(std::find(served.begin(), served.end(), "/missing.png"), served.end());
  // Compares the whole list: one request for exit, then the exit itself, in that order.
  EXPECT_EQ(events, (std::vector<pw::AppEvent>{pw::AppEvent::ExitRequested, pw::AppEvent::Exit}));
  // The page's title is "T", yet the window keeps the configured one.
  EXPECT_EQ(window.title(), "Probe");
}

// --- the window "main" ---------------------------------------------------------

class MainWindowTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // An ASSERT in the base SetUp returns from that function alone, so without this check the
    // setup would go on with no display.
    if (HasFatalFailure()) return;
    std::string templ = (fs::temp_directory_path() / "zarvo-window-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    id_ = plog::add_observer([this](plog::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      std::string s(line);
      if (s.ends_with('\n')) s.pop_back();
      // Cuts through the first space: "12:00 [desktop ]  INFO x" becomes "[desktop ]  INFO x".
      // Without a space, npos + 1 wraps to 0 and the whole line is kept.
      lines_.push_back(s.substr(s.find(' ') + 1));  // without the time stamp
    });
  }
  void TearDown() override {
    // The observer writes into this fixture, so it must be gone before the fixture is destroyed.
    plog::remove_observer(id_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Returns a copy made under the lock, so callers can walk it while logging goes on. The mutex is
  // not recursive: do not call this while holding it.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts lines equal to the given one from source tag to end; a partial match does not count.
  std::size_t count(const std::string& line) {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  // A manager that was never started: the exit hook stops it at once.
  std::shared_ptr<zarvo_desktop::DatabaseSlot> slot_with_idle_server() {
    platform::PostgresSettings settings;
    settings.installation_dir = root_ / "postgres";
    settings.data_dir = root_ / "data";
    settings.password_file = root_ / "pwfile";
    settings.port = 0;
    auto slot = std::make_shared<zarvo_desktop::DatabaseSlot>();
    // Ownership of the manager passes to the slot, from which the exit hook takes it.
    slot->put(std::make_unique<platform::PostgresManager>(settings));
    return slot;
  }

  fs::path root_;
  int id_ = 0;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// Two page loads drive this test. The first runs five scripts and then navigates to a route with
// another port; the second reads the page again and requests the exit. After run() the script
// values, the log lines and the slot are checked.
TEST_F(MainWindowTest, ShowsThePageLogsFromItAndStopsTheServerOnceOnClose) {
  auto slot = slot_with_idle_server();
  auto window = zarvo_desktop::create_main_window(slot);
  std::vector<pw::ScriptResult> first;
  std::vector<pw::ScriptResult> second;
  int loads = 0;
  window->on_load_finished([&] {
    ++loads;
    if (loads == 1) {
      run_scripts(
          *window,
          {
              "return [document.title, navigator.userAgent, innerWidth, innerHeight, location.href, "
              "document.getElementById('backend').textContent]",
              "return await zarvo.invoke('log_frontend', {level: 'warn', message: 'Save failed', source: "
              "'editor'})",
              "return await zarvo.invoke('log_frontend', {level: 'error', message: 'boom', source: null})",
              "try { await zarvo.invoke('log_frontend', {level: 'info'}); return 'resolved'; } "
              "catch (e) { return 'rejected: ' + e; }",
              "try { await zarvo.invoke('open_file', {}); return 'resolved'; } "
              "catch (e) { return 'rejected: ' + e; }",
          },
          first, [&] { window->load_uri("app://host/settings/profile?port=4321"); });
    } else if (loads == 2) {
      // A client-side route is not in the table: the page itself answers it.
      run_scripts(*window,
                  {"return [document.title, location.pathname, "
                   "document.getElementById('backend').textContent]"},
                  second, [&] { window->request_exit(); });
    }
  });
  window->run();

  ASSERT_EQ(loads, 2);
  ASSERT_EQ(first.size(), 5u);
  // This holds for the two rejected calls as well, because their scripts catch the rejection and
  // return it as a string.
  for (const auto& r : first) EXPECT_TRUE(r.ok) << r.value;
  EXPECT_EQ(
      first[0].value,
      R"(["Qelmar","Qelmar-Desktop zarvo-gtk-shell",1280,800,"app://host/index.html","http://127.0.0.1:3013"])");
  EXPECT_EQ(first[1].value, "null");
  EXPECT_EQ(first[2].value, "null");
  EXPECT_EQ(
      first[3].value,
      "\"rejected: invalid args `message` for command `log_frontend`: command log_frontend missing required "
      "key message\"");
  EXPECT_EQ(first[4].value, "\"rejected: command open_file not found\"");
  ASSERT_EQ(second.size(), 1u);
  // The title is that of the index page while the path stays as requested, and the port in the
  // query replaces the default 3013 in the backend address.
  EXPECT_EQ(second[0].value, R"(["Qelmar","/settings/profile","http://127.0.0.1:4321"])");
  EXPECT_EQ(window->title(), "Qelmar");

  // The page's own line on each load, the two calls that succeeded, and nothing for the rejected ones.
  EXPECT_EQ(count(R"([frontend]  INFO frontend: UI loaded, backend at http://127.0.0.1:3013 source="index")"),
            1u);
  EXPECT_EQ(count(R"([frontend]  INFO frontend: UI loaded, backend at http://127.0.0.1:4321 source="index")"),
            1u);
  EXPECT_EQ(count(R"([frontend]  WARN frontend: Save failed source="editor")"), 1u);
  // A null source is logged as "frontend".
  EXPECT_EQ(count(R"([frontend] ERROR frontend: boom source="frontend")"), 1u);
  auto all = lines();
  // The total is two load lines, one warning and one error; a line logged for a rejected call
  // would make it five.
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("[frontend]"); }),
      4);

  // Both exit events reached the hook; the server was stopped on the first.
  EXPECT_EQ(count("[desktop ]  INFO zarvo_desktop: Stopping embedded PostgreSQL..."), 1u);
  EXPECT_EQ(count("[desktop ]  INFO zarvo_desktop: PostgreSQL stopped"), 1u);
  // The hook has taken the manager out of the slot, so a later exit event finds nothing to stop.
  EXPECT_EQ(slot->take(), nullptr);
}

// The port passed at creation travels in the query of the start URL; the page reads it from there,
// shows it and logs it. Without that argument, as in the test above, the URL has no query and the
// page falls back to 3013.
TEST_F(MainWindowTest, ThePageNamesThePortTheBackendListensOn) {
  auto slot = slot_with_idle_server();
  auto window = zarvo_desktop::create_main_window(slot, 4567);
  std::vector<pw::ScriptResult> results;
  window->on_load_finished([&] {
    run_scripts(*window, {"return [location.href, document.getElementById('backend').textContent]"}, results,
                [&] { window->request_exit(); });
  });
  window->run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].value;
  EXPECT_EQ(results[0].value, R"(["app://host/index.html?port=4567","http://127.0.0.1:4567"])");
  EXPECT_EQ(count(R"([frontend]  INFO frontend: UI loaded, backend at http://127.0.0.1:4567 source="index")"),
            1u);
}

}  // namespace
