/*
 * Answers the tool preset routes through tool_preset_service, and the template route from a table
 * built into the program. Most handlers resolve the caller, take the request's pool and pass the
 * parsed input on. The list does more: it joins the caller's stored presets with this server's
 * tool catalogue to make summaries. The templates need no database and are the same for each
 * caller.
 */
#include "routes/agent_config/tool_presets.hpp"

#include "agent/tool_sets.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "platform/pg.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/tool_preset_service.hpp"

namespace zarvo_backend::routes::tool_presets {

namespace http = platform::http;
namespace presets = services::tool_preset_service;
namespace model = models::tool_preset;
using platform::Uuid;

http::Response list_presets(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  // Built once before the loop over the presets and shared by all the summaries, so three presets
  // still cost one reading of the catalogue.
  std::vector<presets::CatalogPair> catalog;
  // The argument is true when the state has no gateway, so the counts in the summaries depend on
  // how this server is set up. The strings are moved out of the entries, which relies on
  // tool_catalog returning a list that belongs to this call.
  for (auto& entry : zarvo_backend::agent::registry::tool_catalog(!state.gateway))
    catalog.emplace_back(std::move(entry.name), std::move(entry.category));
  model::ToolPresetListResponse answer;
  // Summaries are appended in the order the service returns the presets, so the sorting is the
  // service's to keep.
  for (const auto& preset : presets::list_presets(*pool, caller.user_id))
    answer.presets.push_back(presets::summarize(preset, catalog));
  return json_ok(answer);
}

http::Response create_preset(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<model::CreateToolPresetRequest>(request);
  return json_ok(presets::create_preset(*pool, caller.user_id, body));
}

http::Response get_preset(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(presets::get_preset(*pool, caller.user_id, id));
}

http::Response update_preset(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::UpdateToolPresetRequest>(request);
  return json_ok(presets::update_preset(*pool, caller.user_id, id, body));
}

http::Response delete_preset(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // Reaching the next line counts as success, so a failed delete must throw.
  presets::delete_preset(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

http::Response list_templates(const AppState& state, http::Request& request) {
  // The caller is dropped because the templates belong to no user; the call remains so that a
  // request whose caller cannot be resolved ends here.
  auth::from_request_parts(request, state);
  model::ToolPresetTemplateListResponse answer;
  for (const auto& t : model::TOOL_PRESET_TEMPLATES) {
    model::ToolPresetTemplateView view;
    view.name = t.name;
    view.description = t.description;
    // Copies the categories into the view's own container, leaving the shared table as it is for
    // later requests.
    view.included_categories.assign(t.included_categories.begin(), t.included_categories.end());
    answer.templates.push_back(std::move(view));
  }
  return json_ok(answer);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/tool-presets", list_presets);
  registry.add("POST", "/api/agent/tool-presets", create_preset);
  registry.add("GET", "/api/agent/tool-presets/{id}", get_preset);
  registry.add("PATCH", "/api/agent/tool-presets/{id}", update_preset);
  registry.add("DELETE", "/api/agent/tool-presets/{id}", delete_preset);
  // A sibling path, not one below tool-presets, so the word templates never competes with a preset
  // {id}.
  registry.add("GET", "/api/agent/tool-preset-templates", list_templates);
}

}  // namespace zarvo_backend::routes::tool_presets
