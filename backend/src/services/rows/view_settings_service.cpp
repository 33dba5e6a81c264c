/*
 * Reads and writes one JSON value per entity type and user. A write is checked before any SQL runs
 * and then goes through a single upsert keyed on that pair. Both directions build their answer
 * through settings_from_row, so the two statements must return the same column names. Database
 * errors leave as internal AppErrors whose text starts with the operation that failed.
 */
#include "services/rows/view_settings_service.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::services::view_settings_service {

ZARVO_JSON_RECORD_IMPL(EntityTypeViewSettings)
ZARVO_JSON_RECORD_IMPL(UpsertViewSettingsRequest)

namespace pg = platform::pg;
using error::AppError;

namespace {

// The system clock may tick finer than the timestamp type, so the extra digits have to be cut off
// by an explicit cast.
platform::Timestamp now() {
  return std::chrono::time_point_cast<platform::Timestamp::duration>(std::chrono::system_clock::now());
}

// column_reducers is parsed from text, which is why both statements select it with a ::text cast
// under its own name.
EntityTypeViewSettings settings_from_row(const pg::Row& row) {
  return {row.get<Uuid>("entity_type_id"), row.get<Uuid>("user_id"),
          platform::json::parse_value(row.get<std::string>("column_reducers")),
          row.get<pg::Timestamp>("created_at"), row.get<pg::Timestamp>("updated_at")};
}

// Checks the shape alone: reducer names are not compared with any list, and an empty object or an
// empty array passes.
void check_reducers(const boost::json::value& value) {
  const auto* columns = value.if_object();
  if (!columns) throw AppError::bad_request("column_reducers must be an object");
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& member : *columns) members.push_back(&member);
  // Sorting makes the reported error independent of the order the members were sent in: {"b": 1,
  // "a": 2} is refused for 'a'.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* member : members) {
    const std::string key(member->key());
    const auto* names = member->value().if_array();
    if (!names)
      throw AppError::bad_request("column_reducers['" + key + "'] must be an array of reducer names");
    for (const auto& name : *names)
      if (!name.is_string())
        throw AppError::bad_request("column_reducers['" + key + "'] entries must be strings");
  }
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
    throw AppError::internal(std::string("get view settings: ") + e.what());
  }
  // These defaults are built anew on each call, so two reads before the first write answer
  // different times.
  if (!row) return {entity_type_id, user_id, boost::json::object(), now(), now()};
  return settings_from_row(*row);
}

EntityTypeViewSettings upsert_settings(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& user_id,
                                       const boost::json::value& column_reducers) {
  // Runs before the statement, so a refused value leaves the stored row as it was.
  check_reducers(column_reducers);
  try {
    // created_at is not in the update list and so keeps the time of the first write. RETURNING
    // gives a row for an insert and for an update alike, which is what one() relies on.
    return settings_from_row(
        pool.exec("INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) "
                  "VALUES ($1, $2, $3) ON CONFLICT (entity_type_id, user_id) DO UPDATE SET "
                  "column_reducers = EXCLUDED.column_reducers, updated_at = now() RETURNING entity_type_id, "
                  "user_id, column_reducers::text AS column_reducers, created_at, updated_at",
                  {pg::uuid(entity_type_id), pg::uuid(user_id),
                   pg::jsonb(platform::json::to_string(column_reducers))})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("upsert view settings: ") + e.what());
  }
}

}  // namespace zarvo_backend::services::view_settings_service
