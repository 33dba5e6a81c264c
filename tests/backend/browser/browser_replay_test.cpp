// The replay of web flows in real Chromium over fixture pages on 127.0.0.1, admitted by the
// replay policy (recorded domain 127.0.0.1 and the loopback range the process would be started
// with): a listing that loads more on scroll, a table inside an open shadow root, a copy
// button, a confirm dialog, a search box filled from a bound value, placeholders, and a table
// of flows that each end with one of the replay's failure texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backend/browser/browser_test_support.hpp"
#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_connector_executor.hpp"
#include "support/fixture_pages.hpp"

namespace {

namespace bj = boost::json;
namespace browser = zarvo_backend::services::browser;
namespace executor = zarvo_backend::services::browser_connector_executor;
using zarvo_backend::models::browser_connector::BrowserConnector;
using zarvo_backend::models::web_flow::WebFlow;

// The scripts reach their elements through ids used as global names (list, host, out, box, res),
// so renaming an id also means changing the script that uses it. The flows in the tests find the
// same pages by class, role and text.
void add_replay_pages(zarvo_test::FixturePages& pages) {
  // The code is copied a moment after the click (as a page that fetches it first would), so the
  // wait's baseline is taken before the copy.
  // Ten items, ten more each time the page is scrolled to its end, up to 30.
  pages.add("/listing", R"P(<!doctype html><html><body><ul id="list"></ul><script>
    let n = 0;
    const more = () => { for (let i = 0; i < 10 && n < 30; ++i, ++n) {
      const li = document.createElement('li'); li.className = 'item'; li.style.height = '120px';
      li.innerHTML = '<span class="t">Item ' + n + '</span>'; list.appendChild(li); } };
    more();
    addEventListener('scroll', () => {
      if (innerHeight + scrollY >= document.documentElement.scrollHeight - 4) setTimeout(more, 50);
    });
  </script></body></html>)P");
  // The rows live inside a shadow root, so a plain document.querySelector finds none of them.
  // Because the root is open, a lookup that enters shadow roots can.
  pages.add("/shadow-table", R"P(<!doctype html><html><body><div id="host"></div><script>
    const root = host.attachShadow({mode: 'open'});
    root.innerHTML = '<table><tr class="r"><td class="n">Alpha</td><td class="p">1.50</td></tr>' +
      '<tr class="r"><td class="n">Beta</td><td class="p">2.75</td></tr></table>';
  </script></body></html>)P");
  // The clipboard is written 1000 ms after the click, which gives the clipboard wait a change to
  // detect while it is already waiting.
  pages.add("/copy", R"P(<!doctype html><html><body>
    <button onclick="setTimeout(() => navigator.clipboard.writeText('XZ-42'), 1000)">Copy code</button>
  </body></html>)P");
  // Puts the decoded q parameter into the page as text, so the test can read back exactly what the
  // navigated URL carried after substitution.
  pages.add("/echo", R"P(<!doctype html><html><body><p class="echo"><b></b></p><script>
    document.querySelector('.echo b').textContent = new URLSearchParams(location.search).get('q');
  </script></body></html>)P");
  // p.done appears only when confirm() returns true. A dismissed dialog leaves #out empty, and the
  // flow's wait for p.done would then run out.
  pages.add("/confirm", R"P(<!doctype html><html><body>
    <button onclick="if (confirm('Really?')) out.innerHTML = '<p class=done><b>confirmed</b></p>'">Delete all</button>
    <div id="out"></div></body></html>)P");
  // The button upper-cases the box's content, so a record in capitals proves the text went through
  // the box and the click handler and was not read from #hint.
  pages.add("/search", R"P(<!doctype html><html><body>
    <span id="hint">blue widget</span>
    <input id="box" aria-label="Search">
    <button onclick="res.innerHTML = '<li class=hit><b>' + box.value.toUpperCase() + '</b></li>'">Go</button>
    <ul id="res"></ul></body></html>)P");
  // The button is in the DOM but not rendered, for the lookup that must not match it. The single
  // li.row gives the counting wait a baseline of 1.
  pages.add("/hidden", R"P(<!doctype html><html><body>
    <button style="display:none">Secret</button><ul><li class="row">a</li></ul></body></html>)P");
}

// The page server and the browser registry are shared by the whole suite, while browsers are not:
// each ReplaySession launches its own under a fresh id.
class BrowserReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = std::make_unique<zarvo_test::FixturePages>();
    add_replay_pages(*pages_);
    fx_ = std::make_unique<zarvo_browser_test::RegistryFixture>();
  }
  // Releases in the reverse order of set-up, so the registry fixture goes while the server its
  // browsers load from is still there.
  static void TearDownTestSuite() {
    fx_.reset();
    pages_.reset();
  }

  // A session under the replay policy of a connector that recorded 127.0.0.1, ended when it goes.
  struct ReplaySession {
    // A new id makes get_or_launch start a new browser, since an id already in the registry
    // returns the existing session. The destructor needs the id again to end it.
    platform::Uuid id = platform::Uuid::v4();
    std::shared_ptr<browser::BrowserSession> session;
    ReplaySession() {
      browser::EgressPolicy base;
      base.phase = browser::EgressPhase::Replay;
      // Loopback is refused without an allow-list, so the range has to be admitted here. The
      // recorded domain then narrows it by host name: a URL on localhost is still refused although
      // it leads to the same server.
      base.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
      session = fx_->registry->get_or_launch(id, fx_->dir, std::nullopt, false,
                                             base.with_recorded_domains({"127.0.0.1"}));
    }
    ~ReplaySession() {
      // The session's own reference is dropped before the registry ends it, so no handle to an
      // ended session is left here.
      session.reset();
      fx_->registry->end(id);
    }
    // Replays `steps` in this session's browser, after whatever it replayed before.
    executor::ReplayResult replay(const std::string& steps, std::optional<std::string> cursor = {}) const {
      // Of the connector only the cursor is set. It supplies {{cursor}} in the steps.
      BrowserConnector connector;
      connector.cursor_value = std::move(cursor);
      // `steps` is the text of a JSON array and is wrapped into a whole flow here: "[]" becomes
      // {"steps":[]}.
      return executor::replay_steps(*session, platform::json::parse<WebFlow>(R"({"steps":)" + steps + "}"),
                                    connector);
    }
  };
  // Replays `steps` in a fresh session.
  static executor::ReplayResult replay(const std::string& steps, std::optional<std::string> cursor = {}) {
    // The temporary session lives until the end of this statement, so the replay has finished and
    // its result is held by value before the destructor ends the browser.
    return ReplaySession().replay(steps, std::move(cursor));
  }
  // Gives one step object without brackets or a comma. Callers put "[" before it and start each
  // further step with a comma. The URL is not escaped, so the path must not contain quotes.
  static std::string nav(const std::string& path) {
    return R"({"action":"navigate","url":")" + pages_->url(path) + R"("})";
  }
  // Unwraps a successful replay. A failure text is reported as a test failure and gives an empty
  // array, so the caller goes on and its own comparison fails as well. ASSERT macros cannot be
  // used here because the function returns a value.
  static bj::array records(const executor::ReplayResult& r) {
    if (const auto* text = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << "the replay failed: " << *text;
      return {};
    }
    // Copied into a bj::array so that tests can compare the whole result with a JSON literal.
    bj::array out;
    for (const auto& v : std::get<std::vector<bj::value>>(r)) out.push_back(v);
    return out;
  }
  // The counterpart of records(): an unexpected success also becomes text, such as "(succeeded
  // with 1 records)", so a comparison with the expected failure shows what happened instead.
  static std::string failure(const executor::ReplayResult& r) {
    if (const auto* text = std::get_if<std::string>(&r)) return *text;
    return "(succeeded with " + std::to_string(std::get<std::vector<bj::value>>(r).size()) + " records)";
  }

  // Static because SetUpTestSuite runs before any test object exists. Both are null until then.
  static std::unique_ptr<zarvo_test::FixturePages> pages_;
  static std::unique_ptr<zarvo_browser_test::RegistryFixture> fx_;
};

