// The workflow tables on a freshly migrated database: the run status enum, the named checks and
// order indexes, the batch count constraints, the keys between runs, batches, processes and the
// outbox, and the row readers of the definition, batch and outbox records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;

// Fixture with static helpers that make the parent rows the foreign keys ask for. The tests that
// write start from a new user and a new workflow and filter by the ids they got back, so rows left
// by another test do not disturb them. The first two tests read the catalogs and need no rows.
class WorkflowTables : public zarvo_test::DatabaseSuite {
 protected:
  // The id is made here and not by the database, so it can be bound and returned without a
  // RETURNING clause. The insert names just `user_id`; a new column of `users` that has no default
  // and refuses null would break every test that calls this.
  static Uuid user() {
    auto id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  // Names the owner and the name alone, so the other columns take their table defaults.
  // RowReadersTakeWhatTheDefaultsWrite relies on that: a column set here would no longer show its
  // default there.
  static Uuid workflow(const Uuid& owner) {
    return pool()
        .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'Digest') RETURNING workflow_id",
              {pg::uuid(owner)})
        .one()
        .get<Uuid>(0);
  }
  // Turns the outcome of a statement into text that can be compared: empty when it succeeded,
  // otherwise the SQLSTATE, a space and the constraint name, as in "23514
  // batch_counts_within_total". Nothing here undoes a statement that succeeds, so later steps see
  // its effect.
  static std::string sqlstate_of(const std::string& sql, const std::vector<pg::Param>& params = {}) {
    try {
      pool().exec(sql, params);
      return "";
    } catch (const pg::Error& e) {
      // PostgreSQL reports the index name in the constraint field when a unique index is violated,
      // so index names can be expected here as well as named checks and foreign keys.
      return e.sqlstate() + " " + e.details().constraint;
    }
  }
};

TEST_F(WorkflowTables, RunStatusEnumHoldsItsSixValuesInOrder) {
  // `enumsortorder` gives the declared order, which is also the order PostgreSQL uses when it
  // compares enum values; sorting by label would put "cancelled" first. The cast to regtype raises
  // an error when the type does not exist, so a missing type cannot pass as an empty list.
  auto values = pool()
                    .exec(
                        "SELECT array_agg(enumlabel::text ORDER BY enumsortorder) FROM pg_enum "
                        "WHERE enumtypid = 'workflow_run_status'::regtype")
                    .one()
                    .get<std::vector<std::string>>(0);
  // The whole list is compared, so a value added, dropped, renamed or moved fails the test.
  EXPECT_EQ(values, (std::vector<std::string>{"pending", "running", "completed", "failed", "cancelled",
                                              "skipped_no_matches"}));
}

