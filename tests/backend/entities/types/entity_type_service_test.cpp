/*
 * Covers creating, loading, listing, updating and counting entity types, and the history of their
 * changes, against a real database. A creation cleans the field list, makes a table with system
 * columns around the user's columns, and writes a history entry; the tests read the Postgres
 * catalogs to see what was really built. Bad definitions and failed tables must leave no trace,
 * and loads are limited to the owner. The log is captured where a failure or a success is reported
 * only there.
 */
#include "services/entities/entity_type_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
namespace ddl = zarvo_backend::services::ddl_builder;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_test::error_of;

using zarvo_test::json;

using zarvo_test::LogCapture;

// Duplicates are decided by an exact, case-sensitive match of a string name, and the survivor
// stays at its own later position: a, b, a becomes b, a. Elements without a string name are passed
// through even when they repeat, and a value that is not an array comes back unchanged. No
// database is needed, so this is a plain test.
TEST(DedupFieldDefinitions, KeepsTheLastOfEachName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"name":"a","x":1},{"name":"b"},{"name":"a","x":2}])", R"([{"name":"b"},{"name":"a","x":2}])"},
      {R"([{"name":"Status"},{"name":"status"}])", R"([{"name":"Status"},{"name":"status"}])"},
      {R"([1,{"name":1},{"x":0},"a",{"name":1},1])", R"([1,{"name":1},{"x":0},"a",{"name":1},1])"},
      {R"([{"name":"a"},{"name":"a"},{"name":"a"}])", R"([{"name":"a"}])"},
      {R"([])", R"([])"},
      {R"({"name":"a"})", R"({"name":"a"})"},
      {R"(null)", R"(null)"},
      {R"("text")", R"("text")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(svc::dedup_field_definitions(json(in)), json(out)) << in;
}

