// The /api/spatial routes over a real listener: GeoJSON and CSV imports with every refusal of
// the request, the file and its content (and nothing left behind by a failed one), the layer
// list, read and delete scoped to the caller, a database without the spatial tables, and the
// spatial search route. The pure readers of the import are checked as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entity_api_support.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "services/search/spatial_layer_import_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace fs = std::filesystem;
namespace importer = zarvo_backend::services::spatial_layer_import_service;
using zarvo_backend::error::AppError;

// Begins with the closing quote of the extension, so a test puts "extension '." and the lower-case
// extension in front of it to get the full message.
constexpr const char* kExtensionRefusal =
    "' is not supported in v1 (slice 6a — GeoJSON or CSV only). Shapefile, GeoPackage, and raster land "
    "alongside GDAL bundling per ADR-0030.";

// Imports files from a temporary folder through the layer routes and compares both the answer and
// the stored rows with the file's content. A test writes a file with `file`, posts it with
// `import` or `imported`, and then looks through the API or counts rows in the two spatial tables.
// The folder is the single allowed root in these requests, so a file elsewhere is refused. A
// source path can hold one layer at a time, which is why tests use a new file name for each import
// they expect to succeed.
class SpatialLayerRoutes : public EntityApiSuite {
 protected:
  // The importer stores and compares canonical paths. If the temporary folder were reached through
  // a link, an uncanonical root_ would not equal the source_path in the answers.
  void SetUp() override {
    EntityApiSuite::SetUp();
    root_ = fs::canonical(tmp_.path).string();
  }

  std::string file(const std::string& name, const std::string& content) const {
    zarvo_test::write_file(root_ + "/" + name, content);
    return root_ + "/" + name;
  }
  // The import body for `path` under the test's root, with extra members.
  std::string body(const std::string& path, const std::string& extra = "") const {
    // Paths pass through the JSON serializer so that quotes and backslashes in them are escaped.
    // `extra` is pasted before the closing brace and therefore has to start with a comma.
    return R"({"source_path":)" + bj::serialize(bj::value(path)) + R"(,"roots":[)" +
           bj::serialize(bj::value(root_)) + "]" + extra + "}";
  }
  HttpAnswer import(const std::string& path, const std::string& extra = "") const {
    return call("POST", "/api/spatial/layers", body(path, extra));
  }
  // A failed import is recorded with its body and gives back an empty object, so the caller's next
  // at() throws instead of reading an error body as a layer.
  bj::object imported(const std::string& path, const std::string& extra = "") const {
    auto answer = import(path, extra);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json(answer).as_object() : bj::object{};
  }
  // `sql` has to take the user's id as $1 and return a single bigint, such as a count(*).
  std::int64_t count(const std::string& sql) const {
    return pool().exec(sql, {pg::uuid(caller_)}).one().get<std::int64_t>(0);
  }
  std::int64_t layers_of_caller() const {
    return count("SELECT count(*) FROM spatial_layers WHERE user_id = $1");
  }
  // Features have no user of their own here; the owner is found through the layer. Features left
  // without a layer would drop out of this join, so the delete test counts them by layer_id
  // instead.
  std::int64_t features_of_caller() const {
    return count(
        "SELECT count(*) FROM spatial_layer_features f JOIN spatial_layers l USING (layer_id) WHERE "
        "l.user_id = $1");
  }
  // The properties of the layer's features, in insertion order of their geometry's x.
  std::vector<std::string> properties_of(const std::string& layer_id) const {
    // ST_X accepts points alone, so ST_PointOnSurface first reduces any geometry to one. Callers
    // give their features rising x values to get a known order.
    std::vector<std::string> out;
    for (auto row : pool().exec("SELECT properties::text FROM spatial_layer_features WHERE layer_id = $1 "
                                "ORDER BY ST_X(ST_PointOnSurface(geometry))",
                                {pg::uuid(*Uuid::parse(layer_id))}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  zarvo_test::TempDir tmp_;
  // Filled in SetUp from tmp_, the folder that has to outlive all requests of the test.
  std::string root_;
};

// The second feature has no `properties` member at all, which is stored as an empty object.
const char* const kCollection =
    R"({"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","geometry":{"type":"Point","coordinates":[-114.07,51.04]},"properties":{"name":"Calgary","n":42}},)"
    R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]]}}]})";

TEST_F(SpatialLayerRoutes, AGoodImportAnswersTheReadyLayerAndStoresEveryGeometry) {
  // The upper-case extension shows that the format is recognised without regard to case, while the
  // layer's default name keeps the file name as written.
  const auto path = file("Roads.GEOJSON", kCollection);
  const auto layer = imported(path);
  EXPECT_EQ(layer.at("status"), "ready");
  EXPECT_EQ(layer.at("kind"), "vector");
  EXPECT_EQ(layer.at("srid"), 4326);
  EXPECT_EQ(layer.at("feature_count"), 2);
  // Two kinds of absence: an unset `error` is present as null, but an unset bounding box is left
  // out of the answer altogether.
  EXPECT_TRUE(layer.at("error").is_null());
  EXPECT_FALSE(layer.contains("bbox_wgs84"));
  EXPECT_EQ(layer.at("name"), "Roads.GEOJSON");
  EXPECT_EQ(layer.at("source_path").as_string(), path);
  EXPECT_EQ(layer.at("user_id").as_string(), caller_.str());
  // The digest is taken over the file's bytes as they were written, not over parsed content.
  EXPECT_EQ(layer.at("source_sha256").as_string(), platform::crypto::sha256_hex(kCollection));

  // Read back in GeoJSON: the point and the polygon are the file's.
  const auto id = *Uuid::parse(layer.at("layer_id").as_string());
  // GeometryType gives POINT and POLYGON, which sorts the two rows reliably. The properties text
  // is jsonb output, where shorter keys come first, so "n" precedes "name" although the file has
  // them the other way round.
  std::vector<std::string> stored;
  for (auto row :
       pool().exec("SELECT ST_AsGeoJSON(geometry)::text, properties::text FROM spatial_layer_features "
                   "WHERE layer_id = $1 ORDER BY GeometryType(geometry)",
                   {pg::uuid(id)}))
    stored.push_back(row.get<std::string>(0) + " " + row.get<std::string>(1));
  EXPECT_EQ(stored, (std::vector<std::string>{
                        R"({"type":"Point","coordinates":[-114.07,51.04]} {"n": 42, "name": "Calgary"})",
                        R"({"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]]} {})"}));

  // The same canonical file through a link, and the same file again, are refused.
  fs::create_symlink(path, root_ + "/link.geojson");
  // The link resolves to the path already stored, so both attempts meet the same existing layer;
  // neither changes the count checked afterwards.
  for (const auto& again : {path, root_ + "/link.geojson"}) {
    const auto answer = import(again);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(
        message(answer),
        "a Spatial Layer for this source path already exists; delete the existing one before re-importing");
  }
  EXPECT_EQ(layers_of_caller(), 1);
}

