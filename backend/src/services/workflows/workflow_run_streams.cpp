/*
 * Fans a run's events out to readers through one append-only log per run. Pushing appends under
 * the log's lock and wakes the waiting readers, each of which copies what lies past its own
 * cursor. Streams and subscriptions share ownership of the log, so a reader can drain it after the
 * stream is gone. The registry only maps run ids to streams, and dropping an entry closes a stream
 * only if nobody else holds it.
 */
#include "services/workflows/workflow_run_streams.hpp"

#include <condition_variable>
#include <mutex>

namespace zarvo_backend::services::workflow_run_streams {

namespace detail {

struct RunLog {
  mutable std::mutex mutex;  // guards events and closed
  // The _any variant is the one whose waits accept a stop token.
  std::condition_variable_any changed;
  std::vector<EventPtr> events;  // the whole history, in push order; never trimmed
  bool closed = false;
};

}  // namespace detail

RunSubscription::RunSubscription(std::shared_ptr<detail::RunLog> log, std::uint64_t cursor)
    : log_(std::move(log)), cursor_(cursor) {}

// A timeout or a stop with nothing new gives an empty batch with ended false, so an empty batch
// alone does not mean the run is over.
RunSubscription::Batch RunSubscription::next(std::chrono::milliseconds timeout, std::stop_token stop) {
  Batch batch;
  detail::RunLog& log = *log_;
  std::unique_lock lock(log.mutex);
  log.changed.wait_for(lock, stop, timeout, [&] { return log.closed || log.events.size() > cursor_; });
  const std::uint64_t end = log.events.size();
  // With the cursor at 10 and 300 events in the log, 290 are unread: lost becomes 300 - 256 - 10 =
  // 34, the cursor moves to 44, and events 44 to 299 are delivered.
  if (end - cursor_ > kLiveTail) {
    batch.lost = end - kLiveTail - cursor_;
    cursor_ = end - kLiveTail;
  }
  batch.events.assign(log.events.begin() + static_cast<std::ptrdiff_t>(cursor_), log.events.end());
  cursor_ = end;
  batch.ended = log.closed;
  return batch;
}

WorkflowRunStream::WorkflowRunStream() : log_(std::make_shared<detail::RunLog>()) {}

WorkflowRunStream::~WorkflowRunStream() {
  {
    std::lock_guard lock(log_->mutex);
    // Set under the lock so a reader cannot test the flag, miss the notification and then sleep
    // on.
    log_->closed = true;
  }
  log_->changed.notify_all();
}

void WorkflowRunStream::push(WorkflowRunEvent event) {
  // Allocated before locking; every reader then shares this one immutable event.
  auto stored = std::make_shared<const WorkflowRunEvent>(std::move(event));
  {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back(std::move(stored));
  }
  log_->changed.notify_all();
}

AttachedRun WorkflowRunStream::attach() const {
  std::lock_guard lock(log_->mutex);
  return AttachedRun{log_->events, RunSubscription(log_, log_->events.size())};
}

std::size_t WorkflowRunStream::size() const {
  std::lock_guard lock(log_->mutex);
  return log_->events.size();
}

WorkflowRunRegistry::Shard& WorkflowRunRegistry::shard_of(const platform::Uuid& run_id) const {
  return shards_[std::hash<platform::Uuid>{}(run_id) % kShards];
}

std::shared_ptr<WorkflowRunStream> WorkflowRunRegistry::start(const platform::Uuid& run_id) {
  auto stream = std::make_shared<WorkflowRunStream>();
  std::shared_ptr<WorkflowRunStream> replaced;  // released after the shard's lock
  Shard& shard = shard_of(run_id);
  {
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.streams.try_emplace(run_id, stream);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = stream;
    }
  }
  return stream;
}

std::optional<AttachedRun> WorkflowRunRegistry::attach(const platform::Uuid& run_id) const {
  std::shared_ptr<WorkflowRunStream> stream;
  {
    Shard& shard = shard_of(run_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.streams.find(run_id);
    if (it == shard.streams.end()) return std::nullopt;
    // Holding the stream keeps it alive once the shard's lock is dropped, so copying a long
    // history does not block the shard.
    stream = it->second;
  }
  return stream->attach();
}

void WorkflowRunRegistry::finish(const platform::Uuid& run_id) {
  std::shared_ptr<WorkflowRunStream> removed;  // released after the shard's lock
  Shard& shard = shard_of(run_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.streams.find(run_id);
  if (it == shard.streams.end()) return;
  removed = std::move(it->second);
  shard.streams.erase(it);
  lock.unlock();
}

void WorkflowRunRegistry::finish(const platform::Uuid& run_id,
                                 const std::shared_ptr<WorkflowRunStream>& stream) {
  std::shared_ptr<WorkflowRunStream> removed;
  Shard& shard = shard_of(run_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.streams.find(run_id);
  // Compares identity, so a registration that ends late cannot remove the stream of a newer start
  // under the same id.
  if (it == shard.streams.end() || it->second != stream) return;
  removed = std::move(it->second);
  shard.streams.erase(it);
  lock.unlock();
}

bool WorkflowRunRegistry::contains(const platform::Uuid& run_id) const {
  Shard& shard = shard_of(run_id);
  std::shared_lock lock(shard.mutex);
  return shard.streams.contains(run_id);
}

// Relies on the members' declaration order: stream_ is made last, from the registry_ already moved
// into place, which must not be null.
RunRegistration::RunRegistration(std::shared_ptr<WorkflowRunRegistry> registry, const platform::Uuid& run_id)
    : registry_(std::move(registry)), run_id_(run_id), stream_(registry_->start(run_id)) {}

RunRegistration::~RunRegistration() {
  // Null after a move, so only the final holder finishes the run.
  if (registry_) registry_->finish(run_id_, stream_);
}

}  // namespace zarvo_backend::services::workflow_run_streams
