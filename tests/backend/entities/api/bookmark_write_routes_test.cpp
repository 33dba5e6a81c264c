// The bookmark write and clear over a real listener, and the row deletes that take a row's
// bookmarks with them.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Bookmarks are written through the routes but counted in the table, where those of every context
// and view can be seen.
class BookmarkWrites : public EntityApiSuite {
 protected:
  std::string create_view(const std::string& context) const {
    auto answer = call("POST", "/api/orchestration/views",
                       R"({"context_key":")" + context + R"(","name":"Saved","config":{}})");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return std::string(json(answer).at("view_id").as_string());
  }
  // Without a view the view_id key is left out altogether, which addresses the default view of the
  // context.
  static std::string put_body(const std::string& context, const Uuid& row, const std::string& view = "") {
    return R"({"context_key":")" + context + R"(","row_id":")" + row.str() + "\"" +
           (view.empty() ? "" : R"(,"view_id":")" + view + "\"") + "}";
  }
  // Counts by row alone, whatever the context or view, so a bookmark left under another context
  // would be found.
  std::int64_t bookmarks_of(const Uuid& row) const {
    return pool()
        .exec("SELECT count(*) FROM view_row_bookmarks WHERE row_id = $1", {pg::uuid(row)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(BookmarkWrites, TheDefaultViewAndASavedViewKeepOneBookmarkEachAndAPutReplaces) {
  const auto view = create_view("ctx");
  // Random ids with no rows behind them: a bookmark can be written without its row existing.
  const Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
  auto plain = call("PUT", "/api/orchestration/bookmarks", put_body("ctx", a));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(json(plain).at("view_id").is_null());
  auto saved = call("PUT", "/api/orchestration/bookmarks", put_body("ctx", b, view));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json(saved).at("view_id").as_string(), view);

  auto replaced = call("PUT", "/api/orchestration/bookmarks", put_body("ctx", c));
  ASSERT_EQ(replaced.status, 200);
  // A put over an existing bookmark yields a new id and equal timestamps, so the old record is
  // replaced and not edited in place. A client must not hold on to the old bookmark_id.
  EXPECT_NE(json(replaced).at("bookmark_id"), json(plain).at("bookmark_id"));
  EXPECT_EQ(json(replaced).at("created_at"), json(replaced).at("updated_at"));
  EXPECT_EQ(json(call("GET", "/api/orchestration/bookmarks?context_key=ctx")).at("row_id").as_string(),
            c.str());
  EXPECT_EQ(json(call("GET", "/api/orchestration/bookmarks?context_key=ctx&view_id=" + view)).at("row_id"),
            json(saved).at("row_id"));
  // Counts the whole table, so the test relies on it being empty at the start. The two are the
  // default view's and the saved view's.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM view_row_bookmarks").one().get<std::int64_t>(0), 2);

  // The clear of the default view leaves the saved view's; nothing to clear is a success too.
  EXPECT_EQ(call("DELETE", "/api/orchestration/bookmarks?context_key=ctx").status, 204);
  // No bookmark is answered with the JSON value null, not with an error body.
  EXPECT_EQ(call("GET", "/api/orchestration/bookmarks?context_key=ctx").body, "null");
  EXPECT_EQ(json(call("GET", "/api/orchestration/bookmarks?context_key=ctx&view_id=" + view)).at("row_id"),
            json(saved).at("row_id"));
  EXPECT_EQ(call("DELETE", "/api/orchestration/bookmarks?context_key=ctx").status, 204);
  // Without a context the clear is refused; it does not fall back to clearing more. The PUT below
  // lacks its row_id and gives 422.
  EXPECT_EQ(call("DELETE", "/api/orchestration/bookmarks").status, 400);
  EXPECT_EQ(call("PUT", "/api/orchestration/bookmarks", R"({"context_key":"ctx"})").status, 422);
}

TEST_F(BookmarkWrites, ASavedViewFiledUnderAnotherContextIsRefusedAndKeepsItsBookmark) {
  const auto view = create_view("ctx");
  const Uuid first = Uuid::v4();
  ASSERT_EQ(call("PUT", "/api/orchestration/bookmarks", put_body("ctx", first, view)).status, 200);
  // The view belongs to 'ctx' but the body says 'other'. The GET that follows finds the first
  // bookmark, so the failed put did not cost the view the one it had.
  auto refused = call("PUT", "/api/orchestration/bookmarks", put_body("other", Uuid::v4(), view));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(json(refused).at("error").at("code").as_string(), "DATABASE_ERROR");
  EXPECT_EQ(json(call("GET", "/api/orchestration/bookmarks?context_key=ctx&view_id=" + view))
                .at("row_id")
                .as_string(),
            first.str());
  // A view id that does not exist ends in the same error code as one under the wrong context.
  auto unknown_view = call("PUT", "/api/orchestration/bookmarks", put_body("ctx", first, Uuid::v4().str()));
  EXPECT_EQ(json(unknown_view).at("error").at("code").as_string(), "DATABASE_ERROR");
}

TEST_F(BookmarkWrites, ConcurrentPutsOfOneViewBothSucceedAndLeaveOneBookmark) {
  const auto view = create_view("ctx");
  // Runs once for the default view, stored with a null view_id, and once for a saved view; a plain
  // unique constraint treats nulls as distinct, so the first is a case of its own.
  for (const std::string& v : {std::string(), view}) {
    std::vector<std::future<long>> puts;
    // The row id is made when the lambda is created, so each of the eight puts carries a different
    // row. The rest is captured by reference, which holds because the futures are waited for
    // within the same pass.
    for (int i = 0; i < 8; ++i)
      puts.push_back(std::async(std::launch::async, [&, row = Uuid::v4()] {
        return call("PUT", "/api/orchestration/bookmarks", put_body("ctx", row, v)).status;
      }));
    // get() waits for its request, so the count below runs after the eight have finished.
    for (auto& p : puts) EXPECT_EQ(p.get(), 200);
    // IS NOT DISTINCT FROM matches null with null, which '=' does not, so one query serves both
    // passes.
    EXPECT_EQ(pool()
                  .exec("SELECT count(*) FROM view_row_bookmarks WHERE view_id IS NOT DISTINCT FROM $1",
                        {pg::uuid(Uuid::parse(v))})
                  .one()
                  .get<std::int64_t>(0),
              1)
        << v;
  }
}

TEST_F(BookmarkWrites, EveryRowDeleteTakesTheRowsBookmarks) {
  const auto native = create_type("Native", kNameField);
  // Without a table of its own this type would be stored like the shared one and the native path
  // would go untested.
  ASSERT_TRUE(table_of(native));
  auto made = [&](const Uuid& type) {
    auto answer =
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":{"name":"x"}})");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return *Uuid::parse(json(answer).at("row_id").as_string());
  };
  // Returns void so that ASSERT can be used inside; a failure leaves only the lambda, not the
  // test.
  auto bookmark = [&](const std::string& context, const Uuid& row) {
    ASSERT_EQ(call("PUT", "/api/orchestration/bookmarks", put_body(context, row)).status, 200);
  };

  // A single delete, of a native row and of a shared one.
  const auto shared = create_shared_type(caller_, kNameField);
  for (const auto& type : {native, shared}) {
    // The native row is made through the route, the shared one by the suite's helper. Both use the
    // context 'single', which the delete empties before the next pass.
    const auto row = type == native ? made(type) : shared_row(type, caller_, R"({"name":"x"})");
    bookmark("single", row);
    ASSERT_EQ(call("DELETE", "/api/orchestration/rows/" + row.str()).status, 204);
    EXPECT_EQ(call("GET", "/api/orchestration/bookmarks?context_key=single").body, "null");
  }

  // The delete of a type, alone and in a bulk delete.
  const auto lone = create_type("Lone", kNameField);
  const auto lone_row = made(lone);
  bookmark("lone", lone_row);
  const auto bulk_native = create_type("Bulk", kNameField);
  const auto bulk_row = made(bulk_native);
  bookmark("bulk", bulk_row);
  const auto bulk_shared = zarvo_entity_test::create_shared_type(pool(), caller_, kNameField, "Bulk shared");
  const auto bulk_shared_row = shared_row(bulk_shared, caller_, R"({"name":"y"})");
  bookmark("bulk-shared", bulk_shared_row);
  // A control with no row or type behind it: its bookmark must survive both type deletes.
  const Uuid unrelated = Uuid::v4();
  bookmark("kept", unrelated);

  ASSERT_EQ(call("DELETE", "/api/orchestration/entity-types/" + lone.str()).status, 204);
  EXPECT_EQ(bookmarks_of(lone_row), 0);
  // One request deletes a native and a shared type together, so both kinds of storage go through
  // the bulk path.
  auto bulk = call("POST", "/api/orchestration/entity-types/bulk-delete",
                   R"({"ids":[")" + bulk_native.str() + R"(",")" + bulk_shared.str() + R"("]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bookmarks_of(bulk_row), 0);
  EXPECT_EQ(bookmarks_of(bulk_shared_row), 0);
  EXPECT_EQ(bookmarks_of(unrelated), 1);
}

}  // namespace
}  // namespace zarvo_entity_api_test
