/*
 * Runs the browser tools of an agent: one BrowserTool class serves ten page actions, chosen by its
 * BrowserAction, and three more tools list vault logins, log in with one and save playbooks. A
 * page action checks that its arguments are an object, takes the conversation's session with
 * hold(), which launches a browser when none is open, and passes the locked session to a helper
 * that runs scripts in the page or sends it input. The login tools use hold_open() instead, which
 * never launches. Actions that succeed and can be repeated append a step to the session's trace.
 * Page errors travel as BrowserError and become error answers in most of the tools, while bad
 * arguments throw ToolError.
 */
#include "agent/tools/browser/browser_tools.hpp"

#include "agent/tools/browser/browser_login.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "platform/cdp.hpp"
#include "platform/json.hpp"
#include "services/agent_config/playbook_service.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/login_trace.hpp"
#include "services/browser/page_scripts.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/vault/login_credential_service.hpp"

namespace zarvo_backend::agent::tools::browser_nav {

namespace bj = boost::json;
namespace browser = services::browser;
namespace dom = services::browser::dom;
namespace wf = models::web_flow;
using namespace std::chrono_literals;
using tool::ToolError;
using tool::ToolResult;

namespace {

// What the model is told about one action. Both views point at string literals, so the table needs
// no storage of its own.
struct Described {
  std::string_view name;
  std::string_view description;
};

// Indexed by the numeric value of BrowserAction, so a new action needs its row at the matching
// position and the array size raised with it. A size larger than the number of rows still compiles
// and leaves rows with an empty name and description.
constexpr std::array<Described, 10> kTools = {{
    {"browser_navigate",
     "Open a URL in your browser session (one headless browser per conversation, kept between calls). "
     "Answers the final URL and title, and any saved playbooks for the site: follow them. Requests to "
     "private or local addresses are refused unless the user allowed them."},
    {"browser_snapshot",
     "The current page as a readable outline: headings, text, and every element you can act on as "
     "`[ref] role \"name\"`. Use the ref (`{\"ref\": 12}`) or a target built from role and name in the "
     "other browser tools."},
    {"browser_find",
     "List the elements matching a target (role, name, fallback_selector, name_match, index, within): "
     "how many match and the first 20 with their refs, roles and names."},
    {"browser_click", "Click the element a target (or ref) names, as a mouse would."},
    {"browser_type",
     "Type text into the input a target (or ref) names. Its old value is cleared unless `clear` is false; "
     "`submit` presses Enter afterwards."},
    {"browser_paste", "Paste text into the element a target (or ref) names, as a paste from the clipboard."},
    {"browser_scroll",
     "Scroll the page or an element: mode \"by\" (dy pixels, default 600; negative scrolls up), "
     "\"to_bottom\" (loads more of endless lists) or \"into_view\" (the target)."},
    {"browser_wait",
     "Wait for a condition `until`: {\"kind\":\"millis\",\"ms\":N}, {\"kind\":\"element\",\"target\":T}, "
     "{\"kind\":\"count_at_least\",\"target\":T,\"delta\":N}, {\"kind\":\"stable\",\"target\":T}, "
     "{\"kind\":\"network_idle\"} or {\"kind\":\"clipboard_changed\"}. At most 60 s."},
    {"browser_read",
     "Read text: the whole page's rendered text without a target, else the target's value (an input's "
     "value, an attribute when `attribute` is given, else its text). `bind` names the value when the "
     "task is saved as a flow."},
    {"browser_extract",
     "Extract records: one per element matching `container`, with a member per field "
     "({\"field\": name, \"target\": T, \"source\": {\"from\":\"text\"} or "
     "{\"from\":\"attribute\",\"name\":A}}) "
     "read below that container. The result is stored and returned as a handle."},
}};

// The action's value must be a row index of kTools; name() and definition() both read through
// here, so the two agree on the row.
const Described& described(BrowserAction action) {
  return kTools[static_cast<std::size_t>(action)];
}

// The session of the conversation, locked, with its page.
struct Held {
  // Declared first and therefore destroyed last: when a Held goes away the lock is released, then
  // the use ends, and the session is still alive for both.
  std::shared_ptr<browser::BrowserSession> session;
  // The call's hold: the idle sweep and the gate leave the session alone until the call returns.
  browser::BrowserSession::Use use;
  // Proof of holding the session, which evaluate(), navigate(), trace() and active_page() ask for.
  // browser_login releases it for the time of an approval and takes it back.
  browser::BrowserSession::Lock lock;
  // The page that was active when the lock was taken. The helpers keep to it for the whole call
  // and don't look up the active page again.
  browser::Page page;
};

// While the user drives the live view, the tools answer this at once and leave the page alone.
constexpr std::string_view kTakenOver =
    "the user has taken over this browser in the live view; the page was not touched. Wait until they "
    "hand it back";

// Throws a BrowserError and not a ToolError, so the tools that catch it can answer with the text
// as an ordinary error that the model reads and can wait on.
void refuse_if_taken_over(const browser::BrowserSession& session) {
  if (session.taken_over()) throw browser::BrowserError(std::string(kTakenOver));
}

// A session of another user under the conversation's id is never driven.
void refuse_if_not_owner(const browser::BrowserSession& session, const tool::ToolContext& ctx) {
  // A session without an owner passes; the refusal needs an owner that differs from the caller.
  if (session.owner() && !session.owned_by(ctx.user_id))
    throw ToolError::invalid_input("the browser session belongs to another user");
}

// Returns the conversation's session locked and with its active page, launching a browser on first
// use. Owner and takeover are checked before the lock is requested, so a call that must be refused
// doesn't first wait for another call to finish.
Held hold(const tool::ToolContext& ctx) {
  if (!ctx.browser_sessions) throw ToolError::internal("no browser is available in this process");
  if (!ctx.session_id) throw ToolError::invalid_input("the browser tools need a conversation");
  auto session = ctx.browser_sessions->get(*ctx.session_id);
  if (!session) {
    // The database is needed just for a launch, because the egress policy is built from it. A
    // conversation whose browser already runs gets past this point without one.
    if (!ctx.db) throw ToolError::internal("no database for the browser's allow-list");
    auto policy = services::browser_egress_service::live_policy(*ctx.db, *ctx.browser_sessions, ctx.user_id);
    // The launch is tied to the conversation's id and the caller's user id, so the next call finds
    // the same browser through get() and the owner check has something to compare with.
    session = ctx.browser_sessions->get_or_launch(*ctx.session_id, ctx.browser_sessions->browser_dir(),
                                                  std::nullopt, false, std::move(policy), ctx.user_id,
                                                  browser::SessionKind::Conversation);
  }
  refuse_if_not_owner(*session, ctx);
  refuse_if_taken_over(*session);
  // Taken before the lock is requested: waiting for the lock can last as long as another call's
  // action, and the session must count as in use during that time too.
  auto use = session->use();
  Held held{session, std::move(use), session->lock(), {}};
  refuse_if_taken_over(*session);  // a takeover that began while the call waited for the lock
  // Read after the lock is held, since the call that held it before may have changed which page is
  // active.
  held.page = session->active_page(held.lock);
  return held;
}

// Returns a reference into `args`, so the caller's value must outlive it. The call() methods keep
// their by-value parameter alive until they return.
const bj::object& arguments(const bj::value& args) {
  if (!args.is_object()) throw ToolError::invalid_input("arguments must be a JSON object");
  return args.get_object();
}

// Absent and null both mean "not given"; a value of another type is refused rather than converted.
// An empty string counts as given.
std::optional<std::string> optional_string(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw ToolError::invalid_input(std::string(key) + " must be a string");
  return std::string(v->get_string());
}

// Builds on optional_string, so an explicit null is reported as missing, while an empty string is
// accepted. Callers that need text in it check that themselves, as save_browsing_playbook does for
// its title.
std::string required_string(const bj::object& o, std::string_view key) {
  auto v = optional_string(o, key);
  if (!v) throw ToolError::invalid_input(std::string(key) + " is required");
  return std::move(*v);
}

// Strict on type: the string "false" or the number 0 is refused and doesn't silently count as true
// or false.
bool optional_bool(const bj::object& o, std::string_view key, bool fallback) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) throw ToolError::invalid_input(std::string(key) + " must be true or false");
  return v->get_bool();
}

