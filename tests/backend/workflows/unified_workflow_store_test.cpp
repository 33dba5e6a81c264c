// The unified workflow store on a real database: create with its mode detection and checks, the
// template chain check, reads with template names, the list, the archive, and the update with
// its step and validator replacement; then the definition routes over a real listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace wf = zarvo_backend::models::workflow;
namespace store = zarvo_backend::services::unified_workflow_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Owner of the rows the helpers insert unless a test names another user, and the id the direct
// store calls pass. It comes from the backend's own default-user constant, so rows made by SQL
// belong to the user the routes act for. The dereference relies on that constant being a
// well-formed UUID.
const Uuid kCaller = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// Shared fixture for the store tests and, through WorkflowRoutes, the route tests. It inserts
// prerequisite rows by plain SQL, builds requests from JSON text with the project's own parser,
// and turns a refusal into a string, so a test can list bodies beside the exact messages they must
// produce.
class WorkflowStore : public zarvo_test::DatabaseSuite {
 protected:
  // The name gets the first eight characters of a random UUID, giving for example "One_1a2b3c4d",
  // so repeated calls with the same base name store different names. The type has no field
  // definitions, because the chain check only compares type ids.
  static Uuid entity_type(const std::string& name) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, '[]') "
            "RETURNING entity_type_id",
            {pg::uuid(kCaller), pg::text(name + "_" + Uuid::v4().str().substr(0, 8))})
        .one()
        .get<Uuid>(0);
  }
  // `inputs` is the text of a JSON array of entity type ids and goes into the column unchecked; a
  // nullopt `output` stores a template with no output type. Inserting by SQL lets a test give the
  // template to another owner, whose users row must be inserted first, as the chain check test
  // does.
  static Uuid prompt_template(const std::string& name, std::optional<Uuid> output, const std::string& inputs,
                              const Uuid& owner = kCaller) {
    return pool()
        .exec(
            "INSERT INTO prompt_templates (user_id, name, prompt_text, input_entity_type_ids, "
            "output_entity_type_id) VALUES ($1, $2, 'p', $3, $4) RETURNING template_id",
            {pg::uuid(owner), pg::text(name), pg::jsonb(inputs), pg::uuid(output)})
        .one()
        .get<Uuid>(0);
  }
  static wf::CreateUnifiedWorkflowRequest create_body(const std::string& json) {
    return platform::json::parse<wf::CreateUnifiedWorkflowRequest>(json);
  }
  static wf::UpdateUnifiedWorkflowRequest update_body(const std::string& json) {
    return platform::json::parse<wf::UpdateUnifiedWorkflowRequest>(json);
  }
  // The argument is pasted into the statement unescaped, so it may carry a WHERE clause after the
  // table name, as in `count("unified_workflows WHERE name = 'Bad'")`. Pass only text written in
  // the tests.
  static std::int64_t count(const std::string& table) {
    return pool().exec("SELECT count(*) FROM " + table).one().get<std::int64_t>(0);
  }
  // Returns "" when `fn` finishes, so an expected "" means success and a missing refusal shows up
  // as a mismatch. Only AppError is caught; another exception type leaves the helper and fails the
  // test by itself.
  static std::string failure(const std::function<void()>& fn) {
    try {
      fn();
      return "";
    } catch (const AppError& e) {
      // display() puts the error's kind in front, such as "Bad request: " or "Not found: ". The
      // route tests compare the bare message from the response body, which lacks that prefix.
      return e.display();
    }
  }
  // Adds the JSON quotes, so an id can be spliced into a raw JSON body as a string value.
  static std::string quoted(const Uuid& id) { return "\"" + id.str() + "\""; }
};

// Covers detection when the body names no mode, then a full body whose explicit mode must win over
// what its steps suggest.
TEST_F(WorkflowStore, CreateDetectsTheModeAndAnswersTheStoredWorkflow) {
  auto a = prompt_template("A", std::nullopt, "[]");
  auto b = prompt_template("B", std::nullopt, "[]");
  struct Case {
    std::string steps, mode;
  };
  // Two template steps give template_chain. One step of another type turns the whole workflow into
  // an agent one, and so does an empty list, which must not count as "nothing but templates".
  for (const auto& c : std::vector<Case>{
           {R"([{"step_order":1,"step_type":"template","template_id":)" + quoted(a) +
                R"(},{"step_order":2,"step_type":"template","template_id":)" + quoted(b) + "}]",
            "template_chain"},
           {R"([{"step_order":1,"step_type":"template","template_id":)" + quoted(a) +
                R"(},{"step_order":2,"step_type":"user_prompt","content":"x"}])",
            "agent"},
           {"[]", "agent"},
       }) {
    // The body holds only a name and steps, so the status, the approval flag and the accepted
    // kinds checked below are the defaults given at creation.
    auto detail =
        store::create_workflow(pool(), kCaller, create_body(R"({"name":"n","steps":)" + c.steps + "}"));
    EXPECT_EQ(detail.workflow.execution_mode, c.mode) << c.steps;
    EXPECT_EQ(detail.workflow.status, "active");
    EXPECT_TRUE(detail.workflow.require_approval);
    EXPECT_EQ(detail.workflow.accepted_input_kinds, std::vector<std::string>{"rows"});
  }
  // The steps are sent as position 5 and then 2, enabled_tools is sent empty while
  // allowed_fs_roots is left out, and the validator brings its own id. Each of these choices is
  // checked separately below.
  auto detail = store::create_workflow(
      pool(), kCaller,
      create_body(
          R"({"name":"Full","execution_mode":"tag_triggered","enabled_tools":[],"config":{"model_id":"m"},)"
          R"("default_concurrency":{"kind":"parallel_bounded","max":2},"default_file_scope":{"limit":3},)"
          R"("steps":[{"step_order":5,"step_type":"template","template_id":)" +
          quoted(a) +
          R"(},{"step_order":2,"step_type":"tool_call","tool_name":"grep","tool_input":{"q":1}}],)"
          R"("validators":[{"validator_id":"00000000-0000-0000-0000-000000000001","sort_order":1,)"
          R"("kind":"output_row_created","config":{}}]})"));
  EXPECT_EQ(detail.workflow.execution_mode, "tag_triggered");
  // An empty tool list and an absent one are different stored values: the first comes back as a
  // present, empty list, the second as no value. The ASSERT ends the test before the next line
  // could dereference an empty optional.
  ASSERT_TRUE(detail.workflow.enabled_tools);
  EXPECT_TRUE(detail.workflow.enabled_tools->empty());
  EXPECT_FALSE(detail.workflow.allowed_fs_roots);
  // Comparing serialised text also pins the member order, kind before max, which comparing the
  // values would not.
  EXPECT_EQ(platform::json::to_string(*detail.workflow.default_concurrency),
            R"({"kind":"parallel_bounded","max":2})");
  ASSERT_EQ(detail.steps.size(), 2u);
  EXPECT_EQ(detail.steps[0].step_order, 2);  // positions as given, read in order
  EXPECT_EQ(detail.steps[1].step_order, 5);
  // The name is looked up through the step's template_id. Step 5 points at template "A"; the tool
  // call at position 2 has no template and so no name.
  EXPECT_EQ(detail.steps[1].template_name, "A");
  EXPECT_FALSE(detail.steps[0].template_name);
  ASSERT_EQ(detail.validators.size(), 1u);
  // An id sent with a new validator is not adopted; the stored validator gets a different one.
  // Clients must take the ids from the answer before they send an update.
  EXPECT_NE(detail.validators[0].validator_id.str(), "00000000-0000-0000-0000-000000000001");
}

