// The MCP server's tools against the test run's database: the argument errors of all fourteen
// with their exact texts, rows queued for review with their context, the document written at
// once, the field list changes that are refused, and the read-only template tools.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/entity_test_support.hpp"
#include "mcp/tools.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/workflow_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace tools = zarvo_backend::mcp::tools;
namespace m = zarvo_backend::models::orchestration;
using platform::Uuid;

// The answer of one tool call. json() parses the text anew on every call, and boost::json::parse
// throws on text that is not JSON, so a plain error message read through json() ends the test with
// an exception. Tests therefore check error first wherever the text is wanted in the failure
// output.
struct Outcome {
  bool error = false;
  std::string text;
  bj::value json() const { return bj::parse(text); }
};

// Tests reach the tools through call(), which runs as user_ unless told otherwise. make_type and
// make_row go straight to the services instead, to set up data without passing through the tool
// layer under test.
class McpTools : public zarvo_test::DatabaseSuite {
 protected:
  // Both users get a row before a test body runs, so a call as other_ is that of an existing user
  // and its "not found" comes from ownership.
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other_)});
  }
  // Empty args mean that no arguments are passed at all, while "null" is passed on as a JSON null;
  // the tests use both. `as` is only read during the call, so a pointer to a fixture member is
  // enough.
  Outcome call(std::string_view name, std::string_view args, const Uuid* as = nullptr) {
    std::optional<bj::value> a;
    if (!args.empty()) a = bj::parse(args);
    auto r = tools::handle_tool_call(pool(), as ? *as : user_, name, a);
    // An ASSERT cannot be used in a function that returns a value, so this check records a failure
    // and goes on. With an empty content list it is the at(0) below that stops the call, by
    // throwing.
    EXPECT_EQ(r.content.size(), 1u);
    // An absent is_error counts as success.
    return {r.is_error.value_or(false), r.content.at(0).text};
  }
  // Creates the type through the service and returns its id, for user_ unless an owner is given.
  Uuid make_type(const std::string& name, std::string_view fields, const Uuid* owner = nullptr) {
    m::CreateEntityTypeRequest request{name, std::nullopt, zarvo_entity_test::field_list(fields)};
    return zarvo_backend::services::entity_type_service::create_entity_type_with_group(
               pool(), owner ? *owner : user_, request, std::nullopt)
        .entity_type_id;
  }
  // Stores the row at once, where the create_entity_row tool would only queue it. It acts as
  // user_, so the type should be one that user_ owns.
  Uuid make_row(const Uuid& type, std::string_view data) {
    return zarvo_backend::services::entity_row_service::create_entity_row(
               pool(), user_, type, m::CreateEntityRowRequest{bj::parse(data), std::nullopt}, "user")
        .row_id;
  }
  // Builds an argument object with the id as its first member. `rest` is pasted in as raw JSON and
  // must start with its own comma: with("row_id", id, R"(,"data":{})") gives
  // {"row_id":"<id>","data":{}}. Nothing is escaped.
  std::string with(std::string_view key, const Uuid& id, std::string_view rest = "") {
    return "{\"" + std::string(key) + "\":\"" + id.str() + "\"" + std::string(rest) + "}";
  }

  // GoogleTest builds a new fixture object for each test, so each test has two fresh random users
  // and lists scoped to a user show nothing of other tests.
  const Uuid user_ = Uuid::v4();
  const Uuid other_ = Uuid::v4();
};

