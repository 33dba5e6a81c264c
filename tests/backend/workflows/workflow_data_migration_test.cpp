// The copy of the older template chains and recorded agent workflows into the unified tables, run
// again over rows written into the older tables of a real database: ids kept, chain steps, runs
// and step results carried over, recorded steps numbered by position, odd steps skipped, and a
// second run changing nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "auth/auth_user.hpp"
#include "embedded_migrations.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

// Dereferenced without a check at static initialization, so the default user id has to be
// well-formed UUID text. The template, the chain, its run and both recorded workflows belong to
// this user.
const Uuid kOwner = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// The test writes rows into the older tables through id_of, replays the copy with run_copy, then
// reads the unified tables. Rows inserted after a replay would not be part of what it copies.
class WorkflowDataMigration : public zarvo_test::DatabaseSuite {
 protected:
  // Finds the script by its version number among the embedded files. A miss records a non-fatal
  // failure and yields an empty view, so run_copy still goes on with an empty text and the test
  // ends up failed.
  static std::string_view copy_sql() {
    for (const auto& f : zarvo_backend::embedded_migrations::files())
      if (f.version == 20260411000002) return f.sql;
    ADD_FAILURE() << "the copy migration is not embedded";
    return {};
  }
  static void run_copy() {
    auto lease = pool().acquire();
    (*lease).batch(copy_sql());
  }
  // Takes an INSERT that writes one row and returns its id as the first column; that id is read as
  // a Uuid and bound in later statements.
  static Uuid id_of(const std::string& sql, std::initializer_list<pg::Param> params) {
    return pool().exec(sql, params).one().get<Uuid>(0);
  }
};

