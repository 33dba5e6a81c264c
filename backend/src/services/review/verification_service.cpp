#include "services/review/verification_service.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::verification_service {

namespace pg = platform::pg;

ZARVO_JSON_ENUM_IMPL(VerificationAction)

void apply_file_action(pg::Pool& pool, const platform::Uuid& user_id, std::string_view canonical_path,
                       VerificationAction action) {
  if (action != VerificationAction::Clear) return;
  pool.exec("DELETE FROM file_verifications WHERE user_id = $1 AND canonical_path = $2",
            {pg::uuid(user_id), pg::text(canonical_path)});
}

void apply_row_action(pg::Transaction& tx, const platform::Uuid& user_id, const platform::Uuid& row_id,
                      VerificationAction action) {
  if (action != VerificationAction::Clear) return;
  tx.exec("DELETE FROM entity_row_verifications WHERE row_id = $1 AND user_id = $2",
          {pg::uuid(row_id), pg::uuid(user_id)});
}

std::optional<platform::Timestamp> get_file_verified_at(pg::Pool& pool, const platform::Uuid& user_id,
                                                        std::string_view canonical_path) {
  auto row =
      pool.exec("SELECT verified_at FROM file_verifications WHERE user_id = $1 AND canonical_path = $2",
                {pg::uuid(user_id), pg::text(canonical_path)})
          .maybe_one();
  if (!row) return std::nullopt;
  return row->get<platform::Timestamp>(0);
}

}  // namespace zarvo_backend::services::verification_service