// Each case stops at a different check, so the table also pins the order of the checks. The final
// count covers the whole queue, not just this user, so the test needs a pending_entity_changes
// table that is empty when it starts.
TEST_F(McpTools, ArgumentErrorsOfEveryToolAreExact) {
  // An existing type lets a case get past the type lookup and fail on a later argument; `missing`
  // is a well-formed id that no row has, for the failures of the lookup itself.
  const Uuid type = make_type("People", R"([{"name":"name","field_type":"text"}])");
  const Uuid missing = Uuid::v4();
  struct Case {
    const char* tool;
    std::string args;
    std::string text;  // the whole error text, or its start when it ends with "…"
  };
  // Neighbouring cases differ in one thing. A member of the wrong JSON type reads as missing
  // (row_id 5, query 3), but "data":null counts as given and fails later, like an empty object.
  // update_entity_row without data or document complains about that even though its row does not
  // exist, so this check comes before the lookup.
  const Case cases[] = {
      {"List_entity_types", "{}", "Unknown tool: List_entity_types"},
      {"", "{}", "Unknown tool: "},
      {"get_entity_type", "", "Missing required field: entity_type_id"},
      {"get_entity_type", R"({"entity_type_id":"x"})",
       "Invalid UUID for entity_type_id: UUID parsing failed: …"},
      {"get_entity_type", with("entity_type_id", missing), "Failed to get entity type: Not found: not found"},
      {"create_entity_type", R"({"field_definitions":[]})", "Invalid arguments: missing field `name`…"},
      {"create_entity_type", R"({"name":"x"})", "Invalid arguments: missing field `field_definitions`…"},
      {"create_entity_type", R"("x")", "Invalid arguments: …"},
      {"update_entity_type", R"({"name":"x"})", "Missing required field: entity_type_id"},
      {"update_entity_type", with("entity_type_id", type, R"(,"name":5)"), "Invalid arguments: …"},
      {"update_entity_type", with("entity_type_id", missing),
       "Failed to update entity type: Not found: not found"},
      {"list_entity_rows", "null", "Missing required field: entity_type_id"},
      {"list_entity_rows", with("entity_type_id", missing), "Failed to list rows: Not found: not found"},
      {"get_entity_row", R"({"row_id":5})", "Missing required field: row_id"},
      {"get_entity_row", with("row_id", missing), "Failed to get row: Not found: not found"},
      {"create_entity_row", R"({"data":{}})", "Missing required field: entity_type_id"},
      {"create_entity_row", with("entity_type_id", type), "Missing required field: data"},
      {"create_entity_row", with("entity_type_id", type, R"(,"data":{})"),
       "Failed to enqueue create: Bad request: proposed_values must contain at least one field"},
      {"create_entity_row", with("entity_type_id", type, R"(,"data":null)"),
       "Failed to enqueue create: Bad request: proposed_values must contain at least one field"},
      {"create_entity_row", with("entity_type_id", missing, R"(,"data":{"name":"a"})"),
       "Failed to enqueue create: Not found: not found"},
      {"update_entity_row", "{}", "Missing required field: row_id"},
      {"update_entity_row", with("row_id", missing), "Provide at least 'data' or 'document' to update"},
      {"update_entity_row", with("row_id", missing, R"(,"data":{"name":"b"})"),
       "Row not found: Not found: not found"},
      {"update_entity_row", with("row_id", missing, R"(,"document":"d")"),
       "Failed to update document: Not found: not found"},
      {"delete_entity_row", R"({"row_id":"1234"})", "Invalid UUID for row_id: UUID parsing failed: …"},
      {"delete_entity_row", with("row_id", missing), "Row not found: Not found: not found"},
      {"search_rows", "{}", "Missing required field: entity_type_id"},
      {"search_rows", with("entity_type_id", type), "Missing required field: field"},
      {"search_rows", with("entity_type_id", type, R"(,"field":"name")"), "Missing required field: query"},
      {"search_rows", with("entity_type_id", type, R"(,"field":"name","query":3)"),
       "Missing required field: query"},
      {"search_rows", with("entity_type_id", missing, R"(,"field":"name","query":"a")"),
       "Failed to search rows: Not found: not found"},
      {"get_template", "{}", "Missing required field: template_id"},
      {"get_template", with("template_id", missing), "Failed to get template: Not found: not found"},
      {"get_workflow", R"({"workflow_id":"zz"})", "Invalid UUID for workflow_id: UUID parsing failed: …"},
      {"get_workflow", with("workflow_id", missing), "Failed to get workflow: Not found: not found"},
  };
  for (const auto& c : cases) {
    // Names the tool and its arguments in each failure message, as all cases share the same
    // assertions.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    auto got = call(c.tool, c.args);
    EXPECT_TRUE(got.error);
    // The ellipsis is one character but three bytes in UTF-8, hence the 3 taken off below.
    // "Invalid arguments: …" thus only requires the text to start with "Invalid arguments: ",
    // leaving the parser's own wording open.
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(got.text.starts_with(c.text.substr(0, c.text.size() - 3))) << got.text;
    } else {
      EXPECT_EQ(got.text, c.text);
    }
  }
  // Nothing of those was queued.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM pending_entity_changes").one().get<std::int64_t>(0), 0);
}

