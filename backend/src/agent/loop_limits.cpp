/*
 * Lays a user's stored loop limits over built-in ones chosen by provider kind and run class.
 * Fields of the base configuration other than the four limits, such as spend caps, pass through
 * unchanged.
 */
#include "agent/loop_limits.hpp"

#include "services/user_loop_limits_service.hpp"

namespace zarvo_backend::agent::loop_limits {

namespace {

struct Defaults {
  std::uint32_t max_iterations, max_same_tool_same_input, stuck_cap, max_consecutive_tool_errors;
};

// Values follow the field order of Defaults: a manual cloud run gets 30 iterations, 6 repeats, a
// stuck cap of 10 and 3 errors.
Defaults defaults_of(bool is_cloud, bool is_workflow) {
  if (is_cloud) return is_workflow ? Defaults{12, 6, 8, 2} : Defaults{30, 6, 10, 3};
  return is_workflow ? Defaults{8, 6, 6, 2} : Defaults{20, 6, 8, 2};
}

// A stored 0 counts as a real choice; a missing or negative value, such as -1, gives the fallback.
std::uint32_t pick(const std::optional<std::int32_t>& stored, std::uint32_t fallback) {
  return stored && *stored >= 0 ? static_cast<std::uint32_t>(*stored) : fallback;
}

}  // namespace

LoopConfig resolve_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id, LoopConfig base,
                               bool is_cloud, bool is_workflow) {
  auto overrides = services::user_loop_limits_service::get_loop_limit(
      pool, user_id, is_cloud ? "cloud" : "local", is_workflow ? "workflow" : "manual");
  auto d = defaults_of(is_cloud, is_workflow);
  base.max_iterations = pick(overrides.max_iterations, d.max_iterations);
  base.max_same_tool_same_input = pick(overrides.max_same_tool_same_input, d.max_same_tool_same_input);
  base.stuck_cap = pick(overrides.stuck_cap, d.stuck_cap);
  base.max_consecutive_tool_errors =
      pick(overrides.max_consecutive_tool_errors, d.max_consecutive_tool_errors);
  return base;
}

}  // namespace zarvo_backend::agent::loop_limits
