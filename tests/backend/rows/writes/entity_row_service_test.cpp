/*
 * Tests how the row service reads entity rows from two kinds of store: a type's own table, or the
 * shared custom_entity_rows table for a type without one. The fixture's helpers create users,
 * types and rows, mostly by plain SQL so that a test controls owner, age and content, and the
 * tests then call the service's get and list functions on them. Errors are told apart by kind and
 * text: not found for rows and types that are not the caller's, internal for a chosen native table
 * that is gone. Several tests drop tables or spoil field definitions, so each works on types it
 * made itself.
 */
#include "services/rows/entity_row_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;
namespace ets = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::CustomEntityRow;

using zarvo_test::json;

using zarvo_entity_test::field_list;

class EntityRowReads : public zarvo_test::DatabaseSuite {
 protected:
  struct Type {
    Uuid id;
    std::string table;  // empty for a type whose rows live in custom_entity_rows
  };

  // A random id per call keeps the user-scoped reads of one test apart from rows that other tests
  // stored.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A type with its own table, built by the entity type service.
  static Type native_type(const Uuid& user,
                          std::string_view fields = R"([{"name":"Title","field_type":"text"}])") {
    CreateEntityTypeRequest request{"Native " + Uuid::v4().str(), std::nullopt, field_list(fields)};
    auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    // This check does not stop the helper. Without a table name the result carries an empty one,
    // and the SQL later built from it fails.
    EXPECT_TRUE(type.table_name.has_value());
    return {type.entity_type_id, type.table_name.value_or("")};
  }

  // A type made before native tables existed: its rows live in custom_entity_rows.
  static Type shared_type(const Uuid& user) {
    // The insert leaves table_name out, and the tests rely on such a type being read from the
    // shared table.
    auto id =
        pool()
            .exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
                "RETURNING entity_type_id",
                {pg::uuid(user), pg::text("Shared " + Uuid::v4().str()),
                 pg::jsonb(R"([{"name":"Title","field_type":"text","required":false}])")})
            .one()
            .get<Uuid>(0);
    return {id, ""};
  }

  // A native row whose created_at lies `age_seconds` in the past.
  static Uuid native_row(const Type& type, const Uuid& user, const std::string& title, int age_seconds = 0) {
    // A table name cannot be a bound parameter, so it is joined into the statement while the
    // values are bound. With an age of 20 the row is dated 20 seconds before now(), so ages rather
    // than insertion order decide what is newest.
    return pool()
        .exec("INSERT INTO " + type.table +
                  " (user_id, \"title\", created_at) VALUES ($1, $2, now() - make_interval(secs => $3)) "
                  "RETURNING row_id",
              {pg::uuid(user), pg::text(title), pg::float8(age_seconds)})
        .one()
        .get<Uuid>(0);
  }

  // The row's user is passed separately from the type, so a row can point at another user's type.
  // COALESCE draws an id when none is given. Source, metadata and document are constants that the
  // get and list tests compare against.
  static Uuid shared_row(const Type& type, const Uuid& user, std::string_view data, int age_seconds = 0,
                         std::optional<Uuid> row_id = std::nullopt) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, source, field_metadata, "
            "document, created_at) VALUES (COALESCE($1, gen_random_uuid()), $2, $3, $4, 'agent', "
            "'{\"Title\":{\"source\":\"agent\"}}', 'doc text', now() - make_interval(secs => $5)) "
            "RETURNING row_id",
            {pg::uuid(row_id), pg::uuid(type.id), pg::uuid(user), pg::jsonb(std::string(data)),
             pg::float8(age_seconds)})
        .one()
        .get<Uuid>(0);
  }

  // Passes when fn throws an AppError of kind NotFound with exactly this text. A normal return is
  // recorded as a failure, and an exception of another type leaves the helper uncaught.
  static void expect_not_found(const std::function<void()>& fn) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound) << e.debug();
      EXPECT_EQ(e.text(), "not found");
    }
  }

  static std::vector<std::string> titles(const std::vector<CustomEntityRow>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) {
      const auto* t = r.data.as_object().if_contains("Title");
      out.push_back(t && t->is_string() ? std::string(t->get_string()) : "<none>");
    }
    return out;
  }
};

