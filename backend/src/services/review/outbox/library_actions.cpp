/*
 * Applies approved creates, updates and deletes to the user's library items. An update checks the
 * id, then the payload, then writes through the owning service; a create starts at the payload,
 * and a delete needs the id alone. Faults found in the input come back as failure outcomes, while
 * errors thrown by the services pass through to the caller. Skills differ: their members are read
 * one by one and written straight through the repository, so database errors are turned into
 * failures here. Every handler builds its success result with done().
 */
#include "services/review/outbox/library_actions.hpp"

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "models/agent_config/persona.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "models/protocols/protocol.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "services/protocols/protocol_service.hpp"
#include "services/templates/file_template_service.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::services::outbox {

namespace json = boost::json;
namespace mo = models::orchestration;
namespace mw = models::workflow;
namespace mp = models::protocol;
namespace pg = platform::pg;
using platform::Uuid;

namespace {

// The member `key` as a UUID; none when it is absent, no string or no UUID.
std::optional<Uuid> id_member(const json::value& input, std::string_view key) {
  // members_of gives the object view of the input; the three ways to have no usable id are merged,
  // and missing_id words them as one failure.
  const auto* found = members_of(input).if_contains(key);
  if (!found || !found->is_string()) return std::nullopt;
  return Uuid::parse(std::string_view(found->get_string()));
}

// Builds the shared wording: "update_persona" and "persona_id" give "update_persona: missing or
// invalid 'persona_id'".
ActionOutcome missing_id(std::string_view action, std::string_view key) {
  return ActionOutcome::failure(std::string(action) + ": missing or invalid '" + std::string(key) + "'");
}

// The stored input read as the request record T; on failure `error` holds the action's text.
template <class T>
std::optional<T> read_payload(const json::value& input, std::string_view action, std::string& error) {
  // Just the reader's own error is turned into text; other exceptions leave the handler. `error`
  // is written on failure alone, so callers look at the empty result first and use the text only
  // then.
  try {
    return platform::json::read<T>(input);
  } catch (const platform::json::ReadError& e) {
    error = std::string(action) + ": invalid payload: " + e.what();
    return std::nullopt;
  }
}

// {"name", "status", "<kind>_id"}; no name after a delete.
ActionOutcome done(std::string_view status, std::string_view id_key, const Uuid& id,
                   const std::string* name = nullptr) {
  // The name is copied out of the pointer before the function returns, so callers may pass the
  // address of a field in a local record. A null pointer leaves the key out altogether instead of
  // writing null.
  json::object result;
  if (name) result["name"] = *name;
  result["status"] = status;
  result[id_key] = id.str();
  json::value value(std::move(result));
  // The place of the id key depends on the kind: "persona_id" sorts between name and status,
  // "workflow_id" after both. Sorting here gives a stable order whichever key was passed.
  platform::json::sort_keys(value);
  return ActionOutcome::success(std::move(value));
}

}  // namespace

// ---- prompt templates ----

ActionOutcome perform_create_template(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request = read_payload<mo::CreateTemplateRequest>(input, "create_template", error);
  if (!request) return ActionOutcome::failure(error);
  // The id and name reported below come from the record the service returns, not from the request,
  // so they show what the service made of the input.
  auto created = template_service::create_template(ctx.pool, ctx.user_id, *request);
  return done("created", "template_id", created.template_id, &created.name);
}

ActionOutcome perform_update_template(const ActionContext& ctx, const json::value& input) {
  // The id is checked before the payload, so an input with both faults reports the id. The other
  // updates with a typed payload keep this order.
  const auto id = id_member(input, "template_id");
  if (!id) return missing_id("update_template", "template_id");
  std::string error;
  auto request = read_payload<mo::UpdateTemplateRequest>(input, "update_template", error);
  if (!request) return ActionOutcome::failure(error);
  // This service takes the template id before the user id, the reverse of the file template
  // service below; mind the order when copying a call between the two.
  auto updated = template_service::update_template(ctx.pool, *id, ctx.user_id, *request);
  return done("updated", "template_id", updated.template_id, &updated.name);
}

