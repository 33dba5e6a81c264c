/*
 * Lists the launchers that fit a conversation and switches a conversation to one of them. A switch
 * reads the session and the launcher, merges their subjects and folders, and builds the new system
 * prompt in locals; one transaction then stores the result. The lookup of MCP servers, the skills
 * and the step entry come after the commit, and their failures are swallowed or logged, so the
 * stored switch stands. The conversation store is refreshed from the same merged values that were
 * written, and the answer reports them too.
 */
#include "routes/agent_config/agent_launchers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "agent/context/prompt.hpp"
#include "agent/tool_sets.hpp"
#include "agent/turns/conversation_context.hpp"
#include "agent/turns/conversation_store.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/agent.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/mcp/mcp_server_service.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

ZARVO_JSON_RECORD_IMPL(ApplyLauncherRequest)

namespace http = platform::http;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace launchers = services::launcher_service;
namespace types = zarvo_backend::agent::types;
namespace prompt = zarvo_backend::agent::prompt;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kLauncherTarget = "zarvo_backend::routes::agent";

// Compares against the list as it grows, so repeats inside `more` are dropped as well: [a, b] with
// [b, c, c] gives [a, b, c]. Items already in the list keep their order and place.
template <class T>
void append_new(std::vector<T>& list, const std::vector<T>& more) {
  for (const auto& item : more)
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// An empty input gives an empty JSON array, never null.
json::array uuid_texts(const std::vector<Uuid>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id.str());
  return out;
}
json::array texts_of(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// The session is looked up under the caller's id and then passed whole to the service, which
// chooses by it. With no fitting launcher the answer still holds an empty array.
http::Response list_conversation_launchers(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto session = store::get_session(*state.pool, id, caller.user_id);
  json::array list;
  for (const auto& l : launchers::list_launchers_for_session_context(*state.pool, caller.user_id, session))
    list.push_back(models::launcher::to_json(l));
  json::object answer;
  answer["launchers"] = std::move(list);
  return http::Response::json(200, json::serialize(answer));
}

// The refusal for scoping without paths is thrown before the transaction opens. Keep new checks
// above it too: after the commit an error would reach a client whose conversation has already
// switched.
http::Response apply_conversation_launcher(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<ApplyLauncherRequest>(request);
  const Uuid& user = caller.user_id;

  auto session = store::get_session(*pool, id, user);
  auto launcher = launchers::get_launcher(*pool, body.launcher_id, user);
  // The resolver gets the catalog as pairs of name and category. The flag `!state.gateway` is used
  // again for available_tool_names below; if the two differed, the tool snapshot and the prompt
  // could be built from different tools.
  std::vector<services::tool_preset_service::CatalogPair> catalog;
  for (const auto& entry : zarvo_backend::agent::registry::tool_catalog(!state.gateway))
    catalog.emplace_back(entry.name, entry.category);
  auto [enabled_tools, preset_id] = launchers::resolve_launcher_tool_snapshot(*pool, user, launcher, catalog);

  // Subjects and folders only accumulate; the scope flag can switch on, never off.
  std::vector<Uuid> entity_types = session.input_entity_type_ids;
  // A group is expanded to the entity types it has now, and its own id is not kept, so a type that
  // joins the group later is not in the list. Session types [A] with the subjects type B and group
  // {A, C} give [A, B, C]. Subjects of another scope kind add nothing.
  for (const auto& subject : launcher.subjects) {
    if (subject.scope_kind == "entity_type") {
      append_new(entity_types, {subject.scope_id});
    } else if (subject.scope_kind == "group") {
      std::vector<Uuid> members;
      for (const auto& row :
           pool->exec("SELECT entity_type_id FROM custom_entity_types WHERE group_id = $1 AND "
                      "user_id = $2",
                      {pg::uuid(subject.scope_id), pg::uuid(user)}))
        members.push_back(row.get<Uuid>(0));
      append_new(entity_types, members);
    }
  }
  // Folders are compared as exact text, so "/a" and "/a/" would both stay in the list.
  std::vector<std::string> input_folders = session.input_folders;
  append_new(input_folders, launcher.input_folders);
  std::vector<std::string> write_folders = session.write_folders;
  append_new(write_folders, launcher.write_folders);
  // The check looks at the merged scope, so files the session already has are enough: a launcher
  // that turns scoping on without folders passes if the session has one input file, and is refused
  // if the session has no paths either. A session that was already scoped is checked as well.
  const bool scope_to_paths = session.scope_to_paths || launcher.scope_to_paths;
  if (scope_to_paths && input_folders.empty() && write_folders.empty() && session.input_files.empty() &&
      session.write_files.empty())
    throw AppError::bad_request(kLauncherNoPathsText);

  // The launcher's model applies only before the first message.
  std::optional<services::llm_resolution::ProviderPick> snapshot;
  // An empty model name counts as no model, and `snapshot` then stays unset.
  if (!store::conversation_has_messages(*pool, id) && launcher.default_model &&
      !launcher.default_model->empty()) {
    // Without a provider kind the pick carries the model alone, with its three provider fields
    // empty.
    services::llm_resolution::ProviderPick pick{std::nullopt, std::nullopt, std::nullopt,
                                                launcher.default_model};
    if (launcher.default_provider_kind) {
      pick = services::llm_resolution::normalize_provider_snapshot(
          *pool, caller.authenticated_user_id,
          {launcher.default_provider_kind, launcher.default_cloud_provider,
           launcher.default_local_provider_id, launcher.default_model});
      // The transaction below dereferences `snapshot->model`, so a pick must not leave this block
      // without one.
      if (!pick.model) pick.model = launcher.default_model;
    }
    snapshot = std::move(pick);
  }

  // One scope object serves both the prompt and the refresh of the conversation store, which keeps
  // the two in step. Only types, input and write folders and the switch are merged; the other
  // fields come from the session unchanged.
  types::AgentContextScope scope;
  scope.input_entity_type_ids = entity_types;
  scope.output_entity_type_ids = session.output_entity_type_ids;
  scope.input_row_ids = session.input_row_ids;
  scope.path_id = session.path_id;
  scope.input_files = session.input_files;
  scope.input_folders = input_folders;
  scope.write_files = session.write_files;
  scope.write_folders = write_folders;
  scope.scope_to_paths = scope_to_paths;
  scope.primary_folder = session.primary_folder;
  auto tool_names = prompt::available_tool_names(enabled_tools, !state.gateway);
  auto persona_body = services::persona_service::resolve_persona_body(*pool, user, launcher.persona_id);
  // Built before the transaction because the text is stored together with the switch it describes.
  const std::string system_prompt = prompt::build_system_prompt(*pool, user, scope, persona_body, tool_names);

  // The model and the switch are written together or not at all.
  std::string model = session.model;
  std::optional<std::string> provider_kind = session.provider_kind;
  {
    auto tx = pool->begin();
    // The answer's model and provider change only if the update returns 1; otherwise they stay the
    // session's and the switch goes on without the launcher's model. With a launcher that names
    // model "m2" and no provider kind, an update that returns 1 makes the answer say "m2" with a
    // null provider_kind.
    if (snapshot &&
        store::update_session_provider_snapshot(tx, id, user, *snapshot->model, snapshot->provider_kind,
                                                snapshot->cloud_provider, snapshot->local_provider_id) == 1) {
      model = *snapshot->model;
      provider_kind = snapshot->provider_kind;
    }
    // The values are given by position. The input and write folders have the same type, so
    // swapping them would still compile.
    store::apply_launcher_to_session(tx, id, user,
                                     {launcher.persona_id, preset_id, enabled_tools, entity_types,
                                      input_folders, write_folders, scope_to_paths, system_prompt});
    tx.commit();
  }

  McpLaunchList launches;
  bool warm = false;  // the preset's servers are now the conversation's
  if (preset_id) {
    // If the preset or its launches can't be resolved, `warm` stays false and the answer goes out
    // without touching the server processes.
    try {
      auto preset = services::tool_preset_service::get_preset(*pool, user, *preset_id);
      // A failure to store the active servers has its own handler, so the launches are still
      // resolved.
      try {
        store::update_session_active_mcp_servers(*pool, id, user, preset.mcp_servers);
      } catch (const std::exception&) {
      }
      launches = services::mcp_server_service::resolve_stdio_launches(*pool, user, preset.mcp_servers);
      // Set last, once the launches are known. An empty launch list still counts as warm, so the
      // activations are replaced by nothing rather than left alone.
      warm = true;
    } catch (const std::exception&) {
    }
  }

  // If the persona can't be read, the launcher's added skills are still merged into an empty list.
  std::vector<Uuid> skills;
  try {
    skills = services::persona_service::get_persona(*pool, user, launcher.persona_id).default_skills;
  } catch (const std::exception&) {
  }
  skills = turns::merge_skill_ids(std::move(skills), launcher.added_skills);
  // If this lookup fails the list stays empty and the filter below removes nothing.
  std::vector<Uuid> attached;
  try {
    attached = store::attached_default_skill_ids(*pool, id);
  } catch (const std::exception&) {
  }
  // Only skills not yet attached remain: [s1, s2, s3] with s2 attached leaves [s1, s3].
  std::erase_if(skills, [&](const Uuid& s) {
    return std::find(attached.begin(), attached.end(), s) != attached.end();
  });
  if (!skills.empty()) {
    try {
      // The captures are copies, including `user`, which is a reference in this function, so the
      // write does not depend on this frame.
      store::write_after(*pool, id, "Skills of the launcher", [user, id, skills](pg::Pool& db) {
        services::persona_service::persist_default_skills_attach_context(db, user, id, skills);
      });
    } catch (const std::exception& e) {
      log::emit(log::Level::Error, kLauncherTarget, "failed to inject Skills on launcher switch",
                {log::str("session_id", id.str()), log::str("error", e.what())});
    }
  }

  // Runs after the commit, so the store does not take over a switch that failed to be written. The
  // callback refers to locals of this function and must not be kept beyond the call.
  turns::get_conversation_store()->refresh(id,
                                           [&, &enabled_tools = enabled_tools](types::ConversationState& s) {
                                             s.scope = scope;
                                             s.enabled_tools = enabled_tools;
                                             s.system_prompt = system_prompt;
                                           });

  json::object step_input;
  step_input["launcher_id"] = launcher.launcher_id.str();
  step_input["launcher_name"] = launcher.name;
  step_input["persona_id"] = launcher.persona_id.str();
  step_input["preset_id"] = preset_id ? json::value(preset_id->str()) : json::value(nullptr);
  // A step that can't be recorded does not fail the switch.
  try {
    store::StepFields step{.tool_input = json::value(step_input),
                           .content = "Switched launcher to \"" + launcher.name + "\""};
    store::write_after(*pool, id, "launcher step",
                       [id, step](pg::Pool& db) { store::record_step(db, id, "launcher_switch", step); });
  } catch (const std::exception&) {
  }

  json::object answer;
  // Null and an empty array differ here: null means the snapshot has no tool list, [] means it has
  // a list with no tools.
  answer["enabled_tools"] = enabled_tools ? json::value(texts_of(*enabled_tools)) : json::value(nullptr);
  // The lists in the answer are the merged totals, not just what the launcher added.
  answer["input_entity_type_ids"] = uuid_texts(entity_types);
  answer["input_folders"] = texts_of(input_folders);
  answer["launcher_id"] = launcher.launcher_id.str();
  answer["launcher_name"] = launcher.name;
  answer["model"] = model;
  answer["persona_id"] = launcher.persona_id.str();
  answer["preset_id"] = preset_id ? json::value(preset_id->str()) : json::value(nullptr);
  answer["provider_kind"] = provider_kind ? json::value(*provider_kind) : json::value(nullptr);
  answer["scope_to_paths"] = scope_to_paths;
  answer["status"] = "switched";
  answer["write_folders"] = texts_of(write_folders);
  // Without a resolved preset or a process pool there is nothing to start, so the answer is
  // immediate.
  if (!warm || !state.mcp_pool) return http::Response::json(200, json::serialize(answer));
  // Holding spawns and initialises the stdio servers (and releases the others): the answer
  // waits for that on a thread of its own, not in a handler slot, and no longer than its client
  // does (a server not warmed starts at its first use).
  return http::defer_to(
      long_work::general(), http::OnLeave::Stop,
      [processes = state.mcp_pool, id, launches, text = json::serialize(answer)](std::stop_token stop) {
        // The switch is already stored at this point; a stop ends only the warming.
        processes->set_conversation_activations(id, launches, stop);
        return http::Response::json(200, text);
      });
}

void register_launcher_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations/{id}/launchers", list_conversation_launchers);
  registry.add("POST", "/api/agent/conversations/{id}/launcher", apply_conversation_launcher);
}

}  // namespace zarvo_backend::routes::agent
