// The schema push receiver: creates under the pushed id, updates of name, description and field
// list, deletes never carried out, unknown kinds refused, each handled change in the type
// history as coming from sync, and an id another user's type holds.
#include "backend/sync/sync_test_support.hpp"
#include "services/entities/entity_type_service.hpp"

namespace zarvo_sync_test {
namespace {

// Pushes type changes as the suite's user and checks both sides of the result: the answer given
// for each change and what the database then holds. `change` builds one entry of a batch, `stored`
// reads the type's row back, and `history_kinds` boils its history down to short strings. Where
// rows are involved, the type is pushed first and a row push follows, which shows that the type's
// table keeps step with its field list.
class SchemaPush : public SyncSuite {
 protected:
  // `data` goes in even when it is a JSON null. That differs from leaving the member out: a create
  // with null data is carried out, while a body without the member is refused whole.
  static bj::object change(const Uuid& id, const std::string& kind, const bj::value& data) {
    return {{"entity_type_id", id.str()}, {"change_type", kind}, {"data", data}};
  }
  // The tests read the columns by number, 0 name to 4 owner, so a new column belongs at the end of
  // the list. The query does not filter by user, which lets a test look at a type another user
  // holds. Empty when there is no such type.
  std::optional<pg::Row> stored(const Uuid& id) const {
    return pool()
        .exec(
            "SELECT name, description, field_definitions::text, table_name, user_id FROM custom_entity_types "
            "WHERE entity_type_id = $1",
            {pg::uuid(id)})
        .maybe_one();
  }
  // One string per entry, as in `create/user/pending`, limited to the suite's user. `history_id`
  // settles the order of entries with the same time, so the list can be compared as a whole.
  std::vector<std::string> history_kinds(const Uuid& id) const {
    std::vector<std::string> out;
    for (auto r : pool().exec("SELECT change_type || '/' || source || '/' || sync_status FROM "
                              "entity_type_change_history WHERE entity_type_id = $1 AND user_id = $2 "
                              "ORDER BY created_at, history_id",
                              {pg::uuid(id), pg::uuid(user_)}))
      out.push_back(r.get<std::string>(0));
    return out;
  }
};

TEST_F(SchemaPush, EachKindOfChangeAnswersInOrderAndLeavesItsHistory) {
  // An empty batch is no error and gives an empty list of answers.
  EXPECT_EQ(bj::serialize(push_schema({})), "[]");
  const Uuid plain = Uuid::v4(), unnamed = Uuid::v4(), null_data = Uuid::v4(), empty_name = Uuid::v4(),
             absent = Uuid::v4();
  // The changes of a batch are carried out in order, each seeing what came before: the second
  // create finds the type the first one made, and the updates need it. A refused entry does not
  // stop the ones after it. `Create` with a capital counts as an unknown kind.
  auto results = push_schema(
      {change(
           plain, "create",
           parse(
               R"({"name":"Books","description":"d","field_definitions":[{"name":"title","field_type":"text"}]})")),
       change(plain, "create", parse(R"({"name":"Again"})")),
       change(unnamed, "create", parse(R"({"name":5})")), change(null_data, "create", bj::value()),
       change(empty_name, "create", parse(R"({"name":""})")),
       change(plain, "update", parse(R"({"name":7,"description":"new"})")),
       change(plain, "update", parse("{}")), change(absent, "update", parse(R"({"name":"x"})")),
       change(plain, "delete", parse("{}")), change(plain, "Create", parse("{}")),
       change(plain, "rename", parse("{}")), change(plain, "", parse("{}"))});
  const std::string p = plain.str();
  // Compared as serialized text, so the order of the members is fixed along with their values.
  const std::vector<std::string> expected = {
      R"({"entity_type_id":")" + p + R"(","status":"synced"})",
      R"({"entity_type_id":")" + p + R"(","reason":"already exists","status":"skipped"})",
      R"({"entity_type_id":")" + unnamed.str() + R"(","status":"synced"})",
      R"({"entity_type_id":")" + null_data.str() + R"(","status":"synced"})",
      R"({"entity_type_id":")" + empty_name.str() + R"(","status":"synced"})",
      R"({"entity_type_id":")" + p + R"(","status":"synced"})",
      R"({"entity_type_id":")" + p + R"(","status":"synced"})",
      R"({"entity_type_id":")" + absent.str() + R"(","error":"Not found: not found","status":"error"})",
      R"({"entity_type_id":")" + p + R"(","reason":"delete requires confirmation","status":"skipped"})",
      R"({"entity_type_id":")" + p + R"(","error":"unknown change_type","status":"error"})",
      R"({"entity_type_id":")" + p + R"(","error":"unknown change_type","status":"error"})",
      R"({"entity_type_id":")" + p + R"(","error":"unknown change_type","status":"error"})",
  };
  // Must hold before the loop, which indexes both lists by the same number.
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bj::serialize(results[i]), expected[i]) << i;

