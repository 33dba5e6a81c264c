// Personas, skills, launchers and recorded workflows as conversations read them, on the real
// database: ownership of every read, the identity fallback, the default skills written into a
// conversation, the body of a folder skill, a launcher's subjects and tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/context/prompt.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/workflows/agent_workflow_service.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace support = zarvo_agent_config_test;
namespace fs = std::filesystem;
namespace personas = zarvo_backend::services::persona_service;
namespace skills = zarvo_backend::services::user_skill_service;
namespace launchers = zarvo_backend::services::launcher_service;
namespace workflows = zarvo_backend::services::agent_workflow_service;
namespace store = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using Names = std::vector<std::string>;

// The helpers insert rows with plain SQL through the suite's pool and not through the services
// under test, so a fault in a read is not hidden by a matching fault in a write. Owners are random
// UUIDs made in the tests, which keeps the rows of one test out of another's reads, since those go
// by user, session or launcher.
class AgentConfigReads : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_preset(const Uuid& user, const std::string& name, const Names& categories) {
    return support::insert_preset(pool(), user, name, categories);
  }
  static Uuid new_persona(const Uuid& user, const std::string& name, const std::optional<Uuid>& preset = {},
                          const std::vector<Uuid>& skills = {}) {
    return support::insert_persona(pool(), user, name, preset, skills);
  }
  static Uuid new_skill(const Uuid& user, const std::string& name, const std::optional<std::string>& body,
                        const std::optional<std::string>& folder = {}) {
    return support::insert_skill(pool(), user, name, body, folder);
  }
  static Uuid new_launcher(const Uuid& user, const std::string& name, const Uuid& persona,
                           const std::optional<Uuid>& preset = {}) {
    return support::insert_launcher(pool(), user, name, persona, preset);
  }
  // A row that the table refuses comes out as pg::Error; the launcher test relies on this to check
  // the rules of launcher_subjects.
  static void add_subject(const Uuid& launcher, const std::string& kind, const Uuid& id, bool is_default) {
    support::insert_subject(pool(), launcher, kind, id, is_default);
  }
  static Uuid new_session(const Uuid& user) { return support::insert_session(pool(), user); }
};

