/*
 * Decides which LLM provider serves a user and builds the client for it. Background work goes
 * through resolve_user_llm, which reads the user's current settings on each call and ends at a
 * default provider when they yield nothing. Conversations are tied to a choice instead:
 * resolve_global_provider_snapshot works one out from the settings, normalize_provider_snapshot
 * checks one the user asked for, and resolve_user_llm_with_snapshot later turns the stored choice
 * back into a client. A configured gateway takes precedence over both routes. No state is kept
 * here, so settings can change between two reads and the code handles rows that vanish in between.
 */
#include "services/llm/llm_resolution.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm/remote.hpp"
#include "llm_core/claude.hpp"
#include "llm_core/gemini.hpp"
#include "llm_core/mock.hpp"
#include "llm_core/openai.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::llm_resolution {

namespace pg = platform::pg;
namespace log = platform::log;
using error::AppError;
using zarvo_llm_core::openai::OpenAIBackend;
using zarvo_llm_core::openai::OpenAIProvider;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::llm_resolution";

// The preset OpenAI-compatible services by stored provider name.
std::optional<OpenAIBackend> preset_backend(std::string_view name) {
  // Claude, Gemini and "custom" have no entry and give none, so build_local_provider must handle
  // those names itself. The match is exact and case-sensitive.
  if (name == "openai") return OpenAIBackend::OpenAI{};
  if (name == "groq") return OpenAIBackend::Groq{};
  if (name == "deepseek") return OpenAIBackend::DeepSeek{};
  if (name == "openrouter") return OpenAIBackend::OpenRouter{};
  if (name == "mistral") return OpenAIBackend::Mistral{};
  if (name == "together") return OpenAIBackend::Together{};
  if (name == "fireworks") return OpenAIBackend::Fireworks{};
  if (name == "ollama") return OpenAIBackend::Ollama{};
  if (name == "lmstudio") return OpenAIBackend::LmStudio{};
  return std::nullopt;
}

// Exact comparison with no aliases: "anthropic" does not match a key stored as "claude". Map
// registry names with registry_to_key_name first.
bool has_key(const std::vector<llm_key_service::KeyInfo>& keys, std::string_view provider) {
  for (const auto& k : keys)
    if (k.provider == provider) return true;
  return false;
}