// Follows one creation into the queue, then a document, an update and a delete on a stored row.
// After each queued change the stored data is read again to show that it has not moved.
TEST_F(McpTools, RowWritesWaitForReviewAndTheDocumentIsWrittenAtOnce) {
  // The uid field is filled in by the backend, so the calls below never send one.
  const Uuid type =
      make_type("Contacts", R"([{"name":"uid","field_type":"uid","auto_id":true,"default_column":true},
                                              {"name":"name","field_type":"text"},
                                              {"name":"email","field_type":"text"}])");
  auto created =
      call("create_entity_row", with("entity_type_id", type, R"(,"data":{"name":"Ada","email":"a@x"})"));
  // Stops here on an error, since the json() call below would throw on an error text and hide the
  // message.
  ASSERT_FALSE(created.error) << created.text;
  // json() returns a temporary, so the object is held by value and not by reference.
  auto c = created.json().as_object();
  EXPECT_EQ(c.at("status"), "queued");
  EXPECT_EQ(c.at("message"), "Change has been queued for review. It will be applied once approved.");
  // Only the name is shown: the uid is passed over, and the email comes after the first plain text
  // field.
  EXPECT_EQ(bj::serialize(c.at("row_context")), R"({"name":"Ada"})");
  // Printed members come sorted.
  EXPECT_LT(created.text.find("\"change_id\""), created.text.find("\"message\""));
  EXPECT_LT(created.text.find("\"row_context\""), created.text.find("\"status\""));
  // Looks the change up by the id the tool returned, which proves that this id leads to the queued
  // row. The ->> operator gives the proposed uid as plain text, ready to compare with the answer.
  auto stored =
      pool()
          .exec(
              "SELECT change_type, source_type, status, proposed_values->>'uid' FROM pending_entity_changes "
              "WHERE change_id = $1",
              {pg::uuid(Uuid::parse(c.at("change_id").as_string()).value())})
          .one();
  EXPECT_EQ(stored.get<std::string>(0), "create");
  EXPECT_EQ(stored.get<std::string>(1), "agent");
  EXPECT_EQ(stored.get<std::string>(2), "pending");
  // The uid is already assigned when the change is queued, so the caller learns it before
  // approval. The answer and the stored proposal must carry the same one.
  ASSERT_TRUE(c.contains("uid"));
  EXPECT_EQ(stored.get<std::string>(3), c.at("uid").as_string());
  // Each type has its own table, and this one must still be empty. Its name is joined into the SQL
  // because a table name cannot be a bound parameter.
  EXPECT_EQ(
      pool()
          .exec(
              "SELECT count(*) FROM " +
              *zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user_).table_name)
          .one()
          .get<std::int64_t>(0),
      0);

  // A document given with a creation cannot be stored yet: the result says so.
  auto with_doc =
      call("create_entity_row", with("entity_type_id", type, R"(,"data":{"name":"D"},"document":"x")"));
  EXPECT_TRUE(with_doc.json().as_object().contains("document_note")) << with_doc.text;
  EXPECT_FALSE(created.json().as_object().contains("document_note"));

  // Created through the service, because the creations queued above left no row that could be
  // updated or deleted.
  const Uuid row = make_row(type, R"({"name":"Bob","email":"b@x"})");
  auto doc = call("update_entity_row", with("row_id", row, R"(,"document":"# Notes")"));
  ASSERT_FALSE(doc.error) << doc.text;
  // Comparing the whole object also shows that there is no change_id: a document on its own queues
  // nothing.
  EXPECT_EQ(bj::serialize(doc.json()), R"({"message":"Document updated successfully.","status":"ok"})");
  auto got = call("get_entity_row", with("row_id", row)).json().as_object();
  // One member more than a row from list_entity_rows, which leaves out field_metadata.
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(got.at("document"), "# Notes");
  EXPECT_EQ(got.at("data").at("name"), "Bob");
  EXPECT_TRUE(got.contains("field_metadata"));

  auto update = call("update_entity_row", with("row_id", row, R"(,"data":{"email":"new@x"})")).json();
  EXPECT_EQ(update.at("message"), "Data update queued for review. Document updated directly.");
  // The context comes from the stored row: the call sent only an email, yet the name is shown.
  EXPECT_EQ(bj::serialize(update.at("row_context")), R"({"name":"Bob"})");
  auto deleted = call("delete_entity_row", with("row_id", row)).json();
  EXPECT_EQ(deleted.at("message"), "Delete has been queued for review. It will be applied once approved.");
  // The row is untouched until someone approves.
  EXPECT_EQ(call("get_entity_row", with("row_id", row)).json().at("data").at("email"), "b@x");
  // Both changes wait side by side, in the order they were made. The filter on the row id leaves
  // out the creations queued earlier in this test, and the one on source_type keeps to changes
  // made through the tools.
  EXPECT_EQ(pool()
                .exec("SELECT string_agg(change_type, ',' ORDER BY created_at) FROM pending_entity_changes "
                      "WHERE entity_row_id = $1 AND source_type = 'agent'",
                      {pg::uuid(row)})
                .one()
                .get<std::string>(0),
            "update,delete");

  // Another user's row is not found, and nothing is queued for it.
  auto foreign = call("delete_entity_row", with("row_id", row), &other_);
  // The same text as for an id that does not exist, so the answer does not tell other_ that the
  // row is there.
  EXPECT_EQ(foreign.text, "Row not found: Not found: not found");
}

// Calls build_row_context directly on a type that exists only in memory, so each rule can be tried
// without stored rows.
TEST_F(McpTools, RowContextFollowsResponseFieldsThenTheFirstPlainTextField) {
  m::CustomEntityType type;
  // Without response fields the first plain text field is taken. Here uid is passed over,
  // created_at is text but marked as a default column and is passed over too, and title is the
  // first that fits.
  type.field_definitions = bj::parse(R"([{"name":"uid","field_type":"uid","required":false,"auto_id":true},
    {"name":"created_at","field_type":"text","required":false,"default_column":true},
    {"name":"title","field_type":"text","required":false},{"name":"n","field_type":"integer","required":false}])");
  const auto data = bj::parse(R"({"uid":"u","created_at":"t","title":"T","n":3})");
  EXPECT_EQ(bj::serialize(tools::build_row_context(type, data)), R"({"title":"T"})");
  // Named response fields replace the search for a text field, and their kind does not matter: n
  // is an integer and is shown. "email" is not in the data and is left out without an error.
  type.mcp_response_fields = std::vector<std::string>{"n", "email"};
  EXPECT_EQ(bj::serialize(tools::build_row_context(type, data)), R"({"n":3})");
  // Back to no response fields, so that the next check exercises the fallback again.
  type.mcp_response_fields.reset();
  // Neither field is plain text, so nothing qualifies and the context is an empty object. Data
  // that is not an object ends the same way instead of throwing.
  type.field_definitions = bj::parse(R"([{"name":"uid","field_type":"uid","required":false},
    {"name":"num","field_type":"auto_increment","required":false}])");
  EXPECT_TRUE(tools::build_row_context(type, bj::parse(R"({"uid":"u","num":1})")).empty());
  EXPECT_TRUE(tools::build_row_context(type, bj::value("not an object")).empty());
}

