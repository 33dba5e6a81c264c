#pragma once
// Each user's overrides of the agent turn loop's four limits, per profile: the model
// kind ("local" or "cloud") and the conversation class ("manual" or "workflow"). The
// table `user_loop_limits` holds at most one row per profile; a missing row or a NULL
// cell keeps the loop's own default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::user_loop_limits_service {

struct LoopLimitOverrides {
  std::optional<std::int32_t> max_iterations;
  std::optional<std::int32_t> max_same_tool_same_input;
  std::optional<std::int32_t> stuck_cap;
  std::optional<std::int32_t> max_consecutive_tool_errors;

  bool operator==(const LoopLimitOverrides&) const = default;
};

// One stored profile.
struct LoopLimitProfile {
  std::string model_kind;
  std::string conversation_class;
  LoopLimitOverrides overrides;
};

// Checks one limit against its inclusive bounds. Throws AppError BadRequest
// "unknown loop limit: <name>" for a name that is not one of the four (matched exactly),
// or "<name> must be between <min> and <max>".
void validate(std::string_view limit, std::int32_t value);

// Validates the present members in declaration order; the first failure is thrown.
void validate_all(const LoopLimitOverrides& overrides);

// The profile's overrides; all absent when the user has no row for it. The kind and class
// are not checked: unknown ones find no row. Inside a transaction the profile's row is locked
// for a write by set_loop_limit in the same transaction (a profile without a row gets an empty
// one, which that write fills or deletes).
LoopLimitOverrides get_loop_limit(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  std::string_view model_kind, std::string_view conversation_class);
LoopLimitOverrides get_loop_limit(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                  std::string_view model_kind, std::string_view conversation_class);

// Replaces the profile's four cells (absent members become NULL), or deletes its row when
// every member is absent. Throws AppError BadRequest "invalid model_kind: …",
// "invalid conversation_class: …" or a validation failure before touching the table.
void set_loop_limit(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view model_kind,
                    std::string_view conversation_class, const LoopLimitOverrides& overrides);
void set_loop_limit(platform::pg::Transaction& tx, const platform::Uuid& user_id, std::string_view model_kind,
                    std::string_view conversation_class, const LoopLimitOverrides& overrides);

// Every stored profile of the user, in no particular order.
std::vector<LoopLimitProfile> get_all_loop_limits(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::user_loop_limits_service