// Loose is not among the type's field definitions but must come back too: the stored jsonb is not
// filtered by the definitions.
TEST_F(EntityRowReads, GetReadsASharedRowWithEverything) {
  const auto user = new_user();
  const auto type = shared_type(user);
  const auto row_id = shared_row(type, user, R"({"Title":"from jsonb","Loose":[1]})");
  const auto row = rows::get_entity_row(pool(), user, row_id);
  EXPECT_EQ(row.row_id, row_id);
  EXPECT_EQ(row.entity_type_id, type.id);
  EXPECT_EQ(row.user_id, user);
  EXPECT_EQ(row.data, json(R"({"Title":"from jsonb","Loose":[1]})"));
  EXPECT_EQ(row.source, "agent");
  EXPECT_EQ(row.field_metadata, json(R"({"Title":{"source":"agent"}})"));
  EXPECT_EQ(row.document, "doc text");
}

// The call gets a row id and no type, so the service has to find the table itself. The two types
// differ in their fields, so a row credited to the wrong type would show.
TEST_F(EntityRowReads, GetFindsANativeRowInWhicheverTableHoldsIt) {
  const auto user = new_user();
  const auto first = native_type(user);
  const auto second =
      native_type(user, R"([{"name":"Title","field_type":"text"},{"name":"N","field_type":"integer"}])");
  native_row(first, user, "in first");
  const auto row_id = native_row(second, user, "in second");
  // native_row fills the title alone, so the number is added here. The column is the lower-case
  // "n" while the expected key is "N", which covers the way back from column to field name.
  pool().exec("UPDATE " + second.table + " SET \"n\" = 3 WHERE row_id = $1", {pg::uuid(row_id)});
  const auto row = rows::get_entity_row(pool(), user, row_id);
  EXPECT_EQ(row.entity_type_id, second.id);
  EXPECT_EQ(row.data, json(R"({"Title":"in second","N":3})"));
}

TEST_F(EntityRowReads, GetSkipsBrokenTablesAndUnreadableDefinitions) {
  const auto user = new_user();
  // Several types whose tables are missing, so that one of them is surely tried before the table
  // holding the row, whatever order the database lists them in.
  for (int i = 0; i < 3; ++i) {
    const auto broken = native_type(user);
    pool().exec("DROP TABLE " + broken.table);
  }
  // Here the type names a table that was never created, while the types above lost theirs.
  pool().exec(
      "INSERT INTO custom_entity_types (user_id, name, table_name) VALUES ($1, 'never built', 'et_deadbeef')",
      {pg::uuid(user)});
  const auto holder = native_type(user);
  const auto row_id = native_row(holder, user, "kept");
  // An object where a list belongs cannot be decoded. The row is still found, but with no fields
  // to map its columns to, data is an empty object.
  pool().exec(
      "UPDATE custom_entity_types SET field_definitions = '{\"not\":\"a list\"}' WHERE entity_type_id = $1",
      {pg::uuid(holder.id)});
  const auto row = rows::get_entity_row(pool(), user, row_id);
  EXPECT_EQ(row.entity_type_id, holder.id);
  EXPECT_EQ(row.row_id, row_id);
  EXPECT_EQ(row.data, bj::object());
}