TEST_F(McpTools, ListingAndSearchingPageAsDescribed) {
  const Uuid type =
      make_type("Notes", R"([{"name":"title","field_type":"text"},{"name":"n","field_type":"integer"}])");
  // Even numbers give "ALPHABET i" and odd ones "Alpha i", eleven of each. The total of 22 is two
  // more than the default page of 20, so a default page can be told from a full list.
  for (int i = 0; i < 22; ++i)
    make_row(type, "{\"title\":\"" + std::string(i % 2 ? "Alpha " : "ALPHABET ") + std::to_string(i) +
                       "\",\"n\":" + std::to_string(i) + "}");
  // `rows` is the number of rows returned, `limit` the limit the answer reports after correction;
  // they differ when the limit exceeds what is stored.
  struct Case {
    std::string extra;
    std::size_t rows;
    std::int64_t limit;
  };
  // Limits are brought into 1 to 500: 0 and -3 become 1, and 10000 becomes 500, which returns all
  // 22 rows. A value that is not an integer, 2.5 or "10", is ignored in favour of the default 20.
  // An offset of -5 becomes 0.
  for (const auto& c : std::vector<Case>{{R"(,"limit":0)", 1, 1},
                                         {R"(,"limit":-3)", 1, 1},
                                         {R"(,"limit":10000)", 22, 500},
                                         {R"(,"limit":2.5)", 20, 20},
                                         {R"(,"limit":"10")", 20, 20},
                                         {R"(,"offset":-5,"limit":3)", 3, 3}}) {
    SCOPED_TRACE(c.extra);
    auto page = call("list_entity_rows", with("entity_type_id", type, c.extra)).json();
    EXPECT_EQ(page.at("data").as_array().size(), c.rows);
    EXPECT_EQ(page.at("limit"), c.limit);
    EXPECT_EQ(page.at("offset"), 0);
    // The total counts the matching rows before paging, so it stays the same for every limit.
    EXPECT_EQ(page.at("total_count"), 22);
  }
  auto slim = call("list_entity_rows", with("entity_type_id", type, R"(,"slim":true,"limit":1)")).json();
  // Joins the member names in the order they stand in the object, so one comparison checks both
  // which members a slim row has and their order.
  auto keys = [](const bj::value& row) {
    std::string out;
    for (const auto& kv : row.as_object()) out += std::string(kv.key()) + ",";
    return out;
  };
  EXPECT_EQ(keys(slim.at("data").at(0)), "created_at,data,document,row_id,");
  // The string "true" is not the boolean, so the call gets the full rows.
  auto full = call("list_entity_rows", with("entity_type_id", type, R"(,"slim":"true","limit":1)")).json();
  EXPECT_EQ(full.at("data").at(0).as_object().size(), 8u);
  EXPECT_FALSE(full.at("data").at(0).as_object().contains("field_metadata"));

  struct Search {
    std::string extra;
    std::int64_t total;
    std::size_t rows;
    bool has_more;
  };
  // Matching ignores case and accepts part of a value: "alphab" finds the 11 ALPHABET rows,
  // "ALPHA" all 22. has_more compares the end of the page with the total: 0 + 20 is below 22, but
  // 2 + 20 reaches it. An empty query matches every row. An integer field or an unknown one gives
  // an empty result, not an error, although a row with n = 1 exists.
  for (const auto& s : std::vector<Search>{{R"(,"field":"title","query":"alphab")", 11, 11, false},
                                           {R"(,"field":"title","query":"ALPHA")", 22, 20, true},
                                           {R"(,"field":"title","query":"ALPHA","offset":2)", 22, 20, false},
                                           {R"(,"field":"title","query":"")", 22, 20, true},
                                           {R"(,"field":"n","query":"1")", 0, 0, false},
                                           {R"(,"field":"missing","query":"")", 0, 0, false}}) {
    SCOPED_TRACE(s.extra);
    auto r = call("search_rows", with("entity_type_id", type, s.extra));
    // An ASSERT here ends the whole test and not just this case, but it reports the error text
    // that json() would otherwise fail to parse.
    ASSERT_FALSE(r.error) << r.text;
    auto page = r.json();
    EXPECT_EQ(page.at("total_count"), s.total);
    EXPECT_EQ(page.at("data").as_array().size(), s.rows);
    EXPECT_EQ(page.at("has_more"), s.has_more);
  }
}

