/*
 * Runs one agent workflow for a single tagged line. run_tag_triggered_workflow prepares while its
 * caller waits: it loads the steps, writes the run row, opens the session, registers the event
 * stream and takes the process slot, then moves everything into a TagRunTask and returns the
 * events. On a detached task, run_tag_task runs the agent, closes the row, sends "tag_run_done"
 * and releases what it holds. One stop source, registered under both the run id and the session
 * id, connects the two halves. Errors up to the end of the preparation are thrown, whereas a
 * refused process slot is reported through the stream.
 */
#include "automation/workflows/tag_triggered_run.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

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
#include "services/conversations/agent_session_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_folder_walk.hpp"
#include "services/workflows/workflow_placeholders.hpp"
#include "services/workflows/workflow_run_outcome_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace bj = boost::json;
namespace log = platform::log;
namespace pg = platform::pg;
namespace wf = models::workflow;
namespace orch = models::orchestration;
namespace session_store = agent_session_service;
using error::AppError;
using platform::Uuid;

namespace {

// The same target as the folder batches use, so both kinds of run show up under one log filter.
constexpr std::string_view kTagRunTarget = "zarvo_backend::services::unified_workflow_run_service";
constexpr std::string_view kTagRunStart = "tag_run_start";
constexpr std::string_view kTagRunDone = "tag_run_done";

std::string tag_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  return e.what();
}

// The data of "tag_run_done", keys in ascending order.
bj::object tag_run_done(std::uint64_t duration_ms, const std::optional<std::string>& error, bool is_dry_run,
                        const Uuid& run_id, const Uuid& session_id) {
  // A boost::json object keeps insertion order, so the order of these assignments is the order in
  // the output. A new key belongs at its alphabetical place.
  bj::object o;
  o["duration_ms"] = duration_ms;
  // The key is present with null on success, never left out.
  o["error_message"] = error ? bj::value(*error) : bj::value();
  o["is_dry_run"] = is_dry_run;
  o["run_id"] = run_id.str();
  o["session_id"] = session_id.str();
  // Derived from the error alone, so "error" and a message always come together.
  o["status"] = error ? "error" : "ok";
  return o;
}

// What the run task owns.
struct TagRunTask {
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<AbortHandles> abort_handles;
  // Moved out as soon as the task begins and not usable afterwards, which is why the ids are also
  // kept as fields of their own.
  AgentRunPrep prep;
  Uuid run_id;
  Uuid session_id;
  bool is_dry_run = false;
  // Shares its state with the copies in the abort handles, so a stop asked for there is seen here.
  std::stop_source stop;
  // Empty when the run has no process id or no gate.
  std::optional<process_gate::ProcessPermit> permit;
  std::optional<workflow_run_streams::RunRegistration> registration;
  WorkflowEventEmitter emitter;
  // The stop is reachable under the run id and the session id while the agent runs.
  std::unique_ptr<CancelGuard> run_guard;
  std::unique_ptr<CancelGuard> session_guard;
};

// Works on the task by reference; the caller's lambda holds the pointer that keeps it alive. The
// row is closed before the event goes out, so a receiver that reacts to "tag_run_done" finds the
// final status.
void run_tag_task(TagRunTask& t) {
  const auto started = std::chrono::steady_clock::now();
  auto failure = execute_agent_run(std::move(t.prep), std::nullopt, t.pool, t.run_id, t.stop.get_token());
  // An agent may return without an error after a stop; this keeps such a run from being closed as
  // completed. An error text the agent did return is kept. Either way the row reads 'failed',
  // while a stopped file of a batch reads 'cancelled'.
  if (!failure && t.stop.stop_requested()) failure = "Run stopped";
  if (failure)
    workflow_run_outcome_service::mark_run_terminal(*t.pool, t.run_id, "failed", *failure, std::nullopt);
  else
    workflow_run_outcome_service::mark_run_terminal(*t.pool, t.run_id, "completed", std::nullopt,
                                                    std::nullopt);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  t.emitter.emit(kTagRunDone, tag_run_done(static_cast<std::uint64_t>(elapsed.count()), failure, t.is_dry_run,
                                           t.run_id, t.session_id));
  // Late subscribers find no stream from here on; the permit goes back as done.
  t.session_guard.reset();
  // Released by hand because the function that started the task may still hold its own pointer, so
  // waiting for the destructor could keep these entries longer than the run.
  t.run_guard.reset();
  t.registration.reset();
  t.permit.reset();
}

}  // namespace