// Reads a whole number within [least, greatest], both ends included. `fallback` is returned before
// the range check, so the caller must pass one that fits its own range.
std::uint64_t optional_count(const bj::object& o, std::string_view key, std::uint64_t fallback,
                             std::uint64_t least, std::uint64_t greatest) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return fallback;
  std::uint64_t n = 0;
  // Boost.JSON holds a whole number as signed or unsigned depending on how it was made, so both
  // kinds are accepted. A negative number or a fraction such as 2.5 falls through to the error.
  if (v->is_uint64())
    n = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0)
    n = static_cast<std::uint64_t>(v->get_int64());
  else
    throw ToolError::invalid_input(std::string(key) + " must be a whole number");
  // With the bounds 100 and above that browser_read uses, a max_chars of 50 is refused here and
  // not raised to 100.
  if (n < least || n > greatest)
    throw ToolError::invalid_input(std::string(key) + " must be between " + std::to_string(least) + " and " +
                                   std::to_string(greatest));
  return n;
}

// Converts a nested argument to its model type. A ReadError is turned into invalid input that
// names the argument and, when known, the place inside it, so the model can correct that member of
// a deeply nested target or field list.
template <class T>
T read_member(const bj::value& v, std::string_view what) {
  try {
    return platform::json::read<T>(v);
  } catch (const platform::json::ReadError& e) {
    std::string text = "invalid " + std::string(what) + ": " + e.what();
    if (!e.location().empty()) text += " at " + e.location();
    throw ToolError::invalid_input(std::move(text));
  }
}

// `target`, or the element numbered `ref`.
std::optional<wf::ElementTarget> optional_target(const bj::object& o, std::string_view key = "target") {
  // A given target wins: when both are sent, `ref` isn't looked at.
  if (const auto* t = o.if_contains(key); t && !t->is_null()) return read_member<wf::ElementTarget>(*t, key);
  // `ref` stands in for the member called "target" alone. Extract's container and the login fields
  // are read under other keys, and for them a ref beside them must not be taken as the element.
  if (key != "target") return std::nullopt;
  if (const auto* r = o.if_contains("ref"); r && !r->is_null()) {
    if (!(r->is_uint64() || (r->is_int64() && r->get_int64() > 0)))
      throw ToolError::invalid_input("ref must be a positive whole number");
    wf::ElementTarget t;
    // A ref is turned into a CSS selector on an attribute of the element: ref 12 gives
    // [data-qelmar-ref="12"]. The value was checked to be a positive integer just above, so its
    // JSON form is plain digits and cannot break the quoted selector.
    t.fallback_selector = "[data-qelmar-ref=\"" + bj::serialize(*r) + "\"]";
    return t;
  }
  return std::nullopt;
}

// The schema can't say "target or ref", so definition() lists neither as required and this check
// enforces it at the call.
wf::ElementTarget required_target(const bj::object& o) {
  auto t = optional_target(o);
  if (!t) throw ToolError::invalid_input("a target (or ref) is required");
  return std::move(*t);
}

// The target as JSON, so an error shows the model exactly which role, name or selector was
// searched for.
std::string target_text(const wf::ElementTarget& t) {
  return platform::json::to_string(t);
}

std::string no_match(const wf::ElementTarget& t) {
  return "no element matches the target " + target_text(t) +
         " (hidden elements never match; take a browser_snapshot to see what the page holds)";
}

// Cuts to at most `max_bytes` bytes without splitting a UTF-8 character: bytes of the form
// 10xxxxxx continue a character, so the end moves back to where that character starts. For "aé"
// (61 C3 A9) and a limit of 2, the byte at 2 is A9, the end moves to 1 and "a" remains.
std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Runs a script in the held page with the session's default time limit; settle() calls evaluate()
// directly because it wants a shorter one.
bj::value eval(Held& h, const std::string& script) {
  return h.session->evaluate(h.lock, h.page, script);
}

// Anything but a string reads as "", so a page that answers with an unexpected type gives an empty
// text and not an exception.
std::string string_of(const bj::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// The page's current address, or "" when it can't be read. Click and type call this after they
// have already acted, and a page that doesn't answer then must not turn their success into an
// error. The login tools treat "" as a page without a site and refuse.
std::string where(Held& h) {
  try {
    return string_of(eval(h, "location.href"));
  } catch (const browser::BrowserError&) {
    return {};
  }
}

// Sleeps `d` unless the turn stops first: false when it stopped.
bool pause(const tool::ToolContext& ctx, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // Sleeps in slices of at most 50 ms, so a stop is noticed within about that time even in a wait
  // of a minute. A duration of 0 skips the loop and just reports whether the turn has stopped.
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.stop.stop_requested()) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(50ms, until - std::chrono::steady_clock::now()));
  }
  return !ctx.stop.stop_requested();
}

// After an action that may load a page: waits until the document is complete again (at most
// 5 s; a document being replaced answers nothing for a moment).
void settle(Held& h, const tool::ToolContext& ctx) {
  // The action's effect on the page is not immediate. Without this first pause the old document
  // could still report "complete" and settle() would return before the new one began to load.
  pause(ctx, 150ms);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && !ctx.stop.stop_requested()) {
    try {
      // The 1 s limit keeps one unanswered read from using up the whole 5 s. Running out of time
      // is not reported: the action itself was done, and the caller goes on with the page as it
      // is.
      if (string_of(h.session->evaluate(h.lock, h.page, "document.readyState", 1000ms)) == "complete") return;
    } catch (const browser::BrowserError&) {
    }
    pause(ctx, 100ms);
  }
}

// Sends one DevTools input command to the held page. Whatever the connection throws is rethrown as
// BrowserError, the type the tools' handlers turn into an answer; the stop token lets the end of
// the turn interrupt the command.
void send_input(Held& h, const tool::ToolContext& ctx, std::string_view method, bj::object params) {
  try {
    h.session->cdp().call(method, std::move(params), h.page.session_id, platform::cdp::kDefaultCallLimit,
                          ctx.stop);
  } catch (const std::exception& e) {
    throw browser::BrowserError(e.what());
  }
}

