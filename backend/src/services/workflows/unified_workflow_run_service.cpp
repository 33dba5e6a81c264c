/*
 * Fails the runs a stopped process left open, reads a folder batch back for its owner, picks the
 * model a run falls back on, and carries a run's events to its listeners. The readers turn driver
 * errors into AppError, while the startup sweep logs them and returns. Emitter copies share one
 * Sink: an event goes first into the run's live stream, if there is one, and then over a bounded
 * channel to the request that started the run.
 */
#include "services/workflows/unified_workflow_run_service.hpp"

#include "error.hpp"
#include "platform/log.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/llm/local_provider_service.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {
constexpr std::string_view kRunsTarget = "zarvo_backend::workflow_runs";
}

// The update matches on status alone and cannot tell whose run a row is, so it has to run before
// this process starts runs of its own; a run already under way would be marked failed.
void sweep_orphan_runs(platform::pg::Pool& pool) {
  namespace log = platform::log;
  // One statement changes the three tables together or not at all. PostgreSQL carries out the
  // batches update even though the final SELECT never reads it. COALESCE keeps a message or an end
  // time that a run had already stored.
  try {
    // Runs of library chains are swept in the same statement: they run inside a request and
    // cannot outlive the process either. So are folder batches, whose coordinator died with the
    // process: they end 'cancelled' with what they had counted (not counted as runs below).
    const auto n = pool.exec(
                           "WITH unified AS (UPDATE unified_workflow_runs\n"
                           "SET status = 'failed',\n"
                           "error_message = COALESCE(error_message,\n"
                           "'Backend restarted before run completed'),\n"
                           "completed_at = COALESCE(completed_at, now())\n"
                           "WHERE status IN ('pending', 'running') RETURNING 1),\n"
                           "chains AS (UPDATE workflow_runs\n"
                           "SET status = 'failed',\n"
                           "error_message = COALESCE(error_message,\n"
                           "'Backend restarted before run completed'),\n"
                           "completed_at = COALESCE(completed_at, now())\n"
                           "WHERE status IN ('pending', 'running') RETURNING 1),\n"
                           "batches AS (UPDATE workflow_run_batches\n"
                           "SET status = 'cancelled',\n"
                           "finished_at = COALESCE(finished_at, now())\n"
                           "WHERE status IN ('running', 'cancelling') RETURNING 1)\n"
                           "SELECT (SELECT count(*) FROM unified) + (SELECT count(*) FROM chains)")
                       .one()
                       .get<std::int64_t>(0);
    // The count adds both kinds of run: 2 workflow runs and 1 chain run are logged as 3.
    if (n > 0)
      log::emit(log::Level::Warn, kRunsTarget, "marked orphan workflow runs as failed at startup",
                {log::display("orphaned_runs", std::to_string(n))});
    else
      log::emit(log::Level::Info, kRunsTarget, "no orphan workflow runs to sweep");
  } catch (const platform::pg::Error& e) {
    log::emit(log::Level::Error, kRunsTarget, "orphan-run sweep failed; phantom 'running' rows may persist",
              {log::display("error", e.what())});
  }
}

