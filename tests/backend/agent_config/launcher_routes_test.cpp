// The launcher routes over HTTP with the real database: the built-ins seeded once under
// concurrent first listings, the owner checks of persona, preset and subjects, the refusals of
// built-ins, the three states of the preset, writes that change nothing when a check or a
// statement fails, the default of a subject moved atomically, and the common default launcher
// of several entity types.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace launchers = zarvo_backend::services::launcher_service;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Runs the launcher endpoints against the real database, with personas, presets and launchers made
// over HTTP, and groups, foreign rows and a failing trigger added with SQL. The helpers return
// launcher, persona and preset ids as strings because the tests paste them into JSON bodies and
// paths. Tests of refused or failed writes take a text snapshot of the launcher first and compare
// it afterwards. The concurrent tests start threads against one backend and judge the results
// after joining them. The last test sets defaults over HTTP but calls the resolving service
// directly.
class LauncherRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer create(const std::string& body) const { return call("POST", "/api/agent/launchers", body); }
  std::string created_id(const std::string& body) const {
    auto answer = create(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("launcher_id").as_string());
  }
  std::string persona(const std::string& name) const {
    auto answer = call("POST", "/api/agent/personas", R"({"name":")" + name + R"(","system_prompt":"p"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("persona_id").as_string());
  }
  std::string preset(const std::string& name) const {
    auto answer = call("POST", "/api/agent/tool-presets", R"({"name":")" + name + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("preset_id").as_string());
  }
  // Takes the owner as a parameter so that a test can also make groups belonging to someone else.
  static Uuid group(const Uuid& user, const std::string& name) {
    return pool()
        .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, $2) RETURNING group_id",
              {pg::uuid(user), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  // The launcher's row and subjects as text, to compare before and after.
  static std::string stored(const std::string& id) {
    // Subjects are aggregated in a fixed order, so two snapshots differ only if the data does.
    // Without subjects json_agg gives NULL, and joining text with NULL gives NULL, so coalesce
    // puts in an empty string to keep the launcher's own part.
    return pool()
        .exec(
            "SELECT row_to_json(l)::text || coalesce((SELECT json_agg(s ORDER BY s.scope_kind, "
            "s.scope_id)::text "
            "FROM launcher_subjects s WHERE s.launcher_id = l.launcher_id), '') FROM launchers l WHERE "
            "launcher_id = $1",
            {pg::uuid(*Uuid::parse(id))})
        .one()
        .get<std::string>(0);
  }
  static std::string subject(const std::string& kind, const Uuid& id) {
    // The object serves both as an element of a launcher's subjects and as the whole body of a
    // set-default request. The kind is not checked, so tests can send a wrong one such as 'Group'.
    return R"({"scope_kind":")" + kind + R"(","scope_id":")" + id.str() + R"("})";
  }
};

TEST_F(LauncherRoutes, ConcurrentFirstListingsSeedTheBuiltInsOnce) {
  // Sized before the threads start, so each thread fills its own element and the vector does not
  // move under them.
  std::vector<HttpAnswer> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back(
        [&] { answer = zarvo_test::http_request("GET", backend_->url("/api/agent/launchers")); });
  for (auto& t : threads) t.join();
  // Every listing must show the full set, including those that arrived while another request was
  // seeding.
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> names;
    const auto listed = json(answer);
    for (const auto& l : listed.at("launchers").as_array()) names.emplace_back(l.at("name").as_string());
    // Sorted because the order of the listing is not what is tested here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Assistant", "Creator", "Read-only"}));
  }
  // The built-ins share their parts: three launchers use one persona and two presets between them.
  // Seeding twice would raise these counts even if the listing hid the duplicates.
  auto counts =
      pool()
          .exec(
              "SELECT (SELECT count(*) FROM launchers WHERE user_id = $1), (SELECT count(*) FROM "
              "tool_presets WHERE user_id = $1 AND is_built_in), (SELECT count(*) FROM personas WHERE "
              "user_id = $1 AND is_built_in)",
              {pg::uuid(caller_)})
          .one();
  EXPECT_EQ(counts.get<std::int64_t>(0), 3);
  EXPECT_EQ(counts.get<std::int64_t>(1), 2);
  EXPECT_EQ(counts.get<std::int64_t>(2), 1);

  // Built-ins refuse edit (before the body is looked at) and delete; a persona they use stays.
  const auto built_in = std::string(json(answers[0]).at("launchers").at(0).at("launcher_id").as_string());
  auto edit = call("PATCH", "/api/agent/launchers/" + built_in, R"({"name":""})");
  EXPECT_EQ(edit.status, 403);
  EXPECT_EQ(message(edit),
            "built-in Launchers cannot be edited \u2014 use \"Save as\" to fork an editable copy");
  auto remove = call("DELETE", "/api/agent/launchers/" + built_in);
  EXPECT_EQ(remove.status, 403);
  EXPECT_EQ(message(remove), "built-in Launchers cannot be deleted");
  const auto persona_id = std::string(json(answers[0]).at("launchers").at(0).at("persona_id").as_string());
  // The built-in flag is cleared so that the 409 below is about the launchers still using the
  // persona and not about the persona being built in.
  pool().exec("UPDATE personas SET is_built_in = FALSE WHERE persona_id = $1",
              {pg::uuid(*Uuid::parse(persona_id))});
  auto refused = call("DELETE", "/api/agent/personas/" + persona_id);
  EXPECT_EQ(refused.status, 409);
  // Only the beginning is compared, because the text goes on to name a launcher and several of
  // them use this persona.
  EXPECT_EQ(message(refused).rfind("the persona is used by launcher", 0), 0u) << message(refused);
  EXPECT_EQ(call("GET", "/api/agent/personas/" + persona_id).status, 200);
}

