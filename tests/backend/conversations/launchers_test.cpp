// Launchers inside a conversation over HTTP on 127.0.0.1: the built-ins seeded for a new user,
// which launchers fit the conversation's folders and entity types, and the switch to one
// (merges, the path-scope refusal, the model before the first message, skills injected once,
// MCP servers from the preset).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;

// What a test conversation starts with.
struct Conversation {
  // The four lists start empty and scope_to_paths starts false, so a test names just the members
  // that matter to it, and a default Conversation has no context to match on.
  std::vector<std::string> input_folders;
  std::vector<std::string> input_files;
  std::vector<std::string> write_folders;
  std::vector<Uuid> input_entity_type_ids;
  bool scope_to_paths = false;
};

// A launcher a test stores.
struct NewLauncher {
  // An unset default_model or preset goes into the row as null. Each subject is a pair of scope
  // kind and id, either "entity_type" or "group" in these tests. minutes_ago sets the age of the
  // row, which the ordering test relies on.
  std::string name;
  std::vector<std::string> input_folders;
  std::vector<std::string> write_folders;
  bool scope_to_paths = false;
  std::optional<std::string> default_model;
  std::vector<Uuid> added_skills;
  std::optional<Uuid> preset;
  std::vector<std::pair<std::string, Uuid>> subjects;
  int minutes_ago = 0;
};

// Fixture whose helpers write rows directly as caller_, while offered() and apply() go through the
// HTTP routes under test. A conversation is made by the store itself, so it begins in the state
// the service gives a new one.
class Launchers : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The fixed model "start-model" and prompt "old prompt" are markers: a test can tell from them
  // whether a switch replaced the value or left it alone.
  Uuid conversation(const Conversation& c = {}) const {
    store::NewSession s;
    s.user_id = caller_;
    s.model = "start-model";
    s.system_prompt = "old prompt";
    s.input_folders = c.input_folders;
    s.input_files = c.input_files;
    s.write_folders = c.write_folders;
    s.input_entity_type_ids = c.input_entity_type_ids;
    s.scope_to_paths = c.scope_to_paths;
    return store::create_session(pool(), s).session_id;
  }
  // Asking for the launchers is not a pure read: it also puts missing built-ins in place for the
  // caller. The status check is non-fatal, so the body is printed on failure and parsing still
  // goes on.
  bj::value offered(const Uuid& conversation_id) const {
    auto a = call("GET", "/api/agent/conversations/" + conversation_id.str() + "/launchers");
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a);
  }
  // Keeps the order of the answer, which the ordering test compares directly.
  static std::vector<std::string> names(const bj::value& answer) {
    std::vector<std::string> out;
    for (const auto& l : answer.at("launchers").as_array()) out.emplace_back(l.at("name").as_string());
    return out;
  }
  Uuid persona(const std::string& name, const std::string& prompt = "Persona prompt",
               const std::vector<Uuid>& skills = {}, const std::optional<Uuid>& preset = std::nullopt) const {
    return pool()
        .exec(
            "INSERT INTO personas (user_id, name, system_prompt, default_skills, tool_preset_id) VALUES ($1, "
            "$2, $3, "
            "$4, $5) RETURNING persona_id",
            {pg::uuid(caller_), pg::text(name), pg::text(prompt), pg::uuid_array(skills), pg::uuid(preset)})
        .one()
        .get<Uuid>(0);
  }
  // Stores the row by SQL, so updated_at can be set back by minutes_ago. The clock used is the
  // database's, and a larger number means an older launcher.
  Uuid launcher(const NewLauncher& l, const Uuid& persona_id) const {
    Uuid id = pool()
                  .exec(
                      "INSERT INTO launchers (user_id, name, persona_id, tool_preset_id, input_folders, "
                      "write_folders, "
                      "scope_to_paths, default_model, added_skills, updated_at) VALUES ($1, $2, $3, $4, $5, "
                      "$6, $7, $8, "
                      "$9, now() - make_interval(mins => $10)) RETURNING launcher_id",
                      {pg::uuid(caller_), pg::text(l.name), pg::uuid(persona_id), pg::uuid(l.preset),
                       pg::text_array(l.input_folders), pg::text_array(l.write_folders),
                       pg::boolean(l.scope_to_paths), pg::text(l.default_model),
                       pg::uuid_array(l.added_skills), pg::int4(l.minutes_ago)})
                  .one()
                  .get<Uuid>(0);
    // Subjects live in a table of their own and refer to the launcher, so they can be written once
    // its id is known.
    for (const auto& [kind, scope] : l.subjects)
      pool().exec("INSERT INTO launcher_subjects (launcher_id, scope_kind, scope_id) VALUES ($1, $2, $3)",
                  {pg::uuid(id), pg::text(kind), pg::uuid(scope)});
    return id;
  }
  // Makes a group with a random name suffix, so that several groups of one user get different
  // names. A type carries a single group_id, so passing the same type to a second call would move
  // it out of the first group.
  Uuid group_with(const std::vector<Uuid>& types) const {
    Uuid group = pool()
                     .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, $2) RETURNING group_id",
                           {pg::uuid(caller_), pg::text("g-" + Uuid::v4().str().substr(0, 6))})
                     .one()
                     .get<Uuid>(0);
    for (const auto& t : types)
      pool().exec("UPDATE custom_entity_types SET group_id = $1 WHERE entity_type_id = $2",
                  {pg::uuid(group), pg::uuid(t)});
    return group;
  }
  Uuid type() const { return create_shared_type(caller_, R"([{"name":"name","type":"text"}])"); }
  // Returns the raw answer without checking the status, because the refusal tests expect 400 and
  // 404 from it.
  zarvo_test::HttpAnswer apply(const Uuid& conversation_id, const Uuid& launcher_id) const {
    return call("POST", "/api/agent/conversations/" + conversation_id.str() + "/launcher",
                R"({"launcher_id":")" + launcher_id.str() + R"("})");
  }
};

