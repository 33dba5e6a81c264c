/*
 * Works an agent workflow through a list of rows. run_agent_workflow reads rows and steps, inserts
 * the run row, opens one session per row and passes it all to a detached task in a shared RunTask,
 * returning the event receiver at once. The task announces the run, waits for a process slot, fans
 * the rows out and derives the final status from their counts. Each row moves its AgentRunPrep
 * into execute_agent_run, which drives one turn and stores what it added. Stop sources sit in
 * AbortHandles under the run id and the session ids, and a run's stop is forwarded to its rows.
 */
#include "automation/workflows/agent_workflow_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "abort_handles.hpp"
#include "agent/context/prompt.hpp"
#include "agent/loop/recorder.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "automation/workflows/workflow_fan_out.hpp"
#include "automation/workflows/workflow_run_session.hpp"
#include "error.hpp"
#include "llm_core/provider.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"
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

constexpr std::string_view kAgentRunTarget = "zarvo_backend::services::unified_workflow_run_service";

// Reaches the session as the prompt addendum set in prepare_agent_run. It opens with a blank line
// so that it stands apart from the text before it, and it refers to the 'Focused Data' section by
// title, so the two wordings have to stay in step.
constexpr std::string_view kRowFocusNote =
    "\n\n**IMPORTANT:** You are running this workflow on a SPECIFIC row provided in the 'Focused Data' "
    "section above. Use that row's data directly \u2014 do NOT query the entire entity type. The data you "
    "need is already in your context.\n";

// Clamps instead of casting straight away: 3000000000 tokens become 2147483647, where a plain cast
// would give a negative total. The comparison is made in unsigned so that the limit is not itself
// converted wrongly.
std::int32_t token_count(std::uint32_t n) {
  return n > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(n);
}

// The columns of the updates, in list order, as the log shows them.
std::string column_list(const std::vector<wf::EndOfRunRowUpdate>& updates) {
  // Serialized as a JSON array, for example ["status","owner"]. A column listed twice shows twice
  // here, although the write merges it into one value.
  bj::array names;
  for (const auto& u : updates) names.emplace_back(u.column);
  return bj::serialize(names);
}

// Merges the updates into one object and sends them as a single journaled row update. A failure is
// logged and absorbed, so the caller gets no sign of it and the row still counts by how its turn
// ended.
void apply_end_of_run_updates(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id, const Uuid& run_id,
                              const std::vector<wf::EndOfRunRowUpdate>& updates) {
  bj::object data;
  for (const auto& u : updates) data[u.column] = u.value;  // a later value of a column wins
  orch::UpdateEntityRowRequest request;
  request.data = bj::value(std::move(data));
  try {
    // The run's own write, journaled under the run so that a revert undoes it too.
    (void)workflow_change_journal_service::update_row_journaled(
        pool, user_id, {"workflow", run_id, std::nullopt}, row_id, request);
    log::emit(log::Level::Info, kAgentRunTarget, "end-of-run row updates applied",
              {log::display("run_id", run_id.str()), log::display("row_id", row_id.str()),
               log::display("columns", column_list(updates))});
  } catch (const std::exception& e) {
    // The pointer form of the cast gives null for other exception types instead of throwing, so
    // e.what() serves as the fallback text.
    const auto* app = dynamic_cast<const AppError*>(&e);
    log::emit(log::Level::Warn, kAgentRunTarget, "end-of-run row updates failed to apply",
              {log::display("error", app ? app->display() : std::string(e.what())),
               log::display("run_id", run_id.str()), log::display("row_id", row_id.str())});
  }
}

// Prefers the display text of an AppError over what(). The result is both logged and stored as the
// failure message of the run.
std::string error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  return e.what();
}

}  // namespace

// Shared by the paths on which no row has run: preparation failed, the process slot was not
// granted, or the task thread could not start. A nil process id means the run has no process, so
// only the run row is closed.
void fail_unstarted_run(pg::Pool& pool, const Uuid& run_id, const Uuid& process_id,
                        const std::string& message) {
  workflow_run_outcome_service::mark_run_terminal(pool, run_id, "failed", message, std::nullopt);
  if (!process_id.is_nil()) process_gate::fail_queued_process(pool, process_id, message);
}

