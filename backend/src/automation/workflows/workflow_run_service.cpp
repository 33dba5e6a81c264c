/*
 * Runs a stored chain of prompt templates from first step to last within one call, buffering its
 * events and handing them back as a replay once the run is closed. The run row is inserted first,
 * and its id ties together the step results, the closing update and the final event. Each step
 * fetches its template, expands the current input groups into combinations, calls the model for
 * one after another, and puts what was produced in place of the groups. An error before the insert
 * leaves no run row; a later one is written to the row before it is thrown on.
 */
#include "automation/workflows/workflow_run_service.hpp"

#include <boost/json/array.hpp>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automation/workflows/template_chain_run.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/workflow_service.hpp"

namespace zarvo_backend::services::workflow_run_service {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace orch = models::orchestration;
namespace chain = unified_workflow_run_service;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kStoredChainTarget = "zarvo_backend::services::workflow_run_service";

void record_stored_step(pg::Pool& pool, const Uuid& run_id, const Uuid& step_id, std::string_view status,
                        std::size_t rows_created) {
  try {
    // The narrowing to 32 bits holds because a step produces at most one row per combination, and
    // the caller caps the combinations before any row runs. A failed insert is only logged, so a
    // lost result row neither stops the chain nor changes the run's status.
    pool.exec(
        "INSERT INTO workflow_step_results (run_id, step_id, status, rows_created) "
        "VALUES ($1, $2, $3::workflow_run_status, $4)",
        {pg::uuid(run_id), pg::uuid(step_id), pg::text(status),
         pg::int4(static_cast<std::int32_t>(rows_created))});
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kStoredChainTarget, "chain step result not stored",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
  }
}

// Closes the run while it is still running; a failure is logged and the run's events go on.
void close_stored_run(pg::Pool& pool, const Uuid& run_id, std::string_view status,
                      const std::optional<std::string>& error_message) {
  try {
    // The status condition makes the first close win: a run that already left 'running' keeps its
    // status and completion time. A null message keeps the stored error_message through COALESCE.
    pool.exec(
        "UPDATE workflow_runs SET status = $2::workflow_run_status, completed_at = now(), "
        "error_message = COALESCE($3, error_message) WHERE run_id = $1 AND status = 'running'",
        {pg::uuid(run_id), pg::text(status), pg::text(error_message)});
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Error, kStoredChainTarget, "failed to close chain run",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
  }
}

}  // namespace

platform::Receiver<orch::SseFrame> run_workflow(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
    const Uuid& user_id, const Uuid& workflow_id, const orch::RunWorkflowRequest& request) {
  const auto chain_detail = workflow_service::get_workflow(*pool, workflow_id, user_id);
  if (chain_detail.steps.empty()) throw AppError::bad_request("Workflow has no steps");

  // This insert has its own try block, apart from the large one below, because there is no run to
  // close until it has returned an id.
  Uuid run_id;
  try {
    run_id = pool->exec(
                     "INSERT INTO workflow_runs (workflow_id, user_id, status, started_at) "
                     "VALUES ($1, $2, 'running', now()) RETURNING run_id",
                     {pg::uuid(workflow_id), pg::uuid(user_id)})
                 .one()
                 .get<Uuid>(0);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  std::vector<orch::SseFrame> events;
  std::uint64_t total_rows_created = 0;
  // These two are separate signals. `stopped` ends the chain early, while `failure` holds the text
  // for the run row. A step whose rows all failed sets only `failure`, and the loop goes on to the
  // next step.
  bool stopped = false;
  std::optional<std::string> failure;
  try {
    // The request's rows are loaded once and feed only the first step; from then on `groups` is
    // rebuilt from each step's output.
    auto groups = chain::load_input_groups(*pool, user_id, request.input_rows.rows);
    for (const auto& step : chain_detail.steps) {
      const auto prompt_template = template_service::get_template(*pool, step.template_id, user_id);
      const std::string step_prefix = "Step " + std::to_string(step.step_order);
      if (!prompt_template.output_entity_type_id) {
        events.push_back(chain::sse_error(step_prefix + " template has no output entity type"));
        stopped = true;
        break;
      }
      // The prompt is used as stored: only the rows' {{Name.field}} are filled.
      auto context =
          chain::prepare_step_context(pool, provider, user_id, run_id, *prompt_template.output_entity_type_id,
                                      prompt_template.output_field_mappings, prompt_template.prompt_text);
      // Counting comes first so that an oversized set is refused before build_combinations has to
      // hold it in memory. The break also comes before the step's start event, so a refused step
      // shows up only as an error event.
      const auto count = chain::count_combinations(groups);
      if (count > chain::kMaxChainCombinations) {
        failure = chain::too_many_combinations(count);
        events.push_back(chain::sse_error(*failure));
        stopped = true;
        break;
      }
      const auto combinations = chain::build_combinations(groups);
      events.push_back(chain::sse_event(
          orch::WorkflowStepStartEvent::kEvent,
          orch::WorkflowStepStartEvent{step.step_order, prompt_template.name, combinations.size()}));

      // One model call at a time, in combination order; every LLM error is its own event.
      bj::array produced;
      for (const auto& row : combinations) {
        bool reported = false;
        // An error can arrive through the callback and again as the returned message. `reported`
        // keeps the second from being sent as another event.
        auto outcome = chain::run_template_chain_row(*context, row, [&](const std::string& message) {
          events.push_back(chain::sse_error(message));
          reported = true;
        });
        if (auto* message = std::get_if<std::string>(&outcome.result)) {
          if (!reported) events.push_back(chain::sse_error(std::move(*message)));
        } else {
          produced.push_back(std::move(std::get<bj::value>(outcome.result)));
          ++total_rows_created;
        }
      }
      // With 4 combinations and nothing produced, step 2 is stored as failed and the text is "Step
      // 2: all 4 rows failed"; a single produced value makes it completed. A step with no
      // combinations counts as completed too. Only the first failure text is kept, so the run
      // names the step where things went wrong.
      const bool all_failed = produced.empty() && !combinations.empty();
      if (all_failed && !failure)
        failure = step_prefix + ": all " + std::to_string(combinations.size()) + " rows failed";
      record_stored_step(*pool, run_id, step.step_id, all_failed ? "failed" : "completed", produced.size());
      events.push_back(chain::sse_event(orch::WorkflowStepDoneEvent::kEvent,
                                        orch::WorkflowStepDoneEvent{step.step_order, produced.size()}));

      // The output replaces the input instead of joining it, so the next step sees a single group,
      // keyed by this step's output type. The group is inserted even when its list is empty.
      groups.clear();
      groups.insert_or_assign(
          context->output_entity_type_id,
          std::pair(context->output_type_name, std::vector<bj::value>(produced.begin(), produced.end())));
    }
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kStoredChainTarget, "chain run failed",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
    // The row is closed before the rethrow because the normal close below is skipped. The buffered
    // events are dropped, and the caller gets the exception in place of a replay.
    close_stored_run(*pool, run_id, "failed", std::string(e.what()));
    throw;
  }

  // The condition groups as (stopped || failure), so either one fails the run. The done event
  // follows for failed chains as well, and its total spans the steps: 3 rows from one step and 2
  // from the next give 5.
  close_stored_run(*pool, run_id, stopped || failure ? "failed" : "completed", failure);
  events.push_back(
      chain::sse_event(orch::WorkflowDoneEvent::kEvent, orch::WorkflowDoneEvent{run_id, total_rows_created}));
  return chain::replay_buffered_events(std::move(events));
}

}  // namespace zarvo_backend::services::workflow_run_service
