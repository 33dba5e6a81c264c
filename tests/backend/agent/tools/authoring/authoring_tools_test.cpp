// The workflow, prompt template and catalogue authoring tools through the default registry on a
// real database: writes queued by the approval gate (one outbox row holding the arguments, nothing
// written), writes performed without it, the refusals with their texts, the id reader's
// placeholder cases, and the catalogue.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Gives each test a new user with a stored agent session and sends tool calls by name through the
// default registry. `ok` goes through `run`, which flattens a result to "ok: " or "error: " text,
// then insists on success and parses the answer; `count` reads the tables to show what the call
// left behind. The context's approval flag asks for writes to be queued, though some writes are
// queued with it off as well. Rows are told apart by user id, so counts do not depend on what
// other tests have stored.
class AuthoringTools : public zarvo_test::DatabaseSuite {
 protected:
  // The user row comes first because the session is created in that user's name. The session id is
  // kept because queued actions record it as their source.
  void SetUp() override {
    user_ = new_user();
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    conversation_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  Uuid new_user() const {
    const Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  // `user` lets a test call as somebody else; null means the fixture's user. The session stays the
  // fixture's in both cases, and the tool use id is fixed so that it can be looked for in the
  // queued row.
  ToolContext ctx(bool require_approval, const Uuid* user = nullptr) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user ? *user : user_;
    c.session_id = conversation_;
    c.tool_use_id = "toolu_a";
    c.require_approval = require_approval;
    return c;
  }
  // "ok: text" or "error: text".
  std::string run(std::string_view tool, const std::string& args, const ToolContext& c) const {
    // The arguments are parsed before the registry is entered, so a typo in a test's JSON throws
    // here and does not come back as an "error: " text.
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  std::string run(std::string_view tool, const std::string& args) const {
    return run(tool, args, ctx(false));
  }
  // The object a successful call answers.
  bj::object ok(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto text = run(tool, args, c);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << tool << " " << text;
    // A function that returns a value cannot use ASSERT, so a failed call is recorded above and an
    // empty object is returned; a later at() on it throws and ends the test.
    if (text.substr(0, 4) != "ok: ") return {};
    return platform::json::parse_value(text.substr(4)).as_object();
  }
  bj::object ok(std::string_view tool, const std::string& args) const { return ok(tool, args, ctx(false)); }
  // A count over the test user's rows ($1 is the user).
  std::int64_t count(const std::string& sql) const {
    // The query must use $1 as its only parameter and give exactly one row with the number in its
    // first column.
    return pool().exec(sql, {pg::uuid(user_)}).one().get<std::int64_t>(0);
  }
  // Keys are kept in the object's own order, so comparing them checks the order of an answer's
  // members as well as their names.
  static std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }

  // GoogleTest builds a new fixture object for each test, so no registry is shared between tests.
  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
  Uuid conversation_;
};

TEST_F(AuthoringTools, WithApprovalEachWriteLeavesOneOutboxRowAndWritesNothing) {
  // No row has this id. The updates and deletes below are queued all the same, so the target is
  // not looked up before the user has approved.
  const std::string some_id = Uuid::v4().str();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"create_workflow",
       R"({"name":"W","steps":[{"step_order":1,"step_type":"user_prompt","content":"hi"}]})"},
      // A chain the store would refuse (a template step without its template) is queued all the same.
      {"create_workflow",
       R"({"name":"Broken","execution_mode":"template_chain","steps":[{"step_order":1,"step_type":"template"},{"step_order":2,"step_type":"template"}]})"},
      {"update_workflow", R"({"workflow_id":")" + some_id + R"(","name":"W2"})"},
      {"delete_workflow", R"({"workflow_id":")" + some_id + R"("})"},
      {"create_template", R"({"name":"T","prompt_text":"p","extra":[1]})"},
      {"update_template", R"({"template_id":")" + some_id + R"(","description":""})"},
      {"delete_template", R"({"template_id":")" + some_id + R"("})"},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool + " " + args);
    // Counted anew for each call, so the check below proves one row per call and not just the
    // right total at the end.
    const auto before = count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1");
    auto answer = ok(tool, args, ctx(true));
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"message", "pending_action_id", "status", "tool"}));
    EXPECT_EQ(answer.at("status"), "pending_approval");
    EXPECT_EQ(answer.at("tool"), bj::value(tool));
    EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), before + 1);
    // The row is fetched by the id the answer gave, together with the user, which proves that the
    // answer points at the row just queued and that it belongs to the caller.
    auto row = pool()
                   .exec(
                       "SELECT tool_name, tool_input::text, source_type, source_id, triggering_tool_call_id, "
                       "display_summary FROM pending_external_actions WHERE action_id = $1 AND user_id = $2",
                       {pg::uuid(*Uuid::parse(answer.at("pending_action_id").as_string())), pg::uuid(user_)})
                   .one();
    EXPECT_EQ(row.get<std::string>(0), tool);
    // Compared as parsed JSON because the text the database returns may differ in spacing or
    // member order. Members the tool does not know, such as "extra" in the create_template call,
    // are kept in the queued input too.
    EXPECT_EQ(platform::json::parse_value(row.get<std::string>(1)), platform::json::parse_value(args));
    EXPECT_EQ(row.get<std::string>(2), "agent");
    EXPECT_EQ(row.get<Uuid>(3), conversation_);
    EXPECT_EQ(row.get<std::string>(4), "toolu_a");
    // The message repeats the summary stored in the row, so the model and the user who reviews the
    // outbox read the same description.
    EXPECT_EQ(answer.at("message"),
              bj::value("External action queued for review: " + row.get<std::string>(5) +
                        ". Awaiting user approval in Automation > Outbox."));
  }
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflows WHERE user_id = $1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM prompt_templates WHERE user_id = $1"), 0);
  // Doubled quotes are SQL's escape, so the summary sought is Create workflow 'W'. Only the first
  // call has that name, hence one row.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1 AND display_summary = "
                  "'Create workflow ''W'''"),
            1);

  // Arguments that do not form the request are refused before the gate.
  const auto before = count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1");
  auto refused = run("create_workflow", R"({"name":"W"})", ctx(true));
  // The fixed start and the mention of the missing "steps" are checked; the words between them are
  // left free.
  EXPECT_EQ(refused.rfind("error: Invalid input: invalid create_workflow payload: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("steps"), std::string::npos) << refused;
  EXPECT_EQ(run("update_template", R"({"template_id":"TBD"})", ctx(true))
                .rfind("error: Invalid input: 'template_id' was given the placeholder", 0),
            0u);
  // One count covers both refusals: neither the incomplete payload nor the placeholder id left a
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), before);
}

