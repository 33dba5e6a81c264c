// GeoJSON geometries as our reader checks them before PostGIS: a geometry the reader passes has
// only finite longitudes within ±180 and latitudes within ±90 in 2- or 3-number positions, every
// ring closed with 4 positions or more, and passes again once written and read back; a refusal
// names a path.

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/json.hpp"
#include "services/search/geojson_geometry.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace bj = boost::json;
namespace geo = zarvo_backend::services::geojson_geometry;

double number(const bj::value& v) {
  return v.is_double()  ? v.get_double()
         : v.is_int64() ? static_cast<double>(v.get_int64())
                        : static_cast<double>(v.get_uint64());
}

// Walks the coordinates of a passed geometry: `depth` arrays down from "coordinates".
void check_positions(const bj::value& v) {
  const auto& a = v.as_array();
  if (!a.empty() && a.front().is_number()) {
    ZARVO_FUZZ_CHECK(a.size() == 2 || a.size() == 3, "a position of %zu numbers", a.size());
    for (const auto& n : a) ZARVO_FUZZ_CHECK(n.is_number() && std::isfinite(number(n)));
    ZARVO_FUZZ_CHECK(std::fabs(number(a[0])) <= 180 && std::fabs(number(a[1])) <= 90);
    return;
  }
  for (const auto& member : a) check_positions(member);
}

void check_rings(const bj::value& rings) {
  for (const auto& ring : rings.as_array()) {
    const auto& r = ring.as_array();
    ZARVO_FUZZ_CHECK(r.size() >= 4, "a ring of %zu positions", r.size());
    for (std::size_t i = 0; i < r.front().as_array().size(); ++i)
      ZARVO_FUZZ_CHECK(number(r.front().as_array()[i]) == number(r.back().as_array()[i]), "an open ring");
  }
}

void check_passed(const bj::value& geometry) {
  const auto& o = geometry.as_object();
  const std::string type(o.at("type").as_string());
  if (type == "GeometryCollection") {
    for (const auto& g : o.at("geometries").as_array()) check_passed(g);
    return;
  }
  const auto& coordinates = o.at("coordinates");
  if (type == "Point") {
    check_positions(bj::array{coordinates});
  } else {
    check_positions(coordinates);
  }
  if (type == "Polygon") check_rings(coordinates);
  if (type == "MultiPolygon")
    for (const auto& polygon : coordinates.as_array()) check_rings(polygon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bj::value geometry;
  try {
    geometry = platform::json::parse_value(bytes);
  } catch (const std::exception&) {
    return 0;
  }
  const auto fault = geo::fault_of(geometry);
  if (fault) {
    ZARVO_FUZZ_CHECK(!fault->empty() && fault->find(':') != std::string::npos, "%s", fault->c_str());
    return 0;
  }
  check_passed(geometry);
  ZARVO_FUZZ_CHECK(!geo::fault_of(platform::json::parse_value(bj::serialize(geometry))), "a second reading");
  return 0;
}
