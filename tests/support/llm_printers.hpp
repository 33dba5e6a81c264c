#pragma once
// How the tests print stream items when an expectation fails: events and chunks as their
// JSON text, errors as their text form.

#include <ostream>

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
