#pragma once
// Spatial search: rows of the caller's entity types whose geo fields stand in a relation to a
// GeoJSON query geometry. Only types that keep their rows in a native table are searched; every
// geometry test runs in the database's PostGIS functions, one statement per type and geo field,
// each limited to the effective limit, and the search stops once that many rows are found.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/search.hpp"
#include "models/entities/spatial.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::spatial_search_service {

inline constexpr std::int64_t kDefaultLimit = 500;
inline constexpr std::int64_t kMaxLimit = 5000;

struct SpatialSearchResponse {
  std::vector<models::search::EntityResultPayload> results;
  std::int64_t total_count = 0;
  std::int64_t limit = 0;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(SpatialSearchResponse, (), (results, total_count, limit, truncated))
ZARVO_JSON_RECORD(SpatialSearchResponse)

// Throws AppError::bad_request, in this order: the geometry is no object, has no string "type",
// a type outside the six point, line and polygon kinds, no "coordinates"; mode near without a
// positive distance.
void validate_request(const models::spatial::SpatialSearchRequest& request);

// The window when the value is an object with text members from_field and to_field; else none.
std::optional<models::orchestration::ValidityWindow> parse_validity_window(
    const std::optional<boost::json::value>& value);

// Absent: 500; otherwise brought into 1..5000.
std::int64_t effective_limit(std::optional<std::int64_t> limit);

// Throws AppError: the validation's bad requests, the entity type listing's failure, and the
// database kind for a failing statement or an unreadable row id or time stamp.
SpatialSearchResponse spatial_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const models::spatial::SpatialSearchRequest& request);

}  // namespace zarvo_backend::services::spatial_search_service
