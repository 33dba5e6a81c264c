/*
 * Carries a chain of prompt templates from input rows to queued changes, one step after another on
 * the caller's thread. Each step turns the current row groups into combinations, has them run
 * through a shared read-only context, and replaces the groups with what came back, so the next
 * step sees only those rows. Row failures travel as text inside the outcomes, while failures of
 * the run itself are thrown after the run row is closed. Events gather in a vector and reach the
 * receiver only once the chain has ended. Cancellation works twice over: a stop token halts work
 * in progress, and the run row's status decides about changes already queued.
 */
#include "automation/workflows/template_chain_run.hpp"

#include <boost/json/array.hpp>
#include <exception>
#include <limits>
#include <variant>

#include "abort_handles.hpp"
#include "error.hpp"
#include "llm_core/provider.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/templates/template_service.hpp"
#include "services/templates/transform_service.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/workflow_placeholders.hpp"
#include "services/workflows/workflow_run_outcome_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace orch = models::orchestration;
using error::AppError;
using platform::Uuid;
using zarvo_llm_core::provider::LlmChunk;
using zarvo_llm_core::provider::LlmError;

namespace {

constexpr std::string_view kChainTarget = "zarvo_backend::services::unified_workflow_run_service";
constexpr std::string_view kRowCancelledText = "Run cancelled: the row was not queued";
constexpr std::string_view kRunCancelledText = "Run cancelled";

using ChainRowResult = std::variant<bj::value, std::string>;

// Takes back a change queued by a row of a run that was cancelled meanwhile: a cancel that
// committed before this statement began leaves no change of the run queued after it. True when
// the change was taken back.
bool withdraw_if_cancelled(pg::Pool& pool, const Uuid& change_id, const Uuid& run_id) {
  return pool.exec(
                 "DELETE FROM pending_entity_changes WHERE change_id = $1 AND status = 'pending' AND EXISTS "
                 "(SELECT 1 FROM unified_workflow_runs WHERE run_id = $2 AND status = 'cancelled')",
                 {pg::uuid(change_id), pg::uuid(run_id)})
             .rows_affected() > 0;
}

// The string alternative always means failure and the JSON alternative success, so callers tell
// them apart by type alone. An answer that is itself a JSON string still counts as a value.
ChainRowResult chain_row_result(const TemplateStepContext& context, const RowCombination& row,
                                const LlmErrorSink& on_llm_error, std::stop_token stop) {
  // Checked before the prompt is filled, so rows still waiting when the run is cancelled cost no
  // model call.
  if (stop.stop_requested()) return std::string(kRowCancelledText);
  const orch::NamedInputs inputs(row.begin(), row.end());
  const auto prompt = template_service::resolve_prompt(context.prompt_text, inputs);

  // The answer arrives in pieces and is only parsed whole, after the stream has ended.
  std::string answer;
  std::optional<std::string> last_error;
  {
    // Leaving the loop drops the stream, which ends the model's transfer.
    auto stream = context.provider->stream_completion(prompt, context.output_schema);
    // An error item does not end the loop: reading goes on until the stream is exhausted, each
    // error goes to the sink, and the last one becomes the row's result.
    while (auto item = stream.next(stop)) {
      if (const auto* failure = std::get_if<LlmError>(&*item)) {
        last_error = "LLM error: " + failure->text();
        if (on_llm_error) on_llm_error(*last_error);
        continue;
      }
      if (const auto* text = std::get<LlmChunk>(*item).get_if<LlmChunk::Text>()) answer += text->content;
    }
  }
  // Asked again because a stop can end the stream early: half an object would otherwise be
  // reported as a parse error. It also comes before the error check, so a cancelled row reads as
  // cancelled even if the stream failed too.
  if (stop.stop_requested()) return std::string(kRowCancelledText);
  // Text that came beside an error is not trusted as an answer.
  if (last_error) return *last_error;

  bj::value values;
  try {
    values = platform::json::parse_value(answer);
  } catch (const std::exception& e) {
    return std::string("Parse error: ") + e.what();
  }
  // Pointers into the caller's combination, which outlives this call, so the row data is not
  // copied.
  std::vector<const bj::value*> input_rows;
  input_rows.reserve(row.size());
  for (const auto& [name, data] : row) input_rows.push_back(&data);
  // The order matters: generated fields first, then the mapped ones, which the schema kept from
  // the model, and the defaults last, once the other values are in place.
  transform_service::inject_auto_fields(values, context.output_field_definitions, input_rows);
  transform_service::apply_field_mappings(values, context.field_mappings, inputs);
  if (values.is_object()) entity_row_service::inject_default_columns_create(values, context.output_fields);

  // The last cheap check before the write. A cancel arriving after it is handled by taking the
  // change back.
  if (stop.stop_requested()) return std::string(kRowCancelledText);
  try {
    auto change = pending_change_service::enqueue(
        *context.pool, context.user_id, context.output_entity_type_id, std::nullopt, "create", values,
        std::nullopt, "workflow", context.run_id, std::nullopt);
    // A default token can never fire, so callers without cancellation skip the extra statement.
    // The database is asked rather than the token, because the run's status is what a committed
    // cancel leaves behind. Only a change still 'pending' is deleted; one already decided stays.
    if (stop.stop_possible() && withdraw_if_cancelled(*context.pool, change.change_id, context.run_id))
      return std::string(kRowCancelledText);
  } catch (const AppError& e) {
    return "Enqueue error: " + e.display();
  } catch (const pg::Error& e) {
    return "Enqueue error: " + AppError::database(e).display();
  }
  // The completed object itself is handed on, so the next step works from it while the change
  // still waits as pending.
  return values;
}

// The run's process when its permit could not be had: it will never run, so it ends failed
// instead of waiting in the queue for ever.
void fail_unadmitted_process(pg::Pool& pool, const Uuid& process_id, const std::string& text) {
  // Errors here are only logged, so that the caller can still rethrow the reason the permit was
  // refused. The 'queued' condition keeps a process that has started or ended in the meantime from
  // being overwritten.
  try {
    pool.exec(
        "UPDATE processes SET status = 'failed', error = $2, stopped_at = now() "
        "WHERE process_id = $1 AND status = 'queued'",
        {pg::uuid(process_id), pg::text(text)});
  } catch (const std::exception& e) {
    platform::log::warn(kChainTarget, "could not fail the process {} of a template chain: {}",
                        process_id.str(), e.what());
  }
}

// Best effort: a step result that cannot be stored is logged and the chain goes on, since the
// step's changes are already queued by then.
void record_chain_step(pg::Pool& pool, const Uuid& run_id, const Uuid& step_id, std::string_view status,
                       std::size_t rows_created) {
  try {
    pool.exec(
        "INSERT INTO unified_workflow_step_results (run_id, step_id, status, rows_created) "
        "VALUES ($1, $2, $3::workflow_run_status, $4)",
        {pg::uuid(run_id), pg::uuid(step_id), pg::text(status),
         pg::int4(static_cast<std::int32_t>(rows_created))});
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kChainTarget, "template chain step result not stored",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
  }
}

// Touches the row only while it reads 'cancelled', so the count of a run closed in the normal way
// is never changed here. A failure is logged, not thrown.
void record_cancelled_count(pg::Pool& pool, const Uuid& run_id, std::uint64_t rows_created) {
  try {
    pool.exec(
        "UPDATE unified_workflow_runs SET total_rows_created = $2 WHERE run_id = $1 AND status = 'cancelled'",
        {pg::uuid(run_id), pg::int4(static_cast<std::int32_t>(rows_created))});
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kChainTarget, "count of a cancelled template chain not stored",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
  }
}

// The rest brings its own separator: order 2 with ": all 3 rows failed" gives "Step 2: all 3 rows
// failed".
std::string step_message(std::int32_t step_order, std::string_view rest) {
  return "Step " + std::to_string(step_order) + std::string(rest);
}

}  // namespace

