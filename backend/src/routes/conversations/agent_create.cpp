/*
 * Opens agent conversations over HTTP, previews the tools a new one would get, and serves the tool
 * catalogue. Creation first settles provider, tools, persona, skills and system prompt, because
 * the session row stores most of them. Only then does it run the steps that need the new session
 * id: MCP servers, the workflow step, skills, focused rows and attached chunks. Creation and
 * preview begin with the same tool selection call, but the preview does not apply the persona or
 * launcher choices that creation may lay over it.
 */
#include "routes/conversations/agent_create.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>

#include "agent/context/prompt.hpp"
#include "agent/tool_sets.hpp"
#include "agent/turns/conversation_context.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "routes/conversations/agent_conversation_settings.hpp"
#include "routes/handler_support.hpp"
#include "routes/llm/llm_settings_config.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/conversations/session_tool_resolution_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/workflows/agent_workflow_service.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

namespace http = platform::http;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace res = services::llm_resolution;
namespace personas = services::persona_service;
namespace launchers = services::launcher_service;
namespace presets = services::tool_preset_service;
using error::AppError;
using platform::Uuid;

ZARVO_JSON_RECORD_IMPL(CreateConversationRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(PreviewConversationRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(PreviewConversationResponse,
                       .skip_if_none = {"enabled_tools", "preset_id", "preset_name"})

namespace {

constexpr std::string_view kTarget = "zarvo_backend::routes::agent";

// What the session row needs to know about its provider. The three optional members stay empty
// when neither the request nor the user's global settings name a provider; `model` is filled even
// then.
struct ProviderChoice {
  std::string model;
  std::optional<std::string> provider_kind;
  std::optional<std::string> cloud_provider;
  std::optional<Uuid> local_provider_id;
};

// The conversation's provider and model, for the caller's own user id.
ProviderChoice choose_provider(platform::pg::Pool& pool, const Uuid& own_user,
                               const CreateConversationRequest& body) {
  ProviderChoice choice;
  // A `provider_kind` in the request takes precedence over the global snapshot. Without it, the
  // request's `cloud_provider` and `local_provider_id` are not read at all, so those two have no
  // effect on their own.
  if (body.provider_kind) {
    auto pick = res::normalize_provider_snapshot(
        pool, own_user, {body.provider_kind, body.cloud_provider, body.local_provider_id, body.model});
    choice.provider_kind = pick.provider_kind;
    choice.cloud_provider = pick.cloud_provider;
    choice.local_provider_id = pick.local_provider_id;
    // Normalising may yield no model; the user's default conversation model then fills the gap,
    // while the provider stays the one just picked.
    if (pick.model) {
      choice.model = *pick.model;
    } else {
      choice.model = default_conversation_model(pool, own_user);
    }
    return choice;
  }
  // An empty model string counts as none. With a global provider set, "" takes that provider's
  // model, while "m1" keeps "m1" and still takes the provider members from the global snapshot.
  const bool requested = body.model && !body.model->empty();
  if (auto global = res::resolve_global_provider_snapshot(pool, own_user)) {
    choice.provider_kind = global->provider_kind;
    choice.cloud_provider = global->cloud_provider;
    choice.local_provider_id = global->local_provider_id;
    choice.model = requested ? *body.model : global->model;
  } else {
    // The constant is set first and replaced only on success. With no requested model and a
    // configured key whose provider has a default model "m", the result is "m"; with a requested
    // model the configured key changes nothing.
    choice.model = requested ? *body.model : std::string(kFallbackModel);
    // A key named only in config.toml answers the turn: its provider's model.
    if (auto configured = routes::llm_settings::configured_llm_key(); configured && !requested) {
      auto model = res::default_model_for_provider(configured->provider);
      // An empty name means no default is known for that provider, so the fallback already in
      // place must not be overwritten by it.
      if (!model.empty()) choice.model = std::move(model);
    }
  }
  return choice;
}

// The default launcher of the types: the same launcher must be every listed type's default.
std::optional<models::persona::Persona> persona_or_none(platform::pg::Pool& pool, const Uuid& user_id,
                                                        const std::optional<Uuid>& persona_id) {
  // The persona is an optional extra to the callers of this helper, so every standard exception
  // from the lookup, not only a missing row, becomes an empty result. An explicit persona of the
  // request is therefore checked separately in create_conversation, where a failure has to reach
  // the client.
  if (!persona_id) return std::nullopt;
  try {
    return personas::get_persona(pool, user_id, *persona_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

http::Response create_conversation(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<CreateConversationRequest>(request);
  const Uuid& user_id = caller.user_id;

  // Checked before anything is read for the conversation or written. An entry in one of the four
  // lists is enough: a single write folder with no input entries passes.
  if (body.scope_to_paths && body.input_files.empty() && body.input_folders.empty() &&
      body.write_files.empty() && body.write_folders.empty())
    throw AppError::bad_request("scope_to_paths requires at least one input/write file or folder entry");

  // This scope feeds the system prompt, and the same values are copied to the row further down. A
  // new member has to be added in both places, or the prompt and the stored conversation will
  // disagree. The single output type of the request becomes a list of at most one element.
  zarvo_backend::agent::types::AgentContextScope scope;
  scope.input_entity_type_ids = body.input_entity_type_ids;
  if (body.output_entity_type_id) scope.output_entity_type_ids = {*body.output_entity_type_id};
  scope.input_row_ids = body.input_row_ids;
  scope.path_id = body.path_id;
  scope.input_files = body.input_files;
  scope.input_folders = body.input_folders;
  scope.scope_to_paths = body.scope_to_paths;
  scope.write_files = body.write_files;
  scope.write_folders = body.write_folders;

  // The provider is resolved for `authenticated_user_id`, while the lookups below use `user_id`.
  // The two must not be swapped, since they need not be the same id.
  const auto provider = choose_provider(*pool, caller.authenticated_user_id, body);
  // Without a gateway only the local case applies. The same flag goes to the catalogue and to the
  // prompt's tool names, so both are worked out under the same condition.
  const bool local_only = !state.gateway;
  const auto catalog = zarvo_backend::agent::registry::tool_catalog(local_only);
  const auto pairs = zarvo_backend::agent::registry::catalog_pairs(catalog);
  const std::string entry_point = body.entry_point.value_or("freeform");

  // The starting selection, from the request's own tool list or preset. The persona's preset and
  // then the default launcher may replace it below, so nothing may be derived from it until both
  // blocks have run.
  auto selection = services::session_tool_resolution_service::resolve_session_tool_selection(
      *pool, user_id, body.enabled_tools, body.enabled_tools_preset_id, pairs);

  std::optional<Uuid> persona_id;
  if (body.persona_id) {
    try {
      // Called for its check alone; the persona is dropped and loaded again where it is needed.
      // Only NotFound is turned into a bad request, because the id came from the client; other
      // errors pass on unchanged.
      personas::get_persona(*pool, user_id, *body.persona_id);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound)
        throw AppError::bad_request("explicit persona_id does not exist or is not owned by the user");
      throw;
    }
    persona_id = body.persona_id;
  } else {
    persona_id = services::user_agent_defaults_service::get_default_persona_id(*pool, user_id);
  }

  // An explicit tool list in the request keeps the persona's preset from being applied.
  if (!body.enabled_tools) {
    auto persona = persona_or_none(*pool, user_id, persona_id);
    if (persona && persona->tool_preset_id) {
      try {
        auto names = presets::resolve_preset_to_tool_names(*pool, user_id, *persona->tool_preset_id, pairs);
        // Names and preset id are replaced together, so the row's `preset_id` names the preset its
        // tools came from. If the preset resolves to no list, the earlier selection is kept whole.
        if (names) selection = {std::move(names), persona->tool_preset_id};
      } catch (const std::exception&) {
        // The selection of the request or the defaults stands.
      }
    }
  }

  // The skills of the request come first; those of a default launcher are appended behind them.
  std::vector<Uuid> added_skills = body.added_skill_ids;
  // The default launcher applies only when the request names no persona, no tools and no preset;
  // any one of these switches it off. A request with just entity types first gets the user's
  // default persona and perhaps that persona's tools, then has both replaced here if a launcher is
  // found. With none found, they stay.
  if (!body.persona_id && !body.enabled_tools && !body.enabled_tools_preset_id) {
    if (auto launcher = launchers::resolve_default_launcher_for_types(
            *pool, user_id, body.input_entity_type_ids, launchers::MissingDefault::NoLauncher)) {
      persona_id = launcher->persona_id;
      added_skills.insert(added_skills.end(), launcher->added_skills.begin(), launcher->added_skills.end());
      auto [tools, preset] = launchers::resolve_launcher_tool_snapshot(*pool, user_id, *launcher, pairs);
      selection = {std::move(tools), preset};
    }
  }

  // From here on selection and persona are final. The prompt must be built after the launcher
  // block, or it would describe tools and a persona other than those stored in the row.
  const auto tool_names =
      zarvo_backend::agent::prompt::available_tool_names(selection.enabled_tools, local_only);
  const auto persona_body = personas::resolve_persona_body(*pool, user_id, persona_id);
  auto system_prompt =
      zarvo_backend::agent::prompt::build_system_prompt(*pool, user_id, scope, persona_body, tool_names);

  // Loaded before the row is written because the playbook becomes part of the stored system
  // prompt. The workflow is kept for the step recorded after creation.
  std::optional<models::agent::AgentWorkflow> workflow;
  if (body.workflow_id) {
    try {
      workflow = services::agent_workflow_service::get_workflow(*pool, *body.workflow_id, user_id);
      system_prompt += "\n\n---\n\n" + turns::build_workflow_playbook(*workflow);
    } catch (const std::exception&) {
      // The load may have succeeded and the playbook failed. Clearing the workflow then prevents a
      // "workflow_start" step for a workflow that the prompt does not contain.
      workflow.reset();
    }
  }

  store::NewSession row;
  row.user_id = user_id;
  row.entry_point = entry_point;
  row.entry_point_id = body.entry_point_id;
  row.input_entity_type_ids = scope.input_entity_type_ids;
  row.output_entity_type_ids = scope.output_entity_type_ids;
  row.input_row_ids = body.input_row_ids;
  row.path_id = body.path_id;
  row.model = provider.model;
  row.system_prompt = std::move(system_prompt);
  row.title = body.title;
  row.enabled_tools = selection.enabled_tools;
  row.input_files = body.input_files;
  row.input_folders = body.input_folders;
  row.scope_to_paths = body.scope_to_paths;
  row.preset_id = selection.preset_id;
  row.persona_id = persona_id;
  row.provider_kind = provider.provider_kind;
  row.cloud_provider = provider.cloud_provider;
  row.local_provider_id = provider.local_provider_id;
  row.write_files = body.write_files;
  row.write_folders = body.write_folders;
  // The steps below take the id from this result, so none of them can be moved above the call.
  const auto session = store::create_session(*pool, row);
  // The conversation exists: from here on nothing fails the request.

  McpLaunchList launches;
  // Without a preset the list stays empty, and the request is then answered directly at the end.
  if (selection.preset_id)
    launches = turns::activate_preset_mcp_servers(*pool, user_id, session.session_id, *selection.preset_id);

  if (workflow) {
    try {
      store::StepFields step;
      step.content = "Workflow: " + workflow->name;
      step.tool_input = workflow->steps;
      store::record_step(*pool, session.session_id, "workflow_start", step);
    } catch (const std::exception&) {
      // The conversation stands without its workflow step.
    }
  }

  // Uses the final persona, which may be the launcher's. If it cannot be loaded, its default
  // skills are missing but the added ones are still attached.
  std::vector<Uuid> persona_skills;
  if (auto persona = persona_or_none(*pool, user_id, persona_id)) persona_skills = persona->default_skills;
  const auto skills = turns::merge_skill_ids(std::move(persona_skills), added_skills);
  if (!skills.empty()) {
    try {
      personas::persist_default_skills_attach_context(*pool, user_id, session.session_id, skills);
    } catch (const std::exception& e) {
      log::emit(log::Level::Error, kTarget,
                "failed to inject turn-0 Skills — conversation will open without them",
                {log::display("session_id", session.session_id.str()), log::display("error", e.what())});
    }
  }

  // An absent list skips the call, while a list that was sent but is empty is still handed on.
  if (body.input_row_ids)
    turns::persist_focused_rows(*pool, user_id, session.session_id, *body.input_row_ids);
  turns::persist_attached_chunks(*pool, user_id, session.session_id, body.pre_attached_chunks);

  // Filled from the stored session, not from `row`, because status, token totals and timestamps
  // come from the store.
  models::agent::AgentSessionSummary summary;
  summary.session_id = session.session_id;
  summary.entry_point = session.entry_point;
  summary.entry_point_id = session.entry_point_id;
  summary.title = session.title;
  summary.status = session.status;
  summary.model = session.model;
  summary.total_input_tokens = session.total_input_tokens;
  summary.total_output_tokens = session.total_output_tokens;
  summary.created_at = session.created_at;
  summary.updated_at = session.updated_at;
  summary.enabled_tools = session.enabled_tools;
  summary.preset_id = session.preset_id;
  summary.persona_id = session.persona_id;
  summary.provider_kind = session.provider_kind;
  // No servers to start, or no pool to start them in: the summary is answered at once.
  if (launches.empty() || !state.mcp_pool) return json_ok(summary);
  // Holding spawns and initialises the preset's stdio servers: the answer waits for that on a
  // thread of its own, not in a handler slot, and no longer than its client does (a server not
  // warmed is started by the conversation's first use of it).
  return http::defer_to(
      long_work::general(), http::OnLeave::Stop,
      [processes = state.mcp_pool, id = session.session_id, launches, summary](std::stop_token stop) {
        // This may run after the handler has returned, so it works only on values captured by copy
        // and never on the request or the handler's locals. The stop token is passed down so that
        // a departing client can end the wait.
        processes->set_conversation_activations(id, launches, stop);
        return json_ok(summary);
      });
}

http::Response get_tool_catalog(const AppState& state, http::Request& request) {
  // The caller is not used further: the catalogue depends on the gateway, not on the user.
  auth::from_request_parts(request, state);
  // Entries keep their declared member order, so the value is written as it stands.
  namespace registry = zarvo_backend::agent::registry;
  return http::Response::json(
      200, boost::json::serialize(registry::catalog_to_json(registry::tool_catalog(!state.gateway))));
}

http::Response preview_conversation_tools(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<PreviewConversationRequest>(request);
  const auto tools = zarvo_backend::agent::registry::tool_catalog(!state.gateway);
  const auto catalog = zarvo_backend::agent::registry::catalog_pairs(tools);
  // Creates no session; it only resolves what the request's tools or preset would select for this
  // caller.
  auto selection = services::session_tool_resolution_service::resolve_session_tool_selection(
      *state.pool, caller.user_id, body.enabled_tools, body.enabled_tools_preset_id, catalog);
  PreviewConversationResponse answer{selection.enabled_tools, selection.preset_id, std::nullopt, {}};
  for (const auto& entry : tools) {
    // An absent tool list means that every tool is selected. With tools a (available) and b (not
    // available), no list reports b, while the list ["a"] reports nothing.
    const bool selected = !selection.enabled_tools ||
                          std::find(selection.enabled_tools->begin(), selection.enabled_tools->end(),
                                    entry.name) != selection.enabled_tools->end();
    if (selected && !entry.available) answer.unavailable_tools.push_back(entry.name);
  }
  // Sorting makes the answer independent of the catalogue's order.
  std::sort(answer.unavailable_tools.begin(), answer.unavailable_tools.end());
  // A failed lookup costs only the name; the preset id is still in the answer.
  if (selection.preset_id) {
    try {
      answer.preset_name = presets::get_preset(*state.pool, caller.user_id, *selection.preset_id).name;
    } catch (const std::exception&) {
      // The name is left out.
    }
  }
  return json_ok(answer);
}

void register_creation_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/agent/conversations", create_conversation);
  registry.add("GET", "/api/agent/tools/catalog", get_tool_catalog);
  registry.add("POST", "/api/agent/conversations/preview", preview_conversation_tools);
}

}  // namespace zarvo_backend::routes::agent
