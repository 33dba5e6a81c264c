#include "services/rows/view_settings_service.hpp"

#include <chrono>
#include <string>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::services::view_settings_service {

ZARVO_JSON_RECORD_IMPL(EntityTypeViewSettings)

namespace pg = platform::pg;
using error::AppError;

namespace {

platform::Timestamp now() {
  return std::chrono::time_point_cast<platform::Timestamp::duration>(std::chrono::system_clock::now());
}

}  // namespace

EntityTypeViewSettings get_settings(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(
                  "SELECT entity_type_id, user_id, column_reducers::text AS column_reducers, created_at, "
                  "updated_at FROM entity_type_view_settings WHERE entity_type_id = $1 AND user_id = $2",
                  {pg::uuid(entity_type_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("view settings read failed: ") + e.what());
  }
  if (!row) return {entity_type_id, user_id, boost::json::object(), now(), now()};
  return {row->get<Uuid>("entity_type_id"), row->get<Uuid>("user_id"),
          platform::json::parse_value(row->get<std::string>("column_reducers")),
          row->get<pg::Timestamp>("created_at"), row->get<pg::Timestamp>("updated_at")};
}

}  // namespace zarvo_backend::services::view_settings_service
