/*
 * Implements two tools over geometry: one searches entity rows by a spatial relation, the other
 * reads features of imported layers. Both take the same path: the arguments are checked by hand, a
 * service runs the query with the context's database and user, and the answer is written as pretty
 * JSON. Argument faults are raised as InvalidInput before the service is called, and exceptions of
 * the service become internal errors. The summaries parse that JSON again, so they depend on the
 * field names of the answers and must cope with a body they cannot read.
 */
#include "agent/tools/query/spatial_tools.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "agent/tools/query/scope_filter.hpp"
#include "error.hpp"
#include "models/entities/spatial.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/search/geojson_geometry.hpp"
#include "services/search/spatial_layer_service.hpp"
#include "services/search/spatial_search_service.hpp"

namespace zarvo_backend::agent::tools {

namespace json = boost::json;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The count is in characters as `offset_after_chars` measures them; its result serves as the byte
// length of the cut.
std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, platform::text::offset_after_chars(text, count)));
}

// Gives none for a null pointer, for a value that is not an integer and for an unsigned value
// above INT64_MAX, so callers can pass `if_contains` straight in and choose their own default. A
// number written as 10.0 is stored as a double and also gives none.
std::optional<std::int64_t> int64_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::string display_of_service(const std::exception& e) {
  return entity_support::display_of(e);
}

std::vector<effects::EffectSchema> spatial_index_effect() {
  return {effects::EffectSchema{
      effects::EffectSchema::ReadInternalState{effects::InternalSurface::SpatialIndex}}};
}

// Builds only the part common to the parameters; callers add "enum", "items" or "format" to the
// returned object where a parameter needs them.
json::object described(std::string_view type, std::string_view description) {
  return json::object{{"type", type}, {"description", description}};
}

}  // namespace

