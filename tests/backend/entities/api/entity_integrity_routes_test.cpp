// Integrity of the entity engine under the faults a user meets: writes and approvals that never
// take a second connection while they hold one, field conversions that keep data and the field's
// own form, row locks during a migration, relationships that survive an edit of their type, kind
// changes that convert the column, and values that read back can be written again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "entity_api_support.hpp"
#include "error.hpp"
#include "services/entities/field_migration_service.hpp"
#include "services/review/pending_change_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace pending = zarvo_backend::services::pending_change_service;
namespace migration = zarvo_backend::services::field_migration_service;
using zarvo_backend::models::orchestration::MigrateFieldRequest;
using zarvo_backend::models::orchestration::TransformStrategy;

class EntityIntegrity : public EntityApiSuite {
 protected:
  // A second backend over a pool of `connections`, whose waits for a connection end after two
  // seconds: a request that holds one connection and waits for another fails there instead of
  // answering.
  void serve_on_small_pool(std::size_t connections) {
    pg::Pool::Options options;
    options.max_connections = connections;
    options.acquire_timeout = std::chrono::seconds(2);
    options.check_nested_acquire = true;  // a second connection asked for while one is held fails at once
    small_pool_ = pg::Pool::connect(url(), options);
    small_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(small_pool_));
  }
  void TearDown() override {
    small_.reset();
    small_pool_.reset();
    EntityApiSuite::TearDown();
  }
  HttpAnswer call_small(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body = std::nullopt) const {
    if (!body) return zarvo_test::http_request(method, small_->url(path));
    return zarvo_test::http_request(method, small_->url(path), {{"Content-Type", "application/json"}}, body);
  }

  Uuid create_row(const Uuid& type, const std::string& data) const {
    auto made =
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":)" + data + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    return *Uuid::parse(json(made).at("row_id").as_string());
  }
  bj::value row_data(const Uuid& row) const {
    auto answer = call("GET", "/api/orchestration/rows/" + row.str());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer).at("data");
  }
  HttpAnswer patch_row(const Uuid& row, const std::string& data) const {
    return call("PATCH", "/api/orchestration/rows/" + row.str(), R"({"data":)" + data + "}");
  }
  HttpAnswer patch_type(const Uuid& type, const std::string& body) const {
    return call("PATCH", "/api/orchestration/entity-types/" + type.str(), body);
  }

  // Runs `fn(i)` on `n` threads at once.
  template <class Fn>
  static void at_once(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < n) std::this_thread::yield();
        fn(i);
      });
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<pg::Pool> small_pool_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> small_;
};

// Each refused value is probed on the write's own transaction: sixteen at once over three
// connections all answer the refusal, and a read among them is served.
TEST_F(EntityIntegrity, RefusedWritesAtOnceAnswerWithoutASecondConnection) {
  serve_on_small_pool(3);
  const auto type = create_type("Shifts", R"([{"name":"starts","field_type":"time","required":false}])");
  std::vector<Uuid> rows;
  for (int i = 0; i < 16; ++i) rows.push_back(create_row(type, R"({"starts":"08:00"})"));

  std::vector<HttpAnswer> answers(16);
  HttpAnswer read;
  at_once(17, [&](int i) {
    if (i == 16) {
      read = call_small("GET", "/api/orchestration/rows/" + rows[0].str());
      return;
    }
    answers[i] =
        call_small("PATCH", "/api/orchestration/rows/" + rows[i].str(), R"({"data":{"starts":"25:99"}})");
  });
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(message(a).starts_with("Value refused by the database for field 'starts': ")) << a.body;
  }
  EXPECT_EQ(read.status, 200) << read.body;
  for (const auto& row : rows) EXPECT_EQ(row_data(row).at("starts"), bj::value("08:00:00"));
}