  auto books = stored(plain);
  ASSERT_TRUE(books);
  EXPECT_EQ(books->get<std::string>(0), "Books");  // a name that is a number changes nothing
  EXPECT_EQ(books->get<std::string>(1), "new");
  EXPECT_EQ(parse(books->get<std::string>(2)).at(0).at("name"), "title");
  // The create also gave the type a table for its rows.
  EXPECT_FALSE(books->is_null(3));
  // On a create, a name that is not text gives `Unnamed`, and so does null data, which also leaves
  // the description null and the field list empty. An empty string is text and is kept as it is.
  EXPECT_EQ(stored(unnamed)->get<std::string>(0), "Unnamed");
  EXPECT_EQ(stored(null_data)->get<std::string>(0), "Unnamed");
  EXPECT_TRUE(stored(null_data)->is_null(1));
  EXPECT_EQ(parse(stored(null_data)->get<std::string>(2)), parse("[]"));
  EXPECT_EQ(stored(empty_name)->get<std::string>(0), "");
  EXPECT_FALSE(stored(absent));

  // The service's own entries (source user) and this receiver's (source sync); the skipped
  // create none, the unknown kinds none (the table refuses them).
  EXPECT_EQ(history_kinds(plain),
            (std::vector<std::string>{"create/user/pending", "create/sync/synced", "update/user/pending",
                                      "update/sync/synced", "update/user/pending", "update/sync/synced",
                                      "delete/sync/synced"}));
  // The id was never a type, so the service wrote no entry of its own; the receiver's entry is
  // there although the answer was an error.
  EXPECT_EQ(history_kinds(absent), (std::vector<std::string>{"update/sync/synced"}));
}

TEST_F(SchemaPush, ARowPushForACreatedTypeLandsInItsTable) {
  const Uuid type = Uuid::v4();
  // An assertion and not an expectation, since the row pushes below mean nothing without the type.
  ASSERT_EQ(status_of(push_schema({change(
                type, "create",
                parse(R"({"name":"Pushed","field_definitions":[{"name":"n","field_type":"number"}]})"))})[0]),
            "synced");
  const Uuid row = Uuid::v4();
  EXPECT_EQ(status_of(push_one({type, row, "create", parse(R"({"n":3.5})")})), "synced");
  // Read back from storage as a number, not as the text of one.
  EXPECT_EQ(read_row(row)->at("data").at("n"), 3.5);
  // A field added by a later push gets its column.
  ASSERT_EQ(
      status_of(push_schema({change(
          type, "update",
          parse(
              R"({"field_definitions":[{"name":"n","field_type":"number"},{"name":"flag","field_type":"boolean"}]})"))})
                    [0]),
      "synced");
  // Sends the new field alone, so the push succeeds only if the update before it reached the
  // type's table.
  EXPECT_EQ(status_of(push_one({type, row, "update", parse(R"({"flag":true})")})), "synced");
  EXPECT_EQ(read_row(row)->at("data").at("flag"), true);
}

TEST_F(SchemaPush, AnIdAnotherUsersTypeHoldsIsInUse) {
  const Uuid other = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other)});
  const Uuid id = Uuid::v4();
  zarvo_backend::models::orchestration::CreateEntityTypeRequest request;
  request.name = "Theirs";
  request.field_definitions = bj::array();
  // Made through the service with a chosen id, because a push would create the type for the
  // suite's user. The last argument is that id, the one the push then tries to take.
  zarvo_backend::services::entity_type_service::create_entity_type_with_group(pool(), other, request,
                                                                              std::nullopt, id);

  auto results = push_schema({change(id, "create", parse(R"({"name":"Mine"})"))});
  ASSERT_EQ(results.size(), 1u);
  // Unlike a second create by the owner, which is skipped as already existing, this is an error.
  EXPECT_EQ(bj::serialize(results[0]), R"({"entity_type_id":")" + id.str() + R"(","error":"Entity type id )" +
                                           id.str() + R"( is in use on this database","status":"error"})");
  // Name and owner are unchanged, and the caller ends up with no type at all, under this id or
  // another.
  EXPECT_EQ(stored(id)->get<std::string>(0), "Theirs");
  EXPECT_EQ(stored(id)->get<Uuid>(4), other);
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_types WHERE user_id = $1", {pg::uuid(user_)}), 0);
  // Their rows stay theirs: a row push for the id is refused for the caller.
  EXPECT_EQ(error_of(push_one({id, Uuid::v4(), "update", parse("{}")})), "Not found: not found");
}

