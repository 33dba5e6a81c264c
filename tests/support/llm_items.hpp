#pragma once
// Stream items in tests: all the items of a stream, and how they print when an expectation
// fails (events and chunks as their JSON text, errors as their text form).

#include <ostream>
#include <utility>
#include <vector>

#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/json.hpp"

namespace zarvo_llm_core::types {

inline void PrintTo(const StreamEvent& event, std::ostream* os) {
  *os << platform::json::to_string(event);
}
inline void PrintTo(const LlmChunk& chunk, std::ostream* os) {
  *os << platform::json::to_string(chunk);
}

}  // namespace zarvo_llm_core::types

namespace zarvo_llm_core::provider {

inline void PrintTo(const LlmError& error, std::ostream* os) {
  *os << "LlmError(" << error.text() << ")";
}

}  // namespace zarvo_llm_core::provider

namespace zarvo_test {

// Every item of the stream, waiting for each, until the stream ends.
template <class T>
std::vector<zarvo_llm_core::provider::LlmResult<T>> drain(zarvo_llm_core::provider::LlmStream<T> stream) {
  std::vector<zarvo_llm_core::provider::LlmResult<T>> out;
  while (auto item = stream.next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace zarvo_test
