/*
 * Gives a user a live browser over HTTP: it starts a session, steers its page, streams its picture
 * and turns the recorded steps into a stored connector. Navigate, control, input and status go
 * through on_page, which checks the owner, defers the work, takes the lock and the active page,
 * and reports browser failures as conflicts. The screencast runs a loop of its own: a callback on
 * the browser connection fills a one-frame slot, and the stream's loop empties it, sends the frame
 * and acknowledges it. Sessions are shared through the registry, so handlers look them up by id
 * and owner.
 */
#include "routes/browser/browser_sessions.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/browser/browser_connector.hpp"
#include "models/browser/live_session.hpp"
#include "platform/cdp.hpp"
#include "platform/log.hpp"
#include "routes/handler_support.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/distill.hpp"
#include "services/browser/login_trace.hpp"

namespace zarvo_backend::routes::browser {

namespace bj = boost::json;
namespace http = platform::http;
namespace live = models::live_session;
namespace wf = models::web_flow;
using error::AppError;
using platform::Uuid;
using services::browser::BrowserSession;
using services::browser::BrowserSessionRegistry;

namespace {

constexpr const char* kLogTarget = "browser_live";
// The screencast sends at most this many frames a second; a slower client gets fewer.
constexpr int kMaxFramesPerSecond = 15;
// Longest silence on a screencast of a page that does not change. The comment then written also
// shows whether the client is still there, since a failed write ends the loop.
constexpr std::chrono::milliseconds kKeepAlive{15000};

// The reference is good for use within a handler. Work that outlives the handler copies the shared
// pointer from the state instead, as create_session and screencast do.
BrowserSessionRegistry& registry_of(const AppState& state) {
  if (!state.browser_sessions) throw AppError::internal("no browser registry in this process");
  return *state.browser_sessions;
}

Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

// The browser's failures, shown as they stand (the gate's refusal, a blocked address).
template <class F>
auto driving(F&& work) -> decltype(work()) {
  // Other exceptions pass through untouched, so an AppError thrown inside the work keeps its own
  // status and text.
  try {
    return work();
  } catch (const services::browser::BrowserError& e) {
    throw AppError::conflict(e.what());
  } catch (const platform::cdp::CdpError& e) {
    throw AppError::conflict(std::string("the browser failed: ") + e.what());
  }
}

// Runs `work` with the owned session locked and its page, behind a deferred answer: the lock may
// be held by an agent's tool for a while, and loading a page takes its time.
template <class F>
http::Response on_page(const AppState& state, http::Request& request, F work) {
  // Caller and owner are checked before the work is deferred, so a session that is not the
  // caller's is answered at once, without waiting for the lock.
  const auto user = auth::from_request_parts(request, state);
  const auto id = path_id(request);
  auto session = owned_session(state, user.user_id, id);
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [session = std::move(session), id, work = std::move(work)](std::stop_token stop) {
                          return driving([&] {
                            // The use is taken before the lock, so the idle sweep leaves the
                            // session alone even while this task waits its turn. The lock comes
                            // next because looking up the active page requires it, and it is
                            // released before the use ends.
                            const auto use = session->use();
                            auto lock = session->lock();
                            const auto page = session->active_page(lock);
                            return work(*session, lock, page, id, stop);
                          });
                        });
}

live::SessionStatus status_of(BrowserSession& session, BrowserSession::Lock& lock,
                              const services::browser::Page& page, const Uuid& id) {
  live::SessionStatus out;
  out.session_id = id;
  // One script reads all three values, so they describe the same moment of the same document.
  const auto v = session.evaluate(
      lock, page, "({url: location.href, title: document.title, state: document.readyState})");
  // The result comes from the page, so its shape is checked. A missing member, or one that is not
  // a string, leaves that field of the answer at its default.
  if (const auto* o = v.if_object()) {
    if (const auto* u = o->if_contains("url"); u && u->is_string()) out.url = u->get_string();
    if (const auto* t = o->if_contains("title"); t && t->is_string()) out.title = t->get_string();
    // A document reports "loading", then "interactive", then "complete"; the first two both count
    // as still loading here.
    if (const auto* r = o->if_contains("state"); r && r->is_string())
      out.loading = r->get_string() != "complete";
  }
  out.taken_over = session.taken_over();
  out.steps = session.trace(lock).size();
  return out;
}

void check_url(const std::string& url) {
  if (!(url.starts_with("http://") || url.starts_with("https://")))
    throw AppError::bad_request("url must start with http:// or https://");
}

double coordinate(const std::optional<double>& v, const char* name) {
  if (!v) throw AppError::bad_request(std::string(name) + " is required");
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false, and
  // the negation turns that into an error. Both ends are allowed, so 0 and 100000 pass.
  if (!(*v >= 0 && *v <= 100000))
    throw AppError::bad_request(std::string(name) + " must be between 0 and 100000");
  return *v;
}

std::string button_of(const live::InputReq& in) {
  const auto b = in.button.value_or("left");
  if (b != "left" && b != "middle" && b != "right" && b != "none")
    throw AppError::bad_request("button must be \"left\", \"middle\", \"right\" or \"none\"");
  return b;
}

std::int64_t modifiers_of(const live::InputReq& in) {
  const auto m = in.modifiers.value_or(0);
  // The value is a mask of four bits, hence 0 for no modifier and 15 for all four together.
  if (m < 0 || m > 15) throw AppError::bad_request("modifiers must be between 0 and 15");
  return m;
}

// The protocol commands of one input event, checked before anything is sent. Typed text is
// never part of an error message, a log line or the trace.
std::vector<std::pair<std::string, bj::object>> input_commands(const live::InputReq& in) {
  std::vector<std::pair<std::string, bj::object>> out;
  if (in.type == "click") {
    const auto x = coordinate(in.x, "x"), y = coordinate(in.y, "y");
    const auto button = button_of(in);
    const auto count = in.click_count.value_or(1);
    if (count < 1 || count > 3) throw AppError::bad_request("click_count must be between 1 and 3");
    // A click becomes three events at one point, so the page sees the pointer arrive before the
    // press. A click at (10, 20) with click_count 2 gives a move without button or count, then one
    // press and one release that both carry clickCount 2; the pair is not sent twice.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      bj::object p{{"type", type}, {"x", x}, {"y", y}, {"modifiers", modifiers_of(in)}};
      if (std::string_view(type) != "mouseMoved") {
        p["button"] = button;
        p["clickCount"] = count;
      }
      out.emplace_back("Input.dispatchMouseEvent", std::move(p));
    }
  } else if (in.type == "mouse") {
    const auto event = in.event.value_or("");
    if (event != "mousePressed" && event != "mouseReleased" && event != "mouseMoved")
      throw AppError::bad_request("a mouse event is \"mousePressed\", \"mouseReleased\" or \"mouseMoved\"");
    // A move defaults to 0 clicks, a press or release to 1. That is why 0 is within the range
    // here, while a "click" starts at 1.
    const auto count = in.click_count.value_or(event == "mouseMoved" ? 0 : 1);
    if (count < 0 || count > 3) throw AppError::bad_request("click_count must be between 0 and 3");
    out.emplace_back("Input.dispatchMouseEvent", bj::object{{"type", event},
                                                            {"x", coordinate(in.x, "x")},
                                                            {"y", coordinate(in.y, "y")},
                                                            {"button", button_of(in)},
                                                            {"clickCount", count},
                                                            {"modifiers", modifiers_of(in)}});
  } else if (in.type == "wheel") {
    const auto dx = in.delta_x.value_or(0), dy = in.delta_y.value_or(0);
    // Negated like the check in coordinate, so NaN is refused as well. An axis left out counts as
    // 0.
    if (!(dx >= -100000 && dx <= 100000 && dy >= -100000 && dy <= 100000))
      throw AppError::bad_request("delta_x and delta_y must be between -100000 and 100000");
    out.emplace_back("Input.dispatchMouseEvent", bj::object{{"type", "mouseWheel"},
                                                            {"x", coordinate(in.x, "x")},
                                                            {"y", coordinate(in.y, "y")},
                                                            {"deltaX", dx},
                                                            {"deltaY", dy},
                                                            {"modifiers", modifiers_of(in)}});
  } else if (in.type == "key") {
    const auto event = in.event.value_or("");
    if (event != "keyDown" && event != "keyUp" && event != "rawKeyDown" && event != "char")
      throw AppError::bad_request("a key event is \"keyDown\", \"keyUp\", \"rawKeyDown\" or \"char\"");
    // The optional members are added just when the client gave them, so an absent key is not sent
    // as an empty one.
    bj::object p{{"type", event}, {"modifiers", modifiers_of(in)}};
    if (in.key) p["key"] = *in.key;
    if (in.code) p["code"] = *in.code;
    if (in.text) p["text"] = *in.text;
    // These limits count bytes, not characters: "é" in UTF-8 takes two. They run after the copies
    // above but before the command joins the list, so an oversized event is never returned for
    // sending.
    if (in.key && in.key->size() > 64) throw AppError::bad_request("key is longer than 64 bytes");
    if (in.code && in.code->size() > 64) throw AppError::bad_request("code is longer than 64 bytes");
    if (in.text && in.text->size() > 16) throw AppError::bad_request("a key's text is longer than 16 bytes");
    out.emplace_back("Input.dispatchKeyEvent", std::move(p));
  } else if (in.type == "text") {
    if (!in.text || in.text->empty()) throw AppError::bad_request("text is required");
    if (in.text->size() > 10000) throw AppError::bad_request("text is longer than 10000 bytes");
    // The whole string goes in with a single command, without a key press and release for each
    // character.
    out.emplace_back("Input.insertText", bj::object{{"text", *in.text}});
  } else {
    throw AppError::bad_request("type must be \"click\", \"mouse\", \"wheel\", \"key\" or \"text\"");
  }
  return out;
}

