#pragma once
// Which LLM client a run uses, built afresh for every run and never cached. The order: the
// cloud gateway when one is configured; else the conversation's provider snapshot, which
// fails closed when what it references is gone; else the user's global settings (the
// active local provider in local mode, else the stored key of the active or first
// provider, else the key of the home folder's config.toml); else the process-wide default
// provider.
//
// Keys and local providers are always those of the signed-in user (AuthUser's
// authenticated id); the model registry is read for the acting user. Failures throw
// AppError; database errors pass through as platform::pg::Error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/llm/local_provider_service.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend {
namespace auth {
struct AuthUser;
}
namespace llm::remote {
class GatewayClient;
}
}  // namespace zarvo_backend

namespace zarvo_backend::services::llm_resolution {

using ProviderHandle = std::shared_ptr<const zarvo_llm_core::provider::LlmProvider>;

// The provider built from the environment at start-up: Claude with ANTHROPIC_API_KEY, else
// Gemini with GEMINI_API_KEY, else the mock provider.
ProviderHandle build_default_provider();

// The client of one stored cloud key, by provider name (exact, case-sensitive).
ProviderHandle build_local_provider(std::string_view provider, llm_key_service::StoredKey key);
// The client of one local provider row ("ollama", "lmstudio" or "custom").
ProviderHandle build_provider_from_local_row(local_provider_service::LocalProviderRow row);

// The key of the home folder's config.toml (its `llm` table), which the LLM settings show to
// a user who has stored no key.
struct ConfiguredKey {
  std::string provider;  // "claude" when the file names none
  std::string api_key;
};

// The user's global choice, without any conversation's snapshot. With no stored key, the
// configured key serves before the process-wide default.
ProviderHandle resolve_user_llm_no_override(platform::pg::Pool& pool, ProviderHandle default_provider,
                                            std::shared_ptr<const llm::remote::GatewayClient> gateway,
                                            const platform::Uuid& user_id,
                                            const std::optional<ConfiguredKey>& configured = std::nullopt);
// What resolution needs of the process: the default database, the default provider, the
// cloud gateway (none on the desktop) and the config.toml key as read now; AppState::
// llm_sources() gives them.
struct LlmSources {
  platform::pg::Pool& pool;
  ProviderHandle default_provider;
  std::shared_ptr<const llm::remote::GatewayClient> gateway;
  std::optional<ConfiguredKey> configured_key = std::nullopt;
};

ProviderHandle resolve_user_llm(const LlmSources& sources, const auth::AuthUser& caller);

// A conversation's provider snapshot and entry point, as stored on its session row.
struct ConvProviderSnapshot {
  std::optional<std::string> provider_kind;  // "cloud", "local" or none (follow the global choice)
  std::optional<std::string> cloud_provider;
  std::optional<platform::Uuid> local_provider_id;
  std::optional<std::string> entry_point;
};

// The user's global choice as a snapshot with a concrete model.
struct GlobalProviderChoice {
  std::string provider_kind;
  std::string model;
  std::optional<std::string> cloud_provider;
  std::optional<platform::Uuid> local_provider_id;
};

// An explicitly requested pick, checked.
struct ProviderPick {
  std::optional<std::string> provider_kind;
  std::optional<std::string> cloud_provider;
  std::optional<platform::Uuid> local_provider_id;
  std::optional<std::string> model;
};

ProviderPick normalize_provider_snapshot(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                         const ProviderPick& requested);
// The default model of a provider name; empty for "custom" and unknown names.
std::string default_model_for_provider(std::string_view provider);
// The pinned cloud model as (registry provider, model_id); none when nothing is pinned.
std::optional<std::pair<std::string, std::string>> active_cloud_model_entry(platform::pg::Pool& pool,
                                                                            const platform::Uuid& user_id);
std::optional<GlobalProviderChoice> resolve_global_provider_snapshot(platform::pg::Pool& pool,
                                                                     const platform::Uuid& user_id);
std::optional<std::string> default_model_for_user(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Throws the database's row-not-found error when the session is not the user's.
ConvProviderSnapshot load_conv_provider_snapshot(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                                 const platform::Uuid& user_id);
ProviderHandle resolve_user_llm_with_snapshot(const LlmSources& sources, const auth::AuthUser& caller,
                                              const ConvProviderSnapshot& snapshot);

inline constexpr std::uint32_t kDefaultContextWindow = 200000;
// The registry's context window of (provider, model) for the acting user, else `fallback`
// (200000 when none is given).
std::uint32_t resolve_context_window(platform::pg::Pool& pool, const auth::AuthUser& caller,
                                     const std::optional<std::string>& provider, std::string_view model,
                                     std::optional<std::uint32_t> fallback);

}  // namespace zarvo_backend::services::llm_resolution