std::unique_ptr<zarvo_test::FixturePages> BrowserReplay::pages_;
std::unique_ptr<zarvo_browser_test::RegistryFixture> BrowserReplay::fx_;

// One entry for a "fields" list: the text of the .t element inside each container, stored under
// "t".
const std::string kTextField = R"({"field":"t","target":{"fallback_selector":".t"}})";

// The page starts with ten items and adds the next ten 50 ms after a scroll reaches its end. One
// jump to the bottom would give 20 at most, so to_bottom has to go on until the page stops
// growing.
TEST_F(BrowserReplay, AListingThatLoadsMoreOnScrollIsFollowedToItsEnd) {
  const auto got =
      records(replay("[" + nav("/listing") +
                     R"(,{"action":"scroll","mode":{"kind":"to_bottom"}})"
                     R"(,{"action":"extract_records","container":{"fallback_selector":"li.item"},)"
                     R"("fields":[)" +
                     kTextField + "]}]"));
  // Fatal on a wrong size, because the next lines index the array up to 29. The count is 10 at
  // load plus two loads of 10; the page's limit of n < 30 stops a further one.
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got[0], (bj::object{{"t", "Item 0"}}));
  EXPECT_EQ(got[29], (bj::object{{"t", "Item 29"}}));
}

// The wait and the extraction both have to look inside the shadow root. The third field matches
// nothing in either row, which must neither drop the row nor leave out the key.
TEST_F(BrowserReplay, ATableInsideAnOpenShadowRootGivesOneRecordPerRow) {
  const auto got = records(replay(
      "[" + nav("/shadow-table") +
      R"(,{"action":"wait","until":{"kind":"element","target":{"fallback_selector":"tr.r"}}})"
      R"(,{"action":"extract_records","container":{"fallback_selector":"tr.r"},"fields":[)"
      R"({"field":"name","target":{"fallback_selector":"td.n"}},{"field":"price","target":{"fallback_selector":"td.p"}},)"
      R"({"field":"missing","target":{"fallback_selector":"td.none"}}]}])"));
  // Prices stay strings, so "1.50" keeps its last zero. A field without an element is null.
  const bj::array expected = {bj::object{{"name", "Alpha"}, {"price", "1.50"}, {"missing", nullptr}},
                              bj::object{{"name", "Beta"}, {"price", "2.75"}, {"missing", nullptr}}};
  // Array comparison is ordered, so Alpha must come before Beta as on the page. The order of keys
  // within a record does not matter.
  EXPECT_EQ(got, expected);
}