TEST_F(AuthoringTools, WorkflowsAreWrittenReadAndArchivedWithoutApproval) {
  auto created = ok(
      "create_workflow",
      R"({"name":"Weekly","description":"d","steps":[{"step_order":1,"step_type":"user_prompt","content":"hi"}],"config":{"k":1}})");
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"name", "status", "workflow_id"}));
  EXPECT_EQ(created.at("status"), "created");
  EXPECT_EQ(created.at("name"), "Weekly");
  const std::string id(created.at("workflow_id").as_string());
  // Kept as the state to compare with after the update that changes nothing.
  auto before = ok("get_workflow", R"({"workflow_id":")" + id + R"("})");

  // An update that names only the id is accepted and answers with the stored name; the comparisons
  // below show that members left out keep their values.
  auto updated = ok("update_workflow", R"({"workflow_id":")" + id + R"("})");
  EXPECT_EQ(bj::value(updated), platform::json::parse_value(
                                    R"({"name":"Weekly","status":"updated","workflow_id":")" + id + R"("})"));
  auto after = ok("get_workflow", R"({"workflow_id":")" + id + R"("})");
  EXPECT_EQ(after.at("steps"), before.at("steps"));
  for (const char* key : {"name", "description", "config", "execution_mode", "status"})
    EXPECT_EQ(after.at("workflow").at(key), before.at("workflow").at(key)) << key;

  EXPECT_EQ(ok("list_workflows", "{}").at("data").as_array().size(), 1u);
  // Deleting only archives: the workflow drops out of the list, but its owner can still fetch it
  // by id and sees the status "archived".
  EXPECT_EQ(run("delete_workflow", R"({"workflow_id":")" + id + R"("})"),
            R"(ok: {"status":"deleted","workflow_id":")" + id + R"("})");
  EXPECT_EQ(ok("list_workflows", "{}").at("data").as_array().size(), 0u);
  EXPECT_EQ(ok("get_workflow", R"({"workflow_id":")" + id + R"("})").at("workflow").at("status"), "archived");

  // The owner could read this workflow a moment ago, so these refusals come from the change of
  // user. The text is the same as for an id that does not exist, and gives nothing away about
  // other users' workflows.
  const Uuid other = new_user();
  for (const char* tool : {"get_workflow", "update_workflow", "delete_workflow"})
    EXPECT_EQ(run(tool, R"({"workflow_id":")" + id + R"("})", ctx(false, &other)),
              "error: Invalid input: Not found: not found")
        << tool;
  auto bad = run("create_workflow", R"({"name":"Bad","steps":[{"step_order":1,"step_type":"dance"}]})");
  // The store's own refusal, whole, naming the member; nothing stays.
  EXPECT_EQ(bad,
            "error: Invalid input: Bad request: steps[0].step_type: unknown step type 'dance' (expected "
            "'template', 'tool_call' or 'user_prompt')");
  // The step was refused after the request had been read, so this makes sure that no workflow row
  // was left without its steps.
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflows WHERE user_id = $1 AND name = 'Bad'"), 0);

  // A store that cannot be reached: list tools report it as internal.
  auto closed = ctx(false);
  // A pool of its own is opened and closed here; closing the shared one would break the fixture's
  // own queries.
  closed.db = pg::Pool::connect(pool().url());
  closed.db->close();
  EXPECT_EQ(run("list_workflows", "{}", closed).rfind("error: Internal error: Database error: ", 0), 0u);
  // The same failure gets another prefix here: the list tool calls it internal, while get_workflow
  // reports it as invalid input.
  EXPECT_EQ(run("get_workflow", R"({"workflow_id":")" + id + R"("})", closed)
                .rfind("error: Invalid input: Database error: ", 0),
            0u);
}

