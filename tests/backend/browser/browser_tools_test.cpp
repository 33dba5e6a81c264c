// The agent's browser tools against real Chromium and pages served on 127.0.0.1: each tool
// called as a turn calls it, on the conversation's own session, reached through the user's
// egress entry.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/browser/browser_login.hpp"
#include "agent/tools/browser/browser_tools.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "services/agent_config/playbook_service.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "services/browser/login_trace.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/vault/login_credential_service.hpp"
#include "support/fixture_pages.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace browser = zarvo_backend::services::browser;
namespace egress = zarvo_backend::services::browser_egress_service;
namespace nav = zarvo_backend::agent::tools::browser_nav;
namespace wf = zarvo_backend::models::web_flow;
namespace vault = zarvo_backend::services::login_credential_service;
namespace outbox = zarvo_backend::services::pending_external_action_service;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_browser_test::RegistryFixture;

// The display:none password field must neither show in a snapshot nor match a target. The paste
// listener copies the clipboard text into #pasted, which tells a real paste event from a value
// that was merely set on the textarea.
constexpr const char* kForm = R"(<!doctype html><title>Form</title><body>
<h1>Contact</h1>
<p>Leave a note.</p>
<form action="/sent" method="get">
  <input name="email" aria-label="Email">
  <textarea name="notes" aria-label="Notes"></textarea>
  <input name="secret" type="password" aria-label="Hidden one" style="display:none">
  <button type="submit">Send</button>
</form>
<div id="pasted"></div>
<script>
document.querySelector('textarea').addEventListener('paste', (e) => {
  document.getElementById('pasted').textContent = 'paste:' + e.clipboardData.getData('text/plain');
});
</script>)";

// The header row sits outside tbody, so "tbody tr" matches the three data rows only. data-cents
// differs from the shown price, so a test can tell an attribute read from a text read, and the
// quoted name checks that quotes survive the JSON answer.
constexpr const char* kTable = R"(<!doctype html><title>Prices</title><body>
<table><thead><tr><th>Item</th><th>Price</th></tr></thead><tbody>
<tr><td>Apple</td><td data-cents="120">1.20</td></tr>
<tr><td>Pear</td><td data-cents="95">0.95</td></tr>
<tr><td>"Quoted" fig</td><td data-cents="300">3.00</td></tr>
</tbody></table>)";

// Starts with 20 entries and adds 20 more each time the list is looked up while the page is
// scrolled to its end. The loading flag keeps repeated looks within the 200 ms from starting a
// second batch. A new batch makes the page longer, so the view is no longer at the end and the
// count stays at 40 until something scrolls down again.
constexpr const char* kEndless = R"(<!doctype html><title>Feed</title><body>
<ul id="feed"></ul>
<script>
let n = 0;
const more = () => { for (let i = 0; i < 20; i++) { const li = document.createElement('li');
  li.className = 'entry'; li.style.height = '60px'; li.textContent = 'Entry ' + (++n);
  document.getElementById('feed').appendChild(li); } };
more();
// The next entries come 200 ms after the first look at the list made at its end, as a feed that
// loads what is seen: a wait begun after the scroll always counts the entries from before they come.
let loading = false;
const find = Document.prototype.querySelectorAll;
Document.prototype.querySelectorAll = function (css) {
  if (css === 'li.entry' && !loading && innerHeight + scrollY >= document.documentElement.scrollHeight - 10) {
    loading = true;
    setTimeout(() => { more(); loading = false; }, 200);
  }
  return find.call(this, css);
};
</script>)";

// The paragraph reads "yes" only if the confirm was accepted; a dismissed dialog gives "no", and
// one still open leaves "unanswered".
constexpr const char* kDialog = R"(<!doctype html><title>Dialog</title><body>
<button onclick="document.getElementById('answer').textContent = confirm('Sure?') ? 'yes' : 'no'">Delete</button>
<p id="answer">unanswered</p>)";

