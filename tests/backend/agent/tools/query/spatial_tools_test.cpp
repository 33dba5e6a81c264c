// The spatial search and layer feature tools through the default registry, on a native type with
// a point, a polygon and a point field named "order": the three relations, the validity window,
// limits, the conversation's scope, other users' rows and features, and a database without the
// spatial objects.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backend/agent/tools/entities/entity_tools_support.hpp"
#include "services/search/spatial_search_service.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_entity_tools_test {
namespace {

// Seeds a native entity table, and for some tests the layer tables, with GeoJSON shapes placed
// around one query box, then calls the tools and compares hits, counts and error texts. The
// fixture creates the type first and inserts its rows through the id it gets back, since the table
// name is looked up from that id. Successful calls go through ok and object_of, expected failures
// through refused, and the one-line digests through summary. Hits are counted per geo field, not
// per row, so one row can appear twice. Many tests rely on the same four hits in the box, so a new
// seeded shape inside it shifts their counts and lists.
constexpr const char* kSiteFields = R"([{"name":"name","field_type":"text","required":false},
    {"name":"location","field_type":"geo_point","required":false},
    {"name":"area","field_type":"geo_polygon","required":false},
    {"name":"order","field_type":"geo_point","required":false},
    {"name":"starts","field_type":"datetime","required":false},
    {"name":"ends","field_type":"datetime","required":false}])";

// The query box around Calgary: lon -114.3..-113.8, lat 50.8..51.2.
const char* const kBox =
    R"({"type":"Polygon","coordinates":[[[-114.3,50.8],[-113.8,50.8],[-113.8,51.2],[-114.3,51.2],[-114.3,50.8]]]})";

// Longitude comes first, as GeoJSON orders a position. std::to_string writes six decimals, so a
// coordinate is kept to about a tenth of a metre, far finer than the distances compared here.
std::string point(double lon, double lat) {
  return R"({"type":"Point","coordinates":[)" + std::to_string(lon) + "," + std::to_string(lat) + "]}";
}
// Walks the corners from (lon0, lat0) east, north and west, then repeats the first one, because a
// polygon ring must be closed. With lon0 < lon1 and lat0 < lat1 the ring has five positions and
// runs counterclockwise.
std::string square(double lon0, double lat0, double lon1, double lat1) {
  auto c = [](double x, double y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; };
  return R"({"type":"Polygon","coordinates":[[)" + c(lon0, lat0) + "," + c(lon1, lat0) + "," + c(lon1, lat1) +
         "," + c(lon0, lat1) + "," + c(lon0, lat0) + "]]}";
}

