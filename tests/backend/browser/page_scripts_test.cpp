// The element scripts in real Chromium over fixture pages: the role table, name sources, the
// three name matches, rendering, open and closed shadow roots and their order, `within`, the
// index, per-container records, scrolling, the clipboard mirror, dialogs, and a catastrophic
// regular expression ended at the evaluation limit.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/browser/browser_test_support.hpp"
#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"
#include "services/browser/page_scripts.hpp"
#include "support/fixture_pages.hpp"

namespace {

namespace bj = boost::json;
namespace browser = zarvo_backend::services::browser;
namespace dom = browser::dom;
using zarvo_backend::models::web_flow::ElementTarget;
using zarvo_backend::models::web_flow::FieldSelector;
using Clock = std::chrono::steady_clock;

ElementTarget target(const std::string& json) {
  return platform::json::parse<ElementTarget>(json);
}

// The tests share one browser session, launched once for the suite. Each test therefore opens its
// own page first and must not rely on what an earlier one left behind.
class PageScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = std::make_unique<zarvo_test::FixturePages>();
    zarvo_test::add_standard_pages(*pages_);
    auto settings = zarvo_browser_test::test_settings();
    // The limit for scripts run without one of their own. The regular expression test passes a
    // shorter limit for its single call.
    settings.script_limit = std::chrono::milliseconds(5000);
    fx_ = std::make_unique<zarvo_browser_test::RegistryFixture>(settings);
    browser::EgressPolicy policy;
    // The egress policy refuses loopback by default, so pages served from this machine need this
    // range opened before the session is launched.
    policy.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
    session_ = fx_->registry->get_or_launch(platform::Uuid::v4(), fx_->dir, std::nullopt, false, policy);
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of set-up: the session first, then the registry it came from,
    // and the page server last.
    session_.reset();
    fx_.reset();
    pages_.reset();
  }

  // One lock covers both looking up the active page and navigating it, so the page cannot change
  // between the two calls.
  static void open(const std::string& path) {
    auto lock = session_->lock();
    session_->navigate(lock, session_->active_page(lock), pages_->url(path));
  }
  // Takes the session lock for this one script and drops it on return, so state that must last
  // between calls has to live in the page. A caller must not already hold the lock.
  static bj::value eval(const std::string& script,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto lock = session_->lock();
    return session_->evaluate(lock, session_->active_page(lock), script, limit);
  }
  // The id of the element the target resolves to, or none.
  static std::optional<std::string> id_of(const std::string& target_json) {
    // The script gives null both when nothing matches and when the element has no such attribute,
    // so an empty result alone does not tell the two apart. Fixture elements a test expects to
    // find need an id.
    const auto v = eval(dom::value_js(target(target_json), "id"));
    if (v.is_null()) return std::nullopt;
    return std::string(v.as_string());
  }
  static std::int64_t count(const std::string& target_json) {
    // The conversion takes any JSON number kind that holds a whole value, so the test does not
    // depend on how the browser's number was stored.
    return eval(dom::count_js(target(target_json))).to_number<std::int64_t>();
  }

  // Static because the suite-level set-up and tear-down are static and run outside any single test
  // object.
  static std::unique_ptr<zarvo_test::FixturePages> pages_;
  static std::unique_ptr<zarvo_browser_test::RegistryFixture> fx_;
  static std::shared_ptr<browser::BrowserSession> session_;
};

std::unique_ptr<zarvo_test::FixturePages> PageScripts::pages_;
std::unique_ptr<zarvo_browser_test::RegistryFixture> PageScripts::fx_;
std::shared_ptr<browser::BrowserSession> PageScripts::session_;

