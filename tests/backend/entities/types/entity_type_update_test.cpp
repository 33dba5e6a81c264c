/*
 * Exercises the service call that updates an entity type, against a real PostgreSQL database. The
 * tests create a user and a type, send JSON update requests and compare the returned type with
 * what the database holds: the type's row, its change history and, where it has one, the columns
 * of its own table. They cover members that are set, null or absent, checks on fields that point
 * at other fields, columns that follow the field list, and refusals that must leave everything as
 * it was. Steps within a test build on one another, because accepted updates change the same type
 * that later steps use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/log_capture.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::UpdateEntityTypeRequest;
using zarvo_test::error_of;

using zarvo_test::json;

// Parsing from text rather than filling the struct lets a test tell an absent member from one that
// is null, a difference the update acts on: null clears a template, absence keeps it.
UpdateEntityTypeRequest request(std::string_view text) {
  return platform::json::parse<UpdateEntityTypeRequest>(text);
}

using zarvo_test::LogCapture;

// Shared helpers for the tests below. Those that look at columns, the stored row and the history
// query the database directly, so an expectation doesn't rest on what the service itself reports.
class EntityTypeUpdateTest : public zarvo_test::DatabaseSuite {
 protected:
  // A random id keeps the users of separate calls apart, so a test can make an owner and a
  // stranger side by side.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Starts from the fixed name "Tasks" and description "first", so a later "Jobs" or "second" can
  // only come from an update. The fields argument is the JSON text of the field list.
  static svc::CustomEntityType create(const Uuid& user, std::string_view fields) {
    CreateEntityTypeRequest create_request{"Tasks", std::string("first"), json(fields)};
    return svc::create_entity_type_with_group(pool(), user, create_request, std::nullopt);
  }

  // A type of the caller whose rows live in the shared table.
  static Uuid create_shared(const Uuid& user, std::string_view fields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields, "Old");
  }

  // Entries read "name type", for example "due_date date", in table order. The order matters to
  // callers: a kept column holds its place and an added one appears at the end. The table name is
  // bound as a value, so it must be spelled exactly as the catalog has it; an unknown table gives
  // an empty list.
  static std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> out;
    for (auto row : pool().exec("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                                "WHERE table_name = $1 ORDER BY ordinal_position",
                                {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // The stored row as text, to show that a refused update wrote nothing.
  static std::string stored(const Uuid& type) {
    return pool()
        .exec("SELECT row_to_json(t)::text FROM custom_entity_types t WHERE entity_type_id = $1",
              {pg::uuid(type)})
        .one()
        .get<std::string>(0);
  }

  // Oldest entry first, restricted to one kind of change, so that only updates are counted when
  // "update" is asked for. Entries are JSON text that the caller parses.
  static std::vector<std::string> history_of(const Uuid& type, std::string_view change_type) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT change_data::text FROM entity_type_change_history WHERE entity_type_id = $1 AND "
                     "change_type = $2 ORDER BY created_at",
                     {pg::uuid(type), pg::text(change_type)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }
};

// Holds one field for each role the pointer checks need: a plain text field, two dates that can
// form a window, a datetime that can't be paired with a date, and a geo field. Spot is marked
// default_column and gets no column of its own, so five fields make four columns.
constexpr std::string_view kDateFields = R"([
    {"name":"Title","field_type":"text","required":false},
    {"name":"Start","field_type":"date","required":false},
    {"name":"End","field_type":"date","required":false},
    {"name":"At","field_type":"datetime","required":false},
    {"name":"Spot","field_type":"geo_point","required":false,"default_column":true}])";

// Three updates run on one type: set the members, null them, then send nothing. The history at the
// end must therefore hold three entries.
TEST_F(EntityTypeUpdateTest, NameAndSettingsChangeAndClearByMember) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false}])");
  // The group has to exist, since an unknown group_id is refused by the database.
  const Uuid group =
      pool()
          .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, 'G') RETURNING group_id",
                {pg::uuid(user)})
          .one()
          .get<Uuid>(0);

  // The "x" in match_key_fields names no field of the type and is still accepted: these names are
  // not checked against the field list.
  const auto set = svc::update_entity_type(
      pool(), user, type.entity_type_id,
      request(R"({"name":"Jobs","description":"second","group_id":")" + group.str() + R"(",
                  "mcp_prompt_entity_template":"E","mcp_prompt_row_template":"R",
                  "mcp_response_fields":["Title"],"default_view_mode":"kanban","match_key_fields":["Title","x"]})"));
  EXPECT_EQ(set.name, "Jobs");
  EXPECT_EQ(set.description, "second");
  EXPECT_EQ(set.group_id, group);
  EXPECT_EQ(set.mcp_prompt_entity_template, "E");
  EXPECT_EQ(set.mcp_prompt_row_template, "R");
  EXPECT_EQ(set.mcp_response_fields, (std::vector<std::string>{"Title"}));
  EXPECT_EQ(set.default_view_mode, "kanban");
  EXPECT_EQ(set.match_key_fields, (std::vector<std::string>{"Title", "x"}));
  EXPECT_EQ(set.field_definitions, type.field_definitions);
  // Renaming the type from "Tasks" to "Jobs" leaves its table under the old name, so existing rows
  // stay reachable.
  EXPECT_EQ(set.table_name, type.table_name);
  EXPECT_GT(set.updated_at, type.updated_at);

  // null: the first three members stay, the clearable ones are cleared.
  const auto cleared = svc::update_entity_type(
      pool(), user, type.entity_type_id,
      request(R"({"name":null,"description":null,"field_definitions":null,"group_id":null,
                  "mcp_prompt_entity_template":null,"mcp_response_fields":null,"default_view_mode":null,
                  "primary_geo_field":null,"validity_window":null})"));
  EXPECT_EQ(cleared.name, "Jobs");
  EXPECT_EQ(cleared.description, "second");
  EXPECT_EQ(cleared.field_definitions, type.field_definitions);
  EXPECT_FALSE(cleared.group_id);
  EXPECT_FALSE(cleared.mcp_prompt_entity_template);
  EXPECT_EQ(cleared.mcp_prompt_row_template, "R");  // absent: unchanged
  EXPECT_FALSE(cleared.mcp_response_fields);
  EXPECT_FALSE(cleared.default_view_mode);
  EXPECT_EQ(cleared.match_key_fields, (std::vector<std::string>{"Title", "x"}));
  // Reads the type again, to show that the kept value is in the database and not just in the
  // returned object.
  EXPECT_EQ(svc::get_entity_type(pool(), type.entity_type_id, user).mcp_prompt_row_template, "R");

  // An empty request still updates and is recorded with the stored name, description and list.
  const auto touched = svc::update_entity_type(pool(), user, type.entity_type_id, request("{}"));
  EXPECT_GT(touched.updated_at, cleared.updated_at);
  const auto history = history_of(type.entity_type_id, "update");
  ASSERT_EQ(history.size(), 3u);
  for (const auto& entry : history) {
    const auto data = json(entry);
    // Exactly three members: changes to the group, templates or view mode are not part of the
    // recorded data. The name is "Jobs" in all three entries because the first update had already
    // set it.
    EXPECT_EQ(data.as_object().size(), 3u) << entry;
    EXPECT_EQ(data.at("name"), "Jobs");
    EXPECT_EQ(data.at("description"), "second");
    EXPECT_EQ(data.at("field_definitions"), type.field_definitions);
  }
}

// Both requests pair a valid name with one value the database refuses: a group that doesn't exist,
// and a view mode of 21 characters. The unchanged row shows that the valid name was not written on
// its own.
TEST_F(EntityTypeUpdateTest, DatabaseRefusalsWriteNothing) {
  const Uuid user = new_user();
  const auto type = create(user, "[]");
  const std::string before = stored(type.entity_type_id);
  for (const std::string& body :
       {R"({"name":"X","group_id":")" + Uuid::v4().str() + R"("})",
        std::string(R"({"name":"X","default_view_mode":"123456789012345678901"})")}) {
    const auto e =
        error_of([&] { svc::update_entity_type(pool(), user, type.entity_type_id, request(body)); });
    // The Database kind tells these apart from BadRequest, which the service's own checks on the
    // request raise.
    EXPECT_EQ(e.kind(), AppError::Kind::Database) << body;
    EXPECT_EQ(stored(type.entity_type_id), before) << body;
  }
  // A refused update must leave no history either, or the log would describe a change that didn't
  // happen.
  EXPECT_TRUE(history_of(type.entity_type_id, "update").empty());
}

TEST_F(EntityTypeUpdateTest, AnotherUsersTypeIsNotFound) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const auto type = create(owner, kDateFields);
  const std::string before = stored(type.entity_type_id);
  // Each request reaches a different load: the update statement, the pointer test, the previous state.
  for (std::string_view body :
       {R"({"name":"Stolen"})", R"({"primary_geo_field":null})",
        R"({"validity_window":{"from_field":"Start","to_field":"End"}})", R"({"field_definitions":[]})"}) {
    // Two ways to miss: a real type asked for by the wrong user, and the right user with an id
    // that doesn't exist. Both must give the same kind and text, so the answer doesn't reveal that
    // another user's type exists.
    for (const auto& [user, id] :
         std::vector<std::pair<Uuid, Uuid>>{{other, type.entity_type_id}, {owner, Uuid::v4()}}) {
      const auto e = error_of([&] { svc::update_entity_type(pool(), user, id, request(body)); });
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound) << body;
      EXPECT_EQ(e.text(), "not found");
    }
  }
  EXPECT_EQ(stored(type.entity_type_id), before);
  // Seven fixed columns plus Title, Start, End and At; Spot has none. The empty field list among
  // the requests would have dropped those four had it been applied.
  EXPECT_EQ(columns_of(*type.table_name).size(), 7u + 4u);
}

// The cases run in order on one type, and accepted ones change it for those that follow. The last
// replaces the field list and removes Start and End, so a new case that needs the date fields has
// to go before it.
TEST_F(EntityTypeUpdateTest, FieldPointersAreTestedBeforeAnythingIsWritten) {
  const Uuid user = new_user();
  const auto type = create(user, kDateFields);
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // A bare member without braces, to be joined with a pointer in one request. It also drops the
  // date fields while the stored window still names them, which is accepted because that request
  // doesn't mention the window.
  const std::string geo_list =
      R"("field_definitions":[{"name":"Title","field_type":"text","required":false},{"name":"Where","field_type":"geo_polygon","required":false}])";
  // The error text pins the order of the checks. from_field is tested before to_field: Title with
  // Missing complains about Title's type, while Missing with Title complains that Missing isn't a
  // field. Only when both are dates or datetimes are their types compared, so Start with At fails
  // on the mismatch. Names match by exact case, so "spot" is not Spot, and a window may start and
  // end on the same field.
  const std::vector<Case> cases = {
      {R"({"primary_geo_field":"Nowhere"})",
       "primary_geo_field 'Nowhere' is not a field on this entity type"},
      {R"({"primary_geo_field":"spot"})", "primary_geo_field 'spot' is not a field on this entity type"},
      {R"({"primary_geo_field":"Title"})", "primary_geo_field 'Title' is not a geo field"},
      {R"({"primary_geo_field":"Spot"})", ""},
      // Against the new list: a field the request removes is not found.
      {R"({"field_definitions":[{"name":"Title","field_type":"text","required":false}],"primary_geo_field":"Spot"})",
       "primary_geo_field 'Spot' is not a field on this entity type"},
      {R"({"validity_window":{"from_field":"Title","to_field":"Missing"}})",
       "validity_window field 'Title' must be a date or datetime field"},
      {R"({"validity_window":{"from_field":"Missing","to_field":"Title"}})",
       "validity_window references 'Missing' which is not a field on this entity type"},
      {R"({"validity_window":{"from_field":"Start","to_field":"Spot"}})",
       "validity_window field 'Spot' must be a date or datetime field"},
      {R"({"validity_window":{"from_field":"Start","to_field":"At"}})",
       "validity_window from_field and to_field must be the same FieldType (both date or both datetime)"},
      {R"({"primary_geo_field":"Spot","validity_window":{"from_field":"At","to_field":"Start"}})",
       "validity_window from_field and to_field must be the same FieldType (both date or both datetime)"},
      {R"({"validity_window":{"from_field":"Start","to_field":"Start"}})", ""},
      {R"({"validity_window":{"from_field":"Start","to_field":"End"}})", ""},
      // A geo field that the same request adds is found.
      {"{" + geo_list + R"(,"primary_geo_field":"Where"})", ""},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because an accepted case before it has changed the row.
    const std::string before = stored(type.entity_type_id);
    if (c.error.empty()) {
      EXPECT_NO_THROW(svc::update_entity_type(pool(), user, type.entity_type_id, request(c.body))) << c.body;
      continue;
    }
    const auto e =
        error_of([&] { svc::update_entity_type(pool(), user, type.entity_type_id, request(c.body)); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.body;
    EXPECT_EQ(e.text(), c.error) << c.body;
    EXPECT_EQ(stored(type.entity_type_id), before) << c.body;
  }

  // The pointers come from the last accepted cases that named them: "Where" from the final one,
  // Start to End from the one before. The window survives although its fields have left the list.
  const auto now = svc::get_entity_type(pool(), type.entity_type_id, user);
  EXPECT_EQ(now.primary_geo_field, "Where");
  EXPECT_EQ(now.validity_window, json(R"({"from_field":"Start","to_field":"End"})"));

  // Removing the pointed-at fields without naming the pointers is accepted; the pointers stay.
  const auto bare = svc::update_entity_type(
      pool(), user, type.entity_type_id,
      request(R"({"field_definitions":[{"name":"Title","field_type":"text","required":false}]})"));
  EXPECT_EQ(bare.primary_geo_field, "Where");
  EXPECT_EQ(bare.validity_window, json(R"({"from_field":"Start","to_field":"End"})"));
  // Clearing works even though "Where" is no longer in the list: null has no field to look up.
  const auto cleared =
      svc::update_entity_type(pool(), user, type.entity_type_id, request(R"({"primary_geo_field":null})"));
  EXPECT_FALSE(cleared.primary_geo_field);
}

TEST_F(EntityTypeUpdateTest, NativeColumnsFollowTheListByName) {
  const Uuid user = new_user();
  // Supplies a real type id for the Owner field's reference in the update below.
  const auto target = create(user, "[]");
  const auto type = create(user, R"([
      {"name":"Title","field_type":"text","required":false},
      {"name":"Size","field_type":"text","required":false},
      {"name":"Old Name","field_type":"number","required":false},
      {"name":"Gone","field_type":"date","required":false}])");
  const std::string table = *type.table_name;
  // The row goes in before the update, so that converting and keeping values can be seen on real
  // data: size holds the text '12', and old_name holds 3.
  pool().exec("INSERT INTO " + table + " (user_id, title, size, old_name) VALUES ($1, 'a', '12', 3)",
              {pg::uuid(user)});

  LogCapture log;
  // Compared with the old list, Title stays, Size turns from text into number, and Old Name and
  // Gone disappear. New Name has the same type as Old Name but a different column, so it counts as
  // a new field, not a rename, and the 3 is not carried over.
  const auto updated = svc::update_entity_type(pool(), user, type.entity_type_id,
                                               request(R"({"field_definitions":[
          {"name":"Status","field_type":"text","required":false},
          {"name":"Title","field_type":"text","required":false},
          {"name":"Size","field_type":"number","required":false},
          {"name":"New Name","field_type":"number","required":false},
          {"name":"Status","field_type":"select","required":false,"options":["a","b"]},
          {"name":"Owner","field_type":"text","required":false,"reference_entity_type_id":")" +
                                                       target.entity_type_id.str() + R"("},
          {"name":"Shown","field_type":"datetime","required":false,"default_column":true}]})"));

  // The earlier "Status" gave way to the later one, at the later one's position.
  const auto& list = updated.field_definitions.as_array();
  // Seven definitions were sent; the repeated "Status" leaves six. The order is Title, Size, New
  // Name, Status, Owner, Shown, which puts Status at index 3.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].at("name"), "Title");
  EXPECT_EQ(list[3].at("name"), "Status");
  EXPECT_EQ(list[3].at("field_type"), "select");

  // Title and size keep their places, old_name and gone are dropped, and new columns follow
  // updated_at in list order. A select is stored as text, a field with a reference as uuid
  // whatever its field_type says, and Shown, marked default_column, gets no column.
  const std::vector<std::string> expected = {"row_id uuid",
                                             "user_id uuid",
                                             "title text",
                                             "size double precision",  // converted to the new kind
                                             "field_metadata jsonb",
                                             "document text",
                                             "source text",
                                             "created_at timestamp with time zone",
                                             "updated_at timestamp with time zone",
                                             "new_name double precision",
                                             "status text",
                                             "owner uuid"};
  EXPECT_EQ(columns_of(table), expected);
  // Kept columns keep their values; added ones get no constraint of any kind.
  const auto row = pool().exec("SELECT title, size, new_name IS NULL FROM " + table).one();
  EXPECT_EQ(row.get<std::string>(0), "a");
  EXPECT_EQ(row.get<double>(1), 12.0);
  EXPECT_TRUE(row.get<bool>(2));
  // In pg_constraint, 'c' is a check and 'f' a foreign key: the two kinds that could tie status to
  // its options or owner to the referenced type.
  const auto constraints =
      pool()
          .exec("SELECT COUNT(*) FROM pg_constraint WHERE conrelid = $1::regclass AND contype IN ('c', 'f')",
                {pg::text(table)})
          .one()
          .get<std::int64_t>(0);
  EXPECT_EQ(constraints, 0);
  // 'zzz' is not among the options a and b, and the owner id is random, yet the table takes both.
  // Restricting such values is not the table's job.
  pool().exec("INSERT INTO " + table + " (user_id, status, owner) VALUES ($1, 'zzz', $2)",
              {pg::uuid(user), pg::uuid(Uuid::v4())});
  EXPECT_EQ(log.count("ALTER TABLE"), 0u);

  // The history records the list as stored, with six definitions, not the seven that were
  // requested.
  const auto history = history_of(type.entity_type_id, "update");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(json(history[0]).at("field_definitions"), updated.field_definitions);
}

// The table follows the list by column: a new name of the same column is a rename with no DDL,
// a list whose names share a column (or with an empty name) is refused, a refused statement
// fails the whole update.
TEST_F(EntityTypeUpdateTest, ColumnsFollowTheListByColumn) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false},
      {"name":"Due Date","field_type":"date","required":false}])");
  const std::string table = *type.table_name;
  pool().exec("INSERT INTO " + table + " (user_id, due_date) VALUES ($1, '2026-01-02')", {pg::uuid(user)});

  // Another spelling of the same column keeps the column and its values.
  svc::update_entity_type(pool(), user, type.entity_type_id, request(R"({"field_definitions":[
      {"name":"Title","field_type":"text","required":false},{"name":"due date","field_type":"date","required":false}]})"));
  // Kept as the reference for the refusals below, which must leave these columns exactly as they
  // are.
  auto columns = columns_of(table);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "due_date date"), 1);
  // The value proves that the column was left in place: dropping and adding it again would give
  // the same column list but an empty value.
  EXPECT_EQ(pool().exec("SELECT due_date::text FROM " + table).one().get<std::string>(0), "2026-01-02");

  // Hides the fixture's helper of the same name. This one returns only the field definitions, read
  // afresh through the service on each call.
  const auto stored = [&] {
    return svc::get_entity_type(pool(), type.entity_type_id, user).field_definitions;
  };
  const auto before = stored();
  struct Refused {
    std::string list, message;
  };
  // "Due Date" and "due_date" both lead to the column due_date, so the second collides with the
  // first, and the message names the later field before the earlier one. This differs from
  // repeating the very same name, where the later definition replaces the earlier. Both lists also
  // leave out a field or change a type, so applying even part of them would show in the columns.
  const std::vector<Refused> refused = {
      {R"([{"name":"Due Date","field_type":"date","required":false},{"name":"due_date","field_type":"text","required":false}])",
       "Field 'due_date' already exists on this entity type (collides with 'Due Date')."},
      {R"([{"name":"Title","field_type":"text","required":false},{"name":"","field_type":"text","required":false}])",
       "Field name must not be empty."},
  };
  for (const auto& c : refused) {
    try {
      svc::update_entity_type(pool(), user, type.entity_type_id,
                              request(R"({"field_definitions":)" + c.list + "}"));
      // Records the failure without leaving the loop, so the checks after it and the next case
      // still run.
      ADD_FAILURE() << "no error for " << c.list;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_EQ(stored(), before) << c.list;
    EXPECT_EQ(columns_of(table), columns);
  }

  // Without the table the first statement is refused and nothing of the update stays.
  pool().exec("DROP TABLE " + table);
  try {
    svc::update_entity_type(pool(), user, type.entity_type_id, request(R"({"field_definitions":[
        {"name":"A","field_type":"text","required":false}]})"));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    // A refused change to the table is reported as BadRequest, unlike a refused write to the
    // type's own row, which gives the Database kind.
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    // Only the start is compared, as the rest of the message is not fixed here. The column named
    // is the new 'A', by its field name, though the list also drops Title and the due date.
    EXPECT_TRUE(e.text().starts_with("Postgres rejected ALTER TABLE for column 'A': ")) << e.text();
  }
  EXPECT_EQ(stored(), before);
  // The one entry comes from the respelling of "Due Date"; neither the refused lists nor the
  // failed table change added another.
  EXPECT_EQ(history_of(type.entity_type_id, "update").size(), 1u);
}

TEST_F(EntityTypeUpdateTest, ListsThatTouchNoTable) {
  const Uuid user = new_user();
  // Shared storage: only the definition changes.
  const Uuid shared = create_shared(
      user,
      R"([{"name":"A","field_type":"text","required":false},{"name":"B","field_type":"text","required":false}])");
  const auto updated = svc::update_entity_type(
      pool(), user, shared,
      request(R"({"field_definitions":[{"name":"C","field_type":"text","required":false}]})"));
  // No table name means there are no columns to alter, so swapping A and B for C changes only the
  // stored list.
  EXPECT_FALSE(updated.table_name);
  EXPECT_EQ(updated.field_definitions, json(R"([{"name":"C","field_type":"text","required":false}])"));

  // A value that is not a list is stored as given and drops no column (a list whose definitions do
  // not read is refused: EntityTypeServiceTest.EveryDefinitionOfAFieldListMustRead…).
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false}])");
  const auto before = columns_of(*type.table_name);
  // The values follow each other on the same type, so the second update starts from a stored value
  // that is already not a list.
  for (std::string_view list : {R"({"name":"x"})", "7"}) {
    const auto odd = svc::update_entity_type(pool(), user, type.entity_type_id,
                                             request(R"({"field_definitions":)" + std::string(list) + "}"));
    EXPECT_EQ(odd.field_definitions, json(list));
    // The title column must remain although the stored value no longer mentions it; treating such
    // a value as an empty list would drop the column with its data.
    EXPECT_EQ(columns_of(*type.table_name), before) << list;
  }
}

}  // namespace