// The model registry may name a provider differently from the key table. Without this mapping a
// pinned "google" model would not match the user's "gemini" key in has_key. Other names pass
// through unchanged.
std::string registry_to_key_name(std::string name) {
  if (name == "google") return "gemini";
  if (name == "anthropic") return "claude";
  return name;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty or non-UTF-8 value counts as unset, so the caller moves on to its next choice. The
  // null test must come first, since the later ones read through the pointer.
  if (value == nullptr || *value == '\0' || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// ANTHROPIC_API_KEY wins when both variables are set. The result is never null: without a usable
// key it is a mock given "{}" as its response, so callers need no null check.
ProviderHandle build_default_provider() {
  if (auto key = env_value("ANTHROPIC_API_KEY")) {
    log::info(kTarget, "Using Claude (Anthropic) as LLM provider");
    return std::make_shared<zarvo_llm_core::claude::ClaudeProvider>(std::move(*key));
  }
  if (auto key = env_value("GEMINI_API_KEY")) {
    log::info(kTarget, "Using Gemini as LLM provider");
    return std::make_shared<zarvo_llm_core::gemini::GeminiProvider>(std::move(*key));
  }
  log::info(kTarget, "No LLM provider configured \u2014 LLM features disabled");
  return std::make_shared<zarvo_llm_core::mock::MockLlmProvider>(
      zarvo_llm_core::mock::MockLlmProvider::with_response("{}"));
}

// Takes the key by value so that its strings can be moved into the client. The provider name is
// matched as given, and a name no branch knows throws an internal error.
ProviderHandle build_local_provider(std::string_view provider, llm_key_service::StoredKey key) {
  // Both spellings are accepted because a name from the configuration arrives here without being
  // made canonical.
  if (provider == "claude" || provider == "anthropic")
    return std::make_shared<zarvo_llm_core::claude::ClaudeProvider>(std::move(key.api_key));
  if (provider == "gemini")
    return std::make_shared<zarvo_llm_core::gemini::GeminiProvider>(std::move(key.api_key));
  if (auto backend = preset_backend(provider)) {
    // The stored URL and model replace the preset only when both are present; one without the
    // other is ignored.
    if (key.base_url && key.model)
      return std::make_shared<OpenAIProvider>(OpenAIProvider::with_base_url(
          std::move(key.api_key), std::move(*key.base_url), std::move(*key.model)));
    return std::make_shared<OpenAIProvider>(
        OpenAIProvider::from_backend(std::move(*backend), std::move(key.api_key)));
  }
  if (provider == "custom") {
    // save_key refuses a custom provider without these two values, so a gap means an inconsistent
    // row and not a user mistake. Both checks must precede the dereferences below, which would be
    // undefined on an empty optional.
    if (!key.base_url)
      throw AppError::internal("custom provider stored without base_url (db constraint violation)");
    if (!key.model)
      throw AppError::internal("custom provider stored without model (db constraint violation)");
    return std::make_shared<OpenAIProvider>(OpenAIProvider::with_base_url(
        std::move(key.api_key), std::move(*key.base_url), std::move(*key.model)));
  }
  throw AppError::internal("Unknown LLM provider stored for user: " + std::string(provider));
}

// All three kinds get the same OpenAI-compatible client; the kind is only validated, not used to
// choose. A row without an API key passes an empty string.
ProviderHandle build_provider_from_local_row(local_provider_service::LocalProviderRow row) {
  if (row.kind != "lmstudio" && row.kind != "ollama" && row.kind != "custom")
    throw AppError::internal("Unknown local provider kind: " + row.kind);
  return std::make_shared<OpenAIProvider>(OpenAIProvider::with_base_url(
      row.api_key.value_or(std::string()), std::move(row.base_url), std::move(row.model)));
}

ProviderHandle resolve_user_llm_no_override(pg::Pool& pool, ProviderHandle default_provider,
                                            std::shared_ptr<const llm::remote::GatewayClient> gateway,
                                            const platform::Uuid& user_id,
                                            const std::optional<ConfiguredKey>& configured) {
  const std::string user = user_id.str();
  // Tested first, so with a gateway the user's local and key settings are not even read.
  if (gateway) {
    log::info(kTarget, "LLM resolution (background): gateway for user={}", user);
    return std::make_shared<llm::remote::RemoteLlmProvider>(std::move(gateway), user_id);
  }
  auto selection = local_provider_service::get_selection(pool, user_id);
  if (selection.use_local) {
    // Throws instead of falling through, so a user who switched to local mode is not quietly
    // served by a cloud key.
    if (!selection.active_local_provider_id)
      throw AppError::bad_request(
          "Local mode is on but no local provider is selected. Pick one in Settings \u2192 LLM.");
    auto row = local_provider_service::get_decrypted(pool, user_id, *selection.active_local_provider_id);
    // The selection and the row are read by separate calls, so the row can be deleted in between.
    if (!row)
      throw AppError::internal("Active local provider id " + selection.active_local_provider_id->str() +
                               " not found for user " + user + " (raced delete?)");
    // Logged before the row is moved from on the next line; the API key is left out.
    log::info(kTarget, "LLM resolution (background): local user={} kind={} model={} base_url={}", user,
              row->kind, row->model, row->base_url);
    return build_provider_from_local_row(std::move(*row));
  }
  auto keys = llm_key_service::list_keys(pool, user_id);
  if (!keys.empty()) {
    // list_keys orders by provider name, so this fallback is the alphabetically first one. With
    // keys for "deepseek" and "openai" and no active provider, "deepseek" is used.
    std::string provider = keys.front().provider;
    // An active provider without a stored key is passed over, leaving the first key in place.
    if (auto active = llm_key_service::get_active_provider(pool, user_id); active && has_key(keys, *active))
      provider = *active;
    // None here means the key was removed after list_keys ran, and resolution goes on to the
    // configured key. A key that fails to decrypt throws instead of being skipped.
    if (auto key = llm_key_service::get_decrypted_key(pool, user_id, provider)) {
      log::info(kTarget, "LLM resolution (background): stored key for user={} provider={}", user, provider);
      return build_local_provider(provider, std::move(*key));
    }
  }
  if (configured) {
    log::info(kTarget, "LLM resolution (background): config.toml key for user={} provider={}", user,
              configured->provider);
    // No base URL or model is passed, so this suits only providers that need neither; "custom"
    // would throw in build_local_provider.
    return build_local_provider(configured->provider, {configured->api_key, std::nullopt, std::nullopt});
  }
  log::warn(kTarget,
            "LLM resolution (background): no stored key for user={}, falling back to env-configured provider "
            "(MockLlmProvider unless ANTHROPIC_API_KEY / GEMINI_API_KEY is set)",
            user);
  return default_provider;
}

ProviderHandle resolve_user_llm(const LlmSources& sources, const auth::AuthUser& caller) {
  return resolve_user_llm_no_override(sources.pool, sources.default_provider, sources.gateway,
                                      caller.authenticated_user_id, sources.configured_key);
}

// Copies only the fields that belong to the checked kind. A "cloud" request that also carries a
// local_provider_id comes back without it, so the result cannot name two providers.
ProviderPick normalize_provider_snapshot(pg::Pool& pool, const platform::Uuid& user_id,
                                         const ProviderPick& requested) {
  ProviderPick out;
  out.model = requested.model;
  // Without a kind only the model survives; any provider name or id in the request is dropped.
  if (!requested.provider_kind) return out;
  const std::string& kind = *requested.provider_kind;
  if (kind == "cloud") {
    if (!requested.cloud_provider) throw AppError::bad_request("provider_kind=cloud requires cloud_provider");
    // Compared with the key table's own names, so "google" is refused even when a "gemini" key is
    // stored.
    if (!has_key(llm_key_service::list_keys(pool, user_id), *requested.cloud_provider))
      throw AppError::bad_request("no stored key for cloud provider '" + *requested.cloud_provider +
                                  "' \u2014 add one in Settings \u2192 LLM before selecting its models");
    out.provider_kind = kind;
    out.cloud_provider = requested.cloud_provider;
    return out;
  }
  if (kind == "local") {
    if (!requested.local_provider_id)
      throw AppError::bad_request("provider_kind=local requires local_provider_id");
    // Called only to prove that the provider exists for this user; its result is dropped. Just
    // NotFound becomes a bad request, while other errors, such as a database failure, pass through
    // unchanged.
    try {
      local_provider_service::get(pool, user_id, *requested.local_provider_id);
    } catch (const AppError& e) {
      if (e.kind() != AppError::Kind::NotFound) throw;
      throw AppError::bad_request("local_provider_id does not exist or is not owned by the user");
    }
    out.provider_kind = kind;
    out.local_provider_id = requested.local_provider_id;
    return out;
  }
  throw AppError::bad_request("invalid provider_kind '" + kind + "' (expected 'cloud' or 'local')");
}

// Returns an empty string for "custom" and unknown names, which callers must treat as no default.
std::string default_model_for_provider(std::string_view provider) {
  if (provider == "claude" || provider == "anthropic")
    return std::string(zarvo_llm_core::claude::kDefaultModel);
  if (provider == "gemini") return std::string(zarvo_llm_core::gemini::kDefaultModel);
  if (auto backend = preset_backend(provider)) return backend->default_model();
  return {};
}

// Returns the registry's provider name and the model id. The provider name is not yet mapped to
// the key table's spelling.
std::optional<std::pair<std::string, std::string>> active_cloud_model_entry(pg::Pool& pool,
                                                                            const platform::Uuid& user_id) {
  auto id = llm_key_service::get_active_cloud_model_id(pool, user_id);
  if (!id) return std::nullopt;
  // The user_id condition keeps a pinned id that belongs to another user's entry from being used;
  // it then counts as nothing pinned.
  auto row = pool.exec("SELECT provider, model_id FROM user_model_registry WHERE id = $1 AND user_id = $2",
                       {pg::uuid(*id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return std::make_pair(row->get<std::string>("provider"), row->get<std::string>("model_id"));
}

// Stricter than the background route: with several keys and no usable pin or active provider it
// throws instead of taking the first. None means that no key is stored or no model could be
// determined.
std::optional<GlobalProviderChoice> resolve_global_provider_snapshot(pg::Pool& pool,
                                                                     const platform::Uuid& user_id) {
  auto selection = local_provider_service::get_selection(pool, user_id);
  if (selection.use_local) {
    if (!selection.active_local_provider_id)
      throw AppError::bad_request(
          "Local mode is on but no local provider is selected. Pick one in Settings \u2192 LLM before "
          "starting a "
          "conversation.");
    auto provider = local_provider_service::get(pool, user_id, *selection.active_local_provider_id);
    return GlobalProviderChoice{"local", provider.model, std::nullopt, selection.active_local_provider_id};
  }
  auto keys = llm_key_service::list_keys(pool, user_id);
  // Returns before the provider choice, so a user without keys gets none and not the "No active
  // LLM provider" error.
  if (keys.empty()) return std::nullopt;
  auto pinned = active_cloud_model_entry(pool, user_id);
  std::optional<std::string> pinned_provider;
  if (pinned) pinned_provider = registry_to_key_name(pinned->first);
  auto active = llm_key_service::get_active_provider(pool, user_id);

  std::string provider;
  // A pinned model outranks the active provider, but only while its provider has a key. With keys
  // for "claude" and "gemini", "claude" active and a "google" model pinned, the pin maps to
  // "gemini" and wins.
  if (pinned_provider && has_key(keys, *pinned_provider)) {
    provider = *pinned_provider;
  } else if (active && has_key(keys, *active)) {
    provider = *active;
  } else if (keys.size() == 1) {
    provider = keys.front().provider;
  } else {
    throw AppError::bad_request(
        "No active LLM provider is set. Pick one in Settings \u2192 LLM before starting a conversation.");
  }

  std::string model;
  // The pinned model is used only with its own provider. If that provider has no key and another
  // was chosen, sending it the pinned model id would pair a model with the wrong service.
  if (pinned_provider && *pinned_provider == provider) {
    model = pinned->second;
  } else {
    // Otherwise the model stored beside the key is preferred, which is how "custom" gets one, and
    // the provider's default fills the gap.
    for (const auto& k : keys)
      if (k.provider == provider && k.model && !k.model->empty()) model = *k.model;
    if (model.empty()) model = default_model_for_provider(provider);
  }
  if (model.empty()) return std::nullopt;
  return GlobalProviderChoice{"cloud", std::move(model), provider, std::nullopt};
}

// Throws in the same cases as resolve_global_provider_snapshot, so none does not cover an
// unfinished selection.
std::optional<std::string> default_model_for_user(pg::Pool& pool, const platform::Uuid& user_id) {
  auto choice = resolve_global_provider_snapshot(pool, user_id);
  if (!choice) return std::nullopt;
  return choice->model;
}

ConvProviderSnapshot load_conv_provider_snapshot(pg::Pool& pool, const platform::Uuid& session_id,
                                                 const platform::Uuid& user_id) {
  // Filtering by user_id as well means another user's session id matches no row. The columns are
  // read as optionals because each may be NULL.
  auto row =
      pool.exec(
              "SELECT provider_kind, cloud_provider, local_provider_id, entry_point FROM agent_sessions "
              "WHERE session_id = $1 AND user_id = $2",
              {pg::uuid(session_id), pg::uuid(user_id)})
          .one();
  return ConvProviderSnapshot{row.get<std::optional<std::string>>("provider_kind"),
                              row.get<std::optional<std::string>>("cloud_provider"),
                              row.get<std::optional<platform::Uuid>>("local_provider_id"),
                              row.get<std::optional<std::string>>("entry_point")};
}

ProviderHandle resolve_user_llm_with_snapshot(const LlmSources& sources, const auth::AuthUser& caller,
                                              const ConvProviderSnapshot& snapshot) {
  // A session without a recorded kind follows the user's current settings.
  if (sources.gateway || !snapshot.provider_kind) return resolve_user_llm(sources, caller);
  const platform::Uuid& user_id = caller.authenticated_user_id;
  if (*snapshot.provider_kind == "local") {
    // One message for both cases, a snapshot without an id and an id whose row is gone. Neither
    // falls back to another provider, so the conversation does not change provider unnoticed.
    const std::string gone =
        "The local provider this conversation used is no longer available. Start a new conversation and pick "
        "another model.";
    if (!snapshot.local_provider_id) throw AppError::bad_request(gone);
    auto row = local_provider_service::get_decrypted(sources.pool, user_id, *snapshot.local_provider_id);
    if (!row) throw AppError::bad_request(gone);
    return build_provider_from_local_row(std::move(*row));
  }
  if (*snapshot.provider_kind == "cloud") {
    if (!snapshot.cloud_provider)
      throw AppError::internal("cloud provider snapshot missing cloud_provider (db constraint violation)");
    auto key = llm_key_service::get_decrypted_key(sources.pool, user_id, *snapshot.cloud_provider);
    // The user can mend this by adding the key again, hence a bad request, whereas the missing
    // name above is an internal error. Other stored keys are not tried.
    if (!key)
      throw AppError::bad_request("The cloud provider '" + *snapshot.cloud_provider +
                                  "' this conversation used no longer has a stored key. Add one in Settings "
                                  "\u2192 LLM, or start a new conversation with another model.");
    return build_local_provider(*snapshot.cloud_provider, std::move(*key));
  }
  return resolve_user_llm(sources, caller);
}

// The provider must be spelled as in the registry, since no name mapping is applied here. The
// fallback, or kDefaultContextWindow without one, covers a missing provider, an empty model, an
// absent row and an unusable value.
std::uint32_t resolve_context_window(pg::Pool& pool, const auth::AuthUser& caller,
                                     const std::optional<std::string>& provider, std::string_view model,
                                     std::optional<std::uint32_t> fallback) {
  const std::uint32_t otherwise = fallback.value_or(kDefaultContextWindow);
  if (!provider || model.empty()) return otherwise;
  auto row =
      pool.exec(
              "SELECT context_window FROM user_model_registry WHERE user_id = $1 AND provider = $2 AND "
              "model_id = $3",
              {pg::uuid(caller.user_id), pg::text(*provider), pg::text(model)})
          .maybe_one();
  if (!row) return otherwise;
  auto window = row->get<std::optional<std::int32_t>>("context_window");
  // Must stay ahead of the cast: -1 would turn into 4294967295 as an unsigned value, and a zero
  // window would leave no room for text.
  if (!window || *window <= 0) return otherwise;
  return static_cast<std::uint32_t>(*window);
}

}  // namespace zarvo_backend::services::llm_resolution