// Each test gets its own user, conversation, registry and page server. Every tool call is given
// the same conversation id and registry, so calls made one after another work on one browser
// session, and trace() reads back what that session recorded. No egress entry exists until a test
// makes one.
class BrowserTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {platform::pg::uuid(user_)});
    pages_.add("/form", kForm);
    pages_.add("/sent", "<!doctype html><title>Sent</title><p>Thanks</p>");
    pages_.add("/table", kTable);
    pages_.add("/feed", kEndless);
    pages_.add("/dialog", kDialog);
    pages_.add("/inner", "<!doctype html><title>Inner</title><p>inside the frame</p>");
    pages_.add("/framed", "<!doctype html><title>Framed</title><p>outer</p><iframe src=\"" +
                              pages_.url_as("localhost", "/inner") + "\"></iframe>");
  }
  // Ends the conversation's browser while the registry and the page server still exist. It also
  // runs after tests that never opened a page, where there is no session to end.
  void TearDown() override { fx_.registry->end(conversation_); }

  // Must come before the first page is opened: the fixture server listens on loopback, which is
  // refused to a user without such an entry.
  void allow_loopback() { egress::create_entry(pool(), user_, {.cidr = "127.0.0.0/8", .label = "fixtures"}); }

  ToolContext context() const {
    ToolContext ctx;
    ctx.db = shared_pool();
    ctx.user_id = user_;
    ctx.session_id = conversation_;
    ctx.browser_sessions = fx_.registry;
    ctx.is_local = true;
    // Ties each call to the fixture's stop source, so another thread can stop a tool that is
    // running. A stop source can't be reset: after request_stop() every later context is stopped
    // too, so a test should make it its last browser step.
    ctx.stop = stop_.get_token();
    return ctx;
  }

  // Builds a new tool for each call, so whatever lasts from one call to the next has to live in
  // the session or the database. A ToolError passes through to the test, which can then tell it
  // from an error answer.
  ToolResult call(nav::BrowserAction action, const std::string& args) const {
    nav::BrowserTool tool(action);
    return tool.call(bj::parse(args), context());
  }
  // For steps that have to succeed. A failure is recorded with its arguments, but the test goes on
  // and the error text is returned, so the checks that follow run on that text.
  std::string ok(nav::BrowserAction action, const std::string& args) const {
    const auto r = call(action, args);
    EXPECT_FALSE(r.is_error()) << args << " -> " << r.content;
    return r.content;
  }
  std::string open(const std::string& path) const {
    return ok(nav::BrowserAction::Navigate, R"({"url":")" + pages_.url(path) + R"("})");
  }
  // Gives an empty list when the conversation has no session, so an empty trace alone doesn't
  // prove that a browser ran. The session lock is held until the steps have been put into the
  // return value.
  std::vector<wf::WebFlowStep> trace() const {
    auto session = fx_.registry->get(conversation_);
    if (!session) return {};
    auto lock = session->lock();
    return session->trace(lock);
  }

  Uuid user_;
  // GoogleTest builds a new fixture object for each test, so no two tests share a conversation or
  // its browser.
  Uuid conversation_ = Uuid::v4();
  std::stop_source stop_;
  RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
};

using A = nav::BrowserAction;

// Walks through one form from opening to sending and checks each stage three ways: what the tools
// answer, what the page server received and which steps the session recorded.
TEST_F(BrowserTools, AFormIsFilledPastedAndSentAndEveryActionIsRecorded) {
  allow_loopback();
  EXPECT_NE(open("/form").find("Title: Form"), std::string::npos);

  const auto outline = ok(A::Snapshot, "{}");
  EXPECT_NE(outline.find("# Contact"), std::string::npos) << outline;
  EXPECT_NE(outline.find("Leave a note."), std::string::npos);
  EXPECT_NE(outline.find(R"(textbox "Email" type=text)"), std::string::npos) << outline;
  EXPECT_NE(outline.find(R"(button "Send")"), std::string::npos);
  EXPECT_EQ(outline.find("Hidden one"), std::string::npos) << "a hidden input is left out";

  const auto found = bj::parse(ok(A::Find, R"({"target":{"role":"textbox"}})")).as_object();
  // The Email input and the Notes textarea both count as textboxes; the hidden password field does
  // not.
  EXPECT_EQ(found.at("total").as_int64(), 2);
  // Email comes first in the document, so it is the first match. Its ref then stands in for a
  // target in the next call.
  const auto email_ref = found.at("matches").as_array()[0].at("ref").as_int64();

  EXPECT_NE(ok(A::Type, R"({"ref":)" + std::to_string(email_ref) + R"(,"text":"a@b.example"})").find("Email"),
            std::string::npos);
  ok(A::Paste, R"({"target":{"role":"textbox","name":"Notes"},"text":"two\nlines"})");
  // The div collapses white space, so the line break of "two\nlines" is read as a space here,
  // while the textarea below keeps it.
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"#pasted"}})"), "paste:two lines")
      << "the paste event carried the text";
  EXPECT_EQ(ok(A::Read, R"({"target":{"role":"textbox","name":"Notes"}})"), "two\nlines");
  // Typing again replaces the old value unless asked to keep it.
  ok(A::Type, R"({"target":{"role":"textbox","name":"Email"},"text":"c@d.example"})");
  ok(A::Type, R"({"target":{"role":"textbox","name":"Email"},"text":"!","clear":false})");

  const auto clicked = ok(A::Click, R"({"target":{"role":"button","name":"Send"}})");
  EXPECT_NE(clicked.find("/sent?"), std::string::npos) << clicked;
  bool sent = false;
  // The form uses GET, so its values are in the query of the request. Form encoding turns "@" into
  // %40, "!" into %21 and the line break into %0D%0A.
  for (const auto& r : pages_.requests())
    if (r.target.starts_with("/sent?") && r.target.find("email=c%40d.example%21") != std::string::npos &&
        r.target.find("notes=two%0D%0Alines") != std::string::npos)
      sent = true;
  EXPECT_TRUE(sent) << "the fixture server saw the typed and pasted values";

  const auto steps = trace();
  std::vector<std::string> actions;
  for (const auto& s : steps) actions.emplace_back(wf::action_of(s));
  // A paste is recorded as a type step, which makes four of them: Email by ref, the paste and
  // Email twice more. Snapshot, find and plain read leave no step, so index 2 below is the paste.
  EXPECT_EQ(actions, (std::vector<std::string>{"navigate", "type", "type", "type", "type", "click"}));
  EXPECT_EQ(std::get<wf::WebFlowStep::Navigate>(steps[0].kind).url, pages_.url("/form"));
  EXPECT_EQ(std::get<wf::WebFlowStep::Type>(steps[2].kind).text, "two\nlines");
}

