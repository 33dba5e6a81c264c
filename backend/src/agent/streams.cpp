/*
 * Carries the events of a running turn from the code that pushes them to the SSE connections that
 * read them. A push turns an event into a numbered frame in the stream's bounded log and wakes the
 * readers, each of which copies frame pointers from its own cursor onwards. The registry maps a
 * conversation to its current stream and turns a client's last event id into a starting cursor.
 * `serve_sse` is the reading loop of one connection; it ends when a closed stream is drained or a
 * write fails.
 */
#include "agent/streams.hpp"

#include <charconv>
#include <exception>

#include "agent/types.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::agent::streams {

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::streams";

// "<stream id>-<seq>" of this stream: the seq; none for anything else.
std::optional<std::uint64_t> seq_of_event_id(std::string_view event_id, std::string_view stream_id) {
  // For stream id "ab", "ab-17" gives 17, while "ab-", "ab-17x" and "cd-17" give none. The size
  // check comes first because it keeps the index of the hyphen in range.
  if (event_id.size() <= stream_id.size() + 1 || !event_id.starts_with(stream_id) ||
      event_id[stream_id.size()] != '-')
    return std::nullopt;
  std::string_view digits = event_id.substr(stream_id.size() + 1);
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // Requiring the parse to stop at the very end rejects trailing text, and the error code rejects
  // a number too large for 64 bits.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return seq;
}

}  // namespace

std::string frame_data(const types::AgentEvent& event) {
  try {
    return event.to_json();
  } catch (const std::exception& e) {
    return std::string(R"({"type":"error","message":"Serialization error: )") + e.what() + "\"}";
  }
}

ConversationStream::ConversationStream(std::string id, std::size_t max_log_bytes)
    : id_(std::move(id)), max_log_bytes_(max_log_bytes) {}

void ConversationStream::push(const types::AgentEvent& event) {
  // The frame is serialised before the lock is taken, so readers are not held up by a large event.
  auto frame = std::make_shared<Frame>();
  frame->data = frame_data(event);
  frame->live_only = event.get_if<types::AgentEvent::SubagentModelUsage>() != nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Numbering and appending happen under one lock, so the log holds consecutive numbers;
    // `Subscription::next` relies on that to turn a number into an index.
    frame->seq = next_seq_++;
    log_bytes_ += frame->data.size();
    log_.push_back(std::move(frame));
    // With a bound of 100 and frames of 60 and then 50 bytes, the total of 110 drops the first and
    // leaves 50. A single frame of 200 bytes stays, because the log is never emptied here.
    while (log_bytes_ > max_log_bytes_ && log_.size() > 1) {
      log_bytes_ -= log_.front()->data.size();
      log_.pop_front();
    }
  }
  changed_.notify_all();
}

void ConversationStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ConversationStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t ConversationStream::next_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_;
}

// The live mark is read through the member `stream_`, as the parameter has already been moved
// from; `stream_` must therefore stay declared before `live_from_`.
Subscription::Subscription(std::shared_ptr<ConversationStream> stream, std::uint64_t cursor)
    : stream_(std::move(stream)), cursor_(cursor), live_from_(stream_->next_seq()) {}

Subscription::Batch Subscription::next(std::chrono::milliseconds timeout, std::stop_token stop) {
  Batch batch;
  ConversationStream& s = *stream_;
  std::unique_lock lock(s.mutex_);
  // A timeout or a stop request is no error: the code below then finds nothing new and returns an
  // empty batch.
  s.changed_.wait_for(lock, stop, timeout, [&] { return s.closed_ || s.next_seq_ > cursor_; });
  // If the oldest frame is 12 and the cursor 5, frames 5 to 11 are gone: `lost` is 7 and reading
  // resumes at 12.
  if (!s.log_.empty() && s.log_.front()->seq > cursor_) {
    batch.lost = s.log_.front()->seq - cursor_;
    cursor_ = s.log_.front()->seq;
  }
  if (!s.log_.empty() && cursor_ < s.next_seq_) {
    // Numbers in the log have no gaps, so with the oldest frame 12 and the cursor 15 reading
    // starts at index 3.
    std::size_t first = static_cast<std::size_t>(cursor_ - s.log_.front()->seq);
    for (std::size_t i = first; i < s.log_.size(); ++i) {
      const auto& frame = s.log_[i];
      if (frame->seq < live_from_ && frame->live_only) continue;
      batch.frames.push_back(frame);
    }
    // The cursor also passes the live-only frames skipped above, so a batch can be empty although
    // the cursor moved.
    cursor_ = s.next_seq_;
  }
  batch.ended = s.closed_ && cursor_ >= s.next_seq_;
  return batch;
}

