// The persona and tool preset authoring tools through the default registry on a real database:
// the built-in persona seeded by the listing, trimming and character limits, the three states of
// the bound preset, the built-in's locks, a persona a launcher keeps, the catalogue check of the
// named tools before the gate, and the service refusals with the texts the model receives.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Tests run tools through run for the raw text or ok for the parsed answer, and check the effect
// with count and outbox. All of these read user_ at the moment of the call, so a test that assigns
// a new id to user_ switches every later call to that user.
class PersonaPresetTools : public zarvo_test::DatabaseSuite {
 protected:
  // The conversation is created through the service, after its user, so that the contexts carry
  // the id of a session that exists.
  void SetUp() override {
    user_ = new_user();
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    conversation_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  static Uuid new_user() {
    const Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  // require_approval sends writes to the outbox instead of performing them; is_local makes the
  // local-only tools known names. Both are off by default, so a plain run acts at once.
  ToolContext ctx(bool require_approval = false, bool is_local = false) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = conversation_;
    c.tool_use_id = "toolu_p";
    c.require_approval = require_approval;
    c.is_local = is_local;
    return c;
  }
  // "ok: text" or "error: text".
  std::string run(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  std::string run(std::string_view tool, const std::string& args) const { return run(tool, args, ctx()); }
  // Uses EXPECT because a googletest ASSERT can't be used in a function that returns a value. On
  // an error the result is a JSON null, so a following at() throws and the test still fails, with
  // the tool, arguments and answer already printed.
  bj::value ok(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto text = run(tool, args, c);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << tool << " " << args << " → " << text;
    if (text.substr(0, 4) != "ok: ") return nullptr;
    return platform::json::parse_value(text.substr(4));
  }
  bj::value ok(std::string_view tool, const std::string& args) const { return ok(tool, args, ctx()); }
  // The user's id is the one bound parameter, so the statement must refer to it as $1 and take no
  // others.
  std::int64_t count(const std::string& sql) const {
    return pool().exec(sql, {pg::uuid(user_)}).one().get<std::int64_t>(0);
  }
  // Counts the user's rows whatever their state, so tests compare before and after, or expect zero
  // for a fresh user.
  std::int64_t outbox() const {
    return count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1");
  }
  std::string create_persona(const std::string& args) const {
    return std::string(ok("create_persona", args).at("persona_id").as_string());
  }
  std::string create_preset(const std::string& args) const {
    return std::string(ok("create_tool_preset", args).at("preset_id").as_string());
  }
  // Boost.JSON objects keep the order in which members were parsed, so comparing this list checks
  // the order of the members as well as their names. Comparing two objects with == would ignore
  // the order.
  static std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
  }
  // n counts pieces, not bytes: repeat("é", 80) gives 80 characters but 160 bytes of UTF-8, which
  // lets the tests tell a character limit from a byte limit.
  static std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
  Uuid conversation_;
};

TEST_F(PersonaPresetTools, TheFirstListingSeedsTheBuiltInOnceAndAnOwnGeneralAssistantPreventsIt) {
  auto first = ok("list_personas", "{}");
  // Stops here if the list is not exactly one long, since the next line takes a reference to its
  // first element.
  ASSERT_EQ(first.as_array().size(), 1u) << first;
  const auto& built_in = first.as_array()[0];
  EXPECT_EQ(keys_of(built_in), (std::vector<std::string>{"persona_id", "user_id", "name", "description",
                                                         "system_prompt", "tool_preset_id", "default_skills",
                                                         "is_built_in", "created_at", "updated_at"}));
  EXPECT_EQ(built_in.at("name"), "General Assistant");
  EXPECT_EQ(built_in.at("is_built_in"), true);
  EXPECT_EQ(built_in.at("description"), "");
  // Compared with the service's own function rather than a copied text, so the wording can change
  // without touching this test.
  EXPECT_EQ(built_in.at("system_prompt"),
            bj::value(zarvo_backend::services::persona_service::identity_prose()));
  // The whole answer must repeat, including the persona_id and both timestamps. A second listing
  // that inserted, replaced or touched the row would differ.
  EXPECT_EQ(ok("list_personas", "{}"), first);
  EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1"), 1);

  // A user who named a persona "General Assistant" first gets no built-in.
  user_ = new_user();
  // This must come before the listing: for a user without personas, the listing itself would seed
  // the built-in.
  create_persona(R"({"name":"General Assistant","system_prompt":"mine"})");
  auto listed = ok("list_personas", "{}");
  ASSERT_EQ(listed.as_array().size(), 1u) << listed;
  // Name and prompt alone would not be enough; the flag shows that the user's persona was not
  // turned into the built-in either.
  EXPECT_EQ(listed.as_array()[0].at("is_built_in"), false);
  EXPECT_EQ(listed.as_array()[0].at("system_prompt"), "mine");
}

TEST_F(PersonaPresetTools, PersonaValuesAreTrimmedAndCountedInCharacters) {
  auto created = ok("create_persona", R"({"name":"  Researcher  ","system_prompt":"  Look things up.  "})");
  // The answer to a write has its members in alphabetical order, unlike the stored persona, whose
  // members follow a fixed order of their own.
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"name", "persona_id", "status"}));
  EXPECT_EQ(created.at("name"), "Researcher");
  EXPECT_EQ(created.at("status"), "created");
  auto stored =
      ok("get_persona", R"({"persona_id":")" + std::string(created.at("persona_id").as_string()) + "\"}");
  EXPECT_EQ(stored.at("name"), "Researcher");
  EXPECT_EQ(stored.at("system_prompt"), "Look things up.");
  // The description was left out of the call and is stored as an empty string, not null.
  EXPECT_EQ(stored.at("description"), "");

  // Queued, the summary keeps the name as it was sent.
  ok("create_persona", R"({"name":"  Researcher  ","system_prompt":"p"})", ctx(true));
  // A doubled quote in SQL stands for one, so the summary looked for is Create persona '
  // Researcher  '. The name is already taken once trimmed, yet the call is queued: neither
  // trimming nor the check for duplicates has happened at that point.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1 AND tool_name = "
                  "'create_persona' AND display_summary = 'Create persona ''  Researcher  '''"),
            1);

  struct Case {
    std::string name;
    std::string description;
    std::string expected;  // "" when accepted
  };
  // The pairs sit on both sides of each limit. 80 times "é" is 160 bytes and is accepted, so the
  // limit of 80 counts characters; 81 times "ü" is refused. In the same way 160 times "ö" is 320
  // bytes and fits the description. The names differ from case to case because a repeated one
  // would be refused as a conflict.
  const Case cases[] = {
      {repeat("a", 80), "", ""},
      {repeat("b", 81), "", "error: Invalid input: Bad request: persona name too long (max 80 characters)"},
      {repeat("é", 80), "", ""},
      {repeat("ü", 81), "", "error: Invalid input: Bad request: persona name too long (max 80 characters)"},
      {"   ", "", "error: Invalid input: Bad request: persona name cannot be empty"},
      {"D160", repeat("ö", 160), ""},
      {"D161", repeat("d", 161),
       "error: Invalid input: Bad request: persona description too long (max 160 characters)"},
  };
  for (const auto& c : cases) {
    // Read again for each case, since every accepted case adds a row. A refused one must leave the
    // number as it was.
    const auto before = count("SELECT count(*) FROM personas WHERE user_id = $1");
    // Built as an object and serialized, so the names need no escaping by hand.
    bj::object args{{"name", c.name}, {"description", c.description}, {"system_prompt", "p"}};
    auto answer = run("create_persona", bj::serialize(args));
    if (c.expected.empty()) {
      EXPECT_EQ(answer.rfind("ok: ", 0), 0u) << c.name << " " << answer;
      EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1"), before + 1) << c.name;
    } else {
      EXPECT_EQ(answer, c.expected) << c.name;
      EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1"), before) << c.name;
    }
  }

  // On create, a null description is refused while the payload is read, although leaving it out is
  // allowed. Only the prefix is compared, as the rest is the parser's wording.
  const auto refused = run("create_persona", R"({"name":"N","description":null,"system_prompt":"p"})");
  EXPECT_EQ(refused.rfind("error: Invalid input: invalid create_persona payload: ", 0), 0u) << refused;
  // Conflicts with the persona sent as "  Researcher  " at the top: uniqueness is judged on the
  // trimmed name.
  EXPECT_EQ(run("create_persona", R"({"name":"Researcher","system_prompt":"p"})"),
            "error: Invalid input: Conflict: a persona with this name already exists");
  // The prompt is trimmed before the check for emptiness, so two blanks count as no prompt.
  EXPECT_EQ(run("create_persona", R"({"name":"Blank","system_prompt":"  "})"),
            "error: Invalid input: Bad request: persona system_prompt cannot be empty");
}

