/*
 * Replays a connector's stored browser steps over the DevTools protocol, then either lands the
 * extracted records as entity rows or returns a mapped sample of them. run_connector and preview
 * both go through replay_connector, which launches a session and hands it to replay_steps; there
 * one Replay object carries variables and records from step to step. A failed step travels as text
 * inside ReplayResult, a deleted connector as the ConnectorGone exception. The session is ended
 * before records are mapped. A run is opened before the replay and closed after the landing, and
 * RunGuard covers the exits in between.
 */
#include "services/browser/browser_connector_executor.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "error.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/cdp.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_scripts.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/connectors/connector_row_lock.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::browser_connector_executor {

ZARVO_JSON_RECORD_IMPL(BrowserPreview)

namespace bj = boost::json;
namespace pg = platform::pg;
namespace wf = models::web_flow;
namespace dom = browser::dom;
using browser::BrowserError;
using browser::BrowserSession;
using browser::Page;
using error::AppError;
using models::browser_connector::BrowserConnector;
using platform::Uuid;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = "zarvo_backend::services::browser_connector_executor";

// The two click and navigation settle values are upper bounds: settle_nav returns as soon as the
// document is complete. kAfterClick, kScrollPass and kAfterScroll are slept in full unless a stop
// arrives.
constexpr milliseconds kNavigateSettle{10000};
constexpr milliseconds kClickSettle{3000};
constexpr milliseconds kAfterClick{400};
constexpr milliseconds kElementWait{30000};
constexpr milliseconds kDefaultWait{30000};
constexpr milliseconds kMaxMillis{30000};
constexpr milliseconds kPoll{250};
constexpr milliseconds kSample{200};
// With 400 ms between passes, a page that keeps growing is scrolled for about 16 seconds plus
// script time before the step moves on.
constexpr int kScrollPasses = 40;
constexpr milliseconds kScrollPass{400};
constexpr milliseconds kAfterScroll{300};

// Both expressions fall back to 0 or the empty string when the page has no clipboard object yet,
// so reading them early is no script error.
constexpr const char* kClipboardSeq = "(window.__qelmarClipboard && window.__qelmarClipboard.seq) || 0";
constexpr const char* kClipboardText = "(window.__qelmarClipboard && window.__qelmarClipboard.text) || ''";

// The marked element, searched through open shadow roots as the marking does, scrolled to the
// centre: the centre of its box, {"area":false} for a box without area, or null.
constexpr const char* kLocateMarked = R"JS((() => {
  const find = (root) => {
    const hit = root.querySelector('[data-qelmar-target]');
    if (hit) return hit;
    for (const host of root.querySelectorAll('*')) {
      if (host.shadowRoot) { const f = find(host.shadowRoot); if (f) return f; }
    }
    return null;
  };
  const el = find(document);
  if (!el) return null;
  el.scrollIntoView({block: 'center', inline: 'center'});
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return {area: false};
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
})())JS";

// A step's failure: the replay's text.
struct StepFailed {
  std::string text;
};
// The replay was stopped.
struct Stopped {};

// Serializing as a JSON string adds the quotes and escapes control characters and inner quotes, so
// page or flow text stays on one line within an error message.
std::string quoted(const std::string& text) {
  return bj::serialize(bj::string(text));
}

std::string step_error(const std::exception& e) {
  return e.what();
}

// ---- The US keyboard ------------------------------------------------------------------------

struct Key {
  std::string key;
  std::string code;
  // Names the physical key, so both characters of a key share it: 'a' and 'A' both carry 65 and
  // differ in `shift` and `text`.
  int key_code = 0;
  bool shift = false;
  std::string text;  // empty: a raw key-down (named keys without text)
};