// The records extraction a save body asks for, checked before the session is touched.
std::optional<wf::WebFlowStep> save_extraction(const live::SaveReq& body) {
  // Neither member means that no extraction is wanted, which is a valid save. One without the
  // other is an error, because a container without fields yields nothing and fields have no record
  // to be read from.
  if (!body.container && !body.fields) return std::nullopt;
  if (!body.container || !body.fields) throw AppError::bad_request("container and fields go together");
  if (body.container->empty()) throw AppError::bad_request("container must not be empty");
  if (body.fields->empty()) throw AppError::bad_request("fields must name at least one field");
  wf::WebFlowStep::ExtractRecords step;
  step.container.fallback_selector = *body.container;
  for (const auto& f : *body.fields) {
    if (f.field.empty()) throw AppError::bad_request("every field needs a name");
    if (f.selector.empty()) throw AppError::bad_request("field " + f.field + " needs a selector");
    wf::FieldSelector out;
    out.field = f.field;
    out.target.fallback_selector = f.selector;
    // Without an attribute the source keeps the default kind of the model.
    if (f.attribute) out.source.kind = wf::ValueSource::Attribute{*f.attribute};
    step.fields.push_back(std::move(out));
  }
  return wf::WebFlowStep{std::move(step)};
}

// The newest screencast frame not yet sent, and the protocol's numbers of every frame received
// since the last send (acknowledged together when one of them goes out).
struct FrameSlot {
  // Guards all the members below. The browser connection's callback writes them and the stream's
  // loop takes them out, on different threads.
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bj::object> frame;
  std::vector<std::int64_t> unacknowledged;
  // Counts frames that were replaced before sending as well, so the closing log line shows how
  // many the client did not get.
  std::uint64_t received = 0;
};

}  // namespace

