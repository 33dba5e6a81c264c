// The entity type routes over a real listener: list, create, get, update, delete and bulk
// delete, the router's refusals before any handler runs, and the write guard.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Tests here send a request through call() and then read the database through pool(), so an answer
// and what it left behind are checked apart from each other. delete_entries() serves the delete
// tests, while the suite's create_type(), table_of() and relation_exists() follow a type to its
// own table. Several tests expect an empty list or a count of zero for caller_, so they need a
// caller who owns no types when the test starts.
class EntityTypeRoutes : public EntityApiSuite {
 protected:
  // Counts by type id in the history table alone, so it still answers once the type itself has
  // been deleted.
  static std::int64_t delete_entries(const Uuid& type) {
    return pool()
        .exec(
            "SELECT count(*) FROM entity_type_change_history WHERE entity_type_id = $1 AND change_type = "
            "'delete'",
            {pg::uuid(type)})
        .one()
        .get<std::int64_t>(0);
  }
};

// One optional number field. The field name is also the column name written by the raw INSERT in
// the first test, so the two must change together.
constexpr const char* kPriceFields = R"([{"name":"price","field_type":"number","required":false}])";

TEST_F(EntityTypeRoutes, CreateAnswersTheTypeWithItsNativeTableAndTheListIsABareArray) {
  // Asked before any type is created. The exact body check shows that an empty list is a plain []
  // and not null or an object around a list.
  auto empty = call("GET", "/api/orchestration/entity-types");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  const auto id = create_type("Orders", kPriceFields);
  const auto table = table_of(id);
  // A fatal check, because the lines below dereference table.
  ASSERT_TRUE(table);
  // rfind with position 0 can match only at the start, so it gives 0 when the name begins with et_
  // and npos otherwise.
  EXPECT_EQ(table->rfind("et_", 0), 0u) << *table;
  EXPECT_TRUE(relation_exists(*table));
  // Writes two rows straight into the native table, both for the caller since $1 is bound once and
  // used in each tuple. The list has to count them without the row route ever having run.
  pool().exec("INSERT INTO " + *table + " (user_id, price) VALUES ($1, 3), ($1, 4)", {pg::uuid(caller_)});

  auto list = json(call("GET", "/api/orchestration/entity-types"));
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("row_count").to_number<std::int64_t>(), 2);
  auto one = call("GET", "/api/orchestration/entity-types/" + id.str());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json(one).at("name").as_string(), "Orders");
  // The two rows are still there, yet the single type answers 0: this pins that the real count
  // comes with the list and not with this route.
  EXPECT_EQ(json(one).at("row_count").to_number<std::int64_t>(), 0);
}

TEST_F(EntityTypeRoutes, CreateSyncsTheRelationshipsOfReferenceFields) {
  // The target has to exist first, because its id is spliced into the field definition of the
  // source below.
  const auto target = create_type("Companies", R"([{"name":"title","field_type":"text","required":false}])");
  const auto source = create_type(
      "People", R"([{"name":"employer","field_type":"text","required":false,"reference_entity_type_id":")" +
                    target.str() + R"("}])");
  // The relationship is looked up in one direction, from the type that holds the reference field
  // to the type it names. Swapped ids would count 0.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_relationships WHERE source_entity_type_id = $1 AND "
                      "target_entity_type_id = $2",
                      {pg::uuid(source), pg::uuid(target)})
                .one()
                .get<std::int64_t>(0),
            1);
}

