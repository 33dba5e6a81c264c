/*
 * Applies one agent workflow to the files of a folder, in two stages. run_file_batch works while
 * its caller waits: it walks and narrows the files, writes the batch row, takes the process slot
 * and loads the steps, then moves all of it into a Coordinator and returns the receiving end of
 * the event channel. On a detached task, coordinate sends the files through run_one_file_in_batch,
 * one after another or in a TaskGroup, and keeps the counters on the batch row. A cancel arrives
 * either through the batch's stop source or through the row reading 'cancelling', and both only
 * keep further files from starting. A running file has a stop source of its own, registered under
 * its run id and session id.
 */
#include "automation/workflows/file_batch_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <system_error>

#include "abort_handles.hpp"
#include "agent/context/prompt.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "automation/workflows/workflow_fan_out.hpp"
#include "automation/workflows/workflow_run_session.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/schedules/schedule_stamp.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_placeholders.hpp"
#include "services/workflows/workflow_run_outcome_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace bj = boost::json;
namespace log = platform::log;
namespace pg = platform::pg;
namespace wf = models::workflow;
namespace session_store = agent_session_service;
using error::AppError;
using platform::Uuid;

namespace {

// The tag-triggered runs log under the same target, so a filter on it shows both kinds of run.
constexpr std::string_view kBatchTarget = "zarvo_backend::services::unified_workflow_run_service";

// An AppError gives its display() text and other exceptions their what(). The pointer form of
// dynamic_cast yields null on a mismatch instead of throwing, which matters because this runs
// inside catch blocks.
std::string batch_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  return e.what();
}

// Joined to the session's prompt by prepare_file_run. The leading blank lines set it apart from
// the text before it, and the last sentence keeps the agent to its one file, since the coordinator
// opens a separate session for each of the others.
std::string file_addendum(const FileTriggeredInput& input) {
  return fmt::format(
      "\n\n**File-batch run.** This workflow is being applied to a single file inside a folder-scoped "
      "batch.\n"
      "\n"
      "File path: `{}`\n"
      "File name: `{}`\n"
      "Folder: `{}`\n"
      "\n"
      "Apply the workflow above to this single file. Use `read_file` to load its contents when needed. Do "
      "NOT "
      "iterate over other files \u2014 the batch dispatcher already runs this workflow once per file.\n",
      input.file_path, input.file_name, input.folder_path);
}