// Of the caller's six rows three lie wholly in the box, and they give four hits: Alpha through two
// fields, Echo and the blank-named row through one each. LayerFeatures inherits this set-up too.
class SpatialTools : public EntityTools {
 protected:
  void SetUp() override {
    EntityTools::SetUp();
    // Must be set before the first call of site, which finds the table to insert into through this
    // id.
    sites_ = create_type("Sites", kSiteFields);
    // A: inside (point and "order"), open start, ends mid-year.
    a_ = site(caller_, "Alpha", point(-114.0, 51.0), "", point(-114.0, 51.0), "", "2026-06-01T00:00:00Z");
    // E: inside, 556 m north of A; its window ends exactly at the instant the tests ask for.
    e_ = site(caller_, "Echo", point(-114.0, 51.005), "", "", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
    // Outside the box, and not near A either.
    site(caller_, "Bravo", point(-110.0, 51.0));
    // Latitude 51.25 is 0.05 degrees above the box's top edge and 0.25 degrees, roughly 28 km,
    // from A. Neither the box nor the 1000 m search reaches it.
    site(caller_, "Far", point(-114.0, 51.25));
    // C crosses the box's east edge; D lies inside it and its name is blank.
    c_ = site(caller_, "Charlie", "", square(-113.9, 50.9, -113.5, 51.0));
    // The name is three spaces rather than NULL, and the tests expect the row id as its title. The
    // south-east corner is (-114.0, 51.0), the same position as A.
    d_ = site(caller_, "   ", "", square(-114.1, 51.0, -114.0, 51.1));
    // A stranger's row in the same table, inside the box.
    site(new_user(), "Stranger", point(-114.0, 51.0), "", point(-114.0, 51.0));
  }

  // A row written straight into the native table; empty texts are NULL.
  Uuid site(const Uuid& user, const std::string& name, const std::string& location,
            const std::string& area = "", const std::string& order = "", const std::string& starts = "",
            const std::string& ends = "") const {
    // Turns an empty text into no value, which is bound as NULL. Passed on as it is, an empty text
    // would fail to parse as GeoJSON or as a timestamp. The name does not go through here, so a
    // blank name is stored as given.
    auto opt = [](const std::string& v) { return v.empty() ? std::optional<std::string>() : v; };
    // Ends with the dollar sign so that the parameter number can be appended: followed by "3),
    // 4326)" it reads ST_SetSRID(ST_GeomFromGeoJSON($3), 4326). A NULL parameter gives a NULL
    // geometry.
    const std::string geo = "ST_SetSRID(ST_GeomFromGeoJSON($";
    // "order" is a reserved word in SQL, so the column has to stand in double quotes or the
    // statement would not parse. The field has that name to make the search meet the same problem.
    return pool()
        .exec("INSERT INTO " + pg::quote_ident(*table_of(sites_)) +
                  " (user_id, name, location, area, \"order\", starts, ends) VALUES ($1, $2, " + geo +
                  "3), 4326), " + geo + "4), 4326), " + geo +
                  "5), 4326), $6::timestamptz, $7::timestamptz) "
                  "RETURNING row_id",
              {pg::uuid(user), pg::text(name), pg::text(opt(location)), pg::text(opt(area)),
               pg::text(opt(order)), pg::text(opt(starts)), pg::text(opt(ends))})
        .one()
        .get<Uuid>(0);
  }

  bj::object search(bj::object args, const ToolContext& c) const {
    return object_of(ok("spatial_search", args, c));
  }
  bj::object search(bj::object args) const { return search(std::move(args), ctx()); }
  // Parses the box afresh on each call, so a test can add or change members of the returned object
  // without touching another search.
  static bj::object box_args(std::string_view mode) {
    return {{"input_geometry", platform::json::parse_value(kBox)}, {"mode", mode}};
  }
  // "<title>/<field>" of every hit, in order.
  static std::vector<std::string> hits(const bj::object& answer) {
    // A vector keeps order and repeats, so comparing it checks the ranking as well as the content,
    // and a row matched by two fields shows up as two entries.
    std::vector<std::string> out;
    for (const auto& r : answer.at("results").as_array())
      out.push_back(str_of(r.at("title")) + "/" + str_of(r.at("matched_geo_field")));
    return out;
  }

  Uuid sites_, a_, e_, c_, d_;
};

TEST_F(SpatialTools, WithinIntersectsAndNearFindTheRightRowsOfEveryGeoField) {
  // The expected order follows the type's field list: location, then area, then order. The
  // stranger's row sits on the very same point as Alpha, so a missing user filter would add two
  // more hits here.
  auto within = search(box_args("within"));
  EXPECT_EQ(hits(within),
            (std::vector<std::string>{"Alpha/location", "Echo/location", d_.str() + "/area", "Alpha/order"}));
  EXPECT_EQ(within.at("total_count"), 4);
  EXPECT_EQ(within.at("limit"), 500);
  EXPECT_EQ(within.at("truncated"), false);
  const auto& first = within.at("results").at(0).as_object();
  EXPECT_EQ(first.at("relation"), "within");
  EXPECT_EQ(first.at("matched_field"), "location");
  EXPECT_EQ(first.at("matched_field_role"), "body");
  EXPECT_EQ(first.at("entity_type_label"), "Sites");
  EXPECT_EQ(first.at("score_tier"), 0);
  // Null and absent are told apart: group_name is present with a null value, while distance_m is
  // left out altogether when the mode is not near.
  EXPECT_TRUE(first.at("group_name").is_null());
  EXPECT_FALSE(first.contains("distance_m"));
  EXPECT_EQ(first.at("geometry").at("type"), "Point");
  EXPECT_EQ(str_of(first.at("row_id")), a_.str());

  auto crossing = search(box_args("intersects"));
  // A set, because this part checks which hits are present and not their order.
  std::set<std::string> names;
  for (const auto& h : hits(crossing)) names.insert(h);
  EXPECT_TRUE(names.contains("Charlie/area"));
  EXPECT_TRUE(names.contains(d_.str() + "/area"));
  EXPECT_EQ(crossing.at("results").at(0).at("relation"), "intersects");
  // Charlie's square runs from -113.9 to -113.5 and the box ends at -113.8, so the two overlap but
  // the square is not contained.
  for (const auto& h : hits(within)) EXPECT_FALSE(h.starts_with("Charlie")) << "C is not within the box";

  // The distance is in metres although the coordinates are degrees. Echo lies 0.005 degrees of
  // latitude to the north, and at about 111.2 km a degree that is 556 m, inside the 1000.
  bj::object near{{"input_geometry", platform::json::parse_value(point(-114.0, 51.0))},
                  {"mode", "near"},
                  {"distance_m", 1000}};
  auto close = search(near);
  // D's square has a corner on the point.
  EXPECT_EQ(hits(close),
            (std::vector<std::string>{"Alpha/location", "Echo/location", d_.str() + "/area", "Alpha/order"}));
  for (const auto& r : close.at("results").as_array()) {
    EXPECT_EQ(r.at("relation"), "within_distance");
    // to_number also accepts a number that was parsed as an integer, where as_double would throw,
    // so a distance of zero can be read however it was written.
    const double d = r.at("distance_m").to_number<double>();
    if (r.at("title") == "Echo")
      EXPECT_NEAR(d, 556.0, 3.0);
    else
      EXPECT_NEAR(d, 0.0, 1e-6);
  }
}

TEST_F(SpatialTools, ValidAtKeepsRowsWhoseWindowHoldsTheInstantAndExcludesItsEnd) {
  // Points the type's validity window at the two datetime columns that site fills. The other tests
  // search the type without this setting.
  pool().exec(R"(UPDATE custom_entity_types SET validity_window = '{"from_field":"starts","to_field":"ends"}'
                 WHERE entity_type_id = $1)",
              {pg::uuid(sites_)});
  auto args = box_args("within");
  // Echo's window ends at exactly this instant and the row is left out, so the end is exclusive.
  // Alpha has no start and ends in June, so it stays, and D has neither bound and is valid at any
  // time.
  args["valid_at"] = "2026-01-01T00:00:00Z";
  EXPECT_EQ(hits(search(args)),
            (std::vector<std::string>{"Alpha/location", d_.str() + "/area", "Alpha/order"}));
  // A bare date is accepted. Read as midnight in whatever time zone, it falls before Echo's end at
  // 2026-01-01T00:00:00Z, so Echo is back.
  args["valid_at"] = "2025-12-31";
  EXPECT_EQ(hits(search(args)),
            (std::vector<std::string>{"Alpha/location", "Echo/location", d_.str() + "/area", "Alpha/order"}));
  // Past Alpha's end on 1 June. Both of its hits go, since the window belongs to the row and not
  // to a field.
  args["valid_at"] = "2026-07-01";
  EXPECT_EQ(hits(search(args)), (std::vector<std::string>{d_.str() + "/area"}));
  // The text is refused by the database and not by an argument check, so the test compares the
  // prefix and leaves the database's own wording open.
  args["valid_at"] = "not a date";
  EXPECT_NE(refused("spatial_search", args).find("Internal error: spatial_search failed: Database error: "),
            std::string::npos);
}

