// The UID routes over HTTP with real files: the file behind a UID, the repair pass (force,
// skips, a missing root refused before anything is removed), the rows that reference a file
// with their matched fields and marks, and the front-matter reading itself.
#include "backend/files/fs_browser_support.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/files/uid_index_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_fs_browser_test {
namespace {

namespace uid_index = zarvo_backend::services::uid_index_service;

// Files with front matter are written below root_, the UID routes are called, and the answers are
// checked against the database. rebuild runs the repair pass, find looks up one UID, and
// indexed_count reads the user's rows directly, so the index is seen both through the route and
// from behind it. The extraction cases need no backend and call extract_uid and is_indexable
// themselves. The test of referencing rows creates its types and rows through the services and
// runs no rebuild before asking.
class UidRoutes : public FsBrowserSuite {
 protected:
  HttpAnswer rebuild(const std::string& body) const { return post("uid/rebuild-index", body); }
  // The query comes with its own question mark, so an empty string sends the request without the
  // parameter.
  HttpAnswer find(const std::string& query) const {
    return zarvo_test::http_request("GET", backend_->url("/api/filesystem/uid/find-by-uid" + query));
  }
  // Counts stored entries, which may be fewer than the files a rebuild reports as indexed, since a
  // file without a UID leaves no row.
  std::int64_t indexed_count() const {
    return pool()
        .exec("SELECT count(*) FROM file_uid_index WHERE user_id = $1", {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }
};

// Covers the bounds of the front matter, the quoting of values and the choice between several
// keys.
TEST(ExtractUid, FrontMatterKeysQuotesAndOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    std::optional<std::string> uid;
  };
  const std::vector<std::string> uid = {"uid"};
  // Blank lines may precede the opening fence, CRLF is accepted and the space after the colon is
  // optional, but text before the fence or no closing fence means no UID. Nested keys count;
  // "uidx" does not match "uid". With keys id and uid, an id of "one" wins, while an empty quoted
  // id falls through to "two". A trailing "# note" stays part of the value.
  std::vector<Case> cases = {
      {"---\nuid: abc\n---\nbody", uid, "abc"},
      {"---\nuid: \"abc\"\n---\n", uid, "abc"},
      {"---\nuid: 'abc'\n---\n", uid, "abc"},
      {"\n  \n---\r\nuid:abc\r\n---\n", uid, "abc"},
      {"---\nparent:\n  uid: nested\n---\n", uid, "nested"},
      {"---\nuidx: y\n---\n", uid, std::nullopt},
      {"text first\n---\nuid: abc\n---\n", uid, std::nullopt},
      {"---\nuid: abc\n", uid, std::nullopt},
      {"---\nid: one\nuid: two\n---\n", {"id", "uid"}, "one"},
      {"---\nid: \"\"\nuid: two\n---\n", {"id", "uid"}, "two"},
      {"---\nuid: a # note\n---\n", uid, "a # note"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_index::extract_uid(c.text, c.keys), c.uid) << c.text;
  EXPECT_TRUE(uid_index::is_indexable("/a/b.md"));
  // The extension is compared with its case, and a file merely named "md" has none.
  EXPECT_FALSE(uid_index::is_indexable("/a/b.MD"));
  EXPECT_FALSE(uid_index::is_indexable("/a/md"));
}

TEST_F(UidRoutes, FindByUidAnswersOnlyTheCallersEntries) {
  EXPECT_EQ(find("").status, 400);
  EXPECT_EQ(message(find("")), "Missing 'uid' query parameter");
  const auto other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  pool().exec(
      "INSERT INTO file_uid_index (user_id, uid, absolute_path, modified_at) VALUES ($1, 'theirs', '/x.md', "
      "now())",
      {pg::uuid(other)});
  // /gone.md is never written to disk: the lookup answers from the index without needing the file.
  pool().exec(
      "INSERT INTO file_uid_index (user_id, uid, absolute_path, modified_at) VALUES ($1, 'mine', '/gone.md', "
      "now())",
      {pg::uuid(user_)});
  // Another user's UID answers "not found" and not a refusal, so the answer does not reveal that
  // the entry exists.
  EXPECT_EQ(find("?uid=theirs").status, 404);
  EXPECT_EQ(message(find("?uid=theirs")), "not found");
  auto mine = find("?uid=mine");
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, "{\"path\":\"/gone.md\"}");
}

TEST_F(UidRoutes, RebuildSkipsUnchangedFilesUnlessForcedAndRefusesAMissingRoot) {
  zarvo_test::write_file(file("a.md"), "---\nuid: alpha\n---\n");
  zarvo_test::write_file(file("sub/b.txt"), "---\nuid: beta\n---\n");
  zarvo_test::write_file(file("c.md"), "no front matter");
  zarvo_test::write_file(file("d.MD"), "---\nuid: upper\n---\n");
  // The closing brace is left off so that "force" can be appended to the same body.
  const std::string body = "{\"roots\":[" + json_text(root_) + "]";
  auto first = rebuild(body + "}");
  ASSERT_EQ(first.status, 200) << first.body;
  // a.md, sub/b.txt and c.md are read; d.MD does not count because of its capital extension.
  EXPECT_EQ(first.body, "{\"indexed\":3,\"skipped\":0}");
  // c.md was read but has no UID, so three indexed files leave two entries.
  EXPECT_EQ(indexed_count(), 2);
  EXPECT_EQ(json(find("?uid=beta")).at("path").as_string(), file("sub/b.txt"));
  // Unchanged files with a UID are skipped; the one without is read again.
  EXPECT_EQ(rebuild(body + "}").body, "{\"indexed\":1,\"skipped\":2}");
  // With force the two unchanged files are read again as well, which turns 1 and 2 into 3 and 0.
  EXPECT_EQ(rebuild(body + ",\"force\":true}").body, "{\"indexed\":3,\"skipped\":0}");

  // A root that does not exist is refused before any entry is dropped.
  auto missing = rebuild("{\"roots\":[" + json_text(file("nope")) + "]}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(message(missing), "Root not found: " + file("nope"));
  EXPECT_EQ(indexed_count(), 2);
  auto none = rebuild("{\"roots\":[\"\"]}");
  EXPECT_EQ(message(none),
            "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access.");
  // force does not replace the roots: a body without them is malformed.
  EXPECT_EQ(rebuild("{\"force\":true}").status, 422);

  // A file that went away loses its entry; a root naming only a sub-folder drops the rest.
  fs::remove(file("a.md"));
  // Only sub/b.txt lies below this root and it is unchanged, so nothing is indexed and one file is
  // skipped.
  EXPECT_EQ(rebuild("{\"roots\":[" + json_text(file("sub")) + "]}").body, "{\"indexed\":0,\"skipped\":1}");
  // The entry left is beta.
  EXPECT_EQ(indexed_count(), 1);
}

TEST_F(UidRoutes, ReferencingRowsAreGroupedWithTheirMatchedFieldsAndMarks) {
  namespace ets = zarvo_backend::services::entity_type_service;
  namespace rows = zarvo_backend::services::entity_row_service;
  using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
  // Takes the field definitions as JSON text and returns the id of the new type.
  auto make_type = [&](const std::string& name, const std::string& fields) {
    return ets::create_entity_type_with_group(
               pool(), user_,
               CreateEntityTypeRequest{name, std::nullopt, platform::json::parse_value(fields)}, std::nullopt)
        .entity_type_id;
  };
  // "select" and "Order" are SQL keywords and the second has a capital, so field names must reach
  // a query as data or properly quoted. The type named B is created before the one named A, so the
  // order of the groups cannot come from creation.
  const auto docs = make_type("B Docs", R"([{"name":"select","field_type":"file_reference","required":false},
                                            {"name":"Order","field_type":"file_reference","required":false},
                                            {"name":"title","field_type":"text","required":false}])");
  const auto notes =
      make_type("A Notes", R"([{"name":"ref","field_type":"file_reference","required":false}])");
  // A type without a file reference field must not show up as a group.
  make_type("C Plain", R"([{"name":"title","field_type":"text","required":false}])");
  auto add_row = [&](const Uuid& type, const std::string& data) {
    return rows::create_entity_row(pool(), user_, type, {platform::json::parse_value(data), std::nullopt},
                                   "user")
        .row_id;
  };
  // Of the three document rows one matches in a single field, one in both, and "U-1" not at all
  // because case counts. The group therefore has a count of 2.
  const auto second_only = add_row(docs, R"({"select":"other","Order":"u-1","title":"x"})");
  const auto both = add_row(docs, R"({"select":"u-1","Order":"u-1","title":"y"})");
  add_row(docs, R"({"select":"U-1","title":"case differs"})");
  const auto note = add_row(notes, R"({"ref":"u-1"})");
  // Only one of the matching rows gets a mark, so the flag is tested both ways.
  pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(both), pg::uuid(user_)});

