/*
 * Supplies the JSON conversions of spatial layers and searches; a search names its geometry and
 * mode, and its other members have defaults.
 */
#include "models/entities/spatial.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::spatial {

ZARVO_JSON_RECORD_IMPL(SpatialLayer, .skip_if_none = {"bbox_wgs84"})
ZARVO_JSON_RECORD_IMPL(SpatialLayerListResponse)
ZARVO_JSON_ENUM_IMPL(SpatialSearchMode)
ZARVO_JSON_RECORD_IMPL(SpatialSearchRequest,
                       .defaults = {"distance_m", "valid_at", "entity_type_ids", "limit"})

}  // namespace zarvo_backend::models::spatial