namespace {

// What the run task owns.
struct RunTask {
  // The task is detached and outlives the call that started it, so it holds shared ownership of
  // the pool, the abort handles and the gate instead of references.
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<process_gate::ProcessGate> gate;
  Uuid run_id;
  Uuid process_id;
  wf::ConcurrencyMode concurrency;
  std::optional<std::vector<wf::EndOfRunRowUpdate>> end_of_run_row_updates;
  // Same order as session_ids. Each element is moved from when its row runs, so whatever needs its
  // contents has to read them before that.
  std::vector<AgentRunPrep> preps;
  std::vector<Uuid> session_ids;
  // A copy of the source registered under the run id. Copies of a std::stop_source share one stop
  // state, so a request through the registered copy is seen here.
  std::stop_source run_stop;
  // Optional so that run_task_body can end the registration at a chosen point rather than when the
  // task object dies.
  std::optional<workflow_run_streams::RunRegistration> registration;
  WorkflowEventEmitter emitter;
};

// Has to run before run_rows, because it reads the ids out of preps that the rows later move away.
// Row indexes count from zero: three rows are announced as 0, 1 and 2 with a total of 3.
void announce(const RunTask& t) {
  const std::uint64_t total = t.preps.size();
  t.emitter.emit(orch::AgentRunStartEvent::kEvent, orch::AgentRunStartEvent{t.run_id, total, t.session_ids});
  for (std::uint64_t i = 0; i < total; ++i)
    t.emitter.emit(
        orch::AgentRowStartEvent::kEvent,
        orch::AgentRowStartEvent{t.run_id, t.preps[i].input_row_id, t.preps[i].session_id, i, total});
}

// Waits for the run's process slot. False when the run cannot start: it is failed (or stays
// cancelled), its queued process failed, and the error sent.
bool admit(RunTask& t, std::optional<process_gate::ProcessPermit>& permit) {
  // Without a process or a gate there is nothing to wait for. The run goes ahead with an empty
  // permit, and resetting that at the end of the task does nothing.
  if (t.process_id.is_nil() || !t.gate) return true;
  std::string message;
  try {
    // The run's stop token is passed along so that a cancel can end the wait for a slot, which
    // then arrives as AcquireCancelled.
    permit.emplace(t.gate->acquire_or_fail_unstarted(*t.pool, t.process_id, t.run_stop.get_token()));
    return true;
  } catch (const process_gate::AcquireCancelled&) {
    message = "Run cancelled before it started";
  } catch (const std::exception& e) {
    message = error_text(e);
  }
  log::emit(log::Level::Warn, kAgentRunTarget, "workflow run could not take its process slot",
            {log::display("run_id", t.run_id.str()), log::display("error", message)});
  fail_unstarted_run(*t.pool, t.run_id, t.process_id, message);
  // On this path the error event takes the place of "run_done": run_rows, which sends that one, is
  // skipped.
  t.emitter.emit_data(orch::OrchestrationErrorEvent::kEvent,
                      event_data(orch::OrchestrationErrorEvent{message}));
  return false;
}

// Runs the prepared rows through the fan-out and closes the run. The fan-out's own results are
// discarded; the outcome rests on the two counters, which are atomic because rows may finish on
// different threads.
void run_rows(RunTask& t) {
  // Taken after the process slot was granted, so the duration in "run_done" leaves out the waiting
  // time. The steady clock keeps it right when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t total = t.preps.size();
  std::atomic<std::uint64_t> ok_count{0};
  std::atomic<std::uint64_t> error_count{0};

  // The fan-out passes combinations of values, so each row is represented by its index alone and
  // the task looks up the real prep with it.
  std::vector<RowCombination> rows;
  rows.reserve(total);
  for (std::uint64_t i = 0; i < total; ++i) rows.push_back({{"index", bj::value(i)}});

  // Each row takes its own prep exactly once; rows of the parallel modes run on threads of the
  // fan-out's task group.
  RowTask task = [&t, &ok_count, &error_count](const RowCombination& row,
                                               std::stop_token stop) -> RowOutcome {
    const auto index = static_cast<std::size_t>(row.at("index").to_number<std::uint64_t>());
    AgentRunPrep& prep = t.preps[index];
    // Both ids are copied before the prep is moved into execute_agent_run, since the events and
    // log lines after that call still need them.
    const Uuid session_id = prep.session_id;
    const Uuid row_id = prep.input_row_id;
    // A row stopped here raises neither counter and sends no "row_done". It is missing from the ok
    // count, which is enough to keep the run from being 'completed'.
    if (stop.stop_requested()) {
      log_lost_row_task({"the run was stopped before the row started"});
      return {std::string("stopped"), row};
    }
    // The row's own stop source, under its session id while it runs; the run's stop reaches it.
    std::stop_source row_stop;
    t.abort_handles->insert(session_id, row_stop);
    CancelGuard guard(t.abort_handles, session_id, row_stop);
    // If the run was stopped after the check above, the callback fires right in this constructor,
    // so the request is not lost. Declared after row_stop, it is destroyed first, and its
    // destructor waits for a callback running on another thread, so the captured reference stays
    // valid.
    std::stop_callback forward(stop, [&row_stop] { row_stop.request_stop(); });
    auto failure =
        execute_agent_run(std::move(prep), t.end_of_run_row_updates, t.pool, t.run_id, row_stop.get_token());
    // Must come before the counting: execute_agent_run answers none for a stopped turn, which
    // would otherwise pass for success. A stop that lands just after the turn finished also makes
    // the row count as stopped.
    if (row_stop.stop_requested()) {
      log_lost_row_task({"row " + row_id.str() + " was stopped"});
      return {std::string("stopped"), row};
    }
    orch::AgentRowDoneEvent done{t.run_id, row_id, session_id, failure ? "error" : "ok", failure};
    // Counted before the event, so that "run_done" counts every row whose "row_done" was sent.
    (failure ? error_count : ok_count).fetch_add(1);
    t.emitter.emit(orch::AgentRowDoneEvent::kEvent, done);
    if (failure) return {*failure, row};
    return {bj::value(nullptr), row};
  };
  (void)dispatch_with_concurrency(rows, t.concurrency, task, t.run_stop.get_token());

  // The run is closed once, after its last row: a row that failed, was stopped or never started
  // makes it 'failed'. A cancelled run keeps its status.
  const std::uint64_t ok = ok_count.load();
  // Compared with the total rather than judged by error_count, so that stopped and unstarted rows
  // weigh in. With 5 rows, 3 ok, 1 error and 1 stopped, the message reads "2 of 5 rows failed".
  // With no rows, 0 equals 0 and the run is 'completed'.
  if (ok == total) {
    workflow_run_outcome_service::mark_run_terminal(*t.pool, t.run_id, "completed", std::nullopt,
                                                    std::nullopt);
  } else {
    workflow_run_outcome_service::mark_run_terminal(
        *t.pool, t.run_id, "failed", fmt::format("{} of {} rows failed", total - ok, total), std::nullopt);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The two counts need not add up to the number of rows: in the case of 3 ok, 1 error and 1
  // stopped they are 3 and 1.
  t.emitter.emit(
      orch::AgentRunDoneEvent::kEvent,
      orch::AgentRunDoneEvent{t.run_id, ok, error_count.load(), static_cast<std::uint64_t>(elapsed.count())});
}

void run_task_body(RunTask& t) {
  // Declared first and therefore destroyed last, so the guard covers the whole task, including the
  // wait for the slot.
  CancelGuard run_guard(t.abort_handles, t.run_id, t.run_stop);
  // Comes before admit, so a reader sees the run and its rows even while the run is still waiting
  // for its slot.
  announce(t);
  // Lives outside the try block so that the slot is held until the run has been closed, on the
  // failure path too.
  std::optional<process_gate::ProcessPermit> permit;
  if (admit(t, permit)) {
    try {
      run_rows(t);
    } catch (const std::exception& e) {
      // Only an exhausted machine gets here (every row absorbs its own failures).
      log::emit(log::Level::Error, kAgentRunTarget, "workflow run task failed",
                {log::display("run_id", t.run_id.str()), log::display("error", e.what())});
      workflow_run_outcome_service::mark_run_terminal(*t.pool, t.run_id, "failed", std::string(e.what()),
                                                      std::nullopt);
    }
  }
  // Late subscribers find no stream from here on; the permit goes back as done.
  t.registration.reset();
  permit.reset();
}

}  // namespace

// One element that is not a string or not an id discards the whole list, yet the output type is
// still appended. With A, B and C as ids, [A, B] and output C give [A, B, C], [A, B] and output A
// give [A, B], and [A, "x"] and output C give [C].
std::vector<Uuid> run_input_entity_types(const wf::UnifiedWorkflow& workflow) {
  std::vector<Uuid> ids;
  if (const auto* list = workflow.input_entity_type_ids.if_array()) {
    for (const auto& element : *list) {
      const auto* text = element.if_string();
      auto id = text ? Uuid::parse(*text) : std::nullopt;
      if (!id) {
        ids.clear();
        break;
      }
      ids.push_back(*id);
    }
  }
  if (workflow.output_entity_type_id &&
      std::find(ids.begin(), ids.end(), *workflow.output_entity_type_id) == ids.end())
    ids.push_back(*workflow.output_entity_type_id);
  return ids;
}

// Leaves run_id and abort_handles unset, because the run row does not exist yet; the caller fills
// them in before it prepares a session.
AgentRunSetup agent_run_setup(std::shared_ptr<pg::Pool> pool, LlmProviderPtr provider,
                              wf::UnifiedWorkflow workflow, std::vector<wf::UnifiedWorkflowStep> steps,
                              const std::optional<std::string>& model_override, bool require_approval) {
  AgentRunSetup setup;
  for (const auto& constraint : require_workflow_constraints(workflow))
    setup.row_write_constraints.push_back(platform::json::write(constraint));
  setup.input_entity_type_ids = run_input_entity_types(workflow);
  if (workflow.output_entity_type_id) setup.output_entity_type_ids.push_back(*workflow.output_entity_type_id);
  // Reads the pool and the workflow, so it has to stay above the moves below, which empty both
  // parameters.
  setup.model =
      resolve_agent_model(workflow, model_override, resolve_run_fallback_model(*pool, workflow.user_id));
  setup.require_approval = require_approval;
  setup.pool = std::move(pool);
  setup.provider = std::move(provider);
  setup.workflow = std::move(workflow);
  setup.steps = std::move(steps);
  return setup;
}

std::string row_user_message(std::string_view workflow_name, std::string_view row_label) {
  return fmt::format(
      "Execute the \"{}\" workflow on the row: \"{}\". The row data is in your context \u2014 use it "
      "directly, don't query for it.",
      workflow_name, row_label);
}

// Builds the session from a shared setup that it does not change, so each row starts from the same
// unsubstituted steps. The setup's run_id must already be set, as it becomes the session's entry
// point id.
AgentRunPrep prepare_agent_run(const AgentRunSetup& setup, const orch::CustomEntityRow& row) {
  const auto& workflow = setup.workflow;
  const std::string label = workflow_row_label(row.data, row.row_id);
  auto resolver = compose_resolvers(
      input_row_resolver(row.row_id, row.entity_type_id, row.created_at, row.updated_at, row.data),
      workflow_config_resolver(workflow.config));
  // The title carries the first 8 characters of the row id to tell the sessions of one workflow
  // apart: workflow "Import" on a row whose id starts with 1a2b3c4d gives "Workflow: Import (row
  // 1a2b3c4d)".
  return open_run_session(
      setup, substitute_steps_with_resolver(setup.steps, resolver),
      {.entry_point = "workflow_run",
       // The run's id, so that what the session changes is journaled under its run.
       .entry_point_id = setup.run_id,
       .input_row_id = row.row_id,
       .title = "Workflow: " + workflow.name + " (row " + row.row_id.str().substr(0, 8) + ")",
       .prompt_addendum = std::string(kRowFocusNote),
       .start_text = "Workflow: " + workflow.name,
       .user_message = row_user_message(workflow.name, label)});
}

// A result of none means either success or a stop, so a caller that passes a token has to check it
// before counting the session as done, as run_rows does.
std::optional<std::string> execute_agent_run(
    AgentRunPrep prep, std::optional<std::vector<wf::EndOfRunRowUpdate>> end_of_run_row_updates,
    std::shared_ptr<pg::Pool> pool, const Uuid& run_id, std::stop_token stop) {
  try {
    // The ids are copied out first because the turn takes over the state and the tool context,
    // while the storing steps after it still need both ids.
    const Uuid session_id = prep.session_id;
    const Uuid user_id = prep.tool_context.user_id;
    // Storing the step and the message are tried separately, so a failure of one does not keep the
    // other from being stored, and neither keeps the turn from running.
    try {
      session_store::record_step(*pool, session_id, "user_message", {.content = prep.user_message});
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kAgentRunTarget, "user message step not stored",
                {log::display("session_id", session_id.str()), log::display("error", e.what())});
    }
    try {
      bj::array content{bj::object{{"type", "text"}, {"text", prep.user_message}}};
      (void)session_store::save_message(*pool, session_id, "user", content);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kAgentRunTarget, "user message not stored",
                {log::display("session_id", session_id.str()), log::display("error", e.what())});
    }

