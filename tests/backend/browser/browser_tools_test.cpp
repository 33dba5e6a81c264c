// The agent's browser tools against real Chromium and pages served on 127.0.0.1: each tool
// called as a turn calls it, on the conversation's own session, reached through the user's
// egress entry.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/browser/browser_tools.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "services/agent_config/playbook_service.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "support/fixture_pages.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace browser = zarvo_backend::services::browser;
namespace egress = zarvo_backend::services::browser_egress_service;
namespace nav = zarvo_backend::agent::tools::browser_nav;
namespace wf = zarvo_backend::models::web_flow;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_browser_test::RegistryFixture;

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

constexpr const char* kTable = R"(<!doctype html><title>Prices</title><body>
<table><thead><tr><th>Item</th><th>Price</th></tr></thead><tbody>
<tr><td>Apple</td><td data-cents="120">1.20</td></tr>
<tr><td>Pear</td><td data-cents="95">0.95</td></tr>
<tr><td>"Quoted" fig</td><td data-cents="300">3.00</td></tr>
</tbody></table>)";

constexpr const char* kEndless = R"(<!doctype html><title>Feed</title><body>
<ul id="feed"></ul>
<script>
let n = 0;
const more = () => { for (let i = 0; i < 20; i++) { const li = document.createElement('li');
  li.className = 'entry'; li.style.height = '60px'; li.textContent = 'Entry ' + (++n);
  document.getElementById('feed').appendChild(li); } };
more();
addEventListener('scroll', () => {
  if (innerHeight + scrollY >= document.documentElement.scrollHeight - 10) setTimeout(more, 200);
});
</script>)";

constexpr const char* kDialog = R"(<!doctype html><title>Dialog</title><body>
<button onclick="document.getElementById('answer').textContent = confirm('Sure?') ? 'yes' : 'no'">Delete</button>
<p id="answer">unanswered</p>)";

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
  void TearDown() override { fx_.registry->end(conversation_); }

  void allow_loopback() { egress::create_entry(pool(), user_, {.cidr = "127.0.0.0/8", .label = "fixtures"}); }

  ToolContext context() const {
    ToolContext ctx;
    ctx.db = shared_pool();
    ctx.user_id = user_;
    ctx.session_id = conversation_;
    ctx.browser_sessions = fx_.registry;
    ctx.is_local = true;
    ctx.stop = stop_.get_token();
    return ctx;
  }

  ToolResult call(nav::BrowserAction action, const std::string& args) const {
    nav::BrowserTool tool(action);
    return tool.call(bj::parse(args), context());
  }
  std::string ok(nav::BrowserAction action, const std::string& args) const {
    const auto r = call(action, args);
    EXPECT_FALSE(r.is_error()) << args << " -> " << r.content;
    return r.content;
  }
  std::string open(const std::string& path) const {
    return ok(nav::BrowserAction::Navigate, R"({"url":")" + pages_.url(path) + R"("})");
  }
  std::vector<wf::WebFlowStep> trace() const {
    auto session = fx_.registry->get(conversation_);
    if (!session) return {};
    auto lock = session->lock();
    return session->trace(lock);
  }

  Uuid user_;
  Uuid conversation_ = Uuid::v4();
  std::stop_source stop_;
  RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
};

using A = nav::BrowserAction;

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
  EXPECT_EQ(found.at("total").as_int64(), 2);
  const auto email_ref = found.at("matches").as_array()[0].at("ref").as_int64();

  EXPECT_NE(ok(A::Type, R"({"ref":)" + std::to_string(email_ref) + R"(,"text":"a@b.example"})").find("Email"),
            std::string::npos);
  ok(A::Paste, R"({"target":{"role":"textbox","name":"Notes"},"text":"two\nlines"})");
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"#pasted"}})"), "paste:two lines") << "the paste event carried the text";
  EXPECT_EQ(ok(A::Read, R"({"target":{"role":"textbox","name":"Notes"}})"), "two\nlines");
  // Typing again replaces the old value unless asked to keep it.
  ok(A::Type, R"({"target":{"role":"textbox","name":"Email"},"text":"c@d.example"})");
  ok(A::Type, R"({"target":{"role":"textbox","name":"Email"},"text":"!","clear":false})");

  const auto clicked = ok(A::Click, R"({"target":{"role":"button","name":"Send"}})");
  EXPECT_NE(clicked.find("/sent?"), std::string::npos) << clicked;
  bool sent = false;
  for (const auto& r : pages_.requests())
    if (r.target.starts_with("/sent?") && r.target.find("email=c%40d.example%21") != std::string::npos &&
        r.target.find("notes=two%0D%0Alines") != std::string::npos)
      sent = true;
  EXPECT_TRUE(sent) << "the fixture server saw the typed and pasted values";

  const auto steps = trace();
  std::vector<std::string> actions;
  for (const auto& s : steps) actions.emplace_back(wf::action_of(s));
  EXPECT_EQ(actions, (std::vector<std::string>{"navigate", "type", "type", "type", "type", "click"}));
  EXPECT_EQ(std::get<wf::WebFlowStep::Navigate>(steps[0].kind).url, pages_.url("/form"));
  EXPECT_EQ(std::get<wf::WebFlowStep::Type>(steps[2].kind).text, "two\nlines");
}