// Needs no browser, so it is a plain test. Unset members are written as null and defaults are
// spelled out, unlike in a stored target, where both are omitted; fallback_selector is renamed to
// css. The comparison is on text, so member order counts.
TEST(PageScriptSpec, TheMatcherSpecHasEveryMemberInItsOrder) {
  EXPECT_EQ(
      dom::spec(target("{}")),
      R"({"role":null,"name":null,"css":null,"within":null,"name_match":"contains","index":{"at":"first"}})");
  EXPECT_EQ(
      dom::spec(target(R"({"role":"button","name":"Next","fallback_selector":"b","within":"#r",)"
                       R"("name_match":"regex","index":{"at":"nth","i":2}})")),
      R"({"role":"button","name":"Next","css":"b","within":"#r","name_match":"regex","index":{"at":"nth","i":2}})");
}

TEST_F(PageScripts, RolesAndNameSources) {
  open("/roles");
  struct Case {
    std::string target;
    std::optional<std::string> id;
  };
  // Members of a target combine, so #check is found as a textbox but not as a checkbox. Role names
  // ignore case: Button finds save. Regular expressions respect it: ^Save$ finds save and ^save$
  // finds lower. The name with two spaces finds spaced under the default contains match but caps
  // under exact. A lone parenthesis is an invalid pattern as a regex and plain text under
  // contains.
  const std::vector<Case> cases = {
      {R"({"role":"textbox","fallback_selector":"#check"})", "check"},
      {R"({"role":"checkbox","fallback_selector":"#check"})", std::nullopt},
      {R"({"role":"checkbox"})", "boxed"},
      {R"({"role":"link"})", "link"},
      {R"({"role":"Button","name":"Save","name_match":"exact"})", "save"},
      {R"({"role":"button","name":"Div button"})", "div-role"},
      {R"({"role":"combobox"})", "pick"},
      {R"({"role":"img"})", "pic"},
      {R"({"role":"textbox","name":"Notes"})", "notes"},
      {R"({"role":"heading"})", std::nullopt},
      {R"({"name":"Close","name_match":"exact"})", "close"},
      {R"({"name":"X","name_match":"exact"})", std::nullopt},
      {R"({"name":"Fallback text","name_match":"exact"})", "empty-label"},
      {R"({"name":"Pick one","name_match":"exact"})", "pick"},
      {R"({"name":"Logo","name_match":"exact"})", "pic"},
      {R"({"name":"Agree","name_match":"exact"})", "check"},
      {R"({"role":"button","name":"send  message"})", "spaced"},
      {R"({"role":"button","name":"send  message","name_match":"exact"})", "caps"},
      {R"({"role":"button","name":"^Save$","name_match":"regex"})", "save"},
      {R"({"role":"button","name":"^save$","name_match":"regex"})", "lower"},
      {R"({"role":"button","name":"(","name_match":"regex"})", std::nullopt},
      {R"({"role":"button","name":"(","name_match":"contains"})", "paren"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(c.target), c.id) << c.target;
  EXPECT_EQ(count(R"({"name":"(","name_match":"regex"})"), 0)
      << "a pattern that does not compile matches nothing";
  // An empty target sets no filter, so the first rendered element in document order takes the
  // mark.
  EXPECT_TRUE(eval(dom::tag_js(target("{}"))).as_bool());
  EXPECT_EQ(eval("document.querySelector('[data-qelmar-target]').tagName").as_string(), "HTML")
      << "the default target's first match is the document's root element";
  EXPECT_EQ(eval(dom::value_js(target("{}"), "lang")), bj::value(nullptr)) << "an attribute it lacks";
}

// Three buttons match, in the order shown, clear, covered. They have the indexes 0 to 2, so index
// 3 resolves to nothing instead of falling back to the last one.
TEST_F(PageScripts, OnlyRenderedElementsMatch) {
  open("/rendering");
  EXPECT_EQ(count(R"({"role":"button","name":"Go","index":{"at":"last"}})"), 3) << "count ignores the index";
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"nth","i":0}})"), "shown");
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"nth","i":1}})"), "clear") << "transparent still matches";
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"nth","i":2}})"), "covered") << "covered still matches";
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"nth","i":3}})"), std::nullopt) << "nth at the count";
  // Each selector names one id, so a count of 0 comes from the rendering rule and not from the
  // role or name.
  for (const auto* hidden : {"#none", "#hidden", "#zero", "#inside-none"})
    EXPECT_EQ(count(std::string(R"({"fallback_selector":")") + hidden + "\"}"), 0) << hidden;
}

