/*
 * Speaks the DevTools protocol to a browser child over its pipe. One reader thread turns bytes
 * into NUL-ended messages and dispatches them: a message with an integer id fills the matching
 * slot in `pending_` and wakes the calls waiting there, one with a method name runs the handlers
 * registered for it. Writers on other threads share the id counter, the slots and the closed flag
 * under `mutex_`, while `write_mutex_` keeps messages whole on the pipe. Waiters are handlers that
 * keep the first fitting event until it is asked for.
 */
#include "platform/cdp.hpp"

#include <boost/json.hpp>

#include "platform/log.hpp"

namespace platform::cdp {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "cdp";
// Bounds each write on its own, whatever limit the call was given.
constexpr std::chrono::seconds kWriteLimit{10};
}  // namespace

// A message may span several reads, and one read may end several messages. Feeding "ab\0c" to an
// empty reader puts "ab" in `out` and keeps "c" in `partial_` until a later read brings its NUL.
void FrameReader::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    const auto take = end == std::string_view::npos ? bytes.size() : end;
    // Checked before appending, so `partial_` never grows beyond `max_`.
    if (partial_.size() + take > max_)
      throw FrameTooLong("a debugging message is longer than " + std::to_string(max_) + " bytes");
    partial_.append(bytes.substr(0, take));
    if (end == std::string_view::npos) return;
    out.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
}

Connection::Connection(std::unique_ptr<process::StdioChild> child) : child_(std::move(child)) {
  // Started in the body, when the mutexes and maps the thread uses are already constructed.
  reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
}

Connection::~Connection() {
  reader_.request_stop();
  // The reader uses `child_`, so it has to be gone before the child is released. It sees the stop
  // request once its current read, of at most 200 ms, and any running handlers are done.
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

bool Connection::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Connection::read_loop(std::stop_token stop) {
  FrameReader frames;
  std::vector<std::string> messages;
  char buffer[65536];
  std::string cause;
  while (!stop.stop_requested()) {
    std::optional<std::size_t> n;
    try {
      n = child_->read_some(buffer, sizeof buffer, Clock::now() + std::chrono::milliseconds(200));
    } catch (const std::exception& e) {
      cause = e.what();
      break;
    }
    // No value means the 200 ms passed without data: go round and look at `stop` again. Zero
    // bytes, below, is the end of the pipe.
    if (!n) continue;
    if (*n == 0) {
      cause = "end of the pipe";
      break;
    }
    try {
      frames.feed(std::string_view(buffer, *n), messages);
    } catch (const FrameReader::FrameTooLong& e) {
      cause = e.what();
      break;
    }
    for (const auto& m : messages) dispatch(m);
    messages.clear();
  }
  if (!cause.empty() && !stop.stop_requested()) log::debug(kTarget, "debugging pipe closed: {}", cause);
  {
    // The flag is set under the mutex the calls wait with, so a call cannot test it, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  answered_.notify_all();
}

void Connection::dispatch(std::string_view message) {
  bj::value parsed;
  try {
    parsed = bj::parse(message);
  } catch (const std::exception& e) {
    log::warn(kTarget, "unreadable debugging message dropped: {}", e.what());
    return;
  }
  if (!parsed.is_object()) return;
  auto& o = parsed.get_object();
  if (const auto* id = o.if_contains("id"); id && id->is_int64()) {
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id->get_int64());
      // Also the case for an answer that comes after its call gave up and erased the slot.
      if (it == pending_.end()) return;  // sent without waiting
      it->second = std::move(o);
    }
    answered_.notify_all();
    return;
  }
  const auto* method = o.if_contains("method");
  if (!method || !method->is_string()) return;
  std::string session;
  if (const auto* s = o.if_contains("sessionId"); s && s->is_string()) session = std::string(s->get_string());
  static const bj::object kNoParams;
  const auto* params = o.if_contains("params");
  const bj::object& p = params && params->is_object() ? params->get_object() : kNoParams;
  // Taken before the handler list is read. Otherwise `off` could return between the copy and the
  // run, and a handler already removed would still be called.
  std::lock_guard running(dispatch_mutex_);
  std::vector<std::shared_ptr<Handler>> matching;
  {
    // Handlers are copied out and run without `mutex_`, because a handler may call `send`, `on` or
    // `off`, which lock it themselves.
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_)
      if (h.method == method->get_string()) matching.push_back(h.handler);
  }
  for (const auto& h : matching) {
    try {
      (*h)(p, session);
    } catch (const std::exception& e) {
      log::warn(kTarget, "handler of {} failed: {}", std::string(method->get_string()), e.what());
    }
  }
}

