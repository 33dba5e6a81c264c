/*
 * Declares the stored form of a template chain, the bodies of its requests and the payloads of run
 * events. Rows become structs through the from_row() functions, while events go the other way: a
 * run fills a payload and sse_frame() turns it into an event name and a data text. The events of
 * the three kinds of run share some names, so a receiver has to know which run a stream belongs to
 * before it reads a payload.
 */
#pragma once
// Template chains (an ordered list of prompt templates run over rows) and the progress events
// that transform, per-row agent and template-chain runs send as Server-Sent Events.

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::orchestration {

// A row of `workflows`.
struct Workflow {
  Uuid workflow_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  // None when the row holds no session id.
  std::optional<Uuid> derived_from_session_id;
  Timestamp created_at;
  Timestamp updated_at;

  // Expects the columns to carry the same names as the members above.
  static Workflow from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Workflow, (),
                      (workflow_id, user_id, name, description, derived_from_session_id, created_at,
                       updated_at))
ZARVO_JSON_RECORD(Workflow)

// One step joined with its prompt template's name.
struct WorkflowStepDetail {
  Uuid step_id;
  Uuid template_id;
  // The step's place in the chain as a number, which the step events repeat.
  std::int32_t step_order = 0;
  std::string template_name;

  // Needs a row from a query that joins the template, since template_name is not part of the step
  // itself.
  static WorkflowStepDetail from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(WorkflowStepDetail, (), (step_id, template_id, step_order, template_name))
ZARVO_JSON_RECORD(WorkflowStepDetail)

struct WorkflowDetail {
  // A member and not a base, so the JSON has the workflow's fields inside a "workflow" object,
  // next to "steps".
  Workflow workflow;
  std::vector<WorkflowStepDetail> steps;
};
BOOST_DESCRIBE_STRUCT(WorkflowDetail, (), (workflow, steps))
ZARVO_JSON_RECORD(WorkflowDetail)

struct WorkflowListResponse {
  // The list sits in an object under "data", not at the top level of the answer.
  std::vector<Workflow> data;
};
BOOST_DESCRIBE_STRUCT(WorkflowListResponse, (), (data))
ZARVO_JSON_RECORD(WorkflowListResponse)

struct CreateWorkflowStepRequest {
  // Names the template by id only; its name appears when the step is read back as a
  // WorkflowStepDetail.
  Uuid template_id;
  std::int32_t step_order = 0;
};
BOOST_DESCRIBE_STRUCT(CreateWorkflowStepRequest, (), (template_id, step_order))
ZARVO_JSON_RECORD(CreateWorkflowStepRequest)

struct CreateWorkflowRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<CreateWorkflowStepRequest> steps;  // required, may be empty
};
BOOST_DESCRIBE_STRUCT(CreateWorkflowRequest, (), (name, description, steps))
ZARVO_JSON_RECORD(CreateWorkflowRequest)

// None keeps the stored value; a given "steps" replaces all steps ([] removes them).
struct UpdateWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  // The optional around the vector is what tells a missing list from an empty one; a plain vector
  // would make an update of the name alone look like a removal of all steps.
  std::optional<std::vector<CreateWorkflowStepRequest>> steps;
};
BOOST_DESCRIBE_STRUCT(UpdateWorkflowRequest, (), (name, description, steps))
ZARVO_JSON_RECORD(UpdateWorkflowRequest)

struct RunWorkflowRequest {
  // Groups the row ids by entity type, so one run can take rows of several types: two types with
  // three and one ids make two map entries and four rows.
  RowIdsByEntityType input_rows;
};
BOOST_DESCRIBE_STRUCT(RunWorkflowRequest, (), (input_rows))
ZARVO_JSON_RECORD(RunWorkflowRequest)

// ------------------------------------------------------------------------------------------------
// Run events. Each payload has its SSE event name; sse_frame() gives the name and the compact
// JSON data of one message.

struct SseFrame {
  // Does not own its text. sse_frame() points it at a kEvent literal; a frame filled from a
  // temporary string would be left with a dangling view.
  std::string_view event;
  std::string data;
};

// Row transform run.
struct TransformRowStartEvent {
  // AgentRowStartEvent uses the same name with more members, so the name alone does not tell the
  // payload's type.
  static constexpr std::string_view kEvent = "row_start";
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};
// kEvent is left out of the described members, here and in the other events: the name travels in
// the frame's event field, not in the JSON data.
BOOST_DESCRIBE_STRUCT(TransformRowStartEvent, (), (index, total))
ZARVO_JSON_RECORD(TransformRowStartEvent)

struct OrchestrationHeartbeatEvent {
  static constexpr std::string_view kEvent = "heartbeat";
  // Tells which row the progress figures belong to.
  std::uint64_t index = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t elapsed_ms = 0;
};
BOOST_DESCRIBE_STRUCT(OrchestrationHeartbeatEvent, (), (index, bytes_received, elapsed_ms))
ZARVO_JSON_RECORD(OrchestrationHeartbeatEvent)

// How often a transform run reports while a row's answer streams in.
inline constexpr std::chrono::seconds kHeartbeatInterval{10};

