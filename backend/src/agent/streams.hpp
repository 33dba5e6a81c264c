#pragma once
// The live event streams of running conversation turns. Each stream is one log of frames:
// every event is serialised once when it is pushed, numbered, and appended under the
// stream's mutex; a push wakes the subscribers and never waits for them. A subscriber is a
// cursor into the log read by its own thread (an SSE connection's), so a slow or vanished
// client holds only that thread. The log is bounded by bytes: the oldest frames go first,
// and a subscriber whose cursor fell behind them is told how many it lost and goes on.
//
//   auto stream = registry.start(id);          // a turn begins: a fresh, empty stream
//   stream->push(event);                       // from the turn's forwarder
//   auto sub = registry.attach(id);            // a client: replay, then live frames
//   while (true) { auto batch = sub->next(15s, stop); … if (batch.ended) break; }
//   registry.finish(id, stream);               // the turn ended: subscribers drain and end

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::http {
class SseStream;
}

namespace zarvo_backend::agent::types {
struct AgentEvent;
}

namespace zarvo_backend::agent::streams {

// The default bound of one stream's log.
inline constexpr std::size_t kDefaultLogBytes = 32u * 1024 * 1024;
// A client that saw no event for this long gets a ": keep-alive" comment.
inline constexpr std::chrono::seconds kKeepAlive{15};

// One pushed event: its number in the stream and its compact JSON.
struct Frame {
  std::uint64_t seq = 0;
  std::string data;
  bool live_only = false;  // left out of replays ("subagent_model_usage")
};

// The compact JSON of an event; an event that cannot be serialised becomes an error event
// naming the serialiser's failure.
std::string frame_data(const types::AgentEvent& event);

class ConversationStream {
 public:
  ConversationStream(std::string id, std::size_t max_log_bytes);
  ConversationStream(const ConversationStream&) = delete;
  ConversationStream& operator=(const ConversationStream&) = delete;

  // A random token naming this stream; event ids are "<id>-<seq>".
  const std::string& id() const { return id_; }
  // Serialises, numbers and appends the event, dropping the oldest frames beyond the bound
  // (the newest frame always stays), and wakes the subscribers.
  void push(const types::AgentEvent& event);
  // No further frames: subscribers read what is left and then end. Idempotent.
  void close();
  bool closed() const;
  // The number the next pushed frame gets.
  std::uint64_t next_seq() const;

 private:
  friend class Subscription;
  const std::string id_;
  const std::size_t max_log_bytes_;
  mutable std::mutex mutex_;  // guards log_, log_bytes_, next_seq_ and closed_
  std::condition_variable_any changed_;
  std::deque<std::shared_ptr<const Frame>> log_;
  std::size_t log_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  bool closed_ = false;
};

// One reader's cursor into a stream. Frames numbered below the live mark existed when it
// attached: they are its replay, which leaves out live-only frames.
class Subscription {
 public:
  Subscription(std::shared_ptr<ConversationStream> stream, std::uint64_t cursor);

  struct Batch {
    std::vector<std::shared_ptr<const Frame>> frames;
    std::uint64_t lost = 0;  // frames dropped from the log before this reader got them
    bool ended = false;      // the stream is closed and everything was read
  };
  // Waits up to `timeout` (or until `stop` fires) for frames after the cursor and takes
  // them all.
  Batch next(std::chrono::milliseconds timeout, std::stop_token stop = {});
  const ConversationStream& stream() const { return *stream_; }

 private:
  std::shared_ptr<ConversationStream> stream_;
  std::uint64_t cursor_;
  std::uint64_t live_from_;
};

// The live streams by conversation id, shared through AppState.
class ConversationStreamRegistry {
 public:
  explicit ConversationStreamRegistry(std::size_t max_log_bytes = kDefaultLogBytes);

  // A fresh, empty stream for the conversation, replacing an earlier one in the registry
  // (whose holders may still push to it and end it).
  std::shared_ptr<ConversationStream> start(const platform::Uuid& conversation_id);
  // The conversation's current stream, none when no turn runs.
  std::shared_ptr<ConversationStream> get(const platform::Uuid& conversation_id) const;
  // A reader of the current stream: from the frame after `last_event_id` when that names a
  // frame of this stream still counted by it, else from the start of the log. None when
  // the conversation has no stream.
  std::optional<Subscription> attach(const platform::Uuid& conversation_id,
                                     std::optional<std::string_view> last_event_id = std::nullopt) const;
  // Pushes into the conversation's current stream; false when it has none.
  bool push_event(const platform::Uuid& conversation_id, const types::AgentEvent& event) const;
  // The end of a turn: closes `stream` and removes the conversation's entry only when it
  // is still that stream (a newer turn's stream stays).
  void finish(const platform::Uuid& conversation_id, const std::shared_ptr<ConversationStream>& stream);

 private:
  const std::size_t max_log_bytes_;
  mutable std::mutex mutex_;  // guards streams_; never held while a stream's lock is taken
  std::unordered_map<platform::Uuid, std::shared_ptr<ConversationStream>> streams_;
};

// Writes a subscription to an SSE response until the stream ends or the client goes:
// "data: <json>" with "id: <stream id>-<seq>" per frame, ": keep-alive" after
// `keep_alive` without a frame, and a WARN line when frames were lost.
void serve_sse(platform::http::SseStream& sse, Subscription subscription,
               std::chrono::milliseconds keep_alive = kKeepAlive);

}  // namespace zarvo_backend::agent::streams
