// The review queue of entity changes over a real listener: list, count and read one with the
// row's other proposals, reject, edit, bulk decisions, and approvals that write rows with the
// agent's provenance, report what moved under a proposal and apply nothing when they fail.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"
#include "error.hpp"
#include "services/review/pending_change_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace service = zarvo_backend::services::pending_change_service;
using zarvo_backend::models::orchestration::PendingEntityChange;

// Both fields are optional, so a test may send either one alone. The number type of price gives
// the failure test a value, "cheap", that the row write refuses.
constexpr const char* kFields = R"([{"name":"title","field_type":"text","required":false},)"
                                R"({"name":"price","field_type":"number","required":false}])";
constexpr const char* kBase = "/api/orchestration/pending-changes";

// Proposals go in through the service, while decisions mostly go over HTTP as caller_. Outcomes
// are checked in the answers and again in the tables, so a correct reply over a wrong write still
// fails.
class PendingChangeRoutes : public EntityApiSuite {
 protected:
  // Calls enqueue directly instead of a route, so a refusal reaches the test as a thrown AppError
  // and not as an HTTP status. Values and confidence are given as JSON text. The defaults describe
  // an agent proposal with no source id.
  PendingEntityChange propose(const Uuid& type, const std::optional<Uuid>& row, const std::string& kind,
                              const std::optional<std::string>& values,
                              const std::optional<std::string>& confidence = std::nullopt,
                              const std::string& source_type = "agent",
                              const std::optional<Uuid>& source_id = std::nullopt) const {
    // These stay empty when no text was given, which keeps "no values at all" distinct from an
    // empty object "{}". The enqueue test needs both forms.
    std::optional<bj::value> v, c;
    if (values) v = platform::json::parse_value(*values);
    if (confidence) c = platform::json::parse_value(*confidence);
    return service::enqueue(pool(), caller_, type, row, kind, v, c, source_type, source_id, std::nullopt);
  }

  // The data text is spliced into the request body unescaped, so it must already be a valid JSON
  // object.
  Uuid create_row(const Uuid& type, const std::string& data) const {
    auto made =
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":)" + data + "}");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(made.status, 201) << made.body;
    return *Uuid::parse(json(made).at("row_id").as_string());
  }

  bj::value row(const Uuid& id) const {
    auto answer = call("GET", "/api/orchestration/rows/" + id.str());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer);
  }

  // With no body given, the verification action is left to the route's default; tests that care
  // about verified marks pass one explicitly.
  HttpAnswer approve(const Uuid& change, const std::optional<std::string>& body = std::nullopt) const {
    return call("POST", std::string(kBase) + "/" + change.str() + "/approve", body);
  }

  // Reads the stored status from the table, so a test can tell whether a refused approval left the
  // change pending whatever the HTTP answer said.
  static std::string status_of(const Uuid& change) {
    return pool()
        .exec("SELECT status FROM pending_entity_changes WHERE change_id = $1", {pg::uuid(change)})
        .one()
        .get<std::string>(0);
  }

  // Counts the caller's rows in the type's own table. A table name cannot be bound as a query
  // parameter, so it is quoted as an identifier while the user id is bound.
  std::int64_t rows_in(const Uuid& type) const {
    return pool()
        .exec("SELECT COUNT(*) FROM " + pg::quote_ident(*table_of(type)) + " WHERE user_id = $1",
              {pg::uuid(caller_)})
        .one()
        .get<std::int64_t>(0);
  }
};