// In an update, a tool_preset_id that is left out keeps the binding, null clears it, and a UUID
// binds that preset if it belongs to the user. The steps build on each other: each reads back what
// the previous update left.
TEST_F(PersonaPresetTools, ThePresetBindingHasThreeStatesAndMustBeTheUsers) {
  const auto preset = create_preset(R"({"name":"Mine"})");
  // The id is kept in a local and user_ stays as it is, so the tools still act for the first user.
  const Uuid stranger = new_user();
  // Inserted with SQL because the tools create presets only for the user in the context.
  const auto foreign =
      pool()
          .exec("INSERT INTO tool_presets (user_id, name) VALUES ($1, 'Theirs') RETURNING preset_id",
                {pg::uuid(stranger)})
          .one()
          .get<Uuid>(0)
          .str();
  EXPECT_EQ(run("create_persona", R"({"name":"X","system_prompt":"p","tool_preset_id":")" + foreign + "\"}"),
            "error: Invalid input: Bad request: referenced tool_preset_id " + foreign +
                " not found or not owned by user");
  // A random id for which the test creates no skill. The persona is still created and returns it,
  // so default_skills, unlike the preset, is not checked for existence here.
  const auto skill = Uuid::v4().str();
  const auto id = create_persona(R"({"name":"Bound","system_prompt":"p","tool_preset_id":")" + preset +
                                 R"(","default_skills":[")" + skill + "\"]}");
  // Deliberately left without its closing brace: a call appends either "}" alone or further
  // members and then the brace.
  const std::string target = R"({"persona_id":")" + id + "\"";
  // Fetches the persona anew on every use, so each expectation sees the stored state and not an
  // earlier answer.
  auto get = [&] { return ok("get_persona", target + "}"); };
  EXPECT_EQ(get().at("default_skills"), (bj::array{bj::value(skill)}));

  EXPECT_EQ(ok("update_persona", target + R"(,"name":"Renamed"})"),
            (bj::object{{"name", "Renamed"}, {"persona_id", id}, {"status", "updated"}}));
  // The update above named only the name, so the preset given at creation must still be bound.
  EXPECT_EQ(get().at("tool_preset_id"), bj::value(preset));
  // Ownership is checked on update too, with the same text as on create.
  EXPECT_EQ(run("update_persona", target + R"(,"tool_preset_id":")" + foreign + "\"}"),
            "error: Invalid input: Bad request: referenced tool_preset_id " + foreign +
                " not found or not owned by user");
  // Null and the empty list both clear here: the first removes the binding, the second replaces
  // the skills with none.
  ok("update_persona", target + R"(,"tool_preset_id":null,"default_skills":[]})");
  EXPECT_TRUE(get().at("tool_preset_id").is_null());
  EXPECT_EQ(get().at("default_skills"), bj::array());
  // The refused update and the clearing one both left the name alone.
  EXPECT_EQ(get().at("name"), "Renamed");
  EXPECT_EQ(run("get_persona", R"({"persona_id":")" + Uuid::v4().str() + "\"}"),
            "error: Invalid input: Not found: not found");
}

