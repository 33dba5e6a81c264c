// A chat turn over HTTP whose scripted model geocodes a place through a Nominatim-compatible
// server on 127.0.0.1 and then searches the rows inside the geometry it got back: the second
// result is stored behind a Handle whose summary names the rows found.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "backend/agent/local_conversation.hpp"
#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_requests.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/fake_geocoder.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace sse = zarvo_test::openai_sse;
using platform::Uuid;

// Drives one chat turn through the HTTP API of a running backend, with a scripted model and a fake
// geocoder in place of the real services. The model asks for geocode_place, copies the geometry
// out of that result into a spatial_search call, and then answers in text. The test checks what
// the geocoder and the model were sent, and the search result that was stored. This polygon is
// both the geocoder's answer and the area that decides which rows must be found.
const char* const kCalgary =
    R"({"type":"Polygon","coordinates":[[[-114.3,50.8],[-113.8,50.8],[-113.8,51.2],[-114.3,51.2],[-114.3,50.8]]]})";

// Member order matters: user_ comes before acting_ and geocoder_ before geocoder_url_, because
// each environment value is computed from the member ahead of it. The backend is created in SetUp,
// once both variables are set, and TearDown destroys it while the fakes and the variables still
// exist.
class GeoChatTurn : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_test::chat_state(shared_pool()));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
  }
  void TearDown() override { backend_.reset(); }
  // 17 is the length of the http scheme with its slashes (7), a nine-character loopback host and
  // the colon, so stoi starts at the port digits. A host of another length would break this.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(backend_->url("").substr(17))); }

  // Builds a streamed reply with a single tool call. The finish reason, the usage and the end
  // marker follow the call in the order a streamed completion has.
  static zarvo_test::Reply call_tool(const std::string& id, const std::string& name,
                                     const std::string& args) {
    return zarvo_test::Reply::sse({sse::tool_calls({{0, id, name, args}}), sse::finish("tool_calls"),
                                   sse::usage(5, 2), std::string(sse::kDone)});
  }

  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_test::FakeGeocoder geocoder_;
  zarvo_auth_test::ScopedEnv geocoder_url_{"ZARVO_GEOCODER_URL", geocoder_.base_url().c_str()};
  zarvo_test::FakeLlmServer llm_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(GeoChatTurn, GeocodedPlaceFeedsTheSpatialSearch) {
  namespace models = zarvo_backend::models::orchestration;
  // The spot field is what the spatial search works on; the rows below fill it directly in the
  // type's own table.
  const models::CreateEntityTypeRequest request{
      "Wells", std::nullopt,
      platform::json::parse_value(R"([{"name":"name","field_type":"text","required":false},
          {"name":"spot","field_type":"geo_point","required":false}])")};
  const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
      pool(), user_, request, std::nullopt);
  // The polygon spans longitude -114.3 to -113.8 and latitude 50.8 to 51.2, so Alpha and Echo lie
  // inside and Toronto far outside. ST_MakePoint takes longitude first. The table name has to be
  // quoted into the text because an identifier cannot be a bound parameter.
  for (const auto& [name, lon, lat] : std::vector<std::tuple<std::string, double, double>>{
           {"Alpha", -114.0, 51.0}, {"Echo", -113.9, 50.9}, {"Toronto", -79.4, 43.7}})
    pool().exec("INSERT INTO " + pg::quote_ident(*type.table_name) +
                    " (user_id, name, spot) VALUES ($1, $2, ST_SetSRID(ST_MakePoint($3, $4), 4326))",
                {pg::uuid(user_), pg::text(name), pg::float8(lon), pg::float8(lat)});

  // The box is given as strings in the order south, north, west, east, and describes the same
  // rectangle as kCalgary.
  geocoder_.answer(
      std::string(R"([{"display_name":"Calgary, Alberta, Canada","class":"boundary",)") +
      R"("type":"administrative","importance":0.7,"boundingbox":["50.8","51.2","-114.3","-113.8"],)" +
      R"("lat":"51.04","lon":"-114.07","geojson":)" + kCalgary + "}]");

  zarvo_backend::services::agent_session_service::NewSession s;
  s.user_id = user_;
  s.model = "m";
  s.system_prompt = "You help.";
  s.provider_kind = "local";
  s.local_provider_id = zarvo_test::fake_local_provider(pool(), user_, llm_);
  // These are the two tools the scripted model calls.
  s.enabled_tools = std::vector<std::string>{"geocode_place", "spatial_search"};
  const Uuid conversation =
      zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;

  // The second answer is made from what the model was sent: the geometry of the first match.
  // What the responder keeps is shared with the server's thread, which outlives this test.
  struct Seen {
    std::mutex m;
    // The count alone selects the reply: 1 gives the geocoding call, 2 the search, and later
    // requests the closing text.
    int count = 0;
    std::string geometry_sent;
  };
  const auto seen = std::make_shared<Seen>();
  // The shared pointer is captured by value, so the state stays alive as long as the responder
  // does.
  llm_.set_responder([seen](const zarvo_test::RecordedRequest& r) -> std::optional<zarvo_test::Reply> {
    std::lock_guard lock(seen->m);
    ++seen->count;
    if (seen->count == 1) return call_tool("call_geo", "geocode_place", R"({"name":"Calgary"})");
    if (seen->count == 2) {
      const auto sent = bj::parse(r.body);
      // A tool message carries its result as JSON text inside a JSON string, so it needs a second
      // parse. The newest message is last.
      const auto result = bj::parse(sent.at("messages").as_array().back().at("content").as_string());
      seen->geometry_sent = bj::serialize(result.at("matches").at(0).at("geometry"));
      // The geometry goes in unquoted, as a JSON object and not as a string.
      return call_tool("call_where", "spatial_search",
                       R"({"input_geometry":)" + seen->geometry_sent + R"(,"mode":"within"})");
    }
    return zarvo_test::Reply::sse(
        {sse::text("Two wells."), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
  });

  zarvo_test::SseReader reader(port(), "POST", "/api/agent/conversations/" + conversation.str() + "/message",
                               {"Content-Type: application/json"},
                               bj::serialize(bj::object{{"message", "Which wells are in Calgary?"}}));
  ASSERT_EQ(reader.status(), 200);
  // The checks below need the finished turn, so the stream is read to its end first.
  reader.rest();

  const auto searches = geocoder_.searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].params.at(0), (std::pair<std::string, std::string>{"q", "Calgary"}));
  // Comparing parsed values ignores spacing and key order, but still shows that the polygon
  // reached the model whole.
  EXPECT_EQ(bj::parse(seen->geometry_sent), bj::parse(kCalgary));

  const auto requests = llm_.requests();
  // One request carries the question and one follows each tool result, so the last of the three
  // ends with the answer of spatial_search.
  ASSERT_EQ(requests.size(), 3u);
  const auto sent = bj::parse(requests[2].body);
  const auto& handle_message = sent.at("messages").as_array().back();
  EXPECT_EQ(handle_message.at("role"), "tool");
  const std::string handle_text(handle_message.at("content").as_string());
  // The model gets a JSON handle with a summary here; the full result is looked up in the database
  // below.
  const auto handle = bj::parse(handle_text);
  const std::string summary(handle.at("summary").as_string());
  EXPECT_TRUE(summary.starts_with("2 spatial hit(s); sample: [")) << summary;
  EXPECT_NE(summary.find("Alpha"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Echo"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Toronto"), std::string::npos) << summary;

  // The stored body lists exactly the rows inside the place.
  const auto body = platform::json::parse_value(pool()
                                                    .exec("SELECT body FROM agent_tool_result_blobs WHERE "
                                                          "session_id = $1 AND tool_name = 'spatial_search'",
                                                          {pg::uuid(conversation)})
                                                    .one()
                                                    .get<std::string>(0));
  EXPECT_EQ(body.at("total_count"), 2);
}

}  // namespace