// The outer catch takes what the row pipeline does not turn into text itself, such as an exception
// from filling the prompt or opening the stream. One bad row therefore becomes one failed outcome
// and does not break off the other rows.
RowOutcome run_template_chain_row(const TemplateStepContext& context, const RowCombination& row,
                                  const LlmErrorSink& on_llm_error, std::stop_token stop) {
  RowOutcome outcome;
  try {
    outcome.result = chain_row_result(context, row, on_llm_error, std::move(stop));
  } catch (const std::exception& e) {
    outcome.result = std::string(e.what());
  }
  // Set after the attempt, so a failed outcome carries its combination as well.
  outcome.row = row;
  return outcome;
}

// A row id listed twice is read twice and takes part twice. A type with an empty list keeps its
// group, which later makes the number of combinations 0.
InputGroups load_input_groups(pg::Pool& pool, const Uuid& user_id,
                              const std::map<Uuid, std::vector<Uuid>>& input_rows) {
  InputGroups groups;
  for (const auto& [type_id, row_ids] : input_rows) {
    auto type = entity_type_service::verify_entity_type_ownership(pool, type_id, user_id);
    std::vector<bj::value> rows;
    rows.reserve(row_ids.size());
    for (const auto& row_id : row_ids)
      rows.push_back(entity_row_service::get_entity_row(pool, user_id, row_id).data);
    groups.insert_or_assign(type_id, std::pair(std::move(type.name), std::move(rows)));
  }
  return groups;
}