TEST_F(WorkflowTables, NamedChecksIndexesAndKeysExist) {
  // Collects the first column of the result as strings. Catalog names have the type `name`, which
  // is why the queries below cast them to text before they are read.
  auto names = [](const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : pool().exec(sql)) out.push_back(row.get<std::string>(0));
    return out;
  };
  // The query returns those of the listed names that exist. A missing constraint therefore shows
  // as a gap in the result, while a constraint outside the list goes unnoticed. A new name has to
  // be added both here and to the expected list, at its sorted place.
  auto constraints = names(
      "SELECT conname::text FROM pg_constraint WHERE conname IN ('unified_workflows_execution_mode_check', "
      "'unified_workflows_accepted_input_kinds_check', 'unified_workflow_steps_step_type_check', "
      "'batch_counts_non_negative', 'batch_counts_within_total', 'unified_workflow_runs_batch_id_fkey', "
      "'unified_workflow_runs_process_id_fkey', 'pending_external_actions_workflow_id_fkey') ORDER BY 1");
  EXPECT_EQ(constraints,
            (std::vector<std::string>{
                "batch_counts_non_negative", "batch_counts_within_total",
                "pending_external_actions_workflow_id_fkey", "unified_workflow_runs_batch_id_fkey",
                "unified_workflow_runs_process_id_fkey", "unified_workflow_steps_step_type_check",
                "unified_workflows_accepted_input_kinds_check", "unified_workflows_execution_mode_check"}));
  // The pattern on `indexdef` drops an index that has the right name but is not unique, so the
  // comparison checks uniqueness along with existence.
  auto unique = names(
      "SELECT indexname::text FROM pg_indexes WHERE indexdef LIKE 'CREATE UNIQUE INDEX%' AND indexname IN "
      "('idx_unified_steps_order', 'idx_workflow_validators_order') ORDER BY 1");
  EXPECT_EQ(unique, (std::vector<std::string>{"idx_unified_steps_order", "idx_workflow_validators_order"}));
  // `relkind = 'r'` stands for ordinary tables, so a view that took over one of these names would
  // lower the count.
  auto tables = names(
      "SELECT c.relname::text FROM pg_class c WHERE c.relkind = 'r' AND c.relname IN ('unified_workflows', "
      "'unified_workflow_steps', 'unified_workflow_runs', 'unified_workflow_step_results', 'workflow_runs', "
      "'workflow_step_results', 'workflow_run_batches', 'workflow_validators') ORDER BY 1");
  EXPECT_EQ(tables.size(), 8u);
}

