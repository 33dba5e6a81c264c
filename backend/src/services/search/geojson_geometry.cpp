/*
 * Checks a GeoJSON geometry from the top down and gives the first fault met, as a text that begins
 * with the path of the offending member. geometry_fault picks the rule that belongs to the type
 * name and calls itself for the members of a collection; the array checks hand their elements to
 * the next finer check, down to single positions. A check returns nothing when it finds no fault,
 * so its caller passes on the first text it gets and stops there. No state is kept between calls.
 */
#include "services/search/geojson_geometry.hpp"

#include <cmath>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "services/search/spatial_layer_import_service.hpp"

namespace zarvo_backend::services::geojson_geometry {

namespace bj = boost::json;

namespace {

std::string indexed(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// The parser holds 5, 5.0 and very large unsigned values as three different kinds; all of them
// come out as a double. A string such as "5" gives nothing.
std::optional<double> number_of(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::optional<std::string> position_fault(const bj::value& v, const std::string& path) {
  const auto* a = v.if_array();
  if (!a) return path + ": a position must be an array of numbers";
  if (a->size() < 2 || a->size() > 3)
    return path + ": a position holds 2 or 3 numbers, not " + std::to_string(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto n = number_of((*a)[i]);
    if (!n) return indexed(path, i) + ": " + bj::serialize((*a)[i]) + " is not a number";
    // NaN has to be caught here: comparing it with 180 or 90 is false, so it would pass both range
    // checks below.
    if (!std::isfinite(*n)) return indexed(path, i) + ": not a finite number";
  }
  // The loop above has shown that both are present and are numbers, so they can be dereferenced. A
  // third number is held to no range.
  const double lng = *number_of((*a)[0]);
  const double lat = *number_of((*a)[1]);
  namespace importer = spatial_layer_import_service;
  // The limits themselves are accepted: 180 and -180 pass, 180.5 does not.
  if (std::fabs(lng) > 180)
    return path + ": longitude " + importer::plain_number(lng) + " is out of range [-180, 180]";
  if (std::fabs(lat) > 90)
    return path + ": latitude " + importer::plain_number(lat) + " is out of range [-90, 90]";
  return std::nullopt;
}

// Whether two sound positions are the same point (1 and 1.0 alike).
bool same_position(const bj::value& a, const bj::value& b) {
  // Both values must have passed position_fault first, as neither the arrays nor the numbers are
  // checked again. [1, 2] and [1, 2, 0] differ by their size alone.
  const auto& x = a.get_array();
  const auto& y = b.get_array();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (*number_of(x[i]) != *number_of(y[i])) return false;
  return true;
}

// An array of positions, at least `least` of them, closed (first equals last) when `ring`.
std::optional<std::string> positions_fault(const bj::value& v, const std::string& path, std::size_t least,
                                           bool ring) {
  const auto* a = v.if_array();
  if (!a) return path + ": must be an array of positions";
  for (std::size_t i = 0; i < a->size(); ++i)
    if (auto fault = position_fault((*a)[i], indexed(path, i))) return fault;
  // Counted after the positions are checked, so a LineString of [[0, 200]] is reported for its
  // latitude and not for its length.
  if (a->size() < least)
    return path + ": " + (ring ? "a linear ring" : "a LineString") + " needs at least " +
           std::to_string(least) + " positions, not " + std::to_string(a->size());
  // Rings are asked for with a least of 4, so the array has a front and a back by now.
  if (ring && !same_position(a->front(), a->back()))
    return path + ": the linear ring is not closed (first != last position)";
  return std::nullopt;
}

// Outer ring and holes follow the same rule of 4 positions and closure. An empty array of rings
// has no fault here.
std::optional<std::string> polygon_fault(const bj::value& v, const std::string& path) {
  const auto* rings = v.if_array();
  if (!rings) return path + ": a Polygon's coordinates must be an array of linear rings";
  for (std::size_t i = 0; i < rings->size(); ++i)
    if (auto fault = positions_fault((*rings)[i], indexed(path, i), 4, true)) return fault;
  return std::nullopt;
}

// Each member of the array `v` read by `one`.
template <typename One>
std::optional<std::string> each_fault(const bj::value& v, const std::string& path, std::string_view what,
                                      One one) {
  const auto* a = v.if_array();
  if (!a) return path + ": must be an array of " + std::string(what);
  for (std::size_t i = 0; i < a->size(); ++i)
    if (auto fault = one((*a)[i], indexed(path, i))) return fault;
  return std::nullopt;
}

// `prefix` is the path of `geometry` itself, empty for the outermost. The second member of a
// collection gets "geometries[1]", so a fault in its first position begins with
// "geometries[1].coordinates[0]".
std::optional<std::string> geometry_fault(const bj::value& geometry, const std::string& prefix, int depth) {
  const auto* o = geometry.if_object();
  const std::string at = prefix.empty() ? std::string() : prefix + ".";
  if (!o) return (prefix.empty() ? std::string("geometry") : prefix) + ": must be a GeoJSON geometry object";
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return at + "type: missing or not a string";
  const std::string_view name = type->get_string();
  if (name == "GeometryCollection") {
    // Bounds the recursion. The outermost collection has depth 0, so eight nested collections
    // (depths 0 to 7) pass and a ninth is refused.
    if (depth >= kMaxCollectionDepth) return at + "geometries: GeometryCollections nest too deep";
    const auto* members = o->if_contains("geometries");
    if (!members) return at + "geometries: missing";
    return each_fault(
        *members, at + "geometries", "geometries",
        [&](const bj::value& g, const std::string& p) { return geometry_fault(g, p, depth + 1); });
  }
  const auto* coordinates = o->if_contains("coordinates");
  const std::string path = at + "coordinates";
  // A known type is told that its coordinates are missing; for any other name, such as "Circle",
  // the type is the more useful thing to report.
  if (!coordinates) {
    if (name == "Point" || name == "MultiPoint" || name == "LineString" || name == "MultiLineString" ||
        name == "Polygon" || name == "MultiPolygon")
      return path + ": missing";
    return at + "type: '" + std::string(name) + "' is not a GeoJSON geometry type";
  }
  if (name == "Point") return position_fault(*coordinates, path);
  // With a least of 0 an empty MultiPoint passes.
  if (name == "MultiPoint") return positions_fault(*coordinates, path, 0, false);
  if (name == "LineString") return positions_fault(*coordinates, path, 2, false);
  if (name == "MultiLineString")
    return each_fault(*coordinates, path, "LineStrings", [](const bj::value& l, const std::string& p) {
      return positions_fault(l, p, 2, false);
    });
  if (name == "Polygon") return polygon_fault(*coordinates, path);
  if (name == "MultiPolygon") return each_fault(*coordinates, path, "Polygons", polygon_fault);
  return at + "type: '" + std::string(name) + "' is not a GeoJSON geometry type";
}

}  // namespace

std::optional<std::string> fault_of(const bj::value& geometry) {
  return geometry_fault(geometry, "", 0);
}

}  // namespace zarvo_backend::services::geojson_geometry
