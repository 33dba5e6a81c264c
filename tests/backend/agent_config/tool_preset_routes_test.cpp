// The tool preset routes over HTTP with the real database: the name and category checks, the
// conflicts of create and rename, the partial update, the delete of built-in and missing
// presets, the list's counts against the catalogue, and the templates.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "backend/agent_config/agent_config_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Compared as part of the whole error message, so the order, quotes and spacing must match the
// service's text exactly. A category added to or removed from the service has to be changed here
// as well.
constexpr const char* kValidCategories =
    R"(["entity_read", "entity_write", "schema", "query", "relationship", "web", "browser", "integrations", )"
    R"("filesystem", "search", "skills", "docs", "protocols", "orchestration", "library", "authoring", "execution"])";

class ToolPresetRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer create(const std::string& body) const { return call("POST", "/api/agent/tool-presets", body); }
  HttpAnswer patch(const std::string& id, const std::string& body) const {
    return call("PATCH", "/api/agent/tool-presets/" + id, body);
  }
  // For presets that a test needs as its starting point: an answer other than 200 is recorded as a
  // failure with the reply's body.
  std::string created_id(const std::string& body) const {
    auto answer = create(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json(answer).at("preset_id").as_string());
  }
  // Every column of the row as text, to compare before and after.
  static std::string stored(const std::string& id) {
    // row_to_json takes in every column, so one added to the table later is compared without a
    // change here. The id must be a valid UUID, because the parse result is dereferenced
    // unchecked.
    return pool()
        .exec("SELECT row_to_json(p)::text FROM tool_presets p WHERE preset_id = $1",
              {pg::uuid(*Uuid::parse(id))})
        .one()
        .get<std::string>(0);
  }
};

TEST_F(ToolPresetRoutes, NamesAndCategoriesAreCheckedBeforeAnythingIsWritten) {
  // Each é is two bytes in UTF-8, so these 80 characters are 160 bytes. That this name is accepted
  // and one with 81 is refused shows that the limit counts characters, not bytes.
  const std::string accented80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string body;
    long status;
    std::string message;  // the stored name for 200
  };
  // The blank name comes with a bad category and the answer is about the name, so the name is
  // checked first. "query" passes and "Query" does not, so categories are case-sensitive. Trimming
  // covers Unicode spaces too: U+00A0 and U+3000 disappear around "Spaced".
  const Case cases[] = {
      {R"({"name":"A","included_categories":["nope"]})", 400,
       std::string("unknown ToolCategory: 'nope'. Valid values: ") + kValidCategories},
      {R"({"name":"B","included_categories":["query","Query"]})", 400,
       std::string("unknown ToolCategory: 'Query'. Valid values: ") + kValidCategories},
      {R"({"name":" \t ","included_categories":["nope"]})", 400, "preset name cannot be empty"},
      {R"({"name":")" + accented80 + "\xC3\xA9" + R"("})", 400, "preset name too long (max 80 characters)"},
      {R"({"name":")" + accented80 + R"("})", 200, accented80},
      {"{\"name\":\"\\u00a0 Spaced \\u3000\",\"included_categories\":[\"query\",\"query\"]}", 200, "Spaced"},
      {R"({"name":"Empty","included_categories":[]})", 200, "Empty"},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body);
    ASSERT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    if (c.status == 200)
      EXPECT_EQ(json(answer).at("name"), bj::value(c.message));
    else
      EXPECT_EQ(message(answer), c.message);
  }
  auto count = pool().exec("SELECT count(*) FROM tool_presets WHERE user_id = $1", {pg::uuid(caller_)});
  // One row for each of the three cases answered with 200; the four refused ones left nothing.
  EXPECT_EQ(count.one().get<std::int64_t>(0), 3);
  // A repeated valid category is kept as sent; an explicit null list is refused by the reader.
  auto spaced =
      pool().exec("SELECT included_categories FROM tool_presets WHERE user_id = $1 AND name = 'Spaced'",
                  {pg::uuid(caller_)});
  EXPECT_EQ(spaced.one().get<std::vector<std::string>>(0), (std::vector<std::string>{"query", "query"}));
  EXPECT_EQ(create(R"({"name":"N","also_include":null})").status, 422);
}