// Approvals resolve their workflow run on their own transaction; sixteen at once all apply, and
// select fields that allow new options take up the approved values.
TEST_F(EntityIntegrity, ApprovalsAtOnceAllApplyAndAbsorbNewOptions) {
  serve_on_small_pool(3);
  const auto type = create_type("Tasks", R"([{"name":"title","field_type":"text","required":false},
                   {"name":"stage","field_type":"select","options":["todo"],"allow_new_options":true,"required":false}])");
  std::vector<Uuid> changes;
  for (int i = 0; i < 16; ++i)
    changes.push_back(pending::enqueue(pool(), caller_, type, std::nullopt, "create",
                                       bj::parse(R"({"title":"t)" + std::to_string(i) + R"(","stage":"s)" +
                                                 std::to_string(i) + R"("})"),
                                       std::nullopt, "agent", Uuid::v4(), std::nullopt)
                          .change_id);
  std::vector<HttpAnswer> answers(16);
  at_once(16, [&](int i) {
    answers[i] = call_small("POST", "/api/orchestration/pending-changes/" + changes[i].str() + "/approve");
  });
  for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM " + pg::quote_ident(*table_of(type)) + " WHERE user_id = $1",
                      {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            16);
  const auto stored = json(call("GET", "/api/orchestration/entity-types/" + type.str()));
  const auto& options = stored.at("field_definitions").at(1).at("options").as_array();
  EXPECT_EQ(options.size(), 17u) << bj::serialize(options);
}

