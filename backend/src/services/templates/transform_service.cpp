/*
 * Runs a prompt template over the combinations of the given input rows and queues the parsed
 * answers as pending create changes. run_transform checks the request, loads the rows and builds
 * the prompts before it returns, so problems there arrive as exceptions; a detached task then owns
 * the Run and reports through a channel of SSE frames. The task takes the jobs one after another
 * under a process permit and looks for a stop request between them. The answer schema leaves out
 * fields that are filled in after parsing, so the schema filter and the injection steps have to
 * agree on them.
 */
#include "services/templates/transform_service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "llm_core/provider.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/task.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/templates/template_service.hpp"

namespace zarvo_backend::services::transform_service {

namespace bj = boost::json;
namespace log = platform::log;
namespace pg = platform::pg;
namespace model = models::orchestration;
using error::AppError;
using model::FieldType;
using platform::Uuid;
using zarvo_llm_core::provider::LlmError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::transform_service";

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time cannot make the difference negative before
// the cast to unsigned.
std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- schema -------------------------------------------------------------------------------

// The base description of the kinds that have one, which an instruction extends.
std::optional<std::string> base_description(const FieldDefinition& field) {
  switch (field.field_type) {
    case FieldType::Date:
      return "ISO 8601 date";
    case FieldType::Datetime:
      if (field.display_format == "date_only") return "ISO 8601 date";
      if (field.display_format == "date_and_time") return "ISO 8601 datetime";
      // No display format, or one not named above, leaves both forms open.
      return "ISO 8601 date or datetime";
    case FieldType::Percentage:
      return "Percentage value";
    case FieldType::Email:
      return "Valid email address";
    case FieldType::Url:
      return "Valid URL starting with http:// or https://";
    case FieldType::Phone:
      return "Phone number with optional country code";
    case FieldType::RichText:
      return "Markdown-formatted text";
    default:
      return std::nullopt;
  }
}

// The schema accepts any array as coordinates; only the description tells the model how they are
// nested.
bj::object geometry(std::string_view single, std::string_view multi, std::string_view description) {
  return bj::object{
      {"type", "object"},
      {"description", description},
      {"properties", bj::object{{"type", bj::object{{"type", "string"}, {"enum", bj::array{single, multi}}}},
                                {"coordinates", bj::object{{"type", "array"}}}}},
      {"required", bj::array{"type", "coordinates"}},
  };
}

// Dereferences the options without a check, so callers test field.options first.
bj::array options_of(const FieldDefinition& field) {
  bj::array out;
  for (const auto& o : *field.options) out.emplace_back(o);
  return out;
}

// Works in two steps: the switch sets type and limits by kind, then the base text and the field's
// instruction settle the description.
bj::object property_of(const FieldDefinition& field) {
  // Static, so `v` can refer to it; a field without validation then reads as one with no limits
  // set.
  static const model::FieldValidation kNone;
  const auto& v = field.validation ? *field.validation : kNone;
  auto limits = [&](bj::object& p) {
    if (v.min) p["minimum"] = *v.min;
    if (v.max) p["maximum"] = *v.max;
  };
  bj::object p;
  switch (field.field_type) {
    case FieldType::Text:
      p["type"] = "string";
      if (v.min_length) p["minLength"] = *v.min_length;
      if (v.max_length) p["maxLength"] = *v.max_length;
      if (v.pattern) p["pattern"] = *v.pattern;
      break;
    case FieldType::Number:
      p["type"] = "number";
      limits(p);
      if (v.step) p["multipleOf"] = *v.step;
      break;
    case FieldType::Date:
    case FieldType::Datetime:
    case FieldType::Phone:
      p["type"] = "string";
      break;
    case FieldType::Boolean:
      p["type"] = "boolean";
      break;
    case FieldType::Select:
      p["type"] = "string";
      if (field.options) p["enum"] = options_of(field);
      break;
    case FieldType::Integer:
      p["type"] = "integer";
      limits(p);
      break;
    case FieldType::Decimal:
      p["type"] = "number";
      limits(p);
      // A scale of 2 gives 10^-2, so the answer is to be a multiple of 0.01.
      if (v.scale) p["multipleOf"] = std::pow(10.0, -static_cast<double>(*v.scale));
      break;
    case FieldType::Currency:
      p["type"] = "number";
      if (v.currency_code) p["description"] = "Monetary value in " + *v.currency_code;
      limits(p);
      break;
    case FieldType::Percentage:
      p["type"] = "number";
      // The defaults go in first so that limits() can overwrite them: a field with only a min of
      // 10 ends up with 10 to 100.
      p["minimum"] = 0;
      p["maximum"] = 100;
      limits(p);
      break;
    case FieldType::MultiSelect: {
      bj::object items{{"type", "string"}};
      if (field.options) items["enum"] = options_of(field);
      p["type"] = "array";
      p["items"] = std::move(items);
      break;
    }
    case FieldType::Email:
      p["type"] = "string";
      p["format"] = "email";
      break;
    case FieldType::Url:
    case FieldType::ImageUrl:
    case FieldType::FileUrl:
      p["type"] = "string";
      p["format"] = "uri";
      break;
    case FieldType::RichText:
      p["type"] = "string";
      if (v.max_length) p["maxLength"] = *v.max_length;
      break;
    case FieldType::Rating:
      p["type"] = "integer";
      p["minimum"] = 0;
      p["maximum"] = v.rating_max ? *v.rating_max : model::kDefaultRatingMax;
      break;
    case FieldType::Json:
      // Without a type the property accepts any JSON value.
      break;
    case FieldType::Duration:
      p["type"] = "string";
      p["description"] = "Duration in DD:HH:MM format, e.g. 02:14:30";
      break;
    case FieldType::Time:
      p["type"] = "string";
      p["description"] = "Time in HH:MM format, e.g. 14:30";
      break;
    case FieldType::Color:
      p["type"] = "string";
      p["description"] = "Hex color code, e.g. #FF0000";
      break;
    case FieldType::Code:
      p["type"] = "string";
      if (v.language) p["description"] = "Code snippet in " + *v.language;
      if (v.max_length) p["maxLength"] = *v.max_length;
      break;
    case FieldType::GeoPoint:
      p = geometry("Point", "MultiPoint",
                   "GeoJSON Point or MultiPoint (WGS 84). Coordinates are [longitude, latitude].");
      break;
    case FieldType::GeoLine:
      p = geometry("LineString", "MultiLineString",
                   "GeoJSON LineString or MultiLineString (WGS 84). Coordinates are arrays of [longitude, "
                   "latitude] pairs.");
      break;
    case FieldType::GeoPolygon:
      p = geometry(
          "Polygon", "MultiPolygon",
          "GeoJSON Polygon or MultiPolygon (WGS 84). Polygon coordinates are arrays of linear rings; "
          "each ring is an array of [longitude, latitude] pairs and is closed (first point == last "
          "point).");
      break;
    case FieldType::Tags:
      p["type"] = "array";
      p["items"] = bj::object{{"type", "string"}};
      break;
    case FieldType::Range:
      p["type"] = "object";
      p["properties"] =
          bj::object{{"min", bj::object{{"type", "number"}}}, {"max", bj::object{{"type", "number"}}}};
      p["required"] = bj::array{"min", "max"};
      break;
    case FieldType::Rrule:
      p["type"] = "string";
      p["description"] = "RFC 5545 RRULE recurrence rule, e.g. FREQ=WEEKLY;BYDAY=MO,WE,FR";
      break;
    case FieldType::FileReference:
      p["type"] = "string";
      p["description"] = "File UID reference";
      break;
    // left_out_of_schema filters these kinds out before property_of is called.
    case FieldType::Uid:
    case FieldType::AutoIncrement:
      break;
  }
  // An instruction extends a base text: a date with "Start day" becomes "ISO 8601 date. Start
  // day". For the other kinds it replaces a description set in the switch, such as the currency
  // one.
  if (auto base = base_description(field)) {
    p["description"] = field.instruction ? *base + ". " + *field.instruction : *base;
  } else if (field.instruction) {
    p["description"] = *field.instruction;
  }
  return p;
}

// The number of combinations of one row of each listed type; past the largest count it stays there.
std::uint64_t combination_count(const model::RowIdsByEntityType& input_rows) {
  // Starting at one makes an empty request count as one combination, which matches cross_product.
  std::uint64_t count = 1;
  for (const auto& [type_id, row_ids] : input_rows.rows) {
    const std::uint64_t rows = row_ids.size();
    if (rows == 0) return 0;
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    // Dividing first detects overflow without causing it, since count * rows passes the maximum
    // exactly when count is above kMost / rows. Lists of 10, 20 and 5 ids give 1000.
    count = count > kMost / rows ? kMost : count * rows;
  }
  return count;
}

// True for fields the model is not asked for. inject_auto_fields makes the ids and copies the
// references, the default columns are injected after it, and `excluded` carries the names that the
// field mappings fill.
bool left_out_of_schema(const FieldDefinition& field, const std::vector<std::string>& excluded) {
  return field.auto_id.value_or(false) || field.field_type == FieldType::Uid ||
         field.field_type == FieldType::AutoIncrement || field.reference_entity_type_id ||
         field.default_column.value_or(false) ||
         std::find(excluded.begin(), excluded.end(), field.name) != excluded.end();
}

// ---- the run ------------------------------------------------------------------------------

struct Job {
  // Position in the list of combinations, sent with the row's events so that a reader can tell
  // which row they belong to.
  std::uint64_t index = 0;
  // The job's own copy of its rows, needed again after the answer for references and mappings.
  NamedInputs inputs;
  std::string prompt;
};

// What the detached task needs, moved into it as a whole. The shared pointers keep pool, gate and
// provider alive after run_transform has returned.
struct Run {
  Uuid template_id;
  Uuid user_id;
  Uuid output_type_id;
  Uuid process_id;
  std::vector<OutputFieldMapping> mappings;
  std::vector<FieldDefinition> fields;
  // The same definitions as `fields`, kept as JSON because inject_auto_fields looks the members up
  // by key.
  bj::value raw_fields;
  bj::value schema;
  std::vector<Job> jobs;
  TransformLimits limits;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<process_gate::ProcessGate> gate;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider;
  platform::Sender<SseFrame> events;
  std::uint64_t total_created = 0;
};

// A gone receiver is no reason to stop: the changes are still queued.
void emit(Run& run, SseFrame frame) {
  run.events.send(std::move(frame));
}

// The stop signal travels through the process's database row, so it is read again before each job.
// A missing row or a failed query counts as no request, and the run goes on.
bool stop_requested(Run& run) {
  try {
    auto row =
        run.pool->exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(run.process_id)})
            .maybe_one();
    return row && row->get<std::string>(0) == "stopping";
  } catch (const pg::Error&) {
    return false;
  }
}