// Two updates share one row, one create has no row, and three creates share a source id. The
// single read and the list are then compared on which extra keys they attach to these same
// changes.
TEST_F(PendingChangeRoutes, ListCountAndReadOneWithSiblingsAndExtractionRun) {
  const auto type = create_type("Books", kFields);
  const auto row = create_row(type, R"({"title":"Dune","price":10})");
  const auto first = propose(type, row, "update", R"({"price":12})");
  const auto second = propose(type, row, "update", R"({"title":"Dune II"})");
  const auto created = propose(type, std::nullopt, "create", R"({"title":"Emma"})");
  // A random id with no run record behind it is enough here, because the three proposals are
  // grouped by sharing it as their source id.
  const Uuid run = Uuid::v4();
  for (int i = 0; i < 3; ++i)
    propose(type, std::nullopt, "create", R"({"title":"x"})", std::nullopt, "extraction", run);

  auto count = call("GET", std::string(kBase) + "/count");
  ASSERT_EQ(count.status, 200) << count.body;
  // Six is the two updates, the one agent create and the three extraction creates.
  EXPECT_EQ(json(count), bj::parse(R"({"count":6})"));

  auto one = call("GET", std::string(kBase) + "/" + first.change_id.str());
  ASSERT_EQ(one.status, 200) << one.body;
  const auto detail = json(one);
  EXPECT_EQ(detail.at("entity_type_name").as_string(), "Books");
  EXPECT_EQ(detail.at("current_values").at("title").as_string(), "Dune");
  // The sibling list leaves out the change being read, so of the two proposals on the Dune row
  // just the second appears.
  ASSERT_EQ(detail.at("sibling_changes").as_array().size(), 1u);
  EXPECT_EQ(detail.at("sibling_changes").at(0).at("change_id").as_string(), second.change_id.str());
  // An agent proposal has no extraction run, and the key is left out instead of being sent as
  // null.
  EXPECT_FALSE(detail.as_object().contains("extraction_run_id"));

  // A create has no target row, so there are neither siblings nor current values to show. Both
  // keys must be absent, not null or empty.
  auto lone = json(call("GET", std::string(kBase) + "/" + created.change_id.str()));
  EXPECT_FALSE(lone.as_object().contains("sibling_changes"));
  EXPECT_FALSE(lone.as_object().contains("current_values"));

  auto list = call("GET", std::string(kBase) + "?status=pending");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = json(list);
  const auto& items = listed.as_array();
  ASSERT_EQ(items.size(), 6u);
  int extraction = 0;
  int updates = 0;
  for (const auto& item : items) {
    EXPECT_EQ(item.at("entity_type_name").as_string(), "Books");
    // Siblings belong to the single read; list items omit them even for the two updates that do
    // have one.
    EXPECT_FALSE(item.as_object().contains("sibling_changes"));
    if (item.at("change_type") == "update") {
      ++updates;
      // Current values come from the stored row, not from a proposal. The title is still "Dune"
      // even on the item that proposes "Dune II".
      EXPECT_EQ(item.at("current_values").at("title").as_string(), "Dune");
    } else {
      EXPECT_FALSE(item.as_object().contains("current_values"));
    }
    if (item.at("source_type") == "extraction") {
      ++extraction;
      EXPECT_EQ(item.at("extraction_run_id").as_string(), run.str());
      // The count is the size of the whole run and is repeated on its three items.
      EXPECT_EQ(item.at("extraction_run_change_count").as_int64(), 3);
    }
  }
  EXPECT_EQ(extraction, 3);
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(json(call("GET", std::string(kBase) + "?status=approved")).as_array().size(), 0u);
  // A run's count takes every change of the run, whatever the list is filtered by.
  pool().exec(
      "UPDATE pending_entity_changes SET status = 'rejected' WHERE change_id = (SELECT change_id FROM "
      "pending_entity_changes WHERE source_id = $1 LIMIT 1)",
      {pg::uuid(run)});
  const auto after_reject = json(call("GET", std::string(kBase) + "?status=pending"));
  // One of the six is now rejected, leaving five. The two extraction items still listed must go on
  // reporting 3, not 2.
  ASSERT_EQ(after_reject.as_array().size(), 5u);
  for (const auto& item : after_reject.as_array())
    if (item.at("source_type") == "extraction")
      EXPECT_EQ(item.at("extraction_run_change_count").as_int64(), 3);
  // Another user's change is not found.
  const auto stranger = new_user();
  // The stranger owns both the type and the change, and the change is stored successfully. The 404
  // below therefore comes from ownership and not from a missing record.
  const auto foreign =
      service::enqueue(pool(), stranger, create_shared_type(stranger, kFields), std::nullopt, "create",
                       bj::parse(R"({"title":"t"})"), std::nullopt, "agent", std::nullopt, std::nullopt);
  EXPECT_EQ(call("GET", std::string(kBase) + "/" + foreign.change_id.str()).status, 404);
}

