/*
 * Pins down how records of proposed entity changes are written, read, compared with the live row
 * and loaded from PostgreSQL. The writer tests start from one fixed change and compare exact JSON
 * text, so member order counts as much as content. The conflict tests follow the path a proposal
 * takes: a baseline is captured from the row at proposal time, stored on the change, and later
 * compared with the row as it stands at approval. The database tests run the same mapping and
 * comparison on query results, the last of them on a record inserted into the table itself.
 */
#include "models/entities/orchestration_pending.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration_test_util.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace zarvo_backend::models::orchestration;
using orchestration_test::json;
using orchestration_test::parse_error;
using orchestration_test::text_of;

// Leaves field_confidence, source_id, triggering_tool_call_id, the review members and baseline
// unset, which is why kChangeJson shows null for those it contains. A value changed here has to be
// changed there too, as the two are compared byte for byte.
PendingEntityChange sample_change() {
  PendingEntityChange c;
  c.change_id = *platform::Uuid::parse("11111111-1111-1111-1111-111111111111");
  c.user_id = *platform::Uuid::parse("22222222-2222-2222-2222-222222222222");
  c.entity_type_id = *platform::Uuid::parse("33333333-3333-3333-3333-333333333333");
  c.entity_row_id = *platform::Uuid::parse("44444444-4444-4444-4444-444444444444");
  c.change_type = "update";
  c.proposed_values = json(R"({"title": "New"})");
  c.source_type = "template";
  c.status = "pending";
  c.created_at = platform::json::parse<Timestamp>(R"("2026-03-01T08:15:30Z")");
  return c;
}

// The closing brace is left off on purpose: a test adds "}" for a bare change, or ",..." and a
// brace for a record that continues the same object with more members.
constexpr std::string_view kChangeJson =
    R"({"change_id":"11111111-1111-1111-1111-111111111111","user_id":"22222222-2222-2222-2222-222222222222",)"
    R"("entity_type_id":"33333333-3333-3333-3333-333333333333",)"
    R"("entity_row_id":"44444444-4444-4444-4444-444444444444","change_type":"update",)"
    R"("proposed_values":{"title":"New"},"field_confidence":null,"source_type":"template","source_id":null,)"
    R"("triggering_tool_call_id":null,"status":"pending","reviewed_by":null,"reviewed_at":null,)"
    R"("created_at":"2026-03-01T08:15:30Z")";

TEST(PendingEntityChange, WritesAllFourteenMembersAndNeverTheBaseline) {
  auto c = sample_change();
  // The baseline has to be set for this check to mean anything. With it empty, a writer that skips
  // unset members would pass as well as one that leaves the baseline out altogether.
  c.baseline = json(R"({"title": "Old"})");
  EXPECT_EQ(platform::json::to_string(c), std::string(kChangeJson) + "}");
}

TEST(PendingChangeDetail, AppendsItsMembersAfterTheChangeAndLeavesOutTheNoneOnes) {
  // The change is the first part of the detail, and its members are written flat into the same
  // object, not nested under a key of their own.
  PendingChangeDetail list_entry{sample_change()};
  list_entry.entity_type_name = "(deleted)";
  // Four further members are unset here and vanish from the output, while unset members of the
  // change itself, such as source_id, are still written as null.
  EXPECT_EQ(platform::json::to_string(list_entry),
            std::string(kChangeJson) + R"x(,"entity_type_name":"(deleted)"})x");

  PendingChangeDetail single{sample_change()};
  single.entity_type_name = "Tasks";
  // The keys are given as title, done and come out as done, title: free-form JSON objects are
  // written in ascending key order, whereas record members keep a fixed order.
  single.current_values = json(R"({"title": "Old", "done": false})");
  auto sibling = sample_change();
  sibling.change_id = *platform::Uuid::parse("55555555-5555-5555-5555-555555555555");
  // An unset proposal inside a sibling summary is written as null, not left out like the unset
  // members of the detail around it.
  sibling.proposed_values = std::nullopt;
  // The summary cuts the sibling down to five members, so its status and row id do not reach the
  // output.
  single.sibling_changes = std::vector{sibling_summary(sibling)};
  single.extraction_run_id = *platform::Uuid::parse("66666666-6666-6666-6666-666666666666");
  single.extraction_run_change_count = 3;
  EXPECT_EQ(
      platform::json::to_string(single),
      std::string(kChangeJson) +
          R"(,"entity_type_name":"Tasks","current_values":{"done":false,"title":"Old"},)"
          R"("sibling_changes":[{"change_id":"55555555-5555-5555-5555-555555555555","change_type":"update",)"
          R"("source_type":"template","proposed_values":null,"created_at":"2026-03-01T08:15:30Z"}],)"
          R"("extraction_run_id":"66666666-6666-6666-6666-666666666666","extraction_run_change_count":3})");
}

