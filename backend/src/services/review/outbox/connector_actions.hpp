#pragma once
// The approved creations of the agent's connector tools. "create_connector" creates the API
// connector under the provisional id its proposal carries (`connector_id`), so a schedule
// proposed on that id meanwhile names the real connector. The credential named in
// `auth_credential_ref` is not looked up: a connector whose secret is not stored yet is created
// all the same.
//
// Result: {"connector_id", "name", "status": "created", "target_entity_type_id"}. Failures:
// "create_connector: missing or invalid 'connector_id'", "create_connector: invalid feed
// payload: <reader's description>", or the service's AppError text ("Bad request: …",
// "Database error: …" for an id that exists already).

//
// "create_schedule" creates the schedule its input describes; a schedule of an API connector whose
// credential does not resolve is created inactive. Result: {"is_active", "next_run_at",
// "schedule_id", "status": "created"}. Failures: "create_schedule: invalid payload: …", "Not found:
// not found" for a connector that is gone, or the schedule service's AppError text.
//
// "create_browser_connector" creates the browser connector under the provisional id of its
// proposal, with the store's checks (a readable flow, append only, the caller's target type).
// Result: {"connector_id", "name", "status": "created", "target_entity_type_id"}. Failures:
// "create_browser_connector: missing or invalid 'connector_id'", "create_browser_connector:
// invalid payload: …", or the store's AppError text.

//
// "preview_connector" runs the dry run that the agent's preview of a POSTing connector proposed:
// the request sent once through the outbound screen, the records extracted and sampled, nothing
// stored. Result: the preview ({"http_status", "raw_response", "record_count", "sample", …}).
// Failures: "preview_connector: invalid feed payload: …", or the request's failure text.

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

ActionOutcome perform_create_connector(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_create_schedule(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_create_browser_connector(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_preview_connector(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