TEST_F(AuthoringTools, WritesThatWidenLaterRunsAreAlwaysQueued) {
  // A bare member without braces, to be spliced into the objects below.
  const std::string steps = R"("steps":[{"step_order":1,"step_type":"user_prompt","content":"hi"}])";
  // Names no tools, file roots or approval setting, so it is written at once. It is the one
  // workflow counted at the end and the target of both updates.
  const Uuid existing =
      *Uuid::parse(ok("create_workflow", R"({"name":"Base",)" + steps + "}").at("workflow_id").as_string());
  const std::vector<std::pair<std::string, std::string>> widening = {
      {"create_workflow", R"({"name":"Tools","enabled_tools":["run_command"],)" + steps + "}"},
      {"create_workflow", R"({"name":"Roots","allowed_fs_roots":["/"],)" + steps + "}"},
      {"create_workflow", R"({"name":"Free","require_approval":false,)" + steps + "}"},
      {"update_workflow", R"({"workflow_id":")" + existing.str() + R"(","allowed_fs_write_roots":null})"},
      {"update_workflow", R"({"workflow_id":")" + existing.str() + R"(","enabled_tools":[]})"},
  };
  for (const auto& [tool, args] : widening) {
    SCOPED_TRACE(args);
    // The context asks for no approval, so it is the arguments that cause the queueing. The two
    // updates send null and an empty list, and they are queued as well.
    EXPECT_EQ(ok(tool, args).at("status"), "pending_approval");
  }
  // Only "Base" was written; the five queued rows are the five entries of the list.
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflows WHERE user_id = $1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), 5);
  // Asking for review of the runs' writes narrows nothing: it is written at once.
  EXPECT_EQ(ok("create_workflow", R"({"name":"Careful","require_approval":true,)" + steps + "}").at("status"),
            "created");
}