// Groups of 20 and 30 rows give 600.
std::size_t count_combinations(const InputGroups& groups) {
  if (groups.empty()) return 0;
  std::size_t count = 1;
  for (const auto& [type_id, group] : groups) {
    const auto rows = group.second.size();
    // Returning here also keeps the division below from dividing by zero.
    if (rows == 0) return 0;
    // Compares by division, since the product itself could wrap around to a small number and slip
    // under the cap. Once at the maximum, the count stays there unless a later group is empty.
    count = count > std::numeric_limits<std::size_t>::max() / rows ? std::numeric_limits<std::size_t>::max()
                                                                   : count * rows;
  }
  return count;
}

// The groups are ordered by type id, not by the caller's listing, so the smallest id is the one
// that varies slowest. Two groups of 2 and 3 rows give 6 combinations, the first three sharing the
// first group's first row.
std::vector<RowCombination> build_combinations(const InputGroups& groups) {
  std::vector<RowCombination> out;
  if (groups.empty()) return out;
  transform_service::Inputs inputs;
  inputs.reserve(groups.size());
  for (const auto& [type_id, group] : groups) inputs.push_back(group);
  for (auto& combination : transform_service::cross_product(inputs)) {
    RowCombination row;
    for (auto& [name, data] : combination) row.insert_or_assign(std::move(name), std::move(data));
    out.push_back(std::move(row));
  }
  return out;
}

std::string too_many_combinations(std::size_t count) {
  return "Cross-product produces " + std::to_string(count) + " combinations, max is " +
         std::to_string(kMaxChainCombinations);
}

// Some steps here depend on their order: the fields are parsed before the stored list is moved
// away, the schema needs both fields and mappings, and the pool is used for the ownership check
// before it is moved into the context.
std::shared_ptr<const TemplateStepContext> prepare_step_context(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
    const Uuid& user_id, const Uuid& run_id, const Uuid& output_entity_type_id,
    const bj::value& stored_mappings, std::string prompt_text) {
  auto type = entity_type_service::verify_entity_type_ownership(*pool, output_entity_type_id, user_id);
  auto context = std::make_shared<TemplateStepContext>();
  context->output_fields = orch::field_definitions_or_empty(type.field_definitions);
  context->output_field_definitions = std::move(type.field_definitions);
  context->field_mappings = orch::output_field_mappings_or_empty(stored_mappings);
  context->output_schema = transform_service::build_output_schema(
      context->output_fields, orch::mapped_field_names(context->field_mappings));
  context->pool = std::move(pool);
  context->provider = std::move(provider);
  context->prompt_text = std::move(prompt_text);
  context->user_id = user_id;
  context->output_entity_type_id = output_entity_type_id;
  context->output_type_name = std::move(type.name);
  context->run_id = run_id;
  return context;
}

void send_buffered_events(std::vector<SseFrame> events, platform::Sender<SseFrame> sender) {
  for (auto& event : events)
    if (!sender.send(std::move(event))) break;  // the client left: the rest is dropped
  sender.close();
}

