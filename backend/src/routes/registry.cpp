/*
 * Builds the table of handlers that the server answers from, one entry per endpoint. Each area's
 * registration function calls back into the registry, which looks the method and path up in the
 * route table, refuses an unknown or repeated endpoint, and stores the handler beside a pointer to
 * the table's entry. The registry passed by reference is the only state the areas share here. A
 * failed check throws out of the whole registration, so a wrong path shows itself when the routes
 * are registered and not when a request arrives.
 */
#include "routes/registry.hpp"

#include <stdexcept>

#include "app_state.hpp"
#include "connection_registry.hpp"
#include "mcp/sse.hpp"
#include "routes/account/admin.hpp"
#include "routes/account/db_stats.hpp"
#include "routes/account/health.hpp"
#include "routes/account/user.hpp"
#include "routes/agent_config/agent_defaults.hpp"
#include "routes/agent_config/agent_launchers.hpp"
#include "routes/agent_config/command_approvals.hpp"
#include "routes/agent_config/folder_bindings.hpp"
#include "routes/agent_config/launchers.hpp"
#include "routes/agent_config/mcp_servers.hpp"
#include "routes/agent_config/personas.hpp"
#include "routes/agent_config/playbooks.hpp"
#include "routes/agent_config/scope_bindings.hpp"
#include "routes/agent_config/skills.hpp"
#include "routes/agent_config/tool_presets.hpp"
#include "routes/browser/browser_connectors.hpp"
#include "routes/browser/browser_egress.hpp"
#include "routes/browser/browser_sessions.hpp"
#include "routes/chat/agent_approvals.hpp"
#include "routes/chat/agent_chat.hpp"
#include "routes/chat/agent_checklist.hpp"
#include "routes/chat/agent_next_turn.hpp"
#include "routes/chat/agent_side_task.hpp"
#include "routes/chat/agent_tool_calls.hpp"
#include "routes/conversations/agent.hpp"
#include "routes/conversations/agent_conversation_settings.hpp"
#include "routes/conversations/agent_create.hpp"
#include "routes/conversations/agent_scope.hpp"
#include "routes/entities/aggregates.hpp"
#include "routes/entities/blueprints.hpp"
#include "routes/entities/notifications.hpp"
#include "routes/entities/orchestration.hpp"
#include "routes/entities/search.hpp"
#include "routes/entities/view_settings.hpp"
#include "routes/files/file_settings.hpp"
#include "routes/files/filesystem.hpp"
#include "routes/files/nav_pins.hpp"
#include "routes/ingest/excel_import.hpp"
#include "routes/ingest/extract.hpp"
#include "routes/ingest/smart_ingest.hpp"
#include "routes/integrations/api_connectors.hpp"
#include "routes/integrations/integrations.hpp"
#include "routes/llm/llm_local_providers.hpp"
#include "routes/llm/llm_settings.hpp"
#include "routes/llm/model_registry.hpp"
#include "routes/processes/monitor.hpp"
#include "routes/processes/process_control.hpp"
#include "routes/processes/processes.hpp"
#include "routes/protocols/protocol_sessions.hpp"
#include "routes/protocols/protocols.hpp"
#include "routes/retrieval/rag.hpp"
#include "routes/retrieval/spatial.hpp"
#include "routes/review/external_actions.hpp"
#include "routes/review/filesystem_pending.hpp"
#include "routes/review/pending_changes.hpp"
#include "routes/review/verifications.hpp"
#include "routes/schedules/schedule_history.hpp"
#include "routes/schedules/schedule_query.hpp"
#include "routes/schedules/schedules.hpp"
#include "routes/sync/snapshots.hpp"
#include "routes/sync/sync.hpp"
#include "routes/templates/file_templates.hpp"
#include "routes/templates/prompt_templates.hpp"
#include "routes/vault/login_credentials.hpp"
#include "routes/workflows/agent_workflows.hpp"
#include "routes/workflows/automation_workflows.hpp"
#include "routes/workflows/tag_bindings.hpp"
#include "routes/workflows/template_chains.hpp"

