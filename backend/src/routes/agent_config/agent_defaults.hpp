#pragma once
// The settings of new conversations: the caller's default tools, preset, persona and read
// folders, and the four loop-limit profiles with their effective values.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::routes::agent {

// Each limit: absent keeps the stored override, null clears it, a number sets it.
struct LoopLimitProfileUpdate {
  std::string model_kind;
  std::string conversation_class;
  std::optional<std::optional<std::int32_t>> max_iterations;
  std::optional<std::optional<std::int32_t>> max_same_tool_same_input;
  std::optional<std::optional<std::int32_t>> stuck_cap;
  std::optional<std::optional<std::int32_t>> max_consecutive_tool_errors;
};
BOOST_DESCRIBE_STRUCT(LoopLimitProfileUpdate, (),
                      (model_kind, conversation_class, max_iterations, max_same_tool_same_input, stuck_cap,
                       max_consecutive_tool_errors))
ZARVO_JSON_RECORD(LoopLimitProfileUpdate)

// Absent keeps; null clears (for `loop_limits`: the same as absent).
struct UpdateAgentDefaultsRequest {
  std::optional<std::optional<std::vector<std::string>>> default_enabled_tools;
  std::optional<std::optional<platform::Uuid>> default_preset_id;
  std::optional<std::optional<platform::Uuid>> default_persona_id;
  std::optional<std::optional<std::vector<std::string>>> default_fs_roots;
  std::optional<std::vector<LoopLimitProfileUpdate>> loop_limits;
};
BOOST_DESCRIBE_STRUCT(UpdateAgentDefaultsRequest, (),
                      (default_enabled_tools, default_preset_id, default_persona_id, default_fs_roots,
                       loop_limits))
ZARVO_JSON_RECORD(UpdateAgentDefaultsRequest)

struct LoopLimitProfileDto {
  std::string model_kind;
  std::string conversation_class;
  std::optional<std::int32_t> max_iterations;
  std::optional<std::int32_t> max_same_tool_same_input;
  std::optional<std::int32_t> stuck_cap;
  std::optional<std::int32_t> max_consecutive_tool_errors;
  std::int32_t effective_max_iterations = 0;
  std::int32_t effective_max_same_tool_same_input = 0;
  std::int32_t effective_stuck_cap = 0;
  std::int32_t effective_max_consecutive_tool_errors = 0;
};
BOOST_DESCRIBE_STRUCT(LoopLimitProfileDto, (),
                      (model_kind, conversation_class, max_iterations, max_same_tool_same_input, stuck_cap,
                       max_consecutive_tool_errors, effective_max_iterations,
                       effective_max_same_tool_same_input, effective_stuck_cap,
                       effective_max_consecutive_tool_errors))
ZARVO_JSON_RECORD(LoopLimitProfileDto)

struct AgentDefaultsResponse {
  std::optional<std::vector<std::string>> default_enabled_tools;
  std::optional<platform::Uuid> default_preset_id;
  std::optional<platform::Uuid> default_persona_id;
  std::optional<std::vector<std::string>> default_fs_roots;
  std::string default_agent_model;
  std::vector<LoopLimitProfileDto> loop_limits;
};
BOOST_DESCRIBE_STRUCT(AgentDefaultsResponse, (),
                      (default_enabled_tools, default_preset_id, default_persona_id, default_fs_roots,
                       default_agent_model, loop_limits))
ZARVO_JSON_RECORD(AgentDefaultsResponse)

// The four profiles local/manual, local/workflow, cloud/manual, cloud/workflow with the
// user's stored overrides and the effective values.
std::vector<LoopLimitProfileDto> build_loop_limit_dtos(platform::pg::Pool& pool,
                                                       const platform::Uuid& user_id);

platform::http::Response get_agent_defaults(const AppState& state, platform::http::Request& request);
// Checks every member (tool names, profile keys, limit ranges) before it writes, then writes
// them all in one transaction: a refused body changes nothing.
platform::http::Response put_agent_defaults(const AppState& state, platform::http::Request& request);

void register_defaults_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