TEST_F(SchemaPush, BodiesTheReaderRefusesApplyNothing) {
  const Uuid id = Uuid::v4();
  // Broken JSON, an entry without `data`, and an id that is not a UUID. They go out as raw text,
  // since the first could not be built from a JSON value. The second names the otherwise good
  // `id`, which lets the end of the test show that nothing was created.
  for (const std::string& body :
       {std::string("{"),
        std::string(R"({"changes":[{"entity_type_id":")") + id.str() + R"(","change_type":"create"}]})",
        std::string(R"({"changes":[{"entity_type_id":"nope","change_type":"create","data":{}}]})")}) {
    auto answer = post("/api/sync/push-schema", body);
    // Any status from 400 to 499 will do; the point is that a bad body is the caller's error and
    // not the server's.
    EXPECT_GE(answer.status, 400) << body;
    EXPECT_LT(answer.status, 500) << body;
  }
  EXPECT_FALSE(stored(id));
}

// A pushed field list may drop a column, but one that would convert a stored column's values
// (another precision and scale) is refused for the type, its rows as they were.
TEST_F(SchemaPush, AnUpdateThatWouldConvertAStoredColumnIsRefusedAndItsRowKeepsItsValue) {
  // A decimal field without a precision is stored as NUMERIC(12, 2), as the refusal below shows.
  // Going to precision 10 and scale 0 would round the stored 1234.57 to 1235.
  const Uuid type = Uuid::v4();
  ASSERT_EQ(
      status_of(push_schema({change(
          type, "create",
          parse(
              R"({"name":"Prices","field_definitions":[{"name":"amount","field_type":"decimal"},{"name":"note","field_type":"text"}]})"))})
                    [0]),
      "synced");
  const Uuid row = Uuid::v4();
  ASSERT_EQ(status_of(push_one({type, row, "create", parse(R"({"amount":1234.57,"note":"n"})")})), "synced");
  auto results = push_schema({change(
      type, "update",
      parse(
          R"({"field_definitions":[{"name":"amount","field_type":"decimal","validation":{"precision":10,"scale":0}},{"name":"note","field_type":"text"}]})"))});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(status_of(results[0]), "error");
  // The message names the field with its old and new column type, so the sender can see which part
  // of the list was refused.
  EXPECT_EQ(
      results[0].at("error"),
      "Bad request: Refused: this change would retype the fields 'amount' (NUMERIC(12, 2) to NUMERIC(10, "
      "0)), which loses their stored values without review; use the app to remove or retype fields");
  // Decimals come back as text, which keeps their digits exact.
  EXPECT_EQ(read_row(row)->at("data").at("amount"), "1234.57");
  // Dropping a field still applies.
  EXPECT_EQ(
      status_of(push_schema({change(
          type, "update", parse(R"({"field_definitions":[{"name":"amount","field_type":"decimal"}]})"))})[0]),
      "synced");
  // The kept column is untouched by the drop of the one beside it.
  EXPECT_EQ(read_row(row)->at("data").at("amount"), "1234.57");
}

}  // namespace
}  // namespace zarvo_sync_test
