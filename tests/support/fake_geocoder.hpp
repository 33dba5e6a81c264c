#pragma once
// A Nominatim-compatible geocoder on 127.0.0.1 for tests of the geocoding tool: GET /search
// answers the next scripted reply (a JSON array of hits by default), any other path 404. Each
// request is recorded with its decoded query parameters in the order sent.
//
//   zarvo_test::FakeGeocoder geocoder;
//   geocoder.answer(R"([{"display_name":"Calgary","lat":"51.04","lon":"-114.07"}])");
//   GeocodePlaceTool tool(geocoder.base_url(), std::chrono::seconds(2));
//   ... geocoder.searches()[0].params[0] == {"q", "Calgary"}

#include <string>
#include <utility>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_test {

struct GeocoderSearch {
  std::string target;
  std::vector<std::pair<std::string, std::string>> params;  // form-decoded, in order
  std::optional<std::string> user_agent;
};

class FakeGeocoder {
 public:
  FakeGeocoder();
  std::string base_url() const { return server_.url(); }
  // The next /search answers 200 with this JSON text.
  void answer(std::string json_body) { server_.push(Reply::json(200, std::move(json_body))); }
  // The next /search answers with this reply.
  void reply(Reply reply) { server_.push(std::move(reply)); }
  std::vector<GeocoderSearch> searches() const;
  FakeLlmServer& server() { return server_; }

 private:
  FakeLlmServer server_;
};

// "a+b%2Cc" -> "a b,c".
std::string form_decode(std::string_view text);

}  // namespace zarvo_test