TEST_F(AuthoringTools, AnUnattendedUpdateThatLiftsGuardrailsOrRaisesCapsIsQueued) {
  const std::string guarded =
      R"({"name":"Guarded","steps":[{"step_order":1,"step_type":"user_prompt","content":"hi"}],
          "config":{"max_input_tokens":1000,"max_total_tokens":2000,"model_id":"m"},
          "row_write_constraints":[{"entity_type_id":")" +
      Uuid::v4().str() + R"(","column":"status","allowed_values":["open"]}]})";
  // Stored through the service and not the tool, so the setup leaves no outbox row and the count
  // further down is that of the updates alone.
  const auto stored = zarvo_backend::services::unified_workflow_service::create_workflow(
      pool(), user_,
      platform::json::parse<zarvo_backend::models::workflow::CreateUnifiedWorkflowRequest>(guarded));
  const std::string id = stored.workflow.workflow_id.str();
  // `members` is JSON text without braces and must not be empty, since a comma is already written
  // before it.
  auto update = [&](const std::string& members) {
    return R"({"workflow_id":")" + id + R"(",)" + members + "}";
  };
  // A run with approval off, as a workflow run without review calls the tool.
  const std::vector<std::string> queued = {
      R"("row_write_constraints":[])",
      R"("config":{"max_input_tokens":5000,"max_total_tokens":2000})",
      R"("config":{"max_input_tokens":1000})",
      R"("config":{"max_input_tokens":1000,"max_total_tokens":0})",
      R"("config":{"max_input_tokens":1000,"max_total_tokens":2000.5},"name":"n")",
      R"("config":null)",
      R"("validators":[])",
      R"("default_file_scope":null)",
      R"("output_entity_type_id":")" + Uuid::v4().str() + R"(")",
      R"("execution_mode":"agent")",
  };
  // The stored caps are 1000 and 2000. Raising one to 5000 is queued, and so is leaving
  // max_total_tokens out, because the new config replaces the old one whole and the cap would be
  // gone. A cap of 0, one of 2000.5 and a null config are held back too. In the case that also
  // renames the workflow, the harmless name waits along with the config.
  for (const auto& members : queued) {
    SCOPED_TRACE(members);
    EXPECT_EQ(ok("update_workflow", update(members)).at("status"), "pending_approval");
  }
  auto now = zarvo_backend::services::unified_workflow_service::get_workflow(
      pool(), stored.workflow.workflow_id, user_);
  // The stored constraints and config are unchanged, so queueing an update does not apply any part
  // of it.
  EXPECT_EQ(now.workflow.row_write_constraints, stored.workflow.row_write_constraints);
  EXPECT_EQ(now.workflow.config, stored.workflow.config);
  // One row for each entry: no update was dropped and none was queued twice.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"),
            static_cast<std::int64_t>(queued.size()));

  // Lowering a cap, adding one, or changing what widens nothing is written at once.
  for (const std::string members :
       {R"("config":{"max_input_tokens":900,"max_total_tokens":2000,"max_cost_micro_usd":7})",
        R"("name":"Renamed")", R"("description":"d")"}) {
    SCOPED_TRACE(members);
    // 900 is below the stored 1000, 2000 stays as it was, and max_cost_micro_usd is a limit that
    // was not there before, so the first config only tightens. Each update is stored before the
    // next one runs.
    EXPECT_EQ(ok("update_workflow", update(members)).at("status"), "updated");
  }
  now = zarvo_backend::services::unified_workflow_service::get_workflow(pool(), stored.workflow.workflow_id,
                                                                        user_);
  EXPECT_EQ(now.workflow.name, "Renamed");
  // The members come back in alphabetical order, not as they were sent. The updates of name and
  // description that followed did not touch the config.
  EXPECT_EQ(platform::json::to_string(*now.workflow.config),
            R"({"max_cost_micro_usd":7,"max_input_tokens":900,"max_total_tokens":2000})");
  // Once lowered, the old cap is a raise.
  EXPECT_EQ(ok("update_workflow",
               update(R"("config":{"max_input_tokens":1000,"max_total_tokens":2000,"max_cost_micro_usd":7})"))
                .at("status"),
            "pending_approval");
}

