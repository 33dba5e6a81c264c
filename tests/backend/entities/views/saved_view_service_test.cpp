/*
 * Runs the saved view service against a real PostgreSQL database and checks what it returns as
 * well as what it leaves in the tables. A test first inserts its own users, then creates views
 * through the service under a context key, so rows of different tests stay apart by user. Results
 * are read back through the service's list and get calls, or with plain SQL where the stored row
 * itself matters. The rules under test are that a user has at most one default per context when
 * writing through the service, that lookups are scoped by user, and that failures arrive as typed
 * errors.
 */
#include "services/rows/saved_view_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace views = zarvo_backend::services::saved_view_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateSavedViewRequest;
using zarvo_backend::models::orchestration::entity_type_context_key;
using zarvo_backend::models::orchestration::SavedView;
using zarvo_test::error_of;

class SavedViewServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // The id comes from the row inserted here, so a second call cannot give the same key. Call it
  // once per test and pass the string around.
  static std::string type_context(const Uuid& user) {
    const Uuid type = pool()
                          .exec(
                              "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, 'Tasks') "
                              "RETURNING entity_type_id",
                              {pg::uuid(user)})
                          .one()
                          .get<Uuid>(0);
    return entity_type_context_key(type);
  }

  // The three states of is_default are passed on as they are: true, false, and absent as nullopt.
  // The tests use both of the last two because each must leave an existing default alone.
  static SavedView create(const Uuid& user, const std::string& context, const std::string& name,
                          std::optional<bool> is_default, const char* config = R"({"viewMode":"table"})") {
    return views::create_saved_view(
        pool(), user, CreateSavedViewRequest{context, name, boost::json::parse(config), is_default});
  }

  static std::vector<std::string> names(const Uuid& user, const std::string& context) {
    std::vector<std::string> out;
    for (const auto& v : views::list_saved_views(pool(), user, context)) out.push_back(v.name);
    return out;
  }

  // Rows as stored, read past the service.
  static bool stored_default(const Uuid& view) {
    return pool()
        .exec("SELECT is_default FROM saved_views WHERE view_id = $1", {pg::uuid(view)})
        .one()
        .get<bool>(0);
  }
};

TEST_F(SavedViewServiceTest, ListPutsTheDefaultFirstThenOrdersByName) {
  const Uuid user = new_user();
  const std::string context = type_context(user);
  // A context without views lists as empty and raises no error.
  EXPECT_TRUE(views::list_saved_views(pool(), user, context).empty());

  create(user, context, "All", std::nullopt);
  create(user, context, "Board", true);
  create(user, context, "Archive", false);
  // Creation order was All, Board, Archive. Board leads only because it is the default; the rest
  // follow by name, with "All" before "Archive" since 'l' sorts before 'r'.
  EXPECT_EQ(names(user, context), (std::vector<std::string>{"Board", "All", "Archive"}));

  // Without a default, plain name order.
  EXPECT_EQ(views::clear_default(pool(), user, context), 1);
  // Board falls back to last place, which shows that its lead came from the flag and not from the
  // order of creation.
  EXPECT_EQ(names(user, context), (std::vector<std::string>{"All", "Archive", "Board"}));

  // The key is compared exactly: neither a prefix nor another case matches.
  EXPECT_TRUE(names(user, context.substr(0, context.size() - 1)).empty());
  // The replacement prefix has 12 characters and 12 are cut from the key, so the type id stays
  // intact and letter case is the only difference.
  EXPECT_TRUE(names(user, "ENTITY_TYPE:" + context.substr(12)).empty());
}

TEST_F(SavedViewServiceTest, CreateStoresTheRequestAsGiven) {
  const Uuid user = new_user();
  // The blanks around the key and the name are there to catch trimming: both must come back
  // unchanged.
  const auto view = create(user, "  Ctx ", "  Spaced  ", std::nullopt,
                           R"({"viewMode":"board","groupBy":"Status","hiddenColumns":["a","b"]})");
  EXPECT_EQ(view.user_id, user);
  EXPECT_EQ(view.context_key, "  Ctx ");
  EXPECT_EQ(view.name, "  Spaced  ");
  // An absent is_default is stored as false.
  EXPECT_FALSE(view.is_default);
  EXPECT_EQ(view.config,
            boost::json::parse(R"({"viewMode":"board","groupBy":"Status","hiddenColumns":["a","b"]})"));
  // A new row starts with both times equal, which lets a later change be recognised by updated_at
  // moving ahead.
  EXPECT_EQ(view.created_at, view.updated_at);

  // Configurations of any JSON kind are kept whole; null stays JSON null, not SQL NULL.
  struct Case {
    const char* config;
    const char* stored_kind;  // jsonb_typeof of the stored value
  };
  for (const Case& c :
       {Case{"null", "null"}, Case{"[1,2]", "array"}, Case{"\"text\"", "string"}, Case{"{}", "object"}}) {
    // The config text doubles as the view name, so the four views in the context "kinds" have
    // different names.
    const auto stored = create(user, "kinds", c.config, false, c.config);
    EXPECT_EQ(stored.config, boost::json::parse(c.config)) << c.config;
    // jsonb_typeof gives the text 'null' for a JSON null but SQL NULL for a missing value. Reading
    // into an optional keeps the two apart, so a config lost as SQL NULL fails the comparison
    // instead of passing as "null".
    const auto kind = pool()
                          .exec("SELECT jsonb_typeof(config) FROM saved_views WHERE view_id = $1",
                                {pg::uuid(stored.view_id)})
                          .one()
                          .get<std::optional<std::string>>(0);
    EXPECT_EQ(kind, std::optional<std::string>(c.stored_kind)) << c.config;
  }
}