// Each case: a file (none for a missing one), the extra request members, and the answer.
TEST_F(SpatialLayerRoutes, TheImportTableOfFormatsAndContent) {
  // A row's file name doubles as its trace label and has to be unique, since importing a path that
  // already has a layer would answer 409.
  struct Case {
    std::string name;
    std::optional<std::string> content;
    // Pasted into the request after `roots`, so it is either empty or starts with a comma.
    std::string extra;
    int status;
    std::string expected;  // the message, or the feature count of a 200
  };
  const std::string csv = R"(,"csv_lat_column":"lat","csv_lng_column":"lng")";
  const std::vector<Case> cases = {
      {"roads.json", R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}})", "", 200, "1"},
      {"pts.CSV", "lat,lng,name\n1,2,a\n3,4,b\n", csv, 200, "2"},
      {"notes.txt", "x", "", 400, std::string("extension '.txt") + kExtensionRefusal},
      {"README", "x", "", 400, "source_path is missing a file extension"},
      {"missing.geojson", std::nullopt, "", 400,
       "cannot canonicalise source_path: No such file or directory"},
      {"nolng.csv", "lat,lng\n", R"(,"csv_lat_column":"lat")", 400,
       "CSV imports require csv_lat_column and csv_lng_column"},
      {"nofeatures.geojson", R"({"type":"FeatureCollection"})", "", 200, "0"},
      {"notarray.geojson", R"({"type":"FeatureCollection","features":{"a":1}})", "", 200, "0"},
      {"point.geojson", R"({"type":"Point","coordinates":[1,2]})", "", 400,
       "top-level GeoJSON type 'Point' is not supported (use FeatureCollection or Feature)"},
      {"notype.geojson", R"([1,2])", "", 400, "GeoJSON missing top-level 'type'"},
      {"cut.geojson", R"({"type":)", "", 400, "GeoJSON parse failed: "},
      {"third.geojson",
       R"({"type":"FeatureCollection","features":[{"geometry":{"type":"Point","coordinates":[1,2]}},)"
       R"({"geometry":{"type":"Point","coordinates":[3,4]}},{"properties":{}}]})",
       "", 400, "GeoJSON Feature is missing 'geometry'"},
      {"header.csv", "lat,lng\n", csv, 200, "0"},
      {"spaced.csv", " lat , lng ,x\n1,2,3\n", csv, 200, "1"},
      {"nbsp.csv", "\u00A0lat\u00A0,lng\n\u200A1\u3000,2\n", csv, 200, "1"},
      {"leading.csv", "lat,lng\n1,2\n", R"(,"csv_lat_column":" lat","csv_lng_column":"lng")", 400,
       "csv_lat_column ' lat' is not a header in the CSV"},
      {"bom.csv", "\xEF\xBB\xBFlat,lng\n1,2\n", csv, 400, "csv_lat_column 'lat' is not a header in the CSV"},
      {"nolngcol.csv", "lat,x\n1,2\n", csv, 400, "csv_lng_column 'lng' is not a header in the CSV"},
      {"range.csv", "lat,lng\n\n91,0\n", csv, 400, "row 3 latitude 91 is out of range [-90, 90]"},
      {"lngrange.csv", "lat,lng\n0,-180.5\n", csv, 400, "row 2 longitude -180.5 is out of range [-180, 180]"},
      {"fields.csv", "lat,lng,name\n1,2\n", csv, 400, "CSV row 2 has 2 fields, expected 3"},
      {"abc.csv", "lat,lng\nabc,2\n", csv, 400, "row 2 lat 'abc' is not a number"},
      {"lngabc.csv", "lat,lng\n1, x \n", csv, 400, "row 2 lng ' x ' is not a number"},
      {"trimmed.csv", "lat,lng\n 12.5 ,1\n", csv, 200, "1"},
      {"nan.csv", "lat,lng\nNaN,1\n", csv, 400, "row 2 latitude NaN is out of range [-90, 90]"},
      {"utf8.csv", "lat,lng\n1,\xFF\n", csv, 400, "CSV is not valid UTF-8: "},
      {"empty.csv", "", csv, 400, "CSV is empty (no header row)"},
      {"backslash.geojson",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{"a":"x\\u0000"}})",
       "", 200, "1"},
      {"nul.csv", std::string("lat,lng,x\n1,2,a\0b\n", 18), csv, 400,
       "CSV row 2 holds a NUL character, which cannot be stored"},
      {"nul.geojson",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{"a":"x\u0000"}})",
       "", 400, "GeoJSON Feature properties hold a NUL character (\\u0000), which cannot be stored"},
      {"bad_geometry.geojson", R"({"type":"Feature","geometry":{"type":"Bogus","coordinates":[1]}})", "", 400,
       "GeoJSON feature 1: type: 'Bogus' is not a GeoJSON geometry type"},
      // The structure is checked before PostGIS reads it: none of these is stored.
      {"letters.geojson", R"({"type":"Feature","geometry":{"type":"Point","coordinates":["a","b"]}})", "",
       400, "GeoJSON feature 1: coordinates[0]: \"a\" is not a number"},
      {"latitude.geojson",
       R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point",)"
       R"("coordinates":[1,2]}},{"type":"Feature","geometry":{"type":"Point","coordinates":[10,200]}}]})",
       "", 400, "GeoJSON feature 2: coordinates: latitude 200 is out of range [-90, 90]"},
      {"open_ring.geojson",
       R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2]]]}})", "",
       400, "GeoJSON feature 1: coordinates[0]: the linear ring is not closed (first != last position)"},
      {"null_geometry.geojson", R"({"type":"Feature","geometry":null})", "", 400,
       "GeoJSON feature 1: geometry is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without content gets a path where no file is created.
    const auto path = c.content ? file(c.name, *c.content) : root_ + "/" + c.name;
    const auto answer = import(path, c.extra);
    // Stops at the first wrong status, because the layer counts after the loop would be off
    // anyway.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      const auto layer = json(answer).as_object();
      EXPECT_EQ(layer.at("status"), "ready");
      // Compared as text, since `expected` holds either a message or a number.
      EXPECT_EQ(std::to_string(layer.at("feature_count").as_int64()), c.expected);
    } else if (c.status == 500) {
      EXPECT_EQ(json(answer).at("error").at("code").as_string(), c.expected);
    } else {
      // A prefix check: messages ending in ": " go on with detail from a parser, which the table
      // does not spell out.
      EXPECT_EQ(message(answer).rfind(c.expected, 0), 0u) << message(answer);
    }
  }
  // Only the good imports left layers, with exactly their features.
  EXPECT_EQ(layers_of_caller(), 9);
  // In table order the successful cases bring 7 features. A refused file such as third.geojson,
  // with two good features before the bad one, must add nothing.
  EXPECT_EQ(features_of_caller(), 1 + 2 + 0 + 0 + 0 + 1 + 1 + 1 + 1);
}

