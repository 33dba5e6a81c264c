#pragma once
// The settings under /api/settings/llm, all on the default database.
//
// The user's cloud LLM configuration: the stored keys (shown masked), the active provider,
// the pinned cloud model and the default history size of new conversations. Keys and the
// active provider are kept at the cloud gateway when the state holds one, else encrypted
// in `user_llm_keys` and `users`; they belong to the caller's own id, while
// `default_next_turn_n` belongs to the acting user. A PATCH checks every member before it
// changes anything, and its local writes are one transaction.
//
// And the agent settings: the command allow and deny lists, the agent shell and the
// project roots, on the acting user's row of `user_agent_defaults`.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::llm_settings {

// One provider with a key. `base_url` and `model` (custom only) are left out when absent.
struct LlmKeyEntry {
  std::string provider;
  std::string key_hint;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};
BOOST_DESCRIBE_STRUCT(LlmKeyEntry, (), (provider, key_hint, base_url, model))
ZARVO_JSON_RECORD(LlmKeyEntry)

// The answer of GET, PATCH and DELETE; the two ids are left out when absent.
struct LlmSettingsResponse {
  std::vector<LlmKeyEntry> keys;
  std::optional<std::string> active_provider;
  // Whether the system runs without the maker's cloud backend.
  bool local_mode = false;
  std::int32_t default_next_turn_n = 0;
  bool use_local = false;
  std::optional<platform::Uuid> active_local_provider_id;
  std::optional<platform::Uuid> active_cloud_model_id;
};
BOOST_DESCRIBE_STRUCT(LlmSettingsResponse, (),
                      (keys, active_provider, local_mode, default_next_turn_n, use_local,
                       active_local_provider_id, active_cloud_model_id))
ZARVO_JSON_RECORD(LlmSettingsResponse)

// Every member optional. `provider`, `base_url` and `model` count only with `api_key`.
// `active_provider` and `active_cloud_model_id` have three states: absent keeps, null
// clears, a value sets. As an array, the first two elements are required.
struct UpdateLlmSettingsRequest {
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::optional<std::string>> active_provider;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::int32_t> default_next_turn_n;
  std::optional<std::optional<platform::Uuid>> active_cloud_model_id;
};
BOOST_DESCRIBE_STRUCT(UpdateLlmSettingsRequest, (),
                      (provider, api_key, active_provider, base_url, model, default_next_turn_n,
                       active_cloud_model_id))
ZARVO_JSON_RECORD(UpdateLlmSettingsRequest)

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

platform::http::Response get_llm_settings(const AppState& state, platform::http::Request& request);
// Answers the settings as GET reports them afterwards. Refuses (400, nothing changed):
// "default_next_turn_n must be between 0 and 1000", "API key cannot be empty", "Provider
// is required when saving an API key", "Invalid provider '<name>'. Supported: <names>",
// "Custom provider requires both base_url and model", "base_url must be an http(s) URL",
// "Invalid active provider '<name>'. Supported: <names>", and in local mode the store's
// "base_url/model are only valid for provider='custom', not '<name>'".
platform::http::Response update_llm_settings(const AppState& state, platform::http::Request& request);
// Removes one provider's key; "Invalid provider: <name>" (400) for an unknown name.
platform::http::Response delete_llm_key(const AppState& state, platform::http::Request& request);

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
