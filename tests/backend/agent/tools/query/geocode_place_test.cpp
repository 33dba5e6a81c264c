// The geocoding tool against a Nominatim-compatible server on 127.0.0.1: the query it sends, the
// candidates it makes of the hits, and each failure of the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agent/tools/query/geocode_place.hpp"
#include "platform/json.hpp"
#include "support/fake_geocoder.hpp"
#include "support/test_json.hpp"

namespace {

namespace bj = boost::json;
namespace gp = zarvo_backend::agent::tools::geocode_place;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_test::json;

// Calls the geocoding tool directly against a local fake server and checks the request it sends,
// the candidates it builds and the wording of its errors. run() turns a thrown ToolError into an
// error result, so ok() and refused() handle thrown and returned errors alike, and candidate()
// sets up a one-hit answer before it calls. The fake's reply must be set before the tool runs.
// geocoder_ is declared ahead of tool_ because the tool is built from its base URL.
class GeocodePlace : public ::testing::Test {
 protected:
  ToolResult run(const std::string& args) const {
    try {
      return tool_.call(json(args), ToolContext{});
    } catch (const zarvo_backend::agent::tool::ToolError& e) {
      return ToolResult::error(e.display());
    }
  }
  bj::object ok(const std::string& args) const {
    const auto r = run(args);
    EXPECT_FALSE(r.is_error()) << r.content;
    return platform::json::parse_value(r.content).as_object();
  }
  std::string refused(const std::string& args) const {
    const auto r = run(args);
    EXPECT_TRUE(r.is_error()) << r.content;
    return r.content;
  }
  // The candidate the tool makes of one hit.
  bj::value candidate(const std::string& hit) {
    geocoder_.answer("[" + hit + "]");
    const auto answer = ok(R"({"name":"x"})");
    return answer.at("matches").at(0);
  }