TEST_F(SpatialLayerRoutes, CsvPropertiesKeepEveryOtherColumnAsItsText) {
  const std::string csv = R"(,"csv_lat_column":"lat","csv_lng_column":"lng")";
  // Covers a quoted comma, doubled quotes, a number, padded text and an empty last field. With
  // CRLF endings the last field is the one at risk: a carriage return left over would turn the
  // empty note into "\r".
  const std::string text =
      "name,lat,lng,code,note\r\n\"Smith, J\",1,10,42,\"say \"\"hi\"\"\"\r\n"
      "plain,2,20, 007 ,\r\n";
  const auto crlf = imported(file("crlf.csv", text), csv);
  const auto lf = imported(file("lf.csv",
                                "name,lat,lng,code,note\n\"Smith, J\",1,10,42,\"say \"\"hi\"\"\"\n"
                                "plain,2,20, 007 ,\n"),
                           csv);
  // Values stay strings: 42 is not turned into a number and " 007 " keeps its zeros and spaces.
  // The two coordinate columns are left out. Both line endings have to give this same list,
  // ordered by longitude 10 and 20.
  const std::vector<std::string> expected = {R"({"code": "42", "name": "Smith, J", "note": "say \"hi\""})",
                                             R"({"code": " 007 ", "name": "plain", "note": ""})"};
  EXPECT_EQ(properties_of(std::string(crlf.at("layer_id").as_string())), expected);
  EXPECT_EQ(properties_of(std::string(lf.at("layer_id").as_string())), expected);
  // The point is [lng, lat].
  EXPECT_EQ(pool()
                .exec("SELECT string_agg(ST_AsText(geometry), ';' ORDER BY ST_X(geometry)) FROM "
                      "spatial_layer_features WHERE layer_id = $1",
                      {pg::uuid(*Uuid::parse(crlf.at("layer_id").as_string()))})
                .one()
                .get<std::string>(0),
            "POINT(10 1);POINT(20 2)");
  // A name given is used as it is, even empty.
  EXPECT_EQ(imported(file("named.csv", "lat,lng\n"), csv + R"(,"name":"")").at("name"), "");
}

TEST_F(SpatialLayerRoutes, AThirdFeatureWithoutGeometryLeavesNoLayerAndManyFeaturesGoInBatches) {
  std::string features;
  // The remainder by 180 keeps the longitude within range for all 2500 points, while `i` in the
  // properties stays unique.
  for (int i = 0; i < 2500; ++i) {
    if (i) features += ",";
    features += R"({"geometry":{"type":"Point","coordinates":[)" + std::to_string(i % 180) +
                ",1]},\"properties\":{\"i\":" + std::to_string(i) + "}}";
  }
  const auto many =
      imported(file("many.geojson", R"({"type":"FeatureCollection","features":[)" + features + "]}"));
  EXPECT_EQ(many.at("feature_count"), 2500);
  // Counting distinct `i` values shows more than a plain count would: a batch stored twice in
  // place of another would still add up to 2500 rows.
  EXPECT_EQ(
      count("SELECT count(DISTINCT properties->>'i') FROM spatial_layer_features f JOIN spatial_layers l "
            "USING (layer_id) WHERE l.user_id = $1"),
      2500);
  // Past two full statements, a feature without geometry: nothing of the import stays.
  const auto answer = import(
      file("broken.geojson", R"({"type":"FeatureCollection","features":[)" + features + R"(,{"id":1}]})"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer), "GeoJSON Feature is missing 'geometry'");
  // The one layer and its 2500 features belong to many.geojson; the failed import left neither a
  // layer row nor features.
  EXPECT_EQ(layers_of_caller(), 1);
  EXPECT_EQ(features_of_caller(), 2500);
}