TEST_F(AgentConfigReads, PersonaIsReadOnlyForItsOwner) {
  const Uuid owner = Uuid::v4(), other = Uuid::v4();
  const Uuid preset = new_preset(owner, "p", {"query"});
  // No skills row has this id. A persona keeps its default skills as an array of ids, so a
  // dangling one can be stored and has to come back unchanged.
  const Uuid skill = Uuid::v4();
  const Uuid persona = new_persona(owner, "Analyst", preset, {skill});

  auto p = personas::get_persona(pool(), owner, persona);
  EXPECT_EQ(p.persona_id, persona);
  EXPECT_EQ(p.system_prompt, "You are Analyst.");
  EXPECT_EQ(p.tool_preset_id, preset);
  EXPECT_EQ(p.default_skills, std::vector<Uuid>{skill});

  // An existing persona asked for by the wrong user and an unknown id asked for by the owner must
  // give the same error, so the answer does not tell a stranger that the persona exists.
  for (const auto& [user, id] : {std::pair{other, persona}, std::pair{owner, Uuid::v4()}}) {
    auto e = zarvo_test::error_of([&] { personas::get_persona(pool(), user, id); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
}

TEST_F(AgentConfigReads, PersonaBodyFallsBackToTheIdentityProseWithoutAPersona) {
  const Uuid owner = Uuid::v4();
  const Uuid persona = new_persona(owner, "Writer");
  const Uuid foreign = new_persona(Uuid::v4(), "Stranger");
  EXPECT_EQ(personas::resolve_persona_body(pool(), owner, persona), "You are Writer.");
  EXPECT_EQ(personas::resolve_persona_body(pool(), owner, std::nullopt),
            zarvo_backend::agent::prompt::identity_prose());

  // The capture starts after the two lookups above, so the single entry counted below belongs to
  // the foreign persona. Where get_persona throws NotFound for such an id, resolve_persona_body
  // logs it and returns the identity prose.
  zarvo_test::LogCapture log;
  EXPECT_EQ(personas::resolve_persona_body(pool(), owner, foreign),
            zarvo_backend::agent::prompt::identity_prose());
  EXPECT_EQ(log.count("persona referenced by session-create not found; falling back to identity_prose()"),
            1u);
}

TEST_F(AgentConfigReads, DefaultSkillsAreWrittenAsAttachContextPairsSkippingDeletedOnes) {
  const Uuid owner = Uuid::v4();
  const Uuid a = new_skill(owner, "tidy-up", "Keep it tidy.");
  // A skill without a body still gets its pair; its result is then the heading alone.
  const Uuid no_body = new_skill(owner, "empty", std::nullopt);
  const Uuid foreign = new_skill(Uuid::v4(), "theirs", "Not yours.");
  const Uuid deleted = Uuid::v4();
  const Uuid session = new_session(owner);

  zarvo_test::LogCapture log;
  // Traced through the list: `a` stores a pair, `deleted` and `foreign` are dropped with a log
  // entry, `no_body` stores a pair, and the repeated `a` adds nothing to the table. That makes a
  // count of 3 but two stored pairs.
  const auto count = personas::persist_default_skills_attach_context(pool(), owner, session,
                                                                     {a, deleted, foreign, no_body, a});
  // The second pair of `a` is the same message within five seconds: stored once, counted twice.
  EXPECT_EQ(count, 3u);
  // One entry is for the unknown id and one for the other user's skill: a skill that belongs to
  // someone else is treated like a deleted one.
  EXPECT_EQ(log.count("default-skills entry references deleted Skill — dropping silently"), 2u);

  auto messages = store::load_messages(pool(), session);
  // Two pairs of two messages, in list order: 0 and 1 belong to `a`, 2 and 3 to `no_body`. The
  // size is asserted because the checks below index up to 3.
  ASSERT_EQ(messages.size(), 4u);
  // The call id is made from the skill and the session, with no counter or random part, so writing
  // the same skill again into this session yields an identical message.
  const std::string id_a = "attach_ctx_skill_" + a.str() + "_" + session.str();
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[0].content,
            zarvo_test::json(R"([{"type":"tool_use","id":")" + id_a +
                             R"(","name":"attach_context","input":{"kind":"default_skill",)"
                             R"("skill_id":")" +
                             a.str() + R"(","skill_name":"tidy-up"}}])"));
  EXPECT_EQ(messages[1].role, "user");
  // The result has to repeat the id of the call in messages[0]; that is what ties the two messages
  // together.
  EXPECT_EQ(messages[1].content,
            zarvo_test::json(R"([{"type":"tool_result","tool_use_id":")" + id_a +
                             R"(","content":"# Default Skill: tidy-up\n\nKeep it tidy."}])"));
  EXPECT_FALSE(messages[1].tool_calls.has_value());
  EXPECT_FALSE(messages[1].input_tokens.has_value());
  EXPECT_EQ(messages[3].content.as_array()[0].as_object().at("content"), "# Default Skill: empty\n\n");
}

TEST_F(AgentConfigReads, DefaultSkillsStopAtAFailedSkillReadKeepingEarlierPairs) {
  const Uuid owner = Uuid::v4();
  const Uuid a = new_skill(owner, "first", "One.");
  const Uuid b = new_skill(owner, "second", "Two.");
  const Uuid session = new_session(owner);
  // This pair comes from a call of its own that has finished before the table disappears, so it
  // must survive the failure that follows.
  EXPECT_EQ(personas::persist_default_skills_attach_context(pool(), owner, session, {a}), 1u);
  // The skill table goes away: the next read fails as a database error.
  pool().exec("ALTER TABLE skills RENAME TO skills_gone");
  // error_of hands the error back as a value, so the rename below is reached and the table has its
  // name again before anything is checked. Left renamed, it would break later tests that use
  // skills.
  auto e = zarvo_test::error_of(
      [&] { personas::persist_default_skills_attach_context(pool(), owner, session, {b}); });
  pool().exec("ALTER TABLE skills_gone RENAME TO skills");
  EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  // rfind with position 0 is a starts-with test. The rest of the text comes from the database and
  // is left open, apart from being printed on failure.
  EXPECT_EQ(e.text().rfind("Failed to fetch skill: error returned from database: ", 0), 0u) << e.text();
  // Both messages are from the first call; the failed one stopped at reading the skill and wrote
  // nothing.
  EXPECT_EQ(store::load_messages(pool(), session).size(), 2u);
}

