// Entity, relationship, view, workflow chain and run event records, and the request records of
// sync, skills and recorded workflows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_relationships.hpp"
#include "models/entities/orchestration_requests.hpp"
#include "models/entities/orchestration_views.hpp"
#include "models/sync/sync_records.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "orchestration_test_util.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace zarvo_backend::models::orchestration;
using orchestration_test::json;
using orchestration_test::parse_error;
using orchestration_test::read_error;
using orchestration_test::text_of;

// Puts n, padded with zeros to twelve digits, into the last group: id(7) ends in 000000000007. The
// decimal digits are then read as hexadecimal, so id(10) prints as ...0010 and matches the text in
// the expectations. The 36 characters and the terminator fit the buffer. A negative n would put a
// minus sign into the text, which is not a valid UUID, and the result is dereferenced unchecked.
Uuid id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", n);
  return *Uuid::parse(buf);
}

// Some members are optionals of optionals: the outer level tells whether the member was in the
// body, the inner one whether it held a value. An update can then leave a column alone, clear it,
// or set it.
TEST(UpdateEntityTypeRequest, TellsNotGivenFromGivenAsEmptyFromGiven) {
  auto empty = platform::json::parse<UpdateEntityTypeRequest>("{}");
  EXPECT_FALSE(empty.group_id);
  EXPECT_FALSE(empty.validity_window);

  auto cleared = platform::json::parse<UpdateEntityTypeRequest>(
      R"({"group_id": null, "validity_window": null, "name": null, "description": null, "match_key_fields": null})");
  // The outer level is asserted before the inner one is read, because dereferencing an empty
  // optional is undefined behaviour. A failed assertion ends the test before that happens.
  ASSERT_TRUE(cleared.group_id);
  EXPECT_FALSE(*cleared.group_id);
  ASSERT_TRUE(cleared.validity_window);
  EXPECT_FALSE(*cleared.validity_window);
  ASSERT_TRUE(cleared.match_key_fields);
  EXPECT_FALSE(*cleared.match_key_fields);
  EXPECT_FALSE(cleared.name);  // plain members: null is not given
  EXPECT_FALSE(cleared.description);

  // The window is given with to_field first and must still land in the right members, since the
  // object form goes by name.
  auto given = platform::json::parse<UpdateEntityTypeRequest>(
      R"({"group_id": "00000000-0000-0000-0000-000000000007", "mcp_response_fields": ["a"],
          "validity_window": {"to_field": "end", "from_field": "start"}})");
  ASSERT_TRUE(given.group_id && *given.group_id);
  EXPECT_EQ(**given.group_id, id(7));
  EXPECT_EQ(**given.mcp_response_fields, std::vector<std::string>{"a"});
  EXPECT_EQ(**given.validity_window, (ValidityWindow{"start", "end"}));

  struct Case {
    std::string_view input, message;
  };
  // An error inside a nested member carries its path as a prefix, here validity_window. The
  // positional form must supply eleven elements, though each may be null.
  for (auto c : std::vector<Case>{
           {R"({"validity_window": {"from_field": "start"}})", "validity_window: missing field `to_field`"},
           {R"([null])", "invalid length 1, expected struct UpdateEntityTypeRequest with 11 elements"},
           {R"([null,null,null,null,null,null,null,null,null,null,null])", ""},
       }) {
    EXPECT_EQ(parse_error<UpdateEntityTypeRequest>(c.input), c.message) << c.input;
  }
  // A null at a position cannot mean "absent", so this form clears the two-level members. A client
  // that wants to leave them alone has to use the object form.
  auto array_form = platform::json::parse<UpdateEntityTypeRequest>(
      R"([null,null,null,null,null,null,null,null,null,null,null])");
  ASSERT_TRUE(array_form.group_id);  // null in the array form is "given as empty" too
  EXPECT_FALSE(*array_form.group_id);
}

