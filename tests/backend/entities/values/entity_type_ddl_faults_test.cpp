/*
 * Creates entity types through the service and compares three things that must stay in step: the
 * stored field list, the native table's columns and its constraints. Part of the tests use names
 * beyond PostgreSQL's 63-byte limit, where plain cutting would merge two fields or miss a
 * constraint. Others rename columns, edit select options, or change one field list from several
 * threads at once. Rows are written and read along the way, since a change of structure must not
 * lose their values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace ddl = zarvo_backend::services::ddl_builder;
namespace qb = zarvo_backend::services::query_builder;
namespace svc = zarvo_backend::services::entity_type_service;
namespace models = zarvo_backend::models::orchestration;
using models::FieldDefinition;
using platform::Uuid;
using zarvo_backend::error::AppError;

using zarvo_test::json;

// Sizes follow from the bytes of the piece, not its characters: "é" takes two bytes in UTF-8, so
// 34 of them are 68 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Entity type changes whose native tables hold data: names are never adopted or cut into one
// another, and concurrent changes of one field list never lose each other.
class EntityTypeDdlFaults : public zarvo_test::DatabaseSuite {
 protected:
  // The pool can be passed in because one test works in a database of its own.
  static Uuid new_user(pg::Pool& p = pool()) {
    const Uuid user = Uuid::v4();
    p.exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A random part in the name lets one user hold several types without a clash of names.
  static svc::CustomEntityType create(const Uuid& user, const bj::value& fields, pg::Pool& p = pool()) {
    models::CreateEntityTypeRequest request{"Type " + Uuid::v4().str(), std::nullopt, fields};
    return svc::create_entity_type_with_group(p, user, request, std::nullopt);
  }

  // Reads the list back through the service, so a test sees what was stored and not the list it
  // passed in.
  static std::vector<FieldDefinition> stored_fields(const Uuid& user, const Uuid& type) {
    return models::read_field_definitions(svc::get_entity_type(pool(), type, user).field_definitions);
  }

  // PostgreSQL keeps dropped columns in pg_attribute and lists system columns under negative
  // numbers, so both are filtered out. The order is that of creation, which lets a test address a
  // column by position. A table that does not exist gives an empty list, because to_regclass
  // returns null for it.
  static std::vector<std::string> columns_of(const std::string& table, pg::Pool& p = pool()) {
    std::vector<std::string> out;
    for (auto row :
         p.exec("SELECT attname::text FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum > 0 "
                "AND NOT attisdropped ORDER BY attnum",
                {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // Finds CHECK constraints by the column they cover, not by name. That way a constraint shows up
  // whether the service or PostgreSQL named it.
  static std::vector<std::string> checks_on(const std::string& table, const std::string& column) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT c.conname::text FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = "
                     "c.conrelid AND a.attnum = ANY (c.conkey) WHERE c.conrelid = to_regclass($1) AND "
                     "c.contype = 'c' AND a.attname = $2",
                     {pg::text(table), pg::text(column)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // The name is set on the parsed object and needs no JSON escaping, while kind and extra are
  // spliced in as raw text. A non-empty extra has to begin with a comma.
  static bj::value field(std::string name, std::string kind, std::string extra = "") {
    auto object = json(R"({"required":false,"field_type":")" + kind + "\"" + extra + "}");
    object.as_object()["name"] = name;
    return object;
  }
};

TEST(FitIdentifier, CutsLongNamesOnACharacterWithAStableHash) {
  // Exactly at the limit: 63 bytes still fit and come back unchanged, without a hash.
  const std::string short_name = repeat("a", 63);
  EXPECT_EQ(ddl::fit_identifier(short_name), short_name);
  const std::string a = repeat("é", 34) + "a";  // 69 bytes
  const std::string b = repeat("é", 34) + "b";
  const std::string fit_a = ddl::fit_identifier(a);
  EXPECT_LE(fit_a.size(), 63u);
  // The cut name keeps 54 bytes, here 27 whole characters. With the underscore that makes 55,
  // which leaves at most 8 bytes for the hash.
  EXPECT_EQ(fit_a.substr(0, 54), repeat("é", 27));
  EXPECT_EQ(fit_a[54], '_');
  EXPECT_EQ(fit_a, ddl::fit_identifier(a));
  // The two names differ in their last byte alone, far behind the cut, so the hash must cover the
  // full name.
  EXPECT_NE(fit_a, ddl::fit_identifier(b));
  // An odd cut point moves back to the start of the character.
  const std::string odd = "x" + repeat("é", 40);
  // The string starts with one single byte, so a character occupies bytes 53 and 54 and a cut at
  // 54 would split it. Keeping 1 + 26 * 2 = 53 bytes avoids broken UTF-8.
  EXPECT_EQ(ddl::fit_identifier(odd).substr(0, 53), "x" + repeat("é", 26));
  EXPECT_EQ(ddl::fit_identifier(odd)[53], '_');
  // Lower-casing comes before the cut, so the hash is taken from the lower-case name; the other
  // order would give a different result.
  EXPECT_EQ(ddl::sanitize_column_name(repeat("Q", 70)), ddl::fit_identifier(repeat("q", 70)));
}

TEST_F(EntityTypeDdlFaults, AnExistingTableOfTheNameIsNeverAdopted) {
  // A separate database, because the changed column default below would give all further types the
  // same id.
  zarvo_test::TestDatabase db;
  auto& p = db.pool();
  p.exec("CREATE TABLE et_1a2b3c4d (kept INTEGER)");
  p.exec("INSERT INTO et_1a2b3c4d VALUES (42)");
  // Fixes the id of the next type so that its first eight hex digits are those of the table
  // created above. The clash is then certain instead of a rare chance.
  p.exec(
      "ALTER TABLE custom_entity_types ALTER COLUMN entity_type_id SET DEFAULT "
      "'1a2b3c4d-5e6f-4000-8000-0000000000aa'::uuid");
  const Uuid user = new_user(p);
  const auto type = create(user, json(R"([{"name":"Title","field_type":"text","required":false}])"), p);
  // Eight digits are taken, so the name grows by the next four of the id, 5e6f.
  EXPECT_EQ(type.table_name, "et_1a2b3c4d5e6f");
  EXPECT_EQ(columns_of("et_1a2b3c4d", p), std::vector<std::string>{"kept"});
  EXPECT_EQ(p.exec("SELECT kept FROM et_1a2b3c4d").one().get<std::int32_t>(0), 42);
  // Position 2 is the third column: two of the table's own columns come before the first field.
  EXPECT_EQ(columns_of("et_1a2b3c4d5e6f", p)[2], "title");
}

// Two field names longer than an identifier, alike in their first 63 bytes, get two columns and
// two foreign keys, and keep their own values.
TEST_F(EntityTypeDdlFaults, LongNamesGetDistinctColumnsAndKeys) {
  const Uuid user = new_user();
  const auto target = create(user, json(R"([{"name":"Name","field_type":"text","required":false}])"));
  // "Estimated completion " has 21 bytes, and three of them fill the limit exactly. What tells the
  // four names apart lies wholly behind it.
  const std::string stem = repeat("Estimated completion ", 3);  // 63 bytes
  const std::string a = stem + "of a";
  const std::string b = stem + "of b";
  const std::string ref = R"(,"reference_entity_type_id":")" + target.entity_type_id.str() + "\"";
  bj::array list = {field(a, "text"), field(b, "text"), field(stem + "ref one", "text", ref),
                    field(stem + "ref two", "text", ref)};
  const auto type = create(user, list);
  const std::string table = *type.table_name;
  const auto columns = columns_of(table);
  const std::set<std::string> distinct(columns.begin(), columns.end());
  EXPECT_EQ(distinct.size(), columns.size());
  for (const auto& f : list)
    EXPECT_EQ(std::count(columns.begin(), columns.end(), ddl::sanitize_column_name(f.at("name").as_string())),
              1);

  // The two reference fields share the long stem as well, so their foreign keys would clash if the
  // constraint names were merely cut.
  const auto keys = pool().exec(
      "SELECT conname::text FROM pg_constraint WHERE conrelid = to_regclass($1) AND "
      "contype = 'f' ORDER BY conname",
      {pg::text(table)});
  ASSERT_EQ(keys.size(), 2);
  for (auto key : keys) EXPECT_LE(key.get<std::string>(0).size(), 63u);

  const auto fields = models::read_field_definitions(list);
  // The row starts with its user alone; the long columns get their values through update_row,
  // which has to find them by field name.
  const Uuid row =
      pool()
          .exec("INSERT INTO " + table + " (user_id) VALUES ($1) RETURNING row_id", {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  // Keys are field names, not column names. Writing and reading must derive the same column from a
  // name, or the two values would swap or vanish.
  bj::object data;
  data[a] = "first";
  data[b] = "second";
  qb::update_row(pool(), table, type.entity_type_id, row, user, fields, data, {}, std::nullopt);
  const auto read = qb::select_one(pool(), table, type.entity_type_id, fields, row, user).data;
  EXPECT_EQ(read.at(a), bj::value("first"));
  EXPECT_EQ(read.at(b), bj::value("second"));
}

TEST_F(EntityTypeDdlFaults, RenameQuotesReservedWords) {
  const Uuid user = new_user();
  const auto type = create(user, json(R"([{"name":"Order","field_type":"integer","required":false}])"));
  const std::string table = *type.table_name;
  // The value 3 is followed through both renames, which shows that the column is renamed with its
  // data and not dropped and added anew.
  pool().exec("INSERT INTO " + table + " (user_id, \"order\") VALUES ($1, 3)", {pg::uuid(user)});
  svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "Order", "Rank");
  EXPECT_EQ(pool().exec("SELECT \"rank\" FROM " + table).one().get<std::int32_t>(0), 3);
  // ORDER was a reserved word as the old name and SELECT is one as the new name, so both sides of
  // the rename need quoting.
  svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "Rank", "Select");
  EXPECT_EQ(pool().exec("SELECT \"select\" FROM " + table).one().get<std::int32_t>(0), 3);
  EXPECT_EQ(stored_fields(user, type.entity_type_id).at(0).name, "Select");
}

// A select whose CHECK PostgreSQL named with its own cut: absorption finds it all the same.
TEST_F(EntityTypeDdlFaults, AbsorptionDropsTheCheckOfALongColumn) {
  const Uuid user = new_user();
  const std::string name = repeat("Priority level ", 5);  // 75 bytes
  const auto type = create(user, bj::array{field(name, "select", R"(,"options":["Low"])")});
  const std::string table = *type.table_name;
  const std::string column = ddl::sanitize_column_name(name);
  // Makes sure there is a constraint to drop; without it the empty result further down would prove
  // nothing.
  ASSERT_EQ(checks_on(table, column).size(), 1u);

  // The list now takes new options (written as an older version of the service left it).
  pool().exec("UPDATE custom_entity_types SET field_definitions = $1 WHERE entity_type_id = $2",
              {pg::jsonb(bj::serialize(
                   bj::array{field(name, "select", R"(,"options":["Low"],"allow_new_options":true)")})),
               pg::uuid(type.entity_type_id)});
  const auto fields = stored_fields(user, type.entity_type_id);
  bj::object data;
  data[name] = "High";
  svc::absorb_new_select_options(pool(), user, type.entity_type_id, fields, data);
  EXPECT_TRUE(checks_on(table, column).empty());
  EXPECT_EQ(stored_fields(user, type.entity_type_id).at(0).options,
            (std::vector<std::string>{"Low", "High"}));
  // A CHECK left behind would refuse this value and make the statement throw, so the insert itself
  // is the test.
  pool().exec("INSERT INTO " + table + " (user_id, " + pg::quote_ident(column) + ") VALUES ($1, 'High')",
              {pg::uuid(user)});
}

// Options edited through a full-list update move the column's CHECK with them.
TEST_F(EntityTypeDdlFaults, OptionsEditedThroughTheListMoveTheCheck) {
  const Uuid user = new_user();
  const std::string name = repeat("Status of the thing ", 4);  // 80 bytes
  const auto type = create(user, bj::array{field(name, "select", R"(,"options":["open","done"])")});
  const std::string table = *type.table_name;
  const std::string column = ddl::sanitize_column_name(name);
  const Uuid row = pool()
                       .exec("INSERT INTO " + table + " (user_id, " + pg::quote_ident(column) +
                                 ") VALUES ($1, 'done') RETURNING row_id",
                             {pg::uuid(user)})
                       .one()
                       .get<Uuid>(0);
  // The text must start with the whole options array and may go on with further keys, as the last
  // call does with allow_new_options. The list it sends replaces the stored one.
  auto set_options = [&](std::string options) {
    models::UpdateEntityTypeRequest request;
    request.field_definitions = bj::array{field(name, "select", R"(,"options":)" + options)};
    svc::update_entity_type(pool(), user, type.entity_type_id, request);
  };
  // Reads the stored fields again for each write, so the service works with the current options
  // and not with those from the start of the test.
  auto write = [&](std::string value) {
    bj::object data;
    data[name] = value;
    qb::update_row(pool(), table, type.entity_type_id, row, user, stored_fields(user, type.entity_type_id),
                   data, {}, std::nullopt);
  };

  set_options(R"(["open","done","later"])");
  EXPECT_NO_THROW(write("later"));
  // Exactly one constraint, under the service's own name: the old CHECK was replaced and not
  // joined by a second one, which would still refuse "later".
  EXPECT_EQ(checks_on(table, column), std::vector<std::string>{ddl::value_list_check_name(table, column)});

  // The row must hold a value that the next list drops. The update succeeds all the same, so the
  // new CHECK is not applied to rows already stored.
  write("done");
  set_options(R"(["open"])");
  // A success has to be reported by hand, since reaching the line after the write is the failure.
  // The message prefix shows that the refusal came from the database and reached the caller as
  // BadRequest.
  try {
    write("later");
    ADD_FAILURE() << "an option no longer listed was stored";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_TRUE(e.text().starts_with("Value refused by the database")) << e.text();
  }
  // The row stored under the old list keeps its value.
  EXPECT_EQ(pool().exec("SELECT " + pg::quote_ident(column) + " FROM " + table).one().get<std::string>(0),
            "done");

  set_options(R"(["open"],"allow_new_options":true)");
  // With new options allowed there is no closed list to enforce, so the column has no CHECK at
  // all.
  EXPECT_TRUE(checks_on(table, column).empty());
  EXPECT_NO_THROW(write("anything"));
}

// Sixty fields added while options are absorbed into the same type: every change survives.
TEST_F(EntityTypeDdlFaults, ConcurrentChangesOfOneFieldListAreAllKept) {
  const Uuid user = new_user();
  const auto type =
      create(user, bj::array{field("Priority", "select", R"(,"options":["Low"],"allow_new_options":true)")});
  // Read once and shared by the absorbing threads, so it goes on naming "Low" alone while the
  // stored list grows. The outcome is right only if absorption adds to the stored list rather than
  // to this copy.
  const auto fields = stored_fields(user, type.entity_type_id);
  // Counts failures from all threads. Exceptions are caught inside the threads because one that
  // escapes a std::thread ends the whole process.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, as the loop goes on changing its own; the rest is
    // shared by reference and outlives the threads through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        FieldDefinition added;
        // Gives the names different numbers from 0 to 59; thread 5 in its last round, for
        // instance, adds "Extra 59".
        added.name = "Extra " + std::to_string(t * 10 + i);
        try {
          svc::add_field_to_entity_type(pool(), user, type.entity_type_id, added);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bj::object data;
        data["Priority"] = "Value " + std::to_string(t * 10 + i);
        try {
          svc::absorb_new_select_options(pool(), user, type.entity_type_id, fields, data);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // Needed before the checks, which would otherwise read a list that is still changing.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  const auto stored = stored_fields(user, type.entity_type_id);
  // "Priority" and the 60 added fields.
  ASSERT_EQ(stored.size(), 61u);
  // "Low" and 2 * 10 absorbed values. A change built on an outdated list would leave fewer.
  EXPECT_EQ(stored.at(0).options.value_or(std::vector<std::string>{}).size(), 21u);
  // Seven columns belong to the table itself and 61 to the fields, so no field was listed without
  // its column or the other way round.
  EXPECT_EQ(columns_of(*type.table_name).size(), 7u + 61u);
}

}  // namespace
