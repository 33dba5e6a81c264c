// Seeds between two running instances of the built program, each on a home and a database of its
// own: a workspace exported by A and uploaded to a fresh B keeps its references, custom field
// types and foreign keys; re-imports count by mode; a failing import leaves nothing; and an
// import killed half-way leaves nothing, so the same upload then answers the full counts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "platform/gzip.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "support/desktop_instance.hpp"
#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

constexpr const char* kPassword = "seed-instances-password";
// The same text goes into the Content-Type header and the body's delimiter lines. It must not
// occur in the uploaded bytes, or the part would end early.
constexpr const char* kInstancesBoundary = "zarvo-seed-instances";

// Adds seed helpers to the shared instance class. `upload` hands back the raw answer, so a test
// can look at a refusal as well as a success; the two lookups go through `ok` and read its JSON.
struct Instance : zarvo_test::DesktopInstance {
  Instance() : DesktopInstance(kPassword) {}

  // `query` is appended to the path as it stands, so it brings its own "?". `content` may hold
  // gzip bytes, zeros included, because the string carries its length; plain JSON goes through
  // here too, under the same file name.
  zarvo_test::HttpAnswer upload(const std::string& content, const std::string& query = "") const {
    const std::string body =
        std::string("--") + kInstancesBoundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"seed.json.gz\"\r\n\r\n" + content +
        "\r\n--" + kInstancesBoundary + "--\r\n";
    // An import of 100,000 rows takes a while on a busy machine.
    return zarvo_test::http_request(
        "POST", process->url("/api/snapshots/seed/import" + query),
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kInstancesBoundary}}, body,
        std::chrono::minutes(5));
  }
  // The caller's type of that name: its id and stored row; none when missing.
  std::optional<bj::object> type_named(const std::string& name) const {
    // Held in a named variable because the loop walks references into it. The list is accepted
    // either as a bare array or as an object with the array under "data".
    const auto list = ok("GET", "/api/orchestration/entity-types");
    for (const auto& t : list.is_array() ? list.as_array() : list.at("data").as_array())
      if (t.at("name") == bj::value(name.c_str())) return t.as_object();
    return std::nullopt;
  }
  // Copies each row out, since the parsed answer dies with this call. There is one request and no
  // paging, so the size checks below count what a single answer holds.
  std::vector<bj::object> rows(const std::string& type_id) const {
    std::vector<bj::object> out;
    const auto list = ok("GET", "/api/orchestration/entity-types/" + type_id + "/rows");
    for (const auto& r : list.at("data").as_array()) out.push_back(r.as_object());
    return out;
  }
};

// `as_string` throws when the value is not a string, so an answer of the wrong shape ends the test
// instead of passing on a wrong id. The copy outlives the temporary answer it is often taken from.
std::string text(const bj::value& v) {
  return std::string(v.as_string());
}

// GoogleTest builds a new fixture for each test, so the two tests share no instance. A test starts
// the instances it needs itself.
class SeedInstances : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so both instances can still be asked for their output.
  void TearDown() override {
    if (!HasFailure()) return;
    a_.print_tail("A");
    b_.print_tail("B");
  }
  Instance a_;
  Instance b_;
};