TEST_F(EntityTypeRoutes, UpdateChangesWhatTheBodyNamesAndNullKeepsTheStoredValue) {
  const auto id = create_type("Orders", kPriceFields);
  // The description is sent as an explicit null beside a real name, so one request shows that null
  // is accepted and does not stop the other change.
  auto renamed =
      call("PATCH", "/api/orchestration/entity-types/" + id.str(), R"({"name":"Sales","description":null})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed).at("name").as_string(), "Sales");
  // A body whose only member is null still answers 200, and the name stays the one stored by the
  // rename above.
  auto unchanged = call("PATCH", "/api/orchestration/entity-types/" + id.str(), R"({"name":null})");
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_EQ(json(unchanged).at("name").as_string(), "Sales");

  // The list carries the existing price field again next to the new status field.
  auto widened = call("PATCH", "/api/orchestration/entity-types/" + id.str(),
                      R"({"field_definitions":[{"name":"price","field_type":"number","required":false},)"
                      R"({"name":"status","field_type":"text","required":false}]})");
  ASSERT_EQ(widened.status, 200) << widened.body;
  // Looks in the database catalog rather than in the answer: an update that stored the new
  // definition without altering the native table would fail here.
  EXPECT_TRUE(pool()
                  .exec("SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = $1 AND "
                        "column_name = 'status')",
                        {pg::text(*table_of(id))})
                  .one()
                  .get<bool>(0));
}

// A field whose definition leaves out "required" gets its column and keeps what a row writes to it;
// a list with a definition that does not read answers 400 and makes or changes nothing.
TEST_F(EntityTypeRoutes, AFieldListMustReadWhenATypeIsCreatedOrUpdated) {
  // The definition has no "required" member. The checks below follow it through the created
  // column, a written row and the stored definition, which comes back with required set to false.
  const auto id = create_type("Notes", R"([{"name":"title","field_type":"text"}])");
  auto row =
      call("POST", "/api/orchestration/entity-types/" + id.str() + "/rows", R"({"data":{"title":"hello"}})");
  ASSERT_EQ(row.status, 201) << row.body;
  EXPECT_EQ(json(row).at("data"), bj::parse(R"({"title":"hello"})"));
  EXPECT_EQ(json(call("GET", "/api/orchestration/entity-types/" + id.str())).at("field_definitions"),
            bj::parse(R"([{"name":"title","field_type":"text","required":false}])"));

  // Taken after the row was added and before the refused requests, so that the final comparison
  // covers only what those requests might have changed.
  const auto stored = json(call("GET", "/api/orchestration/entity-types/" + id.str()));
  // The first list has an unknown field type. The second starts with a good definition followed by
  // a bare string, so one bad element must refuse the whole list.
  for (std::string_view fields :
       {R"([{"name":"title","field_type":"nope"}])", R"([{"name":"a","field_type":"text"},"b"])"}) {
    SCOPED_TRACE(fields);
    auto created = call("POST", "/api/orchestration/entity-types",
                        R"({"name":"Refused","field_definitions":)" + std::string(fields) + "}");
    EXPECT_EQ(created.status, 400);
    EXPECT_TRUE(message(created).starts_with("Invalid field_definitions: [")) << created.body;
    // The body also holds a valid new name. The comparison with stored at the end fails if the
    // name is applied although the field list is refused.
    auto updated = call("PATCH", "/api/orchestration/entity-types/" + id.str(),
                        R"({"name":"Renamed","field_definitions":)" + std::string(fields) + "}");
    EXPECT_EQ(updated.status, 400);
    // Create and update must word the refusal alike, down to the detail after the shared prefix.
    EXPECT_EQ(message(updated), message(created));
  }
  // Only Notes is listed, so neither create request left a type called Refused.
  EXPECT_EQ(json(call("GET", "/api/orchestration/entity-types")).as_array().size(), 1u);
  EXPECT_EQ(json(call("GET", "/api/orchestration/entity-types/" + id.str())), stored);
}

// Two fields that would share one column are the request's fault: refused as the update refuses
// them, with nothing stored.
TEST_F(EntityTypeRoutes, FieldsSharingAColumnAreRefusedAtCreate) {
  // first comes earlier in the request's field list, and second is the later field that the
  // message reports as the clash.
  struct Case {
    const char* first;
    const char* second;
  };
  // The pairs differ by letter case, by separator, by the f_ prefix that makes "1a" meet "f_1a",
  // and by letter case outside ASCII. A check that compared the raw names would let all four
  // through.
  for (const auto& c : {Case{"Name", "name"}, Case{"a b", "a-b"}, Case{"1a", "f_1a"}, Case{"Σ", "σ"}}) {
    SCOPED_TRACE(c.second);
    // The two fields have different types, text and number, so the refusal can rest only on their
    // names.
    auto created = call("POST", "/api/orchestration/entity-types",
                        std::string(R"({"name":"Clash","field_definitions":[{"name":")") + c.first +
                            R"(","field_type":"text","required":false},{"name":")" + c.second +
                            R"(","field_type":"number","required":false}]})");
    EXPECT_EQ(created.status, 400) << created.body;
    // The later field is named first and the earlier one in brackets, both as the request spelled
    // them: the first pair gives "Field 'name' already exists on this entity type (collides with
    // 'Name')."
    EXPECT_EQ(message(created), std::string("Field '") + c.second +
                                    "' already exists on this entity type (collides with '" + c.first +
                                    "').");
  }
  EXPECT_EQ(call("GET", "/api/orchestration/entity-types").body, "[]");
  // Counts in the table as well, which would reveal a stored type that the list route leaves out.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_types WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(EntityTypeRoutes, AnotherUsersTypeIsNotFound) {
  // Created as caller_, so it must come before the environment names the other user.
  const auto id = create_type("Mine", kPriceFields);
  const Uuid other = new_user();
  // Requests from here to the end of the test are made as the other user.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
  // PATCH gets a valid body, so its 404 comes from the ownership of the type and not from a body
  // that cannot be read. The other two methods send none.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"GET", std::nullopt}, {"PATCH", R"({"name":"Theirs"})"}, {"DELETE", std::nullopt}}) {
    SCOPED_TRACE(method);
    auto answer = call(method, "/api/orchestration/entity-types/" + id.str(), body);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(message(answer), "not found");
  }
  // DELETE was among the refused requests, so the table must have survived it.
  EXPECT_TRUE(relation_exists(*table_of(id)));
}

