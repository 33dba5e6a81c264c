// POST /api/search over a real listener: entity hits and file hits in one list in the hit
// order, the scope switching branches off, the counts of the file branch, the title tiers of
// rows, browsing with a blank query, and the body refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entity_api_support.hpp"
#include "support/test_util.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace fs = std::filesystem;

// The tests rely on name giving a row its title and on notes being searched as body text.
constexpr const char* kContactFields = R"([{"name":"name","field_type":"text","required":false},)"
                                       R"({"name":"notes","field_type":"text","required":false}])";

// search() wraps the given members into a body, posts it and returns the parsed answer, and hits()
// reduces that answer to short strings so that order, kind and tier are compared in one go. Files
// are found only below root_, which a test passes along with roots(). Rows are added through the
// row route, as a client would add them.
class GlobalSearchRoute : public EntityApiSuite {
 protected:
  // The path is resolved to its canonical form because absolute_path in the answers is compared
  // with it, and a temporary directory may be reached through a symbolic link.
  void SetUp() override {
    EntityApiSuite::SetUp();
    root_ = fs::canonical(tmp_.path).string();
  }
  // For bodies that search() cannot send: those expected to be refused and the array form.
  HttpAnswer post(const std::string& body) const { return call("POST", "/api/search", body); }
  // members is the inside of a JSON object without its braces. The status check is not fatal, so a
  // refused request goes on to the parsing below.
  bj::object search(const std::string& members) const {
    auto answer = post("{" + members + "}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer).as_object();
  }
  // Serializing the path quotes and escapes it. The result has no trailing comma, so callers put
  // it last.
  std::string roots() const { return R"("roots":[)" + bj::serialize(bj::value(root_)) + "]"; }
  void add_row(const Uuid& type, const std::string& data) const {
    auto answer =
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":)" + data + "}");
    // A fatal check leaves only this function. The calling test carries on without the row.
    ASSERT_EQ(answer.status, 201) << answer.body;
  }
  // "kind:title-or-path:tier" of each hit.
  static std::vector<std::string> hits(const bj::object& out) {
    std::vector<std::string> v;
    for (const auto& r : out.at("results").as_array()) {
      const auto& o = r.as_object();
      const std::string kind(o.at("kind").as_string());
      // A file is known by its path below the root and a row by its title, which gives strings
      // such as "file:zoo/animals.md:4" and "entity:Fox:1".
      v.push_back(kind + ":" + std::string(o.at(kind == "file" ? "path" : "title").as_string()) + ":" +
                  std::to_string(o.at("score_tier").as_int64()));
    }
    return v;
  }

  zarvo_test::TempDir tmp_;
  std::string root_;
};

TEST_F(GlobalSearchRoute, RowsAndFilesComeBackInOneHitOrder) {
  // The files are older than the rows, so a row comes first among equal tiers and weights.
  zarvo_test::write_file(root_ + "/fox.txt", "a fox\nanother fox\n");
  // The word stands only in the second line and not in the path, which gives the file tier 4 and a
  // first_match_line of 2.
  zarvo_test::write_file(root_ + "/zoo/animals.md", "line\nthe fox is here\n");
  const auto type = create_type("Contacts", kContactFields);
  add_row(type, R"({"name":"Fox","notes":"plain"})");
  add_row(type, R"({"name":"Red Fox","notes":"fox fox"})");
  add_row(type, R"({"name":"Bear","notes":"saw a fox"})");

  auto out = search(R"("q":"fox",)" + roots());
  // A title equal to the query is tier 1, a file with the query in its name tier 2, a title
  // containing it tier 3, and a match only in the notes or the file's text tier 4. Bear precedes
  // animals.md within tier 4 because the row is newer.
  EXPECT_EQ(hits(out), (std::vector<std::string>{"entity:Fox:1", "file:fox.txt:2", "entity:Red Fox:3",
                                                 "entity:Bear:4", "file:zoo/animals.md:4"}));
  EXPECT_EQ(out.at("total_count").as_int64(), 5);
  EXPECT_EQ(out.at("files_examined").as_int64(), 2);
  EXPECT_FALSE(out.at("files_truncated").as_bool());
  const auto& results = out.at("results").as_array();
  const auto& bear = results[3].as_object();
  EXPECT_EQ(bear.at("matched_field").as_string(), "notes");
  EXPECT_EQ(bear.at("matched_field_role").as_string(), "body");
  EXPECT_EQ(bear.at("snippet").as_string(), "saw a fox");
  // The member must be absent altogether, not present with null.
  EXPECT_FALSE(bear.contains("distance_m"));
  const auto& animals = results[4].as_object();
  EXPECT_EQ(animals.at("first_match_line").as_int64(), 2);
  EXPECT_EQ(animals.at("absolute_path").as_string(), root_ + "/zoo/animals.md");
  EXPECT_EQ(results[1].at("snippet").as_string(), "a fox\nanother fox\n");
  EXPECT_EQ(results[1].at("match_count").as_int64(), 2);

  EXPECT_EQ(hits(search(R"("q":"fox","scope":["files"],)" + roots())).size(), 2u);
  auto rows_only = search(R"("q":"fox","scope":["entities"],)" + roots());
  EXPECT_EQ(hits(rows_only).size(), 3u);
  // Roots are sent here too, so 0 shows that the scope kept the file branch from running.
  EXPECT_EQ(rows_only.at("files_examined").as_int64(), 0);
  EXPECT_EQ(hits(search(R"("q":"fox","scope":["entities","files"],)" + roots())).size(), 5u);

  // Offset 2 skips Fox and fox.txt, and limit 2 takes the next two. One of the five hits is left,
  // so has_more is true.
  auto page = search(R"("q":"fox","limit":2,"offset":2,)" + roots());
  EXPECT_EQ(hits(page), (std::vector<std::string>{"entity:Red Fox:3", "entity:Bear:4"}));
  EXPECT_TRUE(page.at("has_more").as_bool());
}