// Files written by GDAL's ogr2ogr, another program's idea of GeoJSON and CSV: every stored
// geometry equals the one its file gives.
TEST_F(SpatialLayerRoutes, FilesWrittenByOgr2ogrImportWithEqualGeometries) {
  // The tool is optional on a test machine, so the test is skipped without it and not failed.
  if (std::system("command -v ogr2ogr >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ogr2ogr (gdal-bin) is not installed";
  // One feature per shape: point, line, polygon with a hole, multipolygon, multipoint, and a point
  // close to the edge of the valid range. The ids link stored rows to the features of the written
  // file.
  const auto source = file(
      "source.json",
      R"({"type":"FeatureCollection","features":[)"
      R"({"type":"Feature","properties":{"id":1},"geometry":{"type":"Point","coordinates":[-114.0712345,51.0456789]}},)"
      R"({"type":"Feature","properties":{"id":2},"geometry":{"type":"LineString","coordinates":[[0,0],[1.5,2.25],[3,1]]}},)"
      R"({"type":"Feature","properties":{"id":3},"geometry":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[1,2],[2,2],[1,1]]]}},)"
      R"({"type":"Feature","properties":{"id":4},"geometry":{"type":"MultiPolygon","coordinates":[[[[10,10],[11,10],[11,11],[10,10]]],[[[20,20],[21,20],[21,21],[20,20]]]]}},)"
      R"({"type":"Feature","properties":{"id":5},"geometry":{"type":"MultiPoint","coordinates":[[1,1],[2,2]]}},)"
      R"({"type":"Feature","properties":{"id":6},"geometry":{"type":"Point","coordinates":[179.999999,-89.5]}}]})");
  const auto out = root_ + "/written.geojson";
  const auto csv = root_ + "/written.csv";
  // Both outputs lie under root_, inside the allowed folder. The single quotes protect the paths
  // from the shell, and a failing run ends the test because nothing could be imported.
  ASSERT_EQ(std::system(("ogr2ogr -f GeoJSON '" + out + "' '" + source + "' 2>/dev/null").c_str()), 0);
  // A single attribute column gets a trailing comma in the header from this writer (an empty
  // fifth name), which the field count check refuses; two attribute columns write plain lines.
  const auto points_source = file(
      "points.json",
      R"({"type":"FeatureCollection","features":[)"
      R"({"type":"Feature","properties":{"id":1,"name":"a"},"geometry":{"type":"Point","coordinates":[-114.0712345,51.0456789]}},)"
      R"({"type":"Feature","properties":{"id":6,"name":"b, c"},"geometry":{"type":"Point","coordinates":[179.999999,-89.5]}}]})");
  ASSERT_EQ(
      std::system(
          ("ogr2ogr -f CSV -lco GEOMETRY=AS_XY '" + csv + "' '" + points_source + "' 2>/dev/null").c_str()),
      0);

  const auto layer = imported(out);
  EXPECT_EQ(layer.at("feature_count"), 6);
  // Expected geometries are read from the file ogr2ogr wrote, not from the source, so any
  // rewriting of coordinates by that tool is not held against the import.
  const auto file_features =
      platform::json::parse_value(zarvo_test::read_file(out)).at("features").as_array();
  ASSERT_EQ(file_features.size(), 6u);
  const auto layer_id = *Uuid::parse(layer.at("layer_id").as_string());
  for (const auto& f : file_features) {
    const auto id = std::to_string(f.at("properties").at("id").as_int64());
    SCOPED_TRACE(id);
    // ST_Equals compares the shapes as point sets, so a different starting vertex would not
    // matter. It raises an error for mixed SRIDs, hence ST_SetSRID on the parsed side.
    EXPECT_TRUE(pool()
                    .exec("SELECT ST_Equals(geometry, ST_SetSRID(ST_GeomFromGeoJSON($3), 4326)) FROM "
                          "spatial_layer_features WHERE layer_id = $1 AND properties->>'id' = $2",
                          {pg::uuid(layer_id), pg::text(id), pg::text(bj::serialize(f.at("geometry")))})
                    .one()
                    .get<bool>(0));
  }

  // AS_XY writes the coordinates to columns X and Y, where X is the longitude.
  const auto points = imported(csv, R"(,"csv_lat_column":"Y","csv_lng_column":"X")");
  EXPECT_EQ(points.at("feature_count"), 2);
  // Counts a row just when its id and its point belong together, so swapped coordinates or points
  // attached to the wrong id would bring the result below 2.
  const auto expected =
      pool()
          .exec(
              "SELECT count(*) FROM spatial_layer_features WHERE layer_id = $1 AND ("
              "(properties->>'id' = '1' AND ST_Equals(geometry, ST_SetSRID(ST_MakePoint("
              "-114.0712345, 51.0456789), 4326))) OR (properties->>'id' = '6' AND ST_Equals("
              "geometry, ST_SetSRID(ST_MakePoint(179.999999, -89.5), 4326))))",
              {pg::uuid(*Uuid::parse(points.at("layer_id").as_string()))})
          .one()
          .get<std::int64_t>(0);
  EXPECT_EQ(expected, 2);
}

TEST_F(SpatialLayerRoutes, RefusalsOfTheRequestAndOfWhatStandsAtThePath) {
  // Empty roots, before anything is looked at.
  auto answer = call("POST", "/api/spatial/layers", R"({"source_path":"/etc/passwd"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer),
            "Spatial Layer import requires at least one entry in `roots` (the user's Read Allowlist)");
  // The array form reads the same members.
  answer = call("POST", "/api/spatial/layers", R"(["/nowhere/x.geojson", [")" + root_ + R"("]])");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer).rfind("cannot canonicalise source_path: ", 0), 0u);

  // A file that exists outside every root.
  zarvo_test::TempDir other;
  zarvo_test::write_file(other.path / "out.geojson", kCollection);
  // `import` sends root_ as the sole root, and the second temporary folder is not under it.
  answer = import((other.path / "out.geojson").string());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(message(answer), "source_path is outside the Read Allowlist");
  // A link under the root to it lands outside too; so does a relative root.
  fs::create_symlink(other.path / "out.geojson", root_ + "/inside.geojson");
  EXPECT_EQ(import(root_ + "/inside.geojson").status, 403);
  answer = call("POST", "/api/spatial/layers",
                R"({"source_path":")" + root_ + R"(/inside.geojson","roots":["tmp"]})");
  EXPECT_EQ(answer.status, 403);

  // A pipe answers at once instead of waiting for a writer; a folder is the server's fault.
  ASSERT_EQ(mkfifo((root_ + "/pipe.geojson").c_str(), 0600), 0);
  answer = import(root_ + "/pipe.geojson");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer).rfind("read source file: ", 0), 0u) << message(answer);
  // The folder's name ends in .csv so that it passes the format check and fails when it is read.
  // That failure answers with a general message and without details.
  fs::create_directory(root_ + "/folder.csv");
  answer = import(root_ + "/folder.csv", R"(,"csv_lat_column":"a","csv_lng_column":"b")");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(message(answer), "An internal error occurred");
  // The column names are checked before the read: the folder answers 400 without them.
  EXPECT_EQ(import(root_ + "/folder.csv").status, 400);
  // None of the refusals above may leave a layer, including those that failed after the path was
  // accepted.
  EXPECT_EQ(layers_of_caller(), 0);
}

