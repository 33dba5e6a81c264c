/*
 * Chooses the four loop limits of a turn from built-in numbers and the user's stored overrides.
 * The cloud and workflow flags select both the defaults and the stored row's keys, and each limit
 * is then resolved on its own, so a partial override works.
 */
#include "agent/loop/loop_limits.hpp"

#include "services/agent_config/user_loop_limits_service.hpp"

namespace zarvo_backend::agent::loop_limits {

namespace {

// A stored 0 counts as an override and is kept; a missing or negative value takes the fallback.
// With a fallback of 30, a stored 5 gives 5 and a stored -1 gives 30.
std::uint32_t pick(const std::optional<std::int32_t>& stored, std::uint32_t fallback) {
  return stored && *stored >= 0 ? static_cast<std::uint32_t>(*stored) : fallback;
}

}  // namespace

BuiltinLimits builtin_limits(bool is_cloud, bool is_workflow) {
  if (is_cloud) return is_workflow ? BuiltinLimits{12, 6, 8, 2} : BuiltinLimits{30, 6, 10, 3};
  return is_workflow ? BuiltinLimits{8, 6, 6, 2} : BuiltinLimits{20, 6, 8, 2};
}

LoopConfig resolve_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id, LoopConfig base,
                               bool is_cloud, bool is_workflow) {
  auto overrides = services::user_loop_limits_service::get_loop_limit(
      pool, user_id, is_cloud ? "cloud" : "local", is_workflow ? "workflow" : "manual");
  auto d = builtin_limits(is_cloud, is_workflow);
  // Just these four fields are replaced; token caps, context window and the rest of base pass
  // through unchanged.
  base.max_iterations = pick(overrides.max_iterations, d.max_iterations);
  base.max_same_tool_same_input = pick(overrides.max_same_tool_same_input, d.max_same_tool_same_input);
  base.stuck_cap = pick(overrides.stuck_cap, d.stuck_cap);
  base.max_consecutive_tool_errors =
      pick(overrides.max_consecutive_tool_errors, d.max_consecutive_tool_errors);
  return base;
}

}  // namespace zarvo_backend::agent::loop_limits
