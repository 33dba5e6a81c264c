// The row push receiver: updates checked field by field, held-back conflicts, deletes that a
// later local edit holds back, references cleared before a native delete, every applied change
// logged as coming from sync, and bodies the reader refuses.
#include "backend/sync/sync_test_support.hpp"
#include "services/sync/sync_service.hpp"

namespace zarvo_sync_test {
namespace {

namespace service = zarvo_backend::services::sync_service;

// Calls the comparison directly, with no backend or database. A field conflicts when the values
// differ, both times can be read and the local time is equal or later; if one of these fails, the
// received value may be applied.
TEST(SyncFieldConflicts, AFieldIsHeldBackOnlyWhenBothSidesDateItAndTheLocalDateIsNotEarlier) {
  // One second apart: t0 against t0 is the tie, and swapping t0 and t1 between the sides gives the
  // two clear outcomes.
  const std::string t0 = "2026-03-01T10:00:00Z", t1 = "2026-03-01T10:00:01Z";
  struct Case {
    const char* name;
    bj::value local, local_meta, remote, remote_meta;
    std::vector<std::string> conflicting;
  };
  // Times are compared as instants, so 12:00 at +02:00 ties with 10:00Z. Values are compared by
  // JSON kind as well, so the integer 1 differs from 1.0 and from "1". Missing or unreadable times
  // on one side leave nothing to compare, and the received value wins.
  const Case cases[] = {
      {"equal times conflict",
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {"a"}},
      {"a later local time conflicts",
       parse(R"({"a":1})"),
       dated({{"a", t1}}),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {"a"}},
      {"a later remote time wins",
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       parse(R"({"a":2})"),
       dated({{"a", t1}}),
       {}},
      {"the same offset-shifted instant conflicts",
       parse(R"({"a":1})"),
       dated({{"a", "2026-03-01T12:00:00+02:00"}}),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {"a"}},
      {"equal values never conflict",
       parse(R"({"a":1})"),
       dated({{"a", t1}}),
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       {}},
      {"1 and 1.0 differ",
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       parse(R"({"a":1.0})"),
       dated({{"a", t0}}),
       {"a"}},
      {"1 and \"1\" differ",
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       parse(R"({"a":"1"})"),
       dated({{"a", t0}}),
       {"a"}},
      {"no remote time: received wins",
       parse(R"({"a":1})"),
       dated({{"a", t1}}),
       parse(R"({"a":2})"),
       parse("{}"),
       {}},
      {"no local time: received wins",
       parse(R"({"a":1})"),
       parse("{}"),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {}},
      {"an unreadable time: received wins",
       parse(R"({"a":1})"),
       dated({{"a", "yesterday"}}),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {}},
      {"a field the local row lacks compares with null",
       parse("{}"),
       dated({{"a", t0}}),
       parse(R"({"a":2})"),
       dated({{"a", t0}}),
       {"a"}},
      {"keys in byte order",
       parse(R"({"a":1,"b":1})"),
       dated({{"a", t0}, {"b", t0}}),
       parse(R"({"b":2,"a":2})"),
       dated({{"a", t0}, {"b", t0}}),
       {"a", "b"}},
      {"remote data not an object",
       parse(R"({"a":1})"),
       dated({{"a", t0}}),
       parse("[1]"),
       dated({{"a", t0}}),
       {}},
  };
  for (const auto& c : cases) {
    const auto found = service::detect_field_conflicts(c.local, c.local_meta, c.remote, c.remote_meta);
    // The comparison includes the order: the case with two fields sends "b" before "a" and still
    // expects "a" first.
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.field_name);
    EXPECT_EQ(names, c.conflicting) << c.name;
  }
  const auto one = service::detect_field_conflicts(parse(R"({"a":1})"), dated({{"a", t0}}),
                                                   parse(R"({"a":2})"), dated({{"a", t0}}));
  ASSERT_EQ(one.size(), 1u);
  // Checks the remaining members too: the name, the local and then the remote value, the local and
  // then the remote time.
  EXPECT_EQ(one[0], (service::FieldConflict{"a", 1, 2, t0, t0}));
}

// Adds nothing to the base fixture; the separate type gives the push tests a suite name of their
// own.
class SyncPush : public SyncSuite {};

TEST_F(SyncPush, AnEmptyPushAnswersNoResultsAndAnUnknownKindTouchesNothing) {
  auto answer = post("/api/sync/push", R"({"changes":[]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"results":[]})");

  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  shared_row(type, row, R"({"a":"kept"})");
  // An unknown kind is an error of that single change, told in its result, not a failure of the
  // request. The row and its history must be as before.
  auto result = push_one({type, row, "upsert", parse(R"({"a":"new"})")});
  EXPECT_EQ(bj::serialize(result),
            R"({"row_id":")" + row.str() + R"(","status":"error","error":"Unknown change_type: upsert"})");
  EXPECT_EQ(read_row(row)->at("data"), parse(R"({"a":"kept"})"));
  EXPECT_TRUE(history(row).empty());
}

// Takes one row through a held-back update, a newer one, an undated one and one that changes
// nothing, each building on the state the previous left.
TEST_F(SyncPush, UpdatesOfASharedTableRowMergeConflictOrApplyByTheirFieldTimes) {
  const Uuid type = shared_type(
      R"([{"name":"a","field_type":"text","required":false},{"name":"b","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  const std::string t0 = "2026-03-01T10:00:00Z", t1 = "2026-03-01T10:00:01Z";
  // The key "c" is neither a field of the type nor dated. It is there to show that an update
  // merges over the stored data and does not replace it.
  shared_row(type, row, R"({"a":"local","b":"local","c":"only here"})",
             bj::serialize(dated({{"a", t0}, {"b", t0}})));

  // Equal times on a differing field: held back whole, the harmless field included.
  auto held =
      push_one({type, row, "update", parse(R"({"a":"remote","b":"local"})"), dated({{"a", t0}, {"b", t0}})});
  EXPECT_EQ(status_of(held), "conflict");
  // Only "a" is listed, as "b" has the same value on both sides. Still, one conflicting field
  // holds back the whole change.
  ASSERT_EQ(held.at("conflicts").as_array().size(), 1u);
  EXPECT_EQ(bj::serialize(held.at("conflicts").at(0)),
            R"({"field_name":"a","local_value":"local","remote_value":"remote","local_updated_at":")" + t0 +
                R"(","remote_updated_at":")" + t0 + R"("})");
  // A field conflict explains itself through its list; the error text is used by the held-back
  // delete instead.
  EXPECT_FALSE(held.contains("error"));
  EXPECT_EQ(read_row(row)->at("data").at("a"), "local");
  EXPECT_TRUE(history(row).empty());
  auto conflict =
      pool()
          .exec(
              "SELECT user_id, connection_id, conflict_type, status, local_data::text, remote_data::text, "
              "local_field_metadata::text, remote_field_metadata::text FROM sync_conflicts "
              "WHERE row_id = $1",
              {pg::uuid(row)})
          .one();
  EXPECT_EQ(conflict.get<Uuid>(0), user_);
  EXPECT_EQ(conflict.get<std::string>(1), "default");
  EXPECT_EQ(conflict.get<std::string>(2), "update_update");
  EXPECT_EQ(conflict.get<std::string>(3), "pending");
  // The conflict stores the local row in full, with "c", but of the remote side just the fields
  // that were sent.
  EXPECT_EQ(parse(conflict.get<std::string>(4)), parse(R"({"a":"local","b":"local","c":"only here"})"));
  EXPECT_EQ(parse(conflict.get<std::string>(5)), parse(R"({"a":"remote","b":"local"})"));
  EXPECT_EQ(parse(conflict.get<std::string>(6)), dated({{"a", t0}, {"b", t0}}));
  EXPECT_EQ(parse(conflict.get<std::string>(7)), dated({{"a", t0}, {"b", t0}}));

