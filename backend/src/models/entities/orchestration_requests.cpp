#include "models/entities/orchestration_requests.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::routes::skills {
ZARVO_JSON_RECORD_IMPL(CreateSkillRequest)
ZARVO_JSON_RECORD_IMPL(UpdateSkillRequest)
}  // namespace zarvo_backend::routes::skills

namespace zarvo_backend::services::sync_service {
ZARVO_JSON_RECORD_IMPL(SyncChange)
ZARVO_JSON_RECORD_IMPL(SyncPushRequest)
}  // namespace zarvo_backend::services::sync_service

namespace zarvo_backend::routes::sync {
ZARVO_JSON_RECORD_IMPL(SchemaChange)
ZARVO_JSON_RECORD_IMPL(SchemaPushRequest)
}  // namespace zarvo_backend::routes::sync

namespace zarvo_backend::routes::agent {
ZARVO_JSON_RECORD_IMPL(UpdateWorkflowRequest)
ZARVO_JSON_RECORD_IMPL(RunWorkflowRequest)
}  // namespace zarvo_backend::routes::agent
