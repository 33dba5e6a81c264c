#pragma once
// The queue of proposed entity changes: proposing, reading, rejecting and approving them, and the
// provenance that marks a row's values as entered by a person or written by an approved proposal.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/orchestration_pending.hpp"
#include "platform/uuid.hpp"
#include "services/review/verification_service.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::pending_change_service {

using models::orchestration::ApproveChangeResponse;
using models::orchestration::BulkPendingChangeResponse;
using models::orchestration::PendingChangeDetail;
using models::orchestration::PendingEntityChange;

// One entry per member of `data` other than created_at, updated_at and uid: source "human",
// source_id and updated_by the user id, updated_at the current time (taken once), no confidence.
// Data that is not an object gives the empty object.
boost::json::object build_human_field_metadata(const boost::json::value& data, const platform::Uuid& user_id);

// One entry per member of `data`, none left out: source "agent", source_id the change's source
// when it has one, confidence the numeric member of the same name of `field_confidence`,
// updated_by the approving user, updated_at the current time (taken once).
boost::json::object build_agent_field_metadata(const boost::json::value& data,
                                               const std::optional<boost::json::value>& field_confidence,
                                               const std::optional<platform::Uuid>& source_id,
                                               const platform::Uuid& user_id);

// Stores a new pending change. The type must be the caller's; a named row must exist and be a row
// of that type (bad request otherwise). "create" and "update" need a non-empty object of values
// that passes the type's validation; a "create" gets a fresh "uid" where the type has that default
// column; an "update" keeps the row's present values of the proposed fields as its baseline.
// Throws AppError.
PendingEntityChange enqueue(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& entity_type_id, const std::optional<platform::Uuid>& row_id,
                            std::string_view change_type,
                            const std::optional<boost::json::value>& proposed_values,
                            const std::optional<boost::json::value>& field_confidence,
                            std::string_view source_type, const std::optional<platform::Uuid>& source_id,
                            const std::optional<std::string>& triggering_tool_call_id);

// Marks the caller's pending change rejected. Throws AppError: not found "not found".
PendingEntityChange reject_change(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& change_id);

std::int64_t count_pending(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The caller's change in any status with its type name, the row's current values (update), the
// other pending changes of its row and its extraction run's size. Throws AppError.
PendingChangeDetail get_pending_change(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const platform::Uuid& change_id);

// The caller's other pending changes of the row, newest first.
std::vector<PendingEntityChange> find_sibling_changes(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                      const platform::Uuid& row_id,
                                                      const platform::Uuid& exclude_change_id);

// The caller's changes, newest first, optionally of one status and one type.
std::vector<PendingChangeDetail> list_pending_changes(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                      const std::optional<std::string>& status,
                                                      const std::optional<platform::Uuid>& entity_type_id);

// Applies the caller's pending change and marks it approved, all in one transaction that starts
// by claiming the change: a change that is not pending, or that another approval holds at that
// moment, is not found. Any failure leaves the change pending and nothing of it applied.
ApproveChangeResponse approve_change(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const platform::Uuid& change_id,
                                     verification_service::VerificationAction action);

// Writes a row's agent field metadata inside `tx`: replaces the whole map or merges over it. A
// row that is not found in either store is left alone. Throws pg::Error.
void merge_field_metadata(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                          const platform::Uuid& row_id, const boost::json::object& metadata, bool replace);

// Approves or rejects each id in turn; a failure is listed and the next id goes on. A change whose
// type is busy waits for it (without a connection) and is tried again. Throws AppError: bad
// request for an action other than "approve" and "reject".
BulkPendingChangeResponse bulk_action(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const std::vector<platform::Uuid>& change_ids, std::string_view action);

// Replaces the proposed values of the caller's pending change. For an "update" the row's present
// values of fields the baseline does not hold yet join the baseline. Throws AppError: bad request
// "proposed_values required" for none or null; not found "not found".
PendingEntityChange edit_change(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                const platform::Uuid& change_id,
                                const std::optional<boost::json::value>& proposed_values);

}  // namespace zarvo_backend::services::pending_change_service