void press_enter(Held& h, const tool::ToolContext& ctx) {
  // A key press is a pair of events, and pages may listen for either. Both go to the element that
  // has the focus, so callers type into a field first.
  for (const char* type : {"keyDown", "keyUp"}) {
    bj::object key{{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
    // The carriage return goes with the key-down event alone, as that is the one which produces
    // the character; on key-up it has no place.
    if (std::string_view(type) == "keyDown") key["text"] = "\r";
    send_input(h, ctx, "Input.dispatchKeyEvent", std::move(key));
  }
}

// "role "name"" of the one element the target picks, for answers.
std::string label_of(Held& h, const wf::ElementTarget& t) {
  // Describes up to 1000 matches and applies the target's index here: first is 0, last is the end
  // of the list, nth is its own number. A result looks like [12] button "Sign in". It is empty
  // exactly when nothing is picked, which browser_login uses to test whether its fields exist.
  auto single = t;
  const auto v = eval(h, dom::describe_js(single, 1000));
  const auto& o = v.as_object();
  const auto& matches = o.at("matches").as_array();
  if (matches.empty()) return {};
  std::size_t at = 0;
  if (t.index.at == wf::MatchIndex::At::Last) at = matches.size() - 1;
  if (t.index.at == wf::MatchIndex::At::Nth) at = static_cast<std::size_t>(t.index.i);
  // An nth index past the matches, such as i=3 with three matches, is treated as no match.
  if (at >= matches.size()) return {};
  const auto& m = matches[at].as_object();
  return "[" + bj::serialize(m.at("ref")) + "] " + string_of(m.at("role")) + " " +
         bj::serialize(m.at("name"));
}

// Loads the address, records the step and answers with the final URL, the title and the site's
// playbooks. A failed load returns before the trace is touched, so the trace holds just
// navigations that worked.
ToolResult navigate(Held& h, const bj::object& o, const tool::ToolContext& ctx) {
  const auto url = required_string(o, "url");
  // Lets through web pages and nothing else, such as file: or javascript: addresses. The
  // comparison is case-sensitive, so the scheme must be in lower case.
  if (!(url.starts_with("http://") || url.starts_with("https://")))
    throw ToolError::invalid_input("url must start with http:// or https://");
  try {
    h.session->navigate(h.lock, h.page, url);
  } catch (const browser::BrowserError& e) {
    std::string text = e.what();
    // These are Chromium's own names for a request that was blocked or a proxy tunnel that was
    // refused. They don't tell the model what to do next, so the likely cause and the place to
    // change it are added.
    if (text.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos ||
        text.find("ERR_TUNNEL_CONNECTION_FAILED") != std::string::npos)
      text +=
          " (the browser's egress policy refused the address; a private or local address must be in "
          "the user's browser allow-list)";
    return ToolResult::error(std::move(text));
  }
  // The step keeps the address that was asked for and not the one it ended at, so a replay goes
  // through the same redirects.
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Navigate{url}});
  const auto page = eval(h, "({url: location.href, title: document.title})").as_object();
  const auto final_url = string_of(page.at("url"));
  std::string out = "Loaded " + final_url + "\nTitle: " + cut_text(string_of(page.at("title")), 300);
  if (ctx.db) {
    // Looked up by the final address: after a redirect to another site, that site's playbooks are
    // the ones that help. Without a database the page is still answered, just without playbooks.
    const auto playbooks =
        services::playbook_service::get_active_for_domain(*ctx.db, ctx.user_id, final_url, 3);
    if (!playbooks.empty()) {
      out += "\n\nSaved playbooks for " + playbooks.front().domain + " (follow them):";
      // At most three playbooks of at most 4000 bytes each are shown, which bounds what a
      // navigation adds to the conversation.
      for (const auto& p : playbooks) out += "\n\n## " + p.title + "\n" + cut_text(p.body, 4000);
    }
  }
  return ToolResult::success(std::move(out));
}

// The limit is applied by the script in the page, which reports through `cut` whether it dropped
// anything; here the answer is only put together. A snapshot is an observation and leaves no step
// in the trace.
ToolResult snapshot(Held& h, const bj::object& o) {
  const auto max_chars = optional_count(o, "max_chars", kDefaultTextChars, 1000, kGreatestTextChars);
  const auto v = eval(h, dom::snapshot_js(max_chars)).as_object();
  std::string out = "URL: " + string_of(v.at("url")) + "\nTitle: " + cut_text(string_of(v.at("title")), 300) +
                    "\n\n" + string_of(v.at("text"));
  if (v.at("cut").as_bool())
    out += "\n… (outline cut at " + std::to_string(max_chars) +
           " characters; browser_find and browser_read reach the rest)";
  return ToolResult::success(std::move(out));
}

ToolResult find(Held& h, const bj::object& o) {
  const auto target = required_target(o);
  // Answers the script's JSON as it is. No match is a valid finding here and not an error, unlike
  // in click, type or a read with a target.
  auto v = eval(h, dom::describe_js(target, kFindLimit));
  return ToolResult::success(bj::serialize(v));
}

// Clicks the element as a mouse would and records the click: none, or why it could not.
std::optional<std::string> click_target(Held& h, const tool::ToolContext& ctx,
                                        const wf::ElementTarget& target, const std::string& label) {
  // The script answers a point to click, or a non-object when it has none. `label` then tells the
  // two causes apart: empty means nothing matched, otherwise the element exists but has no area,
  // so callers must pass the result of label_of() for the same target.
  const auto at = eval(h, dom::locate_js(target));
  if (!at.is_object())
    return label.empty() ? no_match(target) : "the element " + label + " has no area to click";
  const double x = at.at("x").to_number<double>();
  const double y = at.at("y").to_number<double>();
  // The pointer is moved there first, so the page sees it arrive over the element before the
  // button goes down, as menus and hover effects expect.
  send_input(h, ctx, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  for (const char* type : {"mousePressed", "mouseReleased"})
    send_input(h, ctx, "Input.dispatchMouseEvent",
               {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  // Recorded once the input has been sent and before settle(), so a slow page after the click
  // doesn't lose the step. browser_login submits through here as well and so records its click.
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Click{target}});
  settle(h, ctx);
  return std::nullopt;
}

ToolResult click(Held& h, const bj::object& o, const tool::ToolContext& ctx) {
  const auto target = required_target(o);
  // Read before the click, because the click may remove the element or load another page, after
  // which it could no longer be described.
  const auto label = label_of(h, target);
  if (auto refused = click_target(h, ctx, target, label)) return ToolResult::error(std::move(*refused));
  return ToolResult::success("Clicked " + label + "\nPage: " + where(h));
}

// Empties the focused input (or editable element), as a user selecting all and deleting.
constexpr const char* kClearFocused = R"JS((() => { const el = document.activeElement;
  if (el && 'value' in el && el.value !== '') { el.select && el.select(); el.value = '';
    el.dispatchEvent(new Event('input', { bubbles: true })); }
  else if (el && el.isContentEditable) { document.execCommand('selectAll'); document.execCommand('delete'); }
  return true; })())JS";