TEST_F(SpatialTools, LimitsAreBroughtIntoRangeAndExactlyLimitRowsIsTruncated) {
  struct Case {
    // Held as a JSON value so that the table can also carry a fraction and a text.
    bj::value limit;
    std::int64_t effective;
    std::size_t results;
    bool truncated;
  };
  // Integers are clamped to 1..5000: 0 and -3 become 1, and 9000 becomes 5000. The fraction and
  // the text are not integers and fall back to the default of 500. With limit 4 all four hits are
  // returned and truncated is still true, because it reports that the limit was reached; limit 5
  // clears it.
  for (const auto& c : std::vector<Case>{{0, 1, 1, true},
                                         {-3, 1, 1, true},
                                         {9000, 5000, 4, false},
                                         {2.5, 500, 4, false},
                                         {bj::value("10"), 500, 4, false},
                                         {4, 4, 4, true},
                                         {5, 5, 4, false}}) {
    auto args = box_args("within");
    args["limit"] = c.limit;
    const auto answer = search(args);
    SCOPED_TRACE(bj::serialize(c.limit));
    EXPECT_EQ(answer.at("limit"), c.effective);
    EXPECT_EQ(answer.at("results").as_array().size(), c.results);
    // total_count is the number of hits returned, not of all matches: with limit 0 it is 1
    // although four hits lie in the box.
    EXPECT_EQ(answer.at("total_count"), static_cast<std::int64_t>(c.results));
    EXPECT_EQ(answer.at("truncated"), c.truncated);
  }
}

