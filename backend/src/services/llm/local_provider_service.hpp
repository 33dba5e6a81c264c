#pragma once
// Local providers of a user (table user_local_providers) and the user's selection:
// users.use_local switches between the cloud path and the local path, and
// users.active_local_provider_id names the provider the local path uses. Every
// operation is scoped by the user id it is given, so another user's provider is
// indistinguishable from a missing one. Failures throw AppError; database errors
// pass through as platform::pg::Error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm/local_provider.hpp"
#include "platform/uuid.hpp"
#include "services/llm/llm_key_service.hpp"

namespace platform::pg {
class Pool;
class Error;
}  // namespace platform::pg
namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::local_provider_service {

using models::local_provider::CreateLocalProviderRequest;
using models::local_provider::LocalProvider;
using models::local_provider::UpdateLocalProviderRequest;

// The secret encryption helper, under this module's name.
using llm_key_service::decrypt;
using llm_key_service::encrypt;
using llm_key_service::get_encryption_key;
// The display hint of a key, the same rule as for the stored LLM keys.
using llm_key_service::mask_key;

inline constexpr std::size_t kMaxNameChars = 80;

// One provider with its key decrypted: what an OpenAI-compatible client is built from.
struct LocalProviderRow {
  platform::Uuid id;
  platform::Uuid user_id;
  std::string name;
  std::string kind;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // present only when the row stores a key
};

struct Selection {
  bool use_local = false;
  std::optional<platform::Uuid> active_local_provider_id;
};

// Validation helpers: each trims Unicode white space and returns the trimmed text, or
// throws AppError BadRequest with the message the client sees.
// "invalid kind '<kind>'. Supported: ollama, lmstudio, custom" (case matters).
std::string normalize_kind(std::string_view kind);
// "local provider name cannot be empty", "local provider name too long (max 80 characters)".
std::string normalize_name(std::string_view name);
// "<field> cannot be empty".
std::string normalize_non_empty(std::string_view value, std::string_view field);
// A non-empty absolute http or https URL that parses, since the stored key is sent to
// it: "base_url cannot be empty", "base_url must be an http(s) URL".
std::string normalize_base_url(std::string_view value);
// A unique violation (SQLSTATE 23505) becomes Conflict "a local provider with this
// name already exists"; any other error stays the database error.
error::AppError map_unique_error(const platform::pg::Error& e);

// Most recently updated first.
std::vector<LocalProvider> list(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Throws AppError NotFound "not found".
LocalProvider get(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id);
LocalProvider create(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const CreateLocalProviderRequest& req);
// Loads and locks the row first (NotFound "not found" before any value is validated), then
// writes every column and updated_at in one statement of the same transaction.
LocalProvider update(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id,
                     const UpdateLocalProviderRequest& req);
// Whether a row was deleted. The database clears the pointers to it.
bool remove(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id);
// Selects the caller's provider (NotFound "not found" for an id that is not one of
// theirs) or, with none, clears the selection. use_local is not changed.
void set_active(platform::pg::Pool& pool, const platform::Uuid& user_id,
                const std::optional<platform::Uuid>& id);
// Sets the switch; turning it off also clears users.active_llm_provider.
void set_use_local(platform::pg::Pool& pool, const platform::Uuid& user_id, bool enabled);
// (false, none) when the user has no row.
Selection get_selection(platform::pg::Pool& pool, const platform::Uuid& user_id);
// None when the user has no such provider; throws the helper's error when a stored key
// cannot be decrypted.
std::optional<LocalProviderRow> get_decrypted(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& id);

}  // namespace zarvo_backend::services::local_provider_service
