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

}  // namespace zarvo_backend::services::view_settings_service