// A duration field holds days, hours and minutes: 1.5 hours is one hour and thirty minutes, and a
// value the field's checks refuse is counted and left.
TEST_F(EntityIntegrity, DurationConversionWritesTheFieldsOwnForm) {
  const auto type =
      create_shared_type(caller_, R"([{"name":"spent","field_type":"duration","required":false}])");
  const auto hours = shared_row(type, caller_, R"({"spent":1.5})");
  const auto long_one = shared_row(type, caller_, R"({"spent":"26.25"})");
  auto answer = call("POST", "/api/orchestration/entity-types/" + type.str() + "/migrate-field",
                     R"({"field_name":"spent","transform":"number_to_duration_hours"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("rows_updated").to_number<std::int64_t>(), 2);
  EXPECT_EQ(row_data(hours).at("spent"), bj::value("0:01:30"));
  EXPECT_EQ(row_data(long_one).at("spent"), bj::value("1:02:15"));

  // A text that is no duration: the checks refuse it, the row keeps its value.
  answer = call("POST", "/api/orchestration/entity-types/" + type.str() + "/migrate-field",
                R"({"field_name":"spent","transform":"template","transform_param":"about {value}"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("rows_updated").to_number<std::int64_t>(), 0);
  EXPECT_EQ(json(answer).at("errors").to_number<std::int64_t>(), 2);
  EXPECT_EQ(row_data(hours).at("spent"), bj::value("0:01:30"));

  // Hours kept as text: converted into the same form, which a duration field then reads alike.
  const auto native = create_type("Logged", R"([{"name":"spent","field_type":"text","required":false}])");
  const auto logged = create_row(native, R"({"spent":"1.5"})");
  answer = call("POST", "/api/orchestration/entity-types/" + native.str() + "/migrate-field",
                R"({"field_name":"spent","transform":"number_to_duration_hours"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(row_data(logged).at("spent"), bj::value("0:01:30"));
  ASSERT_EQ(patch_type(native,
                       R"({"field_definitions":[{"name":"spent","field_type":"duration","required":false}]})")
                .status,
            200);
  EXPECT_EQ(row_data(logged).at("spent"), bj::value("0:01:30"));
}

// A write that lands while a migration runs is neither lost nor overwritten with a value the
// migration read before it: the migration reads under row locks and converts what it finds.
TEST_F(EntityIntegrity, AWriteDuringAMigrationSurvives) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "shared");
    const std::string fields = R"([{"name":"amount","field_type":"text","required":false}])";
    const auto type = native ? create_type("Stock", fields) : create_shared_type(caller_, fields);
    std::vector<Uuid> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(create_row(type, R"({"amount":"12"})"));
    const Uuid edited = rows[25];

    // An edit in flight: it holds its row until it commits.
    auto edit = pool().begin();
    if (native)
      edit.exec("UPDATE " + pg::quote_ident(*table_of(type)) + " SET amount = '99' WHERE row_id = $1",
                {pg::uuid(edited)});
    else
      edit.exec(
          "UPDATE custom_entity_rows SET data = jsonb_set(data, '{amount}', '\"99\"') WHERE row_id = $1",
          {pg::uuid(edited)});

    std::optional<zarvo_backend::models::orchestration::MigrateFieldResponse> counts;
    std::thread run([&] {
      counts = migration::migrate_field(
          pool(), caller_, type,
          MigrateFieldRequest{"amount", TransformStrategy::Template, bj::value("#{value}")});
    });
    // Once the migration waits for the edited row, the edit commits.
    for (int i = 0; i < 2000; ++i) {
      if (pool()
              .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'")
              .one()
              .get<std::int64_t>(0) > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    edit.commit();
    run.join();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->rows_updated, 50);
    EXPECT_EQ(row_data(edited).at("amount"), bj::value("#99"));
    EXPECT_EQ(row_data(rows[0]).at("amount"), bj::value("#12"));
  }
}

// Editing a type touches no relationship made on its own, nor its row links; a relationship a
// reference field made goes when the field goes.
TEST_F(EntityIntegrity, ExplicitRelationshipsAndLinksSurviveATypeEdit) {
  const auto people = create_type("People", kNameField);
  const auto teams = create_type("Teams", kNameField);
  auto made = call("POST", "/api/orchestration/relationships",
                   R"({"source_entity_type_id":")" + teams.str() + R"(","target_entity_type_id":")" +
                       people.str() + R"(","relationship_type":"one_to_many","name":"members"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string relationship(json(made).at("relationship_id").as_string());
  const auto team = create_row(teams, R"({"name":"core"})");
  const auto person = create_row(people, R"({"name":"ada"})");
  ASSERT_EQ(call("POST", "/api/orchestration/relationships/" + relationship + "/links",
                 R"({"source_row_id":")" + team.str() + R"(","target_row_id":")" + person.str() + R"("})")
                .status,
            201);

  const std::string with_lead = R"({"field_definitions":[{"name":"name","field_type":"text","required":false},
      {"name":"lead","field_type":"text","required":false,"reference_entity_type_id":")" +
                                people.str() + R"("}]})";
  ASSERT_EQ(patch_type(teams, R"({"description":"the teams"})").status, 200);
  ASSERT_EQ(patch_type(teams, with_lead).status, 200);
  ASSERT_EQ(
      patch_type(teams, R"({"field_definitions":[{"name":"name","field_type":"text","required":false}]})")
          .status,
      200);

  const auto listed = json(call("GET", "/api/orchestration/entity-types/" + teams.str() + "/relationships"));
  ASSERT_EQ(listed.at("data").as_array().size(), 1u) << bj::serialize(listed);
  EXPECT_EQ(listed.at("data").at(0).at("relationship_id").as_string(), relationship);
  auto linked = call("GET", "/api/orchestration/relationships/" + relationship + "/links/" + team.str());
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(json(linked).at("data").as_array().size(), 1u) << linked.body;
}

