/*
 * Turns workflow rows into structs and run events into Server-Sent Event frames, and supplies the
 * JSON implementations of both groups. The public sse_frame() overloads all go through one private
 * template, so the frame's layout is decided in a single place.
 */
#include "models/workflows/orchestration_runs.hpp"

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

// Works for a type that has a static kEvent and a JSON form. A TransformRowStartEvent with index 0
// and total 3 gives the event "row_start" and a data text holding those two numbers.
template <class E>
SseFrame frame_of(const E& e) {
  // The event name is a view of a string literal, so it stays valid after `e` is gone; the data
  // text is owned by the frame.
  return {E::kEvent, platform::json::to_string(e)};
}

}  // namespace

// Only AgentRowDoneEvent names a member to leave out when none; the optional members of the other
// records are not listed that way.
ZARVO_JSON_RECORD_IMPL(Workflow)
ZARVO_JSON_RECORD_IMPL(WorkflowStepDetail)
ZARVO_JSON_RECORD_IMPL(WorkflowDetail)
ZARVO_JSON_RECORD_IMPL(WorkflowListResponse)
ZARVO_JSON_RECORD_IMPL(CreateWorkflowStepRequest)
ZARVO_JSON_RECORD_IMPL(CreateWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(UpdateWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(RunWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(TransformRowStartEvent)
ZARVO_JSON_RECORD_IMPL(OrchestrationHeartbeatEvent)
ZARVO_JSON_RECORD_IMPL(TransformRowDoneEvent)
ZARVO_JSON_RECORD_IMPL(OrchestrationErrorEvent)
ZARVO_JSON_RECORD_IMPL(TransformDoneEvent)
ZARVO_JSON_RECORD_IMPL(AgentRunStartEvent)
ZARVO_JSON_RECORD_IMPL(AgentRowStartEvent)
ZARVO_JSON_RECORD_IMPL(AgentRowDoneEvent, .skip_if_none = {"error_message"})
ZARVO_JSON_RECORD_IMPL(AgentRunDoneEvent)
ZARVO_JSON_RECORD_IMPL(WorkflowStepStartEvent)
ZARVO_JSON_RECORD_IMPL(WorkflowStepDoneEvent)
ZARVO_JSON_RECORD_IMPL(WorkflowDoneEvent)

Workflow Workflow::from_row(const platform::pg::Row& row) {
  Workflow w;
  w.workflow_id = row.get<Uuid>("workflow_id");
  w.user_id = row.get<Uuid>("user_id");
  w.name = row.get<std::string>("name");
  // Read as optional because the column may be NULL, as is the session id below.
  w.description = row.get<std::optional<std::string>>("description");
  w.derived_from_session_id = row.get<std::optional<Uuid>>("derived_from_session_id");
  w.created_at = row.get<Timestamp>("created_at");
  w.updated_at = row.get<Timestamp>("updated_at");
  return w;
}

// template_name belongs to the prompt template and not to the step, so the query has to join the
// two and use this column name.
WorkflowStepDetail WorkflowStepDetail::from_row(const platform::pg::Row& row) {
  WorkflowStepDetail s;
  s.step_id = row.get<Uuid>("step_id");
  s.template_id = row.get<Uuid>("template_id");
  s.step_order = row.get<std::int32_t>("step_order");
  s.template_name = row.get<std::string>("template_name");
  return s;
}

// The overloads stay separate functions so that the template can remain local to this file; a new
// event needs one here as well as in the header.
SseFrame sse_frame(const TransformRowStartEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const OrchestrationHeartbeatEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const TransformRowDoneEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const OrchestrationErrorEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const TransformDoneEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const AgentRunStartEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const AgentRowStartEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const AgentRowDoneEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const AgentRunDoneEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const WorkflowStepStartEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const WorkflowStepDoneEvent& e) {
  return frame_of(e);
}
SseFrame sse_frame(const WorkflowDoneEvent& e) {
  return frame_of(e);
}

}  // namespace zarvo_backend::models::orchestration
