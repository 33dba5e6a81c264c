/*
 * Checks, against a PostgreSQL database, how absorb_new_select_options adds select values found in
 * a row to the options stored with an entity type. The call first judges the row by the field list
 * the caller passes and reads the stored type only if a value looks new; it then compares with the
 * stored list, so a stale caller adds nothing twice. The tests make users and types through the
 * fixture, run the call and read back the stored fields, the change history or the table
 * constraints.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
namespace models = zarvo_backend::models::orchestration;
using models::FieldDefinition;
using platform::Uuid;
using zarvo_backend::error::AppError;

using Options = std::optional<std::vector<std::string>>;

using zarvo_test::json;

// Fields of kinds and settings that do and do not take new options.
constexpr std::string_view kFields = R"([
  {"name":"Priority","required":false,"field_type":"select","options":["Low","High"],"allow_new_options":true},
  {"name":"Stage","required":false,"field_type":"select","allow_new_options":true},
  {"name":"Phase","required":false,"field_type":"select","allow_new_options":true},
  {"name":"Kind","required":false,"field_type":"select","options":["A"],"allow_new_options":false},
  {"name":"Mode","required":false,"field_type":"select","options":["M"]},
  {"name":"Labels","required":false,"field_type":"multi_select","options":["x"],"allow_new_options":true},
  {"name":"Tags","required":false,"field_type":"tags","allow_new_options":true},
  {"name":"Notes","required":false,"field_type":"text","allow_new_options":true}
])";

// Returns a reference into the vector passed in. A temporary such as stored_fields(...) may be
// passed only if the result is used within the same full expression, as the EXPECT_EQ lines do.
const FieldDefinition& field_named(const std::vector<FieldDefinition>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return f;
  // The ASSERT macros return without a value and so cannot be used in a function that returns one;
  // this records the failure and goes on.
  ADD_FAILURE() << "no field " << name;
  // Static, so that the returned reference stays valid after the function ends.
  static const FieldDefinition none;
  return none;
}

// Helpers over the suite's pool(). Each test makes its own users and types, so tests do not depend
// on each other's rows.
class SelectOptionAbsorptionTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A type with its native table.
  static models::CustomEntityType create_native(const Uuid& user, std::string_view fields = kFields) {
    models::CreateEntityTypeRequest request{"Tickets", std::nullopt, json(fields)};
    return svc::create_entity_type_with_group(pool(), user, request, std::nullopt);
  }

  // A type that keeps its rows in the shared row table (no native table).
  static Uuid create_shared(const Uuid& user, std::string_view fields = kFields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields);
  }

  // Reads the type back through the service as the given user, so it shows what was really stored
  // and not the list the caller passed in. The user must be one who can see the type: pass the
  // owner, as the tests do.
  static std::vector<FieldDefinition> stored_fields(const Uuid& user, const Uuid& type_id) {
    return models::read_field_definitions(svc::get_entity_type(pool(), type_id, user).field_definitions);
  }

  // Counts entries by any user. Tests compare a count taken before the call with one taken after
  // it, so entries written earlier do not matter.
  static std::int64_t history_count(const Uuid& type_id) {
    return pool()
        .exec("SELECT COUNT(*) AS n FROM entity_type_change_history WHERE entity_type_id = $1",
              {pg::uuid(type_id)})
        .one()
        .get<std::int64_t>("n");
  }

  // Searches the whole database by constraint name, without naming the table. That is precise
  // enough here because the names looked up begin with the table's own name.
  static bool constraint_exists(const std::string& name) {
    return !pool().exec("SELECT 1 FROM pg_constraint WHERE conname = $1", {pg::text(name)}).empty();
  }
};

TEST_F(SelectOptionAbsorptionTest, AppendsTrimmedValueAndGivesOtherOpenSelectsAnEmptyList) {
  const Uuid user = new_user();
  const auto type = create_native(user);
  const auto caller_fields = models::read_field_definitions(json(kFields));

  svc::absorb_new_select_options(pool(), user, type.entity_type_id, caller_fields,
                                 json(R"({"Priority":"  Medium\u00a0","Kind":"B","Mode":"N",
                                          "Labels":["y"],"Tags":["t"],"Notes":"n"})"));

  const auto fields = stored_fields(user, type.entity_type_id);
  // No field may be lost or added by the rewrite of the list; only options inside the fields
  // change.
  ASSERT_EQ(fields.size(), caller_fields.size());
  // The new value goes to the end, so the order of the existing options is kept.
  EXPECT_EQ(field_named(fields, "Priority").options, Options({"Low", "High", "Medium"}));
  // Open selects without a list now store an empty one.
  EXPECT_EQ(field_named(fields, "Stage").options, Options(std::vector<std::string>{}));
  EXPECT_EQ(field_named(fields, "Phase").options, Options(std::vector<std::string>{}));
  // Closed selects and the other kinds are left as they were.
  EXPECT_EQ(field_named(fields, "Kind").options, Options({"A"}));
  EXPECT_EQ(field_named(fields, "Mode").options, Options({"M"}));
  EXPECT_EQ(field_named(fields, "Labels").options, Options({"x"}));
  EXPECT_EQ(field_named(fields, "Tags").options, std::nullopt);
  EXPECT_EQ(field_named(fields, "Notes").options, std::nullopt);
}

TEST_F(SelectOptionAbsorptionTest, ValuesThatAddNothingTouchNoDatabase) {
  // The type id names no type: any read would fail with not found.
  const Uuid user = new_user();
  const Uuid missing = Uuid::v4();
  const auto fields = models::read_field_definitions(json(kFields));
  // Reasons for adding nothing, row by row: the value is already listed; it is blank after
  // trimming, including tabs and line feeds; it is not a string, and an array holding one is not
  // unpacked; the key differs in case; the field is not an open select; or the row holds no keys
  // or is not an object at all.
  const std::vector<std::string_view> rows = {
      R"({"Priority":"High"})",
      R"({"Priority":"Low","Stage":"","Phase":"   "})",
      R"({"Priority":"\t\n"})",
      R"({"Priority":5,"Stage":true,"Phase":null})",
      R"({"Priority":["Medium"],"Stage":{"v":"x"}})",
      R"({"priority":"Medium"})",  // keys match field names exactly
      R"({"Kind":"B","Mode":"N","Labels":["y","z"],"Tags":["t"],"Notes":"free"})",
      R"({})",
      R"(["Medium"])",
      R"("Medium")",
  };
  for (const auto row : rows)
    EXPECT_NO_THROW(svc::absorb_new_select_options(pool(), user, missing, fields, json(row))) << row;
  // With no fields to match against, even a new value for Priority is ignored.
  EXPECT_NO_THROW(
      svc::absorb_new_select_options(pool(), user, missing, {}, json(R"({"Priority":"Medium"})")));

  // A new value does read the type, and a type that is gone answers not found.
  try {
    // The counterpart of the checks above: with the same missing id, one new value is enough to
    // raise the error. This shows that their silence means no read took place.
    svc::absorb_new_select_options(pool(), user, missing, fields, json(R"({"Priority":"Medium"})"));
    ADD_FAILURE() << "no error for a missing type";
  } catch (const AppError& e) {
    // Kind and text are checked in a catch block because EXPECT_THROW tests only the type of the
    // exception.
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
}

TEST_F(SelectOptionAbsorptionTest, ComparisonIsCaseSensitiveAndNoListGainsTheValueAlone) {
  const Uuid user = new_user();
  const Uuid type_id = create_shared(user);
  const auto caller_fields = models::read_field_definitions(json(kFields));

  // "high" differs from the listed "High" only in case and so counts as new. Stage has no list yet
  // and starts one with its value. Phase is not in the row, yet it gets an empty list because the
  // field definitions are being written anyway.
  svc::absorb_new_select_options(pool(), user, type_id, caller_fields,
                                 json(R"({"Priority":"high","Stage":"Backlog"})"));

  const auto fields = stored_fields(user, type_id);
  EXPECT_EQ(field_named(fields, "Priority").options, Options({"Low", "High", "high"}));
  EXPECT_EQ(field_named(fields, "Stage").options, Options({"Backlog"}));
  EXPECT_EQ(field_named(fields, "Phase").options, Options(std::vector<std::string>{}));
}

TEST_F(SelectOptionAbsorptionTest, RecordsTheWholeNewListAsAnUpdate) {
  const Uuid user = new_user();
  const Uuid type_id = create_shared(user);
  const auto before = history_count(type_id);

  svc::absorb_new_select_options(pool(), user, type_id, models::read_field_definitions(json(kFields)),
                                 json(R"({"Priority":"Urgent"})"));

  // One call writes exactly one entry. This is an ASSERT because the query below takes the newest
  // entry and would otherwise examine an unrelated one.
  ASSERT_EQ(history_count(type_id), before + 1);
  const auto entry =
      pool()
          .exec(
              "SELECT change_type, change_data::text AS data, source FROM entity_type_change_history "
              "WHERE entity_type_id = $1 AND user_id = $2 ORDER BY created_at DESC LIMIT 1",
              {pg::uuid(type_id), pg::uuid(user)})
          .one();
  EXPECT_EQ(entry.get<std::string>("change_type"), "update");
  const auto data = json(entry.get<std::string>("data"));
  ASSERT_TRUE(data.is_object());
  // The entry holds nothing but the field definitions, and these are the full list, not just the
  // field that grew.
  EXPECT_EQ(data.as_object().size(), 1u);
  ASSERT_TRUE(data.as_object().contains("field_definitions"));
  const auto stored =
      pool()
          .exec("SELECT field_definitions::text AS f FROM custom_entity_types WHERE entity_type_id = $1",
                {pg::uuid(type_id)})
          .one()
          .get<std::string>("f");
  // Both sides are parsed before they are compared, so spacing and key order in the database's
  // text output do not matter.
  EXPECT_EQ(data.at("field_definitions"), json(stored));
  const auto logged = models::read_field_definitions(data.at("field_definitions"));
  EXPECT_EQ(field_named(logged, "Priority").options, Options({"Low", "High", "Urgent"}));
}

TEST_F(SelectOptionAbsorptionTest, ValueAddedMeanwhileIsNotAppendedTwice) {
  const Uuid user = new_user();
  const Uuid type_id = create_shared(user);
  const auto stale = models::read_field_definitions(json(kFields));
  svc::absorb_new_select_options(pool(), user, type_id, stale, json(R"({"Priority":"Medium"})"));
  // Taken after the first call, which records an entry of its own; only the second call is being
  // measured.
  const auto history = history_count(type_id);

  // The caller still holds the list without Medium; the stored list has it.
  svc::absorb_new_select_options(pool(), user, type_id, stale, json(R"({"Priority":" Medium"})"));

  // The second value has a leading blank, so this also shows that the comparison with the stored
  // list uses the trimmed text.
  EXPECT_EQ(field_named(stored_fields(user, type_id), "Priority").options,
            Options({"Low", "High", "Medium"}));
  EXPECT_EQ(history_count(type_id), history) << "nothing changed, nothing recorded";
}

TEST_F(SelectOptionAbsorptionTest, AnotherUsersTypeIsNotFound) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const Uuid type_id = create_shared(owner);
  // A type is looked up together with its user, so another user's type is answered with an error
  // like a missing one. The list is then read as the owner to show that nothing was written before
  // the error.
  EXPECT_THROW(
      svc::absorb_new_select_options(pool(), other, type_id, models::read_field_definitions(json(kFields)),
                                     json(R"({"Priority":"Medium"})")),
      AppError);
  EXPECT_EQ(field_named(stored_fields(owner, type_id), "Priority").options, Options({"Low", "High"}));
}

// Kind is an open select as well, but its row value "A" is already listed. It serves as the
// control: only the column whose options grow may lose its check.
TEST_F(SelectOptionAbsorptionTest, DropsTheValueListCheckOfGrownNativeColumns) {
  const Uuid user = new_user();
  constexpr std::string_view fields_json = R"([
    {"name":"Priority Level","required":false,"field_type":"select","options":["Low","High"],"allow_new_options":true},
    {"name":"Kind","required":false,"field_type":"select","options":["A"],"allow_new_options":true}
  ])";
  const auto type = create_native(user, fields_json);
  ASSERT_TRUE(type.table_name.has_value());
  const std::string table = *type.table_name;
  const std::string priority_column =
      zarvo_backend::services::ddl_builder::sanitize_column_name("Priority Level");
  // The SQL below spells the column name out, so a change in the name mapping should stop the test
  // here and not in a confusing SQL error.
  ASSERT_EQ(priority_column, "priority_level");
  // Value lists as a table made while the fields were closed carries them, under PostgreSQL's
  // default names.
  pool().exec("ALTER TABLE " + table + " ADD CHECK (priority_level IN ('Low', 'High'))");
  pool().exec("ALTER TABLE " + table + " ADD CHECK (kind IN ('A'))");
  // PostgreSQL names an unnamed check on one column as table, column and "check" joined by
  // underscores. If these names did not match, the later check that the constraint is gone would
  // pass without proving anything.
  ASSERT_TRUE(constraint_exists(table + "_priority_level_check"));
  ASSERT_TRUE(constraint_exists(table + "_kind_check"));
  // Shows that the list really refuses Medium beforehand; without this, the successful insert at
  // the end would prove little.
  EXPECT_THROW(pool().exec("INSERT INTO " + table + " (user_id, priority_level) VALUES ($1, 'Medium')",
                           {pg::uuid(user)}),
               pg::Error);

  svc::absorb_new_select_options(pool(), user, type.entity_type_id,
                                 models::read_field_definitions(json(fields_json)),
                                 json(R"({"Priority Level":"Medium","Kind":"A"})"));

  EXPECT_FALSE(constraint_exists(table + "_priority_level_check"));
  EXPECT_TRUE(constraint_exists(table + "_kind_check")) << "a column that did not grow keeps its list";
  EXPECT_EQ(field_named(stored_fields(user, type.entity_type_id), "Priority Level").options,
            Options({"Low", "High", "Medium"}));
  // The column now takes any text, not only the grown list.
  EXPECT_NO_THROW(pool().exec("INSERT INTO " + table + " (user_id, priority_level) VALUES ($1, 'Critical')",
                              {pg::uuid(user)}));
  // Although Kind allows new options, its check stays in force until a new value is absorbed, so a
  // direct insert of B is still refused.
  EXPECT_THROW(pool().exec("INSERT INTO " + table + " (user_id, kind) VALUES ($1, 'B')", {pg::uuid(user)}),
               pg::Error);
}

}  // namespace