// Reads the row's answer into `buffer`; false when the row failed (its event was sent).
bool read_answer(Run& run, const Job& job, std::string& buffer) {
  auto start = Clock::now();
  log::emit(
      log::Level::Info, kTarget, "llm_stream_start",
      {log::str("template_id", run.template_id.str()), log::display("index", std::to_string(job.index))});
  auto stream = run.provider->stream_completion(job.prompt, run.schema);
  // Three times are watched at once: the heartbeat is periodic, the stall limit restarts with each
  // chunk, and the cap counts from the start of the call.
  auto last_activity = start;
  auto next_heartbeat = start + run.limits.heartbeat;
  const auto cap_at = start + run.limits.cap;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  bool failed = false;
  // Setting `failed` ends the loop and also decides the return value, so each failure sends its
  // event through here.
  auto fail = [&](std::string message) {
    emit(run, sse_error(std::move(message)));
    failed = true;
  };
  while (!failed) {
    auto stall_at = last_activity + run.limits.stall;
    // Recomputed each round, because a chunk moves stall_at and a heartbeat moves next_heartbeat.
    auto deadline = std::min({next_heartbeat, stall_at, cap_at});
    std::optional<zarvo_llm_core::provider::LlmResult<zarvo_llm_core::provider::LlmChunk>> item;
    auto wait = stream.next_until(deadline, item);
    // An end without an error is a success even if no text came; run_row handles the empty buffer.
    if (wait == decltype(wait)::Ended) break;
    if (wait == decltype(wait)::Item) {
      if (const auto* error = std::get_if<LlmError>(&*item)) {
        log::emit(log::Level::Error, kTarget, "llm_stream_error", {log::str("error", error->text())});
        fail("LLM error: " + error->text());
        break;
      }
      const auto& chunk = std::get<zarvo_llm_core::provider::LlmChunk>(*item);
      if (const auto* text = chunk.get_if<zarvo_llm_core::provider::LlmChunk::Text>()) {
        buffer += text->content;
        bytes += text->content.size();
        ++chunks;
      }
      // Any chunk counts as activity, so one without text also restarts the stall limit.
      last_activity = Clock::now();
      continue;
    }
    auto now = Clock::now();
    // Reached only when the wait ran out. One branch runs per pass, so if several times are due
    // the heartbeat goes first and the limits wait for a later pass.
    if (now >= next_heartbeat) {
      emit(run, sse_frame(model::OrchestrationHeartbeatEvent{job.index, bytes, millis_since(start)}));
      // Adding to the old due time rather than to `now` keeps the beats from drifting.
      next_heartbeat += run.limits.heartbeat;
    } else if (now >= stall_at) {
      log::emit(log::Level::Warn, kTarget, "llm_stream_stalled",
                {log::display("stalled_ms", std::to_string(millis_since(last_activity))),
                 log::display("bytes_received", std::to_string(bytes))});
      // The limit is counted in milliseconds and shown in whole seconds: 90000 becomes 90s.
      fail("LLM stream stalled \u2014 no chunk for " + std::to_string(run.limits.stall.count() / 1000) + "s");
    } else if (now >= cap_at) {
      log::emit(log::Level::Warn, kTarget, "llm_stream_hard_cap_hit",
                {log::display("elapsed_ms", std::to_string(millis_since(start))),
                 log::display("bytes_received", std::to_string(bytes))});
      fail("LLM call exceeded hard cap of " + std::to_string(run.limits.cap.count() / 1000) + "s");
    }
  }
  log::emit(log::Level::Info, kTarget, "llm_stream_end",
            {log::display("elapsed_ms", std::to_string(millis_since(start))),
             log::display("bytes", std::to_string(bytes)), log::display("chunks", std::to_string(chunks)),
             log::display("failed", failed ? "true" : "false")});
  return !failed;
}