// Sending happens in a detached task because the receiver cannot be read before this function
// returns: with more events than the channel holds, sending here would wait for ever. The task
// owns the events and the sender, so nothing refers back to this frame.
platform::Receiver<SseFrame> replay_buffered_events(std::vector<SseFrame> events) {
  auto [tx, rx] = platform::channel<SseFrame>(kChainEventCapacity);
  platform::spawn_detached([events = std::move(events), tx = std::move(tx)]() mutable {
    send_buffered_events(std::move(events), std::move(tx));
  });
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

platform::Receiver<SseFrame> run_template_chain(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
    const Uuid& user_id, const models::workflow::UnifiedWorkflow& workflow,
    const std::vector<models::workflow::UnifiedWorkflowStep>& steps,
    const std::map<Uuid, std::vector<Uuid>>& input_rows, const models::workflow::ConcurrencyMode& concurrency,
    std::shared_ptr<process_gate::ProcessGate> gate, const Uuid& process_id,
    const std::optional<models::workflow::ScheduleStamp>& schedule_stamp,
    std::shared_ptr<AbortHandles> abort_handles) {
  const bool gated = !process_id.is_nil();
  // Thrown before the run row exists, so there is nothing to mark as failed.
  if (gated && !gate) throw AppError::internal("the process gate is not running");

  const Uuid run_id = insert_running_run(*pool, workflow.workflow_id, user_id, workflow.execution_mode,
                                         process_id, schedule_stamp);
  // A cancel reaches the run from here on: queued for the gate, between steps and inside rows.
  std::stop_source run_stop;
  // Copies of a stop source share one state, so a stop requested through the registered copy shows
  // in the token used below.
  if (abort_handles) abort_handles->insert(run_id, run_stop);
  CancelGuard cancel_guard(abort_handles, run_id, run_stop);
  const std::stop_token stop = run_stop.get_token();

  // Declared outside the try block because the handler and the normal ending both need the permit
  // and the count.
  std::optional<process_gate::ProcessPermit> permit;
  std::vector<SseFrame> events;
  std::uint64_t rows_created = 0;
  // Set when a step cannot be run at all. It fails the run even where no failure text was
  // recorded; a cancel does not set it.
  bool stopped = false;
  std::optional<std::string> failure;
  try {
    if (gated) {
      try {
        permit.emplace(gate->acquire_or_fail_unstarted(*pool, process_id, stop));
      } catch (const process_gate::AcquireCancelled&) {
        // Cancelled while queued: the run row already reads 'cancelled', the process failed.
        events.push_back(sse_error(std::string(kRunCancelledText)));
        events.push_back(sse_event(orch::WorkflowDoneEvent::kEvent, orch::WorkflowDoneEvent{run_id, 0}));
        // Returned rather than thrown: the receiver gets an ordinary stream that ends with a count
        // of 0.
        return replay_buffered_events(std::move(events));
      } catch (const std::exception& e) {
        fail_unadmitted_process(*pool, process_id, e.what());
        // Goes on to the outer handler, which marks the run failed; no permit is held at that
        // point.
        throw;
      }
    }

    auto groups = load_input_groups(*pool, user_id, input_rows);
    std::vector<const models::workflow::UnifiedWorkflowStep*> template_steps;
    for (const auto& step : steps)
      if (step.step_type == "template") template_steps.push_back(&step);
    // All templates are loaded and their references checked before the first model call, so a
    // missing template fails the run with nothing queued. A step without a template id is passed
    // over here and reported only when the chain reaches it, after the earlier steps have run.
    std::map<std::int32_t, template_service::PromptTemplate> templates;
    for (const auto* step : template_steps)
      if (step->template_id)
        templates.insert_or_assign(step->step_order,
                                   template_service::get_template(*pool, *step->template_id, user_id));
    std::vector<StepTexts> references;
    for (const auto& [order, loaded] : templates) references.push_back({order, {loaded.prompt_text}});
    validate_step_output_refs(references);

    StepOutputs outputs;
    for (const auto* step : template_steps) {
      if (stop.stop_requested()) break;
      const auto order = step->step_order;
      if (!step->template_id) {
        events.push_back(sse_error(step_message(order, " is a template step but has no template_id")));
        stopped = true;
        break;
      }
      // Cannot miss: every template step with an id was loaded above under its order.
      const auto& prompt_template = templates.at(order);
      if (!prompt_template.output_entity_type_id) {
        events.push_back(sse_error(step_message(order, " template has no output entity type")));
        stopped = true;
        break;
      }
      // Built anew for each step, because the outputs gain an entry with every step that finishes.
      const auto resolver =
          compose_resolvers(step_output_resolver(outputs), workflow_config_resolver(workflow.config));
      auto context =
          prepare_step_context(pool, provider, user_id, run_id, *prompt_template.output_entity_type_id,
                               prompt_template.output_field_mappings,
                               substitute_str_with_resolver(prompt_template.prompt_text, resolver));
      // Counted before anything is built, so an oversized product never takes up memory. Exactly
      // 500 combinations pass; 501 stop the chain.
      const auto count = count_combinations(groups);
      if (count > kMaxChainCombinations) {
        failure = too_many_combinations(count);
        events.push_back(sse_error(*failure));
        stopped = true;
        break;
      }
      const auto combinations = build_combinations(groups);
      events.push_back(
          sse_event(orch::WorkflowStepStartEvent::kEvent,
                    orch::WorkflowStepStartEvent{order, prompt_template.name, combinations.size()}));

      auto outcomes = dispatch_with_concurrency(
          combinations, concurrency,
          [context](const RowCombination& row, std::stop_token row_stop) {
            // No error sink is passed: a row's error text comes back in its outcome and becomes an
            // event below.
            return run_template_chain_row(*context, row, {}, std::move(row_stop));
          },
          stop);
      bj::array produced;
      for (auto& outcome : outcomes) {
        if (auto* message = std::get_if<std::string>(&outcome.result)) {
          events.push_back(sse_error(std::move(*message)));
        } else {
          produced.push_back(std::move(std::get<bj::value>(outcome.result)));
          ++rows_created;
        }
      }
      // No combinations is not a failure: the step is recorded as completed with 0 rows. After a
      // step whose rows all failed the chain also continues, but its empty group gives each later
      // step 0 combinations, so no further model call is made. The first such failure text is the
      // one kept for the run.
      const bool all_failed = produced.empty() && !combinations.empty();
      if (all_failed && !failure)
        failure = step_message(order, ": all " + std::to_string(combinations.size()) + " rows failed");
      record_chain_step(*pool, run_id, step->step_id, all_failed ? "failed" : "completed", produced.size());
      events.push_back(sse_event(orch::WorkflowStepDoneEvent::kEvent,
                                 orch::WorkflowStepDoneEvent{order, produced.size()}));

      // The original input rows are gone after the first step. Later prompts find only the
      // previous step's rows under its output type's name, while older results remain reachable
      // through the outputs by step order.
      groups.clear();
      groups.insert_or_assign(
          context->output_entity_type_id,
          std::pair(context->output_type_name, std::vector<bj::value>(produced.begin(), produced.end())));
      // Moves the array, so it has to follow the copy made for the groups.
      outputs.insert_or_assign(order, bj::value(std::move(produced)));
    }
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kChainTarget, "template chain run failed",
        {platform::log::display("run_id", run_id.str()), platform::log::display("error", e.what())});
    // The outcome must be set before the reset, which lets go of the permit. The events collected
    // so far are dropped, as the caller gets the exception instead of a receiver.
    if (permit) permit->outcome = process_gate::PermitOutcome::Failed;
    permit.reset();
    workflow_run_outcome_service::mark_run_terminal(*pool, run_id, "failed", std::string(e.what()),
                                                    static_cast<std::int32_t>(rows_created));
    throw;
  }

  const bool failed = stopped || failure;
  workflow_run_outcome_service::mark_run_terminal(*pool, run_id, failed ? "failed" : "completed", failure,
                                                  static_cast<std::int32_t>(rows_created));
  if (stop.stop_requested()) {
    // The cancel closed the run; its row still counts what was queued before it.
    record_cancelled_count(*pool, run_id, rows_created);
    events.push_back(sse_error(std::string(kRunCancelledText)));
  }
  // Closes the stream after a failed or cancelled chain too, with the rows queued across all
  // steps: two steps of 3 and 4 good rows report 7.
  events.push_back(sse_event(orch::WorkflowDoneEvent::kEvent, orch::WorkflowDoneEvent{run_id, rows_created}));
  // Comes after the run row is closed, so the slot is not given up while the run still has its
  // ending to write.
  if (permit) {
    permit->outcome = failed ? process_gate::PermitOutcome::Failed : process_gate::PermitOutcome::Done;
    permit.reset();
  }
  return replay_buffered_events(std::move(events));
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