  // One second later on the remote side: applied, merged over the local keys.
  auto applied = push_one({type, row, "update", parse(R"({"a":"remote"})"), dated({{"a", t1}}), "doc"});
  EXPECT_EQ(bj::serialize(applied), R"({"row_id":")" + row.str() + R"(","status":"synced"})");
  auto after = *read_row(row);
  // The update sent "a" alone: "b" and "c" stay, and in the metadata "a" moves to t1 while "b"
  // keeps t0.
  EXPECT_EQ(after.at("data"), parse(R"({"a":"remote","b":"local","c":"only here"})"));
  EXPECT_EQ(after.at("field_metadata"), dated({{"a", t1}, {"b", t0}}));
  EXPECT_EQ(after.at("document"), "doc");

  // Without a received time the received value wins; the same value applies whatever the times.
  EXPECT_EQ(status_of(push_one({type, row, "update", parse(R"({"b":"undated"})")})), "synced");
  EXPECT_EQ(status_of(push_one(
                {type, row, "update", parse(R"({"b":"undated"})"), dated({{"b", "2000-01-01T00:00:00Z"}})})),
            "synced");
  // The last push dated "b" to the year 2000, older than anything stored, and was still synced
  // because the value was already the same.
  EXPECT_EQ(read_row(row)->at("data").at("b"), "undated");

