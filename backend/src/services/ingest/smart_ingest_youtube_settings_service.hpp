#pragma once
// The video defaults, one row: the Gemini model the submit form starts with and an optional
// default output folder.

#include "models/ingest/smart_ingest.hpp"
#include "models/ingest/smart_ingest_settings.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_youtube_settings_service {

using models::smart_ingest::SmartIngestYoutubeSettings;
using models::smart_ingest::UpdateSmartIngestYoutubeSettings;

// The row. AppError internal "smart_ingest_youtube_settings read failed: <why>", a missing row
// included.
SmartIngestYoutubeSettings get(platform::pg::Pool& pool);

// Sets the given members (absent ones keep theirs) and `updated_at` in one statement, then
// answers get. Refuses (bad_request) a blank model and a model name that is not
// [A-Za-z0-9._-]+; AppError database when the statement fails.
SmartIngestYoutubeSettings update(platform::pg::Pool& pool, const UpdateSmartIngestYoutubeSettings& update);

}  // namespace zarvo_backend::services::smart_ingest_youtube_settings_service
