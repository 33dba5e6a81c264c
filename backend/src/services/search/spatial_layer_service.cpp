/*
 * Serves a user's spatial layers and their features from the database and deletes layers on
 * request. Control runs the same way through each read: a statement is built with the user's id
 * bound in its WHERE clause, run on the pool, and its rows go through map_row for layers or
 * map_feature_row for features. Database errors leave as the database kind of AppError, while
 * stored JSON that does not parse leaves as the internal kind. No state is kept between calls.
 */
#include "services/search/spatial_layer_service.hpp"

#include <algorithm>
#include <string>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::spatial_layer_service {

ZARVO_JSON_RECORD_IMPL(SpatialLayerFeature)

namespace pg = platform::pg;
using error::AppError;

namespace {

// Ends inside an open WHERE clause, so callers narrow it by appending " AND ..." and number their
// own parameters from $2; $1 must be the user's id. A feature's owner is checked through the
// joined layer row, which also supplies layer_name.
constexpr std::string_view kFeatureSelect =
    "SELECT f.feature_id, f.layer_id, l.name AS layer_name, ST_AsGeoJSON(f.geometry)::text AS "
    "geometry_geojson, "
    "f.properties FROM spatial_layer_features f JOIN spatial_layers l ON l.layer_id = f.layer_id "
    "WHERE l.user_id = $1";

}  // namespace

// Reads columns by name, so a query feeding it must use the aliases in kLayerColumns,
// bbox_wgs84_geojson included. The box is only fetched as text inside the first try and parsed
// after it, which keeps a column fault and a JSON fault in separate error kinds.
models::spatial::SpatialLayer map_row(const pg::Row& row) {
  models::spatial::SpatialLayer layer;
  std::optional<std::string> bbox_text;
  try {
    layer.layer_id = row.get<platform::Uuid>("layer_id");
    layer.user_id = row.get<platform::Uuid>("user_id");
    layer.name = row.get<std::string>("name");
    layer.kind = row.get<std::string>("kind");
    layer.source_path = row.get<std::string>("source_path");
    layer.source_sha256 = row.get<std::optional<std::string>>("source_sha256");
    layer.srid = row.get<std::int32_t>("srid");
    layer.status = row.get<std::string>("status");
    layer.error = row.get<std::optional<std::string>>("error");
    layer.feature_count = row.get<std::optional<std::int64_t>>("feature_count");
    bbox_text = row.get<std::optional<std::string>>("bbox_wgs84_geojson");
    layer.created_at = row.get<platform::Timestamp>("created_at");
    layer.updated_at = row.get<platform::Timestamp>("updated_at");
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // A layer without a stored box skips the parse and keeps the default value of bbox_wgs84.
  if (bbox_text) {
    try {
      layer.bbox_wgs84 = platform::json::parse_value(*bbox_text);
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("invalid bbox geojson: ") + e.what());
    }
  }
  return layer;
}

std::vector<models::spatial::SpatialLayer> list_spatial_layers(pg::Pool& pool,
                                                               const platform::Uuid& user_id) {
  pg::Result rows;
  try {
    rows = pool.exec(
        "SELECT " + std::string(kLayerColumns) + " FROM spatial_layers WHERE user_id = $1 ORDER BY name",
        {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  std::vector<models::spatial::SpatialLayer> out;
  for (auto row : rows) out.push_back(map_row(row));
  return out;
}

models::spatial::SpatialLayer get_spatial_layer(pg::Pool& pool, const platform::Uuid& user_id,
                                                const platform::Uuid& layer_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec("SELECT " + std::string(kLayerColumns) +
                        " FROM spatial_layers WHERE layer_id = $1 AND user_id = $2",
                    {pg::uuid(layer_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The owner is part of the WHERE clause, so another user's layer gives the same answer as an id
  // that does not exist.
  if (!row) throw AppError::not_found("not found");
  return map_row(*row);
}

void delete_spatial_layer(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& layer_id) {
  std::int64_t deleted = 0;
  try {
    deleted = pool.exec("DELETE FROM spatial_layers WHERE layer_id = $1 AND user_id = $2",
                        {pg::uuid(layer_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The affected row count is the only sign of a match. Deleting the same layer twice therefore
  // succeeds once and then answers not found.
  if (deleted == 0) throw AppError::not_found("not found");
}

// Expects the column names of kFeatureSelect. Both JSON columns are taken as text first and parsed
// in two separate steps, so the error message tells whether the geometry or the properties failed.
SpatialLayerFeature map_feature_row(const pg::Row& row) {
  SpatialLayerFeature feature;
  std::string geometry_text;
  std::string properties_text;
  try {
    feature.feature_id = row.get<platform::Uuid>("feature_id");
    feature.layer_id = row.get<platform::Uuid>("layer_id");
    feature.layer_name = row.get<std::string>("layer_name");
    geometry_text = row.get<std::string>("geometry_geojson");
    properties_text = row.get<std::string>("properties");
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  try {
    feature.geometry = platform::json::parse_value(geometry_text);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("invalid layer-feature geojson: ") + e.what());
  }
  try {
    feature.properties = platform::json::parse_value(properties_text);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("invalid layer-feature properties: ") + e.what());
  }
  return feature;
}

SpatialLayerFeature get_layer_feature_by_id(pg::Pool& pool, const platform::Uuid& user_id,
                                            const platform::Uuid& feature_id) {
  std::optional<pg::Row> row;
  try {
    // The user's id goes first because kFeatureSelect already claims $1; the feature id takes the
    // $2 appended here.
    row = pool.exec(std::string(kFeatureSelect) + " AND f.feature_id = $2",
                    {pg::uuid(user_id), pg::uuid(feature_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
  return map_feature_row(*row);
}

std::vector<SpatialLayerFeature> get_layer_features_at_point(pg::Pool& pool, const platform::Uuid& user_id,
                                                             const std::optional<platform::Uuid>& layer_id,
                                                             std::string_view point_geojson,
                                                             std::int64_t limit) {
  // Out of range limits are moved to the nearest bound instead of refused: 0 and -5 become 1, 500
  // becomes 100.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxFeaturesAtPoint);
  std::string sql(kFeatureSelect);
  std::vector<pg::Param> params = {pg::uuid(user_id)};
  if (layer_id) {
    sql += " AND l.layer_id = $2";
    params.push_back(pg::uuid(*layer_id));
  }
  // Counted before the point and the limit are pushed, so the numbers written below match their
  // later positions. Without a layer n is 1 and they are $2 and $3; with a layer n is 2 and they
  // are $3 and $4. The push order must stay point, then limit.
  const auto n = params.size();
  sql += " AND ST_Intersects(f.geometry, ST_SetSRID(ST_GeomFromGeoJSON($" + std::to_string(n + 1) +
         "), 4326)) ORDER BY l.name LIMIT $" + std::to_string(n + 2);
  params.push_back(pg::text(point_geojson));
  params.push_back(pg::int8(limit));
  pg::Result rows;
  try {
    rows = pool.exec(sql, params);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  std::vector<SpatialLayerFeature> out;
  for (auto row : rows) out.push_back(map_feature_row(row));
  return out;
}

}  // namespace zarvo_backend::services::spatial_layer_service