models::workflow::WorkflowRunBatchDetail get_workflow_batch(platform::pg::Pool& pool,
                                                            const platform::Uuid& batch_id,
                                                            const platform::Uuid& user_id) {
  namespace pg = platform::pg;
  try {
    auto row = pool.exec("SELECT * FROM workflow_run_batches WHERE batch_id = $1 AND user_id = $2",
                         {pg::uuid(batch_id), pg::uuid(user_id)})
                   .maybe_one();
    // A batch of another user gets the same answer as a missing one, so the reply does not reveal
    // that the id exists.
    if (!row) throw error::AppError::not_found("not found");
    models::workflow::WorkflowRunBatchDetail batch;
    // Assigning through the base reference fills the members the detail inherits from the batch
    // record and leaves the list of files to the loop below.
    static_cast<models::workflow::WorkflowRunBatch&>(batch) =
        models::workflow::WorkflowRunBatch::from_row(*row);
    // This is a second statement outside any shared transaction, so a run's status can be newer
    // than the batch row read above. The run_id keeps runs with equal start times in a stable
    // order.
    auto runs = pool.exec(
        "SELECT run_id, session_ids, input_file_path, status::text AS status, error_message "
        "FROM unified_workflow_runs WHERE batch_id = $1 AND user_id = $2 "
        "ORDER BY started_at ASC NULLS LAST, run_id ASC",
        {pg::uuid(batch_id), pg::uuid(user_id)});
    for (const auto& run : runs) {
      // Only the first session of a run is shown: a run with sessions A and B yields A, while a
      // NULL or an empty array yields none.
      auto sessions = run.get<std::optional<std::vector<platform::Uuid>>>("session_ids");
      batch.files.push_back({run.get<platform::Uuid>("run_id"),
                             sessions && !sessions->empty() ? std::optional(sessions->front()) : std::nullopt,
                             run.get<std::optional<std::string>>("input_file_path"),
                             run.get<std::string>("status"),
                             run.get<std::optional<std::string>>("error_message")});
    }
    return batch;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

std::optional<std::string> resolve_active_cloud_model(platform::pg::Pool& pool,
                                                      const platform::Uuid& user_id) {
  try {
    auto entry = llm_resolution::active_cloud_model_entry(pool, user_id);
    if (!entry) return std::nullopt;
    return std::move(entry->second);
  } catch (const platform::pg::Error& e) {
    throw error::AppError::database(e);
  }
}

std::optional<std::string> resolve_run_fallback_model(platform::pg::Pool& pool,
                                                      const platform::Uuid& user_id) {
  // The optional lets the selection outlive the try block. It is filled whenever control gets past
  // that block, because both ways of failing leave the function, so the dereferences below need no
  // check.
  std::optional<local_provider_service::Selection> selection;
  try {
    selection = local_provider_service::get_selection(pool, user_id);
  } catch (const platform::pg::Error& e) {
    throw error::AppError::database(e);
  }
  // Called outside the try blocks because this function already translates its own database
  // errors.
  if (!selection->use_local) return resolve_active_cloud_model(pool, user_id);
  // Local mode without a provider fails the provider's resolution with its own message.
  if (!selection->active_local_provider_id) return std::nullopt;
  try {
    return local_provider_service::get(pool, user_id, *selection->active_local_provider_id).model;
  } catch (const error::AppError& e) {
    // A selection can point at a provider that no longer exists; that counts as having no model,
    // while every other kind of AppError goes on to the caller.
    if (e.kind() == error::AppError::Kind::NotFound) return std::nullopt;
    throw;
  } catch (const platform::pg::Error& e) {
    throw error::AppError::database(e);
  }
}

SseFrame sse_error(std::string message) {
  return models::orchestration::sse_frame(models::orchestration::OrchestrationErrorEvent{std::move(message)});
}

// The state all copies of an emitter share. The stream may be null, for a run without a live
// stream; the sender is held only here, so its lifetime is that of the last copy.
struct WorkflowEventEmitter::Sink {
  platform::Sender<SseFrame> sender;
  std::shared_ptr<workflow_run_streams::WorkflowRunStream> stream;
  std::stop_token stop;
};

WorkflowEventEmitter::WorkflowEventEmitter(platform::Sender<SseFrame> sender,
                                           std::shared_ptr<workflow_run_streams::WorkflowRunStream> stream,
                                           std::stop_token stop)
    : sink_(std::make_shared<Sink>(Sink{std::move(sender), std::move(stream), std::move(stop)})) {}

std::pair<WorkflowEventEmitter, platform::Receiver<SseFrame>> WorkflowEventEmitter::open(
    std::shared_ptr<workflow_run_streams::WorkflowRunStream> stream, std::stop_token stop) {
  auto [tx, rx] = platform::channel<SseFrame>(kRunEventCapacity);
  return {WorkflowEventEmitter(std::move(tx), std::move(stream), std::move(stop)), std::move(rx)};
}

void WorkflowEventEmitter::emit_data(std::string_view event, std::string data) const {
  try {
    // The stream gets copies of the name and the data, and it comes first because the send below
    // moves the data away. It also means that a full channel, which makes the send wait, does not
    // hold the event back from the stream.
    if (sink_->stream) sink_->stream->push({std::string(event), data});
    // A client that went away does not stop the run; its stream keeps every event.
    sink_->sender.send(SseFrame{event, std::move(data)}, sink_->stop);
  } catch (const std::exception&) {
    // Out of memory while copying an event: the run goes on without it.
  }
}

// The reference points into the shared Sink, so it stays valid only while some copy of the emitter
// lives.
const std::shared_ptr<workflow_run_streams::WorkflowRunStream>& WorkflowEventEmitter::stream() const {
  return sink_->stream;
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
