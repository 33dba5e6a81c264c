#pragma once
// The protocol definition store: whole definitions (a protocol, its steps, their prompts and
// the dependency edges) created, replaced and copied in one transaction each; usage counts;
// the list with the graph warnings, one protocol, and deletion. Every query is scoped by the
// caller's user id; another user's protocol is "not found" like a missing one.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/protocols/protocol.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
class Connection;
}  // namespace platform::pg

namespace zarvo_backend::services::protocol_service {

using platform::Uuid;
namespace mp = models::protocol;

inline constexpr const char* kNotFoundText = "not found";
inline constexpr const char* kForEachSlotText = "for_each step requires iter_source_slot";
inline constexpr const char* kForEachLinkText =
    "for_each step requires linked_protocol_id (the child protocol to iterate)";
inline constexpr const char* kForeignLinkText = "linked_protocol_id does not name one of your protocols";
inline constexpr const char* kForeignVariantText =
    "variant_of_protocol_id does not name one of your protocols";

// The dependency checks of a request's steps; throws the bad request (or internal) AppError.
// Touches no database.
void validate_request_dag(const std::vector<mp::CreateProtocolStepRequest>& steps);

// One step row; its depends_on_step_id is always empty (apply_step_dependencies writes it).
mp::ProtocolStep insert_step(platform::pg::Transaction& tx, const Uuid& protocol_id,
                             const mp::CreateProtocolStepRequest& step);
mp::ProtocolPrompt insert_prompt(platform::pg::Transaction& tx, const Uuid& step_id,
                                 const mp::CreateProtocolPromptRequest& prompt);
// Writes each step's edge; `step_ids[i]` is the id inserted for `steps[i]`.
void apply_step_dependencies(platform::pg::Transaction& tx,
                             const std::vector<mp::CreateProtocolStepRequest>& steps,
                             const std::vector<Uuid>& step_ids);

// Sessions of the protocol by status (all users, child sessions included) and their answers.
mp::ProtocolUsage count_usage_inner(platform::pg::Connection& db, const Uuid& protocol_id);
mp::ProtocolUsage count_usage(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id);

mp::ProtocolDetailResponse create_protocol(platform::pg::Pool& pool, const Uuid& user_id,
                                           const mp::CreateProtocolRequest& request);

// What the authoring tool tells the model when a replace without `force` finds session history.
std::string in_use_refusal(const mp::ProtocolUsage& usage);
// The history of a protocol an unforced replace found: "2 in progress, 1 completed, 0 abandoned,
// 3 responses".
std::string usage_counts(const mp::ProtocolUsage& usage);

struct Updated {
  mp::ProtocolDetailResponse detail;
};
struct InUse {
  mp::ProtocolUsage usage;
};
using UpdateProtocolOutcome = std::variant<Updated, InUse>;

// Replaces the definition: the protocol keeps its id, owner, created_at and variant; its steps
// and prompts are inserted anew; its sessions lose their cursor and in-progress ones are
// abandoned. Without `force` a protocol with any session history is left alone (InUse).
UpdateProtocolOutcome update_protocol(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id,
                                      const mp::CreateProtocolRequest& request, bool force);

// A copy for the caller, named `new_name` (trimmed) or "<source name> (copy)"; steps lose
// their dependencies.
mp::ProtocolDetailResponse duplicate_protocol(platform::pg::Pool& pool, const Uuid& user_id,
                                              const Uuid& protocol_id,
                                              const std::optional<std::string>& new_name);
void copy_steps_and_prompts(platform::pg::Transaction& tx, const Uuid& source_id, const Uuid& target_id);
// Each step with its prompts by sort_order, in the given step order; one query per step.
std::vector<mp::ProtocolStepWithPrompts> collect_steps_with_prompts(
    platform::pg::Connection& db, const std::vector<mp::ProtocolStep>& steps);

// The caller's protocols by name, each with the first fault of its dependency graph.
mp::ProtocolListResponse list_protocols(platform::pg::Pool& pool, const Uuid& user_id);
mp::ProtocolDetailResponse get_protocol(platform::pg::Pool& pool, const Uuid& user_id,
                                        const Uuid& protocol_id);
// Deletes the protocol (its steps and prompts go with it); a reference from a session, a
// step or a variant makes the database refuse.
void delete_protocol(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& protocol_id);

}  // namespace zarvo_backend::services::protocol_service
