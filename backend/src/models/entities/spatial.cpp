#include "models/entities/spatial.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::spatial {

ZARVO_JSON_ENUM_IMPL(SpatialSearchMode)
ZARVO_JSON_RECORD_IMPL(SpatialSearchRequest)

}  // namespace zarvo_backend::models::spatial
