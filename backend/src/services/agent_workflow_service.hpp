#pragma once
// The workflows recorded from a user's conversations (`agent_workflows`), as the chat
// endpoints read them.

#include "models/agent.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::agent_workflow_service {

// The user's recorded workflow, whatever its status; AppError not found "not found" for an
// unknown id and another user's workflow alike, the database variant when the read fails.
models::agent::AgentWorkflow get_workflow(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                                          const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::agent_workflow_service
