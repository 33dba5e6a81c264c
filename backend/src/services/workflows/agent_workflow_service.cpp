/*
 * Reads and changes rows of agent_workflows, one SQL statement per call, so the functions share no
 * state and need no call order. The user id is part of each WHERE clause, which makes another
 * user's row look the same as a missing one. Archiving only changes the status: such a row drops
 * out of the list but can still be fetched or updated by id.
 */
#include "services/workflows/agent_workflow_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::agent_workflow_service {

namespace pg = platform::pg;
using error::AppError;
using models::agent::AgentWorkflow;
using platform::Uuid;

models::agent::AgentWorkflow get_workflow(pg::Pool& pool, const platform::Uuid& workflow_id,
                                          const platform::Uuid& user_id) {
  try {
    auto row = pool.exec("SELECT * FROM agent_workflows WHERE workflow_id = $1 AND user_id = $2",
                         {pg::uuid(workflow_id), pg::uuid(user_id)})
                   .maybe_one();
    if (row) return models::agent::AgentWorkflow::from_row(*row);
  } catch (const pg::Error& e) {
    // Only this function turns a pg::Error into an AppError; the other three let it pass to their
    // caller.
    throw AppError::database(e);
  }
  throw AppError::not_found("not found");
}

std::vector<AgentWorkflow> list_workflows(pg::Pool& pool, const Uuid& user_id) {
  auto rows = pool.exec(
      "SELECT * FROM agent_workflows WHERE user_id = $1 AND status = 'active' ORDER BY updated_at DESC",
      {pg::uuid(user_id)});
  std::vector<AgentWorkflow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(AgentWorkflow::from_row(row));
  return out;
}

std::optional<AgentWorkflow> update_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id,
                                             const std::optional<std::string>& name,
                                             const std::optional<std::string>& description,
                                             const std::optional<boost::json::value>& steps) {
  // Stays empty when no steps are given, so the COALESCE below keeps the stored ones. A JSON null
  // is a given value: it serializes to the text "null" and replaces them.
  std::optional<std::string> steps_text;
  if (steps) steps_text = boost::json::serialize(*steps);
  // COALESCE falls back to the column only for SQL NULL, so an empty name or description
  // overwrites the stored text.
  auto row =
      pool.exec(
              "UPDATE agent_workflows SET name = COALESCE($3, name), description = COALESCE($4, "
              "description), "
              "steps = COALESCE($5, steps), updated_at = now() WHERE workflow_id = $1 AND user_id = $2 "
              "RETURNING *",
              {pg::uuid(workflow_id), pg::uuid(user_id), pg::text(name), pg::text(description),
               pg::jsonb(steps_text)})
          .maybe_one();
  if (!row) return std::nullopt;
  return AgentWorkflow::from_row(*row);
}

void delete_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  pool.exec(
      "UPDATE agent_workflows SET status = 'archived', updated_at = now() WHERE workflow_id = $1 AND user_id "
      "= $2",
      {pg::uuid(workflow_id), pg::uuid(user_id)});
}

}  // namespace zarvo_backend::services::agent_workflow_service
