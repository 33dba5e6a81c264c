/*
 * Stores one field's confidence and hands the row back as it then stands. The row is first read
 * for the caller, a new entry is built from the field's current one, and a patch with that single
 * member is merged by jsonb `||`, which replaces this field's entry whole and leaves the entries
 * of other fields alone. The shared table is tried first, the type's own table only when no shared
 * row matched.
 */
#include "services/rows/entity_row_confidence.hpp"

#include <chrono>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

bj::object confidence_entry(const bj::value& field_metadata, const std::string& field,
                            std::optional<double> confidence, const Uuid& user_id) {
  // Each step gives null when the one before is missing or of another kind, so absent or malformed
  // metadata ends in the defaults below instead of an exception.
  const auto* entries = field_metadata.if_object();
  const auto* existing = entries ? entries->if_contains(field) : nullptr;
  const auto* entry = existing ? existing->if_object() : nullptr;
  const auto* source = entry ? entry->if_contains("source") : nullptr;
  const auto* source_id = entry ? entry->if_contains("source_id") : nullptr;
  bj::object out;
  out["source"] = source && source->is_string() ? *source : bj::value("human");
  out["source_id"] = source_id ? *source_id : bj::value();
  out["confidence"] = confidence ? bj::value(*confidence) : bj::value();
  out["updated_at"] = models::orchestration::metadata_time_text(
      std::chrono::time_point_cast<platform::Timestamp::duration>(std::chrono::system_clock::now()));
  out["updated_by"] = user_id.str();
  return out;
}

}  // namespace

models::orchestration::CustomEntityRow set_field_confidence(pg::Pool& pool, const Uuid& row_id,
                                                            const Uuid& user_id, const std::string& field,
                                                            std::optional<double> confidence) {
  // Written as a negated range so that NaN is refused too, since its comparisons are all false;
  // 1.0 passes and 1.01 does not.
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0))
    throw AppError::bad_request(kConfidenceRangeText);
  const auto row = get_entity_row(pool, user_id, row_id);
  bj::object patch;
  patch[field] = confidence_entry(row.field_metadata, field, confidence, user_id);
  const auto patch_text = bj::serialize(patch);
  try {
    const auto shared =
        pool.exec(
                "UPDATE custom_entity_rows SET field_metadata = field_metadata || $3 WHERE row_id = "
                "$1 AND user_id = $2",
                {pg::uuid(row_id), pg::uuid(user_id), pg::jsonb(patch_text)})
            .rows_affected();
    // No shared row matched, so the type is looked up to learn which table holds the row.
    if (shared == 0) {
      const auto type = entity_type_service::verify_entity_type_ownership(pool, row.entity_type_id, user_id);
      if (type.table_name)
        pool.exec("UPDATE " + pg::quote_ident(*type.table_name) +
                      " SET field_metadata = field_metadata || $2 WHERE row_id = $1 AND user_id = $3",
                  {pg::uuid(row_id), pg::jsonb(patch_text), pg::uuid(user_id)});
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return get_entity_row(pool, user_id, row_id);
}

}  // namespace zarvo_backend::services::entity_row_service