TEST_F(PersonaPresetTools, TheBuiltInKeepsItsPromptAndStaysAndALauncherKeepsItsPersona) {
  // Listing seeds the built-in, so this call is also the setup. The element is held by value
  // because the listing is a temporary that ends with this statement.
  const auto built_in = ok("list_personas", "{}").as_array()[0];
  const std::string target = R"({"persona_id":")" + std::string(built_in.at("persona_id").as_string()) + "\"";
  // Sends back the very prompt that is stored. It is refused all the same, so the rule goes by
  // whether a prompt is sent, not by whether it differs.
  bj::object same_prompt{{"persona_id", built_in.at("persona_id")},
                         {"system_prompt", built_in.at("system_prompt")}};
  EXPECT_EQ(run("update_persona", bj::serialize(same_prompt)),
            "error: Invalid input: Forbidden: the built-in General Assistant Persona's system_prompt is not "
            "editable");
  // A null prompt counts as not sent, so the update passes the lock and the built-in can be
  // renamed.
  ok("update_persona", target + R"(,"name":"Helper","system_prompt":null})");
  EXPECT_EQ(ok("get_persona", target + "}").at("name"), "Helper");
  // After the rename to "Helper" the delete is still refused, so the lock follows the is_built_in
  // flag and not the name.
  EXPECT_EQ(run("delete_persona", target + "}"),
            "error: Invalid input: Forbidden: the built-in General Assistant Persona cannot be deleted");

  const auto used = create_persona(R"({"name":"Used","system_prompt":"p"})");
  // In SQL the doubled quotes store the name as Daily 'notes'. The refusal puts it between quotes
  // without escaping, which gives 'Daily 'notes'' in the text expected below.
  pool().exec("INSERT INTO launchers (user_id, name, persona_id) VALUES ($1, 'Daily ''notes''', $2)",
              {pg::uuid(user_), pg::uuid(*Uuid::parse(used))});
  EXPECT_EQ(
      run("delete_persona", R"({"persona_id":")" + used + "\"}"),
      "error: Invalid input: Conflict: the persona is used by launcher 'Daily 'notes''; give it another "
      "persona before deleting this one");
  // The refusal must also leave the row in place.
  EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1 AND name = 'Used'"), 1);

  // The counterpart without a launcher: the delete works once, and a second one finds nothing.
  const auto unused = create_persona(R"({"name":"Unused","system_prompt":"p"})");
  EXPECT_EQ(ok("delete_persona", R"({"persona_id":")" + unused + "\"}"),
            (bj::object{{"persona_id", unused}, {"status", "deleted"}}));
  EXPECT_EQ(run("delete_persona", R"({"persona_id":")" + unused + "\"}"),
            "error: Invalid input: Not found: not found");
}