void run_row(Run& run, const Job& job) {
  emit(run, sse_frame(model::TransformRowStartEvent{job.index, run.jobs.size()}));
  std::string buffer;
  // A failed answer has already sent its event; an empty one ends the row with no change queued.
  if (!read_answer(run, job, buffer) || buffer.empty()) return;

  bj::value output;
  try {
    output = platform::json::parse_value(buffer);
  } catch (const std::exception& e) {
    // Limits the logged preview to 500 characters rather than bytes. A byte of the form 10xxxxxx
    // continues a UTF-8 character and is taken along with the bytes before it, so C3 A9 counts as
    // one character and is not cut in half.
    std::size_t preview = 0;
    for (std::size_t chars = 0; preview < buffer.size() && chars < 500; ++chars) {
      ++preview;
      while (preview < buffer.size() && (static_cast<unsigned char>(buffer[preview]) & 0xC0) == 0x80)
        ++preview;
    }
    log::emit(log::Level::Warn, kTarget, "llm_output_parse_failed",
              {log::str("error", e.what()), log::display("total_bytes", std::to_string(buffer.size())),
               log::str("output_preview", buffer.substr(0, preview))});
    emit(run, sse_error(std::string("Failed to parse LLM output: ") + e.what()));
    return;
  }
  // Points into job.inputs, which outlives this call, so the row data is not copied.
  std::vector<const bj::value*> rows;
  for (const auto& [name, data] : job.inputs) rows.push_back(&data);
  // These steps have to run between parsing and enqueue: they supply the fields that
  // left_out_of_schema kept from the model, and the queued change takes the output as it is then.
  inject_auto_fields(output, run.raw_fields, rows);
  apply_field_mappings(output, run.mappings, job.inputs);
  if (output.is_object()) entity_row_service::inject_default_columns_create(output, run.fields);

  try {
    auto change =
        pending_change_service::enqueue(*run.pool, run.user_id, run.output_type_id, std::nullopt, "create",
                                        output, std::nullopt, "template", run.template_id, std::nullopt);
    // Counted only once enqueue has returned, so a change that could not be queued is not in the
    // total of the done event.
    ++run.total_created;
    emit(run, sse_frame(model::TransformRowDoneEvent{job.index, change.change_id}));
  } catch (const AppError& e) {
    // Handled here so that the event names the step that failed; exceptions of other types go on
    // to run_task, which ends just this row.
    log::emit(log::Level::Error, kTarget, "transform_enqueue_failed", {log::str("error", e.display())});
    emit(run, sse_error("Failed to enqueue change: " + e.display()));
  }
}

