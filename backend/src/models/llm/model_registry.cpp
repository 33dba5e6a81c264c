#include "models/llm/model_registry.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::model_registry {

ZARVO_JSON_RECORD_IMPL(ModelRegistryEntry)
ZARVO_JSON_RECORD_IMPL(UpsertModelRegistryRequest)
// Only these may be left off the end of their array forms.
ZARVO_JSON_RECORD_IMPL(CostImport, .defaults = {"cache_read", "cache_write"})
ZARVO_JSON_RECORD_IMPL(CompatImport, .all_default = true)
ZARVO_JSON_RECORD_IMPL(ModelImport)
ZARVO_JSON_RECORD_IMPL(ProviderImport, .all_default = true)
ZARVO_JSON_RECORD_IMPL(BulkImportModelsRequest)

}  // namespace zarvo_backend::models::model_registry