// Refusals happen when a change is queued, before anything is stored. The final count proves that
// none of the cases left a record behind.
TEST_F(PendingChangeRoutes, EnqueueRefusesEmptyValuesAndARowOfAnotherType) {
  const auto type = create_type("Cars", kFields);
  const auto other = create_type("Boats", kFields);
  const auto boat = create_row(other, R"({"title":"Skiff"})");
  // The array case targets this row because it does belong to the type. Its refusal can then only
  // be due to the values.
  const auto car = create_row(type, R"({"title":"Mini"})");
  struct Case {
    std::optional<Uuid> row;
    std::string kind;
    std::optional<std::string> values;
    std::string message;
  };
  // An empty object, absent values and a non-empty array all get the same message: "[1]" has an
  // element but no named field. The last case has good values and fails on the row alone.
  const std::vector<Case> cases = {
      {std::nullopt, "create", "{}", "proposed_values must contain at least one field"},
      {std::nullopt, "create", std::nullopt, "proposed_values must contain at least one field"},
      {car, "update", "[1]", "proposed_values must contain at least one field"},
      {boat, "update", R"({"title":"x"})",
       "Row " + boat.str() + " is not a row of entity type " + type.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // The next line is reached only if enqueue does not throw. Without it, a case that was
      // wrongly accepted would pass this loop unnoticed.
      propose(type, c.row, c.kind, c.values);
      ADD_FAILURE() << "stored";
    } catch (const zarvo_backend::error::AppError& e) {
      EXPECT_EQ(e.status(), 400);
      // Looks for the message as a substring, because the display text may carry a prefix, as in
      // "Not found: not found" in the bulk answer.
      EXPECT_NE(e.display().find(c.message), std::string::npos) << e.display();
    }
  }
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM pending_entity_changes WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

// The three changes take different paths into the bulk call: a is already rejected, b has been
// edited and c is untouched.
TEST_F(PendingChangeRoutes, RejectTwiceEditAndBulk) {
  const auto type = create_type("Pens", kFields);
  const auto a = propose(type, std::nullopt, "create", R"({"title":"a"})");
  const auto b = propose(type, std::nullopt, "create", R"({"title":"b"})");
  const auto c = propose(type, std::nullopt, "create", R"({"title":"c"})");

  auto rejected = call("POST", std::string(kBase) + "/" + a.change_id.str() + "/reject");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(json(rejected).at("status").as_string(), "rejected");
  EXPECT_EQ(json(rejected).at("reviewed_by").as_string(), caller_.str());
  // A change that has been decided answers like one that does not exist, so a second rejection
  // gets 404 and not a success.
  auto again = call("POST", std::string(kBase) + "/" + a.change_id.str() + "/reject");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");

  // An explicit JSON null counts as a missing value and is not taken as a request to clear the
  // proposal.
  EXPECT_EQ(
      message(call("PATCH", std::string(kBase) + "/" + b.change_id.str(), R"({"proposed_values":null})")),
      "proposed_values required");
  // The body is valid, so the 404 comes from the state of a: a rejected change can no longer be
  // edited.
  EXPECT_EQ(
      call("PATCH", std::string(kBase) + "/" + a.change_id.str(), R"({"proposed_values":{"title":"z"}})")
          .status,
      404);
  auto edited =
      call("PATCH", std::string(kBase) + "/" + b.change_id.str(), R"({"proposed_values":{"title":"B2"}})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json(edited).at("proposed_values"), bj::parse(R"({"title":"B2"})"));

  // The action match is case sensitive. The list is empty too, yet the answer names the action, so
  // that error takes precedence.
  auto bad = call("POST", std::string(kBase) + "/bulk", R"({"change_ids":[],"action":"Approve"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message(bad), "Invalid action: Approve. Must be 'approve' or 'reject'");

  // The order is b, c, b, a. The second b has been approved by the time it is reached, and a was
  // rejected earlier, so two entries succeed and two fail.
  const std::string ids = "[\"" + b.change_id.str() + "\",\"" + c.change_id.str() + "\",\"" +
                          b.change_id.str() + "\",\"" + a.change_id.str() + "\"]";
  auto bulk = call("POST", std::string(kBase) + "/bulk", R"({"action":"approve","change_ids":)" + ids + "}");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  const auto answer = json(bulk);
  // Failures are reported per id inside a 200 answer and do not undo the others. Errors follow the
  // request order, so index 0 is the repeated b.
  EXPECT_EQ(answer.at("processed").as_int64(), 2);
  ASSERT_EQ(answer.at("errors").as_array().size(), 2u);
  EXPECT_EQ(answer.at("errors").at(0).at("change_id").as_string(), b.change_id.str());
  EXPECT_EQ(answer.at("errors").at(0).at("error").as_string(), "Not found: not found");
  // One row for b and one for c; naming b twice must not create a second row.
  EXPECT_EQ(rows_in(type), 2);
  EXPECT_EQ(status_of(c.change_id), "approved");
}

// Follows a proposal's source, session and confidence into the row that approval creates, and
// checks that neither a stranger nor a second approval can create one.
TEST_F(PendingChangeRoutes, ApprovedCreateCarriesTheAgentsProvenance) {
  const auto type = create_type("Lamps", kFields);
  const Uuid session = Uuid::v4();
  // The two confidences differ on purpose: title has a number and price has the string "high",
  // which is not usable as one.
  const auto change = propose(type, std::nullopt, "create", R"({"title":"Arc","price":30})",
                              R"({"title":0.9,"price":"high"})", "agent", session);
  // Another user cannot approve it.
  try {
    service::approve_change(pool(), new_user(), change.change_id,
                            zarvo_backend::services::verification_service::VerificationAction::Keep);
    ADD_FAILURE() << "approved by a stranger";
  } catch (const zarvo_backend::error::AppError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // "clear" on a create leaves every verified mark alone.
  const auto marked = create_row(type, R"({"title":"Marked"})");
  pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(marked), pg::uuid(caller_)});
  auto approved = approve(change.change_id, R"({"verification_action":"clear"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(json(approved).at("status").as_string(), "approved");
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(marked)})
                .one()
                .get<std::int64_t>(0),
            1);
  // A create has no earlier row values to compare with, so the list is present but empty.
  EXPECT_EQ(json(approved).at("conflicts"), bj::array());

  // Excluding the marked row leaves exactly the row the approval created, which is what one()
  // relies on.
  auto made = pool()
                  .exec("SELECT row_id, source, field_metadata::text FROM " +
                            pg::quote_ident(*table_of(type)) + " WHERE user_id = $1 AND row_id <> $2",
                        {pg::uuid(caller_), pg::uuid(marked)})
                  .one();
  // The row's source column joins the source type and the source id with a colon.
  EXPECT_EQ(made.get<std::string>(1), "agent:" + session.str());
  const auto meta = bj::parse(made.get<std::string>(2)).as_object();
  // One metadata entry per proposed field, title and price.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.at("title").at("source").as_string(), "agent");
  EXPECT_EQ(meta.at("title").at("confidence").as_double(), 0.9);
  EXPECT_EQ(meta.at("title").at("source_id").as_string(), session.str());
  EXPECT_EQ(meta.at("title").at("updated_by").as_string(), caller_.str());
  // A confidence that is not a number is dropped for that field alone; the price entry itself is
  // still written.
  EXPECT_FALSE(meta.at("price").as_object().contains("confidence"));

  // The repeated approval writes nothing: the two rows are the marked one and the one created
  // above.
  EXPECT_EQ(approve(change.change_id).status, 404);
  EXPECT_EQ(rows_in(type), 2);
}