// The clipboard wait allows 5000 ms for a copy that comes after 1000. The extraction then binds
// "XZ-42" to code from the clipboard, with an empty target. The cursor "c7" comes from the
// connector, so q={{code}}-{{cursor}} becomes q=XZ-42-c7.
TEST_F(BrowserReplay, ACopiedCodeIsBoundAndSubstitutedIntoTheNextUrl) {
  const auto got = records(replay(
      "[" + nav("/copy") +
          R"(,{"action":"click","target":{"role":"button","name":"Copy code"}})"
          R"(,{"action":"wait","until":{"kind":"clipboard_changed","timeout_ms":5000}})"
          R"(,{"action":"extract_bind","target":{},"bind":"code","attribute":{"from":"clipboard"}})"
          R"(,{"action":"navigate","url":")" +
          pages_->url("/echo") +
          R"(?q={{code}}-{{cursor}}"})"
          R"(,{"action":"extract_records","container":{"fallback_selector":"p.echo"},"fields":[{"field":"q","target":{"fallback_selector":"b"}}]}])",
      "c7"));
  EXPECT_EQ(got, (bj::array{bj::object{{"q", "XZ-42-c7"}}}));
}

// The first extraction, without fields, matches the page's only button. The result holds just the
// record of the second, so a later extraction replaces an earlier one and is not appended to it.
TEST_F(BrowserReplay, AConfirmDialogIsAcceptedAndTheLastExtractionWins) {
  const auto got = records(replay(
      "[" + nav("/confirm") +
      R"(,{"action":"extract_records","container":{"fallback_selector":"button"},"fields":[]})"
      R"(,{"action":"click","target":{"role":"button","name":"Delete all"}})"
      R"(,{"action":"wait","until":{"kind":"element","target":{"fallback_selector":"p.done"}}})"
      R"(,{"action":"extract_records","container":{"fallback_selector":"p.done"},"fields":[{"field":"s","target":{"fallback_selector":"b"}}]}])"));
  EXPECT_EQ(got, (bj::array{bj::object{{"s", "confirmed"}}}));
}