// The gate sits between two kinds of checks. Wrong types, malformed ids and unknown tool names are
// refused before it and queue nothing. Rules that belong to the service, such as a blank name, an
// unknown category or a missing row, don't stop a call from being queued.
TEST_F(PersonaPresetTools, WithApprovalWritesAreQueuedAsSentAndBadArgumentsAreNot) {
  // No persona or preset has this id. The calls that use it are queued anyway, so whether the row
  // exists is not looked up first.
  const std::string some_id = Uuid::v4().str();
  const auto built_in = std::string(ok("list_personas", "{}").as_array()[0].at("persona_id").as_string());
  // Each call has the right shape but would be refused if performed at once. "grep" is a real
  // tool, so the preset passes the check of names and only its category is wrong.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"create_persona", R"({"name":"  ","system_prompt":"p"})"},
      {"update_persona", R"({"persona_id":")" + some_id + R"(","tool_preset_id":null})"},
      // The built-in's refusal comes when the outbox performs the action.
      {"delete_persona", R"({"persona_id":")" + built_in + "\"}"},
      {"create_tool_preset", R"({"name":"P","included_categories":["Nope"],"also_include":["grep"]})"},
      {"update_tool_preset", R"({"preset_id":")" + some_id + "\"}"},
      {"delete_tool_preset", R"({"preset_id":")" + some_id + "\"}"},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool + " " + args);
    const auto before = outbox();
    auto answer = ok(tool, args, ctx(true));
    EXPECT_EQ(answer.at("status"), "pending_approval");
    EXPECT_EQ(answer.at("tool"), bj::value(tool));
    EXPECT_EQ(outbox(), before + 1);
    // The row is found through the pending_action_id in the answer, which also proves that this id
    // is the one stored.
    auto row = pool()
                   .exec("SELECT tool_input::text FROM pending_external_actions WHERE action_id = $1",
                         {pg::uuid(*Uuid::parse(answer.at("pending_action_id").as_string()))})
                   .one();
    // Both sides are parsed first, so spacing and the order of members don't matter, while the
    // values must match exactly: the blank name stays blank and the null stays null.
    EXPECT_EQ(platform::json::parse_value(row.get<std::string>(0)), platform::json::parse_value(args));
  }
  // The one persona is the built-in seeded by the listing above. It also shows that the queued
  // delete has not been performed.
  EXPECT_EQ(count("SELECT count(*) FROM personas WHERE user_id = $1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tool_presets WHERE user_id = $1"), 0);

  const auto before = outbox();
  // In turn: an id that is not a UUID, a number where a string belongs, and an unknown tool in
  // each of the two lists. "grep" stands beside the unknown name to show that one bad entry is
  // enough.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"delete_persona", R"({"persona_id":"TBD"})"},
      {"update_persona", R"({"persona_id":")" + some_id + R"(","name":7})"},
      {"create_tool_preset", R"({"name":"P","also_include":["grep","no_such_tool"]})"},
      {"update_tool_preset", R"({"preset_id":")" + some_id + R"(","also_exclude":["no_such_tool"]})"},
  };
  for (const auto& [tool, args] : refused)
    EXPECT_EQ(run(tool, args, ctx(true)).rfind("error: Invalid input: ", 0), 0u) << tool << " " << args;
  // Compared once after the loop: none of the refused calls may have left a row.
  EXPECT_EQ(outbox(), before);
}