TEST(EntityRequests, ReadOrRefuseWithTheReadersMessages) {
  struct Case {
    std::string_view input, message;
  };
  // The definitions may be null but must be present in the object form. The positional form needs
  // three elements, so the two given in the last case are refused even though both are acceptable
  // values.
  for (auto c : std::vector<Case>{
           {R"({"name": "T"})", "missing field `field_definitions`"},
           {R"({"name": "T", "field_definitions": null})", ""},
           {R"(["T", null])", "invalid length 2, expected struct CreateEntityTypeRequest with 3 elements"},
       }) {
    EXPECT_EQ(parse_error<CreateEntityTypeRequest>(c.input), c.message) << c.input;
  }
  // The null is kept as a JSON value and not treated as a missing member, so code that uses the
  // definitions has to expect it.
  EXPECT_TRUE(platform::json::parse<CreateEntityTypeRequest>(R"({"name": "T", "field_definitions": null})")
                  .field_definitions.is_null());

  EXPECT_EQ(parse_error<CreateEntityRowRequest>("[]"),
            "invalid length 0, expected struct CreateEntityRowRequest with 2 elements");
  // One element is enough for this request even though the message above speaks of two: a trailing
  // document may be left out of the array, while the leading data may not.
  EXPECT_FALSE(platform::json::parse<CreateEntityRowRequest>(R"([{"a": 1}])").document);
  EXPECT_EQ(parse_error<CreateEntityRowRequest>(R"({"color": 1})"), "missing field `data`");
  // Shorter arrays are accepted for this request, as the one-element body further down shows, but
  // four elements are more than it has members.
  EXPECT_EQ(parse_error<UpdateEntityRowRequest>(R"([null, null, null, null])"),
            "invalid length 4, expected fewer elements in array");
  // Here null data means "not given", unlike the two-level members of UpdateEntityTypeRequest, so
  // this request cannot ask for the data to be cleared.
  auto row_change = platform::json::parse<UpdateEntityRowRequest>(R"({"data": null, "document": "d"})");
  EXPECT_FALSE(row_change.data);
  EXPECT_EQ(row_change.document, "d");
  EXPECT_FALSE(platform::json::parse<UpdateEntityRowRequest>(R"([{"a": 1}])").expected_updated_at);

  // The transform is read into an enum, so an unknown name already fails while reading. Names are
  // case-sensitive: Multiply is refused although multiply exists. The message lists the accepted
  // names in order, so adding or moving a strategy changes this text.
  EXPECT_EQ(
      parse_error<MigrateFieldRequest>(R"({"field_name": "a", "transform": "Multiply"})"),
      "transform: unknown variant `Multiply`, expected one of `as_is`, `to_string`, `to_number`, `clear`, "
      "`number_to_duration_hours`, `number_to_duration_minutes`, `multiply`, `divide`, `template`");
  // The reader accepts divide without its parameter and leaves transform_param unset. Code that
  // applies the transform has to deal with that.
  auto migrate = platform::json::parse<MigrateFieldRequest>(R"({"field_name": "a", "transform": "divide"})");
  EXPECT_EQ(migrate.transform, TransformStrategy::Divide);
  EXPECT_FALSE(migrate.transform_param);
  // An empty list is valid input. In a bad list the error gives the index of the failing element.
  EXPECT_EQ(parse_error<BulkDeleteEntityTypesRequest>(R"({"ids": []})"), "");
  EXPECT_EQ(parse_error<BulkDeleteEntityTypesRequest>(R"({"ids": ["a"]})"),
            "ids[0]: UUID parsing failed: invalid length: expected length 32 for simple format, found 1");
}

TEST(ViewRequests, ReadOrRefuseWithTheReadersMessages) {
  EXPECT_EQ(parse_error<CreateSavedViewRequest>(R"({"context_key": "k", "name": "n"})"),
            "missing field `config`");
  // On creation config must be present, and a null is kept as a JSON value. The update request
  // below reads the same null as unset, meaning no change.
  auto view =
      platform::json::parse<CreateSavedViewRequest>(R"({"context_key": "k", "name": "n", "config": null})");
  EXPECT_TRUE(view.config.is_null());
  EXPECT_FALSE(view.is_default);
  EXPECT_FALSE(platform::json::parse<UpdateSavedViewRequest>(R"({"config": null})").config);
  // The positional form wants four elements. Three of them may be null, but they may not be left
  // off.
  EXPECT_EQ(parse_error<CreateEntityGroupRequest>(R"(["G"])"),
            "invalid length 1, expected struct CreateEntityGroupRequest with 4 elements");
  EXPECT_EQ(parse_error<CreateEntityGroupRequest>(R"(["G", null, null, null])"), "");
  // Members that the request does not know, like emoji, are skipped without an error.
  EXPECT_EQ(parse_error<CreateEntityGroupRequest>(R"({"name": "G", "emoji": "x"})"), "");
  // A seeded type must bring its validation_rules, while the create request two checks down
  // accepts a body with neither rules nor display_config.
  EXPECT_EQ(parse_error<SeedCustomFieldType>(R"({"name": "n", "base_type": "text", "display_config": {}})"),
            "missing field `validation_rules`");
  EXPECT_EQ(parse_error<CreateCustomFieldTypeRequest>(R"({"name": "n", "base_type": "text"})"), "");
  EXPECT_EQ(parse_error<UpsertViewRowBookmarkRequest>(R"({"context_key": "k"})"), "missing field `row_id`");
  // Builds the key as a fixed prefix plus the id in its canonical text form. Stored views are
  // found by comparing such keys, so a change of format would separate them from their entity
  // type.
  EXPECT_EQ(entity_type_context_key(id(3)), "entity_type:00000000-0000-0000-0000-000000000003");
}