TEST_F(BrowserTools, ATableIsExtractedAndAValueIsBound) {
  allow_loopback();
  open("/table");
  nav::BrowserTool extract_tool(A::Extract);
  EXPECT_EQ(extract_tool.result_size_threshold(), 0u) << "extractions are always stored";
  // Field targets are looked up inside each container row. In the Apple row a bare "td" takes the
  // first cell, and "last" takes the price cell, whose data-cents gives 120 instead of the shown
  // 1.20.
  const auto out = bj::parse(ok(A::Extract, R"({"container":{"fallback_selector":"tbody tr"},"fields":[
      {"field":"item","target":{"fallback_selector":"td"},"source":{"from":"text"}},
      {"field":"cents","target":{"fallback_selector":"td","index":{"at":"last"}},
       "source":{"from":"attribute","name":"data-cents"}}]})"));
  EXPECT_EQ(out,
            bj::parse(R"({"count":3,"records":[{"item":"Apple","cents":"120"},{"item":"Pear","cents":"95"},
      {"item":"\"Quoted\" fig","cents":"300"}]})"));
  // The nth index counts from 0: of the values 120, 95 and 300, i = 1 picks 95.
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"td[data-cents]","index":{"at":"nth","i":1}},
      "attribute":"data-cents","bind":"pear"})"),
            "95");
  // Without a target the whole page is read, with the cells of a row separated by tabs.
  EXPECT_NE(ok(A::Read, "{}").find("Apple\t1.20"), std::string::npos);

  const auto steps = trace();
  // The navigation, the extraction and the read with a bind name are recorded; the read without
  // one is not.
  ASSERT_EQ(steps.size(), 3u);
  const auto& records = std::get<wf::WebFlowStep::ExtractRecords>(steps[1].kind);
  EXPECT_EQ(records.fields.size(), 2u);
  EXPECT_EQ(std::get<wf::WebFlowStep::ExtractBind>(steps[2].kind).bind, "pear");
}

TEST_F(BrowserTools, AnEndlessListGrowsWhenScrolledAndTheWaitSeesIt) {
  allow_loopback();
  open("/feed");
  EXPECT_EQ(bj::parse(ok(A::Find, R"({"target":{"fallback_selector":"li.entry"}})")).at("total").as_int64(),
            20);
  EXPECT_NE(ok(A::Scroll, R"({"mode":"to_bottom"})").find("to_bottom"), std::string::npos);
  // The wait takes its own starting count, 20, and needs delta more, so it ends at 40. Its first
  // look at the end of the page is what starts the feed's 200 ms timer, so the new entries can't
  // arrive before that count is taken.
  EXPECT_NE(ok(A::Wait, R"({"until":{"kind":"count_at_least","target":{"fallback_selector":"li.entry"},
      "delta":20,"timeout_ms":5000}})")
                .find("40 elements match (were 20)"),
            std::string::npos);
  // The quiet time of 300 ms is longer than the feed's 200 ms delay, so a batch already on its way
  // would break the quiet.
  ok(A::Wait, R"({"until":{"kind":"stable","target":{"fallback_selector":"li.entry"},"quiet_ms":300}})");
  ok(A::Scroll, R"({"mode":"by","dy":-200})");
  ok(A::Scroll, R"({"mode":"into_view","target":{"name":"Entry 3","fallback_selector":"li"}})");
  // Entry 40 is still the last one: neither the upward scroll nor the jump to an early entry set
  // off another batch.
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"li.entry","index":{"at":"last"}}})"), "Entry 40");
  const auto steps = trace();
  // One navigation, three scrolls and two waits. The find and the read add nothing, so index 1 is
  // the scroll to the bottom and index 4 is the scroll by -200.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<wf::ScrollMode::ToBottom>(
      std::get<wf::WebFlowStep::Scroll>(steps[1].kind).mode.kind));
  EXPECT_EQ(std::get<wf::ScrollMode::By>(std::get<wf::WebFlowStep::Scroll>(steps[4].kind).mode.kind).dy,
            -200);
}

