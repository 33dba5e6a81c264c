// Our reading of GeoJSON geometries before PostGIS: a table of sound shapes and of faults, each
// fault named by its path.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "services/search/geojson_geometry.hpp"

namespace {

namespace geo = zarvo_backend::services::geojson_geometry;

// Feeds GeoJSON texts to the geometry check and compares its answer, a single fault message or
// none, with the expected text. No fault becomes an empty string here, so sound and faulty shapes
// go through the same helper and a failing case prints the message it got. The tests share no
// state; two are tables and the last builds its input in a loop.
std::string fault(const std::string& text) {
  return geo::fault_of(platform::json::parse_value(text)).value_or("");
}

// The range limits themselves are allowed, and the third number of a position has no such range:
// 300 passes. An empty MultiPoint is sound. A ring closes by value, so `[0.0,0.0]` matches
// `[0,0]`, and a second ring in a polygon is held to the same rules.
TEST(GeojsonGeometry, SoundShapesPass) {
  for (const char* text : {
           R"({"type":"Point","coordinates":[-180,90]})",
           R"({"type":"Point","coordinates":[1.5,2,300]})",
           R"({"type":"MultiPoint","coordinates":[]})",
           R"({"type":"LineString","coordinates":[[0,0],[1,1]]})",
           R"({"type":"MultiLineString","coordinates":[[[0,0],[1,1]],[[2,2],[3,3],[4,4]]]})",
           R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0.0,0.0]]]})",
           R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[[1,1],[2,1],[2,2],[1,1]]]})",
           R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]]]})",
           R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}]})",
       }) {
    EXPECT_EQ(fault(text), "") << text;
  }
}

// The check stops at the first fault it meets: of `["a","b"]` only the first is named. Positions
// are read before the ring is judged, so the ring ending in `[0,"x"]` is reported for its bad
// number and not for being open.
TEST(GeojsonGeometry, FaultsAreNamedByTheirPath) {
  // Indexes count from 0 and go inward: `coordinates[0][0][3][1]` is first polygon, first ring,
  // fourth position, second number. A polygon given one level too flat, `[[0,0]]`, has its number
  // 0 taken for a position, hence the fault at `coordinates[0][0]`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(null)", "geometry: must be a GeoJSON geometry object"},
      {R"({"coordinates":[1,2]})", "type: missing or not a string"},
      {R"({"type":"Circle","coordinates":[1,2]})", "type: 'Circle' is not a GeoJSON geometry type"},
      {R"({"type":"Feature","geometry":null})", "type: 'Feature' is not a GeoJSON geometry type"},
      {R"({"type":"Point"})", "coordinates: missing"},
      {R"({"type":"Point","coordinates":["a","b"]})", R"(coordinates[0]: "a" is not a number)"},
      {R"({"type":"Point","coordinates":[1]})", "coordinates: a position holds 2 or 3 numbers, not 1"},
      {R"({"type":"Point","coordinates":[1,2,3,4]})", "coordinates: a position holds 2 or 3 numbers, not 4"},
      {R"({"type":"Point","coordinates":[1,null]})", "coordinates[1]: null is not a number"},
      {R"({"type":"Point","coordinates":[180.5,0]})",
       "coordinates: longitude 180.5 is out of range [-180, 180]"},
      {R"({"type":"Point","coordinates":[10,200]})", "coordinates: latitude 200 is out of range [-90, 90]"},
      {R"({"type":"Point","coordinates":{"x":1}})", "coordinates: a position must be an array of numbers"},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3,-91]]})",
       "coordinates[1]: latitude -91 is out of range [-90, 90]"},
      {R"({"type":"LineString","coordinates":[[1,2]]})",
       "coordinates: a LineString needs at least 2 positions, not 1"},
      {R"({"type":"MultiLineString","coordinates":[[[0,0],[1,1]],[[0,0]]]})",
       "coordinates[1]: a LineString needs at least 2 positions, not 1"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})",
       "coordinates[0]: a linear ring needs at least 4 positions, not 3"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})",
       "coordinates[0]: the linear ring is not closed (first != last position)"},
      {R"({"type":"Polygon","coordinates":[[0,0]]})",
       "coordinates[0][0]: a position must be an array of numbers"},
      {R"({"type":"Polygon","coordinates":[7]})", "coordinates[0]: must be an array of positions"},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[0,0],[1,0],[1,1],[0,2]]]]})",
       "coordinates[1][0]: the linear ring is not closed (first != last position)"},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,"x"]]]]})",
       R"(coordinates[0][0][3][1]: "x" is not a number)"},
      {R"({"type":"GeometryCollection"})", "geometries: missing"},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[0,95]}]})",
       "geometries[0].coordinates: latitude 95 is out of range [-90, 90]"},
  };
  // The whole message is compared, path and wording alike, so rewording a fault means changing
  // this table.
  for (const auto& [text, expected] : cases) EXPECT_EQ(fault(text), expected) << text;
}

// The limit counts collections, not the point at the centre: `kMaxCollectionDepth` wrappers pass
// and one more is refused.
TEST(GeojsonGeometry, CollectionsNestOnlySoDeep) {
  std::string nested = R"({"type":"Point","coordinates":[1,2]})";
  // Wraps from the inside out, one collection per round, so the depth follows the constant if it
  // is changed.
  for (int i = 0; i < geo::kMaxCollectionDepth; ++i)
    nested = R"({"type":"GeometryCollection","geometries":[)" + nested + "]}";
  EXPECT_EQ(fault(nested), "");
  const auto deeper = fault(R"({"type":"GeometryCollection","geometries":[)" + nested + "]}");
  // Looks for the wording alone, since the path in front of it would grow with the depth constant.
  EXPECT_NE(deeper.find("GeometryCollections nest too deep"), std::string::npos) << deeper;
}

}  // namespace