ActionOutcome perform_delete_template(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "template_id");
  if (!id) return missing_id("delete_template", "template_id");
  // "deleted" is reported when the call returns normally; an error thrown by the service skips
  // done() and reaches the caller.
  template_service::delete_template(ctx.pool, *id, ctx.user_id);
  return done("deleted", "template_id", *id);
}

// ---- file templates ----

ActionOutcome perform_create_file_template(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request = read_payload<mo::CreateFileTemplateRequest>(input, "create_file_template", error);
  if (!request) return ActionOutcome::failure(error);
  // File templates share the "template_id" key with prompt templates, so a result does not show by
  // its key which of the two kinds it belongs to.
  auto created = file_template_service::create_file_template(ctx.pool, ctx.user_id, *request);
  return done("created", "template_id", created.template_id, &created.name);
}

ActionOutcome perform_update_file_template(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "template_id");
  if (!id) return missing_id("update_file_template", "template_id");
  std::string error;
  auto request = read_payload<mo::UpdateFileTemplateRequest>(input, "update_file_template", error);
  if (!request) return ActionOutcome::failure(error);
  // The user id comes first here, unlike in template_service::update_template.
  auto updated = file_template_service::update_file_template(ctx.pool, ctx.user_id, *id, *request);
  return done("updated", "template_id", updated.template_id, &updated.name);
}

ActionOutcome perform_delete_file_template(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "template_id");
  if (!id) return missing_id("delete_file_template", "template_id");
  file_template_service::delete_file_template(ctx.pool, ctx.user_id, *id);
  return done("deleted", "template_id", *id);
}

// ---- personas ----

ActionOutcome perform_create_persona(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request = read_payload<models::persona::CreatePersonaRequest>(input, "create_persona", error);
  if (!request) return ActionOutcome::failure(error);
  // The service trims and measures the texts and checks the preset's owner before it inserts.
  auto created = persona_service::create_persona(ctx.pool, ctx.user_id, *request);
  return done("created", "persona_id", created.persona_id, &created.name);
}

ActionOutcome perform_update_persona(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "persona_id");
  if (!id) return missing_id("update_persona", "persona_id");
  std::string error;
  auto request = read_payload<models::persona::UpdatePersonaRequest>(input, "update_persona", error);
  if (!request) return ActionOutcome::failure(error);
  // The id read from the input picks the row, while the request carries the changes; the result
  // then uses the returned record's id and name.
  auto updated = persona_service::update_persona(ctx.pool, ctx.user_id, *id, *request);
  return done("updated", "persona_id", updated.persona_id, &updated.name);
}

ActionOutcome perform_delete_persona(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "persona_id");
  if (!id) return missing_id("delete_persona", "persona_id");
  persona_service::delete_persona(ctx.pool, ctx.user_id, *id);
  return done("deleted", "persona_id", *id);
}

// ---- skills ----

ActionOutcome perform_create_skill(const ActionContext& ctx, const json::value& input) {
  using namespace user_skill_service;
  // Skills have no request record here, so the members are checked one at a time and the first
  // fault is the one reported: with both name and body missing, the failure names 'name'.
  const auto name = required_skill_text(input, "name");
  if (!name) return ActionOutcome::failure("create_skill: missing or empty 'name'");
  // The description is optional: when the helper yields none, an empty text is stored and the
  // create goes on.
  const auto description = skill_text_member(input, "description").value_or("");
  const auto body = required_skill_text(input, "body");
  if (!body) return ActionOutcome::failure("create_skill: missing or empty 'body'");
  models::skill::Skill created;
  // The repository is called without a service in between, so a database error is turned into a
  // failure text here. Exceptions of other types still pass to the caller.
  try {
    created =
        SkillRepository(ctx.pool).insert(Uuid::v4(), ctx.user_id, *name, description, *body, std::nullopt);
  } catch (const pg::Error& e) {
    return ActionOutcome::failure(std::string("Failed to create skill: ") + e.what());
  }
  return done("created", "skill_id", created.skill_id, &created.name);
}