void run_task(Run run) {
  // Optional, so that the permit can be released before the stream closes and a refused run can go
  // without one.
  std::optional<process_gate::ProcessPermit> permit;
  bool refused = false;
  try {
    permit.emplace(run.gate->acquire(*run.pool, run.process_id));
  } catch (const std::exception& e) {
    log::warn(kTarget, "ProcessGate acquire failed for transform {}: {}", run.template_id.str(), e.what());
    // A refused run skips the jobs but still sends the done event, with a total of 0, and closes
    // the stream.
    emit(run, sse_error(e.what()));
    refused = true;
  }
  if (!refused) {
    for (const auto& job : run.jobs) {
      // Looked at between jobs only, so a row under way is finished first. Nothing here takes back
      // changes already queued, and the done event still follows with the count so far.
      if (stop_requested(run)) break;
      try {
        run_row(run, job);
      } catch (const std::exception& e) {
        // A database failure outside the queue's own handling ends only this row.
        emit(run, sse_error(e.what()));
      }
    }
  }
  log::emit(log::Level::Info, kTarget, "transform_run done",
            {log::display("total_created", std::to_string(run.total_created))});
  emit(run, sse_frame(model::TransformDoneEvent{run.total_created}));
  // The permit's outcome (done) is written as it goes; then the stream ends.
  permit.reset();
  run.events.close();
}

}  // namespace