// Looks one byte up in a table that is built on the first call and only read afterwards. A byte
// outside the table gives none, which type_text turns into a failure.
std::optional<Key> us_key(char c) {
  static const std::unordered_map<char, Key> table = [] {
    std::unordered_map<char, Key> t;
    for (char l = 'a'; l <= 'z'; ++l) {
      const std::string code = std::string("Key") + static_cast<char>(l - 'a' + 'A');
      t[l] = {std::string(1, l), code, l - 'a' + 'A', false, std::string(1, l)};
      const char u = static_cast<char>(l - 'a' + 'A');
      t[u] = {std::string(1, u), code, u, true, std::string(1, u)};
    }
    // The position in this string is the digit on the same key: index 1 is '!', so '!' gets the
    // code Digit1, key code 49 and shift, while '1' gets the same code without shift. Reordering
    // it would press the wrong keys.
    const std::string shifted_digits = ")!@#$%^&*(";
    for (int d = 0; d <= 9; ++d) {
      const char c = static_cast<char>('0' + d);
      const std::string code = "Digit" + std::to_string(d);
      t[c] = {std::string(1, c), code, '0' + d, false, std::string(1, c)};
      const char s = shifted_digits[static_cast<std::size_t>(d)];
      t[s] = {std::string(1, s), code, '0' + d, true, std::string(1, s)};
    }
    struct Punct {
      char plain, shifted;
      const char* code;
      int key_code;
    };
    for (const Punct& p :
         {Punct{'-', '_', "Minus", 189}, Punct{'=', '+', "Equal", 187}, Punct{'[', '{', "BracketLeft", 219},
          Punct{']', '}', "BracketRight", 221}, Punct{'\\', '|', "Backslash", 220},
          Punct{';', ':', "Semicolon", 186}, Punct{'\'', '"', "Quote", 222}, Punct{',', '<', "Comma", 188},
          Punct{'.', '>', "Period", 190}, Punct{'/', '?', "Slash", 191}, Punct{'`', '~', "Backquote", 192}}) {
      t[p.plain] = {std::string(1, p.plain), p.code, p.key_code, false, std::string(1, p.plain)};
      t[p.shifted] = {std::string(1, p.shifted), p.code, p.key_code, true, std::string(1, p.shifted)};
    }
    t[' '] = {" ", "Space", 32, false, " "};
    // Line feed and carriage return both press Enter, and the text sent is a carriage return in
    // either case. A "\r\n" pair therefore presses Enter twice.
    t['\n'] = {"Enter", "Enter", 13, false, "\r"};
    t['\r'] = {"Enter", "Enter", 13, false, "\r"};
    // Tab and Backspace carry no text, which makes type_text send them as raw key-downs that act
    // without inserting a character.
    t['\t'] = {"Tab", "Tab", 9, false, ""};
    t['\b'] = {"Backspace", "Backspace", 8, false, ""};
    return t;
  }();
  const auto it = table.find(c);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The UTF-8 sequence starting at `i` (one byte when it is malformed).
std::string character_at(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xC3 shifted right by five is 6, so "é" (C3
  // A9) is taken as two bytes. A stray continuation byte matches no pattern and counts as one, so
  // the caller still advances.
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 1;
  // The length is cut to what is left, so a sequence truncated at the end of the text doesn't
  // count bytes past it.
  return text.substr(i, std::min(n, text.size() - i));
}

// ---- One replay -----------------------------------------------------------------------------

class Replay {
 public:
  // Keeps references to the session and its lock, so both must outlive the replay; replay_steps
  // holds them for the whole flow.
  Replay(BrowserSession& session, BrowserSession::Lock& lock, Page page, std::stop_token stop)
      : session_(session), lock_(lock), page_(std::move(page)), stop_(std::move(stop)) {}

  // Picks the `run` overload by the step's variant type. A new step kind needs its own overload,
  // or this visit doesn't compile; the same goes for the `wait` overloads behind the Wait step.
  void run_step(const wf::WebFlowStep& step) {
    std::visit([&](const auto& s) { run(s); }, step.kind);
  }

  // Values by name for the {{name}} placeholders: ExtractBind steps write them, replay_steps seeds
  // "cursor", and subst reads them for later URLs and typed text.
  std::unordered_map<std::string, std::string> vars;
  // Unset until an ExtractRecords step has run, which replay_steps reports as a failure; an empty
  // list means that the step ran and found nothing. A second extraction replaces the first.
  std::optional<std::vector<bj::value>> records;

 private:
  // ---- page primitives ----
  bj::value eval(const std::string& script) { return session_.evaluate(lock_, page_, script); }

  // Turns protocol errors into BrowserError, the type the steps catch to build their own failure
  // texts. Without this a failed mouse or key event would lose the step's prefix.
  bj::value cdp(std::string_view method, bj::object params) {
    try {
      return session_.cdp().call(method, std::move(params), page_.session_id,
                                 platform::cdp::kDefaultCallLimit);
    } catch (const platform::cdp::CdpError& e) {
      throw BrowserError(e.what());
    }
  }

  // Sleeps but wakes at once on a stop. The predicate is constantly false, so just the timeout or
  // the stop token ends the wait, and a stop always leaves as the Stopped exception.
  void pause(milliseconds ms) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, stop_, ms, [] { return false; });
    if (stop_.stop_requested()) throw Stopped{};
  }

  void check_stop() const {
    if (stop_.stop_requested()) throw Stopped{};
  }

  // Waits (up to `limit`) for the navigation the last action started, if any, and for the
  // document to be complete; every failure is ignored.
  void settle_nav(std::unique_ptr<platform::cdp::Connection::Waiter> started,
                  std::unique_ptr<platform::cdp::Connection::Waiter> loaded, milliseconds limit) {
    // One deadline covers all the phases below: time spent waiting for the load event is taken off
    // the time left for polling the document state.
    const auto deadline = Clock::now() + limit;
    auto left = [&] {
      return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    };
    try {
      // An action that starts a navigation is given 200 ms to show it. When no start is seen the
      // load event isn't waited for, so a click that stays on the page doesn't use up the whole
      // limit.
      if (started && started->wait(std::min(left(), milliseconds(200)), stop_) && loaded)
        loaded->wait(left(), stop_);
      while (!stop_.stop_requested()) {
        // Evaluation can fail while the old document is being replaced; such a failure counts as
        // "not complete yet" and the state is read again.
        try {
          const auto state = eval("document.readyState");
          if (state.is_string() && state.as_string() == "complete") return;
        } catch (const std::exception&) {
        }
        // Checked after the read, so the document state is looked at once even when the load wait
        // has used up the limit.
        if (left() <= milliseconds(0)) return;
        pause(std::min(left(), milliseconds(100)));
      }
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception&) {
    }
    // The loop also ends quietly when its condition sees the stop; this turns that case into
    // Stopped so the step doesn't carry on.
    check_stop();
  }

  auto expect(const char* event) { return session_.cdp().expect(event, page_.session_id); }

  // Has the page mark the target and demands the answer true; false or a non-boolean answer means
  // no match. It must run before marked_point, which looks for the mark and knows nothing of the
  // target.
  void tag_match(const wf::ElementTarget& target) {
    bj::value found;
    try {
      found = eval(dom::tag_js(target));
    } catch (const BrowserError& e) {
      throw StepFailed{"resolve " + describe(target) + " failed: " + step_error(e)};
    }
    if (!found.is_bool() || !found.as_bool()) throw StepFailed{"no element matched " + describe(target)};
  }

  // The marked element's centre; throws BrowserError naming why there is none.
  std::pair<double, double> marked_point(bool& no_box) {
    const auto v = eval(kLocateMarked);
    if (v.is_null()) throw BrowserError("no element carries the attribute data-qelmar-target");
    const auto& o = v.as_object();
    // An element without area is reported through the flag and not by an exception, because the
    // callers differ: a click fails on it, while typing skips the focusing click. The returned
    // point is then a placeholder and must not be used.
    if (!o.contains("x")) {
      no_box = true;
      return {0, 0};
    }
    // A centre may arrive as an integer or a fraction, such as 100 or 100.5; to_number accepts
    // both where a plain as_double would throw on the integer.
    return {o.at("x").to_number<double>(), o.at("y").to_number<double>()};
  }

  // Sends the pointer there first, then presses and releases at the same point. `buttons` is the
  // set of buttons held after the event, hence 1 on the press and 0 on the release.
  void click_at(std::pair<double, double> at) {
    const auto [x, y] = at;
    cdp("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    cdp("Input.dispatchMouseEvent", {{"type", "mousePressed"},
                                     {"x", x},
                                     {"y", y},
                                     {"button", "left"},
                                     {"buttons", 1},
                                     {"clickCount", 1}});
    cdp("Input.dispatchMouseEvent", {{"type", "mouseReleased"},
                                     {"x", x},
                                     {"y", y},
                                     {"button", "left"},
                                     {"buttons", 0},
                                     {"clickCount", 1}});
  }

  // Types one key press per character and stops at the first one the US table lacks. Characters
  // before it have already reached the page: "aé" types "a" and then throws.
  void type_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto ch = character_at(text, i);
      i += ch.size();
      // Just single bytes are looked up, so a multi-byte character is refused without being split
      // into bytes.
      const auto key = ch.size() == 1 ? us_key(ch[0]) : std::nullopt;
      if (!key) throw BrowserError("no key on a US keyboard types " + quoted(ch));
      // 8 is the protocol's modifier bit for Shift. It is set on the key events themselves; no
      // separate Shift key press is sent.
      const int modifiers = key->shift ? 8 : 0;
      bj::object down{{"type", key->text.empty() ? "rawKeyDown" : "keyDown"},
                      {"key", key->key},
                      {"code", key->code},
                      {"windowsVirtualKeyCode", key->key_code},
                      {"modifiers", modifiers}};
      if (!key->text.empty()) {
        down["text"] = key->text;
        down["unmodifiedText"] = key->text;
      }
      cdp("Input.dispatchKeyEvent", std::move(down));
      cdp("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                     {"key", key->key},
                                     {"code", key->code},
                                     {"windowsVirtualKeyCode", key->key_code},
                                     {"modifiers", modifiers}});
    }
  }

  // Both a failed script and an answer that isn't an integer become StepFailed. The element wait
  // treats that as "not there yet", whereas the count wait lets it end the step.
  std::int64_t count_matches(const wf::ElementTarget& target) {
    bj::value v;
    try {
      v = eval(dom::count_js(target));
    } catch (const BrowserError& e) {
      throw StepFailed{"count " + describe(target) + " failed: " + step_error(e)};
    }
    try {
      return platform::json::read<std::int64_t>(v);
    } catch (const std::exception& e) {
      throw StepFailed{std::string("count parse failed: ") + e.what()};
    }
  }

  // A failed evaluation or an answer that isn't a string counts as the empty signature, so a
  // sample never ends the step by itself.
  std::string signature(const wf::ElementTarget& target) {
    try {
      const auto v = eval(dom::signature_js(target));
      return v.is_string() ? std::string(v.as_string()) : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

  std::int64_t clipboard_seq() {
    try {
      return platform::json::read<std::int64_t>(eval(kClipboardSeq));
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Runs `check` at once and then every 250 ms until it holds (true) or the deadline, taken
  // now, has passed at a failed check (false).
  template <class Check>
  bool poll_until(milliseconds timeout, Check&& check) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (check()) return true;
      if (Clock::now() >= deadline) return false;
      pause(kPoll);
    }
  }

  // Replaces the placeholders of known variables and leaves unknown ones as they stand: with
  // cursor = "42", "?after={{cursor}}" becomes "?after=42". The search resumes behind the inserted
  // value, so a value that contains its own placeholder can't loop forever.
  std::string subst(std::string text) const {
    for (const auto& [name, value] : vars) {
      const std::string placeholder = "{{" + name + "}}";
      for (std::size_t at = text.find(placeholder); at != std::string::npos;
           at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    }
    return text;
  }

  // ---- the steps ----
  void run(const wf::WebFlowStep::Navigate& s) {
    const auto url = subst(s.url);
    // Both waiters are taken before the navigation is requested, because its events may arrive
    // before that call returns.
    auto started = expect("Page.frameStartedLoading");
    auto loaded = expect("Page.loadEventFired");
    std::string error;
    // A refusal can come back as returned text or as an exception; both are gathered in `error` so
    // that they give one message.
    try {
      error = session_.start_navigation(lock_, page_, url);
    } catch (const BrowserError& e) {
      error = e.what();
    }
    if (!error.empty()) throw StepFailed{"navigate " + quoted(url) + " failed: " + error};
    settle_nav(std::move(started), std::move(loaded), kNavigateSettle);
  }

  void run(const wf::WebFlowStep::Click& s) {
    tag_match(s.target);
    bool no_box = false;
    std::pair<double, double> at;
    try {
      at = marked_point(no_box);
    } catch (const BrowserError& e) {
      throw StepFailed{"click " + describe(s.target) + " failed: " + step_error(e)};
    }
    // Taken after the element is located and before the mouse events, so the waiters belong to
    // what this click starts.
    auto started = expect("Page.frameStartedLoading");
    auto loaded = expect("Page.loadEventFired");
    try {
      // Thrown inside the try so that a missing box gets the same "click failed" prefix as a
      // failed mouse event.
      if (no_box) throw BrowserError("the element has no box to click");
      click_at(at);
    } catch (const BrowserError& e) {
      throw StepFailed{"click failed: " + step_error(e)};
    }
    settle_nav(std::move(started), std::move(loaded), kClickSettle);
    pause(kAfterClick);
  }

  void run(const wf::WebFlowStep::Type& s) {
    tag_match(s.target);
    bool no_box = false;
    std::pair<double, double> at;
    try {
      at = marked_point(no_box);
    } catch (const BrowserError& e) {
      throw StepFailed{"type " + describe(s.target) + " failed: " + step_error(e)};
    }
    try {
      if (!no_box) click_at(at);
    } catch (const BrowserError&) {
      // Focusing by a click is best effort; the typing says whether the field took the text.
    }
    try {
      // Variables are filled in before typing, so a bound value must itself consist of characters
      // the US table holds.
      type_text(subst(s.text));
    } catch (const BrowserError& e) {
      throw StepFailed{"type failed: " + step_error(e)};
    }
  }

  void run(const wf::WebFlowStep::Wait& s) {
    std::visit([&](const auto& c) { wait(c); }, s.until.kind);
  }

  // Passes no waiters, so it just polls for a complete document. Reaching the ten-second limit
  // ends the wait without a failure.
  void wait(const wf::WaitCondition::NetworkIdle&) { settle_nav(nullptr, nullptr, kNavigateSettle); }

  void wait(const wf::WaitCondition::Element& c) {
    // A failed count is swallowed here because the page may still be loading; the wait goes on
    // until the element shows up or 30 seconds have passed.
    const bool met = poll_until(kElementWait, [&] {
      try {
        return count_matches(c.target) > 0;
      } catch (const StepFailed&) {
        return false;
      }
    });
    if (!met) throw StepFailed{"timed out waiting for " + describe(c.target)};
  }

  void wait(const wf::WaitCondition::Millis& c) {
    // The value is capped while still unsigned, so a huge number can't turn negative in the cast:
    // 45000 waits 30000 ms.
    pause(
        std::min(kMaxMillis, milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(c.ms, 30000)))));
  }

  void wait(const wf::WaitCondition::CountAtLeast& c) {
    // Counted when the wait begins, so elements already present don't satisfy it: a baseline of 12
    // and a delta of 5 need 17 matches.
    const auto baseline = count_matches(c.target);
    const auto timeout = c.timeout_ms ? *c.timeout_ms : static_cast<std::uint64_t>(kDefaultWait.count());
    const auto deadline = Clock::now() + milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             timeout, static_cast<std::uint64_t>(INT64_MAX / 1000000))));
    const auto goal = baseline + static_cast<std::int64_t>(c.delta);
    while (true) {
      // Counted before the deadline is looked at, so reaching the goal on the last poll still
      // succeeds, and a zero timeout still gets one check.
      const auto count = count_matches(c.target);
      if (count >= goal) return;
      if (Clock::now() >= deadline)
        throw StepFailed{"waited " + std::to_string(timeout) + "ms for count_at_least(" + describe(c.target) +
                         ", delta:" + std::to_string(c.delta) + "); count stayed at " +
                         std::to_string(count) + " (baseline " + std::to_string(baseline) + ")"};
      pause(kPoll);
    }
  }

  void wait(const wf::WaitCondition::Stable& c) {
    const auto timeout = c.timeout_ms ? *c.timeout_ms : static_cast<std::uint64_t>(kDefaultWait.count());
    const auto start = Clock::now();
    const auto deadline = start + milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      timeout, static_cast<std::uint64_t>(INT64_MAX / 1000000))));
    auto last = signature(c.target);
    // Time of the last seen change, which starts at the beginning of the wait. With quiet_ms 1000
    // and a change seen at 400 ms, the wait ends at the first sample from 1400 ms on.
    auto changed = start;
    while (true) {
      pause(kSample);
      auto now_sig = signature(c.target);
      const auto now = Clock::now();
      if (now_sig != last) {
        last = std::move(now_sig);
        changed = now;
      } else if (now - changed >= milliseconds(static_cast<std::int64_t>(c.quiet_ms))) {
        return;
      }
      // Reached when the content has changed or hasn't been quiet long enough. A sample that meets
      // the quiet time returns above, even when the deadline has passed too.
      if (now >= deadline)
        throw StepFailed{"waited " + std::to_string(timeout) + "ms for " + describe(c.target) +
                         " to stabilize"};
    }
  }

  void wait(const wf::WaitCondition::ClipboardChanged& c) {
    // The counter is compared, not the text, so copying the same text again also ends the wait.
    // Just copies counted after this read matter.
    const auto baseline = clipboard_seq();
    const auto timeout = c.timeout_ms ? *c.timeout_ms : static_cast<std::uint64_t>(kDefaultWait.count());
    const bool met = poll_until(milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    timeout, static_cast<std::uint64_t>(INT64_MAX / 1000000)))),
                                [&] { return clipboard_seq() > baseline; });
    if (!met) throw StepFailed{"waited " + std::to_string(timeout) + "ms for the page to copy something"};
  }

  void run(const wf::WebFlowStep::Scroll& s) {
    if (std::holds_alternative<wf::ScrollMode::ToBottom>(s.mode.kind)) {
      std::optional<std::int64_t> last;
      for (int pass = 0; pass < kScrollPasses; ++pass) {
        bj::value v;
        try {
          v = eval(dom::scroll_to_bottom_js(s.target));
        } catch (const BrowserError& e) {
          throw StepFailed{"scroll failed: " + step_error(e)};
        }
        std::int64_t height = 0;
        try {
          height = platform::json::read<std::int64_t>(v);
        } catch (const std::exception&) {
        }
        // Two equal heights in a row mean that scrolling loaded nothing more: 2000, 3500, 3500
        // stops at the third pass. An answer that can't be read counts as 0. Running out of passes
        // isn't a failure.
        if (last && *last == height) break;
        last = height;
        pause(kScrollPass);
      }
    } else if (std::holds_alternative<wf::ScrollMode::IntoView>(s.mode.kind)) {
      // A missing target is a flaw in the flow and fails the step, while a script that fails to
      // scroll is ignored, as it is for scrolling by a distance.
      if (!s.target) throw StepFailed{"scroll into_view needs a target"};
      try {
        (void)eval(dom::scroll_into_view_js(*s.target));
      } catch (const BrowserError&) {
      }
    } else {
      const auto& by = std::get<wf::ScrollMode::By>(s.mode.kind);
      try {
        (void)eval(dom::scroll_by_js(s.target, by.dy));
      } catch (const BrowserError&) {
      }
    }
    pause(kAfterScroll);
  }

  void run(const wf::WebFlowStep::ExtractBind& s) {
    bj::value value;
    if (std::holds_alternative<wf::ValueSource::Clipboard>(s.attribute.kind)) {
      try {
        value = eval(kClipboardText);
      } catch (const BrowserError& e) {
        throw StepFailed{"clipboard read failed: " + step_error(e)};
      }
      // A clipboard answer of another type is bound as empty text, so the variable exists for
      // later steps either way.
      if (!value.is_string()) value = "";
    } else {
      // Stays unset for a source other than a named attribute, and value_js is then called without
      // an attribute name.
      std::optional<std::string> attribute;
      if (const auto* a = std::get_if<wf::ValueSource::Attribute>(&s.attribute.kind)) attribute = a->name;
      try {
        value = eval(dom::value_js(s.target, attribute));
      } catch (const BrowserError& e) {
        throw StepFailed{"extract_bind failed: " + step_error(e)};
      }
    }
    // Binding a name again overwrites it, "cursor" included, and later steps see the new value.
    vars[s.bind] = api_connector_executor::value_to_string(value);
  }

  void run(const wf::WebFlowStep::ExtractRecords& s) {
    bj::value v;
    try {
      v = eval(dom::records_js(s.container, s.fields));
    } catch (const BrowserError& e) {
      throw StepFailed{"extract_records failed: " + step_error(e)};
    }
    std::vector<bj::value> list;
    // An answer that isn't an array yields an empty list, and `records` is set all the same, so
    // the replay succeeds with nothing to land.
    if (auto* a = v.if_array())
      for (auto& r : *a) list.push_back(std::move(r));
    records = std::move(list);
  }

  BrowserSession& session_;
  BrowserSession::Lock& lock_;
  Page page_;
  std::stop_token stop_;
};

}  // namespace

