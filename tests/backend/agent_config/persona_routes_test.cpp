// The persona routes over HTTP with the real database: the built-in persona seeded once under
// concurrent first listings and its refusals, the checks of names, descriptions and prompts,
// the three states of the preset on update, the owner check of a preset, and a persona that a
// launcher keeps.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "agent/context/prompt.hpp"
#include "backend/agent_config/agent_config_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Requests go through the suite's call helper, while some checks and rows use pool() directly,
// either to see what was really stored or to create rows that belong to someone other than
// caller_. The helpers below build the caller's own rows through the routes.
class PersonaRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer create(const std::string& body) const { return call("POST", "/api/agent/personas", body); }
  // The status check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value. After a refused create the lookup of persona_id throws on the missing key, so a test
  // does not go on with an empty id.
  std::string created_id(const std::string& body) const {
    auto answer = create(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("persona_id").as_string());
  }
  // The name is pasted into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  std::string preset(const std::string& name) const {
    auto answer = call("POST", "/api/agent/tool-presets", R"({"name":")" + name + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("preset_id").as_string());
  }
};

TEST_F(PersonaRoutes, ConcurrentFirstListingsSeedTheBuiltInOnce) {
  // The vector gets its full size before a thread starts. Each thread then writes to its own
  // element, and no reallocation can move an element while a request is running, so no lock is
  // needed.
  std::vector<HttpAnswer> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back(
        [&] { answer = zarvo_test::http_request("GET", backend_->url("/api/agent/personas")); });
  // Joining comes before the answers are read, because the threads write them without other
  // synchronisation.
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto listed = json(answer);
    const auto& list = listed.at("personas").as_array();
    // An ASSERT, since the next lines index element 0 and must not run on an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("name"), bj::value("General Assistant"));
    EXPECT_EQ(list[0].at("is_built_in"), bj::value(true));
    EXPECT_EQ(list[0].at("system_prompt"), bj::value(zarvo_backend::agent::prompt::identity_prose()));
  }
  // The answers alone do not prove a single seed: a second row committed after a listing had read
  // the table would not show in that listing. The count in the table does.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM personas WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            1);

  // The count above leaves one row, so the id from the first answer stands for all eight.
  const std::string built_in(json(answers[0]).at("personas").at(0).at("persona_id").as_string());
  struct Case {
    std::string method, body;
    long status;
    std::string message;
  };
  // The cases run in order on the same row. A system_prompt of null counts as not given, so the
  // rename that carries it passes, while a text value is refused. The refused DELETE comes after
  // the rename to "Helper" and its message still says "General Assistant", so that text does not
  // follow the row's current name.
  const Case cases[] = {
      {"PATCH", R"({"system_prompt":"new"})", 403,
       "the built-in General Assistant Persona's system_prompt is not editable"},
      {"PATCH", R"({"name":"Helper","system_prompt":null})", 200, ""},
      {"DELETE", "", 403, "the built-in General Assistant Persona cannot be deleted"},
  };
  for (const auto& c : cases) {
    auto answer = c.body.empty() ? call(c.method, "/api/agent/personas/" + built_in)
                                 : call(c.method, "/api/agent/personas/" + built_in, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << answer.body;
    if (!c.message.empty()) EXPECT_EQ(message(answer), c.message);
  }
  // Reading the persona again shows that the refused DELETE left the row in place and that a
  // rename does not take away its built-in mark.
  auto renamed = json(call("GET", "/api/agent/personas/" + built_in));
  EXPECT_EQ(renamed.at("name"), bj::value("Helper"));
  EXPECT_EQ(renamed.at("is_built_in"), bj::value(true));
}