TEST_F(AgentConfigReads, ADefaultSkillsCallIsStoredWithItsResultOrNotAtAll) {
  const Uuid owner = Uuid::v4();
  const Uuid kept = new_skill(owner, "kept", "Stays.");
  const Uuid refused = new_skill(owner, "refused", "Refused body.");
  const Uuid session = new_session(owner);
  // The database refuses the result of the second skill, after its call went in.
  pool().exec(
      "CREATE FUNCTION refuse_skill_result() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.role = 'user' AND NEW.content::text LIKE '%Refused body.%' THEN "
      "RAISE EXCEPTION 'result refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_skill_result BEFORE INSERT ON agent_messages FOR EACH ROW EXECUTE FUNCTION "
      "refuse_skill_result()");
  // The pair of `kept` goes in first. For `refused` the assistant message passes the trigger,
  // since it carries the skill's name and not its body, and the user message with the body then
  // raises. The assistant message must be undone with it, or the conversation would hold a tool
  // call without a result.
  auto e = zarvo_test::error_of([&] {
    personas::persist_default_skills_attach_context(pool(), owner, session, {kept, refused});
  });
  // The trigger goes before its function, because PostgreSQL will not drop a function that a
  // trigger still depends on. Both go before the checks, so a failed ASSERT cannot leave them
  // behind for other tests.
  pool().exec("DROP TRIGGER refuse_skill_result ON agent_messages");
  pool().exec("DROP FUNCTION refuse_skill_result()");
  // A failed insert keeps the kind Database, whereas a failed skill read in the test above is
  // reported as Internal with its own prefix.
  EXPECT_EQ(e.kind(), AppError::Kind::Database);

  auto messages = store::load_messages(pool(), session);
  ASSERT_EQ(messages.size(), 2u);
  const std::string id_kept = "attach_ctx_skill_" + kept.str() + "_" + session.str();
  // The call and the result left in the table carry the same id, so what remains is the whole pair
  // of `kept` and not half of each skill.
  EXPECT_EQ(messages[0].content.as_array()[0].as_object().at("id").as_string(), id_kept);
  EXPECT_EQ(messages[1].content.as_array()[0].as_object().at("tool_use_id").as_string(), id_kept);
}