TEST_F(ToolPresetRoutes, DuplicatesConflictAndAPartialUpdateKeepsWhatItDoesNotSend) {
  const auto first =
      created_id(R"({"name":"First","included_categories":["query"],"also_include":["grep"]})");
  const auto second = created_id(R"({"name":"Second"})");
  // The name is trimmed before it is compared with the existing ones, so the spaces do not avoid
  // the conflict.
  auto duplicate = create(R"({"name":" First "})");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(message(duplicate), "a preset with this name already exists");
  auto rename = patch(second, R"({"name":"First"})");
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(message(rename), "a preset with this name already exists");
  // Sending a preset its own current name is no conflict, as the row does not collide with itself.
  EXPECT_EQ(patch(first, R"({"name":"First"})").status, 200);

  const auto before = json(call("GET", "/api/agent/tool-presets/" + first));
  // A null list means "not sent" in a PATCH, although create refuses a null list. The update still
  // counts as a change and moves updated_at, so that member is checked on its own and then set
  // back, to let the rest be compared as a whole.
  auto untouched = patch(first, R"({"included_categories":null})");
  ASSERT_EQ(untouched.status, 200);
  auto after = json(untouched);
  EXPECT_NE(after.at("updated_at"), before.at("updated_at"));
  after.as_object()["updated_at"] = before.at("updated_at");
  EXPECT_EQ(after, before);
  // An empty list, unlike null, is a value: it replaces the stored categories and leaves
  // also_include as it was.
  auto cleared = json(patch(first, R"({"included_categories":[]})"));
  EXPECT_EQ(cleared.at("included_categories"), bj::array());
  EXPECT_EQ(cleared.at("also_include"), bj::array({"grep"}));

  // A stored category that is no longer valid blocks every update that sends no new list.
  pool().exec("UPDATE tool_presets SET included_categories = '{retired}' WHERE preset_id = $1",
              {pg::uuid(*Uuid::parse(first))});
  const auto stored_before = stored(first);
  auto blocked = patch(first, R"({"name":"Renamed"})");
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(message(blocked),
            std::string("unknown ToolCategory: 'retired'. Valid values: ") + kValidCategories);
  // The comparison covers updated_at too, so the refused update did not touch the row at all.
  EXPECT_EQ(stored(first), stored_before);
  // A valid list in the same request replaces the retired category, so the preset can be repaired
  // and renamed in one step.
  EXPECT_EQ(patch(first, R"({"name":"Renamed","included_categories":["web"]})").status, 200);

  // Another user's preset is a missing one.
  pool().exec("UPDATE tool_presets SET user_id = $1 WHERE preset_id = $2",
              {pg::uuid(Uuid::v4()), pg::uuid(*Uuid::parse(second))});
  for (const auto& [method, body] : {std::pair<std::string, std::optional<std::string>>{"GET", std::nullopt},
                                     {"PATCH", std::string("{}")},
                                     {"DELETE", std::nullopt}}) {
    auto answer = call(method, "/api/agent/tool-presets/" + second, body);
    EXPECT_EQ(answer.status, 404) << method;
    EXPECT_EQ(message(answer), "not found") << method;
  }
}

TEST_F(ToolPresetRoutes, AnEditWaitsForTheRowAndKeepsWhatAnotherWriterCommitted) {
  const auto id = created_id(R"({"name":"Shared","included_categories":["query"]})");
  // Another writer holds the row with new categories; the rename waits for it and is merged into
  // what that writer committed.
  auto tx = pool().begin();
  // The row lock taken by this UPDATE lasts until the commit below, which is what holds up the
  // rename.
  tx.exec("UPDATE tool_presets SET included_categories = '{web,search}' WHERE preset_id = $1",
          {pg::uuid(*Uuid::parse(id))});
  // The async policy is needed to start the request on its own thread at once. A deferred call
  // would run only at get(), after the commit, and would never meet the lock.
  auto renamed = std::async(std::launch::async, [&] { return patch(id, R"({"name":"Renamed"})"); });
  // The result is only stored here and asserted after the commit. An ASSERT that returned now
  // would destroy the future before the transaction; the future's destructor waits for the
  // request, the request waits for the row lock, and the test would hang.
  const bool waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "tool_presets");
  tx.commit();
  auto answer = renamed.get();
  ASSERT_TRUE(waited);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("name"), bj::value("Renamed"));
  // Had the rename read the row before getting the lock and written that back, the old ["query"]
  // would be here.
  EXPECT_EQ(json(answer).at("included_categories"), bj::array({"web", "search"}));
  auto row = pool()
                 .exec("SELECT name, included_categories FROM tool_presets WHERE preset_id = $1",
                       {pg::uuid(*Uuid::parse(id))})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "Renamed");
  EXPECT_EQ(row.get<std::vector<std::string>>(1), (std::vector<std::string>{"web", "search"}));
}