TEST_F(SpatialLayerRoutes, TwoImportsOfOneFileAtOnceLeaveOneLayerAndAnOversizedFileIsNotRead) {
  const auto path = file("twice.geojson", kCollection);
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // to its own element.
  std::vector<long> statuses(2);
  {
    std::vector<std::thread> threads;
    for (auto& status : statuses) threads.emplace_back([&] { status = import(path).status; });
    // Joined inside the block: the statuses are read afterwards, and `path` is captured by
    // reference and has to outlive the threads.
    for (auto& t : threads) t.join();
  }
  // Either request may win, so the answers are sorted before the comparison: one 200 and one 409
  // in any order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 409}));
  EXPECT_EQ(layers_of_caller(), 1);
  // Two features are those of a single import; the losing request left none of its own behind.
  EXPECT_EQ(features_of_caller(), 2);

  // A sparse file one byte past the cap: refused from its size, before any byte is read.
  const auto big = file("big.geojson", "");
  // Extends the empty file without writing content, so it takes hardly any disk space on file
  // systems with sparse files.
  fs::resize_file(big, importer::kMaxSourceBytes + 1);
  const auto answer = import(big);
  EXPECT_EQ(answer.status, 400);
  // The figure in the message is 256 * 1024 * 1024, so the wording has to change along with
  // kMaxSourceBytes.
  EXPECT_EQ(message(answer), "source file is larger than 268435456 bytes");
  EXPECT_EQ(layers_of_caller(), 1);
}

TEST_F(SpatialLayerRoutes, ListReadAndDeleteAreTheCallersOnly) {
  EXPECT_EQ(call("GET", "/api/spatial/layers").body, R"({"data":[]})");
  // Imported before `a`, yet listed after it below: the list does not follow the order of import.
  const auto b = imported(file("b.geojson", kCollection));
  const auto a =
      imported(file("a.csv", "lat,lng\n1,2\n"), R"(,"csv_lat_column":"lat","csv_lng_column":"lng")");
  const std::string a_id(a.at("layer_id").as_string());
  const std::string b_id(b.at("layer_id").as_string());

  auto list = json(call("GET", "/api/spatial/layers")).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "a.csv");
  EXPECT_EQ(list[1].at("name"), "b.geojson");
  // A single read gives exactly the object found in the list, so both have the same members and
  // formats.
  EXPECT_EQ(json(call("GET", "/api/spatial/layers/" + a_id)), list[0]);

  // A bounding box that is set appears as GeoJSON; the unset optional members are null.
  pool().exec(
      "UPDATE spatial_layers SET bbox_wgs84 = ST_MakeEnvelope(0, 0, 2, 2, 4326), source_sha256 = NULL, "
      "feature_count = NULL WHERE layer_id = $1",
      {pg::uuid(*Uuid::parse(b_id))});
  // Unlike the bounding box, which is absent when unset, source_sha256 and feature_count stay in
  // the answer as null.
  const auto read = json(call("GET", "/api/spatial/layers/" + b_id)).as_object();
  EXPECT_EQ(read.at("bbox_wgs84").at("type"), "Polygon");
  EXPECT_TRUE(read.at("source_sha256").is_null());
  EXPECT_TRUE(read.at("feature_count").is_null());

  // Another user sees none of them and cannot delete them.
  {
    const auto stranger = new_user();
    // Applies to this block alone; the DELETE further down runs as the owner again.
    ScopedEnv acting("ZARVO_ORG_USER_ID", stranger.str().c_str());
    EXPECT_EQ(call("GET", "/api/spatial/layers").body, R"({"data":[]})");
    // Both methods answer as for a layer that does not exist, so a stranger does not learn that
    // the id is taken.
    for (const auto& method : {"GET", "DELETE"}) {
      const auto answer = call(method, "/api/spatial/layers/" + a_id);
      EXPECT_EQ(answer.status, 404) << method;
      EXPECT_EQ(message(answer), "not found");
    }
  }
  // An id that cannot be read is a bad request, as distinct from a readable id that names no
  // layer.
  EXPECT_EQ(call("GET", "/api/spatial/layers/not-a-uuid").status, 400);

  const auto gone = call("DELETE", "/api/spatial/layers/" + b_id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(json(gone), (bj::value{{"deleted", true}, {"layer_id", b_id}}));
  EXPECT_EQ(call("DELETE", "/api/spatial/layers/" + b_id).status, 404);
  EXPECT_EQ(call("GET", "/api/spatial/layers/" + b_id).status, 404);
  // Asks the feature table directly by layer_id, because a join through the deleted layer would
  // give 0 even if its features were still there.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM spatial_layer_features WHERE layer_id = $1",
                      {pg::uuid(*Uuid::parse(b_id))})
                .one()
                .get<std::int64_t>(0),
            0);
  // What remains is the single point of a.csv.
  EXPECT_EQ(features_of_caller(), 1);
  // The source file stays, and can be imported again.
  EXPECT_TRUE(fs::exists(root_ + "/b.geojson"));
  // The refusal of a repeated path depends on the layer still existing, so after the delete the
  // same file imports as new.
  EXPECT_EQ(imported(root_ + "/b.geojson").at("feature_count"), 2);

  // A viewer may read but not import or delete.
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  EXPECT_EQ(call("GET", "/api/spatial/layers").status, 200);
  // The search changes nothing, but as a POST it is refused for a viewer too. An empty object
  // would be no valid import, so the 403 shows that the role is checked before the body.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/spatial/layers"},
                                                        {"DELETE", "/api/spatial/layers/" + a_id},
                                                        {"POST", "/api/spatial/search"}}) {
    const auto answer = call(method, path, "{}");
    EXPECT_EQ(answer.status, 403) << method << " " << path;
    // The refusal is plain text and not the JSON error object, so it is compared with the whole
    // body.
    EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
  }
}