std::shared_ptr<BrowserSession> owned_session(const AppState& state, const Uuid& user, const Uuid& id) {
  auto session = registry_of(state).get(id);
  // An unknown id and another user's session give the same answer, so a caller cannot learn from
  // it which ids are in use.
  if (!session || !session->owned_by(user)) throw AppError::not_found("browser session not found");
  return session;
}

http::Response create_session(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  // Copied as a shared pointer because both functions below, the work and the one for a client
  // that leaves, can run after this handler has returned.
  auto registry = state.browser_sessions;
  if (!registry) throw AppError::internal("no browser registry in this process");
  // A client that leaves before the answer never learns the id: its session is ended at once, so
  // it does not keep a place at the gate.
  const auto id = Uuid::v4();
  return http::defer_to(
      long_work::general(), http::OnLeave::RunOn,
      [id, pool, registry, owner = user.user_id](std::stop_token) {
        try {
          // Read before the launch, so the browser starts with the owner's egress list already in
          // force.
          auto policy = services::browser_egress_service::live_policy(*pool, *registry, owner);
          return driving([&] {
            auto session =
                registry->get_or_launch(id, registry->browser_dir(), std::nullopt, false, std::move(policy),
                                        owner, services::browser::SessionKind::LiveView);
            auto lock = session->lock();
            // The page itself is not needed here. Asking for it makes a browser without a usable
            // page fail now, where the session is ended, and not at the client's first command.
            session->active_page(lock);
            return json_ok(live::SessionCreated{id});
          });
        } catch (...) {
          // Also reached when reading the policy failed and nothing was launched under this id.
          // The rethrow keeps the original error as the answer.
          registry->end(id);
          throw;
        }
      },
      [id, registry] { registry->end(id); });
}