ActionOutcome perform_update_skill(const ActionContext& ctx, const json::value& input) {
  using namespace user_skill_service;
  const auto id = id_member(input, "skill_id");
  if (!id) return missing_id("update_skill", "skill_id");
  // With nothing to set the repository refuses before any statement is sent.
  const auto changes = skill_changes(input);
  models::skill::Skill updated;
  try {
    // The user id goes in with the skill id, and the changes are passed as separate values for
    // name, description and body. Errors other than pg::Error are left to the caller.
    updated = SkillRepository(ctx.pool).update(ctx.user_id, *id, changes.name, changes.description,
                                               changes.body, std::nullopt);
  } catch (const pg::Error& e) {
    return ActionOutcome::failure(std::string("Failed to update skill: ") + e.what());
  }
  return done("updated", "skill_id", updated.skill_id, &updated.name);
}

ActionOutcome perform_delete_skill(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "skill_id");
  if (!id) return missing_id("delete_skill", "skill_id");
  // Holds the count the repository returns, which is how a delete that matched nothing is told
  // from a real one; the statement itself does not fail in that case.
  std::int64_t deleted = 0;
  try {
    deleted = user_skill_service::SkillRepository(ctx.pool).remove(ctx.user_id, *id);
  } catch (const pg::Error& e) {
    return ActionOutcome::failure(std::string("Failed to delete skill: ") + e.what());
  }
  // A delete that matched no skill of the user did not happen.
  if (deleted == 0) throw error::AppError::not_found("not found");
  return done("deleted", "skill_id", *id);
}

// ---- tool presets ----

namespace {

// The tool's check of the tool names a preset adds or removes, when the approval knows the
// tools of this build.
std::optional<ActionOutcome> refuse_unknown_tools(const ActionContext& ctx, std::string_view action,
                                                  const json::value& input) {
  // Without a list of known tools there is nothing to compare with, so the check is skipped and
  // the names go on to the service. An empty result therefore means "not refused", not "verified".
  if (!ctx.env.known_tool_names) return std::nullopt;
  if (auto refusal = tool_preset_service::unknown_tool_names(input, *ctx.env.known_tool_names))
    return ActionOutcome::failure(std::string(action) + ": " + *refusal);
  return std::nullopt;
}

}  // namespace

ActionOutcome perform_create_tool_preset(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request =
      read_payload<models::tool_preset::CreateToolPresetRequest>(input, "create_tool_preset", error);
  if (!request) return ActionOutcome::failure(error);
  // Runs on the raw input after the payload was read and before the write, so an unknown tool name
  // leaves the database untouched.
  if (auto refused = refuse_unknown_tools(ctx, "create_tool_preset", input)) return *refused;
  // The service checks the name and the categories before it inserts.
  auto created = tool_preset_service::create_preset(ctx.pool, ctx.user_id, *request);
  return done("created", "preset_id", created.preset_id, &created.name);
}

ActionOutcome perform_update_tool_preset(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "preset_id");
  if (!id) return missing_id("update_tool_preset", "preset_id");
  std::string error;
  auto request =
      read_payload<models::tool_preset::UpdateToolPresetRequest>(input, "update_tool_preset", error);
  if (!request) return ActionOutcome::failure(error);
  // Same order as the create: id, payload and tool names are settled before the service changes
  // the preset.
  if (auto refused = refuse_unknown_tools(ctx, "update_tool_preset", input)) return *refused;
  auto updated = tool_preset_service::update_preset(ctx.pool, ctx.user_id, *id, *request);
  return done("updated", "preset_id", updated.preset_id, &updated.name);
}

ActionOutcome perform_delete_tool_preset(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "preset_id");
  if (!id) return missing_id("delete_tool_preset", "preset_id");
  // A delete reads nothing but the id, so neither a payload check nor the tool name check applies.
  tool_preset_service::delete_preset(ctx.pool, ctx.user_id, *id);
  return done("deleted", "preset_id", *id);
}