  // Logged with old and new values; the update that changed nothing left no entry.
  const auto entries = history(row);
  // Three updates were answered with "synced", but two entries exist, since the repeated value of
  // "b" changed nothing.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.change_type, "update");
    EXPECT_EQ(e.source, "sync");
    EXPECT_EQ(e.sync_status, "synced");
  }
  EXPECT_EQ(entries[0].changed_fields, parse(R"({"a":{"old":"local","new":"remote"}})"));
  EXPECT_EQ(entries[1].changed_fields, parse(R"({"b":{"old":"local","new":"undated"}})"));
}

// The shape of data and metadata is checked for updates and creates alike, before anything is
// written.
TEST_F(SyncPush, DataOrMetadataThatIsNotAnObjectIsRefusedAndLeavesTheRow) {
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  shared_row(type, row, R"({"a":"kept"})");
  auto results = push({{type, row, "update", parse("[1,2]")},
                       {type, row, "update", parse(R"({"a":"x"})"), parse(R"("meta")")},
                       {type, Uuid::v4(), "create", parse("7")}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(error_of(results[0]), "Bad request: data must be a JSON object");
  EXPECT_EQ(error_of(results[1]), "Bad request: field_metadata must be a JSON object");
  EXPECT_EQ(error_of(results[2]), "Bad request: data must be a JSON object");
  EXPECT_EQ(read_row(row)->at("data"), parse(R"({"a":"kept"})"));
  // The one row is the one stored at the start, so the refused create left nothing behind.
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(type)}), 1);
  EXPECT_TRUE(history(row).empty());
}

// Changes are settled one by one: a failure stays in its own result and neither stops nor undoes
// the rest of the batch.
TEST_F(SyncPush, AChangeForATypeTheCallerLacksFailsAndLaterChangesGoOn) {
  const Uuid missing = Uuid::v4();
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  const Uuid created = Uuid::v4();
  auto results = push({{missing, Uuid::v4(), "update", parse("{}")},
                       {missing, Uuid::v4(), "delete"},
                       {missing, Uuid::v4(), "create"},
                       {type, created, "create", parse(R"({"a":"x"})")}});
  // The results come in the order of the changes. Update and delete report a plain "not found",
  // while a create names the missing type, as sending the schema first would cure it.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(error_of(results[0]), "Not found: not found");
  EXPECT_EQ(error_of(results[1]), "Not found: not found");
  EXPECT_EQ(error_of(results[2]),
            "Entity type " + missing.str() + " not found on this database. Schema sync needed (TICKET-206).");
  EXPECT_EQ(status_of(results[3]), "synced");
  EXPECT_EQ(read_row(created)->at("data"), parse(R"({"a":"x"})"));
}

// An update can arrive before its row, so a missing row is not an error. The history then says
// "create", with null as the old value, because that is what happened locally.
TEST_F(SyncPush, AnUpdateOfARowThisInstallationLacksCreatesIt) {
  const Uuid type = native_type(R"([{"name":"title","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  EXPECT_EQ(status_of(push_one({type, row, "update", parse(R"({"title":"arrived"})")})), "synced");
  EXPECT_EQ(read_row(row)->at("data").at("title"), "arrived");
  const auto entries = history(row);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].change_type, "create");
  EXPECT_EQ(entries[0].changed_fields, parse(R"({"title":{"old":null,"new":"arrived"}})"));
}