TEST_F(WorkflowTables, ChecksRefuseWhatTheColumnsDoNotTake) {
  auto owner = user();
  auto flow = workflow(owner);
  // One statement and the text `sqlstate_of` is to return for it; an empty `want` means that the
  // statement is accepted.
  struct Case {
    std::string sql, want;
  };
  // The cases mark the limits of the kinds list: an empty array is refused, and so is 'Files' with
  // a capital letter, but the same kind given twice passes. Each statement takes the owner as its
  // one parameter, because the loop below binds nothing else.
  const std::vector<Case> cases = {
      {"INSERT INTO unified_workflows (user_id, name, execution_mode) VALUES ($1, 'x', 'batch')",
       "23514 unified_workflows_execution_mode_check"},
      {"INSERT INTO unified_workflows (user_id, name, accepted_input_kinds) VALUES ($1, 'x', '{}')",
       "23514 unified_workflows_accepted_input_kinds_check"},
      {"INSERT INTO unified_workflows (user_id, name, accepted_input_kinds) VALUES ($1, 'x', '{rows,Files}')",
       "23514 unified_workflows_accepted_input_kinds_check"},
      {"INSERT INTO unified_workflows (user_id, name, accepted_input_kinds) VALUES ($1, 'x', "
       "'{files,files}')",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlstate_of(c.sql, {pg::uuid(owner)}), c.want) << c.sql;

  // Takes position 1 of the workflow and has to succeed, since the next insert is meant to collide
  // with it.
  pool().exec(
      "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type) VALUES ($1, 1, 'tool_call')",
      {pg::uuid(flow)});
  // The step type differs from the first step's and is not what gets refused: the same workflow
  // with the same position is enough for the unique index.
  EXPECT_EQ(sqlstate_of("INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type) "
                        "VALUES ($1, 1, 'user_prompt')",
                        {pg::uuid(flow)}),
            "23505 idx_unified_steps_order");
  // Position 2 is still free, so the order index has no objection and the refusal comes from the
  // step type alone.
  EXPECT_EQ(sqlstate_of("INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type) "
                        "VALUES ($1, 2, 'validator')",
                        {pg::uuid(flow)}),
            "23514 unified_workflow_steps_step_type_check");

  // The total of 2 is the bound for the updates below. The insert leaves out both counts, so they
  // start from their defaults.
  auto batch =
      pool()
          .exec(
              "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, total_count, status) "
              "VALUES ($1, $2, 'files', 2, 'running') RETURNING batch_id",
              {pg::uuid(flow), pg::uuid(owner)})
          .one()
          .get<Uuid>(0);
  // 1 + 1 equals the total of 2 and is accepted: the check lets the counts reach the total and
  // refuses what goes beyond it.
  pool().exec("UPDATE workflow_run_batches SET completed_count = 1, failed_count = 1 WHERE batch_id = $1",
              {pg::uuid(batch)});
  // 2 completed and 1 failed make 3, one more than the total of 2. The refused update changes
  // nothing, so the row still holds 1 and 1 for the next step.
  EXPECT_EQ(
      sqlstate_of("UPDATE workflow_run_batches SET completed_count = completed_count + 1 WHERE batch_id = $1",
                  {pg::uuid(batch)}),
      "23514 batch_counts_within_total");
  // With 1 completed and -1 failed the sum is 0, which is within the total, so the check on
  // negative counts is the one that has to catch this.
  EXPECT_EQ(
      sqlstate_of("UPDATE workflow_run_batches SET failed_count = -1 WHERE batch_id = $1", {pg::uuid(batch)}),
      "23514 batch_counts_non_negative");
}

TEST_F(WorkflowTables, RowReadersTakeWhatTheDefaultsWrite) {
  auto owner = user();
  auto flow = workflow(owner);
  // `SELECT *` hands the reader all the columns of the table, which it needs: the partial
  // selection at the end of this test shows what happens otherwise.
  auto w = wf::UnifiedWorkflow::from_row(
      pool().exec("SELECT * FROM unified_workflows WHERE workflow_id = $1", {pg::uuid(flow)}).one());
  EXPECT_EQ(w.execution_mode, "agent");
  EXPECT_EQ(w.status, "active");
  EXPECT_TRUE(w.require_approval);
  EXPECT_EQ(w.accepted_input_kinds, std::vector<std::string>{"rows"});
  // A column that is null in the row is read as an empty optional and not as a default value of
  // its type.
  EXPECT_FALSE(w.config);
  EXPECT_FALSE(w.default_concurrency);
  EXPECT_FALSE(w.enabled_tools);
  auto text = platform::json::to_string(w);
  // Empty lists are written as [] and unset values as null, so a consumer finds the member in
  // either case. Each member is searched on its own, which leaves their order in the text open.
  for (const std::string member :
       {R"("input_entity_type_ids":[])", R"("row_write_constraints":[])", R"("default_concurrency":null)",
        R"("config":null)", R"("default_file_scope":null)"})
    EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;

  // Position 3 without steps 1 and 2 is accepted, so gaps in the order are allowed. The space
  // inside the JSON text is deliberate input for the comparison below.
  pool().exec(
      "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, tool_name, tool_input) "
      "VALUES ($1, 3, 'tool_call', 'grep', '{\"q\": 1}')",
      {pg::uuid(flow)});
  auto step = wf::UnifiedWorkflowStep::from_row(
      pool().exec("SELECT * FROM unified_workflow_steps WHERE workflow_id = $1", {pg::uuid(flow)}).one());
  EXPECT_EQ(step.step_order, 3);
  // Stored as {"q": 1} and written back without the space, so what is compared is the parsed value
  // in compact form and not the original text.
  EXPECT_EQ(platform::json::to_string(*step.tool_input), R"({"q":1})");
  EXPECT_EQ(platform::json::to_string(step.metadata), "{}");

  pool().exec(
      "INSERT INTO workflow_validators (workflow_id, sort_order, kind) VALUES ($1, 1, 'output_row_created')",
      {pg::uuid(flow)});
  auto validator = wf::WorkflowValidator::from_row(
      pool().exec("SELECT * FROM workflow_validators WHERE workflow_id = $1", {pg::uuid(flow)}).one());
  EXPECT_EQ(validator.kind, "output_row_created");
  EXPECT_EQ(platform::json::to_string(validator.config), "{}");

  // A selection without every column fails with the decode error.
  try {
    (void)wf::UnifiedWorkflow::from_row(
        pool()
            .exec("SELECT workflow_id FROM unified_workflows WHERE workflow_id = $1", {pg::uuid(flow)})
            .one());
    // Reached only when the reader returned normally; without this line a reader that accepted the
    // short row would pass the test.
    ADD_FAILURE() << "decoded a partial row";
  } catch (const pg::Error& e) {
    // A failing SQL statement throws the same exception type, so the kind is what shows that the
    // query ran and the decoding failed.
    EXPECT_EQ(e.kind(), pg::Error::Kind::Decode);
  }
}

TEST_F(WorkflowTables, DeletingAWorkflowCascadesAndDetachesTheOutbox) {
  auto owner = user();
  auto flow = workflow(owner);
  auto batch =
      pool()
          .exec(
              "INSERT INTO workflow_run_batches (workflow_id, user_id, input_kind, total_count, status) "
              "VALUES ($1, $2, 'files', 1, 'running') RETURNING batch_id",
              {pg::uuid(flow), pg::uuid(owner)})
          .one()
          .get<Uuid>(0);
  // Ties the run to both the workflow and the batch, so the delete further down has to get past
  // the key between runs and batches too.
  pool().exec("INSERT INTO unified_workflow_runs (workflow_id, user_id, batch_id) VALUES ($1, $2, $3)",
              {pg::uuid(flow), pg::uuid(owner), pg::uuid(batch)});
  // `RETURNING *` gives the reader the complete row, with the defaults filled in, without a second
  // query.
  auto action =
      pool()
          .exec(
              "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary, "
              "workflow_id) VALUES ($1, 'send_email', '{}', 'Send', $2) RETURNING *",
              {pg::uuid(owner), pg::uuid(flow)})
          .one();
  auto queued = wf::PendingExternalAction::from_row(action);
  EXPECT_EQ(queued.workflow_id, flow);
  EXPECT_EQ(queued.status, "pending");
  auto queued_text = platform::json::to_string(queued);
  // The three members are searched as one piece of text, so this also fixes their order and the
  // absence of anything between them.
  EXPECT_NE(queued_text.find(R"("blocked_on_action_id":null,"status":"pending","execution_result":null)"),
            std::string::npos)
      << queued_text;

  // A fresh random id matches no workflow, so the key refuses it. The action keeps its link to
  // `flow`, which the last check of this test needs in order to see the link being cleared.
  EXPECT_EQ(sqlstate_of("UPDATE pending_external_actions SET workflow_id = $1 WHERE action_id = $2",
                        {pg::uuid(Uuid::v4()), pg::uuid(queued.action_id)}),
            "23503 pending_external_actions_workflow_id_fkey");
  // A foreign key is checked only for rows that the update touches. Without the run inserted
  // above, this statement would change nothing and succeed.
  EXPECT_EQ(sqlstate_of("UPDATE unified_workflow_runs SET process_id = $1 WHERE workflow_id = $2",
                        {pg::uuid(Uuid::v4()), pg::uuid(flow)}),
            "23503 unified_workflow_runs_process_id_fkey");

  // Only the workflow is deleted by hand; whatever else changes from here on is done by the
  // foreign keys.
  pool().exec("DELETE FROM unified_workflows WHERE workflow_id = $1", {pg::uuid(flow)});
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_run_batches WHERE batch_id = $1", {pg::uuid(batch)})
                .one()
                .get<std::int64_t>(0),
            0);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(flow)})
                .one()
                .get<std::int64_t>(0),
            0);
  // The action outlives its workflow: the row can still be found by its id, and its link has
  // become null. Batches and runs, in contrast, are gone.
  EXPECT_TRUE(pool()
                  .exec("SELECT workflow_id FROM pending_external_actions WHERE action_id = $1",
                        {pg::uuid(queued.action_id)})
                  .one()
                  .is_null(0));
}

}  // namespace