TEST(RelationshipRecords, RequestsSummaryAndDefaults) {
  // The missing type is an error even though default_relationship_type exists: the reader does not
  // fill in the default, so whoever wants it has to apply it.
  EXPECT_EQ(parse_error<CreateRelationshipRequest>(
                R"({"source_entity_type_id": "00000000-0000-0000-0000-000000000001",
                    "target_entity_type_id": "00000000-0000-0000-0000-000000000002", "name": "Tags"})"),
            "missing field `relationship_type`");
  // The positional order is source, target, type, name and then two optional members, which
  // differs from the object above, where the order is free.
  auto req = platform::json::parse<CreateRelationshipRequest>(
      R"(["00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002", "many_to_many", "Tags",
          null, null])");
  EXPECT_EQ(req.relationship_type, "many_to_many");
  // The type x is not what is refused here. Five elements fall short of six, so even a trailing
  // null must be written out.
  EXPECT_EQ(
      parse_error<CreateRelationshipRequest>(
          R"(["00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002", "x", "T", null])"),
      "invalid length 5, expected struct CreateRelationshipRequest with 6 elements");
  EXPECT_EQ(default_relationship_type(), "one_to_many");
  // Reading accepts free text as the type, and this separate check decides whether it is a known
  // one.
  EXPECT_FALSE(is_relationship_type("one_to_several"));

  // Filled by position, so the order of the arguments has to follow the record's declaration:
  // relationship, user, source type, target type. The time has half a second to show that a
  // fraction is written with three digits, .5 becoming .500.
  CustomEntityRelationship r{
      id(9),        id(1),         id(10),
      id(11),       "one_to_many", "Owner",
      std::nullopt, std::nullopt,  platform::json::parse<Timestamp>(R"("2026-03-01T00:00:00.5Z")")};
  EXPECT_EQ(
      platform::json::to_string(r),
      R"({"relationship_id":"00000000-0000-0000-0000-000000000009","user_id":"00000000-0000-0000-0000-000000000001",)"
      R"("source_entity_type_id":"00000000-0000-0000-0000-000000000010",)"
      R"("target_entity_type_id":"00000000-0000-0000-0000-000000000011","relationship_type":"one_to_many",)"
      R"("name":"Owner","foreign_key_field":null,"parent_side":null,"created_at":"2026-03-01T00:00:00.500Z"})");
  // The direction is relative to the entity type passed in. Seen from the source, id(10), the
  // relationship is outgoing; seen from the target, id(11), it is incoming. The result is a JSON
  // value, so its keys come out in ascending order, and user_id, parent_side and created_at are
  // not part of it.
  EXPECT_EQ(text_of(relationship_summary(r, id(10))),
            R"({"direction":"outgoing","foreign_key_field":null,"name":"Owner",)"
            R"("relationship_id":"00000000-0000-0000-0000-000000000009","relationship_type":"one_to_many",)"
            R"("source_entity_type_id":"00000000-0000-0000-0000-000000000010",)"
            R"("target_entity_type_id":"00000000-0000-0000-0000-000000000011"})");
  EXPECT_EQ(relationship_summary(r, id(11)).at("direction").as_string(), "incoming");
  // When a type relates to itself, both ends match the id asked about. The source is given
  // precedence, so the answer is outgoing.
  r.target_entity_type_id = r.source_entity_type_id;
  EXPECT_EQ(relationship_summary(r, id(10)).at("direction").as_string(), "outgoing");
}

