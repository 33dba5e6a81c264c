#pragma once
// The user's verification marks on files (`file_verifications`) and entity rows
// (`entity_row_verifications`): setting, reading and listing them, and what an approval does with
// the mark of the path or row it changes. Paths are compared byte for byte as given.

#include <boost/describe/enum.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::verification_service {

// What an approval does with the verification mark of the changed file or row; JSON "keep"
// (the default of request bodies) or "clear".
enum class VerificationAction { Keep, Clear };
BOOST_DESCRIBE_ENUM(VerificationAction, Keep, Clear)
ZARVO_JSON_ENUM(VerificationAction)

// With Clear removes the user's mark of `canonical_path`; with Keep does nothing.
void apply_file_action(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       std::string_view canonical_path, VerificationAction action);

// With Clear removes the user's mark of the entity row, inside the caller's transaction; with
// Keep does nothing. Throws pg::Error.
void apply_row_action(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                      const platform::Uuid& row_id, VerificationAction action);

// When the user marked `canonical_path` verified; none when it is not marked.
std::optional<platform::Timestamp> get_file_verified_at(platform::pg::Pool& pool,
                                                        const platform::Uuid& user_id,
                                                        std::string_view canonical_path);

// Marks the file (again): one row per user and path, its time moved to now. Throws AppError.
platform::Timestamp mark_file_verified(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       std::string_view canonical_path);
// Removes the user's mark of the path, if any. Throws AppError.
void clear_file_verification(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             std::string_view canonical_path);
// The user's marked paths below `dir` (at any depth; not `dir` itself), compared as a plain
// prefix: "_" and "%" in the folder are no wildcards. Throws AppError.
std::vector<std::string> list_verified_under(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             std::string_view dir);

// Marks the user's row (again), whichever table keeps it. Throws AppError: not found "not found"
// for a row that is missing or another user's.
platform::Timestamp mark_row_verified(platform::pg::Pool& pool, const platform::Uuid& row_id,
                                      const platform::Uuid& user_id);
// Removes the user's own mark of the row, if any. Throws AppError.
void clear_row_verification(platform::pg::Pool& pool, const platform::Uuid& row_id,
                            const platform::Uuid& user_id);
// When the user marked the row; none when not marked by this user. Throws AppError.
std::optional<platform::Timestamp> get_row_verified_at(platform::pg::Pool& pool, const platform::Uuid& row_id,
                                                       const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::verification_service