// q is bound to "blue widget". #nothing matches no element, and that binds an empty text instead
// of failing the flow. The box therefore receives "blue widget #7{{unbound}}".
TEST_F(BrowserReplay, ASearchBoxIsFilledFromABoundValue) {
  const auto got = records(replay(
      "[" + nav("/search") +
      R"(,{"action":"extract_bind","target":{"fallback_selector":"#hint"},"bind":"q"})"
      R"(,{"action":"extract_bind","target":{"fallback_selector":"#nothing"},"bind":"empty"})"
      R"(,{"action":"type","target":{"role":"textbox","name":"Search"},"text":"{{q}} #7{{empty}}{{unbound}}"})"
      R"(,{"action":"click","target":{"role":"button","name":"Go"}})"
      R"(,{"action":"wait","until":{"kind":"count_at_least","target":{"fallback_selector":"li.hit"},"delta":0}})"
      R"(,{"action":"extract_records","container":{"fallback_selector":"li.hit"},"fields":[{"field":"hit","target":{"fallback_selector":"b"}}]}])"));
  // A name bound to an empty text disappears, while a name that was never bound stays as written,
  // braces included. The capitals come from the page.
  EXPECT_EQ(got, (bj::array{bj::object{{"hit", "BLUE WIDGET #7{{UNBOUND}}"}}}));
}

// The table covers a flow without an extraction, a target that is not visible, waits that run out,
// a step lacking its target, a refused navigation and a character that cannot be typed.
TEST_F(BrowserReplay, EachFailureEndsTheReplayWithItsText) {
  struct Case {
    std::string steps;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  const std::string li = R"({"fallback_selector":"li.row"})";
  const std::vector<Case> cases = {
      {"[" + nav("/hidden") + "]", "flow has no terminal extraction (records) \u2014 nothing to land"},
      {"[]", "flow has no terminal extraction (records) \u2014 nothing to land"},
      {"[" + nav("/hidden") + R"(,{"action":"click","target":{"role":"button","name":"Secret"}}])",
       R"(no element matched role=button name~"Secret")"},
      {"[" + nav("/hidden") + R"(,{"action":"wait","until":{"kind":"count_at_least","target":)" + li +
           R"(,"delta":2,"timeout_ms":600}}])",
       R"(waited 600ms for count_at_least(css="li.row", delta:2); count stayed at 1 (baseline 1))"},
      {"[" + nav("/hidden") + R"(,{"action":"scroll","mode":{"kind":"into_view"}}])",
       "scroll into_view needs a target"},
      {"[" + nav("/hidden") + R"(,{"action":"wait","until":{"kind":"clipboard_changed","timeout_ms":0}}])",
       "waited 0ms for the page to copy something"},
      {R"([{"action":"navigate","url":")" + pages_->url_as("localhost", "/hidden") + R"("}])",
       "navigate \"" + pages_->url_as("localhost", "/hidden") + "\" failed: net::ERR_", true},
      {"[" + nav("/search") + R"(,{"action":"type","target":{"role":"textbox"},"text":"caf\u00e9"}])",
       "type failed: no key on a US keyboard types \"\u00e9\""},
      {"[" + nav("/hidden") +
           R"(,{"action":"extract_records","container":{"name":"(","name_match":"regex"},"fields":[]}])",
       "flow has no terminal extraction (records) \u2014 nothing to land", false},
  };
  // The last case is a success with an empty list: a regex that does not compile matches nothing.
  // One browser replays them all, each after the failure of the one before.
  const ReplaySession browser;
  // Stops before the last entry, which is checked on its own below. Adding to i instead of
  // subtracting from the size avoids unsigned wrap-around.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.steps);
    const auto text = failure(browser.replay(c.steps));
    // For the refused navigation only the start is compared, so the test does not depend on which
    // net::ERR_ code follows.
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    else
      EXPECT_EQ(text, c.text);
  }
  // An extraction that finds nothing still counts as the flow's terminal extraction, so this is an
  // empty success and not the "nothing to land" failure.
  EXPECT_EQ(records(browser.replay(cases.back().steps)), bj::array{});
}

TEST_F(BrowserReplay, OnlyHttpAndHttpsPagesAreLoadedAfterSubstitution) {
  // Each flow would extract the page it landed on; none may land, nor leave the browser broken.
  const std::string extract =
      R"(,{"action":"extract_records","container":{"fallback_selector":"body"},"fields":[{"field":"t","target":{"fallback_selector":"body"}}]}])";
  struct Case {
    std::string url;
    std::optional<std::string> cursor;
    std::string shown;  // the URL as the failure quotes it
  };
  const std::vector<Case> cases = {
      {"chrome://version", {}, "chrome://version"},
      {"chrome://settings", {}, "chrome://settings"},
      {"CHROME://version", {}, "CHROME://version"},
      {"about:blank", {}, "about:blank"},
      {"data:text/html,<p>x</p>", {}, "data:text/html,<p>x</p>"},
      {"file:///etc/passwd", {}, "file:///etc/passwd"},
      {"javascript:alert(1)", {}, "javascript:alert(1)"},
      {"{{cursor}}", "chrome://version", "chrome://version"},
      {"{{cursor}}/x", "file://", "file:///x"},
  };
  const ReplaySession browser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Serializing the URL adds its quotes and escapes. `extract` begins with a comma and ends with
    // "]", which closes the array opened here.
    const std::string steps =
        R"([{"action":"navigate","url":)" + bj::serialize(bj::string(c.url)) + "}" + extract;
    EXPECT_EQ(failure(browser.replay(steps, c.cursor)), "navigate " + bj::serialize(bj::string(c.shown)) +
                                                            " failed: only http and https pages are loaded");
  }
  // The same browser still loads a web page afterwards.
  EXPECT_EQ(
      records(browser.replay(
                  "[" + nav("/hidden") +
                  R"(,{"action":"extract_records","container":{"fallback_selector":"li.row"},"fields":[]}])"))
          .size(),
      1u);
}

