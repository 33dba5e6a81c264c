// The row write tools through the default registry: queued with approval (and applied by the
// review queue's approval), written at once without it, refused by coercion, validation,
// required fields, workflow guardrails and the row's type; the verified-row warning.
#include "entity_tools_support.hpp"
#include "support/log_capture.hpp"

namespace zarvo_entity_tools_test {
namespace {

// Each test creates its own entity types, calls the row tools as the fixture's user and then
// checks both the answer text and the tables behind it. A call made with ctx() leaves a proposal
// in pending_entity_changes, which can then be approved over HTTP, while ctx(false) writes
// straight into the type's own table. Tests therefore compare two counts, queued changes and
// native rows, to show which path a call took. Both counts are limited to the calling user, so
// rows of other users do not disturb them.
class RowWrites : public EntityTools {
 protected:
  // Only title is required and status accepts a closed list of options; the refusal and guardrail
  // cases rely on both. The number field lets tests send a price as a string and see what is
  // stored.
  static constexpr const char* kFields =
      R"([{"name":"title","field_type":"text","required":true},)"
      R"({"name":"price","field_type":"number","required":false},)"
      R"({"name":"status","field_type":"select","required":false,"options":["open","in_progress","done"]}])";

  // The table name is concatenated because SQL cannot bind an identifier as a parameter. The type
  // must already have a table, since the lookup result is dereferenced without a check.
  std::int64_t native_rows(const Uuid& type) const {
    return count("SELECT COUNT(*) FROM " + *table_of(type) + " WHERE user_id = '" + caller_.str() + "'");
  }
  // Reads the values back from the queue, so a test sees them after coercion and reference lookup,
  // not as it sent them. The id must be that of a queued change.
  bj::value change_values(const std::string& change_id) const {
    return platform::json::parse_value(
        pool()
            .exec("SELECT proposed_values::text FROM pending_entity_changes WHERE change_id = $1",
                  {pg::uuid(*Uuid::parse(change_id))})
            .one()
            .get<std::string>(0));
  }
};

TEST_F(RowWrites, CreateRowIsQueuedThenApprovedIntoTheNativeTable) {
  const auto books = create_type("Books", kFields);
  const auto answer = ok("create_row", bj::object{{"entity_type_id", books.str()},
                                                  {"data", {{"title", "Dune"}, {"price", 1}}},
                                                  {"field_confidence", {{"title", "high"}}}});
  const auto o = object_of(answer);
  const auto change = text_of(o, "pending_change_id");
  // The whole answer is compared as one string, so key order and spacing count too. The change id
  // is taken from the answer itself because it is not known beforehand.
  EXPECT_EQ(
      answer,
      R"({"change_type":"create","entity_type_id":")" + books.str() +
          R"(","entity_type_name":"Books","message":"Row creation proposed in \"Books\". Awaiting user )"
          R"(approval.","pending_change_id":")" +
          change + R"(","status":"pending_approval"})");
  // Counting before the approval shows that the row found afterwards comes from the approval and
  // not from the tool call.
  EXPECT_EQ(native_rows(books), 0);
  // The price is extracted as text and converted with stod below, so a stored 1 and a stored 1.0
  // both pass. A create has no target row yet, hence the check that entity_row_id is null.
  const auto stored = pool()
                          .exec(
                              "SELECT change_type, source_type, source_id, triggering_tool_call_id, "
                              "proposed_values->>'price', field_confidence::text, entity_row_id IS NULL FROM "
                              "pending_entity_changes WHERE change_id = $1",
                              {pg::uuid(*Uuid::parse(change))})
                          .one();
  EXPECT_EQ(stored.get<std::string>(0), "create");
  EXPECT_EQ(stored.get<std::string>(1), "agent");
  EXPECT_EQ(stored.get<Uuid>(2), session_);
  EXPECT_EQ(stored.get<std::string>(3), "toolu_7");
  EXPECT_EQ(std::stod(stored.get<std::string>(4)), 1.0);
  // The space after the colon comes from the database's text form of the JSON; the tool's own
  // answers are written without it.
  EXPECT_EQ(stored.get<std::string>(5), R"({"title": "high"})");
  EXPECT_TRUE(stored.get<bool>(6));

  // The id handed out by the tool is the one the approval route takes. The status is asserted, not
  // just expected, because the counts after it mean nothing if the approval failed.
  const auto approved = call("POST", "/api/orchestration/pending-changes/" + change + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(native_rows(books), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *table_of(books) + " WHERE title = 'Dune' AND price = 1"), 1);
}

TEST_F(RowWrites, WithoutApprovalRowsAreWrittenAtOnce) {
  const auto books = create_type("Books", kFields);
  const auto c = ctx(false);
  const auto created = object_of(
      ok("create_row", bj::object{{"entity_type_id", books.str()}, {"data", {{"title", "Emma"}}}}, c));
  EXPECT_EQ(created.at("message"), "Row created directly (approval bypassed).");
  const auto row = text_of(created, "row_id");
  EXPECT_EQ(native_rows(books), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *table_of(books) + " WHERE row_id = '" + row +
                  "' AND source = 'agent'"),
            1);
  EXPECT_EQ(pending_changes(), 0);

  // The price arrives as the string "12.5" and is stored as the number 12.5. The title is not in
  // the data and must keep its value, so a direct update changes just the fields it is given.
  EXPECT_EQ(
      ok("update_row",
         bj::object{{"entity_type_id", books.str()}, {"row_id", row}, {"data", {{"price", "12.5"}}}}, c),
      "Row " + row + " updated directly (approval bypassed).");
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + *table_of(books) + " WHERE price = 12.5 AND title = 'Emma'"), 1);
}