    // Counted before the state is moved into the turn; it marks where the turn's own messages will
    // begin.
    const std::size_t before = prep.state.messages.size();
    // Copied in a statement of its own: the call below also moves the tool context, and the order
    // in which arguments are evaluated is unspecified.
    auto provider = prep.tool_context.llm;
    auto [state, error] = agent::workflow_turn::run_workflow_turn(
        std::move(prep.state), std::move(prep.tool_context), prep.user_message, prep.loop_limits,
        std::move(provider), stop);
    // Sits ahead of every store that follows the turn, so a stopped session keeps its user message
    // but gets no new messages, token totals or row updates from here.
    if (stop.stop_requested()) return std::nullopt;

    // The turn opens with the user message stored above; what it added after that is its own.
    const std::size_t first_added = std::min(before + 1, state.messages.size());
    // With 4 messages before the turn, the user message is index 4 and first_added is 5; a final
    // size of 8 leaves 5 to 7 as the turn's own. The min keeps the index within a state that came
    // back shorter. An exact match with the size means that nothing was added.
    const bool no_output = !error && state.total_output_tokens == 0 && state.messages.size() == first_added;
    if (no_output)
      log::emit(
          log::Level::Error, kAgentRunTarget,
          "agent loop returned Ok but produced no assistant output and no error event \u2014 likely an LLM "
          "provider returned empty / hit a timeout that wasn't surfaced (check provider logs above for "
          "`openai: stream timed out` or similar)",
          {log::display("run_id", run_id.str()),
           log::display("input_tokens", std::to_string(state.total_input_tokens))});
    if (error)
      log::emit(log::Level::Error, kAgentRunTarget, "agent loop error: " + *error,
                {log::display("run_id", run_id.str())});