// A kind change converts the column and drops the old kind's checks; a stored value that does not
// convert refuses the change, which then leaves the type as it was.
TEST_F(EntityIntegrity, AKindChangeConvertsTheColumn) {
  const auto type = create_type("Items", R"([{"name":"size","field_type":"number","required":false},
      {"name":"kind","field_type":"select","options":["a","b"],"required":false},
      {"name":"label","field_type":"text","required":false}])");
  const auto row = create_row(type, R"({"size":12.5,"kind":"a","label":"x"})");
  auto changed =
      patch_type(type, R"({"field_definitions":[{"name":"size","field_type":"text","required":false},
      {"name":"kind","field_type":"text","required":false},
      {"name":"label","field_type":"text","required":false}]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(row_data(row).at("size"), bj::value("12.5"));
  auto written = patch_row(row, R"({"size":"large","kind":"anything"})");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(row_data(row).at("kind"), bj::value("anything"));

  // Back to a number: "large" does not convert.
  auto refused =
      patch_type(type, R"({"field_definitions":[{"name":"size","field_type":"number","required":false},
      {"name":"kind","field_type":"text","required":false},
      {"name":"label","field_type":"text","required":false}]})");
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(message(refused).starts_with("Field 'size' cannot change from text to number")) << refused.body;
  const auto stored = json(call("GET", "/api/orchestration/entity-types/" + type.str()));
  EXPECT_EQ(stored.at("field_definitions").at(0).at("field_type"), bj::value("text"));
  EXPECT_EQ(row_data(row).at("size"), bj::value("large"));

  // Text that reads as numbers converts, and an empty text is no value.
  ASSERT_EQ(patch_row(row, R"({"size":" 7 ","label":""})").status, 200);
  auto numbers =
      patch_type(type, R"({"field_definitions":[{"name":"size","field_type":"integer","required":false},
      {"name":"kind","field_type":"select","options":["anything"],"required":false},
      {"name":"label","field_type":"number","required":false}]})");
  ASSERT_EQ(numbers.status, 200) << numbers.body;
  EXPECT_EQ(row_data(row).at("size"), bj::value(7));
  EXPECT_FALSE(row_data(row).as_object().contains("label"));
  // The new kind's value list holds for new writes.
  EXPECT_EQ(patch_row(row, R"({"kind":"other"})").status, 400);

  // A number of hours becomes a duration, a duration its D:HH:MM text, and that text a duration
  // again.
  const auto hours = create_type("Spent", R"([{"name":"took","field_type":"number","required":false}])");
  const auto spent = create_row(hours, R"({"took":1.5})");
  for (const char* kind : {"duration", "text", "duration"}) {
    auto answer = patch_type(hours, std::string(R"({"field_definitions":[{"name":"took","field_type":")") +
                                        kind + R"(","required":false}]})");
    ASSERT_EQ(answer.status, 200) << kind << " " << answer.body;
    EXPECT_EQ(row_data(spent).at("took"), bj::value("0:01:30")) << kind;
  }
}

