#pragma once
// The records of spatial layers (a user's imported features) and of spatial search: a query
// geometry with the relation rows must stand in to it.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::spatial {

// One imported layer. `bbox_wgs84` (GeoJSON) is left out of the JSON when unset; the other
// optional members are written null.
struct SpatialLayer {
  platform::Uuid layer_id;
  platform::Uuid user_id;
  std::string name;
  std::string kind;         // 'vector' or 'raster'
  std::string source_path;  // canonical location of the source file
  std::optional<std::string> source_sha256;
  std::int32_t srid = 4326;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> feature_count;
  std::optional<boost::json::value> bbox_wgs84;
  platform::Timestamp created_at;
  platform::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(SpatialLayer, (),
                      (layer_id, user_id, name, kind, source_path, source_sha256, srid, status, error,
                       feature_count, bbox_wgs84, created_at, updated_at))
ZARVO_JSON_RECORD(SpatialLayer)

struct SpatialLayerListResponse {
  std::vector<SpatialLayer> data;
};
BOOST_DESCRIBE_STRUCT(SpatialLayerListResponse, (), (data))
ZARVO_JSON_RECORD(SpatialLayerListResponse)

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