TEST_F(EntityTypeRoutes, DeleteAnswers204ThenNotFoundAndDropsTheTableWithOneHistoryEntry) {
  const auto id = create_type("Orders", kPriceFields);
  // Read before the delete, since the name is needed afterwards to check that the table is gone.
  const auto table = *table_of(id);
  auto deleted = call("DELETE", "/api/orchestration/entity-types/" + id.str());
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(relation_exists(table));
  EXPECT_EQ(delete_entries(id), 1);
  EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + id.str()).status, 404);
  // Deleting again is not treated as a success: the first request answers 204 and the second 404.
  EXPECT_EQ(call("DELETE", "/api/orchestration/entity-types/" + id.str()).status, 404);
}

// The delete, the drop and the history entry commit together: when the last of them fails, the
// type and its table are both still there.
TEST_F(EntityTypeRoutes, AFailedDeleteLeavesTheTypeAndItsTableTogether) {
  const auto id = create_type("Orders", kPriceFields);
  const auto table = *table_of(id);
  // The exception stands in for a failure at the history step. Its text is looked for in both
  // answers below, so the wording must match.
  pool().exec(
      "CREATE FUNCTION refuse_history() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'history refused'; END $$");
  // Installed only after create_type() has run, so that the type is complete before inserts into
  // the history start to fail.
  pool().exec(
      "CREATE TRIGGER refuse_history BEFORE INSERT ON entity_type_change_history FOR EACH ROW EXECUTE "
      "FUNCTION refuse_history()");
  // Both requests run before anything is checked. The bulk request can use the same id only
  // because the single delete is expected to have been rolled back.
  auto single = call("DELETE", "/api/orchestration/entity-types/" + id.str());
  auto bulk =
      call("POST", "/api/orchestration/entity-types/bulk-delete", R"({"ids":[")" + id.str() + R"("]})");
  // Removed before the checks, since a leftover trigger would make later inserts into the history
  // fail. The trigger goes first because PostgreSQL refuses to drop a function that a trigger
  // still depends on.
  pool().exec("DROP TRIGGER refuse_history ON entity_type_change_history");
  pool().exec("DROP FUNCTION refuse_history()");

  // Both ways of deleting must report the failure as a 500 carrying the database's message. A bulk
  // answer that merely counted 0 deleted would not pass.
  for (const auto& answer : {single, bulk}) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(message(answer).find("history refused"), std::string::npos) << answer.body;
  }
  // The type must still point to the same table name, and the next check asks whether that table
  // itself exists.
  EXPECT_EQ(table_of(id), table);
  EXPECT_TRUE(relation_exists(table));
}