TEST_F(PersonaRoutes, TextsAreTrimmedAndCountedInCodePoints) {
  // Each letter is one code point but two bytes in UTF-8. letters(80) is 160 bytes long, so a
  // limit of 80 counted in bytes would refuse the name that the table below expects to pass.
  auto letters = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // The order matters: " Trim " is stored as "Trim" and makes the next case a 409, while "trim"
  // passes because names are compared with case. Lengths are tested on both sides of the limit, 80
  // and 81 for the name, 160 and 161 for the description. A null description is a 422, unlike a
  // blank one, which is accepted.
  const Case cases[] = {
      {R"({"name":"  ","system_prompt":"p"})", 400, "persona name cannot be empty"},
      {R"({"name":")" + letters(81) + R"(","system_prompt":"p"})", 400,
       "persona name too long (max 80 characters)"},
      {R"({"name":"D","description":")" + letters(161) + R"(","system_prompt":"p"})", 400,
       "persona description too long (max 160 characters)"},
      {R"({"name":"E","system_prompt":" \n\t "})", 400, "persona system_prompt cannot be empty"},
      {R"({"name":"F","description":null,"system_prompt":"p"})", 422, ""},
      {R"({"name":")" + letters(80) + R"(","description":")" + letters(160) + R"(","system_prompt":"p"})",
       200, ""},
      {R"({"name":" Trim ","description":"   ","system_prompt":"\n Body \n"})", 200, ""},
      {R"({"name":"Trim","system_prompt":"p"})", 409, "a persona with this name already exists"},
      {R"({"name":"trim","system_prompt":"p"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    if (!c.message.empty()) EXPECT_EQ(message(answer), c.message);
  }
  // The exact match on 'Trim' finds the row created from " Trim ", not the later "trim". It proves
  // that the trimmed forms are what is stored, and that a description of blanks becomes an empty
  // string.
  auto row = pool()
                 .exec("SELECT description, system_prompt FROM personas WHERE user_id = $1 AND name = 'Trim'",
                       {pg::uuid(caller_)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "");
  EXPECT_EQ(row.get<std::string>(1), "Body");
}

TEST_F(PersonaRoutes, ThePresetHasThreeStatesAndMustBeTheCallersOwn) {
  const auto own = preset("Own");
  // Inserted directly, with a random owner id, because a preset made through the route would
  // belong to the caller.
  const auto foreign =
      pool()
          .exec("INSERT INTO tool_presets (user_id, name) VALUES ($1, 'Theirs') RETURNING preset_id",
                {pg::uuid(Uuid::v4())})
          .one()
          .get<Uuid>(0)
          .str();
  // Create and update must give this same text, which does not tell whether the preset is missing
  // or belongs to someone else.
  const std::string referenced = "referenced tool_preset_id " + foreign + " not found or not owned by user";
  auto refused = create(R"({"name":"X","system_prompt":"p","tool_preset_id":")" + foreign + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), referenced);

  const auto id = created_id(R"({"name":"X","system_prompt":"p","tool_preset_id":")" + own + R"("})");
  const std::string path = "/api/agent/personas/" + id;
  auto patched = call("PATCH", path, R"({"tool_preset_id":")" + foreign + R"("})");
  EXPECT_EQ(patched.status, 400);
  EXPECT_EQ(message(patched), referenced);
  // Taken after the refused PATCH, so the change of updated_at checked below can come only from
  // the edit that follows.
  const auto before = json(call("GET", path));
  // Here tool_preset_id is absent and keeps its value. A null name also means unchanged, so "X"
  // stays.
  auto kept = json(call("PATCH", path, R"({"name":null,"description":"d"})"));
  EXPECT_EQ(kept.at("tool_preset_id"), bj::value(own));
  EXPECT_EQ(kept.at("name"), bj::value("X"));
  EXPECT_NE(kept.at("updated_at"), before.at("updated_at"));
  // For tool_preset_id an explicit null differs from an absent key: it removes the link. The
  // description set by the previous edit has to survive.
  auto cleared = json(call("PATCH", path, R"({"tool_preset_id":null})"));
  EXPECT_EQ(cleared.at("tool_preset_id"), bj::value(nullptr));
  EXPECT_EQ(cleared.at("description"), bj::value("d"));
  EXPECT_EQ(call("PATCH", path, R"({"tool_preset_id":5})").status, 422);
  EXPECT_EQ(json(call("PATCH", path, R"({"tool_preset_id":")" + own + R"("})")).at("tool_preset_id"),
            bj::value(own));

  // Another user's persona is a missing one.
  const auto other = pool()
                         .exec(
                             "INSERT INTO personas (user_id, name, system_prompt) VALUES ($1, 'O', 'o') "
                             "RETURNING persona_id",
                             {pg::uuid(Uuid::v4())})
                         .one()
                         .get<Uuid>(0)
                         .str();
  // The elements are C strings, so the method is turned into a std::string to compare its text
  // instead of its address. PATCH gets an empty object as a valid body, which leaves the foreign
  // owner as the reason for the 404.
  for (const auto& method : {"GET", "PATCH", "DELETE"}) {
    auto answer = std::string(method) == "PATCH" ? call(method, "/api/agent/personas/" + other, "{}")
                                                 : call(method, "/api/agent/personas/" + other);
    EXPECT_EQ(answer.status, 404) << method;
    EXPECT_EQ(message(answer), "not found");
  }
}

TEST_F(PersonaRoutes, AnEditWaitsForTheRowAndKeepsWhatAnotherWriterCommitted) {
  const auto id = created_id(R"({"name":"Writer","description":"first","system_prompt":"p"})");
  // Another writer holds the row with a new description; the rename waits for it and is merged
  // into what that writer committed.
  auto tx = pool().begin();
  // The update locks the row until tx commits, so the PATCH below cannot finish its own write
  // before then.
  tx.exec("UPDATE personas SET description = 'set meanwhile' WHERE persona_id = $1",
          {pg::uuid(*Uuid::parse(id))});
  // The request needs its own thread: made on this one, it would wait for a commit that this
  // thread could no longer reach.
  auto renamed = std::async(std::launch::async, [&] {
    return call("PATCH", "/api/agent/personas/" + id, R"({"name":"Renamed"})");
  });
  // The result is kept and asserted only after the commit. An ASSERT here could leave the test
  // with tx still open, and the future, destroyed before tx, would block on a request that is
  // itself waiting for the row.
  const bool waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "personas");
  tx.commit();
  auto answer = renamed.get();
  ASSERT_TRUE(waited);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("name"), bj::value("Renamed"));
  // A PATCH that had read the row before waiting and then written all fields back would give
  // "first" here.
  EXPECT_EQ(json(answer).at("description"), bj::value("set meanwhile"));
  auto row =
      pool()
          .exec("SELECT name, description FROM personas WHERE persona_id = $1", {pg::uuid(*Uuid::parse(id))})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "Renamed");
  EXPECT_EQ(row.get<std::string>(1), "set meanwhile");
}