bj::object build_output_schema(const std::vector<FieldDefinition>& fields,
                               const std::vector<std::string>& excluded) {
  bj::object properties;
  bj::array required;
  for (const auto& field : fields) {
    if (left_out_of_schema(field, excluded)) continue;
    properties[field.name] = property_of(field);
    // Comes after the filter, so a field missing from the properties is not listed as required.
    if (field.required) required.emplace_back(field.name);
  }
  return bj::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Grows the combinations one input at a time, from a single empty one. Inputs A with rows 1, 2 and
// B with rows 3, 4 give A1 B3, A1 B4, A2 B3, A2 B4, so the last input changes fastest. No inputs
// leave the one empty combination, and an input without rows makes the result empty.
std::vector<Combination> cross_product(const Inputs& inputs) {
  std::vector<Combination> out(1);
  for (const auto& [name, rows] : inputs) {
    std::vector<Combination> next;
    next.reserve(out.size() * rows.size());
    for (const auto& combination : out) {
      for (const auto& row : rows) {
        auto extended = combination;
        extended.emplace_back(name, row);
        next.push_back(std::move(extended));
      }
    }
    out = std::move(next);
  }
  return out;
}

// Works on the raw JSON definitions and passes over elements that are not objects or have no
// string name. An output that is not an object is left alone.
void inject_auto_fields(bj::value& output, const bj::value& field_definitions,
                        const std::vector<const bj::value*>& input_rows) {
  if (!field_definitions.is_array() || !output.is_object()) return;
  auto& out = output.get_object();
  for (const auto& element : field_definitions.get_array()) {
    if (!element.is_object()) continue;
    const auto& def = element.get_object();
    const auto* name = def.if_contains("name");
    if (!name || !name->is_string()) continue;
    const auto* auto_id = def.if_contains("auto_id");
    const auto* kind = def.if_contains("field_type");
    if ((auto_id && auto_id->is_bool() && auto_id->get_bool()) || (kind && *kind == "uid")) {
      // The fresh id replaces any value the model gave under this name.
      out[name->get_string()] = Uuid::v4().str();
      continue;
    }
    const auto* reference = def.if_contains("reference_entity_type_id");
    if (!reference || reference->is_null()) continue;
    // The first input row with a member of this name supplies the reference, even if its value is
    // null. If no row has one, the output keeps what it held.
    for (const auto* row : input_rows) {
      if (!row || !row->is_object()) continue;
      if (const auto* value = row->get_object().if_contains(name->get_string())) {
        out[name->get_string()] = *value;
        break;
      }
    }
  }
}

void apply_field_mappings(bj::value& output, const std::vector<OutputFieldMapping>& mappings,
                          const NamedInputs& inputs) {
  model::apply_output_field_mappings(output, mappings, inputs);
}

SseFrame sse_error(std::string message) {
  return sse_frame(model::OrchestrationErrorEvent{std::move(message)});
}

platform::Receiver<SseFrame> run_transform(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<process_gate::ProcessGate> gate,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider, const Uuid& user_id,
    const Uuid& template_id, const RunTransformRequest& request, const TransformLimits& limits) {
  if (!gate) throw AppError::internal("the process gate is not running");
  auto prompt_template = template_service::get_template(*pool, template_id, user_id);
  if (!prompt_template.output_entity_type_id) throw AppError::bad_request(std::string(kNoOutputType));
  auto output_type = entity_type_service::verify_entity_type_ownership(
      *pool, *prompt_template.output_entity_type_id, user_id);

  Run run;
  run.template_id = template_id;
  run.user_id = user_id;
  run.output_type_id = output_type.entity_type_id;
  run.fields = model::field_definitions_or_empty(output_type.field_definitions);
  run.raw_fields = output_type.field_definitions;
  run.mappings = model::output_field_mappings_or_empty(prompt_template.output_field_mappings);
  // Mapped fields are passed as excluded, because their values come from the input rows and not
  // from the model.
  run.schema = build_output_schema(run.fields, model::mapped_field_names(run.mappings));
  run.limits = limits;

  // Filled in the order of request.input_rows.rows. The loading loop below walks the same
  // container with type_name in step, so neither loop may skip an entry or change the order.
  std::vector<std::string> type_names;
  for (const auto& [type_id, row_ids] : request.input_rows.rows)
    type_names.push_back(entity_type_service::verify_entity_type_ownership(*pool, type_id, user_id).name);
  // The size of the product comes from the id lists, before any row is read or any combination
  // built: a few long lists multiply into more combinations than memory holds.
  const auto count = combination_count(request.input_rows);
  // A count of 0 passes: a type with an empty id list leads to a run without jobs, which just
  // reports a total of 0.
  if (count > kMaxCombinations)
    throw AppError::bad_request("Cross-product produces " + std::to_string(count) + " combinations, max is " +
                                std::to_string(kMaxCombinations));
  Inputs inputs;
  auto type_name = type_names.begin();
  for (const auto& [type_id, row_ids] : request.input_rows.rows) {
    std::vector<bj::value> rows;
    for (const auto& row_id : row_ids)
      rows.push_back(entity_row_service::get_entity_row(*pool, user_id, row_id).data);
    inputs.emplace_back(std::move(*type_name++), std::move(rows));
  }
  auto combinations = cross_product(inputs);

  // Every check passed: only now the run takes its place in the queue.
  run.process_id = gate->enqueue(*pool, user_id, process_gate::ProcessKind::Transform, template_id,
                                 "Transform \u00b7 " + template_id.str(), std::nullopt, std::nullopt);
  log::emit(
      log::Level::Info, kTarget, "transform_run starting",
      {log::str("template_id", template_id.str()), log::str("user_id", user_id.str()),
       log::display("total_combinations", std::to_string(combinations.size())),
       log::display("schema_field_count", std::to_string(run.schema.at("properties").as_object().size()))});

  for (std::size_t i = 0; i < combinations.size(); ++i) {
    Job job;
    job.index = i;
    // The data can be moved because each combination is used once. Two types with the same name
    // share a key, and the later one's row replaces the earlier.
    for (auto& [name, data] : combinations[i]) job.inputs.insert_or_assign(name, std::move(data));
    job.prompt = template_service::resolve_prompt(prompt_template.prompt_text, job.inputs);
    run.jobs.push_back(std::move(job));
  }
  // Moved only here, because the calls above still use pool and gate.
  run.pool = std::move(pool);
  run.gate = std::move(gate);
  run.provider = std::move(provider);
  auto [tx, rx] = platform::channel<SseFrame>(kEventCapacity);
  run.events = std::move(tx);
  // Without mutable the captured Run would be const inside the lambda and could not be moved on to
  // run_task.
  platform::spawn_detached([run = std::move(run)]() mutable { run_task(std::move(run)); });
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(rx);
}

}  // namespace zarvo_backend::services::transform_service
