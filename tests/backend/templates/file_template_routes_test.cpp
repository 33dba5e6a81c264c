// The file template routes over HTTP on 127.0.0.1 with the real database: the list by name,
// create with its defaults and refusals, an update that keeps what it does not carry (null
// included), and another user's template answered as one that does not exist.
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
using zarvo_test::HttpAnswer;

constexpr const char* kFileTemplates = "/api/orchestration/file-templates";

// Requests go through call() as the user caller_, while pool() reaches the same database directly
// for rows and counts that the routes would not show to that user.
class FileTemplateRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The answer's body is added to the failure text when the status is not 201. The check does not
  // stop the test, so the look-up of template_id still runs on a refusal.
  std::string create(const std::string& body) const {
    auto answer = call("POST", kFileTemplates, body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return std::string(json(answer).at("template_id").as_string());
  }
  // Counts in the table itself, so a refused POST can be shown to have stored nothing without
  // relying on the list route.
  std::int64_t stored() const {
    return pool()
        .exec("SELECT count(*) FROM file_templates WHERE user_id = $1", {pg::uuid(caller_)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(FileTemplateRoutes, ListCreateAndUpdateKeepWhatTheyDoNotCarry) {
  // This has to come before the first create, as it pins the exact text of an empty list.
  auto empty = call("GET", kFileTemplates);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"data":[]})");

  create(R"({"name":"Weekly","body":"# W"})");
  create(R"({"name":"Daily","body":"# D"})");
  // A second "Daily" is accepted, so names need not be unique. It also fills both optional
  // members, which gives the updates below something to keep.
  const auto id = create(R"({"name":"Daily","body":"# D2","description":"second","file_extension":".md"})");
  const auto list = json(call("GET", kFileTemplates));
  std::string names;
  // Each name is followed by a comma, so the order can be compared as one string: Weekly was
  // created first and still comes last.
  for (const auto& t : list.at("data").as_array()) names += std::string(t.at("name").as_string()) + ",";
  EXPECT_EQ(names, "Daily,Daily,Weekly,");

  // An empty name is a valid name, and optional members left out come back as null.
  const auto plain = json(call("POST", kFileTemplates, R"({"name":"","body":"x"})"));
  EXPECT_EQ(plain.at("name").as_string(), "");
  EXPECT_TRUE(plain.at("description").is_null());
  EXPECT_TRUE(plain.at("file_extension").is_null());
  EXPECT_EQ(plain.at("user_id").as_string(), caller_.str());

  const auto before = json(call("GET", std::string(kFileTemplates) + "/" + id));
  // An empty object is a valid update: it changes no member, yet it moves updated_at.
  auto same = call("PATCH", std::string(kFileTemplates) + "/" + id, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto after = json(same).as_object();
  EXPECT_NE(after.at("updated_at"), before.at("updated_at"));
  // With the old time put back, one comparison of the whole object shows that nothing else moved.
  after["updated_at"] = before.at("updated_at");
  EXPECT_EQ(bj::value(after), before);

  // null counts as not carried, so ".md" stays; the empty string in the next request is a value
  // and replaces it.
  const auto kept = json(
      call("PATCH", std::string(kFileTemplates) + "/" + id, R"({"name":"Renamed","file_extension":null})"));
  EXPECT_EQ(kept.at("name").as_string(), "Renamed");
  EXPECT_EQ(kept.at("body").as_string(), "# D2");
  EXPECT_EQ(kept.at("file_extension").as_string(), ".md");
  const auto emptied =
      json(call("PATCH", std::string(kFileTemplates) + "/" + id, R"({"file_extension":""})"));
  EXPECT_EQ(emptied.at("file_extension").as_string(), "");
}

TEST_F(FileTemplateRoutes, RefusalsAndOtherUsersTemplates) {
  // The number is taken before the refusals, so the check does not depend on the table being
  // empty.
  const auto count = stored();
  EXPECT_EQ(call("POST", kFileTemplates, R"({"name":"No body"})").status, 422);
  EXPECT_EQ(call("POST", kFileTemplates, R"({"name":"x","body":5})").status, 422);
  EXPECT_EQ(stored(), count);
  // An id that is no UUID gives 400, where a well-formed id without a visible row gives 404.
  EXPECT_EQ(call("GET", std::string(kFileTemplates) + "/not-a-uuid").status, 400);

  const auto other = new_user();
  const auto theirs = pool()
                          .exec(
                              "INSERT INTO file_templates (user_id, name, body) VALUES ($1, 'T', 'b') "
                              "RETURNING template_id",
                              {pg::uuid(other)})
                          .one()
                          .get<Uuid>(0);
  const std::string path = std::string(kFileTemplates) + "/" + theirs.str();
  // A braced list is evaluated from left to right, so all three requests have run before the first
  // check, with DELETE last.
  for (const auto& answer :
       {call("GET", path), call("PATCH", path, R"({"name":"mine"})"), call("DELETE", path)}) {
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(message(answer), "not found");
  }
  // The row is read from the table, since the routes answer 404 for it to this caller. The name
  // "T" shows that neither PATCH nor DELETE reached it.
  EXPECT_EQ(pool()
                .exec("SELECT name FROM file_templates WHERE template_id = $1", {pg::uuid(theirs)})
                .one()
                .get<std::string>(0),
            "T");

  const auto mine = create(R"({"name":"M","body":"b"})");
  EXPECT_EQ(call("DELETE", std::string(kFileTemplates) + "/" + mine).status, 204);
  // A repeated delete reports the missing row instead of succeeding quietly.
  EXPECT_EQ(call("DELETE", std::string(kFileTemplates) + "/" + mine).status, 404);
}

}  // namespace
