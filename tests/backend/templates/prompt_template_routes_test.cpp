// The prompt template routes over HTTP on 127.0.0.1 with the real database: list by name,
// create with its defaults and refusals, an update that keeps what it does not carry and
// replaces a list given empty, another user's template answered as missing, and a delete that
// takes the older chain steps using the template with it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

constexpr const char* kPromptTemplates = "/api/orchestration/templates";

// Runs the prompt template routes as the user caller_. Rows of other users and of workflows are
// written through pool() instead, because the tests need them without going through these routes.
class PromptTemplateRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // Returns the whole answer and not just the id, so that a test can use it as the expected state
  // after an update.
  bj::object create(const std::string& body) const {
    auto answer = call("POST", kPromptTemplates, body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json(answer).as_object();
  }
  // The id is not checked here, which lets a test build a path with a malformed one.
  std::string at(const std::string& id) const { return std::string(kPromptTemplates) + "/" + id; }
};

TEST_F(PromptTemplateRoutes, ListCreateAndUpdateKeepWhatTheyDoNotCarry) {
  EXPECT_EQ(call("GET", kPromptTemplates).body, R"({"data":[]})");
  // The template refers to this type, so input_entity_type_ids holds the id of a type that exists.
  const auto type = create_type("Inputs", R"([{"name":"title","field_type":"text","required":false}])");
  const auto made = create(R"({"name":"B","prompt_text":"p","description":"d","input_entity_type_ids":[")" +
                           type.str() + R"("]})");
  // Members left out get different defaults: the description is null, while the two lists are
  // empty arrays.
  const auto minimal = create(R"({"name":"A","prompt_text":"q"})");
  EXPECT_TRUE(minimal.at("description").is_null());
  EXPECT_EQ(bj::serialize(minimal.at("input_entity_type_ids")), "[]");
  EXPECT_EQ(bj::serialize(minimal.at("output_field_mappings")), "[]");
  // A repeated name is accepted. B was created before both A's, so "A,A,B," can only come from
  // sorting by name.
  create(R"({"name":"A","prompt_text":"r"})");
  std::string names;
  const auto list = json(call("GET", kPromptTemplates));
  for (const auto& t : list.at("data").as_array()) names += std::string(t.at("name").as_string()) + ",";
  EXPECT_EQ(names, "A,A,B,");

  const std::string id(made.at("template_id").as_string());
  // The answer to the POST serves as the state before, so this also shows that POST and PATCH
  // answer with the same members.
  auto same = json(call("PATCH", at(id), "{}")).as_object();
  EXPECT_NE(same.at("updated_at"), made.at("updated_at"));
  // updated_at moves even for an empty update, so it is levelled before the whole objects are
  // compared.
  same["updated_at"] = made.at("updated_at");
  EXPECT_EQ(same, made);
  // The two members behave differently on purpose of the test: null counts as not carried and
  // keeps "d", while an empty array is a value and clears the list.
  const auto kept = json(call("PATCH", at(id), R"({"description":null,"input_entity_type_ids":[]})"));
  EXPECT_EQ(kept.at("description").as_string(), "d");
  EXPECT_EQ(bj::serialize(kept.at("input_entity_type_ids")), "[]");
  EXPECT_EQ(json(call("GET", at(id))).at("prompt_text").as_string(), "p");
}

TEST_F(PromptTemplateRoutes, RefusalsOtherUsersAndDeleteTakesChainSteps) {
  // The list's text is kept whole, so any row added by the refused POST would change it.
  const auto before = call("GET", kPromptTemplates).body;
  EXPECT_EQ(call("POST", kPromptTemplates, R"({"name":"no prompt"})").status, 422);
  EXPECT_EQ(call("GET", kPromptTemplates).body, before);
  EXPECT_EQ(call("GET", at("not-a-uuid")).status, 400);

  const auto other = new_user();
  // Inserted with SQL because the create route makes templates for the caller.
  const auto theirs =
      pool()
          .exec(
              "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ($1, 'T', 'p') "
              "RETURNING template_id",
              {pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  // The requests run from left to right before the first check, and each must answer as if the row
  // did not exist.
  for (const auto& answer :
       {call("GET", at(theirs.str())), call("PATCH", at(theirs.str()), R"({"name":"x"})"),
        call("DELETE", at(theirs.str()))}) {
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(message(answer), "not found");
  }

  const std::string id(create(R"({"name":"Step","prompt_text":"p"})").at("template_id").as_string());
  const auto workflow =
      pool()
          .exec("INSERT INTO workflows (user_id, name) VALUES ($1, 'W') RETURNING workflow_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // Makes the template part of a workflow, so the delete below meets a row that refers to it. The
  // id came from the server's own answer, so the parsed optional is dereferenced directly.
  pool().exec("INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, 1)",
              {pg::uuid(workflow), pg::uuid(*Uuid::parse(id))});
  EXPECT_EQ(call("DELETE", at(id)).status, 204);
  EXPECT_EQ(call("DELETE", at(id)).status, 404);
  // The step must have gone with its template. The count is by workflow, so it would also find a
  // step kept with its template reference cleared.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_steps WHERE workflow_id = $1", {pg::uuid(workflow)})
                .one()
                .get<std::int64_t>(0),
            0);
}

}  // namespace
