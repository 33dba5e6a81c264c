/*
 * Searches the geometry columns of a user's custom entity types for rows within, intersecting or
 * near a given GeoJSON geometry. A search validates the request, loads the user's types, asks the
 * catalog which columns their tables have now, and then runs one statement per geometry field,
 * turning rows into hits until the limit is reached. Identifiers enter the SQL only when quoted
 * and request values only as parameters, so the parameter list and the numbers in the text must
 * grow together. A statement that fails for reasons of its own type is logged and passed over,
 * while other database errors end the search.
 */
#include "services/search/spatial_search_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/search/geojson_geometry.hpp"

namespace zarvo_backend::services::spatial_search_service {

ZARVO_JSON_RECORD_IMPL(SpatialSearchResponse)

namespace json = boost::json;
namespace pg = platform::pg;
using error::AppError;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using models::orchestration::ValidityWindow;
using models::spatial::SpatialSearchMode;
using models::spatial::SpatialSearchRequest;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::spatial_search_service";
// Matched exactly, case included, and listed in this order in the error message.
// GeometryCollection is not among them, so it is refused.
constexpr std::array<std::string_view, 6> kGeometryTypes = {"Point",           "MultiPoint", "LineString",
                                                            "MultiLineString", "Polygon",    "MultiPolygon"};

bool is_geo(FieldType t) {
  return t == FieldType::GeoPoint || t == FieldType::GeoLine || t == FieldType::GeoPolygon;
}

// Near leaves the switch to reach the final return, which also gives the function a value on every
// path.
std::string_view relation_of(SpatialSearchMode mode) {
  switch (mode) {
    case SpatialSearchMode::Within:
      return "within";
    case SpatialSearchMode::Intersects:
      return "intersects";
    case SpatialSearchMode::Near:
      break;
  }
  return "within_distance";
}

// The columns each native table has now, by table name, in one statement.
std::map<std::string, std::set<std::string>> columns_of(pg::Pool& pool,
                                                        const std::vector<std::string>& tables) {
  std::map<std::string, std::set<std::string>> out;
  if (tables.empty()) return out;
  // System columns have attnum below 1 and dropped columns stay in pg_attribute with attisdropped
  // set, so both are filtered out. A table that does not exist yields no rows and gets no key in
  // the map.
  for (auto row :
       pool.exec("SELECT c.relname, a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                 "WHERE c.relnamespace = 'public'::regnamespace AND c.relname = ANY ($1) AND "
                 "a.attnum > 0 AND NOT a.attisdropped",
                 {pg::text_array(tables)}))
    out[row.get<std::string>(0)].insert(row.get<std::string>(1));
  return out;
}

// The column of a field of the type when the table has it now.
std::optional<std::string> present_column(const std::vector<FieldDefinition>& fields,
                                          const std::set<std::string>& columns, std::string_view name) {
  // A name has to pass two tests: it must be a declared field, and its sanitized form must be a
  // column of the table. This is what lets callers put the result, once quoted, into a statement.
  for (const auto& f : fields) {
    if (f.name != name) continue;
    const auto c = ddl_builder::sanitize_column_name(f.name);
    if (columns.contains(c)) return c;
  }
  return std::nullopt;
}

// The hit's title: the type's first own text or rich-text field (a reference's display field
// names a column of the other type's table), when its column is there.
std::optional<std::string> display_column(const std::vector<FieldDefinition>& fields,
                                          const std::set<std::string>& columns) {
  for (const auto& f : fields) {
    if (f.reference_entity_type_id ||
        (f.field_type != FieldType::Text && f.field_type != FieldType::RichText))
      continue;
    // A text field whose column is gone does not end the search; the next text field is tried.
    if (auto c = present_column(fields, columns, f.name)) return c;
  }
  return std::nullopt;
}

// False for an empty string. The unsigned char parameter matters because std::isspace is undefined
// for negative values, which bytes of UTF-8 text can be where char is signed.
bool has_non_blank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

// The checks build on each other: the value must be an object before its type is read, and
// fault_of runs last, on a geometry already known to have a supported type and a coordinates
// member.
void validate_request(const SpatialSearchRequest& request) {
  const auto* geometry = request.input_geometry.if_object();
  if (!geometry) throw AppError::bad_request("input_geometry must be a GeoJSON Geometry object");
  const auto* type = geometry->if_contains("type");
  if (!type || !type->is_string()) throw AppError::bad_request("input_geometry is missing 'type'");
  const std::string_view name = type->get_string();
  if (std::find(kGeometryTypes.begin(), kGeometryTypes.end(), name) == kGeometryTypes.end()) {
    std::string allowed;
    for (auto t : kGeometryTypes) allowed += (allowed.empty() ? "\"" : ", \"") + std::string(t) + "\"";
    throw AppError::bad_request("input_geometry.type '" + std::string(name) +
                                "' is not supported; allowed: [" + allowed + "]");
  }
  if (!geometry->contains("coordinates"))
    throw AppError::bad_request("input_geometry is missing 'coordinates'");
  if (auto fault = geojson_geometry::fault_of(request.input_geometry))
    throw AppError::bad_request("input_geometry." + *fault);
  // Written as a negation so that a missing distance, 0, a negative number and NaN all fail the
  // one test. The other modes do not look at the distance.
  if (request.mode == SpatialSearchMode::Near && !(request.distance_m && *request.distance_m > 0))
    throw AppError::bad_request("mode = 'near' requires a positive distance_m");
}

// Both names must be present as strings. Anything else counts as no window, and the type is then
// searched without a time filter instead of failing the request.
std::optional<ValidityWindow> parse_validity_window(const std::optional<json::value>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->get_object();
  const auto* from = o.if_contains("from_field");
  const auto* to = o.if_contains("to_field");
  if (!from || !from->is_string() || !to || !to->is_string()) return std::nullopt;
  return ValidityWindow{std::string(from->get_string()), std::string(to->get_string())};
}

// An absent limit takes the default, while a given one is clamped, so 0 or a negative number
// becomes 1.
std::int64_t effective_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxLimit);
}

