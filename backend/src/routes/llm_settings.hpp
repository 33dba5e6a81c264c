#pragma once
// The agent settings under /api/settings/llm: the command allow and deny lists, the agent
// shell and the project roots. They work on the default database, on the acting user's
// row of `user_agent_defaults`.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::llm_settings {

struct UpdateCommandAllowlistRequest {
  std::vector<std::string> binaries;
};
BOOST_DESCRIBE_STRUCT(UpdateCommandAllowlistRequest, (), (binaries))
ZARVO_JSON_RECORD(UpdateCommandAllowlistRequest)

struct UpdateCommandDenylistRequest {
  std::vector<std::string> binaries;
};
BOOST_DESCRIBE_STRUCT(UpdateCommandDenylistRequest, (), (binaries))
ZARVO_JSON_RECORD(UpdateCommandDenylistRequest)

// A missing or null `shell` selects the default shell.
struct UpdateAgentShellRequest {
  std::optional<std::string> shell;
};
BOOST_DESCRIBE_STRUCT(UpdateAgentShellRequest, (), (shell))
ZARVO_JSON_RECORD(UpdateAgentShellRequest)

struct CommandAllowlistResponse {
  std::vector<std::string> binaries;
  std::vector<std::string> builtin_binaries;
};
BOOST_DESCRIBE_STRUCT(CommandAllowlistResponse, (), (binaries, builtin_binaries))
ZARVO_JSON_RECORD(CommandAllowlistResponse)

struct CommandDenylistResponse {
  std::vector<std::string> binaries;
  std::vector<std::string> builtin_binaries;
};
BOOST_DESCRIBE_STRUCT(CommandDenylistResponse, (), (binaries, builtin_binaries))
ZARVO_JSON_RECORD(CommandDenylistResponse)

struct AgentShellResponse {
  std::optional<std::string> shell;
};
BOOST_DESCRIBE_STRUCT(AgentShellResponse, (), (shell))
ZARVO_JSON_RECORD(AgentShellResponse)

struct UpdateProjectRootsRequest {
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(UpdateProjectRootsRequest, (), (roots))
ZARVO_JSON_RECORD(UpdateProjectRootsRequest)

struct ProjectRootsResponse {
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(ProjectRootsResponse, (), (roots))
ZARVO_JSON_RECORD(ProjectRootsResponse)

platform::http::Response get_command_allowlist(const AppState& state, platform::http::Request& request);
platform::http::Response update_command_allowlist(const AppState& state, platform::http::Request& request);
platform::http::Response get_command_denylist(const AppState& state, platform::http::Request& request);
platform::http::Response update_command_denylist(const AppState& state, platform::http::Request& request);
platform::http::Response get_agent_shell(const AppState& state, platform::http::Request& request);
// The shell trimmed; blank, null or missing stores NULL. Answers the value read back.
platform::http::Response update_agent_shell(const AppState& state, platform::http::Request& request);
platform::http::Response get_project_roots(const AppState& state, platform::http::Request& request);
// Refuses a relative root (400), drops empty and repeated entries, prepares the project
// folder of each root that is an existing folder, then stores and answers the list.
platform::http::Response update_project_roots(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::llm_settings
