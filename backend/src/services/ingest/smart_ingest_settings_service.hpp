#pragma once
// The vision settings, one row: provider, model, server address, an optional access key and
// the folder scanner's interval. The key is stored sealed by the secret helper and never
// answered: the record's JSON form carries "api_key_set" in its place.

#include <optional>
#include <string>
#include <string_view>

#include "models/ingest/smart_ingest.hpp"
#include "models/ingest/smart_ingest_settings.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_settings_service {

using models::smart_ingest::SmartIngestSettings;
using models::smart_ingest::UpdateSmartIngestSettings;

// The shortest interval of the folder scanner; a smaller one given is raised to it.
inline constexpr std::int32_t kMinScanIntervalSeconds = 30;

// The row, its key as stored. AppError internal "smart_ingest_settings read failed: <why>".
SmartIngestSettings get(platform::pg::Pool& pool);
// Sets the given members (absent ones keep theirs) and `updated_at` in one statement: the
// interval raised to 30, the key sealed. Refuses (bad_request) a blank model. Encryption
// failures throw the helper's error; AppError database when the statement fails.
void update(platform::pg::Pool& pool, const UpdateSmartIngestSettings& update);

// The sealed form of a key: "enc:v1:" + base64(nonce) + ":" + base64(ciphertext).
std::string seal_api_key(std::string_view key);
// The key of a stored value: a sealed one opened (the helper's error when it does not open),
// any other text taken as the key itself.
std::string open_api_key(std::string_view stored);

}  // namespace zarvo_backend::services::smart_ingest_settings_service