TEST_F(EntityTypeRoutes, BulkDeleteCountsEachOwnTypeOnceDropsItsTableAndWritesItsHistory) {
  const auto mine = create_type("Orders", kPriceFields);
  const auto mine_table = *table_of(mine);
  // Never named in the request, so it shows that the delete keeps to the ids it was given.
  const auto kept = create_type("Kept", kPriceFields);
  const Uuid other = new_user();
  // Owned by the other user while the requests go on as caller_.
  const auto foreign = create_shared_type(other, "[]");

  // Three ids are sent: the caller's own type twice and the foreign one once. The duplicate is not
  // counted again and the foreign id is skipped without failing the request, which leaves a count
  // of 1.
  auto answer =
      call("POST", "/api/orchestration/entity-types/bulk-delete",
           R"({"ids":[")" + mine.str() + R"(",")" + mine.str() + R"(",")" + foreign.str() + R"("]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":1})");
  EXPECT_FALSE(relation_exists(mine_table));
  EXPECT_EQ(delete_entries(mine), 1);
  EXPECT_EQ(delete_entries(foreign), 0);
  EXPECT_TRUE(table_of(kept));
  // Read by SQL because the caller's own requests answer 404 for another user's type whether or
  // not it exists.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(foreign)})
          .one()
          .get<std::int64_t>(0),
      1);

  // An empty list is a valid request that deletes nothing, not an error.
  auto none = call("POST", "/api/orchestration/entity-types/bulk-delete", R"({"ids":[]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"deleted":0})");
}