TEST_F(SpatialTools, TheConversationsScopeNarrowsTheTypesSearched) {
  // A second type with one point at (-114.1, 51.1), inside the box, raises the unscoped count from
  // 4 to 5. The counts below tell by that difference which types were searched.
  const auto other = create_type("Other", R"([{"name":"label","field_type":"text","required":false},
      {"name":"spot","field_type":"geo_point","required":false}])");
  pool().exec(
      "INSERT INTO " + pg::quote_ident(*table_of(other)) +
          " (user_id, label, spot) VALUES ($1, 'Elsewhere', ST_SetSRID(ST_GeomFromGeoJSON($2), 4326))",
      {pg::uuid(caller_), pg::text(point(-114.1, 51.1))});
  EXPECT_EQ(search(box_args("within")).at("total_count"), 5);

  auto scoped = ctx();
  // With no ids in the arguments, the scope alone decides which types are searched.
  scoped.scope.input_entity_type_ids = {sites_};
  EXPECT_EQ(search(box_args("within"), scoped).at("total_count"), 4);
  auto only_other = box_args("within");
  only_other["entity_type_ids"] = bj::array{other.str()};
  EXPECT_EQ(refused("spatial_search", only_other, scoped),
            "Invalid input: Entity type " + other.str() +
                " is not in the agent's scope. Allowed entity types: [" + sites_.str() + "]");
  // One id in scope is enough: the out-of-scope id, the number and the malformed text are dropped
  // without an error and sites_ is searched. The refusal above came because no requested type was
  // left.
  only_other["entity_type_ids"] = bj::array{other.str(), sites_.str(), 7, "nope"};
  EXPECT_EQ(search(only_other, scoped).at("total_count"), 4);
  // Unscoped: the list chooses; nothing valid in it means every type.
  only_other["entity_type_ids"] = bj::array{other.str()};
  EXPECT_EQ(hits(search(only_other)), (std::vector<std::string>{"Elsewhere/spot"}));
  only_other["entity_type_ids"] = bj::array{"nope", 3};
  EXPECT_EQ(search(only_other).at("total_count"), 5);
}

TEST_F(SpatialTools, ArgumentAndValidationFailuresNameTheirMember) {
  struct Case {
    std::string args;
    std::string error;
  };
  // Prefix of the failures found while checking the geometry and the distance. Missing members and
  // an unknown mode are reported as "Invalid input" without it.
  const std::string bad = "Internal error: spatial_search failed: Bad request: ";
  // Several cases hold more than one fault, and the expected text fixes which is reported first:
  // presence of both members, then the mode, then the geometry's type, then its coordinates, then
  // the distance. So "Near" with an empty geometry complains about the mode. The distance must be
  // a number above zero; the text "5" is not converted.
  for (const auto& c : std::vector<Case>{
           {R"({})", "Invalid input: missing 'input_geometry'"},
           {R"({"input_geometry":{}})", "Invalid input: missing 'mode'"},
           {R"({"input_geometry":{},"mode":"Near"})",
            "Invalid input: mode 'Near' is not allowed; expected 'within', 'intersects', or 'near'"},
           {R"({"input_geometry":null,"mode":"within"})",
            bad + "input_geometry must be a GeoJSON Geometry object"},
           {R"({"input_geometry":{"coordinates":[]},"mode":"within"})",
            bad + "input_geometry is missing 'type'"},
           {R"({"input_geometry":{"type":"Feature","coordinates":[]},"mode":"within"})",
            bad + "input_geometry.type 'Feature' is not supported; allowed: [\"Point\", \"MultiPoint\", "
                  "\"LineString\", \"MultiLineString\", \"Polygon\", \"MultiPolygon\"]"},
           {R"({"input_geometry":{"type":"Point"},"mode":"within"})",
            bad + "input_geometry is missing 'coordinates'"},
           {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"near"})",
            bad + "mode = 'near' requires a positive distance_m"},
           {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"near","distance_m":0})",
            bad + "mode = 'near' requires a positive distance_m"},
           {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"near","distance_m":"5"})",
            bad + "mode = 'near' requires a positive distance_m"},
       }) {
    EXPECT_EQ(refused("spatial_search", zarvo_test::json(c.args)), c.error) << c.args;
  }
  // A negative distance outside mode near is ignored; unreadable coordinates are refused before
  // the database reads them.
  auto args = box_args("within");
  args["distance_m"] = -5;
  EXPECT_EQ(search(args).at("total_count"), 4);
  // The position has a single element, and the message counts it even though it is a text and not
  // a number.
  EXPECT_EQ(
      refused("spatial_search",
              zarvo_test::json(R"({"input_geometry":{"type":"Point","coordinates":["x"]},"mode":"within"})")),
      bad + "input_geometry.coordinates: a position holds 2 or 3 numbers, not 1");
}