// Covers seeding through the GET route alone: what a user without launchers gets, that a repeat
// adds nothing, and that a deleted built-in returns.
TEST_F(Launchers, ANewUserIsOfferedTheThreeBuiltInsSeededOnce) {
  Uuid id = conversation();
  auto first = offered(id);
  auto list = names(first);
  // Compared as a set because the order among the built-ins is not fixed here. A set would hide a
  // duplicate, so the list size is checked as well.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()),
            (std::set<std::string>{"Assistant", "Read-only", "Creator"}));
  ASSERT_EQ(list.size(), 3u);
  for (const auto& l : first.at("launchers").as_array()) {
    EXPECT_EQ(l.at("relevance").as_string(), "contextless");
    EXPECT_TRUE(l.at("is_built_in").as_bool());
    // Every member of the launcher and its relevance, in ascending byte order.
    std::vector<std::string> keys;
    for (const auto& m : l.as_object()) keys.emplace_back(m.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The exact count makes a new or dropped member of the answer fail here, so this number has to
    // change together with the launcher's fields.
    EXPECT_EQ(keys.size(), 18u);
    const std::string name(l.at("name").as_string());
    // Both sides are booleans: the preset must be null for "Assistant" and must be set for
    // "Read-only" and "Creator".
    EXPECT_EQ(l.at("tool_preset_id").is_null(), name == "Assistant") << name;
  }
  // Two preset rows serve three launchers, since "Assistant" has none.
  EXPECT_EQ(pool()
                .exec("SELECT name, included_categories::text FROM tool_presets WHERE user_id = $1 AND "
                      "is_built_in ORDER "
                      "BY name",
                      {pg::uuid(caller_)})
                .size(),
            2);
  // Joins from the launcher to its preset, so this checks which preset "Creator" points at and not
  // just that such a preset exists.
  auto presets = pool().exec(
      "SELECT p.name, p.included_categories::text FROM launchers l JOIN tool_presets p ON p.preset_id = "
      "l.tool_preset_id WHERE l.user_id = $1 AND l.name = 'Creator'",
      {pg::uuid(caller_)});
  ASSERT_EQ(presets.size(), 1);
  EXPECT_EQ(presets[0].get<std::string>(0), "Read & Propose Writes");
  // The array cast to text is compared as one string, so the order of the categories counts as
  // well as their names.
  EXPECT_EQ(presets[0].get<std::string>(1),
            "{entity_read,entity_write,query,relationship,schema,search,docs,skills,orchestration}");
  EXPECT_EQ(pool()
                .exec("SELECT name FROM personas WHERE user_id = $1 AND is_built_in", {pg::uuid(caller_)})[0]
                .get<std::string>(0),
            "General Assistant");

  // A second call finds them; a removed built-in comes back.
  auto again = offered(id);
  EXPECT_EQ(again.at("launchers").as_array().size(), 3u);
  // With one of three rows gone, the next GET must restore just that one. The count in the table
  // then shows that the other two were not stored a second time.
  pool().exec("DELETE FROM launchers WHERE user_id = $1 AND name = 'Read-only'", {pg::uuid(caller_)});
  EXPECT_EQ(names(offered(id)).size(), 3u);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM launchers WHERE user_id = $1", {pg::uuid(caller_)})[0]
                .get<std::int64_t>(0),
            3);
  // A random id belongs to no conversation, and the route answers 404 instead of offering
  // launchers without a context.
  EXPECT_EQ(call("GET", "/api/agent/conversations/" + Uuid::v4().str() + "/launchers").status, 404);
}