// Helpers for the database tests. Types are made through the service, while columns and history
// counts are read with direct SQL so the checks stand on their own.
class EntityTypeServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // The field list is passed as raw JSON text, which lets tests send lists that are malformed or
  // not arrays at all. No group is given, so the history entry records a null group_id.
  static svc::CustomEntityType create(const Uuid& user, std::string name, std::string_view fields,
                                      std::optional<std::string> description = std::nullopt) {
    CreateEntityTypeRequest request{std::move(name), std::move(description), json(fields)};
    return svc::create_entity_type_with_group(pool(), user, request, std::nullopt);
  }

  // "name type" of each column of a table, in order.
  static std::vector<std::string> columns_of(const std::string& table) {
    // Joining name and type in one string lets a single vector comparison check names, types and
    // order together.
    std::vector<std::string> out;
    for (auto row : pool().exec("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                                "WHERE table_name = $1 ORDER BY ordinal_position",
                                {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  static bool table_exists(const std::string& table) {
    return pool().exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(table)}).one().get<bool>(0);
  }

  // Counts entries of every change type, the one from the creation included, so a freshly created
  // type has 1.
  static std::int64_t history_count(const Uuid& type) {
    return pool()
        .exec("SELECT COUNT(*) FROM entity_type_change_history WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(EntityTypeServiceTest, CreateBuildsTheNativeTableAndRecordsIt) {
  const Uuid user = new_user();
  // Each field brings one rule into play: an option with a quote in it, a name that clashes with
  // the system column source, a field marked default_column, a decimal, and a name that appears
  // twice.
  const auto type = create(user, "Deals", R"([
      {"name":"Title","field_type":"text","required":true},
      {"name":"Status","field_type":"select","required":true,"options":["open","it's"]},
      {"name":"Source","field_type":"text","required":false},
      {"name":"Created","field_type":"datetime","required":false,"default_column":true},
      {"name":"Amount","field_type":"decimal","required":false},
      {"name":"Title","field_type":"number","required":false}])");

  const std::string table = ddl::table_name_for(type.entity_type_id);
  ASSERT_EQ(type.table_name, table);
  EXPECT_EQ(type.row_count, 0);
  EXPECT_EQ(type.user_id, user);
  EXPECT_FALSE(type.description);
  // The first "Title" gave way to the last one, which keeps its position.
  ASSERT_TRUE(type.field_definitions.is_array());
  // Six definitions were sent and five remain. Created is still in the list although it gets no
  // column, so list length and column count differ.
  ASSERT_EQ(type.field_definitions.as_array().size(), 5u);
  EXPECT_EQ(type.field_definitions.as_array()[0].at("name"), "Status");
  EXPECT_EQ(type.field_definitions.as_array()[4].at("field_type"), "number");

  // The user's columns sit between the two ids and the other system columns. Source becomes
  // f_source because source is taken, Created adds nothing because of default_column, and Title is
  // double precision because the later definition, a number, won. That makes 4 field columns and 7
  // system ones.
  const std::vector<std::string> expected = {"row_id uuid",
                                             "user_id uuid",
                                             "status text",
                                             "f_source text",
                                             "amount numeric",
                                             "title double precision",
                                             "field_metadata jsonb",
                                             "document text",
                                             "source text",
                                             "created_at timestamp with time zone",
                                             "updated_at timestamp with time zone"};
  EXPECT_EQ(columns_of(table), expected);

  // The whole definition is compared, so a change in the columns or in their sort direction fails
  // here. The order is by user, then newest first, with row_id to settle equal times.
  EXPECT_EQ(
      pool()
          .exec("SELECT indexdef FROM pg_indexes WHERE indexname = $1", {pg::text("idx_" + table + "_user")})
          .one()
          .get<std::string>(0),
      "CREATE INDEX idx_" + table + "_user ON public." + table +
          " USING btree (user_id, created_at DESC, row_id DESC)");
  // The cast to regclass turns the table name into its object id, so a trigger of the same name on
  // another type's table is not counted.
  EXPECT_EQ(
      pool()
          .exec("SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'set_updated_at' AND tgrelid = $1::regclass",
                {pg::text(table)})
          .one()
          .get<std::int64_t>(0),
      1);

  // The value list CHECK holds, and the trigger moves updated_at.
  const Uuid row = Uuid::v4();
  // updated_at is set a day back on purpose. Otherwise the row would already look fresh and the
  // check after the UPDATE could not tell whether the trigger ran.
  pool().exec("INSERT INTO " + table +
                  " (row_id, user_id, status, updated_at) VALUES ($1, $2, 'it''s', "
                  "now() - interval '1 day')",
              {pg::uuid(row), pg::uuid(user)});
  // 'closed' is not among the options open and it's, so the CHECK must refuse it. The row above
  // with the quoted option shows that the quote was escaped properly when the constraint was
  // built.
  EXPECT_THROW(
      pool().exec("INSERT INTO " + table + " (user_id, status) VALUES ($1, 'closed')", {pg::uuid(user)}),
      pg::Error);
  // Touches an unrelated column, so only the trigger can have moved updated_at to within the last
  // hour.
  pool().exec("UPDATE " + table + " SET document = 'x' WHERE row_id = $1", {pg::uuid(row)});
  EXPECT_TRUE(pool()
                  .exec("SELECT updated_at > now() - interval '1 hour' FROM " + table + " WHERE row_id = $1",
                        {pg::uuid(row)})
                  .one()
                  .get<bool>(0));

  const auto history = pool().exec(
      "SELECT change_type, change_data::text, source, sync_status FROM "
      "entity_type_change_history WHERE entity_type_id = $1 AND user_id = $2",
      {pg::uuid(type.entity_type_id), pg::uuid(user)});
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].get<std::string>(0), "create");
  const auto data = json(history[0].get<std::string>(1));
  EXPECT_EQ(data.at("name"), "Deals");
  EXPECT_TRUE(data.at("description").is_null());
  EXPECT_TRUE(data.at("group_id").is_null());
  EXPECT_EQ(data.at("table_name"), boost::json::value(table));
  // The entry holds the cleaned list as it was stored, not the six definitions that were sent.
  EXPECT_EQ(data.at("field_definitions"), type.field_definitions);
  EXPECT_EQ(history[0].get<std::string>(2), "user");
  EXPECT_EQ(history[0].get<std::string>(3), "pending");
}

