// GeoJSON files of spatial layers: a read either hands on features whose geometry and
// properties are compact JSON (properties an empty object when the feature had none), or
// fails with a bad-request AppError. Nothing else may escape.

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/search/spatial_layer_import_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace importer = zarvo_backend::services::spatial_layer_import_service;
using zarvo_backend::error::AppError;

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t features = 0;
  try {
    importer::read_geojson_features(bytes, [&](importer::FeatureText&& f) {
      ++features;
      const auto geometry = platform::json::parse_value(f.geometry);
      check(boost::json::serialize(geometry) == f.geometry, "the geometry is compact JSON");
      const auto properties = platform::json::parse_value(f.properties);
      check(boost::json::serialize(properties) == f.properties, "the properties are compact JSON");
    });
  } catch (const AppError& e) {
    check(e.kind() == AppError::Kind::BadRequest, "a content fault is a bad request");
    check(!e.text().empty(), "a refusal has a text");
  }
  return 0;
}