TEST_F(BrowserReplay, AStopEndsAWaitAtOnce) {
  browser::EgressPolicy base;
  // No recorded domain and no allow-list are needed, because the flow only waits and loads no
  // page.
  base.phase = browser::EgressPhase::Replay;
  const auto id = platform::Uuid::v4();
  auto session = fx_->registry->get_or_launch(id, fx_->dir, std::nullopt, false, base);
  std::stop_source stop;
  // Requests the stop from a second thread while this one is blocked in the replay. It is declared
  // after `stop`, so it is joined before the source it refers to is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = executor::replay_steps(
      *session,
      platform::json::parse<WebFlow>(R"({"steps":[{"action":"wait","until":{"kind":"millis","ms":20000}}]})"),
      BrowserConnector{}, stop.get_token());
  EXPECT_EQ(failure(result), "interrupted");
  // The stop comes after about 0.5 s and the full wait would take 20 s, so 5 s tells the two apart
  // and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  session.reset();
  fx_->registry->end(id);
}

// A plain TEST, since describing a target needs neither a browser nor the page server.
TEST(BrowserReplayDescribe, TargetsAreDescribedByRoleNameAndSelector) {
  using zarvo_backend::models::web_flow::ElementTarget;
  EXPECT_EQ(executor::describe(platform::json::parse<ElementTarget>("{}")), "<empty matcher>");
  // The parts come in a fixed order, role before name, whatever their order in the JSON. Quotes in
  // the name are escaped, and the index is not part of the description.
  EXPECT_EQ(executor::describe(platform::json::parse<ElementTarget>(
                R"({"name":"Say \"hi\"","role":"button","fallback_selector":"a.b","index":{"at":"last"}})")),
            R"(role=button name~"Say \"hi\"" css="a.b")");
}

}  // namespace