namespace spatial_search {

tool::ToolDefinition SpatialSearchTool::definition() const {
  json::array kinds = {"Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon"};
  json::object geometry =
      described("object",
                "GeoJSON Geometry (Point, LineString, Polygon, or their Multi* variants). "
                "Coordinates are [longitude, latitude] in WGS 84.");
  // "coordinates" gets an empty schema, which accepts any JSON, because the nesting differs by
  // kind: a Point holds one position, a Polygon a list of rings.
  geometry["properties"] =
      json::object{{"type", json::object{{"type", "string"}, {"enum", std::move(kinds)}}},
                   {"coordinates", json::object()}};
  geometry["required"] = json::array{"type", "coordinates"};
  json::object mode =
      described("string",
                "'within' = row geometry fully contained in input; 'intersects' = any overlap; "
                "'near' = within `distance_m` metres.");
  mode["enum"] = json::array{"within", "intersects", "near"};
  json::object ids =
      described("array",
                "Optional. Restrict the search to specific Entity Types. Omit to search every Entity "
                "Type the user owns that has at least one Geo Field.");
  ids["items"] = json::object{{"type", "string"}, {"format", "uuid"}};
  // The schema can demand only the geometry and the mode. That "near" needs `distance_m` is said
  // in the description alone, and `call` passes a missing distance on as unset.
  return {
      std::string(name()),
      "Find Entity Rows whose geometry satisfies a spatial predicate against a query geometry. Use this when "
      "the question is fundamentally *where* — 'within this polygon', 'near this point', 'overlaps this "
      "feature'. The query geometry is a GeoJSON object in WGS 84 (lng/lat order). Pair with `geocode_place` "
      "when the user names a region but you don't yet have its geometry. Pair with `get_layer_feature` to "
      "query inside a Spatial Layer feature (call it to fetch the polygon, then pass its geometry here). "
      "Mode "
      "controls the predicate: 'within' (geometry contained in input), 'intersects' (any overlap), 'near' "
      "(within `distance_m` metres). `valid_at` restricts to rows whose Entity Type declares a Validity "
      "Window "
      "containing that instant; types without a Validity Window are always-valid.",
      entity_support::object_schema(
          {{"input_geometry", std::move(geometry)},
           {"mode", std::move(mode)},
           {"distance_m",
            described("number", "Buffer radius in metres. Required when mode = 'near'; ignored otherwise.")},
           {"valid_at",
            described(
                "string",
                "ISO 8601 date or datetime. When set, restricts results to rows whose Validity Window "
                "contains this instant. Half-open [from, to) — rows whose to_field equals this value are "
                "excluded.")},
           {"entity_type_ids", std::move(ids)},
           {"limit", described("integer", "Max results (default 500, capped at 5000).")}},
          {"input_geometry", "mode"})};
}

std::vector<effects::EffectSchema> SpatialSearchTool::effect_schema() const {
  return spatial_index_effect();
}

ToolResult SpatialSearchTool::call(json::value args, const ToolContext& ctx) const {
  const auto& given = entity_support::args_object(args);
  models::spatial::SpatialSearchRequest request;
  const auto* geometry = given.if_contains("input_geometry");
  // Only presence is tested here. Whatever JSON value was given goes to the service, so a geometry
  // it rejects by throwing comes back as an internal error.
  if (!geometry) throw ToolError::invalid_input("missing 'input_geometry'");
  request.input_geometry = *geometry;
  const auto* mode = given.if_contains("mode");
  if (!mode || !mode->is_string()) throw ToolError::invalid_input("missing 'mode'");
  const std::string_view m = mode->get_string();
  // The match is exact, so "Within" is refused with a message that quotes it and lists the allowed
  // words.
  if (m == "within")
    request.mode = models::spatial::SpatialSearchMode::Within;
  else if (m == "intersects")
    request.mode = models::spatial::SpatialSearchMode::Intersects;
  else if (m == "near")
    request.mode = models::spatial::SpatialSearchMode::Near;
  else
    throw ToolError::invalid_input(
        fmt::format("mode '{}' is not allowed; expected 'within', 'intersects', or 'near'", m));
  // Integers and fractions are both accepted and converted, so 500 becomes 500.0. A value of
  // another type, such as "500", is ignored.
  if (const auto* d = given.if_contains("distance_m"); d && d->is_number())
    request.distance_m = d->to_number<double>();
  // The text is not parsed here; the service receives the string as the model wrote it.
  if (const auto* v = given.if_contains("valid_at"); v && v->is_string())
    request.valid_at = std::string(v->get_string());
  if (const auto* ids = given.if_contains("entity_type_ids"); ids && ids->is_array()) {
    std::vector<Uuid> parsed;
    for (const auto& e : ids->get_array())
      if (e.is_string())
        if (auto id = Uuid::parse(e.get_string())) parsed.push_back(*id);
    // A list without a valid UUID is stored as an empty list, not as none. `scoped_types` replaces
    // it with the scope's types if there are any, and otherwise returns it as it is.
    request.entity_type_ids = std::move(parsed);
  }
  // The limit is handed on as given, without clamping; one that is absent or not an integer stays
  // unset.
  request.limit = int64_of(given.if_contains("limit"));
  // Must follow the parsing above, since it replaces the requested types with those the scope
  // permits. It stands outside the try block so that a type out of scope is still reported as
  // InvalidInput.
  request.entity_type_ids = scope_filter::scoped_types(ctx.scope, request.entity_type_ids);

  services::spatial_search_service::SpatialSearchResponse response;
  try {
    response = services::spatial_search_service::spatial_search(*ctx.db, ctx.user_id, request);
  } catch (const std::exception& e) {
    throw ToolError::internal("spatial_search failed: " + display_of_service(e));
  }
  try {
    return ToolResult::success(platform::json::to_string_pretty(response));
  } catch (const std::exception&) {
    // The search itself has succeeded at this point, so a response that cannot be written is
    // answered with an empty object instead of an error.
    return ToolResult::success("{}");
  }
}

std::string SpatialSearchTool::summarize(std::string_view body) const {
  json::value parsed;
  try {
    parsed = platform::json::parse_value(body);
  } catch (const std::exception&) {
    // A body that is not valid JSON still gets a summary, which tells its size and nothing else.
    return fmt::format("(spatial_search result — {} bytes; couldn't parse for summary)", body.size());
  }
  // These values stand when a field is missing or of another type, so the body "{}" is summed up
  // as "0 spatial hit(s); sample: [] (2 bytes)".
  std::uint64_t total = 0;
  bool truncated = false;
  std::string sample;
  if (const auto* o = parsed.if_object()) {
    if (const auto* t = o->if_contains("total_count")) {
      // Both integer kinds are checked because Boost.JSON's parser stores ordinary counts as
      // signed and only very large ones as unsigned. A negative count leaves the total at 0.
      if (t->is_uint64()) total = t->get_uint64();
      if (t->is_int64() && t->get_int64() >= 0) total = static_cast<std::uint64_t>(t->get_int64());
    }
    if (const auto* t = o->if_contains("truncated"); t && t->is_bool()) truncated = t->get_bool();
    if (const auto* r = o->if_contains("results"); r && r->is_array()) {
      const auto& results = r->get_array();
      // Only the first three results are looked at, so one without a title uses up a place: titles
      // at positions 1, 3 and 4 give a sample of two.
      for (std::size_t i = 0; i < results.size() && i < 3; ++i)
        if (const auto* e = results[i].if_object())
          if (const auto* title = e->if_contains("title"); title && title->is_string())
            sample += (sample.empty() ? "" : " | ") + first_chars(title->get_string(), 60);
    }
  }
  // The number of hits is the service's `total_count`, not the length of the results list.
  return fmt::format("{} spatial hit(s){}; sample: [{}] ({} bytes)", total, truncated ? " (truncated)" : "",
                     sample, body.size());
}

}  // namespace spatial_search