// The payload's C++ type selects the event name, so callers do not pass one. Two payload types
// share row_start and two share row_done. A client has to know which kind of run it is following,
// or look at the members, to tell them apart.
TEST(RunEvents, EachPayloadHasItsEventNameAndCompactJson) {
  struct Case {
    SseFrame frame;
    std::string_view event, data;
  };
  // The error case checks that quotes inside a message are escaped. The two agent row_done cases
  // differ in error_message, which is left out when unset instead of being written as null. The
  // step order of -1 shows that negative numbers pass through unchanged.
  for (
      const auto& c : std::vector<Case>{
          {sse_frame(TransformRowStartEvent{0, 3}), "row_start", R"({"index":0,"total":3})"},
          {sse_frame(OrchestrationHeartbeatEvent{2, 1024, 10000}), "heartbeat",
           R"({"index":2,"bytes_received":1024,"elapsed_ms":10000})"},
          {sse_frame(TransformRowDoneEvent{2, id(5)}), "row_done",
           R"({"index":2,"created_row_id":"00000000-0000-0000-0000-000000000005"})"},
          {sse_frame(OrchestrationErrorEvent{"model \"x\" failed"}), "error",
           R"({"message":"model \"x\" failed"})"},
          {sse_frame(TransformDoneEvent{3}), "done", R"({"total_created":3})"},
          {sse_frame(AgentRunStartEvent{id(1), 2, {id(2), id(3)}}), "run_start",
           R"({"run_id":"00000000-0000-0000-0000-000000000001","total_rows":2,)"
           R"("session_ids":["00000000-0000-0000-0000-000000000002","00000000-0000-0000-0000-000000000003"]})"},
          {sse_frame(AgentRowStartEvent{id(1), id(4), id(2), 1, 2}), "row_start",
           R"({"run_id":"00000000-0000-0000-0000-000000000001","row_id":"00000000-0000-0000-0000-000000000004",)"
           R"("session_id":"00000000-0000-0000-0000-000000000002","index":1,"total":2})"},
          {sse_frame(AgentRowDoneEvent{id(1), id(4), id(2), "ok", std::nullopt}), "row_done",
           R"({"run_id":"00000000-0000-0000-0000-000000000001","row_id":"00000000-0000-0000-0000-000000000004",)"
           R"("session_id":"00000000-0000-0000-0000-000000000002","status":"ok"})"},
          {sse_frame(AgentRowDoneEvent{id(1), id(4), id(2), "error", "timed out"}), "row_done",
           R"({"run_id":"00000000-0000-0000-0000-000000000001","row_id":"00000000-0000-0000-0000-000000000004",)"
           R"("session_id":"00000000-0000-0000-0000-000000000002","status":"error","error_message":"timed out"})"},
          {sse_frame(AgentRunDoneEvent{id(1), 1, 1, 2500}), "run_done",
           R"({"run_id":"00000000-0000-0000-0000-000000000001","ok_count":1,"error_count":1,"duration_ms":2500})"},
          {sse_frame(WorkflowStepStartEvent{-1, "Summarise", 4}), "step_start",
           R"({"step_order":-1,"template_name":"Summarise","row_count":4})"},
          {sse_frame(WorkflowStepDoneEvent{1, 4}), "step_done", R"({"step_order":1,"rows_created":4})"},
          {sse_frame(WorkflowDoneEvent{id(8), 9}), "workflow_done",
           R"({"run_id":"00000000-0000-0000-0000-000000000008","total_rows_created":9})"},
      }) {
    // The name and the payload stay separate parts of the frame, so data is bare JSON without any
    // of the stream's line prefixes.
    EXPECT_EQ(c.frame.event, c.event);
    EXPECT_EQ(c.frame.data, c.data);
  }
}