TEST_F(PendingChangeRoutes, UpdateReportsOnlyFieldsThatMovedSinceTheProposal) {
  const auto type = create_type("Desks", kFields);
  const auto target = create_row(type, R"({"title":"Oak","price":100})");
  const auto change = propose(type, target, "update", R"({"title":"Pine","price":80})");
  // A person edits the title after the proposal; the price stays as it was.
  auto edited = call("PATCH", "/api/orchestration/rows/" + target.str(), R"({"data":{"title":"Walnut"}})");
  ASSERT_EQ(edited.status, 200) << edited.body;

  auto approved = approve(change.change_id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Title was "Oak" when proposed and is "Walnut" now, so it is reported. Price was 100 and still
  // is, so it is not, although the proposal changes it to 80. What counts is movement in the row,
  // not the difference from the proposed value.
  EXPECT_EQ(json(approved).at("conflicts"),
            bj::parse(R"([{"field_name":"title","value_at_proposal":"Oak","value_now":"Walnut"}])"));
  const auto now = row(target);
  // A conflict is reported but does not block: the approved value replaces the person's edit, and
  // the field's source becomes the agent.
  EXPECT_EQ(now.at("data").at("title").as_string(), "Pine");
  EXPECT_EQ(now.at("field_metadata").at("title").at("source").as_string(), "agent");
}

TEST_F(PendingChangeRoutes, VerifiedMarkIsKeptOrClearedByTheApproval) {
  const auto type = create_type("Maps", kFields);
  for (const std::string action : {"keep", "clear"}) {
    SCOPED_TRACE(action);
    // A new row for each action keeps the rounds independent. The local name hides the fixture's
    // row() helper inside this loop.
    const auto row = create_row(type, R"({"title":"Old"})");
    pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
                {pg::uuid(row), pg::uuid(caller_)});
    const auto change = propose(type, row, "update", R"({"title":"New"})");
    // The raw literal ends with the opening quote of the value; the last piece closes that quote
    // and the object.
    auto approved = approve(change.change_id, R"({"verification_action":")" + action + "\"}");
    ASSERT_EQ(approved.status, 200) << approved.body;
    const auto marks =
        pool()
            .exec("SELECT COUNT(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row)})
            .one()
            .get<std::int64_t>(0);
    EXPECT_EQ(marks, action == "keep" ? 1 : 0);
  }
}