TEST_F(SeedInstances, AFreshInstallTakesTheWorkspaceWithItsReferences) {
  a_.start();
  // A fatal assertion inside `start` leaves only that function, so the test has to check for it
  // and stop here.
  ASSERT_FALSE(HasFatalFailure());
  b_.start();
  ASSERT_FALSE(HasFatalFailure());

  // Created first, along with People, because the definition of Books embeds the ids of both. The
  // pattern takes digits only, which the values 1000 to 1999 given below satisfy.
  const auto isbn =
      text(a_.ok("POST", "/api/orchestration/custom-field-types",
                 R"({"name":"Shelf code","base_type":"text","validation_rules":{"pattern":"^[0-9]+$"}})")
               .at("type_id"));
  const auto people =
      text(a_.ok("POST", "/api/orchestration/entity-types",
                 R"({"name":"People","field_definitions":[{"name":"name","field_type":"text"}]})")
               .at("entity_type_id"));
  const auto books = text(
      a_.ok("POST", "/api/orchestration/entity-types",
            R"({"name":"Books","field_definitions":[{"name":"title","field_type":"text"},)"
            R"({"name":"author","field_type":"text","reference_entity_type_id":")" +
                people +
                R"(","reference_display_field":"name"},{"name":"isbn","field_type":"text","custom_type_id":")" +
                isbn + R"("}]})")
          .at("entity_type_id"));
  // `authors[k]` is A's row id of the person named "p" + k.
  std::vector<std::string> authors;
  for (int i = 0; i < 50; ++i)
    authors.push_back(text(a_.ok("POST", "/api/orchestration/entity-types/" + people + "/rows",
                                 R"({"data":{"name":"p)" + std::to_string(i) + R"("}})")
                               .at("row_id")));
  // Each person gets 20 books: b7, b57 and so on up to b957 all name p7. The title carries the
  // index, so the right author can be worked out again on B.
  for (int i = 0; i < 1000; ++i)
    a_.ok("POST", "/api/orchestration/entity-types/" + books + "/rows",
          R"({"data":{"title":"b)" + std::to_string(i) + R"(","author":")" + authors[i % 50] +
              R"(","isbn":")" + std::to_string(1000 + i) + R"("}})");
  ASSERT_FALSE(HasFailure());

  const auto exported = a_.ok("POST", "/api/snapshots/seed/export", "{}");
  // The path in the answer is opened directly, which works because the instance runs on this
  // machine. Binary mode keeps the gzip bytes unchanged. A file that cannot be opened reads as
  // empty and fails the size check.
  std::ifstream in(text(exported.at("path")), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(static_cast<std::int64_t>(file.size()), exported.at("bytes").as_int64());

  // The body is compared as a whole, which also pins the order of the keys and the absence of
  // warnings. 1050 rows are 50 people and 1000 books.
  auto answer = b_.upload(file);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"groups_created":0,"entity_types_created":2,"entity_types_merged":0,"rows_created":1050,)"
      R"("rows_updated":0,"rows_skipped":0,"relationships_created":1,"custom_field_types_created":1,"warnings":[]})")
      << "the relationship A's reference field made travels with the seed";

  // B's Books name B's People and B's custom field type; every author is one of B's rows, the
  // same person as on A.
  const auto b_people = b_.type_named("People");
  const auto b_books = b_.type_named("Books");
  ASSERT_TRUE(b_people && b_books);
  // Maps B's row id to the person's name. Comparing by name shows that a reference leads to the
  // same person without relying on A's ids.
  std::map<std::string, std::string> name_of;
  for (const auto& p : b_.rows(text(b_people->at("entity_type_id"))))
    name_of[text(p.at("row_id"))] = text(p.at("data").at("name"));
  ASSERT_EQ(name_of.size(), 50u);
  const auto b_isbn = b_.ok("GET", "/api/orchestration/custom-field-types");
  std::string b_isbn_id;
  for (const auto& t : b_isbn.is_array() ? b_isbn.as_array() : b_isbn.at("data").as_array())
    if (t.at("name") == "Shelf code") b_isbn_id = text(t.at("type_id"));
  for (const auto& f : b_books->at("field_definitions").as_array()) {
    if (f.at("name") == "author")
      EXPECT_EQ(text(f.at("reference_entity_type_id")), text(b_people->at("entity_type_id")));
    if (f.at("name") == "isbn") EXPECT_EQ(text(f.at("custom_type_id")), b_isbn_id);
  }
  const auto b_book_rows = b_.rows(text(b_books->at("entity_type_id")));
  ASSERT_EQ(b_book_rows.size(), 1000u);
  int checked = 0;
  for (const auto& r : b_book_rows) {
    // Title "b57" gives 57, so author p7 is expected; the check does not depend on the order in
    // which rows come back.
    const int i = std::stoi(text(r.at("data").at("title")).substr(1));
    const auto author = name_of.find(text(r.at("data").at("author")));
    ASSERT_NE(author, name_of.end()) << bj::serialize(r);
    EXPECT_EQ(author->second, "p" + std::to_string(i % 50));
    ++checked;
  }
  EXPECT_EQ(checked, 1000);
  // The API does not show constraints, so the catalogue is asked: `contype = 'f'` selects foreign
  // keys, and the cast to `regclass` turns the stored table name into the table's id.
  auto db = b_.database();
  EXPECT_EQ(db->exec("SELECT count(*) FROM pg_constraint c JOIN custom_entity_types t ON c.conrelid = "
                     "t.table_name::regclass "
                     "WHERE c.contype = 'f' AND t.name = 'Books'")
                .one()
                .get<std::int64_t>(0),
            1)
      << "the reference column has its foreign key";

  // Again into B: every type merges and the modes count as they say.
  const std::string em_dash = "\xE2\x80\x94";
  const auto again = b_.upload(file);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(
      again.body,
      R"({"groups_created":0,"entity_types_created":0,"entity_types_merged":2,"rows_created":0,"rows_updated":0,)"
      R"("rows_skipped":1050,"relationships_created":0,"custom_field_types_created":0,"warnings":[)"
      R"("Custom field type 'Shelf code' already exists, skipping",)"
      R"("Entity type 'People' already exists with matching schema )" +
          em_dash +
          R"( 0 created, 0 updated, 50 skipped",)"
          R"("Entity type 'Books' already exists with matching schema )" +
          em_dash +
          R"( 0 created, 0 updated, 1000 skipped","Relationship 'author' already exists, skipping"]})");
  const auto skip = platform::json::parse_value(b_.upload(file, "?mode=skip_duplicates").body);
  EXPECT_EQ(skip.at("rows_skipped"), 1050);
  // Replace reports all 1050 rows as created, yet Books still holds 1000 afterwards, so the new
  // rows took the place of the old ones. `name_of` dates from the first import and must still
  // resolve every author.
  const auto replace = platform::json::parse_value(b_.upload(file, "?mode=replace").body);
  EXPECT_EQ(replace.at("rows_created"), 1050);
  EXPECT_EQ(replace.at("rows_skipped"), 0);
  EXPECT_EQ(b_.rows(text(b_books->at("entity_type_id"))).size(), 1000u);
  for (const auto& r : b_.rows(text(b_books->at("entity_type_id"))))
    ASSERT_TRUE(name_of.contains(text(r.at("data").at("author"))))
        << "replace keeps the ids the references name";

  // A bad relationship type stops the import and nothing of it remains.
  auto seed = platform::json::parse_value(platform::gzip::decompress(file, 1 << 28));
  // The extra type is valid and has a row, so the refusal is down to the relationship added next,
  // and a leftover "Extra" would show.
  seed.at("entity_types")
      .as_array()
      .push_back(platform::json::parse_value(
          R"({"name":"Extra","field_definitions":[{"name":"x","field_type":"text","required":false}],"rows":[{"x":"1"}]})"));
  seed.at("relationships")
      .as_array()
      .push_back(platform::json::parse_value(
          R"({"source_entity_type_name":"Extra","target_entity_type_name":"Books","relationship_type":"sideways","name":"bad"})"));
  // Sent as uncompressed JSON this time. With replace, the existing Books rows are at stake too,
  // hence the count after the refusal.
  const auto refused = b_.upload(bj::serialize(seed), "?mode=replace");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("relationship_type must be 'one_to_one', 'one_to_many', or 'many_to_many'"),
            std::string::npos);
  EXPECT_FALSE(b_.type_named("Extra"));
  EXPECT_EQ(b_.rows(text(b_books->at("entity_type_id"))).size(), 1000u);
}

