/*
 * Defines the JSON conversions of the skill and workflow request records, each in the namespace
 * that declares its record.
 */
#include "models/entities/orchestration_requests.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::routes::skills {
ZARVO_JSON_RECORD_IMPL(CreateSkillRequest)
ZARVO_JSON_RECORD_IMPL(UpdateSkillRequest)
}  // namespace zarvo_backend::routes::skills

namespace zarvo_backend::routes::agent {
ZARVO_JSON_RECORD_IMPL(UpdateWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(RunWorkflowRequest)
}  // namespace zarvo_backend::routes::agent