TEST_F(PendingChangeRoutes, ClearOnADeleteLeavesOtherRowsMarksAlone) {
  const auto type = create_type("Pins", kFields);
  const auto doomed = create_row(type, R"({"title":"Gone"})");
  const auto other = create_row(type, R"({"title":"Stays"})");
  for (const auto& row : {doomed, other})
    pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
                {pg::uuid(row), pg::uuid(caller_)});
  // A delete is queued with no values, which a create is refused for.
  const auto change = propose(type, doomed, "delete", std::nullopt);
  auto approved = approve(change.change_id, R"({"verification_action":"clear"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto marks = [](const Uuid& row) {
    return pool()
        .exec("SELECT COUNT(*) FROM entity_row_verifications WHERE row_id = $1", {pg::uuid(row)})
        .one()
        .get<std::int64_t>(0);
  };
  // The deleted row takes its own mark with it; the other row's mark is not the action's business.
  EXPECT_EQ(marks(doomed), 0);
  EXPECT_EQ(marks(other), 1);
  // Only "Stays" remains, so the approval really removed the target row and not just its mark.
  EXPECT_EQ(rows_in(type), 1);
}

// The status change and the row write must succeed or fail together. Otherwise a refused write
// could leave a change marked approved with no row behind it.
TEST_F(PendingChangeRoutes, ApprovalThatFailsAppliesNothingAndStaysPending) {
  const auto type = create_type("Tools", kFields);
  const auto change = propose(type, std::nullopt, "create", R"({"title":"Saw"})");
  // The edit does not validate; the row write at approval refuses the value.
  ASSERT_EQ(call("PATCH", std::string(kBase) + "/" + change.change_id.str(),
                 R"({"proposed_values":{"title":"Saw","price":"cheap"}})")
                .status,
            200);
  auto refused = approve(change.change_id);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(status_of(change.change_id), "pending");
  // The title "Saw" is valid by itself, but one bad field stops the whole row; nothing is written
  // in part.
  EXPECT_EQ(rows_in(type), 0);
}

