#pragma once
// The workflows recorded from a user's conversations (`agent_workflows`), as the chat
// endpoints read them.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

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

// The user's active recorded workflows, most recently updated first. platform::pg::Error on a
// database failure.
std::vector<models::agent::AgentWorkflow> list_workflows(platform::pg::Pool& pool,
                                                         const platform::Uuid& user_id);

// Replaces the given members (none keeps the stored value) and stamps `updated_at`, whatever
// the status; none when the user has no such recorded workflow.
std::optional<models::agent::AgentWorkflow> update_workflow(platform::pg::Pool& pool,
                                                            const platform::Uuid& workflow_id,
                                                            const platform::Uuid& user_id,
                                                            const std::optional<std::string>& name,
                                                            const std::optional<std::string>& description,
                                                            const std::optional<boost::json::value>& steps);

// Archives the user's recorded workflow; an unknown or already archived one changes nothing.
void delete_workflow(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                     const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::agent_workflow_service