// Joins the parts that are set, in a fixed order, for error texts: role=button name~"Save"
// css="#save".
std::string describe(const wf::ElementTarget& target) {
  std::vector<std::string> parts;
  if (target.role) parts.push_back("role=" + *target.role);
  if (target.name) parts.push_back("name~" + quoted(*target.name));
  if (target.fallback_selector) parts.push_back("css=" + quoted(*target.fallback_selector));
  if (parts.empty()) return "<empty matcher>";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " " + parts[i];
  return out;
}

// Runs the steps in order and stops at the first failure, returning its text in place of the
// records; records extracted before the failure are dropped. The session lock is held from the
// first step to the last, so other holders of that lock can't act on the page in between.
ReplayResult replay_steps(BrowserSession& session, const wf::WebFlow& flow, const BrowserConnector& connector,
                          std::stop_token stop, const BetweenSteps& between_steps) {
  auto lock = session.lock();
  Page page;
  try {
    page = session.active_page(lock);
  } catch (const BrowserError& e) {
    return std::string(e.what());
  }
  Replay replay(session, lock, page, stop);
  // Gives the flow the connector's stored position as {{cursor}}. Without one the placeholder
  // stays in the text unless a step binds that name.
  if (connector.cursor_value) replay.vars["cursor"] = *connector.cursor_value;
  try {
    for (const auto& step : flow.steps) {
      if (stop.stop_requested()) throw Stopped{};
      // Runs ahead of each step, the first included, and may throw to end the replay.
      if (between_steps) between_steps();
      replay.run_step(step);
    }
  } catch (const connector_row_lock::ConnectorGone&) {
    // Listed before the general handler so that a deletion reaches the caller as an exception and
    // isn't flattened into a failure text.
    throw;
  } catch (const StepFailed& f) {
    return f.text;
  } catch (const Stopped&) {
    return std::string(kInterrupted);
  } catch (const std::exception& e) {
    // A primitive outside the listed steps' own texts (the pipe closed, a script ran out of time,
    // a page answer of an unexpected shape).
    return std::string(e.what());
  }
  if (!replay.records) return std::string("flow has no terminal extraction (records) \u2014 nothing to land");
  return std::move(*replay.records);
}

