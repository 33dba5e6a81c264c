/*
 * Stores and reads a user's template chains: a row in workflows plus ordered rows in
 * workflow_steps that point at prompt templates. Statements on the chain's own row filter by user
 * id, and step statements rely on that ownership having been established first. Creating and
 * updating check that the templates fit together before writing steps, and write chain and steps
 * in one transaction. A recorded agent workflow can also be turned into a new chain.
 */
#include "services/workflows/workflow_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::services::workflow_service {

namespace pg = platform::pg;
using models::orchestration::Workflow;
using platform::Uuid;

models::orchestration::WorkflowDetail get_workflow(pg::Pool& pool, const Uuid& workflow_id,
                                                   const Uuid& user_id) {
  try {
    auto row = pool.exec(
                       "SELECT workflow_id, user_id, name, description, derived_from_session_id, created_at, "
                       "updated_at FROM workflows WHERE workflow_id = $1 AND user_id = $2",
                       {pg::uuid(workflow_id), pg::uuid(user_id)})
                   .maybe_one();
    // An unknown id and another user's chain look the same to the caller. The step query below has
    // no user filter of its own, so this check must come before it.
    if (!row) throw error::AppError::not_found("not found");
    models::orchestration::WorkflowDetail detail;
    detail.workflow = Workflow::from_row(*row);
    // The inner join supplies each template's name, and it also leaves out a step whose template
    // has no row.
    for (const auto& step :
         pool.exec("SELECT ws.step_id, ws.template_id, ws.step_order, pt.name AS template_name FROM "
                   "workflow_steps ws "
                   "JOIN prompt_templates pt ON pt.template_id = ws.template_id WHERE ws.workflow_id = $1 "
                   "ORDER BY ws.step_order",
                   {pg::uuid(workflow_id)}))
      detail.steps.push_back(models::orchestration::WorkflowStepDetail::from_row(step));
    return detail;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

void validate_workflow_chain(pg::Pool& pool, const std::vector<ChainStep>& steps, const Uuid& user_id) {
  // Fewer than two steps make no pair to compare, so no connection is taken. The templates
  // themselves are not looked up on this path.
  if (steps.size() < 2) return;
  std::vector<unified_workflow_service::ChainEntry> entries;
  // The two structs hold their fields in opposite order: ChainStep starts with the template,
  // ChainEntry with the step order.
  for (const auto& s : steps) entries.push_back({s.step_order, s.template_id});
  // An optional lets the lease outlive the try block, so that block covers only taking the
  // connection and the validation below runs outside it.
  std::optional<pg::Lease> lease;
  try {
    lease.emplace(pool.acquire());
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  unified_workflow_service::validate_template_chain(**lease, entries, user_id);
}

// Only the name, the description and the source session carry over, the last as
// derived_from_session_id. The recorded steps are not turned into chain steps, so the new chain
// starts without any. The recorded row stays as it was, and each further call inserts another
// chain.
Workflow promote_recorded_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  auto recorded =
      pool.exec(
              "SELECT workflow_id, user_id, name, description, input_entity_type_id, "
              "output_entity_type_id, source_session_id, steps, require_approval, status, created_at, "
              "updated_at FROM agent_workflows WHERE workflow_id = $1 AND user_id = $2",
              {pg::uuid(workflow_id), pg::uuid(user_id)})
          .maybe_one();
  if (!recorded) throw error::AppError::not_found("not found");
  return Workflow::from_row(pool.exec("INSERT INTO workflows (user_id, name, description, "
                                      "derived_from_session_id) VALUES ($1, $2, $3, $4) "
                                      "RETURNING workflow_id, user_id, name, description, "
                                      "derived_from_session_id, created_at, updated_at",
                                      {pg::uuid(user_id), pg::text(recorded->get<std::string>("name")),
                                       pg::text(recorded->get<std::optional<std::string>>("description")),
                                       pg::uuid(recorded->get<std::optional<Uuid>>("source_session_id"))})
                                .one());
}

namespace {

// Shared by the list's SELECT and the create's RETURNING, so Workflow::from_row gets the same
// columns from both.
constexpr std::string_view kChainColumns =
    "workflow_id, user_id, name, description, derived_from_session_id, created_at, updated_at";

std::vector<unified_workflow_service::ChainEntry> chain_entries(
    const std::vector<models::orchestration::CreateWorkflowStepRequest>& steps) {
  std::vector<unified_workflow_service::ChainEntry> entries;
  entries.reserve(steps.size());
  for (const auto& s : steps) entries.push_back({s.step_order, s.template_id});
  return entries;
}

}  // namespace

// A user without chains gets an empty list, not an error. Chains of equal name come in no fixed
// order, as the name is the only sort key.
models::orchestration::WorkflowListResponse list_workflows(pg::Pool& pool, const Uuid& user_id) {
  try {
    models::orchestration::WorkflowListResponse out;
    for (const auto& row : pool.exec(
             "SELECT " + std::string(kChainColumns) + " FROM workflows WHERE user_id = $1 ORDER BY name",
             {pg::uuid(user_id)}))
      out.data.push_back(Workflow::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

models::orchestration::WorkflowDetail create_workflow(
    pg::Pool& pool, const Uuid& user_id, const models::orchestration::CreateWorkflowRequest& request) {
  std::vector<ChainStep> checked;
  for (const auto& s : request.steps) checked.push_back({s.template_id, s.step_order});
  // Runs before the transaction begins, on a connection of its own that is let go on return, so a
  // create does not hold two connections at once.
  validate_workflow_chain(pool, checked, user_id);
  try {
    // The chain and its steps become visible together at the commit; other readers cannot see a
    // chain with only some of its steps.
    auto tx = pool.begin();
    models::orchestration::WorkflowDetail detail;
    detail.workflow =
        Workflow::from_row(tx.exec("INSERT INTO workflows (user_id, name, description) VALUES ($1, "
                                   "$2, $3) RETURNING " +
                                       std::string(kChainColumns),
                                   {pg::uuid(user_id), pg::text(request.name), pg::text(request.description)})
                               .one());
    for (const auto& s : request.steps) {
      // Looked up on the transaction's connection under the caller's user id. The template's name
      // is needed for the reply, since the insert can only return columns of workflow_steps.
      auto step_template = template_service::get_template(tx.connection(), s.template_id, user_id);
      auto row =
          tx.exec(
                "INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, $3) "
                "RETURNING step_id, workflow_id, template_id, step_order, created_at",
                {pg::uuid(detail.workflow.workflow_id), pg::uuid(s.template_id), pg::int4(s.step_order)})
              .one();
      // Steps are returned in the order of the request, while get_workflow sorts them: a request
      // with orders 2, 1 is answered as 2, 1 here and read back later as 1, 2.
      detail.steps.push_back({row.get<Uuid>("step_id"), row.get<Uuid>("template_id"),
                              row.get<std::int32_t>("step_order"), std::move(step_template.name)});
    }
    tx.commit();
    return detail;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

models::orchestration::WorkflowDetail update_workflow(
    pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id,
    const models::orchestration::UpdateWorkflowRequest& request) {
  try {
    auto tx = pool.begin();
    // The chain's row stays locked to the commit: two updates of one chain follow each other.
    if (!tx.exec("SELECT workflow_id FROM workflows WHERE workflow_id = $1 AND user_id = $2 FOR UPDATE",
                 {pg::uuid(workflow_id), pg::uuid(user_id)})
             .maybe_one())
      throw error::AppError::not_found("not found");
    // A field left out of the request arrives as NULL and COALESCE keeps the stored value. A
    // description can therefore be replaced, even by an empty text, but not set back to NULL.
    tx.exec(
        "UPDATE workflows SET name = COALESCE($3, name), description = COALESCE($4, description) "
        "WHERE workflow_id = $1 AND user_id = $2",
        {pg::uuid(workflow_id), pg::uuid(user_id), pg::text(request.name), pg::text(request.description)});
    // Absent steps leave the stored ones alone, while a present but empty list deletes them all.
    if (request.steps) {
      // Each template is looked up under the user's id before the old steps are touched. The
      // result is dropped because the reply is read afresh at the end.
      for (const auto& s : *request.steps)
        (void)template_service::get_template(tx.connection(), s.template_id, user_id);
      unified_workflow_service::validate_template_chain(tx.connection(), chain_entries(*request.steps),
                                                        user_id);
      // The whole set is replaced instead of matched row by row, so even an unchanged step gets a
      // new row. Deleting by chain id alone is enough, as the locked row above proved the owner.
      tx.exec("DELETE FROM workflow_steps WHERE workflow_id = $1", {pg::uuid(workflow_id)});
      for (const auto& s : *request.steps)
        tx.exec("INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, $3)",
                {pg::uuid(workflow_id), pg::uuid(s.template_id), pg::int4(s.step_order)});
    }
    tx.commit();
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  // Read after the commit and outside the transaction, so the reply may already show a later
  // update, or be "not found" if the chain was deleted in between.
  return get_workflow(pool, workflow_id, user_id);
}

void delete_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  try {
    // The count of deleted rows doubles as the ownership check: zero means the id is unknown or
    // belongs to another user, and no separate lookup is needed.
    if (pool.exec("DELETE FROM workflows WHERE workflow_id = $1 AND user_id = $2",
                  {pg::uuid(workflow_id), pg::uuid(user_id)})
            .rows_affected() == 0)
      throw error::AppError::not_found("not found");
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::workflow_service
