// Opening a conversation over HTTP on 127.0.0.1 with the real database: defaults, persona,
// tools, default launchers, workflows, turn-0 skills, focused rows and attached chunks; the
// tool preview and catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "agent/tool_sets.hpp"
#include "app_state.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace support = zarvo_agent_config_test;
namespace bj = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_test::HttpAnswer;
using Names = std::vector<std::string>;

// Sends conversation-creation requests over HTTP and reads the stored session, messages and steps
// back through the session service, so both the reply and what was written are checked. The static
// helpers put presets, personas, skills and launchers straight into the database, and the request
// bodies then refer to them by id. The fixture's caller owns the conversations, while a second
// user supplies references that must be refused or ignored. Tests that expect success go through
// `created`, which posts, checks the status and loads the session; tests of the reply itself use
// `create`. The later tests cover the preview, the catalogue and the process pool shared with the
// backend.
class ConversationCreate : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer create(const std::string& body) const { return call("POST", "/api/agent/conversations", body); }
  // The new conversation's row, after a 200.
  store::AgentSession created(const std::string& body) const {
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong status is only
    // recorded, with the request and reply bodies, and the lines below still try to read
    // session_id.
    auto answer = create(body);
    EXPECT_EQ(answer.status, 200) << body << ": " << answer.body;
    auto id = Uuid::parse(json(answer).at("session_id").as_string());
    return store::get_session(pool(), *id, caller_);
  }
  // Counting by user keeps conversations of other users out of the result.
  std::int64_t sessions_of(const Uuid& user) const {
    return pool()
        .exec("SELECT count(*) FROM agent_sessions WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
  static Uuid preset(const Uuid& user, const std::string& name, const Names& categories) {
    return support::insert_preset(pool(), user, name, categories);
  }
  // With both defaults the persona has no tool preset and no skills, so whatever tools or turn-0
  // messages a session then has come from somewhere else.
  static Uuid persona(const Uuid& user, const std::string& name, const std::optional<Uuid>& tools = {},
                      const std::vector<Uuid>& skills = {}) {
    return support::insert_persona(pool(), user, name, tools, skills);
  }
  static Uuid skill(const Uuid& user, const std::string& name) {
    return support::insert_skill(pool(), user, name, "Body of " + name);
  }
  static Uuid launcher(const Uuid& user, const std::string& name, const Uuid& persona_id,
                       const std::optional<Uuid>& tools = {}) {
    return support::insert_launcher(pool(), user, name, persona_id, tools);
  }
  // The final true marks the subject row as the type's default. A launcher may be the default of
  // several types, which is how the tests build a shared default.
  static void default_for(const Uuid& launcher_id, const Uuid& type) {
    support::insert_subject(pool(), launcher_id, "entity_type", type, true);
  }
  static std::vector<std::string> tool_use_names(const Uuid& session) {
    std::vector<std::string> names;
    // Messages and their blocks are walked in load order, so comparing the result with a list
    // checks the order of the calls as well as their names. Blocks of other types are skipped.
    for (const auto& m : store::load_messages(pool(), session))
      for (const auto& block : m.content.as_array())
        if (block.at("type") == "tool_use") names.emplace_back(block.at("name").as_string());
    return names;
  }
};

TEST_F(ConversationCreate, EmptyBodyOpensAFreeformConversationWithTheDefaults) {
  auto answer = create("{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto reply = json(answer);
  EXPECT_EQ(reply.at("entry_point"), "freeform");
  EXPECT_EQ(reply.at("message_count"), 0);
  EXPECT_TRUE(reply.at("last_message_at").is_null());
  // The key must be absent altogether, which is stricter than being present with a null value.
  EXPECT_FALSE(reply.as_object().contains("subagent_model_usage"));
  auto s = store::get_session(pool(), *Uuid::parse(reply.at("session_id").as_string()), caller_);
  EXPECT_EQ(s.entry_point, "freeform");
  EXPECT_EQ(s.status, "active");
  EXPECT_TRUE(s.input_entity_type_ids.empty());
  EXPECT_TRUE(s.output_entity_type_ids.empty());
  // Unset is not the same as empty here: a request with an empty row list stores an empty list, as
  // the starting-context test shows.
  EXPECT_FALSE(s.input_row_ids.has_value());
  EXPECT_FALSE(s.scope_to_paths);
  EXPECT_FALSE(s.title.has_value());
  EXPECT_FALSE(s.persona_id.has_value());
  // No stored list means no selection was made. An explicit empty list would be stored and
  // has_value() would be true.
  EXPECT_FALSE(s.enabled_tools.has_value());
  EXPECT_EQ(s.model, "claude-sonnet-4-20250514");
  EXPECT_FALSE(s.provider_kind.has_value());
  EXPECT_FALSE(s.cloud_provider.has_value());
  EXPECT_FALSE(s.local_provider_id.has_value());
  EXPECT_TRUE(store::load_messages(pool(), s.session_id).empty());

  // The user's default persona opens the prompt.
  const Uuid chosen = persona(caller_, "Default");
  // The row is added only now, so the conversation opened above had no default persona to pick up
  // and its persona_id stayed unset.
  pool().exec("INSERT INTO user_agent_defaults (user_id, default_persona_id) VALUES ($1, $2)",
              {pg::uuid(caller_), pg::uuid(chosen)});
  // The request uses the singular output_entity_type_id, which must end up as a one-element list,
  // and an empty model, which must count as not given and fall back to the default model.
  auto with_default =
      created(R"({"output_entity_type_id":"00000000-0000-4000-8000-000000000009","model":""})");
  EXPECT_EQ(with_default.persona_id, chosen);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // prompt starts with this text. Finding it further on would not pass.
  EXPECT_EQ(with_default.system_prompt.rfind("You are Default.", 0), 0u);
  EXPECT_EQ(with_default.output_entity_type_ids,
            std::vector<Uuid>{*Uuid::parse("00000000-0000-4000-8000-000000000009")});
  EXPECT_EQ(with_default.model, "claude-sonnet-4-20250514");
}

TEST_F(ConversationCreate, RefusalsStoreNothing) {
  const Uuid foreign = persona(new_user(), "Foreign");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Another user's persona and a random id get the same message, so the reply does not reveal
  // which ids exist. For scope_to_paths, lists that are present but empty are refused just like
  // missing ones.
  const Case cases[] = {
      {R"({"persona_id":")" + foreign.str() + R"("})", 400,
       "explicit persona_id does not exist or is not owned by the user"},
      {R"({"persona_id":")" + Uuid::v4().str() + R"("})", 400,
       "explicit persona_id does not exist or is not owned by the user"},
      {R"({"scope_to_paths":true})", 400,
       "scope_to_paths requires at least one input/write file or folder entry"},
      {R"({"scope_to_paths":true,"input_files":[],"write_files":[]})", 400,
       "scope_to_paths requires at least one input/write file or folder entry"},
      {R"({"provider_kind":"cloud","model":"m"})", 400, "provider_kind=cloud requires cloud_provider"},
      {R"({"provider_kind":"local","local_provider_id":")" + Uuid::v4().str() + R"("})", 400,
       "local_provider_id does not exist or is not owned by the user"},
      {R"({"provider_kind":"gpu"})", 400, "invalid provider_kind 'gpu' (expected 'cloud' or 'local')"},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(message(answer), c.message) << c.body;
  }
  // Counted before the successful request below, which adds a session of its own and would make
  // this 1.
  EXPECT_EQ(sessions_of(caller_), 0);
  // One write folder alone is enough to satisfy the path rule; no input entry is needed.
  EXPECT_TRUE(created(R"({"scope_to_paths":true,"write_folders":["/tmp/out"]})").scope_to_paths);
}

TEST_F(ConversationCreate, ToolsComeFromTheRequestThenThePersonaPresetThenTheSharedDefaultLauncher) {
  // The two presets differ so that the stored preset_id tells which source won: query can come
  // from the Analyst persona or a direct request, files only from the persona behind the shared
  // launcher.
  const Uuid query = preset(caller_, "query", {"query"});
  const Uuid files = preset(caller_, "files", {"filesystem"});
  const Uuid with_preset = persona(caller_, "Analyst", query);
  const Uuid launcher_persona = persona(caller_, "Launched", files);
  // type_a and type_b get the same default launcher, type_c a different one, and type_d none. The
  // cases combine them to produce agreement, conflict and a gap.
  const Uuid type_a = create_shared_type(caller_, "[]"), type_b = create_shared_type(caller_, "[]"),
             type_c = create_shared_type(caller_, "[]"), type_d = create_shared_type(caller_, "[]");
  // The launcher is given no preset of its own, so a session that ends up with the files preset
  // must have taken it from the launcher's persona.
  const Uuid shared = launcher(caller_, "Shared", launcher_persona);
  default_for(shared, type_a);
  default_for(shared, type_b);
  default_for(launcher(caller_, "Other", with_preset), type_c);

  const auto pa = R"(")" + with_preset.str() + R"(")";
  // Builds the JSON member for a list of type ids. The last character written decides the
  // separator: after '[' the first id gets only a quote, and after that the text ends in a quote,
  // so the next id gets a comma first. Two ids give ["x","y"] and none gives [].
  const auto types = [](std::initializer_list<Uuid> ids) {
    std::string out = R"("input_entity_type_ids":[)";
    for (const auto& id : ids) out += (out.back() == '[' ? "\"" : ",\"") + id.str() + "\"";
    return out + "]";
  };
  // An empty persona or preset is an expectation too: the session must have none, not merely an
  // unchecked value.
  struct Case {
    std::string name;
    std::string body;
    std::optional<Uuid> persona;
    std::optional<Uuid> preset;
    bool listed;  // a tool list was stored
  };
  // The launcher applies only when every requested type has a default and all of them are the same
  // one. With type_a and type_d the missing default rules it out, and with type_a and type_c the
  // disagreement does. An empty enabled_tools list still counts as an explicit choice, so it
  // blocks the launcher and is stored.
  const Case cases[] = {
      {"explicit tools beat the persona's preset", "{\"persona_id\":" + pa + ",\"enabled_tools\":[\"grep\"]}",
       with_preset, std::nullopt, true},
      {"persona's preset", "{\"persona_id\":" + pa + "}", with_preset, query, true},
      {"shared default launcher", "{" + types({type_a, type_b}) + "}", launcher_persona, files, true},
      {"one type without a default", "{" + types({type_a, type_d}) + "}", std::nullopt, std::nullopt, false},
      {"two different launchers", "{" + types({type_a, type_c}) + "}", std::nullopt, std::nullopt, false},
      {"explicit tools block the launcher", "{" + types({type_a, type_b}) + ",\"enabled_tools\":[]}",
       std::nullopt, std::nullopt, true},
      {"an explicit persona blocks the launcher", "{" + types({type_a}) + ",\"persona_id\":" + pa + "}",
       with_preset, query, true},
      {"a requested preset blocks the launcher",
       "{" + types({type_a}) + ",\"enabled_tools_preset_id\":\"" + query.str() + "\"}", std::nullopt, query,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = created(c.body);
    EXPECT_EQ(s.persona_id, c.persona);
    EXPECT_EQ(s.preset_id, c.preset);
    EXPECT_EQ(s.enabled_tools.has_value(), c.listed);
  }
  // The table only checks that a list was stored, so the first case is repeated here to check its
  // contents.
  auto explicit_list = created("{\"persona_id\":" + pa + ",\"enabled_tools\":[\"grep\"]}");
  EXPECT_EQ(explicit_list.enabled_tools, Names{"grep"});
}

TEST_F(ConversationCreate, WorkflowPlaybookAndStepOnlyForAnExistingWorkflow) {
  const Uuid workflow =
      pool()
          .exec(
              "INSERT INTO agent_workflows (user_id, name, steps) VALUES ($1, 'Sort inbox', "
              "'[{\"step_type\":\"user_prompt\",\"step_order\":1,\"content\":\"Sort\"}]') "
              "RETURNING workflow_id",
              {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  auto with = created(R"({"workflow_id":")" + workflow.str() + R"("})");
  // The separator in front of the heading shows that the playbook is added after other prompt
  // text. The search accepts it at any position.
  EXPECT_NE(
      with.system_prompt.find("\n\n---\n\n## Workflow Playbook\n\nFollow this workflow: **Sort inbox**\n"),
      std::string::npos);
  // Creation itself writes this one step, which keeps the workflow's name and a copy of its steps
  // with the session.
  auto steps = store::load_steps(pool(), with.session_id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step_type, "workflow_start");
  EXPECT_EQ(steps[0].content, "Workflow: Sort inbox");
  // Both sides are compared as parsed JSON, so spacing and key order, which the database may
  // change, make no difference.
  EXPECT_EQ(steps[0].tool_input,
            platform::json::parse_value(R"([{"step_type":"user_prompt","step_order":1,"content":"Sort"}])"));

  // An unknown workflow id is not refused: `created` still expects a 200, and the session simply
  // has no playbook and no starting step.
  auto without = created(R"({"workflow_id":")" + Uuid::v4().str() + R"("})");
  EXPECT_EQ(without.system_prompt.find("## Workflow Playbook"), std::string::npos);
  EXPECT_TRUE(store::load_steps(pool(), without.session_id).empty());
}

TEST_F(ConversationCreate, StartingContextIsStoredInOrderAndTheReplyCountsNoMessages) {
  const Uuid a = skill(caller_, "alpha"), b = skill(caller_, "beta");
  const Uuid with_skills = persona(caller_, "Skilled", std::nullopt, {a});
  const Uuid type = create_shared_type(caller_, "[]");
  const Uuid row = shared_row(type, caller_, R"({"k":1})");
  // The embedding is 1024 zeros because a value is needed for the insert but the test attaches
  // chunks by id, not by similarity.
  const Uuid c1 =
      pool()
          .exec(
              "INSERT INTO rag_chunks (source_kind, source_ref, content, token_count, embedding) VALUES "
              "('file', '{\"absolute_path\":\"/d/one.md\"}', 'one', 3, array_fill(0::real, "
              "ARRAY[1024])) RETURNING id")
          .one()
          .get<Uuid>(0);
  const Uuid c2 =
      pool()
          .exec(
              "INSERT INTO rag_chunks (source_kind, source_ref, content, token_count, embedding) VALUES "
              "('file', '{\"absolute_path\":\"/d/two.md\"}', 'two', 4, array_fill(0::real, "
              "ARRAY[1024])) RETURNING id")
          .one()
          .get<Uuid>(0);
  // Neither id is ever inserted, so each stands for something deleted between choosing it and
  // opening the conversation.
  const Uuid missing_row = Uuid::v4(), missing_chunk = Uuid::v4();
  // alpha is named here although the persona already brings it, to check that it is attached once.
  // The missing chunk sits between the two real ones so that a gap in the numbering would show.
  const std::string body = R"({"persona_id":")" + with_skills.str() + R"(","added_skill_ids":[")" + b.str() +
                           R"(",")" + a.str() + R"("],"input_row_ids":[")" + row.str() + R"(",")" +
                           missing_row.str() + R"("],"pre_attached_chunks":[")" + c1.str() + R"(",")" +
                           missing_chunk.str() + R"(",")" + c2.str() + R"("]})";
  auto answer = create(body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("message_count"), 0);
  const Uuid id = *Uuid::parse(json(answer).at("session_id").as_string());
  // The order is the persona's skill, the added skill, the focused rows and then the attached
  // chunks. Skills and chunks share the tool name attach_context, so their inputs are checked
  // separately below.
  EXPECT_EQ(tool_use_names(id),
            (Names{"attach_context", "attach_context", "focused_rows", "attach_context"}));

  auto messages = store::load_messages(pool(), id);
  // Each of the four tool uses is followed by one more message, 4 * 2 = 8, which puts the tool
  // uses at the even indexes 0, 2, 4 and 6.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0].content.at(0).at("input").at("skill_name"), "alpha");
  EXPECT_EQ(messages[2].content.at(0).at("input").at("skill_name"), "beta");
  const auto& rows = messages[4].content.at(0).at("input");
  // The row that does not exist is still counted and keeps its place as the second entry, marked
  // as missing, so the count is 2 and not 1.
  EXPECT_EQ(rows.at("count"), 2);
  EXPECT_EQ(rows.at("rows").at(1).at("missing"), true);
  // The block's id is built from the session id, so the expected value can be worked out here.
  EXPECT_EQ(messages[4].content.at(0).at("id"), bj::value("focused_rows_" + id.str()));
  const auto& attach = messages[6].content.at(0).at("input");
  // chunk_ids repeats the request with all three ids, while chunks holds only the two that were
  // found. Numbering runs over the found ones: c2 was third in the request but gets n = 2.
  EXPECT_EQ(attach.at("chunk_ids").as_array().size(), 3u);
  EXPECT_EQ(attach.at("chunks").as_array().size(), 2u);
  EXPECT_EQ(attach.at("chunks").at(1).at("n"), 2);
  EXPECT_EQ(messages[6].content.at(0).at("id"), bj::value("attach_ctx_" + id.str()));

  // An empty row list is stored empty and writes no focused rows.
  auto empty = created(R"({"input_row_ids":[]})");
  EXPECT_EQ(empty.input_row_ids, std::vector<Uuid>{});
  EXPECT_TRUE(store::load_messages(pool(), empty.session_id).empty());
}

TEST_F(ConversationCreate, PreviewResolvesLikeCreationAndTheCatalogueHoldsLocalTools) {
  const Uuid mine = preset(caller_, "mine", {"query"});
  const Uuid foreign = preset(new_user(), "theirs", {"query"});
  struct Case {
    std::string body;
    std::string expected;
  };
  // Names in an explicit list come back unchanged even if no such tool exists, and the list wins
  // over the preset sent with it. Another user's preset and null values both act as if nothing had
  // been chosen.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"input_entity_type_ids":[")" + Uuid::v4().str() + R"("]})", "{}"},
      {R"({"enabled_tools":[]})", R"({"enabled_tools":[]})"},
      {R"({"enabled_tools":["no_such_tool"],"enabled_tools_preset_id":")" + mine.str() + R"("})",
       R"({"enabled_tools":["no_such_tool"]})"},
      {R"({"enabled_tools_preset_id":")" + foreign.str() + R"("})", "{}"},
      {R"({"enabled_tools":null,"enabled_tools_preset_id":null})", "{}"},
  };
  // Every tool the catalogue marks as not built, by name: what a selection of every tool admits
  // but no turn offers.
  bj::array not_built;
  for (const auto& e : zarvo_backend::agent::registry::tool_catalog(true))
    if (!zarvo_backend::agent::registry::is_built_tool(e.name)) not_built.emplace_back(e.name);
  // JSON arrays are equal only if their elements are in the same order, so the names are sorted to
  // match a reply in name order.
  std::sort(not_built.begin(), not_built.end(),
            [](const bj::value& a, const bj::value& b) { return a.as_string() < b.as_string(); });
  // Every tool is built now: a selection of every tool has nothing unavailable.
  EXPECT_TRUE(not_built.empty());
  for (const auto& c : cases) {
    auto answer = call("POST", "/api/agent/conversations/preview", c.body);
    EXPECT_EQ(answer.status, 200) << c.body;
    auto object = json(answer).as_object();
    // A reply without enabled_tools means no restriction, so the full list of tools not built is
    // expected. For an explicit list the expectation is empty, even for no_such_tool: an unknown
    // name is not reported as unavailable.
    const bool all = !object.contains("enabled_tools");
    EXPECT_EQ(object.at("unavailable_tools"), all ? bj::value(not_built) : bj::value(bj::array{})) << c.body;
    // Checked above and then removed, so that the rest of the reply can be compared as exact text.
    object.erase("unavailable_tools");
    EXPECT_EQ(bj::serialize(object), c.expected) << c.body;
  }
  auto some = json(call("POST", "/api/agent/conversations/preview",
                        R"({"enabled_tools":["grep","ingest_youtube_url"]})"));
  EXPECT_EQ(some.at("unavailable_tools"), bj::array{});
  auto with_preset = json(call("POST", "/api/agent/conversations/preview",
                               R"({"enabled_tools_preset_id":")" + mine.str() + R"("})"));
  EXPECT_EQ(with_preset.at("preset_id"), bj::value(mine.str()));
  EXPECT_EQ(with_preset.at("preset_name"), "mine");
  // The preset was stored with a category, and the preview must turn it into actual tool names.
  EXPECT_FALSE(with_preset.at("enabled_tools").as_array().empty());

  auto catalog = call("GET", "/api/agent/tools/catalog");
  ASSERT_EQ(catalog.status, 200);
  auto entries = json(catalog).as_array();
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.emplace(e.at("name").as_string());
    // The flag in each entry must agree with the registry the backend uses, so the two cannot
    // drift apart.
    EXPECT_EQ(e.at("available").as_bool(),
              zarvo_backend::agent::registry::is_built_tool(std::string(e.at("name").as_string())));
  }
  EXPECT_TRUE(names.contains("rag_search"));
  EXPECT_TRUE(names.contains("browser_navigate"));
  // The raw text is checked because comparing parsed objects would ignore key order. The expected
  // opening is exactly nine characters long, hence the 9.
  EXPECT_EQ(catalog.body.substr(0, 9), R"([{"name":)");
}