// Carries the whole input, the tagged line included, into the system prompt. The user message only
// refers to it, so the line text has to stay here.
std::string tag_prompt_addendum(const wf::TagTriggeredInput& tag) {
  const std::string line = std::to_string(tag.line_number);
  return "\n\n**Tag-triggered run.** This workflow was fired by the tag `#" + tag.tag + "` found in `" +
         tag.file_path + "` at line " + line + ".\n\nThe tagged line text is:\n\n```\n" + tag.line_text +
         "\n```\n\nApply the workflow above to this single tagged line. Do NOT iterate over other rows or "
         "files \u2014 the tag context is the entire input.\n";
}

std::string tag_session_title(const wf::TagTriggeredInput& tag) {
  return "Tag #" + tag.tag + ": " + short_path(tag.file_path) + " (L" + std::to_string(tag.line_number) + ")";
}

std::string tag_user_message(std::string_view workflow_name, const wf::TagTriggeredInput& tag) {
  return "Apply the \"" + std::string(workflow_name) +
         "\" workflow to the tagged line shown in the system prompt (#" + tag.tag + " in " + tag.file_path +
         " line " + std::to_string(tag.line_number) + ").";
}

// Expects setup.run_id to be set already, because the session takes it as its entry point id. The
// setup itself stays unchanged; the steps are filled in on their way to the session.
AgentRunPrep prepare_tag_triggered_run(const AgentRunSetup& setup, const wf::TagTriggeredInput& tag) {
  const auto& workflow = setup.workflow;
  // The tagged line is the whole input: no row, and the file is not put into the scope.
  return open_run_session(
      setup,
      substitute_steps_with_resolver(
          setup.steps, compose_resolvers(tag_resolver(tag), workflow_config_resolver(workflow.config))),
      {.entry_point = "tag_triggered_run",
       // The run's id, so that what the session changes is journaled under its run.
       .entry_point_id = setup.run_id,
       .title = tag_session_title(tag),
       .prompt_addendum = tag_prompt_addendum(tag),
       .start_text = "Tag-triggered: " + workflow.name,
       .user_message = tag_user_message(workflow.name, tag)});
}