TEST_F(PersonaPresetTools, NamedToolsAreCheckedAgainstTheCatalogueBeforeTheGate) {
  // The message lists the unknown names in the order sent and keeps the repeated "nope_b", while
  // the valid "grep" is left out. Approval is on, so the refusal comes from the check before the
  // gate.
  EXPECT_EQ(run("create_tool_preset", R"({"name":"P","also_include":["nope_b","grep","nope_a","nope_b"]})",
                ctx(true)),
            "error: Invalid input: 'also_include' references tool name(s) that don't exist: [\"nope_b\", "
            "\"nope_a\", \"nope_b\"]. Call `list_agent_tools` to see valid names — or prefer "
            "`included_categories` over naming individual tools.");
  // "also_include" is checked before "also_exclude".
  EXPECT_EQ(run("create_tool_preset", R"({"name":"P","also_include":["x1"],"also_exclude":["x2"]})")
                .find("'also_include' references tool name(s) that don't exist: [\"x1\"]"),
            std::string("error: Invalid input: ").size());
  EXPECT_EQ(run("create_tool_preset", R"({"name":"P","also_exclude":["grep","x2"]})")
                .find("'also_exclude' references tool name(s) that don't exist: [\"x2\"]"),
            std::string("error: Invalid input: ").size());
  // A single string in place of an array fails earlier, while the payload is read, so the message
  // speaks of the payload and not of names.
  const auto single = run("create_tool_preset", R"({"name":"P","also_include":"grep"})", ctx(true));
  EXPECT_EQ(single.rfind("error: Invalid input: invalid create_tool_preset payload: ", 0), 0u) << single;
  // Covers the calls above with and without approval: nothing was queued and nothing was stored.
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tool_presets WHERE user_id = $1"), 0);

  // A local-only tool is a known name only where the conversation has the local-only tools.
  const std::string local = R"({"name":"Shell","also_include":["execute_command"]})";
  // The default context is not local, so the name counts as unknown. The position expected is the
  // length of the prefix including the list's name, which pins the complaint to "also_include".
  EXPECT_EQ(run("create_tool_preset", local)
                .find("references tool name(s) that don't exist: [\"execute_command\"]"),
            std::string("error: Invalid input: 'also_include' ").size());
  // The same arguments succeed once is_local is set, so the set of known names depends on the
  // context of the call.
  EXPECT_EQ(ok("create_tool_preset", local, ctx(false, true)).at("name"), "Shell");
}