// The caller gets native types of its own, so that the lookup has tables to go through before it
// gives up.
TEST_F(EntityRowReads, GetNeverReturnsAnotherUsersRow) {
  const auto owner = new_user();
  const auto caller = new_user();
  native_type(caller);
  native_type(caller);
  const auto native = native_row(native_type(owner), owner, "owner's");
  const auto shared = shared_row(shared_type(owner), owner, R"({"Title":"owner's"})");
  expect_not_found([&] { rows::get_entity_row(pool(), caller, native); });
  expect_not_found([&] { rows::get_entity_row(pool(), caller, shared); });
  // The owner still sees both.
  EXPECT_EQ(rows::get_entity_row(pool(), owner, native).row_id, native);
  EXPECT_EQ(rows::get_entity_row(pool(), owner, shared).row_id, shared);
}

TEST_F(EntityRowReads, GetOfAnUnknownIdWithoutNativeTypes) {
  const auto user = new_user();
  shared_type(user);
  expect_not_found([&] { rows::get_entity_row(pool(), user, Uuid::v4()); });
  expect_not_found([&] { rows::get_entity_row_from_native(pool(), user, Uuid::v4()); });
}

// The type decides which store counts, not the place where the id turns up. Both stores end up
// holding the same id, so the last check shows the native value winning over the stale one.
TEST_F(EntityRowReads, SharedEntryOfANativeTypeIsNotRead) {
  const auto user = new_user();
  const auto type = native_type(user);
  // An entry left in the shared table after the type got its native table.
  const auto row_id = shared_row(type, user, R"({"Title":"stale jsonb"})");
  expect_not_found([&] { rows::get_entity_row(pool(), user, row_id); });
  // Once the native table holds the row, that copy is the one returned.
  pool().exec("INSERT INTO " + type.table + " (row_id, user_id, \"title\") VALUES ($1, $2, 'native')",
              {pg::uuid(row_id), pg::uuid(user)});
  EXPECT_EQ(rows::get_entity_row(pool(), user, row_id).data, json(R"({"Title":"native"})"));
}

TEST_F(EntityRowReads, ProbedRowWhoseTypeIsNotTheCallersIsNotFound) {
  const auto caller = new_user();
  const auto owner = new_user();
  // A shared-table entry of the caller that points at another user's type.
  const auto row_id = shared_row(shared_type(owner), caller, R"({"Title":"x"})");
  expect_not_found([&] { rows::get_entity_row(pool(), caller, row_id); });
}

// The shared entry leads the service to one type, and that type's table is gone. This must fail,
// unlike the search over several tables, which passes over a missing one.
TEST_F(EntityRowReads, GetOfAProbedRowWhoseTableIsMissingFailsInternally) {
  const auto user = new_user();
  const auto type = native_type(user);
  const auto row_id = shared_row(type, user, R"({"Title":"x"})");
  pool().exec("DROP TABLE " + type.table);
  try {
    rows::get_entity_row(pool(), user, row_id);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The text after the colon is left open.
    EXPECT_EQ(e.text().rfind("Native SELECT failed on " + type.table + ": ", 0), 0u) << e.text();
  }
}

// Rows go in as middle, newest, oldest, so neither insertion order nor its reverse gives the
// expected list.
TEST_F(EntityRowReads, ListNativeRowsNewestFirstAndOnlyTheCallers) {
  const auto user = new_user();
  const auto other = new_user();
  const auto type = native_type(user);
  native_row(type, user, "middle", 20);
  native_row(type, user, "newest", 0);
  native_row(type, user, "oldest", 40);
  native_row(type, other, "someone else's", 10);  // same table, another user
  const auto list = rows::list_entity_rows(pool(), user, type.id);
  EXPECT_EQ(titles(list), (std::vector<std::string>{"newest", "middle", "oldest"}));
  for (const auto& r : list) {
    EXPECT_EQ(r.entity_type_id, type.id);
    EXPECT_EQ(r.user_id, user);
  }
}

// The two rows to be left out are 5 seconds old. If the filter on type or on user were missing,
// one would show up between "new" (0) and "old" (30).
TEST_F(EntityRowReads, ListSharedRowsNewestFirst) {
  const auto user = new_user();
  const auto other = new_user();
  const auto type = shared_type(user);
  const auto sibling = shared_type(user);
  shared_row(type, user, R"({"Title":"old"})", 30);
  shared_row(type, user, R"({"Title":"new"})", 0);
  shared_row(sibling, user, R"({"Title":"other type"})", 5);
  shared_row(type, other, R"({"Title":"other user"})", 5);
  const auto list = rows::list_entity_rows(pool(), user, type.id);
  EXPECT_EQ(titles(list), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(list[0].source, "agent");
  EXPECT_EQ(list[0].document, "doc text");
}

TEST_F(EntityRowReads, ListEdgeCases) {
  const auto user = new_user();
  const auto other = new_user();
  EXPECT_TRUE(rows::list_entity_rows(pool(), user, native_type(user).id).empty());
  EXPECT_TRUE(rows::list_entity_rows(pool(), user, shared_type(user).id).empty());
  // Another user's type and an unknown id answer not found, not an empty list.
  const auto theirs = native_type(other);
  native_row(theirs, other, "theirs");
  expect_not_found([&] { rows::list_entity_rows(pool(), user, theirs.id); });
  expect_not_found([&] { rows::list_entity_rows(pool(), user, Uuid::v4()); });
  // Undecodable field definitions: rows come back with empty data.
  const auto type = native_type(user);
  native_row(type, user, "a");
  native_row(type, user, "b");
  // This time the definitions are a list, but its entry has a number for a name, so decoding fails
  // one level deeper than with an object.
  pool().exec("UPDATE custom_entity_types SET field_definitions = '[{\"name\":5}]' WHERE entity_type_id = $1",
              {pg::uuid(type.id)});
  const auto list = rows::list_entity_rows(pool(), user, type.id);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& r : list) EXPECT_EQ(r.data, bj::object());
  // A native table that is gone fails the listing with the native read's error.
  pool().exec("DROP TABLE " + type.table);
  try {
    rows::list_entity_rows(pool(), user, type.id);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.text().rfind("Native SELECT failed on " + type.table + ": ", 0), 0u) << e.text();
  }
}

}  // namespace
