/*
 * Runs the aggregate service against a real PostgreSQL database, reached through the shared
 * suite's pool(). Each test creates its own users and entity type, so rows left by other tests do
 * not enter its counts. The first test takes two aggregates through create, list, update and
 * delete, and its steps depend on that order. The second inserts five rows and checks how many
 * each filter matches, including cases where a field is absent, empty or not a number.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/rows/aggregate_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace agg = zarvo_backend::services::aggregate_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

class AggregateStore : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // A type whose rows live in custom_entity_rows.
  static Uuid shared_type(const Uuid& user) {
    // The random suffix keeps type names distinct. field_definitions stays empty, yet the filters
    // below match: they read the row's JSON and need no declared fields.
    return pool()
        .exec(
            "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, '[]'::jsonb) "
            "RETURNING entity_type_id",
            {pg::uuid(user), pg::text("Type " + Uuid::v4().str())})
        .one()
        .get<Uuid>(0);
  }

  static void row(const Uuid& type, const Uuid& user, std::string_view data) {
    pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, $3)",
                {pg::uuid(type), pg::uuid(user), pg::jsonb(std::string(data))});
  }

  static std::int64_t count(const Uuid& user, const Uuid& type, std::string_view filter) {
    return agg::count_matching_rows(pool(), user, type, platform::json::parse_value(filter));
  }

  static AppError::Kind error_kind(const std::function<void()>& fn, std::string* text = nullptr) {
    try {
      fn();
    } catch (const AppError& e) {
      if (text) *text = e.text();
      return e.kind();
    }
    // The callable returned normally. Internal is a filler that differs from the kinds the tests
    // expect, so their comparison fails too.
    ADD_FAILURE() << "no error";
    return AppError::Kind::Internal;
  }
};

TEST_F(AggregateStore, StoresListsUpdatesAndDeletes) {
  const Uuid user = new_user(), other = new_user();
  const Uuid type = shared_type(user);

  auto open = agg::create_aggregate(
      pool(), user, type,
      platform::json::parse<agg::CreateAggregateRequest>(
          R"({"name":"open","filter_expr":{"type":"condition","field":"status","value":"open"}})"));
  EXPECT_EQ(open.name, "open");
  EXPECT_EQ(open.user_id, user);
  EXPECT_EQ(open.entity_type_id, type);
  ASSERT_TRUE(open.filter_expr);
  // Keys come back in alphabetical order, not in the order of the request.
  EXPECT_EQ(platform::json::to_string(*open.filter_expr),
            R"({"field":"status","type":"condition","value":"open"})");
  auto all = agg::create_aggregate(pool(), user, type, {"everything", bj::value(nullptr)});
  EXPECT_FALSE(all.filter_expr);
  // No filter_expr key when the column is NULL.
  EXPECT_EQ(platform::json::write_ordered(all).as_object().count("filter_expr"), 0u);

  auto list = agg::list_aggregates(pool(), user, type);
  ASSERT_EQ(list.data.size(), 2u);
  // The older aggregate comes first; by name, everything would precede open.
  EXPECT_EQ(list.data[0].aggregate_id, open.aggregate_id);
  EXPECT_EQ(list.data[1].aggregate_id, all.aggregate_id);
  // For another user the list is just empty, whereas creating under the same type, further down,
  // is refused as NotFound.
  EXPECT_TRUE(agg::list_aggregates(pool(), other, type).data.empty());

  std::string text;
  // Names are unique per type; bad names and foreign types are refused.
  EXPECT_EQ(error_kind(
                [&] {
                  agg::create_aggregate(pool(), user, type, {"open", std::nullopt});
                },
                &text),
            AppError::Kind::BadRequest);
  EXPECT_EQ(text, "aggregate name 'open' already exists");
  EXPECT_EQ(error_kind(
                [&] {
                  agg::create_aggregate(pool(), user, type, {"9lives", std::nullopt});
                },
                &text),
            AppError::Kind::BadRequest);
  EXPECT_EQ(text, "aggregate name must not start with a digit");
  EXPECT_EQ(error_kind([&] {
              agg::create_aggregate(pool(), other, type, {"mine", std::nullopt});
            }),
            AppError::Kind::NotFound);

  // Absent members keep the stored values; a given member replaces it.
  auto renamed =
      agg::update_aggregate(pool(), user, open.aggregate_id, {std::string("still_open"), std::nullopt});
  EXPECT_EQ(renamed.name, "still_open");
  ASSERT_TRUE(renamed.filter_expr);
  EXPECT_EQ(*renamed.filter_expr, *open.filter_expr);
  auto refiltered = agg::update_aggregate(pool(), user, open.aggregate_id,
                                          {std::nullopt, platform::json::parse_value("[1]")});
  EXPECT_EQ(refiltered.name, "still_open");
  EXPECT_EQ(platform::json::to_string(*refiltered.filter_expr), "[1]");
  EXPECT_EQ(error_kind(
                [&] {
                  agg::update_aggregate(pool(), other, open.aggregate_id, {std::string("x"), {}});
                },
                &text),
            AppError::Kind::NotFound);
  EXPECT_EQ(text, "not found");

  // The other user's attempt has to come first: once the owner has deleted the aggregate, false
  // would prove nothing about ownership.
  EXPECT_FALSE(agg::delete_aggregate(pool(), other, open.aggregate_id));
  EXPECT_TRUE(agg::delete_aggregate(pool(), user, open.aggregate_id));
  EXPECT_FALSE(agg::delete_aggregate(pool(), user, open.aggregate_id));
  // One aggregate must remain, or the check after deleting the type would pass trivially.
  ASSERT_EQ(agg::list_aggregates(pool(), user, type).data.size(), 1u);

  // Deleting the type deletes its aggregates.
  pool().exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)});
  // Looks in the table by id, so a leftover row would be seen even though its type is gone.
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM entity_type_aggregates WHERE aggregate_id = $1",
                      {pg::uuid(all.aggregate_id)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(AggregateStore, FiltersMatchRowsInTheDatabase) {
  const Uuid user = new_user(), other = new_user();
  const Uuid type = shared_type(user);
  // The rows differ in what they lack: the third has an empty amount and no paid, the fourth has
  // the text null as its status and neither paid nor note.
  row(type, user, R"({"status":"open","amount":"150","paid":"true","note":"a 1.5 b"})");
  row(type, user, R"({"status":"closed","amount":"50","paid":"false","note":"100%"})");
  row(type, user, R"({"status":"open","amount":"","note":"x_y"})");
  row(type, user, R"({"status":"null","amount":"7"})");
  // Belongs to the other user. If the query ignored the user, this row would raise the count for
  // status open from 2 to 3 and the one for amount above 100 from 1 to 2.
  row(type, other, R"({"status":"open","amount":"1000"})");

  EXPECT_EQ(count(user, type, "null"), 4);
  EXPECT_EQ(agg::count_matching_rows(pool(), user, type, std::nullopt), 4);
  EXPECT_EQ(count(user, type, R"({"type":"group","children":[]})"), 4);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"status","value":"open"})"), 2);
  EXPECT_EQ(
      count(user, type, R"({"type":"condition","field":"amount","operator":"greater_than","value":100})"), 1);
  // 50 and 7 match; the empty amount fails the number pattern, becomes NULL and drops out.
  EXPECT_EQ(
      count(user, type, R"({"type":"condition","field":"amount","operator":"less_or_equal","value":"50"})"),
      2);
  // Finds the row whose status is the text null, because a JSON null is bound as that text.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"status","value":null})"), 1);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"paid","value":true})"), 1);
  // Two rows have no paid, and NULL <> true is NULL, so not_equals finds just the row with false.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"paid","operator":"not_equals","value":true})"),
            1);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"note","operator":"contains","value":"1.50"})"),
            1);
  // % and _ are taken literally.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"note","operator":"contains","value":"_"})"), 1);
  // Unescaped, % would match all three notes instead of 100% alone.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"note","operator":"contains","value":"%"})"), 1);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"note","operator":"is_set"})"), 3);
  // An empty string counts as not set, so the third row matches although its key is present.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"amount","operator":"is_not_set"})"), 1);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"paid","operator":"is_empty"})"), 2);
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"paid","operator":"is_not_empty"})"), 2);
  // The row with 150 matches: it is not closed, and 150 >= 7 holds but 150 < 8 does not. The
  // closed row and the row with 7 make the OR true, which is then negated. For the empty amount
  // the inner AND is NULL, so the OR and its negation are NULL too, and the row is left out.
  EXPECT_EQ(count(user, type, R"({"type":"group","logic":"or","negated":true,"children":[
      {"type":"condition","field":"status","value":"closed"},
      {"type":"group","children":[{"type":"condition","field":"amount","operator":"greater_or_equal","value":7},
                                  {"type":"condition","field":"amount","operator":"less_than","value":8}]}]})"),
            1);
  // A hostile value is only ever a bound value.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"status","value":"open' OR '1'='1"})"), 0);

  // Text that is not a number does not match a numeric comparison; nothing fails.
  EXPECT_EQ(count(user, type, R"({"type":"condition","field":"status","operator":"less_than","value":1})"),
            0);
  // PostgreSQL orders NaN above all other numbers, so no amount here is greater.
  EXPECT_EQ(
      count(user, type, R"({"type":"condition","field":"amount","operator":"greater_than","value":"nan"})"),
      0);

  std::string text;
  EXPECT_EQ(
      error_kind([&] { count(user, type, R"({"type":"condition","field":"st atus","value":1})"); }, &text),
      AppError::Kind::BadRequest);
  EXPECT_EQ(text, "filter field 'st atus' has invalid characters");
}

}  // namespace