TEST_F(SpatialLayerRoutes, WithoutTheSpatialTablesEveryRouteAnswersTheDatabaseError) {
  // A database of its own, so dropping the tables does not disturb the one shared by the suite.
  zarvo_test::TestDatabase bare;
  // The caller exists in the suite's database but not in this one, and the requests act under the
  // same user id.
  bare.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(caller_)});
  bare.pool().exec("DROP TABLE spatial_layer_features, spatial_layers");
  // A second backend bound to the bare database. `call` would reach the suite's own server, so the
  // requests below go through backend.url.
  zarvo_auth_test::RunningBackend backend(zarvo_auth_test::state_on(bare.shared_pool()));
  // A valid file, so that the POST passes the checks on path and format and fails at the missing
  // table, not earlier.
  const auto path = file("x.geojson", kCollection);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/spatial/layers"},
      {"GET", "/api/spatial/layers/" + Uuid::v4().str()},
      {"DELETE", "/api/spatial/layers/" + Uuid::v4().str()},
      {"POST", "/api/spatial/layers"},
  };
  for (const auto& [method, route] : requests) {
    SCOPED_TRACE(method + " " + route);
    // Just the POST carries a body and a content type; the other methods are sent bare.
    const auto answer = method == "POST"
                            ? zarvo_test::http_request(method, backend.url(route),
                                                       {{"Content-Type", "application/json"}}, body(path))
                            : zarvo_test::http_request(method, backend.url(route));
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(json(answer).at("error").at("code"), "DATABASE_ERROR");
  }
}

// ---- spatial search over HTTP ----

constexpr const char* kSiteFields = R"([{"name":"name","field_type":"text","required":false},)"
                                    R"({"name":"location","field_type":"geo_point","required":false},)"
                                    R"({"name":"area","field_type":"geo_polygon","required":false}])";
// A square from 0 to 10 on both axes. The first position is repeated at the end because a linear
// ring has to be closed.
const char* const kBox = R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})";

