/*
 * Gives the configuration request bodies their JSON conversions; is_default is the one member
 * listed as having a default.
 */
#include "models/ingest/smart_ingest_settings.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::smart_ingest {

ZARVO_JSON_RECORD_IMPL(UpdateSmartIngestSettings)
ZARVO_JSON_RECORD_IMPL(UpdateSmartIngestYoutubeSettings)
ZARVO_JSON_RECORD_IMPL(CreatePromptTemplateRequest, .defaults = {"is_default"})
ZARVO_JSON_RECORD_IMPL(UpdatePromptTemplateRequest)

}  // namespace zarvo_backend::models::smart_ingest