namespace get_layer_feature {

tool::ToolDefinition GetLayerFeatureTool::definition() const {
  json::object point = described(
      "object", "GeoJSON Point in WGS 84 — every Layer feature intersecting this point is returned.");
  point["properties"] =
      json::object{{"type", json::object{{"type", "string"}, {"enum", json::array{"Point"}}}},
                   {"coordinates", json::object{{"type", "array"},
                                                {"items", json::object{{"type", "number"}}},
                                                {"description", "[longitude, latitude]"}}}};
  // Requires both members of the point, matching the checks `call` makes on its type and
  // coordinates.
  point["required"] = json::array{"type", "coordinates"};
  json::object feature = described("string", "Exact feature id. Mutually exclusive with `at_point`.");
  feature["format"] = "uuid";
  json::object layer = described(
      "string", "Optional. When set with `at_point`, restricts the search to features in this Layer.");
  layer["format"] = "uuid";
  // No parameter is marked as required, because either `feature_id` or `at_point` will do; `call`
  // enforces that choice. The default of 10 stated here is set there too, and the maximum must
  // agree with `kMaxFeaturesAtPoint`.
  return {std::string(name()),
          "Look up Spatial Layer features (read-only imported reference data) — either by exact "
          "`feature_id`, or by "
          "`at_point` returning every Layer feature that intersects the supplied GeoJSON Point. Pair with "
          "`spatial_search` to turn a 'what's at this drill hole's location?' question into a Layer lookup: "
          "pull the "
          "row's geometry first, then call `get_layer_feature(at_point=…)` to get the geological formation, "
          "basin, "
          "or whatever polygon the Layer carries.",
          entity_support::object_schema(
              {{"feature_id", std::move(feature)},
               {"at_point", std::move(point)},
               {"layer_id", std::move(layer)},
               {"limit",
                described("integer",
                          "Max features returned for `at_point` mode (default 10, max 100). Ignored when "
                          "`feature_id` is supplied.")}},
              {})};
}

std::vector<effects::EffectSchema> GetLayerFeatureTool::effect_schema() const {
  return spatial_index_effect();
}

ToolResult GetLayerFeatureTool::call(json::value args, const ToolContext& ctx) const {
  namespace sls = services::spatial_layer_service;
  const auto& given = entity_support::args_object(args);
  // Stays none when the value is not a string or not a UUID, so such a `feature_id` counts as
  // absent in the checks below.
  std::optional<Uuid> feature_id;
  if (const auto* f = given.if_contains("feature_id"); f && f->is_string())
    feature_id = Uuid::parse(f->get_string());
  const json::object* point = nullptr;
  // Anything but an object leaves the pointer null. A call that sends null for the parameter it
  // does not use is therefore accepted.
  if (const auto* p = given.if_contains("at_point")) point = p->if_object();
  // These two checks leave exactly one of the two set, which lets the point branch below use the
  // pointer without a further test.
  if (feature_id && point)
    throw ToolError::invalid_input("supply either 'feature_id' or 'at_point', not both");
  if (!feature_id && !point) throw ToolError::invalid_input("missing 'feature_id' or 'at_point'");

  json::object out;
  if (feature_id) {
    try {
      // One feature is wrapped in an array so that both modes answer under "features", the key
      // `summarize` reads. Only the point mode adds "count".
      out["features"] = json::array{
          platform::json::write_ordered(sls::get_layer_feature_by_id(*ctx.db, ctx.user_id, *feature_id))};
    } catch (const std::exception& e) {
      throw ToolError::internal("get_layer_feature_by_id failed: " + display_of_service(e));
    }
  } else {
    const auto* type = point->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "Point")
      throw ToolError::invalid_input("at_point.type must be 'Point'");
    const auto* coordinates = point->if_contains("coordinates");
    if (!coordinates || !coordinates->is_array())
      throw ToolError::invalid_input("at_point.coordinates must be an array");
    // At least two numbers' worth of entries are needed; a third one, such as a height, passes
    // this check.
    if (coordinates->get_array().size() < 2)
      throw ToolError::invalid_input("at_point.coordinates must be [lng, lat]");
    // Runs after the simple checks, which have their own messages. The fault text is appended to
    // "at_point." and so has to read as the continuation of a path.
    if (auto fault = services::geojson_geometry::fault_of(*point))
      throw ToolError::invalid_input("at_point." + *fault);
    std::optional<Uuid> layer_id;
    if (const auto* l = given.if_contains("layer_id"); l && l->is_string()) {
      layer_id = Uuid::parse(l->get_string());
      // A malformed layer id is an error and is not dropped, because without it the search would
      // silently widen to features outside the chosen layer.
      if (!layer_id)
        throw ToolError::invalid_input(
            fmt::format("layer_id is not a UUID: invalid UUID '{}'", std::string_view(l->get_string())));
    }
    // An absent or non-integer limit becomes 10. The clamp in the call below then raises 0 or a
    // negative value to 1 and holds large ones at `kMaxFeaturesAtPoint`.
    const std::int64_t limit = int64_of(given.if_contains("limit")).value_or(10);
    std::vector<sls::SpatialLayerFeature> features;
    try {
      // The service takes the point as GeoJSON text, so the object is serialised whole, with any
      // further members it carries.
      features =
          sls::get_layer_features_at_point(*ctx.db, ctx.user_id, layer_id, json::serialize(*point),
                                           std::clamp<std::int64_t>(limit, 1, sls::kMaxFeaturesAtPoint));
    } catch (const std::exception& e) {
      throw ToolError::internal("get_layer_features_at_point failed: " + display_of_service(e));
    }
    json::array list;
    for (const auto& f : features) list.push_back(platform::json::write_ordered(f));
    // The count has to be taken before the list is moved into the answer; afterwards `list` no
    // longer holds the features.
    out["count"] = list.size();
    out["features"] = std::move(list);
  }
  try {
    return ToolResult::success(entity_support::pretty_json(std::move(out)));
  } catch (const std::exception&) {
    return ToolResult::success("{}");
  }
}

