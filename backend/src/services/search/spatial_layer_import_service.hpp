#pragma once
// The import of one GeoJSON or CSV file into a vector spatial layer: the layer row and one row
// per feature, written in one transaction, with PostGIS building every geometry. The readers of
// the file's bytes are pure, so they can be run without a database.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/spatial.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}  // namespace platform::pg

namespace zarvo_backend::services::spatial_layer_import_service {

// Files above this size are refused before they are read.
inline constexpr std::size_t kMaxSourceBytes = std::size_t{256} << 20;
// Features written by one INSERT statement.
inline constexpr std::size_t kFeaturesPerInsert = 1000;

enum class SourceFormat { Csv, GeoJson };

struct ImportSpec {
  platform::Uuid user_id;
  std::string source_path;
  std::optional<std::string> name;
  std::optional<std::string> csv_lat_column;
  std::optional<std::string> csv_lng_column;
  std::vector<std::string> roots;
};

// One feature as the database receives it: compact GeoJSON geometry and JSON properties.
struct FeatureText {
  std::string geometry;
  std::string properties;
};
using FeatureSink = std::function<void(FeatureText&&)>;

// CSV for ".csv", GeoJSON for ".json" and ".geojson" (ASCII case ignored); AppError bad request
// otherwise.
SourceFormat detect_format(std::string_view path);

// The last component of `path`; the whole path when it has none. Invalid UTF-8 becomes U+FFFD.
std::string basename(std::string_view path);

// The fields of one CSV line: quotes group and are dropped, a doubled quote inside quotes is one
// quote, nothing is trimmed, and an unclosed quote runs to the end of the line.
std::vector<std::string> split_csv_line(std::string_view line);

// The features of a GeoJSON Feature or FeatureCollection, handed to `sink` in order. Content
// faults are AppError bad request; the features before the fault have been handed on.
void read_geojson_features(std::string_view bytes, const FeatureSink& sink);

// One Point feature per data row of a CSV with the two named columns; the other columns become
// string properties. Content faults are AppError bad request naming the row.
void read_csv_points(std::string_view bytes, std::string_view lat_column, std::string_view lng_column,
                     const FeatureSink& sink);

// `value` in plain decimal notation: no exponent, no fraction when whole (91, not 91.0).
std::string plain_number(double value);

// Imports the file and answers with the new layer read back.
models::spatial::SpatialLayer import_layer(platform::pg::Pool& pool, const ImportSpec& spec);

}  // namespace zarvo_backend::services::spatial_layer_import_service