// Three updates run against one stored row: a dropped field, a retyped field, and a list that only
// adds. The stored 412 must be readable after each.
TEST_F(McpTools, AFieldListThatDropsOrRetypesAFieldIsRefusedAndTheColumnKeepsItsValues) {
  const Uuid type =
      make_type("Books", R"([{"name":"title","field_type":"text"},{"name":"pages","field_type":"integer"}])");
  make_row(type, R"({"title":"Dune","pages":412})");
  const std::string table =
      *zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user_).table_name;
  // Reads the column by name, so the query itself fails if the column is gone. one() fits because
  // the table holds a single row.
  auto pages = [&] { return pool().exec("SELECT pages::text FROM " + table).one().get<std::string>(0); };

  // Also asks for a new name, which would be fine alone, to show that a refusal covers the whole
  // request and not just the field list.
  auto dropped = call(
      "update_entity_type",
      with(
          "entity_type_id", type,
          R"(,"name":"Renamed","field_definitions":[{"name":"title","field_type":"text","required":false}])"));
  EXPECT_TRUE(dropped.error);
  EXPECT_TRUE(
      dropped.text.starts_with("Failed to update entity type: Bad request: Refused: this change would remove "
                               "the fields 'pages'"))
      << dropped.text;
  EXPECT_TRUE(dropped.text.ends_with("use the app to remove or retype fields")) << dropped.text;
  EXPECT_EQ(pages(), "412");
  auto kept = zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user_);
  EXPECT_EQ(kept.name, "Books");  // nothing of the refused update was written

  // Both fields are present this time, so only the changed kind of pages can cause the refusal.
  // The message gives the old and the new kind.
  auto retyped = call("update_entity_type",
                      with("entity_type_id", type,
                           R"(,"field_definitions":[{"name":"title","field_type":"text","required":false},
                               {"name":"pages","field_type":"text","required":false}])"));
  EXPECT_NE(retyped.text.find("retype the fields 'pages' (integer to text)"), std::string::npos)
      << retyped.text;
  EXPECT_EQ(pages(), "412");

  // Repeats the stored fields with their kinds and adds isbn. Making title required does not count
  // as a retype, so the update goes through.
  auto added = call(
      "update_entity_type",
      with(
          "entity_type_id", type,
          R"(,"description":"shelf","field_definitions":[{"name":"title","field_type":"text","required":true},
                             {"name":"pages","field_type":"integer","required":false},
                             {"name":"isbn","field_type":"text","required":false}])"));
  ASSERT_FALSE(added.error) << added.text;
  EXPECT_EQ(added.json().at("description"), "shelf");
  EXPECT_EQ(pages(), "412");
  // Checks the table itself, since the answer alone would not show that the column was added. The
  // table name can be a bound parameter here because it is compared as a value.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM information_schema.columns WHERE table_name = $1 AND column_name "
                      "= 'isbn'",
                      {pg::text(table)})
                .one()
                .get<std::int64_t>(0),
            1);
  // Only the id: every member absent, the type as it was.
  auto same = call("update_entity_type", with("entity_type_id", type)).json();
  EXPECT_EQ(same.at("name"), "Books");
  // title, pages and isbn: the earlier addition is still there after an update that sent no field
  // list.
  EXPECT_EQ(same.at("field_definitions").as_array().size(), 3u);
}