    (void)agent::recorder::persist_new_session_messages(*pool, state, session_id, first_added);
    // Runs for a failed turn as well, since its tokens were spent all the same.
    try {
      session_store::update_session_tokens(*pool, session_id, token_count(state.total_input_tokens),
                                           token_count(state.total_output_tokens));
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kAgentRunTarget, "session token totals not updated",
                {log::display("session_id", session_id.str()), log::display("error", e.what())});
    }
    if (!error && !prep.input_row_id.is_nil() && end_of_run_row_updates && !end_of_run_row_updates->empty())
      apply_end_of_run_updates(*pool, user_id, prep.input_row_id, run_id, *end_of_run_row_updates);

    // Returned only now, so that the messages and tokens of a failed turn are stored before the
    // caller hears of the error.
    if (error) return error;
    // Turns a silent, empty turn into a failure text, so that the row is counted as an error
    // instead of a success.
    if (no_output)
      return fmt::format(
          "agent loop produced no output ({} input tokens consumed, no assistant message, no error event) "
          "\u2014 likely an empty / timed-out LLM response. See backend logs at run_id={} for the upstream "
          "provider error.",
          state.total_input_tokens, run_id.str());
    return std::nullopt;
  } catch (const std::exception& e) {
    // Only an exhausted machine gets here: every step above absorbs its own failures.
    return std::string("agent run failed: ") + e.what();
  }
}

