#pragma once
// The live event streams of running workflow runs (agent runs over rows, tag-triggered runs).
// A stream is one log of the run's events, each serialised once by the emitter; the log keeps
// every event until the run finishes, so a client that opens the run late replays all of it.
// A subscriber is a cursor into that log read by its own thread (an SSE connection's); a push
// wakes the subscribers and never waits for them. A subscriber's live tail holds the 256
// newest events: one that fell further behind is told how many it lost and goes on with the
// oldest of those 256 (the log itself loses nothing, so attaching afresh replays everything).
//
//   RunRegistration reg(registry, run_id);        // a run begins: a fresh, empty stream
//   reg.stream()->push({"row_done", data});       // through the run's WorkflowEventEmitter
//   auto attached = registry->attach(run_id);     // a client: the history, then live events
//   while (true) { auto batch = attached->subscription.next(15s, stop); … if (batch.ended) break; }
//   // the registration's end calls finish; the stream closes when its last holder lets go

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/uuid.hpp"

namespace zarvo_backend::services::workflow_run_streams {

// How many unread events a subscriber's live tail holds before the oldest are lost.
inline constexpr std::size_t kLiveTail = 256;

// One event of a run: its name and its JSON text.
struct WorkflowRunEvent {
  std::string event;
  std::string data;

  bool operator==(const WorkflowRunEvent&) const = default;
};

using EventPtr = std::shared_ptr<const WorkflowRunEvent>;

namespace detail {
struct RunLog;
}

// One reader's cursor into a run's log, placed after the history it was attached with.
class RunSubscription {
 public:
  explicit RunSubscription(std::shared_ptr<detail::RunLog> log, std::uint64_t cursor);

  struct Batch {
    std::vector<EventPtr> events;
    std::uint64_t lost = 0;  // events that fell out of this reader's live tail unread
    bool ended = false;      // the stream is closed and everything was read
  };
  // Waits up to `timeout` (or until `stop` fires) for events after the cursor and takes them
  // all, at most the live tail's newest.
  Batch next(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  std::shared_ptr<detail::RunLog> log_;
  std::uint64_t cursor_;
};

// What an attach gives: every event pushed before it, and a reader of every event after it.
struct AttachedRun {
  std::vector<EventPtr> history;
  RunSubscription subscription;
};

// The live stream of one run. Shared by the registry entry and the run's emitters; when the
// last of them lets go, the stream closes and its subscribers end after reading what is left.
class WorkflowRunStream {
 public:
  WorkflowRunStream();
  ~WorkflowRunStream();
  WorkflowRunStream(const WorkflowRunStream&) = delete;
  WorkflowRunStream& operator=(const WorkflowRunStream&) = delete;

  // Appends the event to the history and wakes the subscribers, under the stream's lock.
  void push(WorkflowRunEvent event);
  // A copy of the history and a subscription after it, taken under one hold of the lock that
  // every push takes: each event reaches the subscriber exactly once.
  AttachedRun attach() const;
  // The number of events pushed so far.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::RunLog> log_;
};

// The live streams by run id, one per process (AppState). The map is split into shards, each
// with its own lock; no shard lock is held while a stream's lock is taken.
class WorkflowRunRegistry {
 public:
  WorkflowRunRegistry() = default;
  WorkflowRunRegistry(const WorkflowRunRegistry&) = delete;
  WorkflowRunRegistry& operator=(const WorkflowRunRegistry&) = delete;

  // A fresh, empty stream for the run, replacing an earlier one in the registry (whose
  // holders keep using it).
  std::shared_ptr<WorkflowRunStream> start(const platform::Uuid& run_id);
  // The run's history and a live subscription; none when the run has no stream.
  std::optional<AttachedRun> attach(const platform::Uuid& run_id) const;
  // Removes the run's entry; an unknown id changes nothing.
  void finish(const platform::Uuid& run_id);
  // Removes the run's entry only when it is still `stream` (a newer start's stays).
  void finish(const platform::Uuid& run_id, const std::shared_ptr<WorkflowRunStream>& stream);
  bool contains(const platform::Uuid& run_id) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;  // guards streams
    std::unordered_map<platform::Uuid, std::shared_ptr<WorkflowRunStream>> streams;
  };
  Shard& shard_of(const platform::Uuid& run_id) const;
  mutable std::array<Shard, kShards> shards_;
};

// A run's registration, held by its runner: starts the run's stream and finishes it on every
// way out of the runner (a return, an exception, a task dropped half-way), so no stream stays
// registered with its whole history after its run.
class RunRegistration {
 public:
  RunRegistration(std::shared_ptr<WorkflowRunRegistry> registry, const platform::Uuid& run_id);
  ~RunRegistration();
  RunRegistration(RunRegistration&& other) noexcept = default;
  RunRegistration& operator=(RunRegistration&&) = delete;
  RunRegistration(const RunRegistration&) = delete;

  const std::shared_ptr<WorkflowRunStream>& stream() const { return stream_; }

 private:
  std::shared_ptr<WorkflowRunRegistry> registry_;
  platform::Uuid run_id_;
  std::shared_ptr<WorkflowRunStream> stream_;
};

}  // namespace zarvo_backend::services::workflow_run_streams
