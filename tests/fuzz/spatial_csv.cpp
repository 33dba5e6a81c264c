// CSV files of spatial layers: a line always splits (a line without quotes exactly at its
// commas), and a file either gives one Point per data row, in range and with string
// properties, or fails with a bad-request AppError. Nothing else may escape.

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/search/spatial_layer_import_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace importer = zarvo_backend::services::spatial_layer_import_service;
using zarvo_backend::error::AppError;

using zarvo_fuzz::check;

void check_line(std::string_view line) {
  const auto fields = importer::split_csv_line(line);
  check(!fields.empty(), "a line gives at least one field");
  std::size_t kept = 0;
  for (const auto& f : fields) kept += f.size();
  check(kept <= line.size(), "fields hold more than the line");
  if (line.find('"') == std::string_view::npos) {
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
    check(joined == line, "a line without quotes splits exactly at its commas");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_line(bytes.substr(0, bytes.find('\n')));
  // How many header columns carry each coordinate's name: the coordinate column itself is no
  // property, but a second column of the same name is one.
  std::size_t lat_named = 0, lng_named = 0;
  if (platform::text::is_valid_utf8(bytes)) {
    std::string_view header = bytes.substr(0, bytes.find('\n'));
    if (!header.empty() && header.back() == '\r' && header.size() < bytes.size()) header.remove_suffix(1);
    for (const auto& name : importer::split_csv_line(header)) {
      const auto trimmed = platform::text::trim(name);
      lat_named += trimmed == "lat";
      lng_named += trimmed == "lng";
    }
  }
  try {
    importer::read_csv_points(bytes, "lat", "lng", [&](importer::FeatureText&& f) {
      const auto geometry = platform::json::parse_value(f.geometry);
      check(geometry.at("type") == "Point", "a row gives a Point");
      const auto& xy = geometry.at("coordinates").as_array();
      check(xy.size() == 2, "a Point has two coordinates");
      const double lng = xy[0].to_number<double>();
      const double lat = xy[1].to_number<double>();
      check(std::fabs(lng) <= 180 && std::fabs(lat) <= 90, "coordinates are in range");
      const auto properties = platform::json::parse_value(f.properties);
      for (const auto& [key, value] : properties.as_object()) {
        check((key != "lat" || lat_named > 1) && (key != "lng" || lng_named > 1),
              "the coordinate columns are no properties");
        check(value.is_string(), "properties are strings");
      }
    });
  } catch (const AppError& e) {
    check(e.kind() == AppError::Kind::BadRequest, "a content fault is a bad request");
  }
  return 0;
}
