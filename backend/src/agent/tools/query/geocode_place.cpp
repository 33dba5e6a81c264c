/*
 * Looks up a place name at a Nominatim-style search service and reshapes each hit into a candidate
 * with a geometry and a bounding box. The call checks its arguments, builds the address from the
 * stored base and the encoded query, and streams the answer into memory under a size cap and a
 * deadline. Only then are the status, the size and the JSON judged, in that order. Parsing is
 * strict about member types but lenient about unreadable numbers, which become null or 0. The base
 * address is fixed when the tool is constructed.
 */
#include "agent/tools/query/geocode_place.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::geocode_place {

namespace json = boost::json;
namespace hc = platform::http_client;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};

// A decimal number as the service writes it: optional sign, digits, fraction and exponent, or
// inf, infinity and nan in any case; nothing around it.
std::optional<double> number_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view rest = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A second sign must be refused here, since from_chars accepts "-" itself and "+-5" would
  // otherwise read as -5.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // The number has to use up the whole text, so "51.5N" is refused; "1e999" fails as out of range.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return negative ? -value : value;
}

// JSON has no way to write infinity or NaN, both of which number_of lets through, so they become
// null.
json::value finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Treats a null member like an absent one, so callers test a single pointer.
const json::value* member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// A null pointer means absent or null. A value of another type throws with the key in the message,
// which call passes on in its error.
const json::value* optional_string(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (v && !v->is_string()) throw std::invalid_argument(fmt::format("'{}' must be a string or null", key));
  return v;
}

// The mask keeps the low four bits, so form_encode can pass a whole byte to get its second digit.
char hex_digit(unsigned v) {
  return "0123456789ABCDEF"[v & 0xF];
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values, and a plain
  // char may be negative for UTF-8 bytes.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each byte is written on its own, so a character of several bytes gives several groups: "é"
      // is the bytes C3 A9 and becomes "%C3%A9".
      out += '%';
      out += hex_digit(c >> 4);
      out += hex_digit(c);
    }
  }
  return out;
}

}  // namespace

std::string configured_base_url() {
  std::string base(kDefaultBaseUrl);
  // An unset variable and an empty one both keep the default.
  if (const char* env = std::getenv("ZARVO_GEOCODER_URL"); env && *env) {
    const std::string_view given(env);
    if (given.starts_with("http://") || given.starts_with("https://")) {
      base = given;
    } else {
      // The flag is shared by the whole process, so building several tools with a bad value logs
      // the warning once.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        platform::log::warn("zarvo_backend::agent::geocode_place",
                            "ZARVO_GEOCODER_URL is not an http(s) URL; using {}", base);
      });
    }
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string search_query(std::string_view name, int limit) {
  // Only the name needs encoding: "Calgary, AB" becomes "Calgary%2C+AB". polygon_geojson=1 asks
  // for the outline that candidate_of reads from "geojson".
  return "q=" + form_encode(name) + "&format=jsonv2&polygon_geojson=1&limit=" + std::to_string(limit) +
         "&addressdetails=0";
}