std::int64_t Connection::write_message(std::string_view method, bj::object params,
                                       std::string_view session_id, bool want_answer) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw CdpError("the browser closed its debugging pipe");
    id = next_id_++;
    // The slot must exist before the message is written, as the reader may get the answer before
    // this thread runs on.
    if (want_answer) pending_.emplace(id, std::nullopt);
  }
  bj::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = bj::serialize(message);
  text.push_back('\0');
  try {
    std::lock_guard lock(write_mutex_);
    child_->write_all(text, Clock::now() + kWriteLimit);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    // Nobody will wait for this id now. For a message sent without waiting there is no slot and
    // the erase does nothing.
    pending_.erase(id);
    throw CdpError(std::string(method) + ": the debugging pipe took no more: " + e.what());
  }
  return id;
}

void Connection::send(std::string_view method, bj::object params, std::string_view session_id) {
  write_message(method, std::move(params), session_id, false);
}

bj::value Connection::call(std::string_view method, bj::object params, std::string_view session_id,
                           std::chrono::milliseconds limit, std::stop_token stop) {
  // Taken before the write, so time spent writing counts against `limit`.
  const auto deadline = Clock::now() + limit;
  const auto id = write_message(method, std::move(params), session_id, true);
  std::unique_lock lock(mutex_);
  const bool done =
      answered_.wait_until(lock, stop, deadline, [&] { return closed_ || pending_.at(id).has_value(); });
  auto answer = std::move(pending_.at(id));
  pending_.erase(id);
  // An answer that arrived wins over a close, a stop or a time-out that happened meanwhile.
  // Without one, the causes are tested in that order, so a closed pipe is not reported as a
  // time-out.
  if (!answer) {
    if (closed_) throw CdpError("the browser closed its debugging pipe");
    if (stop.stop_requested()) throw CdpError(std::string(method) + " stopped");
    (void)done;
    throw CdpError(std::string(method) + " timed out after " + std::to_string(limit.count()) + " ms");
  }
  if (const auto* error = answer->if_contains("error")) {
    std::string text = "unknown error";
    if (error->is_object())
      if (const auto* m = error->get_object().if_contains("message"); m && m->is_string())
        text = std::string(m->get_string());
    throw CdpError(std::string(method) + ": " + text);
  }
  if (auto* result = answer->if_contains("result")) return std::move(*result);
  // An answer with neither error nor result counts as success with an empty object.
  return bj::object{};
}

std::uint64_t Connection::on(std::string method, Handler handler) {
  std::lock_guard lock(mutex_);
  const auto id = next_handler_++;
  handlers_.push_back({id, std::move(method), std::make_shared<Handler>(std::move(handler))});
  return id;
}

void Connection::off(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const HandlerEntry& h) { return h.id == id; });
  }
  // Waits for a dispatch in progress, so the caller may then destroy what the handler refers to.
  // The mutex is recursive, which lets a handler call `off` on the reader thread without blocking
  // itself.
  std::lock_guard running(dispatch_mutex_);
}

std::unique_ptr<Connection::Waiter> Connection::expect(std::string method, std::string session_id,
                                                       std::function<bool(const bj::object&)> accept) {
  auto waiter = std::unique_ptr<Waiter>(new Waiter);
  waiter->connection_ = this;
  // The handler keeps a bare pointer to the waiter. It stays valid because the waiter's destructor
  // calls `off`, which waits for a running handler. The connection must outlive the waiter.
  Waiter* w = waiter.get();
  waiter->handler_ =
      on(std::move(method), [w, session_id = std::move(session_id), accept = std::move(accept)](
                                const bj::object& params, const std::string& session) {
        if (session != session_id) return;
        if (accept && !accept(params)) return;
        {
          std::lock_guard lock(w->mutex_);
          // The first accepted event is kept; later ones are ignored.
          if (w->event_) return;
          w->event_ = params;
        }
        w->ready_.notify_all();
      });
  return waiter;
}

Connection::Waiter::~Waiter() {
  if (connection_) connection_->off(handler_);
}

std::optional<bj::object> Connection::Waiter::wait(std::chrono::milliseconds limit, std::stop_token stop) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (!event_) {
    if (stop.stop_requested() || Clock::now() >= deadline || connection_->is_closed()) return std::nullopt;
    // Sleeps at most 100 ms at a time: the end of the pipe notifies `answered_`, not `ready_`, so
    // closing is noticed only by asking again.
    ready_.wait_until(lock, stop, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)),
                      [&] { return event_.has_value(); });
  }
  // Returns a copy and leaves the event in place, so a second wait gives the same event at once.
  return event_;
}

}  // namespace platform::cdp