TEST_F(SeedInstances, AnImportKilledHalfWayLeavesNothing) {
  b_.start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kRows = 100000;
  bj::array rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    rows.push_back(
        bj::object{{"code", "c" + std::to_string(i)}, {"note", "a note of row " + std::to_string(i)}});
  const bj::object seed{
      {"version", 2},
      {"groups", bj::array{bj::object{{"name", "Bulk group"}}}},
      {"entity_types",
       bj::array{
           bj::object{{"name", "Bulk"},
                      {"group_name", "Bulk group"},
                      {"field_definitions",
                       bj::array{bj::object{{"name", "code"}, {"field_type", "text"}, {"required", false}},
                                 bj::object{{"name", "note"}, {"field_type", "text"}, {"required", false}}}},
                      {"rows", std::move(rows)}}}},
      {"relationships", bj::array{}}};
  const std::string file = platform::gzip::compress(bj::serialize(seed), 6);

  auto db = b_.database();
  // Measures the size of the files, which grow while rows are written. A `count(*)` from this
  // connection would not see another transaction's uncommitted rows.
  const auto size = [&] { return db->exec("SELECT pg_database_size('zarvo')").one().get<std::int64_t>(0); };
  const auto before = size();
  // The upload blocks until it is answered, so it needs its own thread; `std::launch::async` makes
  // it start now rather than at `get()`. The result -1 cannot be mistaken for an HTTP status.
  auto running = std::async(std::launch::async, [&] {
    try {
      return static_cast<long>(b_.upload(file).status);
    } catch (const std::exception&) {
      return -1L;  // the connection died with the process
    }
  });
  // Half-way: the rows written so far, not yet committed, have grown the database's files by
  // 10 MB while the request still runs (asserted below).
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  // Ends at 10,485,760 bytes of growth or at the deadline, so an import that never grows the
  // database cannot hang the loop.
  while (size() - before < 10 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // A wait of zero only polls. If this fails, the future's destructor still waits for the upload
  // to end before the test returns.
  ASSERT_NE(running.wait_for(0s), std::future_status::ready) << "the import ended before the kill";
  const auto grown = size() - before;
  b_.process->kill9();
  // Joins the upload thread. Any status here would mean that the import was answered before the
  // process died.
  EXPECT_EQ(running.get(), -1);
  std::cerr << "killed after the database grew by " << grown / 1024 << " KiB\n";
  db.reset();

  b_.start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(b_.type_named("Bulk")) << "none of the import is there";
  // The group is looked up on its own, because a missing entity type does not prove that the group
  // was undone as well.
  EXPECT_EQ(b_.database()
                ->exec("SELECT count(*) FROM entity_groups WHERE name = 'Bulk group'")
                .one()
                .get<std::int64_t>(0),
            0);
  // The same bytes as before the kill. A surviving type would be counted as merged and named in a
  // warning, as the repeated upload in the first test shows, so the full counts confirm an empty
  // start.
  const auto answer = b_.upload(file);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"groups_created":1,"entity_types_created":1,"entity_types_merged":0,"rows_created":100000,)"
      R"("rows_updated":0,"rows_skipped":0,"relationships_created":0,"custom_field_types_created":0,"warnings":[]})");
  const auto bulk = b_.type_named("Bulk");
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->at("row_count"), kRows);
}

}  // namespace