TEST(WorkflowRecords, DetailIsNestedAndSortedInItsValueForm) {
  // The inner braces fill the workflow, with its description and derived_from_session_id unset,
  // and the last empty pair is the list of steps.
  WorkflowDetail d{{id(1), id(2), "Chain", std::nullopt, std::nullopt,
                    platform::json::parse<Timestamp>(R"("2026-03-01T00:00:00Z")"),
                    platform::json::parse<Timestamp>(R"("2026-03-02T00:00:00Z")")},
                   {}};
  // Written directly as text, the members keep the record's order: workflow comes before steps,
  // and workflow_id comes first inside.
  EXPECT_EQ(platform::json::to_string(d),
            R"({"workflow":{"workflow_id":"00000000-0000-0000-0000-000000000001",)"
            R"("user_id":"00000000-0000-0000-0000-000000000002","name":"Chain","description":null,)"
            R"("derived_from_session_id":null,"created_at":"2026-03-01T00:00:00Z",)"
            R"("updated_at":"2026-03-02T00:00:00Z"},"steps":[]})");
  // Going through a JSON value first sorts the keys at both levels, so steps now precedes
  // workflow. Code that compares or hashes the text must stick to one of the two routes.
  EXPECT_EQ(
      text_of(platform::json::write(d)),
      R"({"steps":[],"workflow":{"created_at":"2026-03-01T00:00:00Z","derived_from_session_id":null,)"
      R"("description":null,"name":"Chain","updated_at":"2026-03-02T00:00:00Z",)"
      R"("user_id":"00000000-0000-0000-0000-000000000002","workflow_id":"00000000-0000-0000-0000-000000000001"}})");

  struct Case {
    std::string_view input, message;
  };
  // Missing fields are reported in declaration order: {} names name before steps, and an empty
  // step names template_id. Paths combine the member with the index, and in the positional form
  // also the position, as in steps[0][1]. The value 2147483648 is one above the largest 32-bit
  // signed integer, 2147483647, and is refused instead of wrapping to a negative order.
  for (auto c : std::vector<Case>{
           {R"({"name": "c"})", "missing field `steps`"},
           {R"({})", "missing field `name`"},
           {R"({"name": "c", "steps": []})", ""},
           {R"({"name": "c", "steps": [["00000000-0000-0000-0000-000000000001"]]})",
            "steps[0]: invalid length 1, expected struct CreateWorkflowStepRequest with 2 elements"},
           {R"({"name": "c", "steps": [{"step_order": 1}]})", "steps[0]: missing field `template_id`"},
           {R"({"name": "c", "steps": [{}]})", "steps[0]: missing field `template_id`"},
           {R"({"name": "c", "steps": [["00000000-0000-0000-0000-000000000001", 2]]})", ""},
           {R"({"name": "c", "steps": [["00000000-0000-0000-0000-000000000001", 2147483648]]})",
            "steps[0][1]: invalid value: integer `2147483648`, expected i32"},
       }) {
    EXPECT_EQ(parse_error<CreateWorkflowRequest>(c.input), c.message) << c.input;
  }
  // A null leaves the steps unset, while [] is a given, empty list. Code that updates a workflow
  // can therefore tell "keep the steps" from "remove them".
  EXPECT_FALSE(platform::json::parse<UpdateWorkflowRequest>(R"({"steps": null})").steps);
  EXPECT_TRUE(platform::json::parse<UpdateWorkflowRequest>(R"({"steps": []})").steps->empty());
  EXPECT_EQ(parse_error<RunWorkflowRequest>("{}"), "missing field `input_rows`");
}

// The aliases are needed because request names repeat across areas: UpdateWorkflowRequest and
// RunWorkflowRequest exist both here under agent and in the orchestration namespace imported
// above, with different members.
TEST(AreaRequests, SyncSkillAndRecordedWorkflowBodies) {
  namespace sync = zarvo_backend::services::sync_service;
  namespace skills = zarvo_backend::routes::skills;
  namespace agent = zarvo_backend::routes::agent;
  namespace schema = zarvo_backend::routes::sync;
  // Creating a skill from an empty object is accepted by the reader, so a required name would have
  // to be enforced later.
  EXPECT_EQ(parse_error<skills::CreateSkillRequest>("{}"), "");
  EXPECT_EQ(parse_error<skills::UpdateSkillRequest>(R"(["n", null, "b"])"), "");
  // The positional form is strict in both directions: one element is too few and four are too
  // many, even if the extra one is null.
  EXPECT_EQ(parse_error<skills::CreateSkillRequest>(R"(["n"])"),
            "invalid length 1, expected struct CreateSkillRequest with 3 elements");
  EXPECT_EQ(parse_error<skills::CreateSkillRequest>(R"(["n", null, "b", null])"),
            "invalid length 4, expected fewer elements in array");
  struct Case {
    std::string_view input, message;
  };
  // The reader checks JSON types but not meaning. The unknown change_type frobnicate and the date
  // yesterday are accepted because both are strings, while the number 5 as created_at is refused.
  // With both ids missing, entity_type_id is the one reported.
  for (
      auto c : std::vector<Case>{
          {R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "change_type": "update"})",
           "missing field `row_id`"},
          {R"({"change_type": "update"})", "missing field `entity_type_id`"},
          {R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "row_id": "00000000-0000-0000-0000-000000000002",
                "change_type": "frobnicate", "created_at": "yesterday", "history_id": "x"})",
           ""},
          {R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "row_id": "00000000-0000-0000-0000-000000000002",
                "change_type": "create", "created_at": 5})",
           "created_at: invalid type: integer `5`, expected a string"},
          {R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "row_id": "ab", "change_type": "create"})",
           "row_id: UUID parsing failed: invalid length: expected length 32 for simple format, found 2"},
      }) {
    EXPECT_EQ(parse_error<sync::SyncChange>(c.input), c.message) << c.input;
  }
  // A null data member reads as unset. The history_id in the body is ignored as an unknown name
  // and does not end up in source_history_id.
  auto change = platform::json::parse<sync::SyncChange>(
      R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "row_id": "00000000-0000-0000-0000-000000000002",
          "change_type": "create", "data": null, "created_at": "yesterday", "history_id": "x"})");
  EXPECT_FALSE(change.data);
  EXPECT_FALSE(change.source_history_id);
  // The time is kept as the client's own text, so whoever uses it has to parse it and handle a
  // failure there.
  EXPECT_EQ(change.created_at, "yesterday");
  // One bad change makes the whole push body unreadable, and the index in the message tells the
  // client which one it was.
  EXPECT_EQ(
      parse_error<sync::SyncPushRequest>(
          R"({"changes": [{"entity_type_id": "00000000-0000-0000-0000-000000000001", "change_type": "x"}]})"),
      "changes[0]: missing field `row_id`");

  EXPECT_EQ(parse_error<schema::SchemaChange>(
                R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "change_type": "x"})"),
            "missing field `data`");
  // A schema change must name data but may set it to null, which is kept as a JSON null. The row
  // changes above may omit it altogether.
  EXPECT_TRUE(
      platform::json::parse<schema::SchemaChange>(
          R"({"entity_type_id": "00000000-0000-0000-0000-000000000001", "change_type": "x", "data": null})")
          .data.is_null());

  // These steps are free-form JSON, so even an object is accepted, whereas the orchestration
  // request of the same name reads a list of typed steps. A null still means that none were given.
  EXPECT_FALSE(platform::json::parse<agent::UpdateWorkflowRequest>(R"({"steps": null})").steps);
  EXPECT_TRUE(platform::json::parse<agent::UpdateWorkflowRequest>(R"({"steps": {}})").steps->is_object());
  EXPECT_EQ(parse_error<agent::RunWorkflowRequest>("{}"), "missing field `input_row_ids`");
  // An empty list of rows passes the reader; the member just has to be there.
  EXPECT_EQ(parse_error<agent::RunWorkflowRequest>(R"({"input_row_ids": []})"), "");
}