  // This route reads the UID from a .MD file, although is_indexable turns that extension down.
  zarvo_test::write_file(file("target.MD"), "---\nuid: u-1\n---\n# Target\n");
  auto answer = call("uid/referencing-rows", "\"path\":" + json_text(file("target.MD")));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json(answer);
  EXPECT_EQ(body.at("uid").as_string(), "u-1");
  const auto& groups = body.at("groups").as_array();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].at("type_name").as_string(), "A Notes");
  EXPECT_EQ(groups[0].at("rows").as_array()[0].at("row_id").as_string(), note.str());
  const auto& doc_group = groups[1].as_object();
  EXPECT_EQ(doc_group.at("entity_type_id").as_string(), docs.str());
  EXPECT_EQ(doc_group.at("count").as_int64(), 2);
  // The columns are all fields of the type in their defined order, not just those that hold
  // references.
  EXPECT_EQ(bj::serialize(doc_group.at("columns")), R"(["select","Order","title"])");
  // Rows are told apart by id, so the test does not depend on their order within the group.
  for (const auto& row : doc_group.at("rows").as_array()) {
    const auto id = std::string(row.at("row_id").as_string());
    if (id == both.str()) {
      EXPECT_EQ(bj::serialize(row.at("matched_fields")), R"(["select","Order"])");
      EXPECT_TRUE(row.at("verified").as_bool());
    } else {
      EXPECT_EQ(id, second_only.str());
      EXPECT_EQ(bj::serialize(row.at("matched_fields")), R"(["Order"])");
      EXPECT_FALSE(row.at("verified").as_bool());
      EXPECT_EQ(row.at("data").at("title").as_string(), "x");
    }
  }

  // Files that cannot carry a UID answer null without an error.
  zarvo_test::write_file(file("doc.pdf"), "---\nuid: u-1\n---\n");
  fs::create_directories(file("folder.md"));
  // The filler alone is one byte more than 256 KiB, and the UID at the top would be readable if
  // size did not matter.
  zarvo_test::write_file(file("big.md"), "---\nuid: u-1\n---\n" + std::string(262145, 'x'));
  for (const std::string name : {"doc.pdf", "folder.md", "big.md"}) {
    auto none = call("uid/referencing-rows", "\"path\":" + json_text(file(name)));
    EXPECT_EQ(none.body, "{\"uid\":null,\"groups\":[]}") << name;
  }
  // A path outside the roots is an error, unlike the files above, which lie inside and merely
  // yield no UID.
  auto outside = call("uid/referencing-rows", "\"path\":" + json_text(fs::canonical(tmp_.path).string()));
  EXPECT_EQ(message(outside), "Path outside allowed roots: " + fs::canonical(tmp_.path).string());
}

}  // namespace
}  // namespace zarvo_fs_browser_test