TEST_F(LauncherRoutes, ChecksNameEveryReferenceAndNothingIsWrittenOnARefusal) {
  const auto mine = persona("Mine");
  const Uuid other_user = new_user();
  // Inserted with SQL because the persona helper goes through HTTP and would make the caller its
  // owner.
  const auto theirs = pool()
                          .exec(
                              "INSERT INTO personas (user_id, name, system_prompt) VALUES ($1, 'T', 't') "
                              "RETURNING persona_id",
                              {pg::uuid(other_user)})
                          .one()
                          .get<Uuid>(0)
                          .str();
  const Uuid foreign_group = group(other_user, "Theirs");
  const Uuid own_group = group(caller_, "Mine");
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // In the third case the first subject is valid and the second belongs to someone else, so
  // accepting the first must not leave anything written. The last case uses the caller's own
  // group, so only the capital letter in the kind can cause the refusal.
  const Case cases[] = {
      {R"({"name":"  ","persona_id":")" + mine + R"("})", 400, "launcher name cannot be empty"},
      {R"({"name":"A","persona_id":")" + theirs + R"("})", 400,
       "referenced persona_id " + theirs + " not found or not owned by user"},
      {R"({"name":"A","persona_id":")" + mine + R"(","subjects":[)" + subject("group", own_group) + "," +
           subject("group", foreign_group) + "]}",
       400, "subject group " + foreign_group.str() + " not found or not owned by user"},
      {R"({"name":"A","persona_id":")" + mine + R"(","subjects":[)" + subject("Group", own_group) + "]}", 400,
       "invalid subject scope_kind 'Group' (expected 'entity_type' or 'group')"},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(message(answer), c.message) << c.body;
  }
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM launchers WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);

  // The name has spaces around it and the same subject is listed twice; the request must still
  // succeed.
  const auto id = created_id(R"({"name":" Sales ","persona_id":")" + mine + R"(","subjects":[)" +
                             subject("group", own_group) + "," + subject("group", own_group) + "]}");
  // This name has no spaces, so the conflict shows that the first one was trimmed before it was
  // stored.
  auto duplicate = create(R"({"name":"Sales","persona_id":")" + mine + R"("})");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(message(duplicate), "a launcher with this name already exists");

  // A PATCH whose second subject fails leaves the row and its old subjects as they were.
  const auto before = stored(id);
  auto refused = call("PATCH", "/api/agent/launchers/" + id,
                      R"({"name":"Renamed","subjects":[)" + subject("group", group(caller_, "New")) + "," +
                          subject("group", foreign_group) + "]}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "subject group " + foreign_group.str() + " not found or not owned by user");
  EXPECT_EQ(stored(id), before);

  // A create whose subject row cannot be stored leaves no launcher behind.
  const Uuid doomed = group(caller_, "Doomed");
  // The doomed group belongs to the caller and passes the ownership checks, so the failure comes
  // only at the insert and tests the rollback, not the validation. The id is written into the
  // function's text because a function body cannot take query parameters.
  pool().exec(
      "CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.scope_id = '" +
      doomed.str() + "' THEN RAISE EXCEPTION 'subject refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_doomed BEFORE INSERT ON launcher_subjects FOR EACH ROW EXECUTE FUNCTION "
      "refuse_doomed()");
  // The subject before the doomed one is acceptable, so the launcher and possibly one subject have
  // been written by the time the statement fails. All of it has to be undone.
  auto failed = create(R"({"name":"Half","persona_id":")" + mine + R"(","subjects":[)" +
                       subject("group", own_group) + "," + subject("group", doomed) + "]}");
  EXPECT_EQ(failed.status, 500);
  // The replacement must be undone as a whole: neither the new name nor the removal of the old
  // subject may remain.
  auto replaced = call("PATCH", "/api/agent/launchers/" + id,
                       R"({"name":"Half","subjects":[)" + subject("group", doomed) + "]}");
  EXPECT_EQ(replaced.status, 500);
  // The trigger goes first, because PostgreSQL refuses to drop a function that a trigger still
  // depends on.
  pool().exec("DROP TRIGGER refuse_doomed ON launcher_subjects");
  pool().exec("DROP FUNCTION refuse_doomed()");
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM launchers WHERE user_id = $1 AND name = 'Half'", {pg::uuid(caller_)})
          .one()
          .get<std::int64_t>(0),
      0);
  // Compared with the snapshot taken before the refused PATCH, so this covers the 500 as well as
  // the 400.
  EXPECT_EQ(stored(id), before);
}

