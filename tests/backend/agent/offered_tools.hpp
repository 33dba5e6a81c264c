#pragma once
// The tools a turn offered the model, as the scripted model service received them.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_turn_test {

// The tool names of the n-th request the service received, in request order.
inline std::vector<std::string> offered_tools(const zarvo_test::FakeLlmServer& server, std::size_t n) {
  auto body = boost::json::parse(server.requests().at(n).body);
  std::vector<std::string> names;
  if (auto* tools = body.as_object().if_contains("tools"))
    for (const auto& t : tools->as_array()) names.emplace_back(t.at("function").at("name").as_string());
  return names;
}

}  // namespace zarvo_turn_test