TEST_F(AgentConfigReads, SkillByNameIsExactAndTheBodyOfAFolderSkillIsReadFromDisk) {
  const Uuid owner = Uuid::v4();
  // The random part of the name keeps runs that share the temporary directory from meeting in one
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("skill-" + Uuid::v4().str());
  fs::create_directories(folder);
  const std::string file_text = "---\ndescription: \"Checks\"\n---\n\nRun the checks.\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(folder / "SKILL.md") << file_text;
  // This row has both a body and a folder. The file must win over "stale copy", and its text is
  // returned whole, front matter included.
  new_skill(owner, "checks", "stale copy", folder.string());
  new_skill(owner, "inline", "Inline body.");
  new_skill(owner, "bodiless", std::nullopt);
  // The missing folder lies beneath the allowed root, so the error expected below is the failed
  // read and not a refusal of the place.
  new_skill(owner, "gone-folder", std::nullopt, (folder / "missing").string());
  // Folder skills are read only inside the allowed places; here the folder is one.
  const zarvo_backend::services::skill_folder_service::SkillRoots roots{fs::canonical(folder)};

  EXPECT_EQ(skills::resolve_skill_body(skills::get_skill_by_name(pool(), owner, "checks"), roots), file_text);
  EXPECT_EQ(skills::resolve_skill_body(skills::get_skill_by_name(pool(), owner, "inline"), roots),
            "Inline body.");

  // An empty message marks a name that must be found. The same name is then looked up for a random
  // user, who must get the usual not-found text.
  struct Case {
    std::string name;
    std::string message;
  };
  // "Checks" differs from the stored name by case and " checks" by a leading space. Neither is
  // folded or trimmed, and the message quotes the name as it was asked for.
  const Case lookups[] = {
      {"Checks", "Skill 'Checks' not found"}, {" checks", "Skill ' checks' not found"}, {"inline", ""}};
  for (const auto& c : lookups) {
    if (c.message.empty()) {
      EXPECT_EQ(skills::get_skill_by_name(pool(), owner, c.name).name, c.name);
      EXPECT_EQ(zarvo_test::error_of([&] { skills::get_skill_by_name(pool(), Uuid::v4(), c.name); }).text(),
                "Skill '" + c.name + "' not found");
      continue;
    }
    EXPECT_EQ(zarvo_test::error_of([&] { skills::get_skill_by_name(pool(), owner, c.name); }).text(),
              c.message);
  }
  EXPECT_EQ(zarvo_test::error_of([&] {
              skills::resolve_skill_body(skills::get_skill_by_name(pool(), owner, "bodiless"), roots);
            }).text(),
            "Skill has no body");
  // The message names the full path of the file that was tried, SKILL.md included, followed by the
  // system's own text for a missing file.
  EXPECT_EQ(zarvo_test::error_of([&] {
              skills::resolve_skill_body(skills::get_skill_by_name(pool(), owner, "gone-folder"), roots);
            }).text(),
            "Failed to read skill body at " + (folder / "missing" / "SKILL.md").string() +
                ": No such file or directory");
  fs::remove_all(folder);
}

TEST_F(AgentConfigReads, LauncherReadsCarryTheirSubjectsAndRefuseOtherUsers) {
  const Uuid owner = Uuid::v4(), other = Uuid::v4();
  const Uuid persona = new_persona(owner, "Launching");
  const Uuid launcher = new_launcher(owner, "Sales", persona);
  // t1 sorts after t2 although it is named first, and the subjects are inserted in yet another
  // order, so the order expected below cannot come from insertion. It goes by kind and then by id:
  // entity_type t2, entity_type t1, group t2.
  const Uuid t1 = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  const Uuid t2 = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  add_subject(launcher, "group", t2, false);
  add_subject(launcher, "entity_type", t1, true);
  add_subject(launcher, "entity_type", t2, false);

  auto subjects = launchers::fetch_subjects(pool(), launcher);
  ASSERT_EQ(subjects.size(), 3u);
  // Comparing the serialized text also fixes the order of the members within a subject.
  EXPECT_EQ(platform::json::to_string(subjects),
            R"([{"scope_kind":"entity_type","scope_id":")" + t2.str() + R"(","is_default":false},)" +
                R"({"scope_kind":"entity_type","scope_id":")" + t1.str() + R"(","is_default":true},)" +
                R"({"scope_kind":"group","scope_id":")" + t2.str() + R"(","is_default":false}])");

  auto read = launchers::get_launcher(pool(), launcher, owner);
  EXPECT_EQ(read.name, "Sales");
  EXPECT_EQ(read.subjects.size(), 3u);
  EXPECT_EQ(zarvo_test::error_of([&] { launchers::get_launcher(pool(), launcher, other); }).text(),
            "not found");

  // The lookup needs a subject marked as default: t1 is, so the launcher is found and brings its
  // three subjects along. t2 is attached to the same launcher without the mark and finds nothing,
  // nor does another user asking for t1.
  auto found = launchers::default_launcher_for_subject(pool(), owner, "entity_type", t1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->launcher_id, launcher);
  EXPECT_EQ(found->subjects.size(), 3u);
  EXPECT_FALSE(launchers::default_launcher_for_subject(pool(), owner, "entity_type", t2).has_value());
  EXPECT_FALSE(launchers::default_launcher_for_subject(pool(), other, "entity_type", t1).has_value());

  // One default launcher per subject.
  const Uuid second = new_launcher(owner, "Support", persona);
  EXPECT_THROW(add_subject(second, "entity_type", t1, true), pg::Error);
  // This row is not a default, so the rule above does not apply; it is the kind "team" that the
  // table refuses.
  EXPECT_THROW(add_subject(second, "team", t1, false), pg::Error);
}