// The steps share state: the presets created first are the ones listed, updated and deleted
// further down, so a preset added in between would change the length of the list.
TEST_F(PersonaPresetTools, PresetsAreCheckedByTheServiceAndTheBuiltInIsRenamedNotDeleted) {
  EXPECT_EQ(
      run("create_tool_preset", R"({"name":"P","included_categories":["query","Schema"]})"),
      "error: Invalid input: Bad request: unknown ToolCategory: 'Schema'. Valid values: [\"entity_read\", "
      "\"entity_write\", \"schema\", \"query\", \"relationship\", \"web\", \"browser\", \"integrations\", "
      "\"filesystem\", \"search\", \"skills\", \"docs\", \"protocols\", \"orchestration\", \"library\", "
      "\"authoring\", \"execution\"]");
  // Categories must match in full: "exec" is not accepted as short for "execution".
  EXPECT_EQ(run("create_tool_preset", R"({"name":"P","included_categories":["exec"]})")
                .rfind("error: Invalid input: Bad request: unknown ToolCategory: 'exec'.", 0),
            0u);
  auto created = ok("create_tool_preset",
                    R"({"name":"  Runner  ","included_categories":["execution"],"also_include":["grep"]})");
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"name", "preset_id", "status"}));
  EXPECT_EQ(created.at("name"), "Runner");
  const std::string id(created.at("preset_id").as_string());
  // The first preset was sent with blanks around its name, so this conflict shows that the trimmed
  // name is the one compared.
  EXPECT_EQ(run("create_tool_preset", R"({"name":"Runner"})"),
            "error: Invalid input: Conflict: a preset with this name already exists");
  // 80 characters in 160 bytes are accepted, so the limit counts characters. This preset stays and
  // is the second entry in the listing below.
  EXPECT_EQ(ok("create_tool_preset", bj::serialize(bj::object{{"name", repeat("é", 80)}})).at("status"),
            "created");
  EXPECT_EQ(run("create_tool_preset", bj::serialize(bj::object{{"name", repeat("e", 81)}})),
            "error: Invalid input: Bad request: preset name too long (max 80 characters)");

  auto stored = ok("get_tool_preset", R"({"preset_id":")" + id + "\"}");
  // The list is in the order the tool writes the members, not alphabetical, so moving a member
  // breaks this check.
  EXPECT_EQ(keys_of(stored),
            (std::vector<std::string>{"preset_id", "user_id", "name", "included_categories", "also_include",
                                      "also_exclude", "mcp_servers", "created_at", "updated_at"}));
  EXPECT_EQ(stored.at("also_include"), (bj::array{"grep"}));

  // Only the id: every value kept, the row rewritten, first in the list again.
  pool().exec("UPDATE tool_presets SET updated_at = now() - interval '1 day' WHERE preset_id = $1",
              {pg::uuid(*Uuid::parse(id))});
  // The row was set back a day just before, which puts it behind the other preset. Only a fresh
  // updated_at can bring it to the front of the list, so the update must write the row even with
  // nothing to change.
  EXPECT_EQ(ok("update_tool_preset", R"({"preset_id":")" + id + "\"}"),
            (bj::object{{"name", "Runner"}, {"preset_id", id}, {"status", "updated"}}));
  auto listed = ok("list_tool_presets", "{}");
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.as_array()[0].at("preset_id"), bj::value(id));
  // Both values come from the creation, so the update that carried only the id did not reset them.
  EXPECT_EQ(listed.as_array()[0].at("included_categories"), (bj::array{"execution"}));
  // An empty list and null differ: the first replaces the categories with none, the second keeps
  // the tools already named.
  ok("update_tool_preset", R"({"preset_id":")" + id + R"(","included_categories":[],"also_include":null})");
  stored = ok("get_tool_preset", R"({"preset_id":")" + id + "\"}");
  EXPECT_EQ(stored.at("included_categories"), bj::array());
  EXPECT_EQ(stored.at("also_include"), (bj::array{"grep"}));

  // Inserted with SQL to set is_built_in directly. The user then owns three presets, one of them
  // built in.
  const auto built_in =
      pool()
          .exec(
              "INSERT INTO tool_presets (user_id, name, is_built_in) VALUES ($1, 'Read-only', "
              "TRUE) RETURNING preset_id",
              {pg::uuid(user_)})
          .one()
          .get<Uuid>(0)
          .str();
  // A built-in preset can be renamed; deleting it is what the next call is refused.
  EXPECT_EQ(
      ok("update_tool_preset", R"({"preset_id":")" + built_in + R"(","name":"Looking only"})").at("name"),
      "Looking only");
  EXPECT_EQ(run("delete_tool_preset", R"({"preset_id":")" + built_in + "\"}"),
            "error: Invalid input: Forbidden: built-in Tool Presets cannot be deleted");
  EXPECT_EQ(ok("delete_tool_preset", R"({"preset_id":")" + id + "\"}"),
            (bj::object{{"preset_id", id}, {"status", "deleted"}}));
  EXPECT_EQ(run("get_tool_preset", R"({"preset_id":")" + id + "\"}"),
            "error: Invalid input: Not found: not found");
  // Counts only rows flagged as built in, so the preset with the 80-character name, which is still
  // there, does not matter.
  EXPECT_EQ(count("SELECT count(*) FROM tool_presets WHERE user_id = $1 AND is_built_in"), 1);
}