TEST_F(LauncherRoutes, ThePresetHasThreeStatesAndSubjectsAreReplacedWhole) {
  const auto p = persona("P");
  const auto first = preset("First");
  const Uuid g = group(caller_, "G");
  const auto id = created_id(R"({"name":"L","persona_id":")" + p + R"(","tool_preset_id":")" + first +
                             R"(","default_model":"m1","subjects":[)" + subject("group", g) + "]}");
  const std::string path = "/api/agent/launchers/" + id;
  // A null default_model leaves the model at m1, unlike a null tool_preset_id, which clears the
  // preset. Fields left out, here the preset and the subjects, stay as they were.
  auto kept = json(call("PATCH", path, R"({"default_model":null})"));
  EXPECT_EQ(kept.at("tool_preset_id"), bj::value(first));
  EXPECT_EQ(kept.at("default_model"), bj::value("m1"));
  EXPECT_EQ(kept.at("subjects").as_array().size(), 1u);
  // This is the second state: left out keeps the preset, null removes it, and an id sets it, as
  // the request after this one does.
  auto cleared = json(call("PATCH", path, R"({"tool_preset_id":null})"));
  EXPECT_EQ(cleared.at("tool_preset_id"), bj::value(nullptr));
  const auto second = preset("Second");
  auto set = json(call("PATCH", path, R"({"tool_preset_id":")" + second + R"("})"));
  EXPECT_EQ(set.at("tool_preset_id"), bj::value(second));
  // An empty list removes all subjects, while leaving the field out kept the one subject above.
  auto emptied = json(call("PATCH", path, R"({"subjects":[]})"));
  EXPECT_EQ(emptied.at("subjects"), bj::array());
  // Read again, so that the stored state is checked and not only the reply to the PATCH.
  EXPECT_EQ(json(call("GET", path)).at("subjects"), bj::array());
  EXPECT_EQ(call("DELETE", path).status, 204);
  EXPECT_EQ(call("DELETE", path).status, 404);
}