platform::Receiver<orch::SseFrame> run_agent_workflow(AgentWorkflowRun run) {
  // The reference stays valid to the end of the function because run.pool is only copied below,
  // not moved.
  pg::Pool& pool = *run.pool;
  // Everything that can refuse the run is read before anything is written.
  std::vector<orch::CustomEntityRow> rows;
  rows.reserve(run.row_ids.size());
  for (const auto& row_id : run.row_ids)
    rows.push_back(entity_row_service::get_entity_row(pool, run.user_id, row_id));
  std::vector<wf::UnifiedWorkflowStep> steps;
  try {
    steps = unified_workflow_service::load_steps(pool, run.workflow.workflow_id);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Copied before run.workflow is moved into the setup on the next statement.
  const Uuid workflow_id = run.workflow.workflow_id;
  auto setup = agent_run_setup(run.pool, run.provider, std::move(run.workflow), std::move(steps),
                               run.model_override, run.require_approval);
  setup.abort_handles = run.abort_handles;

  const Uuid run_id =
      insert_running_run(pool, workflow_id, run.user_id, "agent", run.process_id, run.schedule_stamp);
  setup.run_id = run_id;
  // The run can be stopped from the moment its row shows it running: a cancel while the rows'
  // sessions are prepared stops it before its first row.
  std::stop_source run_stop;
  // Until the task's guard takes over, this entry has no owner that removes it, so each failure
  // path below has to do so itself.
  run.abort_handles->insert(run_id, run_stop);

  std::vector<AgentRunPrep> preps;
  std::vector<Uuid> session_ids;
  preps.reserve(rows.size());
  try {
    // Sessions are prepared one after the other in row order, which keeps preps and session_ids
    // aligned by index.
    for (const auto& row : rows) {
      preps.push_back(prepare_agent_run(setup, row));
      session_ids.push_back(preps.back().session_id);
    }
  } catch (const std::exception& e) {
    const std::string message = error_text(e);
    log::emit(log::Level::Warn, kAgentRunTarget, "workflow run preparation failed",
              {log::display("run_id", run_id.str()), log::display("error", message)});
    // Rethrowing with a bare throw after the clean-up keeps the exception's original type for the
    // caller.
    run.abort_handles->remove_if_same(run_id, run_stop);
    fail_unstarted_run(pool, run_id, run.process_id, message);
    throw;
  }
  try {
    pool.exec("UPDATE unified_workflow_runs SET session_ids = $2 WHERE run_id = $1",
              {pg::uuid(run_id), pg::uuid_array(session_ids)});
  } catch (const pg::Error& e) {
    // The run still stops through its own id.
    log::emit(log::Level::Warn, kAgentRunTarget, "workflow run sessions not stored on the run",
              {log::display("run_id", run_id.str()), log::display("error", e.what())});
  }

  // Registered before the task starts, so the stream is in place when the first event is emitted.
  workflow_run_streams::RunRegistration registration(run.registry, run_id);
  auto [emitter, events] = WorkflowEventEmitter::open(registration.stream());
  // The initializers follow the declaration order of RunTask's fields, so a new field has to be
  // added at the same position in both places. Shared ownership lets the closure keep the task
  // alive while the catch block below can still reach it.
  auto task = std::make_shared<RunTask>(RunTask{run.pool, run.abort_handles, run.gate, run_id, run.process_id,
                                                run.concurrency, std::move(run.end_of_run_row_updates),
                                                std::move(preps), std::move(session_ids), run_stop,
                                                std::move(registration), std::move(emitter)});
  // Logged before the spawn, while no other thread is using the task. The row count comes from
  // task->preps because the local vector has been moved from.
  log::emit(log::Level::Info, kAgentRunTarget, "agent workflow run started",
            {log::display("run_id", run_id.str()), log::display("rows", std::to_string(task->preps.size())),
             log::display("concurrency", wf::debug_text(task->concurrency))});
  // The caller gets the events at once: "run_start" and the "row_start" events come from the run
  // task, so a run of any size never waits for a reader before it returns.
  try {
    platform::spawn_detached([task] { run_task_body(*task); });
  } catch (const std::system_error& e) {
    // run_task_body never ran, so its guard cannot remove the entry, and the run row would go on
    // showing as running without this clean-up.
    task->abort_handles->remove_if_same(run_id, task->run_stop);
    fail_unstarted_run(pool, run_id, task->process_id, e.what());
    throw AppError::internal(std::string("workflow run task could not start: ") + e.what());
  }
  // The move is spelled out because a structured binding is not moved implicitly on return.
  return std::move(events);
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