TEST_F(AuthoringTools, IdArgumentsNameTheirFault) {
  // The part of the refusal that is the same for each placeholder; the cases put the member's name
  // and the quoted value in front of it.
  const std::string placeholder =
      " instead of a real UUID. You MUST look up the actual id first — call `list_rows` / `search_rows` / "
      "`list_entity_types` to get real UUIDs — and then retry this tool with the real value. Never put "
      "natural-language placeholders (brackets, prose, 'TBD', 'unknown', …) in UUID fields.";
  // The first string of each pair is raw JSON, quotes included, so "5" stands for the number 5 and
  // gets the wrong-type message. The padded cases show that spaces around a word or a bracketed
  // text do not hide it, and that the message keeps them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("TBD")", R"('workflow_id' was given the placeholder "TBD")" + placeholder},
      {R"(" todo ")", R"('workflow_id' was given the placeholder " todo ")" + placeholder},
      {R"(" <id> ")", R"('workflow_id' was given the placeholder " <id> ")" + placeholder},
      {R"("the weekly one")", R"('workflow_id' was given the placeholder "the weekly one")" + placeholder},
      {"5", "missing or invalid 'workflow_id' (expected UUID string)"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(run("get_workflow", R"({"workflow_id":)" + value + "}"), "error: Invalid input: " + message)
        << value;
  // The last group has 11 digits where a UUID needs 12. It looks like an id and not like prose, so
  // the answer is the malformed-id text without the advice to look the id up.
  auto short_id = run("delete_workflow", R"({"workflow_id":"0e4b5f0c-2a4d-4a86-9b8e-2d9f3c1b7a6"})");
  EXPECT_EQ(short_id.rfind("error: Invalid input: invalid UUID for 'workflow_id': ", 0), 0u) << short_id;
}

TEST_F(AuthoringTools, TemplatesAreWrittenAsTheirRequestsSay) {
  auto created =
      ok("create_template", R"({"name":"Summary","prompt_text":"Sum {{Doc.body}}","description":"d"})");
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"name", "status", "template_id"}));
  const std::string id(created.at("template_id").as_string());
  // Reads the row again on each call, so `first` and `second` are snapshots from before and after
  // an update. Columns 0 to 3 follow the order of the SELECT.
  auto stored = [&] {
    return pool()
        .exec(
            "SELECT input_entity_type_ids::text, output_field_mappings::text, description, updated_at::text "
            "FROM prompt_templates WHERE template_id = $1",
            {pg::uuid(*Uuid::parse(id))})
        .one();
  };
  auto first = stored();
  // Lists left out of the request are stored as empty JSON arrays, not as null.
  EXPECT_EQ(first.get<std::string>(0), "[]");
  EXPECT_EQ(first.get<std::string>(1), "[]");

  EXPECT_EQ(run("update_template", R"({"template_id":")" + id + R"("})"),
            R"(ok: {"name":"Summary","status":"updated","template_id":")" + id + R"("})");
  auto second = stored();
  EXPECT_EQ(second.get<std::optional<std::string>>(2), "d");
  // Even an update that names only the id moves updated_at, while the description stays as it was.
  EXPECT_NE(second.get<std::string>(3), first.get<std::string>(3));
  // null counts as "not given" and keeps the old text; the empty string sent next is a real value
  // and replaces it. The answers are not used, but `ok` still checks that both calls succeed.
  ok("update_template", R"({"template_id":")" + id + R"(","description":null})");
  EXPECT_EQ(stored().get<std::optional<std::string>>(2), "d");
  ok("update_template", R"({"template_id":")" + id + R"(","description":""})");
  EXPECT_EQ(stored().get<std::optional<std::string>>(2), "");

  auto got = ok("get_template", R"({"template_id":")" + id + R"("})");
  // The {{Doc.body}} marker comes back as it was written; reading a template does not fill it in.
  EXPECT_EQ(got.at("prompt_text"), "Sum {{Doc.body}}");
  EXPECT_EQ(ok("list_templates", "{}").at("data").as_array().size(), 1u);
  // The output type is a random id that names no entity type. The refusal comes from the database
  // and reaches the caller as invalid input.
  EXPECT_EQ(run("create_template",
                R"({"name":"X","prompt_text":"p","output_entity_type_id":")" + Uuid::v4().str() + R"("})")
                .rfind("error: Invalid input: Database error: ", 0),
            0u);
  const Uuid other = new_user();
  EXPECT_EQ(run("get_template", R"({"template_id":")" + id + R"("})", ctx(false, &other)),
            "error: Invalid input: Not found: not found");
  EXPECT_EQ(run("delete_template", R"({"template_id":")" + id + R"("})"),
            R"(ok: {"status":"deleted","template_id":")" + id + R"("})");
  // A second delete finds nothing, unlike a deleted workflow, which can still be fetched.
  EXPECT_EQ(run("delete_template", R"({"template_id":")" + id + R"("})"),
            "error: Invalid input: Not found: not found");
}

TEST_F(AuthoringTools, TheCatalogueListsEveryToolInOrder) {
  // A local context is offered more tools than a plain one, which is why the second count must be
  // smaller.
  auto local = ctx(false);
  local.is_local = true;
  // The tool takes no "x"; a member it does not know is ignored and not refused.
  auto all = ok("list_agent_tools", R"({"x":1})", local);
  auto plain = ok("list_agent_tools", "{}");
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"count", "tools"}));
  const auto& tools = all.at("tools").as_array();
  EXPECT_EQ(all.at("count").to_number<std::size_t>(), tools.size());
  EXPECT_LT(plain.at("count").to_number<std::size_t>(), tools.size());
  std::vector<std::pair<std::string, std::string>> order;
  bool listed_self = false;
  for (const auto& t : tools) {
    EXPECT_EQ(keys_of(t.as_object()), (std::vector<std::string>{"category", "description", "name"}));
    order.emplace_back(t.at("category").as_string(), t.at("name").as_string());
    // Collected over the whole loop: the catalogue has to list itself too, under its own category.
    listed_self |= t.at("name") == "list_agent_tools" && t.at("category") == "authoring";
  }
  EXPECT_TRUE(listed_self);
  // Pairs compare by category first and by name second, so one check covers the order of the
  // categories and the order within each.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front().first, "authoring");
  // The whole list comes back, far beyond the size at which other results are set aside.
  EXPECT_EQ(registry_.result_size_threshold("list_agent_tools"), std::numeric_limits<std::uint64_t>::max());
  // 4096 is the threshold of a tool that sets none of its own, so under that default this list
  // would be set aside and not returned whole.
  EXPECT_GT(platform::json::to_string(bj::value(all)).size(), 4096u);
}

}  // namespace