// Runs spatial searches against three stored rows placed inside, outside and across the edge of
// kBox. SetUp creates the type and inserts the rows, `search` posts the members of a request, and
// `hits` reduces an answer to short strings that can be compared. Tests that create further types
// still find the rows of Sites in their results, so the expected lists have to include them.
class SpatialSearchRoute : public EntityApiSuite {
 protected:
  void SetUp() override {
    EntityApiSuite::SetUp();
    sites_ = create_type("Sites", kSiteFields);
    const auto table = pg::quote_ident(*table_of(sites_));
    // An empty string stands for an unset geometry and is bound as null; the PostGIS functions
    // pass null on, so the column stays empty.
    const auto add = [&](const std::string& name, const std::string& location, const std::string& area) {
      pool().exec(
          "INSERT INTO " + table +
              " (user_id, name, location, area) VALUES ($1, $2, ST_SetSRID(ST_GeomFromGeoJSON($3), 4326), "
              "ST_SetSRID(ST_GeomFromGeoJSON($4), 4326))",
          {pg::uuid(caller_), pg::text(name),
           pg::text(location.empty() ? std::optional<std::string>() : location),
           pg::text(area.empty() ? std::optional<std::string>() : area)});
    };
    // Against the square from 0 to 10, the point (5, 5) is inside, (20, 5) is to the right of it,
    // and the polygon from 9 to 12 overlaps its upper right corner. Just the first is within,
    // while the first and third intersect.
    add("Inside", R"({"type":"Point","coordinates":[5,5]})", "");
    add("Outside", R"({"type":"Point","coordinates":[20,5]})", "");
    add("Crossing", "", R"({"type":"Polygon","coordinates":[[[9,9],[12,9],[12,12],[9,12],[9,9]]]})");
  }
  bj::object search(const std::string& members) const {
    const auto answer = call("POST", "/api/spatial/search", "{" + members + "}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json(answer).as_object() : bj::object{};
  }
  // Writes each hit as title/field/relation, for example "Inside/location/within", and keeps the
  // order of the answer.
  static std::vector<std::string> hits(const bj::object& out) {
    std::vector<std::string> v;
    for (const auto& r : out.at("results").as_array())
      v.push_back(std::string(r.at("title").as_string()) + "/" +
                  std::string(r.at("matched_geo_field").as_string()) + "/" +
                  std::string(r.at("relation").as_string()));
    return v;
  }
  Uuid sites_;
};

TEST_F(SpatialSearchRoute, WithinIntersectsAndNearFindTheRightRows) {
  const std::string box = std::string(R"("input_geometry":)") + kBox;
  EXPECT_EQ(hits(search(box + R"(,"mode":"within")")), (std::vector<std::string>{"Inside/location/within"}));
  EXPECT_EQ(hits(search(box + R"(,"mode":"intersects")")),
            (std::vector<std::string>{"Inside/location/intersects", "Crossing/area/intersects"}));
  // The mode is called "near", but the hit reports the relation "within_distance".
  const auto near =
      search(R"("input_geometry":{"type":"Point","coordinates":[5,5.001]},"mode":"near","distance_m":500)");
  EXPECT_EQ(hits(near), (std::vector<std::string>{"Inside/location/within_distance"}));
  // The points are 0.001 degrees of latitude apart, about 111 metres. The bounds of 100 and 120
  // therefore also show that the distance is in metres and not in degrees.
  const double d = near.at("results").at(0).at("distance_m").as_double();
  EXPECT_GT(d, 100);
  EXPECT_LT(d, 120);
  // distance_m belongs to the near mode; in the others the member is missing, not null.
  EXPECT_FALSE(search(box + R"(,"mode":"within")").at("results").at(0).as_object().contains("distance_m"));
  // The array form of the request.
  const auto answer = call("POST", "/api/spatial/search", std::string("[") + kBox + R"(,"within"])");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("total_count"), 1);
}

TEST_F(SpatialSearchRoute, LimitsAndRefusals) {
  const std::string box = std::string(R"("input_geometry":)") + kBox + R"(,"mode":"intersects")";
  struct Limit {
    std::string member;
    std::int64_t limit;
    bool truncated;
  };
  // The limit defaults to 500 and is clamped to 1..5000. Two rows match, and a limit of 2 already
  // reports truncated: the flag means that the limit was reached, not that more rows are known to
  // exist.
  for (const auto& c : std::vector<Limit>{{"", 500, false},
                                          {R"(,"limit":0)", 1, true},
                                          {R"(,"limit":-7)", 1, true},
                                          {R"(,"limit":2)", 2, true},
                                          {R"(,"limit":100000)", 5000, false}}) {
    SCOPED_TRACE(c.member);
    const auto out = search(box + c.member);
    EXPECT_EQ(out.at("limit"), c.limit);
    EXPECT_EQ(out.at("truncated"), c.truncated);
    // total_count covers the returned hits, so it falls with the limit: 1 for a limit of 1, and 2
    // from there on.
    EXPECT_EQ(out.at("total_count").as_int64(), std::min<std::int64_t>(c.limit, 2));
  }
  struct Refusal {
    std::string body;
    int status;
    std::string message;  // for a 400 of the service
  };
  // The checks go from the outside in: object, type, coordinates, allowed type, then the
  // positions. ["x"] is refused for its length before its content is looked at. A missing and a
  // negative distance_m share one message. "Near" with a capital is no known mode and fails with
  // 422 while the request is being read.
  const std::vector<Refusal> refusals = {
      {R"({"input_geometry":[1,2],"mode":"within"})", 400,
       "input_geometry must be a GeoJSON Geometry object"},
      {R"({"input_geometry":{"coordinates":[1,2]},"mode":"within"})", 400,
       "input_geometry is missing 'type'"},
      {R"({"input_geometry":{"type":"Point"},"mode":"within"})", 400,
       "input_geometry is missing 'coordinates'"},
      {R"({"input_geometry":{"type":"Feature","coordinates":[]},"mode":"within"})", 400,
       R"(input_geometry.type 'Feature' is not supported; allowed: ["Point", "MultiPoint", "LineString", )"
       R"("MultiLineString", "Polygon", "MultiPolygon"])"},
      {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"near"})", 400,
       "mode = 'near' requires a positive distance_m"},
      {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"near","distance_m":-1})", 400,
       "mode = 'near' requires a positive distance_m"},
      {R"({"input_geometry":{"type":"Point","coordinates":[1,2]},"mode":"Near","distance_m":5})", 422, ""},
      {R"({"input_geometry":{"type":"Point","coordinates":["x"]},"mode":"within"})", 400,
       "input_geometry.coordinates: a position holds 2 or 3 numbers, not 1"},
      {R"({"input_geometry":{"type":"Point","coordinates":["a","b"]},"mode":"within"})", 400,
       "input_geometry.coordinates[0]: \"a\" is not a number"},
      {R"({"input_geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]},"mode":"within"})", 400,
       "input_geometry.coordinates[0]: a linear ring needs at least 4 positions, not 3"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto answer = call("POST", "/api/spatial/search", r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    // The wording is compared for a 400 alone; the 422 row leaves its message empty.
    if (r.status == 400) {
      EXPECT_EQ(message(answer), r.message);
    } else if (r.status == 500) {
      EXPECT_EQ(json(answer).at("error").at("code"), "DATABASE_ERROR");
    }
  }
}