TEST_F(SyncPush, AFailedNativeUpdateIsAnErrorWithoutHistory) {
  const Uuid type = native_type(R"([{"name":"n","field_type":"number"}])");
  const Uuid row = Uuid::v4();
  ASSERT_EQ(status_of(push_one({type, row, "create", parse(R"({"n":1})")})), "synced");
  // The text "many" passes the reader, as it is valid JSON, and is refused only when the number
  // column is written.
  auto result = push_one({type, row, "update", parse(R"({"n":"many"})")});
  EXPECT_EQ(status_of(result), "error");
  // Only the beginning is compared; what follows is the database's own wording.
  EXPECT_TRUE(
      error_of(result).starts_with("Internal error: Sync update failed: Value refused by the database for "
                                   "field 'n'"))
      << error_of(result);
  EXPECT_EQ(read_row(row)->at("data").at("n"), 1.0);
  // The one entry belongs to the create. A failed update must not be logged, or a later reader of
  // the history would take it for applied.
  EXPECT_EQ(history(row).size(), 1u);
}

// Deletes compare the time of deletion with the row's last change as a whole, not field by field.
TEST_F(SyncPush, ADeleteIsHeldBackByALaterLocalEditAndOtherwiseRemovesTheRow) {
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  shared_row(type, row, R"({"a":"x"})", "{}", "2026-03-01T10:00:00.001Z");

  // The row was changed at 10:00:00.001 and the delete is dated 10:00:00, so one millisecond is
  // enough to hold it back.
  auto held = push_one({type, row, "delete", {}, {}, {}, {}, "2026-03-01T10:00:00Z"});
  EXPECT_EQ(bj::serialize(held),
            R"({"row_id":")" + row.str() +
                R"(","status":"conflict","error":"Row was edited locally after remote delete"})");
  EXPECT_TRUE(read_row(row));
  auto conflict =
      pool()
          .exec(
              "SELECT user_id, conflict_type, remote_data IS NULL, local_data::text FROM sync_conflicts "
              "WHERE row_id = $1",
              {pg::uuid(row)})
          .one();
  EXPECT_EQ(conflict.get<Uuid>(0), user_);
  EXPECT_EQ(conflict.get<std::string>(1), "delete_update");
  // A delete brings no remote data, so the column is a database NULL, not a JSON null.
  EXPECT_TRUE(conflict.get<bool>(2));
  EXPECT_EQ(parse(conflict.get<std::string>(3)), parse(R"({"a":"x"})"));

  // Equal times: deleted, with the row's bookmark (no foreign key holds it).
  pool().exec("INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ($1, 'ctx', $2)",
              {pg::uuid(user_), pg::uuid(row)});
  // A tie goes the other way than for fields: at equal times a field is held back, but a delete
  // goes through.
  EXPECT_EQ(status_of(push_one({type, row, "delete", {}, {}, {}, {}, "2026-03-01T10:00:00.001Z"})), "synced");
  EXPECT_FALSE(read_row(row));
  EXPECT_EQ(count("SELECT count(*) FROM view_row_bookmarks WHERE row_id = $1", {pg::uuid(row)}), 0);
  // A row this installation does not have: deleted all the same, and logged.
  const Uuid absent = Uuid::v4();
  // Sent without a deletion time, for a row that was never here.
  EXPECT_EQ(status_of(push_one({type, absent, "delete"})), "synced");
  // The stored row is logged with its last value as old and null as new; the absent one had no
  // values, so its changes are an empty object.
  for (const auto& [id, values] :
       {std::pair{row, R"({"a":{"old":"x","new":null}})"}, std::pair{absent, "{}"}}) {
    const auto entries = history(id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].change_type, "delete");
    EXPECT_EQ(entries[0].source, "sync");
    EXPECT_EQ(entries[0].sync_status, "synced");
    EXPECT_EQ(entries[0].changed_fields, parse(values));
  }
  // Deleted already: skipped, and not logged again.
  for (const auto& id : {row, absent}) {
    // The first delete of the absent row was "synced" and the second is "skipped", so the decision
    // cannot rest on whether the row is stored. Repeating a push is therefore harmless to the
    // history.
    EXPECT_EQ(status_of(push_one({type, id, "delete"})), "skipped");
    EXPECT_EQ(history(id).size(), 1u);
  }
}