// Shared by browser_type and browser_paste. Both focus the element first, because the text goes to
// whatever has the focus and not to a named element. Typing clears the old value by default and
// can press Enter; pasting does neither.
ToolResult type_or_paste(Held& h, const bj::object& o, const tool::ToolContext& ctx, bool paste) {
  const auto target = required_target(o);
  const auto text = required_string(o, "text");
  const auto label = label_of(h, target);
  if (!eval(h, dom::focus_js(target)).as_bool()) return ToolResult::error(no_match(target));
  if (paste) {
    // The text is put into the script as a JSON string, so quotes and line breaks stay inside the
    // literal. The page's own paste handler goes first: if it cancels the event, it has taken the
    // text and nothing more is inserted, which avoids pasting twice. Otherwise insertText puts the
    // text in, and "refused" means the element isn't editable.
    const auto pasted = eval(h, "(() => { const text = " + bj::serialize(bj::value(text)) + R"JS(;
  const el = document.activeElement;
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
  if (!el.dispatchEvent(event)) return 'handled';
  return document.execCommand('insertText', false, text) ? 'inserted' : 'refused';
})())JS");
    if (string_of(pasted) == "refused")
      return ToolResult::error("the element " + label + " does not take pasted text");
  } else {
    // Clearing comes after the focus and before the insert, since the script works on the focused
    // element. With `clear` false the text is added to what is there.
    if (optional_bool(o, "clear", true)) eval(h, kClearFocused);
    send_input(h, ctx, "Input.insertText", {{"text", text}});
  }
  // A paste is recorded as the same Type step as typed text, so the trace has one kind of step for
  // filling a field.
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Type{target, text}});
  if (!paste && optional_bool(o, "submit", false)) {
    press_enter(h, ctx);
    settle(h, ctx);
  }
  // The size is in UTF-8 bytes, so "é" counts as 2. The text itself is not repeated in the answer.
  return ToolResult::success(std::string(paste ? "Pasted " : "Typed ") + std::to_string(text.size()) +
                             " bytes into " + label + "\nPage: " + where(h));
}

ToolResult scroll(Held& h, const bj::object& o) {
  const auto target = optional_target(o);
  const auto mode_name = optional_string(o, "mode").value_or("by");
  // Each branch sets two things that must agree: `mode`, which goes into the trace, and `script`,
  // which does the scrolling now.
  wf::ScrollMode mode;
  std::string script;
  if (mode_name == "to_bottom") {
    mode.kind = wf::ScrollMode::ToBottom{};
    script = dom::scroll_to_bottom_js(target);
  } else if (mode_name == "into_view") {
    if (!target) throw ToolError::invalid_input("mode \"into_view\" needs a target (or ref)");
    mode.kind = wf::ScrollMode::IntoView{};
    script = dom::scroll_into_view_js(*target);
  } else if (mode_name == "by") {
    double dy = 600;
    if (const auto* v = o.if_contains("dy"); v && !v->is_null()) {
      if (!v->is_number()) throw ToolError::invalid_input("dy must be a number");
      dy = v->to_number<double>();
    }
    mode.kind = wf::ScrollMode::By{dy};
    script = dom::scroll_by_js(target, dy);
  } else {
    throw ToolError::invalid_input("mode must be \"by\", \"to_bottom\" or \"into_view\"");
  }
  const auto v = eval(h, script);
  // With a target, null or false from the script means that nothing matched. Without one the page
  // itself is scrolled and the script's answer is not checked.
  if (target && (v.is_null() || (v.is_bool() && !v.as_bool()))) return ToolResult::error(no_match(*target));
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Scroll{target, mode}});
  // The position after the scroll is answered so the model can see whether it moved: when y no
  // longer grows between calls, the end is reached or the list has stopped loading.
  const auto at = eval(h, "({y: Math.round(scrollY), height: document.documentElement.scrollHeight})");
  return ToolResult::success("Scrolled (" + mode_name + "); page at y=" + bj::serialize(at.at("y")) + " of " +
                             bj::serialize(at.at("height")));
}

std::uint64_t count_of(Held& h, const wf::ElementTarget& t) {
  return eval(h, dom::count_js(t)).to_number<std::uint64_t>();
}