platform::Receiver<orch::SseFrame> run_tag_triggered_workflow(TagTriggeredRun run) {
  pg::Pool& pool = *run.pool;
  // Everything that can refuse the run is read before anything is written.
  std::vector<wf::UnifiedWorkflowStep> steps;
  // Only database errors are translated here; others pass through as they are. No row exists yet,
  // so there is nothing to close.
  try {
    steps = unified_workflow_service::load_steps(pool, run.workflow.workflow_id);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Copied out because the workflow is moved into the setup below, and the id is needed again for
  // the run row.
  const Uuid workflow_id = run.workflow.workflow_id;
  // A dry run writes nothing by itself: every write the agent proposes waits for review.
  const bool require_approval = run.require_approval || run.is_dry_run;
  auto setup = agent_run_setup(run.pool, run.provider, std::move(run.workflow), std::move(steps),
                               run.model_override, require_approval);
  setup.abort_handles = run.abort_handles;

  const Uuid run_id =
      insert_running_run(pool, workflow_id, run.user_id, "tag_triggered", run.process_id, run.schedule_stamp);
  // Must come before the preparation, which journals the session's changes under this id.
  setup.run_id = run_id;
  // The run can be stopped from the moment its row shows it running: a cancel while its session
  // is prepared stops it before its agent starts.
  std::stop_source stop;
  run.abort_handles->insert(run_id, stop);

  std::optional<AgentRunPrep> prep;
  try {
    prep.emplace(prepare_tag_triggered_run(setup, run.tag_input));
  } catch (const std::exception& e) {
    const std::string message = tag_error_text(e);
    log::emit(log::Level::Warn, kTagRunTarget, "tag-triggered run preparation failed",
              {log::display("run_id", run_id.str()), log::display("error", message)});
    // No guard holds the entry yet, so it is removed by hand. The comparison with `stop` limits
    // the removal to the entry made here.
    run.abort_handles->remove_if_same(run_id, stop);
    fail_unstarted_run(pool, run_id, run.process_id, message);
    // A bare throw passes on the original exception with its type intact, after the row and the
    // process have been failed.
    throw;
  }
  const Uuid session_id = prep->session_id;
  // The run goes on if this fails; only the link from the row to its session is missing then.
  try {
    pool.exec("UPDATE unified_workflow_runs SET session_ids = $2 WHERE run_id = $1",
              {pg::uuid(run_id), pg::uuid_array(std::vector<Uuid>{session_id})});
  } catch (const pg::Error& e) {
    log::emit(log::Level::Warn, kTagRunTarget, "workflow run sessions not stored on the run",
              {log::display("run_id", run_id.str()), log::display("error", e.what())});
  }

  // Comes after the preparation, so a run that fails there never has a stream registered for it.
  workflow_run_streams::RunRegistration registration(run.registry, run_id);
  auto [emitter, events] = WorkflowEventEmitter::open(registration.stream());
  run.abort_handles->insert(session_id, stop);
  // The task takes the guards over; until then they remove the entries on every way out.
  auto run_guard = std::make_unique<CancelGuard>(run.abort_handles, run_id, stop);
  auto session_guard = std::make_unique<CancelGuard>(run.abort_handles, session_id, stop);

  bj::object start;
  start["file_path"] = run.tag_input.file_path;
  start["is_dry_run"] = run.is_dry_run;
  start["line_number"] = run.tag_input.line_number;
  start["run_id"] = run_id.str();
  start["session_id"] = session_id.str();
  start["tag"] = run.tag_input.tag;
  emitter.emit(kTagRunStart, start);

  // No agent runs without the run's process slot.
  std::optional<process_gate::ProcessPermit> permit;
  // Both are needed: without a process id or without a gate the run starts with no slot.
  if (!run.process_id.is_nil() && run.gate) {
    // Collects the reason from either handler, so a cancel and a failure share one ending below.
    std::optional<std::string> refused;
    try {
      permit.emplace(run.gate->acquire_or_fail_unstarted(pool, run.process_id, stop.get_token()));
    } catch (const process_gate::AcquireCancelled&) {
      refused = "Run cancelled before it started";
    } catch (const std::exception& e) {
      refused = tag_error_text(e);
    }
    if (refused) {
      log::emit(log::Level::Warn, kTagRunTarget, "workflow run could not take its process slot",
                {log::display("run_id", run_id.str()), log::display("error", *refused)});
      fail_unstarted_run(pool, run_id, run.process_id, *refused);
      // "tag_run_start" is already out at this point, so the refusal is sent as the matching done
      // event, with a duration of 0, instead of being thrown. Returning then drops the guards and
      // the registration.
      emitter.emit(kTagRunDone, tag_run_done(0, refused, run.is_dry_run, run_id, session_id));
      return std::move(events);
    }
  }

  // Filled by position, so the order must match the fields of TagRunTask. `stop` is copied, which
  // keeps the link to the registered source, while the guards, registration, permit and emitter
  // change owner.
  auto task = std::make_shared<TagRunTask>(TagRunTask{run.pool, run.abort_handles, std::move(*prep), run_id,
                                                      session_id, run.is_dry_run, stop, std::move(permit),
                                                      std::move(registration), std::move(emitter),
                                                      std::move(run_guard), std::move(session_guard)});
  try {
    // The lambda's copy of the pointer keeps the task alive after this function has returned.
    platform::spawn_detached([task] { run_tag_task(*task); });
  } catch (const std::system_error& e) {
    fail_unstarted_run(pool, run_id, run.process_id, e.what());
    throw AppError::internal(std::string("workflow run task could not start: ") + e.what());
  }
  return std::move(events);
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
