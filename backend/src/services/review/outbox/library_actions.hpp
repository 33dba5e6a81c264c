#pragma once
// The actions that change the user's library once approved: prompt templates, file templates,
// personas, skills, tool presets, protocols and workflows, each created, changed or deleted
// through the same service call the authoring tool makes without approval. Every handler reads
// its members from the stored input (which may have been edited while pending) and runs the
// tool's checks again before it writes.
//
// Results: {"name", "status": "created"|"updated", "<kind>_id"} after a create or update (the
// name as stored; a protocol's update carries no name), {"status": "deleted", "<kind>_id"} after
// a delete. Failures: "<action>: missing or invalid '<kind>_id'", "<action>: invalid payload:
// <reader's description>", "<action>: <the tool's own refusal>", or the service's AppError text.

#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::services::outbox {

ActionOutcome perform_create_template(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_template(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_template(const ActionContext& ctx, const boost::json::value& input);

ActionOutcome perform_create_file_template(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_file_template(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_file_template(const ActionContext& ctx, const boost::json::value& input);

ActionOutcome perform_create_persona(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_persona(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_persona(const ActionContext& ctx, const boost::json::value& input);

// Database-held skills only: a create never makes a folder, an update never touches one.
ActionOutcome perform_create_skill(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_skill(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_skill(const ActionContext& ctx, const boost::json::value& input);

ActionOutcome perform_create_tool_preset(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_tool_preset(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_tool_preset(const ActionContext& ctx, const boost::json::value& input);

// A replace without `force` of a protocol with session history changes nothing and fails with
// "update_protocol: protocol has history (…); set force to replace it".
ActionOutcome perform_create_protocol(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_protocol(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_protocol(const ActionContext& ctx, const boost::json::value& input);

// The delete archives the workflow.
ActionOutcome perform_create_workflow(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_update_workflow(const ActionContext& ctx, const boost::json::value& input);
ActionOutcome perform_delete_workflow(const ActionContext& ctx, const boost::json::value& input);

}  // namespace zarvo_backend::services::outbox