TEST_F(SpatialSearchRoute, TheTitleIsTheTypesOwnTextFieldBesideATypeWithAReference) {
  // Books refer to People, whose display column "name" is not one of the books' table.
  const auto people = create_type("People", R"([{"name":"name","field_type":"text","required":false}])");
  // `author` is declared first and is a text field, but it is a reference, so the title has to
  // come from `title`. Using the reference's display name as a column of this table would make the
  // statement fail.
  const auto books = create_type(
      "Books",
      R"([{"name":"author","field_type":"text","required":false,"reference_entity_type_id":")" +
          people.str() +
          R"(","reference_display_field":"name"},{"name":"title","field_type":"text","required":false},)"
          R"({"name":"shelf","field_type":"geo_point","required":false}])");
  pool().exec("INSERT INTO " + pg::quote_ident(*table_of(books)) +
                  " (user_id, title, shelf) VALUES ($1, 'Dune', ST_SetSRID(ST_MakePoint(3, 3), 4326))",
              {pg::uuid(caller_)});
  const std::string box = std::string(R"("input_geometry":)") + kBox + R"(,"mode":"within")";
  auto found = hits(search(box));
  // The order of hits across two types is not part of this test, so the list is sorted before it
  // is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Dune/shelf/within", "Inside/location/within"}));
}

TEST_F(SpatialSearchRoute, ATypeWhoseStatementFailsIsSkippedAndAMissingColumnLeftOut) {
  const auto broken = create_type("Broken", R"([{"name":"label","field_type":"text","required":false},)"
                                            R"({"name":"spot","field_type":"geo_point","required":false},)"
                                            R"({"name":"gone","field_type":"geo_point","required":false}])");
  const auto table = pg::quote_ident(*table_of(broken));
  // Changed behind the type's back: one geo column is text now, the other is gone.
  pool().exec("ALTER TABLE " + table + " DROP COLUMN spot, DROP COLUMN gone, ADD COLUMN spot text");
  // The row gives the search something to fail on: the definition still calls `spot` a geo_point,
  // while the column now holds the text 'x'.
  pool().exec("INSERT INTO " + table + " (user_id, label, spot) VALUES ($1, 'b', 'x')", {pg::uuid(caller_)});
  // Created before the search so that the warning falls within its lifetime.
  zarvo_test::LogLines logs("warn");
  const std::string box = std::string(R"("input_geometry":)") + kBox + R"(,"mode":"within")";
  // The failing type costs just its own rows: the answer is still a 200 and has the hit from
  // Sites.
  EXPECT_EQ(hits(search(box)), (std::vector<std::string>{"Inside/location/within"}));
  // One failed statement gives one warning, and it names the type.
  EXPECT_EQ(logs.count("Spatial search skipped type Broken"), 1);
}

// ---- the pure readers ----

TEST(SpatialImportReaders, SplitCsvLine) {
  // A quote switches quoting on or off anywhere in a field and is dropped, so a"b"c gives abc. A
  // doubled quote inside quotes stands for one quote: in "a""," the pair gives a quote, the comma
  // is still inside, and the result is the single field a", with its comma. An empty line has one
  // empty field, and an unclosed quote runs to the end of the line. Spaces are kept.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"a,b,,c", {"a", "b", "", "c"}},
      {" a , b ", {" a ", " b "}},
      {R"("a,b",c)", {"a,b", "c"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {R"(a"b"c,d)", {"abc", "d"}},
      {R"("open,still)", {"open,still"}},
      {R"("a"",")", {R"(a",)"}},
      {R"("""")", {R"(")"}},
      {",", {"", ""}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(importer::split_csv_line(line), fields) << line;
}

TEST(SpatialImportReaders, DetectFormatBasenameAndPlainNumbers) {
  using importer::SourceFormat;
  EXPECT_EQ(importer::detect_format("/d/Roads.GEOJSON"), SourceFormat::GeoJson);
  EXPECT_EQ(importer::detect_format("/d/roads.json"), SourceFormat::GeoJson);
  EXPECT_EQ(importer::detect_format("/d.x/pts.CsV"), SourceFormat::Csv);
  // The extension is looked for in the last path component alone, so the dot in /d.csv/README does
  // not count. A leading dot starts a name and not an extension, and an extension that is not
  // UTF-8 counts as missing. "a." does have an extension, an empty one, and gets the other
  // message. The extension is quoted in lower case.
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/d/README", "source_path is missing a file extension"},
           {"/d.csv/README", "source_path is missing a file extension"},
           {"/d/.csv", "source_path is missing a file extension"},
           {"/d/a.\xFF", "source_path is missing a file extension"},
           {"/d/a.SHP", std::string("extension '.shp") + kExtensionRefusal},
           {"/d/a.", std::string("extension '.") + kExtensionRefusal},
       }) {
    try {
      importer::detect_format(path);
      // Reached when detect_format returns normally; without it a path accepted by mistake would
      // pass unnoticed.
      ADD_FAILURE() << path;
    } catch (const AppError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.text(), text) << path;
    }
  }
  EXPECT_EQ(importer::basename("/a/b/pts.csv"), "pts.csv");
  // The root has no last component, so the path comes back as it is.
  EXPECT_EQ(importer::basename("/"), "/");
  // A name that is not valid UTF-8 gives the whole path and not just the last part, with the bad
  // byte replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(importer::basename("/a/\xFF.csv"), "/a/\xEF\xBF\xBD.csv");
  // Plain decimals without an exponent, however large or small, and without a trailing ".0". The
  // out-of-range messages print their values in this style, such as "latitude 91" and "longitude
  // -180.5".
  for (const auto& [value, text] :
       std::vector<std::pair<double, std::string>>{{91.0, "91"},
                                                   {-180.5, "-180.5"},
                                                   {1e21, "1000000000000000000000"},
                                                   {1e-7, "0.0000001"},
                                                   {90.25, "90.25"}})
    EXPECT_EQ(importer::plain_number(value), text);
}

}  // namespace
}  // namespace zarvo_entity_api_test
