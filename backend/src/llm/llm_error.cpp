/*
 * Words an LLM failure for the backend's callers by testing for a timeout first, then a rate
 * limit, and leaving the rest to the error's own text.
 */
#include "llm/llm_error.hpp"

namespace zarvo_backend::llm {

using zarvo_llm_core::provider::LlmError;

error::AppError to_app_error(LlmError error) {
  if (error.get_if<LlmError::Timeout>()) return error::AppError::llm("LLM request timed out");
  if (const auto* limited = error.get_if<LlmError::RateLimited>())
    return error::AppError::llm("Rate limited by upstream provider " + limited->provider +
                                ", please try again later: " + limited->message);
  return error::AppError::llm(error.text());
}

}  // namespace zarvo_backend::llm
