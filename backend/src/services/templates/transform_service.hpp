#pragma once
// The transform run: one prompt template applied to every combination of one row per input
// entity type. Each combination is one model call whose JSON answer becomes a pending "create"
// change of the template's output type; nothing is written to entity rows. The run holds one
// process row ('transform') and one permit of the process gate for its whole length and reports
// its progress as named events ("row_start", "heartbeat", "row_done", "error", "done").
//
// Also the four plain helpers the run and the template chains share: the JSON schema asked of
// the model, the combination product, the generated and carried-over fields, and the field
// mappings. None of those touches the database or fails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/channel.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::services::transform_service {

using models::orchestration::FieldDefinition;
using models::orchestration::NamedInputs;
using models::orchestration::OutputFieldMapping;
using models::orchestration::RunTransformRequest;
using models::orchestration::SseFrame;

// The time bounds of a run; the defaults are the product's, tests shorten them.
struct TransformLimits {
  // A row whose stream sends nothing (text or usage) for this long fails.
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
  // A row still streaming this long after its start fails.
  std::chrono::milliseconds cap{std::chrono::seconds(300)};
  // How often a row in progress reports.
  std::chrono::milliseconds heartbeat{models::orchestration::kHeartbeatInterval};
  // The comment a silent event stream writes.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
};

inline constexpr std::size_t kMaxCombinations = 500;
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr std::string_view kNoOutputType = "Template has no output entity type configured";

// (entity type name, row data objects), one per input type.
using Inputs = std::vector<std::pair<std::string, std::vector<boost::json::value>>>;
// (entity type name, row data object), one per input type.
using Combination = std::vector<std::pair<std::string, boost::json::value>>;

// The schema of one output row: {"type":"object","properties":{...},"required":[...]} over the
// fields the model fills (generated, reference, default-column and `excluded` fields left out).
boost::json::object build_output_schema(const std::vector<FieldDefinition>& fields,
                                        const std::vector<std::string>& excluded);

// Every combination of one row per input, the first input varying slowest. No inputs give one
// empty combination; an input without rows gives none.
std::vector<Combination> cross_product(const Inputs& inputs);

// On an output object and a raw field list (a JSON array): a fresh v4 UUID for every "uid" or
// auto_id field; for a reference field, the value of the first input row that has that member.
void inject_auto_fields(boost::json::value& output, const boost::json::value& field_definitions,
                        const std::vector<const boost::json::value*>& input_rows);

// The template's output field mappings applied to an output object (today in UTC for
// "current_date"); a mapping always wins over what the model returned.
void apply_field_mappings(boost::json::value& output, const std::vector<OutputFieldMapping>& mappings,
                          const NamedInputs& inputs);

// The "error" event of a failed row.
SseFrame sse_error(std::string message);

// Checks the request and starts the run on a task of its own; the events arrive on the returned
// channel (32 events; the run waits while it is full and goes on without sending once the
// receiver is gone). In order: the template (not found "not found"; bad request without an output
// type), the output type, every input type and row (their own errors), the product (bad request
// "Cross-product produces N combinations, max is 500"); only then the process row is registered
// (its failure throws: a run never goes on ungated because of it). Each row's model call is made
// only when its turn comes, under the permit. Throws AppError.
platform::Receiver<SseFrame> run_transform(
    std::shared_ptr<platform::pg::Pool> pool, std::shared_ptr<process_gate::ProcessGate> gate,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider, const platform::Uuid& user_id,
    const platform::Uuid& template_id, const RunTransformRequest& request,
    const TransformLimits& limits = {});

}  // namespace zarvo_backend::services::transform_service