  zarvo_test::FakeGeocoder geocoder_;
  // The short timeout keeps the silent-server test quick.
  gp::GeocodePlaceTool tool_{geocoder_.base_url(), std::chrono::milliseconds(800)};
};

TEST_F(GeocodePlace, SendsTheQueryInItsOrderWithTheLimitBroughtIntoRange) {
  struct Case {
    std::string limit;  // JSON text, or empty for none
    std::string sent;
  };
  // The limit is clamped to 1 to 5: 0 and -3 become 1, and 9 becomes 5. A value that is not a JSON
  // integer, such as 2.0 or the string "3", counts as absent and gives the default of 1.
  for (const auto& c : std::vector<Case>{
           {"", "1"}, {"0", "1"}, {"-3", "1"}, {"3", "3"}, {"9", "5"}, {"2.0", "1"}, {"\"3\"", "1"}}) {
    geocoder_.answer("[]");
    // The outer blanks, the comma and the ampersand are there to show that the name is sent
    // untrimmed and properly encoded.
    const std::string args =
        R"({"name":"  Lac La Biche, Alberta & Co ")" + (c.limit.empty() ? "" : ",\"limit\":" + c.limit) + "}";
    // Also shows that an empty list of hits is a success, not an error.
    ok(args);
    const auto seen = geocoder_.searches().back();
    // A vector of pairs compares in order, so a reordered query fails too.
    const std::vector<std::pair<std::string, std::string>> expected = {{"q", "  Lac La Biche, Alberta & Co "},
                                                                       {"format", "jsonv2"},
                                                                       {"polygon_geojson", "1"},
                                                                       {"limit", c.sent},
                                                                       {"addressdetails", "0"}};
    EXPECT_EQ(seen.params, expected) << c.limit;
    // The decoded parameters hide the encoding, so the raw target is checked as well: a blank
    // becomes +, a comma %2C and an ampersand %26.
    EXPECT_TRUE(seen.target.starts_with("/search?q=++Lac+La+Biche%2C+Alberta+%26+Co+&")) << seen.target;
    EXPECT_EQ(seen.user_agent, std::string(gp::kUserAgent));
  }
}

TEST_F(GeocodePlace, CandidatesReorderTheBoxAndFallBackToThePoint) {
  // The service gives south, north, west, east as strings; the candidate has west, south, east,
  // north as numbers. So 50.8, 51.2, -114.3, -113.8 becomes -114.3, 50.8, -113.8, 51.2.
  auto c = candidate(R"({"display_name":"Calgary, Alberta","class":"boundary","type":"administrative",
      "importance":0.72,"boundingbox":["50.8","51.2","-114.3","-113.8"],"lat":"51.04","lon":"-114.07",
      "geojson":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]},"osm_id":7})");
  // The whole object is compared, so a key carried over from the hit, such as osm_id, would fail.
  EXPECT_EQ(c, json(R"({"bbox":[-114.3,50.8,-113.8,51.2],"display_name":"Calgary, Alberta",
      "geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]},"importance":0.72,
      "place_class":"boundary","place_type":"administrative"})"));

  struct Case {
    std::string hit;
    std::string bbox;
    std::string coordinates;
  };
  // Without a geojson the geometry is a point, longitude first. A coordinate that is missing or
  // does not parse counts as 0.0, even " 1" with its leading blank, while "+1e1" gives 10. A box
  // needs exactly four numbers that parse, or it is null as a whole. "inf" and "NaN" do parse, but
  // JSON has no form for them, so only their own slot becomes null.
  for (const auto& k : std::vector<Case>{
           {R"({"display_name":"a","lat":"51.04","lon":"-114.07"})", "null", "[-114.07,51.04]"},
           {R"({"display_name":"a"})", "null", "[0.0,0.0]"},
           {R"({"display_name":"a","lat":"x","lon":" 1"})", "null", "[0.0,0.0]"},
           {R"({"display_name":"a","lat":"+1e1","lon":"inf","geojson":null})", "null", "[null,10.0]"},
           {R"({"display_name":"a","boundingbox":["1","2","3"]})", "null", "[0.0,0.0]"},
           {R"({"display_name":"a","boundingbox":["1","n/a","3","4"]})", "null", "[0.0,0.0]"},
           {R"({"display_name":"a","boundingbox":["1","2","3","4","5"]})", "null", "[0.0,0.0]"},
           {R"({"display_name":"a","boundingbox":["-1.5","2","NaN","4"],"class":null})",
            "[null,-1.5,4.0,2.0]", "[0.0,0.0]"},
       }) {
    c = candidate(k.hit);
    EXPECT_EQ(c.at("bbox"), json(k.bbox)) << k.hit;
    EXPECT_EQ(c.at("geometry"), json(R"({"type":"Point","coordinates":)" + k.coordinates + "}")) << k.hit;
    // A missing class and an explicit null give the same result.
    EXPECT_TRUE(c.at("place_class").is_null());
    EXPECT_TRUE(c.at("importance").is_null());
  }

  geocoder_.answer(R"([{"display_name":"one"},{"display_name":"two"}])");
  const auto r = run(R"({"name":"Calgary","limit":2})");
  EXPECT_EQ(platform::json::parse_value(r.content).at("count"), 2);
  EXPECT_EQ(platform::json::parse_value(r.content).at("query"), "Calgary");
  // Parsing would hide the two-space indent and the key order, so the raw text is checked.
  EXPECT_TRUE(r.content.starts_with("{\n  \"count\": 2,\n  \"matches\": [")) << r.content;
}

TEST_F(GeocodePlace, RefusalsAndServiceFailures) {
  EXPECT_EQ(refused(R"({})"), "Invalid input: missing 'name'");
  EXPECT_EQ(refused(R"({"name":5})"), "Invalid input: missing 'name'");
  // Blanks count only for this check; a name with other characters keeps its outer blanks when
  // sent.
  EXPECT_EQ(refused(R"({"name":" \t "})"), "Invalid input: 'name' cannot be empty");
  EXPECT_TRUE(geocoder_.searches().empty()) << "a blank name sends nothing";

  geocoder_.reply(zarvo_test::Reply::json(503, R"({"error":"busy"})"));
  EXPECT_EQ(refused(R"({"name":"x"})"), "Internal error: Nominatim returned HTTP 503 Service Unavailable");
  // The bodies fail in turn for being no array, no JSON, a hit without display_name, an importance
  // that is a string, and box entries that are numbers. Box strings that do not parse merely give
  // a null box, but entries of the wrong type refuse the whole answer.
  for (const std::string body : {R"({"display_name":"x"})", "not json", R"([{"class":"x"}])",
                                 R"([{"display_name":"x","importance":"high"}])",
                                 R"([{"display_name":"x","boundingbox":[1,2,3,4]}])"}) {
    geocoder_.answer(body);
    EXPECT_TRUE(refused(R"({"name":"x"})").starts_with("Internal error: Nominatim response not parseable: "))
        << body;
  }

  geocoder_.reply(zarvo_test::Reply::silence());
  const auto started = std::chrono::steady_clock::now();
  const auto silent = refused(R"({"name":"x"})");
  EXPECT_TRUE(silent.starts_with("Internal error: Nominatim request failed: ")) << silent;
  // The tool's timeout is 800 ms, so five seconds leaves room for a slow machine and still catches
  // a tool that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Relies on nothing listening on port 1. A refused connection gets the same message prefix as a
  // timeout.
  gp::GeocodePlaceTool nowhere("http://127.0.0.1:1", std::chrono::seconds(2));
  try {
    nowhere.call(json(R"({"name":"x"})"), ToolContext{});
    ADD_FAILURE() << "a refused connection must fail";
  } catch (const zarvo_backend::agent::tool::ToolError& e) {
    EXPECT_TRUE(e.display().starts_with("Internal error: Nominatim request failed: ")) << e.display();
  }
}