namespace {

namespace store = browser_connector_service;
namespace runs = api_connector_service;
using models::api_connector::FieldMappingEntry;
using models::api_connector::MappingContext;
using models::api_connector::RunOutcome;

// Ends the replay's session on every way out, before anything is landed.
class SessionGuard {
 public:
  SessionGuard(browser::BrowserSessionRegistry& registry, Uuid id) : registry_(registry), id_(id) {}
  ~SessionGuard() { end(); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  // May be called early and again by the destructor. The flag is set before the attempt, so a
  // failed end is logged once and not retried, and no standard exception leaves the destructor.
  void end() {
    if (ended_) return;
    ended_ = true;
    try {
      registry_.end(id_);
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "Ending replay session {} failed: {}", id_.str(), e.what());
    }
  }

 private:
  browser::BrowserSessionRegistry& registry_;
  Uuid id_;
  bool ended_ = false;
};

// The stored flow replayed in a fresh headless session under the replay policy: the connector's
// recorded domains (or any public origin), GET and HEAD only, and of the non-public addresses
// only the ranges the process was started with.
ReplayResult replay_connector(pg::Pool& pool, const BrowserConnector& connector, const ReplayPlace& place,
                              std::stop_token stop) {
  wf::WebFlow flow;
  try {
    flow = platform::json::read<wf::WebFlow>(connector.web_flow);
  } catch (const std::exception& e) {
    return std::string("invalid web_flow: ") + e.what();
  }
  // Stays empty when the stored list can't be read; the replay then goes on with no recorded
  // domains in its policy.
  std::vector<std::string> domains;
  try {
    domains = platform::json::read<std::vector<std::string>>(connector.recorded_domains);
  } catch (const std::exception&) {
  }
  browser::EgressPolicy base;
  base.phase = browser::EgressPhase::Replay;
  base.private_allow = place.startup_allow;
  base.allow_any_public_origin = connector.allow_any_public_origin;
  auto policy = base.with_recorded_domains(domains);
  // A new random id for each replay, so the registry launches a session and doesn't hand back one
  // already in use.
  const auto session_id = Uuid::v4();
  std::shared_ptr<BrowserSession> session;
  try {
    session = place.registry.get_or_launch(session_id, place.registry.browser_dir(), std::nullopt, false,
                                           std::move(policy), std::nullopt, browser::SessionKind::Replay);
  } catch (const BrowserError& e) {
    return std::string(e.what());
  }
  // Created right after the launch succeeded: a failed launch has nothing to end, and from here on
  // an exception from the replay ends the session too.
  SessionGuard guard(place.registry, session_id);
  // The lambda confines `use`, so it is released before the shared pointer is dropped and the
  // registry ends the session.
  auto result = [&] {
    const auto use = session->use();
    // A connector deleted while it replays goes no further than the step it is at.
    return replay_steps(*session, flow, connector, stop, [&] {
      connector_row_lock::check_present(pool, connector_row_lock::ConnectorKind::Browser,
                                        connector.connector_id, connector.user_id);
    });
  }();
  session.reset();
  guard.end();
  return result;
}

// An unreadable mapping counts as an empty one; what that means for a record is left to
// map_record.
std::vector<FieldMappingEntry> mapping_or_empty(const bj::value& field_mapping) {
  try {
    return platform::json::read<std::vector<FieldMappingEntry>>(field_mapping);
  } catch (const std::exception&) {
    return {};
  }
}

// Built once per batch, so the records of one run or preview share the same timestamp. A preview
// has no run and passes none.
MappingContext mapping_now(std::optional<Uuid> run_id) {
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), run_id};
}