// ---- protocols ----

ActionOutcome perform_create_protocol(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request = read_payload<mp::CreateProtocolRequest>(input, "create_protocol", error);
  if (!request) return ActionOutcome::failure(error);
  // The dependency check runs before the transaction; steps, prompts and edges are written in one.
  protocol_service::validate_request_dag(request->steps);
  auto created = protocol_service::create_protocol(ctx.pool, ctx.user_id, *request);
  return done("created", "protocol_id", created.protocol_id, &created.name);
}

ActionOutcome perform_update_protocol(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "protocol_id");
  if (!id) return missing_id("update_protocol", "protocol_id");
  const auto* force_member = members_of(input).if_contains("force");
  // Just a JSON true counts as force. An absent member, null, the number 1 or the string "true"
  // all give false, so a badly typed flag falls on the side that keeps the history.
  const bool force = force_member && force_member->is_bool() && force_member->get_bool();
  std::string error;
  // The create record is used for the update too: the input describes the whole protocol that
  // replaces the old one, not a set of changes. That is why `force` is read separately above.
  auto request = read_payload<mp::CreateProtocolRequest>(input, "update_protocol", error);
  if (!request) return ActionOutcome::failure(error);
  // Checked before update_protocol, so a bad step graph is reported ahead of any history conflict,
  // even when force is set.
  protocol_service::validate_request_dag(request->steps);
  // The service locks the protocol's row and counts its history inside its transaction.
  auto outcome = protocol_service::update_protocol(ctx.pool, ctx.user_id, *id, *request, force);
  // The service reports a protocol in use as a value, not an exception, and it must be tested
  // before done(); without this branch a refused replace would be reported as "updated".
  if (const auto* in_use = std::get_if<protocol_service::InUse>(&outcome))
    return ActionOutcome::failure("update_protocol: protocol has history (" +
                                  protocol_service::usage_counts(in_use->usage) +
                                  "); set force to replace it");
  // No name is passed, so the result holds the status and the id from the input.
  return done("updated", "protocol_id", *id);
}

ActionOutcome perform_delete_protocol(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "protocol_id");
  if (!id) return missing_id("delete_protocol", "protocol_id");
  protocol_service::delete_protocol(ctx.pool, ctx.user_id, *id);
  return done("deleted", "protocol_id", *id);
}

// ---- workflows ----

ActionOutcome perform_create_workflow(const ActionContext& ctx, const json::value& input) {
  std::string error;
  auto request = read_payload<mw::CreateUnifiedWorkflowRequest>(input, "create_workflow", error);
  if (!request) return ActionOutcome::failure(error);
  // Every check of the definition runs before the one transaction that writes it.
  auto detail = unified_workflow_service::create_workflow(ctx.pool, ctx.user_id, *request);
  // The service returns a detail record with the workflow nested inside it, hence the extra step
  // to reach id and name.
  return done("created", "workflow_id", detail.workflow.workflow_id, &detail.workflow.name);
}

ActionOutcome perform_update_workflow(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "workflow_id");
  if (!id) return missing_id("update_workflow", "workflow_id");
  std::string error;
  auto request = read_payload<mw::UpdateUnifiedWorkflowRequest>(input, "update_workflow", error);
  if (!request) return ActionOutcome::failure(error);
  // The workflow service takes the workflow id before the user id, as template_service does; most
  // services used here take the user first.
  auto detail = unified_workflow_service::update_workflow(ctx.pool, *id, ctx.user_id, *request);
  return done("updated", "workflow_id", detail.workflow.workflow_id, &detail.workflow.name);
}

ActionOutcome perform_delete_workflow(const ActionContext& ctx, const json::value& input) {
  const auto id = id_member(input, "workflow_id");
  if (!id) return missing_id("delete_workflow", "workflow_id");
  // Same argument order as the update: workflow id, then user id.
  unified_workflow_service::delete_workflow(ctx.pool, *id, ctx.user_id);
  return done("deleted", "workflow_id", *id);
}

}  // namespace zarvo_backend::services::outbox