json::value candidate_of(const json::value& hit) {
  // All types are checked before anything is built. The pointers taken here refer into hit, which
  // must stay unchanged until the result has been copied from them.
  const auto* o = hit.if_object();
  if (!o) throw std::invalid_argument("a hit is not an object");
  const auto* display = o->if_contains("display_name");
  if (!display || !display->is_string()) throw std::invalid_argument("missing string 'display_name'");
  const auto* place_class = optional_string(*o, "class");
  const auto* place_type = optional_string(*o, "type");
  const auto* importance = member(*o, "importance");
  if (importance && !importance->is_number())
    throw std::invalid_argument("'importance' must be a number or null");
  // The service writes coordinates as strings, so a JSON number here is refused and not converted.
  const auto* lat = optional_string(*o, "lat");
  const auto* lon = optional_string(*o, "lon");
  const auto* box = member(*o, "boundingbox");
  if (box) {
    if (!box->is_array()) throw std::invalid_argument("'boundingbox' must be an array of strings or null");
    for (const auto& e : box->get_array())
      if (!e.is_string()) throw std::invalid_argument("'boundingbox' must be an array of strings or null");
  }

  // Stays null if the box is absent, does not have four entries or holds one that is no number;
  // none of these rejects the hit.
  json::value bbox = nullptr;
  if (box && box->get_array().size() == 4) {
    const auto& b = box->get_array();
    std::array<std::optional<double>, 4> n;
    bool all = true;
    // For "50.8", "51.2", "-114.3", "-113.9" the indices 2, 0, 3, 1 give [-114.3, 50.8, -113.9,
    // 51.2].
    for (std::size_t i = 0; i < 4; ++i) {
      n[i] = number_of(b[i].get_string());
      all = all && n[i].has_value();
    }
    // south, north, west, east -> west, south, east, north
    if (all)
      bbox = json::array{finite_or_null(*n[2]), finite_or_null(*n[0]), finite_or_null(*n[3]),
                         finite_or_null(*n[1])};
  }
  json::value geometry;
  if (const auto* g = member(*o, "geojson")) {
    geometry = *g;
  } else {
    // GeoJSON puts longitude first: lon "-114.07" and lat "51.05" give [-114.07, 51.05].
    const double x = lon ? number_of(lon->get_string()).value_or(0.0) : 0.0;
    const double y = lat ? number_of(lat->get_string()).value_or(0.0) : 0.0;
    geometry =
        json::object{{"type", "Point"}, {"coordinates", json::array{finite_or_null(x), finite_or_null(y)}}};
  }
  return json::object{{"bbox", std::move(bbox)},
                      {"display_name", *display},
                      {"geometry", std::move(geometry)},
                      {"importance", importance ? *importance : json::value(nullptr)},
                      {"place_class", place_class ? *place_class : json::value(nullptr)},
                      {"place_type", place_type ? *place_type : json::value(nullptr)}};
}

json::array candidates_from_answer(std::string_view body) {
  const auto parsed = platform::json::parse_value(body);
  if (!parsed.is_array()) throw std::invalid_argument("the answer is not a JSON array");
  json::array out;
  // One malformed hit throws and discards the whole answer, so the caller gets either every hit or
  // an error. An empty array is valid and gives no candidates.
  for (const auto& hit : parsed.get_array()) out.push_back(candidate_of(hit));
  return out;
}

GeocodePlaceTool::GeocodePlaceTool() : GeocodePlaceTool(configured_base_url(), kDefaultTimeout) {}