TEST_F(SpatialTools, SummaryCountsSamplesAndCutsTitlesOnCharacters) {
  const std::string long_title(40, 'x');
  // The last character takes two bytes in UTF-8, so the title has 71 characters but 72 bytes.
  const std::string accented = long_title + std::string(30, 'e') + "\xC3\xA9";  // 71 characters
  const std::string body =
      R"({"results":[{"title":")" + accented + R"("},{"title":7},{"title":"B"},{"title":"C"}],
      "total_count":12,"limit":3,"truncated":true})";
  // The count 12 is read from total_count, not from the four results. The first title is cut to 60
  // characters, 40 x and 20 e, the numeric title is passed over, and C no longer makes the sample.
  EXPECT_EQ(summary("spatial_search", body), "12 spatial hit(s) (truncated); sample: [" + long_title +
                                                 std::string(20, 'e') + " | B] (" +
                                                 std::to_string(body.size()) + " bytes)");
  // After 59 one-byte letters the 60th character is two bytes long. Cutting at 60 characters keeps
  // it whole, for 61 bytes, where cutting at 60 bytes would split it and leave invalid UTF-8. The
  // missing total_count reads as 0 despite the one result.
  const std::string cut = R"({"results":[{"title":")" + std::string(59, 'a') + "\xC3\xA9\xC3\xA9" + R"("}]})";
  EXPECT_EQ(summary("spatial_search", cut), "0 spatial hit(s); sample: [" + std::string(59, 'a') +
                                                "\xC3\xA9] (" + std::to_string(cut.size()) + " bytes)");
  EXPECT_EQ(summary("spatial_search", "nope"),
            "(spatial_search result — 4 bytes; couldn't parse for summary)");
  // Searches as a new user who owns no rows, so the summary is given the tool's real empty answer
  // and its real byte count.
  const auto empty = ok("spatial_search", box_args("within"), [&] {
    auto c = ctx();
    c.user_id = new_user();
    return c;
  }());
  EXPECT_EQ(summary("spatial_search", empty),
            "0 spatial hit(s); sample: [] (" + std::to_string(empty.size()) + " bytes)");
  EXPECT_EQ(object_of(empty).at("limit"), 500);
}

// Adds rows of the two layer tables. The owner is stored on the layer and a feature carries just
// its layer's id, so a layer has to be inserted before its features and decides whose they are.
class LayerFeatures : public SpatialTools {
 protected:
  // The source path gets a new UUID on each call, so two layers do not share one even when their
  // names are equal.
  Uuid layer(const Uuid& user, const std::string& name) const {
    return pool()
        .exec(
            "INSERT INTO spatial_layers (user_id, name, kind, source_path, srid, status) "
            "VALUES ($1, $2, 'vector', $3, 4326, 'ready') RETURNING layer_id",
            {pg::uuid(user), pg::text(name), pg::text("/data/" + Uuid::v4().str())})
        .one()
        .get<Uuid>(0);
  }
  // The properties are bound as jsonb and must therefore be valid JSON; the default is an empty
  // object, not NULL.
  Uuid feature(const Uuid& layer, const std::string& geometry, const std::string& properties = "{}") const {
    return pool()
        .exec(
            "INSERT INTO spatial_layer_features (layer_id, geometry, properties) "
            "VALUES ($1, ST_SetSRID(ST_GeomFromGeoJSON($2), 4326), $3) RETURNING feature_id",
            {pg::uuid(layer), pg::text(geometry), pg::jsonb(properties)})
        .one()
        .get<Uuid>(0);
  }
};