TEST_F(RowWrites, RefusalsLeaveNothingQueuedOrWritten) {
  const auto books = create_type("Books", kFields);
  const auto films = create_type("Films", kFields);
  // The film row has the same fields as a book, so its entity type is the one thing that can make
  // the update of it fail.
  const auto film = native_row(films, R"({"title":"Alien"})");
  const std::string id = books.str();
  struct Case {
    std::string tool;
    bj::object args;
    std::string text;
  };
  // A missing data key and a null one give different messages. In the third case both bad values
  // are reported together while the missing title is not mentioned, so values are validated before
  // required fields are checked. "Done" fails against "done" because options are compared with
  // case. An unknown row id is reported as an internal error, unlike the other refusals.
  const std::vector<Case> cases = {
      {"create_row", {{"entity_type_id", id}}, "Invalid input: missing 'data' object"},
      {"create_row",
       {{"entity_type_id", id}, {"data", nullptr}},
       "Invalid input: Data must be a JSON object"},
      {"create_row",
       {{"entity_type_id", id}, {"data", {{"price", "x"}, {"status", "Done"}}}},
       "Invalid input: Data validation failed:\n  - 'price': expected number, got string 'x'\n  - 'status': "
       "'Done' "
       "is not a valid option. Allowed: [open, in_progress, done]"},
      {"create_row",
       {{"entity_type_id", id}, {"data", {{"price", 3}}}},
       "Invalid input: Bad request: Missing required field(s): title"},
      {"update_row",
       {{"entity_type_id", id}, {"row_id", film.str()}, {"data", {{"price", 3}}}},
       "Invalid input: Row " + film.str() + " belongs to entity type " + films.str() +
           ", not to entity type " + books.str() + "."},
      {"update_row",
       {{"entity_type_id", id}, {"row_id", Uuid::v4().str()}, {"data", {{"price", 3}}}},
       "Internal error: Not found: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.tool, c.args), c.text) << c.tool;
  // These counts come before any successful call, so zero covers every case of the loop. The film
  // row lives in another table and does not count here.
  EXPECT_EQ(pending_changes(), 0);
  EXPECT_EQ(native_rows(books), 0);
  // An empty update reaches the queue, which refuses it; one without the required field passes.
  const auto row = native_row(books, R"({"title":"Dune"})");
  EXPECT_EQ(refused("update_row",
                    bj::object{{"entity_type_id", id}, {"row_id", row.str()}, {"data", bj::object{}}}),
            "Internal error: Bad request: proposed_values must contain at least one field");
  EXPECT_EQ(pending_changes(), 0);
  EXPECT_EQ(object_of(ok("update_row",
                         bj::object{{"entity_type_id", id}, {"row_id", row.str()}, {"data", {{"price", 3}}}}))
                .at("status"),
            "pending_approval");

  // Outside the write targets.
  auto c = ctx();
  // With films as the sole output type, a create in books is refused although its data is valid,
  // and the message lists the ids that may be written.
  c.scope.output_entity_type_ids = {films};
  EXPECT_EQ(refused("create_row", bj::object{{"entity_type_id", id}, {"data", {{"title", "x"}}}}, c),
            "Invalid input: Entity type " + id +
                " is not a designated write target. Writable entity types: [" + films.str() + "]");
}

TEST_F(RowWrites, GuardrailsCompareStrictlyAndLogTheirEvaluation) {
  const auto books = create_type("Books", kFields);
  const auto row = native_row(books, R"({"title":"Dune"})");
  auto c = ctx();
  // The first two rules cover books; the third names a random type and must be ignored. If it were
  // applied, the title changes below would be rejected, as they are not "never".
  c.row_write_constraints = {
      platform::json::parse_value(R"({"entity_type_id":")" + books.str() +
                                  R"(","column":"status","allowed_values":["open","in_progress"]})"),
      platform::json::parse_value(R"({"entity_type_id":")" + books.str() +
                                  R"(","column":"price","allowed_values":[1]})"),
      platform::json::parse_value(R"({"entity_type_id":")" + Uuid::v4().str() +
                                  R"(","column":"title","allowed_values":["never"]})"),
  };
  // The filter is widened before the calls so that the guardrail lines counted at the end reach
  // the capture, and is put back to the default after them so that it does not stay on for later
  // tests.
  platform::log::set_uninstalled_filter(
      *platform::log::Filter::parse("info,zarvo_backend::agent::tools=debug"));
  zarvo_test::LogCapture log;
  const bj::object base{{"entity_type_id", books.str()}, {"row_id", row.str()}};
  // Returns the raw result, since some of these updates must fail and others pass. The base
  // arguments are copied for each call, so no data carries over from one update to the next.
  auto update = [&](bj::object data) {
    bj::object args = base;
    args["data"] = std::move(data);
    return run("update_row", args, c);
  };
  // "done" is a valid option of the field, so it gets past validation and is stopped by the
  // narrower list of the guardrail.
  EXPECT_EQ(
      update({{"status", "done"}}).content,
      "Invalid input: Workflow guardrail rejected the update:\n'status': done is not allowed by the workflow "
      "guardrail. Allowed: [\"open\", \"in_progress\"]");
  // A number field stores 1 as 1.0, which the integer 1 does not equal.
  EXPECT_EQ(
      update({{"price", 1}, {"status", "open"}}).content,
      "Invalid input: Workflow guardrail rejected the update:\n'price': 1.0 is not allowed by the workflow "
      "guardrail. Allowed: [1]");
  EXPECT_FALSE(update({{"status", "in_progress"}, {"title", "Dune II"}}).is_error());
  EXPECT_FALSE(update({{"title", "Dune III"}}).is_error());
  // create_row has no guardrails.
  EXPECT_FALSE(
      run("create_row",
          bj::object{{"entity_type_id", books.str()}, {"data", {{"title", "x"}, {"status", "done"}}}}, c)
          .is_error());
  // The three queued changes are the two accepted updates and the create; the two rejected updates
  // left nothing.
  EXPECT_EQ(pending_changes(), 3);
  platform::log::set_uninstalled_filter(platform::log::Filter::default_info());
  // Four updates enter the check and the create does not. The rules evaluated per update are 1 for
  // status, 2 for price with status, 1 for status with title and 0 for title alone, which makes 4
  // in all.
  EXPECT_EQ(log.count("row-write guardrail check entered"), 4u);
  EXPECT_EQ(log.count("row-write guardrail rule evaluated"), 4u);
  // This line belongs to the second update: both rules applied, price was rejected and status
  // "open" passed.
  EXPECT_EQ(log.count("applicable_rules=2 rejected=1"), 1u);
  EXPECT_EQ(log.count("applicable_rules=0 rejected=0"), 1u);
}

