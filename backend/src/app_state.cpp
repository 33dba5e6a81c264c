#include "app_state.hpp"

#include "routes/llm/llm_settings_config.hpp"
#include "services/llm/llm_resolution.hpp"

namespace zarvo_backend {

services::llm_resolution::LlmSources AppState::llm_sources() const {
  services::llm_resolution::LlmSources sources{*pool, default_llm, gateway};
  // The config.toml key the LLM settings show serves a user who stored none; read anew each time.
  if (!gateway) {
    if (auto key = routes::llm_settings::configured_llm_key())
      sources.configured_key =
          services::llm_resolution::ConfiguredKey{std::move(key->provider), std::move(key->api_key)};
  }
  return sources;
}

}  // namespace zarvo_backend
