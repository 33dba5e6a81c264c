#pragma once
// Each user's extraction settings: the passage size one model call reads, the most rows a run
// takes, how long a silent model is waited for, and instructions added to every run. A user who
// never changed them has the defaults and no row.

#include "models/ingest/extraction.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::extraction_settings_service {

using models::extraction::ExtractionSettings;
using models::extraction::UpdateExtractionSettings;

inline constexpr std::int32_t kMinPassageChars = 1000;
inline constexpr std::int32_t kMaxPassageChars = 200000;
inline constexpr std::int32_t kMaxRowsLimit = 10000;
inline constexpr std::int32_t kMaxIdleTimeoutSeconds = 600;
inline constexpr std::size_t kMaxInstructionsBytes = 4000;

// The caller's settings. Throws AppError (database).
ExtractionSettings get_settings(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Checks every given member, then stores them in one statement; members absent stay. Throws
// AppError: bad request "passage_chars must be between 1000 and 200000", "max_rows must be
// between 1 and 10000", "idle_timeout_seconds must be between 1 and 600", "instructions must be
// at most 4000 bytes"; database.
ExtractionSettings update_settings(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                   const UpdateExtractionSettings& body);

}  // namespace zarvo_backend::services::extraction_settings_service
