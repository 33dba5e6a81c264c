#pragma once
// Our reading of a GeoJSON geometry before PostGIS sees it: the structure of RFC 7946 (the
// geometry types, their nesting, 2 or 3 finite numbers per position, longitude within ±180 and
// latitude within ±90, LineStrings of two positions or more, closed rings of four or more).
// Whether a shape is valid in the OGC sense (a ring crossing itself) stays PostGIS's.

#include <optional>
#include <string>

namespace boost::json {
class value;
}  // namespace boost::json

namespace zarvo_backend::services::geojson_geometry {

// Nesting of GeometryCollections accepted.
inline constexpr int kMaxCollectionDepth = 8;

// What is wrong with `geometry`, named by its path ("coordinates[0][2]: latitude 200 is out of
// range [-90, 90]"); nothing when its structure is sound.
std::optional<std::string> fault_of(const boost::json::value& geometry);

}  // namespace zarvo_backend::services::geojson_geometry
