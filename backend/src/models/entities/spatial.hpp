#pragma once
// The records of spatial search: a query geometry with the relation rows must stand in to it.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::spatial {

// within: the row's geometry lies inside the query geometry; intersects: they share a point;
// near: the row's geometry lies within `distance_m` metres (on the WGS 84 spheroid).
enum class SpatialSearchMode { Within, Intersects, Near };
BOOST_DESCRIBE_ENUM(SpatialSearchMode, Within, Intersects, Near)
ZARVO_JSON_ENUM(SpatialSearchMode)

// A search for rows of the caller's entity types whose geo fields relate to `input_geometry`
// (GeoJSON in WGS 84). Also read from an array of two to six member values in this order.
struct SpatialSearchRequest {
  boost::json::value input_geometry;
  SpatialSearchMode mode = SpatialSearchMode::Within;
  std::optional<double> distance_m;
  std::optional<std::string> valid_at;  // text PostgreSQL reads as timestamptz
  std::optional<std::vector<platform::Uuid>> entity_type_ids;
  std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(SpatialSearchRequest, (),
                      (input_geometry, mode, distance_m, valid_at, entity_type_ids, limit))
ZARVO_JSON_RECORD(SpatialSearchRequest)

}  // namespace zarvo_backend::models::spatial