struct Landed {
  std::int32_t created = 0;
  std::int32_t skipped = 0;
  std::optional<std::string> first_failure;
  // Counts each skipped record but keeps just the first reason, which becomes the run's error
  // message.
  void skip(std::string why) {
    ++skipped;
    if (!first_failure) first_failure = std::move(why);
  }
};

// Each record mapped, created as a row with the source "browser_connector" and stamped with the
// connector as its origin; the row and its stamp are one transaction, so a record is landed
// whole or skipped whole.
Landed land(pg::Pool& pool, const BrowserConnector& connector, const std::vector<bj::value>& records,
            const Uuid& run_id) {
  Landed landed;
  const auto entries = mapping_or_empty(connector.field_mapping);
  const auto context = mapping_now(run_id);
  std::vector<models::orchestration::FieldDefinition> fields;
  try {
    fields = models::orchestration::field_definitions_or_empty(
        entity_type_service::get_entity_type(pool, connector.target_entity_type_id, connector.user_id)
            .field_definitions);
  } catch (const std::exception&) {
    // The row creation reports a type that is gone, record by record.
  }
  // Records are independent: one that can't be mapped or stored is counted as skipped and the next
  // is tried. Rows committed earlier stay.
  for (const auto& record : records) {
    auto mapped = api_connector_executor::map_record(record, entries, context);
    if (!mapped.ok()) {
      landed.skip(std::move(mapped.error));
      continue;
    }
    try {
      auto tx = pool.begin();
      // Held until the commit: a delete waits for this record, and after a delete nothing lands.
      connector_row_lock::hold(tx, connector_row_lock::ConnectorKind::Browser, connector.connector_id,
                               connector.user_id);
      entity_row_service::CreateEntityRowRequest request;
      request.data = mapped.object;
      const auto row = entity_row_service::create_entity_row(
          pool, tx, connector.user_id, connector.target_entity_type_id, request, "browser_connector");
      // The conflict clause points a row that already has an origin at this connector, so the
      // statement doesn't fail on the existing row_id.
      tx.exec(
          "INSERT INTO connector_row_origins (row_id, user_id, connector_id, connector_kind, last_synced_at) "
          "VALUES ($1, $2, $3, 'browser', now()) ON CONFLICT (row_id) DO UPDATE SET connector_id = "
          "EXCLUDED.connector_id, connector_kind = EXCLUDED.connector_kind, last_synced_at = "
          "EXCLUDED.last_synced_at",
          {pg::uuid(row.row_id), pg::uuid(connector.user_id), pg::uuid(connector.connector_id)});
      tx.commit();
      // Counted after the commit, so a record whose commit fails is counted as skipped, not as
      // created.
      ++landed.created;
      // Has its own handler because the row is already committed: a failure here reaching the
      // outer handlers would count the same record as skipped as well.
      try {
        entity_type_service::absorb_new_select_options(pool, connector.user_id,
                                                       connector.target_entity_type_id, fields, row.data);
      } catch (const std::exception& e) {
        platform::log::warn(kTarget, "New select options of connector {} were not kept: {}",
                            connector.connector_id.str(), e.what());
      }
    } catch (const AppError& e) {
      landed.skip(e.display());
    } catch (const pg::Error& e) {
      landed.skip(AppError::database(e).display());
    }
  }
  return landed;
}