http::Response navigate(const AppState& state, http::Request& request) {
  const auto body = json_body<live::NavigateReq>(request);
  check_url(body.url);
  return on_page(state, request,
                 [url = body.url](BrowserSession& session, BrowserSession::Lock& lock,
                                  const services::browser::Page& page, const Uuid& id, std::stop_token) {
                   // Comes before the recording, so a navigation that throws leaves no step in the
                   // trace for a later save to replay.
                   session.navigate(lock, page, url);
                   // Recorded as the agent's browser_navigate records it.
                   session.trace(lock).push_back({wf::WebFlowStep::Navigate{url}});
                   // The answer is read back from the page, so after a redirect it names the
                   // address reached and not the one asked for.
                   const auto now = status_of(session, lock, page, id);
                   return json_ok(live::PageAnswer{now.url, now.title});
                 });
}

http::Response control(const AppState& state, http::Request& request) {
  const auto body = json_body<live::ControlReq>(request);
  const auto& a = body.action;
  if (a != "back" && a != "forward" && a != "reload" && a != "stop")
    throw AppError::bad_request("action must be \"back\", \"forward\", \"reload\" or \"stop\"");
  return on_page(state, request,
                 [a](BrowserSession& session, BrowserSession::Lock& lock, const services::browser::Page& page,
                     const Uuid&, std::stop_token) {
                   auto& cdp = session.cdp();
                   const auto limit = std::chrono::seconds(10);
                   if (a == "reload") {
                     cdp.call("Page.reload", {}, page.session_id, limit);
                   } else if (a == "stop") {
                     cdp.call("Page.stopLoading", {}, page.session_id, limit);
                   } else {
                     const auto history = cdp.call("Page.getNavigationHistory", {}, page.session_id, limit);
                     // The protocol gives the whole history and the index of the current entry.
                     // With three entries and index 2, back gives 1 and goes to that entry, while
                     // forward gives 3, which is outside the list.
                     const auto current = history.at("currentIndex").to_number<std::int64_t>();
                     const auto& entries = history.at("entries").as_array();
                     const auto next = current + (a == "back" ? -1 : 1);
                     // At either end of the history nothing is sent and the answer is still 204.
                     // The length is cast to a signed type so that -1, from going back at index 0,
                     // compares correctly. The browser wants the entry's own id, not its index.
                     if (next >= 0 && next < static_cast<std::int64_t>(entries.size()))
                       cdp.call("Page.navigateToHistoryEntry",
                                {{"entryId", entries[static_cast<std::size_t>(next)].at("id")}},
                                page.session_id, limit);
                   }
                   (void)lock;
                   return http::Response::empty(204);
                 });
}

http::Response input(const AppState& state, http::Request& request) {
  const auto body = json_body<live::InputReq>(request);
  // Built before on_page, so a malformed event is refused without looking up the session or
  // waiting for its lock.
  auto commands = input_commands(body);
  return on_page(
      state, request,
      [commands = std::move(commands)](BrowserSession& session, BrowserSession::Lock&,
                                       const services::browser::Page& page, const Uuid&, std::stop_token) {
        // The commands go out in list order, so a press follows its move. A refusal ends the loop:
        // the later commands are not sent, but those already accepted are not undone.
        for (const auto& [method, params] : commands) {
          try {
            session.cdp().call(method, params, page.session_id, std::chrono::seconds(10));
          } catch (const platform::cdp::CdpError&) {
            // The protocol's message may quote the event; the text stays out of answers.
            throw AppError::conflict("the browser refused the input event (" + method + ")");
          }
        }
        return http::Response::empty(204);
      });
}