TEST_F(EntityTypeServiceTest, FieldListThatIsNotAnArrayGivesSystemColumnsOnly) {
  const Uuid user = new_user();
  for (std::string_view fields : {R"({"name":"a"})", "null"}) {
    const auto type = create(user, "Odd", fields, "kept");
    EXPECT_EQ(type.field_definitions, json(fields));
    EXPECT_EQ(type.description, "kept");
    // An object or a null yields no fields, so only the 7 system columns are made: row_id,
    // user_id, field_metadata, document, source, created_at and updated_at. The value itself is
    // stored as sent.
    EXPECT_EQ(columns_of(*type.table_name).size(), 7u) << fields;
  }
}

// A list whose definitions did not read used to give the type no columns for its fields, and every
// value written to them was dropped. A definition without "required" now reads as not required; one
// that does not read at all refuses the type, at creation and at update, and changes nothing.
TEST_F(EntityTypeServiceTest, EveryDefinitionOfAFieldListMustReadAndAMissingRequiredIsFalse) {
  const Uuid user = new_user();
  struct Accepted {
    std::string_view sent;
    std::string_view stored;
  };
  // The stored form is normalised: a missing required becomes false, an unknown key such as hint
  // is kept, and a definition given as an array is read by position as name, type, required and
  // stored as an object.
  for (const auto& c : std::vector<Accepted>{
           {R"([{"name":"title","field_type":"text"}])",
            R"([{"name":"title","field_type":"text","required":false}])"},
           {R"([{"name":"title","field_type":"text","required":true,"hint":"kept"}])",
            R"([{"name":"title","field_type":"text","required":true,"hint":"kept"}])"},
           {R"([["title","text",true]])", R"([{"name":"title","field_type":"text","required":true}])"},
       }) {
    const auto type = create(user, "Accepted", c.sent);
    EXPECT_EQ(type.field_definitions, json(c.stored)) << c.sent;
    // The 7 system columns plus title make 8, which shows that the definition really led to a
    // column.
    EXPECT_EQ(columns_of(*type.table_name).size(), 8u) << c.sent;
    // Deleted so that the later count of this user's types sees only the one called Kept.
    svc::delete_entity_type(pool(), user, type.entity_type_id);
  }

  const auto kept = create(user, "Kept", R"([{"name":"title","field_type":"text","required":false}])");
  const auto kept_columns = columns_of(*kept.table_name);
  struct Refused {
    std::string_view sent;
    std::string_view message;
  };
  // Each message names the index of the bad element and, where it applies, the key inside it. The
  // second list has a good definition before the bad one, so one failure refuses the whole list. A
  // missing required is accepted, but an explicit null is not, and the array form must be
  // complete.
  for (const auto& c : std::vector<Refused>{
           {R"([{"name":"x","field_type":"nope","required":false}])",
            "Invalid field_definitions: [0].field_type: unknown variant `nope`"},
           {R"([{"name":"x","field_type":"Text"}])",
            "Invalid field_definitions: [0].field_type: unknown variant `Text`"},
           {R"([{"name":"a","field_type":"text"},7])",
            "Invalid field_definitions: [1]: invalid type: integer `7`"},
           {R"(["title"])", "Invalid field_definitions: [0]: invalid type: string \"title\""},
           {R"([null])", "Invalid field_definitions: [0]: invalid type: null"},
           {R"([{"name":"x","field_type":"text","required":null}])",
            "Invalid field_definitions: [0].required: invalid type: null"},
           {R"([{"field_type":"text"}])", "Invalid field_definitions: [0]: missing field `name`"},
           {R"([["title","text"]])", "Invalid field_definitions: [0]: invalid length 2"},
       }) {
    const auto refused = error_of([&] { create(user, "Refused", c.sent); });
    EXPECT_EQ(refused.kind(), AppError::Kind::BadRequest) << c.sent;
    // Only the start is fixed here, since the reader may add detail after it. The full text is
    // compared below between creation and update.
    EXPECT_TRUE(refused.text().starts_with(c.message)) << refused.text();
    svc::UpdateEntityTypeRequest update;
    update.field_definitions = json(c.sent);
    const auto e = error_of([&] { svc::update_entity_type(pool(), user, kept.entity_type_id, update); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.sent;
    // The same text from both paths means that update and creation apply the same reading rules to
    // a field list.
    EXPECT_EQ(e.text(), refused.text());
  }
  EXPECT_EQ(svc::list_entity_types(pool(), user).data.size(), 1u) << "no refused type was made";
  EXPECT_EQ(svc::get_entity_type(pool(), kept.entity_type_id, user).field_definitions,
            kept.field_definitions);
  EXPECT_EQ(columns_of(*kept.table_name), kept_columns);
  // A refused update must leave no history entry either; the one counted here dates from the
  // creation.
  EXPECT_EQ(history_count(kept.entity_type_id), 1) << "only the creation was recorded";

  // The update reads a definition without "required" as the creation does, and the column follows.
  svc::UpdateEntityTypeRequest widen;
  // title is sent without required and comes back with false, so it matches the stored definition,
  // and only due is new. The table therefore grows by exactly one column.
  widen.field_definitions =
      json(R"([{"name":"title","field_type":"text"},{"name":"due","field_type":"date"}])");
  EXPECT_EQ(svc::update_entity_type(pool(), user, kept.entity_type_id, widen).field_definitions,
            json(R"([{"name":"title","field_type":"text","required":false},)"
                 R"({"name":"due","field_type":"date","required":false}])"));
  EXPECT_EQ(columns_of(*kept.table_name).size(), kept_columns.size() + 1);
}

TEST_F(EntityTypeServiceTest, ReferenceIntoANativeTypeGetsAForeignKey) {
  const Uuid user = new_user();
  const auto target = create(user, "Customers", R"([{"name":"Name","field_type":"text","required":true}])");
  // A type created before native tables: its rows live in the shared table.
  const Uuid legacy = pool()
                          .exec(
                              "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, 'Legacy') "
                              "RETURNING entity_type_id",
                              {pg::uuid(user)})
                          .one()
                          .get<Uuid>(0);
  // One field refers to a type with its own table and the other to a type without one, so a single
  // table shows both outcomes.
  const auto orders =
      create(user, "Orders",
             R"([{"name":"Customer","field_type":"text","required":false,"reference_entity_type_id":")" +
                 target.entity_type_id.str() +
                 R"("},{"name":"Old","field_type":"text","required":false,"reference_entity_type_id":")" +
                 legacy.str() + R"("}])");
  const std::string table = *orders.table_name;

  const auto keys = pool().exec(
      "SELECT conname, confrelid::regclass::text, confdeltype::text FROM pg_constraint WHERE conrelid = "
      "$1::regclass AND contype = 'f'",
      {pg::text(table)});
  // Only Customer gets a constraint. Old has no table to refer to, yet its column still becomes
  // uuid.
  ASSERT_EQ(keys.size(), 1);
  EXPECT_EQ(keys[0].get<std::string>(0), "fk_" + table + "_customer");
  EXPECT_EQ(keys[0].get<std::string>(1), *target.table_name);
  EXPECT_EQ(keys[0].get<std::string>(2), "n");  // ON DELETE SET NULL
  // Positions 0 and 1 are row_id and user_id, so the first user field is at 2. Both fields were
  // declared as text, but a reference stores the id of a row.
  EXPECT_EQ(columns_of(table)[2], "customer uuid");
  EXPECT_EQ(columns_of(table)[3], "old uuid");
}