// Trailing slashes are removed here as well, because a base passed in directly has not been
// through configured_base_url and call appends "/search?".
GeocodePlaceTool::GeocodePlaceTool(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

tool::ToolDefinition GeocodePlaceTool::definition() const {
  json::object name{
      {"type", "string"},
      {"description",
       "Place name to geocode. Free-form text; specificity helps (\"Lac La Biche, Alberta\" beats "
       "\"Lac La Biche\")."}};
  // These bounds and the default are enforced again in call and must match the clamp there.
  json::object limit{{"type", "integer"},
                     {"minimum", 1},
                     {"maximum", 5},
                     {"description", "Max candidates to return (default 1, max 5)."}};
  return {
      std::string(this->name()),
      "Turn a place name (\"Calgary\", \"Permian Basin\", \"Lac La Biche\") into a GeoJSON geometry the "
      "agent "
      "can pass straight to `spatial_search` as `input_geometry`. Uses OSM Nominatim — works best with "
      "widely-known place names. Returns the top match by relevance; pass `limit` > 1 to see alternates. "
      "Each "
      "result carries a `geometry` (Polygon when available, falling back to a Point), the `display_name` "
      "Nominatim returned, and a `bbox` for centring a map. For coordinates the user already has, skip this "
      "tool — pass the GeoJSON directly to `spatial_search`.",
      entity_support::object_schema({{"name", std::move(name)}, {"limit", std::move(limit)}}, {"name"})};
}

std::vector<effects::EffectSchema> GeocodePlaceTool::effect_schema() const {
  return {effects::EffectSchema{effects::EffectSchema::OutboundHttp{
      {effects::HttpMethodSchema::Kind::Literal, effects::HttpMethod::Get, ""},
      {effects::DomainConstraintSchema::Kind::Literal, "nominatim.openstreetmap.org"}}}};
}

ToolResult GeocodePlaceTool::call(json::value args, const ToolContext& ctx) const {
  const auto& given = entity_support::args_object(args);
  const auto* name = given.if_contains("name");
  if (!name || !name->is_string()) throw ToolError::invalid_input("missing 'name'");
  const std::string_view place = name->get_string();
  // Rejects a name of nothing but whitespace. The trimmed copy serves this test alone; the query
  // gets the name as given.
  if (platform::text::trim(platform::text::from_utf8_lossy(place)).empty())
    throw ToolError::invalid_input("'name' cannot be empty");
  int limit = 1;
  if (const auto* l = given.if_contains("limit")) {
    // Clamped as 64 bits and only then narrowed to int, so a large value cannot overflow: 0 and -3
    // give 1, 9 gives 5. A limit that is not an integer leaves the default of 1.
    if (l->is_int64()) limit = static_cast<int>(std::clamp<std::int64_t>(l->get_int64(), 1, 5));
    // The parser picks uint64 only for integers above the int64 range, which lie far beyond the
    // maximum.
    if (l->is_uint64()) limit = 5;
  }

  hc::Request request{.url = base_url_ + "/search?" + search_query(place, limit),
                      .headers = {{"user-agent", std::string(kUserAgent)}}};
  // Filled by the callbacks by reference and examined after the stream has ended, which is why
  // these are declared outside it.
  std::optional<hc::ResponseHead> head;
  std::string body;
  bool too_large = false;
  // Computed once, so it bounds the whole exchange; taking the time inside the callback would push
  // the limit back at each query.
  const auto deadline = hc::Clock::now() + timeout_;
  try {
    client_.stream(request,
                   {.on_head =
                        [&](const hc::ResponseHead& h) {
                          head = h;
                          // False for any status outside 200 to 299 declines the body; the status
                          // kept in head is reported below.
                          return h.status >= 200 && h.status <= 299;
                        },
                    .on_data =
                        [&](std::string_view block) {
                          // Tested before appending, so body never grows past kMaxBodyBytes; an
                          // answer of exactly that size is accepted.
                          if (body.size() + block.size() > kMaxBodyBytes) {
                            too_large = true;
                            return false;
                          }
                          body.append(block);
                          return true;
                        },
                    .deadline = [&]() -> std::optional<hc::Clock::time_point> { return deadline; }},
                   ctx.stop);
  } catch (const hc::Error& e) {
    // An Aborted error is not reported here, so that the checks below can name the cause, such as
    // a status or an oversized body.
    if (e.kind() != hc::Error::Kind::Aborted)
      throw ToolError::internal(fmt::format("Nominatim request failed: {}", e.what()));
  }
  // Checked before parsing, so that a failed request is reported by its status and not as
  // unreadable JSON.
  if (head && (head->status < 200 || head->status > 299))
    throw ToolError::internal(
        fmt::format("Nominatim returned HTTP {} {}", head->status, hc::reason_phrase(head->status)));
  if (too_large)
    throw ToolError::internal(
        fmt::format("Nominatim response not parseable: the body is larger than {} bytes", kMaxBodyBytes));

  json::array matches;
  try {
    matches = candidates_from_answer(body);
  } catch (const std::exception& e) {
    throw ToolError::internal(fmt::format("Nominatim response not parseable: {}", e.what()));
  }
  // Taken before matches is moved into the result. No hits is a success with count 0.
  const auto count = matches.size();
  return ToolResult::success(entity_support::pretty_json(
      json::object{{"count", count}, {"matches", std::move(matches)}, {"query", name->get_string()}}));
}

std::string GeocodePlaceTool::summarize(std::string_view body) const {
  json::value parsed;
  try {
    parsed = platform::json::parse_value(body);
  } catch (const std::exception&) {
    return fmt::format("(geocode_place result — {} bytes)", body.size());
  }
  // These defaults stand when the body is no object or has no "matches" array, giving "0
  // match(es); top: (no match)".
  std::size_t n = 0;
  std::string top = "(no match)";
  if (const auto* o = parsed.if_object())
    if (const auto* m = o->if_contains("matches"); m && m->is_array()) {
      n = m->get_array().size();
      // The test for entries must precede the access to element 0, which an empty array does not
      // have.
      if (n > 0)
        if (const auto* first = m->get_array()[0].if_object())
          if (const auto* d = first->if_contains("display_name"); d && d->is_string()) {
            const std::string_view text = d->get_string();
            // The cut uses an offset counted in characters, as cutting at byte 80 could split a
            // UTF-8 character.
            top = std::string(text.substr(0, platform::text::offset_after_chars(text, 80)));
          }
    }
  return fmt::format("{} match(es); top: {}", n, top);
}

}  // namespace zarvo_backend::agent::tools::geocode_place