TEST_F(BrowserTools, ATableIsExtractedAndAValueIsBound) {
  allow_loopback();
  open("/table");
  nav::BrowserTool extract_tool(A::Extract);
  EXPECT_EQ(extract_tool.result_size_threshold(), 0u) << "extractions are always stored";
  const auto out = bj::parse(ok(A::Extract, R"({"container":{"fallback_selector":"tbody tr"},"fields":[
      {"field":"item","target":{"fallback_selector":"td"},"source":{"from":"text"}},
      {"field":"cents","target":{"fallback_selector":"td","index":{"at":"last"}},
       "source":{"from":"attribute","name":"data-cents"}}]})"));
  EXPECT_EQ(out,
            bj::parse(R"({"count":3,"records":[{"item":"Apple","cents":"120"},{"item":"Pear","cents":"95"},
      {"item":"\"Quoted\" fig","cents":"300"}]})"));
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"td[data-cents]","index":{"at":"nth","i":1}},
      "attribute":"data-cents","bind":"pear"})"),
            "95");
  EXPECT_NE(ok(A::Read, "{}").find("Apple\t1.20"), std::string::npos);

  const auto steps = trace();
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
  EXPECT_NE(ok(A::Wait, R"({"until":{"kind":"count_at_least","target":{"fallback_selector":"li.entry"},
      "delta":20,"timeout_ms":5000}})")
                .find("40 elements match (were 20)"),
            std::string::npos);
  ok(A::Wait, R"({"until":{"kind":"stable","target":{"fallback_selector":"li.entry"},"quiet_ms":300}})");
  ok(A::Scroll, R"({"mode":"by","dy":-200})");
  ok(A::Scroll, R"({"mode":"into_view","target":{"name":"Entry 3","fallback_selector":"li"}})");
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"li.entry","index":{"at":"last"}}})"), "Entry 40");
  const auto steps = trace();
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
  EXPECT_EQ(ok(A::Read, R"({"target":{"fallback_selector":"#answer"}})"), "yes");
  open("/framed");
  const auto outline = ok(A::Snapshot, "{}");
  EXPECT_NE(outline.find("[frame " + pages_.url_as("localhost", "/inner") + "]"), std::string::npos)
      << outline;
  EXPECT_EQ(outline.find("inside the frame"), std::string::npos);
}

TEST_F(BrowserTools, BadTargetsAndTimeOutsAnswerWithTheirTexts) {
  allow_loopback();
  open("/form");
  const auto before = trace().size();
  struct Case {
    A action;
    std::string args;
    std::string text;  // the start of the answer or error
    bool thrown;       // a ToolError rather than an error answer
  };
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
  EXPECT_THROW(call(A::Wait, R"({"until":{"kind":"millis","ms":30000}})"), ToolError);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(BrowserTools, ASavedPlaybookShowsUpOnTheNextNavigateToItsSite) {
  allow_loopback();
  EXPECT_EQ(open("/table").find("Saved playbooks"), std::string::npos);
  zarvo_backend::services::playbook_service::save(
      pool(), user_, {.site = pages_.url("/"), .title = "Read prices", .body = "Extract tbody tr rows."});
  const auto answer = open("/table");
  EXPECT_NE(answer.find("Saved playbooks for 127.0.0.1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("## Read prices\nExtract tbody tr rows."), std::string::npos) << answer;
}

TEST(BrowserToolSet, TheTenToolsAreBuiltAsBrowserToolsAndOnlyForTheDesktop) {
  namespace agent = zarvo_backend::agent::registry;
  for (const char* name :
       {"browser_navigate", "browser_snapshot", "browser_find", "browser_click", "browser_type",
        "browser_paste", "browser_scroll", "browser_wait", "browser_read", "browser_extract"}) {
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