// A creation whose table cannot be made leaves nothing behind: no type row, no table, no
// history entry.
TEST_F(EntityTypeServiceTest, FailedTableLeavesNoTypeAndNoTable) {
  // A separate database, so that dropping the extension does not take the geometry types away from
  // the one the other tests use.
  zarvo_test::TestDatabase plain;
  plain.pool().exec("DROP EXTENSION postgis CASCADE");
  LogCapture log;
  // Each case names its own pool, because one failure needs the database without the extension and
  // the other the ordinary one.
  struct Case {
    pg::Pool* pool;
    std::string name, fields;
  };
  // Two ways to make CREATE TABLE fail in the database itself: a geo_point column without postgis,
  // and a numeric precision of 0, which Postgres rejects because it must be at least 1.
  const std::vector<Case> cases = {
      {&plain.pool(), "Places", R"([{"name":"Where","field_type":"geo_point","required":false}])"},
      {&pool(), "Amounts", R"([{"name":"Due Date","field_type":"date","required":false},
                             {"name":"Amount","field_type":"decimal","validation":{"precision":0},"required":false}])"},
  };
  for (const auto& c : cases) {
    const Uuid user = Uuid::v4();
    c.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    auto count = [&](std::string_view sql) { return c.pool->exec(sql).one().get<std::int64_t>(0); };
    // The underscore is escaped because LIKE reads a bare one as any character. The number is
    // taken before the attempt and compared after it, so tables of other types do not disturb the
    // check.
    const auto tables = count("SELECT COUNT(*) FROM pg_class WHERE relname LIKE 'et\\_%' AND relkind = 'r'");
    const auto e = error_of([&] {
      CreateEntityTypeRequest request{c.name, std::nullopt, json(c.fields)};
      svc::create_entity_type_with_group(*c.pool, user, request, std::nullopt);
    });
    EXPECT_EQ(e.kind(), AppError::Kind::Internal) << c.name;
    // The table name contains a generated id, so the message is checked in two parts: its fixed
    // beginning and the marker in front of the database's own text.
    EXPECT_TRUE(e.text().starts_with("Failed to create native table et_")) << e.text();
    EXPECT_NE(e.text().find(": error returned from database: "), std::string::npos) << e.text();
    // Each case uses a new user, so any row found for that user would be a leftover of the failed
    // creation.
    const std::string mine = " WHERE user_id = '" + user.str() + "'";
    EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_types" + mine), 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_type_change_history" + mine), 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM pg_class WHERE relname LIKE 'et\\_%' AND relkind = 'r'"), tables);
  }
  // The success line must not be logged for a table that was never made, so it may not be written
  // ahead of the outcome.
  EXPECT_FALSE(log.contains("Created native table"));
}