namespace zarvo_backend::routes {

// Both checks come before the insertion, so a call that throws leaves the list as it was. The
// handler is taken by value and moved into the list, which then owns it together with whatever it
// captured. The text of the method and path is not kept, only the table entry they led to.
void RouteRegistry::add(std::string_view method, std::string_view path, StateHandler handler) {
  // The entry is kept as a bare pointer, so the route table's entries must stay at their addresses
  // for as long as the registry is used.
  const auto* endpoint = route_table::find(method, path);
  // The lookup takes the path as the pattern text, with a placeholder such as {id} left in place,
  // so a spelling that the table does not hold ends here.
  if (!endpoint)
    throw std::logic_error("route not in the route table: " + std::string(method) + " " + std::string(path));
  // Duplicates are found by the address of the table entry, not by comparing text. Adding GET
  // /api/connections a second time leads to the same entry and throws, while another method on the
  // same path has to lead to an entry of its own to pass. The scan covers everything added so far:
  // a fourth route is compared with three.
  for (const auto& r : registered_)
    if (r.endpoint == endpoint)
      throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(path));
  // Growing the vector may move its elements, so a reference taken from the list before this call
  // must not be used after it.
  registered_.push_back({endpoint, std::move(handler)});
}

// Calls each area's function once. Calling one again would throw on its first repeated endpoint,
// so a registry can be filled this way a single time. An area that is left out raises no error
// here: its endpoints simply have no entry in the list.
void register_all(RouteRegistry& registry) {
  health::register_routes(registry);
  db_stats::register_routes(registry);
  admin::register_routes(registry);
  user::register_routes(registry);
  llm_local_providers::register_routes(registry);
  model_registry::register_routes(registry);
  llm_settings::register_routes(registry);
  login_credentials::register_routes(registry);
  integrations::register_routes(registry);
  api_connectors::register_routes(registry);
  connectors::register_routes(registry);
  processes::register_routes(registry);
  smart_ingest::register_routes(registry);
  extract::register_routes(registry);
  excel_import::register_routes(registry);
  // This namespace splits its routes over two functions, and both calls are needed to register
  // them all.
  processes::register_control_routes(registry);
  monitor::register_routes(registry);
  // The orchestration routes are spread over several functions of one namespace, each registering
  // its own group, so a new group needs its own call here.
  orchestration::register_routes(registry);
  orchestration::register_schedule_query_routes(registry);
  orchestration::register_schedule_routes(registry);
  orchestration::register_schedule_history_routes(registry);
  orchestration::register_file_template_routes(registry);
  orchestration::register_template_chain_routes(registry);
  orchestration::register_prompt_template_routes(registry);
  orchestration::register_blueprint_routes(registry);
  aggregates::register_routes(registry);
  search::register_routes(registry);
  notifications::register_routes(registry);
  view_settings::register_routes(registry);
  protocols::register_routes(registry);
  protocol_sessions::register_routes(registry);
  pending_changes::register_routes(registry);
  external_actions::register_routes(registry);
  filesystem_pending::register_routes(registry);
  verifications::register_routes(registry);
  filesystem::register_routes(registry);
  file_settings::register_routes(registry);
  nav_pins::register_routes(registry);
  sync::register_routes(registry);
  snapshots::register_routes(registry);
  command_approvals::register_routes(registry);
  // The agent namespace works the same way, with one call for each group of chat and conversation
  // routes.
  agent::register_routes(registry);
  agent::register_chat_routes(registry);
  agent::register_creation_routes(registry);
  agent::register_defaults_routes(registry);
  agent::register_checklist_routes(registry);
  agent::register_next_turn_routes(registry);
  agent::register_tool_call_routes(registry);
  agent::register_approval_routes(registry);
  agent::register_scope_routes(registry);
  agent::register_conversation_settings_routes(registry);
  agent::register_launcher_routes(registry);
  agent::register_side_task_routes(registry);
  agent::register_workflow_routes(registry);
  automation_workflows::register_routes(registry);
  tag_bindings::register_routes(registry);
  tool_presets::register_routes(registry);
  skills::register_routes(registry);
  personas::register_routes(registry);
  folder_bindings::register_routes(registry);
  playbooks::register_routes(registry);
  browser_egress::register_routes(registry);
  browser_connectors::register_routes(registry);
  browser::register_routes(registry);
  mcp_servers::register_routes(registry);
  mcp::sse::register_routes(registry);
  launchers::register_routes(registry);
  persona_bindings::register_routes(registry);
  tool_preset_bindings::register_routes(registry);
  rag::register_routes(registry);
  spatial::register_routes(registry);
  // This handler needs nothing from the request, so its parameter is unnamed. The connections are
  // reached through the state at each call and not captured at registration, so the state must
  // hold them by the time a request arrives.
  registry.add("GET", "/api/connections", [](const AppState& state, platform::http::Request&) {
    return connection_registry::list_connections(*state.connections);
  });
}

}  // namespace zarvo_backend::routes