// Reads the catalogue without running a tool, so it needs nothing from the database.
TEST_F(PersonaPresetTools, TheToolsDeclareTheirCategoryEffectsAndSchemas) {
  struct Case {
    std::string name;
    std::string effect;
    std::vector<std::string> required;
  };
  // The effects are given as serialized JSON, so the order of members and the number of entries
  // are compared too. Reads and writes differ in the effect; personas and presets differ in the
  // surface.
  const Case cases[] = {
      {"get_persona", R"([{"effect":"read_internal_state","surface":"persona_library"}])", {"persona_id"}},
      {"list_personas", R"([{"effect":"read_internal_state","surface":"persona_library"}])", {}},
      {"create_persona",
       R"([{"effect":"write_internal_state","surface":"persona_library"}])",
       {"name", "system_prompt"}},
      {"update_persona",
       R"([{"effect":"write_internal_state","surface":"persona_library"}])",
       {"persona_id"}},
      {"delete_persona",
       R"([{"effect":"write_internal_state","surface":"persona_library"}])",
       {"persona_id"}},
      {"get_tool_preset",
       R"([{"effect":"read_internal_state","surface":"tool_preset_library"}])",
       {"preset_id"}},
      {"list_tool_presets", R"([{"effect":"read_internal_state","surface":"tool_preset_library"}])", {}},
      {"create_tool_preset",
       R"([{"effect":"write_internal_state","surface":"tool_preset_library"}])",
       {"name"}},
      {"update_tool_preset",
       R"([{"effect":"write_internal_state","surface":"tool_preset_library"}])",
       {"preset_id"}},
      {"delete_tool_preset",
       R"([{"effect":"write_internal_state","surface":"tool_preset_library"}])",
       {"preset_id"}},
  };
  // Keyed by name, so a case finds its tool whatever the order of the catalogue.
  std::map<std::string, zarvo_backend::agent::registry::ToolCatalogEntry> catalog;
  for (auto& e : zarvo_backend::agent::registry::tool_catalog(false)) catalog[e.name] = e;
  for (const auto& c : cases) {
    // Stops the test with the tool's name; without it, at() on a missing key would throw and say
    // less.
    ASSERT_TRUE(catalog.contains(c.name)) << c.name;
    const auto& entry = catalog.at(c.name);
    EXPECT_TRUE(entry.available) << c.name;
    EXPECT_EQ(entry.category, "authoring") << c.name;
    EXPECT_EQ(bj::serialize(zarvo_backend::agent::effects::effects_to_json(entry.effects)), c.effect)
        << c.name;
    // For the two list tools this array stays empty, and the schema must still have a "required"
    // member, since at() throws when it is absent. The order of the names counts as well.
    bj::array required;
    for (const auto& r : c.required) required.emplace_back(r);
    EXPECT_EQ(entry.input_schema.at("required"), required) << c.name;
  }
  // Schema members in byte order.
  EXPECT_EQ(
      bj::serialize(catalog.at("update_persona").input_schema),
      R"({"properties":{"default_skills":{"items":{"type":"string"},"type":"array"},"description":{"type":"string"},"name":{"type":"string"},"persona_id":{"description":"UUID of the persona to update.","type":"string"},"system_prompt":{"type":"string"},"tool_preset_id":{"description":"Set to a UUID to bind, or null to clear.","type":"string"}},"required":["persona_id"],"type":"object"})");
}

}  // namespace