// Closes a run that nothing else closed (an error or a stop on the way): 'failed' with the text.
class RunGuard {
 public:
  RunGuard(pg::Pool& pool, Uuid run_id) : pool_(pool), run_id_(run_id) {}
  // Runs during unwinding as well, so errors are logged and not thrown. Without a call to
  // `because` the run is closed as interrupted.
  ~RunGuard() {
    if (closed_) return;
    try {
      runs::RunClose close;
      close.status = RunOutcome::Failed;
      close.error_message = why_;
      runs::finish_run(pool_, run_id_, close);
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "Run {} was left open: {}", run_id_.str(), e.what());
    }
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  // Call it once the run is finished or gone; the destructor then writes nothing.
  void closed() { closed_ = true; }
  void because(std::string why) { why_ = std::move(why); }

 private:
  pg::Pool& pool_;
  Uuid run_id_;
  bool closed_ = false;
  std::string why_ = kInterrupted;
};

}  // namespace

// Returns the run's id even when the replay failed: the failure is kept in the run and the
// connector's outcome. Exceptions are for a connector that can't be read or was deleted, and for
// errors outside the replay's own texts.
Uuid run_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id, const ReplayPlace& place,
                   std::stop_token stop) {
  // Read first, so an id that can't be read for this user throws before a run is opened.
  const auto connector = store::get(pool, user_id, connector_id);
  const auto run = runs::start_run(pool, connector.connector_id, "browser", connector.user_id);
  RunGuard guard(pool, run.run_id);
  std::optional<Landed> landed;
  std::string failure;
  try {
    // A stop that arrives after the last step but before the landing discards the records and
    // closes the run as interrupted. Once landing has begun, the token isn't looked at again.
    auto replayed = replay_connector(pool, connector, place, stop);
    if (auto* text = std::get_if<std::string>(&replayed))
      failure = std::move(*text);
    else if (stop.stop_requested())
      failure = kInterrupted;
    else
      landed = land(pool, connector, std::get<std::vector<bj::value>>(replayed), run.run_id);
  } catch (const connector_row_lock::ConnectorGone&) {
    // Deleted while it ran: its run record went with it, and nothing more lands.
    guard.closed();
    throw AppError::not_found("not found");
  } catch (const AppError& e) {
    // Stored before the rethrow, because the guard's destructor writes it into the run while the
    // stack unwinds.
    guard.because(e.display());
    throw;
  } catch (const std::exception& e) {
    guard.because(AppError::internal(e.what()).display());
    throw;
  }
  runs::RunClose close;
  if (landed) {
    // 7 created and 3 skipped is Partial, and so is 0 created and 3 skipped. An extraction without
    // records is Completed with zero rows.
    close.status = landed->skipped > 0 ? RunOutcome::Partial : RunOutcome::Completed;
    close.rows_created = landed->created;
    close.rows_skipped_invalid = landed->skipped;
    close.error_message = landed->first_failure;
  } else {
    close.status = RunOutcome::Failed;
    close.error_message = failure;
  }
  runs::finish_run(pool, run.run_id, close);
  // Set after finish_run has returned: if that call throws, the guard still tries to close the
  // run.
  guard.closed();
  // Skipped records don't count as a connector failure: a partial run passes no error here, and
  // its first reason is kept in the run alone.
  store::record_outcome(pool, connector.connector_id,
                        landed ? std::nullopt : std::optional<std::string>(failure));
  return run.run_id;
}