TEST(ApproveChangeResponse, AlwaysWritesConflicts) {
  ApproveChangeResponse r{sample_change()};
  // An empty conflict list is still written as [], so a client can read the member without
  // checking that it exists. Compare the errors of a bulk response, which disappear when empty.
  EXPECT_EQ(platform::json::to_string(r), std::string(kChangeJson) + R"(,"conflicts":[]})");
  // The third member is the row's current value; a JSON null here also stands for a field that the
  // row no longer has.
  r.conflicts.push_back({"title", json(R"("Old")"), nullptr});
  EXPECT_EQ(platform::json::to_string(r),
            std::string(kChangeJson) +
                R"(,"conflicts":[{"field_name":"title","value_at_proposal":"Old","value_now":null}]})");
}

TEST(BulkPendingChangeResponse, LeavesOutErrorsWhenThereAreNone) {
  // With no errors the member is dropped, which makes the output {"processed":3} and not
  // {"processed":3,"errors":[]}.
  BulkPendingChangeResponse ok{3, {}};
  EXPECT_EQ(platform::json::to_string(ok), R"({"processed":3})");
  BulkPendingChangeResponse failed{
      1, {{*platform::Uuid::parse("11111111-1111-1111-1111-111111111111"), "not found"}}};
  EXPECT_EQ(
      platform::json::to_string(failed),
      R"({"processed":1,"errors":[{"change_id":"11111111-1111-1111-1111-111111111111","error":"not found"}]})");
  // Reading has to mirror the writer: errors survive a round trip, and a body without the member
  // gives an empty list instead of a missing field error.
  auto back = platform::json::parse<BulkPendingChangeResponse>(platform::json::to_string(failed));
  ASSERT_EQ(back.errors.size(), 1u);
  EXPECT_EQ(back.errors[0].error, "not found");
  EXPECT_TRUE(platform::json::parse<BulkPendingChangeResponse>(R"({"processed":2})").errors.empty());
}

TEST(PendingChangeRequests, ReadOrRefuseWithTheReadersMessages) {
  struct Case {
    // An empty message means that the input must be read without error.
    std::string_view input, message;
  };
  const std::string id = "\"11111111-1111-1111-1111-111111111111\"";
  // When several fields are missing, the first in the order change_ids, action is reported, so {}
  // names change_ids. A JSON array is accepted as a positional form and must have exactly two
  // elements here. Unknown members such as note are ignored, but a repeated known one is refused
  // even though its values are both strings.
  for (auto c : std::vector<Case>{
           {R"({})", "missing field `change_ids`"},
           {R"({"action": "approve"})", "missing field `change_ids`"},
           {R"({"change_ids": []})", "missing field `action`"},
           {R"({"change_ids": [], "action": "reject", "action": "approve"})", "duplicate field `action`"},
           {R"({"change_ids": ["abcd"], "action": "reject"})",
            "change_ids[0]: UUID parsing failed: invalid length: expected length 32 for simple format, found "
            "4"},
           {R"([[]])", "invalid length 1, expected struct BulkPendingChangeRequest with 2 elements"},
           {R"([[], "reject", 1])", "invalid length 3, expected fewer elements in array"},
           {R"([[], "reject"])", ""},
           {R"({"change_ids": [], "action": "Approve", "note": 1})", ""},
       }) {
    EXPECT_EQ(parse_error<BulkPendingChangeRequest>(c.input), c.message) << c.input;
  }
  // The positional form fills change_ids first and then action.
  auto bulk = platform::json::parse<BulkPendingChangeRequest>("[[" + id + "], \"reject\"]");
  ASSERT_EQ(bulk.change_ids.size(), 1u);
  EXPECT_EQ(bulk.action, "reject");
  // Reading takes "Approve" as a plain string, as the last table case shows. The action is checked
  // in a separate, case-sensitive step, so a caller that skips is_bulk_action would let it
  // through.
  EXPECT_FALSE(is_bulk_action("Approve"));
  EXPECT_EQ(invalid_bulk_action_message("Approve"), "Invalid action: Approve. Must be 'approve' or 'reject'");

  // An absent proposal and an explicit null both read as unset; this request cannot tell them
  // apart.
  EXPECT_FALSE(platform::json::parse<UpdatePendingChangeRequest>("{}").proposed_values);
  EXPECT_FALSE(
      platform::json::parse<UpdatePendingChangeRequest>(R"({"proposed_values": null})").proposed_values);
  // The reader does not insist on an object: the bare number 5 is kept as the proposal.
  EXPECT_EQ(
      text_of(
          *platform::json::parse<UpdatePendingChangeRequest>(R"({"proposed_values": 5})").proposed_values),
      "5");
  EXPECT_EQ(parse_error<UpdatePendingChangeRequest>("[]"),
            "invalid length 0, expected struct UpdatePendingChangeRequest with 1 element");

  EXPECT_EQ(parse_error<SetFieldConfidenceRequest>(R"({"confidence": 0.5})"), "missing field `field`");
  // In the object form confidence may be left out, but the positional form below needs both
  // elements, even though the second is optional.
  EXPECT_FALSE(platform::json::parse<SetFieldConfidenceRequest>(R"({"field": "a"})").confidence);
  EXPECT_EQ(parse_error<SetFieldConfidenceRequest>(R"(["a"])"),
            "invalid length 1, expected struct SetFieldConfidenceRequest with 2 elements");
  // Both ends of the range 0 to 1 are valid.
  for (double ok : {0.0, 1.0, 0.5}) EXPECT_TRUE(is_valid_confidence(ok)) << ok;
  for (double bad : {1.5, -0.1}) EXPECT_FALSE(is_valid_confidence(bad)) << bad;
}

