/*
 * Instantiates the JSON record code for the tag scan's request, its result and the types nested in
 * that result.
 */
#include "models/workflows/tag_scan.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::tag_scan {

ZARVO_JSON_RECORD_IMPL(ScanRequest)
ZARVO_JSON_RECORD_IMPL(ScanMatch)
ZARVO_JSON_RECORD_IMPL(BoundTagMatches)
ZARVO_JSON_RECORD_IMPL(DiscoveredUnboundTag)
ZARVO_JSON_RECORD_IMPL(ScanStats)
ZARVO_JSON_RECORD_IMPL(ScanResult)

}  // namespace zarvo_backend::models::tag_scan