// Holds the session until a condition is met. Each branch takes a starting value where it needs
// one, polls, and sets `met` for the answer. A timeout returns from inside its branch, so reaching
// the end means the condition held, and just then is the step recorded.
ToolResult wait(Held& h, const bj::object& o, const tool::ToolContext& ctx) {
  const auto* until_value = o.if_contains("until");
  if (!until_value) throw ToolError::invalid_input("until is required");
  const auto until = read_member<wf::WaitCondition>(*until_value, "until");
  // Started before any page is read, so the time spent on the first reading of a count or
  // signature is part of the limit.
  const auto started = std::chrono::steady_clock::now();
  // The condition's own limit, else the call's `timeout_ms`, else the default.
  const auto call_limit = optional_count(o, "timeout_ms", kDefaultWaitMs, 0, kLongestWaitMs);
  auto limit_of = [call_limit](const std::optional<std::uint64_t>& t) {
    // The condition's own timeout comes first, then the call's. The call's value was range-checked
    // when it was read, so this check is there for the condition's.
    const auto ms = t.value_or(call_limit);
    if (ms > kLongestWaitMs)
      throw ToolError::invalid_input("timeout_ms must be at most " + std::to_string(kLongestWaitMs));
    return std::chrono::milliseconds(ms);
  };
  // Polls `done` every 100 ms until it holds (true), the limit passes or the turn stops.
  auto poll = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = started + limit;
    while (true) {
      // The condition is tested before the deadline, so a limit of 0 still tests it once and a
      // condition met at the last poll counts as met.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // A stopped turn throws and doesn't return false, so a stop isn't reported as a timeout.
      if (!pause(ctx, 100ms)) throw ToolError::internal("the wait was stopped");
    }
  };
  auto timed_out = [](std::chrono::milliseconds limit, const std::string& what) {
    return ToolResult::error("timed out after " + std::to_string(limit.count()) + " ms waiting for " + what);
  };
  std::string met;
  if (const auto* m = std::get_if<wf::WaitCondition::Millis>(&until.kind)) {
    // For this kind the duration is the condition itself, so `timeout_ms` plays no part and the
    // upper limit is checked on `ms` directly.
    if (m->ms > kLongestWaitMs)
      throw ToolError::invalid_input("ms must be at most " + std::to_string(kLongestWaitMs));
    if (!pause(ctx, std::chrono::milliseconds(m->ms))) throw ToolError::internal("the wait was stopped");
    met = "waited " + std::to_string(m->ms) + " ms";
  } else if (const auto* e = std::get_if<wf::WaitCondition::Element>(&until.kind)) {
    const auto limit = limit_of(std::nullopt);
    if (!poll(limit, [&] { return count_of(h, e->target) > 0; }))
      return timed_out(limit, "an element matching " + target_text(e->target));
    met = "an element matches " + target_text(e->target);
  } else if (const auto* c = std::get_if<wf::WaitCondition::CountAtLeast>(&until.kind)) {
    const auto limit = limit_of(c->timeout_ms);
    // Counted when the wait begins: with 20 matches and a delta of 5 it ends at 25. Elements that
    // appeared before the call are part of the base and don't count as new.
    const auto base = count_of(h, c->target);
    std::uint64_t now = base;
    if (!poll(limit, [&] { return (now = count_of(h, c->target)) >= base + c->delta; }))
      return timed_out(limit, std::to_string(c->delta) + " more elements matching " + target_text(c->target) +
                                  " (still " + std::to_string(now) + ")");
    met = std::to_string(now) + " elements match (were " + std::to_string(base) + ")";
  } else if (const auto* s = std::get_if<wf::WaitCondition::Stable>(&until.kind)) {
    const auto limit = limit_of(s->timeout_ms);
    auto last = string_of(eval(h, dom::signature_js(s->target)));
    auto since = std::chrono::steady_clock::now();
    if (!poll(limit, [&] {
          auto now = string_of(eval(h, dom::signature_js(s->target)));
          // A change restarts the quiet period. With quiet_ms 500 and the last change seen 300 ms
          // into the wait, it ends at about 800 ms. A quiet_ms longer than the limit can't be
          // reached and times out.
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(s->quiet_ms);
        }))
      return timed_out(limit, "the elements matching " + target_text(s->target) + " to stay unchanged for " +
                                  std::to_string(s->quiet_ms) + " ms");
    met = "the elements are stable (" + last + ")";
  } else if (std::holds_alternative<wf::WaitCondition::NetworkIdle>(until.kind)) {
    const auto limit = limit_of(std::nullopt);
    // Quiet is judged from inside the page: the load state and the number of resource entries, for
    // example "complete:42". As finished requests add entries, the text changes while the page is
    // loading things.
    const std::string probe = "document.readyState + ':' + performance.getEntriesByType('resource').length";
    auto last = string_of(eval(h, probe));
    auto since = std::chrono::steady_clock::now();
    if (!poll(limit, [&] {
          auto now = string_of(eval(h, probe));
          if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
          }
          // Both must hold: the document is complete and the probe has stayed the same for 500 ms.
          // A page that is still "interactive" isn't idle, however long nothing changed.
          return last.starts_with("complete:") && std::chrono::steady_clock::now() - since >= 500ms;
        }))
      return timed_out(limit, "the network to go idle");
    met = "the network is idle";
  } else if (const auto* cc = std::get_if<wf::WaitCondition::ClipboardChanged>(&until.kind)) {
    const auto limit = limit_of(cc->timeout_ms);
    // Reads a counter kept on the page's window, 0 when the page has none. Copies from before the
    // call are in `base`, so it takes a new one to end the wait.
    const std::string probe = "window.__qelmarClipboard ? window.__qelmarClipboard.seq : 0";
    const auto base = eval(h, probe).to_number<std::uint64_t>();
    if (!poll(limit, [&] { return eval(h, probe).to_number<std::uint64_t>() > base; }))
      return timed_out(limit, "the clipboard to change");
    met = "the clipboard changed";
  }
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Wait{until}});
  return ToolResult::success("Done: " + met);
}

ToolResult read(Held& h, const bj::object& o) {
  const auto max_chars = optional_count(o, "max_chars", kDefaultTextChars, 100, kGreatestTextChars);
  const auto target = optional_target(o);
  const auto attribute = optional_string(o, "attribute");
  const auto bind = optional_string(o, "bind");
  if (!target) {
    // Both describe how to read one element, so they would be ignored for a whole-page read;
    // refusing them shows the model its mistake.
    if (attribute || bind) throw ToolError::invalid_input("attribute and bind need a target (or ref)");
    const auto text = string_of(eval(h, "document.body ? document.body.innerText : ''"));
    auto out = cut_text(text, max_chars);
    // Comparing the sizes tells whether cut_text() dropped anything, so the notice appears just
    // when text is missing.
    if (out.size() < text.size()) out += "\n… (cut at " + std::to_string(max_chars) + " bytes)";
    return ToolResult::success(std::move(out));
  }
  const auto v = eval(h, dom::value_js(*target, attribute));
  if (v.is_null()) return ToolResult::error(no_match(*target));
  // `bind` doesn't change the answer. It adds a step to the trace that reads this target again
  // under that name; a read without it leaves no step.
  if (bind) {
    wf::ValueSource source;
    if (attribute)
      source.kind = wf::ValueSource::Attribute{*attribute};
    else
      source.kind = wf::ValueSource::Text{};
    h.session->trace(h.lock).push_back({wf::WebFlowStep::ExtractBind{*target, *bind, source}});
  }
  // Values that aren't strings, such as a number or true, are shown in their JSON form.
  const auto text = v.is_string() ? std::string(v.get_string()) : bj::serialize(v);
  auto out = cut_text(text, max_chars);
  if (out.size() < text.size()) out += "\n… (cut at " + std::to_string(max_chars) + " bytes)";
  return ToolResult::success(std::move(out));
}

ToolResult extract(Held& h, const bj::object& o) {
  // Read under its own key, so a `ref` is not accepted here; the container has to be a target that
  // can match many elements.
  const auto container = optional_target(o, "container");
  if (!container) throw ToolError::invalid_input("container is required");
  const auto* fields_value = o.if_contains("fields");
  if (!fields_value || !fields_value->is_array() || fields_value->as_array().empty())
    throw ToolError::invalid_input("fields must be a non-empty list of {field, target, source}");
  const auto fields = read_member<std::vector<wf::FieldSelector>>(*fields_value, "fields");
  auto records = eval(h, dom::records_js(*container, fields));
  if (!records.is_array()) return ToolResult::error("the page gave no records");
  auto& list = records.as_array();
  // Taken before the list is shortened and before `records` is moved into the answer, so "count"
  // is the number found on the page and not the number returned.
  const auto total = list.size();
  if (list.empty()) return ToolResult::error("no element matches the container " + target_text(*container));
  if (list.size() > kRecordLimit) list.resize(kRecordLimit);
  h.session->trace(h.lock).push_back({wf::WebFlowStep::ExtractRecords{*container, fields}});
  bj::object out{{"count", total}, {"records", std::move(records)}};
  // Present just when records were left out: with one record more than kRecordLimit, "count" is
  // kRecordLimit + 1 and "shown" is kRecordLimit.
  if (total > kRecordLimit) out["shown"] = kRecordLimit;
  return ToolResult::success(bj::serialize(out));
}

// The schema of an element target, shared by the page tools and browser_login so that the model
// learns one form. No member is marked as required, since a role, a name or a selector can each be
// enough to describe an element.
bj::value target_schema(std::string_view description) {
  return bj::object{
      {"type", "object"},
      {"description", description},
      {"properties",
       bj::object{
           {"role",
            {{"type", "string"}, {"description", "button, link, textbox, combobox, img, or an ARIA role"}}},
           {"name", {{"type", "string"}, {"description", "the accessible name (label, text, placeholder)"}}},
           {"name_match", {{"type", "string"}, {"enum", bj::array{"contains", "exact", "regex"}}}},
           {"fallback_selector", {{"type", "string"}, {"description", "a CSS selector"}}},
           {"index",
            {{"type", "object"},
             {"description", "{\"at\":\"first\"}, {\"at\":\"last\"} or {\"at\":\"nth\",\"i\":N}"}}},
           {"within", {{"type", "string"}, {"description", "CSS selector of the element to search below"}}},
       }}};
}

}  // namespace