TEST_F(RowWrites, TheQueuedUpdateOfAVerifiedRowCarriesAWarning) {
  const auto shared = create_shared_type(caller_, kFields);
  const auto verified = shared_row(shared, caller_, R"({"title":"Dune"})");
  const auto plain = shared_row(shared, caller_, R"({"title":"Emma"})");
  // The verification is stored per row and user, so it is inserted for the same user who then
  // calls the tool.
  pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(verified), pg::uuid(caller_)});
  auto update = [&](const Uuid& row) {
    return object_of(ok("update_row", bj::object{{"entity_type_id", shared.str()},
                                                 {"row_id", row.str()},
                                                 {"data", {{"price", "2"}}},
                                                 {"field_confidence", {{"price", 0.4}}}}));
  };
  const auto warned = update(verified);
  EXPECT_EQ(
      warned.at("warning"),
      "Target row is marked Verified (ground truth). Tell the user before they approve — they may want to "
      "re-verify the source.");
  EXPECT_EQ(warned.at("message"), "Row update proposed in \"Shared\". Awaiting user approval.");
  EXPECT_EQ(str_of(warned.at("row_id")), verified.str());
  // Converting to double accepts the queued price whether it was stored as 2 or 2.0, though it was
  // sent as the string "2".
  EXPECT_EQ(change_values(text_of(warned, "pending_change_id")).at("price").to_number<double>(), 2.0);
  // The plain row has the same type and gets the same update, so the verification alone accounts
  // for the warning.
  EXPECT_FALSE(update(plain).contains("warning"));
}

TEST_F(RowWrites, AReferenceGivenByNameIsQueuedAsTheTargetRowId) {
  const auto people = create_type("People", R"([{"name":"name","field_type":"text","required":false}])");
  const auto ada = native_row(people, R"({"name":"Ada"})");
  const auto books = create_type("Books", R"([{"name":"title","field_type":"text","required":false},)"
                                          R"({"name":"author","field_type":"text","required":false,)"
                                          R"("reference_entity_type_id":")" +
                                              people.str() + R"(","reference_display_field":"name"}])");
  const auto o = object_of(ok("create_row", bj::object{{"entity_type_id", books.str()},
                                                       {"data", {{"title", "Notes"}, {"author", "Ada"}}}}));
  // The queued value is already Ada's row id, so the name is looked up when the change is proposed
  // and not when it is approved.
  EXPECT_EQ(str_of(change_values(text_of(o, "pending_change_id")).at("author")), ada.str());
  // A name without a match refuses the whole create; it is not queued as plain text.
  EXPECT_EQ(refused("create_row", bj::object{{"entity_type_id", books.str()},
                                             {"data", {{"title", "X"}, {"author", "Nobody"}}}}),
            "Invalid input: Bad request: 'author': no row in 'People' matches 'Nobody'");
}

}  // namespace
}  // namespace zarvo_entity_tools_test