// Each launcher below isolates one matching rule, and its age is chosen so that a wrong match or a
// wrong order shows up in the list of names.
TEST_F(Launchers, FolderAndSubjectMatchesBuiltInsFirst) {
  offered(conversation());  // seeds the built-ins
  Uuid p = persona("Analyst");
  Uuid t1 = type();
  Uuid t2 = type();
  Uuid t3 = type();
  // The conversation will hold t2 but not t3, so "holding" should match through its member and
  // "other" should not.
  Uuid holding = group_with({t2});
  Uuid other = group_with({t3});
  // Matches because its folder is a parent of the conversation's /data/proj/sub/.
  launcher({.name = "Above", .input_folders = {"/data/proj"}, .minutes_ago = 5}, p);
  // Matches in the other direction: its folder lies beneath the conversation's. It also shows that
  // write folders count and that a trailing slash does no harm.
  launcher({.name = "Below", .write_folders = {"/data/proj/sub/deep/"}, .minutes_ago = 4}, p);
  // /data/pro is a prefix of /data/proj as text but not a parent folder, so a comparison that
  // ignored path separators would let it in.
  launcher({.name = "Sibling", .input_folders = {"/data/pro"}, .minutes_ago = 3}, p);
  // Its folder matches nothing, so it is offered through its subject t1 alone: one kind of match
  // is enough.
  launcher(
      {.name = "Type", .input_folders = {"/elsewhere"}, .subjects = {{"entity_type", t1}}, .minutes_ago = 2},
      p);
  launcher({.name = "Group", .subjects = {{"group", holding}}, .minutes_ago = 1}, p);
  // The newest launcher of all. If it slipped through the filter it would stand first among the
  // user's launchers.
  launcher({.name = "Other group", .subjects = {{"group", other}}, .minutes_ago = 0}, p);
  // Has neither folders nor subjects, so it fits any conversation, but as contextless and not as a
  // match.
  launcher({.name = "Loose", .minutes_ago = 10}, p);

  auto with_context =
      offered(conversation({.input_folders = {"/data/proj/sub/"}, .input_entity_type_ids = {t1, t2}}));
  auto list = names(with_context);
  // Fatal, because the next line steps over three built-ins and needs them to be there.
  ASSERT_GE(list.size(), 3u);
  const std::vector<std::string> users(list.begin() + 3, list.end());
  // Matches run from newest to oldest, at 1, 2, 4 and 5 minutes, with the contextless "Loose"
  // after them. "Sibling" at 3 minutes and "Other group" at 0 are absent.
  EXPECT_EQ(users, (std::vector<std::string>{"Group", "Type", "Below", "Above", "Loose"}));
  for (const auto& l : with_context.at("launchers").as_array()) {
    const std::string name(l.at("name").as_string());
    if (name == "Type") {
      EXPECT_EQ(bj::serialize(l.at("subjects")),
                R"([{"is_default":false,"scope_id":")" + t1.str() + R"(","scope_kind":"entity_type"}])");
    }
    bool contextless = l.at("is_built_in").as_bool() || name == "Loose";
    EXPECT_EQ(l.at("relevance").as_string(), contextless ? "contextless" : "context_match") << name;
  }
  // Without entity types the subjects are not looked at.
  auto folders_only = names(offered(conversation({.input_files = {"/data/proj/a.md"}})));
  EXPECT_EQ(std::vector<std::string>(folders_only.begin() + 3, folders_only.end()),
            (std::vector<std::string>{"Above", "Loose"}));
}