struct TransformRowDoneEvent {
  // Shared with AgentRowDoneEvent, whose payload has a status and no created_row_id.
  static constexpr std::string_view kEvent = "row_done";
  std::uint64_t index = 0;
  Uuid created_row_id;  // the change_id of the queued "create" change
};
BOOST_DESCRIBE_STRUCT(TransformRowDoneEvent, (), (index, created_row_id))
ZARVO_JSON_RECORD(TransformRowDoneEvent)

// Sent by transform and template-chain runs.
struct OrchestrationErrorEvent {
  static constexpr std::string_view kEvent = "error";
  // The only member, so a row or step that matters to the reader has to be named in the text.
  std::string message;
};
BOOST_DESCRIBE_STRUCT(OrchestrationErrorEvent, (), (message))
ZARVO_JSON_RECORD(OrchestrationErrorEvent)

struct TransformDoneEvent {
  static constexpr std::string_view kEvent = "done";
  std::uint64_t total_created = 0;
};
BOOST_DESCRIBE_STRUCT(TransformDoneEvent, (), (total_created))
ZARVO_JSON_RECORD(TransformDoneEvent)

// Per-row agent run.
struct AgentRunStartEvent {
  static constexpr std::string_view kEvent = "run_start";
  // Repeated in the other agent events, which lets a receiver tie them to this run.
  Uuid run_id;
  std::uint64_t total_rows = 0;
  std::vector<Uuid> session_ids;
};
BOOST_DESCRIBE_STRUCT(AgentRunStartEvent, (), (run_id, total_rows, session_ids))
ZARVO_JSON_RECORD(AgentRunStartEvent)

struct AgentRowStartEvent {
  // Same name as the transform run's event, but this payload also identifies the run, row and
  // session.
  static constexpr std::string_view kEvent = "row_start";
  Uuid run_id;
  Uuid row_id;
  Uuid session_id;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(AgentRowStartEvent, (), (run_id, row_id, session_id, index, total))
ZARVO_JSON_RECORD(AgentRowStartEvent)

struct AgentRowDoneEvent {
  // Unlike the start event it carries no index, so a receiver pairs the two by row_id or
  // session_id.
  static constexpr std::string_view kEvent = "row_done";
  Uuid run_id;
  Uuid row_id;
  Uuid session_id;
  // A plain text and not an enum, so the compiler does not catch a misspelled status.
  std::string status;                        // "ok" or "error"
  std::optional<std::string> error_message;  // left out when none
};
BOOST_DESCRIBE_STRUCT(AgentRowDoneEvent, (), (run_id, row_id, session_id, status, error_message))
ZARVO_JSON_RECORD(AgentRowDoneEvent)

struct AgentRunDoneEvent {
  static constexpr std::string_view kEvent = "run_done";
  Uuid run_id;
  std::uint64_t ok_count = 0;
  std::uint64_t error_count = 0;
  // Milliseconds, as in the heartbeat's elapsed_ms.
  std::uint64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(AgentRunDoneEvent, (), (run_id, ok_count, error_count, duration_ms))
ZARVO_JSON_RECORD(AgentRunDoneEvent)

// Template chain run.
struct WorkflowStepStartEvent {
  static constexpr std::string_view kEvent = "step_start";
  // WorkflowStepDoneEvent repeats this number but not the template's name, so a receiver that
  // wants to show the name at the end has to remember it from here.
  std::int32_t step_order = 0;
  std::string template_name;
  std::uint64_t row_count = 0;
};
BOOST_DESCRIBE_STRUCT(WorkflowStepStartEvent, (), (step_order, template_name, row_count))
ZARVO_JSON_RECORD(WorkflowStepStartEvent)

struct WorkflowStepDoneEvent {
  static constexpr std::string_view kEvent = "step_done";
  std::int32_t step_order = 0;
  std::uint64_t rows_created = 0;
};
BOOST_DESCRIBE_STRUCT(WorkflowStepDoneEvent, (), (step_order, rows_created))
ZARVO_JSON_RECORD(WorkflowStepDoneEvent)

struct WorkflowDoneEvent {
  static constexpr std::string_view kEvent = "workflow_done";
  // The step events have no run id; among the chain's own events it comes only with this last one.
  Uuid run_id;
  std::uint64_t total_rows_created = 0;
};
BOOST_DESCRIBE_STRUCT(WorkflowDoneEvent, (), (run_id, total_rows_created))
ZARVO_JSON_RECORD(WorkflowDoneEvent)

SseFrame sse_frame(const TransformRowStartEvent& e);
// The overload is picked by the static type of the argument. A new event type needs its own
// declaration here and a definition beside the others.
SseFrame sse_frame(const OrchestrationHeartbeatEvent& e);
SseFrame sse_frame(const TransformRowDoneEvent& e);
SseFrame sse_frame(const OrchestrationErrorEvent& e);
SseFrame sse_frame(const TransformDoneEvent& e);
SseFrame sse_frame(const AgentRunStartEvent& e);
SseFrame sse_frame(const AgentRowStartEvent& e);
SseFrame sse_frame(const AgentRowDoneEvent& e);
SseFrame sse_frame(const AgentRunDoneEvent& e);
SseFrame sse_frame(const WorkflowStepStartEvent& e);
SseFrame sse_frame(const WorkflowStepDoneEvent& e);
SseFrame sse_frame(const WorkflowDoneEvent& e);

}  // namespace zarvo_backend::models::orchestration