TEST_F(SavedViewServiceTest, ANewDefaultReplacesTheOldOneOnlyInItsContext) {
  const Uuid user = new_user();
  const Uuid other_user = new_user();
  const std::string context = type_context(user);

  // These three defaults coexist because each differs from the others in user or context:
  // "Elsewhere" has the same user under another key, and "Foreign" has the same key under another
  // user. Replacing "First" must touch neither.
  const auto first = create(user, context, "First", true);
  const auto elsewhere = create(user, "other-context", "Elsewhere", true);
  const auto foreign = create(other_user, context, "Foreign", true);

  // A plain view leaves the default alone.
  create(user, context, "Plain", false);
  create(user, context, "Absent", std::nullopt);
  EXPECT_TRUE(stored_default(first.view_id));

  const auto second = create(user, context, "Second", true);
  EXPECT_TRUE(second.is_default);
  const auto listed = views::list_saved_views(pool(), user, context);
  // Asserted rather than expected because the next check indexes the list. The four are First,
  // Plain, Absent and Second.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].view_id, second.view_id);
  int defaults = 0;
  for (const auto& v : listed) defaults += v.is_default ? 1 : 0;
  // The position alone would not show a second default further down the list, so the flags are
  // counted.
  EXPECT_EQ(defaults, 1);

  const auto old = views::get_saved_view(pool(), first.view_id, user);
  EXPECT_FALSE(old.is_default);
  // Losing the default is a change to the old row, so its updated_at must move past the time
  // returned at creation.
  EXPECT_GT(old.updated_at, first.updated_at);

  // Other contexts and other users keep their defaults.
  EXPECT_TRUE(stored_default(elsewhere.view_id));
  EXPECT_TRUE(stored_default(foreign.view_id));
  EXPECT_EQ(names(other_user, context), (std::vector<std::string>{"Foreign"}));
}

TEST_F(SavedViewServiceTest, ClearDefaultCountsTheViewsItChanged) {
  const Uuid user = new_user();
  EXPECT_EQ(views::clear_default(pool(), user, "empty"), 0);
  // Two defaults can exist when written past the service; clearing takes both.
  const auto a = create(user, "ctx", "A", true);
  pool().exec(
      "INSERT INTO saved_views (user_id, context_key, name, is_default) VALUES ($1, 'ctx', 'B', true)",
      {pg::uuid(user)});
  create(user, "ctx", "C", false);
  // A and B are defaults and C is not, hence 2. The repeated call returns 0 although all three
  // views still match the context: only rows that lose the flag are counted.
  EXPECT_EQ(views::clear_default(pool(), user, "ctx"), 2);
  EXPECT_EQ(views::clear_default(pool(), user, "ctx"), 0);
  EXPECT_FALSE(stored_default(a.view_id));
}

TEST_F(SavedViewServiceTest, GetAndDeleteAreScopedByUser) {
  const Uuid owner = new_user();
  const Uuid stranger = new_user();
  const auto view = create(owner, "ctx", "Mine", true);
  const auto sibling = create(owner, "ctx", "Sibling", false);

  const auto got = views::get_saved_view(pool(), view.view_id, owner);
  EXPECT_EQ(got.name, "Mine");
  EXPECT_EQ(got.config, view.config);
  EXPECT_TRUE(got.is_default);

  struct Case {
    const char* what;
    Uuid id;
    Uuid user;
  };
  for (const Case& c :
       {Case{"another user's view", view.view_id, stranger}, Case{"missing id", Uuid::v4(), owner}}) {
    // Another user's view and an id that does not exist must give the same kind and text, so a
    // caller cannot learn from the answer that the view exists.
    const auto g = error_of([&] { views::get_saved_view(pool(), c.id, c.user); });
    EXPECT_EQ(g.kind(), AppError::Kind::NotFound) << c.what;
    EXPECT_EQ(g.text(), "not found") << c.what;
    const auto d = error_of([&] { views::delete_saved_view(pool(), c.id, c.user); });
    EXPECT_EQ(d.kind(), AppError::Kind::NotFound) << c.what;
    EXPECT_EQ(d.text(), "not found") << c.what;
  }
  // The refused deletes above must have removed nothing, including the one that named an existing
  // view with the wrong user.
  EXPECT_EQ(names(owner, "ctx"), (std::vector<std::string>{"Mine", "Sibling"}));

  // Deleting the default promotes nothing; a second delete finds nothing.
  views::delete_saved_view(pool(), view.view_id, owner);
  EXPECT_EQ(error_of([&] { views::delete_saved_view(pool(), view.view_id, owner); }).kind(),
            AppError::Kind::NotFound);
  EXPECT_EQ(error_of([&] { views::get_saved_view(pool(), view.view_id, owner); }).kind(),
            AppError::Kind::NotFound);
  EXPECT_FALSE(stored_default(sibling.view_id));
  EXPECT_EQ(names(owner, "ctx"), (std::vector<std::string>{"Sibling"}));
}

TEST_F(SavedViewServiceTest, DatabaseFailuresBecomeDatabaseErrors) {
  // A user that does not exist fails the foreign key; nothing is stored.
  const Uuid ghost = Uuid::v4();
  // The id is generated but never inserted into users, which is what makes the insert fail.
  const auto e = error_of([&] { create(ghost, "ctx", "V", true); });
  EXPECT_EQ(e.kind(), AppError::Kind::Database);
  EXPECT_NE(e.text().find("saved_views"), std::string::npos) << e.text();
  // Listing for an unknown user is an empty result, not an error, so it can serve here to show
  // that no row was left.
  EXPECT_TRUE(views::list_saved_views(pool(), ghost, "ctx").empty());
}

}  // namespace