// The class has no name of its own; an instance is told apart by its action, and the same table
// row gives its description.
std::string_view BrowserTool::name() const {
  return described(action_).name;
}

std::uint64_t BrowserTool::result_size_threshold() const {
  // Extract promises in its description that the result is stored and returned as a handle, hence
  // a threshold of 0 for it. The other actions keep the common default.
  return action_ == BrowserAction::Extract ? 0 : tool::kDefaultResultThreshold;
}

// Builds the argument schema for this instance's action. The defaults written here repeat those
// the helpers apply (such as 600 for `dy`, true for `clear`), so the two must be changed together.
tool::ToolDefinition BrowserTool::definition() const {
  bj::object properties;
  bj::array required;
  const auto ref =
      bj::value{{"type", "integer"}, {"description", "an element's number from browser_snapshot"}};
  switch (action_) {
    case BrowserAction::Navigate:
      properties["url"] = {{"type", "string"}, {"description", "http:// or https:// URL"}};
      required.push_back("url");
      break;
    case BrowserAction::Snapshot:
      properties["max_chars"] = {{"type", "integer"}, {"default", kDefaultTextChars}};
      break;
    case BrowserAction::Find:
    case BrowserAction::Click:
      properties["target"] = target_schema("the element");
      properties["ref"] = ref;
      break;
    case BrowserAction::Type:
      properties["clear"] = {{"type", "boolean"}, {"default", true}};
      properties["submit"] = {{"type", "boolean"}, {"default", false}};
      // Typing takes everything pasting takes plus `clear` and `submit`, so Type adds its two
      // members and goes on into Paste's.
      [[fallthrough]];
    case BrowserAction::Paste:
      properties["target"] = target_schema("the input");
      properties["ref"] = ref;
      properties["text"] = {{"type", "string"}};
      required.push_back("text");
      break;
    case BrowserAction::Scroll:
      properties["mode"] = {{"type", "string"}, {"enum", bj::array{"by", "to_bottom", "into_view"}}};
      properties["dy"] = {{"type", "number"}, {"default", 600}};
      properties["target"] = target_schema("the scrolled element (the page without one)");
      properties["ref"] = ref;
      break;
    case BrowserAction::Wait:
      properties["until"] = {{"type", "object"}, {"description", "the condition, by its kind"}};
      properties["timeout_ms"] = {{"type", "integer"}, {"default", kDefaultWaitMs}};
      required.push_back("until");
      break;
    case BrowserAction::Read:
      properties["target"] = target_schema("the element (the whole page without one)");
      properties["ref"] = ref;
      properties["attribute"] = {{"type", "string"}};
      properties["bind"] = {{"type", "string"}};
      properties["max_chars"] = {{"type", "integer"}, {"default", kDefaultTextChars}};
      break;
    case BrowserAction::Extract:
      properties["container"] = target_schema("one record's element");
      properties["fields"] = {{"type", "array"}, {"items", {{"type", "object"}}}};
      required.push_back("container");
      required.push_back("fields");
      break;
  }
  bj::value schema = bj::object{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.as_object()["required"] = std::move(required);
  // Sorted so that the schema's text doesn't depend on the order in which the branches above add
  // their members.
  platform::json::sort_keys(schema);
  return {std::string(name()), std::string(described(action_).description), std::move(schema)};
}

ToolResult BrowserTool::call(bj::value args, const tool::ToolContext& ctx) const {
  const auto& o = arguments(args);
  try {
    // Lives until the action has returned, so the session stays locked for the whole of it and two
    // calls can't mix their input on one page.
    auto h = hold(ctx);
    switch (action_) {
      case BrowserAction::Navigate:
        return navigate(h, o, ctx);
      case BrowserAction::Snapshot:
        return snapshot(h, o);
      case BrowserAction::Find:
        return find(h, o);
      case BrowserAction::Click:
        return click(h, o, ctx);
      case BrowserAction::Type:
        return type_or_paste(h, o, ctx, false);
      case BrowserAction::Paste:
        return type_or_paste(h, o, ctx, true);
      case BrowserAction::Scroll:
        return scroll(h, o);
      case BrowserAction::Wait:
        return wait(h, o, ctx);
      case BrowserAction::Read:
        return read(h, o);
      case BrowserAction::Extract:
        return extract(h, o);
    }
    throw ToolError::internal("unknown browser action");
  } catch (const browser::BrowserError& e) {
    // Something the page or the browser refused: an answer, so the model can choose another target
    // or take a new snapshot.
    return ToolResult::error(e.what());
  } catch (const error::AppError& e) {
    throw ToolError::internal(std::string("browser allow-list lookup failed: ") + e.what());
  }
}

namespace {

namespace vault = services::login_credential_service;
namespace outbox = services::pending_external_action_service;

// The session already open for the conversation, locked; none when it has none.
std::optional<Held> hold_open(const tool::ToolContext& ctx) {
  // A login needs a page that is already on the site, so a missing browser, conversation or
  // session all simply give none and nothing is launched.
  if (!ctx.browser_sessions || !ctx.session_id) return std::nullopt;
  auto session = ctx.browser_sessions->get(*ctx.session_id);
  if (!session) return std::nullopt;
  refuse_if_not_owner(*session, ctx);
  refuse_if_taken_over(*session);
  auto use = session->use();
  Held held{session, std::move(use), session->lock(), {}};
  // The same second look as in hold(): the user may have taken over while this call waited for the
  // lock.
  refuse_if_taken_over(*session);
  held.page = session->active_page(held.lock);
  return held;
}

constexpr std::string_view kNoPage = "no page is open: call browser_navigate first";

// The page's host, for texts: "" when none reads.
std::string host_of(const std::string& url) {
  return services::playbook_service::url_host(url).value_or("");
}

// Focuses the field, empties it and types `value`; records the step with the value masked.
void fill(Held& h, const tool::ToolContext& ctx, const wf::ElementTarget& target, const std::string& value) {
  // Throws when the field can't be focused. Going on would type the value into whichever element
  // happens to have the focus.
  if (!eval(h, dom::focus_js(target)).as_bool()) throw browser::BrowserError(no_match(target));
  eval(h, kClearFocused);
  send_input(h, ctx, "Input.insertText", {{"text", value}});
  // The mask takes the place of the value, so the trace shows that a field was filled and which
  // one, but neither a user name nor a password.
  h.session->trace(h.lock).push_back({wf::WebFlowStep::Type{target, std::string(browser::kMaskedSecret)}});
}

}  // namespace

// Polls the stored action until its status settles the matter. Any status not named below, such as
// one still pending, means keep waiting. The database is read at least once even with a timeout of
// 0, because the deadline is tested after the read.
LoginVerdict await_login_verdict(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                 const platform::Uuid& action_id, std::stop_token stop,
                                 const LoginApprovalSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  while (true) {
    std::string status;
    try {
      status = outbox::get_pending(pool, action_id, user_id).status;
    } catch (const std::exception& e) {
      return {false, std::string("approval poll failed: ") + e.what()};
    }
    if (status == "approved" || status == "executed") return {true, {}};
    if (status == "rejected" || status == "failed")
      return {false, "Login refused: the user did not approve it"};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto ms = settings.timeout.count();
      // Whole seconds are shown as such: the default of 180000 gives "180 s", while 1500 gives
      // "1500 ms".
      return {false, "Login approval timed out after " +
                         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms")};
    }
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Never sleeps past the deadline, which gives one last read right at it. With a timeout of 3 s
    // and an interval of 2 s the reads come at about 0, 2 and 3 s.
    const auto wake = std::min(deadline, now + settings.interval);
    // Used as a sleep that a stop can interrupt. Nothing notifies it and the predicate is
    // constantly false, so it ends at `wake` or on a stop. The comma drops its result, and the
    // stop token alone decides whether the wait is given up.
    if (woken.wait_until(lock, stop, wake, [] { return false; }), stop.stop_requested())
      return {false, "Login stopped"};
  }
}

tool::ToolDefinition VaultListLoginsTool::definition() const {
  bj::value schema = bj::object{{"type", "object"}, {"properties", bj::object{}}};
  return {std::string(name()),
          "List the logins stored in the user's vault for the current page's site: their ids, labels, masked "
          "user names, whether a TOTP code is stored and whether the user approves each use. Never shows a "
          "secret. Use an id with browser_login.",
          std::move(schema)};
}

// Takes no arguments: the site comes from the page that is open, so the model can't ask for the
// logins of a site it hasn't visited.
ToolResult VaultListLoginsTool::call(bj::value, const tool::ToolContext& ctx) const {
  if (!ctx.db) throw ToolError::internal("no database for the vault");
  try {
    auto h = hold_open(ctx);
    if (!h) return ToolResult::error(std::string(kNoPage));
    const auto url = where(*h);
    const auto host = host_of(url);
    if (host.empty()) return ToolResult::error("the page " + url + " has no site to log in to");
    bj::array out;
    // Passes on the descriptive members of each login. "username" carries the masked hint, and the
    // flags say whether a code field can be filled and whether to expect a wait for the user.
    for (const auto& m : vault::list_logins_for_host(*ctx.db, ctx.user_id, url))
      out.push_back(bj::object{{"credential_id", m.credential_id.str()},
                               {"label", m.label},
                               {"site_host", m.site_host},
                               {"username", m.username_hint},
                               {"has_totp", m.has_totp},
                               {"requires_approval", m.require_approval}});
    return ToolResult::success(bj::serialize(bj::object{{"host", host}, {"logins", std::move(out)}}));
  } catch (const browser::BrowserError& e) {
    return ToolResult::error(e.what());
  } catch (const error::AppError& e) {
    throw ToolError::internal(std::string("vault lookup failed: ") + e.what());
  }
}

// The schema requires the id alone. That at least one field must be named is checked in call(),
// since which fields a page shows differs from step to step of a login.
tool::ToolDefinition BrowserLoginTool::definition() const {
  bj::object properties;
  properties["credential_id"] = {{"type", "string"}, {"description", "an id from vault_list_logins"}};
  properties["username_target"] = target_schema("the user name or email field");
  properties["password_target"] = target_schema("the password field");
  properties["totp_target"] = target_schema("the one-time code field, when the page shows one");
  properties["submit_target"] = target_schema("the button that signs in (else Enter is pressed)");
  properties["submit"] = {{"type", "boolean"}, {"default", true}};
  bj::value schema = bj::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", bj::array{"credential_id"}}};
  platform::json::sort_keys(schema);
  return {std::string(name()),
          "Log in on the current page with a stored login: the server types the user name, password and TOTP "
          "code into the fields you name; you never see them. Only on the login's own site, in the page "
          "itself (not a frame). A login that needs the user's approval waits for it.",
          std::move(schema)};
}

// Goes from cheap checks to the secret: arguments, an open page, the login's site, the presence of
// each field, the user's approval when needed, and then the reveal and the typing. Keep new checks
// above the reveal, so that a refusal can truthfully say nothing was typed.
ToolResult BrowserLoginTool::call(bj::value args, const tool::ToolContext& ctx) const {
  const auto& o = arguments(args);
  const auto credential_id = tool::parse_uuid(args, "credential_id");
  const auto user_field = optional_target(o, "username_target");
  const auto password_field = optional_target(o, "password_target");
  const auto totp_field = optional_target(o, "totp_target");
  const auto submit_field = optional_target(o, "submit_target");
  const bool submit = optional_bool(o, "submit", true);
  // A submit target alone isn't enough, as there would be nothing of the login to type.
  if (!user_field && !password_field && !totp_field)
    throw ToolError::invalid_input(
        "name at least one field: username_target, password_target or totp_target");
  if (!ctx.db) throw ToolError::internal("no database for the vault");
  try {
    auto held = hold_open(ctx);
    if (!held) return ToolResult::error(std::string(kNoPage));
    auto& h = *held;
    const auto url = where(h);
    const auto host = host_of(url);
    if (host.empty()) return ToolResult::error("the page " + url + " has no site to log in to");
    const auto matches = vault::list_logins_for_host(*ctx.db, ctx.user_id, url);
    const auto match = std::find_if(matches.begin(), matches.end(),
                                    [&](const auto& m) { return m.credential_id == credential_id; });
    if (match == matches.end()) {
      // The full list is read just to word the refusal: a login that exists but belongs elsewhere
      // is told apart from an id that doesn't exist for this user.
      const auto all = vault::list_logins(*ctx.db, ctx.user_id);
      const bool known = std::any_of(all.begin(), all.end(),
                                     [&](const auto& l) { return l.credential_id == credential_id; });
      return ToolResult::error(known ? "this login does not belong to " + host + "; nothing was typed"
                                     : "login not found");
    }
    // A second test, independent of the vault's own matching by host. The missing-value check is
    // needed because two empty optionals compare equal, so a page and a login that both have no
    // registrable domain would otherwise count as the same site.
    const auto page_site = services::playbook_service::registrable_domain(url);
    if (!page_site || page_site != services::playbook_service::registrable_domain(match->site_host))
      return ToolResult::error("this login does not belong to " + host + "; nothing was typed");
    // Every field must be in the page itself: the page scripts never look into frames, so a field
    // of a frame (of any origin) does not resolve.
    for (const auto* field : {&user_field, &password_field, &totp_field, &submit_field})
      if (*field && label_of(h, **field).empty())
        return ToolResult::error(no_match(**field) +
                                 "; login fields must be in the page itself, not in a "
                                 "frame; nothing was typed");

    if (match->require_approval) {
      // What the user sees when deciding, and what gets stored with the action: the id, the label,
      // the host and the masked name. The secrets haven't been read at this point.
      bj::object input{{"credential_id", credential_id.str()},
                       {"label", match->label},
                       {"host", host},
                       {"username", match->username_hint}};
      outbox::PendingExternalAction action;
      try {
        action = outbox::enqueue(*ctx.db, {ctx.user_id, "browser_login", std::move(input),
                                           "Log in as " + match->username_hint + " on " + host, "agent",
                                           ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
      } catch (const std::exception& e) {
        throw ToolError::internal(std::string("Failed to enqueue external action: ") + e.what());
      }
      // The session is free for others (the live view) while the user decides.
      h.lock.unlock();
      // Waits without the session lock, for as long as the settings allow. The call's use of the
      // session goes on, so the session isn't swept as idle meanwhile.
      const auto verdict = await_login_verdict(*ctx.db, ctx.user_id, action.action_id, ctx.stop, settings_);
      // With the lock back, nothing learned before the wait can be relied on: the user may have
      // taken over the browser or gone to another page, so both are checked again before anything
      // is typed.
      h.lock.lock();
      if (!verdict.approved) return ToolResult::error(verdict.text + "; nothing was typed");
      if (h.session->taken_over()) return ToolResult::error(std::string(kTakenOver) + "; nothing was typed");
      const auto now_url = where(h);
      // Compares hosts and not full addresses, so a change of path on the same host is allowed.
      // Whether the fields are still there shows in fill(), which focuses each one anew.
      if (host_of(now_url) != host)
        return ToolResult::error("the page moved to " + host_of(now_url) +
                                 " while the login waited for approval; nothing was typed");
    }

    // Done after the approval wait and not before it, because a TOTP code is valid for a short
    // time and one made earlier could have run out by the time it is typed.
    const auto revealed = vault::reveal_login_for_host(*ctx.db, ctx.user_id, credential_id, url,
                                                       static_cast<std::int64_t>(std::time(nullptr)));
    std::vector<std::string> filled;
    // The order is fixed: user name, password, code. The last field filled keeps the focus, and
    // that is where Enter goes when no submit button is named.
    if (user_field) {
      fill(h, ctx, *user_field, revealed.username);
      filled.emplace_back("user name");
    }
    if (password_field) {
      fill(h, ctx, *password_field, revealed.password);
      filled.emplace_back("password");
    }
    if (totp_field) {
      if (!revealed.totp_code) return ToolResult::error("this login has no TOTP secret stored");
      fill(h, ctx, *totp_field, *revealed.totp_code);
      filled.emplace_back("TOTP code");
    }
    if (submit_field) {
      // A named button takes precedence over Enter. Its label is read again, since filling the
      // fields may have changed the button.
      if (auto refused = click_target(h, ctx, *submit_field, label_of(h, *submit_field)))
        return ToolResult::error(std::move(*refused));
    } else if (submit) {
      press_enter(h, ctx);
      settle(h, ctx);
    }
    std::string list;
    // Joins the names as in a sentence: "password", "user name and password", or "user name,
    // password and TOTP code".
    for (std::size_t i = 0; i < filled.size(); ++i)
      list += (i == 0 ? "" : i + 1 == filled.size() ? " and " : ", ") + filled[i];
    // A site may carry what was typed in the address it goes to: the answer names the page
    // without its query.
    auto page = where(h);
    // Cuts at the first "?" or "#", whichever comes first: "/home?user=x#top" becomes "/home".
    // Without either, the search gives npos and the address stays whole.
    page = page.substr(0, page.find_first_of("?#"));
    return ToolResult::success("Logged in as " + match->username_hint + " on " + host + ": typed the " +
                               list + "\nPage: " + page);
  } catch (const browser::BrowserError& e) {
    return ToolResult::error(e.what());
  } catch (const error::AppError& e) {
    // Answered as a refusal that the model can read, where vault_list_logins throws the same kind
    // of error as an internal one.
    return ToolResult::error(std::string("login refused: ") + e.what());
  }
}

tool::ToolDefinition SaveBrowsingPlaybookTool::definition() const {
  bj::object properties;
  properties["site"] = {{"type", "string"},
                        {"description", "the site's URL or host (the current page's without one)"}};
  properties["title"] = {{"type", "string"},
                         {"description", "what the playbook does, e.g. \"Download the monthly invoice\""}};
  properties["body"] = {{"type", "string"},
                        {"description", "the steps that worked and the pitfalls, as prose"}};
  properties["step_hints"] = {{"description", "optional JSON: targets and waits that worked"}};
  properties["succeeded"] = {
      {"type", "boolean"}, {"default", true}, {"description", "false records a failed use"}};
  bj::value schema = bj::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", bj::array{"title", "body"}}};
  platform::json::sort_keys(schema);
  return {std::string(name()),
          "Save what you learned on a site as a playbook (saving the same title again replaces its text and "
          "counts the use). The next browser_navigate to the site shows its playbooks.",
          std::move(schema)};
}

// Checks the arguments first, then finds the site, then saves. One call counts as one use of the
// playbook, either a success or a failure.
ToolResult SaveBrowsingPlaybookTool::call(bj::value args, const tool::ToolContext& ctx) const {
  const auto& o = arguments(args);
  services::playbook_service::PlaybookSave save;
  save.title = required_string(o, "title");
  save.body = required_string(o, "body");
  // Counted in bytes and not characters, so a title with accents reaches the limit sooner.
  if (save.title.empty() || save.title.size() > 200)
    throw ToolError::invalid_input("title must be 1 to 200 bytes");
  if (save.body.size() > 20000) throw ToolError::invalid_input("body must be at most 20000 bytes");
  // Any JSON value is taken as it is, with no shape imposed; null counts as not given.
  if (const auto* hints = o.if_contains("step_hints"); hints && !hints->is_null()) save.step_hints = *hints;
  const bool succeeded = optional_bool(o, "succeeded", true);
  save.successes = succeeded ? 1 : 0;
  save.failures = succeeded ? 0 : 1;
  if (!ctx.db) throw ToolError::internal("no database for playbooks");
  if (auto site = optional_string(o, "site")) {
    save.site = std::move(*site);
  } else {
    try {
      // Reached just when no site was named, so saving with a site works without a browser. The
      // hold ends with this block, and the session is free again before the database is written.
      auto h = hold_open(ctx);
      if (!h) throw ToolError::invalid_input("name the site, or open a page of it first");
      save.site = where(*h);
    } catch (const browser::BrowserError& e) {
      throw ToolError::internal(e.what());
    }
  }
  try {
    const auto saved = services::playbook_service::save(*ctx.db, ctx.user_id, save);
    return ToolResult::success("Saved playbook \"" + saved.title + "\" for " + saved.domain + " (" +
                               std::to_string(saved.success_count) + " successes, " +
                               std::to_string(saved.fail_count) + " failures)");
  } catch (const error::AppError& e) {
    // A 400 means the input was at fault, so its client message goes back as invalid input for the
    // model to correct. Any other status is reported as a database failure.
    if (e.status() == 400) throw ToolError::invalid_input(std::string(e.client_message()));
    throw ToolError::database(e.what());
  }
}

}  // namespace zarvo_backend::agent::tools::browser_nav