http::Response trace(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  auto session = owned_session(state, user.user_id, path_id(request));
  // Needs no page, so it does without on_page and its page lookup. It is deferred all the same,
  // because the lock may be held for a while. The answer is built before the lock is released, so
  // the steps cannot change while they are written.
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [session = std::move(session)](std::stop_token) {
                          auto lock = session->lock();
                          return json_ok(session->trace(lock));
                        });
}

http::Response status(const AppState& state, http::Request& request) {
  return on_page(state, request,
                 [](BrowserSession& session, BrowserSession::Lock& lock, const services::browser::Page& page,
                    const Uuid& id, std::stop_token) { return json_ok(status_of(session, lock, page, id)); });
}

http::Response takeover_start(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  // Set without the session's lock, so the takeover is marked at once even while an agent's tool
  // is still holding it.
  owned_session(state, user.user_id, path_id(request))->set_taken_over(true);
  return http::Response::empty(204);
}

http::Response takeover_end(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  // Cleared before the status is asked for, since on_page may wait for the lock or fail. The
  // session is handed back in either case.
  owned_session(state, user.user_id, path_id(request))->set_taken_over(false);
  return on_page(state, request,
                 [](BrowserSession& session, BrowserSession::Lock& lock, const services::browser::Page& page,
                    const Uuid& id, std::stop_token) { return json_ok(status_of(session, lock, page, id)); });
}

http::Response close(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto id = path_id(request);
  // Called for its exception alone: without it, knowing an id would be enough to end another
  // user's session.
  owned_session(state, user.user_id, id);
  registry_of(state).end(id);
  return http::Response::empty(204);
}

http::Response save(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = path_id(request);
  const auto body = json_body<live::SaveReq>(request);
  auto extraction = save_extraction(body);
  auto session = owned_session(state, user.user_id, id);
  // The lock may be held by an agent's tool for a while: the wait holds no handler slot.
  return http::defer_to(
      long_work::general(), http::OnLeave::RunOn,
      [pool, session = std::move(session), owner = user.user_id, body,
       extraction = std::move(extraction)](std::stop_token) {
        // The steps are copied inside a block of their own, so the lock is free again before the
        // distilling and the database write, and neither keeps others from the browser.
        std::vector<wf::WebFlowStep> steps;
        {
          auto lock = session->lock();
          steps = session->trace(lock);
        }
        // A login's values are masked in the trace; its replay would log in without the vault's checks.
        if (services::browser::holds_login(steps))
          throw AppError::bad_request(
              "this session logged in with a saved login; a flow that logs in is not saved as a connector");
        // Goes last so that the records are read from the page the recorded steps lead to. It is
        // added to the copy, so the session's trace stays as it was and a second save does not
        // carry the extraction twice.
        if (extraction) steps.push_back(*extraction);
        auto distilled = services::browser::distill(steps);
        // Distilling gives either a flow with its domains or the reason why none can be made,
        // which the client gets as a 400.
        if (auto* why = std::get_if<std::string>(&distilled)) throw AppError::bad_request(std::move(*why));
        auto& flow = std::get<services::browser::Distilled>(distilled);
        models::browser_connector::CreateBrowserConnectorRequest create;
        create.name = body.name;
        create.web_flow = platform::json::write(flow.flow);
        create.recorded_domains = std::move(flow.domains);
        // Access to any public origin has to be asked for: a body that leaves it out gets false. A
        // missing write_mode, further down, keeps the default of the request model.
        create.allow_any_public_origin = body.allow_any_public_origin.value_or(false);
        create.target_entity_type_id = body.target_entity_type_id;
        create.field_mapping = body.field_mapping;
        if (body.write_mode) create.write_mode = *body.write_mode;
        return json_created(
            services::browser_connector_service::create_with_id(*pool, owner, Uuid::v4(), create));
      });
}