TEST_F(LayerFeatures, ByIdAndAtAPointForTheCallerOnly) {
  const auto basins = layer(caller_, "Basins");
  // Fifty letters, longer than the 40 characters the summary keeps of a layer name.
  const auto formations = layer(caller_, std::string(50, 'F'));
  const auto mine = feature(basins, square(-115, 50, -113, 52), R"({"basin":"Alberta"})");
  feature(formations, square(-114.5, 50.5, -113.5, 51.5));
  feature(formations, square(-100, 40, -99, 41));
  // Same layer name and same square as the caller's first feature, so ownership is the one thing
  // that can keep it out of the answers below.
  const auto theirs = feature(layer(new_user(), "Basins"), square(-115, 50, -113, 52));

  auto one = object_of(ok("get_layer_feature", bj::object{{"feature_id", mine.str()}}));
  ASSERT_EQ(one.at("features").as_array().size(), 1u);
  const auto& f = one.at("features").at(0).as_object();
  EXPECT_EQ(f.at("layer_name"), "Basins");
  EXPECT_EQ(str_of(f.at("layer_id")), basins.str());
  EXPECT_EQ(f.at("properties").at("basin"), "Alberta");
  EXPECT_EQ(f.at("geometry").at("type"), "Polygon");
  const auto text = ok("get_layer_feature", bj::object{{"feature_id", mine.str()}});
  EXPECT_EQ(summary("get_layer_feature", text),
            "1 feature(s); sample layers: [Basins] (" + std::to_string(text.size()) + " bytes)");
  // Another user's feature is answered as not found, with nothing to say that the id exists.
  EXPECT_EQ(refused("get_layer_feature", bj::object{{"feature_id", theirs.str()}}),
            "Internal error: get_layer_feature_by_id failed: Not found: not found");
  // A point or array at_point beside a valid id is served as a look-up by id.
  EXPECT_EQ(object_of(ok("get_layer_feature", bj::object{{"feature_id", mine.str()}, {"at_point", "x"}}))
                .at("features")
                .as_array()
                .size(),
            1u);

  // Adds the query point to a copy of the given arguments. The point lies in the caller's Basins
  // square and in one of the two Formations squares, hence the count of 2 when nothing narrows it.
  const auto at = [](bj::object more = {}) {
    more["at_point"] = bj::object{{"type", "Point"}, {"coordinates", bj::array{-114.0, 51.0}}};
    return more;
  };
  auto both = object_of(ok("get_layer_feature", at()));
  EXPECT_EQ(both.at("count"), 2);
  EXPECT_EQ(both.at("features").at(0).at("layer_name"), "Basins");  // by layer name
  const auto both_text = ok("get_layer_feature", at());
  EXPECT_EQ(summary("get_layer_feature", both_text), "2 feature(s); sample layers: [Basins | " +
                                                         std::string(40, 'F') + "] (" +
                                                         std::to_string(both_text.size()) + " bytes)");
  EXPECT_EQ(object_of(ok("get_layer_feature", at({{"layer_id", formations.str()}}))).at("count"), 1);
  // A layer_id that is not a text is ignored and both layers answer, while a text that is no UUID
  // is refused, as the next test shows.
  EXPECT_EQ(object_of(ok("get_layer_feature", at({{"layer_id", 12}}))).at("count"), 2);
  // Limits below 1 are raised to 1. The fraction and the text "1" are not taken as limits: if "1"
  // were converted, the count would be 1 and not 2.
  for (const auto& [limit, count] :
       std::vector<std::pair<bj::value, int>>{{0, 1}, {-4, 1}, {500, 2}, {2.5, 2}, {"1", 2}})
    EXPECT_EQ(object_of(ok("get_layer_feature", at({{"limit", limit}}))).at("count"), count)
        << bj::serialize(limit);

  // The third number is an altitude and is accepted. No feature covers (0, 0), which gives an
  // empty list and not an error.
  const auto nothing =
      ok("get_layer_feature",
         bj::object{{"at_point", bj::object{{"type", "Point"}, {"coordinates", bj::array{0, 0, 40}}}}});
  EXPECT_EQ(nothing, "{\n  \"count\": 0,\n  \"features\": []\n}");
  EXPECT_EQ(summary("get_layer_feature", nothing),
            "0 feature(s); sample layers: [] (" + std::to_string(nothing.size()) + " bytes)");
}