// The producer outputs type One and the consumer accepts only type Two, so producer then consumer
// is a broken chain, while consumer then producer is a valid one because the consumer outputs
// nothing that must fit.
TEST_F(WorkflowStore, RefusedCreatesStoreNothing) {
  auto type1 = entity_type("One");
  auto type2 = entity_type("Two");
  auto producer = prompt_template("P", type1, "[]");
  auto consumer = prompt_template("C", std::nullopt, "[" + quoted(type2) + "]");
  auto open = prompt_template("O", std::nullopt, "[]");
  const auto before = count("unified_workflows");
  const Uuid kUnknown = Uuid::v4();
  // Builds one template step. With nullopt the template_id member is left out altogether, so
  // `tmpl(2, std::nullopt)` gives `{"step_order":2,"step_type":"template"}`.
  auto tmpl = [](int order, std::optional<Uuid> id) {
    return R"({"step_order":)" + std::to_string(order) + R"(,"step_type":"template")" +
           (id ? R"(,"template_id":)" + quoted(*id) : std::string()) + "}";
  };
  struct Case {
    std::string body, error;
  };
  // None of these bodies names a mode. Those with only template steps are detected as
  // template_chain, which is what brings in the chain check and the refusal of "files"; that is
  // why a message can name a mode the request never sent. An unknown template is reported with its
  // index in the request, not with the bare "not found" that the chain check gives when called
  // directly.
  const std::vector<Case> cases = {
      {R"({"name":"n","steps":[)" + tmpl(1, producer) + "," + tmpl(2, std::nullopt) + "]}",
       "Bad request: template step missing template_id"},
      {R"({"name":"n","steps":[)" + tmpl(1, producer) + "," + tmpl(2, consumer) + "]}",
       "Bad request: Step 1 output type is not in step 2 input types"},
      // Sent as positions 2 then 1: checked as 1 then 2, the producer first, whose type the
      // consumer does not take (in request order the pair would pass).
      {R"({"name":"n","steps":[)" + tmpl(2, consumer) + "," + tmpl(1, producer) + "]}",
       "Bad request: Step 1 output type is not in step 2 input types"},
      {R"({"name":"n","steps":[)" + tmpl(1, producer) + "," + tmpl(2, kUnknown) + "]}",
       "Bad request: steps[1].template_id: no prompt template " + kUnknown.str() + " of yours exists"},
      {R"({"name":"n","default_concurrency":{"kind":"parallel_bounded","max":0},"steps":[]})",
       "Bad request: ParallelBounded.max must be >= 1"},
      {R"({"name":"n","config":{"Ab":1},"steps":[]})",
       R"(Bad request: workflow config key "Ab": must start with [a-z_])"},
      {R"({"name":"n","accepted_input_kinds":["rows","files"],"steps":[)" + tmpl(1, open) + "]}",
       "Bad request: accepted_input_kinds cannot include 'files' when execution_mode is 'template_chain'; "
       "switch "
       "to 'agent' mode for folder-scoped runs"},
      {R"({"name":"n","default_file_scope":{"extensions":[".md"]},"steps":[]})",
       R"(Bad request: default_file_scope.extensions[0] (".md"): drop the leading '.')"},
      {R"({"name":"n","steps":[],"validators":[{"sort_order":1,"kind":"row_exists","config":{}}]})",
       "Bad request: validators[0].kind: unknown validator kind: row_exists"},
  };
  // The whole message is compared, so a body refused for a different reason than the listed one
  // fails here too.
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { store::create_workflow(pool(), kCaller, create_body(c.body)); }), c.error)
        << c.body;
  // The producer last: the consumer has no output type, so the pair passes.
  EXPECT_NO_THROW(store::create_workflow(
      pool(), kCaller,
      create_body(R"({"name":"fits","steps":[)" + tmpl(1, consumer) + "," + tmpl(2, producer) + "]}")));
  // Nine refused bodies add no rows and the one accepted workflow, "fits", adds one.
  EXPECT_EQ(count("unified_workflows"), before + 1);

  // Counted after "fits" stored its two steps, so the last check of this test sees only what the
  // two refusals below might leave behind.
  const auto steps_before = count("unified_workflow_steps");
  auto dup = failure([&] {
    store::create_workflow(pool(), kCaller,
                           create_body(R"({"name":"dup","steps":[{"step_order":1,"step_type":"tool_call"},)"
                                       R"({"step_order":1,"step_type":"user_prompt"}]})"));
  });
  // Indexes in the message count from 0 in request order, while positions are the step_order
  // values: the second step, steps[1], asks for position 1, which steps[0] already holds.
  EXPECT_EQ(dup, "Bad request: steps[1].step_order: position 1 is already taken by steps[0]");
  auto bad_mode = failure([&] {
    store::create_workflow(pool(), kCaller,
                           create_body(R"({"name":"m","execution_mode":"batch","steps":[]})"));
  });
  EXPECT_EQ(bad_mode,
            "Bad request: execution_mode: unknown mode 'batch' (expected 'template_chain', 'agent' or "
            "'tag_triggered')");
  EXPECT_EQ(count("unified_workflows"), before + 1);
  EXPECT_EQ(count("unified_workflow_steps"), steps_before);
}