// The three buttons come in the order light, shadow-button, nested-button: the light DOM first,
// then each open root going inwards. Index 1 and last pin down the second and third places.
TEST_F(PageScripts, ShadowRootsAndWithin) {
  open("/shadow");
  EXPECT_EQ(id_of(R"({"role":"button"})"), "light") << "light DOM matches come before shadow ones";
  EXPECT_EQ(count(R"({"role":"button"})"), 3) << "open and nested open roots, never the closed one";
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"last"}})"), "nested-button");
  EXPECT_EQ(id_of(R"({"role":"button","index":{"at":"nth","i":1}})"), "shadow-button");
  EXPECT_EQ(id_of(R"({"fallback_selector":"#closed-button"})"), std::nullopt);
  EXPECT_EQ(id_of(R"({"fallback_selector":"#shadow-button"})"), "shadow-button");
  // The same .item selector finds 3 elements over the whole page below, so the 0 here is due to
  // the scope alone.
  EXPECT_EQ(count(R"({"within":"#inner-scope","fallback_selector":".item"})"), 0)
      << "within does not look inside shadow roots";
  // A scope that is not found must not widen the search to the whole document, where buttons do
  // exist.
  EXPECT_EQ(count(R"({"within":"#nowhere","role":"button"})"), 0) << "an unmatched within has no matches";
  // With no attribute name, value_js reads the element's content.
  EXPECT_EQ(eval(dom::value_js(target(R"({"within":"#scope","fallback_selector":".item"})"))).as_string(),
            "in scope");
  EXPECT_EQ(count(R"({"fallback_selector":".item"})"), 3);
  // An invalid selector is an error, whereas an invalid name pattern simply matches nothing.
  EXPECT_THROW(eval(dom::count_js(target(R"({"fallback_selector":"[[bad"})"))), browser::BrowserError)
      << "a selector that does not read fails the script";
}

TEST_F(PageScripts, RecordsPerContainerSignatureAndValues) {
  open("/records");
  // Each field is looked up inside one card at a time. The price with index last gives 3 for the
  // first card and 6 for the second; looked up over the page, both records would hold the same
  // price.
  const std::vector<FieldSelector> fields = {
      platform::json::parse<FieldSelector>(R"({"field":"title","target":{"fallback_selector":"h3"}})"),
      platform::json::parse<FieldSelector>(
          R"({"field":"last_price","target":{"fallback_selector":".price","index":{"at":"last"},"within":"#tall"}})"),
      platform::json::parse<FieldSelector>(
          R"({"field":"link","target":{"role":"link"},"source":{"from":"attribute","name":"href"}})"),
      platform::json::parse<FieldSelector>(R"({"field":"qty","target":{"fallback_selector":".qty"}})"),
  };
  // The container's own index is ignored: it says last, yet both cards give a record. The second
  // card has no link, so that member is null and the record is kept. Both sides go through the
  // same parser, so they are compared as values and not as text.
  const auto records =
      eval(dom::records_js(target(R"({"fallback_selector":".card","index":{"at":"last"}})"), fields));
  EXPECT_EQ(platform::json::parse_value(bj::serialize(records)),
            platform::json::parse_value(R"([{"title":"One","last_price":"3","link":"/one","qty":"7"},)"
                                        R"({"title":"Two","last_price":"6","link":null,"qty":"8"}])"));
  EXPECT_EQ(eval(dom::signature_js(target(R"({"fallback_selector":".price"})"))).as_string(), "6:6");
  EXPECT_EQ(eval(dom::value_js(target(R"({"fallback_selector":".qty","index":{"at":"last"}})"))).as_string(),
            "8");

  EXPECT_GT(eval(dom::scroll_to_bottom_js(std::nullopt)).to_number<double>(), 3000);
  // Read in a separate call, so it shows that the page really moved. scrollY can reach at most the
  // document height less one viewport, so it is smaller than the full height.
  EXPECT_GT(eval("window.scrollY").to_number<double>(), 2000);
  EXPECT_TRUE(eval(dom::scroll_by_js(std::nullopt, -500.5)).as_bool());
  EXPECT_TRUE(eval(dom::scroll_into_view_js(target(R"({"fallback_selector":"h3"})"))).as_bool());
  // The page has no h4, and that is reported as false, not as an error. locate_js answers the same
  // situation with null.
  EXPECT_FALSE(eval(dom::scroll_into_view_js(target(R"({"fallback_selector":"h4"})"))).as_bool());
  const auto at = eval(dom::locate_js(target(R"({"fallback_selector":".qty","index":{"at":"last"}})")));
  ASSERT_TRUE(at.is_object());
  EXPECT_GT(at.at("x").to_number<double>(), 0);
  EXPECT_EQ(eval(dom::locate_js(target(R"({"fallback_selector":"h4"})"))), bj::value(nullptr));
  // Focus stays in the page after the script returns, so the next call can read it. That
  // activeElement has the value 8 shows the last .qty was focused, the same one value_js read
  // above.
  EXPECT_TRUE(eval(dom::focus_js(target(R"({"fallback_selector":".qty","index":{"at":"last"}})"))).as_bool());
  EXPECT_EQ(eval("document.activeElement.value").as_string(), "8");

  // Two marks are set in turn, first on a link and then on the last h3. The query finds just the
  // h3, so setting a mark removes the earlier one.
  EXPECT_TRUE(eval(dom::tag_js(target(R"({"role":"link"})"))).as_bool());
  EXPECT_TRUE(eval(dom::tag_js(target(R"({"fallback_selector":"h3","index":{"at":"last"}})"))).as_bool());
  EXPECT_EQ(
      eval(
          "[...document.querySelectorAll('[data-qelmar-target]')].map(e => e.tagName + e.textContent).join()")
          .as_string(),
      "H3Two")
      << "one element carries the mark";
  // A failed match also clears the old mark, so nobody can act on an element left over from an
  // earlier target.
  EXPECT_FALSE(eval(dom::tag_js(target(R"({"fallback_selector":"h4"})"))).as_bool());
  EXPECT_EQ(eval("document.querySelectorAll('[data-qelmar-target]').length").to_number<int>(), 0);
}

// The counter goes 0, 1, 1, 2, 3: a script write, an empty write that is skipped, a copy event
// filled by the page, and a copied selection. The counter lets a reader notice a copy even if the
// text is the same as before.
TEST_F(PageScripts, TheClipboardMirrorCountsCopiedTexts) {
  open("/clipboard");
  EXPECT_EQ(eval("JSON.stringify(window.__qelmarClipboard)").as_string(), R"({"text":"","seq":0})");
  // Both outcomes of the promise are turned into a value, because the browser may refuse the
  // write. The text is expected in the mirror either way.
  eval("navigator.clipboard.writeText('first text').then(() => true, () => true)");
  EXPECT_EQ(eval("JSON.stringify(window.__qelmarClipboard)").as_string(), R"({"text":"first text","seq":1})");
  eval("navigator.clipboard.writeText('')");
  EXPECT_EQ(eval("window.__qelmarClipboard.seq").to_number<int>(), 1) << "an empty text is not recorded";
  // The event carries its own DataTransfer for the page's handler to fill. It bubbles so that
  // listeners higher up see it, and it is cancelable so that the handler can replace the default
  // copy.
  eval(R"(document.getElementById('handler').dispatchEvent(
      new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() })))");
  // Gives work queued by the copy event time to run before the mirror is read.
  eval("new Promise((r) => setTimeout(r, 50))");
  EXPECT_EQ(eval("JSON.stringify(window.__qelmarClipboard)").as_string(),
            R"({"text":"from handler","seq":2})");
  // Nothing supplies clipboard data here, so the text has to come from the selection.
  eval(R"((() => { const r = document.createRange(); r.selectNodeContents(document.getElementById('text'));
      const s = getSelection(); s.removeAllRanges(); s.addRange(r); document.execCommand('copy'); })())");
  eval("new Promise((r) => setTimeout(r, 50))");
  EXPECT_EQ(eval("JSON.stringify(window.__qelmarClipboard)").as_string(), R"({"text":"Copy me","seq":3})");
}

TEST_F(PageScripts, DialogsAreAcceptedAndBeforeUnloadIsDropped) {
  open("/dialogs");
  EXPECT_TRUE(eval("confirm('Go on?')").as_bool());
  // A dismissed prompt would give null, so the empty string shows that it was accepted.
  EXPECT_EQ(eval("prompt('Name?')").as_string(), "") << "accepted without prompt text";
  EXPECT_EQ(eval("window.onbeforeunload"), bj::value(nullptr));
  // If a dialog held the page, the title read next would not be that of the new page.
  open("/blank");
  EXPECT_EQ(eval("document.title").as_string(), "blank") << "leaving the page is not held";
}

TEST_F(PageScripts, ACatastrophicRegularExpressionEndsAtTheEvaluationLimit) {
  open("/blank");
  // The 40 letters a can be split into groups in 2^39 ways, and the final b makes every split
  // fail, so a backtracking engine tries them in turn. The trailing true keeps the script's result
  // a plain boolean.
  eval("document.body.innerHTML = '<button>' + 'a'.repeat(40) + 'b</button>'; true");
  const auto started = Clock::now();
  try {
    // The limit of 1000 ms is given for this call, and the expected message names it, which shows
    // that it replaced the suite's 5000 ms.
    eval(dom::count_js(target(R"({"role":"button","name":"^(a+)+$","name_match":"regex"})")),
         std::chrono::milliseconds(1000));
    ADD_FAILURE() << "the pattern finished";
  } catch (const browser::BrowserError& e) {
    EXPECT_EQ(std::string(e.what()), "page script ended at its limit of 1000 ms");
  }
  // A loose bound: the 1000 ms limit plus the time needed to stop the script and report back.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // Stopping the script must leave the same session and page usable, not just return an error.
  EXPECT_EQ(eval("1 + 1").as_int64(), 2) << "the page answers again";
}

}  // namespace
