#pragma once
// Reads of the caller's imported spatial layers and their features, and the delete of a layer. The layer
// tables exist only where the database has PostGIS; elsewhere every read fails with the database's error.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/spatial.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Row;
}  // namespace platform::pg

namespace zarvo_backend::services::spatial_layer_service {

inline constexpr std::int64_t kMaxFeaturesAtPoint = 100;

// The columns every read of spatial_layers selects, the bounding box as GeoJSON text.
inline constexpr std::string_view kLayerColumns =
    "layer_id, user_id, name, kind, source_path, source_sha256, srid, status, error, feature_count, "
    "ST_AsGeoJSON(bbox_wgs84)::text AS bbox_wgs84_geojson, created_at, updated_at";

// A row of kLayerColumns. A column that cannot be read is the database kind; a bounding box
// that is not JSON the internal kind "invalid bbox geojson: <parser message>".
models::spatial::SpatialLayer map_row(const platform::pg::Row& row);

// The user's layers by name.
std::vector<models::spatial::SpatialLayer> list_spatial_layers(platform::pg::Pool& pool,
                                                               const platform::Uuid& user_id);

// The user's layer; AppError not found "not found" otherwise.
models::spatial::SpatialLayer get_spatial_layer(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                const platform::Uuid& layer_id);

// Deletes the user's layer with its features (the cascade); AppError not found "not found" when
// the user has no such layer. The source file is not touched.
void delete_spatial_layer(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& layer_id);

struct SpatialLayerFeature {
  platform::Uuid feature_id;
  platform::Uuid layer_id;
  std::string layer_name;
  boost::json::value geometry;    // GeoJSON in WGS 84
  boost::json::value properties;  // as stored
};
BOOST_DESCRIBE_STRUCT(SpatialLayerFeature, (), (feature_id, layer_id, layer_name, geometry, properties))
ZARVO_JSON_RECORD(SpatialLayerFeature)

// A row with feature_id, layer_id, layer_name, geometry_geojson (text) and properties. A
// column that cannot be read is the database kind; geometry text that is not JSON the internal
// kind "invalid layer-feature geojson: <parser message>".
SpatialLayerFeature map_feature_row(const platform::pg::Row& row);

// The feature when it belongs to a layer of the user; AppError not found "not found" otherwise.
SpatialLayerFeature get_layer_feature_by_id(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const platform::Uuid& feature_id);

// The user's features (of one layer when given) intersecting the point, by layer name, at most
// `limit` brought into 1..100.
std::vector<SpatialLayerFeature> get_layer_features_at_point(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id,
                                                             const std::optional<platform::Uuid>& layer_id,
                                                             std::string_view point_geojson,
                                                             std::int64_t limit);

}  // namespace zarvo_backend::services::spatial_layer_service