TEST_F(LauncherRoutes, SetDefaultMovesTheFlagAndNoReaderSeesTwo) {
  const auto p = persona("P");
  const Uuid g = group(caller_, "G");
  const auto a =
      created_id(R"({"name":"A","persona_id":")" + p + R"(","subjects":[)" + subject("group", g) + "]}");
  const auto b =
      created_id(R"({"name":"B","persona_id":")" + p + R"(","subjects":[)" + subject("group", g) + "]}");
  // C has no subjects, so it cannot become the group's default; A and B both carry the group and
  // can.
  const auto c = created_id(R"({"name":"C","persona_id":")" + p + R"("})");
  auto not_carried = call("POST", "/api/agent/launchers/" + c + "/default", subject("group", g));
  EXPECT_EQ(not_carried.status, 400);
  EXPECT_EQ(message(not_carried),
            "launcher does not reference this subject; add it as a subject before making it the default");
  auto bad_kind = call("POST", "/api/agent/launchers/" + a + "/default", subject("Group", g));
  EXPECT_EQ(message(bad_kind), "invalid scope_kind 'Group' (expected 'entity_type' or 'group')");

  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;
  std::thread reader([&] {
    while (!done) {
      // Reads the table directly while the writers run, so a moment with two committed defaults
      // would be seen. Zero is accepted, because the group has no default until the first request
      // succeeds.
      auto n =
          pool()
              .exec(
                  "SELECT count(*) FROM launcher_subjects WHERE scope_kind = 'group' AND scope_id = $1 AND "
                  "is_default",
                  {pg::uuid(g)})
              .one()
              .get<std::int64_t>(0);
      if (n > 1) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  // Four writers send ten requests each. The sum i + k alternates the target, so at the same step
  // neighbouring writers aim at different launchers: with k = 0, writer 0 picks B and writer 1
  // picks A.
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        auto answer = zarvo_test::http_request(
            "POST", backend_->url("/api/agent/launchers/" + ((i + k) % 2 ? a : b) + "/default"),
            {{"Content-Type", "application/json"}}, subject("group", g));
        // Failures are counted in an atomic and checked once on the main thread after the join.
        if (answer.status != 204) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so that the reader watches all their requests, and
  // before joining the reader, whose loop would otherwise not end.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  // Which writer finished last is not known, so one more request makes B the default and gives the
  // checks below a definite result.
  EXPECT_EQ(call("POST", "/api/agent/launchers/" + b + "/default", subject("group", g)).status, 204);
  // PostgreSQL sorts false before true, so the first row is the launcher without the flag and the
  // second is the default.
  auto flags = pool().exec(
      "SELECT launcher_id, is_default FROM launcher_subjects WHERE scope_id = $1 ORDER BY is_default",
      {pg::uuid(g)});
  ASSERT_EQ(flags.size(), 2);
  EXPECT_FALSE(flags[0].get<bool>(1));
  EXPECT_EQ(flags[1].get<Uuid>(0).str(), b);
  EXPECT_TRUE(flags[1].get<bool>(1));

  // A listing for the subject shows both, without seeding.
  auto listed = json(call("GET", "/api/agent/launchers?subject_kind=group&subject_id=" + g.str()));
  EXPECT_EQ(listed.at("launchers").as_array().size(), 2u);
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM launchers WHERE user_id = $1 AND is_built_in", {pg::uuid(caller_)})
          .one()
          .get<std::int64_t>(0),
      0);
  // This message says subject_kind, the name of the query parameter, where the set-default route
  // says scope_kind.
  EXPECT_EQ(message(call("GET", "/api/agent/launchers?subject_kind=Group&subject_id=" + g.str())),
            "invalid subject_kind 'Group' (expected 'entity_type' or 'group')");
}

TEST_F(LauncherRoutes, TheCommonDefaultOfSeveralEntityTypes) {
  const auto p = persona("P");
  // td is left without a default launcher so that the cases can include a type with a gap.
  const Uuid ta = create_type("ta", "[]"), tb = create_type("tb", "[]"), tc = create_type("tc", "[]"),
             td = create_type("td", "[]");
  const auto one = created_id(R"({"name":"One","persona_id":")" + p + R"(","subjects":[)" +
                              subject("entity_type", ta) + "," + subject("entity_type", tb) + "]}");
  const auto two = created_id(R"({"name":"Two","persona_id":")" + p + R"(","subjects":[)" +
                              subject("entity_type", tc) + "]}");
  // One becomes the default of both ta and tb, and Two of tc. ASSERT_EQ ends the test here if a
  // request fails, since the table below depends on all three.
  for (const auto& [launcher, type] : {std::pair{one, ta}, {one, tb}, {two, tc}})
    ASSERT_EQ(
        call("POST", "/api/agent/launchers/" + launcher + "/default", subject("entity_type", type)).status,
        204);
  using launchers::MissingDefault;
  // `missing` says what a type without a default does: Skip leaves it out of the comparison, while
  // NoLauncher makes the whole result empty.
  struct Case {
    std::string name;
    std::vector<Uuid> types;
    MissingDefault missing;
    std::optional<std::string> launcher;
  };
  // The types td and tc appear under both rules. With Skip only tc counts and Two is found; with
  // NoLauncher the gap at td is enough to find nothing. No types at all also gives no launcher.
  const Case cases[] = {
      {"all agree", {ta, tb}, MissingDefault::Skip, one},
      {"disagree", {ta, tc}, MissingDefault::Skip, std::nullopt},
      {"one without a default is skipped", {td, tc}, MissingDefault::Skip, two},
      {"one without a default and a new conversation's rule",
       {td, tc},
       MissingDefault::NoLauncher,
       std::nullopt},
      {"none", {td}, MissingDefault::Skip, std::nullopt},
      {"no types", {}, MissingDefault::Skip, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = launchers::resolve_default_launcher_for_types(pool(), caller_, c.types, c.missing);
    // The found launcher is reduced to its id as text, so that finding nothing and finding the
    // wrong one are both caught by one comparison.
    EXPECT_EQ(found ? std::optional(found->launcher_id.str()) : std::nullopt, c.launcher);
  }
}

}  // namespace