// The row's values at proposal, the proposal and the row at approval; the conflicts expected.
struct ConflictCase {
  // The first is a label for failure output and the rest are JSON text. The expected conflicts are
  // compared as exact compact text, so their order and number format matter.
  std::string_view name, row_at_proposal, proposed, row_now, conflicts;
};

TEST(FindConflicts, ReportsOnlyFieldsTheRowChangedSinceTheProposal) {
  // A proposed field conflicts when its value now differs from the baseline and also from the
  // proposal. With Old at proposal and New proposed, Other now is a conflict, while Old or New now
  // is not. In the first case n moves from 1 to 2 without being reported because the proposal does
  // not touch it. Values are compared with their JSON type, so 1 and 1.0 differ.
  for (
      const auto& c : std::vector<ConflictCase>{
          {"untouched row: a plain change is no conflict", R"({"title": "Old", "n": 1})",
           R"({"title": "New"})", R"({"title": "Old", "n": 2})", "[]"},
          {"row changed under the proposal", R"({"title": "Old"})", R"({"title": "New"})",
           R"({"title": "Other"})",
           R"([{"field_name":"title","value_at_proposal":"Old","value_now":"Other"}])"},
          {"row already holds the proposed value", R"({"title": "Old"})", R"({"title": "New"})",
           R"({"title": "New"})", "[]"},
          {"field removed since", R"({"title": "Old"})", R"({"title": "New"})", R"({})",
           R"([{"field_name":"title","value_at_proposal":"Old","value_now":null}])"},
          {"field added since", R"({})", R"({"title": "New"})", R"({"title": "Other"})",
           R"([{"field_name":"title","value_at_proposal":null,"value_now":"Other"}])"},
          {"field absent then and now", R"({})", R"({"title": "New"})", R"({})", "[]"},
          {"integer and float differ", R"({"n": 1})", R"({"n": 5})", R"({"n": 1.0})",
           R"([{"field_name":"n","value_at_proposal":1,"value_now":1.0}])"},
          {"null set since", R"({"n": 1})", R"({"n": 5})", R"({"n": null})",
           R"([{"field_name":"n","value_at_proposal":1,"value_now":null}])"},
          {"ascending name order", R"({"b": 1, "a": 1, "c": 1})", R"({"c": 2, "b": 2, "a": 2})",
           R"({"a": 9, "b": 1, "c": 9})",
           R"([{"field_name":"a","value_at_proposal":1,"value_now":9},{"field_name":"c","value_at_proposal":1,"value_now":9}])"},
      }) {
    auto change = sample_change();
    change.proposed_values = json(c.proposed);
    // The baseline must come from the row as it was at proposal time. Taking it from row_now would
    // make the two sides equal and hide the changes this table expects to see.
    change.baseline = capture_baseline(*change.proposed_values, json(c.row_at_proposal));
    auto conflicts = find_conflicts(change, json(c.row_now));
    EXPECT_EQ(platform::json::to_string(conflicts), c.conflicts) << c.name;
  }
}