// Calls the chain check directly, then shows the same ownership rule on create and on read.
TEST_F(WorkflowStore, ChainCheckReadsOnlyTheCallersTemplates) {
  const Uuid other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  auto mine = prompt_template("Mine", std::nullopt, "[]");
  auto theirs = prompt_template("Theirs", std::nullopt, "[]", other);
  // The check takes a connection and not the pool, so the test leases one. It stays leased until
  // the test ends.
  auto lease = pool().acquire();
  // A template of another user gets the same answer as one that does not exist, so the caller
  // cannot learn that it is there.
  EXPECT_EQ(failure([&] {
              store::validate_template_chain(*lease, {{1, mine}, {2, theirs}}, kCaller);
            }),
            "Not found: not found");
  // A single step without a template passes here, whereas the two-step chain in the test above is
  // refused for its missing template_id. A lone step has no neighbour to fit.
  EXPECT_EQ(failure([&] { store::validate_template_chain(*lease, {{1, std::nullopt}}, kCaller); }), "");
  // The same template may follow itself. "Mine" has neither an output type nor input types, so
  // there is nothing to mismatch.
  EXPECT_EQ(failure([&] { store::validate_template_chain(*lease, {{1, mine}, {2, mine}}, kCaller); }), "");
  // Another user's template cannot be named by a step; one stored there all the same lends no
  // name to the caller's read.
  EXPECT_EQ(
      failure([&] {
        store::create_workflow(
            pool(), kCaller,
            create_body(R"({"name":"n","steps":[{"step_order":1,"step_type":"tool_call","template_id":)" +
                        quoted(theirs) + "}]}"));
      }),
      "Bad request: steps[0].template_id: no prompt template " + theirs.str() + " of yours exists");
  // Created without a template because the store would refuse the foreign id. The UPDATE that
  // follows writes it into the row directly, which is the only way to reach this state here.
  auto created = store::create_workflow(
      pool(), kCaller, create_body(R"({"name":"n","steps":[{"step_order":1,"step_type":"tool_call"}]})"));
  pool().exec("UPDATE unified_workflow_steps SET template_id = $2 WHERE workflow_id = $1",
              {pg::uuid(created.workflow.workflow_id), pg::uuid(theirs)});
  auto detail = store::get_workflow(pool(), created.workflow.workflow_id, kCaller);
  ASSERT_EQ(detail.steps.size(), 1u);
  // The step itself is still returned; only the name is withheld, so the lookup must filter by
  // owner without dropping the step.
  EXPECT_FALSE(detail.steps[0].template_name);
}