TEST_F(ToolPresetRoutes, BuiltInPresetsRefuseDeleteAndADeletedPresetIsGone) {
  // Creates the caller's built-in presets, among them the "Read-only" one looked up next.
  zarvo_backend::services::launcher_service::ensure_builtin_launchers(pool(), caller_);
  const auto read_only =
      pool()
          .exec("SELECT preset_id FROM tool_presets WHERE user_id = $1 AND name = 'Read-only'",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  auto refused = call("DELETE", "/api/agent/tool-presets/" + read_only.str());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(message(refused), "built-in Tool Presets cannot be deleted");
  // Built-ins can still be edited.
  EXPECT_EQ(patch(read_only.str(), R"({"also_exclude":["grep"]})").status, 200);

  const auto own = created_id(R"({"name":"Own"})");
  // The persona refers to the preset that is about to be deleted. The delete must succeed all the
  // same, leaving the persona in place with a null tool_preset_id, which the last check reads.
  const Uuid persona = *Uuid::parse(
      std::string(json(call("POST", "/api/agent/personas",
                            R"({"name":"P","system_prompt":"p","tool_preset_id":")" + own + R"("})"))
                      .at("persona_id")
                      .as_string()));
  auto deleted = call("DELETE", "/api/agent/tool-presets/" + own);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  auto again = call("DELETE", "/api/agent/tool-presets/" + own);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");
  EXPECT_EQ(json(call("GET", "/api/agent/personas/" + persona.str())).at("tool_preset_id"),
            bj::value(nullptr));
}

TEST_F(ToolPresetRoutes, TheListCountsTheExpansionAndTheTemplatesAreFive) {
  // The unknown "nope" and the repeated "x" tell the counts apart: the include and exclude counts
  // are the plain lengths of the lists, 2 and 2, while the resolved count is 1, because only grep
  // is found in the catalogue.
  created_id(R"({"name":"Counted","also_include":["grep","nope"],"also_exclude":["x","x"]})");
  created_id(R"({"name":"Later","included_categories":["query"],"also_exclude":["grep"]})");
  auto list = call("GET", "/api/agent/tool-presets");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = json(list);
  const auto& presets = listed.at("presets").as_array();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].at("name"), bj::value("Later"));  // most recently changed first
  const auto& counted = presets[1].as_object();
  // A Boost.JSON object keeps its members in the order they were read, so this checks the order of
  // the members as well as their names, and that the lists themselves are not sent.
  std::vector<std::string> keys;
  for (const auto& kv : counted) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preset_id", "name", "included_categories", "also_include_count",
                                            "also_exclude_count", "resolved_tool_count", "updated_at"}));
  EXPECT_EQ(counted.at("also_include_count"), 2);
  EXPECT_EQ(counted.at("also_exclude_count"), 2);
  EXPECT_EQ(counted.at("resolved_tool_count"), 1);
  // Only checked to be above zero, because the exact number would change with the tools in the
  // catalogue.
  EXPECT_GT(presets[0].at("resolved_tool_count").as_int64(), 0);

  auto templates = call("GET", "/api/agent/tool-preset-templates");
  ASSERT_EQ(templates.status, 200);
  const auto offered = json(templates);
  const auto& rows = offered.at("templates").as_array();
  std::vector<std::string> names;
  for (const auto& t : rows) {
    names.emplace_back(t.at("name").as_string());
    EXPECT_EQ(t.at("also_include"), bj::array());
    EXPECT_EQ(t.at("also_exclude"), bj::array());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Read-only", "Read & Propose Writes", "Outreach",
                                             "Filesystem-read", "Coding"}));
  // Row 2 is "Outreach", as the names above confirm. The categories are compared as an array, so
  // their order counts too.
  EXPECT_EQ(rows[2].at("included_categories"),
            bj::array({"integrations", "web", "entity_read", "relationship"}));
}

}  // namespace