// A row that others refer to must be deletable by sync, and the referring rows have to survive it.
TEST_F(SyncPush, ANativeDeleteFirstClearsTheColumnsThatReferToTheRow) {
  const Uuid target = native_type(R"([{"name":"title","field_type":"text"}])", "Target");
  const Uuid source = native_type(R"([{"name":"order","field_type":"text","reference_entity_type_id":")" +
                                      target.str() + R"("},{"name":"label","field_type":"text"}])",
                                  "Source");
  const Uuid referred = Uuid::v4(), referring = Uuid::v4();
  ASSERT_EQ(status_of(push_one({target, referred, "create", parse(R"({"title":"t"})")})), "synced");
  ASSERT_EQ(status_of(push_one({source, referring, "create",
                                parse(R"({"order":")" + referred.str() + R"(","label":"l"})")})),
            "synced");
  // A native type has its own table, whose name has to be looked up before the constraint and the
  // column can be checked directly.
  const std::string source_table =
      pool()
          .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(source)})
          .one()
          .get<std::string>(0);
  // The key exists and clears the reference when the row goes.
  ASSERT_EQ(count("SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND conrelid = to_regclass($1)",
                  {pg::text(source_table)}),
            1);
  // Proves that the reference was stored, without which its absence after the delete would mean
  // nothing. The quotes are needed because order is a reserved word in SQL.
  ASSERT_EQ(count("SELECT count(*) FROM " + source_table + R"( WHERE "order" = $1)", {pg::uuid(referred)}),
            1);

  pool().exec("INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ($1, 'ctx', $2)",
              {pg::uuid(user_), pg::uuid(referred)});
  EXPECT_EQ(status_of(push_one({target, referred, "delete"})), "synced");
  EXPECT_FALSE(read_row(referred));
  EXPECT_EQ(count("SELECT count(*) FROM view_row_bookmarks WHERE row_id = $1", {pg::uuid(referred)}), 0);
  auto left = read_row(referring);
  ASSERT_TRUE(left);
  // A cleared column is left out of the data altogether and does not appear as null; the label
  // shows that the rest of the row was not touched.
  EXPECT_FALSE(left->at("data").as_object().contains("order")) << bj::serialize(*left);
  EXPECT_EQ(left->at("data").at("label"), "l");
}

TEST_F(SyncPush, BodiesTheReaderRefusesApplyNothing) {
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  const Uuid row = Uuid::v4();
  // A complete and valid change. It stands before the faulty one in two of the bodies, so if
  // changes were applied while reading, its row would show up in the final count.
  const std::string good =
      R"({"entity_type_id":")" + type.str() + R"(","row_id":")" + row.str() + R"(","change_type":"create"})";
  struct Case {
    std::string body;
    long status;
    std::string names;
  } cases[] = {
      {"not json", 400, ""},
      {"{}", 422, "changes"},
      {R"({"changes":[)" + good + R"(,{"entity_type_id":"not-a-uuid","row_id":")" + row.str() +
           R"(","change_type":"create"}]})",
       422, "entity_type_id"},
      {R"({"changes":[)" + good + R"(,{"entity_type_id":")" + type.str() + R"(","change_type":"create"}]})",
       422, "row_id"},
      {R"({"changes":7})", 422, ""},
  };
  for (const auto& c : cases) {
    auto answer = post("/api/sync/push", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
    EXPECT_NE(answer.body.find(c.names), std::string::npos) << answer.body;
  }
  // Both counts stay at 0: one bad change refuses the whole body, unlike an unknown type or kind,
  // which fails alone.
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(type)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM entity_row_change_history WHERE user_id = $1", {pg::uuid(user_)}), 0);
}

}  // namespace
}  // namespace zarvo_sync_test