TEST_F(PersonaRoutes, APersonaThatALauncherUsesStays) {
  const auto used = created_id(R"({"name":"Used","system_prompt":"p"})");
  const auto free = created_id(R"({"name":"Free","system_prompt":"p"})");
  // The launcher belongs to the same caller and points at one of the two personas. The other
  // persona is the control: it shows that the reference, not DELETE itself, causes the refusal.
  pool().exec("INSERT INTO launchers (user_id, name, persona_id) VALUES ($1, 'L', $2)",
              {pg::uuid(caller_), pg::uuid(*Uuid::parse(used))});
  auto refused = call("DELETE", "/api/agent/personas/" + used);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json(refused).at("error").at("code"), bj::value("CONFLICT"));
  EXPECT_EQ(
      json(refused).at("error").at("message"),
      bj::value("the persona is used by launcher 'L'; give it another persona before deleting this one"));
  EXPECT_EQ(call("GET", "/api/agent/personas/" + used).status, 200);
  EXPECT_EQ(call("DELETE", "/api/agent/personas/" + free).status, 204);
  // A repeated DELETE finds no row and says so, unlike the playbook route, which answers 204
  // again.
  EXPECT_EQ(call("DELETE", "/api/agent/personas/" + free).status, 404);
}

}  // namespace
