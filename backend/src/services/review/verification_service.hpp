#pragma once
// The user's verification marks on files (`file_verifications`): what an approval does with
// the mark of the path it changes, and the time a file was marked.

#include <boost/describe/enum.hpp>
#include <optional>
#include <string_view>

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

}  // namespace zarvo_backend::services::verification_service