// Every UUID member refuses another JSON type with the expectation "a formatted UUID string".
TEST(UuidMembers, RefuseOtherJsonTypesExpectingAFormattedUuidString) {
  // A number in place of the id gives a type error with this expectation. A string that is not a
  // UUID takes another path and reports "UUID parsing failed", as other tests in these tables
  // show.
  EXPECT_EQ(parse_error<UpdateEntityTypeRequest>(R"({"group_id": 5})"),
            "group_id: invalid type: integer `5`, expected a formatted UUID string");
  // The same wording has to hold for ids inside a list, with the index added to the path.
  EXPECT_EQ(parse_error<CreateTemplateRequest>(
                R"({"name": "n", "prompt_text": "p", "input_entity_type_ids": [1]})"),
            "input_entity_type_ids[0]: invalid type: integer `1`, expected a formatted UUID string");
  // Field definitions go through read_error here instead of parse_error, and the message must come
  // out the same: path, actual type, expectation.
  EXPECT_EQ(read_error<FieldDefinition>(
                R"({"name": "t", "field_type": "text", "required": true, "custom_type_id": true})"),
            "custom_type_id: invalid type: boolean `true`, expected a formatted UUID string");
}

// Row mappings, from SELECTs of literal columns named as the tables name them.
class OrchestrationRows : public zarvo_test::DatabaseSuite {};

// Holds just the column list, without SELECT and without a trailing comma, so a test can append ",
// ... AS row_count". The array element 'a,b' contains a comma to catch a parser that splits the
// array text on commas without respecting quotes. The quarter second in created_at checks the
// fraction of the written time.
constexpr std::string_view kEntityTypeColumns = R"(
  '00000000-0000-0000-0000-000000000001'::uuid AS entity_type_id, '00000000-0000-0000-0000-000000000002'::uuid AS user_id,
  'Tasks' AS name, NULL::text AS description, '[{"required": true, "name": "t", "field_type": "text"}]'::jsonb AS field_definitions,
  NULL::uuid AS group_id, NULL::text AS mcp_prompt_entity_template, NULL::text AS mcp_prompt_row_template,
  ARRAY['title', 'a,b']::text[] AS mcp_response_fields, 'board'::varchar(20) AS default_view_mode, NULL::text AS table_name,
  NULL::text[] AS match_key_fields, NULL::text AS primary_geo_field,
  '{"to_field": "end", "from_field": "start"}'::jsonb AS validity_window,
  '2026-03-01 08:15:30.25+00'::timestamptz AS created_at, '2026-03-01 09:00:00+00'::timestamptz AS updated_at)";