SpatialSearchResponse spatial_search(pg::Pool& pool, const platform::Uuid& user_id,
                                     const SpatialSearchRequest& request) {
  validate_request(request);
  SpatialSearchResponse response;
  response.limit = effective_limit(request.limit);
  const std::string geometry_text = json::serialize(request.input_geometry);
  const bool near = request.mode == SpatialSearchMode::Near;

  // The user's types by name. The type listing's row counts would count every native table on
  // each search, and nothing here reads them.
  std::vector<models::orchestration::CustomEntityType> types;
  try {
    for (auto row :
         pool.exec("SELECT * FROM custom_entity_types WHERE user_id = $1 ORDER BY name", {pg::uuid(user_id)}))
      types.push_back(models::orchestration::CustomEntityType::from_row(row));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // A missing list and an empty list both mean every type. The ids only narrow the user's own
  // types loaded above, so an unknown id or one of another user has no effect, and the order by
  // name is kept.
  if (request.entity_type_ids && !request.entity_type_ids->empty()) {
    const auto& wanted = *request.entity_type_ids;
    std::erase_if(types, [&](const auto& t) {
      return std::find(wanted.begin(), wanted.end(), t.entity_type_id) == wanted.end();
    });
  }

  std::vector<std::string> tables;
  for (const auto& type : types)
    if (type.table_name) tables.push_back(*type.table_name);
  std::map<std::string, std::set<std::string>> columns;
  try {
    columns = columns_of(pool, tables);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  // These two decide the outcome after the loops: the number of statements that ran without error,
  // and the first error that was passed over.
  std::size_t answered = 0;
  std::optional<pg::Error> skipped;
  for (const auto& type : types) {
    if (!type.table_name) continue;
    // Every identifier put into the statement is a field of the type whose column exists now.
    const auto& present = columns[*type.table_name];
    const auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
    // Each pair points into `fields`, which must therefore outlive it and stay unchanged for this
    // pass of the loop. The column name is stored already quoted.
    std::vector<std::pair<const FieldDefinition*, std::string>> geo_fields;
    for (const auto& f : fields)
      if (is_geo(f.field_type) && !f.reference_entity_type_id)
        if (auto c = present_column(fields, present, f.name))
          geo_fields.emplace_back(&f, pg::quote_ident(*c));
    if (geo_fields.empty()) continue;
    const auto display = display_column(fields, present);
    const auto window = parse_validity_window(type.validity_window);
    // The time filter needs valid_at, a readable window and both columns present. If one of them
    // is missing, the type's rows are searched whatever their validity.
    std::optional<std::pair<std::string, std::string>> validity;
    if (window && request.valid_at) {
      auto from = present_column(fields, present, window->from_field);
      auto to = present_column(fields, present, window->to_field);
      if (from && to) validity.emplace(pg::quote_ident(*from), pg::quote_ident(*to));
    }
    const std::string table = pg::quote_ident(*type.table_name);

    for (const auto& [field, c] : geo_fields) {
      const std::string input = "ST_SetSRID(ST_GeomFromGeoJSON($2), 4326)";
      std::string sql = "SELECT row_id, created_at, updated_at, ST_AsGeoJSON(" + c + ")::text AS geo_geojson";
      if (display) sql += ", " + pg::quote_ident(*display) + "::text AS display_value";
      // The cast to geography makes PostGIS measure in metres; on plain 4326 geometry the distance
      // would be in degrees.
      if (near) sql += ", ST_Distance(" + c + "::geography, " + input + "::geography) AS distance_m";
      sql += " FROM " + table + " WHERE user_id = $1 AND ";
      switch (request.mode) {
        case SpatialSearchMode::Within:
          sql += "ST_Within(" + c + ", " + input + ")";
          break;
        case SpatialSearchMode::Intersects:
          sql += "ST_Intersects(" + c + ", " + input + ")";
          break;
        case SpatialSearchMode::Near:
          sql += "ST_DWithin(" + c + "::geography, " + input + "::geography, $3)";
          break;
      }
      sql += " AND " + c + " IS NOT NULL";
      // $1 is the user and $2 the geometry, which the text may use more than once. The distance
      // must come next, since the Near case above names it as $3; later numbers are taken from the
      // size of this list.
      std::vector<pg::Param> params = {pg::uuid(user_id), pg::text(geometry_text)};
      if (near) params.push_back(pg::float8(*request.distance_m));
      if (validity) {
        const std::string p = "$" + std::to_string(params.size() + 1);
        const auto& [f, u] = *validity;
        // The window includes its start and excludes its end, and a null bound is open. With a
        // window from 10:00 to 12:00, a valid_at of 10:00 matches and 12:00 does not. The
        // parameter is $4 for Near and $3 otherwise.
        sql += " AND (" + f + " IS NULL OR " + f + " <= " + p + "::timestamptz) AND (" + u + " IS NULL OR " +
               u + " > " + p + "::timestamptz)";
        // Sent as text and cast by the server. Text that is no timestamp raises an error of class
        // 22, which ends the whole search below.
        params.push_back(pg::text(*request.valid_at));
      }
      // Pushed before its number is written, so here the size itself is the position: $5 for Near
      // with a validity filter, $3 for another mode without one. Each statement gets the full
      // limit, not what is left of it; the loop over the rows makes the final cut.
      params.push_back(pg::int8(response.limit));
      // The rows in the order they were made, so a cut keeps the same ones whatever plan is taken.
      sql += " ORDER BY created_at, row_id LIMIT $" + std::to_string(params.size());

      pg::Result rows;
      try {
        rows = pool.exec(sql, params);
        ++answered;
      } catch (const pg::Error& e) {
        // One type whose table no longer fits its fields (an undefined column or function, a
        // type mismatch, a value PostGIS cannot read) must not fail the search of every type; a
        // fault of the request's values (class 22) or of the server answers.
        if (e.kind() != pg::Error::Kind::Database || e.sqlstate().starts_with("22"))
          throw AppError::database(e);
        platform::log::warn(kTarget, "Spatial search skipped type {} ({}): {}", type.name,
                            type.entity_type_id.str(), e.what());
        // Only the first error is kept, to be thrown if no statement succeeds; later ones appear
        // only in the log.
        if (!skipped) skipped = e;
        continue;
      }
      // Hits are made per field, so a row whose two geometry columns both match is returned twice,
      // with a different matched_geo_field each time.
      for (auto row : rows) {
        models::search::EntityResultPayload hit;
        try {
          hit.row_id = row.get<platform::Uuid>("row_id");
          hit.created_at = row.get<platform::Timestamp>("created_at");
          hit.updated_at = row.get<platform::Timestamp>("updated_at");
        } catch (const pg::Error& e) {
          throw AppError::database(e);
        }
        std::optional<std::string> shown;
        if (display) {
          try {
            shown = row.get<std::optional<std::string>>("display_value");
          } catch (const pg::Error&) {
          }
        }
        hit.entity_type_id = type.entity_type_id;
        hit.entity_type_label = type.name;
        // A null, blank or unreadable display value falls back to the row id, so the title does
        // not depend on the type having a text field.
        hit.title = shown && has_non_blank(*shown) ? *shown : hit.row_id.str();
        hit.matched_field = field->name;
        hit.matched_field_role = models::search::MatchedFieldRole::Body;
        hit.data = nullptr;
        hit.score_tier = 0;
        hit.matched_geo_field = field->name;
        hit.relation = std::string(relation_of(request.mode));
        if (near) {
          // The distance, like the geometry below, is an extra: if it cannot be read, the hit is
          // kept without it. The row id and timestamps above are required, and a fault there fails
          // the search.
          try {
            hit.distance_m = row.get<std::optional<double>>("distance_m");
          } catch (const pg::Error&) {
          }
        }
        try {
          if (auto text = row.get<std::optional<std::string>>("geo_geojson"))
            hit.geometry = platform::json::parse_value(*text);
        } catch (const std::exception&) {
        }
        response.results.push_back(std::move(hit));
        // Reaching the limit ends the search at once, so types later in name order may not be
        // queried. The flag means the limit was reached: with a limit of 10 and exactly 10 matches
        // it is set too. The total counts the hits returned, not all matches.
        if (static_cast<std::int64_t>(response.results.size()) >= response.limit) {
          response.truncated = true;
          response.total_count = static_cast<std::int64_t>(response.results.size());
          return response;
        }
      }
    }
  }
  // Every statement failing is no type's fault (PostGIS missing, say).
  if (skipped && answered == 0) throw AppError::database(*skipped);
  response.total_count = static_cast<std::int64_t>(response.results.size());
  return response;
}

}  // namespace zarvo_backend::services::spatial_search_service