// A field list that keeps a stored field's kind but changes its column (precision, scale, a
// reference target given) would convert the stored values: it is a retype, refused, and the
// column and its values stay as they were. Settings that leave the column alone still apply.
TEST_F(McpTools, AChangeOfAStoredFieldsColumnIsARetypeAndItsValuesStay) {
  // Only serves as the target of the reference in the last refused case.
  const Uuid authors = make_type("Authors", R"([{"name":"name","field_type":"text"}])");
  const Uuid type = make_type(
      "Prices",
      R"([{"name":"label","field_type":"text"},{"name":"amount","field_type":"decimal"},{"name":"author","field_type":"text"}])");
  // The amounts would show a conversion: at scale 0 they would read 1235 and 1, at scale 4 they
  // would read 1234.5700 and 0.5000.
  make_row(type, R"({"label":"a","amount":1234.57,"author":"Herbert"})");
  make_row(type, R"({"label":"b","amount":0.50,"author":"Le Guin"})");
  const std::string table =
      *zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user_).table_name;
  // Puts both columns of both rows into one string. Ordering by label keeps the result stable, as
  // SQL promises no row order without it.
  auto values = [&] {
    return pool()
        .exec("SELECT string_agg(amount::text || '/' || author, ',' ORDER BY label) FROM " + table)
        .one()
        .get<std::string>(0);
  };
  // format_type prints the type with its precision and scale, so a change from numeric(12,2) to
  // numeric(12,4) is visible here. The order by attname puts amount before author.
  auto columns = [&] {
    return pool()
        .exec(
            "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attname) "
            "FROM pg_attribute WHERE attrelid = $1::regclass AND attname IN ('amount', 'author')",
            {pg::text(table)})
        .one()
        .get<std::string>(0);
  };
  const std::string stored_values = "1234.57/Herbert,0.50/Le Guin";
  // A decimal field without validation settings gets precision 12 and scale 2, which is the
  // starting point of the refusals below.
  const std::string stored_columns = "amount numeric(12,2), author text";
  // Both starting states must hold before the loop, because every later comparison is made against
  // them.
  ASSERT_EQ(values(), stored_values);
  ASSERT_EQ(columns(), stored_columns);
  const std::string label = R"({"name":"label","field_type":"text"})";
  const std::string author = R"({"name":"author","field_type":"text"})";
  const std::string amount = R"({"name":"amount","field_type":"decimal"})";
  // Each entry holds the fields after label and the retype it must be refused for. The second
  // gives only a scale, and the precision stays at the default 12. The third keeps the kind text,
  // but a reference is stored as a UUID, so its column would change.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name":"amount","field_type":"decimal","validation":{"precision":10,"scale":0}})" +
           std::string(",") + author,
       "retype the fields 'amount' (NUMERIC(12, 2) to NUMERIC(10, 0))"},
      {R"({"name":"amount","field_type":"decimal","validation":{"scale":4}})" + std::string(",") + author,
       "retype the fields 'amount' (NUMERIC(12, 2) to NUMERIC(12, 4))"},
      {amount + R"(,{"name":"author","field_type":"text","reference_entity_type_id":")" + authors.str() +
           "\"}",
       "retype the fields 'author' (TEXT to UUID)"},
  };
  for (const auto& [fields, retyped] : refused) {
    SCOPED_TRACE(fields);
    // label is sent each time, since a stored field left out of the list would be refused as
    // removed and the message would differ.
    auto r = call("update_entity_type",
                  with("entity_type_id", type, ",\"field_definitions\":[" + label + "," + fields + "]"));
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(r.text.starts_with("Failed to update entity type: Bad request: Refused: this change would " +
                                   retyped))
        << r.text;
    EXPECT_TRUE(r.text.ends_with("use the app to remove or retype fields")) << r.text;
    EXPECT_EQ(values(), stored_values);
    EXPECT_EQ(columns(), stored_columns);
  }
  // The stored definition must be unchanged too, not just the column: amount, second in the list,
  // still has no validation settings.
  auto kept = zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user_);
  EXPECT_EQ(kept.field_definitions.as_array().at(1).as_object().count("validation"), 0u);

  // The same column spelled out, and a bound of the value: applied, nothing converted.
  auto applied = call(
      "update_entity_type",
      with(
          "entity_type_id", type,
          ",\"field_definitions\":[" + label +
              R"(,{"name":"amount","field_type":"decimal","validation":{"precision":12,"scale":2,"min":0}},)" +
              author + "]"));
  ASSERT_FALSE(applied.error) << applied.text;
  // Precision 12 and scale 2 are what the column already has, and a minimum of 0 does not affect
  // the column type, so neither the values nor the types move.
  EXPECT_EQ(values(), stored_values);
  EXPECT_EQ(columns(), stored_columns);
}