ConversationStreamRegistry::ConversationStreamRegistry(std::size_t max_log_bytes)
    : max_log_bytes_(max_log_bytes) {}

std::shared_ptr<ConversationStream> ConversationStreamRegistry::start(const platform::Uuid& conversation_id) {
  auto stream = std::make_shared<ConversationStream>(platform::Uuid::v4().str(), max_log_bytes_);
  std::lock_guard lock(mutex_);
  // A replaced stream is not closed here; its readers go on until its own holder calls `finish` or
  // `close`.
  streams_.insert_or_assign(conversation_id, stream);
  return stream;
}

std::shared_ptr<ConversationStream> ConversationStreamRegistry::get(
    const platform::Uuid& conversation_id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(conversation_id);
  return it == streams_.end() ? nullptr : it->second;
}

std::optional<Subscription> ConversationStreamRegistry::attach(
    const platform::Uuid& conversation_id, std::optional<std::string_view> last_event_id) const {
  auto stream = get(conversation_id);
  if (!stream) return std::nullopt;
  std::uint64_t cursor = 0;
  if (last_event_id) {
    auto seq = seq_of_event_id(*last_event_id, stream->id());
    // With next number 10, the id of frame 9 gives cursor 10, so nothing is repeated. An id from
    // another stream or beyond the log leaves the cursor at 0, and frames already dropped are then
    // reported as lost.
    if (seq && *seq < stream->next_seq()) cursor = *seq + 1;
  }
  return Subscription(std::move(stream), cursor);
}

bool ConversationStreamRegistry::push_event(const platform::Uuid& conversation_id,
                                            const types::AgentEvent& event) const {
  auto stream = get(conversation_id);
  if (!stream) return false;
  stream->push(event);
  return true;
}

void ConversationStreamRegistry::finish(const platform::Uuid& conversation_id,
                                        const std::shared_ptr<ConversationStream>& stream) {
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(conversation_id);
    // Comparing the pointers keeps a late `finish` of an old turn from removing the stream of a
    // newer one.
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  if (stream) stream->close();
}

void serve_sse(platform::http::SseStream& sse, Subscription subscription,
               std::chrono::milliseconds keep_alive) {
  const std::string& stream_id = subscription.stream().id();
  auto last_write = std::chrono::steady_clock::now();
  while (sse.open()) {
    // Only the rest of the keep-alive interval is waited: with 15 s and a last write 4 s ago, 11
    // s. A negative rest is raised to zero below.
    auto wait = keep_alive - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - last_write);
    auto batch = subscription.next(std::max(wait, std::chrono::milliseconds(0)), sse.stop_token());
    if (batch.lost > 0)
      platform::log::warn(
          kTarget,
          "[agent-stream] subscriber lagged by {} events; skipping (client can reattach via GET "
          "/stream for full replay)",
          batch.lost);
    for (const auto& frame : batch.frames) {
      // The id sent with each frame is the one `attach` accepts, which lets a reconnecting client
      // resume after it.
      if (!sse.send({}, frame->data, stream_id + "-" + std::to_string(frame->seq))) return;
    }
    if (batch.ended) return;
    auto now = std::chrono::steady_clock::now();
    if (!batch.frames.empty()) {
      last_write = now;
    } else if (now - last_write >= keep_alive) {
      if (!sse.comment("keep-alive")) return;
      last_write = now;
    }
  }
}

}  // namespace zarvo_backend::agent::streams