TEST_F(WorkflowStore, ListArchiveAndOwnership) {
  auto first = store::create_workflow(pool(), kCaller, create_body(R"({"name":"first","steps":[]})"));
  auto second = store::create_workflow(pool(), kCaller, create_body(R"({"name":"second","steps":[]})"));
  // Keeps only the two workflows made here, in the order the store returns them, so other rows of
  // the same user in the database do not disturb the comparison.
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& w : store::list_workflows(pool(), kCaller))
      if (w.workflow_id == first.workflow.workflow_id || w.workflow_id == second.workflow.workflow_id)
        names.push_back(w.name);
    return names;
  };
  // The list runs newest first: "second" was created later and comes before "first".
  EXPECT_EQ(listed(), (std::vector<std::string>{"second", "first"}));
  // Deleting archives. The row leaves the list but can still be read by id, with status
  // "archived", and a repeated call on an archived workflow succeeds.
  store::delete_workflow(pool(), first.workflow.workflow_id, kCaller);
  store::delete_workflow(pool(), first.workflow.workflow_id, kCaller);  // again: still fine
  EXPECT_EQ(listed(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(store::get_workflow(pool(), first.workflow.workflow_id, kCaller).workflow.status, "archived");
  // A random id owns nothing, so reading, deleting and updating the caller's workflow must each
  // answer as if it did not exist. The update body is empty, which shows that ownership is checked
  // even when there is nothing to change.
  const Uuid stranger = Uuid::v4();
  EXPECT_EQ(failure([&] { store::get_workflow(pool(), second.workflow.workflow_id, stranger); }),
            "Not found: not found");
  EXPECT_EQ(failure([&] { store::delete_workflow(pool(), second.workflow.workflow_id, stranger); }),
            "Not found: not found");
  EXPECT_EQ(failure([&] {
              store::update_workflow(pool(), second.workflow.workflow_id, stranger, update_body("{}"));
            }),
            "Not found: not found");
  EXPECT_TRUE(store::list_workflows(pool(), stranger).empty());
}

// A list sent with an update stands for the complete new list: entries with a known id are kept
// and rewritten, those without an id are added, and stored ones left out are removed.
TEST_F(WorkflowStore, UpdateReplacesStepsAndValidatorsAsWholes) {
  auto created = store::create_workflow(
      pool(), kCaller,
      create_body(R"({"name":"n","enabled_tools":["grep"],"description":"d","steps":[)"
                  R"({"step_order":1,"step_type":"user_prompt","content":"one"},)"
                  R"({"step_order":2,"step_type":"tool_call","tool_name":"t","tool_input":{"a":1}},)"
                  R"({"step_order":3,"step_type":"user_prompt","content":"three"}],)"
                  R"("validators":[{"sort_order":1,"kind":"output_row_created","config":{}},)"
                  R"({"sort_order":2,"kind":"entity_field_equals","config":{"field":"x"}}]})"));
  const auto id = created.workflow.workflow_id;
  // Steps come back sorted by position, so s1, s2 and s3 are the steps at 1, 2 and 3. The
  // validators follow their sort_order in the same way.
  const auto s1 = created.steps[0].step_id, s2 = created.steps[1].step_id, s3 = created.steps[2].step_id;
  const auto v1 = created.validators[0].validator_id, v2 = created.validators[1].validator_id;

  // Kept steps in reverse order with swapped positions, kept validators with swapped positions.
  auto swapped = store::update_workflow(
      pool(), id, kCaller,
      update_body(R"({"description":null,"steps":[)"
                  R"({"step_id":)" +
                  quoted(s3) +
                  R"(,"step_order":1,"step_type":"user_prompt","content":"three"},)"
                  R"({"step_id":)" +
                  quoted(s2) +
                  R"(,"step_order":2,"step_type":"tool_call","tool_name":"t"},)"
                  R"({"step_id":)" +
                  quoted(s1) +
                  R"(,"step_order":3,"step_type":"user_prompt","content":"one"}],)"
                  R"("validators":[{"validator_id":)" +
                  quoted(v1) +
                  R"(,"sort_order":2,"kind":"output_row_created","config":{}},)"
                  R"({"validator_id":)" +
                  quoted(v2) + R"(,"sort_order":1,"kind":"entity_field_equals","config":null}]})"));
  // The steps now read s3 at 1, s2 at 2 and s1 at 3. The first and last trade places within one
  // update, so the position check must look at the final list and not at the positions still
  // stored.
  ASSERT_EQ(swapped.steps.size(), 3u);
  EXPECT_EQ(swapped.steps[0].step_id, s3);
  EXPECT_EQ(swapped.steps[2].step_id, s1);
  // Step 2 was created with the input {"a":1}, and the update leaves tool_input out. A kept step
  // loses what the request does not repeat, so clients must send each step complete.
  EXPECT_FALSE(swapped.steps[1].tool_input);  // rewritten in full, not merged
  // The validators were sent as v1 then v2 with positions 2 and 1, and they come back by position,
  // not in request order.
  EXPECT_EQ(swapped.validators[0].validator_id, v2);
  EXPECT_EQ(swapped.validators[1].validator_id, v1);
  EXPECT_EQ(swapped.workflow.description, "d");  // null keeps
  EXPECT_GT(swapped.workflow.updated_at, created.workflow.updated_at);

  // A foreign step id refuses the whole update.
  auto other = store::create_workflow(
      pool(), kCaller, create_body(R"({"name":"o","steps":[{"step_order":1,"step_type":"user_prompt"}]})"));
  // A step id that exists and belongs to the same user, but to a different workflow. Matching on
  // the step id alone would let one workflow take over another's step.
  const auto foreign = other.steps[0].step_id;
  EXPECT_EQ(failure([&] {
              store::update_workflow(
                  pool(), id, kCaller,
                  update_body(R"({"name":"renamed","steps":[{"step_id":)" + quoted(foreign) +
                              R"(,"step_order":1,"step_type":"user_prompt"}]})"));
            }),
            "Bad request: step_id " + foreign.str() + " does not belong to this workflow");
  // The refused body also carried a new name. The old name and the three steps show that no part
  // of it was applied, and the other workflow still has its own step.
  auto unchanged = store::get_workflow(pool(), id, kCaller);
  EXPECT_EQ(unchanged.workflow.name, "n");
  EXPECT_EQ(unchanged.steps.size(), 3u);
  EXPECT_EQ(store::get_workflow(pool(), other.workflow.workflow_id, kCaller).steps.size(), 1u);

  // The three states of a clearable member.
  auto tools = [&](const std::string& body) {
    return store::update_workflow(pool(), id, kCaller, update_body(body)).workflow.enabled_tools;
  };
  // These three calls run in order on the same row. An absent member keeps ["grep"], an empty list
  // is stored as an empty list, and null clears the value. This differs from description above,
  // where null leaves the old text.
  EXPECT_EQ(tools("{}"), std::vector<std::string>{"grep"});
  EXPECT_EQ(tools(R"({"enabled_tools":[]})"), std::vector<std::string>{});
  EXPECT_EQ(tools(R"({"enabled_tools":null})"), std::nullopt);

  // Absent lists keep; empty lists delete everything.
  EXPECT_EQ(store::update_workflow(pool(), id, kCaller, update_body("{}")).steps.size(), 3u);
  // Must come after the check that absent lists keep their three steps, since it removes them for
  // good.
  auto emptied = store::update_workflow(pool(), id, kCaller, update_body(R"({"steps":[],"validators":[]})"));
  EXPECT_TRUE(emptied.steps.empty());
  EXPECT_TRUE(emptied.validators.empty());
}

// An update judges what the request sends, against the mode that is stored. It does not go back
// over stored members that the request leaves alone.
TEST_F(WorkflowStore, UpdateChecksBeforeWritingAndKeepsTheCreateOnlyRules) {
  // Naming "agent" is what lets this body through. Two template steps would otherwise be detected
  // as template_chain, where both the "files" kind and the missing template ids are refused.
  auto created = store::create_workflow(
      pool(), kCaller,
      create_body(
          R"({"name":"n","accepted_input_kinds":["rows","files"],"steps":[{"step_order":1,"step_type":"template"},)"
          R"({"step_order":2,"step_type":"template"}],"execution_mode":"agent"})"));
  const auto id = created.workflow.workflow_id;
  // Only the mode: neither the stored kinds nor the stored steps are checked.
  auto moved =
      store::update_workflow(pool(), id, kCaller, update_body(R"({"execution_mode":"template_chain"})"));
  // From here the stored mode is template_chain, and the first and third case below depend on it:
  // neither body names a mode, yet both are refused by the rules of that mode.
  EXPECT_EQ(moved.workflow.execution_mode, "template_chain");
  struct Case {
    std::string body, error;
  };
  // Where a body has more than one thing wrong, the expected text also fixes which is reported.
  // Both validator cases send a number as config, but the answer names the unknown kind in one and
  // the foreign validator id in the other.
  for (
      const auto& c : std::vector<Case>{
          {R"({"accepted_input_kinds":["files"]})",
           "Bad request: accepted_input_kinds cannot include 'files' when execution_mode is "
           "'template_chain'"},
          {R"({"name":"x","default_concurrency":{"kind":"parallel_bounded","max":0}})",
           "Bad request: ParallelBounded.max must be >= 1"},
          {R"({"name":"x","steps":[{"step_order":1,"step_type":"template"},{"step_order":2,"step_type":"template"}]})",
           "Bad request: template step missing template_id"},
          {R"({"name":"x","default_file_scope":"x"})",
           R"(Bad request: default_file_scope: invalid type: string "x", expected struct FileScope)"},
          {R"({"name":"x","validators":[{"sort_order":1,"kind":"k","config":1}]})",
           "Bad request: validators[0].kind: unknown validator kind: k"},
          {R"({"name":"x","validators":[{"validator_id":"00000000-0000-0000-0000-000000000009","sort_order":1,)"
           R"("kind":"output_row_created","config":1}]})",
           "Bad request: validator_id 00000000-0000-0000-0000-000000000009 does not belong to this workflow"},
      })
    EXPECT_EQ(failure([&] { store::update_workflow(pool(), id, kCaller, update_body(c.body)); }), c.error)
        << c.body;
  // Five of the six refused bodies carried the name "x", so the name "n" shows that none was
  // written in part. The unchanged updated_at shows that a refused update does not even touch the
  // row.
  auto after = store::get_workflow(pool(), id, kCaller);
  EXPECT_EQ(after.workflow.name, "n");
  EXPECT_EQ(after.steps.size(), 2u);
  EXPECT_EQ(after.workflow.updated_at, moved.workflow.updated_at);
}

// A step stored at the top of the 32-bit column (before positions were bounded) no longer makes
// every later edit fail, and kept steps can take any free position, a request's new step too.
TEST_F(WorkflowStore, UpdatesMoveKeptStepsWhateverTheirStoredPositions) {
  // Step a starts at 1 and step b at 2, with one validator at 1. They are created at ordinary
  // positions because the API refuses the extreme ones set next.
  auto created = store::create_workflow(
      pool(), kCaller,
      create_body(R"({"name":"n","steps":[{"step_order":1,"step_type":"user_prompt","content":"a"},)"
                  R"({"step_order":2,"step_type":"user_prompt","content":"b"}],)"
                  R"("validators":[{"sort_order":1,"kind":"output_row_created","config":{}}]})"));
  const auto id = created.workflow.workflow_id;
  const auto a = created.steps[0].step_id, b = created.steps[1].step_id;
  const auto v = created.validators[0].validator_id;
  // 2147483647 is the largest 32-bit value, so code that shifted stored positions upwards to make
  // room would overflow on this row. Requests cannot store it: their bound is 2147383647, which is
  // 100000 lower. Hence the direct SQL.
  pool().exec("UPDATE unified_workflow_steps SET step_order = 2147483647 WHERE step_id = $1", {pg::uuid(b)});
  pool().exec("UPDATE workflow_validators SET sort_order = 2147483647 WHERE validator_id = $1",
              {pg::uuid(v)});
  // In one update b goes from 2147483647 to 5, a goes from 1 to 100002, and a new step without an
  // id takes 100001. Sorted by position the result is b, new, a.
  auto moved = store::update_workflow(
      pool(), id, kCaller,
      update_body(R"({"steps":[{"step_order":100001,"step_type":"user_prompt","content":"new"},)"
                  R"({"step_id":)" +
                  quoted(b) +
                  R"(,"step_order":5,"step_type":"user_prompt","content":"b"},)"
                  R"({"step_id":)" +
                  quoted(a) +
                  R"(,"step_order":100002,"step_type":"user_prompt","content":"a"}],)"
                  R"("validators":[{"validator_id":)" +
                  quoted(v) + R"(,"sort_order":3,"kind":"output_row_created","config":{}}]})"));
  ASSERT_EQ(moved.steps.size(), 3u);
  EXPECT_EQ(moved.steps[0].step_id, b);
  EXPECT_EQ(moved.steps[0].step_order, 5);
  EXPECT_EQ(moved.steps[1].content, "new");
  EXPECT_EQ(moved.steps[2].step_id, a);
  // at(0) throws on an empty list, so a lost validator fails the test and does not read past the
  // end.
  EXPECT_EQ(moved.validators.at(0).sort_order, 3);
}

// ---------------------------------------------------------------------------------------
// The routes over a real listener.

class WorkflowRoutes : public WorkflowStore {
 protected:
  // Each test gets its own listener on the same pool the inherited helpers use, so rows written
  // over HTTP can be counted by SQL and the other way round.
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // Drops the backend while the other members still exist, the environment guard below among them.
  void TearDown() override { backend_.reset(); }
  // Sends one request to this test's backend and returns status and body as received, leaving the
  // parsing to the test because some answers are not JSON.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
    return zarvo_test::http_request(method, backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // Built with the fixture and therefore before SetUp starts the backend, which keeps a user id
  // set on the developer's machine from replacing the default user that kCaller stands for.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(WorkflowRoutes, CreateReadListAndConfigKeys) {
  auto created =
      call("POST", "/api/automation/workflows",
           R"({"name":"Over HTTP","steps":[{"step_order":1,"step_type":"user_prompt","content":"hi"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto detail = bj::parse(created.body);
  const std::string id(detail.at("workflow").at("workflow_id").as_string());
  EXPECT_EQ(detail.at("steps").at(0).at("content"), "hi");
  EXPECT_EQ(detail.at("workflow").at("execution_mode"), "agent");

  auto read = call("GET", "/api/automation/workflows/" + id);
  EXPECT_EQ(read.status, 200);
  // Byte-for-byte equality: create must answer exactly what a later read gives, including member
  // order and timestamps.
  EXPECT_EQ(read.body, created.body);
  auto list = bj::parse(call("GET", "/api/automation/workflows").body);
  // The workflow just created is expected at index 0 because the list runs newest first.
  EXPECT_EQ(list.at("data").at(0).at("workflow_id"), bj::value(id));

  // A well-formed id that matches nothing gives 404; text that is not a UUID gives 400.
  EXPECT_EQ(call("GET", "/api/automation/workflows/" + Uuid::v4().str()).status, 404);
  EXPECT_EQ(call("GET", "/api/automation/workflows/not-a-uuid").status, 400);
  auto refused = call("POST", "/api/automation/workflows",
                      R"({"name":"x","steps":[],"default_concurrency":{"kind":"parallel_bounded","max":0}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(bj::parse(refused.body).at("error").at("message"), "ParallelBounded.max must be >= 1");
  auto missing = call("POST", "/api/automation/workflows", R"({"name":"x","steps":[{"step_order":1}]})");
  // A body that does not fit the request type gives 422 with plain text, while a well-formed body
  // with bad values gives 400 with a JSON error. Column 37 is the closing brace of the step
  // object, the point where the parser knows step_type is not coming.
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: steps[0]: missing field `step_type` "
            "at line 1 "
            "column 37");

  auto keys = call("GET", "/api/automation/workflows/_meta/config-keys");
  ASSERT_EQ(keys.status, 200);
  auto arr = bj::parse(keys.body).as_array();
  // Asserted so that arr[3] below is in range.
  ASSERT_EQ(arr.size(), 4u);
  EXPECT_EQ(arr[0].at("name"), "model_id");
  // The example is itself JSON text, so its quotes belong to the value and can be pasted straight
  // into a config object.
  EXPECT_EQ(arr[0].at("example"), "\"claude-sonnet-4-20250514\"");
  EXPECT_EQ(arr[3].at("name"), "max_cost_micro_usd");
}

// Bad definitions are refused with 400, the member named, before anything is written; no
// database words reach the client.
TEST_F(WorkflowRoutes, BadDefinitionsAnswer400NamingTheField) {
  // The target of the PATCH requests. It is valid and is read again at the end to show that none
  // of them changed it.
  auto existing =
      call("POST", "/api/automation/workflows",
           R"({"name":"Keep","steps":[{"step_order":1,"step_type":"user_prompt","content":"x"}]})");
  ASSERT_EQ(existing.status, 201) << existing.body;
  const std::string id(bj::parse(existing.body).at("workflow").at("workflow_id").as_string());
  const std::string unknown = Uuid::v4().str();
  const std::string prompt = R"({"step_order":1,"step_type":"user_prompt","content":"x"})";
  struct Case {
    std::string steps_and_more;  // members after "name"
    std::string message;
  };
  // The position limits are tested at their edges: 2147383648 is one past the highest allowed
  // value, 2147483647 still fits 32 bits yet is refused, and 0 and -3 lie below the lowest.
  const std::vector<Case> cases = {
      {R"("steps":[{"step_order":1,"step_type":"dance"}])",
       "steps[0].step_type: unknown step type 'dance' (expected 'template', 'tool_call' or 'user_prompt')"},
      {R"("execution_mode":"batch","steps":[])",
       "execution_mode: unknown mode 'batch' (expected 'template_chain', 'agent' or 'tag_triggered')"},
      {R"("steps":[)" + prompt + "," + prompt + "]",
       "steps[1].step_order: position 1 is already taken by steps[0]"},
      {R"("steps":[{"step_order":2147483647,"step_type":"user_prompt"}])",
       "steps[0].step_order: must be between 1 and 2147383647 (got 2147483647)"},
      {R"("steps":[{"step_order":2147383648,"step_type":"user_prompt"}])",
       "steps[0].step_order: must be between 1 and 2147383647 (got 2147383648)"},
      {R"("steps":[{"step_order":0,"step_type":"user_prompt"}])",
       "steps[0].step_order: must be between 1 and 2147383647 (got 0)"},
      {R"("steps":[{"step_order":1,"step_type":"tool_call","template_id":")" + unknown + R"("}])",
       "steps[0].template_id: no prompt template " + unknown + " of yours exists"},
      {R"("steps":[],"validators":[{"sort_order":1,"kind":"output_row_created","config":{}},)"
       R"({"sort_order":1,"kind":"entity_field_equals","config":{}}])",
       "validators[1].sort_order: position 1 is already taken by validators[0]"},
      {R"("steps":[],"validators":[{"sort_order":-3,"kind":"output_row_created","config":{}}])",
       "validators[0].sort_order: must be between 1 and 2147383647 (got -3)"},
  };
  for (const auto& c : cases) {
    // Both ways of writing a definition must give the same message. POST adds the name a new
    // workflow needs; PATCH sends the members alone to the existing workflow.
    for (const std::string method : {"POST", "PATCH"}) {
      SCOPED_TRACE(method + " " + c.steps_and_more);
      const auto answer =
          method == "POST"
              ? call("POST", "/api/automation/workflows", R"({"name":"Bad",)" + c.steps_and_more + "}")
              : call("PATCH", "/api/automation/workflows/" + id, "{" + c.steps_and_more + "}");
      ASSERT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(bj::parse(answer.body).at("error").at("message"), bj::value(c.message));
    }
  }
  EXPECT_EQ(count("unified_workflows WHERE name = 'Bad'"), 0);
  // Several refused PATCH bodies carried "steps":[], which would have emptied the list had it been
  // written before the bad member was noticed. The one step still being there rules that out.
  const auto kept = bj::parse(call("GET", "/api/automation/workflows/" + id).body);
  EXPECT_EQ(kept.at("workflow").at("execution_mode"), "agent");
  ASSERT_EQ(kept.at("steps").as_array().size(), 1u);
  EXPECT_EQ(kept.at("steps").at(0).at("content"), "x");
}

// The definition routes read and write the database the request names, as their neighbours do.
TEST_F(WorkflowRoutes, TheDefinitionRoutesUseTheRequestsDatabase) {
  // Declared first and so destroyed last: the backend and the registry, which hold this database's
  // pool, are gone before it is.
  zarvo_test::TestDatabase other;
  auto state = zarvo_auth_test::state_on(shared_pool());
  // "default" is the id used when a request names no connection. The registry must be complete and
  // set on the state before the state is moved into the backend.
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", shared_pool(), std::nullopt, std::nullopt});
  registry->add({"other", "Other", other.shared_pool(), std::nullopt, std::nullopt});
  state.connections = registry;
  zarvo_auth_test::RunningBackend backend(std::move(state));
  // Same request as call(), but to the local backend and with the header that picks the second
  // database.
  auto on_other = [&](const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt) {
    return zarvo_test::http_request(method, backend.url(path),
                                    {{"content-type", "application/json"}, {"X-Zarvo-Connection", "other"}},
                                    body);
  };
  const auto before = count("unified_workflows");
  auto created = on_other("POST", "/api/automation/workflows",
                          R"({"name":"Elsewhere","steps":[{"step_order":1,"step_type":"user_prompt"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(bj::parse(created.body).at("workflow").at("workflow_id").as_string());
  // Reads the default database directly. The workflow must turn up only in the other one, which
  // the next check counts.
  EXPECT_EQ(count("unified_workflows"), before) << "nothing written to the default database";
  EXPECT_EQ(other.pool()
                .exec("SELECT count(*) FROM unified_workflows WHERE name = 'Elsewhere'")
                .one()
                .get<std::int64_t>(0),
            1);
  EXPECT_EQ(on_other("GET", "/api/automation/workflows/" + id).status, 200);
  // The same id without the header goes to the default database, where it does not exist. This
  // would give 200 if reads ignored the header but looked everywhere.
  EXPECT_EQ(zarvo_test::http_request("GET", backend.url("/api/automation/workflows/" + id), {}).status, 404);
  const auto listed = bj::parse(on_other("GET", "/api/automation/workflows").body);
  ASSERT_EQ(listed.at("data").as_array().size(), 1u);
  EXPECT_EQ(listed.at("data").at(0).at("workflow_id"), bj::value(id));
}

TEST_F(WorkflowRoutes, PreviewFilesCountsUpToItsCapAndNormalisesExtensions) {
  zarvo_test::TempDir tmp;
  // Resolves symbolic links in the temporary path, since the expected file paths and messages
  // below are built from this root and compared as text.
  const auto root = std::filesystem::canonical(tmp.path);
  // No global git excludes of the machine's user.
  zarvo_test::ScopedEnv home("HOME", root.c_str());
  zarvo_test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const auto big = root / "big";
  std::filesystem::create_directories(big);
  // 700 files lie above the 500 that the answer lists at most, which leaves room to test limits on
  // both sides of the real total.
  for (int i = 0; i < 700; ++i) zarvo_test::write_file(big / ("n" + std::to_string(i) + ".txt"), "x");
  const auto small = root / "small";
  // The small folder mixes lower and upper case extensions, a file without one, files with and
  // without frontmatter, and one file in a subfolder.
  zarvo_test::write_file(small / "b.md", "---\nstatus: done\n---\n");
  zarvo_test::write_file(small / "A.MD", "---\nstatus: open\n---\n");
  zarvo_test::write_file(small / "c.txt", "x");
  zarvo_test::write_file(small / "README", "x");
  zarvo_test::write_file(small / "sub" / "d.md", "---\nstatus: done\n---\n");

  auto preview = [&](const std::string& body) {
    return call("POST", "/api/automation/workflows/preview-files", body);
  };
  // `rest` holds further members and must start with a comma, or be empty. The paths are inserted
  // without JSON escaping.
  auto body_for = [&](const std::filesystem::path& folder, const std::string& rest) {
    return R"({"folder_path":")" + folder.string() + R"(","fs_roots":[")" + root.string() + R"("])" + rest +
           "}";
  };
  struct Case {
    std::string body;
    std::uint64_t count;
    bool capped;
    std::size_t listed;
  };
  // The expected counts fit a count that stops at the larger of 500 and limit + 1. Limit 10 still
  // counts to 500; limit 698 stops at 699 with one file left, so it is capped; limit 699 reaches
  // 700, which is the whole folder, so it is not. The list stays at 500 entries whatever the
  // count.
  const Case cases[] = {
      {body_for(big, ""), 500, true, 500},
      {body_for(big, R"(,"limit":10)"), 500, true, 500},
      {body_for(big, R"(,"limit":1000)"), 700, false, 500},
      {body_for(big, R"(,"limit":699)"), 700, false, 500},
      {body_for(big, R"(,"limit":698)"), 699, true, 500},
  };
  for (const auto& c : cases) {
    auto answer = preview(c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto json = bj::parse(answer.body);
    EXPECT_EQ(json.at("matched_count").to_number<std::uint64_t>(), c.count) << c.body;
    EXPECT_EQ(json.at("matched_count_capped").as_bool(), c.capped) << c.body;
    EXPECT_EQ(json.at("files").as_array().size(), c.listed) << c.body;
  }

  // Returns the relative paths in the order of the answer, so ElementsAre checks the sorting as
  // well as the selection.
  auto names = [&](const std::string& body) {
    auto answer = preview(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const auto json = bj::parse(answer.body);
    for (const auto& f : json.at("files").as_array())
      out.emplace_back(f.at("file_relative_path").as_string());
    return out;
  };
  // Without "recursive" the file in sub is left out. Sorting goes by character code, which puts
  // the upper case names before the lower case ones.
  EXPECT_THAT(names(body_for(small, "")), testing::ElementsAre("A.MD", "README", "b.md", "c.txt"));
  // Leading dots are dropped and case is ignored, so "..MD" selects both .MD and .md files.
  // Storing a workflow is stricter: there an extension with a leading dot is refused.
  EXPECT_THAT(names(body_for(small, R"(,"recursive":true,"extensions":["..MD"])")),
              testing::ElementsAre("A.MD", "b.md", "sub/d.md"));
  // The query removes A.MD, whose status is "open", but keeps README and c.txt. A file that is not
  // Markdown is not judged by frontmatter and passes.
  EXPECT_THAT(names(body_for(small, R"(,"recursive":true,"frontmatter_query":{"predicates":)"
                                    R"([{"field":"status","op":"eq","value":"done"}]})")),
              testing::ElementsAre("README", "b.md", "c.txt", "sub/d.md"));
  auto answer = preview(body_for(small, ""));
  // Looks at the raw text up to "files", which pins the order of the two counters; comparing
  // parsed values would not notice a change.
  EXPECT_EQ(answer.body.substr(0, answer.body.find("\"files\"")),
            R"({"matched_count":4,"matched_count_capped":false,)");
  auto first = bj::parse(answer.body).at("files").at(0);
  EXPECT_EQ(bj::serialize(first), R"({"file_path":")" + (small / "A.MD").string() +
                                      R"(","file_relative_path":"A.MD","file_name":"A.MD"})");

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  // A folder of blanks counts as not given. "/" exists but lies above the allowed root, so it is
  // refused as outside, while a folder that does not exist is reported with the system's own error
  // text.
  const Refusal refusals[] = {
      {R"({"folder_path":"   ","fs_roots":["/"]})", 400, "folder_path is required"},
      {R"({"folder_path":"/tmp","fs_roots":[]})", 400,
       "fs_roots is required (configure your Read Allowlist)"},
      {body_for(root / "missing", ""), 400,
       "Cannot resolve folder " + (root / "missing").string() + ": No such file or directory (os error 2)"},
      {R"({"folder_path":"/","fs_roots":[")" + root.string() + R"("]})", 400,
       "Folder is outside fs_roots: /"},
      {body_for(small, R"(,"include_glob":"[")"), 400,
       "invalid include_glob \"[\": error parsing glob '[': unclosed character class; missing ']'"},
  };
  for (const auto& r : refusals) {
    auto refused = preview(r.body);
    EXPECT_EQ(refused.status, r.status) << r.body;
    EXPECT_EQ(bj::parse(refused.body).at("error").at("message"), bj::value(r.message)) << r.body;
  }
  // Leaving fs_roots out is a malformed body and gives 422, unlike the empty list above, which
  // parses and is then refused with 400.
  EXPECT_EQ(preview(R"({"folder_path":"/tmp"})").status, 422);
}

}  // namespace

namespace {

// The session and its steps are inserted by SQL, so the test controls exactly which kinds of step
// the extraction finds.
TEST_F(WorkflowStore, ExtractionStoresAnAgentWorkflowAndLinksTheConversation) {
  auto session = pool()
                     .exec(
                         "INSERT INTO agent_sessions (user_id, model, system_prompt, input_entity_type_ids) "
                         "VALUES ($1, 'm', 's', '{}') RETURNING session_id",
                         {pg::uuid(kCaller)})
                     .one()
                     .get<Uuid>(0);
  // The session has no steps yet. This must run before the insert below, which gives it its first
  // tool call.
  EXPECT_EQ(
      failure([&] { store::extract_from_session(pool(), session, kCaller, "Empty", std::nullopt); }),
      "Bad request: No tool calls found in this session. A workflow needs at least one tool call step.");
  // One call and its result. Only the call becomes a workflow step, hence the single step expected
  // afterwards.
  pool().exec(
      "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input) "
      "VALUES ($1, 1, 'tool_call', 'grep', '{\"pattern\": \"x\"}'), ($1, 2, 'tool_result', NULL, NULL)",
      {pg::uuid(session)});
  // An empty name is accepted and stored as it is, with no substitute made up for it.
  auto detail = store::extract_from_session(pool(), session, kCaller, "", std::string("From chat"));
  EXPECT_EQ(detail.workflow.execution_mode, "agent");
  EXPECT_EQ(detail.workflow.name, "");
  EXPECT_EQ(detail.workflow.source_session_id, session);
  ASSERT_EQ(detail.steps.size(), 1u);
  EXPECT_EQ(detail.steps[0].tool_name, "grep");
  // The link goes both ways: the workflow records its source session, and the session row records
  // the workflow taken from it.
  EXPECT_EQ(
      pool()
          .exec("SELECT extracted_workflow_id FROM agent_sessions WHERE session_id = $1", {pg::uuid(session)})
          .one()
          .get<std::optional<Uuid>>(0),
      detail.workflow.workflow_id);
  // The session now holds a tool call, so the refusal can only come from the user not owning it.
  EXPECT_EQ(failure([&] { store::extract_from_session(pool(), session, Uuid::v4(), "x", std::nullopt); }),
            "Not found: not found");
}

TEST_F(WorkflowStore, AnExtractionWhoseStepInsertFailsLeavesNothing) {
  auto session = pool()
                     .exec(
                         "INSERT INTO agent_sessions (user_id, model, system_prompt, input_entity_type_ids) "
                         "VALUES ($1, 'm', 's', '{}') RETURNING session_id",
                         {pg::uuid(kCaller)})
                     .one()
                     .get<Uuid>(0);
  // The first call is an ordinary one so that its insert goes through. The failure then comes
  // after the workflow and one step have been written, and there is something to roll back.
  pool().exec(
      "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input) "
      "VALUES ($1, 1, 'tool_call', 'grep', '{}'), ($1, 2, 'tool_call', 'refused_tool', '{}')",
      {pg::uuid(session)});
  // The second step's insert fails inside the extraction's transaction.
  pool().exec(
      "CREATE FUNCTION refuse_marked_step() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'step refused'; END$$");
  // The WHEN condition limits the trigger to the marked tool name, so it leaves the first step
  // alone.
  pool().exec(
      "CREATE TRIGGER refuse_marked_step BEFORE INSERT ON unified_workflow_steps FOR EACH ROW "
      "WHEN (NEW.tool_name = 'refused_tool') EXECUTE FUNCTION refuse_marked_step()");
  const auto workflows_before = count("unified_workflows");
  const auto steps_before = count("unified_workflow_steps");
  // Matches a part only, because the database's message arrives inside further error text. That
  // failure() returns it at all shows the database error reaches the caller as an AppError.
  EXPECT_THAT(failure([&] { store::extract_from_session(pool(), session, kCaller, "x", std::nullopt); }),
              testing::HasSubstr("step refused"));
  // The trigger goes first, since PostgreSQL will not drop a function that a trigger still uses.
  // Both are removed so that later inserts into this table are not affected.
  pool().exec("DROP TRIGGER refuse_marked_step ON unified_workflow_steps");
  pool().exec("DROP FUNCTION refuse_marked_step()");
  EXPECT_EQ(count("unified_workflows"), workflows_before);
  EXPECT_EQ(count("unified_workflow_steps"), steps_before);
  // The session must not point at a workflow that was rolled back; the link has to be written in
  // the same transaction as the workflow or after it succeeds.
  EXPECT_FALSE(
      pool()
          .exec("SELECT extracted_workflow_id FROM agent_sessions WHERE session_id = $1", {pg::uuid(session)})
          .one()
          .get<std::optional<Uuid>>(0));
}

}  // namespace