// Keeps the key in the event with a JSON null when there is no text, so receivers see the same set
// of keys either way. An empty string stays an empty string and does not become null.
bj::value null_or(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// Ends a batch that could not start its files: 'cancelled' with its finish time, its process
// failed while still queued.
void end_unstarted_batch(pg::Pool& pool, const Uuid& batch_id, const Uuid& process_id,
                         const std::string& message) {
  // A database error is logged and not passed on, so the process below is still failed and the
  // caller can go on to report its own, earlier error.
  try {
    pool.exec("UPDATE workflow_run_batches SET status = 'cancelled', finished_at = now() WHERE batch_id = $1",
              {pg::uuid(batch_id)});
  } catch (const std::exception& e) {
    log::emit(log::Level::Error, kBatchTarget, "file batch could not be closed",
              {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
  }
  // A nil id means the batch was started without a process, so there is nothing to fail.
  if (!process_id.is_nil()) process_gate::fail_queued_process(pool, process_id, message);
}

// What the coordinator owns.
struct Coordinator {
  // File tasks read this through a reference to the Coordinator, so it has to stay in place until
  // the last of them has been joined.
  FileBatchShared shared;
  wf::ConcurrencyMode concurrency;
  // Files are addressed by index from running tasks, so the vector must not be resized or
  // reordered once dispatching has begun.
  std::vector<FileTriggeredInput> files;
  // Empty when the batch has no process id or no gate. While it is set, the batch holds its
  // process slot.
  std::optional<process_gate::ProcessPermit> permit;
  // The batch's stop, fired by its cancel; registered under the batch id while the batch runs.
  std::stop_token stop;
  // Goes away with the coordinator, which takes the batch id out of the abort handles on each path
  // that destroys it.
  std::unique_ptr<CancelGuard> cancel_guard;
};

// Dispatches, waits for what was dispatched, writes the closing status, sends "file_batch_done"
// and gives the slot back, in that order. The file tasks hold a reference to `c`, so this must not
// return before they are joined.
void coordinate(Coordinator& c) {
  using Kind = wf::ConcurrencyMode::Kind;
  pg::Pool& pool = *c.shared.setup.pool;
  const Uuid batch_id = c.shared.batch_id;
  // The steady clock keeps the reported duration right when the system time is changed during a
  // long batch.
  const auto started_at = std::chrono::steady_clock::now();
  // Counts files handed out, whether or not they succeed. Compared with the number of files at the
  // end, it decides the closing status.
  std::uint64_t started = 0;
  const auto& mode = c.concurrency;
  // The stop flag is tested first because it costs nothing; the row is queried only while the flag
  // is unset. Reading the row also catches a cancel that was recorded in the database without
  // reaching this stop source.
  auto cancelled = [&] { return c.stop.stop_requested() || is_batch_cancelling(pool, batch_id); };
  if (mode.kind == Kind::Sequential) {
    for (std::uint64_t i = 0; i < c.files.size(); ++i) {
      // Asked before the first file too, so a cancel between the start of the batch and this point
      // starts no file at all.
      if (cancelled()) break;
      auto outcome = run_one_file_in_batch(c.shared, c.files[i], i);
      // In sequential mode the row moves after each file, so a reader of the row sees progress
      // while the batch is still running.
      bump_batch_counter(pool, batch_id, outcome.first == "ok");
      ++started;
    }
  } else {
    platform::TaskGroup<FileOutcome> set;
    // Stays null in the mode without a bound, where a task is spawned for each file at once.
    std::shared_ptr<platform::Semaphore> permits;
    // A maximum of 0 or 1 gives one slot. A semaphore with no slots would leave the first acquire
    // waiting until a cancel.
    if (mode.kind == Kind::ParallelBounded)
      permits = std::make_shared<platform::Semaphore>(mode.max > 1 ? mode.max : 1);
    for (std::uint64_t i = 0; i < c.files.size(); ++i) {
      if (cancelled()) break;
      // `i` is captured by value because the loop changes it, and `c` by reference because the
      // group is drained before this function returns. The group's own stop token is ignored: a
      // file is stopped through the source registered for its run.
      auto body = [&c, i](std::stop_token) { return run_one_file_in_batch(c.shared, c.files[i], i); };
      if (permits) {
        // A cancel ends the wait for a slot, and one that came during it starts no file.
        auto slot = platform::Permit::acquire(permits, c.stop);
        // The slot is taken here, before the spawn, so waiting files cost no task. With a maximum
        // of 3 and 10 files, the fourth acquire waits until one of the first three files gives its
        // slot back.
        if (!slot || cancelled()) break;
        // The slot moves into the task, so it is the end of the file's work that frees it, not the
        // end of this loop step.
        set.spawn(with_permit(std::move(*slot), body));
      } else {
        set.spawn(body);
      }
      ++started;
    }
    // The counters move only now, after the last file was dispatched.
    while (auto joined = set.join_next()) {
      // A joined member is either the file's own outcome or a LostMember, a task that ended
      // without delivering one.
      if (const auto* outcome = std::get_if<FileOutcome>(&*joined)) {
        bump_batch_counter(pool, batch_id, outcome->first == "ok");
      } else {
        log::emit(log::Level::Warn, kBatchTarget, "file batch task failed",
                  {log::display("error", std::get<platform::LostMember>(*joined).error)});
        // A lost task counts as a failed file; otherwise the two counters would add up to less
        // than the number of files started.
        bump_batch_counter(pool, batch_id, false);
      }
    }
  }

  // Judged by dispatch alone. If 4 of 10 files were started, 4 < 10 gives "cancelled"; a cancel
  // that comes after the tenth was handed out leaves 10 < 10 false, and the batch closes as
  // "completed". Failed files do not change the status, they only show in failed_count.
  const std::string status = started < c.files.size() ? "cancelled" : "completed";
  // Overwrites whatever status the row has, 'cancelling' included. A failure is only logged, so
  // the done event below is still sent.
  try {
    pool.exec("UPDATE workflow_run_batches SET status = $2, finished_at = now() WHERE batch_id = $1",
              {pg::uuid(batch_id), pg::text(status)});
  } catch (const std::exception& e) {
    log::emit(log::Level::Error, kBatchTarget, "file batch status not written",
              {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
  }
  // These values stand if the row is gone or cannot be read: the total is known here, the other
  // two fall back to zero.
  std::int64_t total = static_cast<std::int64_t>(c.files.size()), completed = 0, failed = 0;
  try {
    if (auto row =
            pool.exec("SELECT total_count, completed_count, failed_count FROM workflow_run_batches WHERE "
                      "batch_id = $1",
                      {pg::uuid(batch_id)})
                .maybe_one()) {
      // The reads as 32-bit integers match the int4 the total is inserted with; they widen to 64
      // bits for the event.
      total = row->get<std::int32_t>(0);
      completed = row->get<std::int32_t>(1);
      failed = row->get<std::int32_t>(2);
    }
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kBatchTarget, "file batch counts not read back",
              {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  // Sent after the status and the counters were written, so a receiver that reads the row on this
  // event meets the closed batch.
  c.shared.events.emit("file_batch_done", bj::value(bj::object{{"batch_id", batch_id.str()},
                                                               {"total_count", total},
                                                               {"completed_count", completed},
                                                               {"failed_count", failed},
                                                               {"status", status},
                                                               {"duration_ms", elapsed.count()}}));
  // The process ends 'done' whatever the files did.
  c.permit.reset();
}

}  // namespace

// The addition happens in the database and not on a value read earlier, so two updates cannot
// overwrite each other. If the update fails the counter stays one too low, and "file_batch_done"
// shows the same low number because it is read from the row.
void bump_batch_counter(pg::Pool& pool, const Uuid& batch_id, bool success) {
  try {
    pool.exec(
        success ? "UPDATE workflow_run_batches SET completed_count = completed_count + 1 WHERE batch_id = $1"
                : "UPDATE workflow_run_batches SET failed_count = failed_count + 1 WHERE batch_id = $1",
        {pg::uuid(batch_id)});
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kBatchTarget, "file batch counter not raised",
              {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
  }
}

bool is_batch_cancelling(pg::Pool& pool, const Uuid& batch_id) {
  try {
    auto row = pool.exec("SELECT status FROM workflow_run_batches WHERE batch_id = $1", {pg::uuid(batch_id)})
                   .maybe_one();
    // A missing row gives an empty result, which the first half of the test turns into false
    // before the column is touched.
    return row && row->get<std::string>(0) == "cancelling";
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kBatchTarget, "file batch status not read; going on",
              {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
    // An unreadable status counts as "not cancelling", so a passing database error does not end
    // the batch. The coordinator asks again before the next file.
    return false;
  }
}

// Turns the batch's shared setup into a session for one file. The shared steps keep their
// placeholders, since `batch` is const and possibly read by other files at the same time; only the
// steps passed on here are filled in.
AgentRunPrep prepare_file_run(const FileBatchShared& batch, const FileTriggeredInput& input,
                              const Uuid& run_id) {
  const auto& setup = batch.setup;
  const auto& workflow = setup.workflow;
  // Placeholders can draw on two sources, the values of this file and the workflow's own
  // configuration.
  auto resolver = compose_resolvers(file_resolver(input.file_path, input.file_name, input.file_extension,
                                                  input.file_relative_path, input.folder_path),
                                    workflow_config_resolver(workflow.config));
  // The initializers are designated, and C++ wants them in the order in which the struct declares
  // its fields, so a new one cannot simply go at the end.
  return open_run_session(
      setup, substitute_steps_with_resolver(setup.steps, resolver),
      {.entry_point = "file_batch_run",
       // The file's run, so that the changes the session makes are journaled under it.
       .entry_point_id = run_id,
       .title = "File: " + short_path(input.file_path) + " (" + workflow.name + ")",
       .prompt_addendum = file_addendum(input),
       .start_text = "File-batch: " + workflow.name,
       .user_message = "Apply the \"" + workflow.name + "\" workflow to the file `" + input.file_path +
                       "`. Read the file content with `read_file` if needed, then carry out the steps in the "
                       "playbook.",
       .default_read_roots = batch.default_read_roots,
       .default_write_roots = batch.default_write_roots});
}

// Events depend on how far the file gets. If the run row cannot be inserted, neither a start nor a
// done event is sent; if the preparation fails, "file_batch_file_done" comes without a
// "file_batch_file_start"; otherwise both come in order. The returned outcome is what the
// coordinator counts, so a failure at any of these points still reaches failed_count.
FileOutcome run_one_file_in_batch(const FileBatchShared& batch, const FileTriggeredInput& input,
                                  std::uint64_t index) {
  pg::Pool& pool = *batch.setup.pool;
  const auto& workflow = batch.setup.workflow;
  Uuid run_id;
  try {
    // Built anew for each file because the insert below moves its parts away, while the batch's
    // schedule stamp has to serve the next file too.
    auto stamp = schedule_stamp::stamp_params(batch.schedule_stamp);
    run_id =
        pool.exec(
                "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, execution_mode, "
                "started_at, batch_id, input_file_path, schedule_id, scheduled_query_spec, "
                "scheduled_resolved_row_ids) VALUES ($1, $2, 'running', 'agent', now(), $3, $4, $5, $6, $7) "
                "RETURNING run_id",
                {pg::uuid(workflow.workflow_id), pg::uuid(workflow.user_id), pg::uuid(batch.batch_id),
                 pg::text(input.file_path), std::move(stamp.schedule_id), std::move(stamp.query_spec),
                 std::move(stamp.resolved_row_ids)})
            .one()
            .get<Uuid>(0);
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kBatchTarget, "failed to insert per-file run row",
              {log::display("error", e.what())});
    // Without a row there is no run id to name in an event or to close, so the failure travels
    // only in the returned outcome.
    return {"error", std::string(e.what())};
  }
  // The file's run can be stopped through its run id from the moment its row shows it running,
  // and through its session id once that exists: a cancel while the session is prepared stops the
  // file before its agent starts.
  std::stop_source stop;
  batch.abort_handles->insert(run_id, stop);
  // Takes the entry out again on each return below, so a finished run cannot be reached through
  // the handles.
  CancelGuard run_guard(batch.abort_handles, run_id, stop);

  // Builds the event and the outcome from the same error value, so the two cannot disagree.
  // Callers first write the run's closing status, so whoever reacts to the event finds the row
  // already closed.
  auto done = [&](const std::optional<std::string>& error) {
    batch.events.emit("file_batch_file_done", bj::value(bj::object{{"batch_id", batch.batch_id.str()},
                                                                   {"error_message", null_or(error)},
                                                                   {"file_path", input.file_path},
                                                                   {"run_id", run_id.str()},
                                                                   {"status", error ? "error" : "ok"}}));
    return FileOutcome{error ? "error" : "ok", error};
  };

  // Held in an optional so that it can be built inside the try block and used after it.
  std::optional<AgentRunPrep> prep;
  try {
    prep.emplace(prepare_file_run(batch, input, run_id));
  } catch (const std::exception& e) {
    const std::string message = batch_error_text(e);
    workflow_run_outcome_service::mark_run_terminal(pool, run_id, "failed", message, std::nullopt);
    return done(message);
  }
  // Copied now because `prep` is moved into the agent run further down, while the id is still
  // needed for the row, the event and the handles.
  const Uuid session_id = prep->session_id;
  // Losing this link does not stop the file: the error is logged and the agent runs all the same.
  try {
    pool.exec("UPDATE unified_workflow_runs SET session_ids = $2 WHERE run_id = $1",
              {pg::uuid(run_id), pg::uuid_array({session_id})});
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kBatchTarget, "file run session not stored on the run",
              {log::display("run_id", run_id.str()), log::display("error", e.what())});
  }
  batch.events.emit("file_batch_file_start",
                    bj::value(bj::object{{"batch_id", batch.batch_id.str()},
                                         {"file_path", input.file_path},
                                         {"file_relative_path", input.file_relative_path},
                                         {"index", index},
                                         {"run_id", run_id.str()},
                                         {"session_id", session_id.str()},
                                         {"total", batch.total}}));

  // Copies of a stop_source share one state, so a stop through the session id and one through the
  // run id have the same effect.
  batch.abort_handles->insert(session_id, stop);
  CancelGuard guard(batch.abort_handles, session_id, stop);
  auto failure =
      execute_agent_run(std::move(*prep), std::nullopt, batch.setup.pool, run_id, stop.get_token());
  // Tested before the agent's own result, so a stop wins even if the agent returned without an
  // error. The row then reads 'cancelled', yet the outcome carries a text and is therefore
  // "error": a stopped file raises failed_count.
  if (stop.stop_requested()) {
    failure = "the file's agent run was stopped";
    workflow_run_outcome_service::mark_run_terminal(pool, run_id, "cancelled", failure, std::nullopt);
  } else if (failure) {
    workflow_run_outcome_service::mark_run_terminal(pool, run_id, "failed", failure, std::nullopt);
  } else {
    workflow_run_outcome_service::mark_run_terminal(pool, run_id, "completed", std::nullopt, std::nullopt);
  }
  return done(failure);
}

// Leaves in one of three ways. Errors before the batch row exists are thrown with no row left
// behind; an empty batch or a cancel while queued returns a receiver whose stream already holds
// its done event; later errors close the row as 'cancelled' and are thrown.
platform::Receiver<models::orchestration::SseFrame> run_file_batch(FileBatchRun batch) {
  pg::Pool& pool = *batch.pool;
  // The walk runs on a thread of its own.
  std::vector<FileTriggeredInput> files;
  try {
    // Capturing `batch` by reference works because get() below waits for the walk, so `batch`
    // outlives the thread. get() also rethrows here whatever the walk threw.
    auto walk = std::async(std::launch::async, [&batch] {
      return walk_folder_blocking(batch.folder_path, batch.recursive, batch.include_glob, batch.extensions,
                                  batch.fs_roots, batch.frontmatter_query, std::nullopt);
    });
    files = walk.get();
  } catch (const AppError&) {
    // Passed on unchanged. Without this handler the next one would turn the walk's own bad-request
    // errors into internal ones.
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("folder walk join: ") + e.what());
  }
  // A selection takes precedence and the limit is then ignored: with 50 files walked, 3 of them
  // selected and a limit of 2, all 3 run. Paths must match character for character; a selected
  // path that the walk did not find is dropped silently, and an empty selection leaves no files.
  if (batch.selected_files) {
    const auto& selected = *batch.selected_files;
    std::erase_if(files, [&](const FileTriggeredInput& f) {
      return std::find(selected.begin(), selected.end(), f.file_path) == selected.end();
    });
  } else if (batch.limit && files.size() > *batch.limit) {
    // Keeps the front of the list in the order of the walk, so a limit of 20 on 50 files takes the
    // first 20. A limit of 0 leads to the empty batch below.
    files.resize(*batch.limit);
  }

  // What can refuse the batch is read before its row is written.
  auto setup = agent_run_setup(batch.pool, batch.provider, batch.workflow, {}, batch.model_override,
                               batch.require_approval);
  setup.abort_handles = batch.abort_handles;

  Uuid batch_id;
  try {
    // total_count is the number left after selection or limit, and the row reads 'running' even
    // while the batch still waits for its process slot. A nil process id is stored as NULL.
    batch_id =
        pool.exec(
                "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, input_folder_path, "
                "recursive, "
                "include_glob, extensions, total_count, status, process_id) VALUES ($1, $2, 'files', $3, $4, "
                "$5, "
                "$6, $7, 'running', $8) RETURNING batch_id",
                {pg::uuid(batch.workflow.workflow_id), pg::uuid(batch.user_id), pg::text(batch.folder_path),
                 pg::boolean(batch.recursive), pg::text(batch.include_glob), pg::text_array(batch.extensions),
                 pg::int4(static_cast<std::int32_t>(files.size())),
                 pg::uuid(batch.process_id.is_nil() ? std::nullopt : std::optional<Uuid>(batch.process_id))})
            .one()
            .get<Uuid>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  // A cancel reaches the batch from here on: while it waits for the gate and while it dispatches.
  std::stop_source batch_stop;
  if (batch.abort_handles) batch.abort_handles->insert(batch_id, batch_stop);
  // On the heap so that it can be handed to the Coordinator at the end; on any earlier return or
  // throw it is destroyed here.
  auto cancel_guard = std::make_unique<CancelGuard>(batch.abort_handles, batch_id, batch_stop);

  auto [events, receiver] = WorkflowEventEmitter::open(nullptr);
  bj::array extensions;
  for (const auto& e : batch.extensions) extensions.emplace_back(e);
  // Sent before the test for an empty batch, so each stream that is returned begins with this
  // event.
  events.emit("file_batch_start", bj::value(bj::object{{"batch_id", batch_id.str()},
                                                       {"workflow_id", batch.workflow.workflow_id.str()},
                                                       {"folder_path", batch.folder_path},
                                                       {"total_count", files.size()},
                                                       {"recursive", batch.recursive},
                                                       {"include_glob", null_or(batch.include_glob)},
                                                       {"extensions", std::move(extensions)}}));
  if (files.empty()) {
    try {
      pool.exec(
          "UPDATE workflow_run_batches SET status = 'completed', finished_at = now() WHERE batch_id = $1",
          {pg::uuid(batch_id)});
    } catch (const std::exception& e) {
      log::emit(log::Level::Error, kBatchTarget, "file batch status not written",
                {log::display("batch_id", batch_id.str()), log::display("error", e.what())});
    }
    // Nothing will wait for the batch's queued process: it ends done at once, never started,
    // instead of staying queued for ever.
    if (!batch.process_id.is_nil()) process_gate::finish_unstarted_process(pool, batch.process_id);
    events.emit("file_batch_done", bj::value(bj::object{{"batch_id", batch_id.str()},
                                                        {"total_count", 0},
                                                        {"completed_count", 0},
                                                        {"failed_count", 0},
                                                        {"status", "completed"},
                                                        {"duration_ms", 0}}));
    // A structured binding is not moved implicitly on return, so without std::move this would ask
    // for a copy.
    return std::move(receiver);
  }

  // Declared outside the try block because the handler below must still reach a slot that was
  // taken before the steps failed to load.
  std::optional<process_gate::ProcessPermit> permit;
  try {
    if (!batch.process_id.is_nil() && batch.gate)
      permit.emplace(batch.gate->acquire_or_fail_unstarted(pool, batch.process_id, batch_stop.get_token()));
    // Loaded after the wait for the slot, so a batch that was queued for long runs the steps as
    // they stand when it starts. Until here the setup carried an empty list.
    setup.steps = unified_workflow_service::load_steps(pool, batch.workflow.workflow_id);
  } catch (const process_gate::AcquireCancelled&) {
    // Cancelled while queued: no file starts, the process failed unstarted.
    end_unstarted_batch(pool, batch_id, batch.process_id, "Stopped before it started");
    // The caller gets an ordinary stream and no exception here. total_count still names the files
    // that had been chosen, although none was started.
    events.emit("file_batch_done", bj::value(bj::object{{"batch_id", batch_id.str()},
                                                        {"total_count", files.size()},
                                                        {"completed_count", 0},
                                                        {"failed_count", 0},
                                                        {"status", "cancelled"},
                                                        {"duration_ms", 0}}));
    return std::move(receiver);
  } catch (const std::exception& e) {
    const std::string message = batch_error_text(e);
    log::emit(log::Level::Warn, kBatchTarget, "file batch could not start",
              {log::display("batch_id", batch_id.str()), log::display("error", message)});
    // The outcome has to be set before the permit is released on the next line; a permit given
    // back untouched ends its process as done.
    if (permit) permit->outcome = process_gate::PermitOutcome::Failed;
    permit.reset();
    end_unstarted_batch(pool, batch_id, batch.process_id, message);
    // Callers are promised an AppError: one that already is one keeps its kind, a database error
    // becomes a database AppError, and the rest become internal errors.
    if (const auto* app = dynamic_cast<const AppError*>(&e)) throw *app;
    if (const auto* db = dynamic_cast<const pg::Error*>(&e)) throw AppError::database(*db);
    throw AppError::internal(message);
  }

  // Taken before `files` is moved into the Coordinator, since the size of a moved-from vector is
  // not to be relied on.
  const auto total = static_cast<std::uint64_t>(files.size());
  // The detached task outlives this call, so it gets its own copies or the moved originals and no
  // reference to `batch` or the locals here. Both structs are filled by position, so the order
  // must follow their field declarations.
  auto coordinator = std::make_shared<Coordinator>(
      Coordinator{FileBatchShared{std::move(setup), batch.abort_handles, batch.fs_roots, batch.fs_write_roots,
                                  std::move(events), batch_id, total, batch.schedule_stamp},
                  batch.concurrency, std::move(files), std::move(permit), batch_stop.get_token(),
                  std::move(cancel_guard)});
  log::emit(log::Level::Info, kBatchTarget, "file batch started",
            {log::display("batch_id", batch_id.str()), log::display("files", std::to_string(total)),
             log::display("concurrency", wf::debug_text(coordinator->concurrency))});
  try {
    // The lambda's pointer keeps the Coordinator alive until coordinate has returned. Its
    // destruction then drops the cancel guard and the event emitter.
    platform::spawn_detached([coordinator] { coordinate(*coordinator); });
  } catch (const std::system_error& e) {
    end_unstarted_batch(pool, batch_id, batch.process_id, e.what());
    throw AppError::internal(std::string("file batch could not start: ") + e.what());
  }
  return std::move(receiver);
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