TEST_F(ConversationCreate, APresetsStdioServersAreKeptWarmForTheNewConversation) {
  // Every row gets both a command and a url whatever its transport, so transport and enabled are
  // the only things that can decide whether a process is started.
  auto server = [&](const std::string& transport, bool enabled) {
    return pool()
        .exec(
            "INSERT INTO mcp_servers (user_id, name, transport, command, args, url, enabled) VALUES ($1, "
            "'s', "
            "$2, $3, '[\"serve\"]', 'http://127.0.0.1:1', $4) RETURNING mcp_server_id",
            {pg::uuid(caller_), pg::text(transport), pg::text(zarvo_mcp_test::fixture()),
             pg::boolean(enabled)})
        .one()
        .get<Uuid>(0);
  };
  const Uuid stdio = server("stdio", true), remote = server("http", true), off = server("stdio", false);
  const Uuid foreign = Uuid::v4();
  const Uuid with_servers =
      support::insert_preset(pool(), caller_, "servers", {"query"}, {stdio, remote, off, foreign});
  auto s = created(R"({"enabled_tools_preset_id":")" + with_servers.str() + R"("})");
  EXPECT_EQ(s.preset_id, with_servers);
  // The session keeps the preset's list as it is, including the disabled server and the id without
  // a row. Filtering happens only when processes are started.
  EXPECT_EQ(s.active_mcp_servers, (std::vector<Uuid>{stdio, remote, off, foreign}));
  // The backend runs in the test's own process, so this is the same pool that the request used.
  auto holds = zarvo_backend::services::mcp_process_pool::global_pool();
  EXPECT_TRUE(holds->holders(stdio).contains(s.session_id));
  EXPECT_EQ(holds->pids(stdio).size(), 1u);
  // Each of these fails one condition: the first is not stdio, the second is disabled and the
  // third has no row.
  for (const auto& id : {remote, off, foreign}) EXPECT_FALSE(holds->holders(id).contains(s.session_id));
  // The pool outlives this test, so its holds are dropped here to keep them from reaching later
  // tests.
  holds->clear();
}

}  // namespace
