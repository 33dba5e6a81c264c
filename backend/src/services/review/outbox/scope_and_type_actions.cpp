/*
 * Carries out two agent proposals on the user's own setup: widening a conversation's scope and
 * creating an entity type. Both read loosely typed JSON arguments and answer unusable ones with a
 * failure outcome before anything is written. What the called services throw passes on to the
 * caller, except while the scope step is being noted. For a scope extension the order matters: the
 * session is extended first, then its live state is refreshed, and the step that tells of it comes
 * last.
 */
#include "services/review/outbox/scope_and_type_actions.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/entities/entity_type_service.hpp"

namespace zarvo_backend::services::outbox {

namespace json = boost::json;
namespace sessions = services::agent_session_service;
using platform::Uuid;

namespace {

constexpr std::string_view kScopeActionTarget = "zarvo_backend::services::outbox";

// Keeps the order and any repeats of the ids, so the JSON list matches the vector one to one.
json::array id_texts(const std::vector<Uuid>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id.str());
  return out;
}

}  // namespace

ActionOutcome perform_extend_scope(const ActionContext& ctx, const json::value& input) {
  const json::object& args = members_of(input);
  std::optional<Uuid> session_id;
  if (const auto* id = args.if_contains("session_id"); id && id->is_string())
    session_id = Uuid::parse(std::string(id->get_string()));
  if (!session_id) return ActionOutcome::failure("extend_scope: missing or invalid 'session_id'");

  // Items that are not strings or do not parse as UUIDs are dropped without an error. A list of
  // one valid id, the number 5 and "abc" goes on with the one id; the call fails when nothing
  // usable is left.
  std::vector<Uuid> requested;
  if (const auto* ids = args.if_contains("entity_type_ids"); ids && ids->is_array())
    for (const auto& item : ids->get_array())
      if (item.is_string())
        if (auto id = Uuid::parse(std::string(item.get_string()))) requested.push_back(*id);
  if (requested.empty())
    return ActionOutcome::failure(
        "extend_scope: 'entity_type_ids' must be a non-empty array of UUID strings");

  // A missing mode, or one that is not a string, means read_write. A string outside the three
  // known words is refused, so a misspelt "raed" cannot end up granting both directions.
  std::string mode = "read_write";
  if (const auto* m = args.if_contains("mode"); m && m->is_string()) {
    mode = std::string(m->get_string());
    if (mode != "read" && mode != "write" && mode != "read_write")
      return ActionOutcome::failure("extend_scope: 'mode' must be read|write|read_write, got '" + mode + "'");
  }
  // The last branch is reached with "read_write" alone, because the check above has turned away
  // other words.
  const auto extend_mode = mode == "read"    ? sessions::ExtendMode::Read
                           : mode == "write" ? sessions::ExtendMode::Write
                                             : sessions::ExtendMode::ReadWrite;

  auto scope =
      sessions::extend_session_scope(ctx.session_pool, ctx.user_id, *session_id, requested, extend_mode);
  // Comes after the extension so that the refresh works from the widened scope. The refresher is
  // optional; without one the extension still counts.
  if (ctx.env.live_refresh)
    ctx.env.live_refresh->refresh(ctx.session_pool, ctx.pool, ctx.user_id, *session_id,
                                  ctx.env.include_local_only_tools);
  // The scope is already extended here, so a failure to note the step is logged and the outcome
  // stays a success. Reporting a failure would deny a change that has taken place.
  try {
    sessions::StepFields step;
    step.tool_input = json::object{
        {"added_entity_type_ids", id_texts(requested)}, {"mode", mode}, {"source", "agent_request"}};
    step.content = "Agent-requested scope extension approved (" + std::to_string(requested.size()) +
                   " entity type(s), " + mode + ")";
    // The closure holds its own copies of the id and the step, so it does not lean on this
    // function's locals.
    sessions::write_after(ctx.session_pool, *session_id, "scope extension step",
                          [id = *session_id, step](platform::pg::Pool& pool) {
                            sessions::record_step(pool, id, "scope_extension", step);
                          });
  } catch (const std::exception& e) {
    platform::log::warn(kScopeActionTarget, "scope extension step of conversation {} not recorded: {}",
                        session_id->str(), e.what());
  }
  // The added ids are those the request named, while the input and output lists come from the
  // scope the extension returned.
  return ActionOutcome::success(
      json::object{{"added_entity_type_ids", id_texts(requested)},
                   {"input_entity_type_ids", id_texts(scope.input_entity_type_ids)},
                   {"mode", mode},
                   {"output_entity_type_ids", id_texts(scope.output_entity_type_ids)},
                   {"session_id", session_id->str()},
                   {"status", "extended"}});
}

// The name is trimmed before the empty check, so "  " is refused and " Invoice " becomes
// "Invoice". A description that is not a string is left unset rather than refused.
ActionOutcome perform_create_entity_type(const ActionContext& ctx, const json::value& input) {
  const json::object& args = members_of(input);
  std::string name;
  if (const auto* n = args.if_contains("name"); n && n->is_string())
    name = std::string(platform::text::trim(n->get_string()));
  if (name.empty()) return ActionOutcome::failure("create_entity_type: missing or empty 'name'");
  models::orchestration::CreateEntityTypeRequest request;
  request.name = name;
  if (const auto* d = args.if_contains("description"); d && d->is_string())
    request.description = std::string(d->get_string());
  // Only absence is caught here; a value of whatever shape, null included, is handed to the
  // service as it came.
  const auto* fields = args.if_contains("field_definitions");
  if (!fields) return ActionOutcome::failure("create_entity_type: missing 'field_definitions'");
  request.field_definitions = *fields;
  auto created = services::entity_type_service::create_entity_type_with_group(ctx.pool, ctx.user_id, request,
                                                                              std::nullopt);
  return ActionOutcome::success(json::object{
      {"entity_type_id", created.entity_type_id.str()},
      {"name", created.name},
      {"status", "created"},
      {"table_name", created.table_name ? json::value(*created.table_name) : json::value(nullptr)}});
}

}  // namespace zarvo_backend::services::outbox