// 9 MiB in pieces of 512 KiB, the last held back until the tool has answered: the tool stops
// reading past 8 MiB and answers while the server still holds the rest. (The server may never
// come to the last piece: once the tool stops reading, the socket's buffers can fill first.)
TEST_F(GeocodePlace, ABodyOverTheCapIsRefusedWithoutReadingItWhole) {
  // 18 pieces of 524288 bytes make 9437184, against a cap of 8388608 that 16 pieces fill exactly.
  // Brackets around blanks form a valid empty array, so size is the only reason to refuse it.
  std::vector<std::string> pieces(18, std::string(512 * 1024, ' '));
  pieces.front()[0] = '[';
  pieces.back().back() = ']';
  zarvo_test::Reply reply;
  reply.headers = {{"content-type", "application/json"}};
  for (auto& p : pieces) reply.body.push_back({std::move(p), std::chrono::milliseconds(0)});
  // A chunked body announces no length, so the tool has to count the bytes as it reads.
  reply.framing = zarvo_test::Reply::Framing::Chunked;
  std::promise<void> answered;
  auto released = answered.get_future().share();
  // Atomic because the hook below sets it from the server's side while the test runs on its own
  // thread.
  std::atomic<bool> sent_before_answer{false};
  reply.before_piece = [&, released](std::size_t i) {
    // Only the last piece waits. The wait ends as soon as the promise is set, and its bound keeps
    // the server from hanging if no answer comes.
    if (i == 17)
      sent_before_answer = released.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  };
  geocoder_.reply(std::move(reply));
  const auto error = refused(R"({"name":"x"})");
  // Has to follow the tool's return, since it is the signal that lets the last piece go.
  answered.set_value();
  EXPECT_EQ(error, "Internal error: Nominatim response not parseable: the body is larger than 8388608 bytes");
  geocoder_.server().wait_for_early_closes(1, std::chrono::seconds(5));
  EXPECT_FALSE(sent_before_answer) << "the tool answered only after the whole body";
}

TEST_F(GeocodePlace, SummaryLine) {
  // Each é takes two bytes, so the name has 81 characters in 83 bytes. The summary keeps 80
  // characters, the last a whole é; a cut after 80 bytes would split it.
  const std::string long_name = std::string(79, 'a') + "\xC3\xA9\xC3\xA9";
  geocoder_.answer(R"([{"display_name":")" + long_name + R"("},{"display_name":"b"}])");
  const auto r = run(R"({"name":"x","limit":2})");
  EXPECT_EQ(tool_.summarize(r.content), "2 match(es); top: " + std::string(79, 'a') + "\xC3\xA9");
  EXPECT_EQ(tool_.summarize(R"({"count":0,"matches":[],"query":"x"})"), "0 match(es); top: (no match)");
  // Without a count key the line still says 1, the length of matches. A name that is not a string
  // is treated like no match.
  EXPECT_EQ(tool_.summarize(R"({"matches":[{"display_name":3}]})"), "1 match(es); top: (no match)");
  // Content that is not JSON is described by its size instead of raising an error.
  EXPECT_EQ(tool_.summarize("<html>"), "(geocode_place result — 6 bytes)");
  EXPECT_EQ(tool_.result_size_threshold(), 4096u);
}

}  // namespace