TEST_F(McpTools, TypesAreCreatedListedAndReadForTheSessionUserOnly) {
  // The field latin is given twice with different settings. One field remains, and it has the
  // required flag of the later entry.
  auto created = call("create_entity_type", R"({"name":"Plants","field_definitions":[
      {"name":"latin","field_type":"text","required":false},{"name":"latin","field_type":"text","required":true}]})");
  ASSERT_FALSE(created.error) << created.text;
  auto t = created.json();
  const std::string id(t.at("entity_type_id").as_string());
  // The table name is built from the first eight hex digits of the id, the part before its first
  // dash: an id starting 1a2b3c4d- gives et_1a2b3c4d.
  std::string hex = id.substr(0, 8);
  EXPECT_EQ(t.at("table_name").as_string(), "et_" + hex);
  ASSERT_EQ(t.at("field_definitions").as_array().size(), 1u);
  EXPECT_EQ(t.at("field_definitions").at(0).at("required"), true);
  // Must not appear in the list below, which therefore has exactly one entry.
  make_type("Other's", R"([{"name":"a","field_type":"text"}])", &other_);
  auto list = call("list_entity_types", "null").json().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "Plants");
  // The listing takes no arguments and ignores what it is given, so both texts are identical.
  EXPECT_EQ(call("list_entity_types", R"({"x":1})").text, call("list_entity_types", "").text);
  EXPECT_EQ(call("get_entity_type", R"({"entity_type_id":")" + id + "\"}", &other_).text,
            "Failed to get entity type: Not found: not found");
}