// Replays like a run but opens no run and stores no rows. The failures handled here come back as
// text for the caller to show.
std::variant<BrowserPreview, std::string> preview(pg::Pool& pool, const Uuid& user_id,
                                                  const Uuid& connector_id, const ReplayPlace& place,
                                                  std::stop_token stop) {
  BrowserConnector connector;
  try {
    connector = store::get(pool, user_id, connector_id);
  } catch (const AppError& e) {
    return e.display();
  }
  ReplayResult replayed;
  try {
    replayed = replay_connector(pool, connector, place, stop);
  } catch (const connector_row_lock::ConnectorGone&) {
    return AppError::not_found("not found").display();
  } catch (const pg::Error& e) {
    return AppError::database(e).display();
  }
  if (auto* text = std::get_if<std::string>(&replayed)) return std::move(*text);
  auto& records = std::get<std::vector<bj::value>>(replayed);
  const auto entries = mapping_or_empty(connector.field_mapping);
  const auto context = mapping_now(std::nullopt);
  BrowserPreview out;
  // The full number of extracted records, whereas the two samples hold at most kPreviewSample of
  // them.
  out.record_count = records.size();
  const auto n = std::min(records.size(), kPreviewSample);
  for (std::size_t i = 0; i < n; ++i) {
    // Mapped before the record is moved into `sample` below; the other order would map an emptied
    // value. A failed mapping adds an object with `_mapping_error`, so both samples stay the same
    // length and match by index.
    auto mapped = api_connector_executor::map_record(records[i], entries, context);
    if (mapped.ok())
      out.mapped_sample.emplace_back(std::move(mapped.object));
    else
      out.mapped_sample.emplace_back(bj::object{{"_mapping_error", mapped.error}});
    out.sample.push_back(std::move(records[i]));
  }
  return out;
}

}  // namespace zarvo_backend::services::browser_connector_executor
