#pragma once
// The configuration of one turn and the resolution of its four loop limits from the
// user's stored overrides or the built-in defaults of the profile.

#include <cstdint>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::loop_limits {

struct LoopConfig {
  std::uint64_t collapse_min_bytes = 512;
  // Spend caps; 0 means no cap.
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_total_tokens = 0;
  std::uint64_t max_cost_micro_usd = 0;
  std::uint32_t max_iterations = 12;
  std::uint32_t max_same_tool_same_input = 6;
  std::uint32_t stuck_cap = 8;
  std::uint32_t max_consecutive_tool_errors = 2;
  // The max_tokens of every request of the turn.
  std::uint32_t max_tokens = 8192;
  std::uint32_t collapse_keep_iterations = 1;
  std::uint32_t context_window = 32768;
  // Tokens kept free for the answer when the history is compacted.
  std::uint32_t output_reserve_tokens = 4096;
};

// The four limits of a profile when the user stored no override.
struct BuiltinLimits {
  std::uint32_t max_iterations, max_same_tool_same_input, stuck_cap, max_consecutive_tool_errors;
};
BuiltinLimits builtin_limits(bool is_cloud, bool is_workflow);

// `base` with its four limits taken from the user's overrides for the profile ("cloud" or
// "local", "workflow" or "manual"), each absent one from the built-in defaults:
//   cloud manual 30/6/10/3, cloud workflow 12/6/8/2, local manual 20/6/8/2, local workflow 8/6/6/2
// (iterations / same input / stuck cap / error streak). Throws the database's error.
LoopConfig resolve_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id, LoopConfig base,
                               bool is_cloud, bool is_workflow);

}  // namespace zarvo_backend::agent::loop_limits