// The journal entry is found through a chain: the change names a session, and the session names
// the workflow run. Both approvals create a row, but just the one that came through the session is
// journalled.
TEST_F(PendingChangeRoutes, WorkflowRunConversationWritesOneJournalRow) {
  const auto type = create_type("Jobs", kFields);
  // A run row: sessions name their run by its id.
  const auto workflow =
      pool()
          .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  const Uuid run =
      pool()
          .exec("INSERT INTO unified_workflow_runs (workflow_id, user_id) VALUES ($1, $2) RETURNING run_id",
                {pg::uuid(workflow), pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // The entry point 'workflow_run' together with the run's id is what ties this session to the
  // run.
  const auto session = pool()
                           .exec(
                               "INSERT INTO agent_sessions (user_id, entry_point, entry_point_id, model, "
                               "system_prompt) VALUES ($1, 'workflow_run', $2, 'm', '') RETURNING session_id",
                               {pg::uuid(caller_), pg::uuid(run)})
                           .one()
                           .get<Uuid>(0);
  const auto change =
      propose(type, std::nullopt, "create", R"({"title":"Run"})", std::nullopt, "agent", session);
  // The contrasting case: its source id is the run itself, but its source type is "template", so
  // approving it must add no journal row.
  const auto plain =
      propose(type, std::nullopt, "create", R"({"title":"Plain"})", std::nullopt, "template", run);
  ASSERT_EQ(approve(change.change_id).status, 200);
  ASSERT_EQ(approve(plain.change_id).status, 200);
  auto journal = pool().exec(
      "SELECT mutation_kind, session_id, target_entity_type_id, new_state::text FROM workflow_change_journal "
      "WHERE workflow_run_id = $1",
      {pg::uuid(run)});
  // Two approvals and one entry. The checks below show that it belongs to the session's change,
  // with "Run" as the title in the new state.
  ASSERT_EQ(journal.size(), 1);
  EXPECT_EQ(journal[0].get<std::string>(0), "entity_create");
  EXPECT_EQ(journal[0].get<Uuid>(1), session);
  EXPECT_EQ(journal[0].get<Uuid>(2), type);
  EXPECT_EQ(bj::parse(journal[0].get<std::string>(3)).at("title").as_string(), "Run");
}

// Races the same approval from fifty threads. Whichever request wins must make the others see the
// change as already decided, or extra rows would appear.
TEST_F(PendingChangeRoutes, FiftyConcurrentApprovalsMakeOneRow) {
  const auto type = create_type("Cups", kFields);
  const auto change = propose(type, std::nullopt, "create", R"({"title":"Mug"})");
  // The counters are atomic because the threads increment them at the same time. "other" catches
  // answers that are neither 200 nor 404, such as a server error.
  std::atomic<int> ok{0}, missing{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&] {
      const auto status = approve(change.change_id).status;
      (status == 200 ? ok : status == 404 ? missing : other)++;
    });
  // The threads hold references to the counters and the change, so they must finish before the
  // totals are read and before those locals go away.
  for (auto& t : callers) t.join();
  // One success and 49 not found account for the 50 calls; the row count then confirms that the
  // single success wrote a single row.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(missing.load(), 49);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(rows_in(type), 1);
  EXPECT_EQ(status_of(change.change_id), "approved");
}

}  // namespace
}  // namespace zarvo_entity_api_test

namespace zarvo_entity_api_test {
namespace {

// Schema proposals use the same queue with no row id. The steps build on one another: floor is
// added, then renamed to level, and level is then used for the clash.
TEST_F(PendingChangeRoutes, SchemaChangesApplyOnApprovalAndFailuresStayPending) {
  const auto type = create_type("Rooms", kFields);
  const auto column =
      propose(type, std::nullopt, "add_column", R"({"name":"floor","field_type":"number","required":false})");
  auto added = approve(column.change_id);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(json(added).at("conflicts"), bj::array());
  // Looks in the database catalogue, so the column must exist in the real table and not just in
  // the type's definition.
  EXPECT_EQ(
      pool()
          .exec("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = $1 AND column_name = "
                "'floor'",
                {pg::text(*table_of(type))})
          .one()
          .get<std::int64_t>(0),
      1);

  struct Case {
    std::string kind;
    std::string values;
    std::string message;
  };
  // These are accepted into the queue, and their shape is checked at approval. The cases are a
  // definition without "required", a new_name that is the number 7 and is reported as missing, and
  // an absent old_name.
  const std::vector<Case> cases = {
      {"add_column", R"({"name":"wing","field_type":"text"})",
       "add_column proposed_values is not a valid FieldDefinition: missing field `required`"},
      {"rename_column", R"({"old_name":"title","new_name":7})",
       "rename_column proposed_values missing 'new_name'"},
      {"rename_column", R"({"new_name":"x"})", "rename_column proposed_values missing 'old_name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto change = propose(type, std::nullopt, c.kind, c.values);
    auto refused = approve(change.change_id);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), c.message);
    // A malformed schema change stays in the queue after the refusal, as a failed row write does.
    EXPECT_EQ(status_of(change.change_id), "pending");
  }

  const auto rename =
      propose(type, std::nullopt, "rename_column", R"({"old_name":"floor","new_name":"level"})");
  auto renamed = approve(rename.change_id);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(status_of(rename.change_id), "approved");
  // A rename onto a name that is taken is refused and stays pending.
  const auto clash =
      propose(type, std::nullopt, "rename_column", R"({"old_name":"level","new_name":"title"})");
  // Pins down only that the rename does not succeed, not which error status it returns. Both names
  // are real columns by now, so the cause is the taken name.
  auto refused = approve(clash.change_id);
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_EQ(status_of(clash.change_id), "pending");
}

}  // namespace
}  // namespace zarvo_entity_api_test
