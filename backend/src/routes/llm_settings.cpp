/*
 * Reads and replaces four agent settings of the acting user: the command allow list, the command
 * deny list, the shell and the project roots. Each pair of handlers shares one path, GET to read
 * and PUT to replace. An update resolves the user, parses the body, stores through the defaults
 * service and answers with the resulting setting. The two lists echo what was sent, the roots echo
 * the prepared list, and the shell is read again from the database.
 */
#include "routes/llm_settings.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "services/qelmar_project.hpp"
#include "services/user_agent_defaults_service.hpp"

namespace zarvo_backend::routes::llm_settings {

ZARVO_JSON_RECORD_IMPL(UpdateCommandAllowlistRequest)
ZARVO_JSON_RECORD_IMPL(UpdateCommandDenylistRequest)
ZARVO_JSON_RECORD_IMPL(UpdateAgentShellRequest)
ZARVO_JSON_RECORD_IMPL(CommandAllowlistResponse)
ZARVO_JSON_RECORD_IMPL(CommandDenylistResponse)
ZARVO_JSON_RECORD_IMPL(AgentShellResponse)
ZARVO_JSON_RECORD_IMPL(UpdateProjectRootsRequest)
ZARVO_JSON_RECORD_IMPL(ProjectRootsResponse)

namespace http = platform::http;
namespace defaults = services::user_agent_defaults_service;

namespace {

// The acting user: the row of `user_agent_defaults` is theirs.
platform::Uuid acting_user(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

}  // namespace

// Answers two separate lists: the user's own entries and the service's known binaries. The second
// takes no user, so it is the same call for everybody, and the update route below returns it too.
http::Response get_command_allowlist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(CommandAllowlistResponse{defaults::get_command_allowlist(*state.pool, user),
                                          defaults::known_binaries()});
}

http::Response update_command_allowlist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateCommandAllowlistRequest>(request);
  defaults::set_command_allowlist(*state.pool, user, body.binaries);
  // The list is moved into the answer only after the store call has used it; moving it earlier
  // would leave that call with a moved-from vector. The client gets back the entries it sent, not
  // a fresh read of the row.
  return json_ok(CommandAllowlistResponse{std::move(body.binaries), defaults::known_binaries()});
}

http::Response get_command_denylist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(CommandDenylistResponse{defaults::get_command_denylist(*state.pool, user),
                                         defaults::denylisted_binaries()});
}

// Works like the allow list update but pairs the entries with the denylisted binaries. The stored
// list is replaced by the one in the body, so a client that wants to add an entry sends the old
// entries as well.
http::Response update_command_denylist(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateCommandDenylistRequest>(request);
  defaults::set_command_denylist(*state.pool, user, body.binaries);
  return json_ok(CommandDenylistResponse{std::move(body.binaries), defaults::denylisted_binaries()});
}

http::Response get_agent_shell(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(AgentShellResponse{defaults::get_agent_shell(*state.pool, user)});
}

http::Response update_agent_shell(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateAgentShellRequest>(request);
  // Stays without a value unless the body holds a shell with visible text. For example " /bin/zsh
  // " is stored as "/bin/zsh", while "   " trims to nothing and is stored like a missing shell.
  std::optional<std::string> shell;
  if (body.shell) {
    auto trimmed = platform::text::trim(*body.shell);
    if (!trimmed.empty()) shell = std::string(trimmed);
  }
  defaults::set_agent_shell(*state.pool, user, shell);
  return json_ok(AgentShellResponse{defaults::get_agent_shell(*state.pool, user)});
}

http::Response get_project_roots(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  return json_ok(ProjectRootsResponse{defaults::get_project_roots(*state.pool, user)});
}

http::Response update_project_roots(const AppState& state, http::Request& request) {
  auto user = acting_user(state, request);
  auto body = json_body<UpdateProjectRootsRequest>(request);
  // Preparation runs before the store, so a list it refuses by throwing leaves the saved roots as
  // they were. The prepared list, which can be shorter than the one sent, is both stored and
  // answered.
  auto roots = services::qelmar_project::prepare_project_roots(body.roots);
  defaults::set_project_roots(*state.pool, user, roots);
  return json_ok(ProjectRootsResponse{std::move(roots)});
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/llm/command-allowlist", get_command_allowlist);
  registry.add("PUT", "/api/settings/llm/command-allowlist", update_command_allowlist);
  registry.add("GET", "/api/settings/llm/command-denylist", get_command_denylist);
  registry.add("PUT", "/api/settings/llm/command-denylist", update_command_denylist);
  registry.add("GET", "/api/settings/llm/agent-shell", get_agent_shell);
  registry.add("PUT", "/api/settings/llm/agent-shell", update_agent_shell);
  registry.add("GET", "/api/settings/llm/project-roots", get_project_roots);
  registry.add("PUT", "/api/settings/llm/project-roots", update_project_roots);
}

}  // namespace zarvo_backend::routes::llm_settings