// Starts from a change that does conflict, then breaks one precondition at a time in a copy.
// Without the positive case first, the empty results below would prove nothing.
TEST(FindConflicts, OnlyAnUpdateWithAnObjectProposalAndABaselineCanConflict) {
  auto change = sample_change();
  change.proposed_values = json(R"({"title": "New"})");
  // The row also holds x, which the proposal does not mention, so it is dropped from the captured
  // baseline.
  change.baseline = capture_baseline(*change.proposed_values, json(R"({"title": "Old", "x": 1})"));
  ASSERT_TRUE(change.baseline);
  EXPECT_EQ(text_of(*change.baseline), R"({"title":"Old"})");  // only the proposed fields
  auto now = std::optional(json(R"({"title": "Other"})"));
  EXPECT_EQ(find_conflicts(change, now).size(), 1u);

  auto create = change;
  create.change_type = "create";
  EXPECT_TRUE(find_conflicts(create, now).empty());
  // An update that names no row has nothing to be compared with.
  auto no_row = change;
  no_row.entity_row_id.reset();
  EXPECT_TRUE(find_conflicts(no_row, now).empty());
  // A row that no longer exists, or whose data is not a JSON object, gives no conflicts instead of
  // an error. A caller that must refuse a deleted row has to check for that itself.
  EXPECT_TRUE(find_conflicts(change, std::nullopt).empty());
  EXPECT_TRUE(find_conflicts(change, json("[1]")).empty());
  auto no_baseline = change;
  // Changes stored without a baseline are still accepted; they simply report no conflicts.
  no_baseline.baseline.reset();
  EXPECT_TRUE(find_conflicts(no_baseline, now).empty());
  // Capturing needs an object on both sides. A proposal of 5 or a row of null yields no baseline
  // at all, which is different from an empty one.
  EXPECT_FALSE(capture_baseline(json("5"), json("{}")));
  EXPECT_FALSE(capture_baseline(json(R"({"a": 1})"), json("null")));
}

class PendingChangeRows : public zarvo_test::DatabaseSuite {};

TEST_F(PendingChangeRows, MapsTheColumnsByNameIncludingTheBaseline) {
  // The columns come in another order than the record's members, with status first, so a mapping
  // by position would fail here.
  auto row =
      pool()
          .exec(R"(SELECT 'pending' AS status, '11111111-1111-1111-1111-111111111111'::uuid AS change_id,
                         '22222222-2222-2222-2222-222222222222'::uuid AS user_id,
                         '33333333-3333-3333-3333-333333333333'::uuid AS entity_type_id,
                         '44444444-4444-4444-4444-444444444444'::uuid AS entity_row_id, 'update' AS change_type,
                         '{"title": "New"}'::jsonb AS proposed_values, NULL::jsonb AS field_confidence,
                         'template' AS source_type, NULL::uuid AS source_id, NULL::text AS triggering_tool_call_id,
                         NULL::uuid AS reviewed_by, NULL::timestamptz AS reviewed_at,
                         '2026-03-01 08:15:30+00'::timestamptz AS created_at,
                         '{"title": "Old"}'::jsonb AS baseline)")
          .one();
  auto change = PendingEntityChange::from_row(row);
  EXPECT_EQ(platform::json::to_string(change), std::string(kChangeJson) + "}");
  // The baseline is loaded although the JSON above does not show it; later conflict checks depend
  // on it.
  ASSERT_TRUE(change.baseline);
  EXPECT_EQ(text_of(*change.baseline), R"({"title":"Old"})");
}