// Every kind: what a read gives is accepted by a write as it stands.
TEST_F(EntityIntegrity, WhatAReadGivesCanBeWrittenBack) {
  const auto type = create_type("Everything", R"([
      {"name":"text","field_type":"text","required":false},
      {"name":"number","field_type":"number","required":false},
      {"name":"date","field_type":"date","required":false},
      {"name":"datetime","field_type":"datetime","required":false},
      {"name":"boolean","field_type":"boolean","required":false},
      {"name":"select","field_type":"select","options":["a","b"],"required":false},
      {"name":"uid","field_type":"uid","required":false},
      {"name":"integer","field_type":"integer","required":false},
      {"name":"decimal","field_type":"decimal","required":false},
      {"name":"currency","field_type":"currency","required":false},
      {"name":"percentage","field_type":"percentage","required":false},
      {"name":"multi_select","field_type":"multi_select","required":false},
      {"name":"email","field_type":"email","required":false},
      {"name":"url","field_type":"url","required":false},
      {"name":"phone","field_type":"phone","required":false},
      {"name":"rich_text","field_type":"rich_text","required":false},
      {"name":"rating","field_type":"rating","required":false},
      {"name":"json","field_type":"json","required":false},
      {"name":"duration","field_type":"duration","required":false},
      {"name":"time","field_type":"time","required":false},
      {"name":"color","field_type":"color","required":false},
      {"name":"auto_increment","field_type":"auto_increment","required":false},
      {"name":"code","field_type":"code","required":false},
      {"name":"image_url","field_type":"image_url","required":false},
      {"name":"file_url","field_type":"file_url","required":false},
      {"name":"geo_point","field_type":"geo_point","required":false},
      {"name":"geo_line","field_type":"geo_line","required":false},
      {"name":"geo_polygon","field_type":"geo_polygon","required":false},
      {"name":"tags","field_type":"tags","required":false},
      {"name":"range","field_type":"range","required":false},
      {"name":"rrule","field_type":"rrule","required":false},
      {"name":"file_reference","field_type":"file_reference","required":false}])");
  const auto row = create_row(type, R"x({
      "text":"t","number":2.5,"date":"2026-03-01","datetime":"2026-03-01T08:15:30.25Z","boolean":true,
      "select":"a","integer":7,"decimal":12.5,"currency":3,"percentage":50,"multi_select":["x","y"],
      "email":"a@b.c","url":"https://x","phone":"+1","rich_text":"**b**","rating":4,"json":{"k":[1,null]},
      "duration":"1:05:30","time":"08:15:30","color":"#ff0000","code":"x = 1","image_url":"http://i",
      "file_url":"http://f","geo_point":{"lat":52.5,"lng":13.25},"geo_line":"LINESTRING(0 0,1 1)",
      "geo_polygon":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]]]},
      "tags":["p"],"range":{"min":1,"max":5},"rrule":"FREQ=DAILY","file_reference":"doc.md"})x");
  const auto read = row_data(row);
  ASSERT_EQ(read.as_object().size(), 32u) << bj::serialize(read);
  auto again = patch_row(row, bj::serialize(read));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(row_data(row), read);

  // The read forms are checked like the others.
  EXPECT_EQ(patch_row(row, R"({"range":"[5,1]"})").status, 400);
  EXPECT_EQ(patch_row(row, R"({"geo_point":"0101000020E6100000000000000000F03F0000000000806640"})").status,
            400);
}

// Inputs that no column can hold are bad requests, not failures.
TEST_F(EntityIntegrity, UnstorableInputsAreBadRequests) {
  auto unnamed =
      call("POST", "/api/orchestration/entity-types",
           R"({"name":"T","field_definitions":[{"name":"","field_type":"text","required":false}]})");
  ASSERT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(message(unnamed), "Field name must not be empty.");

  const auto type = create_type("Orders", R"([{"name":"amount","field_type":"text","required":false}])");
  const std::string aggregates = "/api/orchestration/entity-types/" + type.str() + "/aggregates";
  auto nul = call(
      "POST", aggregates,
      R"({"name":"n","filter_expr":{"type":"condition","field":"amount","operator":"equals","value":"a\u0000b"}})");
  ASSERT_EQ(nul.status, 400) << nul.body;

  // A text far beyond any number is no number: filters and reducers skip it.
  create_row(type, R"({"amount":"1e999999"})");
  create_row(type, R"({"amount":"5"})");
  ASSERT_EQ(
      call(
          "POST", aggregates,
          R"({"name":"big","filter_expr":{"type":"condition","field":"amount","operator":"greater_than","value":1}})")
          .status,
      201);
  pool().exec(
      "INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) VALUES ($1, $2, "
      "'{\"amount\": [\"sum\"]}')",
      {pg::uuid(type), pg::uuid(caller_)});
  auto values = call("GET", "/api/orchestration/entity-types/" + type.str() + "/aggregate-values");
  ASSERT_EQ(values.status, 200) << values.body;
  const auto results = json(values).at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].at("matched_rows").to_number<std::int64_t>(), 1);
  EXPECT_EQ(results[0].at("by_column").at("amount").at("sum").to_number<double>(), 5.0);
}

}  // namespace
}  // namespace zarvo_entity_api_test
