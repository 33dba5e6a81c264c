/*
 * Turns a transport error into an LlmError and renders an LlmError as text, worded by the
 * alternative its variant holds.
 */
#include "llm_core/provider.hpp"

namespace zarvo_llm_core::provider {

// Keeps the error's kind beside its text, so callers can branch on it without parsing the message.
LlmError LlmError::http(const platform::http_client::Error& error) {
  return HttpError{error.kind(), error.what()};
}

std::string LlmError::text() const {
  struct Visitor {
    std::string operator()(const HttpError& e) const { return "HTTP error: " + e.text; }
    std::string operator()(const ApiError& e) const {
      return "API error from " + e.provider + ": status " + std::to_string(e.status) + " - " + e.message;
    }
    std::string operator()(const ParseError& e) const { return "Parse error: " + e.text; }
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const RateLimited& e) const {
      return "Rate limited by " + e.provider + " (upstream 429): " + e.message;
    }
  };
  // The visitor has no catch-all, so a new alternative will not compile until it has wording.
  return std::visit(Visitor{}, value);
}

}  // namespace zarvo_llm_core::provider