TEST_F(GlobalSearchRoute, BlankQueryBrowsesRowsAndBodyRefusals) {
  const auto type = create_type("Contacts", kContactFields);
  // The name holds only spaces, so the title has to come from the notes instead.
  add_row(type, R"({"name":"  ","notes":"first note"})");
  // Two spaces count as a blank query: rows are listed without a match, which is why the matched
  // field role is "none".
  auto browse = search(R"("q":"  ")");
  EXPECT_EQ(hits(browse), (std::vector<std::string>{"entity:first note:4"}));
  EXPECT_EQ(browse.at("results").as_array()[0].at("matched_field_role").as_string(), "none");
  EXPECT_EQ(browse.at("limit").as_int64(), 20);

  // Scope takes a fixed set of words and "rows" is not one of them. The body after it has no q.
  EXPECT_EQ(post(R"({"q":"x","scope":["rows"]})").status, 422);
  EXPECT_EQ(post(R"({"scope":[]})").status, 422);
  // A null limit gives the default of 20, a limit of 500 is cut to 100, and a negative offset is
  // accepted without an error.
  EXPECT_EQ(search(R"("q":"x","limit":null)").at("limit").as_int64(), 20);
  EXPECT_EQ(search(R"("q":"x","limit":500,"offset":-5)").at("limit").as_int64(), 100);
  // The body may also be an array whose members are read by position: the query is first, the
  // scope second and the roots fifth. Reordering the members of the request would break this form.
  auto array_form = post(R"(["fox",["files"],null,null,[)" + bj::serialize(bj::value(root_)) +
                         R"(],null,null,true,null,null])");
  EXPECT_EQ(array_form.status, 200) << array_form.body;
}

}  // namespace
}  // namespace zarvo_entity_api_test

namespace zarvo_entity_api_test {
namespace {

TEST_F(GlobalSearchRoute, PagesOfAFortyFiveHitSearchAndTheWeightOfTierFourRows) {
  const auto type = create_type("Contacts", kContactFields);
  for (int i = 0; i < 45; ++i) add_row(type, R"({"name":"Fox )" + std::to_string(i) + R"(","notes":"n"})");
  // The offset is kept as text because it is spliced into the JSON as it stands.
  struct Page {
    std::string offset;
    std::size_t results;
    bool has_more;
  };
  // With 45 hits and a limit of 20, more remain while offset plus 20 is below 45: 20 gives 40 and
  // true, 25 gives 45 and false. The last offset is the largest 64-bit signed value, where adding
  // the limit would overflow, so it must simply give an empty page.
  for (const auto& p : std::vector<Page>{{"0", 20, true},
                                         {"20", 20, true},
                                         {"25", 20, false},
                                         {"60", 0, false},
                                         {"9223372036854775807", 0, false}}) {
    SCOPED_TRACE(p.offset);
    const auto out = search(R"("q":"fox","limit":20,"offset":)" + p.offset);
    EXPECT_EQ(out.at("results").as_array().size(), p.results);
    EXPECT_EQ(out.at("has_more").as_bool(), p.has_more);
    // The total does not depend on the page and stays 45 even for offsets past the end.
    EXPECT_EQ(out.at("total_count").as_int64(), 45);
  }
  // Two tier-4 rows: the older one matching in two fields ranks above the newer one matching in one.
  add_row(type, R"({"name":"Bear","notes":"zebra zebra"})");
  const auto types = create_type("Places", R"([{"name":"city","field_type":"text","required":false},)"
                                           R"({"name":"street","field_type":"text","required":false},)"
                                           R"({"name":"notes","field_type":"text","required":false}])");
  // Matches in street and notes, and so in two fields. Bear has the word twice, but within the
  // single field notes.
  add_row(types, R"({"city":"Paris","street":"Zebra Road","notes":"zebra"})");
  add_row(type, R"({"name":"Owl","notes":"a zebra"})");
  const auto out = search(R"("q":"zebra")");
  // Paris leads although Owl was added later. Owl and Bear each match in one field, so the newer
  // Owl comes before Bear.
  EXPECT_EQ(hits(out), (std::vector<std::string>{"entity:Paris:4", "entity:Owl:4", "entity:Bear:4"}));
}

// Searching only reads, but it is a POST, and the guard refuses it to a viewer with the same text
// as any write.
TEST_F(GlobalSearchRoute, AViewerMayNotSearch) {
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  const auto answer = post(R"({"q":"fox"})");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
}

}  // namespace
}  // namespace zarvo_entity_api_test