TEST_F(BrowserTools, ADialogIsAcceptedAndAForeignFrameIsShownNotEntered) {
  allow_loopback();
  open("/dialog");
  ok(A::Click, R"({"target":{"role":"button","name":"Delete"}})");
  // Reading "yes" also shows that the dialog did not leave the page blocked for the next tool.
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"#answer"}})"), "yes");
  open("/framed");
  // The outline names the frame by its address and stops there; the text inside it must not
  // appear.
  const auto outline = ok(A::Snapshot, "{}");
  EXPECT_NE(outline.find("[frame " + pages_.url_as("localhost", "/inner") + "]"), std::string::npos)
      << outline;
  EXPECT_EQ(outline.find("inside the frame"), std::string::npos);
}

TEST_F(BrowserTools, BadTargetsAndTimeOutsAnswerWithTheirTexts) {
  allow_loopback();
  open("/form");
  const auto before = trace().size();
  // One bad call and how it has to fail. Only the start of the text is compared, so a message may
  // go on with details that a case does not spell out.
  struct Case {
    A action;
    std::string args;
    std::string text;  // the start of the answer or error
    bool thrown;       // a ToolError rather than an error answer
  };
  // The rows follow one rule: input that is wrong in itself is thrown as a ToolError starting with
  // "Invalid input: ", while a failure that depends on the page, such as no match, a script error
  // or a time-out, comes back as an error answer the agent can read. Keep to it when adding rows.
  // The row with "(still 2)" leaves out delta, which then counts as 1; 60001 ms is one past the
  // limit.
  const std::vector<Case> cases = {
      {A::Click, R"({"target":{"role":"button","name":"Nope"}})",
       R"(no element matches the target {"role":"button","name":"Nope"})", false},
      {A::Type, R"({"target":{"name":"Hidden one"},"text":"x"})", R"(no element matches the target {"name")",
       false},
      {A::Click, R"({"target":{"role":"button","index":{"at":"nth","i":5}}})", "no element matches", false},
      {A::Click, R"({"target":{"index":{"at":"second"}}})", "Invalid input: invalid target: ", true},
      {A::Click, R"({"target":{"name_match":"Exact"}})", "Invalid input: invalid target: ", true},
      {A::Click, "{}", "Invalid input: a target (or ref) is required", true},
      {A::Click, R"({"ref":0})", "Invalid input: ref must be a positive whole number", true},
      {A::Click, R"({"ref":99999})", "no element matches the target", false},
      {A::Type, R"({"target":{"role":"textbox"}})", "Invalid input: text is required", true},
      {A::Find, R"({"target":{"fallback_selector":"[[["}})", "page script failed", false},
      {A::Scroll, R"({"mode":"sideways"})", "Invalid input: mode must be", true},
      {A::Scroll, R"({"mode":"into_view"})", "Invalid input: mode \"into_view\" needs a target", true},
      {A::Wait, R"({"until":{"kind":"element","target":{"name":"Never there"}},"timeout_ms":300})",
       R"(timed out after 300 ms waiting for an element matching {"name":"Never there"})", false},
      {A::Wait, R"({"until":{"kind":"count_at_least","target":{"role":"textbox"},"timeout_ms":200}})",
       R"(timed out after 200 ms waiting for 1 more elements matching {"role":"textbox"} (still 2))", false},
      {A::Wait, R"({"until":{"kind":"clipboard_changed","timeout_ms":200}})",
       "timed out after 200 ms waiting for the clipboard to change", false},
      {A::Wait, R"({"until":{"kind":"millis","ms":60001}})", "Invalid input: ms must be at most 60000", true},
      {A::Wait, R"({"until":{"kind":"hover"}})", "Invalid input: invalid until: ", true},
      {A::Read, R"({"target":{"fallback_selector":"#none"}})", "no element matches", false},
      {A::Extract, R"({"container":{"fallback_selector":"tr"},"fields":[]})", "Invalid input: fields must be",
       true},
      {A::Navigate, R"({"url":"file:///etc/passwd"})", "Invalid input: url must start with http", true},
  };
  // Both ways of failing end up in the same text variable, so the prefix check serves either, and
  // the thrown flag then checks which way was taken.
  for (const auto& c : cases) {
    std::string text;
    bool thrown = false;
    try {
      const auto r = call(c.action, c.args);
      EXPECT_TRUE(r.is_error()) << c.args << " -> " << r.content;
      text = r.content;
    } catch (const ToolError& e) {
      thrown = true;
      text = e.display();
    }
    EXPECT_EQ(thrown, c.thrown) << c.args << " -> " << text;
    EXPECT_TRUE(text.starts_with(c.text)) << c.args << "\n  got: " << text << "\n  want: " << c.text;
  }
  EXPECT_EQ(trace().size(), before) << "a failed step is not recorded";
}

// This test leaves out allow_loopback() on purpose. The request count of 0 shows that the refusal
// came before the page server was asked, not after an answer had been thrown away.
TEST_F(BrowserTools, APrivateAddressOutsideTheAllowListIsAnErrorAnswer) {
  const auto r = call(A::Navigate, R"({"url":")" + pages_.url("/form") + R"("})");
  EXPECT_TRUE(r.is_error());
  EXPECT_NE(r.content.find("navigation failed"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("egress policy refused the address"), std::string::npos) << r.content;
  EXPECT_EQ(pages_.requested("/form"), 0u);
  EXPECT_TRUE(trace().empty());
}

TEST_F(BrowserTools, AStopEndsAWaitAtOnce) {
  allow_loopback();
  open("/form");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // Without the stop this wait would last 30 s. The stop comes after about 300 ms, so the limit of
  // 2 s leaves room for a slow machine and still tells the two apart.
  EXPECT_THROW(call(A::Wait, R"({"until":{"kind":"millis","ms":30000}})"), ToolError);
  // EXPECT_THROW doesn't leave the test, so the join is reached even when the check fails;
  // destroying a thread that was not joined would end the whole test program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(BrowserTools, ASavedPlaybookShowsUpOnTheNextNavigateToItsSite) {
  allow_loopback();
  EXPECT_EQ(open("/table").find("Saved playbooks"), std::string::npos);
  // No site is given, so the playbook is filed under the host of the page now open, 127.0.0.1. The
  // table page therefore has to be opened first.
  const auto saved = nav::SaveBrowsingPlaybookTool().call(
      bj::parse(
          R"({"title":"Read prices","body":"Extract tbody tr rows.","step_hints":{"container":"tbody tr"}})"),
      context());
  EXPECT_EQ(saved.content, "Saved playbook \"Read prices\" for 127.0.0.1 (1 successes, 0 failures)");
  EXPECT_THROW(
      nav::SaveBrowsingPlaybookTool().call(bj::parse(R"({"site":"","title":"t","body":"b"})"), context()),
      ToolError);
  // Opening the same page again is what brings the playbook up: the first answer had none, and
  // this one holds its title and body.
  const auto answer = open("/table");
  EXPECT_NE(answer.find("Saved playbooks for 127.0.0.1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("## Read prices\nExtract tbody tr rows."), std::string::npos) << answer;
}

// The form posts, so what was typed reaches the server in the request body, where arrivals() finds
// it, and not in an address.
constexpr const char* kLoginPage = R"(<!doctype html><title>Sign in</title><body>
<form action="/welcome" method="post">
  <input name="user" aria-label="Email">
  <input name="pass" type="password" aria-label="Password">
  <input name="code" aria-label="Code" autocomplete="one-time-code">
  <button type="submit">Sign in</button>
</form>)";

constexpr const char* kUser = "alice.walker@shop.example";
constexpr const char* kPassword = "S3cr3t-Pa55!x";
constexpr const char* kTotpSecret = "JBFHX9CSUMMI2IFV";

// Adds a sign-in page and a stored login that belongs to shop.localhost. The one page server is
// reached under several host names, so a test picks the site by the name it puts in the URL, and
// arrivals() tells whether a form was really sent.
class BrowserLogins : public BrowserTools {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the user that the egress entry belongs to.
    BrowserTools::SetUp();
    allow_loopback();
    pages_.add("/login", kLoginPage);
    pages_.add("/welcome", "<!doctype html><title>Welcome</title><p>in</p>");
    pages_.add("/framed-login", "<!doctype html><title>Outer</title><iframe src=\"" +
                                    pages_.url_as("shop.localhost", "/login") + "\"></iframe>");
  }
  // The label holds quotes so that the listing test also covers their escaping. The flag decides
  // whether a login with this entry must first be approved by the user.
  Uuid store(bool approval) {
    return vault::create_login(pool(), user_,
                               {.label = "Shop \"main\"",
                                .site_host = "shop.localhost",
                                .username = kUser,
                                .password = kPassword,
                                .totp_secret = std::string(kTotpSecret),
                                .require_approval = approval})
        .credential_id;
  }
  std::string login_args(const Uuid& id) const {
    return R"({"credential_id":")" + id.str() + R"(",
        "username_target":{"role":"textbox","name":"Email"},
        "password_target":{"role":"textbox","name":"Password"},
        "totp_target":{"role":"textbox","name":"Code"},
        "submit_target":{"role":"button","name":"Sign in"}})";
  }
  // With the default settings the tool uses its own long approval wait; a test in which another
  // thread answers passes kQuick, so the answer is noticed sooner.
  ToolResult login(const Uuid& id, nav::LoginApprovalSettings settings = {}) const {
    return nav::BrowserLoginTool(settings).call(bj::parse(login_args(id)), context());
  }
  std::string field(const std::string& name) const {
    return ok(A::Read, R"({"target":{"role":"textbox","name":")" + name + R"("}})");
  }
  // The bodies of the sign-in posts the server saw.
  std::vector<std::string> arrivals() const {
    // Method and body are joined into one string, such as "POST user=...", so a test can check
    // both.
    std::vector<std::string> out;
    for (const auto& r : pages_.requests())
      if (r.target.starts_with("/welcome")) out.push_back(r.method + " " + r.body);
    return out;
  }
  // The user's pending "browser_login" action, once it is queued.
  std::optional<outbox::PendingExternalAction> queued() const {
    // Tries 200 times, 25 ms apart, so it gives up after about 5 s. It runs on a helper thread
    // while the main thread is held inside login().
    for (int i = 0; i < 200; ++i) {
      auto pending =
          outbox::list_pending(pool(), user_, std::string("pending"), std::string("browser_login"));
      if (!pending.empty()) return pending.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  // A member and not a line in SetUp, so the variable is set before SetUp or a test stores
  // anything in the vault.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  // Waits up to 20 s and polls every 50 ms. The wait is longer than the 5 s queued() may take, so
  // a slow queue doesn't turn into an approval time-out.
  static constexpr nav::LoginApprovalSettings kQuick{std::chrono::seconds(20), std::chrono::milliseconds(50)};
};

TEST_F(BrowserLogins, TheVaultListShowsLabelsAndMaskedNamesOnly) {
  store(false);
  ok(A::Navigate, R"({"url":")" + pages_.url_as("shop.localhost", "/login") + R"("})");
  const auto listed = ok(A::Snapshot, "{}");
  const auto logins = nav::VaultListLoginsTool().call(bj::object{}, context());
  ASSERT_FALSE(logins.is_error()) << logins.content;
  const auto v = bj::parse(logins.content);
  EXPECT_EQ(v.at("host"), "shop.localhost");
  ASSERT_EQ(v.at("logins").as_array().size(), 1u);
  EXPECT_EQ(v.at("logins").as_array()[0].at("label"), "Shop \"main\"");
  // Searches the raw answer, not the parsed fields, so a secret would be found wherever it stood.
  EXPECT_EQ(logins.content.find(kUser), std::string::npos) << logins.content;
  EXPECT_EQ(logins.content.find(kPassword), std::string::npos);
  EXPECT_EQ(logins.content.find(kTotpSecret), std::string::npos);

  // The same page under another host name: the list depends on the host of the open page, not on
  // its content.
  ok(A::Navigate, R"({"url":")" + pages_.url("/login") + R"("})");
  const auto elsewhere = bj::parse(nav::VaultListLoginsTool().call(bj::object{}, context()).content);
  EXPECT_TRUE(elsewhere.at("logins").as_array().empty()) << "another site's page lists none";
}

TEST_F(BrowserLogins, ALoginTypesUserPasswordAndCodeAndNoSecretLeavesTheServer) {
  const auto id = store(false);
  // Capturing starts before the page is opened, so log lines from the navigation, the login and
  // the later snapshot are all searched.
  zarvo_test::LogCapture log;
  std::vector<std::string> answers;
  answers.push_back(ok(A::Navigate, R"({"url":")" + pages_.url_as("shop.localhost", "/login") + R"("})"));
  EXPECT_FALSE(browser::holds_login(trace()));
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const auto r = login(id);
  ASSERT_FALSE(r.is_error()) << r.content;
  answers.push_back(r.content);
  EXPECT_NE(r.content.find("typed the user name, password and TOTP code"), std::string::npos) << r.content;
  EXPECT_NE(r.content.find("/welcome"), std::string::npos) << r.content;

  const auto arrived = arrivals();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_TRUE(arrived[0].starts_with("POST ")) << arrived[0];
  // The body is form-encoded, so "@" and "!" are looked for as %40 and %21.
  EXPECT_NE(arrived[0].find("user=alice.walker%40shop.example"), std::string::npos) << arrived[0];
  EXPECT_NE(arrived[0].find("pass=S3cr3t-Pa55%21x"), std::string::npos) << arrived[0];
  // A TOTP code changes every 30 s, and the login may fall into the step after the one in which
  // the time was taken, so the neighbouring codes count too. If before is 59 and the code is made
  // at 61, before + 30 = 89 lies in the same step, 60 to 89.
  std::set<std::string> codes;
  for (const auto t : {before - 30, before, before + 30})
    codes.insert(*vault::reveal_login_for_host(pool(), user_, id, "shop.localhost", t).totp_code);
  const auto code_at = arrived[0].find("code=");
  ASSERT_NE(code_at, std::string::npos);
  // Skips the five characters of "code=" and takes the six digits.
  const auto code = arrived[0].substr(code_at + 5, 6);
  EXPECT_TRUE(codes.contains(code)) << arrived[0];
  answers.push_back(ok(A::Snapshot, "{}"));

  const auto steps = trace();
  EXPECT_TRUE(browser::holds_login(steps));
  const auto flow = platform::json::to_string(wf::WebFlow{steps, 1});
  // The code is searched for along with the stored values, since it is a secret as well while it
  // lasts. Each one is looked for in the recorded trace, in every answer the agent got and in the
  // log.
  for (const std::string& secret : {std::string(kUser), std::string(kPassword), code}) {
    EXPECT_EQ(flow.find(secret), std::string::npos) << "the trace holds a secret: " << flow;
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    EXPECT_EQ(log.count(secret), 0u) << "a log line holds a secret";
  }
  // The typed steps stay in the trace with a mask in place of their text, so the trace still shows
  // that a login took place.
  EXPECT_NE(flow.find("\"text\":\"••••\""), std::string::npos) << flow;
}

TEST_F(BrowserLogins, ALookAlikeHostAndAForeignFrameAreRefusedBeforeAnythingIsTyped) {
  const auto id = store(false);
  struct Case {
    std::string url;
    std::string refusal;
  };
  // The hosts are a longer look-alike, the parent name and the bare address, so neither a shared
  // prefix nor a shared ending is enough. In the last case the host is right, but the fields exist
  // only inside a frame, so no target matches.
  const std::vector<Case> cases = {
      {pages_.url_as("shopx.localhost", "/login"),
       "this login does not belong to shopx.localhost; nothing was typed"},
      {pages_.url_as("localhost", "/login"), "this login does not belong to localhost; nothing was typed"},
      {pages_.url("/login"), "this login does not belong to 127.0.0.1; nothing was typed"},
      {pages_.url_as("shop.localhost", "/framed-login"), "no element matches the target"},
  };
  for (const auto& c : cases) {
    ok(A::Navigate, R"({"url":")" + c.url + R"("})");
    const auto r = login(id);
    EXPECT_TRUE(r.is_error()) << c.url;
    EXPECT_TRUE(r.content.starts_with(c.refusal)) << c.url << ": " << r.content;
    EXPECT_EQ(r.content.find(kPassword), std::string::npos);
    // "/framed-login" does not end in "/login", so the outer page, which has no password field to
    // read, is left out.
    if (c.url.ends_with("/login")) EXPECT_EQ(field("Password"), "") << c.url;
  }
  // The browser is still on the framed page from the last case; the same refusal also has to say
  // why a frame is not accepted.
  EXPECT_NE(login(id).content.find("not in a frame; nothing was typed"), std::string::npos);
  EXPECT_TRUE(arrivals().empty());
  EXPECT_FALSE(browser::holds_login(trace()));
  const auto unknown = nav::BrowserLoginTool().call(
      bj::parse(R"({"credential_id":")" + Uuid::v4().str() + R"(","password_target":{"name":"Password"}})"),
      context());
  EXPECT_EQ(unknown.content, "login not found");
}

TEST_F(BrowserLogins, AnApprovedLoginGoesOnARejectedOneTypesNothing) {
  const auto id = store(true);
  ok(A::Navigate, R"({"url":")" + pages_.url_as("shop.localhost", "/login") + R"("})");

  // login() blocks until there is a verdict, so the answer has to come from another thread. An
  // ASSERT in the lambda leaves only the lambda, and the login then runs into its own time-out.
  std::thread rejecter([&] {
    const auto action = queued();
    ASSERT_TRUE(action);
    // The expected text is built from the user name in the queued action itself, so the test does
    // not fix how that name is masked.
    EXPECT_EQ(
        action->display_summary,
        "Log in as " + std::string(action->tool_input.at("username").as_string()) + " on shop.localhost");
    EXPECT_EQ(bj::serialize(action->tool_input).find(kPassword), std::string::npos);
    outbox::reject(pool(), action->action_id, user_);
  });
  const auto rejected = login(id, kQuick);
  rejecter.join();
  EXPECT_EQ(rejected.content, "Login refused: the user did not approve it; nothing was typed");
  EXPECT_EQ(field("Email"), "");
  EXPECT_EQ(field("Password"), "");
  EXPECT_FALSE(browser::holds_login(trace()));

  std::thread approver([&] {
    const auto action = queued();
    ASSERT_TRUE(action);
    // Writes the status straight into the table, where the waiting login finds it on its next
    // poll.
    pool().exec("UPDATE pending_external_actions SET status = 'approved' WHERE action_id = $1",
                {platform::pg::uuid(action->action_id)});
  });
  const auto approved = login(id, kQuick);
  approver.join();
  ASSERT_FALSE(approved.is_error()) << approved.content;
  // Two logins were tried and one post arrived, so the rejected one sent nothing.
  EXPECT_EQ(arrivals().size(), 1u);
  EXPECT_TRUE(browser::holds_login(trace()));
}

TEST_F(BrowserLogins, AnUnansweredApprovalTimesOutAndAStopEndsItAtOnce) {
  const auto id = store(true);
  ok(A::Navigate, R"({"url":")" + pages_.url_as("shop.localhost", "/login") + R"("})");
  const auto timed_out = login(id, {std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  EXPECT_EQ(timed_out.content, "Login approval timed out after 300 ms; nothing was typed");

  std::thread stopper([&] {
    ASSERT_TRUE(queued());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The limit of 3 s is far below the 180 s of the default wait, so the approval time-out can't be
  // what ended this call.
  const auto stopped = login(id);  // the default wait: 180 s, every 2 s
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(stopped.content, "Login stopped; nothing was typed");
  EXPECT_LT(took, std::chrono::seconds(3)) << "includes the wait for the queue and the 200 ms";
  EXPECT_TRUE(arrivals().empty());
}

TEST_F(BrowserLogins, AFailedPollEndsTheWaitWithItsText) {
  // The action id is new and was never queued, so the poll has nothing to read. That has to end
  // the wait as not approved, with the reason, instead of going on for the 20 s.
  const auto verdict = nav::await_login_verdict(pool(), user_, Uuid::v4(), {}, kQuick);
  EXPECT_FALSE(verdict.approved);
  EXPECT_TRUE(verdict.text.starts_with("approval poll failed: ")) << verdict.text;
}

TEST(BrowserToolSet, TheBrowserToolsAreBuiltAsBrowserToolsAndOnlyForTheDesktop) {
  namespace agent = zarvo_backend::agent::registry;
  // A new browser tool belongs in this list. Each name must be a built tool, be missing from the
  // catalog made with false, and be available under the category "browser" in the one made with
  // true.
  for (const char* name :
       {"browser_navigate", "browser_snapshot", "browser_find", "browser_click", "browser_type",
        "browser_paste", "browser_scroll", "browser_wait", "browser_read", "browser_extract",
        "vault_list_logins", "browser_login", "save_browsing_playbook"}) {
    EXPECT_TRUE(agent::is_built_tool(name)) << name;
    bool in_cloud = false, on_desktop = false;
    for (const auto& e : agent::tool_catalog(false)) in_cloud |= e.name == name;
    for (const auto& e : agent::tool_catalog(true))
      if (e.name == name) on_desktop = e.available && e.category == "browser";
    EXPECT_FALSE(in_cloud) << name;
    EXPECT_TRUE(on_desktop) << name;
  }
}

}  // namespace