std::string GetLayerFeatureTool::summarize(std::string_view body) const {
  json::value parsed;
  try {
    parsed = platform::json::parse_value(body);
  } catch (const std::exception&) {
    return fmt::format("(get_layer_feature result — {} bytes; couldn't parse for summary)", body.size());
  }
  const json::array* features = nullptr;
  // `features` points into `parsed`, which must outlive it, and stays null when the key is missing
  // or holds no array.
  if (const auto* o = parsed.if_object())
    if (const auto* f = o->if_contains("features")) features = f->if_array();
  // Separates an answer without a feature list from one with an empty list: "{}" gives
  // "(get_layer_feature result, 2 bytes)", while an empty list is reported as "0 feature(s)".
  if (!features) return fmt::format("(get_layer_feature result, {} bytes)", body.size());
  std::string sample;
  int taken = 0;
  for (const auto& f : *features) {
    // Counts names taken, not features visited, so features without a layer name are passed over
    // until three names are found.
    if (taken == 3) break;
    if (const auto* fo = f.if_object())
      if (const auto* n = fo->if_contains("layer_name"); n && n->is_string()) {
        // Names are not made unique: two features of a layer "Basins" give "Basins | Basins".
        sample += (sample.empty() ? "" : " | ") + first_chars(n->get_string(), 40);
        ++taken;
      }
  }
  // The leading number covers all features, including those without a name and those beyond the
  // sample.
  return fmt::format("{} feature(s); sample layers: [{}] ({} bytes)", features->size(), sample, body.size());
}

}  // namespace get_layer_feature

}  // namespace zarvo_backend::agent::tools