TEST_F(WorkflowDataMigration, CopiesChainsAndRecordedWorkflowsUnderTheirIds) {
  const auto template_id = id_of(
      "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ($1, 'T', 'p') RETURNING template_id",
      {pg::uuid(kOwner)});
  const auto chain = id_of(
      "INSERT INTO workflows (user_id, name, description) VALUES ($1, 'Chain', 'two steps') RETURNING "
      "workflow_id",
      {pg::uuid(kOwner)});
  // This id is kept because the step result below points at it and the copied result is later
  // looked up by it.
  const auto step1 = id_of(
      "INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, 1) RETURNING "
      "step_id",
      {pg::uuid(chain), pg::uuid(template_id)});
  id_of(
      "INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, 2) RETURNING "
      "step_id",
      {pg::uuid(chain), pg::uuid(template_id)});
  const auto run = id_of(
      "INSERT INTO workflow_runs (workflow_id, user_id, status, error_message) VALUES ($1, $2, 'failed', "
      "'boom') "
      "RETURNING run_id",
      {pg::uuid(chain), pg::uuid(kOwner)});
  const auto result = id_of(
      "INSERT INTO workflow_step_results (run_id, step_id, status, rows_created) VALUES ($1, $2, "
      "'completed', 3) "
      "RETURNING result_id",
      {pg::uuid(run), pg::uuid(step1)});

  // Recorded steps: two claim position 2, one has none, one is no object, one is a tool result.
  const auto recorded = id_of(
      "INSERT INTO agent_workflows (user_id, name, input_entity_type_id, steps, status) VALUES ($1, 'Rec', "
      "$2, "
      "$3, 'archived') RETURNING workflow_id",
      {pg::uuid(kOwner), pg::uuid(Uuid::v4()),
       pg::jsonb(R"([{"step_type":"tool_call","tool_name":"grep","tool_input":{"p":1},"step_order":2,)"
                 R"("duration_ms":5,"tool_output_preview":"3 hits"},)"
                 R"({"step_type":"user_prompt","content":"hi","step_order":2},)"
                 R"("not a step",)"
                 R"({"step_type":"tool_result","tool_name":"grep","tool_input":null},)"
                 R"({"step_type":"tool_call","tool_name":"read_file","step_order":1}])")});
  // Here steps holds a JSON object in place of a list, which has to give zero copied steps without
  // failing the copy.
  const auto odd = id_of(
      "INSERT INTO agent_workflows (user_id, name, steps) VALUES ($1, 'Odd', '{\"not\":\"a list\"}') "
      "RETURNING workflow_id",
      {pg::uuid(kOwner)});

  run_copy();

  auto w = pool()
               .exec("SELECT name, description, execution_mode FROM unified_workflows WHERE workflow_id = $1",
                     {pg::uuid(chain)})
               .one();
  EXPECT_EQ(w.get<std::string>(0), "Chain");
  EXPECT_EQ(w.get<std::string>(2), "template_chain");
  // Both steps use the same template, so the count is 2 only when each kept its chain and template
  // ids and got the step type template.
  EXPECT_EQ(
      pool()
          .exec(
              "SELECT count(*) FROM unified_workflow_steps WHERE workflow_id = $1 AND step_type = 'template' "
              "AND template_id = $2",
              {pg::uuid(chain), pg::uuid(template_id)})
          .one()
          .get<std::int64_t>(0),
      2);
  auto r = pool()
               .exec(
                   "SELECT status::text, error_message, execution_mode FROM unified_workflow_runs WHERE "
                   "run_id = $1",
                   {pg::uuid(run)})
               .one();
  EXPECT_EQ(r.get<std::string>(0), "failed");
  EXPECT_EQ(r.get<std::string>(1), "boom");
  EXPECT_EQ(r.get<std::string>(2), "template_chain");
  // Filtering on result and step id together means the row is found only when both ids were
  // carried over unchanged.
  EXPECT_EQ(
      pool()
          .exec(
              "SELECT rows_created FROM unified_workflow_step_results WHERE result_id = $1 AND step_id = $2",
              {pg::uuid(result), pg::uuid(step1)})
          .one()
          .get<std::int32_t>(0),
      3);

  // The older table holds one entity type id per workflow, the unified one a JSON array, so one id
  // becomes an array of length 1.
  auto a = pool()
               .exec(
                   "SELECT execution_mode, status, jsonb_array_length(input_entity_type_ids) FROM "
                   "unified_workflows WHERE workflow_id = $1",
                   {pg::uuid(recorded)})
               .one();
  EXPECT_EQ(a.get<std::string>(0), "agent");
  EXPECT_EQ(a.get<std::string>(1), "archived");
  EXPECT_EQ(a.get<std::int32_t>(2), 1);
  struct Step {
    std::int32_t order;
    std::string type;
    std::optional<std::string> tool;
    std::optional<std::string> content;
    std::string metadata;
  };
  std::vector<Step> steps;
  for (const auto& s : pool().exec("SELECT step_order, step_type, tool_name, content, metadata::text FROM "
                                   "unified_workflow_steps WHERE "
                                   "workflow_id = $1 ORDER BY step_order",
                                   {pg::uuid(recorded)}))
    steps.push_back({s.get<std::int32_t>(0), s.get<std::string>(1), s.get<std::optional<std::string>>(2),
                     s.get<std::optional<std::string>>(3), s.get<std::string>(4)});
  // Five recorded elements minus the bare string leave four. ASSERT ends the test here on another
  // count, since the lines below index up to 3.
  ASSERT_EQ(steps.size(), 4u) << "the non-object element is skipped";
  // Ordered by the recorded step_order (1, 2, 2, then none), ties by position.
  EXPECT_EQ(steps[0].tool, "read_file");
  // grep and the user prompt both claim position 2; grep stands first in the recorded list, so it
  // comes first here.
  EXPECT_EQ(steps[1].tool, "grep");
  // Parsed before comparing, so key order and spacing do not matter. The exact match also shows
  // that fields with their own column, such as tool_name, are not repeated in metadata.
  EXPECT_EQ(bj::parse(steps[1].metadata), bj::parse(R"({"duration_ms":5,"tool_output_preview":"3 hits"})"));
  EXPECT_EQ(steps[2].type, "user_prompt");
  EXPECT_EQ(steps[2].content, "hi");
  EXPECT_EQ(steps[3].type, "tool_call") << "a recorded tool result becomes a tool call";
  // The recorded values 1, 2, 2 and none come out as 1, 2, 3, 4, so positions are unique and
  // without gaps.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].order, static_cast<std::int32_t>(i + 1));

  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM unified_workflow_steps WHERE workflow_id = $1", {pg::uuid(odd)})
                .one()
                .get<std::int64_t>(0),
            0);

  // A second run changes nothing.
  const auto before = pool().exec("SELECT count(*) FROM unified_workflow_steps").one().get<std::int64_t>(0);
  run_copy();
  // The total over all workflows is compared, so a step added by the second run to the chain or to
  // the recorded workflow would show.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM unified_workflow_steps").one().get<std::int64_t>(0), before);
}

}  // namespace
