#pragma once
// The answers of the scripted Ollama-compatible embedding server of the indexing tests.

#include <boost/json.hpp>
#include <string>

namespace zarvo_test {

// An Ollama embedding answer of 1024 components: `first`, then 0.5 for every other one.
inline std::string vector_answer(float first) {
  boost::json::array a;
  a.push_back(first);
  for (int i = 1; i < 1024; ++i) a.push_back(0.5);
  return R"({"embedding":)" + boost::json::serialize(a) + "}";
}

}  // namespace zarvo_test