TEST_F(OrchestrationRows, EntityTypeTakesRowCountOnlyFromAPresentColumn) {
  // The result has no row_count column, and the record falls back to 0, as the end of the expected
  // text shows. Queries that do not count rows can thus use the same mapping.
  auto without = CustomEntityType::from_row(pool().exec("SELECT " + std::string(kEntityTypeColumns)).one());
  // The definition's keys and those of the window are written in a fixed order that differs from
  // the one in the column text. The null arrays and ids are written as null, not left out.
  EXPECT_EQ(
      platform::json::to_string(without),
      R"({"entity_type_id":"00000000-0000-0000-0000-000000000001","user_id":"00000000-0000-0000-0000-000000000002",)"
      R"("name":"Tasks","description":null,"field_definitions":[{"field_type":"text","name":"t","required":true}],)"
      R"("group_id":null,"mcp_prompt_entity_template":null,"mcp_prompt_row_template":null,)"
      R"("mcp_response_fields":["title","a,b"],"default_view_mode":"board","table_name":null,)"
      R"("match_key_fields":null,"primary_geo_field":null,"validity_window":{"from_field":"start","to_field":"end"},)"
      R"("created_at":"2026-03-01T08:15:30.250Z","updated_at":"2026-03-01T09:00:00Z","row_count":0})");
  auto with = CustomEntityType::from_row(
      pool().exec("SELECT " + std::string(kEntityTypeColumns) + ", 42::bigint AS row_count").one());
  EXPECT_EQ(with.row_count, 42);
  // The definitions stay raw JSON in the record and become typed fields in this separate step, so
  // loading a type does not depend on their being well formed.
  EXPECT_EQ(read_field_definitions(with.field_definitions).at(0).name, "t");
  // The fallback covers an absent column, not a null in a present one. A query whose count can be
  // null has to replace it with a number itself.
  EXPECT_THROW(
      CustomEntityType::from_row(
          pool().exec("SELECT " + std::string(kEntityTypeColumns) + ", NULL::bigint AS row_count").one()),
      platform::pg::Error);
  EXPECT_THROW(CustomEntityType::from_row(pool().exec("SELECT 'x' AS name").one()), platform::pg::Error);
}

TEST_F(OrchestrationRows, RowLeavesOutANoneDocumentButWritesAnEmptyOne) {
  // Ends in a comma so that each query below can supply its own document column.
  const std::string columns = R"(SELECT gen_random_uuid() AS row_id, gen_random_uuid() AS entity_type_id,
      gen_random_uuid() AS user_id, '{"b": 1, "a": [true]}'::jsonb AS data, 'user' AS source, now() AS created_at,
      now() AS updated_at, '{}'::jsonb AS field_metadata, )";
  auto none = CustomEntityRow::from_row(pool().exec(columns + "NULL::text AS document").one());
  auto text = platform::json::to_string(none);
  // An unset document leaves no trace in the output, while an empty string is written as "". A
  // client can therefore tell a row without a document from one whose document is empty.
  EXPECT_EQ(text.find("\"document\""), std::string::npos);
  // The object was given as b, a and is written as a, b.
  EXPECT_NE(text.find(R"("data":{"a":[true],"b":1})"), std::string::npos);
  auto empty = CustomEntityRow::from_row(pool().exec(columns + "'' AS document").one());
  EXPECT_NE(platform::json::to_string(empty).find(R"("document":"")"), std::string::npos);
  // A column under another name counts as missing and must fail. If it were read as an unset
  // document, a misspelt query would silently lose text.
  EXPECT_THROW(CustomEntityRow::from_row(pool().exec(columns + "'' AS document_text").one()),
               platform::pg::Error);
}

