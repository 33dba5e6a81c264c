#pragma once
// An LLM failure met inside an HTTP request or a tool, as the backend's error.

#include "error.hpp"
#include "llm_core/provider.hpp"

namespace zarvo_backend::llm {

// The Llm variant of AppError: "LLM request timed out" for a timeout; for a rate limit
// "Rate limited by upstream provider <provider>, please try again later: <message>";
// otherwise the error's text form.
error::AppError to_app_error(zarvo_llm_core::provider::LlmError error);

}  // namespace zarvo_backend::llm