http::Response screencast(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto id = path_id(request);
  // Held weakly so that an open view does not by itself keep a closed browser alive. The loop
  // takes a strong pointer for short stretches and drops it before slow writes.
  std::weak_ptr<BrowserSession> weak = owned_session(state, user.user_id, id);
  auto registry = state.browser_sessions;
  return http::Response::sse([weak, registry, id](http::SseStream& sse) {
    // Shared with the callback, which owns a copy, so a frame that arrives while the stream is
    // ending still has a valid slot to write to.
    auto slot = std::make_shared<FrameSlot>();
    // A screencast on view is a use: the idle sweep leaves its session alone.
    std::optional<BrowserSession::Use> showing;
    // Zero means that no callback is registered yet; the failure path below relies on it.
    std::uint64_t handler = 0;
    // This view's number among the session's screencasts. Once a newer view opens,
    // screencast_current(mine) turns false and this loop gives way.
    std::uint64_t mine = 0;
    services::browser::Page page;
    {
      auto session = weak.lock();
      if (!session || registry->get(id) != session) {
        sse.send("end", "{}");
        return;
      }
      showing.emplace(session->use());
      try {
        auto lock = session->lock();
        page = session->active_page(lock);
        mine = session->open_screencast();
        // On the reader thread: keep only the newest frame; nothing is acknowledged here, so the
        // browser waits for the client instead of filling a queue.
        handler = session->cdp().on(
            "Page.screencastFrame",
            [slot, sid = page.session_id](const bj::object& params, const std::string& from) {
              // The connection carries events of other pages too, so frames from a different
              // protocol session are dropped.
              if (from != sid) return;
              std::lock_guard guard(slot->mutex);
              // Despite its name this sessionId is the frame's number, which the acknowledgement
              // must repeat. It is not the page's session compared above.
              if (const auto* n = params.if_contains("sessionId"); n && n->is_int64())
                slot->unacknowledged.push_back(n->get_int64());
              slot->frame = params;
              ++slot->received;
              slot->ready.notify_one();
            });
        // A view left behind (a client that went quiet) hands the screencast over.
        if (mine > 1)
          session->cdp().call("Page.stopScreencast", {}, page.session_id, std::chrono::seconds(10));
        // Sent after the callback is registered, otherwise the first frame could arrive with
        // nobody to take it.
        session->cdp().call("Page.startScreencast",
                            {{"format", "jpeg"}, {"quality", 60}, {"maxWidth", 1280}, {"maxHeight", 800}},
                            page.session_id, std::chrono::seconds(10));
      } catch (const std::exception& e) {
        // Without this the callback would stay registered on a session whose view never started.
        if (handler) session->cdp().off(handler);
        sse.send("error", bj::serialize(bj::object{{"message", e.what()}}));
        return;
      }
    }
    const auto min_gap = std::chrono::milliseconds(1000 / kMaxFramesPerSecond);
    // Set one gap into the past so that the first frame goes out without waiting.
    auto last_sent = std::chrono::steady_clock::now() - min_gap;
    auto last_write = std::chrono::steady_clock::now();
    const auto opened = last_write;
    std::uint64_t sent = 0;
    bool ended = false;
    while (sse.open()) {
      std::optional<bj::object> frame;
      std::vector<std::int64_t> acks;
      {
        std::unique_lock guard(slot->mutex);
        // The time limit wakes the loop four times a second even when the page is still, so an
        // ended session, a newer view or a due keep-alive is noticed without a frame.
        slot->ready.wait_for(guard, std::chrono::milliseconds(250), [&] { return slot->frame.has_value(); });
        // The rate bound: a frame that comes early waits, and a newer one replaces it meanwhile.
        if (const auto early = last_sent + min_gap - std::chrono::steady_clock::now();
            slot->frame && early > std::chrono::steady_clock::duration::zero()) {
          // The mutex is released for the sleep so that the callback can put a newer frame in.
          // With a gap of 66 ms (1000 / 15 in whole numbers) and the last frame sent 20 ms ago,
          // the loop sleeps 46 ms.
          guard.unlock();
          std::this_thread::sleep_for(early);
          guard.lock();
        }
        if (slot->frame) {
          frame = std::move(slot->frame);
          // Needed after the move: a moved-from optional still holds a value, so the wait above
          // would return at once with an empty frame.
          slot->frame.reset();
          // Takes the numbers of replaced frames along. If 5, 6 and 7 arrived and just 7 is sent,
          // all three are acknowledged after it.
          acks.swap(slot->unacknowledged);
        }
      }
      auto session = weak.lock();
      // A live pointer is not enough, because another holder can keep an ended session in memory.
      // The registry must still list this same object under the id.
      if (!session || registry->get(id) != session) {
        ended = true;
        break;
      }
      if (!session->screencast_current(mine)) break;  // a newer view took over the screencast
      if (frame) {
        bj::object out;
        if (const auto* d = frame->if_contains("data")) out["data"] = *d;
        if (const auto* m = frame->if_contains("metadata")) out["metadata"] = *m;
        session.reset();  // the write may wait for a slow client: no hold on the browser meanwhile
        if (!sse.send("frame", bj::serialize(out))) break;
        last_sent = last_write = std::chrono::steady_clock::now();
        ++sent;
        // The browser may have been closed while the write waited, so the pointer is taken afresh
        // before the acknowledgements.
        session = weak.lock();
        if (!session) {
          ended = true;
          break;
        }
        try {
          // Acknowledged after the write and not on arrival, which ties the browser's pace to what
          // this client can take.
          for (const auto n : acks)
            session->cdp().send("Page.screencastFrameAck", {{"sessionId", n}}, page.session_id);
        } catch (const std::exception& e) {
          platform::log::warn(kLogTarget, "screencast acknowledgement failed: {}", e.what());
        }
      } else if (std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
        session.reset();
        if (!sse.comment("keep-alive")) break;
        last_write = std::chrono::steady_clock::now();
      }
    }
    if (auto session = weak.lock()) {
      // Removed before the leftover numbers are collected, so that new frames stop adding to the
      // slot.
      session->cdp().off(handler);
      // Frames this view took and never sent: a newer view waits for the browser otherwise.
      std::vector<std::int64_t> left;
      {
        std::lock_guard guard(slot->mutex);
        left.swap(slot->unacknowledged);
      }
      try {
        for (const auto n : left)
          session->cdp().send("Page.screencastFrameAck", {{"sessionId", n}}, page.session_id);
      } catch (const std::exception&) {
        // the browser is closing
      }
      // Stops the screencast just if no newer view has taken it over; otherwise this would cut off
      // the picture of the view that replaced this one.
      if (session->screencast_current(mine)) {
        try {
          session->cdp().send("Page.stopScreencast", {}, page.session_id);
        } catch (const std::exception&) {
          // the browser is closing
        }
      }
    }
    // Tells the client that the session itself is gone. A view replaced by a newer one closes
    // without this event.
    if (ended) sse.send("end", "{}");
    std::uint64_t received = 0;
    {
      std::lock_guard guard(slot->mutex);
      received = slot->received;
    }
    const auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    platform::log::info(kLogTarget,
                        "screencast of {} ended after {:.1f} s: {} frames from the browser, {} sent",
                        id.str(), lasted, received, sent);
  });
}

// The reads, including the screencast, are GET and the rest POST. Each route but the first carries
// the {id} that path_id reads.
void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/browser/session", create_session);
  registry.add("POST", "/api/browser/session/{id}/navigate", navigate);
  registry.add("POST", "/api/browser/session/{id}/control", control);
  registry.add("GET", "/api/browser/session/{id}/screencast", screencast);
  registry.add("POST", "/api/browser/session/{id}/input", input);
  registry.add("GET", "/api/browser/session/{id}/trace", trace);
  registry.add("GET", "/api/browser/session/{id}/status", status);
  registry.add("POST", "/api/browser/session/{id}/takeover/start", takeover_start);
  registry.add("POST", "/api/browser/session/{id}/takeover/end", takeover_end);
  registry.add("POST", "/api/browser/session/{id}/close", close);
  registry.add("POST", "/api/browser/session/{id}/save", save);
}

}  // namespace zarvo_backend::routes::browser
