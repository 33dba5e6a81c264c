#pragma once
// Workflow runs: the sweep of runs a stopped process left behind, folder batches, the events a
// run sends and the active cloud model of a user's agent runs.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/channel.hpp"
#include "platform/pg.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

using models::orchestration::SseFrame;

// Marks runs (of workflows and of library chains) an earlier process left 'pending' or
// 'running' as failed, and closes the folder batches it left 'running' or 'cancelling' as
// 'cancelled'. Logs every outcome itself and never fails.
void sweep_orphan_runs(platform::pg::Pool& pool);

// The caller's folder batch with its per-file runs (oldest start first, unstarted last).
// Throws AppError: NotFound "not found" for a missing or foreign batch, Database.
models::workflow::WorkflowRunBatchDetail get_workflow_batch(platform::pg::Pool& pool,
                                                            const platform::Uuid& batch_id,
                                                            const platform::Uuid& user_id);

// The model id of the registry entry the user pinned as active cloud model, as stored; none
// without a user row, without a pin or when the pin names an entry the user does not own.
// Throws AppError (Database).
std::optional<std::string> resolve_active_cloud_model(platform::pg::Pool& pool,
                                                      const platform::Uuid& user_id);

// The model a run uses when neither its request nor its workflow names one: in local mode the
// active local provider's own model (the provider the run talks to, as a chat turn does), else
// the pinned cloud model. None when there is neither. Throws AppError (Database).
std::optional<std::string> resolve_run_fallback_model(platform::pg::Pool& pool,
                                                      const platform::Uuid& user_id);

// ------------------------------------------------------------------------------------------------
// Run events. Event names are constants (the frame keeps a view of them).

// How many events a run's channel to the request that started it holds.
inline constexpr std::size_t kRunEventCapacity = 64;

// The compact JSON of an event's data (records in declaration order, JSON objects with sorted
// keys); empty when the value cannot be serialised.
template <class T>
std::string event_data(const T& value) noexcept {
  try {
    return platform::json::to_string(value);
  } catch (const std::exception&) {
    return {};
  }
}

// An event with the compact JSON of `value` as data; empty data when it cannot be serialised.
template <class T>
SseFrame sse_event(std::string_view event, const T& value) {
  return SseFrame{event, event_data(value)};
}

// The "error" event whose data is {"message": message}.
SseFrame sse_error(std::string message);

// The event sink of an agent run over rows or a tag-triggered run: each event goes into the
// run's live stream (when it has one) and then to the request that started the run. Copies
// share one channel, which closes when the last copy goes.
class WorkflowEventEmitter {
 public:
  WorkflowEventEmitter(platform::Sender<SseFrame> sender,
                       std::shared_ptr<workflow_run_streams::WorkflowRunStream> stream,
                       std::stop_token stop = {});

  // An emitter over a fresh channel of kRunEventCapacity events, and the channel's receiving end.
  static std::pair<WorkflowEventEmitter, platform::Receiver<SseFrame>> open(
      std::shared_ptr<workflow_run_streams::WorkflowRunStream> stream, std::stop_token stop = {});

  // Serialises `value` once (empty text when it cannot be), pushes the event to the stream,
  // then sends it on the channel, waiting while the channel is full. A receiver that is gone
  // (the client left) or a stop that fired drops the event; the run goes on. Never throws.
  template <class T>
  void emit(std::string_view event, const T& value) const {
    emit_data(event, event_data(value));
  }
  void emit_data(std::string_view event, std::string data) const;

  const std::shared_ptr<workflow_run_streams::WorkflowRunStream>& stream() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zarvo_backend::services::unified_workflow_run_service

namespace zarvo_backend::services::workflow_run_service {
// The stored chain runner builds its events the same way.
using unified_workflow_run_service::sse_error;
using unified_workflow_run_service::sse_event;
}  // namespace zarvo_backend::services::workflow_run_service
