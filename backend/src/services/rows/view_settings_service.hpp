#pragma once
// A user's settings for the table view of one entity type: the reducers chosen per column. The
// aggregate readers compute what these settings name.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::view_settings_service {

using platform::Uuid;

struct EntityTypeViewSettings {
  Uuid entity_type_id;
  Uuid user_id;
  boost::json::value column_reducers;  // column key -> array of reducer names
  platform::json::Timestamp created_at{};
  platform::json::Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(EntityTypeViewSettings, (),
                      (entity_type_id, user_id, column_reducers, created_at, updated_at))
ZARVO_JSON_RECORD(EntityTypeViewSettings)

// The caller's stored settings for the type, or the defaults (no reducers, both times now) without
// storing anything; never not found. Throws AppError (internal) when the read fails.
EntityTypeViewSettings get_settings(platform::pg::Pool& pool, const Uuid& entity_type_id,
                                    const Uuid& user_id);

// Stores the value whole in place of the caller's settings of the type and answers the stored row.
// The value must be an object of arrays of texts: the first member in byte order of its keys that
// is not answers AppError bad request. Throws AppError (internal) when the write fails, as for an
// id that names no entity type.
EntityTypeViewSettings upsert_settings(platform::pg::Pool& pool, const Uuid& entity_type_id,
                                       const Uuid& user_id, const boost::json::value& column_reducers);

// The body of the settings' write.
struct UpsertViewSettingsRequest {
  boost::json::value column_reducers;
};
BOOST_DESCRIBE_STRUCT(UpsertViewSettingsRequest, (), (column_reducers))
ZARVO_JSON_RECORD(UpsertViewSettingsRequest)

}  // namespace zarvo_backend::services::view_settings_service
