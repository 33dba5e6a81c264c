/*
 * Tests the row service's writes (create, update, delete, bulk create, dry run, numbering
 * backfill) together with its paged list and its search across types. The fixture makes users and
 * types and wraps the common calls, and many tests loop over one native and one shared type to
 * hold both stores to the same results. What a write did is read back by SQL from the tables it
 * feeds: the rows, the change history, the ingestion jobs and the notification outbox. Some tests
 * pass in their own transaction or write from several threads, and there the moment of the commit
 * matters. Expected errors are caught by error_of and compared by kind and text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;
namespace ets = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityRowRequest;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::CustomEntityRow;
using zarvo_backend::models::orchestration::UpdateEntityRowRequest;

using zarvo_test::json;

using zarvo_entity_test::field_list;

// Default fields for both kinds of type. Num is an auto_increment field, so a create through the
// service draws a number, and tests read it to see whether an earlier call used one up. The watch
// rules name the lower-case status.
constexpr std::string_view kFields = R"([
  {"name":"Title","field_type":"text"},
  {"name":"Amount","field_type":"number"},
  {"name":"Share","field_type":"percentage"},
  {"name":"Day","field_type":"date"},
  {"name":"status","field_type":"text"},
  {"name":"Num","field_type":"auto_increment"}
])";

class EntityRowWrites : public zarvo_test::DatabaseSuite {
 protected:
  // A type without a table keeps its rows in custom_entity_rows; the tests use that name for it in
  // their traces.
  struct Type {
    Uuid id;
    std::optional<std::string> table;
  };

  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  static Type native_type(const Uuid& user, std::string_view fields = kFields) {
    CreateEntityTypeRequest request{"Native " + Uuid::v4().str(), std::nullopt, field_list(fields)};
    auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    EXPECT_TRUE(type.table_name.has_value());
    return {type.entity_type_id, type.table_name};
  }

  // Inserted by SQL because creating a type through the service gives it a table of its own. The
  // definitions pass through field_list as in native_type, so both stores start from the same
  // fields.
  static Type shared_type(const Uuid& user, std::string_view fields = kFields) {
    auto id =
        pool()
            .exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
                "RETURNING entity_type_id",
                {pg::uuid(user), pg::text("Shared " + Uuid::v4().str()),
                 pg::jsonb(bj::serialize(field_list(fields)))})
            .one()
            .get<Uuid>(0);
    return {id, std::nullopt};
  }

  // The default source "user" makes the service mark the sent values as human in field_metadata.
  // Tests that want that metadata empty pass "feed" instead.
  static CustomEntityRow create(const Type& type, const Uuid& user, std::string_view data,
                                std::string_view source = "user") {
    return rows::create_entity_row(pool(), user, type.id, CreateEntityRowRequest{json(data), std::nullopt},
                                   source);
  }

  static std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }

  // Looks in the history table by row id without joining the row, so it still counts after the
  // row, its type or its user has been deleted.
  static std::int64_t history_count(const Uuid& row_id, std::string_view change_type) {
    return count(
        "SELECT COUNT(*) FROM entity_row_change_history WHERE entity_row_id = $1 AND change_type = $2",
        {pg::uuid(row_id), pg::text(change_type)});
  }

  // A native table holds one type, so there the count is narrowed to the user. The shared table
  // holds many types, so there it is narrowed to the type and covers the rows of whichever user.
  static std::int64_t rows_of(const Type& type, const Uuid& user) {
    if (type.table)
      return count("SELECT COUNT(*) FROM " + *type.table + " WHERE user_id = $1", {pg::uuid(user)});
    return count("SELECT COUNT(*) FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(type.id)});
  }

  // Hands the AppError back so that a test can check both kind and text. If fn returns normally,
  // the failure is recorded and an internal error is returned, which lets the caller's checks run
  // on. Exceptions of other types pass through.
  static AppError error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return AppError::internal("no error");
  }

  static std::string time_text(platform::Timestamp t) { return platform::format_rfc3339(t); }
};

TEST_F(EntityRowWrites, CreateOnBothStoresRecordsHistoryAndHumanMetadata) {
  const auto user = new_user();
  for (const auto& type : {native_type(user), shared_type(user)}) {
    SCOPED_TRACE(type.table.value_or("custom_entity_rows"));
    const auto row = create(type, user, R"({"Title":"Alpha","Amount":2.5,"Num":99})");
    EXPECT_EQ(row.data.at("Title"), "Alpha");
    EXPECT_EQ(row.data.at("Amount").to_number<double>(), 2.5);
    EXPECT_EQ(row.data.at("Num"), 1) << "a sent number is replaced by the drawn one";
    EXPECT_EQ(row.source, "user");
    const auto& metadata = row.field_metadata.as_object();
    ASSERT_TRUE(metadata.contains("Title"));
    EXPECT_EQ(metadata.at("Title").at("source"), "human");
    EXPECT_EQ(metadata.at("Title").at("updated_by"), bj::value(bj::string(user.str())));
    EXPECT_FALSE(metadata.at("Title").as_object().contains("confidence"));

    const auto history =
        pool()
            .exec(
                "SELECT changed_fields, source, source_id IS NULL FROM entity_row_change_history "
                "WHERE entity_row_id = $1 AND change_type = 'create'",
                {pg::uuid(row.row_id)})
            .one();
    const auto changed = json(history.get<std::string>(0));
    // A create has no earlier value, so old is null. A delete records the mirror image, with new
    // as null.
    EXPECT_EQ(changed.at("Title"), json(R"({"old":null,"new":"Alpha"})"));
    EXPECT_EQ(history.get<std::string>(1), "user");
    EXPECT_TRUE(history.get<bool>(2));

    const auto feed = create(type, user, R"({"Title":"Beta"})", "feed");
    EXPECT_TRUE(feed.field_metadata.as_object().empty()) << "only the source \"user\" marks values as human";
    // The type's second row draws 2: numbering goes on per type whatever the source of the write.
    EXPECT_EQ(feed.data.at("Num"), 2);
    EXPECT_EQ(pool()
                  .exec("SELECT source FROM entity_row_change_history WHERE entity_row_id = $1",
                        {pg::uuid(feed.row_id)})
                  .one()
                  .get<std::string>(0),
              "feed");
  }
}

// Being listed in rag_indexed_entity_types is what makes a type's writes queue jobs. The second
// type has the same fields but is not listed, and serves as the control.
TEST_F(EntityRowWrites, EnrolledTypeQueuesOneJobPerWrite) {
  const auto user = new_user();
  const auto type = native_type(user);
  const auto other = native_type(user);
  pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type.id)});
  const auto jobs = [&](const Uuid& row_id, std::string_view kind) {
    // Every job names the row's owner: as whom the worker reads it, and whose job it is.
    const std::string target = R"({"row_id":")" + row_id.str() + R"(","user_id":")" + user.str() + "\"}";
    // Comparing as jsonb ignores key order and spacing, but a missing or additional key in the
    // target makes the job not count.
    return count("SELECT COUNT(*) FROM rag_ingestion_jobs WHERE target_ref = $1 AND job_kind = $2",
                 {pg::jsonb(target), pg::text(kind)});
  };
  const auto row = create(type, user, R"({"Title":"x"})");
  EXPECT_EQ(jobs(row.row_id, "embed_entity_row"), 1);
  const auto plain = create(other, user, R"({"Title":"x"})");
  EXPECT_EQ(jobs(plain.row_id, "embed_entity_row"), 0);

  rows::update_entity_row(pool(), user, row.row_id, UpdateEntityRowRequest{json(R"({"Title":"y"})"), {}, {}});
  // The count includes the job from the create, so 2 means that the update queued one of its own
  // and did not reuse the waiting one.
  EXPECT_EQ(jobs(row.row_id, "embed_entity_row"), 2);
  rows::delete_entity_row(pool(), row.row_id, user);
  EXPECT_EQ(jobs(row.row_id, "delete_chunks"), 1);
  rows::delete_entity_row(pool(), plain.row_id, user);
  EXPECT_EQ(jobs(plain.row_id, "delete_chunks"), 0);
}

TEST_F(EntityRowWrites, RefusedValuesAnswerBadRequestAndStoreNothing) {
  // A text for a number or percentage column used to reach the database as a statement of the
  // wrong type (SQLSTATE 42804) and answer 500.
  const auto user = new_user();
  const auto type = native_type(user);
  // The refusals come from two places, which their texts show: the number and percentage cases are
  // stopped by validation, while the day passes it and is refused by the database.
  struct Case {
    std::string data;
    std::string refusal;  // how the answer starts
  };
  // Text that does not read as a number is refused before the statement, as the column would.
  const std::vector<Case> cases = {
      {R"({"Amount":"abc"})", "Validation failed: Amount: Value must be a number"},
      {R"({"Share":"lots"})", "Validation failed: Share: Value must be a number"},
      {R"({"Title":"ok","Day":"not a day"})", "Value refused by the database for field 'Day': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Taken anew for each case, so the later comparison is about this create alone. The last case
    // pairs a good Title with a bad Day, and the good half must not be stored either.
    const auto before = rows_of(type, user);
    const auto e = error_of([&] { create(type, user, c.data); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.debug();
    EXPECT_TRUE(e.text().starts_with(c.refusal)) << e.text();
    EXPECT_EQ(rows_of(type, user), before);
  }
  // A number sent as text that reads as one is stored as that number.
  const auto row = create(type, user, R"({"Amount":"12.5"})");
  EXPECT_EQ(row.data.at("Amount").to_number<double>(), 12.5);

  const auto stored = create(type, user, R"({"Title":"t"})");
  const auto e = error_of([&] {
    rows::update_entity_row(pool(), user, stored.row_id,
                            UpdateEntityRowRequest{json(R"({"Amount":"abc"})"), {}, {}});
  });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.debug();
  // The update's history entry must not outlive the refused write.
  EXPECT_EQ(history_count(stored.row_id, "update"), 0);
}

// A number that is no finite number is refused on both stores, and nothing is stored.
TEST_F(EntityRowWrites, ANonFiniteNumberIsRefused) {
  const auto user = new_user();
  for (const auto& type : {native_type(user), shared_type(user)}) {
    SCOPED_TRACE(type.table.value_or("custom_entity_rows"));
    // Both texts can be read as floating-point values, so they get past the check for a number and
    // need the separate one for a finite number.
    for (const char* data : {R"({"Amount":"Infinity"})", R"({"Share":"NaN"})"}) {
      const auto e = error_of([&] { create(type, user, data); });
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << data;
      // The message begins with the field's name, which differs between Amount and Share, so the
      // common ending is compared.
      EXPECT_TRUE(e.text().ends_with(": Value must be a finite number")) << e.text();
    }
    EXPECT_EQ(rows_of(type, user), 0);
  }
}

// Concurrent creates must not draw the same number, nor may a number be skipped when all of them
// succeed.
TEST_F(EntityRowWrites, FiftyConcurrentCreatesDrawConsecutiveNumbers) {
  const auto user = new_user();
  for (const auto& type : {native_type(user), shared_type(user)}) {
    SCOPED_TRACE(type.table.value_or("custom_entity_rows"));
    // A pool of its own fixes the degree of competition: 50 threads share at most 12 connections,
    // so up to twelve creates run in the database at once and the rest wait for a connection.
    pg::Pool::Options options;
    options.max_connections = 12;
    auto wide = pg::Pool::connect(url(), options);
    std::vector<std::thread> threads;
    // Each thread writes just its own element and the vector is not resized while they run, so no
    // lock is needed. The joins below make the values visible to the checks.
    std::vector<std::int64_t> numbers(50, 0);
    std::atomic<int> failures{0};
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        // An exception that left a thread's function would end the whole process, so failures are
        // counted and checked after the joins.
        try {
          const auto row = rows::create_entity_row(
              *wide, user, type.id, CreateEntityRowRequest{json(R"({"Title":"c"})"), std::nullopt}, "user");
          numbers[static_cast<std::size_t>(i)] = row.data.at("Num").as_int64();
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Fifty distinct whole numbers with 1 as the smallest and 50 as the largest are exactly 1 to
    // 50, without gap or duplicate. A create that failed would leave its 0 behind and spoil the
    // minimum.
    const std::set<std::int64_t> distinct(numbers.begin(), numbers.end());
    ASSERT_EQ(distinct.size(), 50u);
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), 50);
  }
}

// The two creates draw 1 and 2. The rows then added by SQL bypass validation and hold a word, a
// fraction and a number written as text.
TEST_F(EntityRowWrites, StoredNonIntegersDoNotResetNumbering) {
  const auto user = new_user();
  const auto type = shared_type(user);
  create(type, user, "{}");
  create(type, user, "{}");
  pool().exec(
      "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, '{\"Num\":\"abc\"}'), "
      "($1, $2, '{\"Num\":3.5}'), ($1, $2, '{\"Num\":\"12\"}')",
      {pg::uuid(type.id), pg::uuid(user)});
  // None of the three odd values counts as a number already drawn. The next is 3: not 1 as after a
  // reset, not 4 after the 3.5, and not 13 after the text "12".
  EXPECT_EQ(create(type, user, "{}").data.at("Num"), 3);

  // With start_at the first row draws 100 itself, not 101, and later rows go on from the highest
  // number present.
  const auto started =
      shared_type(user, R"([{"name":"Num","field_type":"auto_increment","validation":{"start_at":100}}])");
  EXPECT_EQ(create(started, user, "{}").data.at("Num"), 100);
  EXPECT_EQ(create(started, user, "{}").data.at("Num"), 101);
}

// The stranger sends a valid address, so ownership is the sole reason for the refusal, and the
// answer does not reveal that the type exists. The owner then sends an address that fails
// validation.
TEST_F(EntityRowWrites, ValidationAndOwnershipFailuresWriteNothing) {
  const auto owner = new_user();
  const auto stranger = new_user();
  const auto type = native_type(owner, R"([{"name":"Mail","field_type":"email"}])");
  auto e = error_of([&] { create(type, stranger, R"({"Mail":"a@b.co"})"); });
  EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
  EXPECT_EQ(e.text(), "not found");
  e = error_of([&] { create(type, owner, R"({"Mail":"nope"})"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_TRUE(e.text().starts_with("Validation failed: ")) << e.text();
  EXPECT_EQ(rows_of(type, owner), 0);
}

// The update compares the caller's expected_updated_at with the row's stored time. The allowed
// distance includes its end: 1000 ms off is accepted and 1001 ms is a conflict, both earlier and
// later.
TEST_F(EntityRowWrites, VersionCheckAllowsOneSecondEitherWay) {
  const auto user = new_user();
  const auto type = native_type(user);
  auto row = create(type, user, R"({"Title":"v"})");
  const auto update = [&](std::optional<std::string> expected) {
    return rows::update_entity_row(pool(), user, row.row_id,
                                   UpdateEntityRowRequest{json(R"({"Title":"w"})"), std::nullopt, expected});
  };
  using std::chrono::milliseconds;
  // A refused update leaves updated_at alone, so both offsets are measured from the time the
  // create returned.
  for (const auto off : {milliseconds(1001), milliseconds(-1001)}) {
    const auto e = error_of([&] { update(time_text(row.updated_at + off)); });
    EXPECT_EQ(e.kind(), AppError::Kind::Conflict);
    EXPECT_EQ(e.text(), "Row was modified by another user. Reload and try again.");
  }
  // Each accepted update moves updated_at, so row has to be replaced by the result. Otherwise the
  // next offset would be measured from an outdated time and could end in a conflict.
  for (const auto off : {milliseconds(1000), milliseconds(-1000), milliseconds(0)}) {
    row = update(time_text(row.updated_at + off));
  }
  // Text that cannot be read as a time is the caller's mistake and answers bad request, not a
  // conflict.
  const auto e = error_of([&] { update(std::string("yesterday")); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(e.text(), "expected_updated_at is not an RFC 3339 date-time");
}

// The sent fields are laid over the stored ones: a is not sent and stays 1, b goes from 2 to 3,
// and c is new and null.
TEST_F(EntityRowWrites, UpdateMergesAndRecordsOnlyChangedFields) {
  const auto user = new_user();
  const auto type =
      shared_type(user, R"([{"name":"a","field_type":"number"},{"name":"b","field_type":"number"}])");
  // Created from "feed" so that field_metadata starts out empty. The entry for b found after the
  // update must then come from the update.
  const auto row = create(type, user, R"({"a":1,"b":2})", "feed");
  const auto updated = rows::update_entity_row(pool(), user, row.row_id,
                                               UpdateEntityRowRequest{json(R"({"b":3,"c":null})"), {}, {}});
  EXPECT_EQ(updated.data, json(R"({"a":1,"b":3,"c":null})"));
  const auto changed = json(pool()
                                .exec("SELECT changed_fields::text FROM entity_row_change_history "
                                      "WHERE entity_row_id = $1 AND change_type = 'update'",
                                      {pg::uuid(row.row_id)})
                                .one()
                                .get<std::string>(0));
  // c is missing although data now holds it: going from absent to null does not count as a change.
  // a is missing because it was not sent.
  EXPECT_EQ(changed, json(R"({"b":{"old":2,"new":3}})"));
  EXPECT_TRUE(updated.field_metadata.as_object().contains("b"));

  // A document alone records no history but still advances updated_at.
  const auto doc = rows::update_entity_row(
      pool(), user, row.row_id, UpdateEntityRowRequest{std::nullopt, std::string("notes"), std::nullopt});
  EXPECT_EQ(doc.document, std::optional<std::string>("notes"));
  EXPECT_GT(doc.updated_at, updated.updated_at);
  EXPECT_EQ(history_count(row.row_id, "update"), 1);

  // Another user's row is not found.
  const auto e = error_of([&] {
    rows::update_entity_row(pool(), new_user(), row.row_id,
                            UpdateEntityRowRequest{json(R"({"a":5})"), {}, {}});
  });
  EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
}

// An entry is flagged when a different user changed the same row within the 15 minutes before it.
// The flag goes on the new entry, and the earlier one is not touched afterwards.
TEST_F(EntityRowWrites, NearConflictFlagsOnlyTheLaterEntry) {
  const auto user_a = new_user();
  const auto user_b = new_user();
  const auto type = native_type(user_b);
  const auto row = create(type, user_b, R"({"Title":"shared"})");
  // An entry of user A five minutes ago (as another user's synced change lands it).
  const auto a_entry =
      pool()
          .exec(
              "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, "
              "change_type, created_at) VALUES ($1, $2, $3, 'update', now() - interval '5 minutes') "
              "RETURNING history_id",
              {pg::uuid(row.row_id), pg::uuid(type.id), pg::uuid(user_a)})
          .one()
          .get<Uuid>(0);
  rows::update_entity_row(pool(), user_b, row.row_id,
                          UpdateEntityRowRequest{json(R"({"Title":"b1"})"), {}, {}});
  // Filtering on 'update' leaves out the entry of the create. Ordering by time puts A's entry,
  // five minutes old, at index 0 and B's update at index 1.
  const auto flags = pool().exec(
      "SELECT user_id, near_conflict FROM entity_row_change_history WHERE entity_row_id = $1 AND change_type "
      "= "
      "'update' ORDER BY created_at",
      {pg::uuid(row.row_id)});
  ASSERT_EQ(flags.size(), 2);
  EXPECT_EQ(flags[0].get<Uuid>(0), user_a);
  EXPECT_FALSE(flags[0].get<bool>(1));
  EXPECT_TRUE(flags[1].get<bool>(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_row_change_history WHERE history_id = $1 AND near_conflict",
                  {pg::uuid(a_entry)}),
            0);

  // The same user alone flags nothing; an entry older than 15 minutes neither.
  const auto alone = create(type, user_b, R"({"Title":"solo"})");
  // Sixteen minutes is just outside the window. The entry of B's own create is moments old but
  // comes from the same user, so neither may raise the flag on the next update.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "created_at) "
      "VALUES ($1, $2, $3, 'update', now() - interval '16 minutes')",
      {pg::uuid(alone.row_id), pg::uuid(type.id), pg::uuid(user_a)});
  rows::update_entity_row(pool(), user_b, alone.row_id,
                          UpdateEntityRowRequest{json(R"({"Title":"s2"})"), {}, {}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_row_id = $1 AND near_conflict",
                  {pg::uuid(alone.row_id)}),
            0);
}

// A rule fires when a write moves its field from another value to the target, here from open to
// done. The outbox then gets one entry for each channel of the rule.
TEST_F(EntityRowWrites, WatchRulesQueueOneEntryPerChannelOnTheTransition) {
  const auto user = new_user();
  const auto type = native_type(user);
  // The channels are stored as a JSON array in the given order. That order matters in the second
  // half, where the accepted channel stands before the refused one.
  const auto add_rule = [&](std::string_view channels) {
    pool().exec(
        "INSERT INTO notification_watch_rules (user_id, name, entity_type_id, field_name, target_value, "
        "channels) "
        "VALUES ($1, 'Done', $2, 'status', 'done', $3)",
        {pg::uuid(user), pg::uuid(type.id), pg::jsonb(std::string(channels))});
  };
  add_rule(R"(["gmail","telegram"])");
  const auto row = create(type, user, R"({"status":"open"})");
  rows::update_entity_row(pool(), user, row.row_id,
                          UpdateEntityRowRequest{json(R"({"status":"done"})"), {}, {}});
  // Sorted by channel so that index 0 is gmail and index 1 telegram, whatever the order in which
  // they were queued.
  const auto outbox = pool().exec(
      "SELECT channel, triggering_old_value, triggering_new_value, subject, body FROM notification_outbox "
      "WHERE triggering_row_id = $1 ORDER BY channel",
      {pg::uuid(row.row_id)});
  ASSERT_EQ(outbox.size(), 2);
  EXPECT_EQ(outbox[0].get<std::string>(0), "gmail");
  EXPECT_EQ(outbox[1].get<std::string>(0), "telegram");
  EXPECT_EQ(outbox[0].get<std::string>(1), "open");
  EXPECT_EQ(outbox[0].get<std::string>(2), "done");
  // The subject is made of the rule's name, the field and the target value.
  EXPECT_EQ(outbox[0].get<std::string>(3), "Done (status \u2192 done)");
  EXPECT_EQ(outbox[0].get<std::string>(4),
            "Rule 'Done' triggered.\n\nField: status\nOld value: open\nNew value: "
            "done\nRow id: " +
                row.row_id.str() + "\n");
  // Staying at the target fires nothing.
  rows::update_entity_row(pool(), user, row.row_id,
                          UpdateEntityRowRequest{json(R"({"status":"done"})"), {}, {}});
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM notification_outbox WHERE triggering_row_id = $1", {pg::uuid(row.row_id)}),
      2);

  // A channel the outbox refuses ends the evaluation after the entries before it; the update stands.
  pool().exec("DELETE FROM notification_watch_rules WHERE entity_type_id = $1", {pg::uuid(type.id)});
  add_rule(R"(["gmail","sms"])");
  // A new row has an id the outbox has not seen, so the counts below start from zero.
  const auto second = create(type, user, R"({"status":"open"})");
  // Must exist before the update runs, since the failed rule shows up in the log and not as an
  // error to the caller.
  zarvo_test::LogLines logs;
  const auto updated = rows::update_entity_row(pool(), user, second.row_id,
                                               UpdateEntityRowRequest{json(R"({"status":"done"})"), {}, {}});
  EXPECT_EQ(updated.data.at("status"), "done");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM notification_outbox WHERE triggering_row_id = $1 AND channel = 'gmail'",
            {pg::uuid(second.row_id)}),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_outbox WHERE triggering_row_id = $1",
                  {pg::uuid(second.row_id)}),
            1);
  // The row's id in the line ties it to this update. A count of 1 also shows that the failure was
  // logged once and not per channel.
  EXPECT_EQ(logs.count("[notify] rule evaluation failed for row " + second.row_id.str() + ": "), 1);
  EXPECT_EQ(history_count(second.row_id, "update"), 1) << "the history entry stays";
}

// The attempt by another user comes first. If it had deleted the row or left a history entry, the
// owner's delete or the final count of 1 would fail.
TEST_F(EntityRowWrites, DeleteRecordsEveryOldValueOnce) {
  const auto user = new_user();
  for (const auto& type : {native_type(user), shared_type(user)}) {
    SCOPED_TRACE(type.table.value_or("custom_entity_rows"));
    const auto row = create(type, user, R"({"Title":"gone","Amount":4})");
    const auto other = new_user();
    EXPECT_EQ(error_of([&] { rows::delete_entity_row(pool(), row.row_id, other); }).kind(),
              AppError::Kind::NotFound);
    rows::delete_entity_row(pool(), row.row_id, user);
    const auto changed = json(pool()
                                  .exec("SELECT changed_fields::text FROM entity_row_change_history WHERE "
                                        "entity_row_id = $1 AND change_type = 'delete' AND source = 'human'",
                                        {pg::uuid(row.row_id)})
                                  .one()
                                  .get<std::string>(0));
    EXPECT_EQ(changed.at("Title"), json(R"({"old":"gone","new":null})"));
    // Num was never sent by the test. The service drew 1 for the type's first row, and the delete
    // records that value as well.
    EXPECT_EQ(changed.at("Num"), json(R"({"old":1,"new":null})"));
    // The row is gone, so a repeated delete is not found and adds no second entry.
    const auto e = error_of([&] { rows::delete_entity_row(pool(), row.row_id, user); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
    EXPECT_EQ(history_count(row.row_id, "delete"), 1);
  }
}

// A write that waits for another on the same row records, as the row's old values, what the other
// wrote: an update and a delete each, on both stores.
TEST_F(EntityRowWrites, AWriteAfterAnotherOnTheRowRecordsWhatThatOneWrote) {
  const auto user = new_user();
  // Polls until some session in this database waits for a lock, which here is the later write. It
  // gives up after 2000 rounds of 5 ms, about ten seconds, without failing by itself; the checks
  // after the join decide.
  const auto wait_for_a_lock = [] {
    for (int i = 0; i < 2000; ++i) {
      if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock'") > 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (const auto& type : {native_type(user), shared_type(user)}) {
    for (const std::string_view second : {"update", "delete"}) {
      SCOPED_TRACE(std::string(second) + " on " + type.table.value_or("custom_entity_rows"));
      const auto row = create(type, user, R"({"Title":"one"})");
      // The update runs in this open transaction, so the row stays locked until the commit and the
      // write of the other thread has to wait.
      auto first = pool().begin();
      rows::update_entity_row(pool(), first, user, row.row_id,
                              UpdateEntityRowRequest{json(R"({"Title":"two"})"), {}, {}});
      // Set by the thread and read after its join, so it needs no lock.
      std::optional<std::string> failure;
      std::thread later([&] {
        try {
          if (second == "update")
            rows::update_entity_row(pool(), user, row.row_id,
                                    UpdateEntityRowRequest{json(R"({"Title":"three"})"), {}, {}});
          else
            rows::delete_entity_row(pool(), row.row_id, user);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
      // Committing before the other write waits would let it start on a row already settled, and
      // the waiting case would go untested.
      wait_for_a_lock();
      first.commit();
      later.join();
      ASSERT_FALSE(failure) << *failure;
      // The first update's entry has 'two' as its new value and is filtered out. A delete has null
      // there, which IS DISTINCT FROM keeps, while a plain <> would give null and drop the entry.
      const auto changed = json(pool()
                                    .exec("SELECT changed_fields::text FROM entity_row_change_history WHERE "
                                          "entity_row_id = $1 AND change_type = $2 AND "
                                          "changed_fields->'Title'->>'new' IS DISTINCT FROM 'two'",
                                          {pg::uuid(row.row_id), pg::text(second)})
                                    .one()
                                    .get<std::string>(0));
      // Seeing 'one' here would mean that the old values were read before the wait for the lock
      // and never refreshed.
      EXPECT_EQ(changed.at("Title").at("old"), bj::value("two"));
    }
  }
}

// Both the type and the user are deleted. A foreign key that cascades from either to the history
// would remove the entry.
TEST_F(EntityRowWrites, HistoryOutlivesItsTypeAndUser) {
  const auto user = new_user();
  const auto type = native_type(user);
  const auto row = create(type, user, R"({"Title":"kept"})");
  ets::delete_entity_type(pool(), user, type.id);
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(user)});
  EXPECT_EQ(history_count(row.row_id, "create"), 1);
}

TEST_F(EntityRowWrites, WritesRunInsideTheCallersTransaction) {
  const auto user = new_user();
  const auto type = native_type(user);
  // Declared outside the block because the history is searched for this id after the transaction
  // has been dropped.
  Uuid row_id;
  {
    auto tx = pool().begin();
    const auto row = rows::create_entity_row(
        pool(), tx, user, type.id, CreateEntityRowRequest{json(R"({"Title":"tx"})"), std::nullopt}, "user");
    row_id = row.row_id;
    // The row is not committed yet, so the update can find it just because it runs in the same
    // transaction.
    rows::update_entity_row(pool(), tx, user, row_id,
                            UpdateEntityRowRequest{json(R"({"Title":"tx2"})"), {}, {}});
    // Dropped uncommitted: neither the row nor its history stays.
  }
  EXPECT_EQ(rows_of(type, user), 0);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_row_id = $1", {pg::uuid(row_id)}),
      0);
  {
    // Created and deleted in one transaction, the row leaves nothing in the table, yet both steps
    // must stay in the history.
    auto tx = pool().begin();
    const auto row = rows::create_entity_row(
        pool(), tx, user, type.id, CreateEntityRowRequest{json(R"({"Title":"kept"})"), std::nullopt}, "user");
    rows::delete_entity_row(pool(), tx, row.row_id, user);
    tx.commit();
    // These counts go through the pool and not through tx, so they see the entries because the
    // commit came first.
    EXPECT_EQ(history_count(row.row_id, "create"), 1);
    EXPECT_EQ(history_count(row.row_id, "delete"), 1);
  }
  EXPECT_EQ(rows_of(type, user), 0);
}

// Forty-five rows make two full pages of 20 and a last one of 5, which reaches the middle, the end
// and the space beyond it.
TEST_F(EntityRowWrites, PagingOverFortyFiveRows) {
  const auto user = new_user();
  for (const auto& type : {native_type(user), shared_type(user)}) {
    SCOPED_TRACE(type.table.value_or("custom_entity_rows"));
    for (int i = 0; i < 45; ++i) create(type, user, R"({"Title":"p"})", "feed");
    // limit and offset are what the caller sends; want_limit and want_offset are what the page
    // reports after defaults and bounds have been applied.
    struct Case {
      std::optional<std::int64_t> limit, offset;
      std::int64_t want_limit, want_offset;
      std::size_t rows;
      bool has_more;
    };
    // A missing limit becomes 20, and a given one is held between 1 and 500, so 0 and -5 give 1
    // and 1000 gives 500. An offset of -3 becomes 0. has_more means that rows remain after the
    // page: 20 + 20 = 40 leaves five, while 25 + 20 = 45 leaves none. With the largest offset, a
    // sum of offset and page size must not overflow into a wrong true.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 20, 0, 20, true},
        {20, 20, 20, 20, 20, true},
        {20, 25, 20, 25, 20, false},
        {20, 40, 20, 40, 5, false},
        {0, -3, 1, 0, 1, true},
        {-5, 0, 1, 0, 1, true},
        {1000, 0, 500, 0, 45, false},
        {20, 100, 20, 100, 0, false},
        {500, std::numeric_limits<std::int64_t>::max(), 500, std::numeric_limits<std::int64_t>::max(), 0,
         false},
    };
    for (const auto& c : cases) {
      const auto page = rows::list_entity_rows_paginated(pool(), user, type.id, {c.limit, c.offset});
      EXPECT_EQ(page.limit, c.want_limit);
      EXPECT_EQ(page.offset, c.want_offset);
      EXPECT_EQ(page.data.size(), c.rows);
      // The total counts the type's rows and not the page's, so it is 45 even where the page is
      // empty.
      EXPECT_EQ(page.total_count, 45);
      EXPECT_EQ(page.has_more, c.has_more) << c.want_offset;
    }
  }
  EXPECT_EQ(error_of([&] {
              rows::list_entity_rows_paginated(pool(), new_user(), shared_type(user).id, {});
            }).kind(),
            AppError::Kind::NotFound);
}

// The first row holds 1. Had the dry run kept its row or its draw, the create after it would get 3
// instead of 2.
TEST_F(EntityRowWrites, DryRunLeavesNothingAndTheNextCreateDrawsTheSameNumber) {
  const auto user = new_user();
  const auto type = native_type(user);
  create(type, user, R"({"Title":"first"})");
  rows::dry_run_insert(pool(), user, type.id, json(R"({"Title":"dry"})"), "feed");
  EXPECT_EQ(rows_of(type, user), 1);
  EXPECT_EQ(create(type, user, R"({"Title":"second"})").data.at("Num"), 2);

  auto e =
      error_of([&] { rows::dry_run_insert(pool(), user, type.id, json(R"({"Amount":"abc"})"), "feed"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_TRUE(e.text().starts_with("Validation failed: Amount: Value must be a number")) << e.text();

  // Repeats the check on a shared type. The undefined key Other does not make up for the missing
  // Need, and a complete dry run leaves the shared table empty as well.
  const auto shared = shared_type(user, R"([{"name":"Need","field_type":"text","required":true}])");
  e = error_of([&] { rows::dry_run_insert(pool(), user, shared.id, json(R"({"Other":1})"), "feed"); });
  EXPECT_EQ(e.text(), "Missing required field(s): Need");
  rows::dry_run_insert(pool(), user, shared.id, json(R"({"Need":"x"})"), "feed");
  EXPECT_EQ(rows_of(shared, user), 0);
  EXPECT_EQ(error_of([&] { rows::dry_run_insert(pool(), new_user(), type.id, json("{}"), "feed"); }).kind(),
            AppError::Kind::NotFound);
}

TEST_F(EntityRowWrites, BulkCreateStoresAllOrNothing) {
  const auto user = new_user();
  const auto type =
      native_type(user, R"([{"name":"Title","field_type":"text"},{"name":"Mail","field_type":"email"},
    {"name":"Amount","field_type":"number"},{"name":"Num","field_type":"auto_increment"},
    {"name":"Key","field_type":"uid"}])");
  create(type, user, R"({"Title":"before"})");  // holds number 1

  // The faulty row is the last of 5000, so many good rows come before it. Row numbers in the
  // message count from zero, hence 4999, and the table must still hold just the row created above.
  std::vector<bj::value> batch(5000, json(R"({"Title":"bulk","Mail":"a@b.co"})"));
  batch.back() = json(R"({"Mail":"not mail"})");
  auto e = error_of([&] { rows::bulk_create_rows(pool(), user, type.id, batch, "seed"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_TRUE(e.text().starts_with("Row 4999: Bad request: Validation failed: ")) << e.text();
  EXPECT_EQ(rows_of(type, user), 1);

  batch.back() = json(R"({"Amount":"abc"})");  // refused before the statement, as the column would
  e = error_of([&] { rows::bulk_create_rows(pool(), user, type.id, batch, "seed"); });
  EXPECT_TRUE(
      e.text().starts_with("Row 4999: Bad request: Validation failed: Amount: Value must be a number"))
      << e.text();
  EXPECT_EQ(rows_of(type, user), 1);

  std::vector<bj::value> good(300, json(R"({"Title":"ok"})"));
  // Bulk create keeps a number that is sent, whereas a single create replaces it. The other 299
  // rows draw on from the existing 1 and get 2 to 300, so the 1000 inside the batch does not push
  // them up.
  good[5] = json(R"({"Title":"kept","Num":1000})");
  EXPECT_EQ(rows::bulk_create_rows(pool(), user, type.id, good, "seed"), 300u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT \"num\") FROM " + *type.table + " WHERE \"num\" BETWEEN 2 AND 300"),
            299);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *type.table + " WHERE \"num\" = 1000"), 1);
  // The 300 loaded rows and the one created before make 301, so each row got a uid of its own
  // although none was sent.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT \"key\") FROM " + *type.table), 301);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *type.table + " WHERE source = 'seed'"), 300);
  // Unlike a single create, a bulk create writes no history entries.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = $1 AND source = 'seed'",
            {pg::uuid(type.id)}),
      0);
  // With an empty batch the unknown type id does not matter: the answer is 0 and not a not-found
  // error.
  EXPECT_EQ(rows::bulk_create_rows(pool(), user, Uuid::v4(), {}, "seed"), 0u);
}

// A value validation lets through but the column refuses (a whole number past the integer
// column's range) fails its batch's one INSERT; the row is then found by halving the batch and
// named, and nothing is stored. A given row id that is taken is named as well.
TEST_F(EntityRowWrites, BulkCreateNamesTheRowTheTableRefuses) {
  const auto user = new_user();
  const auto type =
      native_type(user, R"([{"name":"Title","field_type":"text"},{"name":"Count","field_type":"integer"}])");
  std::vector<bj::value> batch(3000, json(R"({"Title":"bulk","Count":1})"));
  // 3,000,000,000 is above 2,147,483,647, the most a four-byte integer holds. The row sits well
  // inside the batch, so halving has to narrow down to it from both sides.
  batch[2345] = json(R"({"Title":"big","Count":3000000000})");
  auto e = error_of([&] { rows::bulk_create_rows(pool(), user, type.id, batch, "seed"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_TRUE(e.text().starts_with("Row 2345: ")) << e.text();
  EXPECT_EQ(rows_of(type, user), 0);

  const Uuid taken = Uuid::v4();
  {
    auto tx = pool().begin();
    EXPECT_EQ(rows::bulk_create_rows(tx, user, type.id, {json(R"({"Title":"first"})")}, "seed", {taken}), 1u);
    tx.commit();
  }
  std::vector<bj::value> again(10, json(R"({"Title":"again"})"));
  // Runs parallel to the rows: entry i is the id for row i, and an empty entry leaves the choice
  // of id to the store. Row 2 gets a fresh id and row 7 the taken one, so row 7 is the one to be
  // named.
  std::vector<std::optional<Uuid>> ids(10);
  ids[7] = taken;
  ids[2] = Uuid::v4();
  // The error leaves the lambda before the commit, so the transaction is dropped and the rows that
  // were fine are not stored either.
  e = error_of([&] {
    auto tx = pool().begin();
    rows::bulk_create_rows(tx, user, type.id, again, "seed", ids);
    tx.commit();
  });
  EXPECT_EQ(e.text(), "Row 7: row id " + taken.str() + " is taken");
  EXPECT_EQ(rows_of(type, user), 1);
  // With the clash removed the same batch goes through: 10 rows added to the 1 already there make
  // 11.
  ids[7].reset();
  {
    auto tx = pool().begin();
    EXPECT_EQ(rows::bulk_create_rows(tx, user, type.id, again, "seed", ids), 10u);
    tx.commit();
  }
  EXPECT_EQ(rows_of(type, user), 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *type.table + " WHERE row_id = $1 AND title = 'again'",
                  {pg::uuid(*ids[2])}),
            1);
}

// A bulk load that grows its table by much of what the planner knows of it leaves the table
// analyzed once it has committed (the planner's row count is then the table's); a small load, a
// load onto a large table and a load rolled back leave the statistics as they were.
TEST_F(EntityRowWrites, ABulkLoadThatGrowsItsTableHasItAnalyzedAfterItsCommit) {
  struct Case {
    const char* name;
    int before;     // rows stored first (then analyzed, when any)
    int added;      // rows of the bulk load
    bool commit;    // the load commits
    bool analyzed;  // the load leaves the table analyzed
  };
  // The load has to be large both in itself and against the table. 1,500 rows are fifteen times
  // the 100 known ones and still too few, while 2,500 rows are more than that but a small share of
  // 40,000.
  const Case cases[] = {
      {"3,000 onto 100", 100, 3000, true, true},
      {"3,000 onto a table never analyzed", 0, 3000, true, true},
      {"1,500 onto 100: less than a page", 100, 1500, true, false},
      {"2,500 onto 40,000: a sixteenth", 40000, 2500, true, false},
      {"3,000 onto 100, rolled back", 100, 3000, false, false},
  };
  const auto user = new_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = native_type(user, R"([{"name":"Title","field_type":"text"}])");
    const std::string table = pg::quote_ident(*type.table);
    if (c.before > 0) {
      pool().exec("INSERT INTO " + table +
                      " (user_id, title) SELECT $1, 'before ' || i FROM generate_series(1, $2) i",
                  {pg::uuid(user), pg::int4(c.before)});
      // Brings the planner's count in line with the rows stored so far, so that the load is
      // measured against a known size.
      pool().exec("ANALYZE " + table);
    }
    // reltuples is the planner's row estimate, which plain inserts do not change and ANALYZE does.
    // A changed value after the load therefore shows that the table was analyzed.
    const auto known = [&] {
      return pool()
          .exec("SELECT reltuples FROM pg_class WHERE oid = to_regclass($1)", {pg::text(table)})
          .one()
          .get<double>(0);
    };
    const double before = known();
    const std::vector<bj::value> batch(static_cast<std::size_t>(c.added), json(R"({"Title":"bulk"})"));
    {
      // The caller owns this transaction, so when the bulk create returns it is still open whether
      // the rows will stay. The analysis has to follow from the commit.
      auto tx = pool().begin();
      ASSERT_EQ(rows::bulk_create_rows(tx, user, type.id, batch, "seed"),
                static_cast<std::uint64_t>(c.added));
      // Without the commit, leaving the block rolls the load back, and the statistics must stay as
      // they were.
      if (c.commit) tx.commit();
    }
    EXPECT_EQ(rows_of(type, user), c.commit ? c.before + c.added : c.before);
    if (c.analyzed)
      EXPECT_EQ(known(), static_cast<double>(c.before + c.added));
    else
      EXPECT_EQ(known(), before);
  }
}

TEST_F(EntityRowWrites, BulkCreateKeepsDetachedReferencesAsMetadata) {
  const auto user = new_user();
  const auto target = shared_type(user);
  const auto type = shared_type(user, R"([{"name":"Ref","field_type":"text","reference_entity_type_id":")" +
                                          target.id.str() + R"("}])");
  // The object stands where a reference belongs. The stored value becomes null, _detached_ref
  // moves to the field's metadata, and the other key x is dropped.
  ASSERT_EQ(rows::bulk_create_rows(pool(), user, type.id, {json(R"({"Ref":{"_detached_ref":"Acme","x":1}})")},
                                   "seed"),
            1u);
  const auto stored =
      pool()
          .exec("SELECT data::text, field_metadata::text FROM custom_entity_rows WHERE entity_type_id = $1",
                {pg::uuid(type.id)})
          .one();
  EXPECT_EQ(json(stored.get<std::string>(0)), json(R"({"Ref":null})"));
  EXPECT_EQ(json(stored.get<std::string>(1)), json(R"({"Ref":{"_detached_ref":"Acme"}})"));
}

TEST_F(EntityRowWrites, BackfillNumbersRowsInCreationOrderOnBothStores) {
  const auto user = new_user();
  // Shared store: rows at 09:00, 10:00 and 11:00 without numbers beside one holding 7.
  const auto fields = R"([{"name":"Num","field_type":"auto_increment"}])";
  const auto shared = shared_type(user, fields);
  const auto add = [&](std::string_view data, int hour) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_rows (entity_type_id, user_id, data, created_at) VALUES ($1, $2, $3, "
            "date_trunc('day', now()) + make_interval(hours => $4)) RETURNING row_id",
            {pg::uuid(shared.id), pg::uuid(user), pg::jsonb(std::string(data)), pg::int4(hour)})
        .one()
        .get<Uuid>(0);
  };
  // Added in the order nine, eleven, ten, so that numbering by insertion would give a result
  // different from numbering by created_at.
  const auto nine = add("{}", 9);
  const auto eleven = add(R"({"Num":null})", 11);
  const auto ten = add(R"({"Other":"x"})", 10);
  add(R"({"Num":7})", 8);
  add(R"({"Num":"12"})", 7);
  const auto defs = zarvo_backend::models::orchestration::field_definitions_or_empty(field_list(fields));
  // Three rows lack a number, whether the key is absent or null. The text "12" is not taken as the
  // highest number, and its row is not counted as lacking one. Numbering thus goes on after 7 with
  // 8, 9 and 10.
  EXPECT_EQ(rows::backfill_auto_increment_columns(pool(), defs, user, shared.id), 3u);
  const auto number_of = [](const Uuid& id) {
    return json(pool()
                    .exec("SELECT data::text FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(id)})
                    .one()
                    .get<std::string>(0))
        .at("Num");
  };
  EXPECT_EQ(number_of(nine), 8);
  EXPECT_EQ(number_of(ten), 9);
  EXPECT_EQ(number_of(eleven), 10);

  // Native store: rows without a number get one, in creation order, after the highest.
  const auto native = native_type(
      user, R"([{"name":"Title","field_type":"text"},{"name":"Num","field_type":"auto_increment"}])");
  // t0 is dated 10 hours back, t1 9 and t2 8, so t0 is the oldest. With 4 as the highest number
  // present, they get 5, 6 and 7.
  for (int i = 0; i < 3; ++i)
    pool().exec("INSERT INTO " + *native.table +
                    " (user_id, \"title\", created_at) VALUES ($1, $2, now() - make_interval(hours => $3))",
                {pg::uuid(user), pg::text("t" + std::to_string(i)), pg::int4(10 - i)});
  pool().exec("INSERT INTO " + *native.table + " (user_id, \"num\") VALUES ($1, 4)", {pg::uuid(user)});
  const auto native_defs = zarvo_backend::models::orchestration::field_definitions_or_empty(
      field_list(R"([{"name":"Title","field_type":"text"},{"name":"Num","field_type":"auto_increment"}])"));
  EXPECT_EQ(rows::backfill_auto_increment_columns(pool(), native_defs, user, native.id), 3u);
  // The row holding 4 was stored without a title, so this condition leaves it out and the three
  // backfilled rows remain.
  const auto order = pool().exec("SELECT \"title\", \"num\" FROM " + *native.table +
                                 " WHERE \"title\" IS NOT NULL ORDER BY created_at");
  ASSERT_EQ(order.size(), 3);
  EXPECT_EQ(order[0].get<std::string>(0), "t0");
  EXPECT_EQ(order[0].get<std::int64_t>(1), 5);
  EXPECT_EQ(order[2].get<std::int64_t>(1), 7);
}

TEST_F(EntityRowWrites, SearchAcrossTypes) {
  const auto user = new_user();
  const auto fields = R"([{"name":"Title","field_type":"text"},{"name":"Amount","field_type":"number"}])";
  const auto native = native_type(user, fields);
  const auto shared = shared_type(user, fields);
  const auto a = create(native, user, R"({"Title":"ÄRGER im Büro","Amount":120})");
  const auto b = create(shared, user, R"({"Title":"50% off_now","Amount":3})");
  const auto c = create(shared, user, R"({"Title":"plain"})", "feed");
  // By default there is no practical limit, no offset and no restriction on types, so most checks
  // need just the search text.
  const auto search = [&](std::string_view q, std::uint64_t limit = std::numeric_limits<std::int64_t>::max(),
                          std::uint64_t offset = 0, std::optional<std::vector<Uuid>> types = std::nullopt) {
    return rows::search_across_entities(pool(), user, q, types, std::nullopt, limit, offset);
  };
  const auto ids = [](const std::vector<zarvo_backend::models::orchestration::GlobalSearchResult>& hits) {
    std::vector<Uuid> out;
    for (const auto& h : hits) out.push_back(h.row_id);
    return out;
  };

  // Full Unicode case folding both ways; numbers match by their JSON text.
  auto hits = search("ärger");
  ASSERT_EQ(ids(hits), std::vector<Uuid>{a.row_id});
  EXPECT_EQ(hits[0].matching_fields, std::vector<std::string>{"Title"});
  EXPECT_EQ(hits[0].entity_type_name.substr(0, 7), "Native ");
  // The amount 120 is searched as the text "120", which contains "12".
  EXPECT_EQ(search("12")[0].matching_fields, std::vector<std::string>{"Amount"});

  // Only the values of the type's own fields match: never a system column (the row's id, its
  // owner, its times, its source) nor a field's name.
  for (const auto& q : {a.row_id.str().substr(0, 8), user.str(), std::string("2026"), std::string("feed"),
                        std::string("Title")})
    EXPECT_TRUE(search(q).empty()) << q;

  // Wildcards are taken literally.
  hits = search("0% off");
  ASSERT_EQ(ids(hits), std::vector<Uuid>{b.row_id});
  EXPECT_EQ(hits[0].matching_fields, std::vector<std::string>{"Title"});
  // As a LIKE pattern, "o_f" would match the "off" in the second row. Taken literally it occurs
  // nowhere.
  EXPECT_TRUE(search("o_f").empty());
  // As patterns, both signs would match all three rows. As plain characters they occur in "50%
  // off_now" alone.
  EXPECT_TRUE(search("%").size() == 1u && search("_").size() == 1u);

  // The empty text finds every row newest first with every member matching; paging.
  hits = search("");
  EXPECT_EQ(ids(hits), (std::vector<Uuid>{c.row_id, b.row_id, a.row_id}));
  // The matching fields come in order of name, Amount before Title, although the type defines
  // Title first.
  EXPECT_EQ(hits[1].matching_fields, (std::vector<std::string>{"Amount", "Title"}));
  // From the order c, b, a, skipping one and taking one leaves b, so paging applies to the merged
  // result of both stores.
  EXPECT_EQ(ids(search("", 1, 1)), std::vector<Uuid>{b.row_id});
  EXPECT_TRUE(search("", 0).empty());
  // An offset equal to the three hits is already past the end and gives an empty page, not an
  // error.
  EXPECT_TRUE(search("", 5, 3).empty());
  EXPECT_EQ(ids(search("", 2, 0, std::vector<Uuid>{native.id})), std::vector<Uuid>{a.row_id});
  // An empty list of types restricts nothing, just as no list does, so the rows of both types are
  // found.
  EXPECT_EQ(search("", 5, 0, std::vector<Uuid>{}).size(), 3u);

  // A dropped table is skipped; the other types still answer.
  pool().exec("DROP TABLE " + *native.table);
  EXPECT_EQ(ids(search("")), (std::vector<Uuid>{c.row_id, b.row_id}));
}

}  // namespace