// Data is created through the services for two users and then read through the tools, which must
// show each user only their own.
TEST_F(McpTools, TemplatesAndChainsAreReadOnlyAndScopedToTheUser) {
  namespace templates = zarvo_backend::services::template_service;
  namespace workflows = zarvo_backend::services::workflow_service;
  // With nothing stored, the lists are empty arrays and not errors.
  EXPECT_EQ(call("list_templates", "").text, "[]");
  EXPECT_EQ(call("list_workflows", "").text, "[]");
  // b is created before a, yet the list below must start with a, so it does not simply run in
  // order of creation.
  m::CreateTemplateRequest b{"b", std::nullopt, "second", std::nullopt, std::nullopt, std::nullopt};
  m::CreateTemplateRequest a{"a", std::nullopt, "first", std::nullopt, std::nullopt, std::nullopt};
  auto tb = templates::create_template(pool(), user_, b);
  auto ta = templates::create_template(pool(), user_, a);
  // Another user may have a template of the same name; it must neither be listed for user_ nor be
  // readable by its id.
  auto foreign = templates::create_template(pool(), other_, a);
  auto list = call("list_templates", R"({"ignored":true})").json().as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "a");
  EXPECT_EQ(call("get_template", with("template_id", tb.template_id)).json().at("prompt_text"), "second");
  EXPECT_EQ(call("get_template", with("template_id", foreign.template_id)).text,
            "Failed to get template: Not found: not found");

  // The steps are given in reverse, 2 before 1. The detail must return them by step_order, so step
  // 1 with template a comes first.
  auto chain = workflows::create_workflow(
      pool(), user_,
      m::CreateWorkflowRequest{"chain", std::nullopt, {{tb.template_id, 2}, {ta.template_id, 1}}});
  // A workflow without steps is allowed. It is still listed, and its detail has an empty steps
  // array instead of null or no member.
  auto empty = workflows::create_workflow(pool(), user_, m::CreateWorkflowRequest{"empty", std::nullopt, {}});
  auto detail = call("get_workflow", with("workflow_id", chain.workflow.workflow_id)).json();
  ASSERT_EQ(detail.at("steps").as_array().size(), 2u);
  EXPECT_EQ(detail.at("steps").at(0).at("template_name"), "a");
  EXPECT_EQ(detail.at("steps").at(1).at("step_order"), 2);
  EXPECT_EQ(
      bj::serialize(call("get_workflow", with("workflow_id", empty.workflow.workflow_id)).json().at("steps")),
      "[]");
  EXPECT_EQ(call("list_workflows", "").json().as_array().size(), 2u);
  EXPECT_EQ(call("get_workflow", with("workflow_id", chain.workflow.workflow_id), &other_).text,
            "Failed to get workflow: Not found: not found");
}

}  // namespace