// What the router refuses answers in plain text before any handler runs.
TEST_F(EntityTypeRoutes, TheRouterRefusesWhatItCannotRead) {
  // json_type decides whether the Content-Type header is sent, and starts is the prefix expected
  // of the plain text answer.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    bool json_type;
    long status;
    std::string starts;
  };
  // The status tells what could not be read: 400 for a path id that is no UUID or for broken JSON,
  // 415 for a missing content type, 422 for well-formed JSON that does not fit the target. So
  // "{not json" gives 400, while {"ids":["nope"]} parses and gives 422.
  const std::vector<Case> cases = {
      {"GET", "/api/orchestration/entity-types/not-a-uuid", std::nullopt, false, 400, "Invalid URL: "},
      {"DELETE", "/api/orchestration/entity-types/1234/lock", std::nullopt, false, 400, "Invalid URL: "},
      {"POST", "/api/orchestration/entity-types", R"({"name":"x","field_definitions":[]})", false, 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/orchestration/entity-types", "{not json", true, 400,
       "Failed to parse the request body as JSON"},
      {"POST", "/api/orchestration/entity-types", R"({"field_definitions":[]})", true, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST", "/api/orchestration/entity-types/bulk-delete", R"({"ids":["nope"]})", true, 422,
       "Failed to deserialize the JSON body into the target type: ids"},
      {"POST", "/api/orchestration/custom-field-types", R"({"name":"x"})", true, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"PATCH", "/api/orchestration/rows/not-a-uuid", "{}", true, 400, "Invalid URL: "},
      {"POST", "/api/orchestration/entity-types/" + Uuid::v4().str() + "/rows", R"({"document":"x"})", true,
       422, "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.json_type) headers.emplace_back("Content-Type", "application/json");
    // Sent without call() so that the test itself decides whether the Content-Type header is
    // present, which the 415 case depends on.
    auto answer = zarvo_test::http_request(c.method, backend_->url(c.path), headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.rfind(c.starts, 0), 0u) << answer.body;
  }
  // Several cases post to the create route, and none of them may have stored a type.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_types WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(EntityTypeRoutes, AViewerIsRefusedEveryWriteAndMayRead) {
  // Created before the role changes, because a viewer's create request would be refused.
  const auto id = create_type("Orders", kPriceFields);
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  const std::string type = "/api/orchestration/entity-types/" + id.str();
  // The type's id also fills the places of row, group, view and other ids. They need not exist,
  // because the guard must answer before anything is looked up. A new write route belongs in this
  // list.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/api/orchestration/entity-types"},
      {"POST", "/api/orchestration/entity-types/bulk-delete"},
      {"PATCH", type},
      {"DELETE", type},
      {"POST", type + "/migrate-field"},
      {"POST", type + "/backfill-defaults"},
      {"POST", type + "/rows"},
      {"PATCH", "/api/orchestration/rows/" + id.str()},
      {"DELETE", "/api/orchestration/rows/" + id.str()},
      {"POST", type + "/aggregates"},
      {"PATCH", "/api/orchestration/aggregates/" + id.str()},
      {"DELETE", "/api/orchestration/aggregates/" + id.str()},
      {"POST", type + "/lock"},
      {"DELETE", type + "/lock"},
      {"POST", "/api/orchestration/custom-field-types"},
      {"PATCH", "/api/orchestration/custom-field-types/" + id.str()},
      {"DELETE", "/api/orchestration/custom-field-types/" + id.str()},
      {"PATCH", "/api/orchestration/rows/" + id.str() + "/field-confidence"},
      {"POST", "/api/orchestration/relationships"},
      {"DELETE", "/api/orchestration/relationships/" + id.str()},
      {"POST", "/api/orchestration/relationships/" + id.str() + "/links"},
      {"DELETE", "/api/orchestration/relationships/" + id.str() + "/links/" + id.str() + "/" + id.str()},
      {"POST", "/api/orchestration/relationships/backfill-links"},
      {"POST", "/api/orchestration/groups"},
      {"PATCH", "/api/orchestration/groups/" + id.str()},
      {"DELETE", "/api/orchestration/groups/" + id.str()},
      {"POST", "/api/orchestration/views"},
      {"PATCH", "/api/orchestration/views/" + id.str()},
      {"DELETE", "/api/orchestration/views/" + id.str()},
  };
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(method + " " + path);
    // An empty object does not suit every route, the create route for one needs more, so a 403
    // here also shows that the role is checked before the body is read.
    auto answer = call(method, path, "{}");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
  }
  // The list above includes a DELETE of this very type, so its table must still be there.
  EXPECT_TRUE(relation_exists(*table_of(id)));
  EXPECT_EQ(call("GET", type).status, 200);
  EXPECT_EQ(call("GET", type + "/lock").status, 200);
  // The id is a type's and not a row's, and the history route still answers 200.
  EXPECT_EQ(call("GET", "/api/orchestration/rows/" + id.str() + "/history").status, 200);
  EXPECT_EQ(call("GET", "/api/orchestration/relationships").status, 200);
  EXPECT_EQ(call("GET", "/api/orchestration/groups").status, 200);
  EXPECT_EQ(call("GET", "/api/orchestration/views?context_key=x").status, 200);
  EXPECT_EQ(call("GET", "/api/orchestration/bookmarks?context_key=x").status, 200);
}

}  // namespace
}  // namespace zarvo_entity_api_test
