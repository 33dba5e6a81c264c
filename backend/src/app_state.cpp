#include "app_state.hpp"

#include "services/llm/llm_resolution.hpp"

namespace zarvo_backend {

services::llm_resolution::LlmSources AppState::llm_sources() const {
  return {*pool, default_llm, gateway};
}

}  // namespace zarvo_backend