// One launcher is applied twice to a conversation that partly overlaps it, so each merge rule has
// something to keep, something to add and something not to repeat.
TEST_F(Launchers, SwitchMergesScopeWritesOnceAndRecordsEachTime) {
  Uuid skill_a = pool()
                     .exec(
                         "INSERT INTO skills (user_id, name, body) VALUES ($1, 'alpha', 'Alpha body') "
                         "RETURNING skill_id",
                         {pg::uuid(caller_)})
                     .one()
                     .get<Uuid>(0);
  Uuid skill_b =
      pool()
          .exec(
              "INSERT INTO skills (user_id, name, body) VALUES ($1, 'beta', 'Beta body') RETURNING skill_id",
              {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // The preset names a single tool, and its mcp_servers is an empty array, not null. That
  // difference decides whether the conversation's servers are cleared or kept.
  Uuid preset =
      pool()
          .exec(
              "INSERT INTO tool_presets (user_id, name, also_include, mcp_servers) VALUES ($1, 'Grep only', "
              "'{grep}', '{}') RETURNING preset_id",
              {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // skill_a is a default of the persona and is also among the launcher's added skills, so it
  // reaches the switch by two ways and must be attached once.
  Uuid p = persona("Analyst", "You analyse.", {skill_a});
  Uuid own = type();
  Uuid t2 = type();
  Uuid group = group_with({own, t2});
  Uuid l = launcher({.name = "Research",
                     .input_folders = {"/data/a", "/data/b"},
                     .scope_to_paths = false,
                     .default_model = "launcher-model",
                     .added_skills = {skill_a, skill_b},
                     .preset = preset,
                     .subjects = {{"group", group}}},
                    p);
  Uuid id =
      conversation({.input_folders = {"/data/b"}, .input_entity_type_ids = {own}, .scope_to_paths = true});
  // Gives the conversation one active server, since clearing an already empty list would prove
  // nothing.
  pool().exec("UPDATE agent_sessions SET active_mcp_servers = ARRAY[gen_random_uuid()] WHERE session_id = $1",
              {pg::uuid(id)});

  auto first = apply(id, l);
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = json(first);
  std::vector<std::string> keys;
  for (const auto& m : a.as_object()) keys.emplace_back(m.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(a.at("status").as_string(), "switched");
  EXPECT_EQ(a.at("launcher_name").as_string(), "Research");
  EXPECT_EQ(a.at("preset_id").as_string(), preset.str());
  EXPECT_EQ(bj::serialize(a.at("enabled_tools")), R"(["grep"])");
  // The conversation's own folders come first and the launcher's new ones follow: /data/b stays in
  // front, /data/a is added, and the shared /data/b is not repeated.
  EXPECT_EQ(bj::serialize(a.at("input_folders")), R"(["/data/b","/data/a"])");
  // The group subject is expanded into its member types. "own" was there already and keeps its
  // place, and t2 is appended.
  EXPECT_EQ(bj::serialize(a.at("input_entity_type_ids")), "[\"" + own.str() + "\",\"" + t2.str() + "\"]");
  // The launcher has the flag off and the conversation has it on: a switch does not turn path
  // scoping off.
  EXPECT_TRUE(a.at("scope_to_paths").as_bool());
  EXPECT_EQ(a.at("model").as_string(), "launcher-model");  // no message yet

  // Read back from the store, so the checks below cover what was saved and not only what the
  // answer claimed.
  auto session = store::get_session(pool(), id, caller_);
  EXPECT_EQ(session.model, "launcher-model");
  EXPECT_EQ(session.persona_id, p);
  EXPECT_EQ(session.enabled_tools, std::vector<std::string>{"grep"});
  EXPECT_TRUE(session.active_mcp_servers.empty());  // the preset's empty list
  // rfind with position 0 tests for a prefix: the persona's prompt must come first, and further
  // text may follow it.
  EXPECT_EQ(session.system_prompt.rfind("You analyse.", 0), 0u);

  // Applied again: now the conversation has messages (the skills), so the model stays; the
  // skills are not injected twice; the switch is recorded again.
  pool().exec("UPDATE launchers SET default_model = 'second-model' WHERE launcher_id = $1", {pg::uuid(l)});
  auto second = apply(id, l);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json(second).at("model").as_string(), "launcher-model");
  EXPECT_EQ(store::get_session(pool(), id, caller_).model, "launcher-model");
  auto attached = store::attached_default_skill_ids(pool(), id);
  // A set cannot show a skill attached twice, so the message count on the next line guards against
  // a second injection.
  EXPECT_EQ(std::set<Uuid>(attached.begin(), attached.end()), (std::set<Uuid>{skill_a, skill_b}));
  EXPECT_EQ(store::load_messages(pool(), id).size(), 4u);
  // One step for each switch, even though the second found its skills already in place.
  auto steps = store::load_steps(pool(), id);
  ASSERT_EQ(steps.size(), 2u);
  for (const auto& s : steps) {
    EXPECT_EQ(s.step_type, "launcher_switch");
    EXPECT_EQ(s.content, "Switched launcher to \"Research\"");
    EXPECT_EQ(bj::serialize(*s.tool_input), R"({"launcher_id":")" + l.str() +
                                                R"(","launcher_name":"Research","persona_id":")" + p.str() +
                                                R"(","preset_id":")" + preset.str() + R"("})");
  }
}

TEST_F(Launchers, PathScopeRefusalWritesNothingAndForeignLaunchersAreMissing) {
  Uuid p = persona("Fenced");
  // Scoping is on but the launcher brings no folders, so the result depends on whether the
  // conversation has paths itself. The default model would betray a partial write.
  Uuid fenced = launcher({.name = "Fence", .scope_to_paths = true, .default_model = "fence-model"}, p);
  Uuid id = conversation();
  // The time is read as text so that it can be compared exactly with the value after the refusal.
  auto before =
      pool().exec("SELECT updated_at::text, model FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)});
  auto refused = apply(id, fenced);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "applying this launcher would enable path-scoping with no paths in scope");
  auto after = pool().exec(
      "SELECT updated_at::text, model, persona_id FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)});
  EXPECT_EQ(after[0].get<std::string>(0), before[0].get<std::string>(0));
  EXPECT_EQ(after[0].get<std::string>(1), "start-model");
  // The persona is still null, so the refusal came before any part of the switch was stored.
  EXPECT_FALSE(after[0].get<std::optional<Uuid>>(2));
  EXPECT_TRUE(store::load_steps(pool(), id).empty());
  // With a file in scope it is accepted, and without a preset the MCP servers stay.
  Uuid with_file = conversation({.input_files = {"/data/x.md"}});
  pool().exec("UPDATE agent_sessions SET active_mcp_servers = ARRAY[gen_random_uuid()] WHERE session_id = $1",
              {pg::uuid(with_file)});
  auto ok = apply(with_file, fenced);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(json(ok).at("preset_id").is_null());
  // Without a preset the tool list is null, which is distinct from an empty list that would name
  // no tools.
  EXPECT_TRUE(json(ok).at("enabled_tools").is_null());
  // The counterpart of the empty preset list in the test above: no preset leaves the one active
  // server in place.
  EXPECT_EQ(store::get_session(pool(), with_file, caller_).active_mcp_servers.size(), 1u);
  // A launcher of another user is not found.
  Uuid stranger = new_user();
  Uuid their_persona = pool()
                           .exec(
                               "INSERT INTO personas (user_id, name, system_prompt) VALUES ($1, 'X', 'x') "
                               "RETURNING persona_id",
                               {pg::uuid(stranger)})
                           .one()
                           .get<Uuid>(0);
  Uuid theirs = pool()
                    .exec(
                        "INSERT INTO launchers (user_id, name, persona_id) VALUES ($1, 'Theirs', $2) "
                        "RETURNING launcher_id",
                        {pg::uuid(stranger), pg::uuid(their_persona)})
                    .one()
                    .get<Uuid>(0);
  // The conversation is the caller's own and the launcher does exist, so the 404 can come only
  // from the launcher's owner.
  auto missing = apply(id, theirs);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing), "not found");
}

}  // namespace