TEST_F(EntityTypeServiceTest, LoadsAreScopedToTheCaller) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const auto type = create(owner, "Mine", "[]");

  const auto loaded = svc::get_entity_type(pool(), type.entity_type_id, owner);
  EXPECT_EQ(loaded.name, "Mine");
  EXPECT_EQ(loaded.table_name, type.table_name);
  EXPECT_EQ(loaded.row_count, 0);
  EXPECT_EQ(svc::verify_entity_type_ownership(pool(), type.entity_type_id, owner).entity_type_id,
            type.entity_type_id);

  // Two ways to miss: a real type asked for by the wrong user, and an id that does not exist for a
  // valid user. The answer must be the same in both.
  for (const auto& [id, user] :
       std::vector<std::pair<Uuid, Uuid>>{{type.entity_type_id, other}, {Uuid::v4(), owner}}) {
    // The two functions have the same signature, so the loop runs the same checks on each of them.
    for (auto load : {svc::get_entity_type, svc::verify_entity_type_ownership}) {
      const auto e = error_of([&] { load(pool(), id, user); });
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  }
  EXPECT_TRUE(svc::list_entity_types(pool(), other).data.empty());
}

TEST_F(EntityTypeServiceTest, ListSortsByNameAndCountsEachStorage) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  const auto beta = create(user, "Beta", R"([{"name":"Title","field_type":"text","required":false}])");
  const auto alpha = create(user, "Alpha", "[]");
  const auto gone = create(user, "Gone", "[]");
  // A second Alpha: names need not be unique for a user, so the checks below tell types apart by
  // id.
  const auto alpha2 = create(user, "Alpha", "[]");
  const Uuid legacy =
      pool()
          .exec(
              "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, 'Delta') RETURNING entity_type_id",
              {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  const Uuid empty_legacy = pool()
                                .exec(
                                    "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, 'Epsilon') "
                                    "RETURNING entity_type_id",
                                    {pg::uuid(user)})
                                .one()
                                .get<Uuid>(0);

  // Three rows for the caller and one for another user go into the same table; a count that
  // ignored user_id would give 4 instead of 3.
  for (int i = 0; i < 3; ++i)
    pool().exec("INSERT INTO " + *beta.table_name + " (user_id) VALUES ($1)", {pg::uuid(user)});
  // Another user's rows in the same table are not the caller's.
  pool().exec("INSERT INTO " + *beta.table_name + " (user_id) VALUES ($1)", {pg::uuid(other)});
  for (int i = 0; i < 2; ++i)
    pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id) VALUES ($1, $2)",
                {pg::uuid(legacy), pg::uuid(user)});
  // A native type's stray shared rows do not count.
  pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id) VALUES ($1, $2)",
              {pg::uuid(alpha.entity_type_id), pg::uuid(user)});
  {
    // Every table readable: all counts come from one statement.
    LogCapture log;
    // Keyed by id, since two types share a name. Alpha must be 0 in spite of the row planted for
    // it in the shared table, because a type with its own table is counted only there.
    std::map<Uuid, std::int64_t> counts;
    for (const auto& t : svc::list_entity_types(pool(), user).data) counts[t.entity_type_id] = t.row_count;
    EXPECT_EQ(counts, (std::map<Uuid, std::int64_t>{{alpha.entity_type_id, 0},
                                                    {alpha2.entity_type_id, 0},
                                                    {beta.entity_type_id, 3},
                                                    {legacy, 2},
                                                    {empty_legacy, 0},
                                                    {gone.entity_type_id, 0}}));
    EXPECT_FALSE(log.contains("row-count")) << "no count failed";
  }
  // The table goes but the type row stays, so the next listing meets a type whose count cannot be
  // read.
  pool().exec("DROP TABLE " + *gone.table_name);

  // A fresh capture, so that the warning looked for below comes from this second listing.
  LogCapture log;
  const auto listed = svc::list_entity_types(pool(), user);
  std::vector<std::string> names;
  for (const auto& t : listed.data) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha", "Beta", "Delta", "Epsilon", "Gone"}));

  std::map<Uuid, std::int64_t> counts;
  for (const auto& t : listed.data) counts[t.entity_type_id] = t.row_count;
  // One unreadable table must not spoil the rest: the others keep their true counts, and the
  // broken type is still listed, with 0.
  EXPECT_EQ(counts[beta.entity_type_id], 3);
  EXPECT_EQ(counts[alpha.entity_type_id], 0);
  EXPECT_EQ(counts[alpha2.entity_type_id], 0);
  EXPECT_EQ(counts[legacy], 2);
  EXPECT_EQ(counts[empty_legacy], 0);
  EXPECT_EQ(counts[gone.entity_type_id], 0);
  // The warning is the only sign that this 0 means a failed count and not an empty table, so it
  // has to name both the type and the table.
  EXPECT_TRUE(log.contains("row-count: native count failed for type " + gone.entity_type_id.str() +
                           ": Internal error: Native COUNT failed on " + *gone.table_name + ": "))
      << "warning for the dropped table";

  // Asked for directly, the same failure is raised to the caller instead of being turned into 0;
  // only the listing absorbs it.
  const auto e = error_of([&] { svc::count_rows(pool(), *gone.table_name, user); });
  EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  EXPECT_TRUE(e.text().starts_with("Native COUNT failed on " + *gone.table_name + ": ")) << e.text();
  // The row planted for the other user is counted for that user alone.
  EXPECT_EQ(svc::count_rows(pool(), *beta.table_name, other), 1);

  // A user without types gets an object with an empty array, not null and not a missing key.
  const auto json_text = platform::json::to_string(svc::list_entity_types(pool(), new_user()));
  EXPECT_EQ(json_text, R"({"data":[]})");
}

TEST_F(EntityTypeServiceTest, HistoryAdmitsTheFiveChangeTypes) {
  const Uuid user = new_user();
  const Uuid type = Uuid::v4();  // entries need no existing type
  // The allowed values are held by a CHECK constraint in the database, so a new kind of change
  // needs the constraint widened as well as the code that logs it.
  for (std::string_view change : {"create", "update", "delete", "add_column", "rename_column"})
    EXPECT_NO_THROW(svc::log_entity_type_change(pool(), type, user, change, json(R"({"k":1})"))) << change;
  EXPECT_EQ(history_count(type), 5);

  const auto e = error_of([&] { svc::log_entity_type_change(pool(), type, user, "bogus", json("{}")); });
  // The insert error reaches the caller here. Going by the constraint's name in the text shows
  // that the value was refused for its change type and not for another reason.
  EXPECT_EQ(e.kind(), AppError::Kind::Database);
  EXPECT_NE(e.text().find("entity_type_change_history_change_type_check"), std::string::npos) << e.text();
  // Still 5, so the refused entry left no row behind.
  EXPECT_EQ(history_count(type), 5);
}

}  // namespace
