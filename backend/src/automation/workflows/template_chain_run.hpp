#pragma once
// Template chains: a fixed list of prompt-template steps run over input rows without tools.
// Every step asks the model once per combination of input rows (one row of each input type)
// for one JSON object shaped like a row of the template's output type, completes it with the
// generated, mapped and default fields and queues it as a pending "create" change (source
// "workflow", the run id as source). The outputs of a step are the input rows of the next.
//
// A chain runs to its end inside the caller's call; its events ("step_start", "error",
// "step_done", "workflow_done") are collected meanwhile and replayed afterwards on a channel
// of kChainEventCapacity events. The stored chain runner (workflow_run_service) uses the same
// row pipeline and replay.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "automation/workflows/workflow_fan_out.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend {
class AbortHandles;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::services::unified_workflow_run_service {

using models::orchestration::SseFrame;

// How many unread events the replay channel of a finished chain holds.
inline constexpr std::size_t kChainEventCapacity = 32;
// The most row combinations one step may have (the transform run's cap).
inline constexpr std::size_t kMaxChainCombinations = 500;

// What every row of one step reads; built once per step and shared read-only.
struct TemplateStepContext {
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider;
  // The template's prompt with the run's ${…} references filled; {{Name.field}} still in it.
  std::string prompt_text;
  boost::json::value output_schema;
  std::vector<models::orchestration::FieldDefinition> output_fields;
  boost::json::value output_field_definitions;  // the type's list as stored
  std::vector<models::orchestration::OutputFieldMapping> field_mappings;
  platform::Uuid user_id;
  platform::Uuid output_entity_type_id;
  std::string output_type_name;  // the name the next step's rows go by
  platform::Uuid run_id;
};

// Told each "LLM error: …" text of a row's stream as it arrives.
using LlmErrorSink = std::function<void(const std::string& message)>;

// One row of a step: the prompt filled from the combination, one schema-bound completion, a
// strict parse of the whole answer, the fill-in (auto fields, mappings, default columns) and the
// queued change. Never throws: the outcome is the completed object or the first failure,
// "LLM error: " (the stream's last error; the text is then not parsed), "Parse error: " or
// "Enqueue error: " followed by the cause.
// With a stop token that can fire: a row stopped before or during its model call queues nothing
// ("Run cancelled: the row was not queued"), and a change queued while the run was being
// cancelled is taken back.
RowOutcome run_template_chain_row(const TemplateStepContext& context, const RowCombination& row,
                                  const LlmErrorSink& on_llm_error = {}, std::stop_token stop = {});

// Input rows by entity type id: the type's name and the rows' data objects in order.
using InputGroups = std::map<platform::Uuid, std::pair<std::string, std::vector<boost::json::value>>>;

// The caller's rows: each type checked for ownership, each row read, in the order listed.
// Throws AppError of the first type or row that fails.
InputGroups load_input_groups(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const std::map<platform::Uuid, std::vector<platform::Uuid>>& input_rows);

// The number of combinations the groups make (saturating): 0 without groups or with an empty one.
std::size_t count_combinations(const InputGroups& groups);
// Every combination of one row per group under the groups' names, the first group varying
// slowest; none without groups.
std::vector<RowCombination> build_combinations(const InputGroups& groups);
// "Cross-product produces N combinations, max is 500".
std::string too_many_combinations(std::size_t count);

// The step's shared context: the output type checked for the caller (its AppError otherwise),
// its fields and the template's mappings read (an unreadable list is empty), the schema without
// the mapped fields.
std::shared_ptr<const TemplateStepContext> prepare_step_context(
    std::shared_ptr<platform::pg::Pool> pool,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider, const platform::Uuid& user_id,
    const platform::Uuid& run_id, const platform::Uuid& output_entity_type_id,
    const boost::json::value& stored_mappings, std::string prompt_text);

// Sends the events in order on `sender`, each waiting for room; stops at the first one the
// receiver is no longer there for. Closes the channel when done.
void send_buffered_events(std::vector<SseFrame> events, platform::Sender<SseFrame> sender);

// A channel of kChainEventCapacity events fed from a task of its own by send_buffered_events.
platform::Receiver<SseFrame> replay_buffered_events(std::vector<SseFrame> events);

// Runs a template-chain workflow over the given rows to its end and answers the replay of its
// events; the caller is a task of its own, never a request's handler. The run row ('running',
// the process when not nil) is written first, and its stop source is registered under the run id
// in `abort_handles` (when given) before the gate is asked: a cancel while queued ends the wait
// (the process fails unstarted), a cancel later starts no further step or row and stops the model
// calls under way; nothing is queued after it, and the cancelled row keeps the count the stream
// reports. With a process, no model call is made before the gate's permit. Template steps only, in order; the
// templates are read once. A step without template or output type, or with more than 500
// combinations, stops the chain with an "error" event; a step whose rows all failed fails the
// run. Every error after the run row exists (a type, row, template, reference, the permit)
// marks the run 'failed' with its text, fails the permit or process, and is thrown.
platform::Receiver<SseFrame> run_template_chain(
    std::shared_ptr<platform::pg::Pool> pool,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider, const platform::Uuid& user_id,
    const models::workflow::UnifiedWorkflow& workflow,
    const std::vector<models::workflow::UnifiedWorkflowStep>& steps,
    const std::map<platform::Uuid, std::vector<platform::Uuid>>& input_rows,
    const models::workflow::ConcurrencyMode& concurrency, std::shared_ptr<process_gate::ProcessGate> gate,
    const platform::Uuid& process_id,
    const std::optional<models::workflow::ScheduleStamp>& schedule_stamp = std::nullopt,
    std::shared_ptr<AbortHandles> abort_handles = nullptr);

}  // namespace zarvo_backend::services::unified_workflow_run_service
