#include "models/llm/local_provider.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::local_provider {

ZARVO_JSON_RECORD_IMPL(LocalProvider)
// The array forms may leave the key off the end: no key on create, the key kept on update.
ZARVO_JSON_RECORD_IMPL(CreateLocalProviderRequest, .defaults = {"api_key"})
ZARVO_JSON_RECORD_IMPL(UpdateLocalProviderRequest, .defaults = {"api_key"})
ZARVO_JSON_RECORD_IMPL(SetUseLocalRequest)
ZARVO_JSON_RECORD_IMPL(SetActiveLocalProviderRequest)

}  // namespace zarvo_backend::models::local_provider