TEST_F(LayerFeatures, RefusalsOfTheArguments) {
  const auto id = Uuid::v4().str();
  struct Case {
    std::string args;
    std::string error;
  };
  // A feature_id that is no UUID counts as missing. An object at_point beside an id is refused
  // even when empty, and the id here belongs to no feature, so the arguments are judged before any
  // look-up. The type is compared with case, so "point" fails.
  for (const auto& c : std::vector<Case>{
           {R"({})", "Invalid input: missing 'feature_id' or 'at_point'"},
           {R"({"feature_id":"nope"})", "Invalid input: missing 'feature_id' or 'at_point'"},
           {R"({"feature_id":")" + id + R"(","at_point":{}})",
            "Invalid input: supply either 'feature_id' or 'at_point', not both"},
           {R"({"at_point":{"type":"point","coordinates":[1,2]}})",
            "Invalid input: at_point.type must be 'Point'"},
           {R"({"at_point":{"coordinates":[1,2]}})", "Invalid input: at_point.type must be 'Point'"},
           {R"({"at_point":{"type":"Point","coordinates":"1,2"}})",
            "Invalid input: at_point.coordinates must be an array"},
           {R"({"at_point":{"type":"Point","coordinates":[151.2]}})",
            "Invalid input: at_point.coordinates must be [lng, lat]"},
           {R"({"at_point":{"type":"Point","coordinates":[1,2]},"layer_id":"x"})",
            "Invalid input: layer_id is not a UUID: invalid UUID 'x'"},
       })
    EXPECT_EQ(refused("get_layer_feature", zarvo_test::json(c.args)), c.error) << c.args;
  // An array is valid JSON but not an object, so it gets the plain byte count, while the lone
  // brace cannot be parsed and gets the other wording.
  EXPECT_EQ(summary("get_layer_feature", "[]"), "(get_layer_feature result, 2 bytes)");
  EXPECT_EQ(summary("get_layer_feature", "{"),
            "(get_layer_feature result — 1 bytes; couldn't parse for summary)");
}

// A database that lost its spatial objects: the layer tables and the extension are gone, the
// type still lists its geo fields.
TEST_F(SpatialTools, WithoutTheSpatialObjectsBothToolsAnswerTheDatabaseError) {
  // A database of its own, because dropping the extension would take the spatial columns away from
  // the fixture's tables.
  zarvo_test::TestDatabase bare;
  const auto user = Uuid::v4();
  bare.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  // The location column is TEXT on purpose: a geometry column would be dropped together with the
  // extension, and the search would then fail for want of the column.
  bare.pool().exec(
      "CREATE TABLE et_sites (row_id UUID PRIMARY KEY DEFAULT gen_random_uuid(), user_id UUID, "
      "created_at TIMESTAMPTZ DEFAULT now(), updated_at TIMESTAMPTZ DEFAULT now(), location TEXT)");
  bare.pool().exec(
      "INSERT INTO custom_entity_types (user_id, name, field_definitions, table_name) VALUES ($1, 'Sites', "
      "$2, "
      "'et_sites')",
      {pg::uuid(user), pg::jsonb(R"([{"name":"location","field_type":"geo_point","required":false}])")});
  // Dropped by name, since removing the extension with CASCADE takes away the geometry columns but
  // leaves their tables standing.
  bare.pool().exec("DROP TABLE spatial_layer_features, spatial_layers");
  bare.pool().exec("DROP EXTENSION postgis CASCADE");
  // Built by hand because ctx() belongs to the fixture, whose database still has its spatial
  // objects.
  ToolContext c;
  c.db = bare.shared_pool();
  c.user_id = user;
  EXPECT_NE(refused("spatial_search", box_args("within"), c)
                .find("Internal error: spatial_search failed: Database error: "),
            std::string::npos);
  const auto missing = refused("get_layer_feature", bj::object{{"feature_id", Uuid::v4().str()}}, c);
  EXPECT_NE(missing.find("Internal error: get_layer_feature_by_id failed: Database error: "),
            std::string::npos)
      << missing;
  // The common start of both table names, so the check holds whichever of the two the database
  // reports as missing.
  EXPECT_NE(missing.find("spatial_layer"), std::string::npos) << missing;
}

}  // namespace
}  // namespace zarvo_entity_tools_test