TEST_F(PendingChangeRows, FailsOnAMissingColumnOrANullInARequiredOne) {
  // The column is absent from the result here, whereas the second query has it with a null value.
  // Both must throw, so that a change without a status cannot pass for a valid one.
  auto without_status = pool()
                            .exec(R"(SELECT gen_random_uuid() AS change_id, gen_random_uuid() AS user_id,
                                    gen_random_uuid() AS entity_type_id, NULL::uuid AS entity_row_id,
                                    'create' AS change_type, NULL::jsonb AS proposed_values,
                                    NULL::jsonb AS field_confidence, 'agent' AS source_type, NULL::uuid AS source_id,
                                    NULL::text AS triggering_tool_call_id, NULL::uuid AS reviewed_by,
                                    NULL::timestamptz AS reviewed_at, now() AS created_at,
                                    NULL::jsonb AS baseline)")
                            .one();
  EXPECT_THROW(PendingEntityChange::from_row(without_status), platform::pg::Error);
  auto null_status = pool()
                         .exec(R"(SELECT gen_random_uuid() AS change_id, gen_random_uuid() AS user_id,
                                 gen_random_uuid() AS entity_type_id, NULL::uuid AS entity_row_id,
                                 'create' AS change_type, NULL::jsonb AS proposed_values,
                                 NULL::jsonb AS field_confidence, 'agent' AS source_type, NULL::uuid AS source_id,
                                 NULL::text AS triggering_tool_call_id, NULL::text AS status,
                                 NULL::uuid AS reviewed_by, NULL::timestamptz AS reviewed_at, now() AS created_at,
                                 NULL::jsonb AS baseline)")
                         .one();
  EXPECT_THROW(PendingEntityChange::from_row(null_status), platform::pg::Error);
}

TEST_F(PendingChangeRows, MapsARowOfTheTableWithItsBaseline) {
  auto exists = pool()
                    .exec(R"(SELECT count(*) AS n FROM information_schema.columns
                            WHERE table_name = 'pending_entity_changes' AND column_name = 'baseline')")
                    .one()
                    .get<std::int64_t>("n");
  // Skips instead of failing on a database whose schema lacks the column, since the insert below
  // names it.
  if (exists == 0) GTEST_SKIP() << "pending_entity_changes with baseline is not in this schema yet";
  // Borrows an existing user to own the inserted records, so the users table must hold at least
  // one.
  auto user = pool().exec("SELECT user_id FROM users LIMIT 1").one().get<platform::Uuid>("user_id");
  auto type =
      pool()
          .exec(
              "INSERT INTO custom_entity_types (user_id, name) VALUES ($1, 'Tasks') RETURNING entity_type_id",
              {platform::pg::uuid(user)})
          .one()
          .get<platform::Uuid>("entity_type_id");
  // A random id is enough: no row with it is inserted here, and the conflict checks below receive
  // the row data directly.
  auto row_id = platform::Uuid::v4();
  // Gives {"title":"Old"}, as n is not part of the proposal. Both arguments are objects, which is
  // what makes the dereference in the insert valid.
  auto baseline = capture_baseline(json(R"({"title": "New"})"), json(R"({"title": "Old", "n": 1})"));
  // The RETURNING list names the fifteen columns that the mapping looks up, and a column left out
  // of it would make from_row throw. The status is not inserted, so the value checked below comes
  // from the table.
  auto stored = PendingEntityChange::from_row(
      pool()
          .exec(R"(INSERT INTO pending_entity_changes (user_id, entity_type_id, entity_row_id, change_type,
                     proposed_values, source_type, baseline)
                   VALUES ($1, $2, $3, 'update', $4, 'agent', $5)
                   RETURNING change_id, user_id, entity_type_id, entity_row_id, change_type, proposed_values,
                     field_confidence, source_type, source_id, triggering_tool_call_id, status, reviewed_by,
                     reviewed_at, created_at, baseline)",
                {platform::pg::uuid(user), platform::pg::uuid(type), platform::pg::uuid(row_id),
                 platform::pg::jsonb(R"({"title": "New"})"), platform::pg::jsonb(text_of(*baseline))})
          .one());
  EXPECT_EQ(stored.status, "pending");
  EXPECT_FALSE(stored.reviewed_at);
  ASSERT_TRUE(stored.baseline);
  EXPECT_EQ(text_of(*stored.baseline), R"({"title":"Old"})");
  // Runs the comparison on the baseline after its trip through jsonb: the unchanged title gives
  // nothing, the edited one a single conflict.
  EXPECT_TRUE(find_conflicts(stored, json(R"({"title": "Old"})")).empty());
  EXPECT_EQ(find_conflicts(stored, json(R"({"title": "Edited"})")).size(), 1u);
}

}  // namespace