TEST_F(OrchestrationRows, HistoryRelationshipsLinksViewsTemplatesAndChains) {
  auto history = RowChangeHistory::from_row(
      pool()
          .exec(R"(SELECT gen_random_uuid() AS history_id, gen_random_uuid() AS entity_row_id,
                   gen_random_uuid() AS entity_type_id, gen_random_uuid() AS user_id, 'update' AS change_type,
                   '{"title": {"old": "a"}}'::jsonb AS changed_fields, 'human' AS source, NULL::uuid AS source_id,
                   NULL::text AS sync_status, NULL::boolean AS near_conflict, now() AS created_at)")
          .one());
  // Unset members of a history entry are written as null, in contrast to the row's document above,
  // which is dropped.
  EXPECT_NE(
      platform::json::to_string(history).find(R"("source_id":null,"sync_status":null,"near_conflict":null)"),
      std::string::npos);

  auto link = CustomEntityRowLink::from_row(
      pool()
          .exec(R"(SELECT '00000000-0000-0000-0000-000000000001'::uuid AS link_id,
                   '00000000-0000-0000-0000-000000000002'::uuid AS relationship_id,
                   '00000000-0000-0000-0000-000000000003'::uuid AS source_row_id,
                   '00000000-0000-0000-0000-000000000004'::uuid AS target_row_id,
                   '2026-03-01 00:00:00+00'::timestamptz AS created_at)")
          .one());
  EXPECT_EQ(
      platform::json::to_string(link),
      R"({"link_id":"00000000-0000-0000-0000-000000000001","relationship_id":"00000000-0000-0000-0000-000000000002",)"
      R"("source_row_id":"00000000-0000-0000-0000-000000000003","target_row_id":"00000000-0000-0000-0000-000000000004",)"
      R"("created_at":"2026-03-01T00:00:00Z"})");
  // Counting over generate_series(1, 3) yields one result row with the value 3, so no tables need
  // to be filled.
  auto count = RowLinkCount::from_row(
      pool()
          .exec(
              R"(SELECT gen_random_uuid() AS row_id, gen_random_uuid() AS relationship_id, 'Tags' AS relationship_name,
                   count(*) AS link_count FROM generate_series(1, 3))")
          .one());
  EXPECT_EQ(count.link_count, 3);

  // A system type belongs to no user, so a null user_id must load. The pattern travels through two
  // layers of escaping: neither the raw C++ literal nor the SQL string alters the double
  // backslash, JSON decodes it to a single one, and writing it out doubles it again.
  auto type = CustomFieldType::from_row(
      pool()
          .exec(
              R"(SELECT gen_random_uuid() AS type_id, NULL::uuid AS user_id, 'ISBN' AS name, NULL::text AS description,
                   'text' AS base_type, '{"pattern": "^\\d+$"}'::jsonb AS validation_rules, '{}'::jsonb AS display_config,
                   true AS is_system, now() AS created_at, now() AS updated_at)")
          .one());
  EXPECT_FALSE(type.user_id);
  EXPECT_EQ(text_of(type.validation_rules), R"({"pattern":"^\\d+$"})");

  // This is the JSON value null and not an SQL NULL: the column has a value, and the record keeps
  // it as a null config.
  auto view = SavedView::from_row(
      pool()
          .exec(
              R"(SELECT gen_random_uuid() AS view_id, gen_random_uuid() AS user_id, 'k' AS context_key, 'n' AS name,
                   'null'::jsonb AS config, false AS is_default, now() AS created_at, now() AS updated_at)")
          .one());
  EXPECT_TRUE(view.config.is_null());

  // The input type ids are stored as a jsonb array and not as a uuid[] column. The placeholder in
  // the prompt text must come through untouched, as loading does not fill it in.
  auto prompt = PromptTemplate::from_row(
      pool()
          .exec(R"(SELECT '00000000-0000-0000-0000-000000000001'::uuid AS template_id,
                   '00000000-0000-0000-0000-000000000002'::uuid AS user_id, 'T' AS name, NULL::text AS description,
                   'Hi {{Lead.name}}' AS prompt_text, '[]'::jsonb AS input_entity_type_ids,
                   NULL::uuid AS output_entity_type_id,
                   '[{"mapping_type": "static", "field_name": "s", "value": 1}]'::jsonb AS output_field_mappings,
                   '2026-03-01 00:00:00+00'::timestamptz AS created_at,
                   '2026-03-01 00:00:00+00'::timestamptz AS updated_at)")
          .one());
  // The mapping's keys come out as field_name, mapping_type, value, although the column text began
  // with mapping_type.
  EXPECT_EQ(
      platform::json::to_string(prompt),
      R"({"template_id":"00000000-0000-0000-0000-000000000001","user_id":"00000000-0000-0000-0000-000000000002",)"
      R"("name":"T","description":null,"prompt_text":"Hi {{Lead.name}}","input_entity_type_ids":[],)"
      R"("output_entity_type_id":null,"output_field_mappings":[{"field_name":"s","mapping_type":"static","value":1}],)"
      R"("created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"})");

  // A step detail also needs template_name, which a query has to supply under that alias alongside
  // the step's own columns.
  auto step = WorkflowStepDetail::from_row(
      pool()
          .exec(
              R"(SELECT gen_random_uuid() AS step_id, gen_random_uuid() AS template_id, 2::int4 AS step_order,
                   'Summarise' AS template_name)")
          .one());
  EXPECT_EQ(step.step_order, 2);
  // The name is the required column that is null here. The description and the session id are null
  // too, but those are optional members.
  EXPECT_THROW(
      Workflow::from_row(pool()
                             .exec(R"(SELECT gen_random_uuid() AS workflow_id, gen_random_uuid() AS user_id,
                                               NULL::text AS name, NULL::text AS description,
                                               NULL::uuid AS derived_from_session_id, now() AS created_at,
                                               now() AS updated_at)")
                             .one()),
      platform::pg::Error);
}

}  // namespace