TEST_F(AgentConfigReads, LauncherToolsComeFromItsPresetElseItsPersonasPreset) {
  const Uuid owner = Uuid::v4();
  // Pairs of tool name and category. "grep" stands before "aggregate" on purpose of order: the
  // snapshot expected below lists them by name.
  const std::vector<zarvo_backend::services::tool_preset_service::CatalogPair> catalog = {
      {"grep", "query"}, {"aggregate", "query"}, {"read_file", "filesystem"}};
  const Uuid query = new_preset(owner, "query", {"query"});
  const Uuid files = new_preset(owner, "files", {"filesystem"});
  // No tool in the catalog has the category "web", so this preset expands to an empty list.
  const Uuid nothing = new_preset(owner, "nothing", {"web"});
  const Uuid foreign = new_preset(Uuid::v4(), "foreign", {"query"});
  const Uuid with_preset = new_persona(owner, "with", files);
  const Uuid without = new_persona(owner, "without");
  const Uuid with_foreign = new_persona(owner, "with-foreign", foreign);

  // `tools` tells two outcomes apart: nullopt means that no preset applied, an empty list that one
  // applied and matched no tool.
  struct Case {
    const char* name;
    Uuid persona;
    std::optional<Uuid> preset;
    std::optional<Names> tools;
    std::optional<Uuid> expected_preset;
  };
  // The first case gives the launcher `query` and its persona `files`; the launcher's preset wins
  // and the two are not merged. In the last case the persona points at a preset of another user,
  // which counts as having none, so neither its tools nor its id come back.
  const Case cases[] = {
      {"own preset first", with_preset, query, Names{"aggregate", "grep"}, query},
      {"persona's preset", with_preset, std::nullopt, Names{"read_file"}, files},
      {"no preset anywhere", without, std::nullopt, std::nullopt, std::nullopt},
      {"empty expansion is a list", without, nothing, Names{}, nothing},
      {"another user's preset", with_foreign, std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives the launchers of one owner distinct names, l0 to l4. The launcher is read
    // back through get_launcher so that the snapshot works on what the service returns.
    auto launcher = launchers::get_launcher(
        pool(), new_launcher(owner, "l" + std::to_string(n++), c.persona, c.preset), owner);
    auto [tools, preset] = launchers::resolve_launcher_tool_snapshot(pool(), owner, launcher, catalog);
    EXPECT_EQ(tools, c.tools) << c.name;
    EXPECT_EQ(preset, c.expected_preset) << c.name;
  }
}

TEST_F(AgentConfigReads, RecordedWorkflowIsReadForItsOwnerWhateverItsStatus) {
  const Uuid owner = Uuid::v4();
  // The row is stored as 'archived' to show that the read does not filter by status.
  const Uuid id = pool()
                      .exec(
                          "INSERT INTO agent_workflows (user_id, name, steps, status) VALUES ($1, 'Triage', "
                          "'[{\"step_type\":\"tool_call\"}]', 'archived') RETURNING workflow_id",
                          {pg::uuid(owner)})
                      .one()
                      .get<Uuid>(0);
  auto w = workflows::get_workflow(pool(), id, owner);
  EXPECT_EQ(w.name, "Triage");
  EXPECT_EQ(w.status, "archived");
  EXPECT_EQ(w.steps, zarvo_test::json(R"([{"step_type":"tool_call"}])"));
  // First the right id with a stranger, then an unknown id with the owner; as with personas, the
  // two errors are the same.
  for (const auto& [wid, user] : {std::pair{id, Uuid::v4()}, std::pair{Uuid::v4(), owner}}) {
    auto e = zarvo_test::error_of([&] { workflows::get_workflow(pool(), wid, user); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
}

}  // namespace
