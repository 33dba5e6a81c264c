#pragma once
// The agent tool "geocode_place": a place name turned into candidate GeoJSON geometries by a
// Nominatim-compatible search service, ready to be passed to "spatial_search". The service's
// base address is https://nominatim.openstreetmap.org unless ZARVO_GEOCODER_URL names another.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "agent/tool.hpp"
#include "platform/http_client.hpp"

namespace zarvo_backend::agent::tools::geocode_place {

inline constexpr std::string_view kDefaultBaseUrl = "https://nominatim.openstreetmap.org";
inline constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; ZarvoAgent/1.0; +https://zarvo.app)";
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// ZARVO_GEOCODER_URL when it is an http(s) URL, else the default; no trailing "/". Read by each
// tool built, so a registry built later sees a changed value.
std::string configured_base_url();

// One hit of the service's answer turned into a candidate: bbox [west, south, east, north] or
// null, display_name, geometry (the hit's geojson, else a point from lon and lat, 0 when
// unreadable), importance, place_class, place_type. Throws std::invalid_argument naming the
// member when the hit does not have the expected shape.
boost::json::value candidate_of(const boost::json::value& hit);

// The candidates of a whole answer body, in order. Throws std::exception (its text says why)
// when the body is not a JSON array of hits of the expected shape.
boost::json::array candidates_from_answer(std::string_view body);

// "q=…&format=jsonv2&polygon_geojson=1&limit=N&addressdetails=0", form-encoded.
std::string search_query(std::string_view name, int limit);

class GeocodePlaceTool final : public tool::AgentTool {
 public:
  GeocodePlaceTool();
  GeocodePlaceTool(std::string base_url, std::chrono::milliseconds timeout);
  std::string_view name() const override { return "geocode_place"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Search; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  // "<n> match(es); top: <display name>".
  std::string summarize(std::string_view body) const override;

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  platform::http_client::Client client_;
};

}  // namespace zarvo_backend::agent::tools::geocode_place
